// The small helpers every layer takes from base instead of writing its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/a1.hpp"
#include "base/calendar.hpp"
#include "base/debug_text.hpp"
#include "base/hash.hpp"
#include "base/numtext.hpp"
#include "base/unicode.hpp"

using namespace vantreo::base;

namespace {

constexpr std::uint32_t kNoLimit = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kAnyLength = std::numeric_limits<std::size_t>::max();

TEST(Unicode, FoldCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  for (const Case& c : {Case{"Sheet1", "SHEET1", true}, Case{"", "", true}, Case{"a", "b", false},
                        // Full mapping, so ß and SS stay apart.
                        Case{"stra\xC3\x9F" "e", "STRASSE", false},
                        Case{"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", true},
                        // A final sigma folds as ς wherever the capital stands.
                        Case{"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\x9F\xCE\xB4\xCE\xBF\xCF\x82", true},
                        // The Kelvin sign folds to ASCII k.
                        Case{"\xE2\x84\xAA", "k", true}, Case{"\xE2\x84\xAA", "K", true},
                        Case{"k", "kk", false}}) {
    EXPECT_EQ(fold_equals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(fold_equals(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(fold_case(c.a) == fold_case(c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(fold_matches(c.a, fold_case(c.b)), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(fold_matches(c.b, fold_case(c.a)), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_EQ(fold_case("AbC-1"), "abc-1");
}

TEST(Unicode, TrimWhiteSpace) {
  struct Case {
    std::string_view text, trimmed;
  };
  for (const Case& c : {Case{"", ""}, Case{" \t\n\v\f\r", ""}, Case{" a b ", "a b"},
                        Case{"\xC2\xA0" "3\xE3\x80\x80", "3"}, Case{"\xE2\x80\xA8x\xC2\x85", "x"},
                        // U+200B is no White_Space.
                        Case{"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
                        // A malformed tail is never white space, even behind one.
                        Case{"x\xC2\xA0\x80", "x\xC2\xA0\x80"}, Case{"x \xA0", "x \xA0"},
                        Case{"\x80 x", "\x80 x"}, Case{"x\xE3\x80", "x\xE3\x80"}}) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
  }
}

TEST(A1, ColumnLetters) {
  struct Case {
    std::string_view text;
    std::uint32_t limit;
    std::size_t max_letters;
    LetterCase letter_case;
    std::uint64_t column;
    std::size_t length;
  };
  for (const Case& c : {
           Case{"A1", kNoLimit, kAnyLength, LetterCase::Upper, 1, 1},
           Case{"Z", kNoLimit, kAnyLength, LetterCase::Upper, 26, 1},
           Case{"AA", kNoLimit, kAnyLength, LetterCase::Upper, 27, 2},
           Case{"XFD1048576", kNoLimit, kAnyLength, LetterCase::Upper, 16384, 3},
           Case{"", kNoLimit, kAnyLength, LetterCase::Upper, 0, 0},
           Case{"1A", kNoLimit, kAnyLength, LetterCase::Upper, 0, 0},
           Case{"$A1", kNoLimit, kAnyLength, LetterCase::Upper, 0, 0},
           Case{"xfd", kNoLimit, kAnyLength, LetterCase::Upper, 0, 0},
           Case{"xFd", kNoLimit, kAnyLength, LetterCase::Any, 16384, 3},
           Case{"@[`{", kNoLimit, kAnyLength, LetterCase::Any, 0, 0},
           // Reading stops after the letter that passes the limit...
           Case{"XFE1", 16384, kAnyLength, LetterCase::Upper, 16385, 3},
           Case{"AAAAAAAAAAAAAAAAAAAAAAAAAA", 16384, kAnyLength, LetterCase::Upper, 18279, 4},
           Case{"B", 0, kAnyLength, LetterCase::Upper, 2, 1},
           Case{"AB", 1, kAnyLength, LetterCase::Upper, 28, 2},
           // ... or at the letter count.
           Case{"ABCD1", kNoLimit, 3, LetterCase::Upper, 731, 3},
       }) {
    const ColumnLetters got = read_column_letters(c.text, c.limit, c.max_letters, c.letter_case);
    EXPECT_EQ(got.column, c.column) << c.text;
    EXPECT_EQ(got.length, c.length) << c.text;
  }
}

TEST(DebugText, EscapeLevels) {
  using E = QuoteEscapes;
  struct Case {
    std::string_view text;
    std::string_view ascii, controls, breaks, unprintable;
  };
  const std::string nul("a\0b", 3);
  for (const Case& c : {
           Case{"plain \xC3\xA9", "\"plain \xC3\xA9\"", "\"plain \xC3\xA9\"", "\"plain \xC3\xA9\"",
                "\"plain \xC3\xA9\""},
           Case{"q\"b\\ t\tr\rn\n", R"("q\"b\\ t\tr\rn\n")", R"("q\"b\\ t\tr\rn\n")", R"("q\"b\\ t\tr\rn\n")",
                R"("q\"b\\ t\tr\rn\n")"},
           Case{nul, R"("a\0b")", R"("a\0b")", R"("a\0b")", R"("a\0b")"},
           Case{"\x01\x1F\x7F", R"("\u{1}\u{1f}\u{7f}")", R"("\u{1}\u{1f}\u{7f}")", R"("\u{1}\u{1f}\u{7f}")",
                R"("\u{1}\u{1f}\u{7f}")"},
           // U+0085, a C1 control.
           Case{"\xC2\x85", "\"\xC2\x85\"", R"("\u{85}")", R"("\u{85}")", R"("\u{85}")"},
           // U+2028, the line separator.
           Case{"\xE2\x80\xA8", "\"\xE2\x80\xA8\"", "\"\xE2\x80\xA8\"", R"("\u{2028}")", R"("\u{2028}")"},
           // U+200B (format), U+00A0 (space separator), U+E000 (private use).
           Case{"\xE2\x80\x8B\xC2\xA0\xEE\x80\x80", "\"\xE2\x80\x8B\xC2\xA0\xEE\x80\x80\"",
                "\"\xE2\x80\x8B\xC2\xA0\xEE\x80\x80\"", "\"\xE2\x80\x8B\xC2\xA0\xEE\x80\x80\"",
                R"("\u{200b}\u{a0}\u{e000}")"},
           // Malformed bytes pass as they are.
           Case{"\xFF\xC2", "\"\xFF\xC2\"", "\"\xFF\xC2\"", "\"\xFF\xC2\"", "\"\xFF\xC2\""},
       }) {
    EXPECT_EQ(debug_quoted(c.text), c.ascii) << c.text;
    EXPECT_EQ(debug_quoted(c.text, E::Controls), c.controls) << c.text;
    EXPECT_EQ(debug_quoted(c.text, E::ControlsAndBreaks), c.breaks) << c.text;
    EXPECT_EQ(debug_quoted(c.text, E::Unprintable), c.unprintable) << c.text;
  }
  EXPECT_EQ(debug_quoted_echo("ok\x01", E::Unprintable), R"("ok\u{1}")");
  const std::string long_text = std::string(199, 'x') + "\xE2\x80\x8B" + "yz";
  EXPECT_EQ(debug_quoted_echo(long_text, E::Unprintable),
            "\"" + std::string(199, 'x') + "\\u{200b}\u2026\" (204 bytes)");
}

TEST(Hash, KnownValues) {
  EXPECT_EQ(fnv1a(""), kFnvOffset);
  EXPECT_EQ(fnv1a("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a("foobar"), 0x85944171f73967e8ull);
  EXPECT_EQ(fnv1a("bar", fnv1a("foo")), fnv1a("foobar"));
  EXPECT_EQ(hash_combine(0, 0), kGolden64);
  EXPECT_EQ(hash_combine(1, 2), 0x9e3779b97f4a7c56ull);
  EXPECT_EQ(mix64(0), 0u);
  // The first output of splitmix64 from the seed 0.
  EXPECT_EQ(mix64(kGolden64), 0xe220a8397b1dcdafull);
  EXPECT_EQ(TextHash{}(std::string_view("abc")), TextHash{}(std::string("abc")));
}

TEST(NumText, UnsignedAndHexDigits) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> value;
  };
  for (const Case& c : {Case{"0", 0u}, Case{"+7", 7u}, Case{"007", 7u}, Case{"4294967295", 4294967295u},
                        Case{"4294967296", std::nullopt}, Case{"99999999999", std::nullopt}, Case{"", std::nullopt},
                        Case{"+", std::nullopt}, Case{"-1", std::nullopt}, Case{" 1", std::nullopt},
                        Case{"1 ", std::nullopt}, Case{"++1", std::nullopt}, Case{"1e3", std::nullopt}}) {
    EXPECT_EQ(parse_unsigned<std::uint32_t>(c.text), c.value) << c.text;
  }
  EXPECT_EQ(parse_unsigned<std::uint16_t>("65536"), std::nullopt);
  EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551615"), 18446744073709551615ull);

  std::string digits;
  for (int c = 0; c < 256; ++c)
    if (is_hex_digit(static_cast<char>(c))) digits += static_cast<char>(c);
  EXPECT_EQ(digits, "0123456789ABCDEFabcdef");
  for (char c : std::string_view("0123456789abcdef")) {
    EXPECT_EQ(hex_digit_value(c), std::string_view("0123456789abcdef").find(c));
    EXPECT_EQ(hex_digit_value(ascii_upper(c)), hex_digit_value(c));
  }
  EXPECT_EQ(hex_digit_value('g'), -1);
}

TEST(Calendar, DaysFromCivil) {
  struct Case {
    std::int64_t y;
    unsigned m, d;
    std::int64_t days;
  };
  for (const Case& c : {Case{1970, 1, 1, 0}, Case{1899, 12, 30, -25569}, Case{1900, 3, 1, -25508},
                        Case{2000, 2, 29, 11016}, Case{2000, 3, 1, 11017}, Case{1, 1, 1, -719162},
                        Case{0, 3, 1, -719468}, Case{9999, 12, 31, 2932896}}) {
    EXPECT_EQ(days_from_civil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
  }
}

}  // namespace
