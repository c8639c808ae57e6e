#pragma once
// The styles part and the theme part into the model's stylesheet.
#include <optional>
#include <string_view>
#include <utility>

#include "model/styles.hpp"
#include "read/xml_reader.hpp"

namespace vantreo::read {

inline constexpr std::size_t kMaxStyleEntries = 65536;

// Absent when the cell formats read the same whether or not absent apply
// attributes count as set; otherwise the stylesheet with the strict reading.
using StyleSource = std::optional<model::Stylesheet>;

struct StylesheetReadResult {
  model::Stylesheet stylesheet;
  StyleSource style_source;
};

Result<StylesheetReadResult> read_stylesheet(std::optional<std::string_view> styles,
                                             std::optional<std::string_view> theme);

// "#rrggbb" from 6 or 8 hex digits (alpha dropped), surrounding white space ignored.
std::optional<std::string> parse_hex_color(std::string_view text);

}  // namespace vantreo::read
