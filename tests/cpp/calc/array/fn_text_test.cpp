#include <gtest/gtest.h>

#include <string>

#include "calc/eval/eval_array.hpp"
#include "fn_cases.hpp"

namespace vantreo::calc::evaltest {
namespace {

TEST(ArrayStack, PadsWithNa) {
  Book b;
  const FnCase cases[] = {
      {"HSTACK({1;2},{3})", "[2x2: n:1, n:3, n:2, e:#N/A]"},
      {"VSTACK({1,2},3)", "[2x2: n:1, n:2, n:3, e:#N/A]"},
      {"HSTACK(5)", "n:5"},
      {"VSTACK({1,2},{3,4})", "[2x2: n:1, n:2, n:3, n:4]"},
      {"HSTACK({1},#DIV/0!,{2})", "e:#DIV/0!"},
      {"HSTACK({1,#DIV/0!},{2})", "[1x3: n:1, e:#DIV/0!, n:2]"},
      {"VSTACK(LAMBDA(x,x))", "e:#VALUE!"},
      {"VSTACK()", "e:#VALUE!"},
      {"VSTACK(SEQUENCE(1000,1000),SEQUENCE(100,1000))", "e:#NUM!"},
  };
  expect_cases(b, cases);
}

TEST(ArrayText, Split) {
  Book b;
  const FnCase cases[] = {
      {"TEXTSPLIT(\"a,b,c\",\",\")", "[1x3: t:a, t:b, t:c]"},
      {"TEXTSPLIT(\"a,b;c\",\",\",\";\")", "[2x2: t:a, t:b, t:c, e:#N/A]"},
      {"TEXTSPLIT(\"a,b;c\",\",\",\";\",,,0)", "[2x2: t:a, t:b, t:c, n:0]"},
      {"TEXTSPLIT(\"a,,b\",\",\")", "[1x3: t:a, t:, t:b]"},
      {"TEXTSPLIT(\"a,,b\",\",\",,TRUE)", "[1x2: t:a, t:b]"},
      {"TEXTSPLIT(\"a,\",\",\")", "[1x2: t:a, t:]"},
      {"TEXTSPLIT(\"aXbxc\",\"x\")", "[1x2: t:aXb, t:c]"},
      {"TEXTSPLIT(\"aXbxc\",\"x\",,,1)", "[1x3: t:a, t:b, t:c]"},
      {"TEXTSPLIT(\"a--b\",{\"-\",\"--\"})", "[1x2: t:a, t:b]"},
      {"TEXTSPLIT(\"a b\")", "t:a b"},
      {"TEXTSPLIT(\"\",\",\")", "e:#N/A"},
      {"TEXTSPLIT(123,2)", "[1x2: t:1, t:3]"},
      {"TEXTSPLIT(\",\",\",\",,TRUE)", "t:"},
      {"TEXTSPLIT(\"é,ü\",\",\")", "[1x2: t:é, t:ü]"},
      {"TEXTSPLIT(\"a;b\",,\";\")", "[2x1: t:a, t:b]"},
      {"TEXTSPLIT(\"a,b\",{\",\",#N/A})", "e:#N/A"},
      {"TEXTSPLIT(1/0,\",\")", "e:#DIV/0!"},
  };
  expect_cases(b, cases);
}

TEST(ArrayText, JoinAndConcat) {
  Book b;
  b.set(0, "A1", txt("x"));
  b.set(0, "A2", txt("y"));
  const FnCase cases[] = {
      {"TEXTJOIN(\"-\",TRUE,{\"a\",\"\",\"b\"})", "t:a-b"},
      {"TEXTJOIN(\"-\",FALSE,{\"a\",\"\",\"b\"})", "t:a--b"},
      {"TEXTJOIN(\"-\",TRUE,{\"a\",#N/A})", "e:#N/A"},
      {"TEXTJOIN({\"+\",\"*\"},TRUE,{1,2,3})", "t:1+2+3"},
      {"TEXTJOIN(\"-\",TRUE,A1,A2)", "t:x-y"},
      {"TEXTJOIN(\"-\",TRUE,A1:A2,{1,TRUE})", "t:x-y-1-TRUE"},
      {"TEXTJOIN(\"-\",TRUE)", "e:#VALUE!"},
      {"CONCAT({\"a\",\"b\"},\"c\")", "t:abc"},
      {"CONCAT({1,TRUE})", "t:1TRUE"},
      {"CONCATENATE({\"a\";\"b\"},\"c\")", "t:abc"},
      {"CONCAT({\"a\",#REF!})", "e:#REF!"},
      {"CONCAT(\"a\",\"b\")", "t:ab"},
  };
  expect_cases(b, cases);
}

TEST(ArrayText, JoinLimitCountsCharacters) {
  Book b;
  // 20,000 two-byte characters fit; 32,768 one-byte characters do not.
  EXPECT_EQ(show(b.eval_array("LEN(CONCAT(REPT(\"é\",10000),{\"\",\"\"},REPT(\"é\",10000)))")), "n:20000");
  EXPECT_EQ(show(b.eval_array("CONCAT(REPT(\"a\",16384),{\"\",\"\"},REPT(\"a\",16384))")), "e:#VALUE!");
  EXPECT_EQ(show(b.eval_array("LEN(TEXTJOIN(\"\",TRUE,REPT(\"a\",16383),{\"a\",\"\"},REPT(\"a\",16383)))")),
            "n:32767");
}

}  // namespace
}  // namespace vantreo::calc::evaltest
