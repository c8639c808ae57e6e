// Charts that show only what is in the data: whole labels that never touch,
// no tick labels where the axis says none, nothing painted under noFill,
// blanks as the chart says, and horizontal bar clusters from the bottom.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "chart_draw/chart_draw.hpp"
#include "chart_draw/text_style.hpp"
#include "../chart/fixture.hpp"
#include "drawn.hpp"

namespace vc = vantreo::chart;
namespace vd = vantreo::chart_draw;
namespace vr = vantreo::render;
namespace ct = vantreo::chart::testing;

namespace {

// space() binds the a: prefix to this namespace, so the fill, line and text elements in the
// snippets below resolve.
const std::string kA = "http://schemas.openxmlformats.org/drawingml/2006/main";

// Each fragment is pasted in unescaped, so a caller must pass well-formed XML. The title slot
// comes before the plot area and the legend after it, the order the chart schema uses.
std::string space(const std::string& plot_area, const std::string& chart_extra = "",
                  const std::string& legend = "") {
  return std::string("<c:chartSpace xmlns:c=\"") + ct::kC + "\" xmlns:a=\"" + kA + "\"><c:chart>" + chart_extra +
         "<c:plotArea>" + plot_area + "</c:plotArea>" + legend + "</c:chart></c:chartSpace>";
}

// Points of a literal; an empty text leaves the point out.
std::string lit(const std::string& tag, const std::vector<std::string>& values) {
  // Only "cat" gives a string literal; any other tag is written as numbers.
  const bool text = tag == "cat";
  std::string pts;
  // A blank is skipped but keeps its index, and ptCount still counts it: {"1", "", "3", "4"} gives
  // a count of 4 and points 0, 2 and 3. That is how a test tells the loader about a missing value
  // instead of a shorter series.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!values[i].empty()) pts += "<c:pt idx=\"" + std::to_string(i) + "\"><c:v>" + values[i] + "</c:v></c:pt>";
  const std::string kind = text ? "strLit" : "numLit";
  return "<c:" + tag + "><c:" + kind + "><c:ptCount val=\"" + std::to_string(values.size()) + "\"/>" + pts + "</c:" +
         kind + "></c:" + tag + ">";
}

// `extra` goes between the series name and its data, where the schema puts shape properties,
// markers, points and data labels. With no categories the cat element is left out altogether, as
// the pie and doughnut series need.
std::string ser(const std::string& name, const std::vector<std::string>& cats, const std::vector<std::string>& values,
                const std::string& extra = "") {
  return "<c:ser><c:tx><c:v>" + name + "</c:v></c:tx>" + extra + (cats.empty() ? "" : lit("cat", cats)) +
         lit("val", values) + "</c:ser>";
}

// The two axes name each other through crossAx, category 1 with value 2. Extra settings land
// between the axis id and crossAx. Changing an id here means changing kOnAxes too, since the chart
// groups refer to the axes by the same numbers.
std::string axes(const std::string& cat = "", const std::string& val = "") {
  return "<c:catAx><c:axId val=\"1\"/>" + cat + "<c:crossAx val=\"2\"/></c:catAx><c:valAx><c:axId val=\"2\"/>" + val +
         "<c:crossAx val=\"1\"/></c:valAx>";
}

const std::string kOnAxes = "<c:axId val=\"1\"/><c:axId val=\"2\"/>";

// A failed load is recorded as a non-fatal failure with the XML attached, and an empty list comes
// back. Callers go on running, so they assert on the size before they index into the result.
std::vector<vr::DisplayItem> draw(const std::string& xml, double w = 400, double h = 300) {
  auto m = vc::load_chart_model(xml, vc::default_chart_theme());
  EXPECT_TRUE(m) << xml;
  return m ? vd::testing::draw_model(*m, w, h) : std::vector<vr::DisplayItem>{};
}

using vd::testing::all_of;

// The pointers refer into `items`, so the list must outlive them. Passing a temporary works only
// when the result is used up in the same expression, as with `.size()` in the column check further
// down.
std::vector<const vr::DisplayItem::FillRect*> rects(const std::vector<vr::DisplayItem>& items, std::string_view colour) {
  std::vector<const vr::DisplayItem::FillRect*> out;
  for (const auto* r : all_of<vr::DisplayItem::FillRect>(items))
    if (r->color.view() == colour) out.push_back(r);
  return out;
}

// Counts the items painted in a colour, whatever their kind, so a test can show that a colour is
// absent without knowing which shapes would have carried it. Text is left out, and a path counts
// by its fill alone, not its stroke.
std::size_t count_colour(const std::vector<vr::DisplayItem>& items, std::string_view colour) {
  std::size_t n = 0;
  for (const auto& i : items)
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // The final branch reads `color` on each remaining kind, so a new kind of item without
          // that member stops this from compiling until it is given a branch.
          if constexpr (std::is_same_v<T, vr::DisplayItem::Path>) n += v.fill.view() == colour;
          else if constexpr (!std::is_same_v<T, vr::DisplayItem::Text>) n += v.color.view() == colour;
        },
        i.value);
  return n;
}

