/*
 * Pins down number formats from end to end: a code string is parsed into sections of tokens, one
 * section is chosen by the value's sign or by the sections' conditions, and the value becomes text
 * with an optional colour. Many tests are tables of rows run through one loop, with the code in
 * the failure message. Three tests instead feed up to 200,000 pseudo-random values each from a
 * fixed seed, two against an expected text worked out in the test and one comparing two codes with
 * each other. The cache test runs in a thread of its own, since it depends on exactly which codes
 * were cached before.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <limits>
#include <string>
#include <thread>

#include "model/numfmt.hpp"
#include "model/styles.hpp"

using namespace vantreo::model;
using K = FormatTokenKind;

namespace {

// Flattens a section's tokens into one comparable string, adding only the fields that matter for
// each kind: "h:mm" becomes "Hour1 Lit(:) MoM2". A count of zero is left out, so a bare Digit
// carries its placeholder character but no number.
std::string kinds(const FormatSection& s) {
  // Indexed by the numeric value of the token kind, so the order here must follow the enum's; a
  // kind inserted in the enum without a name here would shift the labels or read past the end.
  static const char* names[] = {"Digit", "Point", "Comma", "Percent", "Exp", "Slash", "At", "General", "Lit",
                                "Space", "Fill", "Year", "MoM", "Day", "Hour", "Second", "Elapsed", "AmPm"};
  std::string out;
  for (const auto& t : s.tokens) {
    if (!out.empty()) out += ' ';
    out += names[static_cast<int>(t.kind)];
    if (t.kind == K::Literal) out += "(" + t.text + ")";
    if (t.kind == K::Digit || t.kind == K::Elapsed) out += std::string("(") + t.ch + ")";
    if (t.count) out += std::to_string(t.count);
    if (t.kind == K::AmPm) out += "(" + t.text + "," + t.text2 + ")";
    if (t.kind == K::Exponent) out += t.plus ? "+" : "-";
  }
  return out;
}

}  // namespace

TEST(NumFmtParse, SectionsAndTokens) {
  struct Case {
    const char* code;
    std::size_t sections;
    const char* first;  // tokens of section 1
  };
  const Case cases[] = {
      {"", 1, ""},
      {"General", 1, "General"},
      {"0;0;0;", 4, "Digit(0)"},
      {"0;1;2;3;4", 4, "Digit(0)"},
      {"h:mm AM/PM", 1, "Hour1 Lit(:) MoM2 Lit( ) AmPm(AM,PM)"},
      {"h:mm a/p", 1, "Hour1 Lit(:) MoM2 Lit( ) AmPm(a,p)"},
      {"am", 1, "Lit(a) MoM1"},
      {"0.00E+00", 1, "Digit(0) Point Digit(0) Digit(0) Exp+ Digit(0) Digit(0)"},
      {"0e-0", 1, "Digit(0) Exp- Digit(0)"},
      {"0E5", 1, "Digit(0) Lit(E) Lit(5)"},
      {"\\;0;1", 2, "Lit(;) Digit(0)"},
      {"_;0;1", 2, "Space Digit(0)"},
      {"*;0;1", 2, "Fill Digit(0)"},
      {"\"a;b\"0;1", 2, "Lit(a;b) Digit(0)"},
      {"[;]0;1", 2, "Digit(0)"},
      {"\"\"0", 1, "Lit() Digit(0)"},
      {"\"abc", 1, "Lit(abc)"},
      {"0\\", 1, "Digit(0)"},
      {"[hh]:mm", 1, "Elapsed(h)2 Lit(:) MoM2"},
      {"[hm]0", 1, "Digit(0)"},
      {"[$USD]0", 1, "Lit(USD) Digit(0)"},
      {"[$\xE2\x82\xAC-407]0", 1, "Lit(\xE2\x82\xAC) Digit(0)"},
      {"[$-409]0", 1, "Digit(0)"},
      {"[Red", 1, ""},
      {"GENERAL x", 1, "General Lit( ) Lit(x)"},
      {"Gen", 1, "Lit(G) Lit(e) Lit(n)"},
      {"YyyY-Mm-D", 1, "Year4 Lit(-) MoM2 Lit(-) Day1"},
      {"\xE2\x82\xAC#", 1, "Lit(\xE2\x82\xAC) Digit(#)"},
      {"_\xE2\x82\xAC?", 1, "Space Digit(?)"},
      {"#,##0.0%/@", 1, "Digit(#) Comma Digit(#) Digit(#) Digit(0) Point Digit(0) Percent Slash At"},
  };
  // Only the first section's tokens are compared, but the section count covers the whole code.
  // That count is what shows whether a semicolon was escaped, quoted or bracketed: "\;0;1" has two
  // sections, not three.
  for (const auto& c : cases) {
    auto f = parse_number_format(c.code);
    // This must stop the test on a mismatch, because f[0] is read next.
    ASSERT_EQ(f.size(), c.sections) << c.code;
    EXPECT_EQ(kinds(f[0]), c.first) << c.code;
  }
  // A trailing semicolon after three sections makes a fourth that exists but is empty, which is
  // not the same as having no fourth section. With five sections written, the fourth holds just
  // its own "3" and the fifth is dropped.
  auto f = parse_number_format("0;0;0;");
  EXPECT_TRUE(f[3].tokens.empty());
  EXPECT_EQ(kinds(parse_number_format("0;1;2;3;4")[3]), "Lit(3)");
}

TEST(NumFmtParse, ColoursAndConditions) {
  struct Case {
    const char* code;
    std::optional<std::string> color;
    std::optional<ConditionOp> op;
    double value;
  };
  // Of several valid brackets of one sort the last wins, so [Blue][Magenta] gives magenta and
  // [<>0][=7] gives "equals 7". A bracket that can't be read changes nothing: in [<1][=x] the
  // earlier "below 1" stands.
  const Case cases[] = {
      {"[Red][>100]0", "#FF0000", ConditionOp::Gt, 100},
      {"[ red ]0", "#FF0000", std::nullopt, 0},
      {"[COLOR3]0", "#FF0000", std::nullopt, 0},
      {"[color +8]0", "#00FFFF", std::nullopt, 0},
      {"[COLOR9]0", std::nullopt, std::nullopt, 0},
      {"[COLOR0]0", std::nullopt, std::nullopt, 0},
      {"[Blue][Magenta]0", "#FF00FF", std::nullopt, 0},
      {"[=abc]0", std::nullopt, std::nullopt, 0},
      {"[<]0", std::nullopt, std::nullopt, 0},
      {"[>=-1.5e2]0", std::nullopt, ConditionOp::Ge, -150},
      {"[<= .5 ]0", std::nullopt, ConditionOp::Le, 0.5},
      {"[<>0][=7]0", std::nullopt, ConditionOp::Eq, 7},
      {"[<1][=x]0", std::nullopt, ConditionOp::Lt, 1},
      {"[>INF]0", std::nullopt, ConditionOp::Gt, std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    auto f = parse_number_format(c.code);
    const auto& s = f[0];
    EXPECT_EQ(s.color, c.color) << c.code;
    EXPECT_EQ(s.condition_op, c.op) << c.code;
    // The value is compared only where a condition is expected; the 0 in the other rows is just
    // filler.
    if (c.op) {
      EXPECT_EQ(s.condition_value, c.value) << c.code;
    }
  }
}

TEST(NumFmtParse, BuiltinCodes) {
  EXPECT_EQ(builtin_format_code(0), "General");
  EXPECT_EQ(builtin_format_code(14), "m/d/yy");
  // Ids with no code of their own give an empty optional here, while number_format_code turns such
  // an id into General, as id 7 shows below.
  EXPECT_EQ(builtin_format_code(13), "# ?\?/?\?");
  EXPECT_EQ(builtin_format_code(49), "@");
  for (std::uint16_t id : {5, 8, 23, 36, 41, 44, 50, 164, 65535}) EXPECT_FALSE(builtin_format_code(id)) << id;
  EXPECT_EQ(number_format_code(NumberFormat::builtin(4)), "#,##0.00");
  EXPECT_EQ(number_format_code(NumberFormat::builtin(7)), "General");
  EXPECT_EQ(number_format_code(NumberFormat::custom("0.0")), "0.0");
}

TEST(NumFmtCache, GenerationsAndLongCodes) {
  // A fresh thread starts with an empty cache.
  std::thread([] {
    // The number sits in a quoted literal, so each i gives a distinct cache key with the same kind
    // of tokens, and the last token's text tells which code a parsed format came from.
    auto code = [](int i) { return "0.0\"" + std::to_string(i) + "\""; };
    auto first = parse_number_format_cached(code(0));
    EXPECT_TRUE(first.same(parse_number_format_cached(code(0))));
    // same tests for one shared object, not equal content: an uncached parse of the identical code
    // does not count as the same.
    EXPECT_FALSE(first.same(parse_number_format(code(0))));

    // A code this long is parsed afresh on each call, so two calls never share a result.
    std::string long_code(300, '0');
    EXPECT_FALSE(parse_number_format_cached(long_code).same(parse_number_format_cached(long_code)));

    std::vector<ParsedNumberFormat> held;
    // Together with code(0) this puts 128 codes in the young table, and code(128) below is the one
    // that turns it over. Holding the results keeps code(1) alive for the checks at the end.
    for (int i = 1; i < 128; ++i) held.push_back(parse_number_format_cached(code(i)));
    auto c128 = parse_number_format_cached(code(128));  // the young table moves to old
    EXPECT_TRUE(first.same(parse_number_format_cached(code(0))));  // old hit, copied to young
    // The young table now holds code(128) and the copied code(0). The first 126 of these codes
    // fill it to 128 and the 127th turns it over again, which discards the old table with code(1)
    // in it. One code fewer and code(1) would still be found.
    for (int i = 1000; i < 1127; ++i) parse_number_format_cached(code(i));
    // code(0) was refreshed into the young table that just became old; code(1) was dropped.
    EXPECT_TRUE(first.same(parse_number_format_cached(code(0))));
    EXPECT_TRUE(c128.same(parse_number_format_cached(code(128))));
    EXPECT_FALSE(held[0].same(parse_number_format_cached(code(1))));
    // Evicted values stay valid for their holders.
    EXPECT_EQ(held[0][0].tokens.back().text, "1");
  }).join();
}

namespace {

// One display case. A null color doesn't mean "don't care": check then requires that no colour
// comes back.
struct Show {
  const char* code;
  double x;
  const char* text;
  const char* color = nullptr;
  bool date1904 = false;
};

void check(const Show& c) {
  auto r = format_number(c.code, c.date1904, c.x);
  EXPECT_EQ(r.text, c.text) << "code " << c.code << " value " << c.x;
  if (c.color) EXPECT_EQ(r.color, std::optional<std::string>(c.color)) << c.code;
  else EXPECT_EQ(r.color, std::nullopt) << c.code;
}

}  // namespace

TEST(NumFmtDisplay, General) {
  const double inf = std::numeric_limits<double>::infinity();
  // Plain form has at most eleven significant digits and covers 1e-4 up to 1e11; outside that, six
  // digits and an exponent. Rounding can carry right through: 9999996000000000 has six nines
  // followed by a 6, so it becomes 1E+16 rather than 10.0000E+15.
  const Show cases[] = {
      {"General", 0.1 + 0.2, "0.3"},
      {"General", 99999999999.0, "99999999999"},
      {"General", 1e11, "1E+11"},
      {"General", -0.00001, "-1E-05"},
      {"General", 987654321098.0, "9.87654E+11"},
      {"General", 0.0001, "0.0001"},
      {"General", 123.456, "123.456"},
      {"General", 1.0 / 3, "0.33333333333"},
      {"General", -2.0 / 3, "-0.66666666667"},
      {"General", 2.0 / 3 * 1e5, "66666.666667"},
      {"General", 12345678901.5, "12345678902"},
      {"General", 1234567.89025, "1234567.8903"},  // stored below the midpoint: the decimal rounds
      {"General", 1.5e-10, "1.5E-10"},
      {"General", 1e100, "1E+100"},
      {"General", 5e-324, "4.94066E-324"},
      {"General", 1.7976931348623157e308, "1.79769E+308"},
      {"General", 9999996000000000.0, "1E+16"},
      {"General", 0.0, "0"},
      {"General", -0.0, "0"},
      {"General", 1e10, "10000000000"},
      {"General", std::nan(""), "NaN"},
      {"General", inf, "INF"},
      {"General", -inf, "-INF"},
      {" general ", 2.5, "2.5"},
      {"\xE3\x80\x80General\xC2\xA0", 2.5, "2.5"},  // Unicode white space around it
      {"", -7, "-7"},
      {"[Blue]General", -5, "-5", "#0000FF"},
      {"\"n=\"General\" x\"", 1.25, "n=1.25 x"},
      {"General;(General)", -3, "(3)"},
  };
  for (const auto& c : cases) check(c);
}

// General is the word in any case, and displays alike however spelled.
TEST(NumFmtDisplay, GeneralInAnyCase) {
  const struct {
    const char* code;
    bool general;
  } cases[] = {{"General", true}, {"GENERAL", true}, {"general", true}, {" gEnErAl ", true}, {"", true},
               {"Generals", false}, {"0", false}, {"General;@", false}};
  for (const auto& c : cases) {
    // White space around the word and an empty code both count as General, but a second section
    // does not, even when the first is General.
    EXPECT_EQ(is_general_code(c.code), c.general) << c.code;
    if (!c.general) continue;
    // The three values reach the plain form, a negative fraction and the exponent form.
    for (double x : {1234.5678, -0.5, 1e20})
      EXPECT_EQ(format_value(CellValue::number(x), c.code, false).text, format_general(x)) << c.code;
  }
}

// Rounding goes half away from zero on the 15-digit decimal, so -0.5 under "0" is -1 while -1/3 is
// an unsigned 0. Digits past the fifteenth are zeros: 1152921504606846976 keeps 115292150460685
// and is filled up with four zeros.
TEST(NumFmtDisplay, FixedThousandsPercent) {
  // Integer digits fill the placeholders from the right and the leftmost one takes whatever is
  // left, so 12345 under 0"-"00 puts 4 and 5 after the dash and 123 before it. Each scaling comma
  // divides by a thousand, whether it stands before the point or at the end: "#,.#," has two, and
  // -1234567 becomes -1.2.
  const Show cases[] = {
      {"0.00", 1234.567, "1234.57"},
      {"0.00", -1234.567, "-1234.57"},
      // The value's 15-digit decimal rounds, not the binary value a little below it.
      {"0.00", 1.005, "1.01"},
      {"0.00", 9.075, "9.08"},
      {"0.00", 2.675, "2.68"},
      {"#,##0.00", 1.015, "1.02"},
      {"0.00000000000000000000000000000", 20, "20.00000000000000000000000000000"},
      {"0.0%", 0.0115, "1.2%"},
      // A negative value that shows as zero shows no sign.
      {"0", -1.0 / 3, "0"},
      {"0.00", -2.7e-18, "0.00"},
      {"00-00", -1.0 / 3, "00-00"},
      {"0", -0.5, "-1"},
      {"@", -0.25, "-0.25"},
      {"#,##0", 1234567, "1,234,567"},
      {"#,##0", 0, "0"},
      {"#,##0", 999.5, "1,000"},
      {"#,##0.00", 0.5, "0.50"},
      {"0,000", 1234567, "1,234,567"},
      {"0%", 0.5, "50%"},
      {"0.0%", 0.1234, "12.3%"},
      {"#,##0 ;(#,##0)", -1234, "(1,234)"},
      {"#,##0 ;(#,##0)", 1234, "1,234 "},
      {"#,##0,", 1234567, "1,235"},
      {"#,##0,,", 1234567890, "1,235"},
      {"0.##", 1, "1."},
      {"0.##", 1.5, "1.5"},
      {"#.##", 0, "."},
      {"#.##", 1, "1."},
      {"#,##0.", 1234, "1,234."},
      {"0.#%", 0.5, "50.%"},
      {"??.0", 5, " 5.0"},
      {"0.0?", 1.5, "1.5 "},
      {"0.#0", 1.5, "1.50"},
      {"00000", 123, "00123"},
      {".00", 12.5, "12.50"},
      {"#", 0.4, ""},
      {"$#,##0.00", 1234.5, "$1,234.50"},
      {"\"Total: \"0", 5, "Total: 5"},
      {"0 \"apples\"", 3, "3 apples"},
      {"0\"-\"00", 12345, "123-45"},  // literals between placeholders stay in place
      {"_(0_)", 5, " 5 "},
      {"\xE2\x82\xAC 0", 5, "\xE2\x82\xAC 5"},
      {"@", 1.5, "1.5"},
      {"0 @", 2, "2 2"},
      {"0", 1152921504606846976.0, "1152921504606850000"},  // 15 digits, then zeros
      {"0.00", 1e20, "100000000000000000000.00"},
      {"0.00;", -5, ""},
      {"0;-0;", 0, ""},
      {"0;0;\"zero\"", 0, "zero"},
      {"\"text only\"", -4, "-text only"},
      {"%", 3, ""},
      // A comma before any digit placeholder is shown as written.
      {",0", 1234567, ",1234567"},
      {",#", -1234567, "-,1234567"},
      {"\"x\",#,##0", 1234, "x,1,234"},
      // Commas after the last placeholder scale, after the decimals too.
      {"0.0,,", 1234567, "1.2"},
      {"#,##0.0,", 1234567, "1,234.6"},
      {"0.0,,\"M\"", 1234567, "1.2M"},
      {"0.#,", 1234567, "1234.6"},
      {"#,.#,", -1234567, "-1.2"},
      // Literals between decimal placeholders stay where they stand.
      {"0.00-00", 1.2345, "1.23-45"},
      {"0.0\"x\"000", 1.2345, "1.2x345"},
      {"0.0 0?", 0.5, "0.5 0 "},
      {"#,##0.0\" \"#", 1234.5, "1,234.5 "},
  };
  for (const auto& c : cases) check(c);
}

TEST(NumFmtDisplay, ScientificAndFractions) {
  // With three integer placeholders the exponent moves in steps of three, so 12345 shows as
  // 12.3E+3. Rounding may push the value into the next step: 999999 is 999.999E+3, which would
  // round to 1000.0 and so becomes 1.0E+6. E+ always writes the exponent's sign, E- only a
  // negative one.
  const Show cases[] = {
      {"0.00E+00", 12345, "1.23E+04"},
      {"0.00E+00", 0.00012, "1.20E-04"},
      {"0.00E+00", 0, "0.00E+00"},
      {"0.00E+00", -12345, "-1.23E+04"},
      {"0.00E+00", 9.999, "1.00E+01"},
      {"##0.0E+0", 12345, "12.3E+3"},
      {"##0.0E+0", 0.00012, "120.0E-6"},
      {"##0.0E+0", 999999, "1.0E+6"},
      {"0.00E-00", 12345, "1.23E04"},
      {"0E+0", 0.00012, "1E-4"},
      {"0.0E+000", 1e100, "1.0E+100"},
      {"\"x\"0.0E+0\"y\"", 1500, "x1.5E+3y"},
      // A percent sign shows where it is written and the value is not scaled.
      {"0.0%E+0", 0.5, "5.0%E-1"},
      {"0.00E+00%", 1234, "1.23E+03%"},
      {"|#e-#%|", 123456.789, "|1e5%|"},  // the letter as written
      {"0.00E+00", 1.005, "1.01E+00"},
      {"# ?/?", 1.5, "1.5"},
      {"# ?\?/?\?", 1.5, "1.5"},
      {"# ?\?/?\?", -0.25, "-0.25"},
  };
  for (const auto& c : cases) check(c);
}

// Fourteen decimals of scientific display are the value's 15 significant
// digits, over the whole range of doubles; an exact tie goes away from zero
// (to_chars breaks it to even, so the double above it stands in).
TEST(NumFmtDisplay, FifteenDigitsOfAnyValue) {
  // The fixed seed makes a failing value come up again on the next run.
  std::mt19937_64 rng(15);
  for (int i = 0; i < 200000; ++i) {
    // The shift clears the sign bit, so values are non-negative and spread over all exponents.
    // Patterns that give infinity, NaN or zero are skipped below.
    double x = std::bit_cast<double>(rng() >> 1);
    if (!std::isfinite(x) || x == 0) continue;
    char buf[64];
    // Precision 40 writes 41 significant digits, so digits[15] is the first one that a 14-decimal
    // display drops and the rest show whether anything nonzero follows it.
    auto w = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 40);
    std::string digits;
    for (const char* p = buf; p < w.ptr && *p != 'e'; ++p)
      if (*p != '.') digits.push_back(*p);
    const bool tie = digits[15] == '5' && digits.find_first_not_of('0', 16) == std::string::npos;
    // On a tie the next double up lies just above the midpoint, so to_chars has to round up. Other
    // values are used unchanged.
    const double ref = tie ? std::nextafter(x, INFINITY) : x;
    // This reuses buf, so the long digits must already have been copied out and examined.
    auto r = std::to_chars(buf, buf + sizeof buf, ref, std::chars_format::scientific, 14);
    std::string want(buf, r.ptr);
    auto e = want.find('e');
    // to_chars writes a lowercase e, then a sign and at least two exponent digits, so changing the
    // letter is enough to match E+00.
    want = want.substr(0, e) + "E" + want.substr(e + 1);
    ASSERT_EQ(format_number("0.00000000000000E+00", false, x).text, want) << x;
  }
}

// General of any value is its 15-digit decimal rounded half away from zero to
// eleven significant digits from 1e-4 to 1e11, else six.
TEST(NumFmtDisplay, GeneralOfAnyValue) {
  std::mt19937_64 rng(11);
  // The even turns take integers of up to eight digits times a power of ten from -20 to 19, which
  // lands often in the plain range that random bit patterns seldom hit.
  for (int i = 0; i < 200000; ++i) {
    // Bit patterns over the whole range, and decimals of a few digits scaled anywhere.
    const double x = i % 2 ? std::bit_cast<double>(rng() >> 1)
                           : static_cast<double>(rng() % 100000000) * std::pow(10.0, static_cast<int>(rng() % 40) - 20);
    if (!std::isfinite(x) || x == 0) continue;
    // The text written next is kept one short of the buffer to leave room for the terminator,
    // which to_chars does not add and strchr and atoi need.
    char buf[64];
    *std::to_chars(buf, buf + sizeof buf - 1, x, std::chars_format::scientific, 14).ptr = '\0';
    std::string digits;
    for (const char* p = buf; *p != 'e'; ++p)
      if (*p != '.') digits.push_back(*p);
    // The decimal exponent of the first digit, so 123.456 has d = 2. It also places the point
    // later on.
    int d = std::atoi(std::strchr(buf, 'e') + 1);
    // Settled before rounding and not looked at again: 99999999999.5 has d = 10, so the expected
    // text is 100000000000 and not 1E+11, although the carry raises d to 11.
    const bool plain = d >= -4 && d <= 10;
    std::size_t keep = plain ? 11 : 6;
    // Must be read before the resize cuts this digit off. There are always 15 digits and keep is
    // at most 11, so the index is in range.
    bool up = digits[keep] >= '5';
    digits.resize(keep);
    // Carries the rounding leftwards: a 9 turns into 0 and passes the carry on, any other digit
    // takes it and ends the loop.
    for (std::size_t j = keep; up && j-- > 0;) {
      up = digits[j] == '9';
      digits[j] = up ? '0' : static_cast<char>(digits[j] + 1);
    }
    // The carry ran off the front, so every kept digit is now 0. A leading 1 goes in, one zero
    // comes off to keep the length, and the exponent grows by one.
    if (up) {
      digits.insert(digits.begin(), '1');
      digits.pop_back();
      ++d;
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string want;
    if (!plain) {
      want = digits.substr(0, 1) + (digits.size() > 1 ? "." + digits.substr(1) : "");
      char e[16];
      std::snprintf(e, sizeof e, "E%c%02d", d < 0 ? '-' : '+', d < 0 ? -d : d);
      want += e;
    } else if (d < 0) {
      // The leading digit stands -d places after the point, so -d - 1 zeros precede it: d = -4
      // gives 0.0001.
      want = "0." + std::string(static_cast<std::size_t>(-d - 1), '0') + digits;
    } else {
      // Trailing zeros were stripped above, so there may be fewer digits than integer places; 1e10
      // has the single digit 1 and int_len 11, and gets ten zeros back.
      const std::size_t int_len = static_cast<std::size_t>(d) + 1;
      if (digits.size() <= int_len) want = digits + std::string(int_len - digits.size(), '0');
      else want = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
    ASSERT_EQ(format_general(x), want) << x;
  }
}

// Values near a rounding midpoint (prices with a half cent) and arbitrary ones
// show alike whether the scaling is light (0.00) or heavy (1e12 / 1e12, which
// is worked on the decimal alone).
TEST(NumFmtDisplay, LightAndHeavyScalingRoundAlike) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // Odd turns give three decimals below 100000, so many end in an exact half cent such as
    // 12.345. Even turns take a 53-bit integer, which a double holds exactly, and divide it by a
    // power of two up to 2^59.
    const double x = i % 2 ? static_cast<double>(rng() % 100000000) / 1000.0
                           : std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 60));
    for (const char* light : {"0.00", "#,##0.000"}) {
      // Four commas before the point divide by 1000^4 and six percent signs multiply by 100^6.
      // Both are 1e12, so the value ends up unscaled and only the six signs differ from the light
      // text.
      const std::string heavy = std::string(light).insert(std::string(light).find('.'), ",,,,") + "%%%%%%";
      ASSERT_EQ(format_number(light, false, x).text + "%%%%%%", format_number(heavy, false, x).text) << x;
    }
  }
}

TEST(NumFmtDisplay, SectionsColoursConditions) {
  // Where no section accepts the value, section 1 shows it: under [>100]0;[>50]0.0 the value 7
  // comes out as 7. A last section without a condition takes what the others leave, as "other"
  // does for 50.
  const Show cases[] = {
      {"[Red]0", 5, "5", "#FF0000"},
      {"0;[Red]-0", -5, "-5", "#FF0000"},
      {"#,##0.00;[Red]-#,##0.00", -1234.5, "-1,234.50", "#FF0000"},
      {"#,##0.00;[Red]-#,##0.00", 1234.5, "1,234.50"},
      {"0;[Blue]0;[Green]\"nil\"", 0, "nil", "#00FF00"},
      {"0;0", 0, "0"},
      {"[>100]\"big\";[<0]\"neg\";\"other\"", 150, "big"},
      {"[>100]\"big\";[<0]\"neg\";\"other\"", -5, "neg"},
      {"[>100]\"big\";[<0]\"neg\";\"other\"", 50, "other"},
      {"[>100]0;0", -5, "-5"},
      {"[>100]0;0", 5, "5"},
      {"[>100]0", -5, "-5"},
      {"[<10]0.0;0", 5, "5.0"},
      {"[<10]0.0;0", 50, "50"},
      {"[>100]0;[>50]0.0", 7, "7"},
      {"[>100]0;[>50]0.0;[>20]0.00", 30, "30.00"},
      {"[>100]0;[>50]0.0;[>20]0.00", -30, "-30"},
      {"0;[<0]\"n\"", -1, "-1"},  // section 1 has no condition
      {"[<>0]\"nz\";\"z\"", std::nan(""), "nz"},
      {"[=1]\"one\";0", 1, "one"},
      {"[COLOR9]0;[Color 5]0", -3, "3", "#0000FF"},
      // Only a condition that every value meeting it is negative drops the sign.
      {"[>-10]#\" Big\"", -9, "-9 Big"},
      {"[>-10000]#,##0.00", -1234.5, "-1,234.50"},
      {"[<0]0;0", -5, "5"},
      {"[<=-1]0;0", -5, "5"},
      {"[=-5]0;0", -5, "5"},
      {"[<>0]0;0", -5, "-5"},
  };
  for (const auto& c : cases) check(c);
}

TEST(NumFmtDisplay, SectionChoice) {
  auto f = parse_number_format("0;0;0;@");
  EXPECT_EQ(select_format_section(f, 1).index, 0u);
  EXPECT_EQ(select_format_section(f, -1).index, 1u);
  // The second section is expected to write its own sign, so no minus is added. With a single
  // section the same value does need one, as checked below.
  EXPECT_FALSE(select_format_section(f, -1).minus);
  EXPECT_EQ(select_format_section(f, 0).index, 2u);
  // NaN is neither above zero nor equal to it, and ends up in the second section.
  EXPECT_EQ(select_format_section(f, std::nan("")).index, 1u);
  auto one = parse_number_format("0");
  EXPECT_TRUE(select_format_section(one, -1).minus);
  EXPECT_EQ(select_format_section(one, 0).index, 0u);
  // Conditions never pick section 4.
  auto cond = parse_number_format("[>5]0;[>3]0;[>1]0;@");
  EXPECT_EQ(select_format_section(cond, 0).index, 0u);
}

TEST(NumFmtDisplay, DatesAndTimes) {
  // Serials count days, so a quarter of a second is this fraction of a day. With one decimal it is
  // a tie and rounds up to 0.3.
  const double quarter_second = 0.25 / 86400;
  // Serial 60 is 29 February 1900, a day the calendar lacks but the 1900 numbering counts, so 61
  // is 1 March. The 1904 system starts 1462 days later, hence the subtraction for the same date.
  // Negative values, NaN and serials past 2958465, the last day of 9999, show seven hashes, but
  // the section's colour is kept.
  const Show cases[] = {
      {"m/d/yy", 1, "1/1/00"},
      {"m/d/yy", 60, "2/29/00"},
      {"m/d/yy", 61, "3/1/00"},
      {"m/d/yy", 59, "2/28/00"},
      {"m/d/yy", 0, "1/0/00"},
      {"m/d/yy", 0, "1/1/04", nullptr, true},
      {"yyyy-mm-dd", 45292, "2024-01-01"},
      {"yyyy-mm-dd", 45292 - 1462, "2024-01-01", nullptr, true},
      {"yyyy-mm-dd", -1, "#######"},
      {"[Red]yyyy", -0.5, "#######", "#FF0000"},
      {"yyyy", 2958465, "9999"},
      {"yyyy", 2958466, "#######"},
      {"yyyy", std::nan(""), "#######"},
      {"h:mm:ss", 0.99999999, "0:00:00"},
      {"[h]:mm:ss", 1.5, "36:00:00"},
      {"[mm]:ss", 1.5 / 24, "90:00"},
      {"[s]", 1, "86400"},
      {"[hhh]:mm", 25.0 / 24, "025:00"},
      {"h:mm AM/PM", 0.5, "12:00 PM"},
      {"h:mm AM/PM", 0, "12:00 AM"},
      {"h:mm a/p", 0.75, "6:00 p"},
      // am/pm in any case shows AM or PM; a/p shows its letters as written.
      {"hh:mm:ss am/pm", 13.5 / 24, "01:30:00 PM"},
      {"h Am/pM", 0.25, "6 AM"},
      {"h A/P", 0.75, "6 P"},
      {"h a/P", 0.25, "6 a"},
      {"mmss.0", quarter_second, "0000.3"},
      {"mmm", 45292, "Jan"},
      {"mmmmm", 45292, "J"},
      {"mmmm", 45292, "January"},
      {"dddd", 45292, "Monday"},
      // Weekdays as WEEKDAY counts them: every serial a day after the one before.
      {"ddd", 0, "Sat"},
      {"ddd", 1, "Sun"},
      {"dddd", 59, "Tuesday"},
      {"ddd", 60, "Wed"},
      {"ddd", 61, "Thu"},
      {"ddd hh:mm", 0.25, "Sat 06:00"},
      {"ddd", 0, "Fri", nullptr, true},
      {"d-mmm-yy", 45292, "1-Jan-24"},
      {"mmmm d, yyyy", 45292, "January 1, 2024"},
      {"dd/mm/yyyy hh:mm:ss", 45292.5, "01/01/2024 12:00:00"},
      {"m/d/yy h:mm", 45292.75, "1/1/24 18:00"},
      {"hh:mm:ss.000", 0.5 + 0.1234 / 86400, "12:00:00.123"},
      {"ss.00", 59.996 / 86400, "00.00"},  // rounds into the next minute
      {"mm:ss.0", 59.96 / 86400, "01:00.0"},
      {"s.000000000000000000", 1.5 / 86400, "1.500000000000000000"},
      {"[s]", 1e12, "#######"},
      {"h:mm", 0.999999, "0:00"},
      {"yy", 36525, "99"},
      {"yyy", 36525, "1999"},
      {"m", 45292.5, "1"},
      {"h m", 0.5 + 5.0 / 1440, "12 5"},
      {"m:s", 5.0 / 1440 + 7.0 / 86400, "5:7"},
      // m right after a second is a minute; a day between gives the month back.
      {"s:m", 5.0 / 1440 + 7.0 / 86400, "7:5"},
      {"s:m\" @ hour \"[hh]", 3.14159, "53:23 @ hour 75"},
      {"s:m\" @ hour \"[hh]", 0, "0:0 @ hour 00"},
      {"[ss] mm", 125.0 / 86400, "125 02"},
      {"hh:mm:ss dd/mm/yyyy", 45292.5, "12:00:00 01/01/2024"},
      {"d,m/y\\ 0%", 45292, "1,1/24 "},
  };
  // Seconds are rounded to the decimals shown before the time is split into fields, so 59.96 s
  // under mm:ss.0 is 01:00.0 and never 00:60.0. Bracketed units hold the whole elapsed time:
  // 3.14159 days are 75 hours, 23 minutes and 53 seconds.
  for (const auto& c : cases) check(c);
}

TEST(NumFmtDisplay, ValueKinds) {
  auto text = CellValue::text("abc");
  struct Case {
    const char* code;
    const char* shown;
    const char* color;
  };
  // Text uses the fourth section if there is one, and an empty fourth section hides it. With fewer
  // sections, one holding @ serves text and gives its colour; without any @ the text is shown as
  // it is.
  const Case cases[] = {
      {"0;0;0;@", "abc", nullptr},
      {"0;0;0", "abc", nullptr},
      {"0;0;0;", "", nullptr},
      {"0;0;0;\"t:\"", "t:", nullptr},
      {"[Red]@\" !\"", "abc !", "#FF0000"},
      {"0;[Blue]@_)", "abc ", "#0000FF"},
      {"General", "abc", nullptr},
      {"0.00", "abc", nullptr},
      // General in the text section shows the text.
      {"[Red][<=-25]General;[Blue][>=25]General;[Green]General;[Yellow]General", "abc", "#FFFF00"},
      {"0;0;0;\"<\"General\">\"", "<abc>", nullptr},
  };
  for (const auto& c : cases) {
    auto r = format_value(text, c.code, false);
    EXPECT_EQ(r.text, c.shown) << c.code;
    if (c.color) EXPECT_EQ(r.color, std::optional<std::string>(c.color)) << c.code;
    else EXPECT_EQ(r.color, std::nullopt) << c.code;
  }
  // Booleans, errors and blanks bypass the code altogether, so neither an @ section nor a colour
  // touches them.
  for (const char* code : {"0.00", "[Red]0;[Red]0;[Red]0;[Red]@", "yyyy"}) {
    EXPECT_EQ(format_value(CellValue::boolean(true), code, false).text, "TRUE");
    EXPECT_EQ(format_value(CellValue::boolean(false), code, false).text, "FALSE");
    EXPECT_EQ(format_value(CellValue::error(CellErrorKind::Div0), code, false).text, "#DIV/0!");
    EXPECT_EQ(format_value(CellValue(), code, false).text, "");
    EXPECT_EQ(format_value(CellValue::boolean(true), code, false).color, std::nullopt);
  }
  auto n = format_value(CellValue::number(-2), "[Green]0.0", DateSystem::V1904);
  EXPECT_EQ(n.text, "-2.0");
  EXPECT_EQ(n.color, std::optional<std::string>("#00FF00"));
}

TEST(NumFmtDisplay, OddCodesDisplaySomething) {
  // Malformed codes never fail; a few spot checks of what they show.
  const Show cases[] = {
      {"[", 5, ""},
      {"\"abc", 5, "abc"},
      {"0\\", 5, "5"},
      {"[=abc]0", 5, "5"},
      {"0.0.0", 1.25, "1.25"},
      {";;;", 5, ""},
      {"E+", 5, "5E+0"},
  };
  for (const auto& c : cases) check(c);
  // Neither long decimals nor large magnitudes are cut short: 1e307 is written out with all of its
  // 307 zeros. Infinity takes no digits from the code and shows as INF.
  std::string huge(5000, '0');
  EXPECT_EQ(format_number("0." + huge, false, 0).text, "0." + huge);
  EXPECT_EQ(format_number("0.0", false, 1e307).text, "1" + std::string(307, '0') + ".0");
  EXPECT_EQ(format_number("0", false, std::numeric_limits<double>::infinity()).text, "INF");
  // A subnormal value, stored as about 9.99989E-321; rounding to two decimals carries it up to
  // 1.00E-320.
  EXPECT_EQ(format_number("0.00E+00", false, 1e-320).text, "1.00E-320");
}

TEST(NumFmtDisplay, LiteralsAndSpacesShowAsWholeRuns) {
  // Tokens 1 to 3 are the dash, the space and the x. They merge into one run with a half-open
  // token range, so end is 4, the index of the next placeholder.
  const auto f = parse_number_format("#\"-\"_)\\x0.0");
  ASSERT_EQ(f[0].facts.runs.size(), 1u);
  EXPECT_EQ(f[0].facts.runs[0].begin, 1u);
  EXPECT_EQ(f[0].facts.runs[0].end, 4u);
  EXPECT_EQ(f[0].facts.runs[0].text, "- x");

  // A run next to every kind of section; scientific display shows the
  // literals around it but not its spaces.
  const Show cases[] = {
      {"\"x\"_)0.0\"y\"\\z", 12.34, "x 12.3yz"},
      {"\"(\"0\"-\"0_)", 12, "(1-2 "},
      {"\"a\"_)0.0E+00_)\"b\"\\c", 1234, "a1.2E+03bc"},
      {"yyyy\" \"_)mm\\-dd", 45123.75, "2023  07-16"},
      {"\"<\"General_)\">\"", -3, "-<3 >"},
      {"\"only\"_)\"text\"", 5, "only text"},
  };
  for (const auto& c : cases) check(c);
  EXPECT_EQ(format_value(CellValue::text("abc"), "0;0;0;\"<\"_)@\\>", false).text, "< abc>");

  // A long code's text is one run, shown by every number under it.
  const std::string code = "0.00" + [] {
    std::string s;
    for (int i = 0; i < 30000; ++i) s += "_)";
    return s;
  }();
  const auto parsed = parse_number_format(code);
  // Counting runs checks the merging itself: 30,000 separate spacers must end up as one piece of
  // text.
  EXPECT_EQ(parsed[0].facts.runs.size(), 1u);
  EXPECT_EQ(format_value(CellValue::number(1.5), parsed, false).text, "1.50" + std::string(30000, ' '));

  // So are fills, and outside dates the commas and points that show nothing.
  const struct {
    const char* unit;
    const char* head;  // the commas here scale 2 down to nothing
  } quiet[] = {{"*x", "2.0"}, {"\"\",", "0.0"}, {".", "2.0"}, {"_ *-", "2.0 "}};
  for (const auto& q : quiet) {
    std::string many = "0.0";
    for (int i = 0; i < 10000; ++i) many += q.unit;
    const auto f = parse_number_format(many);
    EXPECT_EQ(f[0].facts.runs.size(), 1u) << q.unit;
    // Only the start is compared; what the 10,000 repeats add after it is left open.
    EXPECT_TRUE(format_value(CellValue::number(2), f, false).text.starts_with(q.head)) << q.unit;
  }
}

TEST(NumFmtDisplay, PlaceholdersShowAsWholeRuns) {
  // Placeholders and the commas among them are one run; a literal ends it.
  const auto f = parse_number_format("#,##0\"-\"00.0?,");
  // The literal and the decimal point each end a run, giving 4 placeholders with 1 comma, then 2,
  // then the decimals. first counts the placeholders before a run, not tokens: the second run says
  // 4 although six tokens precede it.
  ASSERT_EQ(f[0].facts.digit_runs.size(), 3u);
  EXPECT_EQ(f[0].facts.digit_runs[0].digits, 4u);
  EXPECT_EQ(f[0].facts.digit_runs[0].commas, 1u);
  EXPECT_EQ(f[0].facts.digit_runs[1].first, 4u);
  EXPECT_TRUE(f[0].facts.digit_runs[2].fraction);

  // An unfilled ? shows a space, 0 a zero and # nothing, so 5 under ?0#? is a space, a zero and
  // the 5. A # in the decimals still shows a zero when a 0 follows it, as in 1.500. A grouping
  // comma between padding spaces disappears.
  const Show cases[] = {
      {"?0#?", 5, " 05"},
      {"?0#?", 12345, "12345"},
      {"#?#0.?#0?", 1.5, " 1.500 "},
      {"?,??#,##0", 1234, "   1,234"},
      {"#,?00", 5, " 05"},
      {"0.0?0#", 0.25, "0.250"},
      {"??0.??", 0, "  0.  "},
  };
  for (const auto& c : cases) check(c);

  // A long code of placeholders is one run, shown by every number under it.
  const std::string zeros(60000, '0'), hashes(60000, '#');
  std::string groups;
  for (int i = 0; i < 30000; ++i) groups += "0,";
  for (const std::string& code : {zeros, hashes, groups})
    EXPECT_EQ(parse_number_format(code)[0].facts.digit_runs.size(), 1u);
  auto shows = [](double x, const std::string& code) {
    return format_value(CellValue::number(x), parse_number_format(code), false).text;
  };
  EXPECT_EQ(shows(1234.5, hashes), "1235");
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 60,000-character strings.
  // 1234.5 rounds to 1235, which fills the last four places.
  EXPECT_TRUE(shows(1234.5, zeros) == std::string(59996, '0') + "1235");
  // The last comma scales by a thousand.
  std::string grouped = "000";
  // Builds 30,000 zeros in 10,000 groups, one digit for each "0,". The scaled value 1235 then
  // replaces the last five characters, "0,000", with "1,235".
  for (int i = 0; i < 9999; ++i) grouped += ",000";
  EXPECT_TRUE(shows(1234567, groups) == grouped.substr(0, grouped.size() - 5) + "1,235");
  // Trailing # decimals show nothing, but the point itself stays, so zero comes out as "0." in the
  // next check.
  EXPECT_EQ(shows(0.5, "0." + hashes), "0.5");
  EXPECT_EQ(shows(0, "0." + hashes), "0.");
}
