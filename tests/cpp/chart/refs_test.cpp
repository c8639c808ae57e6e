#include <gtest/gtest.h>

#include <cmath>

#include "chart/cache.hpp"
#include "chart/chart_model.hpp"
#include "chart/model_cache.hpp"
#include "chart/refs.hpp"
#include "fixture.hpp"
#include "opc/xml_tree.hpp"

namespace vc = vantreo::chart;
namespace vm = vantreo::model;
namespace vo = vantreo::opc;
using vantreo::chart::testing::bar_chart_xml;

TEST(ChartRefFormula, SplitsSheetAndAreaOrRefuses) {
  struct Case {
    const char* text;
    bool ok;
    std::optional<std::string> sheet;
    const char* area;
  };
  const Case cases[] = {
      {"Sheet1!$A$1:$A$5", true, "Sheet1", "$A$1:$A$5"},
      {"'Q1 ''24'!B2", true, "Q1 '24", "B2"},
      {"$A$1", true, std::nullopt, "$A$1"},
      // Characters that mean union, call or external book are names here.
      {"'Sales (EU)'!$B$2:$B$9", true, "Sales (EU)", "$B$2:$B$9"},
      {"'a,b'!A1", true, "a,b", "A1"},
      {"'x[1]'!A1", true, "x[1]", "A1"},
      {"Sheet1!A1,Sheet1!A3", false, {}, ""},
      {"'Sales (EU)'!A1,'Sales (EU)'!A3", false, {}, ""},
      {"SUM(A1)", false, {}, ""},
      {"[1]Sheet1!A1", false, {}, ""},
      {"!A1", false, {}, ""},
      {"'Sheet1!A1", false, {}, ""},
      {"'a'b'!A1", false, {}, ""},
      {"'a:b'!A1", false, {}, ""},
      {"a:b!A1", false, {}, ""},
  };
  for (const Case& c : cases) {
    auto t = vc::parse_chart_ref_formula(c.text);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (!t) continue;
    EXPECT_EQ(t->sheet, c.sheet) << c.text;
    EXPECT_EQ(t->area, c.area) << c.text;
  }
  auto r = vc::parse_normalized_area("B5:A2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->start.row, 1u);
  EXPECT_EQ(r->start.col, 0u);
  EXPECT_EQ(r->end.row, 4u);
  EXPECT_EQ(r->end.col, 1u);
  EXPECT_FALSE(vc::parse_normalized_area("A1:B2:C3"));
  EXPECT_FALSE(vc::parse_normalized_area("A:A"));
}

namespace {
vo::XmlPartTree tree_of(const std::string& xml) {
  auto t = vo::parse_part_tree_with_text(xml);
  EXPECT_TRUE(t);
  return std::move(*t);
}
}  // namespace

TEST(ChartRefSites, KindsSeriesAndCaches) {
  auto t = tree_of(bar_chart_xml());
  auto sites = vc::collect_chart_refs(t.tree.root);
  ASSERT_TRUE(sites);
  ASSERT_EQ(sites->size(), 3u);
  EXPECT_EQ((*sites)[0].kind, vm::ChartRefKind::SeriesName);
  EXPECT_EQ((*sites)[1].kind, vm::ChartRefKind::Categories);
  EXPECT_EQ((*sites)[2].kind, vm::ChartRefKind::Values);
  for (const auto& s : *sites) {
    EXPECT_EQ(s.series, 0u);
    ASSERT_TRUE(s.cache);
    EXPECT_EQ(s.cache->prefix, "c:");
    EXPECT_FALSE(s.cache->unmodelled);
    const auto& span = *s.formula_span;
    EXPECT_EQ(t.decoded.text.substr(span.start, span.end - span.start), s.formula);
  }
  EXPECT_EQ((*sites)[2].cache->name, "numCache");
  EXPECT_EQ((*sites)[2].cache->format_code, "General");
  EXPECT_EQ((*sites)[2].cache->point_count, 3u);
  EXPECT_EQ((*sites)[0].formula, "'Sales (EU)'!$B$1");
}

TEST(ChartRefSites, SelfClosingUnmodelledAndOutsideSeries) {
  const std::string c = vantreo::chart::testing::kC;
  auto t = tree_of("<c:chartSpace xmlns:c=\"" + c +
                   "\"><c:title><c:tx><c:strRef><c:f/><c:strCache/></c:strRef></c:tx></c:title>"
                   "<c:valAx><c:title><c:f>S!A1</c:f></c:title></c:valAx>"
                   "<c:ser><c:val><c:numRef><c:f>S!B1:B2</c:f><c:numCache><c:ptCount val=\"2\"/><c:extLst/>"
                   "</c:numCache></c:numRef></c:val></c:ser></c:chartSpace>");
  auto sites = vc::collect_chart_refs(t.tree.root);
  ASSERT_TRUE(sites);
  ASSERT_EQ(sites->size(), 3u);
  EXPECT_FALSE((*sites)[0].formula_span);
  EXPECT_EQ((*sites)[0].formula, "");
  EXPECT_EQ((*sites)[0].kind, vm::ChartRefKind::SeriesName);
  ASSERT_TRUE((*sites)[0].cache);
  EXPECT_FALSE((*sites)[0].cache->content_span);
  EXPECT_EQ((*sites)[1].kind, vm::ChartRefKind::Title);
  EXPECT_FALSE((*sites)[1].series);
  EXPECT_TRUE((*sites)[2].cache->unmodelled);
}

namespace {
vm::Sheet sheet_with(std::vector<std::pair<std::uint32_t, vm::CellValue>> rows_in_b) {
  vm::Sheet s("Sheet1");
  for (auto& [row, v] : rows_in_b) s.set_cell(row, 1, vm::Cell::constant(std::move(v)));
  return s;
}
vc::ChartCacheSite cache(const char* name, std::uint64_t points = 3, std::optional<std::string> code = {}) {
  vc::ChartCacheSite c;
  c.content_span = vc::ByteSpan{0, 0};
  c.name = name;
  c.prefix = "c:";
  c.point_count = points;
  c.format_code = std::move(code);
  return c;
}
}  // namespace

TEST(ChartCache, RegeneratesByModeAndRefuses) {
  using V = vm::CellValue;
  std::vector<vm::Sheet> sheets{sheet_with({{1, V::number(1)}, {3, V::number(3)}, {4, V::text("x")}, {5, V::number(5)}})};
  struct Case {
    const char* name;
    const char* formula;
    bool display;
    const char* expected;  // nullptr: refused with `reason`
    const char* reason;
  };
  const Case cases[] = {
      {"numCache", "Sheet1!$B$2:$B$6", false,
       "<c:ptCount val=\"5\"/><c:pt idx=\"0\"><c:v>1</c:v></c:pt><c:pt idx=\"2\"><c:v>3</c:v></c:pt>"
       "<c:pt idx=\"4\"><c:v>5</c:v></c:pt>",
       ""},
      // A display refresh leaves the blank out and plots the text as 0.
      {"numCache", "Sheet1!$B$2:$B$6", true,
       "<c:ptCount val=\"5\"/><c:pt idx=\"0\"><c:v>1</c:v></c:pt><c:pt idx=\"2\"><c:v>3</c:v></c:pt>"
       "<c:pt idx=\"3\"><c:v>0</c:v></c:pt><c:pt idx=\"4\"><c:v>5</c:v></c:pt>",
       ""},
      {"numCache", "sheet1!$B$2:$B$3", true, "<c:ptCount val=\"2\"/><c:pt idx=\"0\"><c:v>1</c:v></c:pt>", ""},
      {"numCache", "#REF!", false, "<c:ptCount val=\"0\"/>", ""},
      // Cells the grid reads as empty draw as empty cells do.
      {"numCache", "#REF!", true, "<c:ptCount val=\"0\"/>", ""},
      {"strCache", "Sheet1!B4:B5", true,
       "<c:ptCount val=\"2\"/><c:pt idx=\"0\"><c:v>3</c:v></c:pt><c:pt idx=\"1\"><c:v>x</c:v></c:pt>", ""},
      {"strCache", "Sheet1!B4:B5", false, nullptr, "a string cache over non-text cells cannot be regenerated"},
      {"numCache", "Sheet1!A1:B2", false, nullptr, "chart reference Sheet1!A1:B2 spans more than one row and column"},
      {"numCache", "Other!A1", false, nullptr, "chart reference Other!A1 names a sheet this workbook does not hold"},
      {"numCache", "Sheet1!A:A", false, nullptr, "chart reference Sheet1!A:A is not a cell range"},
      {"numCache", "SUM(A1)", false, nullptr, "chart reference SUM(A1) is not a single same-workbook area"},
      // A picture reads a whole column as far as the sheet holds cells.
      {"numCache", "Sheet1!B1:B1048576", true,
       "<c:ptCount val=\"6\"/><c:pt idx=\"1\"><c:v>1</c:v></c:pt><c:pt idx=\"3\"><c:v>3</c:v></c:pt>"
       "<c:pt idx=\"4\"><c:v>0</c:v></c:pt><c:pt idx=\"5\"><c:v>5</c:v></c:pt>",
       ""},
      {"numCache", "Sheet1!$B:$B", true,
       "<c:ptCount val=\"6\"/><c:pt idx=\"1\"><c:v>1</c:v></c:pt><c:pt idx=\"3\"><c:v>3</c:v></c:pt>"
       "<c:pt idx=\"4\"><c:v>0</c:v></c:pt><c:pt idx=\"5\"><c:v>5</c:v></c:pt>",
       ""},
      {"numCache", "Sheet1!A1:A1048576", true, "<c:ptCount val=\"1\"/>", ""},  // a column holding nothing
      {"numCache", "Sheet1!B1:B1048576", false, nullptr,
       "chart reference Sheet1!B1:B1048576 would hold more points than a chart can carry"},
      {"multiLvlStrCache", "Sheet1!A1", false, nullptr, "a multi-level category cache cannot be regenerated"},
  };
  for (const Case& c : cases) {
    vc::PointAllowance a = c.display ? vc::kDisplayAllowance : vc::kSaveAllowance;
    auto r = vc::regenerate_chart_cache(cache(c.name), c.formula, sheets, "Sheet1", a);
    if (c.expected) {
      ASSERT_TRUE(r) << c.formula << " " << r.error().display();
      EXPECT_EQ(*r, c.expected) << c.formula;
    } else {
      ASSERT_FALSE(r) << c.formula;
      EXPECT_EQ(r.error().display(), std::string("unsupported edit: ") + c.reason) << c.formula;
    }
  }
}

TEST(ChartCache, EscapesTextKeepsFormatCodeAndSharesTheAllowance) {
  using V = vm::CellValue;
  std::vector<vm::Sheet> sheets{sheet_with({{0, V::text("<a&b>")}, {1, V::text("\x01")}, {2, V::number(0.25)}})};
  vc::PointAllowance a = vc::kSaveAllowance;
  auto r = vc::regenerate_chart_cache(cache("strCache"), "B1", sheets, "Sheet1", a);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "<c:ptCount val=\"1\"/><c:pt idx=\"0\"><c:v>&lt;a&amp;b&gt;</c:v></c:pt>");
  auto bad = vc::regenerate_chart_cache(cache("strCache"), "B2", sheets, "Sheet1", a);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "unsupported edit: a rewrite carries U+0001, which xml cannot express");
  r = vc::regenerate_chart_cache(cache("numCache", 1, "General"), "B3", sheets, "Sheet1", a);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "<c:formatCode>General</c:formatCode><c:ptCount val=\"1\"/><c:pt idx=\"0\"><c:v>0.25</c:v></c:pt>");

  vc::PointAllowance shared = vc::kDisplayAllowance;
  std::vector<vm::Sheet> big{sheet_with({{0, V::number(1)}, {39999, V::number(2)}})};
  EXPECT_TRUE(vc::regenerate_chart_cache(cache("numCache"), "B1:B40000", big, "Sheet1", shared));
  EXPECT_FALSE(shared.exhausted);
  EXPECT_FALSE(vc::regenerate_chart_cache(cache("numCache"), "B1:B40000", big, "Sheet1", shared));
  EXPECT_TRUE(shared.exhausted);
}

