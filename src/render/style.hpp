#pragma once
// Cell appearance: a cell-format index turned into what the renderer draws
// (fill, border lines, font, number-format code, alignment), and the text a
// cell shows.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "model/cell_map.hpp"
#include "model/numfmt.hpp"
#include "model/styles.hpp"
#include "render/display_list.hpp"

namespace vantreo::render {

struct EdgeLine {
  SharedText color;
  std::optional<SharedText> style;  // "dashed", "dotted" or "double"; absent for solid
  float width = 1.0f;
};

struct ResolvedFont {
  std::optional<double> size;  // points
  std::optional<std::string> name;
  std::optional<SharedText> color;  // absent when unresolvable
  bool bold = false, italic = false, underline = false, strike = false;
};

struct ResolvedStyle {
  bool has_border = false;
  std::optional<EdgeLine> top, left, bottom, right;
  std::optional<ResolvedFont> font;
  std::string number_format;
  // The code parsed once for every cell of the build that shows it; absent
  // for General.
  std::optional<model::ParsedNumberFormat> parsed_format;
  std::optional<SharedText> fill;
  bool no_overflow = false;
  bool wrap = false;
  std::optional<model::VerticalAlignment> vertical;
  std::optional<model::HorizontalAlignment> horizontal;
};

// Resolved styles of one display-list build, one per cell-format index.
class StyleCache {
 public:
  explicit StyleCache(const model::Stylesheet& styles) : styles_(styles) {}
  const ResolvedStyle& resolved_style(std::optional<std::uint32_t> xf);

 private:
  const model::Stylesheet& styles_;
  std::unordered_map<std::uint32_t, std::unique_ptr<ResolvedStyle>> entries_;
  std::unique_ptr<ResolvedStyle> default_;
};

// The code of a format index: custom, built-in, else "General".
std::string number_format_code(const model::Stylesheet& styles, std::optional<std::uint32_t> xf);
// The text a cell shows; empty for an empty value.
std::string cell_display_text(const model::Stylesheet& styles, bool date1904, const model::Cell& cell);
EdgeLine border_edge_line(const model::Stylesheet& styles, const model::BorderEdge& edge);

struct DisplayText {
  SharedText text;
  SharedText color;
};
// What the builder draws for a cell, or none when it shows nothing.
std::optional<DisplayText> render_display_text(const ResolvedStyle& style, bool date1904, const model::Cell& cell,
                                               const SharedText& default_color);

}  // namespace vantreo::render
