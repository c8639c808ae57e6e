#include <gtest/gtest.h>

#include "calc/eval/eval_array.hpp"
#include "fn_cases.hpp"

namespace vantreo::calc::evaltest {
namespace {

TEST(ArrayReshape, ChooseTakeDropExpand) {
  Book b;
  const FnCase cases[] = {
      {"CHOOSECOLS({1,2,3;4,5,6},3,1)", "[2x2: n:3, n:1, n:6, n:4]"},
      {"CHOOSECOLS({1,2,3},-1)", "n:3"},
      {"CHOOSEROWS({1;2;3},{2,2})", "[2x1: n:2, n:2]"},
      {"CHOOSEROWS({1;2;3},-3,\"2\")", "[2x1: n:1, n:2]"},
      {"CHOOSECOLS({1,2,3},0)", "e:#VALUE!"},
      {"CHOOSECOLS({1,2,3},4)", "e:#VALUE!"},
      {"CHOOSECOLS({1,2,3},-4)", "e:#VALUE!"},
      {"CHOOSECOLS({1,2,3},{1,#N/A})", "e:#N/A"},
      {"CHOOSECOLS({1,2,3})", "e:#VALUE!"},
      {"TAKE({1,2,3;4,5,6},1)", "[1x3: n:1, n:2, n:3]"},
      {"TAKE({1,2,3;4,5,6},,-1)", "[2x1: n:3, n:6]"},
      {"TAKE({1,2,3},5)", "[1x3: n:1, n:2, n:3]"},
      {"TAKE({1,2,3;4,5,6},-1,2)", "[1x2: n:4, n:5]"},
      {"TAKE({1,2,3},0)", "e:#VALUE!"},
      {"DROP({1,2,3;4,5,6},1)", "[1x3: n:4, n:5, n:6]"},
      {"DROP({1,2,3},,-2)", "n:1"},
      {"DROP({1,2,3},,5)", "e:#VALUE!"},
      {"DROP({1,2,3;4,5,6},-5)", "e:#VALUE!"},
      {"DROP({1,2,3},1/0)", "e:#DIV/0!"},
      {"EXPAND({1,2},2,3)", "[2x3: n:1, n:2, e:#N/A, e:#N/A, e:#N/A, e:#N/A]"},
      {"EXPAND({1,2},2,3,0)", "[2x3: n:1, n:2, n:0, n:0, n:0, n:0]"},
      {"EXPAND({1,2},,3,\"x\")", "[1x3: n:1, n:2, t:x]"},
      {"EXPAND({1,2},1,1)", "e:#VALUE!"},
      {"EXPAND({1,2},2,2,NA())", "[2x2: n:1, n:2, e:#N/A, e:#N/A]"},  // an error pads too
      {"EXPAND(1,0)", "e:#VALUE!"},
  };
  expect_cases(b, cases);
}

TEST(ArrayReshape, VectorsAndWrapping) {
  Book b;
  const FnCase cases[] = {
      {"TOCOL({1,2;3,4})", "[4x1: n:1, n:2, n:3, n:4]"},
      {"TOCOL({1,2;3,4},0,TRUE)", "[4x1: n:1, n:3, n:2, n:4]"},
      {"TOROW({1,#N/A},2)", "n:1"},
      {"TOROW({1,#N/A;3,4},3,TRUE)", "[1x3: n:1, n:3, n:4]"},
      {"TOCOL(A1:A2,1)", "e:#N/A"},
      {"TOCOL(A1:A2)", "[2x1: empty, empty]"},
      {"TOCOL({1},4)", "e:#VALUE!"},
      {"TOCOL({1},-1)", "e:#VALUE!"},
      {"WRAPROWS({1,2,3,4,5},2)", "[3x2: n:1, n:2, n:3, n:4, n:5, e:#N/A]"},
      {"WRAPCOLS({1,2,3,4,5},2)", "[2x3: n:1, n:3, n:5, n:2, n:4, e:#N/A]"},
      {"WRAPROWS({1,2,3},2,0)", "[2x2: n:1, n:2, n:3, n:0]"},
      {"WRAPCOLS({1;2;3},3)", "[3x1: n:1, n:2, n:3]"},
      {"WRAPROWS({1,2;3,4},2)", "e:#VALUE!"},
      {"WRAPROWS({1,2},0)", "e:#VALUE!"},
      {"WRAPROWS({1,2},1,1/0)", "[2x1: n:1, n:2]"},  // nothing to pad
  };
  expect_cases(b, cases);
}

TEST(ArrayReshape, ResultsAreChargedOnce) {
  Book b;
  EvalContext ctx = b.context();
  std::uint64_t before = ctx.cell_budget();
  // Six cells of the constant, then four of the result.
  EXPECT_EQ(show(eval_array(parse("TAKE({1,2,3;4,5,6},2,2)"), ctx)), "[2x2: n:1, n:2, n:4, n:5]");
  EXPECT_EQ(before - ctx.cell_budget(), 10u);
  ctx.shared().cell_budget = 7;
  EXPECT_EQ(show(eval_array(parse("EXPAND({1,2},3,3)"), ctx)), "e:#NUM!");
  EXPECT_TRUE(ctx.limited());
}

}  // namespace
}  // namespace vantreo::calc::evaltest
