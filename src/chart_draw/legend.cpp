/*
 * Builds the list of legend entries from a chart, breaks their labels into lines, places them as
 * centred rows or as a side column, and paints the result. Layout goes through collection,
 * wrapping and row trimming, then hands the finished rows to drawing and reports through
 * LegendRooms how much space the plot area loses. Drawing derives key size, text indent and line
 * pitch again from the text style, so it needs the style used for layout, and factors such as
 * 0.85, 1.22, 1.53 and 0.65 must change in both places together.
 */
#include "chart_draw/legend.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace vantreo::chart_draw {

namespace {

constexpr std::size_t kMaxEntries = 8;
constexpr std::size_t kMaxWrapChars = 120;

bool is_pie_like(std::string_view f) { return f == "doughnut" || f == "ofPie" || f == "pie"; }

// Keeps rows from the first while their heights fit; returns the sum kept.
double retain_rows(std::vector<LegendRow>& rows, double available) {
  // Stops at the first row that does not fit, even if a later one would: heights 10, 30, 5 with 20
  // available keep one row and return 10.
  double sum = 0;
  std::size_t kept = 0;
  while (kept < rows.size() && sum + rows[kept].height <= available) sum += rows[kept++].height;
  rows.resize(kept);
  return sum;
}

double widest_line(const std::vector<std::string>& lines, double s, double p, double extra) {
  double w = 0;
  for (const auto& l : lines) w = std::max(w, estimate_text_width(l, s, p) + extra);
  return w;
}

}  // namespace

// Breaks greedily by character count, preferring the last white space that fits; that space stays
// at the end of its line. With room for 7 characters, "alpha beta" becomes "alpha " and "beta". A
// word without white space is cut where the room ends.
std::vector<std::string> wrap_chart_text(std::string_view text, double max_width, double size, double spacing) {
  text = text.substr(0, base::utf8_offset_of_char(text, kMaxWrapChars));
  std::vector<char32_t> cps;
  // Working on code points keeps a break from splitting a UTF-8 sequence.
  for (std::size_t pos = 0; pos < text.size();) cps.push_back(base::utf8_next(text, pos));
  auto flat = [&](std::size_t n) { return flat_text_width_of_count(n, size, spacing); };
  auto piece = [&](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) base::utf8_append(out, cps[i]);
    return out;
  };
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t rest = cps.size() - start;
    // Empty text still yields one empty line, so callers can compute lines.size() - 1 without
    // unsigned wraparound.
    if (rest == 0 || flat(rest) <= max_width) {
      lines.push_back(piece(start, cps.size()));
      return lines;
    }
    // Taking at least one character guarantees progress even when max_width is narrower than a
    // character.
    std::size_t take = 1;
    while (take < rest && flat(take + 1) <= max_width) ++take;
    std::size_t end = start + take;
    for (std::size_t i = start + take; i > start; --i)
      if (base::is_white_space(cps[i - 1])) {
        end = i;
        break;
      }
    lines.push_back(piece(start, end));
    start = end;
    // Reached when the final character alone is too wide; looping again would append an empty
    // line.
    if (start == cps.size()) return lines;
  }
}

