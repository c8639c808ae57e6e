#include <gtest/gtest.h>

#include "../eval/fixture.hpp"
#include "calc/eval/context.hpp"

namespace vantreo::calc::evaltest {
namespace {

TEST(MathRounding, HalvesScaleAndDirection) {
  Book b;
  expect_all(b, {
      {"ROUND(2.5,0)", "n:3"}, {"ROUND(-2.5,0)", "n:-3"}, {"ROUND(1234.5678,-2)", "n:1200"},
      // No decimal correction: 1.005*100 is 100.49999999999999 as a double.
      {"ROUND(1.005,2)", "n:1"}, {"ROUND(2.675,2)", "n:2.68"}, {"ROUND(0.285,2)", "n:0.28"},
      // Digits past a double's scale leave the number; places past it leave 0.
      {"ROUND(0,309)", "n:0"}, {"ROUND(5,-400)", "n:0"}, {"ROUND(1.5,308)", "n:1.5"},
      {"ROUND(2.5)", "e:#VALUE!"}, {"ROUND(2.5,0,1)", "e:#VALUE!"},
      {"ROUNDUP(-2.1,0)", "n:-3"}, {"ROUNDUP(2.1)", "n:3"}, {"ROUNDUP(3.14159,3)", "n:3.142"},
      {"ROUNDDOWN(-2.9,0)", "n:-2"}, {"ROUNDDOWN(2.7)", "n:2"}, {"TRUNC(-2.7)", "n:-2"},
      {"TRUNC(123.456,-1)", "n:120"}, {"ROUND(2.567,1.9)", "n:2.6"},  // digits truncate
      {"TRUNC()", "e:#VALUE!"},
      // An error in x wins before digits is read.
      {"ROUND(NA(),1/0)", "e:#N/A"}, {"ROUND(1,1/0)", "e:#DIV/0!"}, {"ROUND(\"x\",1)", "e:#VALUE!"},
      {"ROUND(\"2.5\",0)", "n:3"},
  });
}

TEST(MathRounding, MultiplesCeilingFloor) {
  Book b;
  expect_all(b, {
      {"MROUND(10,0)", "n:0"}, {"MROUND(-10,3)", "e:#NUM!"}, {"MROUND(0,-3)", "n:0"}, {"MROUND(10,3)", "n:9"},
      {"MROUND(-10,-3)", "n:-9"}, {"MROUND(7.5,5)", "n:10"}, {"MROUND(-7.5,-5)", "n:-10"},
      {"CEILING(2.5,0)", "n:0"}, {"FLOOR(2.5,0)", "n:0"}, {"CEILING(2.5,-1)", "e:#NUM!"}, {"FLOOR(2.5,-1)", "e:#NUM!"},
      {"CEILING(-2.5,2)", "n:-2"}, {"FLOOR(-2.5,2)", "n:-4"}, {"CEILING(-2.5,-2)", "n:-4"}, {"FLOOR(-2.5,-2)", "n:-2"},
      {"CEILING(2.1,0.5)", "n:2.5"}, {"FLOOR(2.6,0.5)", "n:2.5"}, {"CEILING(1)", "e:#VALUE!"},
  });
}

TEST(MathBasic, DivisionLogsAndPowers) {
  Book b;
  expect_all(b, {
      {"MOD(-3,2)", "n:1"}, {"MOD(3,-2)", "n:-1"}, {"MOD(5,0)", "e:#DIV/0!"}, {"MOD(-7.5,2)", "n:0.5"},
      {"MOD(7,-3.5)", "n:0"}, {"MOD(NA(),0)", "e:#N/A"}, {"MOD(1,NA())", "e:#N/A"},
      {"MOD(\"x\",NA())", "e:#VALUE!"},  // both read, first error wins
      {"QUOTIENT(-7,2)", "n:-3"}, {"QUOTIENT(7,0)", "e:#DIV/0!"},
      {"LOG(8,2)", "n:3"}, {"LOG(100)", "n:2"}, {"LOG(10,1)", "e:#NUM!"}, {"LOG(10,0)", "e:#NUM!"},
      {"LOG(0,10)", "e:#NUM!"}, {"LOG(NA(),1/0)", "e:#DIV/0!"}, {"LOG()", "e:#VALUE!"},
      {"LOG(100,)", "n:2"},  // an omitted base is absent, not 0
      {"LN(0)", "e:#NUM!"}, {"LN(1)", "n:0"}, {"LOG10(1000)", "n:3"}, {"LOG10(-1)", "e:#NUM!"},
      {"SQRT(-1)", "e:#NUM!"}, {"SQRT(16)", "n:4"}, {"EXP(0)", "n:1"}, {"EXP(1000)", "e:#NUM!"},
      {"POWER(0,0)", "e:#NUM!"}, {"POWER(-8,1/3)", "e:#NUM!"}, {"POWER(0,-1)", "e:#NUM!"}, {"POWER(-2,3)", "n:-8"},
      {"POWER(10,400)", "e:#NUM!"},
      {"ATAN2(0,0)", "e:#DIV/0!"}, {"ATAN2(1,0)", "n:0"}, {"ATAN2(0,1)", "n:1.5707963267948966"},
      {"ASIN(2)", "e:#NUM!"}, {"ACOS(1)", "n:0"}, {"COSH(1000)", "e:#NUM!"}, {"TANH(0)", "n:0"},
      {"DEGREES(PI())", "n:180"}, {"RADIANS(180)", "n:3.141592653589793"},
      {"SIGN(-0.1)", "n:-1"}, {"SIGN(0)", "n:0"}, {"SIGN(TRUE)", "n:1"}, {"INT(-2.5)", "n:-3"},
      {"ABS(-3)", "n:3"}, {"ABS(\"\")", "e:#VALUE!"}, {"ABS()", "e:#VALUE!"}, {"ABS(1,2)", "e:#VALUE!"},
      {"ABS(A1)", "n:0"},  // blank
  });
}

TEST(MathAggregates, RangedAndDirectValues) {
  Book b;
  b.set(0, "A1", num(1));
  b.set(0, "A2", txt("2"));
  b.set(0, "A3", boolean(true));
  b.set(0, "B1", num(1));
  b.set(0, "B2", num(2));
  b.set(0, "B3", num(3));
  b.set(0, "C1", num(4));
  b.set(0, "C2", num(5));
  b.set(0, "C3", num(6));
  b.set(0, "E2", err(CellErrorKind::NA));
  expect_all(b, {
      {"SUM(A1:A3)", "n:1"}, {"SUM(1,\"2\",TRUE)", "n:4"}, {"SUM()", "n:0"}, {"SUM(B1:B3,\"x\")", "e:#VALUE!"},
      {"SUM(E1:E3)", "e:#N/A"}, {"SUM(B1:B3*2)", "n:12"}, {"SUM(D1:D5)", "n:0"},
      {"PRODUCT(D1:D5)", "n:0"}, {"PRODUCT(2,3)", "n:6"}, {"PRODUCT(B1:C3)", "n:720"},
      {"SUMSQ(B1:B3)", "n:14"}, {"SUMSQ(D1:D5)", "n:0"}, {"SUMSQ(\"3\")", "n:9"},
      {"SUM(1E308,1E308)", "e:#NUM!"},
  });
}

TEST(MathSumproduct, ShapesErrorsAndWholeColumns) {
  Book b;
  for (int r = 1; r <= 3; ++r) {
    b.set(0, "B" + std::to_string(r), num(r));
    b.set(0, "C" + std::to_string(r), num(r + 3));
  }
  b.set(0, "A1", txt("5"));
  b.set(0, "A2", boolean(true));
  b.set(0, "A3", num(2));
  b.set(0, "D2", err(CellErrorKind::Div0));
  b.set(1, "A10", num(1));  // the Data sheet uses ten rows
  expect_all(b, {
      {"SUMPRODUCT(B1:B3,C1:C3)", "n:32"},
      {"SUMPRODUCT(A1:A3,B1:B3)", "n:6"},  // text and booleans in ranges count as 0
      {"SUMPRODUCT(B1:B3*2)", "n:12"},
      {"SUMPRODUCT(B1:B3,C1:C2)", "e:#VALUE!"},
      {"SUMPRODUCT(B1:B3,D1:D3)", "e:#DIV/0!"},
      {"SUMPRODUCT(B1:B3,{1;2;3})", "n:14"},
      {"SUMPRODUCT(3,\"2\")", "n:6"}, {"SUMPRODUCT(\"x\")", "e:#VALUE!"}, {"SUMPRODUCT()", "e:#VALUE!"},
      {"SUMPRODUCT(B:B,C:C)", "n:32"},
      {"SUMPRODUCT(B:B,C1:C3)", "e:#VALUE!"},
      // Whole columns on sheets with other used extents share one extent.
      {"SUMPRODUCT(B:B,Data!A:A)", "n:0"},
  });
  // Two whole columns cost the used rows, not the sheet's height.
  EvalContext ctx = b.context();
  EXPECT_EQ(show(b.eval("SUMPRODUCT(B:B,C:C)", ctx)), "n:32");
  EXPECT_LE(kFormulaCellBudget - ctx.cell_budget(), 10u);
}

TEST(MathMatrix, MmultAndSeriessum) {
  Book b;
  // 2 x 3 in A1:C2, 3 x 2 in E1:F3.
  const double a[2][3] = {{1, 2, 3}, {4, 5, 6}};
  const double m[3][2] = {{7, 8}, {9, 10}, {11, 12}};
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) b.set(0, std::string(1, char('A' + c)) + std::to_string(r + 1), num(a[r][c]));
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 2; ++c) b.set(0, std::string(1, char('E' + c)) + std::to_string(r + 1), num(m[r][c]));
  b.set(0, "H1", num(1));
  b.set(0, "H3", num(2));  // H2 blank
  b.set(0, "H4", num(3));
  b.set(0, "I1", txt("x"));
  expect_all(b, {
      {"MMULT(A1:C2,E1:F3)", "n:58"},
      {"MMULT(A1:C2,E1:F2)", "e:#VALUE!"},   // 3 columns against 2 rows
      {"MMULT(A1:C3,E1:F3)", "e:#VALUE!"},   // blank cell
      {"MMULT(2,3)", "n:6"}, {"MMULT(\"2\",3)", "e:#VALUE!"}, {"MMULT(NA(),1/0)", "e:#N/A"},
      {"MMULT(A1:C2)", "e:#VALUE!"},
      // Blank coefficients are skipped without leaving a gap in the powers.
      {"SERIESSUM(2,1,2,H1:H4)", "n:114"},
      {"SERIESSUM(2,0,1,5)", "n:5"}, {"SERIESSUM(2,0,1,I1)", "e:#VALUE!"}, {"SERIESSUM(2,0,1,D1:D3)", "n:0"},
      {"SERIESSUM(NA(),1/0,1,H1)", "e:#N/A"}, {"SERIESSUM(1,2,3)", "e:#VALUE!"},
  });
}

