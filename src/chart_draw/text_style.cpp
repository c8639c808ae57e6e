#include "chart_draw/text_style.hpp"

#include "chart_draw/prepare.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace vantreo::chart_draw {

namespace {

constexpr double kPxPerPt = 4.0 / 3.0;

// Advances of U+0020..U+007E in thousandths of an em.
constexpr std::array<std::uint16_t, 95> CHAR_ADVANCE_TABLE = {
    226, 326, 401, 498, 507, 715, 682, 220, 303, 303, 498, 498, 250, 306, 252, 386,  // space to solidus
    507, 507, 507, 507, 507, 507, 507, 507, 507, 507,                                // digits
    268, 268, 498, 498, 498, 464, 894,                                               // : to @
    578, 544, 533, 615, 488, 460, 631, 623, 252, 319, 520, 420, 855,
    646, 662, 516, 673, 543, 460, 488, 642, 568, 890, 519, 488, 468,  // capitals
    306, 386, 306, 498, 498, 291,                                     // [ to `
    479, 526, 423, 526, 498, 305, 470, 526, 230, 240, 454, 230, 799,
    526, 528, 526, 526, 348, 391, 335, 526, 452, 715, 433, 452, 395,  // small letters
    314, 460, 314, 498};

double char_advance(char32_t c) {
  if (c >= 0x20 && c <= 0x7E) return std::max(CHAR_ADVANCE_TABLE[c - 0x20] / 1000.0, 0.5);
  static constexpr std::pair<char32_t, char32_t> kWide[] = {
      {0x1100, 0x115F}, {0x2E80, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
      {0xFE30, 0xFE4F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x20000, 0x3FFFD}};
  for (const auto& [lo, hi] : kWide)
    if (c >= lo && c <= hi) return 1.0;
  return 0.5;
}

// Indexes the first `budget` records; `index_of` gives a record's point
// index, if it has one.
template <class Records, class IndexOf>
void index_records(PointLookup& l, const Records& records, std::uint64_t& budget, IndexOf index_of) {
  const std::size_t n = std::size_t(std::min<std::uint64_t>(records.size(), budget));
  budget -= n;
  for (std::size_t k = 0; k < n; ++k) {
    if (auto idx = index_of(records[k])) l.entries.emplace_back(*idx, k);
    else if (!l.has_default) l.has_default = true, l.default_position = k;
  }
  std::stable_sort(l.entries.begin(), l.entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  l.entries.erase(std::unique(l.entries.begin(), l.entries.end(),
                              [](const auto& a, const auto& b) { return a.first == b.first; }),
                  l.entries.end());
}

}  // namespace

std::optional<std::size_t> find_record_position(const PointLookup& l, std::uint64_t i) {
  auto it = std::lower_bound(l.entries.begin(), l.entries.end(), i,
                             [](const auto& e, std::uint64_t v) { return e.first < v; });
  if (it != l.entries.end() && it->first == i)
    return l.has_default ? std::min(it->second, l.default_position) : it->second;
  if (l.has_default) return l.default_position;
  return std::nullopt;
}

std::uint8_t marker_symbol_code(std::optional<std::string_view> symbol) noexcept {
  if (!symbol) return kMarkerUnknown;
  static constexpr std::pair<std::string_view, std::uint8_t> kCodes[] = {
      {"auto", kMarkerAuto}, {"none", kMarkerNone},   {"circle", kMarkerCircle},     {"dash", kMarkerDash},
      {"diamond", kMarkerDiamond}, {"dot", kMarkerDot}, {"plus", kMarkerPlus},      {"square", kMarkerSquare},
      {"star", kMarkerStar}, {"triangle", kMarkerTriangle}, {"x", kMarkerX}};
  for (const auto& [name, code] : kCodes)
    if (*symbol == name) return code;
  return kMarkerUnknown;
}

std::string normalize_color(std::string_view color) {
  if (color.starts_with('#')) return std::string(color);
  return "#" + std::string(color);
}

ResolvedTextStyle resolve_text_style(const TextProps& props, std::uint16_t default_weight, double default_size) {
  ResolvedTextStyle s;
  s.weight = props.bold ? (*props.bold ? 700 : 400) : default_weight;
  s.size = props.size && std::isfinite(*props.size) && *props.size > 0
               ? std::min(std::max(*props.size * kPxPerPt, 1.0), 400.0)
               : default_size;
  s.family = props.typeface && !props.typeface->empty() ? *props.typeface : "Calibri, sans-serif";
  s.letter_spacing =
      props.spacing && std::isfinite(*props.spacing) ? std::clamp(*props.spacing * kPxPerPt, -400.0, 400.0) : 0.0;
  s.italic = props.italic.value_or(false);
  s.color = props.color && !props.color->empty() ? normalize_color(*props.color) : "#222222";
  return s;
}

// A text's lines between line feeds, each trimmed; empty lines keep their
// place.
std::vector<std::string_view> label_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t lf = text.find('\n', start);
    lines.push_back(base::trim_white_space(text.substr(start, lf == std::string_view::npos ? lf : lf - start)));
    if (lf == std::string_view::npos) return lines;
    start = lf + 1;
  }
}

