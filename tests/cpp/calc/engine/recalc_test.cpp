#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "calc/engine/recalc.hpp"
#include "engine_fixture.hpp"

namespace vantreo::calc::test {
namespace {

using model::CellErrorKind;
using model::CellValue;

std::vector<model::CellAddress> addrs(std::uint32_t sheet, std::initializer_list<const char*> cells) {
  std::vector<model::CellAddress> out;
  for (const char* c : cells) out.push_back(addr(sheet, c));
  return out;
}

// Writes a constant the way the facade does: model, graph, then an
// incremental recalculation of the written cell.
CalculationReport write_number(model::WorkbookModel& m, EngineState& st, std::uint32_t sheet, const char* at,
                               double v, std::optional<double> now = std::nullopt) {
  put_number(m, sheet, at, v);
  st.update_formula(key(sheet, at), std::nullopt);
  std::vector<model::CellAddress> changed{addr(sheet, at)};
  return recalculate_changed(m, st, changed, now);
}

// Whether the function library evaluates `formula` to `expected` yet.
bool evaluates(const char* formula, const CellValue& expected) {
  auto m = workbook();
  put_formula(m, 0, "A1", formula);
  recalculate_all(m, std::nullopt);
  return value(m, 0, "A1") == expected;
}

TEST(Recalculation, FullThenIncremental) {
  auto m = workbook({"Sheet1", "Sheet2"});
  put_number(m, 0, "A1", 1);
  put_formula(m, 0, "A2", "A1+1");
  put_formula(m, 0, "A3", "A2*2");
  put_formula(m, 0, "B1", "1+1", num(99));
  put_formula(m, 0, "B2", "Z1");  // an empty cell reads as 0
  put_formula(m, 1, "A1", "Sheet1!A3-1");
  auto [st, report] = recalculate_all(m, std::nullopt);
  EXPECT_EQ(value(m, 0, "A2"), num(2));
  EXPECT_EQ(value(m, 0, "A3"), num(4));
  EXPECT_EQ(value(m, 0, "B1"), num(2));
  EXPECT_EQ(value(m, 0, "B2"), num(0));
  EXPECT_EQ(value(m, 1, "A1"), num(3));
  // Sorted by sheet, row, column.
  std::vector<model::CellAddress> expect_changed = addrs(0, {"B1", "A2", "B2", "A3"});
  expect_changed.push_back(addr(1, "A1"));
  EXPECT_EQ(report.changed, expect_changed);
  EXPECT_TRUE(report.cycles.empty());
  EXPECT_TRUE(report.limited.empty());

  // A stale value on an unrelated formula shows that it is not evaluated.
  m.sheets[0].cells.find_mut(0, 1)->value = num(99);
  auto inc = write_number(m, st, 0, "A1", 10);
  EXPECT_EQ(value(m, 0, "A3"), num(22));
  EXPECT_EQ(value(m, 1, "A1"), num(21));
  EXPECT_EQ(value(m, 0, "B1"), num(99));
  expect_changed = addrs(0, {"A2", "A3"});
  expect_changed.push_back(addr(1, "A1"));
  EXPECT_EQ(inc.changed, expect_changed);

  // Storing an equal value reports no change.
  EXPECT_TRUE(write_number(m, st, 0, "Z9", 5).changed.empty());
}

TEST(Recalculation, WrittenFormulaAndRemovedFormula) {
  auto m = workbook();
  put_number(m, 0, "A1", 4);
  auto [st, r0] = recalculate_all(m, std::nullopt);
  put_formula(m, 0, "B1", "A1*3");
  st.update_formula(key(0, "B1"), std::string_view("A1*3"));
  put_formula(m, 0, "C1", "B1+1");
  st.update_formula(key(0, "C1"), std::string_view("B1+1"));
  std::vector<model::CellAddress> written = addrs(0, {"B1", "C1"});
  auto r = recalculate_changed(m, st, written, std::nullopt);
  EXPECT_EQ(value(m, 0, "B1"), num(12));
  EXPECT_EQ(value(m, 0, "C1"), num(13));
  EXPECT_EQ(r.changed, addrs(0, {"B1", "C1"}));

  // B1 becomes a constant: C1 follows, B1 itself is not evaluated.
  auto r2 = write_number(m, st, 0, "B1", 1);
  EXPECT_EQ(value(m, 0, "C1"), num(2));
  EXPECT_EQ(r2.changed, addrs(0, {"C1"}));
}

TEST(Recalculation, DirtyPropagationThroughRangesAndNames) {
  auto m = workbook({"Sheet1", "Sheet2"});
  m.defined_names.push_back({"Rate", "Sheet2!$B$1", std::nullopt, false});
  m.defined_names.push_back({"Pair", "Sheet1!$A$1:$A$3", std::nullopt, false});
  put_number(m, 1, "B1", 2);
  for (int i = 1; i <= 3; ++i) put_number(m, 0, "A" + std::to_string(i), i);
  put_formula(m, 0, "C1", "Rate*10");
  put_formula(m, 0, "F2", "A:A+100");  // implicit intersection with row 2
  put_formula(m, 0, "G3", "Pair*2");   // the name's range, row 3
  auto [st, r0] = recalculate_all(m, std::nullopt);
  EXPECT_EQ(value(m, 0, "C1"), num(20));
  EXPECT_EQ(value(m, 0, "F2"), num(102));
  EXPECT_EQ(value(m, 0, "G3"), num(6));

  auto r1 = write_number(m, st, 1, "B1", 3);
  EXPECT_EQ(value(m, 0, "C1"), num(30));
  EXPECT_EQ(r1.changed, addrs(0, {"C1"}));
  auto r2 = write_number(m, st, 0, "A2", 7);
  EXPECT_EQ(value(m, 0, "F2"), num(107));
  EXPECT_EQ(r2.changed, addrs(0, {"F2"}));
  auto r3 = write_number(m, st, 0, "A3", 5);
  EXPECT_EQ(value(m, 0, "G3"), num(10));
  EXPECT_EQ(r3.changed, addrs(0, {"G3"}));
}

TEST(Recalculation, SumOverARangeFollowsItsCells) {
  if (!evaluates("SUM(1,2)", num(3))) GTEST_SKIP() << "SUM is not in the function library yet";
  auto m = workbook();
  for (int i = 1; i <= 3; ++i) put_number(m, 0, "A" + std::to_string(i), i);
  put_formula(m, 0, "B1", "SUM(A1:A3)");
  put_formula(m, 0, "B2", "SUM(A:A)+B1");
  auto [st, r0] = recalculate_all(m, std::nullopt);
  EXPECT_EQ(value(m, 0, "B2"), num(12));
  auto r = write_number(m, st, 0, "A2", 5);
  EXPECT_EQ(value(m, 0, "B1"), num(9));
  EXPECT_EQ(value(m, 0, "B2"), num(18));
  EXPECT_EQ(r.changed, addrs(0, {"B1", "B2"}));
}

// A reference across a range of sheets is not evaluated: its cell keeps the
// value the file cached until its own text changes, and counts as limited
// whenever it is reached.
TEST(Recalculation, ReferencesAcrossSheetsKeepTheirCachedValue) {
  struct Road {
    const char* name;
    const char* edited;  // on Sheet2, or none for a full recalculation
    CellValue expected;
    bool reached;
  };
  const Road roads[] = {
      {"full recalculation", nullptr, num(66), true},
      {"edit elsewhere", "Z9", num(66), false},
      {"edit inside the span", "A1", num(66), true},
  };
  for (const Road& road : roads) {
    auto m = workbook({"Sheet1", "Sheet2", "Sheet3"});
    for (std::uint32_t s = 0; s < 3; ++s) put_number(m, s, "A1", 11.0 * (s + 1));
    put_formula(m, 0, "A3", "SUM(Sheet1:Sheet3!A1)", num(66));
    put_formula(m, 0, "B3", "A3*2", num(132));
    put_formula(m, 0, "C3", "NOW()", num(1));
    EngineState st = EngineState::build(m);
    CalculationReport r;
    if (road.edited) {
      put_number(m, 1, road.edited, 40);
      st.update_formula(key(1, road.edited), std::nullopt);
      std::vector<model::CellAddress> changed{addr(1, road.edited)};
      r = recalculate_changed(m, st, changed, 45000.0);
    } else {
      r = recalculate_all(m, 45000.0).second;
    }
    EXPECT_EQ(value(m, 0, "A3"), road.expected) << road.name;
    EXPECT_EQ(value(m, 0, "B3"), num(132)) << road.name;
    EXPECT_EQ(r.limited, road.reached ? addrs(0, {"A3"}) : std::vector<model::CellAddress>{}) << road.name;
  }

  // Once its own text changes, nothing cached stands for it.
  auto m = workbook({"Sheet1", "Sheet2"});
  put_formula(m, 0, "A3", "SUM(Sheet1:Sheet2!A1)", num(66));
  auto [st, r0] = recalculate_all(m, std::nullopt);
  EXPECT_EQ(value(m, 0, "A3"), num(66));
  put_formula(m, 0, "A3", "SUM(Sheet1:Sheet2!A2)", num(66));
  st.update_formula(key(0, "A3"), std::string_view("SUM(Sheet1:Sheet2!A2)"));
  std::vector<model::CellAddress> written{addr(0, "A3")};
  auto r = recalculate_changed(m, st, written, std::nullopt);
  EXPECT_EQ(value(m, 0, "A3"), err(CellErrorKind::Ref));
  EXPECT_EQ(r.limited, addrs(0, {"A3"}));
}

TEST(Recalculation, VolatileFormulasRunOnEveryIncrementalRecalculation) {
  auto m = workbook();
  put_formula(m, 0, "A1", "NOW()");
  put_formula(m, 0, "A2", "A1+1");
  put_formula(m, 0, "B1", "5");
  auto [st, r0] = recalculate_all(m, 45000.5);
  EXPECT_EQ(value(m, 0, "A1"), num(45000.5));
  EXPECT_EQ(value(m, 0, "A2"), num(45001.5));
  auto r = write_number(m, st, 0, "Z1", 1, 45001.25);
  EXPECT_EQ(value(m, 0, "A1"), num(45001.25));
  EXPECT_EQ(value(m, 0, "A2"), num(45002.25));
  EXPECT_EQ(r.changed, addrs(0, {"A1", "A2"}));
  // Without a serial the clock is read, so the cached result stays a date.
  write_number(m, st, 0, "Z1", 2, std::nullopt);
  ASSERT_TRUE(value(m, 0, "A1").is_number());
  EXPECT_GT(value(m, 0, "A1").as_number(), 45000.0);
}

TEST(Recalculation, CyclesAreFilledAndReported) {
  auto m = workbook();
  put_formula(m, 0, "A1", "B1+1", num(7));
  put_formula(m, 0, "B1", "A1+1");
  put_formula(m, 0, "C1", "A1+5");        // downstream of the cycle
  put_formula(m, 0, "A5", "A1:A10+0");    // reads its own cell
  put_formula(m, 0, "E1", "2");           // unrelated
  // A cyclic array anchor is filled with the empty text; the rest of its
  // area is cleared.
  put_formula(m, 0, "G1", "H1:H2");
  m.sheets[0].array_formulas.insert_or_assign(model::CellPos{0, 6}, range("G1:G2"));
  put_number(m, 0, "G2", 9);
  put_formula(m, 0, "H1", "G1+1");
  auto [st, report] = recalculate_all(m, std::nullopt);
  EXPECT_EQ(value(m, 0, "A1"), num(0));
  EXPECT_EQ(value(m, 0, "B1"), num(0));
  EXPECT_EQ(value(m, 0, "C1"), num(0));
  EXPECT_EQ(value(m, 0, "A5"), num(0));
  EXPECT_EQ(value(m, 0, "E1"), num(2));
  EXPECT_EQ(value(m, 0, "G1"), CellValue::text(""));
  EXPECT_EQ(value(m, 0, "G2"), CellValue());
  EXPECT_EQ(value(m, 0, "H1"), num(0));
  EXPECT_EQ(report.cycles, addrs(0, {"A1", "B1", "C1", "G1", "H1", "A5"}));
  EXPECT_TRUE(report.limited.empty());
}

// A cell that reads a cycle stays downstream of it after an edit of its
// other inputs: the incremental run gives what a full one gives.
TEST(Recalculation, IncrementalRunsAgreeWithFullOnesAroundCycles) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> formulas;
    std::vector<std::pair<const char*, double>> numbers;
    std::vector<std::pair<const char*, double>> edits;
  };
  const std::vector<Case> cases = {
      {"self cycle",
       {{"A1", "A1*3"}, {"B1", "A1+C1"}, {"D1", "B1*2"}, {"F1", "D1+G1"}},
       {{"C1", 5}, {"G1", 1}},
       {{"C1", 7}, {"G1", 4}, {"C1", 8}}},
      {"two cells", {{"A1", "B1+1"}, {"B1", "A1+1"}, {"D1", "A1+C1"}}, {{"C1", 2}}, {{"C1", 3}, {"C1", 4}}},
      {"range over its own cell", {{"A5", "A1:A10+0"}, {"B5", "A5+C5"}}, {{"C5", 1}}, {{"C5", 2}}},
      {"cycle broken by the edit", {{"A1", "B1+1"}, {"B1", "A1+1"}, {"D1", "A1+C1"}}, {{"C1", 2}}, {{"B1", 10}, {"C1", 3}}},
  };
  for (const Case& c : cases) {
    auto m = workbook();
    for (const auto& [at, text] : c.formulas) put_formula(m, 0, at, text);
    for (const auto& [at, v] : c.numbers) put_number(m, 0, at, v);
    auto [st, first] = recalculate_all(m, std::nullopt);
    for (const auto& [at, v] : c.edits) {
      write_number(m, st, 0, at, v);
      model::WorkbookModel full = m;
      recalculate_all(full, std::nullopt);
      for (const auto& e : full.sheets[0].cells)
        EXPECT_EQ(value(m, 0, model::format_cell_address(model::cell_ref(e.row(), e.col()))), e.cell.value)
            << c.name << ": after " << at << " = " << v << ", cell "
            << model::format_cell_address(model::cell_ref(e.row(), e.col()));
    }
  }
}

