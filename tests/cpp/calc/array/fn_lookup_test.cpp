#include <gtest/gtest.h>

#include "calc/eval/eval_array.hpp"
#include "fn_cases.hpp"

namespace vantreo::calc::evaltest {
namespace {

TEST(ArrayLookup, Match) {
  Book b;
  b.set(0, "A1", txt("abc"));
  b.set(0, "A2", txt("x"));
  const FnCase cases[] = {
      {"MATCH(2,{1,2,3},0)", "n:2"},
      {"MATCH(2.5,{1,2,3})", "n:2"},
      {"MATCH(5,{1,2,3})", "n:3"},
      {"MATCH(0,{1,2,3})", "e:#N/A"},
      {"MATCH(2,{3,2,1},-1)", "n:2"},
      {"MATCH(4,{3,2,1},-1)", "e:#N/A"},
      {"MATCH({1,3},{1,2,3},0)", "[1x2: n:1, n:3]"},
      {"MATCH(\"B\",{\"a\",\"b\"},0)", "n:2"},
      {"MATCH(\"a*\",{\"abc\"},0)", "e:#N/A"},
      {"MATCH({\"x\",\"ABC\"},A1:A2,0)", "[1x2: n:2, n:1]"},  // the scalar MATCH, lifted
      {"MATCH(1,{\"1\",1},0)", "n:2"},
      {"MATCH(1/0,{1},0)", "e:#DIV/0!"},
      {"MATCH(1)", "e:#VALUE!"},
  };
  expect_cases(b, cases);
}

TEST(ArrayLookup, XmatchModesAndTies) {
  Book b;
  const FnCase cases[] = {
      {"XMATCH(3,{5,3,1},0,-1)", "n:2"},
      {"XMATCH(4,{5,3,1},-1)", "n:2"},
      {"XMATCH(4,{5,3,1},1)", "n:1"},
      {"XMATCH(2,{1,2,3},0,2)", "n:2"},
      {"XMATCH(2,{3,2,1},0,2)", "n:2"},
      {"XMATCH(1,{1,2},0,0)", "e:#VALUE!"},
      {"XMATCH(1,{1,2},3)", "e:#VALUE!"},
      {"XMATCH(\"b?\",{\"abc\",\"BX\"},2)", "n:2"},
      {"XMATCH(\"*\",{#N/A,\"x\"},2)", "n:2"},
      {"XMATCH(\"a~*\",{\"ab\",\"a*\"},2)", "n:2"},
      {"XMATCH(2,{1,2;3,2})", "n:2"},
      {"XMATCH(2,{1,2;3,2},0,-1)", "n:4"},
      {"XMATCH(3,{1,3,3},-1)", "n:2"},
      {"XMATCH(4,{3,1,3},-1)", "n:1"},
      {"XMATCH(4,{3,1,3},-1,-1)", "n:3"},
      {"XMATCH(0,{3,1,3},1,-1)", "n:2"},
      {"XMATCH(\"A\",{1,\"a\",TRUE})", "n:2"},
      {"XMATCH({2,9},{1,2,3})", "[1x2: n:2, e:#N/A]"},
  };
  expect_cases(b, cases);
}

TEST(ArrayLookup, ExactMatchOfManyValuesAgreesWithTheScan) {
  // Many lookup values take an index; it must give what the scan gives,
  // ties (first in search order), empties and case included.
  Book b;
  const char* list = "{1,\"B\",2,\"b\",TRUE,1,#N/A,\"\",0,-0,\"é\",\"É\",FALSE,3,4,5,6,7,8,9}";
  const char* values = "{1,\"b\",TRUE,#DIV/0!,\"\",0,\"É\",FALSE,42,\"zz\",3}";
  for (const char* search : {"1", "-1"}) {
    std::string many = std::string("XMATCH(") + values + "," + list + ",0," + search + ")";
    std::string got = show(b.eval_array(many));
    std::string scanned = "[1x11:";
    for (const char* v : {"1", "\"b\"", "TRUE", "#DIV/0!", "\"\"", "0", "\"É\"", "FALSE", "42", "\"zz\"", "3"}) {
      // Two lookup values stay below the index threshold.
      std::string one = std::string("INDEX(XMATCH({") + v + "," + v + "}," + list + ",0," + search + "),1)";
      scanned += (scanned.back() == ':' ? " " : ", ") + show(b.eval_array(one));
    }
    scanned += "]";
    EXPECT_EQ(got, scanned) << search;
  }
  EXPECT_EQ(show(b.eval_array(std::string("XMATCH(") + values + "," + list + ")")),
            "[1x11: n:1, n:2, n:5, n:7, n:8, n:9, n:11, n:13, e:#N/A, e:#N/A, n:14]");
}

TEST(ArrayLookup, Xlookup) {
  Book b;
  const FnCase cases[] = {
      {"XLOOKUP(2,{1;2;3},{10;20;30})", "n:20"},
      {"XLOOKUP({1;3},{1;2;3},{10;20;30})", "[2x1: n:10, n:30]"},
      {"XLOOKUP(9,{1;2},{10;20})", "e:#N/A"},
      {"XLOOKUP(9,{1;2},{10;20},0)", "n:0"},
      {"XLOOKUP(9,{1;2},{10;20},)", "e:#N/A"},
      {"XLOOKUP(2,{1;2},{10,11;20,21})", "[1x2: n:20, n:21]"},
      {"XLOOKUP(2,{1,2},{10,20;11,21})", "[2x1: n:20, n:21]"},
      {"XLOOKUP({1;2},{1;2},{10,11;20,21})", "[1x2: n:10, n:11]"},
      {"XLOOKUP(7,{1;2},{10,11;20,21},\"none\")", "t:none"},
      {"XLOOKUP(1,{1,2;3,4},{1,2;3,4})", "e:#VALUE!"},
      {"XLOOKUP(1,{1;2},{1;2;3})", "e:#VALUE!"},
      {"XLOOKUP({9;8},{1;2},{10;20},NA())", "[2x1: e:#N/A, e:#N/A]"},
      {"XLOOKUP(2.5,{1;2;3},{10;20;30},,-1)", "n:20"},
      {"XLOOKUP(2.5,{1;2;3},{10;20;30},,1)", "n:30"},
      {"XLOOKUP(2,{2;2},{1;9},,0,-1)", "n:9"},
      {"XLOOKUP(1,{1;2},{10;20},,5)", "e:#VALUE!"},
      {"XLOOKUP(1,{1;2})", "e:#VALUE!"},
      {"XLOOKUP(1/0,{1;2},{10;20})", "e:#DIV/0!"},
  };
  expect_cases(b, cases);
}

TEST(ArrayLookup, LookupsAfterTheFirstPayWhatTheyCompare) {
  Book b;
  EvalContext ctx = b.context();
  // Constants: 2 + 5 cells; result 2 cells; the second lookup compared 5.
  std::uint64_t before = ctx.cell_budget();
  EXPECT_EQ(show(eval_array(parse("XMATCH({1,9},{1,2,3,4,5})"), ctx)), "[1x2: n:1, e:#N/A]");
  EXPECT_EQ(before - ctx.cell_budget(), 2u + 5u + 2u + 5u);
  ctx.shared().cell_budget = 12;
  EXPECT_EQ(show(eval_array(parse("XMATCH({9,9},{1,2,3,4,5})"), ctx)), "e:#NUM!");
}

}  // namespace
}  // namespace vantreo::calc::evaltest
