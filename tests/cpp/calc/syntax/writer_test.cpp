/*
 * Checks unparse_formula(), which turns an expression tree back into formula text. The central
 * rule is that printed text parses to a tree equal to the one it came from; a table tests this on
 * chosen formulas and a loop on random ones. The few forms that come back as a different tree with
 * the same meaning are tested separately and filtered out of the random run. Other tests build or
 * alter trees by hand, to reach nodes and shapes that plain formula text would not give, and cover
 * the quoting helpers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "calc/syntax/parser.hpp"
#include "calc/syntax/writer.hpp"

using namespace vantreo;
using namespace vantreo::calc;

namespace {

// Compares text only and doesn't parse the result again, which suits the cases where the tree is
// known to change.
std::string rewrite(std::string_view text) {
  auto r = parse_formula(text);
  if (!r) return "ERR " + r.error().display();
  return unparse_formula(*r);
}

struct WriteCase {
  const char* text;
  const char* printed;
};

// Each printed text parses back to the same tree as the original.
TEST(Writer, PrintsAndRoundTrips) {
  // Parentheses survive where dropping them would regroup the tree: "1-(2-3)" keeps them and
  // "(2^3)^2" loses them, since powers group from the left. A sheet name is quoted if it could be
  // read as a cell or R1C1 address, so a1!A1 becomes 'a1'!A1, or if it holds characters such as a
  // dot or blank. Numbers print without an exponent, and digits beyond the precision of a double
  // turn into zeros.
  const WriteCase cases[] = {
      {"1+2*3", "1+2*3"},
      {"(1+2)*3", "(1+2)*3"},
      {"1-(2-3)", "1-(2-3)"},
      {"1-2-3", "1-2-3"},
      {"2^3^2", "2^3^2"},
      {"(2^3)^2", "2^3^2"},
      {"2^(3^2)", "2^(3^2)"},
      {"-(1+2)", "-(1+2)"},
      {"-2^2", "-2^2"},
      {"-(2^2)", "-(2^2)"},
      {"2^-1", "2^-1"},
      {"1--2", "1--2"},
      {"+A1", "+A1"},
      {"(1+2)%", "(1+2)%"},
      {"50%%", "50%%"},
      {"(1&2)=(3<4)", "1&2=(3<4)"},
      {"1&(2&3)", "1&(2&3)"},
      {"(1=2)&3", "(1=2)&3"},
      {"SUM(A1:B2,1)", "SUM(A1:B2,1)"},
      {"sum(a1)", "sum(A1)"},
      {"_xlfn.XLOOKUP(1,A:A,B:B)", "_xlfn.XLOOKUP(1,A:A,B:B)"},
      {"IF(A1,,1)", "IF(A1,,1)"},
      {"F(,)", "F(,)"},
      {"F()", "F()"},
      {"\"\"\"\"", "\"\"\"\""},
      {"\"\"", "\"\""},
      {"\"a\"\"b\"", "\"a\"\"b\""},
      {"Sheet1!A1", "Sheet1!A1"},
      {"Data_2!A1", "Data_2!A1"},
      {"'My Sheet'!A1", "'My Sheet'!A1"},
      {"'2024'!A1", "'2024'!A1"},
      {"'A1'!A1", "'A1'!A1"},
      {"a1!A1", "'a1'!A1"},
      {"'R1C1'!A1", "'R1C1'!A1"},
      {"'RC'!A1", "'RC'!A1"},
      {"'r'!A1", "'r'!A1"},
      {"'c'!A1", "'c'!A1"},
      {"'R12C3X'!A1", "'R12C3X'!A1"},
      {"RX!A1", "RX!A1"},
      {"'It''s'!A1", "'It''s'!A1"},
      {"''!A1", "''!A1"},
      {"'Ünï'!x", "'Ünï'!x"},
      {"Sheet.2!A1", "'Sheet.2'!A1"},
      {"$A$1+A$1+$A1", "$A$1+A$1+$A1"},
      {"$A$1:A1", "$A$1:A1"},
      {"A:C", "A:C"},
      {"$A:$C", "$A:$C"},
      {"1:3", "1:3"},
      {"$1:$3", "$1:$3"},
      {"Sheet1!C:A", "Sheet1!A:C"},
      {"#REF!", "#REF!"},
      {"#DIV/0!+#N/A", "#DIV/0!+#N/A"},
      {"{1,2;3,4}", "{1,2;3,4}"},
      {"{1;2}", "{1;2}"},
      {"Sales[[#Headers],[A]:[B]]", "Sales[[#Headers],[A]:[B]]"},
      {"Sales[Amount]", "Sales[[Amount]]"},
      {"Sales[@Amount]", "Sales[[#This Row],[Amount]]"},
      {"Sales[]", "Sales[]"},
      {"Sales[#Totals]", "Sales[[#Totals]]"},
      {"Sales[[a']b],[c''d]]", "Sales[[a']b]:[c''d]]"},
      {"Sales[['#x]]", "Sales[['#x]]"},
      {"Sales[['@x]]", "Sales[['@x]]"},
      {"Sales[[' x' ]]", "Sales[[ x ]]"},
      {"Sales[@[Unit Price]]", "Sales[[#This Row],[Unit Price]]"},
      {"Sheet1!Total", "Sheet1!Total"},
      {"A1:B2:C3", "A1:B2:C3"},
      {"A:C:A1", "A:C:A1"},
      {"Sales1:B2", "Sales1:B2"},
      {"Sheet1!A1:Sheet1!B2", "Sheet1!A1:Sheet1!B2"},
      {"A1:INDEX(B:B,3)", "A1:INDEX(B:B,3)"},
      // Two plain cells joined by ":" must not fuse into one range token.
      {"A1 : B2", "A1 :B2"},
      {"Sheet1!A1 : B2", "Sheet1!A1 :B2"},
      {"A1 : B2 : C3", "A1 :B2 :C3"},
      {"A1 : B2:C3", "A1 :B2:C3"},
      {"(A1 : Sheet1!B2)%", "(A1:Sheet1!B2)%"},
      {"-A1 : B2", "-A1 :B2"},
      {"A1 : A2(1)", "A1 :A2(1)"},
      {"A1 : B2[x]", "A1 :B2[[x]]"},
      // numbers
      {"1000", "1000"},
      {"0.5", "0.5"},
      {"0.1+0.2", "0.1+0.2"},
      {"1E21", "1000000000000000000000"},
      {"1e23", "100000000000000000000000"},
      {"1.5e-7", "0.00000015"},
      {"123456789012345678", "123456789012345680"},
  };
  for (const auto& c : cases) {
    auto first = parse_formula(c.text);
    // The streamed text is evaluated only when the assertion fails, so first.error() is not
    // touched after a successful parse.
    ASSERT_TRUE(first) << c.text << ": " << first.error().display();
    const std::string printed = unparse_formula(*first);
    EXPECT_EQ(printed, c.printed) << c.text;
    auto again = parse_formula(printed);
    ASSERT_TRUE(again) << printed << ": " << again.error().display();
    // The debug text is compared first because a mismatch in it is readable. The comparison of the
    // trees themselves then catches differences that the debug form might not show.
    EXPECT_EQ(expr_debug(*again), expr_debug(*first)) << c.text;
    EXPECT_EQ(*again, *first) << c.text;
  }
}

// Cases where the printed text reads back with the same meaning but another tree.
TEST(Writer, SameMeaningOtherTree) {
  // "%" binds tighter than a sign, so "-1%" reads back as the negative of 1%. The value is -0.01
  // either way, but Prefix and Percent have changed places. In the next line, a range of one cell
  // prints as that cell and comes back as a Ref.
  EXPECT_EQ(rewrite("(-1)%"), "-1%");
  EXPECT_EQ(rewrite("A1:A1"), "A1");
  EXPECT_EQ(rewrite("0.30000000000000004"), "0.30000000000000004");
}

TEST(Writer, ExtremeNumbersReadBack) {
  // The list includes the smallest positive double, 5e-324, and the largest finite one, where
  // plain decimal notation needs hundreds of digits.
  for (double v : {1e-300, 5e-324, 1.7976931348623157e308, 0.30000000000000004, 123.456, 1e15, 1e16}) {
    const std::string text = unparse_formula(Expr::Number{v});
    EXPECT_EQ(text.find_first_of("eE+"), std::string::npos) << text;
    auto back = parse_formula(text);
    ASSERT_TRUE(back) << text;
    // Exact equality is intended: the printed digits must lead back to the very same double.
    EXPECT_EQ(back->as<Expr::Number>().value, v) << text;
  }
  // The length is that of "0." followed by 299 zeros and a 1, which makes 2 + 299 + 1 = 302.
  EXPECT_EQ(unparse_formula(Expr::Number{1e-300}).size(), 302u);
}

TEST(Writer, ValueNodes) {
  auto call = [](model::CellValue v) {
    Expr::Call c{"F", kUnknownFunctionId, {}};
    c.args.emplace_back(Expr::Value{std::move(v)});
    // The second argument makes an empty first one visible: it prints as "F(,1)", where a lone
    // empty argument would leave no comma to see.
    c.args.emplace_back(Expr::Number{1});
    return unparse_formula(c);
  };
  EXPECT_EQ(call(model::CellValue()), "F(,1)");
  EXPECT_EQ(call(model::CellValue::number(-2.5)), "F(-2.5,1)");
  EXPECT_EQ(call(model::CellValue::number(1e20)), "F(100000000000000000000,1)");
  EXPECT_EQ(call(model::CellValue::text("say \"hi\"")), "F(\"say \"\"hi\"\"\",1)");
  EXPECT_EQ(call(model::CellValue::boolean(true)), "F(TRUE,1)");
  EXPECT_EQ(call(model::CellValue::error(model::CellErrorKind::Spill)), "F(#SPILL!,1)");
  // Infinity can't be written as a number in a formula, so the error literal takes its place.
  EXPECT_EQ(call(model::CellValue::number(INFINITY)), "F(#NUM!,1)");
}

TEST(Writer, ArraysCutIntoRows) {
  Expr::Array a;
  for (int i = 1; i <= 5; ++i) a.elements.emplace_back(Expr::Number{double(i)});
  // The writer cuts the flat element list into rows of this width, and a short last row is printed
  // as it is. The parser would refuse such text as ragged, so this case can't be part of the round
  // trip table. A width of 0 is printed as one element per row.
  a.columns = 2;
  EXPECT_EQ(unparse_formula(a), "{1,2;3,4;5}");
  a.columns = 0;
  EXPECT_EQ(unparse_formula(a), "{1;2;3;4;5}");
}

TEST(Writer, ContextLevelWrapsLowerOperators) {
  auto e = parse_formula("1+2");
  ASSERT_TRUE(e);
  // The second argument is the level of the surrounding context. The sum stays bare up to level 3
  // and gets parentheses at 4, so an operator is wrapped when the context binds tighter than it
  // does.
  EXPECT_EQ(unparse_formula(*e, 0), "1+2");
  EXPECT_EQ(unparse_formula(*e, 3), "1+2");
  EXPECT_EQ(unparse_formula(*e, 4), "(1+2)");
}

TEST(Writer, Helpers) {
  // No sheet and a sheet with an empty name are different inputs: the first gives no prefix, the
  // second gives "''!".
  EXPECT_EQ(sheet_prefix_text(std::nullopt), "");
  EXPECT_EQ(sheet_prefix_text("Sheet1"), "Sheet1!");
  EXPECT_EQ(sheet_prefix_text("It's"), "'It''s'!");
  EXPECT_EQ(sheet_prefix_text(""), "''!");
  EXPECT_EQ(sheet_prefix_text("XFE1"), "XFE1!");  // not a cell address: bare
  EXPECT_EQ(double_quote_char("a'b''", '\'', "''"), "a''b''''");
  // In a column name the characters # ' @ [ ] each get an apostrophe in front, the apostrophe
  // itself included.
  EXPECT_EQ(escape_table_column("#a'b@[c]"), "'#a''b'@'[c']");
}

// A remapped reference that became #REF! prints as the literal.
TEST(Writer, ReplacedReference) {
  auto e = parse_formula("SUM(Sheet1!A5,B2)");
  ASSERT_TRUE(e);
  // The assignment replaces the whole node, sheet name included, so the result is "#REF!" without
  // a "Sheet1!" before it.
  e->as<Expr::Call>().args[0] = Expr::Error{model::CellErrorKind::Ref};
  EXPECT_EQ(unparse_formula(*e), "SUM(#REF!,B2)");
}

}  // namespace

namespace {

// Trees whose printed form reads back as another tree of the same meaning.
bool has_known_exception(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::Range: {
      const auto& r = e.as<Expr::Range>().range;
      // A range such as A1:A1 prints as "A1" and reads back as a Ref.
      return r.start == r.end;
    }
    case ExprKind::Percent: {
      const Expr& op = *e.as<Expr::Percent>().operand;
      // A signed operand such as (-1)% comes back with sign and percent exchanged. Otherwise the
      // search continues below the percent.
      return op.kind() == ExprKind::Prefix || has_known_exception(op);
    }
    case ExprKind::Prefix: return has_known_exception(*e.as<Expr::Prefix>().operand);
    case ExprKind::Infix:
      return has_known_exception(*e.as<Expr::Infix>().lhs) || has_known_exception(*e.as<Expr::Infix>().rhs);
    case ExprKind::RangeOp:
      return has_known_exception(*e.as<Expr::RangeOp>().lhs) || has_known_exception(*e.as<Expr::RangeOp>().rhs);
    case ExprKind::Call:
      // One affected argument is enough, because the whole formula is compared as a single tree.
      for (const auto& a : e.as<Expr::Call>().args)
        if (has_known_exception(a)) return true;
      return false;
    case ExprKind::Array:
      for (const auto& a : e.as<Expr::Array>().elements)
        if (has_known_exception(a)) return true;
      return false;
    // Kinds handled here are treated as having nothing below them to search. A new kind with child
    // expressions needs its own case, or an exception inside it would fail the random test.
    default: return false;
  }
}

// Random formulas from fragments: whatever parses must print and parse back
// to the same tree.
TEST(Writer, RandomFormulasRoundTrip) {
  // Some fragments are deliberately incomplete, such as "SUM(" and "-(", so that joining them can
  // yield nested calls. Both ":" and " : " are present because they give different tokens between
  // two cells, and "B7(" and "C1[x]" look like cells without being any.
  const char* frags[] = {"1",     "0.5",    "1e300",  "A1",      "$B$2",    "Sheet1!C3", "'a b'!D4", "A1:B2",
                         "A:C",   "$1:$3",  "x1",     "Name",    "T[Col]",  "T[@[x]]",   "T[[#All]]", "\"s\"",
                         "\"\"\"\"", "TRUE", "#N/A",  "#REF!",   "+",       "-",         "*",        "/",
                         "^",     "&",      "=",      "<>",      "<=",      ">",         "%",        ":",
                         " : ",   "(",      ")",      "SUM(",    "F(",      ",",         "{",        "}",
                         ";",     "IF(",    "-(",     "INDEX(",  " ",       "Sales1",    "'It''s'!Q9", "B7(", "C1[x]"};
  const std::size_t nfrags = sizeof(frags) / sizeof(frags[0]);
  // The fixed seed makes every run test the same formulas, so a failure can be repeated. It must
  // not be 0, since the shifts and xors below would then return 0 forever.
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&]() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  int parsed = 0;
  for (int n = 0; n < 200000; ++n) {
    std::string text;
    // Gives 1 to 9 fragments per formula.
    const int len = 1 + static_cast<int>(next() % 9);
    for (int i = 0; i < len; ++i) text += frags[next() % nfrags];
    auto first = parse_formula(text);
    // Random text that doesn't parse is skipped, as the rule applies to valid formulas.
    if (!first || has_known_exception(*first)) continue;
    ++parsed;
    const std::string printed = unparse_formula(*first);
    auto again = parse_formula(printed);
    ASSERT_TRUE(again) << text << " printed as " << printed << ": " << again.error().display();
    ASSERT_EQ(*again, *first) << text << " printed as " << printed << "\n"
                              << expr_debug(*first) << "\n"
                              << expr_debug(*again);
  }
  // Guards against an empty success: if the parser began to refuse nearly everything, the loop
  // would skip its checks and still pass without this count.
  EXPECT_GT(parsed, 5000);
}

}  // namespace