// The text items whose text is one of `wanted`, in list order.
std::vector<const vr::DisplayItem::Text*> texts_in(const std::vector<vr::DisplayItem>& items,
                                                   const std::vector<std::string>& wanted) {
  // Matching is on the full string, so a label that was cut short is not found here. Repeated
  // texts are all returned.
  std::vector<const vr::DisplayItem::Text*> out;
  for (const auto* t : all_of<vr::DisplayItem::Text>(items))
    if (std::find(wanted.begin(), wanted.end(), t->text.view()) != wanted.end()) out.push_back(t);
  return out;
}

// Returns the first match in list order, or null when no item has exactly this text.
const vr::DisplayItem::Text* text_item(const std::vector<vr::DisplayItem>& items, std::string_view s) {
  for (const auto* t : all_of<vr::DisplayItem::Text>(items))
    if (t->text.view() == s) return t;
  return nullptr;
}

// A text's box holds the whole line at its item's size (10 pt = 13.3 px).
void expect_whole(const vr::DisplayItem::Text& t) {
  // Font size is in points while the box is in pixels at 96 per inch, so 9 pt becomes 12 px before
  // the width is estimated.
  const double px = t.size * 96.0 / 72.0;
  EXPECT_GE(t.bounds.width, vd::estimate_text_width(t.text.view(), px, 0)) << t.text.view();
}

// Each entry is distinct, which lets a label be traced back to its index. Years run on from 2012:
// ten entries end at 01/01/2021, and 30,000 end at 01/01/32011, one digit longer.
std::vector<std::string> dates(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("01/01/" + std::to_string(2012 + i));
  return out;
}

// Values cycle through 1 to 7, so the eighth is 1 again. None is empty, so these series have no
// blanks.
std::vector<std::string> numbers(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::to_string(i % 7 + 1));
  return out;
}

}  // namespace

TEST(ChartFaithful, CategoryLabelsAreWholeAndNeverTouch) {
  struct Case {
    const char* what;
    std::string family, extra;
    std::size_t points;
    std::string cat_axis;
    // A value of 3 also switches the case to the nine one-letter categories, so its point count
    // has to stay 9.
    std::size_t expected_step;  // 0: any
  };
  const Case cases[] = {
      {"ten dates under a line", "lineChart", "", 10, "", 0},
      {"30,000 dates under a line", "lineChart", "", 30000, "", 0},
      {"dates under columns", "barChart", "<c:barDir val=\"col\"/>", 12, "", 0},
      {"an axis skip of 3 over short labels", "lineChart", "", 9, "<c:tickLblSkip val=\"3\"/>", 3},
  };
  for (const Case& c : cases) {
    std::vector<std::string> cats = dates(c.points);
    if (c.expected_step == 3) cats = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
    const std::string xml = space("<c:" + c.family + ">" + c.extra + ser("S", cats, numbers(c.points)) + kOnAxes +
                                  "</c:" + c.family + ">" + axes(c.cat_axis));
    const auto items = draw(xml);
    auto labels = texts_in(items, cats);
    // The second label is read below to work out the step, so fewer than two ends the test here,
    // along with any cases still to run.
    ASSERT_GE(labels.size(), 2u) << c.what;
    // Keeps the 30,000-point case honest: the labels have to be thinned to fit a 400 px chart.
    EXPECT_LE(labels.size(), 12u) << c.what;
    // Sorting by left edge makes the neighbour checks independent of the order in which labels
    // were drawn.
    std::sort(labels.begin(), labels.end(), [](auto* a, auto* b) { return a->bounds.x < b->bounds.x; });
    for (std::size_t i = 0; i < labels.size(); ++i) {
      expect_whole(*labels[i]);
      EXPECT_GE(labels[i]->bounds.x, 0) << c.what;
      EXPECT_LE(labels[i]->bounds.x + labels[i]->bounds.width, 400) << c.what;
      if (i > 0) {
        // The comparison is strict, so boxes that merely share an edge fail as well.
        EXPECT_LT(labels[i - 1]->bounds.x + labels[i - 1]->bounds.width, labels[i]->bounds.x) << c.what;
      }
    }
    // Labels are taken at one regular interval from the first category.
    EXPECT_EQ(labels[0]->text.view(), cats[0]) << c.what;
    // The index of the second label is the interval, and every later label must then fall on a
    // multiple of it. With a skip of 3 the labels are a, d and g, at indexes 0, 3 and 6.
    const auto step = std::size_t(std::find(cats.begin(), cats.end(), labels[1]->text.view()) - cats.begin());
    if (c.expected_step) {
      EXPECT_EQ(step, c.expected_step) << c.what;
    }
    for (std::size_t i = 0; i < labels.size(); ++i) EXPECT_EQ(labels[i]->text.view(), cats[i * step]) << c.what;
  }
}

