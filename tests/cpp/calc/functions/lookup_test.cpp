#include <gtest/gtest.h>

#include <string>

#include "../eval/fixture.hpp"
#include "calc/eval/context.hpp"

namespace vantreo::calc::evaltest {
namespace {

// Sets a column of numbers starting at `top` (A1 text of the first cell).
void column(Book& b, char col, std::initializer_list<CellValue> values, int first_row = 1) {
  int row = first_row;
  for (const CellValue& v : values) b.set(0, std::string(1, col) + std::to_string(row++), v);
}

TEST(VLookup, ApproximateExactAndBounds) {
  Book b;
  column(b, 'A', {num(1), num(2), num(3), num(4)});
  column(b, 'B', {txt("b1"), txt("b2"), txt("b3"), txt("b4")});
  column(b, 'C', {txt("ABC"), txt("x"), num(2), boolean(true)});
  expect_all(b, {
                      {"VLOOKUP(2.5,A1:B4,2)", "t:b2"},
                      {"VLOOKUP(4,A1:B4,2,TRUE)", "t:b4"},
                      {"VLOOKUP(99,A1:B4,2)", "t:b4"},
                      {"VLOOKUP(0,A1:B4,2)", "e:#N/A"},
                      {"VLOOKUP(2,A1:B4,3)", "e:#REF!"},
                      {"VLOOKUP(2,A1:B4,0)", "e:#VALUE!"},
                      {"VLOOKUP(2,A1:B4,1.9)", "n:2"},
                      {"VLOOKUP(2.5,A1:B4,2,FALSE)", "e:#N/A"},
                      {"VLOOKUP(3,A1:B4,2,0)", "t:b3"},
                      {"VLOOKUP(3,A1:B4,2,)", "t:b3"},  // an omitted range_lookup reads as 0
                      {"VLOOKUP(\"abc\",C1:C4,1,FALSE)", "t:ABC"},
                      {"VLOOKUP(TRUE,C1:D4,2,FALSE)", "empty"},
                      {"VLOOKUP(1/0,A1:B4,2)", "e:#DIV/0!"},
                      {"VLOOKUP(1,1,1)", "e:#VALUE!"},
                      {"VLOOKUP(1,A1:B4)", "e:#VALUE!"},
                      {"VLOOKUP(1,#REF!,2)", "e:#REF!"},
                  });
}

TEST(VLookup, WholeColumnReadsOnlyTheUsedRows) {
  Book b;
  for (int r = 1; r <= 10; ++r) {
    b.set(0, "A" + std::to_string(r), num(r * 10));
    b.set(0, "B" + std::to_string(r), num(r));
  }
  EvalContext ctx = b.context();
  EXPECT_EQ(show(b.eval("VLOOKUP(70,A:B,2,FALSE)", ctx)), "n:7");
  EXPECT_LE(kFormulaCellBudget - ctx.cell_budget(), 11u);
  EvalContext miss = b.context();
  EXPECT_EQ(show(b.eval("VLOOKUP(75,A:B,2,FALSE)", miss)), "e:#N/A");
  EXPECT_LE(kFormulaCellBudget - miss.cell_budget(), 10u);
  // The bound uses the untrimmed table; the approximate search halves.
  EXPECT_EQ(show(b.eval("VLOOKUP(75,A:B,2)")), "n:7");
  EXPECT_EQ(show(b.eval("VLOOKUP(75,A:B,3)")), "e:#REF!");
}

TEST(VLookup, FailedReadsAreTheResult) {
  Book b;
  column(b, 'A', {num(1), txt(std::string(32768, 'x')), num(3)});
  column(b, 'B', {num(10), num(20), num(30)});
  EXPECT_EQ(show(b.eval("VLOOKUP(3,A1:B3,2,FALSE)")), "e:#VALUE!");
  EXPECT_EQ(show(b.eval("VLOOKUP(1,A1:B3,2,FALSE)")), "n:10");
  // Out of cell budget: #NUM!, and the formula is marked limited.
  for (const char* f : {"VLOOKUP(3,B1:B3,1,FALSE)", "MATCH(30,B1:B3,0)", "XMATCH(30,B1:B3)",
                        "XLOOKUP(30,B1:B3,A1:A3)"}) {
    EvalContext ctx = b.context();
    ctx.shared().cell_budget = 2;
    EXPECT_EQ(show(b.eval(f, ctx)), "e:#NUM!") << f;
    EXPECT_TRUE(ctx.limited()) << f;
  }
}

TEST(HLookup, SearchesTheFirstRow) {
  Book b;
  b.set(0, "A1", num(1));
  b.set(0, "B1", num(2));
  b.set(0, "C1", num(3));
  b.set(0, "D1", num(4));
  b.set(0, "C2", txt("c2"));
  expect_all(b, {
                      {"HLOOKUP(3,A1:D2,2)", "t:c2"},
                      {"HLOOKUP(3.5,A1:D2,2)", "t:c2"},
                      {"HLOOKUP(3,A1:D2,2,FALSE)", "t:c2"},
                      {"HLOOKUP(3,A1:D2,3)", "e:#REF!"},
                      {"HLOOKUP(0,A1:D2,1)", "e:#N/A"},
                      {"HLOOKUP(3,1:2,2,FALSE)", "t:c2"},
                  });
}

TEST(Match, ExactAscendingDescending) {
  Book b;
  column(b, 'A', {num(1), num(5), num(9)});
  column(b, 'B', {num(7), num(8), num(9)});
  column(b, 'C', {num(9), num(5), num(1)});
  b.set(0, "D1", num(1));
  b.set(0, "E1", num(2));
  b.set(0, "D2", num(3));
  b.set(0, "E2", num(4));
  expect_all(b, {
                      {"MATCH(5,A1:A3)", "n:2"},
                      {"MATCH(6,A1:A3)", "n:2"},
                      {"MATCH(100,A1:A3)", "n:3"},
                      {"MATCH(5,B1:B3)", "e:#N/A"},
                      {"MATCH(5,C1:C3,-1)", "n:2"},
                      // A positive match type is 1, a negative one -1.
                      {"MATCH(2,C1:C3,3)", "e:#N/A"},
                      {"MATCH(6,A1:A3,3)", "n:2"},
                      {"MATCH(2,C1:C3,-3)", "n:2"},
                      {"MATCH(10,C1:C3,-1)", "e:#N/A"},
                      {"MATCH(9,C1:C3,0)", "n:1"},
                      {"MATCH(5,C1:C3,0.9)", "n:2"},
                      {"MATCH(4,D1:E2,0)", "n:4"},
                      {"MATCH(2,{1,2,3},0)", "n:2"},
                      {"MATCH(2,{1;2;3})", "n:2"},
                      {"MATCH(7,7,0)", "n:1"},
                      {"MATCH(7,1/0,0)", "e:#DIV/0!"},
                      {"MATCH(\"x\",A1:A3,0)", "e:#N/A"},
                      {"MATCH(1,A1:A3,\"x\")", "e:#VALUE!"},
                      {"MATCH(1)", "e:#VALUE!"},
                      {"MATCH(5,A:A,0)", "n:2"},
                  });
}

TEST(XMatch, ModesAndDirections) {
  Book b;
  column(b, 'A', {num(1), num(5), num(3), num(5)});
  expect_all(b, {
                      {"XMATCH(4,A1:A4,-1)", "n:3"},
                      {"XMATCH(4,A1:A4,1)", "n:2"},
                      {"XMATCH(5,A1:A4)", "n:2"},
                      {"XMATCH(5,A1:A4,0,-1)", "n:4"},
                      {"XMATCH(5,A1:A4,0,2)", "n:2"},
                      {"XMATCH(5,A1:A4,0,-2)", "n:4"},
                      {"XMATCH(5,A1:A4,,-1)", "n:4"},
                      {"XMATCH(6,A1:A4,1)", "e:#N/A"},
                      {"XMATCH(0,A1:A4,-1)", "e:#N/A"},
                      {"XMATCH(5,A1:A4,2)", "n:2"},
                      {"XMATCH(5,A1:A4,0,0)", "e:#VALUE!"},
                      {"XMATCH(5,{5},0)", "n:1"},
                      {"XMATCH(5,A:A)", "n:2"},
                  });
}

TEST(XLookup, ExactMatchAndIfNotFound) {
  Book b;
  column(b, 'A', {num(1), num(5), num(3)});
  column(b, 'B', {txt("b1"), txt("b2"), txt("b3")});
  expect_all(b, {
                      {"XLOOKUP(5,A1:A3,B1:B3)", "t:b2"},
                      {"XLOOKUP(7,A1:A3,B1:B3)", "e:#N/A"},
                      {"XLOOKUP(7,A1:A3,B1:B3,0)", "n:0"},
                      {"XLOOKUP(7,A1:A3,B1:B3,\"none\")", "t:none"},
                      {"XLOOKUP(5,A1:A3,B1:B3,1/0)", "t:b2"},  // if_not_found is not evaluated
                      {"XLOOKUP(1,A1:A3,B1:B4)", "e:#VALUE!"},
                      {"XLOOKUP(1,A1:A3,5)", "e:#VALUE!"},
                      {"XLOOKUP(1/0,A1:A3,B1:B3)", "e:#DIV/0!"},
                  });
}

TEST(XLookup, OmittedIfNotFoundIsNotAvailable) {
  // An omitted if_not_found used to answer Empty (stored as 0).
  Book b;
  column(b, 'A', {num(1), num(5), num(3)});
  column(b, 'B', {txt("b1"), txt("b2"), txt("b3")});
  expect_all(b, {
                      {"XLOOKUP(7,A1:A3,B1:B3,)", "e:#N/A"},
                      {"XLOOKUP(7,A1:A3,B1:B3,,0,1)", "e:#N/A"},
                      {"XLOOKUP(7,A1:A3,B1:B3,\"\")", "t:"},
                  });
}

TEST(XLookup, MatchAndSearchModesAreHonoured) {
  // They used to be accepted and never read: the scalar form always did an
  // exact match from the first cell.
  Book b;
  column(b, 'A', {num(1), num(5), num(3), num(2), num(5)});
  column(b, 'B', {txt("b1"), txt("b2"), txt("b3"), txt("b4"), txt("b5")});
  expect_all(b, {
                      {"XLOOKUP(4,A1:A5,B1:B5,,-1)", "t:b3"},
                      {"XLOOKUP(4,A1:A5,B1:B5,,1)", "t:b2"},
                      {"XLOOKUP(4,A1:A5,B1:B5,,1,-1)", "t:b5"},
                      {"XLOOKUP(5,A1:A5,B1:B5,,0,-1)", "t:b5"},
                      {"XLOOKUP(5,A1:A5,B1:B5,,0,2)", "t:b2"},
                      {"XLOOKUP(5,A1:A5,B1:B5,,0,-2)", "t:b5"},
                      {"XLOOKUP(4,A1:A5,B1:B5)", "e:#N/A"},
                      {"XLOOKUP(9,A1:A5,B1:B5,\"none\",1)", "t:none"},
                      {"XLOOKUP(0,A1:A5,B1:B5,,-1)", "e:#N/A"},
                      {"XLOOKUP(5,A1:A5,B1:B5,,2)", "t:b2"},
                      {"XLOOKUP(5,A1:A5,B1:B5,,0,0)", "e:#VALUE!"},
                      {"XLOOKUP(5,A1:A5,B1:B5,,0,\"x\")", "e:#VALUE!"},
                      {"XLOOKUP(5,A1:A5,B1:B5,,1/0)", "e:#DIV/0!"},
                  });
}

TEST(XLookup, ReturnArrayOfAnotherShapeIsReadByPosition) {
  // A column against a row of the same length: the match's position along
  // the lookup cells picks the answer, never a cell outside the row.
  Book b;
  column(b, 'A', {num(1), num(5), num(3)});
  b.set(0, "D1", txt("d1"));
  b.set(0, "E1", txt("e1"));
  b.set(0, "F1", txt("f1"));
  b.set(0, "D2", txt("outside"));
  b.set(0, "D3", txt("outside"));
  expect_all(b, {
                      {"XLOOKUP(5,A1:A3,D1:F1)", "t:e1"},
                      {"XLOOKUP(3,A1:A3,D1:F1)", "t:f1"},
                      {"XLOOKUP(\"e1\",D1:F1,A1:A3)", "n:5"},
                      {"XLOOKUP(\"f1\",D1:F1,A1:A3)", "n:3"},
                  });
}

TEST(Lookup, VectorAndArrayForms) {
  Book b;
  column(b, 'A', {num(1), num(2), num(4), num(3)});
  column(b, 'B', {txt("b1"), txt("b2"), txt("b3"), txt("b4")});
  b.set(0, "D1", num(1));
  b.set(0, "E1", num(2));
  b.set(0, "F1", num(3));
  b.set(0, "D2", txt("x"));
  b.set(0, "E2", txt("y"));
  b.set(0, "F2", txt("z"));
  column(b, 'H', {num(1), txt("apple"), num(5), txt("cherry")});
  column(b, 'I', {txt("i1"), txt("i2"), txt("i3"), txt("i4")});
  expect_all(b, {
                      {"LOOKUP(3,A1:A4,B1:B4)", "t:b4"},
                      {"LOOKUP(2.5,A1:A4,B1:B4)", "t:b2"},
                      {"LOOKUP(0,A1:A4,B1:B4)", "e:#N/A"},
                      {"LOOKUP(3,D1:F2)", "t:z"},
                      {"LOOKUP(2,A1:B4)", "t:b2"},
                      {"LOOKUP(\"banana\",H1:H4,I1:I4)", "t:i2"},
                      {"LOOKUP(\"zebra\",H1:H4,I1:I4)", "t:i4"},
                      {"LOOKUP(9,H1:H4,I1:I4)", "t:i3"},
                      {"LOOKUP(3,A1:A4,B1:B2)", "e:#N/A"},
                      {"LOOKUP(3,A1:A4,D1:F1)", "e:#N/A"},
                      {"LOOKUP(2,A1:A4,D1:F1)", "n:2"},
                      {"LOOKUP(1,1/0)", "e:#N/A"},
                      {"LOOKUP(2,{1,2,3},{\"a\",\"b\",\"c\"})", "t:b"},
                      {"LOOKUP(1/0,A1:A4)", "e:#DIV/0!"},
                  });
}

}  // namespace
}  // namespace vantreo::calc::evaltest