// A chart that plots visible cells only reads no data from hidden rows: the
// points after them move up, a reference wholly hidden is no points (not
// the authored ones), and a series name in a hidden row stays.
TEST(ChartCache, VisibleOnlyLeavesOutHiddenRowsOfTheData) {
  using V = vm::CellValue;
  using K = vm::ChartRefKind;
  std::vector<vm::Sheet> sheets{sheet_with({{0, V::text("name")}, {1, V::number(1)}, {2, V::number(2)}, {3, V::number(3)}})};
  sheets[0].row_heights.insert_or_assign(0u, 0.0);
  sheets[0].row_heights.insert_or_assign(2u, 0.0);
  struct Case {
    const char* name;
    const char* formula;
    K kind;
    bool visible_only;
    const char* expected;
  };
  const Case cases[] = {
      {"numCache", "B2:B4", K::Values, true,
       "<c:ptCount val=\"2\"/><c:pt idx=\"0\"><c:v>1</c:v></c:pt><c:pt idx=\"1\"><c:v>3</c:v></c:pt>"},
      {"numCache", "B2:B4", K::Values, false,
       "<c:ptCount val=\"3\"/><c:pt idx=\"0\"><c:v>1</c:v></c:pt><c:pt idx=\"1\"><c:v>2</c:v></c:pt>"
       "<c:pt idx=\"2\"><c:v>3</c:v></c:pt>"},
      {"numCache", "B3", K::Values, true, "<c:ptCount val=\"0\"/>"},
      {"strCache", "B1", K::SeriesName, true, "<c:ptCount val=\"1\"/><c:pt idx=\"0\"><c:v>name</c:v></c:pt>"},
  };
  for (const Case& c : cases) {
    vc::PointAllowance a = vc::kDisplayAllowance;
    a.visible_only = c.visible_only;
    auto r = vc::regenerate_chart_cache(cache(c.name), c.formula, sheets, "Sheet1", a, c.kind);
    ASSERT_TRUE(r) << c.formula << " " << r.error().display();
    EXPECT_EQ(*r, c.expected) << c.formula;
  }
}