// Entries stand for the points of the first series in pie-like charts or a single bar or column
// series with varied colours, and for whole series otherwise.
std::vector<LegendEntry> collect_legend_entries(const ChartModel& chart, bool bottom_up) {
  std::vector<const ChartSeries*> series;
  // Whether each series is drawn as filled shapes, whose key noFill empties.
  std::vector<bool> shaped;
  // Plots take precedence over the chart's own series list. With that list, shaped stays empty and
  // no_fill has no effect on the key.
  if (!chart.plots.empty()) {
    for (const auto& plot : chart.plots)
      for (const auto& s : plot.series)
        if (series.size() < kMaxEntries) {
          series.push_back(&s);
          const std::string_view f = plot.family;
          shaped.push_back(f == "bar" || f == "column" || f == "area" || f == "bubble" || is_pie_like(f));
        }
  } else {
    for (const auto& s : chart.series)
      if (series.size() < kMaxEntries) series.push_back(&s);
  }
  bool per_category = is_pie_like(chart.primary_family);
  for (const auto& plot : chart.plots) {
    per_category = per_category || is_pie_like(plot.family) ||
                   (series.size() == 1 && plot.vary_colors && (plot.family == "column" || plot.family == "bar"));
  }
  std::vector<LegendEntry> out;
  if (per_category) {
    if (series.empty()) return out;
    const ChartSeries& s = *series.front();
    std::uint64_t budget = 200000;
    const PointLookup lookup = build_point_lookup(s, budget);
    // The longest list sets the count, so points lacking a category get their 1-based number: two
    // categories and three values give a third entry "3".
    const std::size_t n = std::max({s.categories.size(), s.values.size(), s.x_values ? s.x_values->size() : 0,
                                    s.bubble_sizes ? s.bubble_sizes->size() : 0});
    for (std::size_t i = 0; i < std::min(n, kMaxEntries); ++i)
      out.push_back({i < s.categories.size() ? s.categories[i] : std::to_string(i + 1),
                     series_color(lookup, i, std::uint32_t(i)), point_filled(lookup, i)});
    return out;
  }
  for (std::size_t k = 0; k < series.size(); ++k) {
    const ChartSeries& s = *series[k];
    out.push_back({s.name.value_or(fmt::format("Series {}", k + 1)),
                   s.color.empty() ? std::string(DEFAULT_SERIES_PALETTE[k % 8]) : normalize_color(s.color),
                   !(s.no_fill && k < shaped.size() && shaped[k])});
  }
  // Reversing comes last so that default names and palette colours still follow the series'
  // original order.
  if (bottom_up) std::reverse(out.begin(), out.end());
  return out;
}

std::optional<LegendLayout> layout_legend(const ChartModel& chart, const ResolvedTextStyle& style,
                                          const LegendFrame& f, const PlotMargins& margins,
                                          const std::vector<std::string_view>& families, LegendRooms& rooms) {
  // Cleared before any return, so the caller never sees room left over from an earlier layout.
  rooms = {};
  if (!chart.legend) return std::nullopt;
  const bool takes_room = !chart.legend->overlay;
  const bool all_pie_like = std::all_of(families.begin(), families.end(),
                                        [](std::string_view fam) { return is_pie_like(fam) || fam == "radar"; });
  // Height kept back for the plot when a top or bottom legend takes room. An empty families list
  // counts as all pie-like and gets 33.5.
  const double reserve = all_pie_like ? 33.5 : 24 + f.top_axis_band + margins.top + margins.bottom;
  const std::string_view pos = chart.legend->position ? std::string_view(*chart.legend->position) : "right";
  const bool horizontal = pos == "top" || pos == "bottom";
  // Horizontal bars put the first series at the bottom of each cluster
  // unless the category axis runs from the top.
  const bool bars_up = std::any_of(chart.plots.begin(), chart.plots.end(), [](const ChartPlot& p) { return p.family == "bar"; }) &&
                       !(chart.category_axis && chart.category_axis->reversed);
  const auto entries = collect_legend_entries(chart, !horizontal && bars_up);
  const double s = style.size, p = style.letter_spacing;
  LegendLayout out;
  std::vector<LegendRow> rows;
  if (horizontal) {
    out.horizontal = true;
    const double wa = std::max(f.w - 19, 0.0), m = 0.85 * s, g = 0.65 * s;
    if (m < wa) {
      // Opening a row first makes rows.back() valid; with no entries it remains as a row of zero
      // height.
      rows.emplace_back();
      for (const auto& e : entries) {
        LegendItem item{wrap_chart_text(e.label, wa - m, s, p), e.colour, 0, e.key};
        item.width = widest_line(item.lines, s, p, 13) + m;
        const double height = (double(item.lines.size() - 1) * 1.22 + 1.4) * s;
        // The check for items lets an entry wider than the row stand alone instead of leaving an
        // empty row before it. With wa 200 and g 6.5, two items of 90 share a row (186.5) and a
        // third starts the next.
        if (!rows.back().items.empty() && rows.back().width + g + item.width > wa) rows.emplace_back();
        LegendRow& row = rows.back();
        row.width += (row.items.empty() ? 0 : g) + item.width;
        row.height = std::max(row.height, height);
        row.items.push_back(std::move(item));
      }
    }
    // The 12 here matches the 12 added to the room below, so legend and reserve together stay
    // within the height under the title.
    const double hv = std::max(takes_room ? f.h - f.title_band - (12 + reserve) : f.h - f.title_band - 9.5, 0.0);
    out.height = retain_rows(rows, hv);
    out.x = f.x + 9.5;
    out.width = wa;
    out.y = pos == "bottom" ? f.y + f.h - 9.5 - out.height : f.y + f.title_band;
    if (takes_room && out.height > 0) (pos == "top" ? rooms.top : rooms.bottom) = 12 + out.height;
  } else {
    const double wl = std::max(f.w / 3, s + 0.85 * s);
    for (const auto& e : entries) {
      LegendItem item{wrap_chart_text(e.label, wl - 0.85 * s, s, p), e.colour, 0, e.key};
      item.width = widest_line(item.lines, s, p, 0) + 0.85 * s;
      // At size 10 a one-line row is 15.3 high and a two-line row 27.5.
      LegendRow row{{}, item.width, double(item.lines.size() - 1) * 1.22 * s + 1.53 * s};
      row.items.push_back(std::move(item));
      rows.push_back(std::move(row));
    }
    const double top = f.y + f.title_band + (pos == "topRight" ? 13 : 0);
    out.height = retain_rows(rows, std::max(f.y + f.h - top, 0.0));
    for (const auto& r : rows) out.width = std::max(out.width, r.width);
    // Wrapping counts characters while widths are estimated from the text, so a line may measure
    // wider than the column and is capped here.
    out.width = rows.empty() ? 0 : std::min(out.width, wl);
    out.x = pos == "left" ? f.x + 13 : f.x + f.w - 13 - out.width;
    // Centred between top and the frame's lower edge, but not above top: with f.y 0, f.h 300, top
    // 40 and height 60, y is 140.
    out.y = pos == "topRight" ? top : std::max((f.y + top + f.h) / 2 - out.height / 2, top);
    if (takes_room && !rows.empty()) {
      // Room runs from the frame's edge to the legend's far side plus one text size: a left legend
      // 80 wide at size 10 takes 13 + 80 + 10 = 103.
      if (pos == "left") rooms.left = out.x + out.width - f.x + s;
      else rooms.right = f.x + f.w - out.x + s;
    }
  }
  // Set for overlay legends too, although their side rooms stay zero.
  rooms.height = out.height;
  out.rows = std::move(rows);
  return out;
}

