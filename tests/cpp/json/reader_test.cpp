/*
 * Pins down the JSON reader's behaviour: what it accepts, the exact wording of its errors and the
 * line and column they carry. Most tests run a table of inputs either through the generic parse,
 * which builds a whole value, or through a Reader that pulls one typed value at a time. With a
 * Reader, the order of calls matters: a container is opened first, next_element or next_key steps
 * to an entry, and then its value is read or skipped. Later tests cover the error texts alone and
 * the conversion of values that were parsed earlier, where no position exists.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "json/reader.hpp"
#include "json/write.hpp"

namespace json = vantreo::json;

namespace {

// The placeholder equals none of the expected messages, so an input that is wrongly accepted shows
// up as an ordinary mismatch in the table.
std::string parse_error(std::string_view text) {
  auto v = json::parse(text);
  if (v) return "<parsed>";
  return v.error().display();
}

// Columns count bytes from 1 and restart after a newline; a carriage return does not start a line.
// At the end of input the column is that of the last byte read, hence 0 for empty text and 3 for
// three spaces. A misplaced character is reported at its own column: in "[1 2]" the 2 stands at
// column 4. An out-of-range number is reported at its last byte, so "1e400" gives column 5.
TEST(JsonReader, SyntaxErrorsCarryLineAndColumn) {
  struct Case {
    // A std::string and not a C string, because one case holds a NUL byte and would otherwise be
    // cut off after two bytes.
    std::string text;
    const char* display;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"NaN", "expected value at line 1 column 1"},
      {"Infinity", "expected value at line 1 column 1"},
      {"-Infinity", "invalid number at line 1 column 2"},
      {"// c\n1", "expected value at line 1 column 1"},
      {"[1] /* c */", "trailing characters at line 1 column 5"},
      {"+1", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e999", "number out of range at line 1 column 8"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string("\"a\0b\"", 5), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800\\ud800\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid UTF-8 in string at line 1 column 2"},          // overlong
      {"\"ab\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 4"},    // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},  // above U+10FFFF
      {"\"\xe2\x82\"", "invalid UTF-8 in string at line 1 column 2"},          // truncated
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{\"a\":1}}", "trailing characters at line 1 column 8"},
      {"\n\n  [", "EOF while parsing a list at line 3 column 3"},
      {"{\"a\":1,\r\n\"b\" x", "expected `:` at line 2 column 5"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1,", "EOF while parsing an object at line 1 column 7"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
  };
  // For invalid UTF-8 the column is that of the first byte of the bad sequence: in the encoded
  // surrogate case the quote, a and b take columns 1 to 3, so the error is at 4. A lone surrogate
  // escape is instead reported at its last hex digit, column 7 for the first such escape in a
  // string.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.display) << c.text;
}

// Escapes become UTF-8 bytes. The pair d83d, de00 is joined into one code point, 0x10000 + (0x3d
// << 10) + 0x200 = U+1F600, and so gives four bytes rather than two encoded surrogates. An escaped
// NUL is kept as a byte of the value, and a raw 0x7f is allowed although raw bytes below 0x20 are
// refused.
TEST(JsonReader, StringsDecode) {
  struct Case {
    const char* text;
    std::string value;
  } cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000x")", std::string("\0x", 2)},
      {"\"\xf0\x9f\x98\x80 \x7f\"", "\xf0\x9f\x98\x80 \x7f"},
      {R"("")", ""},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    // The text after << is evaluated only if the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().display();
    EXPECT_EQ(v->as_string(), c.value) << c.text;
  }
}

// Depth counts containers, not the innermost 0: nested(2, true) gives {"k":{"k":0}}.
std::string nested(std::size_t depth, bool objects) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
  s += "0";
  for (std::size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
  return s;
}

TEST(JsonReader, DepthLimitIs127) {
  for (bool objects : {false, true}) {
    EXPECT_TRUE(json::parse(nested(127, objects)).has_value());
    auto e = json::parse(nested(128, objects));
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind, json::ErrorKind::RecursionLimitExceeded);
    EXPECT_EQ(e.error().message, "recursion limit exceeded");
    EXPECT_EQ(e.error().line, 1u);
    // The error sits on the opening bracket of level 128. Each object level before it takes the
    // five bytes of {"k":, so the brace is at 127 * 5 + 1 = 636, while arrays take one byte per
    // level.
    EXPECT_EQ(e.error().column, objects ? 127u * 5 + 1 : 128u);
  }
  // Skipping counts levels too, and so do the record readers.
  const std::string deep128 = nested(128, false);
  json::Reader r(deep128);
  auto s = r.skip_value();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind, json::ErrorKind::RecursionLimitExceeded);

  json::Reader deep(deep128);
  std::size_t opened = 0;
  // Declared outside the loop so that the error that ended it can still be inspected. No
  // next_element is needed between the calls here, since the next bracket follows directly.
  json::Result<void> b;
  while ((b = deep.begin_array()).has_value()) ++opened;
  EXPECT_EQ(opened, 127u);
  EXPECT_EQ(b.error().display(), "recursion limit exceeded at line 1 column 128");
}

