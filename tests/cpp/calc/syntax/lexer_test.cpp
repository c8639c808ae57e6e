/*
 * Checks tokenize() by comparing its output with tables of formula texts. The helpers turn a token
 * list into one line of compact text, so that a table row holds the input beside the expected
 * tokens, and a failed call becomes a line starting with "ERR". That compact form leaves out where
 * a token sits in the text, so offsets have a test of their own. The remaining tests cover
 * rejected texts with position and message, the caps on table items, bytes and tokens, and the
 * error literals.
 */
#include <gtest/gtest.h>

#include <string>

#include "calc/syntax/lexer.hpp"
#include "calc/syntax/parser.hpp"

using namespace vantreo;
using namespace vantreo::calc;

namespace {

// A sheet that is present but has an empty name still prints its "!", so "''!A1" shows as
// "Ref(!A1)" and differs from a plain "Ref(A1)".
std::string sheet_text(const Token& t) { return t.sheet ? std::string(*t.sheet) + "!" : std::string(); }

// The index v is zero-based. A row therefore prints as v + 1, so row 0 gives "1", while a column
// goes through column_letters().
std::string line(std::uint32_t v, bool abs, bool cols) {
  std::string s = abs ? "$" : "";
  return s + (cols ? model::column_letters(v) : std::to_string(v + 1));
}

// Compact form of one token for the tables below.
std::string brief(const Token& t) {
  switch (t.kind) {
    case TokenKind::Num: {
      std::string s = token_debug(t);
      return s;
    }
    // The text is shown with its quotes already undoubled: the source "a""b" appears as Str<a"b>.
    case TokenKind::Str: return "Str<" + std::string(t.text) + ">";
    case TokenKind::Bool: return t.boolean ? "Bool(true)" : "Bool(false)";
    case TokenKind::ErrLit: return "Err(" + std::string(model::error_name(t.error)) + ")";
    case TokenKind::Ident: return "Ident(" + std::string(t.text) + ")";
    case TokenKind::Name: return "Name(" + sheet_text(t) + std::string(t.text) + ")";
    // The address is rebuilt from the parsed cell and not copied from the source, so "a1" prints
    // as A1.
    case TokenKind::Ref: return "Ref(" + sheet_text(t) + model::format_cell_address(t.range.start) + ")";
    case TokenKind::Range:
      // The corners are shown as the lexer has sorted them. For "B2:$A$1" the expected result is
      // A1:$B$2: the coordinates change places, but the "$" marks stay with the second corner.
      return "Range(" + sheet_text(t) + model::format_cell_address(t.range.start) + ":" +
             model::format_cell_address(t.range.end) + ")";
    // Here the "$" mark travels with its column when the ends are swapped, unlike in a cell range:
    // "C:$A" becomes $A:C.
    case TokenKind::ColumnRange:
      return "Cols(" + sheet_text(t) + line(t.columns.start, t.columns.abs_start, true) + ":" +
             line(t.columns.end, t.columns.abs_end, true) + ")";
    case TokenKind::RowRange:
      return "Rows(" + sheet_text(t) + line(t.rows.start, t.rows.abs_start, false) + ":" +
             line(t.rows.end, t.rows.abs_end, false) + ")";
    case TokenKind::TableRef: {
      std::string s = "Table(" + std::string(t.text);
      // Bands print in the order written and repeats are kept, as in "Data|Totals|Data". Columns
      // follow in brackets, which tells a column apart from a band of the same name.
      for (auto b : t.table_selector->bands) s += "|" + std::string(table_band_name(b));
      if (t.table_selector->first_column) s += "|[" + *t.table_selector->first_column + "]";
      if (t.table_selector->last_column) s += "|[" + *t.table_selector->last_column + "]";
      return s + ")";
    }
    default: return std::string(token_kind_name(t.kind));
  }
}

// Returns the error as text instead of asserting, so a row that fails to lex shows up as an
// ordinary mismatch and the loop goes on to the next row.
std::string lex(std::string_view text) {
  auto r = tokenize(text);
  if (!r) return "ERR " + r.error().display();
  std::string out;
  for (const auto& st : r->tokens) {
    if (!out.empty()) out += ' ';
    out += brief(st.token);
  }
  return out;
}

struct LexCase {
  const char* text;
  const char* tokens;
};

// White space and the next character decide much here. "A1:B2" is one Range token but "A1: B2" is
// three tokens, and "1: 3" is split while "$1: $3" stays one Rows token. A word directly before
// "(" is an Ident even if it looks like a cell or a boolean, as in "A1(" and "TRUE(".
TEST(Lexer, TokensTable) {
  const LexCase cases[] = {
      // operators and punctuation
      {"+-*/^&%=(),:{};", "Plus Minus Star Slash Caret Amp Percent Eq LParen RParen Comma Colon LBrace RBrace Semicolon"},
      {"<> <= < >= > < >", "Ne Le Lt Ge Gt Lt Gt"},
      // references
      {"A1", "Ref(A1)"},
      {"$A$1 A$1 $A1", "Ref($A$1) Ref(A$1) Ref($A1)"},
      {"a1", "Ref(A1)"},
      {"XFE1 A0 XFD1048576", "Ident(XFE1) Ident(A0) Ref(XFD1048576)"},
      {"R1C1", "Ident(R1C1)"},
      {"A:C", "Cols(A:C)"},
      {"a:c", "Cols(A:C)"},
      {"$A: $C", "Cols($A:$C)"},
      {"C:$A", "Cols($A:C)"},
      {"AAAA:B", "Ident(AAAA) Colon Ident(B)"},
      {"1:3", "Rows(1:3)"},
      {"$1:$3", "Rows($1:$3)"},
      {"3:1", "Rows(1:3)"},
      {"1: 3", "Num(1) Colon Num(3)"},
      {"$1: $3", "Rows($1:$3)"},
      {"0001:1048576", "Rows(1:1048576)"},
      {"A1:B2", "Range(A1:B2)"},
      {"B2:$A$1", "Range(A1:$B$2)"},
      {"B1:A2", "Range(A1:B2)"},
      {"A1: B2", "Ref(A1) Colon Ref(B2)"},
      {"A1 :B2", "Ref(A1) Colon Ref(B2)"},
      {"A1:C", "Ref(A1) Colon Ident(C)"},
      {"A:B2", "Ident(A) Colon Ref(B2)"},
      // sheets
      {"Sheet1!A1", "Ref(Sheet1!A1)"},
      {"'My Sheet'!A1:B2", "Range(My Sheet!A1:B2)"},
      {"'It''s'!A1", "Ref(It's!A1)"},
      {"''!A1", "Ref(!A1)"},
      {"Sheet1!Total", "Name(Sheet1!Total)"},
      {"Sheet1!TRUE", "Name(Sheet1!TRUE)"},
      {"Sheet1!A:C", "Cols(Sheet1!A:C)"},
      {"Sheet1!2:5", "Rows(Sheet1!2:5)"},
      {"Sheet1!A1:Sheet1!B2", "Ref(Sheet1!A1) Colon Ref(Sheet1!B2)"},
      {"Sheet.2!A1", "Ref(Sheet.2!A1)"},
      {"'Ünï'!x", "Name(Ünï!x)"},
      // words
      {"SUM(", "Ident(SUM) LParen"},
      {"A1(", "Ident(A1) LParen"},
      {"TRUE(", "Ident(TRUE) LParen"},
      {"SUM (1)", "Ident(SUM) LParen Num(1) RParen"},
      {"true False", "Bool(true) Bool(false)"},
      {"_xlfn.CONCAT", "Ident(_xlfn.CONCAT)"},
      {"\\x über", "Ident(\\x) Ident(über)"},
      {"2A", "Num(2) Ident(A)"},
      // numbers
      {"1e3 1E+3 1e-3", "Num(1000) Num(1000) Num(0.001)"},
      {".5 5. 0.25", "Num(0.5) Num(5) Num(0.25)"},
      {"1e-400", "Num(0)"},
      {"1.7976931348623157e308", "Num(1.7976931348623157e+308)"},
      // strings and errors
      {"\"\"", "Str<>"},
      {"\"a\"\"b\"", "Str<a\"b>"},
      {"\"x\ny\"", "Str<x\ny>"},
      {"#N/A #DIV/0! #NAME? #NULL! #NUM! #REF! #VALUE! #SPILL! #CALC!",
       "Err(NA) Err(Div0) Err(Name) Err(Null) Err(Num) Err(Ref) Err(Value) Err(Spill) Err(Calc)"},
      {"#REF!A1", "Err(Ref) Ref(A1)"},
      {"#N/Ax", "Err(NA) Ident(x)"},
      // white space
      {"1\t+\n2\r", "Num(1) Plus Num(2)"},
      // structured references
      {"Sales[]", "Table(Sales)"},
      {"Sales[Amount]", "Table(Sales|[Amount])"},
      // A column name is taken as written, white space included.
      {"Sales[ Amount ]", "Table(Sales|[ Amount ])"},
      {"Sales[the two ]", "Table(Sales|[the two ])"},
      {"Sales[[one]:[the two ]]", "Table(Sales|[one]|[the two ])"},
      {"Sales[[#Headers],[A]:[B]]", "Table(Sales|Headers|[A]|[B])"},
      {"Sales[[A],[B]]", "Table(Sales|[A]|[B])"},
      {"Sales[ [A] [B] ]", "Table(Sales|[A]|[B])"},
      {"Sales[@Amount]", "Table(Sales|ThisRow|[Amount])"},
      {"Sales[@]", "Table(Sales|ThisRow)"},
      // "@" before bracketed columns, as spreadsheets write a name holding a space.
      {"Sales[@[Unit Price]]", "Table(Sales|ThisRow|[Unit Price])"},
      {"Sales[ @ [A]:[B] ]", "Table(Sales|ThisRow|[A]|[B])"},
      {"Sales[#This Row]", "Table(Sales|ThisRow)"},
      {"Sales[[#ALL]]", "Table(Sales|All)"},
      {"Sales[[#Data],[#Totals],[#Data]]", "Table(Sales|Data|Totals|Data)"},
      {"Sales[[a']b]]", "Table(Sales|[a]b])"},
      {"Sales[['#x]]", "Table(Sales|[#x])"},
      {"Sales[['@x]]", "Table(Sales|[@x])"},
      {"Sales[[\xc2\xa0" "A\xc2\xa0]]", "Table(Sales|[\xc2\xa0" "A\xc2\xa0])"},
      {"Sales[[' A' ]]", "Table(Sales|[ A ])"},
      {"Sales[[ #All ]]", "Table(Sales|All)"},
      {"Sales[[' ]]", "Table(Sales)"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex(c.text), c.tokens) << c.text;
}

// Spans are byte offsets with an exclusive end. Blanks belong to no token, so "A1" is {7, 9}
// although the blank before it starts at 6. The sheet prefix does belong to its reference: 'S'!B2
// is the single span {11, 17}.
TEST(Lexer, OffsetsSkipLeadingBlanks) {
  auto r = tokenize("  SUM( A1 ,'S'!B2)");
  ASSERT_TRUE(r);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
  for (const auto& t : r->tokens) spans.emplace_back(t.start, t.end);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> want = {{2, 5}, {5, 6}, {7, 9}, {10, 11}, {11, 17}, {17, 18}};
  EXPECT_EQ(spans, want);
}

// The text is a std::string because one row builds its input by concatenation. The unnamed
// namespace keeps this type apart from the ErrCase of the parser tests.
struct ErrCase {
  std::string text;
  std::size_t pos;
  const char* message;
};

// Positions are zero-based and usually give the start of the faulty token, not the place where
// scanning stopped: "2+1e+" reports 2, where the number begins. The missing "!" after a quoted
// sheet name is reported just behind the closing quote instead, at 10 in "x+'Sheet1' !A1".
TEST(Lexer, ErrorsTable) {
  const ErrCase cases[] = {
      {"1+\"abc", 2, "unterminated string"},
      {"#n/a", 0, "unknown error literal"},
      {"1+#Ref!", 2, "unknown error literal"},
      {"#", 0, "unknown error literal"},
      {"#N", 0, "unknown error literal"},
      {"#DIV/0", 0, "unknown error literal"},
      {"#FOO!", 0, "unknown error literal"},
      {"'Sheet1", 0, "unterminated sheet name"},
      {"x+'Sheet1' !A1", 10, "expected '!' after quoted sheet name"},
      {"Sheet1! A1", 0, "expected reference or defined name"},
      {"1+'S'!", 2, "expected reference or defined name"},
      {"1e", 0, "malformed number exponent"},
      {"2+1e+", 2, "malformed number exponent"},
      {"1e309", 0, "number is outside the finite range"},
      {".", 0, "malformed number ."},
      {".e5", 0, "malformed number .e5"},
      {"1+\xc2\xa0" "2", 2, "unexpected character \xc2\xa0"},
      {"@", 0, "unexpected character @"},
      {"1+!", 2, "unexpected character !"},
      {"[", 0, "unexpected character ["},
      {"1+ ]", 3, "unexpected character ]"},
      {"Sales[@[Amount]]]", 16, "unexpected character ]"},
      {"x+Sales[#This  Row]", 2, "unknown table band selector"},
      {"Sales[#Foo]", 0, "unknown table band selector"},
      {"Sales[[A],[B],[C]]", 0, "too many table columns"},
      {"Sales[Amount", 0, "unterminated table reference"},
      {"Sales[[A]", 0, "malformed table reference"},
      {"Sales[[A]x]", 0, "malformed table reference"},
      {"Sales[[A']", 0, "unterminated table reference"},
      {"Sales[" + std::string(), 0, "unterminated table reference"},
  };
  for (const auto& c : cases) {
    auto r = tokenize(c.text);
    // This must stop the test, since the lines below read r.error(), which exists only when
    // tokenize() has failed.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().position, c.pos) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(Lexer, TableItemCap) {
  std::string sixteen = "T[";
  // Every item ends in a comma, so the accepted text also shows that a trailing comma before the
  // closing bracket is allowed. The second text adds a seventeenth item and is rejected at 2, the
  // start of the table reference after "1+".
  for (int i = 0; i < 16; ++i) sixteen += "[#Data],";
  EXPECT_TRUE(tokenize(sixteen + "]"));
  auto r = tokenize("1+" + sixteen + "[#Data]]");
  ASSERT_FALSE(r);
  // The extra parentheses are needed: without them the preprocessor would take the comma inside
  // the braces as a separator between macro arguments.
  EXPECT_EQ(r.error(), (FormulaError{2, "table reference item count exceeded cap"}));
}

TEST(Lexer, LengthAndTokenCaps) {
  // Padding with blanks reaches the byte cap with a single token, so the token cap can't interfere
  // with this check.
  std::string at_cap(kMaxFormulaBytes, ' ');
  at_cap[0] = '1';
  auto ok = tokenize(at_cap);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->tokens.size(), 1u);
  auto too_long = tokenize(at_cap + "1");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), (FormulaError{32768, "formula length exceeded cap"}));

