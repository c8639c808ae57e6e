// Edits after a full recalculation run in the order that recalculation
// kept and skip formulas whose inputs kept their values. Every edit must
// leave the workbook and the report exactly as evaluating everything the
// edit reaches does (a state freshly built from the same workbook).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "calc/engine/recalc.hpp"
#include "engine_fixture.hpp"

namespace vantreo::calc::test {
namespace {

struct NumberEdit {
  std::uint32_t sheet;
  const char* at;
  double value;
};
struct FormulaEdit {
  std::uint32_t sheet;
  const char* at;
  const char* text;
};
using Edit = std::variant<NumberEdit, FormulaEdit>;

struct Case {
  const char* name;
  std::vector<const char*> sheets;
  std::vector<std::tuple<std::uint32_t, const char*, const char*>> formulas;
  std::vector<std::tuple<std::uint32_t, const char*, double>> numbers;
  std::vector<const char*> anchors;  // sheet 0 cells recorded as one-cell array formulas
  std::vector<Edit> edits;
};

CalculationReport apply_edit(model::WorkbookModel& m, EngineState& st, const Edit& e, double now) {
  CellKey k;
  if (const auto* n = std::get_if<NumberEdit>(&e)) {
    put_number(m, n->sheet, n->at, n->value);
    k = key(n->sheet, n->at);
    st.update_formula(k, std::nullopt);
  } else {
    const auto& f = std::get<FormulaEdit>(e);
    put_formula(m, f.sheet, f.at, f.text);
    k = key(f.sheet, f.at);
    st.update_formula(k, std::string_view(f.text));
  }
  return recalculate_changed(m, st, std::span<const CellKey>(&k, 1), now);
}

std::string describe(const Edit& e) {
  if (const auto* n = std::get_if<NumberEdit>(&e)) return std::string(n->at) + " = " + std::to_string(n->value);
  const auto& f = std::get<FormulaEdit>(e);
  return std::string(f.at) + " = " + f.text;
}

void expect_same_cells(const model::WorkbookModel& got, const model::WorkbookModel& want, const std::string& where) {
  ASSERT_EQ(got.sheets.size(), want.sheets.size());
  for (std::uint32_t s = 0; s < want.sheets.size(); ++s) {
    std::size_t count = 0;
    for (const auto& e : want.sheets[s].cells) {
      ++count;
      const model::Cell* c = got.sheets[s].cells.find(e.row(), e.col());
      ASSERT_NE(c, nullptr) << where << ", sheet " << s << " cell "
                            << model::format_cell_address(model::cell_ref(e.row(), e.col()));
      EXPECT_EQ(c->value, e.cell.value) << where << ", sheet " << s << " cell "
                                        << model::format_cell_address(model::cell_ref(e.row(), e.col()));
    }
    std::size_t got_count = 0;
    for ([[maybe_unused]] const auto& e : got.sheets[s].cells) ++got_count;
    EXPECT_EQ(got_count, count) << where << ", sheet " << s;
  }
}

const std::vector<Case>& edit_cases() {
  static const std::vector<Case> cases = {
      {"unchanged middle of a chain",
       {"Sheet1"},
       {{0, "B1", "IF(A1>5,1,0)"}, {0, "C1", "B1*10"}, {0, "D1", "C1+A1"}, {0, "E1", "C1*2"}, {0, "F1", "SUM(B1:E1)"}},
       {{0, "A1", 1}},
       {},
       {NumberEdit{0, "A1", 2}, NumberEdit{0, "A1", 9}, NumberEdit{0, "A1", 9}, NumberEdit{0, "A1", 3}}},
      {"lookup table read by many rows",
       {"Lookup", "Calc"},
       {{1, "B1", "VLOOKUP(A1,Lookup!$A$1:$B$4,2,FALSE)"},
        {1, "B2", "VLOOKUP(A2,Lookup!$A$1:$B$4,2,FALSE)"},
        {1, "B3", "VLOOKUP(A3,Lookup!$A$1:$B$4,2,FALSE)"},
        {1, "C1", "ROUND(B1/3,2)"},
        {1, "C2", "ROUND(B2/3,2)"},
        {1, "C3", "ROUND(B3/3,2)"},
        {1, "D1", "SUM(C1:C3)"}},
       {{0, "A1", 1}, {0, "A2", 2}, {0, "A3", 3}, {0, "A4", 4}, {0, "B1", 10}, {0, "B2", 20}, {0, "B3", 30},
        {0, "B4", 40}, {1, "A1", 2}, {1, "A2", 2}, {1, "A3", 4}},
       {},
       {NumberEdit{0, "B2", 21}, NumberEdit{0, "B1", 11}, NumberEdit{0, "A4", 9}, NumberEdit{1, "A1", 9},
        NumberEdit{0, "A4", 4}}},
      {"volatile formulas and their readers",
       {"Sheet1"},
       {{0, "A1", "NOW()"}, {0, "A2", "INT(A1)"}, {0, "A3", "A2+B1"}, {0, "C1", "B1*2"}},
       {{0, "B1", 1}},
       {},
       {NumberEdit{0, "B1", 2}, NumberEdit{0, "Z9", 1}, NumberEdit{0, "B1", 2}}},
      {"spilling anchors behind an unchanged cell",
       {"Sheet1"},
       {{0, "B1", "IF(A1>5,3,2)"},
        {0, "C1", "SEQUENCE(B1)"},
        {0, "D1", "SUM(C1:C5)"},
        {0, "E1", "C2*A1"},
        {0, "F1", "C1:C2*B1"}},
       {{0, "A1", 1}},
       {"F1"},
       {NumberEdit{0, "A1", 2}, NumberEdit{0, "A1", 7}, NumberEdit{0, "A1", 8}, NumberEdit{0, "C3", 5},
        NumberEdit{0, "A1", 1}}},
      {"formulas cut short by their budget",
       {"Sheet1"},
       {{0, "B1", "IF(A1>5,1,0)"}, {0, "C1", "B1+0*SUM(X:Y)"}, {0, "D1", "C1+A1"}, {0, "E1", "B1+0*(X:Y)"}},
       {{0, "A1", 1}, {0, "X1048576", 1}},
       {"E1"},
       {NumberEdit{0, "A1", 2}, NumberEdit{0, "A1", 6}, NumberEdit{0, "A1", 7}}},
      {"formula edits drop the order",
       {"Sheet1"},
       {{0, "B1", "A1*2"}, {0, "C1", "B1+1"}, {0, "D1", "MIN(C1,5)"}, {0, "E1", "D1&\"x\""}},
       {{0, "A1", 1}},
       {},
       {NumberEdit{0, "A1", 3}, FormulaEdit{0, "C1", "B1-1"}, NumberEdit{0, "A1", 4}, FormulaEdit{0, "G1", "E1"},
        NumberEdit{0, "A1", 10}, FormulaEdit{0, "B1", "C1"}, NumberEdit{0, "A1", 11}}},
  };
  return cases;
}

model::WorkbookModel case_workbook(const Case& c) {
  auto m = workbook({});
  for (const char* n : c.sheets) m.sheets.emplace_back(n);
  for (const auto& [s, at, text] : c.formulas) put_formula(m, s, at, text);
  for (const auto& [s, at, v] : c.numbers) put_number(m, s, at, v);
  for (const char* at : c.anchors) {
    auto r = a1(at);
    m.sheets[0].array_formulas.insert_or_assign(model::CellPos{r.row, r.col}, range(at));
  }
  return m;
}

void expect_same_report(const CalculationReport& got, const CalculationReport& want, const std::string& where) {
  EXPECT_EQ(got.changed, want.changed) << where;
  EXPECT_EQ(got.limited, want.limited) << where;
  EXPECT_EQ(got.cycles, want.cycles) << where;
}

// Builds each case's workbook, recalculates it fully and calls
// step(workbook, state, edit, now, where) for each of its edits.
template <class Step>
void walk_edits(const char* after, Step&& step) {
  constexpr double kNow = 45000.25;
  for (const Case& c : edit_cases()) {
    auto m = case_workbook(c);
    auto [st, first] = recalculate_all(m, kNow);
    double now = kNow;
    for (const Edit& e : c.edits) {
      now += 0.5;
      step(m, st, e, now, std::string(c.name) + after + describe(e));
    }
  }
}

TEST(KeptOrder, EditsAgreeWithEvaluatingEverythingReached) {
  walk_edits(", after ", [](model::WorkbookModel& m, EngineState& st, const Edit& e, double now,
                            const std::string& where) {
    model::WorkbookModel want = m;
    EngineState fresh = EngineState::build(want);
    const CalculationReport want_report = apply_edit(want, fresh, e, now);
    const CalculationReport got_report = apply_edit(m, st, e, now);
    expect_same_report(got_report, want_report, where);
    expect_same_cells(m, want, where);
  });
}

// A full recalculation handed the previous state reuses it (and its kept
// order) while the formulas are those it was built from, and must leave
// the workbook, the report and later edits exactly as one from a fresh
// state does.
TEST(KeptOrder, FullRecalculationFromThePreviousStateAgreesWithAFreshOne) {
  walk_edits(", full run after ", [](model::WorkbookModel& m, EngineState& st, const Edit& e, double now,
                                     const std::string& where) {
    apply_edit(m, st, e, now);
    // A formula edit told to the state ends its reuse; the cases' number
    // edits land on cells without formulas.
    EXPECT_EQ(st.serves_full_run(m), std::holds_alternative<NumberEdit>(e)) << where;
    model::WorkbookModel want = m;
    auto [fresh, want_report] = recalculate_all(want, now);
    auto [next, got_report] = recalculate_all(m, now, {}, &st);
    expect_same_report(got_report, want_report, where);
    expect_same_cells(m, want, where);
    ASSERT_EQ(next.kept_order() != nullptr, fresh.kept_order() != nullptr) << where;
    if (next.kept_order()) EXPECT_EQ(next.kept_order()->rank, fresh.kept_order()->rank) << where;
    st = std::move(next);
  });
}

// Only a state holding exactly the formulas a fresh build would register
// is reused: any change to formula cells, names, tables or sheet names
// the state was not told of sends the run to a fresh build.
TEST(KeptOrder, PreviousStateServesOnlyTheWorkbookItWasBuiltFrom) {
  using Change = void (*)(model::WorkbookModel&);
  const std::vector<std::pair<const char*, Change>> changes = {
      {"a value", [](model::WorkbookModel& m) { put_number(m, 0, "A1", 7); }},
      {"a formula's text", [](model::WorkbookModel& m) { put_formula(m, 0, "B1", "A1*3"); }},
      {"a formula moved", [](model::WorkbookModel& m) {
         m.sheets[0].cells.erase(a1("C1").row, a1("C1").col);
         put_formula(m, 0, "C2", "B1+1");
       }},
      {"a formula added", [](model::WorkbookModel& m) { put_formula(m, 0, "D9", "A1"); }},
      {"a formula removed", [](model::WorkbookModel& m) { put_number(m, 0, "B1", 2); }},
      {"a text that does not parse, moved", [](model::WorkbookModel& m) {
         m.sheets[0].cells.erase(a1("E1").row, a1("E1").col);
         put_formula(m, 0, "E2", "1+");
       }},
      {"a defined name", [](model::WorkbookModel& m) { m.defined_names[0].formula = "Sheet1!$A$2"; }},
      {"a sheet renamed", [](model::WorkbookModel& m) { m.sheets[1].name = "Other"; }},
      {"a table", [](model::WorkbookModel& m) { m.tables.push_back(model::Table{"Prices", {"Item"}, range("G1:G3"), 0, 1, 0}); }},
  };
  for (const auto& [name, change] : changes) {
    auto m = workbook({"Sheet1", "Data"});
    put_number(m, 0, "A1", 1);
    put_formula(m, 0, "B1", "A1*2");
    put_formula(m, 0, "C1", "B1+1");
    put_formula(m, 0, "D1", "Total+Data!A1");
    put_formula(m, 0, "E1", "1+");
    m.defined_names.push_back(model::DefinedName{"Total", "Sheet1!$A$1"});
    auto [st, first] = recalculate_all(m, 45000.0);
    ASSERT_TRUE(st.serves_full_run(m)) << name;
    change(m);
    EXPECT_EQ(st.serves_full_run(m), std::string_view(name) == "a value") << name;
    model::WorkbookModel want = m;
    auto [fresh, want_report] = recalculate_all(want, 45000.0);
    auto [next, got_report] = recalculate_all(m, 45000.0, {}, &st);
    expect_same_report(got_report, want_report, name);
    expect_same_cells(m, want, name);
  }
}

// The SUM reads a column of rows whose lookups mostly keep their values:
// the edit touches few of them, but every changed row reaches the total.
TEST(KeptOrder, LookupEditReachesTheTotalThroughChangedRowsOnly) {
  auto m = workbook({"Lookup", "Calc"});
  for (int i = 1; i <= 10; ++i) {
    const std::string n = std::to_string(i);
    put_number(m, 0, "A" + n, i);
    put_number(m, 0, "B" + n, i * 1.5);
  }
  constexpr int kRows = 200;
  for (int r = 1; r <= kRows; ++r) {
    const std::string n = std::to_string(r);
    put_number(m, 1, "A" + n, r % 10 + 1);
    put_formula(m, 1, "B" + n, "VLOOKUP(A" + n + ",Lookup!$A$1:$B$10,2,FALSE)");
    put_formula(m, 1, "C" + n, "ROUND(B" + n + "/7,2)");
  }
  put_formula(m, 1, "E1", "SUM(C1:C" + std::to_string(kRows) + ")");
  auto [st, first] = recalculate_all(m, std::nullopt);
  const double before = value(m, 1, "E1").as_number();
  put_number(m, 0, "B7", 100);
  st.update_formula(key(0, "B7"), std::nullopt);
  const CellKey k = key(0, "B7");
  const CalculationReport r = recalculate_changed(m, st, std::span<const CellKey>(&k, 1), std::nullopt);
  // A7 = 7 is read by the rows whose A is 7: 20 rows, two cells each, and the total.
  EXPECT_EQ(r.changed.size(), 2u * kRows / 10 + 1);
  EXPECT_NEAR(value(m, 1, "E1").as_number(), before + 20 * (std::round(100 / 7.0 * 100) / 100 - 1.5), 1e-9);
}

}  // namespace
}  // namespace vantreo::calc::test