TEST(ChartFaithful, HorizontalBarLabelsAreWholeAndStackApart) {
  // Sixty categories in a chart 300 px high leave at most 5 px each, less than a line of text, so
  // some labels must be dropped.
  std::vector<std::string> cats;
  for (int i = 0; i < 60; ++i) cats.push_back("Mmmm " + std::to_string(i));
  const auto items = draw(space("<c:barChart><c:barDir val=\"bar\"/>" + ser("S", cats, numbers(60)) + kOnAxes +
                                "</c:barChart>" + axes("<c:axPos val=\"l\"/>", "<c:axPos val=\"b\"/>")));
  auto labels = texts_in(items, cats);
  ASSERT_GE(labels.size(), 2u);
  EXPECT_LT(labels.size(), 60u);
  std::sort(labels.begin(), labels.end(), [](auto* a, auto* b) { return a->y < b->y; });
  for (std::size_t i = 0; i < labels.size(); ++i) {
    expect_whole(*labels[i]);
    if (i > 0) {
      // Neighbours must be at least one font size apart in pixels: at 10 pt, 13.3 px.
      EXPECT_GE(labels[i]->y - labels[i - 1]->y, labels[i]->size * 96.0 / 72.0) << labels[i]->text.view();
    }
  }
}

TEST(ChartFaithful, TickLabelPositionNoneDrawsNoLabelsAndKeepsNoRoom) {
  const std::vector<std::string> cats{"alpha", "beta", "gamma"};
  auto chart = [&](const std::string& cat, const std::string& val) {
    return draw(space("<c:barChart><c:barDir val=\"col\"/>" + ser("S", cats, {"10", "20", "30"}) + kOnAxes +
                      "</c:barChart>" + axes(cat, val)));
  };
  const auto shown = chart("<c:tickLblPos val=\"nextTo\"/>", "<c:tickLblPos val=\"nextTo\"/>");
  const auto value_none = chart("<c:tickLblPos val=\"nextTo\"/>", "<c:tickLblPos val=\"none\"/>");
  const auto category_none = chart("<c:tickLblPos val=\"none\"/>", "<c:tickLblPos val=\"nextTo\"/>");
  // Holds multiples of 5 so that the test does not depend on the interval chosen for data up to
  // 30. Steps of 10 still match 0, 10, 20 and 30, which meets the minimum of four.
  const std::vector<std::string> ticks{"0", "5", "10", "15", "20", "25", "30", "35"};
  EXPECT_GE(texts_in(shown, ticks).size(), 4u);
  EXPECT_EQ(texts_in(value_none, ticks).size(), 0u);
  EXPECT_EQ(texts_in(shown, cats).size(), 3u);
  EXPECT_EQ(texts_in(category_none, cats).size(), 0u);
  // Hiding the category labels must leave the value axis with as many tick labels as before.
  EXPECT_EQ(texts_in(category_none, ticks).size(), texts_in(shown, ticks).size());
  // No room is kept: the plot reaches further left, or further down.
  const auto bars = rects(shown, "#4472C4"), left = rects(value_none, "#4472C4"), low = rects(category_none, "#4472C4");
  ASSERT_EQ(bars.size(), 3u);
  ASSERT_EQ(left.size(), 3u);
  ASSERT_EQ(low.size(), 3u);
  // The 5 px margin demands a real shift of the plot edge, not a rounding difference.
  EXPECT_LT(left[0]->x, bars[0]->x - 5);
  // y grows downwards, so a larger y plus height means the bars now stand on a lower baseline.
  EXPECT_GT(low[0]->y + low[0]->height, bars[0]->y + bars[0]->height + 5);
}