TEST(Recalculation, CycleThroughAnUntakenBranchResolves) {
  if (!evaluates("IF(TRUE,1,2)", num(1))) GTEST_SKIP() << "IF is not in the function library yet";
  auto m = workbook();
  put_formula(m, 0, "A1", "B1+1");
  put_formula(m, 0, "B1", "IF(TRUE,1,A1)");
  auto [st, report] = recalculate_all(m, std::nullopt);
  EXPECT_EQ(value(m, 0, "B1"), num(1));
  EXPECT_EQ(value(m, 0, "A1"), num(2));
  EXPECT_TRUE(report.cycles.empty());
}

TEST(Recalculation, BudgetsMarkCellsLimitedAndKeepValues) {
  auto m = workbook();
  put_number(m, 0, "A1048576", 1);  // makes whole columns a million rows long
  // Two whole columns exceed one formula's cell budget.
  put_formula(m, 0, "D1", "A:B+0", num(42));
  m.sheets[0].array_formulas.insert_or_assign(model::CellPos{0, 3}, range("D1"));
  put_formula(m, 0, "D2", "A:B+0");
  m.sheets[0].array_formulas.insert_or_assign(model::CellPos{1, 3}, range("D2:D3"));
  put_number(m, 0, "D3", 8);
  auto [st, report] = recalculate_all(m, std::nullopt);
  EXPECT_EQ(value(m, 0, "D1"), num(42));
  EXPECT_EQ(value(m, 0, "D2"), err(CellErrorKind::Num));
  EXPECT_EQ(value(m, 0, "D3"), num(8));
  EXPECT_EQ(*m.sheets[0].array_formulas.get(model::CellPos{1, 3}), range("D2:D3"));
  EXPECT_EQ(report.limited, addrs(0, {"D1", "D2"}));
  EXPECT_EQ(report.changed, addrs(0, {"D2"}));
}

