#pragma once
// Canonical debug text of document content, used to compare states with
// real Yjs (the Node harness under tests/yjs writes the same format):
//   shared map  Y{"key":value,...}   keys sorted by their UTF-8 bytes
//   shared array Y[value,...]
//   plain values: undefined, null, true, false, numbers as JavaScript's
//   Number#toString writes them (with -0 as "-0", NaN, Infinity, -Infinity),
//   big integers as digits followed by "n", strings as JSON strings,
//   buffers as b"<hex>", arrays [..], objects {..} with sorted keys.
// Nesting deeper than 256 shared types is written as "...".
#include <string>

#include "ydoc/doc.hpp"

namespace vantreo::ydoc {

std::string debug_text(const ReadTxn& txn, const Value& v);
std::string debug_text(const ReadTxn& txn, MapRef m);
std::string debug_text(const ReadTxn& txn, ArrayRef a);
// JavaScript's Number#toString, except that -0 gives "-0".
std::string js_number_text(double d);

}  // namespace vantreo::ydoc
