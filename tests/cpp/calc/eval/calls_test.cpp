#include <gtest/gtest.h>

#include "../eval/fixture.hpp"
#include "calc/eval/calls.hpp"
#include "calc/eval/eval.hpp"
#include "calc/eval/eval_array.hpp"

namespace vantreo::calc::evaltest {
namespace {

TEST(ArrayCalls, LiftsScalarFunctionsOverArrays) {
  Book b;
  b.set(0, "A1", txt("apple"));
  b.set(0, "A2", txt("berry"));
  b.set(0, "A3", txt("cherry"));
  for (int r = 1; r <= 4; ++r) {
    b.set(0, "C" + std::to_string(r), num(r));
    b.set(0, "D" + std::to_string(r), num(r * 10));
  }
  const struct {
    const char* formula;
    const char* expected;
  } cases[] = {
      {"ABS({-1,-2})", "[1x2: n:1, n:2]"},
      {"_xlfn.ABS({-1;-2})", "[2x1: n:1, n:2]"},
      {"LEN({\"ab\",\"c\"})", "[1x2: n:2, n:1]"},
      {"LEFT(A1:A3,1)", "[3x1: t:a, t:b, t:c]"},
      {"ROUND({1.25,2.5},{1;0})", "[2x2: n:1.3, n:2.5, n:1, n:3]"},  // broadcast of both
      {"MOD({5,6,7},{2,3})", "[1x3: n:1, n:0, e:#N/A]"},
      {"ABS({-1,\"x\"})", "[1x2: n:1, e:#VALUE!]"},              // errors stay elements
      {"ABS(-3)", "n:3"},
      {"IFS({TRUE,FALSE},1,TRUE,2)", "[1x2: n:1, n:2]"},
      // Only the criteria are lifted; the range keeps its reference meaning.
      {"COUNTIF(C1:C4,{\">1\",\">3\"})", "[1x2: n:3, n:1]"},
      {"SUMIF(C1:C4,{1;4},D1:D4)", "[2x1: n:10, n:40]"},
      {"VLOOKUP({2;3},C1:D4,2,FALSE)", "[2x1: n:20, n:30]"},
      {"NOSUCHFUNCTION({1,2})", "e:#NAME?"},
      {"_xlws.ABS({1,2})", "e:#NAME?"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(b.eval_array(c.formula)), c.expected) << c.formula;
  // CHOOSE picks an argument in array context whole, and broadcasts an
  // array of positions over every choice.
  EvalContext ctx = b.context();
  EXPECT_EQ(show(eval_array(parse("CHOOSE(1,{1,2})"), ctx)), "[1x2: n:1, n:2]");
  EXPECT_EQ(show(eval_array(parse("CHOOSE({2;1;3},{1,2},7)"), ctx)), "[3x2: n:7, n:7, n:1, n:2, e:#VALUE!, e:#VALUE!]");
}

TEST(ArrayCalls, LiftingChargesAndLimits) {
  Book b;
  EvalContext ctx = b.context();
  // Scalar arguments: the scalar function once, paying the argument nodes.
  std::uint64_t before = ctx.cell_budget();
  EXPECT_EQ(show(eval_array(parse("ABS(-3)"), ctx)), "n:3");
  EXPECT_EQ(ctx.cell_budget(), before - 2);
  // Two elements, weight 1 (nothing to re-evaluate): the constant's two
  // cells plus the two results.
  before = ctx.cell_budget();
  EXPECT_EQ(show(eval_array(parse("ABS({1,2})"), ctx)), "[1x2: n:1, n:2]");
  EXPECT_EQ(ctx.cell_budget(), before - 4);
  // Unlifted argument nodes beyond the first eight are paid per element.
  before = ctx.cell_budget();
  EXPECT_EQ(show(eval_array(parse("COUNTIF(1+1+1+1+1+1+1+1+1,{1,2})"), ctx)), "[1x2: e:#VALUE!, e:#VALUE!]");
  EXPECT_EQ(ctx.cell_budget(), before - 2 /*constant*/ - 2 * (17 + 1 - 8) - 2 /*results*/);

  // A formula already cut short hands nothing more to scalar functions.
  ctx.add_limit_hit();
  std::uint64_t hits = ctx.limit_hits();
  EXPECT_EQ(show(call_scalar_by_name("ABS", std::vector<Expr>{parse("1")}, ctx)), "e:#NUM!");
  EXPECT_EQ(ctx.limit_hits(), hits + 1);
  EvalContext fresh = b.context();
  EXPECT_EQ(show(call_scalar_by_name("_xlfn.ABS", std::vector<Expr>{parse("-1")}, fresh)), "n:1");
  EXPECT_EQ(show(call_scalar_by_name("NOPE", std::vector<Expr>{}, fresh)), "e:#NAME?");
  EXPECT_EQ(fresh.unsupported_hits(), 0u);
}

TEST(ArrayCalls, Tables) {
  EXPECT_TRUE(is_elementwise_function("NUMBERVALUE"));
  EXPECT_FALSE(is_elementwise_function("SUM"));
  auto p = lifted_arg_positions("SUMIFS");
  ASSERT_TRUE(p);
  EXPECT_EQ(std::vector<std::uint8_t>(p->begin(), p->end()), (std::vector<std::uint8_t>{2, 4, 6, 8, 10}));
  EXPECT_TRUE(lifted_arg_positions("PERCENTILE.INC"));
  EXPECT_FALSE(lifted_arg_positions("CHOOSE"));
}

}  // namespace
}  // namespace vantreo::calc::evaltest