TEST(Recalculation, EvaluationOrderBreaksTiesBySheetRowColumn) {
  // Every formula also reads two whole columns in array context, which its
  // cell budget refuses: the limited list then shows the evaluation order.
  auto m = workbook();
  put_number(m, 0, "C1048576", 1);
  const std::vector<std::pair<const char*, const char*>> formulas = {
      {"A1", "A10+1+0*(C:D)"}, {"A2", "1+0*(C:D)"}, {"A10", "5+0*(C:D)"}, {"B1", "2+0*(C:D)"}};
  for (const auto& [at, f] : formulas) {
    put_formula(m, 0, at, f);
    auto r = a1(at);
    m.sheets[0].array_formulas.insert_or_assign(model::CellPos{r.row, r.col}, range(at));
  }
  auto [st, report] = recalculate_all(m, std::nullopt);
  EXPECT_EQ(report.limited, addrs(0, {"B1", "A2", "A10", "A1"}));
}

TEST(Recalculation, SpillPlanOverBudgetLeavesNumAtAnchor) {
  auto m = workbook();
  // 250,000 copies of a 1,000-byte text exceed the formula's text budget:
  // a legacy array over A1:E50000 keeps its range and what its cells hold.
  const model::ArrayRange legacy{range("A1:E50000"), true};
  std::string formula = "\"" + std::string(1000, 'x') + "\"";
  put_formula(m, 0, "A1", formula);
  m.sheets[0].array_formulas.insert_or_assign(model::CellPos{0, 0}, legacy);
  put_number(m, 0, "B2", 3);
  auto [st, report] = recalculate_all(m, std::nullopt);
  EXPECT_EQ(value(m, 0, "A1"), err(CellErrorKind::Num));
  EXPECT_EQ(report.limited, addrs(0, {"A1"}));
  EXPECT_EQ(*m.sheets[0].array_formulas.get(model::CellPos{0, 0}), legacy);
  EXPECT_EQ(value(m, 0, "B2"), num(3));

  // An anchor that holds a value keeps it, with its area and range.
  put_formula(m, 0, "A1", formula, num(7));
  auto [kept_st, kept] = recalculate_all(m, std::nullopt);
  EXPECT_EQ(value(m, 0, "A1"), num(7));
  EXPECT_EQ(value(m, 0, "B2"), num(3));
  EXPECT_EQ(*m.sheets[0].array_formulas.get(model::CellPos{0, 0}), legacy);
  EXPECT_EQ(kept.limited, addrs(0, {"A1"}));
  EXPECT_TRUE(kept.changed.empty());
}

