#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <string>

#include "calc/eval/coerce.hpp"
#include "calc/eval/eval.hpp"
#include "fixture.hpp"

namespace vantreo::calc::evaltest {
namespace {

struct Case {
  const char* formula;
  const char* expected;
};

TEST(Operators, ScalarEvaluationTable) {
  Book book;  // every cell empty; Z1 is an empty cell
  const Case cases[] = {
      {"1+2*3", "n:7"},
      {"2^3^2", "n:64"},
      {"-2^2", "n:4"},
      {"\" 10 \"+1", "n:11"},
      {"\"1 1/2\"*2", "n:3"},
      {"\"-2 3/4\"+0", "n:-2.75"},
      {"\"50%\"+0", "n:0.5"},
      {"\"5%%\"+0", "n:0.0005"},
      {"\"12:00\"+0", "n:0.5"},
      {"\"1:30 PM\"=\"13:30\"+0", "b:FALSE"},  // text vs number
      {"(\"1:30 PM\"+0)=(\"13:30\"+0)", "b:TRUE"},
      {"\"12:00 AM\"+0", "n:0"},
      {"\"0:30 AM\"+0", "e:#VALUE!"},
      {"\"12:60\"+0", "e:#VALUE!"},
      {"\"1,000\"+1", "e:#VALUE!"},
      {"\"\"+1", "e:#VALUE!"},
      {"\"inf\"+0", "e:#VALUE!"},
      {"\"1e400\"+0", "e:#VALUE!"},
      {"Z1+1", "n:1"},
      {"TRUE+TRUE", "n:2"},
      {"1/0", "e:#DIV/0!"},
      {"1/-0", "e:#DIV/0!"},
      {"0^0", "e:#NUM!"},
      {"(-8)^(1/3)", "e:#NUM!"},
      {"0^-1", "e:#NUM!"},
      {"1E308*10", "e:#NUM!"},
      {"#N/A+#DIV/0!", "e:#N/A"},
      {"1/0+#N/A", "e:#DIV/0!"},
      {"\"abc\"=\"ABC\"", "b:TRUE"},
      {"1<\"1\"", "b:TRUE"},
      {"\"zzz\"<TRUE", "b:TRUE"},
      {"FALSE<TRUE", "b:TRUE"},
      {"TRUE<#N/A", "e:#N/A"},
      {"\"a10\"<\"a9\"", "b:TRUE"},
      {"\" \"<\"1\"", "b:TRUE"},
      {"\"9\"<\"a\"", "b:TRUE"},
      {"Z1=0", "b:TRUE"},
      {"Z1=\"\"", "b:TRUE"},
      {"Z1=FALSE", "b:TRUE"},
      {"Z1<-1", "b:FALSE"},
      {"1&2", "t:12"},
      {"TRUE&Z1", "t:TRUE"},
      {"0.1+0.2&Z1", "t:0.30000000000000004"},
      {"-0&Z1", "t:0"},
      {"1E15&\"\"", "t:1000000000000000"},
      {"1E20&\"\"", "t:100000000000000000000"},
      {"1E-7&\"\"", "t:0.0000001"},
      {"1/3&\"\"", "t:0.3333333333333333"},
      {"-2.5&\"\"", "t:-2.5"},
      {"#REF!&1", "e:#REF!"},
      {"50%", "n:0.5"},
      {"50%%", "n:0.005"},
      {"\"x\"%", "e:#VALUE!"},
      {"-\"abc\"", "e:#VALUE!"},
      {"+\"abc\"", "t:abc"},
      {"-TRUE", "n:-1"},
      {"--\"3\"", "n:3"},
      {"{1,2;3,4}", "n:1"},
      {"NOSUCHFN(1)", "e:#NAME?"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(book.eval(c.formula)), c.expected) << c.formula;
}

TEST(Operators, NegativeZeroPrintsAsZeroAndEqualsZero) {
  Book book;
  CellValue v = book.eval("-0");
  ASSERT_TRUE(v.is_number());
  EXPECT_TRUE(std::signbit(v.as_number()));
  EXPECT_EQ(show(book.eval("-0=0")), "b:TRUE");
}

TEST(Operators, RightOperandNotEvaluatedAfterLeftError) {
  Book book;
  EvalContext ctx = book.context();
  // The unknown function on the right would raise the unsupported counter.
  EXPECT_EQ(show(book.eval("#N/A+NOSUCHFN()", ctx)), "e:#N/A");
  EXPECT_EQ(ctx.unsupported_hits(), 0u);
  EXPECT_EQ(show(book.eval("1+NOSUCHFN()", ctx)), "e:#NAME?");
  EXPECT_EQ(ctx.unsupported_hits(), 1u);
}

// Two numbers take a short road through the arithmetic operators; the same
// operands as coerced texts take the general one, and both must agree on
// every value and error, signed zeros included.
TEST(Operators, NumberArithmeticAgreesWithTheCoercingRoad) {
  Book book;
  EvalContext ctx = book.context();
  const double values[] = {0.0, -0.0, 1.0, -2.5, 0.1, 3.0, 1e308, -1e308, 1e-308, 7.0};
  const InfixOp ops[] = {InfixOp::Add, InfixOp::Sub, InfixOp::Mul, InfixOp::Div, InfixOp::Pow};
  auto as_text = [](double v) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    EXPECT_EQ(ec, std::errc{});
    return txt(std::string_view(buf, static_cast<std::size_t>(end - buf)));
  };
  for (InfixOp op : ops)
    for (double x : values)
      for (double y : values) {
        const CellValue fast = apply_operator(op, num(x), num(y), ctx);
        const CellValue general = apply_operator(op, as_text(x), as_text(y), ctx);
        ASSERT_EQ(fast.kind(), general.kind()) << x << " " << y << " op " << static_cast<int>(op);
        if (fast.is_error()) {
          EXPECT_EQ(fast.as_error(), general.as_error()) << x << " " << y << " op " << static_cast<int>(op);
        } else {
          EXPECT_EQ(std::bit_cast<std::uint64_t>(fast.as_number()), std::bit_cast<std::uint64_t>(general.as_number()))
              << x << " " << y << " op " << static_cast<int>(op);
        }
      }
}

TEST(Coercions, CompareValuesIsATotalOrder) {
  const CellValue ordered[] = {num(-1), num(0), num(2), txt(""), txt("!"), txt("1"), txt("A"),
                               txt("b"), boolean(false), boolean(true), err(CellErrorKind::Div0)};
  for (std::size_t i = 0; i < std::size(ordered); ++i)
    for (std::size_t j = 0; j < std::size(ordered); ++j) {
      Ordering want = i < j ? Ordering::Less : (i > j ? Ordering::Greater : Ordering::Equal);
      EXPECT_EQ(compare_values(ordered[i], ordered[j]), want) << show(ordered[i]) << " vs " << show(ordered[j]);
    }
  EXPECT_EQ(compare_values(err(CellErrorKind::NA), err(CellErrorKind::Ref)), Ordering::Equal);
  EXPECT_EQ(compare_values(CellValue(), err(CellErrorKind::NA)), Ordering::Less);
  EXPECT_EQ(compare_values(CellValue(), txt("a")), Ordering::Less);
  EXPECT_EQ(compare_values(CellValue(), boolean(true)), Ordering::Less);
}

TEST(Coercions, CompareTextUnicode) {
  EXPECT_EQ(compare_text("Straße", "STRASSE"), Ordering::Greater);  // ß vs s: same class, higher code point
  EXPECT_EQ(compare_text("ÉCOLE", "école"), Ordering::Equal);
  EXPECT_EQ(compare_text("ab", "abc"), Ordering::Less);
  EXPECT_EQ(compare_text("é", "z"), Ordering::Greater);  // by code point within letters
  EXPECT_EQ(compare_text("²", "a"), Ordering::Less);      // numeric before alphabetic
}

TEST(Coercions, NumberAndTimeText) {
  EXPECT_EQ(parse_number_text("  1.5e3 "), 1500.0);
  EXPECT_EQ(parse_number_text(".5"), 0.5);
  EXPECT_EQ(parse_number_text("5."), 5.0);
  EXPECT_FALSE(parse_number_text("1e"));
  EXPECT_FALSE(parse_number_text("nan"));
  EXPECT_FALSE(parse_number_text("1 1/0"));
  EXPECT_FALSE(parse_number_text("%"));
  EXPECT_DOUBLE_EQ(*parse_time_text("9:05:30.5"), (9 * 3600 + 5 * 60 + 30.5) / 86400);
  EXPECT_DOUBLE_EQ(*parse_time_text("25:00"), 25.0 / 24);
  EXPECT_FALSE(parse_time_text("1:2:3:4"));
  EXPECT_FALSE(parse_time_text("12:"));
  EXPECT_FALSE(parse_time_text("13:00 PM"));
  EXPECT_EQ(*parse_time_text("12:15 pm"), (12 * 60 + 15) / 1440.0);
}

TEST(Coercions, BoolNumberText) {
  EXPECT_EQ(coerce_to_bool(txt("true")).value(), true);
  EXPECT_EQ(coerce_to_bool(txt("1")).error(), CellErrorKind::Value);
  EXPECT_EQ(coerce_to_bool(num(-0.5)).value(), true);
  EXPECT_EQ(coerce_to_bool(CellValue()).value(), false);
  EXPECT_EQ(coerce_to_number(txt(" 2 ")).value(), 2.0);
  EXPECT_EQ(coerce_to_number(num(INFINITY)).error(), CellErrorKind::Num);
  EXPECT_EQ(value_to_text(boolean(false)).value(), "FALSE");
  EXPECT_EQ(value_to_text(err(CellErrorKind::NA)).error(), CellErrorKind::NA);
  EXPECT_EQ(number_to_text(123456789012345.0), "123456789012345");
  EXPECT_EQ(number_to_text(-1e15), "-1000000000000000");
  EXPECT_EQ(number_to_text(1.5e-10), "0.00000000015");
  EXPECT_EQ(number_to_text(1234.5678), "1234.5678");
}

}  // namespace
}  // namespace vantreo::calc::evaltest
