#pragma once
// Shared styling rules of chart drawing: text properties to concrete text
// styles, colour texts, and the colour, marker and value of each data point.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chart_draw/chart_types.hpp"
#include "render/chart_canvas.hpp"

namespace vantreo::chart_draw {

using render::ResolvedTextStyle;

// Marker symbol codes.
enum MarkerSymbol : std::uint8_t {
  kMarkerAuto = 0, kMarkerNone = 1, kMarkerCircle = 2, kMarkerDash = 3, kMarkerDiamond = 4, kMarkerDot = 5,
  kMarkerPlus = 6, kMarkerSquare = 7, kMarkerStar = 8, kMarkerTriangle = 9, kMarkerX = 10, kMarkerUnknown = 255,
};
inline constexpr std::array<std::uint8_t, 8> DEFAULT_MARKER_SYMBOLS = {
    kMarkerDiamond, kMarkerSquare, kMarkerTriangle, kMarkerX, kMarkerStar, kMarkerDot, kMarkerPlus, kMarkerDash};
std::uint8_t marker_symbol_code(std::optional<std::string_view> symbol) noexcept;

ResolvedTextStyle resolve_text_style(const TextProps& props, std::uint16_t default_weight, double default_size);
std::string normalize_color(std::string_view color);

// Width of a line from the face's advances of printable ASCII (wide East
// Asian characters one em, others half an em) plus letter spacing; chart
// text is never measured with the font.
double estimate_text_width(std::string_view line, double size, double spacing);
// Width estimate at half an em per character plus letter spacing.
double flat_text_width(std::string_view text, double size, double spacing) noexcept;
// Lines between line feeds, each trimmed (a text ending in a line feed has
// an empty last line).
std::vector<std::string_view> label_lines(std::string_view text);
double flat_text_width_of_count(std::size_t chars, double size, double spacing) noexcept;

struct PreparedSeries;

// Point records of one series by point index: the prepared records when
// built from a prepared series, else the model's point overrides.
struct PointLookup {
  bool has_default = false;
  std::size_t default_position = 0;
  std::vector<std::pair<std::uint64_t, std::size_t>> entries;
  const ChartSeries* series = nullptr;
  const PreparedSeries* prepared = nullptr;
};
// Position of the record that applies to point i.
std::optional<std::size_t> find_record_position(const PointLookup& lookup, std::uint64_t point);

PointLookup build_point_lookup(const ChartSeries& series, std::uint64_t& budget);
std::string series_color(const PointLookup& lookup, std::uint64_t point, std::uint32_t series_index);
// Whether point i's bar, slice or area is painted: not under noFill.
bool point_filled(const PointLookup& lookup, std::uint64_t point);
double point_marker_size(const PointLookup& lookup, std::uint64_t point);
std::uint8_t point_marker_symbol(const PointLookup& lookup, std::uint64_t point, std::uint32_t series_index);
std::optional<double> point_value(const PointLookup& lookup, std::uint64_t point);

}  // namespace vantreo::chart_draw
