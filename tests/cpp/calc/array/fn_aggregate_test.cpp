#include <gtest/gtest.h>

#include <string>

#include "calc/eval/eval_array.hpp"
#include "fn_cases.hpp"

namespace vantreo::calc::evaltest {
namespace {

TEST(ArrayAggregate, ArrayPathAndScalarFallback) {
  Book b;
  b.set(0, "A1", txt("5"));
  b.set(0, "B1", num(1));
  b.set(0, "B3", num(4));
  b.set(0, "C1", err(CellErrorKind::Div0));
  const FnCase cases[] = {
      {"SUM({1,2,3})", "n:6"},
      {"SUM(1,2)", "n:3"},
      {"SUM({1,\"2\",TRUE})", "n:1"},
      {"SUM({1,2},TRUE)", "n:4"},
      {"SUM({1,2},\"3\")", "n:6"},
      {"SUM({1,2},\"x\")", "e:#VALUE!"},
      {"SUM({1,#N/A})", "e:#N/A"},
      {"SUM({1},A1)", "n:1"},
      {"SUM({1},\"5\")", "n:6"},
      {"SUM({1},C1)", "e:#DIV/0!"},
      {"SUM({1E308,1E308})", "e:#NUM!"},
      {"SUM({1,2},LAMBDA(x,x))", "e:#VALUE!"},
      {"COUNT({1,#N/A,\"t\"})", "n:1"},
      {"COUNT({1,2},\"x\")", "e:#VALUE!"},
      {"COUNT({1},\"x\")", "n:1"},  // a one-element constant is a single value: scalar COUNT
      {"COUNT({1},TRUE)", "n:2"},
      {"COUNT({1},C1)", "n:1"},
      {"MIN({\"a\",\"b\"})", "n:0"},
      {"MAX({\"a\",\"b\"})", "n:0"},
      {"MAX({1,5,3},2)", "n:5"},
      {"MIN({4,5,3},7)", "n:3"},
      {"AVERAGE({\"a\",\"b\"})", "e:#DIV/0!"},
      {"AVERAGE({1,2,6})", "n:3"},
      {"PRODUCT({\"a\",\"b\"})", "n:0"},
      {"PRODUCT({2,3},4)", "n:24"},
      {"SUM({\"a\",\"b\"})", "n:0"},
      {"COUNTA({1,\"\",#N/A})", "n:3"},
      {"COUNTA(B1:B3)", "n:2"},
      {"COUNTA({1,2},,\"\")", "n:3"},
      {"SUMPRODUCT({1,2,3},{4,5,6})", "n:32"},
      {"SUMPRODUCT({1,2,3},2)", "e:#VALUE!"},
      {"SUMPRODUCT({1;2},{3,4})", "e:#VALUE!"},
      {"SUMPRODUCT({1,2,3},{1,2})", "e:#VALUE!"},
      {"SUMPRODUCT({1,TRUE,\"t\"},{1,1,1})", "n:1"},
      {"SUMPRODUCT({1,#DIV/0!},{1,1})", "e:#DIV/0!"},
      {"SUMPRODUCT(B1:B3*2)", "n:10"},
  };
  expect_cases(b, cases);
}

TEST(ArrayAggregate, ScalarContextReachesArrayForms) {
  Book b;
  // A known scalar function with an array-only call among its arguments
  // goes through the array form; the result is reduced to one value.
  EXPECT_EQ(show(b.eval("SUM(SEQUENCE(4))")), "n:10");
  EXPECT_EQ(show(b.eval("SUM(1,SORT({3;1;2}))")), "n:7");
  EXPECT_EQ(show(b.eval("SEQUENCE(3)+1")), "n:2");
  EXPECT_EQ(show(b.eval("INDEX(SORT({3;1;2}),2)")), "n:2");
  EXPECT_EQ(show(b.eval("ROWS(UNIQUE({1;1;2}))")), "n:2");
}

// Nested aggregates read each argument once: a formula 40 calls deep costs
// a few units per call, in a plain cell and in array context alike.
TEST(ArrayAggregate, NestedCallsCostTheirSize) {
  Book b;
  b.set(0, "A1", num(2));
  struct Case {
    const char* name;
    const char* inner;
    const char* shown;
  };
  const Case cases[] = {
      {"SUM", "1", "n:1"},       {"MAX", "1", "n:1"},       {"MIN", "-1", "n:-1"},     {"PRODUCT", "A1", "n:2"},
      {"AVERAGE", "1", "n:1"},   {"COUNT", "1", "n:1"},     {"COUNTA", "1", "n:1"},    {"SUM", "A1,{1,2}", "n:5"},
  };
  constexpr int kDepth = 40;
  for (const Case& c : cases) {
    std::string formula = c.inner;
    for (int i = 0; i < kDepth; ++i) formula = std::string(c.name) + "(" + formula + ")";
    EvalContext plain = b.context();
    EXPECT_EQ(show(b.eval(formula, plain)), c.shown) << formula;
    EXPECT_FALSE(plain.limited()) << formula;
    EXPECT_LE(kFormulaCellBudget - plain.cell_budget(), 4u * kDepth) << formula;
    EvalContext array = b.context();
    EXPECT_EQ(show(eval_array(parse(formula), array)), c.shown) << formula;
    EXPECT_FALSE(array.limited()) << formula;
    EXPECT_LE(kFormulaCellBudget - array.cell_budget(), 4u * kDepth) << formula;
  }
}

}  // namespace
}  // namespace vantreo::calc::evaltest