TEST(Spill, WritesValuesAndFollowsDependents) {
  auto m = workbook();
  for (int i = 1; i <= 3; ++i) put_number(m, 0, "A" + std::to_string(i), i * 10);
  put_formula(m, 0, "C1", "A1:A3");
  m.sheets[0].array_formulas.insert_or_assign(model::CellPos{0, 2}, range("C1"));
  put_formula(m, 0, "D1", "C3+1");  // reads a spilled cell
  auto [st, report] = recalculate_all(m, std::nullopt);
  EXPECT_EQ(value(m, 0, "C1"), num(10));
  EXPECT_EQ(value(m, 0, "C2"), num(20));
  EXPECT_EQ(value(m, 0, "C3"), num(30));
  EXPECT_EQ(value(m, 0, "D1"), num(31));
  EXPECT_EQ(*m.sheets[0].array_formulas.get(model::CellPos{0, 2}), range("C1:C3"));
  EXPECT_EQ(report.changed, addrs(0, {"C1", "D1", "C2", "C3"}));
  EXPECT_EQ(st.array_areas().size(), 1u);

  auto r = write_number(m, st, 0, "A3", 50);
  EXPECT_EQ(value(m, 0, "C3"), num(50));
  EXPECT_EQ(value(m, 0, "D1"), num(51));
  EXPECT_EQ(r.changed, addrs(0, {"D1", "C3"}));
}