TEST(MathOrder, WhichArgumentsAreReadAfterAnError) {
  Book b;
  // A cell read charges one cell, so the charge shows what was evaluated.
  const struct {
    const char* formula;
    std::uint64_t cells;
  } cases[] = {
      {"ROUND(NA(),A1)", 0}, {"TRUNC(NA(),A1)", 0}, {"MMULT(NA(),A1)", 0}, {"MOD(NA(),A1)", 1},
      {"LOG(A1,NA())", 1},   {"CONVERT(NA(),A1,A2)", 0}, {"CONVERT(1,NA(),A2)", 1},
  };
  for (const auto& c : cases) {
    EvalContext ctx = b.context();
    EXPECT_TRUE(b.eval(c.formula, ctx).is_error()) << c.formula;
    EXPECT_EQ(kFormulaCellBudget - ctx.cell_budget(), c.cells) << c.formula;
  }
}

TEST(MathRandom, StreamAndBounds) {
  Book b;
  expect_all(b, {
      {"RANDBETWEEN(1.2,1.8)", "n:2"}, {"RANDBETWEEN(3,2)", "e:#NUM!"}, {"RANDBETWEEN(5,5)", "n:5"},
      {"RANDBETWEEN(NA(),1/0)", "e:#N/A"}, {"RANDBETWEEN(1)", "e:#VALUE!"},
  });
  // A seeded context continues one splitmix64 stream across calls.
  EvalContext ctx = b.context();
  ctx.random_seed = 42;
  EXPECT_EQ(show(b.eval("RANDBETWEEN(1,100)", ctx)), "n:75");
  EXPECT_EQ(show(b.eval("RANDBETWEEN(1,100)", ctx)), "n:16");
  EXPECT_EQ(show(b.eval("RANDBETWEEN(1,100)", ctx)), "n:28");
  // Unseeded contexts start from the process-wide counter and stay in range.
  for (int i = 0; i < 50; ++i) {
    CellValue v = b.eval("RANDBETWEEN(-2,2)");
    ASSERT_TRUE(v.is_number());
    EXPECT_GE(v.as_number(), -2);
    EXPECT_LE(v.as_number(), 2);
  }
}

}  // namespace
}  // namespace vantreo::calc::evaltest
