#include <gtest/gtest.h>

#include "calc/eval/eval.hpp"
#include "calc/eval/eval_array.hpp"
#include "fn_cases.hpp"

namespace vantreo::calc::evaltest {
namespace {

TEST(ArrayReference, IndexRowColumnAndCounts) {
  Book b;
  b.set(0, "A1", num(1));
  b.set(0, "B1", num(2));
  b.set(0, "A2", num(3));
  b.set(0, "B2", num(4));
  const FnCase cases[] = {
      {"INDEX({1,2;3,4},2,1)", "n:3"},
      {"INDEX({1,2;3,4},0,2)", "[2x1: n:2, n:4]"},
      {"INDEX({1,2;3,4},2)", "[1x2: n:3, n:4]"},
      {"INDEX({1,2,3},2)", "n:2"},
      {"INDEX({1,2;3,4},0,0)", "[2x2: n:1, n:2, n:3, n:4]"},
      {"INDEX({1,2;3,4},{1,2},{2,1})", "[1x2: n:2, n:3]"},
      {"INDEX({1,2;3,4},{1,3},1)", "[1x2: n:1, e:#REF!]"},
      {"INDEX({1,2,3},{3,1})", "[1x2: n:3, n:1]"},
      {"INDEX({1,2;3,4},3,1)", "e:#REF!"},
      {"INDEX({1,2;3,4},-1,1)", "e:#REF!"},
      {"INDEX({1,2;3,4},\"x\",1)", "e:#VALUE!"},
      {"INDEX({1,2;3,4})", "e:#VALUE!"},
      // A reference source: the slice, or the scalar INDEX on the first index.
      {"INDEX(A1:B2,0,1)", "[2x1: n:1, n:3]"},
      {"INDEX(A1:B2,{1,2},1)", "n:1"},
      {"INDEX(A1:B2,2,2)", "n:4"},
      {"LET(x,{5,6;7,8},INDEX(x,2,2))", "n:8"},
      {"ROW(A2:A4)", "[3x1: n:2, n:3, n:4]"},
      {"COLUMN(B1:D1)", "[1x3: n:2, n:3, n:4]"},
      {"ROW(A5)", "n:5"},
      {"ROW()", "n:100"},
      {"COLUMN()", "n:26"},
      {"ROWS({1;2;3})", "n:3"},
      {"COLUMNS(SEQUENCE(2,5))", "n:5"},
      {"ROWS(A1:B7)", "n:7"},
      {"ROWS(1/0)", "e:#DIV/0!"},
      {"TRANSPOSE({1,2,3})", "[3x1: n:1, n:2, n:3]"},
      {"TRANSPOSE({1,2;3,4;5,6})", "[2x3: n:1, n:3, n:5, n:2, n:4, n:6]"},
      {"TRANSPOSE(7)", "n:7"},
      {"TRANSPOSE(1,2)", "e:#VALUE!"},
  };
  expect_cases(b, cases);
}

TEST(ArrayReference, ConditionsAndGeneration) {
  Book b;
  b.set(0, "A2", num(5));
  const FnCase cases[] = {
      {"IF({TRUE,FALSE},1,2)", "[1x2: n:1, n:2]"},
      {"IF({1,0},5)", "[1x2: n:5, b:FALSE]"},
      {"IF(TRUE,1,1/0)", "n:1"},
      {"IF({1;1},A1:A2)", "[2x1: n:0, n:5]"},
      {"IF({1,\"x\",#N/A},1,2)", "[1x3: n:1, e:#VALUE!, e:#N/A]"},
      {"IF(\"x\",1,2)", "e:#VALUE!"},
      {"IF(1)", "e:#VALUE!"},
      {"IFERROR({1,#N/A,3},0)", "[1x3: n:1, n:0, n:3]"},
      {"IFNA({#DIV/0!,#N/A},0)", "[1x2: e:#DIV/0!, n:0]"},
      {"IFERROR({1,2},{9,9,9})", "[1x3: n:1, n:2, n:9]"},
      {"IFERROR({1,2},9)", "[1x2: n:1, n:2]"},
      {"IFERROR(1/0,{7,8})", "[1x2: n:7, n:8]"},
      {"IFNA(1/0,0)", "e:#DIV/0!"},
      {"SEQUENCE(2,3,10,5)", "[2x3: n:10, n:15, n:20, n:25, n:30, n:35]"},
      {"SEQUENCE(3)", "[3x1: n:1, n:2, n:3]"},
      {"SEQUENCE(1,3,,0.5)", "[1x3: n:1, n:1.5, n:2]"},
      {"SEQUENCE(2.9)", "[2x1: n:1, n:2]"},
      {"SEQUENCE(1)", "n:1"},
      {"SEQUENCE(0)", "e:#VALUE!"},
      {"SEQUENCE(1100,1000)", "e:#NUM!"},
      {"INDEX(SEQUENCE(2,1,1E308,1E308),2)", "e:#NUM!"},
      {"SEQUENCE(\"a\")", "e:#VALUE!"},
      {"SEQUENCE()", "e:#VALUE!"},
  };
  expect_cases(b, cases);
}

TEST(ArrayReference, IfErrorRestoresCountersAndSkipsFallback) {
  Book b;
  EvalContext ctx = b.context();
  EXPECT_EQ(show(eval_array(parse("IFERROR(NOSUCHFUNCTION(1),0)"), ctx)), "n:0");
  EXPECT_EQ(ctx.unsupported_hits(), 0u);
  // The fallback is not evaluated when nothing is caught.
  EXPECT_EQ(show(eval_array(parse("IFERROR(1,NOSUCHFUNCTION(1))"), ctx)), "n:1");
  EXPECT_EQ(ctx.unsupported_hits(), 0u);
}

TEST(ArrayReference, AnchorArray) {
  Book b;
  b.set(0, "A1", num(1));
  b.set(0, "A2", num(2));
  b.set(0, "A3", num(3));
  b.wb.sheets[0].array_formulas.insert_or_assign(model::CellPos{0, 0}, *model::parse_range("A1:A3"));
  b.set(0, "C1", num(7));
  const FnCase cases[] = {
      {"ANCHORARRAY(A1)", "[3x1: n:1, n:2, n:3]"},
      {"ANCHORARRAY(C1)", "n:7"},
      {"ANCHORARRAY(A1:A2)", "e:#REF!"},
      {"ANCHORARRAY(Nope!A1)", "e:#REF!"},
      {"ANCHORARRAY(Data!A1)", "empty"},
  };
  expect_cases(b, cases);
}

TEST(ArrayLambdaHelpers, MapReduceScanByAxisMakeArray) {
  Book b;
  b.set(0, "A1", num(10));
  b.set(0, "A2", num(20));
  b.set(0, "A3", num(30));
  const FnCase cases[] = {
      {"MAP({1,2,3},LAMBDA(v,v*2))", "[1x3: n:2, n:4, n:6]"},
      {"MAP({1,2},{10;20},LAMBDA(a,b,a+b))", "[2x2: n:11, n:12, n:21, n:22]"},
      {"MAP({1,2},LAMBDA(a,b,a+b))", "[1x2: e:#VALUE!, e:#VALUE!]"},
      {"MAP(A1:A3,LAMBDA(c,ROW(c)))", "[3x1: n:1, n:2, n:3]"},
      {"MAP({1,2},5)", "e:#VALUE!"},
      {"MAP({1,2},1/0)", "e:#DIV/0!"},
      {"MAP(1/0,LAMBDA(x,x))", "e:#DIV/0!"},
      {"MAP(LAMBDA(x,x))", "e:#VALUE!"},
      {"REDUCE(0,{1,2,3},LAMBDA(a,v,a+v))", "n:6"},
      {"REDUCE(0,{1,2,3},LAMBDA(a,v,IF(v=2,NA(),a+v)))", "e:#N/A"},
      {"REDUCE(0,A1:A3,LAMBDA(a,c,a+ROW(c)))", "n:6"},
      {"REDUCE({1,2},{1,1},LAMBDA(a,v,a+v))", "[1x2: n:3, n:4]"},
      {"REDUCE(1,{1,2})", "e:#VALUE!"},
      {"SCAN(0,{1,2,3},LAMBDA(a,v,a+v))", "[1x3: n:1, n:3, n:6]"},
      {"SCAN(\"\",{\"a\";\"b\"},LAMBDA(a,v,a&v))", "[2x1: t:a, t:ab]"},
      {"BYROW({1,2;3,4},LAMBDA(r,SUM(r)))", "[2x1: n:3, n:7]"},
      {"BYCOL({1,2;3,4},LAMBDA(c,SUM(c)))", "[1x2: n:4, n:6]"},
      {"BYROW(A1:A3,LAMBDA(r,ROW(r)*100+ROWS(r)))", "[3x1: n:101, n:201, n:301]"},
      {"BYROW({1,2},LAMBDA(r,r))", "n:1"},  // the row reduced to its first value
      {"MAKEARRAY(2,3,LAMBDA(r,c,r*10+c))", "[2x3: n:11, n:12, n:13, n:21, n:22, n:23]"},
      {"MAKEARRAY(0,1,LAMBDA(r,c,1))", "e:#VALUE!"},
      {"MAKEARRAY(2.9,1,LAMBDA(r,c,r))", "[2x1: n:1, n:2]"},
      {"MAKEARRAY(1,1,LAMBDA(r,c,r+c))", "n:2"},
  };
  expect_cases(b, cases);
}

TEST(ArrayLambdaHelpers, BudgetsStopLoops) {
  Book b;
  // Each application costs its call cost; a large body over many elements
  // runs out of the cell budget and the loop ends with #NUM!.
  EvalContext ctx = b.context();
  ctx.shared().cell_budget = 1000;
  EXPECT_EQ(show(eval_array(parse("MAKEARRAY(100,100,LAMBDA(r,c,r+c+r+c+r+c+r+c))"), ctx)), "e:#NUM!");
  EXPECT_TRUE(ctx.limited());
  // A lambda that applies itself through MAP stops at the depth limit.
  EvalContext deep = b.context();
  EXPECT_EQ(show(eval_array(parse("LET(f,LAMBDA(x,MAP({1},f)),MAP({1},f))"), deep)), "e:#NUM!");
  EXPECT_EQ(deep.shared().lambda_depth, 0u);
  EXPECT_EQ(deep.scope_count(), 0u);
}

}  // namespace
}  // namespace vantreo::calc::evaltest
