#include <gtest/gtest.h>

#include "model/access.hpp"
#include "model/workbook.hpp"

using namespace vantreo::model;

namespace {

void put(Sheet& s, const char* a, Cell c) {
  auto r = *parse_cell_address(a);
  s.set_cell(r.row, r.col, std::move(c));
}
Hyperlink link(const char* range) {
  Hyperlink h;
  h.range = *parse_range(range);
  h.location = "Sheet1!A1";
  return h;
}
std::optional<std::string> used(const Sheet& s) {
  auto r = s.used_range();
  return r ? std::optional<std::string>(format_range(*r)) : std::nullopt;
}

}  // namespace

TEST(Workbook, UsedRange) {
  Sheet s("S");
  EXPECT_EQ(used(s), std::nullopt);
  s.hyperlinks.push_back(link("D4:E9"));
  EXPECT_EQ(used(s), "D4:E9");
  Sheet t("T");
  Cell styled;
  styled.style = 0;
  put(t, "C3", styled);
  EXPECT_EQ(used(t), "C3");
  Sheet u("U");
  put(u, "B10", Cell::constant(CellValue::number(1)));
  put(u, "J2", Cell::constant(CellValue::number(1)));
  EXPECT_EQ(used(u), "B2:J10");
  u.merges.push_back(*parse_range("A1:Z99"));  // merges do not count
  u.hyperlinks.push_back(link("$A$5:C5"));      // flags dropped
  EXPECT_EQ(used(u), "A2:J10");
}

TEST(Workbook, SheetNamesMatchAfterFullLowerCasing) {
  std::vector<Sheet> sheets;
  for (const char* n : {"Data", "ÄPFEL", "Straße", "ΟΔΟΣ", "\xE2\x84\xAA"}) sheets.emplace_back(n);  // last: Kelvin sign
  EXPECT_EQ(find_sheet_index(sheets, "DATA"), 0u);
  EXPECT_EQ(find_sheet_index(sheets, "äpfel"), 1u);
  EXPECT_EQ(find_sheet_index(sheets, "STRASSE"), std::nullopt);
  EXPECT_EQ(find_sheet_index(sheets, "straße"), 2u);
  // Final sigma: ΟΔΟΣ lower-cases to οδος, so the final-form name matches and the medial one does not.
  EXPECT_EQ(find_sheet_index(sheets, "οδος"), 3u);
  EXPECT_EQ(find_sheet_index(sheets, "οδοσ"), std::nullopt);
  EXPECT_EQ(find_sheet_index(sheets, "k"), 4u);
  EXPECT_EQ(find_sheet_index(sheets, "Data "), std::nullopt);
  EXPECT_TRUE(sheet_names_equal("ΟΔΟΣ", "Οδος"));
}

TEST(Workbook, DefinedNamesAndTables) {
  std::vector<DefinedName> names{{"Rate", "0.1", 1u, false}, {"RATE", "0.2", std::nullopt, false},
                                 {"Ärger", "1", std::nullopt, false}};
  EXPECT_EQ(find_defined_name(names, 1, "rate")->formula, "0.1");
  EXPECT_EQ(find_defined_name(names, 0, "rate")->formula, "0.2");
  EXPECT_EQ(find_defined_name(names, 0, "äRGER"), nullptr);  // only ASCII letters fold
  EXPECT_NE(find_defined_name(names, 0, "ÄRGER"), nullptr);

  std::vector<Table> tables{Table{"Sales", {"Region"}, *parse_range("A1:B5"), 0, 1, 0}};
  EXPECT_NE(find_table(tables, "SALES"), nullptr);
  EXPECT_NE(find_table(tables, "sales"), nullptr);
  EXPECT_EQ(find_table(tables, "Sales "), nullptr);
}

