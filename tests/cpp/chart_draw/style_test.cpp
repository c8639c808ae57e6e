/*
 * Checks how chart text styles, point lookups, plot margins, legends and data labels turn a chart
 * model into pixel sizes, colours and texts. Two small helpers build series and text properties
 * with the other fields left unset, so the fallbacks come into play. The later tests feed resolved
 * styles and point lookups into the layout and drawing calls, and work out some expected widths
 * with the same text-width functions. Several tests change one field of a model between two calls
 * and measure again, so the order of statements inside a test matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "chart_draw/labels.hpp"
#include "chart_draw/legend.hpp"
#include "chart_draw/margins.hpp"
#include "chart_draw/number_format.hpp"
#include "chart_draw/scale.hpp"
#include "chart_draw/text_style.hpp"

namespace vc = vantreo::chart;
namespace vd = vantreo::chart_draw;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Leaves name, colour, marker and point records unset, which the tests below rely on to reach the
// palette colours, automatic markers and numbered labels.
vc::ChartSeries numbers(std::vector<double> values, std::vector<std::string> categories = {}) {
  vc::ChartSeries s;
  s.values = std::move(values);
  s.categories = std::move(categories);
  return s;
}

// The size is in points, while resolved styles are in pixels: 9 pt comes out as 12 px.
vc::TextProps sized(double pt) {
  vc::TextProps t;
  t.size = pt;
  return t;
}

}  // namespace

TEST(ChartTextStyle, SizesSpacingWeightAndDefaults) {
  struct Case {
    std::optional<double> size;
    double expected;
  };
  // Points become pixels by a factor of 4/3, and the result is held between 1 and 400: 9 gives 12,
  // 0.5 gives 0.67 and is raised to 1, 1000 is cut to 400. An unset, zero, negative or infinite
  // size takes the fallback passed as the last argument, here 10.
  for (const Case& c : {Case{std::nullopt, 10}, Case{0.0, 10}, Case{-3.0, 10}, Case{kInf, 10}, Case{0.5, 1},
                        Case{9.0, 12}, Case{300.0, 400}, Case{400.0, 400}, Case{1000.0, 400}}) {
    vc::TextProps t;
    t.size = c.size;
    EXPECT_DOUBLE_EQ(vd::resolve_text_style(t, 400, 10).size, c.expected) << c.size.value_or(-1);
  }
  struct Spacing {
    std::optional<double> pt;
    double px;
  };
  // Spacing uses the same 4/3 factor but may be negative, so it is held between -400 and 400. An
  // infinite value counts as no spacing and is not cut to the limit.
  for (const Spacing& c : {Spacing{500.0, 400}, Spacing{-500.0, -400}, Spacing{kInf, 0}, Spacing{std::nullopt, 0},
                           Spacing{3.0, 4}}) {
    vc::TextProps t;
    t.spacing = c.pt;
    EXPECT_DOUBLE_EQ(vd::resolve_text_style(t, 400, 10).letter_spacing, c.px);
  }
  vc::TextProps t;
  // With bold unset the caller's weight stands. An explicit false or true replaces it with 400 or
  // 700, as the checks below show, so unset and false are different states.
  EXPECT_EQ(vd::resolve_text_style(t, 600, 13).weight, 600);
  const auto plain = vd::resolve_text_style(t, 400, 10);
  EXPECT_EQ(plain.family, "Calibri, sans-serif");
  EXPECT_EQ(plain.color, "#222222");
  EXPECT_FALSE(plain.italic);
  t.bold = false;
  t.italic = true;
  t.color = "4472C4";
  t.typeface = "Arial";
  const auto set = vd::resolve_text_style(t, 600, 13);
  EXPECT_EQ(set.weight, 400);
  EXPECT_TRUE(set.italic);
  EXPECT_EQ(set.color, "#4472C4");
  EXPECT_EQ(set.family, "Arial");
  t.bold = true;
  EXPECT_EQ(vd::resolve_text_style(t, 400, 10).weight, 700);

  vc::TextProps own = sized(14), inherited = sized(10);
  inherited.bold = true;
  inherited.typeface = "Calibri";
  // The receiver's own values win and the argument fills the gaps: size stays 14 rather than 10,
  // while bold and typeface come from the inherited properties. Italic is set in neither and stays
  // unset.
  const auto merged = own.fill_unset_from(inherited);
  EXPECT_EQ(merged.size, 14);
  EXPECT_EQ(merged.bold, true);
  EXPECT_EQ(merged.typeface, "Calibri");
  EXPECT_FALSE(merged.italic);

  // Each line is trimmed on its own, and the no-break space (bytes C2 A0) counts as blank. The
  // newline at the end still opens a last, empty line, so the result has three lines.
  EXPECT_EQ(vd::label_lines("\xC2\xA0 North \nregion\n"), (std::vector<std::string_view>{"North", "region", ""}));
  EXPECT_EQ(vd::normalize_color("#abc"), "#abc");
  EXPECT_EQ(vd::normalize_color("4472C4"), "#4472C4");
  // Only the prefix is added, with no check of the digits, so an empty colour becomes a lone "#".
  EXPECT_EQ(vd::normalize_color(""), "#");
}

TEST(ChartTextStyle, PointColoursMarkersAndValues) {
  // The palette has eight colours, so entries 8 and 9 repeat 0 and 1. Marker symbols also repeat
  // after eight, which is why the loop runs past that count.
  const char* palette[] = {"#4472C4", "#ED7D31", "#A5A5A5", "#FFC000", "#5B9BD5",
                           "#70AD47", "#264478", "#9E480E", "#4472C4", "#ED7D31"};
  const std::uint8_t symbols[] = {4, 7, 9, 10, 8, 5, 6, 3};
  vc::ChartSeries bare = numbers({1, kNaN, kInf});
  std::uint64_t budget = 100;
  const auto lookup = vd::build_point_lookup(bare, budget);
  for (std::uint32_t k = 0; k < 10; ++k) {
    EXPECT_EQ(vd::series_color(lookup, 0, k), palette[k]);
    EXPECT_EQ(vd::point_marker_symbol(lookup, 0, k), symbols[k % 8]);
  }
  // The default marker is 7 pt, so 7 x 4/3 = 28/3 px.
  EXPECT_NEAR(vd::point_marker_size(lookup, 0), 28.0 / 3, 1e-12);
  EXPECT_EQ(vd::point_value(lookup, 0), 1);
  // NaN, infinity and an index past the end all read as no value, so callers need one test for the
  // three cases.
  EXPECT_FALSE(vd::point_value(lookup, 1));
  EXPECT_FALSE(vd::point_value(lookup, 2));
  EXPECT_FALSE(vd::point_value(lookup, 3));

  struct Marker {
    std::optional<std::string> symbol;
    std::optional<double> size;
    std::uint8_t code;
    double px;
  };
  // Marker sizes are held between 2 and 72 pt before conversion: 1 gives 8/3 px and 100 gives 96
  // px. "picture", "auto" and an unset symbol fall back to the automatic symbol of series 1, code
  // 7, while "none" has its own code, 255.
  for (const Marker& m : {Marker{"none", std::nullopt, 255, 28.0 / 3}, Marker{"picture", 1.0, 7, 8.0 / 3},
                          Marker{"circle", 100.0, 2, 96}, Marker{"auto", 7.0, 7, 28.0 / 3},
                          Marker{std::nullopt, 10.0, 7, 40.0 / 3}}) {
    vc::ChartSeries s = numbers({1});
    s.marker = vc::SeriesMarker{m.symbol, m.size, std::nullopt};
    std::uint64_t b = 10;
    const auto l = vd::build_point_lookup(s, b);
    EXPECT_EQ(vd::point_marker_symbol(l, 0, 1), m.code) << m.symbol.value_or("-");
    EXPECT_NEAR(vd::point_marker_size(l, 0), m.px, 1e-12);
  }

  // Point records: the earliest record of an index wins, a record without an
  // index covers every other point, and the budget limits what is looked at.
  vc::ChartSeries s = numbers({1, 2, 3, 4});
  s.color = "123456";
  s.points = std::vector<vc::DataPointOverride>{{2.0, std::nullopt, "#AA0000"},
                                                {2.0, std::nullopt, "#BB0000"},
                                                {std::nullopt, std::nullopt, "#CC0000"},
                                                {1.0, std::nullopt, "#DD0000"}};
  // A budget of 3 covers the first three records. Point 2 takes #AA0000 from the earlier of its
  // two records. The record for point 1 is fourth and is not reached, so point 1 gets #CC0000 from
  // the record without an index.
  std::uint64_t b = 3;
  const auto l = vd::build_point_lookup(s, b);
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(vd::series_color(l, 2, 0), "#AA0000");
  EXPECT_EQ(vd::series_color(l, 1, 0), "#CC0000");
  EXPECT_EQ(vd::series_color(l, 3, 0), "#CC0000");
  // With no budget there are no entries, and points fall back to the series colour instead of
  // failing.
  std::uint64_t none = 0;
  const auto empty = vd::build_point_lookup(s, none);
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_EQ(vd::series_color(empty, 2, 0), "#123456");
}

TEST(ChartMargins, LabelWidthsDecideTheRoomAroundThePlot) {
  vd::PlotLayoutContext none;
  // Without series or axes the margins are these fixed minimums. The same 14.1 and 4.6 return
  // below when an axis is deleted.
  const vd::PlotMargins d = vd::measure_plot_margins(none, 400);
  EXPECT_EQ(d.left, 14.1);
  EXPECT_EQ(d.top, 4.6);
  EXPECT_EQ(d.right, 4.6);
  EXPECT_EQ(d.bottom, 14.1);

  // Values 3, 7, 12 give ticks 0, 2, ..., 14; text at 9 pt is 12 px.
  std::vector<vc::ChartSeries> series{numbers({3, 7, 12}, {"A", "B", "C"})};
  vc::ChartAxis value_axis, category_axis;
  value_axis.kind = "value";
  category_axis.kind = "category";
  vd::PlotLayoutContext c;
  c.family = "column";
  c.series = series;
  c.value_axis = &value_axis;
  c.category_axis = &category_axis;
  c.text_props = sized(9);
  auto m = vd::measure_plot_margins(c, 400);
  // The widest tick label has two digits of 6 px each, so the left margin is 12 + 0.6 x 12 + 7 +
  // 9.5 = 35.7. The bottom has the same sum with the 12 px text height in place of the label
  // width.
  EXPECT_NEAR(m.left, 35.7, 1e-9);
  EXPECT_NEAR(m.top, 5.3, 1e-9);
  EXPECT_NEAR(m.bottom, 35.7, 1e-9);
  EXPECT_NEAR(m.right, 4.6, 1e-9);
  // The context sees this change without c.series being set again, so the vector must outlive it.
  // The second line adds 1.2 x 12 = 14.4 to the bottom: 35.7 + 14.4 = 50.1.
  series[0].categories[1] = "two\nlines";
  EXPECT_NEAR(vd::measure_plot_margins(c, 400).bottom, 50.1, 1e-9);
  series[0].categories[1] = "B";

  // Axis titles take a band of 1.4 x the value-label size: the value-axis
  // title above the plot, clear of the top tick label.
  c.value_axis_title = "Sales";
  // An empty title counts as no title: the bottom margin stays at 35.7.
  c.category_axis_title = "";
  m = vd::measure_plot_margins(c, 400);
  EXPECT_NEAR(m.left, 35.7, 1e-9);
  EXPECT_NEAR(m.top, 5.3 + 16.8, 1e-9);
  EXPECT_NEAR(m.bottom, 35.7, 1e-9);
  c.value_axis_title.reset();

  // The context holds pointers to the axes, so the flag takes effect on the next measurement. Each
  // flag is put back before the next check, so that only one axis is deleted at a time.
  value_axis.deleted = true;
  m = vd::measure_plot_margins(c, 400);
  EXPECT_NEAR(m.left, 14.1, 1e-9);
  EXPECT_NEAR(m.top, 4.6, 1e-9);
  value_axis.deleted = false;
  category_axis.deleted = true;
  EXPECT_NEAR(vd::measure_plot_margins(c, 400).bottom, 14.1, 1e-9);
  category_axis.deleted = false;

  // Horizontal bars: category labels on the left, the widest trimmed line
  // at the width it is drawn whole in.
  std::vector<vc::ChartSeries> regions{numbers({3, 7}, {"North", " South region "})};
  c.family = "bar";
  c.series = regions;
  m = vd::measure_plot_margins(c, 400);
  EXPECT_NEAR(m.left, vd::estimate_text_width("South region", 12, 0) + 0.1 * 12 + 1 + 9.5 + 0.6 * 12 + 7, 1e-9);
  EXPECT_NEAR(m.bottom, 12 + 7.2 + 7 + 9.5, 1e-9);
  EXPECT_NEAR(m.top, 4.6, 1e-9);
  // The last tick label is centred on the right end of the value axis, so half its width sticks
  // out. Scale, ticks and format are run here in turn to find that label's text.
  const auto ticks = vd::axis_ticks(vd::value_axis_scale(regions, &value_axis), std::nullopt);
  const double last = vd::flat_text_width(vd::format_value_label(std::nullopt, ticks.back(), false), 12, 0);
  EXPECT_NEAR(m.right_overhang, last / 2, 1e-9);

  // Scatter: the last x tick label overhangs the plot's right edge.
  vc::ChartSeries xy = numbers({1, 2});
  xy.x_values = std::vector<double>{0, 100};
  std::vector<vc::ChartSeries> points{xy};
  vd::PlotLayoutContext sc;
  sc.family = "scatter";
  sc.series = points;
  // The size comes through the base style here, not text_props. The last x label has three digits,
  // 18 px at 12 px text, so half of it is 9 and the right margin becomes 4.6 + 9 = 13.6.
  sc.base_style = vd::resolve_text_style(sized(9), 400, 10);
  m = vd::measure_plot_margins(sc, 400);
  EXPECT_NEAR(m.right_overhang, 9, 1e-9);
  EXPECT_NEAR(m.right, 13.6, 1e-9);
}

TEST(ChartLegend, WidthsWrappingAndEntries) {
  EXPECT_NEAR(vd::estimate_text_width("Wi", 10, 0), 13.9, 1e-12);
  // Two letters have one gap between them, so a spacing of 2 adds 2 px, not 4.
  EXPECT_NEAR(vd::estimate_text_width("Wi", 10, 2), 15.9, 1e-12);
  EXPECT_NEAR(vd::estimate_text_width("\xE4\xB8\xAD", 10, 0), 10, 1e-12);  // a wide character is one em
  struct Wrap {
    const char* text;
    double max;
    std::vector<std::string> lines;
  };
  // A break after a space leaves the space on the earlier line. A word too wide for the limit is
  // cut between characters, with at least one on each line, so a limit of 1 still makes progress.
  // Empty text gives one empty line, even for a negative limit.
  for (const Wrap& w : {Wrap{"alpha beta", 30, {"alpha ", "beta"}}, Wrap{"abcdefghij", 20, {"abcd", "efgh", "ij"}},
                        Wrap{"", 20, {""}}, Wrap{"", -1, {""}}, Wrap{"ab", 1, {"a", "b"}}})
    EXPECT_EQ(vd::wrap_chart_text(w.text, w.max, 10, 0), w.lines) << w.text;

  vc::ChartModel chart;
  chart.primary_family = "line";
  chart.plots.emplace_back();
  chart.plots[0].family = "line";
  for (int i = 0; i < 9; ++i) {
    vc::ChartSeries s = numbers({1});
    if (i != 2) s.name = "S" + std::to_string(i);
    if (i == 1) s.color = "00FF00";
    chart.plots[0].series.push_back(s);
  }
  auto entries = vd::collect_legend_entries(chart);
  // The ninth series gets no entry. The unnamed one at index 2 is labelled by its position counted
  // from one, and a series with its own colour does not shift the palette for those after it.
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[2].label, "Series 3");
  EXPECT_EQ(entries[1].colour, "#00FF00");
  EXPECT_EQ(entries[3].colour, "#FFC000");

  // Pie charts list their categories.
  vc::ChartModel pie;
  pie.primary_family = "pie";
  pie.plots.emplace_back();
  pie.plots[0].family = "pie";
  // Three values but two categories: the third entry takes its position, "3", as its label.
  pie.plots[0].series.push_back(numbers({1, 2, 3}, {"North", "South"}));
  entries = vd::collect_legend_entries(pie);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].label, "South");
  EXPECT_EQ(entries[2].label, "3");
  EXPECT_EQ(entries[2].colour, "#A5A5A5");  // as the slices: by point without colours
}

TEST(ChartLegend, LayoutTakesRoomBesideOrBelowThePlot) {
  vc::ChartModel chart;
  chart.primary_family = "column";
  chart.plots.emplace_back();
  chart.plots[0].family = "column";
  chart.plots[0].vary_colors = false;
  vc::ChartSeries s = numbers({1});
  s.name = "Sales";
  chart.plots[0].series.push_back(s);
  chart.legend = vc::ChartLegend{"b", false};
  chart.legend->position = "bottom";
  const auto style = vd::resolve_text_style({}, 400, 10);
  const vd::LegendFrame frame{0, 0, 400, 300, 9.5, 0};
  vd::LegendRooms rooms;
  auto layout = vd::layout_legend(chart, style, frame, {}, {"column"}, rooms);
  // Stops the test here, because the lines below read through both optionals.
  ASSERT_TRUE(layout && layout->rows);
  ASSERT_EQ(layout->rows->size(), 1u);
  EXPECT_TRUE(layout->horizontal);
  EXPECT_NEAR(layout->height, 14, 1e-12);
  // A legend below the plot takes its 14 px height plus 12 px. Its top lies at 300 - 9.5 - 14 =
  // 276.5, where 9.5 is the inset given in the frame.
  EXPECT_NEAR(rooms.bottom, 26, 1e-12);
  EXPECT_NEAR(layout->y, 300 - 9.5 - 14, 1e-12);
  EXPECT_NEAR((*layout->rows)[0].width, vd::estimate_text_width("Sales", 10, 0) + 13 + 8.5, 1e-12);

  chart.legend->position = "right";
  layout = vd::layout_legend(chart, style, frame, {}, {"column"}, rooms);
  ASSERT_TRUE(layout);
  const double width = vd::estimate_text_width("Sales", 10, 0) + 8.5;
  EXPECT_NEAR(layout->width, width, 1e-12);
  EXPECT_NEAR(layout->x, 400 - 13 - width, 1e-12);
  EXPECT_NEAR(layout->height, 15.3, 1e-12);
  // The room at the right is the 13 px outer gap, the legend's width and 10 px towards the plot.
  EXPECT_NEAR(rooms.right, 13 + width + 10, 1e-12);

  // An overlaid legend is placed but takes no room.
  chart.legend->overlay = true;
  layout = vd::layout_legend(chart, style, frame, {}, {"column"}, rooms);
  ASSERT_TRUE(layout);
  // The previous call left a width above 23 in rooms, so a zero here shows that the layout call
  // resets it.
  EXPECT_EQ(rooms.right, 0);
  chart.legend.reset();
  EXPECT_FALSE(vd::layout_legend(chart, style, frame, {}, {"column"}, rooms));
}

TEST(ChartLabels, FieldTextsAndValueLabels) {
  std::vector<vc::ChartSeries> series{numbers({1234.5678, 12.34, kNaN}, {"North"})};
  series[0].name = "Sales";
  vd::PlotLayoutContext c;
  c.family = "column";
  c.series = series;
  std::uint64_t budget = 100;
  const auto l = vd::build_point_lookup(series[0], budget);
  EXPECT_EQ(vd::label_field_text("CATEGORYNAME", c, l, 0, 0, std::nullopt), "North");
  // The series has one category, so point 1 is named by its position counted from one.
  EXPECT_EQ(vd::label_field_text("CATEGORYNAME", c, l, 0, 1, std::nullopt), "2");
  EXPECT_EQ(vd::label_field_text("SERIESNAME", c, l, 0, 0, std::nullopt), "Sales");
  EXPECT_EQ(vd::label_field_text("VALUE", c, l, 0, 0, std::nullopt), "1235");
  EXPECT_EQ(vd::label_field_text("VALUE", c, l, 0, 1, std::nullopt), "12.3");
  EXPECT_EQ(vd::label_field_text("VALUE", c, l, 0, 0, std::string("0.00")), "1234.57");
  // The fourth argument is the total that the percentage is taken from: 12.34 of 24.68 is 50%. A
  // total of zero gives "0%" instead of a division by zero.
  EXPECT_EQ(vd::label_field_text("PERCENTAGE", c, l, 2 * 12.34, 1, std::nullopt), "50%");
  EXPECT_EQ(vd::label_field_text("PERCENTAGE", c, l, 0, 1, std::nullopt), "0%");
  EXPECT_EQ(vd::label_field_text("OTHER", c, l, 0, 1, std::nullopt), "");

  series[0].show_values = true;
  std::vector<vantreo::render::DisplayItem> items;
  vantreo::render::ChartOpBudget ops;
  vantreo::render::ChartCanvas canvas(items, ops, vantreo::render::PixelRect{0, 0, 400, 300});
  vd::ChartPainter p{&canvas};
  for (std::uint64_t i = 0; i < 4; ++i) vd::draw_data_label(p, c, l, 0, i, true, 100, 50, 48, 0);
  ASSERT_EQ(items.size(), 2u);  // the NaN point and the point past the end get none
  // The item holds one of several kinds, and get_if gives null for another kind, so the pointer is
  // checked before it is read.
  const auto* t = std::get_if<vantreo::render::DisplayItem::Text>(&items[0].value);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text.view(), "1235");
  EXPECT_FLOAT_EQ(t->y, 50);
}