namespace vantreo::calc::evaltest {
namespace {

// The store walk behind the model's own read table must give what one
// read per cell through any other table gives: the same values, the same
// cells charged and the same budget failures.
TEST(Lookup, StoreWalkMatchesCellReads) {
  Book b;
  column(b, 'A', {num(3), txt("abc"), num(7), boolean(true), num(9)});
  b.set(0, "A7", num(0));
  b.set(0, "B3", num(30));
  b.set(0, "C1", num(1));
  b.set(0, "D1", num(5));
  b.set(0, "A9", txt(std::string(32768, 'x')));
  b.set(0, "A10", num(11));
  static const model::WorkbookAccessOps relay = model::model_access_ops();
  const char* formulas[] = {
      "VLOOKUP(7,A1:B10,2,FALSE)",  "VLOOKUP(0,A1:B10,1,FALSE)",  "VLOOKUP(\"ABC\",A1:B10,1,FALSE)",
      "VLOOKUP(11,A1:B10,1,FALSE)", "VLOOKUP(12,A1:B8,1,FALSE)",  "VLOOKUP(12,A:B,1,FALSE)",
      "HLOOKUP(5,A1:E1,1,FALSE)",   "HLOOKUP(0,A1:E1,1,FALSE)",   "MATCH(9,A1:A8,0)",
      "MATCH(8,A1:A8,1)",           "MATCH(8,A1:A10,0)",          "MATCH(TRUE,A:A,0)",
      "MATCH(4,A1:E2,-1)",          "MATCH(0,C1:E1,0)",
  };
  for (const char* f : formulas) {
    for (std::uint64_t cells : {0, 1, 2, 3, 5, 8, 9, 10, 100}) {
      EvalBudget fast_budget{cells, 1u << 20}, slow_budget{cells, 1u << 20};
      EvalContext fast = b.context();
      fast.run_budget = &fast_budget;
      EvalContext slow = b.context();
      slow.workbook = model::WorkbookAccess{&relay, &b.wb};
      slow.run_budget = &slow_budget;
      EXPECT_EQ(show(b.eval(f, fast)), show(b.eval(f, slow))) << f << " " << cells;
      EXPECT_EQ(fast_budget.cells, slow_budget.cells) << f << " " << cells;
      EXPECT_EQ(fast.cell_budget(), slow.cell_budget()) << f << " " << cells;
      EXPECT_EQ(fast.limit_hits(), slow.limit_hits()) << f << " " << cells;
    }
  }
}

}  // namespace
}  // namespace vantreo::calc::evaltest