TEST(Workbook, ReadInterface) {
  WorkbookModel wb;
  wb.sheets.emplace_back("One");
  wb.sheets.emplace_back("Two");
  wb.sheets.emplace_back("Three");
  Sheet& s = wb.sheets[0];
  put(s, "A1", Cell::constant(CellValue::text("hi")));
  put(s, "B2", Cell::with_formula("A1&\"!\"", CellValue::text("hi!")));
  Cell styled;
  styled.style = 0;
  put(s, "E5", styled);
  s.array_formulas.insert_or_assign(CellPos{1, 1}, *parse_range("B2:C3"));
  wb.sheets[1].hyperlinks.push_back(link("B2:C30"));
  wb.tables.push_back(Table{"Sales", {}, *parse_range("A1:B5"), 0, 1, 0});

  const WorkbookAccess acc = model_access(wb);
  EXPECT_EQ(acc.cell_value(0, 0, 0), CellValue::text("hi"));
  EXPECT_TRUE(acc.cell_value(0, 4, 4).is_empty());
  ASSERT_NE(acc.cell_value_ref(0, 4, 4), nullptr);
  EXPECT_TRUE(acc.cell_value_ref(0, 4, 4)->is_empty());
  EXPECT_EQ(acc.cell_value_ref(0, 9, 9), nullptr);
  EXPECT_EQ(acc.cell_formula(0, 4, 4), nullptr);
  EXPECT_EQ(acc.cell_formula(0, 1, 1)->view(), "A1&\"!\"");
  EXPECT_TRUE(acc.cell_value(7, 0, 0).is_empty());
  EXPECT_EQ(acc.cell_value_ref(7, 0, 0), nullptr);
  EXPECT_EQ(acc.sheet_index("THREE"), 2u);
  EXPECT_EQ(acc.sheet_index("Four"), std::nullopt);
  EXPECT_NE(acc.table("SALES"), nullptr);
  // E5 only carries a format: the content ends at B2.
  EXPECT_EQ(acc.used_rows(0), 2u);
  EXPECT_EQ(acc.used_columns(0), 2u);
  EXPECT_EQ(acc.used_rows(1), 30u);
  EXPECT_EQ(acc.used_columns(1), 3u);
  EXPECT_EQ(acc.used_rows(2), 0u);
  EXPECT_EQ(acc.used_rows(9), 0u);
  EXPECT_EQ(acc.array_formula_range(0, 1, 1), *parse_range("B2:C3"));
  EXPECT_EQ(acc.array_formula_range(0, 2, 2), std::nullopt);
}

TEST(Workbook, CopiesAreIndependentAndCompareFieldByField) {
  WorkbookModel a;
  a.sheets.emplace_back("S");
  put(a.sheets[0], "A1", Cell::constant(CellValue::number(1)));
  a.shared_strings.push_back(SharedText("x"));
  a.sheets[0].row_heights.insert_or_assign(3, 20.0);
  WorkbookModel b = a;
  EXPECT_EQ(a, b);
  b.shared_strings.push_back(SharedText("y"));
  b.sheets[0].row_heights.insert_or_assign(3, 0.0);
  put(b.sheets[0], "A1", Cell::constant(CellValue::number(2)));
  EXPECT_EQ(a.shared_strings.size(), 1u);
  EXPECT_EQ(*a.sheets[0].row_heights.get(3), 20.0);
  EXPECT_EQ(a.sheets[0].cell(0, 0)->value.as_number(), 1);
  EXPECT_FALSE(a == b);

  Sheet s("S");
  for (std::uint32_t r : {1u, 4u, 9u}) s.row_heights.insert_or_assign(r, r * 2.0);
  s.zero_height = true;
  auto w = s.row_heights_in_range(2, 9);
  std::vector<std::uint32_t> rows;
  for (const auto& [r, h] : w) rows.push_back(r);
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{4, 9}));
  EXPECT_TRUE(w.zero_height);
}

TEST(Workbook, ChartFrameMatchesAnchor) {
  ChartFrame f;
  f.part = "xl/charts/chart1.xml";
  f.anchor = ChartAnchor::TwoCell{{1, 0, 2, 0}, {5, 10, 9, 0}, AnchorEditAs::OneCell};
  EXPECT_TRUE(f.matches_anchor("xl/charts/chart1.xml", f.anchor));
  EXPECT_FALSE(f.matches_anchor("xl/charts/chart2.xml", f.anchor));
  ChartAnchor other = f.anchor;
  other.two_cell()->edit_as = AnchorEditAs::TwoCell;
  EXPECT_FALSE(f.matches_anchor("xl/charts/chart1.xml", other));
  EXPECT_FALSE(f.matches_anchor("xl/charts/chart1.xml", ChartAnchor::OneCell{{1, 0, 2, 0}, {10, 10}}));
  EXPECT_EQ(ChartAnchor(ChartAnchor::Absolute{{1, 2}, {3, 4}}).kind(), ChartAnchorKind::Absolute);
}