// A number without fraction or exponent stays an integer while it fits: unsigned if it has no
// minus, signed if it has one. Past 18446744073709551615 or below -9223372036854775808 it becomes
// a double instead of failing. "-0" is a double too, as an integer can't keep the sign of zero.
// Too small a magnitude, such as 1e-400, turns into zero, unlike 1e400, which is an error.
TEST(JsonReader, IntegersAndFractionsStayApart) {
  struct Case {
    const char* text;
    json::Value value;
  } cases[] = {
      {"5", json::Value::u64(5)},
      {"-5", json::Value::i64(-5)},
      {"5.0", json::Value::f64(5.0)},
      {"5e0", json::Value::f64(5.0)},
      {"-0", json::Value::f64(-0.0)},
      {"-0.0", json::Value::f64(-0.0)},
      {"18446744073709551615", json::Value::u64(18446744073709551615ull)},
      {"18446744073709551616", json::Value::f64(18446744073709551616.0)},
      {"-9223372036854775808", json::Value::i64(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775809", json::Value::f64(-9223372036854775809.0)},
      {"1e-400", json::Value::f64(0.0)},
      {"-1e-400", json::Value::f64(-0.0)},
      {"0.1", json::Value::f64(0.1)},
      {"2.5E+3", json::Value::f64(2500.0)},
      {"4.9e-324", json::Value::f64(std::numeric_limits<double>::denorm_min())},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
}

// Reads one value and does not call finish, so text after the value would go unnoticed here.
std::string u32_outcome(std::string_view text) {
  json::Reader r(text);
  auto v = r.read_u32();
  if (v) return std::to_string(*v);
  return v.error().display();
}

// A whole number out of range is an invalid value, while any other form is an invalid type, even
// 1.0 and 1e3, whose numeric values would fit. The message shows the number as read, so 1e3
// appears as 1000.0. Scalars are reported at their last byte, but an array or object at its
// opening bracket, since its contents are not read.
TEST(JsonReader, UnsignedFields) {
  struct Case {
    const char* text;
    const char* outcome;
  } cases[] = {
      {"0", "0"},
      {" 4294967295", "4294967295"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"99999999999999999999", "invalid value: integer `99999999999999999999`, expected u32 at line 1 column 20"},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"1.0", "invalid type: floating point `1.0`, expected u32 at line 1 column 3"},
      {"1e3", "invalid type: floating point `1000.0`, expected u32 at line 1 column 3"},
      {"\"1\"", "invalid type: string \"1\", expected u32 at line 1 column 3"},
      {"null", "invalid type: null, expected u32 at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected u32 at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected u32 at line 1 column 1"},
      {"{}", "invalid type: map, expected u32 at line 1 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(u32_outcome(c.text), c.outcome) << c.text;

  json::Reader r("[-3, 70000, 2.5]");
  ASSERT_TRUE(r.begin_array());
  // The dereferenced result tells whether another element exists. The call also passes the comma,
  // so it has to come before each read.
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*r.read_int(-10, 10, "i8"), -3);
  ASSERT_TRUE(*r.next_element());
  // The bound and the expected type are separate arguments: 65535 decides the refusal of 70000,
  // and the constant supplies the wording.
  EXPECT_EQ(r.read_uint(65535, json::kExpectU16).error().message, "invalid value: integer `70000`, expected u16");
}

TEST(JsonReader, OptionalStringsAndNull) {
  json::Reader r(R"([null, "x\u0041", 3, nul])");
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*r.read_opt_string(), std::nullopt);
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*r.read_opt_string(), "xA");
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(r.read_null().error().message, "invalid type: integer `3`, expected unit");
  // The refused read_null has still consumed the 3, so the reader can go on to the next element.
  ASSERT_TRUE(*r.next_element());
  // A leading n commits take_null to the whole word. The broken "nul]" is therefore an error and
  // not the answer that the value isn't null.
  EXPECT_EQ(r.take_null().error().message, "expected ident");
}

TEST(JsonReader, FloatsAcceptAnyNumber) {
  json::Reader r("[1, -2, 2.5, 1e16, null]");
  ASSERT_TRUE(r.begin_array());
  for (double want : {1.0, -2.0, 2.5, 1e16}) {
    ASSERT_TRUE(*r.next_element());
    EXPECT_EQ(*r.read_f64(), want);
  }
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(r.read_f64().error().display(), "invalid type: null, expected f64 at line 1 column 23");
}

TEST(JsonReader, InvalidTypeDescribesTheValueMet) {
  // The position is after the value met; the request reader's example.
  json::Reader r(R"({"expectVersion": 5})");
  ASSERT_TRUE(r.begin_record("struct EditRequest"));
  // Two layers are unwrapped: the result, which may hold an error, and the optional key, which is
  // empty once the object closes.
  ASSERT_EQ(**r.next_key(), "expectVersion");
  EXPECT_EQ(r.read_str().error().display(), "invalid type: integer `5`, expected a string at line 1 column 19");

  json::Reader s(R"(  "a\"b\n")");
  // The string is decoded first and escaped again for the message. The column still counts the
  // source text: two spaces plus eight bytes of literal make 10.
  EXPECT_EQ(s.begin_record("struct XlsxExportSheet").error().display(),
            "invalid type: string \"a\\\"b\\n\", expected struct XlsxExportSheet at line 1 column 10");
  json::Reader t("-2.5");
  EXPECT_EQ(t.read_bool().error().message, "invalid type: floating point `-2.5`, expected a boolean");
}

// The result has "a" before "b" although "b" came first in the input, so the writer's order is not
// the order of arrival.
TEST(JsonReader, DuplicateKeysInGenericValuesKeepTheLater) {
  auto v = json::parse(R"({"b":1,"a":[true],"b":{"x":null},"a":"last"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(json::to_json(*v), R"({"a":"last","b":{"x":null}})");
}

TEST(JsonReader, RoundTripKeepsBytesOfCompactText) {
  // These texts are already spelled as the writer spells them, including its number forms: 0.00001
  // is written out while 1e-6 and 1e+16 use an exponent. Another spelling of the same value would
  // parse but not come back byte for byte.
  const char* texts[] = {
      R"({"a":[1,-2,2.5,-0.0,1e+16,1e-6,0.00001,null,true,false],"b":"\u0001\"","c":{}})",
      R"([[],{},"",[[["x"]]]])",
  };
  for (const char* t : texts) {
    auto v = json::parse(t);
    ASSERT_TRUE(v.has_value()) << t;
    EXPECT_EQ(json::to_json(*v), t);
  }
  // Whitespace is allowed between tokens and dropped on writing.
  auto v = json::parse(" \t\r\n{ \"k\" : [ 1 , 2 ] }\n");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(json::to_json(*v), R"({"k":[1,2]})");
}

