#include <gtest/gtest.h>

#include <cmath>

#include "chart/chart_model.hpp"
#include "fixture.hpp"

namespace vc = vantreo::chart;
namespace ct = vantreo::chart::testing;

namespace {
const std::string kA = "http://schemas.openxmlformats.org/drawingml/2006/main";

std::string space(const std::string& plot_area, const std::string& extra = "") {
  return std::string("<c:chartSpace xmlns:c=\"") + ct::kC + "\" xmlns:a=\"" + kA + "\">" + extra +
         "<c:chart><c:plotArea>" + plot_area + "</c:plotArea></c:chart></c:chartSpace>";
}

std::string num_ser(const std::string& values, const std::string& extra = "") {
  return "<c:ser><c:idx val=\"0\"/>" + extra + "<c:val><c:numLit>" + values + "</c:numLit></c:val></c:ser>";
}

std::optional<vc::ChartModel> load(const std::string& xml) { return vc::load_chart_model(xml, vc::default_chart_theme()); }
}  // namespace

TEST(ChartModel, ReadsTheFixtureBarChart) {
  auto m = load(ct::bar_chart_xml());
  ASSERT_TRUE(m);
  ASSERT_EQ(m->plots.size(), 1u);
  EXPECT_EQ(m->plots[0].family, "column");
  EXPECT_EQ(m->primary_family, "column");
  ASSERT_EQ(m->series.size(), 1u);
  const auto& s = m->series[0];
  EXPECT_EQ(s.name, "Revenue");
  EXPECT_EQ(s.values, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(s.categories, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s.values_ref, "'Sales (EU)'!$B$2:$B$4");
  EXPECT_EQ(s.format_code, "General");
  EXPECT_EQ(m->title, "Sales");
  ASSERT_TRUE(m->legend);
  EXPECT_EQ(m->legend->position, "right");
  ASSERT_TRUE(m->value_axis);
  EXPECT_TRUE(m->value_axis->major_gridlines);
  EXPECT_EQ(m->value_axis->position, "left");
  ASSERT_TRUE(m->category_axis && m->category_axis->labels);
  EXPECT_EQ(m->category_axis->labels->size(), 3u);
  // Without varyColors a one-series bar chart keeps its series colour.
  EXPECT_FALSE(s.points);
  EXPECT_EQ(s.color, "#4472C4");
}

TEST(ChartModel, FamiliesThreeDimensionsAndEmptyPlotAreas) {
  auto fam = [](const std::string& group) {
    auto m = load(space(group));
    return m ? m->plots[0].family + "/" + m->primary_family : std::string("none");
  };
  EXPECT_EQ(fam("<c:barChart><c:barDir val=\"bar\"/></c:barChart>"), "bar/bar");
  EXPECT_EQ(fam("<c:barChart><c:barDir/></c:barChart>"), "column/column");
  EXPECT_EQ(fam("<c:scatterChart/>"), "scatter/line");
  EXPECT_EQ(fam("<c:ofPieChart/>"), "ofPie/pie");
  EXPECT_EQ(fam("<c:doughnutChart/>"), "doughnut/doughnut");
  EXPECT_EQ(fam("<c:radarChart/>"), "radar/line");
  EXPECT_EQ(fam("<c:surfaceChart/>"), "surface/line");
  EXPECT_EQ(fam("<c:lineChart/><c:bar3DChart/>"), "none");
  EXPECT_EQ(fam("<c:catAx/><c:valAx/>"), "none");
}

TEST(ChartModel, PointsGapsAndPieColours) {
  auto m = load(space("<c:pieChart>" +
                      num_ser("<c:ptCount val=\"5\"/><c:pt idx=\"0\"><c:v>10</c:v></c:pt><c:pt idx=\"2\"><c:v>30</c:v></c:pt>"
                              "<c:pt idx=\"3\"><c:v>abc</c:v></c:pt>",
                              "<c:dPt><c:idx val=\"2\"/><c:spPr><a:solidFill><a:srgbClr val=\"ff0000\"/></a:solidFill>"
                              "</c:spPr></c:dPt><c:dPt><c:idx val=\"-1\"/></c:dPt>") +
                      "</c:pieChart>"));
  ASSERT_TRUE(m);
  const auto& s = m->series[0];
  ASSERT_EQ(s.values.size(), 3u);
  EXPECT_EQ(s.values[0], 10);
  EXPECT_TRUE(std::isnan(s.values[1]));
  EXPECT_EQ(s.values[2], 30);
  ASSERT_TRUE(s.points);
  // The dPt with idx -1 is dropped; points 0 and 1 added, the blank one
  // with its own colour for the legend.
  ASSERT_EQ(s.points->size(), 3u);
  EXPECT_EQ((*s.points)[0].color, "#FF0000");
  EXPECT_EQ((*s.points)[1].idx, 0);
  EXPECT_EQ((*s.points)[1].color, "#4472C4");
  EXPECT_EQ((*s.points)[2].idx, 1);
  EXPECT_EQ((*s.points)[2].color, "#ED7D31");
}

TEST(ChartModel, PointColoursSpendWhatTheGroupsLeft) {
  // Two sparse line series of a later group use up the chart's 200,000
  // points in gap slots; the pie's point colours come after and get none.
  const std::string sparse = num_ser("<c:pt idx=\"199990\"><c:v>1</c:v></c:pt>");
  auto m = load(space("<c:pieChart>" + num_ser("<c:pt idx=\"0\"><c:v>1</c:v></c:pt><c:pt idx=\"1\"><c:v>2</c:v></c:pt>") +
                      "</c:pieChart><c:lineChart>" + sparse + sparse + "</c:lineChart>"));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->plots[0].series[0].points);
  EXPECT_EQ(m->plots[1].series[1].values.size(), 99998u);
}

