// Array-aware functions through full recalculation: anchors recorded in the
// sheet's array formulas spill; other formulas are evaluated as scalars.
#include <gtest/gtest.h>

#include <cmath>
#include <string_view>
#include <vector>

#include "../engine/engine_fixture.hpp"
#include "calc/engine/recalc.hpp"

namespace vantreo::calc::test {
namespace {

using model::CellErrorKind;
using model::CellValue;

void anchor(model::WorkbookModel& m, std::string_view at, std::string_view formula, std::string_view area,
            bool legacy = false) {
  put_formula(m, 0, at, formula);
  auto r = a1(at);
  m.sheets[0].array_formulas.insert_or_assign(model::CellPos{r.row, r.col}, model::ArrayRange{range(area), legacy});
}

TEST(ArrayFunctionsInEngine, SpillsFromAnchors) {
  auto m = workbook();
  put_number(m, 0, "A1", 3);
  put_number(m, 0, "A2", 1);
  put_number(m, 0, "A3", 2);
  put_number(m, 0, "A4", 1);
  anchor(m, "C1", "SORT(A1:A4)", "C1");
  anchor(m, "D1", "UNIQUE(A1:A4)", "D1");
  anchor(m, "E1", "FILTER(A1:A4,A1:A4>1)", "E1");
  anchor(m, "F1", "SEQUENCE(2,2)", "F1");
  anchor(m, "H1", "XLOOKUP({2;3},A1:A3,{\"a\";\"b\";\"c\"})", "H1");
  anchor(m, "I1", "FILTER(A1:A4,A1:A4>5)", "I1");
  anchor(m, "M1", "HSTACK(1,\"\")", "M1");
  // Formulas over array-only calls, typed: each is an array anchor, one
  // value or a spill (here into K3's formula: blocked).
  put_formula(m, 0, "K1", "SUM(SORT(A1:A4))");
  put_formula(m, 0, "K2", "SEQUENCE(3)*10");
  put_formula(m, 0, "L1", "SEQUENCE(3)*10");
  put_formula(m, 0, "K3", "TEXTJOIN(\",\",TRUE,UNIQUE(A1:A4))");
  // Read from a file as a plain formula, one gives its first value.
  put_formula(m, 0, "O1", "SEQUENCE(3)*10");
  const CellKey typed[] = {key(0, "K1"), key(0, "K2"), key(0, "L1"), key(0, "K3")};
  auto [st, report] = recalculate_all(m, std::nullopt, typed);
  EXPECT_EQ(value(m, 0, "C1"), num(1));
  EXPECT_EQ(value(m, 0, "C2"), num(1));
  EXPECT_EQ(value(m, 0, "C4"), num(3));
  EXPECT_EQ(value(m, 0, "D3"), num(2));
  EXPECT_EQ(value(m, 0, "D4"), CellValue());
  EXPECT_EQ(value(m, 0, "E1"), num(3));
  EXPECT_EQ(value(m, 0, "E2"), num(2));
  EXPECT_EQ(value(m, 0, "G2"), num(4));
  EXPECT_EQ(value(m, 0, "H1"), CellValue::text("c"));
  EXPECT_EQ(value(m, 0, "H2"), CellValue::text("a"));
  EXPECT_EQ(value(m, 0, "I1"), err(CellErrorKind::Calc));
  EXPECT_EQ(value(m, 0, "M1"), num(1));
  EXPECT_EQ(value(m, 0, "N1"), CellValue::text(""));
  EXPECT_EQ(value(m, 0, "K1"), num(7));
  EXPECT_EQ(value(m, 0, "K2"), err(CellErrorKind::Spill));
  EXPECT_EQ(value(m, 0, "L3"), num(30));
  EXPECT_EQ(*m.sheets[0].array_formulas.get(model::CellPos{0, 11}), range("L1:L3"));
  EXPECT_EQ(*m.sheets[0].array_formulas.get(model::CellPos{0, 10}), range("K1"));
  EXPECT_EQ(value(m, 0, "K3"), CellValue::text("3,1,2"));
  EXPECT_EQ(value(m, 0, "O1"), num(10));
  EXPECT_EQ(value(m, 0, "O2"), CellValue());
  EXPECT_EQ(m.sheets[0].array_formulas.get(model::CellPos{0, 14}), nullptr);
  EXPECT_EQ(*m.sheets[0].array_formulas.get(model::CellPos{0, 2}), range("C1:C4"));
  EXPECT_TRUE(report.limited.empty());
}

// A legacy array range (read from a file without the dynamic-array mark)
// is filled whatever the formula gives; a dynamic one takes the result's
// shape, its recorded range being the area of its last spill.
TEST(ArrayFunctionsInEngine, LegacyRangesAreFilledDynamicOnesSpill) {
  struct Case {
    const char* formula;
    bool legacy;
    double c1;                     // C1 after the file was read
    std::vector<double> expected;  // A1, B1, A2, B2, A3, B3; NaN: empty
  };
  const double none = std::nan("");
  const std::vector<Case> cases = {
      {"SUM(SEQUENCE(3))", true, 3, {6, 6, 6, 6, 6, 6}},
      {"SUM({1,2,3})", true, 3, {6, 6, 6, 6, 6, 6}},
      {"SUM(SEQUENCE(C1))", true, 4, {10, 10, 10, 10, 10, 10}},
      {"IF(C1>1,SEQUENCE(3,2),7)", true, 1, {7, 7, 7, 7, 7, 7}},
      {"IF(C1>1,SEQUENCE(3,2),7)", true, 2, {1, 2, 3, 4, 5, 6}},
      {"IF(C1>1,SEQUENCE(3,2),7)", false, 1, {7, none, none, none, none, none}},
      {"IF(C1>1,SEQUENCE(3,2),7)", false, 2, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    auto m = workbook();
    put_number(m, 0, "C1", 3);
    anchor(m, "A1", c.formula, "A1:B3", c.legacy);
    auto [st, r0] = recalculate_all(m, std::nullopt);
    put_number(m, 0, "C1", c.c1);
    st.update_formula(key(0, "C1"), std::nullopt);
    std::vector<model::CellAddress> changed{addr(0, "C1")};
    recalculate_changed(m, st, changed, std::nullopt);
    const char* cells[] = {"A1", "B1", "A2", "B2", "A3", "B3"};
    for (int i = 0; i < 6; ++i) {
      const CellValue want = std::isnan(c.expected[i]) ? CellValue() : num(c.expected[i]);
      EXPECT_EQ(value(m, 0, cells[i]), want) << c.formula << " (legacy " << c.legacy << ", C1 " << c.c1 << "): " << cells[i];
    }
    EXPECT_EQ(m.sheets[0].array_formulas.get(model::CellPos{0, 0})->legacy, c.legacy) << c.formula;
  }
}

TEST(ArrayFunctionsInEngine, BlockedSpillAndBudget) {
  auto m = workbook();
  anchor(m, "A1", "SEQUENCE(3)", "A1");
  put_number(m, 0, "A3", 9);  // in the way
  // Three cell units per application exceed one formula's cell budget.
  anchor(m, "C1", "MAKEARRAY(1000,1000,LAMBDA(r,c,r+c+r+c+r))", "C1");
  recalculate_all(m, std::nullopt);
  EXPECT_EQ(value(m, 0, "A1"), err(CellErrorKind::Spill));
  EXPECT_EQ(value(m, 0, "A2"), CellValue());
  EXPECT_EQ(value(m, 0, "A3"), num(9));
  EXPECT_EQ(value(m, 0, "C1"), err(CellErrorKind::Num));
}

}  // namespace
}  // namespace vantreo::calc::test
