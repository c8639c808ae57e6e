#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace json = vantreo::json;

namespace {

std::string f64_text(double v) {
  std::string out;
  json::write_f64(out, v);
  EXPECT_EQ(json::f64_len(v), out.size()) << out;
  return out;
}

std::string str_text(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  EXPECT_EQ(json::string_len(s), out.size()) << out;
  return out;
}

TEST(JsonWrite, FloatLayout) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {11.0, "11.0"},
      {100.0, "100.0"},
      {12.5, "12.5"},
      {-0.25, "-0.25"},
      {0.00125, "0.00125"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {-1e-6, "-1e-6"},
      {1.25e-7, "1.25e-7"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456.789, "123456.789"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {2.5e20, "2.5e+20"},
      {1e100, "1e+100"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-std::numeric_limits<double>::min(), "-2.2250738585072014e-308"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f64_text(c.v), c.text) << c.text;
}

TEST(JsonWrite, FloatTextReadsBackExactly) {
  std::mt19937_64 rng(20240611);
  char buf[json::kF64Chars];
  for (int i = 0; i < 200000; ++i) {
    double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    std::size_t n = json::format_f64(v, buf);
    double back = 0;
    auto r = std::from_chars(buf, buf + n, back);
    ASSERT_EQ(r.ec, std::errc()) << std::string(buf, n);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << std::string(buf, n);
    ASSERT_EQ(std::string_view(buf, n).find_first_not_of("-0123456789.e+"), std::string_view::npos);
  }
}

TEST(JsonWrite, StringEscapes) {
  // Quote, backslash, the five short escapes, 0x01, 0x1F, 0x7F, '/', é.
  std::string in = "\"\\\b\t\n\f\r\x01\x1f\x7f/\xc3\xa9";
  std::string out = str_text(in);
  EXPECT_EQ(out, "\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/\xc3\xa9\"");
  // 2 quotes + 7 short escapes * 2 + 2 \u escapes * 6 + 4 unchanged bytes.
  EXPECT_EQ(out.size(), 2u + 14u + 12u + 4u);

  EXPECT_EQ(str_text(std::string("a\0b", 3)), "\"a\\u0000b\"");
  EXPECT_EQ(str_text("\x1b"), "\"\\u001b\"");
  EXPECT_EQ(str_text(""), "\"\"");
  EXPECT_EQ(str_text("plain text"), "\"plain text\"");
}

TEST(JsonWrite, IntegersAndLengths) {
  std::string out;
  json::write_u64(out, 0);
  json::write_u64(out, 4294967295u);
  json::write_i64(out, -9223372036854775807LL - 1);
  EXPECT_EQ(out, "04294967295-9223372036854775808");
  for (std::uint64_t v : {0ull, 9ull, 10ull, 99ull, 100ull, 18446744073709551615ull}) {
    std::string s;
    json::write_u64(s, v);
    EXPECT_EQ(json::u64_len(v), s.size());
  }
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-10}, std::int64_t{123}, std::numeric_limits<std::int64_t>::min()}) {
    std::string s;
    json::write_i64(s, v);
    EXPECT_EQ(json::i64_len(v), s.size());
  }
}