TEST(Spill, NewSpillAreaStartsAFollowUpWave) {
  // B1 reads X2 before anyone knows that X1 will spill there: the spill's
  // change of X2 sends B1 round again.
  auto m = workbook();
  put_number(m, 0, "A1", 1);
  put_number(m, 0, "A2", 2);
  put_formula(m, 0, "B1", "X2+10");
  put_formula(m, 0, "X1", "A1:A2");
  m.sheets[0].array_formulas.insert_or_assign(model::CellPos{0, 23}, range("X1"));
  auto [st, report] = recalculate_all(m, std::nullopt);
  EXPECT_EQ(value(m, 0, "X2"), num(2));
  EXPECT_EQ(value(m, 0, "B1"), num(12));
  EXPECT_EQ(report.changed, addrs(0, {"B1", "X1", "X2"}));
}

TEST(Spill, CellsLeftAfterTheLastWaveAreReportedLimited) {
  // Each anchor sizes its spill by the last cell of the spill to its right,
  // which only that spill's own growth reaches: every wave grows one more.
  auto m = workbook();
  put_number(m, 0, "A1", 5);
  const char* chain[][2] = {{"F1", "SEQUENCE(A1)"}, {"E1", "SEQUENCE(F5+1)"}, {"D1", "SEQUENCE(E6+1)"},
                            {"C1", "SEQUENCE(D7+1)"}, {"B1", "SEQUENCE(C8+1)"}};
  std::vector<CellKey> typed;
  for (const auto& [at, f] : chain) {
    put_formula(m, 0, at, f);
    typed.push_back(key(0, at));
  }
  auto [st, report] = recalculate_all(m, std::nullopt, typed);
  EXPECT_EQ(value(m, 0, "C8"), num(8));
  EXPECT_EQ(value(m, 0, "B1"), num(1));  // from the first wave only
  EXPECT_EQ(value(m, 0, "B2"), CellValue());
  EXPECT_EQ(report.limited, addrs(0, {"B1"}));
}

