#include <gtest/gtest.h>

#include <memory>

#include "calc/eval/array_value.hpp"
#include "calc/eval/eval.hpp"
#include "calc/eval/eval_array.hpp"
#include "fixture.hpp"

namespace vantreo::calc::evaltest {
namespace {

TEST(ArrayEval, OperatorsBroadcast) {
  Book b;
  for (int r = 1; r <= 10; ++r) b.set(0, "A" + std::to_string(r), num(r));
  const struct {
    const char* formula;
    const char* expected;
  } cases[] = {
      {"{1,2,3}+10", "[1x3: n:11, n:12, n:13]"},
      {"{1;2;3}*{10,20}", "[3x2: n:10, n:20, n:20, n:40, n:30, n:60]"},
      {"{1,2}+{1,2,3}", "[1x3: n:2, n:4, e:#N/A]"},
      {"{5}", "n:5"},
      {"-{\"3\",TRUE}", "[1x2: n:-3, n:-1]"},
      {"-{\"x\",\"1\"}", "[1x2: e:#VALUE!, n:-1]"},
      {"+{\"x\",\"1\"}", "[1x2: t:x, t:1]"},
      {"{50,\"20%\"}%", "[1x2: n:0.5, n:0.002]"},
      {"{1,#N/A}*2", "[1x2: n:2, e:#N/A]"},
      {"A1:A3*2", "[3x1: n:2, n:4, n:6]"},
      {"NOSUCHFUNCTION(A1:A3)", "e:#NAME?"},
      {"1+1", "n:2"},
      {"A2", "n:2"},
      {"A1:A2:A3", "[3x1: n:1, n:2, n:3]"},
      {"Nope!A1:A2", "e:#REF!"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(b.eval_array(c.formula)), c.expected) << c.formula;

  ArrayValue whole = b.eval_array("A:A*2");
  EXPECT_EQ(whole.rows(), 10u);
  EXPECT_EQ(whole.cols(), 1u);
  Book empty;
  EXPECT_EQ(show(empty.eval_array("A:A*2")), "n:0");
}

TEST(ArrayEval, ShapeLimitsAndBudgets) {
  Book b;
  EvalContext ctx = b.context();
  // The second operand no longer fits the formula's cell budget, and
  // neither does the broadcast result.
  ArrayValue big = eval_array(parse("A1:A600000+A1:A600000"), ctx);
  EXPECT_EQ(show(big), "e:#NUM!");
  EXPECT_TRUE(ctx.limited());
  EXPECT_EQ(ctx.limit_hits(), 2u);
  const std::uint64_t left = ctx.cell_budget();
  EXPECT_EQ(reserve_values(1 << 20, 2, ctx), CellErrorKind::Num);
  EXPECT_EQ(ctx.cell_budget(), left);  // the shape test charges nothing
  EXPECT_EQ(ctx.limit_hits(), 3u);     // but cuts the result short
  // A whole-column-sized range is cut to the used rows (none here).
  EXPECT_EQ(show(eval_array(parse("A1:A1048576"), ctx)), "empty");
  EXPECT_EQ(show(make_array(0, 3, {})), "e:#VALUE!");
  EXPECT_EQ(show(make_array(2, 2, {num(1)})), "e:#VALUE!");
  EXPECT_EQ(show(make_array(1, 1, {num(1)})), "n:1");
}

TEST(ArrayValues, IntoScalarAndElementAt) {
  ArrayValue a = make_array(2, 2, {num(1), num(2), num(3), num(4)});
  EXPECT_EQ(show(a.to_scalar()), "n:1");
  EXPECT_EQ(show(element_at(a, 1, 0)), "n:3");
  EXPECT_EQ(show(element_at(a, 2, 0)), "e:#N/A");
  ArrayValue row = make_array(1, 2, {num(1), num(2)});
  EXPECT_EQ(show(element_at(row, 5, 1)), "n:2");  // one row repeats downwards
  EXPECT_EQ(show(element_at_strict(row, 1, 1)), "e:#N/A");
  ArrayValue lam = ArrayValue::lambda(std::make_shared<LambdaValue>());
  EXPECT_EQ(show(std::move(lam).into_scalar()), "e:#VALUE!");
  EXPECT_EQ(show(ArrayValue::array_unchecked(0, 0, {}).into_scalar()), "e:#N/A");
}

TEST(Scopes, LocalBindings) {
  Book b;
  EvalContext ctx = b.context();
  auto bind = [&](const char* name, ArrayValue v) {
    return ctx.push_scope(ScopeFrame{name, std::make_shared<const ArrayValue>(std::move(v)), nullptr});
  };
  ASSERT_TRUE(bind("total", ArrayValue(num(5))));
  ASSERT_TRUE(bind("fn", ArrayValue::lambda(std::make_shared<LambdaValue>())));
  ASSERT_TRUE(bind("none", ArrayValue::array_unchecked(0, 0, {})));
  ASSERT_TRUE(bind("pair", make_array(1, 2, {num(7), num(8)})));
  EXPECT_EQ(show(b.eval("TOTAL*2", ctx)), "n:10");
  EXPECT_EQ(show(b.eval("fn", ctx)), "e:#VALUE!");
  EXPECT_EQ(show(b.eval("fn+1", ctx)), "e:#VALUE!");
  EXPECT_EQ(show(b.eval("none", ctx)), "e:#N/A");
  EXPECT_EQ(show(b.eval("pair", ctx)), "n:7");
  EXPECT_EQ(show(eval_array(parse("pair*2"), ctx)), "[1x2: n:14, n:16]");
  EXPECT_EQ(show(b.eval("Sheet1!total", ctx)), "e:#NAME?");  // qualified: a defined name
  EXPECT_FALSE(ctx.lookup_local("total", true));
  EXPECT_EQ(ctx.lookup_local("ToTaL", false)->name, "total");
  // A binding whose source is a reference works as a reference.
  ctx.push_scope(ScopeFrame{"r", std::make_shared<const ArrayValue>(num(0)),
                            std::make_shared<const Expr>(parse("B2:C3"))});
  EXPECT_EQ(eval_reference(parse("R"), ctx), (ResolvedRef{0, 1, 1, 2, 2}));
  EXPECT_FALSE(eval_reference(parse("total"), ctx));
  ctx.truncate_scopes(0);
  for (std::size_t i = 0; i < kMaxScopeFrames; ++i) ASSERT_TRUE(bind("x", ArrayValue(num(1))));
  EXPECT_FALSE(bind("x", ArrayValue(num(1))));
  EXPECT_EQ(ctx.scope_count(), kMaxScopeFrames);
}

}  // namespace
}  // namespace vantreo::calc::evaltest