double estimate_text_width(std::string_view line, double size, double spacing) {
  double advances = 0, n = 0;
  for (std::size_t pos = 0; pos < line.size(); ++n) advances += char_advance(base::utf8_next(line, pos));
  return std::max(std::max(n - 1, 0.0) * spacing + size * advances, 0.0);
}

double flat_text_width_of_count(std::size_t chars, double size, double spacing) noexcept {
  const double n = double(chars);
  return std::max(std::max(n - 1, 0.0) * spacing + 0.5 * n * size, 0.0);
}

double flat_text_width(std::string_view text, double size, double spacing) noexcept {
  return flat_text_width_of_count(base::utf8_char_count(text), size, spacing);
}

PointLookup build_point_lookup(const ChartSeries& series, std::uint64_t& budget) {
  PointLookup l;
  l.series = &series;
  if (!series.points) return l;
  index_records(l, *series.points, budget, [](const DataPointOverride& o) -> std::optional<std::uint64_t> {
    if (o.idx && *o.idx >= 0 && *o.idx < 1.8e19) return std::uint64_t(*o.idx);
    return std::nullopt;
  });
  return l;
}

PointLookup build_point_lookup(const PreparedSeries& series, std::uint64_t& budget) {
  PointLookup l;
  l.series = series.series;
  l.prepared = &series;
  index_records(l, series.points, budget, [](const PointRecord& r) { return r.index; });
  return l;
}

const PointRecord* find_point_record(const PointLookup& lookup, std::uint64_t point) {
  if (!lookup.prepared) return nullptr;
  const auto pos = find_record_position(lookup, point);
  return pos ? &lookup.prepared->points[*pos] : nullptr;
}

std::optional<LabelSettings> series_label_settings(const PointLookup& lookup) {
  if (lookup.prepared) return lookup.prepared->labels;
  // Without a prepared chart only the model's value-label summary is known.
  if (!lookup.series || !lookup.series->show_values) return std::nullopt;
  LabelSettings s;
  s.show_val = true;
  s.format_code = lookup.series->format_code;
  return s;
}

std::optional<double> point_explosion(const PointLookup& lookup, std::uint64_t point) {
  if (lookup.prepared) {
    const PointRecord* r = find_point_record(lookup, point);
    return r ? r->explosion : std::nullopt;
  }
  const auto pos = find_record_position(lookup, point);
  return pos && lookup.series ? (*lookup.series->points)[*pos].explosion : std::nullopt;
}

bool point_filled(const PointLookup& lookup, std::uint64_t point) {
  if (lookup.prepared) {
    if (const PointRecord* r = find_point_record(lookup, point)) return !r->no_fill;
  } else if (auto pos = find_record_position(lookup, point); pos && lookup.series) {
    return !(*lookup.series->points)[*pos].no_fill;
  }
  return !(lookup.series && lookup.series->no_fill);
}

std::string series_color(const PointLookup& lookup, std::uint64_t point, std::uint32_t series_index) {
  if (lookup.prepared) {
    if (const PointRecord* r = find_point_record(lookup, point); r && r->color) return normalize_color(*r->color);
  } else if (auto pos = find_record_position(lookup, point);
             pos && lookup.series && !(*lookup.series->points)[*pos].color.empty()) {
    // The model keeps an empty text for a point override without a colour.
    return normalize_color((*lookup.series->points)[*pos].color);
  }
  if (lookup.series && !lookup.series->color.empty()) return normalize_color(lookup.series->color);
  return std::string(DEFAULT_SERIES_PALETTE[series_index % 8]);
}

double point_marker_size(const PointLookup& lookup, std::uint64_t) {
  const ChartSeries* s = lookup.series;
  const double pt = s && s->marker && s->marker->size && std::isfinite(*s->marker->size) ? *s->marker->size : 7.0;
  return std::clamp(pt, 2.0, 72.0) * kPxPerPt;
}

std::uint8_t point_marker_symbol(const PointLookup& lookup, std::uint64_t, std::uint32_t series_index) {
  const ChartSeries* s = lookup.series;
  std::uint8_t code = s && s->marker ? marker_symbol_code(s->marker->symbol) : std::uint8_t(kMarkerAuto);
  if (code == kMarkerAuto || code == kMarkerUnknown) code = DEFAULT_MARKER_SYMBOLS[series_index % 8];
  return code == kMarkerNone ? std::uint8_t(kMarkerUnknown) : code;
}

std::optional<double> point_value(const PointLookup& lookup, std::uint64_t point) {
  const ChartSeries* s = lookup.series;
  if (!s || point >= s->values.size() || !std::isfinite(s->values[point])) return std::nullopt;
  return s->values[point];
}

}  // namespace vantreo::chart_draw