TEST(Spill, BlockedAreaGivesSpillErrorAndRecoversWhenFreed) {
  auto m = workbook();
  for (int i = 1; i <= 3; ++i) put_number(m, 0, "A" + std::to_string(i), i);
  put_formula(m, 0, "C1", "A1:A3");
  m.sheets[0].array_formulas.insert_or_assign(model::CellPos{0, 2}, range("C1"));
  put_number(m, 0, "C2", 99);
  auto [st, report] = recalculate_all(m, std::nullopt);
  EXPECT_EQ(value(m, 0, "C1"), err(CellErrorKind::Spill));
  EXPECT_EQ(value(m, 0, "C2"), num(99));
  EXPECT_EQ(cell(m, 0, "C3"), nullptr);
  EXPECT_EQ(*m.sheets[0].array_formulas.get(model::CellPos{0, 2}), range("C1"));

  m.sheets[0].erase_cell(1, 2);
  st.update_formula(key(0, "C2"), std::nullopt);
  std::vector<model::CellAddress> cleared = addrs(0, {"C2"});
  recalculate_changed(m, st, cleared, std::nullopt);
  // The anchor does not read C2, so a full recalculation brings it back.
  recalculate_all(m, std::nullopt);
  EXPECT_EQ(value(m, 0, "C1"), num(1));
  EXPECT_EQ(value(m, 0, "C3"), num(3));
}

TEST(Spill, ShrinkClearsStaleCellsAndSparesStyles) {
  auto m = workbook();
  for (int i = 1; i <= 3; ++i) put_number(m, 0, "C" + std::to_string(i), i);
  put_formula(m, 0, "A1", "C1:C3");
  m.sheets[0].array_formulas.insert_or_assign(model::CellPos{0, 0}, range("A1:A5"));
  put_number(m, 0, "A2", 100);        // an old spilled value: overwritten
  put_number(m, 0, "A4", 4);          // stale: removed
  model::Cell styled = model::Cell::constant(num(5));
  styled.style = 3;
  m.sheets[0].set_cell(4, 0, styled);  // A5, stale but styled: kept as a styled blank
  auto [st, report] = recalculate_all(m, std::nullopt);
  EXPECT_EQ(value(m, 0, "A1"), num(1));
  EXPECT_EQ(value(m, 0, "A2"), num(2));
  EXPECT_EQ(value(m, 0, "A3"), num(3));
  EXPECT_EQ(cell(m, 0, "A4"), nullptr);
  ASSERT_NE(cell(m, 0, "A5"), nullptr);
  EXPECT_TRUE(cell(m, 0, "A5")->value.is_empty());
  EXPECT_EQ(cell(m, 0, "A5")->style, std::optional<std::uint32_t>(3));
  EXPECT_EQ(*m.sheets[0].array_formulas.get(model::CellPos{0, 0}), range("A1:A3"));
}