TEST(ChartFaithful, NoFillPaintsNothing) {
  const std::string no_fill = "<c:spPr><a:noFill/></c:spPr>";
  const std::string red = "<c:spPr><a:solidFill><a:srgbClr val=\"FF0000\"/></a:solidFill></c:spPr>";
  // Builds the override for one point, chosen by its index; `sp` is that point's own shape
  // properties.
  auto dpt = [](int i, const std::string& sp) { return "<c:dPt><c:idx val=\"" + std::to_string(i) + "\"/>" + sp + "</c:dPt>"; };
  // A gauge: coloured bands in a doughnut, a pie on top whose one visible
  // slice is the needle.
  const std::string gauge = space(
      "<c:doughnutChart><c:varyColors val=\"1\"/>" + ser("bands", {}, {"1", "1", "1", "3"}) +
      "<c:holeSize val=\"50\"/></c:doughnutChart><c:pieChart><c:varyColors val=\"1\"/>" +
      ser("needle", {}, {"40", "2", "58"}, dpt(0, no_fill) + dpt(1, red) + dpt(2, no_fill)) + "</c:pieChart>");
  const auto g = draw(gauge);
  const auto paths = all_of<vr::DisplayItem::Path>(g);
  EXPECT_EQ(paths.size(), 5u);  // four bands and the needle
  // The slices of 40 and 58 have no fill, which leaves the slice of 2 as the one red item.
  EXPECT_EQ(count_colour(g, "#FF0000"), 1u);
  // A series under noFill with one point of its own colour; its legend key
  // is empty too.
  const auto bars = draw(space("<c:barChart><c:barDir val=\"col\"/><c:varyColors val=\"0\"/>" +
                                   ser("S", {"a", "b", "c"}, {"1", "2", "3"}, no_fill + dpt(1, red)) + kOnAxes +
                                   "</c:barChart>" + axes(),
                               "", "<c:legend><c:legendPos val=\"r\"/></c:legend>"));
  // The legend entry must be present first; otherwise a missing key would prove nothing about its
  // fill.
  ASSERT_TRUE(text_item(bars, "S"));
  // Covers the columns and the legend key together, since either would show up in the default
  // series colour.
  EXPECT_EQ(count_colour(bars, "#4472C4"), 0u);
  // The point's own fill wins over the noFill of its series.
  EXPECT_EQ(rects(bars, "#FF0000").size(), 1u);
  // An area under noFill, its line too.
  const auto area = draw(space("<c:areaChart>" +
                               ser("S", {"a", "b", "c"}, {"1", "2", "3"},
                                   "<c:spPr><a:noFill/><a:ln><a:noFill/></a:ln></c:spPr>") +
                               kOnAxes + "</c:areaChart>" + axes()));
  EXPECT_EQ(count_colour(area, "#4472C4"), 0u);
  // Markers under noFill show their outline, and nothing when that is
  // under noFill too.
  auto markers = [&](const std::string& marker_sp) {
    return draw(space("<c:lineChart><c:marker val=\"1\"/>" +
                      ser("S", {"a", "b"}, {"1", "2"},
                          "<c:marker><c:symbol val=\"circle\"/>" + marker_sp + "</c:marker>") +
                      kOnAxes + "</c:lineChart>" + axes()));
  };
  const auto outlined = markers("<c:spPr><a:noFill/></c:spPr>");
  const auto hollow = all_of<vr::DisplayItem::Path>(outlined);
  // One path per point. The size is checked before indexing, and the stroke before it is
  // dereferenced.
  ASSERT_EQ(hollow.size(), 2u);
  EXPECT_EQ(hollow[0]->fill.view(), "#FFFFFF00");
  ASSERT_TRUE(hollow[0]->stroke);
  EXPECT_EQ(hollow[0]->stroke->view(), "#4472C4");
  // With neither fill nor outline the marker is left out of the list, not kept as an invisible
  // path.
  EXPECT_EQ(all_of<vr::DisplayItem::Path>(markers("<c:spPr><a:noFill/><a:ln><a:noFill/></a:ln></c:spPr>")).size(), 0u);
  // Plain markers still give two paths, so the zero above comes from noFill and not from markers
  // being missing.
  EXPECT_EQ(all_of<vr::DisplayItem::Path>(markers("")).size(), 2u);
}

