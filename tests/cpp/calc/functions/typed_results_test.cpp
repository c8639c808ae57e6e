// Results a user meets when typing formulas: references in any case, dates
// in a 1904 workbook, reference forms, and worksheet-function edge cases.
#include <gtest/gtest.h>

#include "../eval/fixture.hpp"
#include "calc/eval/context.hpp"
#include "model/date_system.hpp"
#include "model/numfmt.hpp"

namespace vantreo::calc::evaltest {
namespace {

void expect_typed(Book& b, std::initializer_list<FormulaCase> cases,
                  model::DateSystem dates = model::DateSystem::V1900) {
  EvalContext ctx = b.context();
  ctx.date_system = dates;
  ctx.now_serial = 45366.5;  // 2024-03-15 12:00 in the 1900 count
  expect_all(b, cases, ctx);
}

TEST(TypedResults, CellReferencesInLowerCase) {
  Book b;
  b.set(0, "B1", num(1));
  b.set(0, "B2", num(2));
  b.set(0, "B3", num(4));
  b.set(1, "AA10", num(7));
  expect_typed(b, {
      {"sum(b1:b3)", "n:7"},
      {"b2*10", "n:20"},
      {"SUM($b$1:B$2)", "n:3"},
      {"Data!aa10", "n:7"},
      {"sum(b:b)", "n:7"},
      {"log10(100)", "n:2"},  // a call keeps its name even when it looks like a cell
  });
}

TEST(TypedResults, DateFunctionsCountInTheWorkbooksSystem) {
  Book b;
  b.set(0, "A1", num(43904));  // 2024-03-15 in the 1904 system
  b.set(0, "A2", num(43934));  // 2024-04-14
  b.set(0, "A3", txt("2024-03-15"));
  const auto v1904 = model::DateSystem::V1904;
  expect_typed(b, {
      {"DATE(2024,3,15)", "n:43904"},
      {"DATE(1903,12,31)", "e:#NUM!"},
      {"YEAR(A1)", "n:2024"}, {"MONTH(A1)", "n:3"}, {"DAY(A1)", "n:15"},
      {"WEEKDAY(A1)", "n:6"},  // a Friday
      {"WEEKNUM(A1)", "n:11"}, {"ISOWEEKNUM(A1)", "n:11"},
      {"DATEVALUE(\"2024-03-15\")", "n:43904"},
      {"A3+0", "e:#VALUE!"},  // operators read no date text
      {"YEAR(A3)", "n:2024"}, {"DAYS(A3,\"2024-03-01\")", "n:14"},
      {"EDATE(A1,1)", "n:43935"}, {"EOMONTH(A1,0)", "n:43920"},
      {"WORKDAY(A1,1)", "n:43907"}, {"NETWORKDAYS(A1,A2)", "n:21"},
      {"DAYS(A2,A1)", "n:30"}, {"DATEDIF(A1,A2,\"m\")", "n:0"}, {"DATEDIF(A1,A2,\"yd\")", "n:30"},
      {"YEARFRAC(A1,A2,1)", "n:0.08196721311475409"},
      {"TODAY()", "n:43904"}, {"NOW()", "n:43904.5"},
      {"TEXT(DATE(2024,3,15),\"yyyy-mm-dd\")", "t:2024-03-15"},
  }, v1904);
  // The same formulas in a 1900 workbook.
  b.set(0, "A1", num(45366));
  expect_typed(b, {
      {"DATE(2024,3,15)", "n:45366"}, {"YEAR(A1)", "n:2024"}, {"WEEKDAY(A1)", "n:6"},
      {"TODAY()", "n:45366"}, {"DATEVALUE(\"2024-03-15\")", "n:45366"},
  });
}

TEST(TypedResults, ReferenceFormsCarryTheirErrors) {
  Book b;
  for (const char* at : {"A9", "A10", "A11", "A12"}) b.set(0, at, num(at[2] == '\0' ? 9 : 10 + (at[2] - '0')));
  expect_typed(b, {
      {"ROWS(INDEX(A1:C3,-1,1))", "e:#VALUE!"},
      {"ROWS(INDEX(A1:C3,5,1))", "e:#REF!"},
      {"ROWS(INDEX(A1:C3,2,0))", "n:1"},
      {"SUM(A9:CHOOSE(2,A10,A11,A12))", "n:30"},
      {"SUM(CHOOSE(2,A9:A10,A9:A11))", "n:30"},
      {"ROWS(CHOOSE(1,A1:A4))", "n:4"},
      {"SUM(CHOOSE(3,A9,A10))", "e:#VALUE!"},
      {"CHOOSE(2,\"a\",\"b\")", "t:b"},
      {"SUM(INDEX(A9:A12,2):A12)", "n:33"},
  });
}

TEST(TypedResults, ConditionalAggregatesAndCriteria) {
  Book b;
  const char* keys[] = {"x", "y", "x", "y", "x"};
  for (int r = 0; r < 5; ++r) b.set(0, "A" + std::to_string(r + 1), txt(keys[r]));
  b.set(0, "B1", num(1));
  b.set(0, "B2", err(CellErrorKind::Div0));
  b.set(0, "B3", num(3));
  b.set(0, "B4", num(4));
  b.set(0, "B5", num(5));
  b.set(0, "C1", err(CellErrorKind::NA));
  b.set(0, "C2", txt(""));
  b.set(0, "C3", num(0));
  b.set(0, "C5", err(CellErrorKind::NA));
  b.set(0, "D1", err(CellErrorKind::NA));
  expect_typed(b, {
      {"SUMIF(A1:A5,\"x\",B1:B5)", "n:9"},  // the error sits on a "y" row
      {"SUMIF(A1:A5,\"y\",B1:B5)", "e:#DIV/0!"},
      {"SUMIFS(B1:B5,A1:A5,\"y\")", "e:#DIV/0!"},
      {"AVERAGEIF(A1:A5,\"y\",B1:B5)", "e:#DIV/0!"},
      {"AVERAGEIFS(B1:B5,A1:A5,\"x\")", "n:3"},
      {"MAXIFS(B1:B5,A1:A5,\"y\")", "e:#DIV/0!"},
      {"MINIFS(B1:B5,A1:A5,\"x\")", "n:1"},
      {"COUNTIF(C1:C5,D1)", "n:2"},  // an error value matches that error only
      {"COUNTIF(C1:C5,\"#N/A\")", "n:2"},
      {"COUNTIF(C1:C5,\"<>#N/A\")", "n:3"},
      {"COUNTIF(C:C,D1)", "n:2"},
      {"COUNTIF(C1:C5,\"\")", "n:2"},  // the empty text and the blank C4
      {"COUNTIF(C1:C5,\"=\")", "n:1"},
      {"SUMIF(C1:C5,\"\",B1:B5)", "e:#DIV/0!"},
  });
}

TEST(TypedResults, ExactLookupsNeverMatchBlanks) {
  Book b;
  b.set(0, "A2", num(0));
  b.set(0, "A3", txt(""));
  b.set(0, "B1", txt("blank row"));
  b.set(0, "B2", txt("zero"));
  b.set(0, "B3", txt("empty text"));
  expect_typed(b, {
      {"MATCH(0,A1:A3,0)", "n:2"},
      {"MATCH(\"\",A1:A3,0)", "n:3"},
      {"MATCH(0,A1:A1,0)", "e:#N/A"},
      {"VLOOKUP(0,A1:B3,2,FALSE)", "t:zero"},
      {"VLOOKUP(\"\",A1:B3,2,FALSE)", "t:empty text"},
      {"HLOOKUP(0,A1:A3,1,FALSE)", "e:#N/A"},
      {"XLOOKUP(0,A1:A3,B1:B3)", "t:zero"},
      {"XLOOKUP(0,A1:A1,B1:B1,\"none\")", "t:none"},
      {"XMATCH(\"\",A1:A3)", "n:3"},
  });
  ArrayValue many = b.eval_array("MATCH({0,\"\",1,0,0},A1:A3,0)");
  EXPECT_EQ(show(many), "[1x5: n:2, n:3, e:#N/A, n:2, n:2]");
}

TEST(TypedResults, LookupsOverArrayTables) {
  Book b;
  expect_typed(b, {
      {"VLOOKUP(2,{1,\"a\";2,\"b\"},2,FALSE)", "t:b"},
      {"VLOOKUP(2.5,{1,\"a\";2,\"b\";3,\"c\"},2)", "t:b"},
      {"VLOOKUP(9,{1,\"a\";2,\"b\"},2,FALSE)", "e:#N/A"},
      {"VLOOKUP(2,{1,\"a\";2,\"b\"},3,FALSE)", "e:#REF!"},
      {"HLOOKUP(\"b\",{\"a\",\"b\";1,2},2,FALSE)", "n:2"},
      {"VLOOKUP(3,SEQUENCE(4,2),2,FALSE)", "n:4"},
      {"VLOOKUP(2,HSTACK({1;2},{\"p\";\"q\"}),2,FALSE)", "t:q"},
      {"VLOOKUP(2,VSTACK({1,\"p\"},{2,\"q\"}),2,FALSE)", "t:q"},
      {"VLOOKUP(1,SORT({2,\"q\";1,\"p\"}),2,FALSE)", "t:p"},
      {"VLOOKUP(1,NA(),2,FALSE)", "e:#N/A"},
  });
}

TEST(TypedResults, TextAndNumberFunctions) {
  Book b;
  b.set(0, "A1", num(3));
  expect_typed(b, {
      {"TEXT(12,\"00-00-00-00\")", "t:00-00-00-12"},
      {"TEXT(1234567,\"00-00-00-00\")", "t:01-23-45-67"},
      {"TEXT(123456789,\"00-00\")", "t:1234567-89"},
      {"TEXT(5,\"#-#0\")", "t:-5"},
      {"TEXT(42,\"(000) 000\")", "t:(000) 042"},
      {"TEXT(1234.5,\"#,##0.00\")", "t:1,234.50"},
      {"TEXTBEFORE(\"a-b-c\",\"-\",-1)", "t:a-b"},
      {"TEXTBEFORE(\"a-b-c\",\"-\",-3,,1)", "t:"},
      {"TEXTAFTER(\"a-b-c\",\"-\",-3,,1)", "t:a-b-c"},
      {"TEXTBEFORE(\"a-b-c\",\"-\",3,,1)", "t:a-b-c"},
      {"TEXTAFTER(\"a-b-c\",\"-\",3,,1)", "t:"},
      {"TEXTAFTER(\"a-b-c\",\"-\",-4,,1)", "e:#N/A"},
      {"VALUE(Z1)", "n:0"},
      {"VALUE(\"12\")", "n:12"},
      {"VALUE(\"x\")", "e:#VALUE!"},
      {"TRUNC(1.5,400)", "n:1.5"},
      {"TRUNC(1E300,20)=1E300", "b:TRUE"},
      {"ROUNDDOWN(-1E300,20)=-1E300", "b:TRUE"},
      {"TRUNC(-2.75,1)", "n:-2.7"},
      {"SERIESSUM(2,0,1,{1,2,3})", "n:17"},
      {"SERIESSUM(2,1,1,A1)", "n:6"},
      {"SERIESSUM(2,1,1,{1,\"x\"})", "e:#VALUE!"},
      {"CONVERT(1,\"pica\",\"in\")", "n:0.16666666666666666"},
      {"CONVERT(72,\"Pica\",\"in\")", "n:1"},
      {"CONVERT(1,\"sg\",\"g\")", "n:14593.902937206363"},
  });
}

TEST(TypedResults, ErrorPadsAndLinestConst) {
  Book b;
  EXPECT_EQ(show(b.eval_array("WRAPROWS({1,2,3},2,NA())")), "[2x2: n:1, n:2, n:3, e:#N/A]");
  EXPECT_EQ(show(b.eval_array("WRAPCOLS({1,2,3},2,1/0)")), "[2x2: n:1, n:3, n:2, e:#DIV/0!]");
  EXPECT_EQ(show(b.eval_array("EXPAND({1},2,1,1/0)")), "[2x1: n:1, e:#DIV/0!]");
  EXPECT_EQ(show(b.eval_array("WRAPROWS({1,2,3},2)")), "[2x2: n:1, n:2, n:3, e:#N/A]");
  // y = 2x + 1: an empty const fits the intercept, FALSE forces it to 0.
  EXPECT_EQ(show(b.eval_array("ROUND(LINEST({3,5,7},{1,2,3},),9)")), "[1x2: n:2, n:1]");
  EXPECT_EQ(show(b.eval_array("ROUND(LINEST({3,5,7},{1,2,3},,),9)")), "[1x2: n:2, n:1]");
  EXPECT_EQ(show(b.eval_array("ROUND(LINEST({3,5,7},{1,2,3},FALSE),9)")), "[1x2: n:2.428571429, n:0]");
}

}  // namespace
}  // namespace vantreo::calc::evaltest