// The diagnostic record of the export: keys code, severity, anchor, message.
TEST(JsonWrite, FieldWritersMatchTheirTwins) {
  const std::string msg = "Defined names are excluded (2); set includeDefinedNames to list them.";
  std::string out;
  bool first = true;
  out.push_back('{');
  json::write_str_field(out, first, "code", "hidden-content-excluded");
  json::write_str_field(out, first, "severity", "info");
  json::write_null_field(out, first, "anchor");
  json::write_str_field(out, first, "message", msg);
  out.push_back('}');

  bool cfirst = true;
  std::size_t n = 2;
  n += json::count_str_field(cfirst, "code", "hidden-content-excluded");
  n += json::count_str_field(cfirst, "severity", "info");
  n += json::count_null_field(cfirst, "anchor");
  n += json::count_str_field(cfirst, "message", msg);

  EXPECT_EQ(out,
            "{\"code\":\"hidden-content-excluded\",\"severity\":\"info\",\"anchor\":null,\"message\":\"" + msg +
                "\"}");
  EXPECT_EQ(out.size(), 148u);
  EXPECT_EQ(n, 148u);

  json::Object o;
  json::insert_str_field(o, "code", "hidden-content-excluded");
  json::insert_str_field(o, "severity", "info");
  json::insert_null_field(o, "anchor");
  json::insert_string_field(o, "message", msg);
  auto v = json::Value::object(std::move(o));
  std::string sorted = json::to_json(v);
  EXPECT_EQ(sorted, "{\"anchor\":null,\"code\":\"hidden-content-excluded\",\"message\":\"" + msg +
                        "\",\"severity\":\"info\"}");
  EXPECT_EQ(json::value_len(v), 148u);
}

TEST(JsonWrite, OtherFieldKinds) {
  std::string out;
  bool first = true;
  std::size_t n = 0;
  bool cfirst = true;
  auto both = [&](auto write, auto count) {
    write();
    n += count();
  };
  both([&] { json::write_tag_field(out, first, "cell"); }, [&] { return json::count_tag_field(cfirst, "cell"); });
  both([&] { json::write_opt_string_field(out, first, "name", std::nullopt); },
       [&] { return json::count_opt_string_field(cfirst, "name", std::nullopt); });
  both([&] { json::write_opt_string_field(out, first, "alt", "a\"b"); },
       [&] { return json::count_opt_string_field(cfirst, "alt", "a\"b"); });
  both([&] { json::write_bool_field(out, first, "hidden", false); },
       [&] { return json::count_bool_field(cfirst, "hidden", false); });
  both([&] { json::write_u32_field(out, first, "index", 4294967295u); },
       [&] { return json::count_u32_field(cfirst, "index", 4294967295u); });
  both([&] { json::write_f64_field(out, first, "v", std::nan("")); },
       [&] { return json::count_f64_field(cfirst, "v", std::nan("")); });
  EXPECT_EQ(out, "\"kind\":\"cell\",\"name\":null,\"alt\":\"a\\\"b\",\"hidden\":false,\"index\":4294967295,\"v\":null");
  EXPECT_EQ(n, out.size());
}

TEST(JsonValue, ObjectKeysInByteOrder) {
  json::Object o;
  for (const char* k : {"usedRange", "truncated", "path", "partSha256", "part", "kind", "id", "hiddenRows",
                        "hiddenColumns", "\xc3\xa9", "Z"})
    o.insert(k, json::Value::u64(1));
  o.insert("id", json::Value::string("s0"));  // replaces
  EXPECT_EQ(o.size(), 11u);
  EXPECT_EQ(json::to_json(json::Value::object(o)),
            "{\"Z\":1,\"hiddenColumns\":1,\"hiddenRows\":1,\"id\":\"s0\",\"kind\":1,\"part\":1,\"partSha256\":1,"
            "\"path\":1,\"truncated\":1,\"usedRange\":1,\"\xc3\xa9\":1}");
  EXPECT_TRUE(o.take("kind").has_value());
  EXPECT_FALSE(o.contains("kind"));
  EXPECT_EQ(json::Value::f64(std::nan("")), json::Value::null());
  EXPECT_EQ(json::Value::i64(5), json::Value::u64(5));
}

TEST(JsonWrite, EmptyAndSingleLists) {
  json::CountSink c;
  {
    json::ArrayOut a(c);
    a.end();
  }
  EXPECT_EQ(c.count(), 2u);
  std::string out;
  json::TextSink t(out);
  json::ArrayOut a(t);
  a.next().str("x");
  a.end();
  EXPECT_EQ(out, "[\"x\"]");  // element 3 bytes plus 2
}

// ---- Property: the counting twin equals the writer on random documents ----