TEST(ChartFaithful, BlanksFollowDispBlanksAs) {
  struct Case {
    std::string setting;
    std::size_t segments, markers;
  };
  // Values 1, blank, 3, 4: a gap breaks the line, a span joins across the
  // blank, zero drops to the axis with a marker there.
  const Case cases[] = {{"", 1, 3},
                        {"<c:dispBlanksAs val=\"gap\"/>", 1, 3},
                        {"<c:dispBlanksAs val=\"span\"/>", 2, 3},
                        {"<c:dispBlanksAs val=\"zero\"/>", 3, 4},
                        {"<c:dispBlanksAs/>", 3, 4}};
  for (const Case& c : cases) {
    const std::string xml = std::string("<c:chartSpace xmlns:c=\"") + ct::kC + "\" xmlns:a=\"" + kA +
                            "\"><c:chart><c:plotArea><c:lineChart><c:marker val=\"1\"/>" +
                            ser("S", {"a", "b", "c", "d"}, {"1", "", "3", "4"},
                                "<c:spPr><a:ln><a:solidFill><a:srgbClr val=\"00FF00\"/></a:solidFill></a:ln>"
                                "</c:spPr><c:marker><c:symbol val=\"square\"/></c:marker>") +
                            kOnAxes + "</c:lineChart>" + axes() + "</c:plotArea>" + c.setting +
                            "</c:chart></c:chartSpace>";
    const auto drawn = draw(xml);
    std::size_t segments = 0;
    // The series line has a colour of its own, so axis and grid lines do not add to the count.
    for (const auto* l : all_of<vr::DisplayItem::Line>(drawn)) segments += l->color.view() == "#00FF00";
    EXPECT_EQ(segments, c.segments) << c.setting;
    // Square markers arrive as filled rectangles, unlike the circles above, which are paths. They
    // are expected in the line's colour although only the line sets one.
    EXPECT_EQ(rects(drawn, "#00FF00").size(), c.markers) << c.setting;
  }
  // Columns leave a blank out unless the chart shows blanks as zero.
  auto columns = [&](const std::string& setting) {
    const std::string xml = std::string("<c:chartSpace xmlns:c=\"") + ct::kC +
                            "\"><c:chart><c:plotArea><c:barChart><c:barDir val=\"col\"/><c:varyColors val=\"0\"/>" +
                            ser("S", {"a", "b", "c"}, {"1", "", "3"}) + kOnAxes + "</c:barChart>" + axes() +
                            "</c:plotArea>" + setting + "</c:chart></c:chartSpace>";
    return rects(draw(xml), "#4472C4").size();
  };
  EXPECT_EQ(columns(""), 2u);
  // The zero column counts as an item even though its value gives it no height.
  EXPECT_EQ(columns("<c:dispBlanksAs val=\"zero\"/>"), 3u);
}

