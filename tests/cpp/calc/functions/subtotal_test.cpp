#include <gtest/gtest.h>

#include "../eval/fixture.hpp"

namespace vantreo::calc::evaltest {
namespace {

class Aggregates : public ::testing::Test {
 protected:
  void SetUp() override {
    // A1:A5 numbers 3, 1, 3, 1, 4; B1:B5 the same with an error in B5;
    // C1:C3 text and blanks only; D1:D2 text plus an error.
    const double a[] = {3, 1, 3, 1, 4};
    for (int r = 0; r < 5; ++r) {
      b.set(0, "A" + std::to_string(r + 1), num(a[r]));
      if (r < 4) b.set(0, "B" + std::to_string(r + 1), num(a[r]));
    }
    b.set(0, "B5", err(CellErrorKind::Div0));
    b.set(0, "C1", txt("x"));
    b.set(0, "C3", txt("5"));
    b.set(0, "D1", txt("x"));
    b.set(0, "D2", err(CellErrorKind::NA));
  }
  // The statistical entries belong to another family; cases that run
  // them need it in place.
  bool stats_ready() { return show(b.eval("COUNT(1)")) == "n:1"; }
  Book b;
};

TEST_F(Aggregates, SubtotalFunctionNumbers) {
  expect_all(b, {
      {"SUBTOTAL(9,A1:A5)", "n:12"}, {"SUBTOTAL(109,A1:A5)", "n:12"}, {"SUBTOTAL(9.7,A1:A5)", "n:12"},
      {"SUBTOTAL(1,A1:A5)", "n:2.4"}, {"SUBTOTAL(4,A1:A5)", "n:4"}, {"SUBTOTAL(5,A1:A5)", "n:1"},
      {"SUBTOTAL(6,A1:A5)", "n:36"}, {"SUBTOTAL(10,A1:A5)", "n:1.8"}, {"SUBTOTAL(11,A1:A5)", "n:1.44"},
      {"SUBTOTAL(108,A1:A5)", "n:1.2"}, {"SUBTOTAL(9,A1:A2,A3:A5)", "n:12"},
      {"SUBTOTAL(12,A1:A5)", "e:#VALUE!"}, {"SUBTOTAL(0,A1:A5)", "e:#VALUE!"}, {"SUBTOTAL(112,A1:A5)", "e:#VALUE!"},
      {"SUBTOTAL(1,C1:C3)", "e:#DIV/0!"}, {"SUBTOTAL(4,C1:C3)", "n:0"}, {"SUBTOTAL(6,C1:C3)", "n:0"},
      {"SUBTOTAL(7,A1)", "e:#DIV/0!"}, {"SUBTOTAL(8,C1:C3)", "e:#DIV/0!"},
      {"SUBTOTAL(9,B1:B5)", "e:#DIV/0!"}, {"SUBTOTAL(NA(),A1)", "e:#N/A"}, {"SUBTOTAL(9)", "e:#VALUE!"},
      {"SUBTOTAL(9,A:A)", "n:12"},
  });
  if (!stats_ready()) GTEST_SKIP() << "statistical entries not in place";
  expect_all(b, {{"SUBTOTAL(2,A1:D5)", "n:9"}, {"SUBTOTAL(103,C1:D3)", "n:4"}});
}

// Codes 101 to 111 leave out the rows the sheet hides (a height of 0, or no
// height on a sheet that hides rows by default); 1 to 11 read every row.
TEST_F(Aggregates, SubtotalLeavesOutHiddenRowsFrom101) {
  b.set(0, "E2", txt("x"));
  b.set(0, "E4", err(CellErrorKind::NA));
  auto& sheet = b.wb.sheets[0];
  sheet.row_heights.insert_or_assign(1, 0.0);  // row 2
  sheet.row_heights.insert_or_assign(3, 0.0);  // row 4
  sheet.row_heights.insert_or_assign(4, 15.0);
  expect_all(b, {
      {"SUBTOTAL(109,A1:A5)", "n:10"}, {"SUBTOTAL(9,A1:A5)", "n:12"}, {"SUBTOTAL(109,A:A)", "n:10"},
      {"SUBTOTAL(101,A1:A5)", "n:3.3333333333333335"}, {"SUBTOTAL(104,A2:A4)", "n:3"},
      {"SUBTOTAL(105,A1:A5)", "n:3"}, {"SUBTOTAL(106,A1:A5)", "n:36"}, {"SUBTOTAL(107,A2)", "e:#DIV/0!"},
      {"SUBTOTAL(108,A1:A5)", "n:0.4714045207910317"}, {"SUBTOTAL(110,A1:A5)", "n:0.33333333333333337"},
      {"SUBTOTAL(111,A1:A5)", "n:0.22222222222222224"},
      {"SUBTOTAL(102,A1:E5)", "n:5"}, {"SUBTOTAL(103,E1:E5)", "n:0"}, {"SUBTOTAL(3,E1:E5)", "n:2"},
      {"SUBTOTAL(109,B1:B5)", "e:#DIV/0!"}, {"SUBTOTAL(109,E1:E5)", "n:0"}, {"SUBTOTAL(9,E1:E5)", "e:#N/A"},
      {"SUBTOTAL(109,A1:A2,A4:A5,10)", "n:17"},
  });
  sheet.zero_height = true;  // rows 1 and 3 have no height: hidden too
  expect_all(b, {{"SUBTOTAL(109,A1:A5)", "n:4"}, {"SUBTOTAL(102,A1:A5)", "n:1"}, {"SUBTOTAL(9,A1:A5)", "n:12"}});
}

TEST_F(Aggregates, AggregateIgnoresErrorsOnRequest) {
  expect_all(b, {
      {"AGGREGATE(9,6,B1:B5)", "n:8"}, {"AGGREGATE(9,4,B1:B5)", "e:#DIV/0!"}, {"AGGREGATE(9,0,A1:A5)", "n:12"},
      {"AGGREGATE(6,7,B1:B5)", "n:9"},
      {"AGGREGATE(18,6,A1:A5,0.5)", "e:#VALUE!"}, {"AGGREGATE(19,6,A1:A5,0.5)", "e:#VALUE!"},
      {"AGGREGATE(9,8,A1:A5)", "e:#VALUE!"}, {"AGGREGATE(9,-1,A1:A5)", "e:#VALUE!"},
      {"AGGREGATE(0,6,A1:A5)", "e:#VALUE!"}, {"AGGREGATE(9,6)", "e:#VALUE!"},
      {"AGGREGATE(NA(),1/0,A1)", "e:#N/A"}, {"AGGREGATE(9,1/0,A1)", "e:#DIV/0!"},
      // The error-ignoring computation, reached through the error of B5.
      {"AGGREGATE(1,6,B1:B5)", "n:2"}, {"AGGREGATE(2,6,B1:B5,D1:D2)", "n:4"},
      {"AGGREGATE(4,6,B1:B5)", "n:3"}, {"AGGREGATE(5,6,B1:B5)", "n:1"},
      {"AGGREGATE(7,6,B1:B5)", "n:1.1547005383792515"}, {"AGGREGATE(8,6,B1:B5)", "n:1"},
      {"AGGREGATE(10,6,B1:B5)", "n:1.3333333333333333"}, {"AGGREGATE(11,6,B1:B5)", "n:1"},
      {"AGGREGATE(12,6,B1:B5)", "n:2"},
      {"AGGREGATE(13,6,B1:B5)", "n:1"},  // equal counts: the smallest value
      {"AGGREGATE(13,6,B1,B2,D2)", "e:#N/A"},
      {"AGGREGATE(14,6,B1:B5,2)", "n:3"}, {"AGGREGATE(14,6,B1:B5,A1:A5,1)", "n:4"},
      {"AGGREGATE(15,6,B1:B5,1.9)", "n:1"}, {"AGGREGATE(14,6,B1:B5,5)", "e:#NUM!"},
      {"AGGREGATE(14,6,B1:B5,0)", "e:#NUM!"}, {"AGGREGATE(14,6,B1:B5,NA())", "e:#N/A"},
      {"AGGREGATE(16,6,B1:B5,0.5)", "n:2"}, {"AGGREGATE(16,6,B1:B5,1.1)", "e:#NUM!"},
      {"AGGREGATE(17,6,B1:B5,1)", "n:1"}, {"AGGREGATE(17,6,B1:B5,4.9)", "n:3"},
      {"AGGREGATE(14,6,2)", "e:#DIV/0!"},  // no data arguments before k
      {"AGGREGATE(1,6,D1:D2)", "e:#DIV/0!"}, {"AGGREGATE(4,6,D1:D2)", "e:#DIV/0!"},
      {"AGGREGATE(9,6,{1,2,\"3\"}+0)", "n:6"},
  });
  if (!stats_ready()) GTEST_SKIP() << "statistical entries not in place";
  expect_all(b, {
      {"AGGREGATE(4,6,C1:C3)", "n:0"},  // the plain MAX succeeds
      {"AGGREGATE(3,6,B1:B5)", "n:4"},  // COUNTA leaves out the error it was told to ignore
      {"AGGREGATE(13,6,A1:A5)", "n:3"},  // plain MODE: first occurrence
      {"AGGREGATE(14,6,A1:A5,2)", "n:3"}, {"AGGREGATE(2,6,A1:A5,C1:C3)", "n:5"},
  });
}

}  // namespace
}  // namespace vantreo::calc::evaltest
