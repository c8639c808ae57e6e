#include <gtest/gtest.h>

#include "calc/eval/eval_array.hpp"
#include "fn_cases.hpp"

namespace vantreo::calc::evaltest {
namespace {

TEST(ArrayFilter, DirectionsAndEmptyResults) {
  Book b;
  const FnCase cases[] = {
      {"FILTER({1,2,3;4,5,6},{TRUE;FALSE})", "[1x3: n:1, n:2, n:3]"},
      {"FILTER({1,2,3},{TRUE,FALSE,TRUE})", "[1x2: n:1, n:3]"},
      {"FILTER({1,2;3,4},{TRUE,FALSE;TRUE,FALSE})", "e:#VALUE!"},
      {"FILTER({1,2;3,4},{1,0,1})", "e:#VALUE!"},
      {"FILTER({1;2;3},{1;\"true\";0})", "[2x1: n:1, n:2]"},
      {"FILTER({1;2},{0;0})", "e:#CALC!"},
      {"FILTER({1;2},{0;0},-1)", "n:-1"},
      {"FILTER({1;2},{0;0},{7,8})", "n:7"},
      {"FILTER({1;2},{0;0},)", "e:#CALC!"},
      {"FILTER({1;2},{0;0},1/0)", "e:#DIV/0!"},
      {"FILTER({1;2},{1;\"x\"})", "e:#VALUE!"},
      {"FILTER({1;2},{1;#N/A})", "e:#N/A"},
      {"FILTER({1;2})", "e:#VALUE!"},
  };
  expect_cases(b, cases);
}

TEST(ArraySort, OrdersAreStableWithEmptiesLast) {
  Book b;
  b.set(0, "A1", num(2));
  b.set(0, "A3", num(1));
  b.set(0, "B1", txt("b"));
  b.set(0, "B2", txt("A"));
  b.set(0, "B3", txt("a"));
  b.set(0, "C1", num(1));
  b.set(0, "C2", txt("t"));
  b.set(0, "C3", boolean(true));
  b.set(0, "C4", err(CellErrorKind::NA));
  const FnCase cases[] = {
      {"SORT({3;1;2})", "[3x1: n:1, n:2, n:3]"},
      {"SORT({3;1;2},1,-1)", "[3x1: n:3, n:2, n:1]"},
      {"SORT({3;1;2},1,0)", "[3x1: n:1, n:2, n:3]"},
      {"SORT({2,20;1,10;2,5},2)", "[3x2: n:2, n:5, n:1, n:10, n:2, n:20]"},
      {"SORT({1,2},3)", "e:#VALUE!"},
      {"SORT({1,2},0)", "e:#VALUE!"},
      {"SORT({3,1,2},1,1,TRUE)", "[1x3: n:1, n:2, n:3]"},
      {"SORT({3,1;2,0},2,1,TRUE)", "[2x2: n:1, n:3, n:0, n:2]"},
      {"SORT(A1:A3)", "[3x1: n:1, n:2, empty]"},  // the empty key last
      {"SORT(A1:A3,1,-1)", "[3x1: n:2, n:1, empty]"},
      {"SORT(B1:B3)", "[3x1: t:A, t:a, t:b]"},
      {"SORT(B1:B3,,-1)", "[3x1: t:b, t:A, t:a]"},
      {"SORT(C1:C4)", "[4x1: n:1, t:t, b:TRUE, e:#N/A]"},
      {"SORT(C1:C4,1,-1)", "[4x1: e:#N/A, b:TRUE, t:t, n:1]"},
      {"SORT(1/0)", "e:#DIV/0!"},
      {"SORTBY({10;20;30},{2;1;2},1,{1;5;9},-1)", "[3x1: n:20, n:30, n:10]"},
      {"SORTBY({\"a\",1;\"b\",2;\"c\",3},{2;1;2})", "[3x2: t:b, n:2, t:a, n:1, t:c, n:3]"},
      {"SORTBY({1;2},{1,2})", "e:#VALUE!"},
      {"SORTBY({1;2;3},{1;2})", "e:#VALUE!"},
      {"SORTBY({1;2;3},{\"\";\"b\";\"a\"},-1)", "[3x1: n:2, n:3, n:1]"},
      {"SORTBY({1})", "e:#VALUE!"},
  };
  expect_cases(b, cases);
}

TEST(ArraySort, SortCostIsCharged) {
  Book b;
  EvalContext ctx = b.context();
  std::uint64_t before = ctx.cell_budget();
  // 64 rows: the SEQUENCE (64), the result (64), and 64 × 7 / 16 = 28.
  EXPECT_EQ(show(eval_array(parse("ROWS(SORT(SEQUENCE(64)))"), ctx)), "n:64");
  EXPECT_EQ(before - ctx.cell_budget(), 64u + 64u + 28u);
  before = ctx.cell_budget();
  // SORTBY with two keys: array 64, keys 64 + 64, result 64, 2 × 64 × 7 / 16 = 56.
  EXPECT_EQ(show(eval_array(parse("ROWS(SORTBY(SEQUENCE(64),SEQUENCE(64),1,SEQUENCE(64)))"), ctx)), "n:64");
  EXPECT_EQ(before - ctx.cell_budget(), 64u * 4 + 56u);
}

TEST(ArrayUnique, LineKeysAndCounts) {
  Book b;
  b.set(0, "A2", num(0));
  const FnCase cases[] = {
      {"UNIQUE({1;1;2})", "[2x1: n:1, n:2]"},
      {"UNIQUE({1;1;2},FALSE,TRUE)", "n:2"},
      {"UNIQUE({1;1},FALSE,TRUE)", "e:#N/A"},
      {"UNIQUE({\"a\";\"A\"})", "t:a"},
      {"UNIQUE({1,1;1,1},TRUE)", "[2x1: n:1, n:1]"},
      {"UNIQUE({1,2;1,2;1,3})", "[2x2: n:1, n:2, n:1, n:3]"},
      {"UNIQUE(A1:A2)", "empty"},  // an empty cell and 0 are duplicates
      {"UNIQUE({1;\"1\";TRUE;#N/A;#N/A})", "[4x1: n:1, t:1, b:TRUE, e:#N/A]"},
      {"UNIQUE({1,2;3,4;1,2},,TRUE)", "[1x2: n:3, n:4]"},
      {"UNIQUE({3;1;3;2;1})", "[3x1: n:3, n:1, n:2]"},
      {"UNIQUE({1;2},\"x\")", "e:#VALUE!"},
  };
  expect_cases(b, cases);
}

}  // namespace
}  // namespace vantreo::calc::evaltest