// A variant without payload may be a plain string or an object with that single key and null as
// its value. The result is the index into the given name list, so "veryHidden" gives 2 and
// reordering the list changes the results. A second key is refused at the comma, column 15 in the
// example, before its name is read.
TEST(JsonReader, Variants) {
  static constexpr std::string_view kVis[] = {"visible", "hidden", "veryHidden"};
  struct Case {
    const char* text;
    const char* outcome;
  } cases[] = {
      {R"("hidden")", "1"},
      {R"({"veryHidden":null})", "2"},
      {R"( { "visible" : null } )", "0"},
      {R"("Hidden")", "unknown variant `Hidden`, expected one of `visible`, `hidden`, `veryHidden` at line 1 column 8"},
      {R"({"hidden":1})", "invalid type: integer `1`, expected unit at line 1 column 11"},
      {R"({})", "invalid value: map, expected map with a single key at line 1 column 2"},
      {R"({"hidden":null,"visible":null})", "invalid value: map, expected map with a single key at line 1 column 15"},
      {R"({"nope":null})", "unknown variant `nope`, expected one of `visible`, `hidden`, `veryHidden` at line 1 column 8"},
      {"5", "invalid type: integer `5`, expected variant identifier at line 1 column 1"},
      {"[\"hidden\"]", "invalid type: sequence, expected variant identifier at line 1 column 1"},
  };
  for (const auto& c : cases) {
    json::Reader r(c.text);
    auto v = r.read_variant(kVis);
    std::string got = v ? std::to_string(*v) : v.error().display();
    EXPECT_EQ(got, c.outcome) << c.text;
  }
  static constexpr std::string_view kSource[] = {"host", "agent"};
  json::Reader r(R"("Agent")");
  EXPECT_EQ(r.read_variant(kSource).error().message, "unknown variant `Agent`, expected `host` or `agent`");

  // A variant with a payload: {"Rgb": "FF0000"}.
  static constexpr std::string_view kColor[] = {"Rgb", "Theme", "Indexed", "Auto"};
  json::Reader c(R"({"Indexed": 7})");
  // begin_variant stops in front of the payload. With object set, the caller reads the payload and
  // then calls end_variant to take the closing brace; finish would otherwise meet that brace as
  // trailing text.
  auto start = c.begin_variant(kColor);
  ASSERT_TRUE(start && start->object);
  EXPECT_EQ(start->index, 2u);
  EXPECT_EQ(*c.read_uint(255, json::kExpectU8), 7u);
  EXPECT_TRUE(c.end_variant());
  EXPECT_TRUE(c.finish());
}

