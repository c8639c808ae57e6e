/*
 * Checks parse_formula() by printing the resulting tree with expr_debug() and comparing it with
 * the expected text. Rejected formulas are checked for position and message, including the case
 * where lexer and parser would both complain. Further tests measure the limits on array size and
 * nesting, with inputs kept under the token cap where the nesting limit is the subject. The last
 * test works on the tree itself, to show that a copied Expr shares no nodes with its source.
 */
#include <gtest/gtest.h>

#include <string>

#include "calc/catalog/catalog.hpp"
#include "calc/syntax/parser.hpp"

using namespace vantreo;
using namespace vantreo::calc;

namespace {

// A parse error is returned as text, so it appears in the comparison as a mismatch and the
// remaining rows still run.
std::string tree(std::string_view text) {
  auto r = parse_formula(text);
  if (!r) return "ERR " + r.error().display();
  return expr_debug(*r);
}

struct TreeCase {
  const char* text;
  const char* tree;
};

// The trees fix the grammar's less obvious choices. Powers group from the left, so "2^3^2" is
// (2^3)^2 = 64 and not 512. A sign binds tighter than "^", so "-2^2" is 4, but looser than "%". An
// omitted argument becomes Value(Empty), while "F()" has no arguments at all. The number after "#"
// is the function id, and 255 appears for names such as FOO that the catalog doesn't know. An
// Array starts with its column count.
TEST(Parser, TreesTable) {
  const TreeCase cases[] = {
      // precedence and associativity
      {"1+2*3", "Infix(Add, Number(1), Infix(Mul, Number(2), Number(3)))"},
      {"(1+2)*3", "Infix(Mul, Infix(Add, Number(1), Number(2)), Number(3))"},
      {"1-2-3", "Infix(Sub, Infix(Sub, Number(1), Number(2)), Number(3))"},
      {"2^3^2", "Infix(Pow, Infix(Pow, Number(2), Number(3)), Number(2))"},
      {"-2^2", "Infix(Pow, Prefix(Minus, Number(2)), Number(2))"},
      {"2*-3", "Infix(Mul, Number(2), Prefix(Minus, Number(3)))"},
      {"1<2=TRUE", "Infix(Eq, Infix(Lt, Number(1), Number(2)), Bool(TRUE))"},
      {"1&2+3", "Infix(Concat, Number(1), Infix(Add, Number(2), Number(3)))"},
      {"1+2&3", "Infix(Concat, Infix(Add, Number(1), Number(2)), Number(3))"},
      {"1<>2", "Infix(Ne, Number(1), Number(2))"},
      {"1>=2", "Infix(Ge, Number(1), Number(2))"},
      {"1/2/3", "Infix(Div, Infix(Div, Number(1), Number(2)), Number(3))"},
      // prefix and percent
      {"+A1", "Prefix(Plus, Ref(A1))"},
      {"--A1", "Prefix(Minus, Prefix(Minus, Ref(A1)))"},
      {"50%", "Percent(Number(50))"},
      {"50%%", "Percent(Percent(Number(50)))"},
      {"-50%", "Prefix(Minus, Percent(Number(50)))"},
      {"-A1:B2", "Prefix(Minus, Range(A1:B2))"},
      {"-A1 : B2", "Prefix(Minus, RangeOp(Ref(A1), Ref(B2)))"},
      {"(1+2)%", "Percent(Infix(Add, Number(1), Number(2)))"},
      {"SUM(1)%", "Percent(Call(SUM#0, Number(1)))"},
      // ranges
      {"A1:B2", "Range(A1:B2)"},
      {"A1 : B2", "RangeOp(Ref(A1), Ref(B2))"},
      {"A1:B2:C3", "RangeOp(Range(A1:B2), Ref(C3))"},
      {"Sheet1!A1:Sheet1!B2", "RangeOp(Ref(Sheet1!A1), Ref(Sheet1!B2))"},
      {"A:C:A1", "RangeOp(ColumnRange(A:C), Ref(A1))"},
      {"Sales1:B2", "RangeOp(Name(Sales1), Ref(B2))"},
      {"A1:INDEX(B:B,3)", "RangeOp(Ref(A1), Call(INDEX#143, ColumnRange(B:B), Number(3)))"},
      {"#REF!:A1", "RangeOp(Error(Ref), Ref(A1))"},
      {"T[A]:T[B]", "RangeOp(TableRef(T, [A]), TableRef(T, [B]))"},
      {"$A$1:x1$", "RangeOp(Ref($A$1), Name(x1$))"},
      {"'My Sheet'!$A:$C", "ColumnRange(My Sheet!$A:$C)"},
      {"1:1", "RowRange(1:1)"},
      // calls
      {"SUM(1,2)", "Call(SUM#0, Number(1), Number(2))"},
      {"sum(1)", "Call(sum#0, Number(1))"},
      {"FOO(1)", "Call(FOO#255, Number(1))"},
      {"SUM (1)", "Call(SUM#0, Number(1))"},
      {"IF(A1,,2)", "Call(IF#130, Ref(A1), Value(Empty), Number(2))"},
      {"F()", "Call(F#255)"},
      {"F(,)", "Call(F#255, Value(Empty), Value(Empty))"},
      {"F(1,)", "Call(F#255, Number(1), Value(Empty))"},
      {"F(,1)", "Call(F#255, Value(Empty), Number(1))"},
      {"TRUE()", "Call(TRUE#139)"},
      {"A1:(B2)", "RangeOp(Ref(A1), Ref(B2))"},
      // names and literals
      {"Total", "Name(Total)"},
      {"a1", "Ref(A1)"},
      {"Sheet1!Total", "Name(Sheet1!Total)"},
      {"\"a\"\"b\"", "Text(\"a\"b\")"},
      {"#N/A", "Error(NA)"},
      {"false", "Bool(FALSE)"},
      {"Sales[@Amount]", "TableRef(Sales, ThisRow, [Amount])"},
      // arrays
      {"{1,2;3,4}", "Array(2, Number(1), Number(2), Number(3), Number(4))"},
      {"{1;2;3}", "Array(1, Number(1), Number(2), Number(3))"},
      {"{1,A1}", "Array(2, Number(1), Ref(A1))"},
      {"{-1,\"x\"}", "Array(2, Prefix(Minus, Number(1)), Text(\"x\"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(tree(c.text), c.tree) << c.text;
}

struct ErrCase {
  std::string text;
  std::size_t pos;
  const char* message;
};

// The position is that of the token that broke the rule, or the text length when the tokens ran
// out, as in "(1" with 2. A bad range is reported at its ":" and a ragged array at the token that
// ends the wrong row, so "{1,2;3}" gives 6. "Sales:B2" is refused although the tree table accepts
// "Sales1:B2".
TEST(Parser, ErrorsTable) {
  const ErrCase cases[] = {
      {"", 0, "empty formula"},
      {"   ", 0, "empty formula"},
      {"=1", 0, "unexpected token Eq"},
      {"1 2", 2, "unexpected trailing token"},
      {"A1 (1)", 3, "unexpected trailing token"},
      {"#REF!A1", 5, "unexpected trailing token"},
      {"(1", 2, "expected ')'"},
      {"(1,2)", 2, "expected ')'"},
      {"1+", 2, "unexpected end of formula"},
      {"F(", 2, "unexpected end of formula"},
      {"()", 1, "unexpected token RParen"},
      {"1+*2", 2, "unexpected token Star"},
      {"A1:-B1", 3, "unexpected token Minus"},
      {"F(1 2)", 4, "expected ',' or ')'"},
      {"F(1", 3, "expected ',' or ')'"},
      {"{1,2;3}", 6, "ragged array constant"},
      {"{1;2,3}", 6, "ragged array constant"},
      {"{}", 1, "unexpected token RBrace"},
      {"{1,,2}", 3, "unexpected token Comma"},
      {"{1;}", 3, "unexpected token RBrace"},
      {"{1 2}", 3, "expected ',', ';' or '}'"},
      {"{1", 2, "expected ',', ';' or '}'"},
      {"A1%:B1", 3, "':' joins two references"},
      {"1:3:A1", 3, "':' joins two references"},
      {"A1:1", 2, "':' joins two references"},
      {"Sales:B2", 5, "':' joins two references"},
      {"AAAA:B2", 4, "':' joins two references"},
      {"$2000000:A1", 8, "':' joins two references"},
      {"A1:\"x\"", 2, "':' joins two references"},
  };
  for (const auto& c : cases) {
    auto r = parse_formula(c.text);
    // The loop may go on only with a failed result, because r.error() is read next.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().position, c.pos) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(Parser, LexerErrorsComeFirst) {
  // The parser would stop at ")"; the lexer's complaint about "#FOO" wins.
  auto r = parse_formula("1+) #FOO");
  ASSERT_FALSE(r);
  // The reported error lies later in the text, at offset 4, than the ")" at offset 2. The test
  // thus pins the order of the two stages and not the order of positions.
  EXPECT_EQ(r.error().message, "unknown error literal");
}

// Every element needs a separator, so the 10,000-token cap of the lexer is
// met long before the 8,192-element cap of an array constant.
TEST(Parser, LargeArrayConstantsMeetTheTokenCap) {
  // Builds one row of n elements, which takes 2n + 1 tokens: n numbers, n - 1 commas and two
  // braces. So 4,999 elements need 9,999 tokens and just fit, while 8,192 elements need 16,385.
  auto array_text = [](int n) {
    std::string s = "{";
    for (int i = 0; i < n; ++i) s += i ? ",1" : "1";
    return s + "}";
  };
  auto r = parse_formula(array_text(4999));
  ASSERT_TRUE(r);
  // Elements are stored flat, row after row, and a single row has as many columns as elements.
  EXPECT_EQ(r->as<Expr::Array>().elements.size(), 4999u);
  EXPECT_EQ(r->as<Expr::Array>().columns, 4999u);
  EXPECT_EQ(parse_formula(array_text(8192)).error().message, "formula token count exceeded cap");
}

TEST(Parser, NestingLimits) {
  // With n = 101 the parentheses fill offsets 0 to 100, so the error position 101 is that of the
  // "1" inside them.
  auto parens = [](int n) { return std::string(n, '(') + "1" + std::string(n, ')'); };
  EXPECT_TRUE(parse_formula(parens(100)));
  auto deep = parse_formula(parens(101));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), (FormulaError{101, "formula nesting too deep"}));

  // A chain of operators at one level is no nesting, whatever its length;
  // what its right operands nest still counts.
  auto chain = [](int links, const std::string& link) {
    std::string s = "1";
    for (int i = 0; i < links; ++i) s += link;
    return s;
  };
  // The links mix operators of different precedence. The longest one has six tokens, so 1,600
  // links make 9,601 tokens and stay below the lexer's cap of 10,000.
  for (const char* link : {"+1", "*2-A1", "&\"x\"", "^1/2", "+1*2*3"}) {
    EXPECT_TRUE(parse_formula(chain(99, link))) << link;
    EXPECT_TRUE(parse_formula(chain(100, link))) << link;
    EXPECT_TRUE(parse_formula(chain(1600, link))) << link;
  }
  // The depth reached inside the parentheses is given back when they close, so the long chain
  // after them starts again near the top level.
  EXPECT_TRUE(parse_formula(parens(99) + "+" + chain(3000, "+1")));
  // The same 100 parentheses pass on their own but fail here, because standing to the right of an
  // operator costs one more level.
  const std::string nested = "1+" + std::string(100, '(') + "1" + std::string(100, ')');
  EXPECT_EQ(parse_formula(nested).error().message, "formula nesting too deep");
  auto r = parse_formula(chain(3, "-2"));
  ASSERT_TRUE(r);
  EXPECT_EQ(expr_debug(*r),
            "Infix(Sub, Infix(Sub, Infix(Sub, Number(1), Number(2)), Number(2)), Number(2))");

  // Signs and calls nest too; a hostile text fails cleanly instead of
  // exhausting the stack.
  EXPECT_FALSE(parse_formula(std::string(5000, '-') + "1"));
  // These calls are left open on purpose. They make 6,001 tokens, below the token cap, and the
  // nesting error shows that the limit is hit on the way down, before the missing ")" is noticed.
  std::string calls;
  for (int i = 0; i < 3000; ++i) calls += "F(";
  EXPECT_EQ(parse_formula(calls + "1").error().message, "formula nesting too deep");
  EXPECT_EQ(parse_formula(std::string(3000, '{') + "1").error().message, "formula nesting too deep");
  // Each "%" wraps the operand in another node, so a run of them counts as nesting even though no
  // bracket is involved: 99 pass and 100 fail.
  std::string pct = "1";
  pct += std::string(100, '%');
  EXPECT_EQ(parse_formula(pct).error().message, "formula nesting too deep");
  EXPECT_TRUE(parse_formula(std::string("1") + std::string(99, '%')));
}

TEST(Parser, ExprIsAValueWithDeepCopy) {
  auto r = parse_formula("SUM(A1,-B2)+T[x]");
  ASSERT_TRUE(r);
  Expr copy = *r;
  EXPECT_EQ(copy, *r);
  // The outer node is the addition, so the SUM call is its left operand. The reference is taken
  // from the copy, and the next line writes through it.
  auto& call = copy.as<Expr::Infix>().lhs->as<Expr::Call>();
  call.args[0].as<Expr::Ref>().cell.row = 7;
  EXPECT_NE(copy, *r);
  // Rows are zero-based, so A1 has row 0. Seeing 0 here after the copy was set to 7 proves that
  // operands and arguments were duplicated and not shared.
  EXPECT_EQ(r->as<Expr::Infix>().lhs->as<Expr::Call>().args[0].as<Expr::Ref>().cell.row, 0u);
  EXPECT_EQ(r->kind(), ExprKind::Infix);
  EXPECT_EQ(function_id_by_name("SUM"), r->as<Expr::Infix>().lhs->as<Expr::Call>().function_id);
}

}  // namespace