TEST(ChartModel, ColoursNumbersAndLayout) {
  auto colour = [](const std::string& inner) {
    auto t = vantreo::opc::parse_part_tree("<f xmlns:a=\"" + kA + "\">" + inner + "</f>");
    return vc::resolve_scheme_color(*t, vc::default_chart_theme()).value_or("none");
  };
  EXPECT_EQ(colour("<a:srgbClr val=\"#ff0000\"/>"), "#FF0000");
  EXPECT_EQ(colour("<a:srgbClr val=\"f00\"/>"), "none");
  EXPECT_EQ(colour("<a:srgbClr val=\"auto\"/>"), "none");
  EXPECT_EQ(colour("<a:prstClr val=\"red\"/><a:schemeClr val=\"bg2\"/>"), "#E7E6E6");
  EXPECT_EQ(colour("<a:schemeClr val=\"accent1\"><a:lumMod val=\"50000\"/></a:schemeClr>"), "#4472C4");
  EXPECT_EQ(colour("<a:schemeClr val=\"phClr\"/>"), "#000000");
  EXPECT_EQ(vc::chart_theme_from_palette({"##abc123"})[0], "ABC123");

  EXPECT_EQ(vc::parse_number_attr(" 12.5 "), 12.5);
  EXPECT_EQ(vc::parse_number_attr("0x1F"), 31);
  EXPECT_EQ(vc::parse_number_attr("0X+10"), 16);
  EXPECT_EQ(vc::parse_number_attr("0b101"), 5);
  EXPECT_EQ(vc::parse_number_attr("1e3"), 1000);
  for (const char* bad : {"", "0x", "inf", "NaN", "1e999"}) EXPECT_FALSE(vc::parse_number_attr(bad)) << bad;

  const std::string layout =
      "<c:layout><c:manualLayout><c:layoutTarget val=\"inner\"/><c:xMode val=\"edge\"/><c:yMode val=\"edge\"/>"
      "<c:x val=\"0.1\"/><c:y val=\"0.2\"/><c:w val=\"W\"/><c:h val=\"0.5\"/></c:manualLayout></c:layout>";
  auto with_w = [&](const std::string& w) {
    std::string l = layout;
    l.replace(l.find("W"), 1, w);
    return load(space(l + "<c:lineChart/>"));
  };
  auto ok = with_w("0.6");
  ASSERT_TRUE(ok && ok->layout);
  EXPECT_EQ(ok->layout->w, 0.6);
  EXPECT_FALSE(with_w("0")->layout);
}