TEST(Spill, ValuesTypedIntoAnOldAreaObstructIt) {
  auto m = workbook();
  for (int i = 1; i <= 4; ++i) put_number(m, 0, "C" + std::to_string(i), i);
  put_formula(m, 0, "A1", "C1:C4");
  m.sheets[0].array_formulas.insert_or_assign(model::CellPos{0, 0}, range("A1"));
  auto [st, report] = recalculate_all(m, std::nullopt);
  ASSERT_EQ(value(m, 0, "A3"), num(3));

  // A value typed into the spill area obstructs it at once, although the
  // anchor does not read the cell, and survives later recalculations.
  auto typed = write_number(m, st, 0, "A3", 77);
  EXPECT_EQ(value(m, 0, "A1"), err(CellErrorKind::Spill));
  EXPECT_EQ(value(m, 0, "A3"), num(77));
  EXPECT_EQ(cell(m, 0, "A2"), nullptr);  // the rest of the old spill is cleared
  EXPECT_EQ(cell(m, 0, "A4"), nullptr);
  EXPECT_EQ(typed.changed, addrs(0, {"A1", "A2", "A4"}));  // A3 was written by the user
  write_number(m, st, 0, "C1", 10);
  EXPECT_EQ(value(m, 0, "A1"), err(CellErrorKind::Spill));
  EXPECT_EQ(value(m, 0, "A3"), num(77));

  // Cleared again, the spill comes back once the anchor is evaluated.
  m.sheets[0].erase_cell(2, 0);
  st.update_formula(key(0, "A3"), std::nullopt);
  recalculate_changed(m, st, addrs(0, {"A3"}), std::nullopt);
  write_number(m, st, 0, "C1", 11);
  EXPECT_EQ(value(m, 0, "A1"), num(11));
  EXPECT_EQ(value(m, 0, "A3"), num(3));

  // The spill's own values never obstruct it, and neither does a formula
  // written elsewhere; a formula typed into the area does.
  write_number(m, st, 0, "C2", 20);
  EXPECT_EQ(value(m, 0, "A2"), num(20));
  put_formula(m, 0, "A4", "1+1");
  st.update_formula(key(0, "A4"), std::string_view("1+1"));
  recalculate_changed(m, st, addrs(0, {"A4"}), std::nullopt);
  EXPECT_EQ(value(m, 0, "A1"), err(CellErrorKind::Spill));
  EXPECT_EQ(value(m, 0, "A4"), num(2));
}

TEST(Spill, MeetingSpillsGoToTheFirstAnchorInReadingOrderWhereTheWorkbookSaysSo) {
  // G2 holds G2:I2; H1, typed after it, would spill down H1:H3 over H2.
  for (bool reading_order : {false, true}) {
    auto m = workbook();
    m.spills_in_reading_order = reading_order;
    put_formula(m, 0, "G2", "SEQUENCE(1,3)");
    m.sheets[0].array_formulas.insert_or_assign(model::CellPos{1, 6}, range("G2"));
    auto [st, report] = recalculate_all(m, std::nullopt);
    ASSERT_EQ(value(m, 0, "H2"), num(2));
    put_formula(m, 0, "H1", "SEQUENCE(3)");
    st.update_formula(key(0, "H1"), std::string_view("SEQUENCE(3)"));
    recalculate_changed(m, st, addrs(0, {"H1"}), std::nullopt);
    const CellValue first = reading_order ? err(CellErrorKind::Spill) : num(1);
    const CellValue second = reading_order ? num(1) : err(CellErrorKind::Spill);
    auto check = [&] {
      EXPECT_EQ(value(m, 0, "G2"), first) << reading_order;
      EXPECT_EQ(value(m, 0, "H1"), second) << reading_order;
      EXPECT_EQ(value(m, 0, "H2"), num(2)) << reading_order;
      EXPECT_EQ(value(m, 0, "I2"), reading_order ? CellValue() : num(3)) << reading_order;
    };
    check();
    // A full recalculation gives the same, and so does one from no ranges
    // at all where reading order decides.
    recalculate_all(m, std::nullopt);
    check();
    if (!reading_order) continue;
    auto fresh = workbook();
    fresh.spills_in_reading_order = true;
    put_formula(fresh, 0, "G2", "SEQUENCE(1,3)");
    put_formula(fresh, 0, "H1", "SEQUENCE(3)");
    recalculate_all(fresh, std::nullopt, std::vector<CellKey>{key(0, "G2"), key(0, "H1")});
    EXPECT_EQ(value(fresh, 0, "G2"), err(CellErrorKind::Spill));
    EXPECT_EQ(value(fresh, 0, "H3"), num(3));
  }
}

