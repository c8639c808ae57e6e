/*
 * Chart XML snippets go through the loader, and the checks then look at what comes out for labels,
 * text properties, axes, colours, pies and line charts. The first two tests stop at the loaded
 * model, one calls the label resolver directly, and the others go on to the prepared chart or the
 * drawn items. Small string builders nest inside one another: lit fills ser, the tests wrap ser in
 * a chart group, and space wraps that in a full document. Drawn items are found again by type,
 * colour, stroke or text, so the expected colours also serve as search keys. The finders return
 * pointers, so the item list has to outlive them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "chart_draw/chart_draw.hpp"
#include "chart_draw/prepare.hpp"
#include "../chart/fixture.hpp"
#include "drawn.hpp"

namespace vc = vantreo::chart;
namespace vd = vantreo::chart_draw;
namespace vr = vantreo::render;
namespace ct = vantreo::chart::testing;

namespace {

// Bound to the prefix a in space(), which the text runs, fills and line settings in the snippets
// need.
const std::string kA = "http://schemas.openxmlformats.org/drawingml/2006/main";

// chart_extra lands inside c:chart before the plot area, where a title or legend goes, and
// root_extra lands after c:chart, where chart-wide text properties go. The strings are inserted
// without escaping, so callers must pass well-formed XML.
std::string space(const std::string& plot_area, const std::string& chart_extra = "", const std::string& root_extra = "") {
  return std::string("<c:chartSpace xmlns:c=\"") + ct::kC + "\" xmlns:a=\"" + kA + "\"><c:chart>" + chart_extra +
         "<c:plotArea>" + plot_area + "</c:plotArea></c:chart>" + root_extra + "</c:chartSpace>";
}

// The tag decides the kind of literal: cat gives strLit and any other tag gives numLit. Point
// indexes come from the position in the vector, so {"10", "30"} becomes idx 0 and idx 1.
std::string lit(const std::string& tag, const std::vector<std::string>& values) {
  std::string pts;
  for (std::size_t i = 0; i < values.size(); ++i)
    pts += "<c:pt idx=\"" + std::to_string(i) + "\"><c:v>" + values[i] + "</c:v></c:pt>";
  return "<c:" + tag + "><c:" + (tag == "cat" ? "strLit" : "numLit") + ">" + pts + "</c:" +
         (tag == "cat" ? "strLit" : "numLit") + "></c:" + tag + ">";
}

// A series named S over categories A, B, C, ... with the given values.
std::string ser(const std::vector<std::string>& values, const std::string& extra = "") {
  // Category names count up from A by character code, so a series of more than 26 values would run
  // past the letters.
  std::vector<std::string> cats;
  for (std::size_t i = 0; i < values.size(); ++i) cats.push_back(std::string(1, char('A' + i)));
  // extra sits between the series name and the data, which lets one string carry fills, point
  // overrides and data labels together. The name is S for every series built here.
  return "<c:ser><c:idx val=\"0\"/><c:tx><c:v>S</c:v></c:tx>" + extra + lit("cat", cats) + lit("val", values) +
         "</c:ser>";
}

// The argument is pasted in after a:bodyPr as it stands, so it may hold several paragraphs or, as
// in the title test, an a:pPr placed ahead of them.
std::string rich(const std::string& paragraphs) { return "<c:tx><c:rich><a:bodyPr/>" + paragraphs + "</c:rich></c:tx>"; }

// Attributes and children both go on a:defRPr. Sizes are written in hundredths of a point, so
// sz="1100" is read back as 11.
std::string txpr(const std::string& rpr_attrs, const std::string& rpr_children = "") {
  return "<c:txPr><a:bodyPr/><a:p><a:pPr><a:defRPr " + rpr_attrs + ">" + rpr_children +
         "</a:defRPr></a:pPr></a:p></c:txPr>";
}

// EXPECT is used because gtest's ASSERT macros only work in functions returning void. If loading
// fails, the XML is printed and an empty model is returned, so the later checks of the calling
// test still run and may fail as well.
vc::ChartModel load(const std::string& xml) {
  auto m = vc::load_chart_model(xml, vc::default_chart_theme());
  EXPECT_TRUE(m) << xml;
  return m ? *m : vc::ChartModel{};
}

std::vector<vr::DisplayItem> draw(const vc::ChartModel& m) { return vd::testing::draw_model(m); }

using vd::testing::all_of;

// Copies the strings in item order, so the result stays valid when the items were a temporary, as
// in texts(draw(m)).
std::vector<std::string> texts(const std::vector<vr::DisplayItem>& items) {
  std::vector<std::string> out;
  for (const auto* t : all_of<vr::DisplayItem::Text>(items)) out.emplace_back(t->text.view());
  return out;
}

// Returns the first exact match, or null when there is none. Tests that look up a label this way
// use values such as 3.3 or 4.4 that are meant to occur once in the picture.
const vr::DisplayItem::Text* text_item(const std::vector<vr::DisplayItem>& items, std::string_view s) {
  for (const auto* t : all_of<vr::DisplayItem::Text>(items))
    if (t->text.view() == s) return t;
  return nullptr;
}

bool has_text(const std::vector<vr::DisplayItem>& items, std::string_view s) { return text_item(items, s) != nullptr; }

// An empty optional means the level says nothing and a lower level may decide, while false is a
// real setting that stops the search. The level tests depend on that difference.
vc::DataLabelSettings flags(std::optional<bool> deleted, std::optional<bool> val, std::optional<bool> cat = {}) {
  vc::DataLabelSettings s;
  s.deleted = deleted;
  s.show_val = val;
  s.show_cat_name = cat;
  return s;
}

}  // namespace

TEST(ChartDataLabels, SettingsRunsAndTextPropertiesAreRead) {
  // Five point labels are written, covering a field label, an unreadable index, no index, two
  // paragraphs and plain text. Their indexes are deliberately out of order (2, none, 1, 0), so the
  // checks below also show that document order is kept.
  const std::string dlbls =
      "<c:dLbls>"
      "<c:dLbl><c:idx val=\"2\"/>" +
      rich("<a:p><a:r><a:t>Total: </a:t></a:r><a:fld id=\"{1}\" type=\"VALUE\"><a:t>[VALUE]</a:t></a:fld></a:p>") +
      "<c:showVal val=\"1\"/></c:dLbl>"
      "<c:dLbl><c:idx val=\"abc\"/><c:showVal val=\"1\"/></c:dLbl>"
      "<c:dLbl><c:delete val=\"1\"/></c:dLbl>"
      "<c:dLbl><c:idx val=\"1\"/>" +
      rich("<a:p><a:fld type=\"CATEGORYNAME\"/></a:p><a:p><a:fld type=\"VALUE\"/></a:p>") +
      "</c:dLbl>"
      "<c:dLbl><c:idx val=\"0\"/>" +
      rich("<a:p><a:r><a:t>Plain</a:t></a:r></a:p>") +
      "</c:dLbl>"
      "<c:numFmt formatCode=\"0.0\" sourceLinked=\"0\"/>" +
      txpr("sz=\"1100\" b=\"1\"", "<a:solidFill><a:schemeClr val=\"accent2\"/></a:solidFill>") +
      "<c:dLblPos val=\"outEnd\"/><c:showVal val=\"1\"/><c:showCatName val=\"0\"/><c:showPercent/>"
      "<c:separator>; </c:separator></c:dLbls>";
  const auto m = load(space("<c:pieChart>" + ser({"1", "2", "3"}, dlbls) + "</c:pieChart>"));
  ASSERT_EQ(m.series.size(), 1u);
  ASSERT_TRUE(m.series[0].data_labels);
  const vc::DataLabels& d = *m.series[0].data_labels;
  EXPECT_EQ(d.show_val, true);
  EXPECT_EQ(d.show_cat_name, false);
  EXPECT_FALSE(d.show_percent);  // no value attribute: unset
  EXPECT_FALSE(d.show_ser_name);
  EXPECT_EQ(d.separator, "; ");
  EXPECT_EQ(d.position, "outEnd");
  EXPECT_EQ(d.format_code, "0.0");
  ASSERT_TRUE(d.text_props);
  EXPECT_EQ(d.text_props->size, 11);
  EXPECT_EQ(d.text_props->bold, true);
  EXPECT_EQ(d.text_props->color, "#ED7D31");
  ASSERT_TRUE(d.labels);
  ASSERT_EQ(d.labels->size(), 4u);  // the label with idx abc is dropped
  const vc::DataLabel& total = (*d.labels)[0];
  EXPECT_EQ(total.idx, 2);
  // The flat text uses the text stored inside the field, [VALUE], whereas the field's run holds
  // its type, VALUE. Drawing can then replace the run with the point's real value.
  EXPECT_EQ(total.text, "Total: [VALUE]");
  ASSERT_TRUE(total.runs);
  ASSERT_EQ(total.runs->size(), 2u);
  EXPECT_FALSE((*total.runs)[0].field);
  EXPECT_EQ((*total.runs)[0].text, "Total: ");
  EXPECT_TRUE((*total.runs)[1].field);
  EXPECT_EQ((*total.runs)[1].text, "VALUE");
  EXPECT_EQ(total.settings.show_val, true);
  EXPECT_FALSE((*d.labels)[1].idx);
  EXPECT_EQ((*d.labels)[1].settings.deleted, true);
  // Two paragraphs with one field each give three runs, because the paragraph break becomes a run
  // of its own holding a newline.
  const auto& two_lines = *(*d.labels)[2].runs;
  ASSERT_EQ(two_lines.size(), 3u);
  EXPECT_EQ(two_lines[1].text, "\n");
  EXPECT_EQ(two_lines[2].text, "VALUE");
  EXPECT_EQ((*d.labels)[3].text, "Plain");
  EXPECT_FALSE((*d.labels)[3].runs);  // runs are kept only when they hold a field
}

TEST(ChartDataLabels, TextPropertiesOfChartTitleLegendAndAxes) {
  // The base settings give size 14, not bold, italic, and the run sets only bold. The merged style
  // should therefore be size 14, bold and italic.
  const std::string title =
      "<c:title>" +
      rich("<a:pPr><a:defRPr sz=\"1400\" b=\"0\" i=\"1\"/></a:pPr><a:p><a:r><a:rPr lang=\"en\" b=\"1\"/><a:t>Sales</a:t>"
           "</a:r></a:p>") +
      "</c:title>";
  const std::string axes = "<c:catAx><c:axId val=\"1\"/><c:majorTickMark val=\"cross\"/><c:minorTickMark val=\"in\"/>"
                           "<c:tickLblPos val=\"nextTo\"/><c:spPr><a:ln w=\"12700\"><a:noFill/></a:ln></c:spPr>" +
                           txpr("sz=\"800\"", "<a:latin typeface=\" Arial \"/>") +
                           "<c:crossAx val=\"2\"/><c:crosses val=\"AutoZero\"/></c:catAx>"
                           "<c:valAx><c:axId val=\"2\"/><c:minorGridlines/><c:minorUnit val=\"0.5\"/>"
                           "<c:crossBetween val=\"midCat\"/><c:crosses val=\"max\"/><c:crossesAt val=\"3\"/></c:valAx>";
  // Three text settings are placed at once: the title and legend inside c:chart, and the
  // chart-wide one at the root, where sz="0" counts as unset but i="0" is kept as an explicit
  // false.
  const auto m = load(space("<c:lineChart>" + ser({"1", "2"}) + "<c:marker val=\"0\"/></c:lineChart>" + axes,
                            title + "<c:legend><c:legendPos val=\"r\"/>" + txpr("spc=\"-400000\"") + "</c:legend>",
                            txpr("sz=\"0\" i=\"0\"")));
  ASSERT_TRUE(m.title_style);
  EXPECT_EQ(m.title_style->size, 14);     // from the base settings
  EXPECT_EQ(m.title_style->bold, true);   // the run wins
  EXPECT_EQ(m.title_style->italic, true);
  ASSERT_TRUE(m.text_style);
  EXPECT_FALSE(m.text_style->size);  // sz 0 is unset
  EXPECT_EQ(m.text_style->italic, false);
  ASSERT_TRUE(m.legend && m.legend->text_style);
  // Spacing is in hundredths of a point like the size, so -400000 becomes -4000.
  EXPECT_EQ(m.legend->text_style->spacing, -4000);
  EXPECT_EQ(m.plots[0].markers, false);
  ASSERT_TRUE(m.category_axis && m.value_axis);
  const vc::ChartAxis& cat = *m.category_axis;
  EXPECT_EQ(cat.major_tick_mark, "cross");
  EXPECT_EQ(cat.minor_tick_mark, "in");
  EXPECT_EQ(cat.tick_label_position, "nextTo");
  ASSERT_TRUE(cat.line);
  EXPECT_TRUE(cat.line->no_fill);
  // The width stays in EMU in the model, even for a line with no fill. The conversion to pixels
  // shows only in drawn lines.
  EXPECT_EQ(cat.line->width, 12700);
  ASSERT_TRUE(cat.text_props);
  // The blanks around the typeface name in the XML are trimmed.
  EXPECT_EQ(cat.text_props->typeface, "Arial");
  EXPECT_EQ(cat.text_props->size, 8);
  EXPECT_FALSE(cat.crosses);  // values are case-sensitive
  const vc::ChartAxis& val = *m.value_axis;
  // An empty element is enough to switch the gridlines on, but it leaves their line settings
  // unset.
  EXPECT_TRUE(val.minor_gridlines);
  EXPECT_FALSE(val.minor_gridlines_line);
  EXPECT_EQ(val.minor_unit, 0.5);
  EXPECT_EQ(val.cross_between, "midCat");
  EXPECT_EQ(val.crosses, "max");
  EXPECT_EQ(val.crosses_at, 3);
  EXPECT_FALSE(val.text_props);
}

TEST(ChartDataLabels, LevelsResolveHighestFirst) {
  struct Case {
    const char* name;
    // By the case names, slot 0 is the point, slot 1 the series and slot 3 the plot; slot 2 stays
    // empty in these cases. The lowest slot that sets a field wins.
    std::array<std::optional<vc::DataLabelSettings>, 4> levels;
    // present says whether any settings come back at all. A result can be present and still show
    // nothing, as when a point turns its value off.
    bool present, show_val, show_cat;
  };
  // Deletion is resolved like the other fields: the plot's delete reaches a series that only sets
  // show_val, but a series that says deleted = false stops it.
  const Case cases[] = {
      {"nothing set", {}, false, false, false},
      {"plot deletes, series shows values", {std::nullopt, flags({}, true), std::nullopt, flags(true, {})}, false, false,
       false},
      {"series undeletes", {std::nullopt, flags(false, true), std::nullopt, flags(true, {})}, true, true, false},
      {"point deletes", {flags(true, {}), flags({}, true), std::nullopt, std::nullopt}, false, false, false},
      {"plot flag fills the gap", {std::nullopt, flags({}, true), std::nullopt, flags({}, false, true)}, true, true,
       true},
      {"point wins over series", {flags({}, false), flags({}, true), std::nullopt, std::nullopt}, true, false, false},
  };
  for (const Case& c : cases) {
    std::array<const vc::DataLabelSettings*, 4> levels{};
    // The resolver takes pointers, with null for a level that is absent. They point into cases,
    // which outlives the call.
    for (std::size_t i = 0; i < 4; ++i) levels[i] = c.levels[i] ? &*c.levels[i] : nullptr;
    const auto r = vd::resolve_label_settings(levels);
    ASSERT_EQ(bool(r), c.present) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->show_val, c.show_val) << c.name;
    EXPECT_EQ(r->show_cat_name, c.show_cat) << c.name;
  }

  // Text settings are taken field by field from the highest level setting them.
  vc::DataLabelSettings high, low;
  high.text_props = vc::TextProps{};
  high.text_props->size = 14;
  low.text_props = vc::TextProps{};
  low.text_props->size = 9;
  low.text_props->bold = true;
  low.separator = " | ";
  // The high level sets only the size, so 14 beats 9, while bold and the separator come from the
  // low level because nothing above sets them.
  const auto r = vd::resolve_label_settings({&high, nullptr, nullptr, &low});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text_props.size, 14);
  EXPECT_EQ(r->text_props.bold, true);
  EXPECT_EQ(r->separator, " | ");
}

TEST(ChartDataLabels, PointRecordsCarryPerPointLabels) {
  // Point overrides: one for point 0, one without an index (covering every
  // later point); the series labels one point and the plot another.
  const std::string dpts =
      "<c:spPr><a:solidFill><a:srgbClr val=\"112233\"/></a:solidFill></c:spPr>"
      "<c:dPt><c:idx val=\"0\"/><c:explosion val=\"10\"/></c:dPt><c:dPt><c:explosion val=\"5\"/></c:dPt>";
  // The series label for point 5 has text but no flags, and the plot's label for the same point
  // has both. Point 5 thus shows that text and settings are resolved separately.
  const std::string series_labels = "<c:dLbls><c:dLbl><c:idx val=\"3\"/><c:delete val=\"1\"/></c:dLbl>"
                                    "<c:dLbl><c:idx val=\"5\"/>" +
                                    rich("<a:p><a:r><a:t>five</a:t></a:r></a:p>") +
                                    "</c:dLbl><c:showVal val=\"1\"/></c:dLbls>";
  // The plot turns category names off in general but on for point 5, so the plot's own point label
  // has to rank above the plot's general flags.
  const std::string plot_labels = "<c:dLbls><c:dLbl><c:idx val=\"2\"/>" + rich("<a:p><a:r><a:t>two</a:t></a:r></a:p>") +
                                  "</c:dLbl><c:dLbl><c:idx val=\"5\"/>" + rich("<a:p><a:r><a:t>plot five</a:t></a:r></a:p>") +
                                  "<c:showCatName val=\"1\"/></c:dLbl><c:showCatName val=\"0\"/></c:dLbls>";
  const auto m = load(space("<c:lineChart>" + ser({"11.1", "12.2", "13.3", "14.4", "15.5", "16.6"}, dpts + series_labels) + plot_labels +
                            "</c:lineChart>"));
  const vd::PreparedChart prepared = vd::prepare_chart(m);
  ASSERT_EQ(prepared.plots.size(), 1u);
  const vd::PreparedSeries& s = prepared.plots[0].series[0];
  ASSERT_TRUE(s.labels);
  EXPECT_TRUE(s.labels->show_val);
  // Records: point 0, then the labelled points 3, 5 and 2 before the record
  // without an index, which keeps its place after them.
  std::vector<std::optional<std::uint64_t>> order;
  // The record without an index covers the points after it, so the label records must come before
  // it. Series labels are added first (3, 5), then the plot's (2); point 5 is in both lists and
  // gets one record.
  for (const auto& r : s.points) order.push_back(r.index);
  EXPECT_EQ(order, (std::vector<std::optional<std::uint64_t>>{0, 3, 5, 2, std::nullopt}));
  const vd::PointRecord& deleted = s.points[1];
  // The record must carry resolved settings that show nothing. Without them the point would fall
  // back to the series labels, which show values.
  ASSERT_TRUE(deleted.labels);
  EXPECT_FALSE(deleted.labels->show_val);  // shows nothing, but overrides the series
  EXPECT_EQ(deleted.color, "#112233");     // inserted records take the colour of the record they precede
  EXPECT_FALSE(deleted.explosion);
  const vd::PointRecord& five = s.points[2];
  ASSERT_TRUE(five.label_text);
  EXPECT_EQ(*five.label_text, "five");  // the series label's own text wins
  EXPECT_TRUE(five.labels->show_cat_name);  // settings from the plot's label for point 5
  ASSERT_TRUE(s.points[3].label_text);
  EXPECT_EQ(*s.points[3].label_text, "two");
  EXPECT_EQ(s.points[4].explosion, 5);

  // The same model is drawn to confirm that the records reach the picture. Each value is
  // different, so a found text identifies a single point.
  const auto items = draw(m);
  EXPECT_TRUE(has_text(items, "five"));
  EXPECT_TRUE(has_text(items, "two"));
  EXPECT_TRUE(has_text(items, "11.1"));   // series value labels
  EXPECT_FALSE(has_text(items, "14.4"));  // point 3's label is deleted
}

TEST(ChartDataLabels, LabelTextsFromTheSettings) {
  struct Case {
    const char* name;
    std::string dlbls;
    std::vector<std::string> want;
  };
  // Percentages are shares of the series sum: 10 of 10 + 30 gives 25%. Parts are joined with a
  // comma and a space unless a separator is written, and a field's stored text, here x, gives way
  // to the point's value.
  const Case cases[] = {
      {"values with the series format", "<c:showVal val=\"1\"/>", {"10", "30"}},
      {"category and percent with a separator",
       "<c:showCatName val=\"1\"/><c:showPercent val=\"1\"/><c:separator>: </c:separator>",
       {"A: 25%", "B: 75%"}},
      {"series name and value", "<c:showSerName val=\"1\"/><c:showVal val=\"1\"/>", {"S, 10", "S, 30"}},
      {"own number format", "<c:numFmt formatCode=\"0.00\"/><c:showVal val=\"1\"/>", {"10.00", "30.00"}},
      {"custom rich label with a value field",
       "<c:dLbl><c:idx val=\"1\"/>" +
           rich("<a:p><a:r><a:t>Total: </a:t></a:r><a:fld type=\"VALUE\"><a:t>x</a:t></a:fld></a:p>") +
           "</c:dLbl><c:showVal val=\"1\"/>",
       {"10", "Total: 30"}},
      {"deleted", "<c:showVal val=\"1\"/><c:delete val=\"1\"/>", {}},
  };
  for (const Case& c : cases) {
    const auto m = load(space("<c:pieChart>" + ser({"10", "30"}, "<c:dLbls>" + c.dlbls + "</c:dLbls>") + "</c:pieChart>"));
    std::vector<std::string> got;
    // Only texts that are exactly A or B are skipped, so a label such as "A: 25%" is still
    // collected.
    for (const auto& t : texts(draw(m)))
      if (t != "A" && t != "B") got.push_back(t);  // legend-free chart: only labels are texts
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ChartDataLabels, ColumnLabelPositions) {
  // One column of value 3.3; the label's baseline moves with its position.
  auto label_and_bar = [](const std::string& pos) {
    const std::string d = "<c:dLbls>" + (pos.empty() ? "" : "<c:dLblPos val=\"" + pos + "\"/>") +
                          "<c:showVal val=\"1\"/></c:dLbls>";
    const auto items = draw(load(space("<c:barChart><c:varyColors val=\"0\"/>" + ser({"3.3"}, d) + "</c:barChart>")));
    // The bar is recognised by the first palette colour, which is why varyColors is switched off
    // and no fill is set. Other rectangles, such as a background, are passed over.
    const vr::DisplayItem::FillRect* bar = nullptr;
    for (const auto* f : all_of<vr::DisplayItem::FillRect>(items))
      if (f->color.view() == "#4472C4") bar = f;
    const auto* t = text_item(items, "3.3");
    EXPECT_TRUE(bar && t) << pos;
    // The bar is copied out because bar and t point into items, which ends with this call. If
    // either is missing, an empty rectangle or 0 is returned and the failure has already been
    // recorded.
    return std::pair{bar ? *bar : vr::DisplayItem::FillRect{}, t ? t->y : 0.f};
  };
  struct Case {
    std::string pos;
    double share, offset;  // of the bar height from its base, then pixels up
  };
  // An absent position behaves like outEnd. Since y grows downwards, a positive offset lifts the
  // baseline: outEnd puts it 3 px above the bar's top and inEnd 3 px below it.
  for (const Case& c : {Case{"", 1, 3}, Case{"outEnd", 1, 3}, Case{"inEnd", 1, -3}, Case{"ctr", 0.5, 0},
                        Case{"inBase", 0, 3}}) {
    const auto [bar, y] = label_and_bar(c.pos);
    const double base = bar.y + bar.height;
    EXPECT_NEAR(y, base - bar.height * c.share - c.offset, 1e-3) << c.pos;
  }
}

TEST(ChartDataLabels, PointLabelPositionsAroundLineMarkers) {
  // Marker size 7 pt = 28/3 px, so e = 14/3 + 3; label size 10 px.
  const double e = 14.0 / 3 + 3;
  struct Case {
    std::string pos;
    double dx, dy;
    bool centred;
  };
  // dx and dy lead from the point to the label's x and baseline. With e about 7.67, "t" puts the
  // baseline about 10.17 px above the point and "b" about 15.17 px below it. No position means the
  // same as "r".
  const Case cases[] = {{"", e, 3.5, false},  {"r", e, 3.5, false}, {"ctr", 0, 3.5, true},
                        {"t", 0, -e - 2.5, true}, {"b", 0, e + 7.5, true}, {"l", -e - 24, 3.5, true}};
  double point_x = 0, point_y = 0;
  for (const Case& c : cases) {
    const std::string d = "<c:dLbls>" + (c.pos.empty() ? "" : "<c:dLblPos val=\"" + c.pos + "\"/>") +
                          "<c:showVal val=\"1\"/></c:dLbls>";
    const auto items = draw(load(space("<c:lineChart>" + ser({"2.2", "4.4"}, d) + "</c:lineChart>")));
    const auto* t = text_item(items, "4.4");
    ASSERT_TRUE(t) << c.pos;
    // The second point's marker (a diamond path) gives the point.
    const vr::DisplayItem::Path* marker = nullptr;
    // Keeps the last path drawn, which is the marker of the second point. This works because the
    // line joining the points is not a Path item.
    for (const auto* p : all_of<vr::DisplayItem::Path>(items)) marker = p;
    ASSERT_TRUE(marker);
    double top = 1e9, bottom = -1e9, left = 1e9, right = -1e9;
    for (const auto& cmd : marker->commands) {
      // Commands without a coordinate must be skipped: x and y start at 0, and using them would
      // stretch the box to the picture's corner.
      double x = 0, y = 0;
      if (const auto* mv = std::get_if<vr::PathCommand::MoveTo>(&cmd.value)) x = mv->x, y = mv->y;
      else if (const auto* ln = std::get_if<vr::PathCommand::LineTo>(&cmd.value)) x = ln->x, y = ln->y;
      else continue;
      top = std::min(top, y), bottom = std::max(bottom, y), left = std::min(left, x), right = std::max(right, x);
    }
    // The diamond is symmetric, so the middle of its bounding box is the data point.
    point_x = (left + right) / 2, point_y = (top + bottom) / 2;
    EXPECT_NEAR(t->y, point_y + c.dy, 1e-3) << c.pos;
    EXPECT_EQ(t->anchor == vr::TextAnchor::Middle, c.centred) << c.pos;
    // Centred labels sit in a 48 px box whose left edge is 24 px left of the point (or e + 48 for "l").
    const double box_left = c.centred ? point_x + c.dx - 24 : point_x + c.dx;
    EXPECT_NEAR(c.centred ? t->x - 24 : t->x, box_left, 1e-3) << c.pos;
  }
}

namespace {

struct Pt {
  double x, y;
};

// Keeps the path's order, and the pie checks rely on it: the first corner of a pie slice is its
// centre and the second is where its arc begins.
std::vector<Pt> corners(const vr::DisplayItem::Path& p) {
  std::vector<Pt> out;
  for (const auto& cmd : p.commands) {
    if (const auto* mv = std::get_if<vr::PathCommand::MoveTo>(&cmd.value)) out.push_back({mv->x, mv->y});
    else if (const auto* ln = std::get_if<vr::PathCommand::LineTo>(&cmd.value)) out.push_back({ln->x, ln->y});
  }
  return out;
}

double distance(Pt a, Pt b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Slices are told apart from other paths by their white outline, so a change to that stroke colour
// would make this return nothing. The order is the drawing order, which the tests treat as point
// order.
std::vector<const vr::DisplayItem::Path*> slices(const std::vector<vr::DisplayItem>& items) {
  std::vector<const vr::DisplayItem::Path*> out;
  for (const auto* p : all_of<vr::DisplayItem::Path>(items))
    if (p->stroke && p->stroke->view() == "#FFFFFF") out.push_back(p);
  return out;
}

}  // namespace

TEST(ChartPie, RadiusStartAngleExplosionAndHole) {
  // Four equal slices in a 400 x 290.5 region below the 9.5 px top band.
  const double r = 0.45 * 290.5;
  const Pt centre{200, 9.5 + 290.5 / 2};
  // ser_extra goes inside the series and group_extra after it, so data labels can be set at series
  // level or at plot level.
  auto pie = [](const std::string& group_extra, const std::string& ser_extra = "", const char* tag = "pieChart") {
    return draw(load(space(std::string("<c:") + tag + ">" + ser({"1", "1", "1", "1"}, ser_extra) + group_extra +
                           "</c:" + tag + ">")));
  };

  struct Angle {
    std::string first_slice;
    double degrees;  // where the first slice starts, 0 at three o'clock, clockwise
  };
  // The XML measures from twelve o'clock and the check from three o'clock, so 90 is subtracted
  // after wrapping to one turn: 450 wraps to 90 and gives 0, and -90 wraps to 270 and gives 180.
  for (const Angle& a : {Angle{"", -90}, Angle{"<c:firstSliceAng val=\"450\"/>", 0},
                         Angle{"<c:firstSliceAng val=\"-90\"/>", 180}}) {
    const auto items = pie(a.first_slice);
    const auto s = slices(items);
    ASSERT_EQ(s.size(), 4u) << a.first_slice;
    const auto c = corners(*s[0]);
    EXPECT_NEAR(c[0].x, centre.x, 1e-3);
    EXPECT_NEAR(c[0].y, centre.y, 1e-3);
    // Because y grows downwards, plain cosine and sine already run clockwise on the page.
    const double t = a.degrees * std::numbers::pi / 180;
    EXPECT_NEAR(c[1].x, centre.x + r * std::cos(t), 1e-3) << a.first_slice;
    EXPECT_NEAR(c[1].y, centre.y + r * std::sin(t), 1e-3) << a.first_slice;
    EXPECT_EQ(c.size(), 2u + 12u);  // centre, then a quarter turn in 12 of 48 segments
  }

  // Point 1 (from three to six o'clock) exploded by 25 % of the radius, and
  // 1000 % clamped to 400 %; its label moves with it.
  for (const auto& [written, share] : {std::pair{"25", 0.25}, std::pair{"1000", 4.0}}) {
    const auto items = pie("", std::string("<c:dPt><c:idx val=\"1\"/><c:explosion val=\"") + written +
                                   "\"/></c:dPt><c:dLbls><c:showVal val=\"1\"/></c:dLbls>");
    const auto s = slices(items);
    ASSERT_EQ(s.size(), 4u);
    const Pt moved = corners(*s[1])[0];
    // The middle of the quarter from three to six o'clock is 45 degrees. An explosion of 25 moves
    // the slice by 0.25 * 130.725, about 32.7 px along that line, or about 23.1 px in both x and
    // y.
    const double mid = std::numbers::pi / 4;
    EXPECT_NEAR(moved.x, centre.x + share * r * std::cos(mid), 1e-3) << written;
    EXPECT_NEAR(moved.y, centre.y + share * r * std::sin(mid), 1e-3) << written;
    // The neighbouring slice must stay on the centre, as explosion moves only the point that sets
    // it.
    EXPECT_NEAR(distance(corners(*s[0])[0], centre), 0, 1e-9);
    if (share > 1) continue;  // that label lies outside the picture
    std::vector<const vr::DisplayItem::Text*> labels = all_of<vr::DisplayItem::Text>(items);
    ASSERT_EQ(labels.size(), 4u);
    // The label is measured from the moved centre, not the pie's centre. The factor 0.62 applies
    // when no position is given, the same as for bestFit below.
    EXPECT_NEAR(labels[1]->x, moved.x + 0.62 * r * std::cos(mid), 1e-3);
  }

  // Label anchors by position: a share of the radius from the slice centre.
  for (const auto& [pos, k] : {std::pair{"outEnd", 1.15}, std::pair{"inEnd", 0.8}, std::pair{"ctr", 0.5},
                               std::pair{"bestFit", 0.62}}) {
    // Here the labels are set on the plot instead of the series. For outEnd the first label's x is
    // 200 + 1.15 * 130.725 * cos 45, about 306.3.
    const auto items = pie(std::string("<c:dLbls><c:dLblPos val=\"") + pos + "\"/><c:showVal val=\"1\"/></c:dLbls>");
    const auto labels = all_of<vr::DisplayItem::Text>(items);
    ASSERT_EQ(labels.size(), 4u) << pos;
    const double mid = -std::numbers::pi / 4;  // the first slice, twelve to three o'clock
    EXPECT_NEAR(labels[0]->x, centre.x + k * r * std::cos(mid), 1e-3) << pos;
  }

  // Doughnut holes: 50 % by default, clamped to 1..90 %.
  for (const auto& [hole, share] : {std::pair{"", 0.5}, std::pair{"<c:holeSize val=\"0\"/>", 0.01},
                                    std::pair{"<c:holeSize val=\"95\"/>", 0.9}}) {
    const auto items = pie(hole, "", "doughnutChart");
    const auto s = slices(items);
    ASSERT_EQ(s.size(), 4u);
    // A ring slice starts on the outer edge and ends on the inner one, so its first corner gives
    // the outer radius and its last the hole. A hole size of 0 still leaves 1 % of the radius,
    // about 1.3 px.
    const auto c = corners(*s[0]);
    EXPECT_NEAR(distance(c.front(), centre), r, 1e-3);
    EXPECT_NEAR(distance(c.back(), centre), share * r, 1e-3) << hole;
  }
}

TEST(ChartAxes, TickMarksAndAxisLines) {
  // The extra XML goes into the value axis only. The category axis sets no tick marks, which keeps
  // the vertical lines in the picture down to the value axis line.
  auto column = [](const std::string& val_ax_extra) {
    return draw(load(space("<c:barChart><c:varyColors val=\"0\"/>" + ser({"1", "2", "3"}) +
                           "<c:axId val=\"1\"/><c:axId val=\"2\"/></c:barChart>"
                           "<c:catAx><c:axId val=\"1\"/><c:crossAx val=\"2\"/></c:catAx>"
                           "<c:valAx><c:axId val=\"2\"/>" +
                           val_ax_extra + "<c:crossAx val=\"1\"/></c:valAx>")));
  };
  auto grey = [](const std::vector<vr::DisplayItem>& items, bool short_horizontal) {
    std::vector<const vr::DisplayItem::Line*> out;
    for (const auto* l : all_of<vr::DisplayItem::Line>(items)) {
      if (l->color.view() != "#666666") continue;
      // Value axis ticks reach 7 px at most, so the 10 px limit separates them from the category
      // axis line, which is also grey and horizontal but much longer.
      const bool tick = l->y1 == l->y2 && std::abs(l->x2 - l->x1) < 10;
      if (tick == short_horizontal) out.push_back(l);
    }
    return out;
  };
  // The vertical axis line gives the plot's left edge.
  auto axis_x = [&](const std::vector<vr::DisplayItem>& items) {
    for (const auto* l : grey(items, false))
      if (l->x1 == l->x2) return double(l->x1);
    return -1.0;
  };

  struct Case {
    std::string extra;
    double out, in;  // reach left and right of the axis line; 0 and 0: no marks
  };
  // Without a setting no marks are drawn. A cross mark splits the 7 px into 3.5 on each side, and
  // deleting the axis removes marks that were asked for.
  const Case cases[] = {{"", 0, 0},
                        {"<c:majorTickMark val=\"none\"/>", 0, 0},
                        {"<c:majorTickMark val=\"out\"/>", 7, 0},
                        {"<c:majorTickMark val=\"in\"/>", 0, 7},
                        {"<c:majorTickMark val=\"cross\"/>", 3.5, 3.5},
                        {"<c:majorTickMark val=\"out\"/><c:delete val=\"1\"/>", 0, 0}};
  for (const Case& c : cases) {
    const auto items = column(c.extra);
    const auto ticks = grey(items, true);
    if (c.out + c.in == 0) {
      EXPECT_TRUE(ticks.empty()) << c.extra;
      continue;
    }
    // Looked up only when marks are expected, because a deleted axis has no vertical line to find
    // and the result would be -1.
    const double x = axis_x(items);
    ASSERT_FALSE(ticks.empty()) << c.extra;
    for (const auto* t : ticks) {
      EXPECT_NEAR(t->x1, x - c.out, 1e-3) << c.extra;
      EXPECT_NEAR(t->x2, x + c.in, 1e-3) << c.extra;
      EXPECT_EQ(t->width, 1);
    }
  }

  // Axis lines: grey by default, as the line settings say, or none; a
  // deleted axis draws none.
  auto vertical_lines = [](const std::vector<vr::DisplayItem>& items) {
    // Colour is ignored here, unlike in grey, because one of the checks below recolours the line.
    std::vector<const vr::DisplayItem::Line*> out;
    for (const auto* l : all_of<vr::DisplayItem::Line>(items))
      if (l->x1 == l->x2) out.push_back(l);
    return out;
  };
  const auto plain = column("");
  ASSERT_EQ(vertical_lines(plain).size(), 1u);
  EXPECT_EQ(vertical_lines(plain)[0]->color.view(), "#666666");
  EXPECT_TRUE(vertical_lines(column("<c:spPr><a:ln><a:noFill/></a:ln></c:spPr>")).empty());
  EXPECT_TRUE(vertical_lines(column("<c:delete val=\"1\"/>")).empty());
  // Kept in a named variable because the red line is read through a pointer in the next
  // statements. The calls above use temporaries, which is enough when only emptiness is checked.
  const auto red_items =
      column("<c:spPr><a:ln w=\"12700\"><a:solidFill><a:srgbClr val=\"FF0000\"/></a:solidFill></a:ln></c:spPr>");
  const auto red = vertical_lines(red_items);
  ASSERT_EQ(red.size(), 1u);
  EXPECT_EQ(red[0]->color.view(), "#FF0000");
  // There are 9525 EMU to a pixel, so 12700 EMU, or 1 pt, is drawn 4/3 px wide.
  EXPECT_NEAR(red[0]->width, 12700.0 / 9525, 1e-6);

  // Minor gridlines need a minor unit; major gridlines only when asked for.
  auto grid = [&](const std::string& extra, float width) {
    std::size_t n = 0;
    const auto items = column(extra);
    // The width tells major lines (0.5) from minor ones (0.25). Both values are exact in binary,
    // so comparing floats with == works here.
    for (const auto* l : all_of<vr::DisplayItem::Line>(items)) n += l->color.view() == "#D9D9D9" && l->width == width;
    return n;
  };
  EXPECT_EQ(grid("", 0.5f), 0u);
  EXPECT_GT(grid("<c:majorGridlines/>", 0.5f), 3u);
  EXPECT_EQ(grid("<c:minorGridlines/>", 0.25f), 0u);
  // The lower bound of ten lines leaves room for the axis range to be rounded differently, while
  // still failing if only major steps were drawn.
  EXPECT_GT(grid("<c:minorGridlines/><c:minorUnit val=\"0.25\"/>", 0.25f), 10u);
  EXPECT_EQ(grid("<c:majorGridlines><c:spPr><a:ln><a:noFill/></a:ln></c:spPr></c:majorGridlines>", 0.5f), 0u);
}

TEST(ChartColours, VaryColoursGivesPointsPaletteColours) {
  // White rectangles are left out so that only bars count. The colours are copied as strings
  // because the items end with the call.
  auto bar_colours = [](const std::string& group) {
    std::vector<std::string> out;
    const auto items = draw(load(space(group)));
    for (const auto* f : all_of<vr::DisplayItem::FillRect>(items))
      if (f->color.view() != "#FFFFFF") out.emplace_back(f->color.view());
    return out;
  };
  const std::string one = ser({"1", "2", "3"});
  // An explicit series fill, which should replace the palette colour for all three points.
  const std::string red = ser({"1", "2", "3"}, "<c:spPr><a:solidFill><a:srgbClr val=\"FF0000\"/></a:solidFill></c:spPr>");
  using V = std::vector<std::string>;
  // An absent varyColors means false outside pies and doughnuts.
  EXPECT_EQ(bar_colours("<c:barChart>" + one + "</c:barChart>"), (V{"#4472C4", "#4472C4", "#4472C4"}));
  // With a single series, varyColors walks the palette point by point, so the three bars take its
  // first three colours.
  EXPECT_EQ(bar_colours("<c:barChart><c:varyColors val=\"1\"/>" + one + "</c:barChart>"),
            (V{"#4472C4", "#ED7D31", "#A5A5A5"}));
  EXPECT_EQ(bar_colours("<c:barChart><c:varyColors val=\"0\"/>" + one + "</c:barChart>"),
            (V{"#4472C4", "#4472C4", "#4472C4"}));
  EXPECT_EQ(bar_colours("<c:barChart>" + red + "</c:barChart>"), (V{"#FF0000", "#FF0000", "#FF0000"}));
  // Two series: a colour per series, whatever vary-colours says.
  EXPECT_EQ(bar_colours("<c:barChart><c:varyColors val=\"1\"/>" + ser({"1"}) + ser({"2"}) + "</c:barChart>"),
            (V{"#4472C4", "#ED7D31"}));

  // Pies and doughnuts vary colours by point even when the element is absent, so the first check
  // below writes no varyColors.
  auto slice_colours = [](const std::string& group) {
    std::vector<std::string> out;
    const auto items = draw(load(space(group)));
    for (const auto* p : slices(items)) out.emplace_back(p->fill.view());
    return out;
  };
  EXPECT_EQ(slice_colours("<c:pieChart>" + one + "</c:pieChart>"), (V{"#4472C4", "#ED7D31", "#A5A5A5"}));
  EXPECT_EQ(slice_colours("<c:doughnutChart><c:varyColors val=\"1\"/>" + one + "</c:doughnutChart>"),
            (V{"#4472C4", "#ED7D31", "#A5A5A5"}));
  // The fill on point 1 replaces only that slice's colour, and point 0 keeps the first palette
  // colour.
  EXPECT_EQ(slice_colours("<c:pieChart>" +
                          ser({"1", "2"}, "<c:dPt><c:idx val=\"1\"/><c:spPr><a:solidFill><a:srgbClr val=\"00FF00\"/>"
                                          "</a:solidFill></c:spPr></c:dPt>") +
                          "</c:pieChart>"),
            (V{"#4472C4", "#00FF00"}));
}

TEST(ChartLines, MarkersAndCategoryPositions) {
  auto line = [](const std::string& group_extra, const std::string& val_ax_extra) {
    return draw(load(space("<c:lineChart>" + ser({"1.1", "2.2", "3.3", "4.4", "5.5"}, "<c:dLbls><c:showVal val=\"1\"/></c:dLbls>") +
                           group_extra + "<c:axId val=\"1\"/><c:axId val=\"2\"/></c:lineChart>"
                           "<c:catAx><c:axId val=\"1\"/><c:crossAx val=\"2\"/></c:catAx><c:valAx><c:axId val=\"2\"/>" +
                           val_ax_extra + "<c:crossAx val=\"1\"/></c:valAx>")));
  };
  // Gives one x per path, the middle of its corners. For a line chart that is the x of each marked
  // point, in order.
  auto marker_centres = [](const std::vector<vr::DisplayItem>& items) {
    std::vector<double> xs;
    for (const auto* p : all_of<vr::DisplayItem::Path>(items)) {
      double lo = 1e9, hi = -1e9;
      for (const Pt& c : corners(*p)) lo = std::min(lo, c.x), hi = std::max(hi, c.x);
      xs.push_back((lo + hi) / 2);
    }
    return xs;
  };
  // The grey vertical line is the value axis, which stands on the plot's left edge. -1 means that
  // no such line was drawn.
  auto plot_left = [](const std::vector<vr::DisplayItem>& items) {
    for (const auto* l : all_of<vr::DisplayItem::Line>(items))
      if (l->color.view() == "#666666" && l->x1 == l->x2) return double(l->x1);
    return -1.0;
  };

  const auto between = line("", "<c:crossBetween val=\"between\"/>");
  const auto mid = line("", "<c:crossBetween val=\"midCat\"/>");
  const auto a = marker_centres(between), b = marker_centres(mid);
  ASSERT_EQ(a.size(), 5u);
  ASSERT_EQ(b.size(), 5u);
  // The distance between neighbours in the "between" layout is one category slot, a fifth of the
  // plot's width. It serves as the measure for both layouts, which relies on them having equally
  // wide plots.
  const double left = plot_left(mid), slot = a[1] - a[0];
  EXPECT_NEAR(a[0], plot_left(between) + slot / 2, 1e-3);  // the middle of the first category
  EXPECT_NEAR(b[0], left, 1e-3);                           // on the plot's left edge
  // With midCat the five points span the full width, so four gaps cover five slots and neighbours
  // are 1.25 slots apart.
  EXPECT_NEAR(b[4] - b[0], 5 * slot, 1e-3);                // the last one on the right edge

  // Without markers, labels sit 3 px right of their points.
  const auto bare = line("<c:marker val=\"0\"/>", "<c:crossBetween val=\"between\"/>");
  // No paths at all may remain, which also shows that the line itself is drawn as another kind of
  // item.
  EXPECT_TRUE(marker_centres(bare).empty());
  const auto* label = text_item(bare, "1.1");
  ASSERT_TRUE(label);
  // The expected x comes from the earlier chart with markers, since this one has none to measure.
  // Both use the same crossBetween, so their points share x positions. The gap falls from about
  // 7.67 px to 3 px because there is no marker to clear.
  EXPECT_NEAR(label->x, a[0] + 3, 1e-3);
  EXPECT_EQ(label->anchor, vr::TextAnchor::Start);
}