TEST(ChartFaithful, DataLabelsAreWholeOrVisiblyShortened) {
  const std::string show = "<c:dLbls><c:showVal val=\"1\"/></c:dLbls>";
  const auto columns = draw(space("<c:barChart><c:barDir val=\"col\"/>" +
                                  ser("S", {"a", "b", "c", "d", "e", "f"},
                                      {"2345678", "1234567", "3456789", "2345678", "1234567", "3456789"}, show) +
                                  kOnAxes + "</c:barChart>" + axes()));
  // Each value occurs twice in the series, and the first item with that text is the one measured.
  for (std::string_view v : {"2345678", "1234567", "3456789"}) {
    const auto* t = text_item(columns, v);
    ASSERT_TRUE(t) << v;
    expect_whole(*t);
  }
  const auto pie = draw(space("<c:pieChart><c:varyColors val=\"1\"/>" +
                              ser("S", {}, {"3456789", "3597882.4285714286"},
                                  "<c:dLbls><c:showVal val=\"1\"/><c:showPercent val=\"1\"/></c:dLbls>") +
                              "</c:pieChart>"));
  // The two values add up to about 7,054,671, so the first is 49% of the pie. The label must hold
  // value and percentage in full, joined by a comma.
  const auto* label = text_item(pie, "3456789, 49%");
  ASSERT_TRUE(label);
  expect_whole(*label);
  EXPECT_LE(label->bounds.x + label->bounds.width, 400);
  // A label wider than the chart ends in an ellipsis inside the chart.
  const auto narrow = draw(space("<c:barChart><c:barDir val=\"col\"/>" +
                                     ser("S", {"a"}, {"1"},
                                         "<c:dLbls><c:dLbl><c:idx val=\"0\"/><c:tx><c:rich><a:bodyPr/><a:p><a:r>"
                                         "<a:t>a label far too long for so narrow a chart</a:t></a:r></a:p></c:rich>"
                                         "</c:tx><c:showVal val=\"1\"/></c:dLbl></c:dLbls>") +
                                     kOnAxes + "</c:barChart>" + axes()),
                           120, 200);
  // Stays false when no matching label is found, so a dropped label fails the test just as an
  // uncut one does.
  bool shortened = false;
  for (const auto* t : all_of<vr::DisplayItem::Text>(narrow)) {
    const std::string_view s = t->text.view();
    // The cut text is unknown in advance, so the label is recognised by its first words.
    if (!s.starts_with("a label")) continue;
    // These three bytes are the UTF-8 form of the single ellipsis character, not three dots.
    shortened = s.ends_with("\xE2\x80\xA6");
    EXPECT_GE(t->bounds.x, 0);
    // The small excess allows for float rounding at the right edge.
    EXPECT_LE(t->bounds.x + t->bounds.width, 120.001);
    expect_whole(*t);
  }
  EXPECT_TRUE(shortened);
}

TEST(ChartFaithful, HorizontalBarClustersStartAtTheBottomAndTheLegendMatches) {
  // The first series keeps the default colour and the second sets orange, so colour alone tells
  // the bars of one series from those of the other.
  auto chart = [&](const std::string& orientation, const std::string& legend_pos) {
    return draw(space("<c:barChart><c:barDir val=\"bar\"/><c:varyColors val=\"0\"/>" +
                          ser("First", {"a", "b"}, {"3", "4"}) +
                          ser("Second", {"a", "b"}, {"5", "6"},
                              "<c:spPr><a:solidFill><a:srgbClr val=\"ED7D31\"/></a:solidFill></c:spPr>") +
                          kOnAxes + "</c:barChart>" +
                          axes("<c:scaling><c:orientation val=\"" + orientation + "\"/></c:scaling><c:axPos val=\"l\"/>",
                               "<c:axPos val=\"b\"/>"),
                      "", "<c:legend><c:legendPos val=\"" + legend_pos + "\"/></c:legend>"));
  };
  // Finds the top edge of the highest bar in a colour. Rectangles 10 px wide or less are passed
  // over, so that small ones such as legend keys do not count as bars.
  auto first_bar_y = [](const std::vector<vr::DisplayItem>& items, std::string_view colour) {
    float y = 1e9f;
    for (const auto* r : rects(items, colour))
      if (r->width > 10) y = std::min(y, r->y);
    return y;
  };
  const auto up = chart("minMax", "r");
  // Category a is the lower cluster; within it the first series is lowest.
  const auto blue = rects(up, "#4472C4"), orange = rects(up, "#ED7D31");
  // A minimum, not an exact count, because a legend key may be a rectangle in the same colour. The
  // checks below take items 0 and 1 as categories a and b, so they rely on bars coming first, in
  // data order.
  ASSERT_GE(blue.size(), 2u);
  ASSERT_GE(orange.size(), 2u);
  EXPECT_GT(blue[0]->y, orange[0]->y);
  EXPECT_GT(blue[0]->y, blue[1]->y);
  // The right-hand legend lists the series from the top as the bars stack.
  EXPECT_LT(text_item(up, "Second")->y, text_item(up, "First")->y);
  const auto down = chart("maxMin", "r");
  // Reversing the category axis puts the first series on top, and the right-hand legend must turn
  // over with it.
  EXPECT_LT(first_bar_y(down, "#4472C4"), first_bar_y(down, "#ED7D31"));
  EXPECT_LT(text_item(down, "First")->y, text_item(down, "Second")->y);
  // A legend below the plot reads left to right in series order.
  const auto below = chart("minMax", "b");
  EXPECT_LT(text_item(below, "First")->x, text_item(below, "Second")->x);
}