  // 10,000 tokens: "1+" repeated, then a final operand.
  std::string many;
  // Each round adds two tokens, 9,998 in total, and the "1," below brings them to 10,000. Ending
  // on a comma matters, because the "2" appended later must start a new token and not lengthen a
  // number. It starts at many.size(), which is the position expected in the error. That the text
  // is no complete formula doesn't matter to the lexer.
  for (int i = 0; i < 4999; ++i) many += "1+";
  many += "1,";  // 9,999 + 1 = 10,000 tokens
  ASSERT_TRUE(tokenize(many));
  EXPECT_EQ(tokenize(many)->tokens.size(), 10000u);
  auto over = tokenize(many + "2");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), (FormulaError{many.size(), "formula token count exceeded cap"}));
}

TEST(Lexer, ErrorDisplay) {
  auto r = parse_formula("1&\"abc");
  ASSERT_FALSE(r);
  // The displayed position is the stored zero-based offset, unchanged: the opening quote is the
  // third byte and is reported as 2.
  EXPECT_EQ(r.error().display(), "formula error at 2: unterminated string");
  EXPECT_EQ(parse_formula("").error().display(), "formula error at 0: empty formula");
  EXPECT_EQ(parse_formula(" \t\r\n").error().display(), "formula error at 0: empty formula");
}

TEST(Lexer, ErrorLiteralsRoundTripEveryCode) {
  for (std::uint8_t code = 0; code < model::kCellErrorKindCount; ++code) {
    // Dereferencing relies on the codes running from 0 to kCellErrorKindCount - 1 without a gap. A
    // new error kind is picked up by this loop, so the lexer has to know its text too.
    auto kind = *model::error_from_code(code);
    auto r = tokenize(model::error_text(kind));
    ASSERT_TRUE(r);
    // A single token proves that the whole literal was consumed, including a final "!" or "?".
    ASSERT_EQ(r->tokens.size(), 1u);
    EXPECT_EQ(r->tokens[0].token.kind, TokenKind::ErrLit);
    EXPECT_EQ(r->tokens[0].token.error, kind);
  }
}

}  // namespace
