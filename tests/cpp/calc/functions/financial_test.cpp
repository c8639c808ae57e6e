/*
 * Checks the annuity functions FV, PV, PMT and NPER, and the discounting function NPV, through
 * formulas evaluated in a Book. Results that must match to the last shown digit go through
 * expect_all as tagged text, and values known from elsewhere go through expect_close with a
 * relative tolerance. Money paid out is negative and money received positive, which explains the
 * opposite signs of payments and results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "../eval/fixture.hpp"

namespace vantreo::calc::evaltest {
namespace {

struct Case {
  const char* formula;
  std::string expected;
};

struct Approx {
  const char* formula;
  double expected;
};

void expect_all(Book& b, std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(show(b.eval(c.formula)), c.expected) << c.formula;
}

// The tolerance scales with the expected value, about 2.3e-11 for 231, so an expected 0 would
// demand an exact match. A result that is no number ends this helper and skips the rest of its
// list.
void expect_close(Book& b, std::initializer_list<Approx> cases) {
  for (const auto& c : cases) {
    CellValue v = b.eval(c.formula);
    ASSERT_TRUE(v.is_number()) << c.formula << " gave " << show(v);
    EXPECT_NEAR(v.as_number(), c.expected, std::fabs(c.expected) * 1e-13) << c.formula;
  }
}

// The usual annuity formula divides by the rate, so a rate of 0 needs plain sums instead:
// PMT(0,4,1000,200,1) is -(1000 + 200) / 4 = -300, and the payment type makes no difference.
TEST(FinancialFunctions, ZeroRateAndWorkedValues) {
  Book b;
  expect_all(b, {
      {"FV(0,10,-100)", "n:1000"},
      {"FV(0,10,-100,-500)", "n:1500"},
      {"FV(0.1,2,-100)", "n:210.00000000000017"},
      {"PV(0,10,-100)", "n:1000"},
      {"PMT(0,10,1000)", "n:-100"},
      {"PMT(0,4,1000,200,1)", "n:-300"},
      {"NPER(0,-100,1000)", "n:10"},
      {"NPER(0,-100,1000,-500)", "n:5"},
  });
}

// Values agreed with a second spreadsheet engine.
TEST(FinancialFunctions, CrossCheckedValues) {
  Book b;
  // Payments at the start of a period earn one more period of interest, so 210 becomes 210 * 1.1 =
  // 231. NPV discounts its first value by a full period too: 100/1.1 + 100/1.21 = 173.55.
  expect_close(b, {
      {"FV(0.1,2,-100,0,1)", 231},
      // Every type other than 0 means payments at the start of a period.
      {"FV(0.1,2,-100,0,2)", 231},
      {"FV(0.1,2,-100,0,-1)", 231},
      {"FV(0.1,2,-100,0,0.5)", 231},
      {"FV(0.1,10,-100,,1)", 1753.11670611},
      {"FV(0.05,10,-100,-500,1)", 2135.1260296213476562},
      {"FV(-0.5,3,-100)", 175},
      {"PV(0.1,2,-100)", 173.5537190082644628},
      {"PV(0.1,2,-100,0,1)", 190.90909090909090907},
      {"PV(0.07,30,-1200,5000)", 14234.013834434082303},
      {"PV(0.05,12,-100,-1000,1)", 1487.4788400046845244},
      {"PMT(0.1,2,1000)", -576.1904761904761905},
      {"PMT(0.1,2,1000,0,1)", -523.80952380952380953},
      {"PMT(0.005,360,200000)", -1199.1010503055047874},
      {"PMT(0.005,360,200000,-1000,1)", -1192.1448209492311079},
      {"NPER(0.1,-200,1000)", 7.2725408973417190834},
      {"NPER(0.1,-200,1000,0,1)", 6.3596124235074741682},
      {"NPER(0.1,100,1000)", -7.2725408973417190834},
      {"NPER(0.01,-250,10000,0,1)", 50.676370475399947331},
      {"NPER(-0.02,-100,1000,200)", 11.045230117287469515},
      {"NPV(0.1,100,100)", 173.5537190082644628},
      {"NPV(0.08,-1000,300,400,500,200)", 152.44018237765427001},
  });
}

TEST(FinancialFunctions, FailuresAndArgumentReading) {
  Book b;
  b.set(0, "A1", txt("abc"));
  b.set(0, "A2", num(100));
  b.set(0, "A3", txt("n"));
  // Arguments are read from left to right and the first error is the answer. NPV skips text in
  // cells without using up a period, so A1:A3 gives 100/1.1, whereas text typed as an argument is
  // #VALUE!. A blank cell such as B9 counts as 0.
  expect_all(b, {
      {"PMT(0.1,0,1000)", "e:#NUM!"},
      {"PMT(0,0,1000)", "e:#NUM!"},
      {"NPER(0,0,1000)", "e:#NUM!"},
      {"NPER(0.1,-100,1000)", "e:#NUM!"},  // the payment only covers the interest
      {"NPER(0.1,-50,1000)", "e:#NUM!"},
      {"FV(1E300,1E300,-1)", "e:#NUM!"},
      {"NPV(-1,100)", "e:#NUM!"},
      {"NPV(-1,1/0)", "e:#NUM!"},  // values are not read after a rate of -1
      {"NPV(0.1)", "e:#VALUE!"},
      {"NPV(0.1,A1,B1)", "n:0"},
      {"NPV(0.1,A1:A3)", "n:90.9090909090909"},
      {"NPV(0.1,\"x\")", "e:#VALUE!"},
      {"NPV(#N/A,1/0)", "e:#N/A"},
      {"FV(0.1,10,-100,B9,1)", "n:1753.1167061100025"},
      {"FV(0.1,10,-100,\"x\")", "e:#VALUE!"},
      {"FV(0.1,10,-100,0,\"1\")", "n:1753.1167061100025"},
      {"FV(0.1,10,-100,\"2024-01-31\")", "e:#VALUE!"},  // date text only in required positions
      {"FV(0,\"2\",\"-1\")", "n:2"},
      {"FV(0.1,10,1/0)", "e:#DIV/0!"},
      {"FV(1/0,#N/A,#N/A)", "e:#DIV/0!"},
      {"FV(0.1,#N/A,1/0)", "e:#N/A"},
      {"FV(0.1,10,-100,#N/A,1/0)", "e:#N/A"},
      {"FV(0.1,10,-100,0,1/0)", "e:#DIV/0!"},
      {"FV(0.1,10)", "e:#VALUE!"},
      {"FV(0.1,10,-100,0,1,1)", "e:#VALUE!"},
      {"PV(0.1,10,-100,0,1,1)", "e:#VALUE!"},
      {"PMT(1,2)", "e:#VALUE!"},
      {"NPER(1,2)", "e:#VALUE!"},
  });
}

}  // namespace
}  // namespace vantreo::calc::evaltest
