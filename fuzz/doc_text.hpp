// The visible state of a document as text, root by root: two documents that
// integrated the same content read the same, whatever the order it came in.
#pragma once

#include <string>

#include "ydoc/doc.hpp"
#include "ydoc/dump.hpp"

inline std::string state_text(const vantreo::ydoc::Doc& d) {
  auto t = d.read();
  std::string out;
  for (const auto& name : t.root_names()) {
    std::string v = debug_text(t, *t.get_map(name)) + debug_text(t, *t.get_array(name));
    if (v != "Y{}Y[]") out += name + "=" + v + ";";  // roots without content are not encoded
  }
  return out;
}