class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  std::string text() {
    static const char* fragments[] = {"a", "Z", "\"", "\\", "/", "\b", "\t", "\n", "\f", "\r", "\x01", "\x1f",
                                   "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", " ", "0"};
    std::string s;
    int n = pick(0, 12);
    for (int i = 0; i < n; ++i) s += fragments[pick(0, std::size(fragments) - 1)];
    if (pick(0, 20) == 0) s.push_back('\0');
    return s;
  }

  double number() {
    switch (pick(0, 5)) {
      case 0: return static_cast<double>(pick(-1000, 1000));
      case 1: return -0.0;
      case 2: return std::pow(10.0, pick(-8, 18)) * (pick(0, 1) ? 1 : -1);
      case 3: return std::numeric_limits<double>::quiet_NaN();
      default: {
        double v = std::bit_cast<double>(rng_());
        return std::isfinite(v) ? v : 1.5;
      }
    }
  }

  json::Value value(int depth) {
    int k = pick(0, depth > 4 ? 5 : 7);
    switch (k) {
      case 0: return json::Value::null();
      case 1: return json::Value::boolean(pick(0, 1) == 1);
      case 2: return json::Value::u64(rng_() >> pick(0, 63));
      case 3: return json::Value::i64(-static_cast<std::int64_t>(rng_() >> pick(1, 63)) - 1);
      case 4: return json::Value::f64(number());
      case 5: return json::Value::string(text());
      case 6: {
        json::Array a;
        int n = pick(0, 5);
        for (int i = 0; i < n; ++i) a.push_back(value(depth + 1));
        return json::Value::array(std::move(a));
      }
      default: {
        json::Object o;
        int n = pick(0, 5);
        for (int i = 0; i < n; ++i) o.insert(text(), value(depth + 1));
        return json::Value::object(std::move(o));
      }
    }
  }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// A record written in declared key order through one template for both sinks.
struct Rec {
  std::string id;
  std::optional<std::string> name;
  bool hidden = false;
  std::uint32_t index = 0;
  double score = 0;
  std::vector<std::string> tags;
};

template <class Sink>
void emit(const Rec& r, Sink& s) {
  json::ObjectOut o(s);
  o.tag("rec");
  o.str("id", r.id);
  o.opt_str("name", r.name);
  o.boolean("hidden", r.hidden);
  o.u32("index", r.index);
  o.f64("score", r.score);
  json::ArrayOut a(o.key("tags"));
  for (const auto& t : r.tags) a.next().str(t);
  a.end();
  o.end();
}

TEST(JsonWrite, CountingTwinEqualsWriterOnRandomDocuments) {
  Gen g(0x5EED);
  std::string out;  // reused across documents
  for (int i = 0; i < 3000; ++i) {
    json::Value v = g.value(0);
    out.clear();
    json::write_value(out, v);
    ASSERT_EQ(json::value_len(v), out.size()) << out;
    auto back = json::parse(out);
    ASSERT_TRUE(back.has_value()) << back.error().display() << "\n" << out;
    ASSERT_EQ(*back, v) << out;
    ASSERT_EQ(out.find_first_of("\n\t\r"), std::string::npos) << out;  // raw control bytes never written
  }
}

TEST(JsonWrite, RecordTemplateCountsExactly) {
  Gen g(7);
  std::string out;
  for (int i = 0; i < 2000; ++i) {
    Rec r{g.text(), g.pick(0, 1) ? std::optional<std::string>(g.text()) : std::nullopt, g.pick(0, 1) == 1,
          static_cast<std::uint32_t>(g.rng()()), g.number(), {}};
    for (int k = g.pick(0, 3); k > 0; --k) r.tags.push_back(g.text());
    out.clear();
    json::TextSink t(out);
    emit(r, t);
    json::CountSink c;
    emit(r, c);
    ASSERT_EQ(c.count(), out.size()) << out;
    ASSERT_TRUE(json::parse(out).has_value()) << out;
  }
}

}  // namespace
