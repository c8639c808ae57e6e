// Exact lookups give the same values, limits and charges whether the run
// indexes their ranges or walks them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "calc/engine/recalc.hpp"
#include "calc/functions/exact_index.hpp"
#include "engine_fixture.hpp"

namespace vantreo::calc::test {
namespace {

using model::CellErrorKind;
using model::CellValue;

CellValue text(std::string_view s) { return CellValue::text(s); }

class IndexSwitch {
 public:
  explicit IndexSwitch(bool on) { set_exact_index_enabled(on); }
  ~IndexSwitch() { set_exact_index_enabled(true); }
};

constexpr int kListRows = 60;

// Column B holds the keys looked up (duplicates, blanks, errors, mixed
// kinds, texts differing in case, -0, an unreadable long text and an
// infinity late in the list); column C the answers; row 1 the same keys
// across for HLOOKUP.
model::WorkbookModel lookup_book(bool formula_in_list, bool spill_into_list) {
  auto m = workbook({"Data", "Calc"});
  std::vector<CellValue> keys;
  for (int r = 1; r <= kListRows; ++r) {
    CellValue v;
    switch (r % 10) {
      case 0: break;  // blank
      case 1: v = num(r % 7); break;  // repeats
      case 2: v = text(r % 4 == 0 ? "Apple" : "aPPLE"); break;
      case 3: v = CellValue::boolean(r % 3 == 0); break;
      case 4: v = err(CellErrorKind::NA); break;
      case 5: v = text(std::to_string(r)); break;  // numeric text
      case 6: v = num(r == 6 ? -0.0 : r); break;
      case 7: v = text(""); break;
      default: v = num(r * 0.5); break;
    }
    if (r == 47) v = text(std::string(40'000, 'x'));
    if (r == 53) v = num(std::numeric_limits<double>::infinity());
    keys.push_back(v);
  }
  for (int r = 1; r <= kListRows; ++r) {
    const std::string row = std::to_string(r);
    if (!keys[r - 1].is_empty()) put_value(m, 0, "B" + row, keys[r - 1]);
    put_number(m, 0, "C" + row, r * 100);
    // Second and third criteria columns: small numbers with blanks, texts
    // differing in case.
    if (r % 9 != 0) put_number(m, 0, "D" + row, r % 3);
    put_value(m, 0, "E" + row, text(r % 4 == 0 ? "a" : r % 4 == 1 ? "b" : "B"));
  }
  // The same keys across row 70, answers in row 71, from column B on.
  for (int i = 0; i < kListRows; ++i) {
    const std::string col = model::format_cell_address(model::cell_ref(0, i + 1));
    const std::string letters = col.substr(0, col.find_first_of("0123456789"));
    if (!keys[i].is_empty()) put_value(m, 0, letters + "70", keys[i]);
    put_number(m, 0, letters + "71", i + 1);
  }
  if (formula_in_list) put_formula(m, 0, "B30", "C1/100");  // a value the run computes
  if (spill_into_list) put_formula(m, 0, "A50", "SEQUENCE(1,2,77)");  // B50 reads 78 mid-run

  const std::vector<CellValue> probes = {
      num(0),  num(1),           num(6),          num(78),         num(55),         num(-1),
      text("apple"), text("APPLE"), text(""),   text("15"),      text("missing"), CellValue::boolean(true),
      CellValue::boolean(false), CellValue(),   err(CellErrorKind::NA), num(26.5), num(29.5), num(99)};
  int row = 1;
  for (const CellValue& p : probes) {
    const std::string n = std::to_string(row++);
    if (!p.is_empty()) put_value(m, 1, "A" + n, p);
    put_formula(m, 1, "B" + n, "VLOOKUP(A" + n + ",Data!$B$1:$C$60,2,FALSE)");
    put_formula(m, 1, "C" + n, "MATCH(A" + n + ",Data!$B$1:$B$60,0)");
    put_formula(m, 1, "D" + n, "HLOOKUP(A" + n + ",Data!$B$70:$BI$71,2,FALSE)");
    put_formula(m, 1, "E" + n, "IFERROR(VLOOKUP(A" + n + ",Data!$B$1:$C$60,2,0),\"none\")");
    put_formula(m, 1, "F" + n, "XLOOKUP(A" + n + ",Data!$B$1:$B$60,Data!$C$1:$C$60,\"none\")");
    put_formula(m, 1, "G" + n, "XMATCH(A" + n + ",Data!$B$1:$B$60)");
    put_formula(m, 1, "H" + n, "XLOOKUP(A" + n + ",Data!$B$70:$BI$70,Data!$B$71:$BI$71,,0,-1)");
    // Equal criteria: the criteria index, with its own matching rules.
    put_formula(m, 1, "I" + n, "COUNTIF(Data!$B$1:$B$60,A" + n + ")");
    put_formula(m, 1, "J" + n, "SUMIF(Data!$B$1:$B$60,A" + n + ",Data!$C$1:$C$60)");
    put_formula(m, 1, "K" + n, "AVERAGEIF(Data!$B$1:$B$60,\"=\"&A" + n + ",Data!$C$1:$C$60)");
    put_formula(m, 1, "L" + n, "COUNTIFS(Data!$B$1:$B$40,A" + n + ")");
    put_formula(m, 1, "M" + n, "SUMIFS(Data!$C$1:$C$60,Data!$B$1:$B$60,A" + n + ")");
    // Several equal criteria: indexed when no later pair holds an
    // unreadable cell (B47 is one), else walked.
    put_formula(m, 1, "N" + n, "COUNTIFS(Data!$B$1:$B$60,A" + n + ",Data!$D$1:$D$60,1)");
    put_formula(m, 1, "O" + n,
                "SUMIFS(Data!$C$1:$C$45,Data!$D$1:$D$45,\"=1\",Data!$B$1:$B$45,A" + n + ",Data!$E$1:$E$45,\"b\")");
    put_formula(m, 1, "P" + n, "AVERAGEIFS(Data!$C$1:$C$60,Data!$D$1:$D$60,A" + n + ",Data!$B$1:$B$60,A" + n + ")");
    put_formula(m, 1, "Q" + n, "COUNTIFS(Data!$E$1:$E$60,\"B\",Data!$D$1:$D$60,A" + n + ")");
  }
  return m;
}

std::vector<CellValue> all_values(const model::WorkbookModel& m) {
  std::vector<CellValue> out;
  for (const auto& sheet : m.sheets)
    for (const auto& e : sheet.cells) out.push_back(e.cell.value);
  return out;
}

struct Session {
  std::vector<CellValue> values;
  std::vector<CalculationReport> reports;
};

// A full recalculation, then edits inside the indexed list, each step's
// report and every value recorded.
Session session(bool indexed, bool formula_in_list, bool spill_into_list) {
  IndexSwitch sw(indexed);
  auto m = lookup_book(formula_in_list, spill_into_list);
  auto [st, first] = recalculate_all(m, 45000.0);
  Session run;
  run.reports.push_back(first);
  run.values = all_values(m);
  auto write = [&](const char* at, CellValue v) {
    put_value(m, 0, at, v);
    st.update_formula(key(0, at), std::nullopt);
    std::vector<model::CellAddress> changed{addr(0, at)};
    run.reports.push_back(recalculate_changed(m, st, changed, 45000.0));
    auto now = all_values(m);
    run.values.insert(run.values.end(), now.begin(), now.end());
  };
  write("B2", num(55));            // an earlier position for 55
  write("B9", text("MISSING"));    // a key that was absent
  write("B47", num(1));            // the unreadable cell goes
  write("B1", CellValue());        // the first 1 is blanked
  return run;
}

TEST(ExactIndex, SameResultsWithAndWithout) {
  for (bool formula : {false, true})
    for (bool spill : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "formula in list " << formula << ", spill into list " << spill);
      const Session with = session(true, formula, spill);
      const Session without = session(false, formula, spill);
      EXPECT_EQ(with.values, without.values);
      EXPECT_EQ(with.reports, without.reports);
    }
}

TEST(ExactIndex, ValuesOfTheMixedList) {
  IndexSwitch sw(true);
  auto m = lookup_book(false, false);
  recalculate_all(m, 45000.0);
  EXPECT_EQ(value(m, 1, "C1"), num(6));             // -0 equals 0
  EXPECT_EQ(value(m, 1, "C7"), num(2));             // "apple" in any case, the first one
  EXPECT_EQ(value(m, 1, "C9"), num(7));             // "" matches the empty text, never a blank
  EXPECT_EQ(value(m, 1, "C10"), num(15));           // numeric text is text
  EXPECT_EQ(value(m, 1, "B2"), num(100));
  EXPECT_EQ(value(m, 1, "B5"), err(CellErrorKind::Value));  // the walk meets the long text first
  EXPECT_EQ(value(m, 1, "C5"), err(CellErrorKind::NA));     // MATCH reads it as an error
  EXPECT_EQ(value(m, 1, "F5"), err(CellErrorKind::Value));  // XLOOKUP reads cell by cell
  EXPECT_EQ(value(m, 1, "G7"), num(2));
  EXPECT_EQ(value(m, 1, "F1"), num(600));
}

// The criteria rules differ from exact lookups: numbers match booleans and
// numeric texts; texts match booleans by name. The long text in B47 stops
// the walks over the whole list, so the counts read its first 40 rows.
TEST(ExactIndex, EqualCriteriaOfTheMixedList) {
  for (bool indexed : {true, false}) {
    SCOPED_TRACE(indexed);
    IndexSwitch sw(indexed);
    auto m = lookup_book(false, false);
    recalculate_all(m, 45000.0);
    EXPECT_EQ(value(m, 1, "I1"), err(CellErrorKind::Value));
    EXPECT_EQ(value(m, 1, "L1"), num(4));   // 0: 0, -0 and two FALSE
    EXPECT_EQ(value(m, 1, "L2"), num(3));   // 1: 1 and two TRUE
    EXPECT_EQ(value(m, 1, "L7"), num(4));   // "apple" in any case
    EXPECT_EQ(value(m, 1, "L10"), num(1));  // "15": the numeric text
    EXPECT_EQ(value(m, 1, "L11"), num(0));
    EXPECT_EQ(value(m, 1, "L12"), num(2));  // TRUE: the booleans only
    EXPECT_EQ(value(m, 1, "L15"), num(4));  // #N/A: the error cells
    // Every pair must hold: "B" in any case and 0 in column D (blanks are not 0).
    EXPECT_EQ(value(m, 1, "Q1"), num(10));
  }
}

// Per-cell outcomes and what each left of a small run budget, evaluated
// in one order with and without an index.
struct Charged {
  std::vector<CellOutcome> outcomes;
  std::vector<std::uint64_t> left;
};

Charged charged_run(std::uint64_t cells, bool indexed) {
  auto m = lookup_book(false, false);
  auto [st, first] = recalculate_all(m, 45000.0);
  EvalBudget run{cells, 1'000'000};
  if (indexed) run.exact_lookups = std::make_shared<ExactIndexCache>();
  Charged out;
  for (int pass = 0; pass < 2; ++pass)
    for (int r = 1; r <= 18; ++r)
      for (const char* col : {"B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q"}) {
        const std::string at = col + std::to_string(r);
        out.outcomes.push_back(recalc_cell(model::model_access(m), m, key(1, at), 45000.0, run, st));
        out.left.push_back(run.cells);
      }
  return out;
}

TEST(ExactIndex, BudgetLimitedRunsChargeAlike) {
  for (std::uint64_t cells : {0ull, 1ull, 5ull, 6ull, 7ull, 45ull, 46ull, 47ull, 60ull, 61ull, 400ull, 1000ull,
                              2500ull, 5000ull, 9000ull}) {
    SCOPED_TRACE(cells);
    const Charged with = charged_run(cells, true);
    const Charged without = charged_run(cells, false);
    EXPECT_EQ(with.left, without.left);
    ASSERT_EQ(with.outcomes.size(), without.outcomes.size());
    for (std::size_t i = 0; i < with.outcomes.size(); ++i) {
      EXPECT_EQ(with.outcomes[i].kind, without.outcomes[i].kind) << i;
      EXPECT_EQ(with.outcomes[i].value, without.outcomes[i].value) << i;
      EXPECT_EQ(with.outcomes[i].limited, without.outcomes[i].limited) << i;
    }
  }
}

}  // namespace
}  // namespace vantreo::calc::test
