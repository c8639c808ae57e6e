#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../eval/fixture.hpp"
#include "calc/array/lambda.hpp"
#include "calc/eval/eval.hpp"
#include "calc/eval/eval_array.hpp"

namespace vantreo::calc::evaltest {
namespace {

TEST(Let, BindsInOrderAndCutsScopesBack) {
  Book b;
  for (int r = 1; r <= 3; ++r) b.set(0, "A" + std::to_string(r), num(r));
  const struct {
    const char* formula;
    const char* expected;
  } cases[] = {
      {"LET(x,2,y,x*3,x+y)", "n:8"},
      {"LET(X,5,x)", "n:5"},
      {"LET(x,1,LET(x,2,x)+x)", "n:3"},       // inner binding shadows, then is gone
      {"LET(x,A1:A3,x*10)", "[3x1: n:10, n:20, n:30]"},
      {"LET(x,#N/A,y,1,y)", "n:1"},           // an error is bound like any value
      {"LET(x,2)", "e:#VALUE!"},
      {"LET(x,1,y,2)", "e:#VALUE!"},
      {"LET(1,2,3)", "e:#NAME?"},
      {"LET(Sheet1!x,1,x)", "e:#NAME?"},
      {"LET(f,LAMBDA(x,x+1),f(1))", "e:#NAME?"},  // a bound name cannot be called
      {"LET(f,LAMBDA(x,x+1),f)", "lambda"},
      {"LAMBDA()", "e:#VALUE!"},
      {"LAMBDA(1,2)", "e:#NAME?"},
  };
  for (const auto& c : cases) {
    EvalContext ctx = b.context();
    EXPECT_EQ(show(eval_array(parse(c.formula), ctx)), c.expected) << c.formula;
    EXPECT_EQ(ctx.scope_count(), 0u) << c.formula;
  }
  // Scalar context: a lambda as a whole formula is #VALUE!; a bound cell
  // reference still works where a reference is needed.
  EXPECT_EQ(show(b.eval("LAMBDA(x,x+1)")), "e:#VALUE!");
  EXPECT_EQ(show(b.eval("LET(r,A2,ROW(r))")), "n:2");
  EXPECT_EQ(show(b.eval("LET(x,3,x*x)+1")), "n:10");
}

TEST(Let, DefinedNamesDoNotSeeLocalBindings) {
  Book b;
  b.wb.defined_names.push_back({"Scaled", "x*10", std::nullopt, false});
  b.wb.defined_names.push_back({"x", "1", std::nullopt, false});
  // The name means the same inside and outside the LET, whichever is read first.
  EXPECT_EQ(show(b.eval("LET(x,5,Scaled)")), "n:10");
  EXPECT_EQ(show(b.eval("LET(x,5,Scaled)+Scaled")), "n:20");
  EXPECT_EQ(show(b.eval("Scaled+LET(x,5,Scaled+x)")), "n:25");
}

TEST(Lambda, ApplicationBindsChargesAndLimitsDepth) {
  Book b;
  EvalContext ctx = b.context();
  ArrayValue f = eval_array(parse("LAMBDA(a,b,a+b*y)"), ctx);
  ASSERT_TRUE(f.is_lambda());
  const LambdaValue& lv = *f.lambda_value();
  EXPECT_EQ(lv.params, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(lv.call_cost, 0u);  // 2 params + 5 nodes are free
  // The body sees frames where it is applied, not where it was made.
  ctx.push_scope(ScopeFrame{"y", std::make_shared<const ArrayValue>(num(100)), nullptr});
  std::vector<LambdaArgument> args{lambda_argument(num(1)), lambda_argument(make_array(1, 2, {num(2), num(3)}))};
  EXPECT_EQ(show(apply_lambda(lv, args, ctx)), "[1x2: n:201, n:301]");
  EXPECT_EQ(ctx.scope_count(), 1u);
  args.pop_back();
  EXPECT_EQ(show(apply_lambda(lv, args, ctx)), "e:#VALUE!");
  EXPECT_FALSE(ctx.limited());

  // A bigger body pays for every application.
  ArrayValue g = eval_array(parse("LAMBDA(v,v+1+2+3+4+5)"), ctx);
  ASSERT_TRUE(g.is_lambda());
  EXPECT_EQ(g.lambda_value()->call_cost, 4u);  // 1 param + 11 nodes - 8
  std::uint64_t before = ctx.cell_budget();
  std::vector<LambdaArgument> one{lambda_argument(num(0))};
  EXPECT_EQ(show(apply_lambda(*g.lambda_value(), one, ctx)), "n:15");
  EXPECT_EQ(ctx.cell_budget(), before - 4);

  // The parameter also works as a reference when the argument carries one.
  b.set(0, "C7", num(3));
  ArrayValue row_of = eval_array(parse("LAMBDA(c,ROW(c)*c)"), ctx);
  std::vector<LambdaArgument> cell{lambda_argument(num(3), std::make_shared<const Expr>(parse("C7")))};
  EXPECT_EQ(show(apply_lambda(*row_of.lambda_value(), cell, ctx)), "n:21");

  ctx.shared().lambda_depth = kMaxLambdaDepth;
  EXPECT_EQ(show(apply_lambda(*g.lambda_value(), one, ctx)), "e:#NUM!");
  EXPECT_TRUE(ctx.limited());
  EXPECT_EQ(ctx.shared().lambda_depth, kMaxLambdaDepth);
  ctx.shared().lambda_depth = 0;

  // A full scope stack refuses the parameters and leaves the stack as it was.
  while (ctx.scope_count() < kMaxScopeFrames)
    ctx.push_scope(ScopeFrame{"z", std::make_shared<const ArrayValue>(num(0)), nullptr});
  EXPECT_EQ(show(apply_lambda(*g.lambda_value(), one, ctx)), "e:#NUM!");
  EXPECT_EQ(show(eval_array(parse("LET(q,1,q)"), ctx)), "e:#NUM!");
  EXPECT_EQ(ctx.scope_count(), kMaxScopeFrames);
  EXPECT_EQ(ctx.shared().lambda_depth, 0u);
}

TEST(Lambda, FunctionArgumentAndLifetime) {
  Book b;
  EvalContext ctx = b.context();
  EXPECT_EQ(show(lambda_function_argument(parse("1"), ctx)), "e:#VALUE!");
  EXPECT_EQ(show(lambda_function_argument(parse("#N/A"), ctx)), "e:#N/A");
  EXPECT_EQ(show(lambda_function_argument(parse("{1,2}"), ctx)), "e:#VALUE!");
  ArrayValue f;
  {
    // The lambda outlives the tree and the LET that made it.
    Expr tree = parse("LET(k,2,LAMBDA(v,v*k))");
    f = lambda_function_argument(tree, ctx);
  }
  ASSERT_TRUE(f.is_lambda());
  std::vector<LambdaArgument> one{lambda_argument(num(4))};
  EXPECT_EQ(show(apply_lambda(*f.lambda_value(), one, ctx)), "e:#NAME?");  // k is gone
  ctx.push_scope(ScopeFrame{"K", std::make_shared<const ArrayValue>(num(3)), nullptr});
  EXPECT_EQ(show(apply_lambda(*f.lambda_value(), one, ctx)), "n:12");
}

}  // namespace
}  // namespace vantreo::calc::evaltest
