#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace vantreo::calc::test
