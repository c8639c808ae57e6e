#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "base/digest.hpp"
#include "base/numtext.hpp"
#include "base/random.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"

using namespace vantreo::base;

TEST(Utf8, DecodesAndCountsUnits) {
  std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  EXPECT_TRUE(utf8_valid(s));
  EXPECT_EQ(utf8_char_count(s), 4u);
  EXPECT_EQ(utf16_unit_count(s), 5u);
  std::size_t pos = 0;
  EXPECT_EQ(utf8_next(s, pos), U'a');
  EXPECT_EQ(utf8_next(s, pos), U'\u00E9');
  EXPECT_EQ(utf8_next(s, pos), U'\u20AC');
  EXPECT_EQ(utf8_next(s, pos), U'\U0001F600');
  EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(s).data(), utf8_to_utf16(s).size()), s);
  std::string nul("a\0b", 3);
  EXPECT_EQ(utf8_char_count(nul), 3u);
}

TEST(Utf8, RejectsMalformed) {
  for (std::string bad : {"\xC0\x80", "\xED\xA0\x80", "\xE2\x82", "\xFF", "\xF4\x90\x80\x80"})
    EXPECT_FALSE(utf8_valid(bad)) << bad.size();
}

// The byte-at-a-time decoder is the reference for the whole-buffer check.
bool utf8_valid_by_steps(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t before = pos;
    if (utf8_next(s, pos) == kReplacement && pos == before + 1) return false;
  }
  return true;
}

// Faults at any offset of a long ASCII run, beside block edges, after valid
// sequences of each length and in runs of other scripts, against the
// reference; plus random byte strings.
TEST(Utf8, WholeBufferCheckAgreesWithSteps) {
  const std::string pieces[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD",
                                "\xC0\x80", "\xED\xA0\x80", "\xE2\x82", "\xFF", "\xF4\x90\x80\x80", "\x80",
                                "\xC3", "\xE0\x80\x80"};
  std::size_t checked = 0;
  for (std::size_t len : {0, 1, 7, 8, 15, 16, 17, 63, 64, 65, 130, 200})
    for (std::size_t at = 0; at <= len; at += (len > 70 ? 5 : 1))
      for (const std::string& piece : pieces)
        for (const std::string& tail : {std::string(), std::string("xyz"), std::string(70, 'q'), piece + piece}) {
          std::string s(len, 'a');
          s.insert(at, piece);
          s += tail;
          ASSERT_EQ(utf8_valid(s), utf8_valid_by_steps(s)) << len << " " << at << " " << piece.size();
          ++checked;
        }
  std::string cjk;
  for (int i = 0; i < 40; ++i) cjk += "\xE4\xB8\xAD";
  EXPECT_TRUE(utf8_valid(cjk + "ab" + cjk));
  EXPECT_FALSE(utf8_valid(cjk + "ab" + cjk.substr(0, cjk.size() - 1)));
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string s(rng() % 100, 'a');
    // Mostly ASCII with a few high bytes, so both answers come up.
    for (char& c : s)
      if (rng() % 16 == 0) c = static_cast<char>(0x80 | rng() % 0x80);
    ASSERT_EQ(utf8_valid(s), utf8_valid_by_steps(s)) << i;
    ++checked;
  }
  EXPECT_GT(checked, 20000u);
}

TEST(Unicode, FullCaseMapping) {
  EXPECT_EQ(to_upper_full("stra\xC3\x9F" "e"), "STRASSE");
  // ΟΔΟΣ lower-cases with a final sigma.
  EXPECT_EQ(to_lower_full("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
  EXPECT_EQ(to_lower_full("Sheet1"), "sheet1");
  EXPECT_TRUE(ascii_iequals("Sales", "sALES"));
  EXPECT_TRUE(is_white_space(0x3000));
  EXPECT_TRUE(is_alphabetic(U'\u00E9'));
  EXPECT_FALSE(is_alphabetic(U'1'));
}

TEST(Unicode, AsciiCaseInsensitivePrefix) {
  struct Case {
    std::string_view text, prefix;
    bool expected;
  };
  for (const Case& c : {Case{"General", "general", true}, Case{"AM/PM", "am/pm", true}, Case{"a/p", "A/P", true},
                        Case{"Gen", "general", false}, Case{"", "", true}, Case{"x", "", true},
                        Case{"\xC3\x89t\xC3\xA9", "\xC3\xA9", false}, Case{"[h]", "[H]:", false}})
    EXPECT_EQ(ascii_istarts_with(c.text, c.prefix), c.expected) << c.text << " / " << c.prefix;
}

TEST(NumText, ShortestAndParse) {
  EXPECT_EQ(shortest_double(0.1), "0.1");
  EXPECT_EQ(shortest_double(-0.0), "-0");
  EXPECT_EQ(shortest_double(1e16), "1e+16");
  struct Case { const char* text; std::optional<double> value; };
  for (auto c : std::initializer_list<Case>{{"1", 1.0}, {"+2.5", 2.5}, {"-.5", -0.5}, {"1e3", 1000.0},
                                              {"1.", 1.0}, {"", std::nullopt}, {"e5", std::nullopt},
                                              {"1e", std::nullopt}, {" 1", std::nullopt}, {"0x10", std::nullopt},
                                              {"inf", std::nullopt}, {"nan", std::nullopt}}) {
    EXPECT_EQ(parse_decimal(c.text), c.value) << c.text;
  }
  EXPECT_TRUE(std::isinf(*parse_decimal("1e400")));
  EXPECT_EQ(*parse_decimal("1e-400"), 0.0);
  EXPECT_EQ(parse_uint("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(parse_uint("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_int("-42"), -42);
}

TEST(Digest, Sha256KnownAnswer) {
  auto d = sha256("abc");
  EXPECT_EQ(to_hex_lower(d.data(), d.size()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Random, HexHasRequestedLength) {
  auto a = random_hex(32), b = random_hex(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}