// The wording follows the length of the name list: none, one, two joined by "or", or "one of" for
// more.
TEST(JsonError, TextsAndLists) {
  static constexpr std::string_view one[] = {"cells"};
  static constexpr std::string_view two[] = {"target", "inputs"};
  static constexpr std::string_view five[] = {"expectVersion", "source", "history", "calculation", "steps"};
  EXPECT_EQ(json::Error::unknown_field("x", one).message, "unknown field `x`, expected `cells`");
  EXPECT_EQ(json::Error::unknown_field("x", two).message, "unknown field `x`, expected `target` or `inputs`");
  EXPECT_EQ(json::Error::unknown_field("Source", five).message,
            "unknown field `Source`, expected one of `expectVersion`, `source`, `history`, `calculation`, `steps`");
  EXPECT_EQ(json::Error::unknown_field("x", {}).message, "unknown field `x`, there are no fields");
  EXPECT_EQ(json::Error::missing_field("expectVersion").message, "missing field `expectVersion`");
  EXPECT_EQ(json::Error::duplicate_field("maxCells").message, "duplicate field `maxCells`");
  EXPECT_EQ(json::Error::invalid_length(4, json::struct_len_expectation("EditRequest", 5)).message,
            "invalid length 4, expected struct EditRequest with 5 elements");
  EXPECT_EQ(json::struct_len_expectation("StepGuard", 1), "struct StepGuard with 1 element");
  EXPECT_EQ(json::struct_variant_len_expectation("XlsxAnchor::Cell", 2),
            "struct variant XlsxAnchor::Cell with 2 elements");
  // Without a position there is no suffix.
  auto e = json::Error::custom("unsupported schemaVersion 2; expected 1");
  EXPECT_EQ(e.display(), "unsupported schemaVersion 2; expected 1");
  json::Reader r("\n  {}");
  ASSERT_TRUE(r.skip_value());
  EXPECT_EQ(r.located(e).display(), "unsupported schemaVersion 2; expected 1 at line 2 column 4");
  // The length 8 is given explicitly so that the final NUL is kept. The control characters are
  // escaped, including U+0085 stored as c2 85, while the printable c3 a9 passes through unchanged.
  EXPECT_EQ(json::unexpected_str(std::string("a\x01\x7f\xc2\x85\xc3\xa9\0", 8)),
            "string \"a\\u{1}\\u{7f}\\u{85}\xc3\xa9\\0\"");
}

// The same type and range rules as for direct reading apply, but the messages carry no position. A
// whole-valued double such as 1.0 is still refused as u32, whereas f64 accepts an integer. In
// int_from the lower bound is inclusive: -1 passes with a minimum of -1.
TEST(JsonValue, ConversionsOfValuesAlreadyRead) {
  EXPECT_EQ(*json::u32_from(json::Value::u64(4294967295u)), 4294967295u);
  EXPECT_EQ(json::u32_from(json::Value::u64(4294967296u)).error().message,
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(json::u32_from(json::Value::i64(-1)).error().message, "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(json::u32_from(json::Value::f64(1.0)).error().message,
            "invalid type: floating point `1.0`, expected u32");
  EXPECT_EQ(json::f64_from(json::Value::i64(-3)).value(), -3.0);
  EXPECT_EQ(json::f64_from(json::Value::null()).error().message, "invalid type: null, expected f64");
  EXPECT_EQ(json::bool_from(json::Value::string("true")).error().message,
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(json::str_from(json::Value::array()).error().message, "invalid type: sequence, expected a string");
  EXPECT_EQ(json::int_from(json::Value::u64(5), -1, 4, "i64").error().message,
            "invalid value: integer `5`, expected i64");
  EXPECT_EQ(*json::int_from(json::Value::i64(-1), -1, 4, "i64"), -1);
}

TEST(JsonReader, EndArrayRefusesExtraElements) {
  json::Reader r("[1, 2, [3], 4]");
  ASSERT_TRUE(r.begin_array());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(*r.next_element());
    ASSERT_TRUE(r.read_u32());
  }
  // The first argument is the number of elements already read. The rest are counted too, with [3]
  // as one element, so the message says 4 in total and points at the closing bracket, column 14.
  EXPECT_EQ(r.end_array(2, "2 elements in sequence").error().display(),
            "invalid length 4, expected 2 elements in sequence at line 1 column 14");
}

}  // namespace
