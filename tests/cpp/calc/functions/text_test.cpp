#include <gtest/gtest.h>

#include <string>

#include "../eval/fixture.hpp"

namespace vantreo::calc::evaltest {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

TEST(TextFunctions, LengthsAndSlices) {
  Book b;
  b.set(0, "B1", txt("a\xF0\x9F\x98\x80" "b"));  // a, emoji, b
  expect_all(b, {
      {"LEN(1/3)", "n:18"},  // 0.3333333333333333
      {"LEN(TRUE)", "n:4"},
      {"LEN(A1)", "n:0"},
      {"LEN(B1)", "n:3"},
      {"LEN()", "e:#VALUE!"},
      {"LEN(1/0)", "e:#DIV/0!"},
      {R"(LEFT("abc"))", "t:a"},
      {R"(LEFT("abc",0))", "t:"},
      {R"(LEFT("abc",-1))", "e:#VALUE!"},
      {R"(LEFT("abc",2.9))", "t:ab"},
      {R"(LEFT("abc",1E300))", "t:abc"},
      {R"(RIGHT("abc",2))", "t:bc"},
      {"RIGHT(B1,2)", "t:\xF0\x9F\x98\x80" "b"},
      {"LEFT(B1,2)", "t:a\xF0\x9F\x98\x80"},
      {R"(MID("abc",5,1))", "t:"},
      {R"(MID("abc",0,1))", "e:#VALUE!"},
      {R"(MID("abc",2,-1))", "e:#VALUE!"},
      {R"(MID("abc",2,1E300))", "t:bc"},
      {"MID(B1,2,1)", "t:\xF0\x9F\x98\x80"},
      {R"(MID("abc",1/0,-1))", "e:#DIV/0!"},
      {R"(MID("abc",2))", "e:#VALUE!"},
  });
}

TEST(TextFunctions, FindAndSearch) {
  Book b;
  expect_all(b, {
      {R"(FIND("","abc"))", "n:1"},
      {R"(FIND("","abc",4))", "n:4"},
      {R"(FIND("","abc",5))", "e:#VALUE!"},
      {R"(FIND("b","abc",0))", "e:#VALUE!"},
      {R"(FIND("B","abc"))", "e:#VALUE!"},
      {R"(SEARCH("B","abc"))", "n:2"},
      {R"(SEARCH("a*","a*b"))", "n:1"},
      {R"(SEARCH("a*","abc"))", "e:#VALUE!"},
      {R"(SEARCH("?","abc"))", "e:#VALUE!"},
      {R"(FIND("c","abcabc",4))", "n:6"},
      // Positions count characters, not bytes.
      {"FIND(\"b\",\"\xC3\xA9\xF0\x9F\x98\x80" "b\")", "n:3"},
      {"SEARCH(\"\xCE\xA3\",\"\xCE\xB1\xCF\x83\")", "n:2"},
  });
  // A long periodic pattern exercises the linear search path.
  std::string hay = repeat("ab", 3000) + "abc";
  b.set(0, "A1", txt(hay));
  b.set(0, "A2", txt(repeat("ab", 40) + "abc"));
  expect_all(b, {{"FIND(A2,A1)", "n:" + std::to_string(6000 - 80 + 1)}});
}

TEST(TextFunctions, SubstituteAndReplace) {
  Book b;
  expect_all(b, {
      {R"(SUBSTITUTE("aaa","aa","b"))", "t:ba"},
      {R"(SUBSTITUTE("a-b-c","-","+",2))", "t:a-b+c"},
      {R"(SUBSTITUTE("a-b-c","-","+",3))", "t:a-b-c"},
      {R"(SUBSTITUTE("a-b-c","","+",0))", "t:a-b-c"},
      {R"(SUBSTITUTE("a-b-c","-","+",0))", "e:#VALUE!"},
      {R"(SUBSTITUTE("a-b-c","B","+"))", "t:a-b-c"},
      {R"(SUBSTITUTE("a-b-c","-",""))", "t:abc"},
      {R"(REPLACE("abc",10,1,"x"))", "t:abcx"},
      {R"(REPLACE("abc",2,0,"x"))", "t:axbc"},
      {R"(REPLACE("abc",2,1E300,"x"))", "t:ax"},
      {R"(REPLACE("abc",0,1,"x"))", "e:#VALUE!"},
      {R"(REPLACE("abc",1,-1,"x"))", "e:#VALUE!"},
      {R"(REPLACE("abc",0,1,1/0))", "e:#DIV/0!"},
  });
  // Results stop at 32,767 characters.
  b.set(0, "A1", txt(repeat("ab", 16383)));  // 32,766 characters
  expect_all(b, {
      {R"(LEN(SUBSTITUTE(A1,"a","x")))", "n:32766"},
      {R"(SUBSTITUTE(A1,"a","xy"))", "e:#VALUE!"},
      {R"(LEN(REPLACE(A1,1,0,"x")))", "n:32767"},
      {R"(REPLACE(A1,1,0,"xy"))", "e:#VALUE!"},
  });
}

TEST(TextFunctions, CaseMappingTrimClean) {
  Book b;
  expect_all(b, {
      {"UPPER(\"stra\xC3\x9F" "e\")", "t:STRASSE"},
      // Final sigma: the last capital sigma of a word lowers to U+03C2.
      {"LOWER(\"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3\")", "t:\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
      {R"(LOWER("ABC"))", "t:abc"},
      {"PROPER(\"\xC3\x9F" "a\")", "t:SSa"},
      {R"(PROPER("hello-world"))", "t:Hello-World"},
      {R"(PROPER("2nd o'neil"))", "t:2Nd O'Neil"},
      {"PROPER(\"\xC3\xA9T\xC3\x89\")", "t:\xC3\x89t\xC3\xA9"},
      {"TRIM(\"  a\t  b \")", "t:a\t b"},
      {"TRIM(\"a\xC2\xA0 b\")", "t:a\xC2\xA0 b"},
      {"CLEAN(\"a\nb\xC2\x85" "c\xC2\xA0" "d\")", "t:abc\xC2\xA0" "d"},
  });
}

TEST(TextFunctions, CharsCodesAndComparison) {
  Book b;
  expect_all(b, {
      {"CHAR(65.9)", "t:A"},
      {"CHAR(0)", "e:#VALUE!"},
      {"CHAR(256)", "e:#VALUE!"},
      {"CHAR(233)", "t:\xC3\xA9"},
      {R"(CODE(""))", "e:#VALUE!"},
      {"CODE(\"\xE2\x82\xAC\")", "n:128"},
      // Outside Windows-1252: "?" (63), as Excel converts it.
      {"CODE(\"\xF0\x9F\x98\x80x\")", "n:63"},
      {"CODE(\"\xC4\x80\")", "n:63"},
      {"CODE(\"\xC2\x80\")", "n:63"},
      {"CODE(\"\xC3\xBF\")", "n:255"},
      {R"(EXACT("a","A"))", "b:FALSE"},
      {R"(EXACT(1,"1"))", "b:TRUE"},
      {R"(EXACT(1/0,NA()))", "e:#DIV/0!"},
      {R"(EXACT("a",NA()))", "e:#N/A"},
      {"T(1)", "t:"},
      {R"(T("x"))", "t:x"},
      {"T(NA())", "e:#N/A"},
  });
}

TEST(TextFunctions, ValueAndNumberValue) {
  Book b;
  expect_all(b, {
      {R"(VALUE(" 12 "))", "n:12"},
      {"VALUE(\"\xC2\xA0" "12\t\")", "n:12"},
      {R"(VALUE("50%"))", "n:0.5"},
      {"VALUE(TRUE)", "e:#VALUE!"},
      {R"(VALUE("2024-01-31"))", "e:#VALUE!"},
      {R"(VALUE("abc"))", "e:#VALUE!"},
      {"VALUE(12)", "n:12"},
      {R"(NUMBERVALUE("1.234,5",",","."))", "n:1234.5"},
      {R"(NUMBERVALUE("1 234"))", "n:1234"},
      {R"(NUMBERVALUE("1,5",",",","))", "n:15"},
      {R"(NUMBERVALUE("1,5",""))", "e:#VALUE!"},
      {R"(NUMBERVALUE("1,5",1/0,""))", "e:#DIV/0!"},
      {R"(NUMBERVALUE("1,5","",1/0))", "e:#VALUE!"},
      {R"(NUMBERVALUE("2,5%",",","."))", "n:0.025"},
      {R"(NUMBERVALUE("2,5%",","))", "n:0.25"},
  });
}

TEST(TextFunctions, TextFormatsThroughNumberFormats) {
  Book b;
  expect_all(b, {
      {R"(TEXT(A1,"0.00"))", "t:0.00"},
      {R"(TEXT(1,""))", "t:"},
      {R"(TEXT(1234.567,"#,##0.00"))", "t:1,234.57"},
      {R"(TEXT(0.25,"0%"))", "t:25%"},
      {R"(TEXT(45000,"yyyy-mm-dd"))", "t:2023-03-15"},
      {R"(TEXT(1/0,"0"))", "e:#DIV/0!"},
      {R"(TEXT(1,1/0))", "e:#DIV/0!"},
  });
  b.wb.date_system = model::DateSystem::V1904;
  EvalContext ctx = b.context();
  ctx.date_system = model::DateSystem::V1904;
  EXPECT_EQ(show(b.eval(R"(TEXT(0,"yyyy-mm-dd"))", ctx)), "t:1904-01-01");
}

TEST(TextFunctions, RepeatLimitsAndBudget) {
  Book b;
  expect_all(b, {
      {R"(LEN(REPT("ab",16383)))", "n:32766"},
      {R"(REPT("ab",16384))", "e:#VALUE!"},
      {R"(REPT("",1E300))", "t:"},
      {R"(REPT("ab",1E300))", "e:#VALUE!"},
      {R"(REPT("ab",-1))", "e:#VALUE!"},
      {R"(REPT("ab",0))", "t:"},
  });
  // The charge counts UTF-8 bytes: five two-byte characters cost 10, after
  // the 2 of the literal.
  EvalContext ok = b.context();
  ok.shared().text_budget = 12;
  EXPECT_EQ(show(b.eval("REPT(\"\xC3\xA9\",5)", ok)), "t:" + repeat("\xC3\xA9", 5));
  EXPECT_EQ(ok.text_budget(), 0u);
  EvalContext shortish = b.context();
  shortish.shared().text_budget = 11;
  EXPECT_EQ(show(b.eval("REPT(\"\xC3\xA9\",5)", shortish)), "e:#NUM!");
  EXPECT_TRUE(shortish.limited());
  EXPECT_EQ(shortish.limit_hits(), 1u);
  EXPECT_EQ(shortish.text_budget(), 9u);
  // The run's budget is asked too.
  EvalBudget run;
  run.text_bytes = 3;
  EvalContext in_run = b.context();
  in_run.run_budget = &run;
  EXPECT_EQ(show(b.eval(R"(REPT("ab",2))", in_run)), "e:#NUM!");
}

TEST(TextFunctions, LongTextArguments) {
  Book b;
  b.set(0, "A1", txt(std::string(32767, 'a')));
  b.set(0, "A2", txt(std::string(32768, 'a')));
  b.set(0, "A3", txt(repeat("\xF0\x9F\x98\x80", 32767)));  // 131,068 bytes, 32,767 characters
  expect_all(b, {
      {"LEN(A1)", "n:32767"},
      {"LEN(A2)", "e:#VALUE!"},
      {"LEN(A3)", "n:32767"},
      {"UPPER(A2)", "e:#VALUE!"},
      {R"(LEN(A1&""))", "n:32767"},
      {R"(CONCAT(A1,"b"))", "e:#VALUE!"},
      {"LEN(CONCAT(A3))", "n:32767"},
      {R"(TEXTJOIN("",TRUE,A1,"b"))", "e:#VALUE!"},
      {"LEN(MID(A3,32767,5))", "n:1"},
  });
}

TEST(TextFunctions, JoinAndConcat) {
  Book b;
  b.set(0, "A1", txt("x"));
  b.set(0, "A3", txt("y"));
  b.set(0, "B1", num(1));
  b.set(0, "B2", boolean(true));
  b.set(0, "C1", txt("p"));
  b.set(0, "C2", err(CellErrorKind::NA));
  b.set(0, "D1", err(CellErrorKind::Div0));
  b.set(0, "D2", err(CellErrorKind::NA));
  b.set(1, "A1", txt("q"));
  expect_all(b, {
      {R"(TEXTJOIN(",",TRUE,A1:A3))", "t:x,y"},
      {R"(TEXTJOIN(",",FALSE,A1:A3))", "t:x,,y"},
      {R"(TEXTJOIN(",",FALSE,A:A))", "e:#VALUE!"},
      {R"(TEXTJOIN("",FALSE,A:A))", "t:xy"},
      {R"(TEXTJOIN(",",TRUE,A:A))", "t:x,y"},
      {R"(TEXTJOIN(",","yes",A1))", "e:#VALUE!"},
      {R"(TEXTJOIN(",","TRUE",A1))", "e:#VALUE!"},
      {R"(TEXTJOIN(",","1",A1:A3))", "t:x,y"},
      {R"(TEXTJOIN(",",,A1:A3))", "t:x,,y"},
      {R"(TEXTJOIN("-",TRUE,"",1,TRUE,A2))", "t:1-TRUE"},
      {R"(TEXTJOIN(",",TRUE))", "e:#VALUE!"},
      {R"(TEXTJOIN(",",TRUE,C1:C2))", "e:#N/A"},
      {"CONCAT()", "t:"},
      {"CONCAT(A1:B2)", "t:x1TRUE"},
      {R"(CONCATENATE("a",1,TRUE,A2))", "t:a1TRUE"},
      {"CONCAT(C1:D2)", "e:#DIV/0!"},
      {"LEN(CONCAT(A:A))", "n:2"},
  });
  // Cells a whole-row clamp cuts off still stand for items between
  // delimiters: 16,384 items on row 1, 16,383 commas.
  EXPECT_EQ(show(b.eval(R"(LEN(TEXTJOIN(",",FALSE,Data!1:1)))")), "n:16384");
  EXPECT_EQ(show(b.eval(R"(LEFT(TEXTJOIN(",",FALSE,Data!1:1),3))")), "t:q,,");
  EXPECT_EQ(show(b.eval(R"(LEN(TEXTJOIN(",",FALSE,"a",Data!2:2)))")), "n:16385");
  EXPECT_EQ(show(b.eval(R"(TEXTJOIN(",",TRUE,Data!1:1))")), "t:q");
}

TEST(TextFunctions, TextBeforeAndAfter) {
  Book b;
  expect_all(b, {
      {R"(TEXTBEFORE("a-b-c","-"))", "t:a"},
      {R"(TEXTBEFORE("a-b-c","-",-1))", "t:a-b"},
      {R"(TEXTAFTER("a-b-c","-",2))", "t:c"},
      {R"(TEXTAFTER("a-b-c","-",3))", "e:#N/A"},
      {R"(TEXTAFTER("a-b-c","-",3,,,"none"))", "t:none"},
      {R"(TEXTAFTER("a-b-c","-",3,,,42))", "n:42"},
      {R"(TEXTAFTER("a-b-c","-",3,,,1/0))", "e:#DIV/0!"},
      {R"(TEXTAFTER("a-b-c","-",1,,,1/0))", "t:b-c"},
      {R"(TEXTAFTER("a-b-c","-",-4))", "e:#N/A"},
      {R"(TEXTBEFORE("abc","-",1,0,1))", "t:abc"},
      {R"(TEXTAFTER("abc","-",-1,0,1))", "t:abc"},  // from the back the implied match is the start
      {R"(TEXTBEFORE("aXb","x",1,1))", "t:a"},
      {R"(TEXTBEFORE("aXb","x",1,0))", "e:#N/A"},
      {R"(TEXTBEFORE("abc",""))", "t:"},
      {R"(TEXTAFTER("abc","",-3))", "t:abc"},
      {R"(TEXTAFTER("abc","",0))", "e:#VALUE!"},
      {R"(TEXTAFTER("aaaa","aa",2))", "t:"},
      {R"(TEXTAFTER("aaaa","aa",3))", "e:#N/A"},
      {R"(TEXTAFTER("a-b","-",-1E300))", "e:#N/A"},
      {R"(TEXTBEFORE("a"))", "e:#VALUE!"},
      // Full case mapping, character by character.
      {"TEXTAFTER(\"xSTRA\xC3\x9F" "Ey\",\"stra\xC3\x9F" "e\",1,1)", "t:y"},
      {"TEXTAFTER(\"xSTRASSEy\",\"stra\xC3\x9F" "e\",1,1)", "e:#N/A"},  // mapping, not folding
      {"TEXTBEFORE(\"x\xC3\x9Fy\",\"S\",1,1)", "e:#N/A"},  // ß lowers to itself
      // U+0130 lowers to two characters; a match may not split them.
      {"TEXTBEFORE(\"a\xC4\xB0" "b\",\"i\",1,1)", "e:#N/A"},
      {"TEXTAFTER(\"a\xC4\xB0" "b\",\"i\xCC\x87\",1,1)", "t:b"},
  });
}

}  // namespace
}  // namespace vantreo::calc::evaltest
