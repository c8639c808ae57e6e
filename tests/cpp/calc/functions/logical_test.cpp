/*
 * Checks the logical and information functions through formulas evaluated in a Book. The branching
 * functions evaluate only the arguments they need, while AND and OR read all of theirs even once
 * the answer is settled. The last test watches the counters in the evaluation context, to see
 * which functions take back the hits of an error they absorb.
 */
#include <gtest/gtest.h>

#include <string>

#include "../eval/fixture.hpp"

namespace vantreo::calc::evaltest {
namespace {

// An error in a branch not taken must not surface. IFS and SWITCH test their pairs in order and
// stop at the first match, so 1/0 counts before the match and is ignored after it. Argument counts
// are checked regardless: IFS with an unpaired condition is #VALUE! although an earlier condition
// could be tested. A1 stays blank and reads as false or 0.
TEST(LogicalFunctions, Branches) {
  Book b;
  b.set(0, "A2", txt("x"));
  expect_all(b, {
      {"IF(1/0>1,1,2)", "e:#DIV/0!"},
      {"IF(TRUE,1,1/0)", "n:1"},
      {"IF(FALSE,1/0,2)", "n:2"},
      {"IF(FALSE,1)", "b:FALSE"},
      {R"(IF("yes",1,2))", "e:#VALUE!"},
      {R"(IF("true",1,2))", "n:1"},
      {"IF(A1,1,2)", "n:2"},
      {"IF(TRUE)", "e:#VALUE!"},
      {"IF(TRUE,1,2,3)", "e:#VALUE!"},
      {"IFERROR(1/0,5)", "n:5"},
      {"IFERROR(1/0,1/0)", "e:#DIV/0!"},
      {"IFERROR(3,1/0)", "n:3"},
      {"IFNA(1/0,5)", "e:#DIV/0!"},
      {"IFNA(NA(),5)", "n:5"},
      {"IFNA(3,NA())", "n:3"},
      {"IFS(FALSE,1)", "e:#N/A"},
      {"IFS(FALSE,1,TRUE,2)", "n:2"},
      {"IFS(1/0,1,TRUE,2)", "e:#DIV/0!"},
      {"IFS(TRUE,1,1/0,2)", "n:1"},
      {"IFS(FALSE,1,TRUE)", "e:#VALUE!"},
      {"SWITCH(2,1,10,2,20)", "n:20"},
      {"SWITCH(3,1,10,2,20)", "e:#N/A"},
      {"SWITCH(3,1,10,2,20,0)", "n:0"},
      {"SWITCH(1,1/0,10,1,20)", "e:#DIV/0!"},
      {"SWITCH(1,1,10,1/0,20)", "n:10"},
      {R"(SWITCH("Abc","aBC",1,2))", "n:1"},
      {"SWITCH(1/0,1,10)", "e:#DIV/0!"},
      {"SWITCH(1,2)", "e:#VALUE!"},
      {"SWITCH(A1,0,1,2)", "n:1"},  // Empty equals 0
  });
}

// Text that is no logical value is skipped, but if nothing else remains the result is #VALUE!. An
// error wins even after a deciding value, as in AND(FALSE,1/0). XOR is true for an odd number of
// true values: B1:C1 and B5 hold 1, 0 and FALSE, so one.
TEST(LogicalFunctions, AndOrXorNot) {
  Book b;
  b.set(0, "A1", txt("a"));
  b.set(0, "A2", txt("b"));
  b.set(0, "B1", num(1));
  b.set(0, "B5", boolean(false));
  b.set(0, "C1", num(0));
  b.set(0, "C2", err(CellErrorKind::Ref));
  expect_all(b, {
      {"AND()", "e:#VALUE!"},
      {"AND(A1:A2)", "e:#VALUE!"},
      {"AND(TRUE,A1)", "b:TRUE"},
      {R"(AND(TRUE,"x"))", "b:TRUE"},
      {R"(AND("x"))", "e:#VALUE!"},
      {"OR(0,0)", "b:FALSE"},
      {"OR(0,2)", "b:TRUE"},
      {"XOR(TRUE,TRUE,TRUE)", "b:TRUE"},
      {"XOR(TRUE,TRUE)", "b:FALSE"},
      {"AND(FALSE,1/0)", "e:#DIV/0!"},
      {"OR(TRUE,C1:C2)", "e:#REF!"},
      {"AND(B:B)", "b:FALSE"},
      {"OR(B:B)", "b:TRUE"},
      {"XOR(B1:C1,B5)", "b:TRUE"},
      {"NOT(A9)", "b:TRUE"},
      {R"(NOT("FALSE"))", "b:TRUE"},
      {R"(NOT("x"))", "e:#VALUE!"},
      {"NOT(1/0)", "e:#DIV/0!"},
      {"NOT()", "e:#VALUE!"},
  });
  // A whole column is read only down to the used rows.
  EvalContext ctx = b.context();
  // Column B is filled only down to row 5, so a charge of at most 10 cells shows that the empty
  // rest of the column was not walked.
  std::uint64_t before = ctx.cell_budget();
  EXPECT_EQ(show(b.eval("AND(B:B)", ctx)), "b:FALSE");
  EXPECT_LE(before - ctx.cell_budget(), 10u);
}

// A2 holds an empty string, which is text and not blank, unlike the unset A1. The parity functions
// cut towards zero first, so -3.5 is taken as -3 and is odd, where rounding down would give -4. N
// does not convert text, so "5" gives 0.
TEST(InformationFunctions, KindsAndParity) {
  Book b;
  b.set(0, "A2", txt(""));
  expect_all(b, {
      {"ISBLANK(A1)", "b:TRUE"},
      {"ISBLANK(A2)", "b:FALSE"},
      {R"(ISNUMBER("1"))", "b:FALSE"},
      {"ISNUMBER(1)", "b:TRUE"},
      {"ISTEXT(A2)", "b:TRUE"},
      {"ISLOGICAL(FALSE)", "b:TRUE"},
      {"ISLOGICAL(0)", "b:FALSE"},
      {"ISERR(NA())", "b:FALSE"},
      {"ISERR(1/0)", "b:TRUE"},
      {"ISNA(NA())", "b:TRUE"},
      {"ISERROR(1/0)", "b:TRUE"},
      {"ISERROR(1)", "b:FALSE"},
      {"ISBLANK(,)", "e:#VALUE!"},
      {"ISNUMBER(1,2)", "e:#VALUE!"},
      {"ISEVEN(2.9)", "b:TRUE"},
      {"ISODD(-3.5)", "b:TRUE"},
      {"ISEVEN(A1)", "b:TRUE"},
      {"ISODD(TRUE)", "b:TRUE"},
      {R"(ISEVEN("4"))", "b:TRUE"},
      {R"(ISEVEN("x"))", "e:#VALUE!"},
      {"ISEVEN(NA())", "e:#N/A"},
      {"ISODD(1E300)", "b:TRUE"},
      {"ISEVEN(-1E300)", "b:TRUE"},
      {"N(\"5\")", "n:0"},
      {"N(TRUE)", "n:1"},
      {"N(2.5)", "n:2.5"},
      {"N(A1)", "n:0"},
      {"N(1/0)", "e:#DIV/0!"},
      {"TRUE(1)", "e:#VALUE!"},
      {"NA(1)", "e:#VALUE!"},
  });
}

TEST(LogicalFunctions, AbsorbedErrorsRestoreCounters) {
  Book b;
  {
    EvalContext ctx = b.context();
    // The unknown function records an unsupported hit, and IFERROR takes it back when it replaces
    // the error.
    EXPECT_EQ(show(b.eval("IFERROR(NOSUCHFUNCTION(1),7)", ctx)), "n:7");
    EXPECT_EQ(ctx.unsupported_hits(), 0u);
  }
  {
    // An exhausted text budget: the second value, the hit taken back, but
    // the formula stays marked as limited.
    EvalContext ctx = b.context();
    // REPT needs 10 characters here, so a text budget of 4 makes it fail.
    ctx.shared().text_budget = 4;
    EXPECT_EQ(show(b.eval(R"(IFERROR(REPT("ab",5),7))", ctx)), "n:7");
    EXPECT_EQ(ctx.limit_hits(), 0u);
    EXPECT_TRUE(ctx.limited());
  }
  {
    EvalContext ctx = b.context();
    ctx.shared().text_budget = 4;
    // ISERROR also takes back the limit hit of the error it turned into TRUE.
    EXPECT_EQ(show(b.eval(R"(ISERROR(REPT("ab",5)))", ctx)), "b:TRUE");
    EXPECT_EQ(ctx.limit_hits(), 0u);
    EXPECT_TRUE(ctx.limited());
  }
  {
    // IS functions leave unsupported hits alone; IFNA restores nothing.
    EvalContext ctx = b.context();
    EXPECT_EQ(show(b.eval("ISERROR(NOSUCHFUNCTION(1))", ctx)), "b:TRUE");
    EXPECT_EQ(ctx.unsupported_hits(), 1u);
    // The same context goes on, now with a small text budget, so this hit is counted apart from
    // the unsupported one.
    ctx.shared().text_budget = 4;
    // The failure is #NUM!, not #N/A, so IFNA passes it through and the limit hit stays.
    EXPECT_EQ(show(b.eval(R"(IFNA(REPT("ab",5),7))", ctx)), "e:#NUM!");
    EXPECT_EQ(ctx.limit_hits(), 1u);
  }
  {
    // A successful first value leaves the counters as they are.
    EvalContext ctx = b.context();
    ctx.shared().text_budget = 4;
    // ISNUMBER turns the failure into FALSE and has already taken back the hit, so IFERROR sees an
    // ordinary value and returns it.
    EXPECT_EQ(show(b.eval(R"(IFERROR(ISNUMBER(REPT("ab",5)),7))", ctx)), "b:FALSE");
    EXPECT_EQ(ctx.limit_hits(), 0u);
  }
}

}  // namespace
}  // namespace vantreo::calc::evaltest