void draw_legend(ChartPainter& p, const LegendLayout& layout, const ResolvedTextStyle& style) {
  if (!layout.rows || !(layout.width > 0)) return;
  const double s = style.size, k = 0.53 * s;
  double cursor = layout.y;
  for (const LegendRow& row : *layout.rows) {
    if (!p.ok()) return;
    if (!layout.horizontal) {
      if (!row.items.empty()) {
        const LegendItem& item = row.items.front();
        // Centre of the row's first line, so the key stays beside that line when a label wraps.
        const double centre = cursor + 1.53 * s / 2;
        if (item.key) p.rect(item.colour, layout.x, centre - k / 2, k, k);
        for (std::size_t j = 0; j < item.lines.size(); ++j)
          p.text(item.lines[j], style, false, layout.x + 0.85 * s, centre + (1.22 * double(j) + 0.24) * s,
                 std::max(layout.width - 0.85 * s + 13, 1.0));
      }
    } else {
      double left = layout.x + std::max((layout.width - row.width) / 2, 0.0);
      const double centre = cursor + row.height / 2;
      for (const LegendItem& item : row.items) {
        if (item.key) p.rect(item.colour, left, centre - k / 2, k, k);
        // Centres the block of lines on the row, as the key is: at size 10 with centre 50, two
        // lines go to 46.3 and 58.5.
        const double first = centre + 0.24 * s - double(item.lines.size() - 1) * 1.22 * s / 2;
        for (std::size_t j = 0; j < item.lines.size(); ++j)
          p.text(item.lines[j], style, false, left + 0.85 * s, first + double(j) * 1.22 * s,
                 std::max(item.width - 0.85 * s + 13, 1.0));
        // Must equal the gap that layout counted into row.width, or the row drifts off centre.
        left += item.width + 0.65 * s;
      }
    }
    cursor += row.height;
  }
}

}  // namespace vantreo::chart_draw