TEST(Spill, ScalarFillsRecordedRangeAndStyledCellsDoNotObstruct) {
  auto m = workbook();
  put_formula(m, 0, "A1", "7");
  m.sheets[0].array_formulas.insert_or_assign(model::CellPos{0, 0}, model::ArrayRange{range("A1:B2"), true});
  model::Cell styled;
  styled.style = 1;
  m.sheets[0].set_cell(2, 0, styled);  // A3, outside the recorded range
  put_formula(m, 0, "D1", "F1:F3");
  m.sheets[0].array_formulas.insert_or_assign(model::CellPos{0, 3}, range("D1"));
  put_number(m, 0, "F1", 1);
  put_number(m, 0, "F3", 3);  // F2 is empty: its spill cell shows 0
  m.sheets[0].set_cell(1, 3, styled);  // D2 styled blank: receives the 0, keeps its style
  auto [st, report] = recalculate_all(m, std::nullopt);
  for (const char* c : {"A1", "A2", "B1", "B2"}) EXPECT_EQ(value(m, 0, c), num(7)) << c;
  EXPECT_EQ(value(m, 0, "D1"), num(1));
  EXPECT_EQ(value(m, 0, "D3"), num(3));
  ASSERT_NE(cell(m, 0, "D2"), nullptr);
  EXPECT_EQ(cell(m, 0, "D2")->value, num(0));
  EXPECT_EQ(cell(m, 0, "D2")->style, std::optional<std::uint32_t>(1));
  EXPECT_EQ(*m.sheets[0].array_formulas.get(model::CellPos{0, 3}), range("D1:D3"));
}

TEST(StoreCellValue, ChangeDetection) {
  auto m = workbook();
  auto k = key(0, "A1");
  EXPECT_TRUE(store_cell_value(m.sheets, k, num(3)));
  EXPECT_FALSE(store_cell_value(m.sheets, k, num(3)));
  EXPECT_TRUE(store_cell_value(m.sheets, k, num(0)));
  EXPECT_FALSE(store_cell_value(m.sheets, k, num(-0.0)));
  EXPECT_TRUE(store_cell_value(m.sheets, k, num(std::nan(""))));
  EXPECT_TRUE(store_cell_value(m.sheets, k, num(std::nan(""))));
  EXPECT_TRUE(store_cell_value(m.sheets, k, CellValue::text("a")));
  EXPECT_FALSE(store_cell_value(m.sheets, k, CellValue::text("a")));
  EXPECT_TRUE(store_cell_value(m.sheets, k, CellValue()));
  EXPECT_EQ(cell(m, 0, "A1"), nullptr);
  EXPECT_FALSE(store_cell_value(m.sheets, key(0, "B1"), CellValue()));
  EXPECT_EQ(cell(m, 0, "B1"), nullptr);
}

TEST(Recalculation, LongChainsNeedNoDeepStack) {
  constexpr int kLen = 100000;
  auto m = workbook();
  put_number(m, 0, "A1", 1);
  for (int i = 2; i <= kLen; ++i) put_formula(m, 0, "A" + std::to_string(i), "A" + std::to_string(i - 1) + "+1");
  // A reversed chain in column B: B1 reads B2, ..., the last is constant.
  for (int i = 1; i < kLen; ++i) put_formula(m, 0, "B" + std::to_string(i), "B" + std::to_string(i + 1) + "+1");
  put_formula(m, 0, "B" + std::to_string(kLen), "1");
  auto [st, report] = recalculate_all(m, std::nullopt);
  EXPECT_EQ(value(m, 0, "A" + std::to_string(kLen)), num(kLen));
  EXPECT_EQ(value(m, 0, "B1"), num(kLen));
  EXPECT_EQ(report.changed.size(), 2u * kLen - 1);
  auto r = write_number(m, st, 0, "A1", 2);
  EXPECT_EQ(value(m, 0, "A" + std::to_string(kLen)), num(kLen + 1));
  EXPECT_EQ(r.changed.size(), std::size_t(kLen - 1));
  EXPECT_TRUE(r.cycles.empty());
}

TEST(Recalculation, EmptyInputsDoNothing) {
  auto m = workbook();
  put_number(m, 0, "A1", 1);
  auto [st, report] = recalculate_all(m, std::nullopt);
  EXPECT_EQ(report, CalculationReport{});
  EXPECT_EQ(st.node_count(), 0u);
  EXPECT_EQ(recalculate_cells(m, st, {}, std::nullopt), CalculationReport{});
}

}  // namespace
}  // namespace vantreo::calc::test
