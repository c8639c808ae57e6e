#pragma once
// Shared between the number-format sources; not part of the model's interface.
#include <optional>
#include <string_view>

#include "model/numfmt.hpp"

namespace vantreo::model {

// The parsed code through the thread's cache without taking a reference:
// the result stays valid until this thread's cache is used again. Codes
// that bypass the cache are parsed into `keep`.
const ParsedNumberFormat& borrow_parsed(std::string_view code, std::optional<ParsedNumberFormat>& keep);

}  // namespace vantreo::model
