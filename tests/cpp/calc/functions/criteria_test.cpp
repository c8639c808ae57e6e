#include <gtest/gtest.h>

#include "../eval/fixture.hpp"
#include "calc/eval/context.hpp"
#include "calc/functions/criteria.hpp"

namespace vantreo::calc::evaltest {
namespace {

TEST(Wildcards, PatternRules) {
  const struct {
    const char* pattern;
    const char* value;
    bool match;
  } cases[] = {
      {"a*", "abc", true},      {"a*", "bac", false},    {"*c", "abc", true},     {"a?c", "abc", true},
      {"a?c", "ac", false},     {"?", "x", true},        {"?", "xy", false},      {"?", "\xC3\xA9", true},
      {"*", "", true},          {"**", "", true},        {"", "", true},          {"?", "", false},
      {"", "a", false},         {"~*", "*", true},       {"~*", "a", false},      {"~?", "?", true},
      {"a~~b", "a~b", true},    {"~a*", "abc", true},    {"a~", "a", false},      {"a~", "a~", false},
      {"*b*b", "abxbb", true},  {"*ab", "aab", true},    {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
      {"*?", "x", true},        {"*?", "", false},       {"\xC3\xA9*", "\xC3\xA9t\xC3\xA9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.value), c.match) << c.pattern << " / " << c.value;
}

TEST(Criteria, ParseAndMatchValues) {
  // Cell values tested against each criterion: Empty, 0, 1, 10, TRUE, FALSE,
  // text "1", "10", "abc", "ABC", "b", "", "*", and #N/A.
  const CellValue values[] = {CellValue(),    num(0),    num(1),   num(10),   boolean(true), boolean(false),
                              txt("1"),       txt("10"), txt("abc"), txt("ABC"), txt("b"),   txt(""),
                              txt("*"),       err(CellErrorKind::NA)};
  const struct {
    CellValue criterion;
    const char* expected;  // one letter per value above
  } cases[] = {
      {CellValue(), "-x---x--------"},       // a blank criterion means equal to 0
      {num(1), "--x-x-x-------"},
      {txt("1"), "--x-x-x-------"},
      {boolean(true), "----x---------"},
      {txt("true"), "----x---------"},
      {txt("abc"), "--------xx----"},
      {txt("a*"), "--------xx----"},
      {txt("~*"), "------------x-"},
      {txt("?"), "------x---x-x-"},
      {txt(">=10"), "---x---x------"},
      {txt(">=0"), "-xxxxxxx------"},
      {txt(">b"), "--------------"},
      {txt("<b"), "------xxxx-xx-"},
      {txt("<=b"), "------xxxxxxx-"},  // a blank only equals an empty operand
      {txt("="), "x-------------"},
      {txt(""), "x----------x--"},  // blanks and empty texts
      {txt("<>"), "-xxxxxxxxxxxxx"},
      {txt("<>abc"), "xxxxxxxx--xxxx"},
      {txt("<>1"), "xx-x-x-xxxxxxx"},
      {err(CellErrorKind::Div0), "--------------"},  // an error criterion matches that error
      {err(CellErrorKind::NA), "-------------x"},
      {txt("#N/A"), "-------------x"},
      {txt("<>#N/A"), "xxxxxxxxxxxxx-"},
  };
  for (const auto& c : cases) {
    Criterion crit = Criterion::from_value(c.criterion);
    std::string got;
    for (const CellValue& v : values) got += crit.matches(v) ? 'x' : '-';
    EXPECT_EQ(got, c.expected) << show(c.criterion);
  }
  Criterion ge = Criterion::from_value(txt(">=12.5"));
  EXPECT_EQ(ge.op, CriterionOp::Ge);
  ASSERT_TRUE(ge.number.has_value());
  EXPECT_EQ(*ge.number, 12.5);
  Criterion ne = Criterion::from_value(txt("<>A*"));
  EXPECT_EQ(ne.op, CriterionOp::Ne);
  EXPECT_TRUE(ne.wildcard);
  EXPECT_EQ(ne.text, "a*");
}

class CriteriaFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    // A: keys, B: numbers, C: mixed data.
    const char* keys[] = {"apple", "Apricot", "banana", "apple", "cherry"};
    for (int r = 0; r < 5; ++r) {
      b.set(0, "A" + std::to_string(r + 1), txt(keys[r]));
      b.set(0, "B" + std::to_string(r + 1), num(r + 1));
    }
    b.set(0, "C1", num(10));
    b.set(0, "C2", txt("20"));  // numbers stored as text are not summed
    b.set(0, "C3", err(CellErrorKind::Div0));
    b.set(0, "C4", num(40));
    b.set(0, "C5", boolean(true));
    b.set(0, "A10", num(0));  // Sheet1 uses ten rows
  }
  Book b;
};

TEST_F(CriteriaFunctions, SumifAndAverageif) {
  expect_all(b, {
      {"SUMIF(A1:A5,\"apple\",B1:B5)", "n:5"},
      {"SUMIF(A1:A5,\"a*\",B1:B5)", "n:7"},
      {"SUMIF(B1:B5,\">2\")", "n:12"},
      {"SUMIF(A1:A5,\"apple\",B1)", "n:5"},        // the sum range takes the range's shape
      {"SUMIF(A1:A5,\"apple\",C1:C5)", "n:50"},    // text, errors and booleans skipped
      {"SUMIF(A1:A5,\"a*\",C1:C5)", "n:50"}, {"SUMIF(A1:A5,\"banana\",C1:C5)", "e:#DIV/0!"},  // an error at a matching row
      {"SUMIF(A1:A5,\"zzz\",B1:B5)", "n:0"},
      {"SUMIF(A1:A5,\"apple\",B1:B5,1)", "e:#VALUE!"}, {"SUMIF(A1:A5)", "e:#VALUE!"},
      {"SUMIF(NA(),1)", "e:#N/A"}, {"SUMIF(5,1)", "e:#VALUE!"},
      {"SUMIF(A1:A5,\"apple\",5)", "e:#VALUE!"},
      {"AVERAGEIF(A1:A5,\"a*\",B1:B5)", "n:2.3333333333333335"},
      {"AVERAGEIF(A1:A5,\"zzz\",B1:B5)", "e:#DIV/0!"},
      {"AVERAGEIF(NA(),1)", "e:#VALUE!"},       // unlike SUMIF
      {"AVERAGEIF(B1:B5,\">=4\")", "n:4.5"},
      {"SUMIF(A:A,\"apple\",B:B)", "n:5"},
      {"SUMIF(A:A,\"\",B1)", "n:0"},
  });
}

TEST_F(CriteriaFunctions, MultiCriteria) {
  expect_all(b, {
      {"SUMIFS(B1:B5,A1:A5,\"a*\",B1:B5,\">1\")", "n:6"},
      {"SUMIFS(B1:B5,A1:A5,\"a*\",B1:B5)", "e:#VALUE!"},  // odd criteria arguments
      {"SUMIFS(B1:B10,A1:A5,\"apple\")", "e:#VALUE!"},     // shapes differ
      {"SUMIFS(B:B,A1:A5,\"apple\")", "n:5"},              // a whole column takes the range's rows
      {"SUMIFS(B1:B5,A1:A5,\"apple\",B1:B4,\">0\")", "e:#VALUE!"},
      {"SUMIFS(B1:B5,5,\"apple\")", "e:#VALUE!"}, {"SUMIFS(B1:B5,A1:A5)", "e:#VALUE!"},
      {"COUNTIFS(A1:A5,\"apple\",B1:B5,\">1\")", "n:1"}, {"COUNTIFS(A1:A5,\"a*\")", "n:3"},
      {"COUNTIFS(A1:A5)", "e:#VALUE!"}, {"COUNTIFS()", "e:#VALUE!"},
      {"AVERAGEIFS(B1:B5,A1:A5,\"<>apple\")", "n:3.3333333333333335"},
      {"AVERAGEIFS(B1:B5,A1:A5,\"zzz\")", "e:#DIV/0!"},
      {"MAXIFS(B1:B5,A1:A5,\"a*\")", "n:4"}, {"MINIFS(B1:B5,A1:A5,\"a*\")", "n:1"},
      {"MAXIFS(B1:B5,A1:A5,\"zzz\")", "n:0"}, {"MINIFS(B1:B5,A1:A5)", "e:#VALUE!"},
      {"MAXIFS(C1:C5,A1:A5,\"*\")", "e:#DIV/0!"},
      {"MAXIFS(C1:C5,A1:A5,\"<>banana\")", "n:40"},
  });
}

TEST_F(CriteriaFunctions, WholeColumnsCountCutOffRows) {
  b.set(0, "A7", txt(""));  // empty text matches "" but not "="
  expect_all(b, {
      // Rows 6, 8 and 9 are blank within the used ten, plus 1,048,566 beyond.
      {"COUNTIF(A:A,\"\")", "n:1048570"},
      {"COUNTIF(A:A,\"=\")", "n:1048569"},
      {"COUNTIF(A:A,\"<>x\")", "n:1048576"},
      {"COUNTIF(A:A,\"x\")", "n:0"},
      {"COUNTIF(A:A,\"<>\")", "n:7"},
      {"COUNTIF(A:A,C6)", "n:1"},  // a blank criterion cell means equal to 0
      {"COUNTIF(A:A,NA())", "n:0"},  // an error criterion matches that error only
      {"COUNTIFS(A:A,\"\",B:B,\"\")", "n:1048570"},
      {"COUNTIF(1:1,\"\")", "n:16381"},
      {"COUNTIF(A2:A1048576,\"\")", "n:1048570"},  // not a whole column: read
  });
  // The cut rows are counted arithmetically, never read.
  EvalContext ctx = b.context();
  EXPECT_EQ(show(b.eval("COUNTIFS(A:A,\"\",B:B,\"<>1\")", ctx)), "n:1048570");
  EXPECT_LE(kFormulaCellBudget - ctx.cell_budget(), 20u);
}

TEST(CriteriaClamp, WholeColumnsOfTwoSheetsShareOneExtent) {
  Book b;
  for (int r = 1; r <= 10; ++r) b.set(0, "A" + std::to_string(r), txt("k"));
  b.set(1, "B25", num(7));
  b.set(1, "B3", num(2));
  // Rows 11 to 25 of A are blank and match "", reaching Data!B25.
  EXPECT_EQ(show(b.eval("SUMIF(A:A,\"\",Data!B:B)")), "n:7");
  EXPECT_EQ(show(b.eval("SUMIFS(Data!B:B,A:A,\"k\")")), "n:2");
  EXPECT_EQ(show(b.eval("SUMPRODUCT((A:A=\"k\")*1)")), "n:10");
}

TEST(CriteriaBudget, ExhaustionGivesNum) {
  Book b;
  for (int r = 1; r <= 20; ++r) b.set(0, "A" + std::to_string(r), num(r));
  EvalContext ctx = b.context();
  ctx.shared().cell_budget = 15;
  EXPECT_EQ(show(b.eval("COUNTIF(A1:A20,\">0\")", ctx)), "e:#NUM!");
  EXPECT_TRUE(ctx.limited());
}

}  // namespace
}  // namespace vantreo::calc::evaltest
