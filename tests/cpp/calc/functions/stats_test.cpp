#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "../eval/fixture.hpp"
#include "calc/functions/stats.hpp"

namespace vantreo::calc::evaltest {
namespace {

// Relative agreement to about 1e-13, tight enough to catch a wrong branch
// or coefficient while allowing for a differently rounded reference.
void put_column(Book& b, std::uint32_t sheet, char col, std::initializer_list<double> values) {
  int row = 1;
  for (double v : values) b.set(sheet, std::string(1, col) + std::to_string(row++), num(v));
}

// Sheet1 A1:A10 and B1:B10: irregular values with a repeated 4.
Book sample_book() {
  Book b;
  put_column(b, 0, 'A', {3.5, 1.25, 7, 2, 9.75, 4, 4, 11, 0.5, 6});
  put_column(b, 0, 'B', {2.1, 3.9, 6.2, 8.1, 9.8, 12.3, 13.9, 16.2, 18.1, 19.7});
  return b;
}

// Values agreed with a second spreadsheet engine.
TEST(StatsFunctions, CrossCheckedValues) {
  Book b = sample_book();
  expect_close(b, {
      {"PERCENTILE(A1:A10,0.3)", 3.05},
      {"PERCENTILE(A1:A10,0.95)", 10.4375},
      {"QUARTILE(A1:A10,1)", 2.375},
      {"QUARTILE(A1:A10,3)", 6.75},
      {"MEDIAN(A1:A10)", 4},
      {"KURT(A1:A10)", -0.62906724492290223166},
      {"SKEW(A1:A10)", 0.6066629283025077481},
      {"STDEV(A1:A10)", 3.5122800445168251293},
      {"VARP(A1:A10)", 11.1025},
      {"AVEDEV(A1:A10)", 2.83},
      {"DEVSQ(A1:A10)", 111.025},
      {"GEOMEAN(A1:A10)", 3.5471084193391299354},
      {"HARMEAN(A1:A10)", 2.1792610976857596935},
      {"TRIMMEAN(A1:A10,0.25)", 4.6875},
      {"CORREL(A1:A10,B1:B10)", 0.19537575175051438584},
      {"COVAR(A1:A10,B1:B10)", 3.7155000000000004852},
      {"COVARIANCE.S(A1:A10,B1:B10)", 4.1283333333333338726},
      // known_y first: the regressor is the second argument.
      {"SLOPE(B1:B10,A1:A10)", 0.334654357126773293},
      {"INTERCEPT(B1:B10,A1:A10)", 9.390193650078810964},
      {"MODE(A1:A10)", 4},
      {"RANK(4,A1:A10)", 5},
      {"RANK(4,A1:A10,1)", 5},
      {"LARGE(A1:A10,3)", 7},
      {"SMALL(A1:A10,3)", 2},
      {"NORMDIST(0.3,0,1,TRUE)", 0.61791142218895263734},
      {"NORMDIST(-0.3,0,1,TRUE)", 0.3820885778110473627},
      {"NORMDIST(1,0,1,TRUE)", 0.8413447460685429486},
      {"NORMDIST(-1,0,1,TRUE)", 0.1586552539314570514},
      {"NORMDIST(3,0,1,TRUE)", 0.9986501019683699055},
      {"NORMDIST(8,0,1,TRUE)", 0.9999999999999993779},
      {"NORMDIST(-5,0,1,TRUE)", 2.8665157187919391162E-07},
      {"NORMDIST(-10,0,1,TRUE)", 7.61985302416052607E-24},
      {"NORMDIST(-20,0,1,TRUE)", 2.753624118606233695E-89},
      {"NORMDIST(-37,0,1,TRUE)", 5.7255712225245768232E-300},
      {"NORMDIST(42,40,1.5,TRUE)", 0.90878878027413213017},
      {"NORMDIST(42,40,1.5,FALSE)", 0.109340049783995746505},
      {"NORM.DIST(0,0,1,FALSE)", 0.39894228040143267793},
  });
  expect_all(b, {
      {"NORMDIST(-38,0,1,TRUE)", "n:0"},  // beyond the last erfc range
      {"NORMDIST(38,0,1,TRUE)", "n:1"},
      {"NORMDIST(0,0,1,TRUE)", "n:0.5"},
  });
}

// Every branch of erfc, both signs, against the C library.
TEST(StatsFunctions, ErfcMatchesLibrary) {
  for (double x = -27.0; x <= 27.0; x += 0.0371) {
    const double want = x >= 26.543 ? 0.0 : std::erfc(x), got = stats::erfc(x);
    EXPECT_NEAR(got, want, want * 4e-15) << x;
  }
  for (double x : {0.0, 0.46875, -0.46875, 0.46876, 4.0, -4.0, 4.0001, 26.5, 26.543, -26.543, 1e-300, 1e300}) {
    const double want = x >= 26.543 ? 0.0 : std::erfc(x);
    EXPECT_NEAR(stats::erfc(x), want, want * 4e-15) << x;
  }
}

TEST(StatsFunctions, OrderStatistics) {
  Book b;
  put_column(b, 0, 'A', {1, 2, 3, 4});
  put_column(b, 0, 'B', {10, 5, 5, 1});
  put_column(b, 0, 'C', {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  b.set(0, "D1", txt("x"));
  expect_all(b, {
      {"MEDIAN(A1:A4)", "n:2.5"},
      {"MEDIAN(3,1,2)", "n:2"},
      {"MEDIAN(D1:D3)", "e:#NUM!"},
      {"MODE(1,2,2,3,3)", "n:2"},
      {"MODE(3,3,1,2,2)", "n:3"},
      {"MODE(1,2,2,3,3,3)", "n:3"},
      {"MODE(1,2,3)", "e:#N/A"},
      {"MODE(D1:D3)", "e:#N/A"},
      {"MODE.SNGL(0,1,-0)", "n:0"},  // 0 and -0 are one value
      {"LARGE(C1:C10,1.9)", "n:10"},
      {"LARGE(C1:C10,0)", "e:#NUM!"},
      {"LARGE(C1:C10,11)", "e:#NUM!"},
      {"SMALL(C1:C10,10)", "n:10"},
      {"SMALL(C1:C10,1E300)", "e:#NUM!"},
      {"PERCENTILE(A1:A4,0.5)", "n:2.5"},
      {"PERCENTILE(A1:A4,0)", "n:1"},
      {"PERCENTILE.INC(A1:A4,1)", "n:4"},
      {"PERCENTILE(A1:A4,1.1)", "e:#NUM!"},
      {"PERCENTILE(A1:A4,-0.1)", "e:#NUM!"},
      {"PERCENTILE(D1,0.5)", "e:#NUM!"},
      {"QUARTILE(A1:A4,1)", "n:1.75"},
      {"QUARTILE.INC(A1:A4,4.9)", "n:4"},
      {"QUARTILE(A1:A4,5)", "e:#NUM!"},
      {"QUARTILE(A1:A4,-1)", "e:#NUM!"},
      {"QUARTILE(D1,0)", "e:#NUM!"},
      {"TRIMMEAN(C1:C10,0.2)", "n:5.5"},
      {"TRIMMEAN(C1:C10,0)", "n:5.5"},
      {"TRIMMEAN(C1:C10,1)", "e:#NUM!"},
      {"TRIMMEAN(C1:C10,-0.1)", "e:#NUM!"},
      {"TRIMMEAN(D1,0.5)", "e:#NUM!"},
      {"RANK(5,B1:B4)", "n:2"},
      {"RANK.EQ(5,B1:B4,1)", "n:2"},
      {"RANK(1,B1:B4,0)", "n:4"},
      {"RANK(7,B1:B4)", "e:#N/A"},
      {"RANK(5,{10,5})", "e:#VALUE!"},
  });
}

TEST(StatsFunctions, DispersionAndShape) {
  Book b;
  expect_all(b, {
      {"VAR(5)", "e:#DIV/0!"},
      {"STDEV.S(5)", "e:#DIV/0!"},
      {"STDEVA(5)", "e:#DIV/0!"},
      {"VAR.P(5)", "n:0"},
      {"STDEVP(5)", "n:0"},
      {"VAR(2,4,4,4,5,5,7,9)", "n:4.571428571428571"},
      {"VARP(2,4,4,4,5,5,7,9)", "n:4"},
      {"STDEV.P(2,4,4,4,5,5,7,9)", "n:2"},
      {"VARP()", "e:#DIV/0!"},
      {"SKEW(1,2)", "e:#DIV/0!"},
      {"KURT(1,2,3)", "e:#DIV/0!"},
      {"SKEW(2,2,2)", "e:#DIV/0!"},
      {"KURT(2,2,2,2)", "e:#DIV/0!"},
      {"SKEW(1,2,3)", "n:0"},
      {"GEOMEAN(1,0)", "e:#NUM!"},
      {"GEOMEAN(4,-1)", "e:#NUM!"},
      {"GEOMEAN(2,8)", "n:4"},
      {"HARMEAN(1,-1)", "e:#NUM!"},
      {"HARMEAN(1,4,4)", "n:2"},
      {"AVEDEV()", "e:#NUM!"},
      {"DEVSQ()", "e:#NUM!"},
      {"AVEDEV(1,2,3,4)", "n:1"},
      {"DEVSQ(1,2,3,4)", "n:5"},
  });
}

// Which values each collector sees: ranged cells keep only numbers, direct
// arguments read numeric text and booleans, the A forms count ranged text
// as 0 and booleans as 1 or 0.
TEST(StatsFunctions, CollectorsAndCounts) {
  Book b;
  b.set(0, "A1", num(2));
  b.set(0, "A2", txt("x"));
  b.set(0, "A3", boolean(true));
  b.set(0, "A4", txt("4"));
  b.set(0, "A5", txt(""));
  b.set(0, "B1", num(1));
  b.set(0, "B2", err(CellErrorKind::NA));
  expect_all(b, {
      {"AVERAGE(A1:A5)", "n:2"},
      {"AVERAGEA(A1:A5)", "n:0.6"},  // 2, 0, 1, 0, 0
      {"AVERAGE(A2)", "e:#DIV/0!"},
      {"AVERAGE(\"4\",TRUE)", "n:2.5"},
      {"AVERAGE(\"x\")", "e:#VALUE!"},
      {"MAX(A2:A5)", "n:0"},
      {"MIN(A2:A5)", "n:0"},
      {"MAX(-3,-7)", "n:-3"},
      {"MIN(A1:A5,-1)", "n:-1"},
      {"MAXA(A1:A5)", "n:2"},
      {"MINA(A1:A5)", "n:0"},
      {"MAXA(A2,-1)", "n:0"},
      {"MAX(B1:B2)", "e:#N/A"},
      {"MAX(1/0,B1:B2)", "e:#DIV/0!"},
      {"STDEVA(A1:A3)", "n:1"},  // 2, 0, 1
      {"COUNT(A1:A5)", "n:1"},
      {"COUNT(\"4\",TRUE,\"x\",#N/A,)", "n:2"},
      {"COUNT({1,\"a\",TRUE},B1:B2)", "n:2"},
      {"COUNT(#N/A)", "n:0"},
      {"COUNT()", "n:0"},
      {"COUNTA(A1:A6,B1:B2)", "n:7"},  // empty text and errors count
      {"COUNTA(#N/A)", "n:1"},
      {"COUNTA({1,2,3})", "n:3"},
      {"COUNTA(1,)", "n:1"},
      {"COUNTBLANK(A1:A6)", "n:2"},
      {"COUNTBLANK(5)", "e:#VALUE!"},
      {"COUNTBLANK(A1,A2)", "e:#VALUE!"},
  });
}

TEST(StatsFunctions, WholeColumnsAreCutToTheUsedArea) {
  Book b;
  put_column(b, 0, 'A', {1, 2, 3});
  put_column(b, 1, 'B', {2, 4, 6, 8, 10});
  b.set(0, "C2", txt(""));
  expect_all(b, {
      // Both columns read 5 rows: the joint cut keeps the pairs aligned.
      {"CORREL(A:A,Data!B:B)", "n:1"},
      {"SLOPE(Data!B:B,A:A)", "n:2"},
      {"COUNTBLANK(C:C)", "n:1048576"},
      {"COUNTBLANK(A:A)", "n:1048573"},
      {"COUNTBLANK(1:1)", "n:16383"},
      {"COUNT(A:A,Data!B:B)", "n:8"},
      {"COUNTA(2:2)", "n:2"},
      {"RANK(3,A:A)", "n:1"},
  });
}

TEST(StatsFunctions, PairCollection) {
  Book b;
  put_column(b, 0, 'A', {1, 2, 3, 4});
  put_column(b, 0, 'B', {2, 4, 6, 9});
  put_column(b, 0, 'C', {5, 5, 5, 5});
  b.set(0, "D2", txt("x"));
  b.set(0, "D1", num(1));
  b.set(0, "D3", num(3));
  b.set(0, "D4", num(4));
  b.set(0, "E1", err(CellErrorKind::Ref));
  expect_all(b, {
      {"CORREL(A1:A4,B1:B3)", "e:#N/A"},
      {"CORREL(A1:A4,B1:B4)*1", "n:0.9943767126843689"},
      {"CORREL(A1:A4,C1:C4)", "e:#DIV/0!"},
      {"CORREL(A1:A4,{2,4,6,9})", "n:0.9943767126843689"},
      {"CORREL(A1:A4,{2,4,6})", "e:#N/A"},
      // Row 2 is skipped because D2 is text; F holds no numbers at all.
      {"COVAR(D1:D4,B1:B4)", "n:3.5555555555555554"},
      {"COVAR(A1:A4,F1:F4)", "e:#DIV/0!"},
      {"CORREL(A1:A4,F1:F4)", "e:#N/A"},
      {"COVAR(A1:A4,E1:E4)", "e:#REF!"},
      {"COVARIANCE.P(5,7)", "n:0"},
      {"COVARIANCE.S(5,7)", "e:#DIV/0!"},
      {"COVARIANCE.S(A1:A4,B1:B4)", "n:3.8333333333333335"},
      {"SLOPE(B1:B4,C1:C4)", "e:#DIV/0!"},
      {"INTERCEPT(B1:B4,A1:A4)", "n:-0.5"},
      {"SLOPE({2,4,6},{1,2,3})", "n:2"},
      {"CORREL(A1:A4)", "e:#VALUE!"},
  });
}

TEST(StatsFunctions, NormalDistributionArguments) {
  Book b;
  expect_all(b, {
      {"NORMDIST(0,0,0,TRUE)", "e:#NUM!"},
      {"NORMDIST(0,0,-1,FALSE)", "e:#NUM!"},
      {"NORMDIST(0,0,1,\"maybe\")", "e:#VALUE!"},
      {"NORMDIST(0,0,1,\"true\")", "n:0.5"},
      {"NORMDIST(0,0,1,1)", "n:0.5"},
      {"NORMDIST(\"x\",1/0,0,TRUE)", "e:#VALUE!"},
      {"NORMDIST(0,1/0,0,TRUE)", "e:#DIV/0!"},
      {"NORMDIST(0,0,0,#N/A)", "e:#N/A"},
      {"NORMDIST(0,0,1)", "e:#VALUE!"},
  });
}

// Argument counts are tested before anything is evaluated; the documented
// reading order decides which error wins.
TEST(StatsFunctions, ArgumentCountsAndErrorOrder) {
  Book b;
  expect_all(b, {
      {"LARGE(1)", "e:#VALUE!"},
      {"SMALL(1,2,3)", "e:#VALUE!"},
      {"PERCENTILE(1/0)", "e:#VALUE!"},
      {"QUARTILE(1,2,3)", "e:#VALUE!"},
      {"RANK(1)", "e:#VALUE!"},
      {"RANK(1,A1,0,0)", "e:#VALUE!"},
      {"TRIMMEAN(1)", "e:#VALUE!"},
      {"COUNTBLANK()", "e:#VALUE!"},
      {"COVAR(1,2,3)", "e:#VALUE!"},
      {"LARGE(#N/A,1/0)", "e:#N/A"},     // values first
      {"TRIMMEAN(#N/A,1/0)", "e:#DIV/0!"},  // percent first
      {"RANK(1/0,#N/A)", "e:#DIV/0!"},
      {"RANK(1,A1,#N/A)", "e:#N/A"},
  });
}

TEST(StatsFunctions, CellBudgetRefusalIsTheResult) {
  Book b;
  b.set(0, "A1", num(1));
  // 26 × 100,000 cells exceed the per-formula cell budget.
  for (const char* f : {"COUNT(A1:Z100000)", "COUNTA(A1:Z100000)", "COUNTBLANK(A1:Z100000)", "AVERAGE(A1:Z100000)",
                        "RANK(1,A1:Z100000)", "CORREL(A1:Z100000,A1:Z100000)", "MAX(A1:Z100000)"}) {
    EvalContext ctx = b.context();
    EXPECT_EQ(show(b.eval(f, ctx)), "e:#NUM!") << f;
    EXPECT_TRUE(ctx.limited()) << f;
  }
}

}  // namespace
}  // namespace vantreo::calc::evaltest
