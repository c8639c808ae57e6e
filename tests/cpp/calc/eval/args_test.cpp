/*
 * Checks how call arguments become numbers, both gathered into lists and read one at a time by
 * index. Each test fills a Book, takes an EvalContext from it and hands the parsed arguments of a
 * dummy call F(...) to the readers, so F itself is never evaluated. The context also carries the
 * cell budget and the count of unsupported hits, which some tests inspect afterwards.
 */
#include <gtest/gtest.h>

#include "calc/eval/coerce.hpp"
#include "calc/functions/args.hpp"
#include "fixture.hpp"

namespace vantreo::calc::evaltest {
namespace {

// The argument nodes of a call written as F(...).
struct Call {
  // The formula must parse to a call, since args() reads the root as Expr::Call.
  Expr expr;
  explicit Call(const char* formula) : expr(parse(formula)) {}
  CallArgs args() const { return expr.as<Expr::Call>().args; }
};

// Renders a list or an error as one string, so an empty list shows as "[]" and stays distinct from
// an error such as "#N/A".
std::string numbers(const std::expected<std::vector<double>, CellErrorKind>& r) {
  if (!r) return std::string(model::error_text(r.error()));
  std::string s;
  for (double d : *r) s += (s.empty() ? "" : ",") + number_to_text(d);
  return "[" + s + "]";
}

TEST(Collectors, RangedAndDirectValues) {
  Book b;
  b.set(0, "A1", num(1));
  b.set(0, "A2", txt("2"));
  b.set(0, "A3", boolean(true));
  b.set(0, "B1", num(2));
  b.set(0, "B2", txt("x"));
  b.set(0, "B3", boolean(true));
  b.set(0, "C2", err(CellErrorKind::NA));
  b.set(0, "D1", txt("5"));
  b.set(0, "E10", num(1));
  EvalContext ctx = b.context();
  // A1:A3 holds 1, the text "2" and TRUE. Read through the reference, the first two collectors
  // keep only 1, while the third counts text as 0 and TRUE as 1, giving [1,0,1]. Written directly,
  // the same three values convert to [1,2,1].
  const struct {
    const char* call;
    const char* numbers;
    const char* sample;
    const char* a;
  } cases[] = {
      {"F(A1:A3)", "[1]", "[1]", "[1,0,1]"},
      {"F(1,\"2\",TRUE)", "[1,2,1]", "[1,2,1]", "[1,2,1]"},
      {"F(C1:C3)", "#N/A", "#N/A", "#N/A"},
      {"F(\"x\")", "#VALUE!", "#VALUE!", "#VALUE!"},
      {"F(B1:B4)", "[2]", "[2]", "[2,0,1]"},
      {"F(D1)", "[]", "[]", "[0]"},
      {"F(D1+0)", "[5]", "[5]", "[5]"},
      {"F(A1:A3*2)", "[2,4,2]", "[2,4,2]", "[2,4,2]"},
      {"F({1,\"3\"})", "[1]", "[1]", "[1,0]"},
      {"F(Z1,A1)", "[1]", "[1]", "[1]"},
      {"F(#N/A,NOSUCH())", "#N/A", "#N/A", "#N/A"},
  };
  for (const auto& c : cases) {
    Call call(c.call);
    EXPECT_EQ(numbers(collect_numbers(call.args(), ctx)), c.numbers) << c.call;
    EXPECT_EQ(numbers(collect_sample_numbers(call.args(), ctx)), c.sample) << c.call;
    EXPECT_EQ(numbers(collect_numbers_a(call.args(), ctx)), c.a) << c.call;
  }
  // One context serves all the cases, so this zero covers the whole table.
  EXPECT_EQ(ctx.unsupported_hits(), 0u);  // nothing after the first error ran
}

TEST(Collectors, WholeColumnsReadOnlyTheUsedRows) {
  Book b;
  b.set(0, "A10", num(4));
  EvalContext ctx = b.context();
  Call call("F(A:A)");
  EXPECT_EQ(numbers(collect_numbers(call.args(), ctx)), "[4]");
  // The charge runs from row 1 to the last used row, 10, although a single cell holds a value.
  EXPECT_EQ(kFormulaCellBudget - ctx.cell_budget(), 10u);
  Book empty;
  EvalContext ectx = empty.context();
  EXPECT_EQ(numbers(collect_numbers(call.args(), ectx)), "[]");
  EXPECT_EQ(kFormulaCellBudget - ectx.cell_budget(), 1u);
}

TEST(ArgReaders, NumberAndTruncatedNumber) {
  Book b;
  b.set(0, "A1", txt("abc"));
  EvalContext ctx = b.context();
  Call call("F(\"1,5\",\" 2.5 \",Z1,TRUE,2.9,A1,{\"7.8\",1},#DIV/0!)");
  auto args = call.args();
  EXPECT_EQ(arg_number(args, ctx, 0).error(), CellErrorKind::Value);
  EXPECT_EQ(arg_number(args, ctx, 1).value(), 2.5);
  EXPECT_EQ(arg_number(args, ctx, 2).value(), 0.0);
  EXPECT_EQ(arg_number(args, ctx, 3).value(), 1.0);
  // This reader drops the fraction, 2.9 to 2, where arg_number kept 2.5 whole.
  EXPECT_EQ(arg_number_or_array(args, ctx, 4).value(), 2.0);
  EXPECT_EQ(arg_number_or_array(args, ctx, 5).error(), CellErrorKind::Value);  // a reference keeps its error
  EXPECT_EQ(arg_number_or_array(args, ctx, 6).value(), 7.0);  // first element of the array
  EXPECT_EQ(arg_number_or_array(args, ctx, 7).error(), CellErrorKind::Div0);
}

}  // namespace
}  // namespace vantreo::calc::evaltest
