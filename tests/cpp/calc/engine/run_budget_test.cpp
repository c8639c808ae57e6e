#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "calc/engine/recalc.hpp"
#include "engine_fixture.hpp"

namespace vantreo::calc::test {
namespace {

// Thousands of exact lookups into a long list read far more than ten million
// cells in one run; an ordinary sheet like this must compute every value.
TEST(RunBudget, ManyExactLookupsAreNotLimited) {
  auto m = workbook();
  constexpr int kRows = 5000, kLookups = 4000;
  for (int r = 1; r <= kRows; ++r) put_number(m, 0, "A" + std::to_string(r), r);
  for (int i = 1; i <= kLookups; ++i) {
    const std::string row = std::to_string(i);
    put_number(m, 0, "C" + row, kRows - (i % 50));  // keys near the end of the list
    put_formula(m, 0, "D" + row, "MATCH(C" + row + ",$A$1:$A$5000,0)");
    put_formula(m, 0, "E" + row, "VLOOKUP(C" + row + ",$A$1:$A$5000,1,FALSE)");
  }
  put_formula(m, 0, "F1", "SUM(D1:D4000)");
  auto [st, report] = recalculate_all(m, std::nullopt);
  EXPECT_TRUE(report.limited.empty());
  EXPECT_EQ(value(m, 0, "D4000"), num(kRows));
  EXPECT_EQ(value(m, 0, "E3999"), num(kRows - 49));
  double sum = 0;
  for (int i = 1; i <= kLookups; ++i) sum += kRows - (i % 50);
  EXPECT_EQ(value(m, 0, "F1"), num(sum));
}

// A run evaluates its formulas one after another with one evaluation record:
// each formula must still start with its own full budget, no bindings and
// no counted hits, exactly as when it is the only formula of its workbook.
TEST(RunBudget, EachFormulaStartsAfresh) {
  const std::vector<std::string> formulas = {
      "SUM(Z1:Z1000000)",                      // most of one formula's cell budget
      "SUM(Z1:Z1000000)",                      // again, right after
      "SUM(Z1:Z1000000)+SUM(Z1:Z1000000)",     // over one formula's budget
      "IFERROR(SUM(Z1:Z1000000)+SUM(Z1:Z1000000),7)",
      "LET(x,5,x*2)",
      "LET(x,5,LAMBDA(y,x+y)(1))",
      "ISERROR(x)",                            // no binding left from the line above
      "SUM(Z1:Z1000000)",
  };
  auto put_inputs = [](model::WorkbookModel& m) { put_number(m, 0, "Z1000000", 1); };
  auto together = workbook();
  put_inputs(together);
  for (std::size_t i = 0; i < formulas.size(); ++i)
    put_formula(together, 0, "A" + std::to_string(i + 1), formulas[i]);
  auto [st, report] = recalculate_all(together, 45000.0);
  for (std::size_t i = 0; i < formulas.size(); ++i) {
    const std::string at = "A" + std::to_string(i + 1);
    auto alone = workbook();
    put_inputs(alone);
    put_formula(alone, 0, at, formulas[i]);
    auto [alone_st, alone_report] = recalculate_all(alone, 45000.0);
    EXPECT_EQ(value(together, 0, at), value(alone, 0, at)) << formulas[i];
    const bool limited_together =
        std::find(report.limited.begin(), report.limited.end(), addr(0, at)) != report.limited.end();
    EXPECT_EQ(limited_together, !alone_report.limited.empty()) << formulas[i];
  }
  EXPECT_EQ(value(together, 0, "A2"), num(1));
  EXPECT_EQ(value(together, 0, "A3"), err(model::CellErrorKind::Num));
  EXPECT_EQ(value(together, 0, "A8"), num(1));
}

}  // namespace
}  // namespace vantreo::calc::test