TEST(ChartCache, NumberTexts) {
  EXPECT_EQ(vc::chart_number_text(1), "1");
  EXPECT_EQ(vc::chart_number_text(0.25), "0.25");
  EXPECT_EQ(vc::chart_number_text(-3.5), "-3.5");
  EXPECT_EQ(vc::chart_number_text(1e21), "1000000000000000000000");
  EXPECT_EQ(vc::chart_number_text(std::numeric_limits<double>::infinity()), "0");
}

TEST(ChartRefresh, ABlankOrTextCellKeepsTheRestOfTheSeriesFresh) {
  using V = vm::CellValue;
  // The part plots 1, 2, 3 from B2:B4; B3 is cleared (or holds text) and B4
  // reads 30.
  for (const bool text : {false, true}) {
    vm::Sheet sheet("Sales (EU)");
    sheet.set_cell(0, 1, vm::Cell::constant(V::text("Revenue")));
    for (std::uint32_t r = 1; r <= 3; ++r) sheet.set_cell(r, 0, vm::Cell::constant(V::text(std::string(1, char('a' + r)))));
    sheet.set_cell(1, 1, vm::Cell::constant(V::number(1)));
    if (text) sheet.set_cell(2, 1, vm::Cell::constant(V::text("n/a")));
    sheet.set_cell(3, 1, vm::Cell::constant(V::number(30)));
    const std::vector<vm::Sheet> sheets{sheet};
    const auto part = vc::refresh_chart_part(bar_chart_xml(), sheets, "Sales (EU)");
    ASSERT_TRUE(part.bytes) << text;
    const auto model = vc::load_chart_model(*part.bytes, vc::default_chart_theme());
    ASSERT_TRUE(model);
    const auto& values = model->plots.at(0).series.at(0).values;
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0], 1);
    if (text) {
      EXPECT_EQ(values[1], 0);
    } else {
      EXPECT_TRUE(std::isnan(values[1]));
    }
    EXPECT_EQ(values[2], 30);
  }
}
