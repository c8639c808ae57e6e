#include "read/xml_reader.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace vantreo::read {
namespace {

TEST(DecodeXEscapes, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"A_x0042_C", "ABC"},
      {"A_X0042_C", "A_X0042_C"},  // only a lower-case x escapes
      {"_X0000_", "_X0000_"},
      {"A_x004a_C", "AJC"},
      {"_x00G1_", "_x00G1_"},
      {"_x0041", "_x0041"},
      {"_xD800_", "_xD800_"},
      {"plain", "plain"},
      {"_x005F_x0041_", "_x0041_"},
      {std::string("_x0000_"), std::string("\0", 1)},
      {"\xC3\xA9_x00E9_", "\xC3\xA9\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_x_escapes(c.in), c.out) << c.in;
}

Result<std::string> text_of(std::string xml, bool runs = false, bool* has_run = nullptr) {
  XmlReader r(xml);
  for (;;) {
    auto ev = r.next_event();
    if (!ev) return fail(ev.error());
    if (ev->kind == opc::XmlEventKind::Eof) return std::string("<eof>");
    if (ev->kind == opc::XmlEventKind::StartTag && local_name(*ev) == "x") {
      std::string out;
      if (runs) {
        auto h = r.read_text_content(out);
        if (!h) return fail(h.error());
        if (has_run) *has_run = *h;
      } else {
        auto t = r.read_element_text(out);
        if (!t) return fail(t.error());
      }
      return out;
    }
  }
}

TEST(XmlReader, ElementText) {
  EXPECT_EQ(*text_of("<x>  12 </x>"), "  12 ");
  EXPECT_EQ(*text_of("<x>A1&amp;B1</x>"), "A1&B1");
  EXPECT_EQ(*text_of("<x><![CDATA[a<b]]></x>"), "a<b");
  EXPECT_EQ(*text_of("<x>&#65;&#x42;</x>"), "AB");
  EXPECT_EQ(text_of("<x>&nbsp;</x>").error().display(), "malformed spreadsheetml: unresolvable entity &nbsp;");
  EXPECT_EQ(text_of("<x>abc").error().display(), "malformed spreadsheetml: unexpected eof in text");
  EXPECT_EQ(text_of("<x>\xFF</x>").error().kind, SpreadsheetErrorKind::Xml);
  bool run = false;
  const std::string x = "<x xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  EXPECT_EQ(*text_of(x + "<t>a</t><t>b</t></x>", true, &run), "ab");
  EXPECT_FALSE(run);
  // Phonetic runs, white space between elements and t elements nested
  // elsewhere are no part of a string's text.
  EXPECT_EQ(*text_of(x + "\n <r><t>a</t></r>\n <rPh><t>x</t></rPh></x>", true, &run), "a");
  EXPECT_TRUE(run);
  EXPECT_EQ(*text_of(x + "<y><r><t>a</t></r></y></x>", true, &run), "");
  EXPECT_FALSE(run);
  // Only t elements of SpreadsheetML.
  EXPECT_EQ(*text_of(x + "<t>a</t><o:t xmlns:o=\"urn:o\">b</o:t><t xmlns=\"urn:o\">c</t></x>", true), "a");
  EXPECT_EQ(*text_of("<x><t>a</t></x>", true), "");
}

TEST(XmlReader, DepthCap) {
  auto nest = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "<a>";
    for (int i = 0; i < n; ++i) s += "</a>";
    return s;
  };
  for (int n : {64, 65}) {
    std::string xml = nest(n);
    XmlReader r(xml);
    Result<opc::XmlEvent> ev;
    do ev = r.next_event();
    while (ev && ev->kind != opc::XmlEventKind::Eof);
    if (n == 64) EXPECT_TRUE(ev.has_value());
    else EXPECT_EQ(ev.error().display(), "xml nesting exceeded depth cap");
  }
}

TEST(XmlReader, Attributes) {
  EXPECT_EQ(**find_attribute(R"(ref="A1" r:id="rId3")", "id"), "rId3");
  EXPECT_FALSE(find_attribute(R"(r:id="rId3")", "Id")->has_value());
  EXPECT_EQ(**find_attribute(R"(xmlns:r="urn:x" r="5")", "r"), "urn:x");
  EXPECT_EQ(**find_attribute(R"(a="x&lt;y")", "a"), "x<y");
  EXPECT_FALSE(find_attribute(R"(a="1" a="2" b="3")", "b").has_value());
  EXPECT_FALSE(find_attribute(R"(a="&bogus;")", "a").has_value());
  EXPECT_EQ(*u32_attribute_or(R"(n=" 3 ")", "n", 9), 3u);
  for (const char* v : {"-1", "", "4294967296"}) {
    std::string raw = std::string("n=\"") + v + "\"";
    EXPECT_EQ(*u32_attribute_or(raw, "n", 9), 9u) << v;
  }
}

TEST(XmlReader, Utf16Input) {
  std::string utf8 = "<x>h\xC3\xA9</x>";
  for (bool le : {true, false}) {
    std::string bytes = le ? "\xFF\xFE" : "\xFE\xFF";
    for (char c : std::string("<x>h")) bytes += le ? std::string{c, '\0'} : std::string{'\0', c};
    bytes += le ? std::string("\xE9\0", 2) : std::string("\0\xE9", 2);
    for (char c : std::string("</x>")) bytes += le ? std::string{c, '\0'} : std::string{'\0', c};
    EXPECT_EQ(*text_of(bytes), "h\xC3\xA9");
  }
}

// UTF-16 parts go through the one decoder that element trees use: a byte
// that cannot complete a unit and a broken surrogate pair are refused, not
// dropped or replaced.
TEST(XmlReader, Utf16FaultsAreRefused) {
  auto le = [](std::u16string_view units) {
    std::string bytes = "\xFF\xFE";
    for (char16_t u : units) {
      bytes += static_cast<char>(u & 0xFF);
      bytes += static_cast<char>(u >> 8);
    }
    return bytes;
  };
  struct Case {
    std::string bytes;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {le(u"<x>a</x>"), ""},
      {le(u"<x>a</x>") + '\n', "malformed spreadsheetml: utf-16 part has an odd byte length"},
      {le(u"<x>\xD83D</x>"), "malformed spreadsheetml: utf-16 part has an unpaired surrogate"},
      {le(u"<x>\xDE00</x>"), "malformed spreadsheetml: utf-16 part has an unpaired surrogate"},
  };
  for (const Case& c : cases) {
    auto text = text_of(c.bytes);
    if (c.error.empty()) EXPECT_EQ(*text, "a");
    else EXPECT_EQ(text.error().display(), c.error);
  }
}

// Only white space (and markup that is not content) may follow the root
// element; text there is as wrong as a second element.
TEST(XmlReader, ContentAfterTheRootElement) {
  struct Case {
    const char* xml;
    bool refused;
  };
  const Case cases[] = {
      {"<a/> \r\n\t", false},
      {"<a/><!-- note --><?pi x?>", false},
      {"<a/>junk", true},
      {"<a></a>\n x", true},
      {"<a/>&amp;", true},
      {"<a/><b/>", true},
  };
  for (const Case& c : cases) {
    XmlReader r(c.xml);
    Result<opc::XmlEvent> ev;
    do ev = r.next_event();
    while (ev && ev->kind != opc::XmlEventKind::Eof);
    if (!c.refused) {
      EXPECT_TRUE(ev.has_value()) << c.xml;
    } else {
      ASSERT_FALSE(ev.has_value()) << c.xml;
      EXPECT_EQ(ev.error().kind, SpreadsheetErrorKind::Xml) << c.xml;
      EXPECT_TRUE(ev.error().payload.starts_with("content after the root element at byte ")) << c.xml;
    }
  }
}

TEST(ValueRules, Numbers) {
  EXPECT_EQ(parse_u32("+7"), 7u);
  EXPECT_FALSE(parse_u32("-1"));
  EXPECT_FALSE(parse_u32("4294967296"));
  // The largest value of each width reads; one more, by the last digit or
  // by one digit too many, does not.
  EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_u32("0004294967295"), 4294967295u);
  EXPECT_FALSE(parse_u32("42949672950"));
  EXPECT_EQ(parse_u64("18446744073709551615"), 18446744073709551615u);
  EXPECT_FALSE(parse_u64("18446744073709551616"));
  EXPECT_FALSE(parse_u64("184467440737095516150"));
  EXPECT_FALSE(parse_u64("+"));
  EXPECT_EQ(parse_float("1e3"), 1000.0);
  EXPECT_EQ(parse_float("+2.5"), 2.5);
  EXPECT_TRUE(std::isinf(*parse_float("-Infinity")));
  EXPECT_FALSE(parse_float(" 1"));
  EXPECT_FALSE(parse_float("0x10"));
  EXPECT_FALSE(parse_float("1,5"));
  EXPECT_EQ(trim_white_space("\xC2\xA0 3\t"), "3");
}

// What from_chars makes of a decimal text with an optional sign, as bits.
// Out of range, when allowed, the text is infinity, or zero under a
// negative exponent, as the reader takes it.
enum class Range { Inside, Any };
std::uint64_t from_chars_bits(std::string_view s, Range range = Range::Inside) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  EXPECT_EQ(p, s.data() + s.size()) << s;
  if (range == Range::Any && ec == std::errc::result_out_of_range) {
    const std::size_t e = s.find_first_of("eE");
    v = e != std::string_view::npos && s[e + 1] == '-' ? 0.0 : std::numeric_limits<double>::infinity();
  } else {
    EXPECT_EQ(ec, std::errc()) << s;
  }
  return std::bit_cast<std::uint64_t>(neg ? -v : v);
}

void expect_float_as_from_chars(const std::string& s, Range range = Range::Inside) {
  auto v = parse_float(s);
  ASSERT_TRUE(v) << s;
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*v), from_chars_bits(s, range)) << s;
}

// Decimal texts, some read without from_chars: the double must be the very
// one from_chars gives, bit for bit.
TEST(ValueRules, DecimalTextsReadAsFromChars) {
  const char* const cases[] = {
      "0", "-0", "+0", "00", "0.0", "-0.000", "0e5", "0e-999", "000123", "1", "9", "12", "123456789",
      "1234567890123456", "9007199254740991", "9007199254740992", "9007199254740993", "9007199254740995",
      "18446744073709551615", "9999999999999999999", "99999999999999999999", "12345678901234567890123",
      "0.1", "0.2", "0.3", "-0.1", "1.5", "3.14159", "2.718281828459045", "0.30000000000000004",
      "123456.78901234567", "999999.99999999999", "0.000012345678901234567", "1.7976931348623157e308",
      "1e22", "1e23", "1e27", "1e28", "1e-22", "1e-23", "1e-27", "1e-28", "1.0e0", "1E5", "1e+5", "1e-5",
      "5e-324", "4.9e-324", "2.2250738585072011e-308", "2.2250738585072014e-308", "1e-400", "1e400",
      "123e-20", "0.00000000000000000000000001", "1.00000000000000011102230246251565404236316680908203125",
      "9007199254740993e-5", "9007199254740993e5", "46116860184273879.03", "8.589973e9", "1.2345e-7",
      "1e999", "1e-999", "7.0e-10", "72057594037927933", "72057594037927935", "144115188075855873",
  };
  for (const char* c : cases) {
    if (std::string_view(c) == "1e400" || std::string_view(c) == "1e999") {
      EXPECT_TRUE(std::isinf(*parse_float(c))) << c;
      continue;
    }
    if (std::string_view(c) == "1e-400" || std::string_view(c) == "1e-999") {
      EXPECT_EQ(*parse_float(c), 0.0) << c;
      continue;
    }
    expect_float_as_from_chars(c);
  }
  // Every digit count and power around the exact ranges, random digits.
  std::mt19937_64 rng(7);
  for (int digits = 1; digits <= 21; ++digits) {
    for (int power = -30; power <= 30; ++power) {
      for (int k = 0; k < 40; ++k) {
        std::string s = rng() % 2 ? "-" : "";
        std::string d;
        for (int i = 0; i < digits; ++i) d += char('0' + rng() % 10);
        // The point anywhere, or an exponent.
        const std::size_t at = rng() % (d.size() + 1);
        if (k % 2) s += d.substr(0, at) + (at < d.size() && at > 0 ? "." + d.substr(at) : d.substr(at));
        else s += d;
        s += "e" + std::to_string(power);
        expect_float_as_from_chars(s);
      }
    }
  }
  // Doubles written shortest and with 17 digits: the texts cells hold.
  for (int k = 0; k < 100000; ++k) {
    const double v = std::ldexp(double(rng() >> 11), int(rng() % 120) - 100);
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    expect_float_as_from_chars(std::string(buf, r.ptr));
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, int(rng() % 18));
    expect_float_as_from_chars(std::string(buf, r.ptr));
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
    expect_float_as_from_chars(std::string(buf, r.ptr));
  }
  // Halfway between two doubles after 64-bit rounding: m / 10^k whose
  // quotient's low 11 bits land on 0x400 must still round as from_chars.
  for (std::uint64_t m = (std::uint64_t(1) << 62) + 1; m < (std::uint64_t(1) << 62) + 4097; ++m) {
    expect_float_as_from_chars(std::to_string(m));
    expect_float_as_from_chars(std::to_string(m) + "e-3");
  }
}

void expect_float_as_reference(const std::string& s) { expect_float_as_from_chars(s, Range::Any); }

std::string random_digits(std::mt19937_64& rng, int n) {
  std::string d;
  for (int i = 0; i < n; ++i) d += char('0' + rng() % 10);
  if (d[0] == '0') d[0] = char('1' + rng() % 9);
  return d;
}

// Every digit count and every power a double can reach and some beyond it,
// subnormals, midpoints between doubles built on purpose and the texts
// spreadsheets write: bit for bit what from_chars gives.
TEST(ValueRules, DecimalTextsAcrossTheDoubleRange) {
  std::mt19937_64 rng(11);
  for (int digits = 1; digits <= 20; ++digits) {
    for (int power = -345 - digits; power <= 310; ++power) {
      for (int k = 0; k < 2; ++k) {
        const std::string d = random_digits(rng, digits);
        std::string s = rng() % 2 ? "-" : "";
        // Now and then the point inside the digits, or leading zeros.
        if (k == 1 && digits > 1) {
          const std::size_t at = 1 + rng() % (d.size() - 1);
          s += d.substr(0, at) + "." + d.substr(at) + "e" + std::to_string(power + int(d.size() - at));
        } else {
          s += std::string(rng() % 3, '0') + d + "e" + std::to_string(power);
        }
        expect_float_as_reference(s);
      }
    }
  }
  // Doubles of every exponent, subnormals among them, as spreadsheets write
  // them: 17 significant digits, and shortest.
  for (int k = 0; k < 300000; ++k) {
    double v = std::bit_cast<double>(rng() & 0x7FEFFFFFFFFFFFFF);
    if (k % 16 == 0) v = std::bit_cast<double>(rng() & 0x000FFFFFFFFFFFFF);
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
    expect_float_as_reference(std::string(buf, r.ptr));
    if (k % 4 == 0) {
      r = std::to_chars(buf, buf + sizeof buf, v);
      expect_float_as_reference(std::string(buf, r.ptr));
    }
  }
  // Exact midpoints between two neighbouring doubles, and their neighbours
  // one unit away in the last digit: t * 5^k odd and of 54 bits is twice a
  // double's significand plus one, so t * 2^s * 10^k lies halfway.
  std::uint64_t five = 1;
  for (int k = 0; k <= 23; ++k, five *= 5) {
    for (int n = 0; n < 60; ++n) {
      const std::uint64_t lo = ((std::uint64_t(1) << 53) + five) / five, hi = ((std::uint64_t(1) << 54) - 1) / five;
      if (lo > hi) break;
      std::uint64_t t = lo + rng() % (hi - lo + 1);
      t |= 1;
      if (t > hi) t -= 2;
      for (int shift = 0; shift <= 10; ++shift) {
        const unsigned __int128 m = static_cast<unsigned __int128>(t) << shift;
        if (m >= static_cast<unsigned __int128>(10000000000000000000ULL)) break;
        const std::uint64_t m64 = static_cast<std::uint64_t>(m);
        for (std::uint64_t near : {m64 - 1, m64, m64 + 1}) {
          const std::string e = "e" + std::to_string(k);
          expect_float_as_reference(std::to_string(near) + e);
          expect_float_as_reference("-" + std::to_string(near) + e);
        }
      }
    }
  }
  // Midpoints below one: (2M + 1) / 2^j = (2M + 1) * 5^j / 10^j.
  for (int j = 1; j <= 3; ++j) {
    for (int n = 0; n < 2000; ++n) {
      std::uint64_t odd = ((std::uint64_t(1) << 53) + rng() % (std::uint64_t(1) << 53)) | 1;
      std::uint64_t m = odd;
      for (int i = 0; i < j; ++i) m *= 5;
      for (std::uint64_t near : {m - 1, m, m + 1}) {
        std::string s = std::to_string(near);
        expect_float_as_reference(s + "e-" + std::to_string(j));
        s.insert(s.size() - std::size_t(j), ".");
        expect_float_as_reference(s);
      }
    }
  }
  // Edges: the smallest and largest doubles, either side of the normal
  // range, leading zeros, signs and forms the quick reading leaves to
  // from_chars (more than 19 digits, long exponents, long fractions).
  const char* const edges[] = {
      "4.9406564584124654e-324", "2.4703282292062328e-324", "2.4703282292062327e-324", "1e-323",
      "2.2250738585072009e-308", "2.2250738585072014e-308", "2.225073858507201e-308", "1.7976931348623157e308",
      "1.7976931348623158e308", "1.7976931348623159e308", "17976931348623157e292", "9.9999999999999999e307",
      "1e308", "1e309", "1e-324", "1e-325", "0.0000000000000000000000000000000000000000001", "-0.0e0",
      "+000000000000000000000000000001.5", "0000.000012345678901234567", "12345678901234567890",
      "123456789012345678901", "1.2345678901234567890123", "1e0001", "1e-0001", "1e+00000000000000308",
      "0.1e-0324", "100000000000000000000000e-330", "5.", ".5", "-.5e1", "1E+2", "9007199254740993",
      "123456.78901234567", "999999.99999999999", "0.99999999999999999", "0.000001234567890123456789",
  };
  for (const char* c : edges) expect_float_as_reference(c);
  // Not numbers: refused whichever way they are read.
  const char* const refused[] = {"", "+", "-", ".", "e5", "1e", "1e+", "--1", "+-1", "1.2.3", "1 ", " 1",
                                 "1e5.0", "0x1p3", "1_000", "١", "1e1e1", "nan(1)", "infinit", "12a"};
  for (const char* c : refused) EXPECT_FALSE(parse_float(c)) << c;
}

// A number read from amid a part's text, followed by the end tags of its
// cell and a tail of every length (the quick reading needs room past the
// number): where it stops, the text up to there reads to the same double.
TEST(ValueRules, DecimalPrefixReadsAsTheWholeText) {
  std::vector<std::string> texts = {
      "0", "-0", "+0", "0.0", "-0.000", "000123", "1", "12", "0.5", "-0.5", "1.5", "7.", ".5", "-.5", "1e5",
      "1E-5", "2.5e+3", "1.2.3", "1e", "--1", "+", "-", "0.1", "0.30000000000000004", "123456.78901234567",
      "999999.99999999999", "0.13436424411240122", "0.0000000000000000001", "0.1234567890123456789",
      "1.234567890123456789", "12345678.5", "1234567.12345678901", "9007199254740993", "9007199254740993.0",
      "4.9406564584124654e-324", "1.7976931348623157e308", "1e400", "00000001.5", "0000000001.5",
      "18446744073709551615", "0.99999999999999999", "5.00000000000000000", "123456789012345678.9",
  };
  std::mt19937_64 rng(5);
  char buf[64];
  for (int k = 0; k < 200000; ++k) {
    const double v = k % 2 ? std::uniform_real_distribution<double>(0.0, 1.0)(rng)
                           : std::ldexp(double(rng() >> 11), int(rng() % 80) - 70);
    auto r = k % 3 ? std::to_chars(buf, buf + sizeof buf, v)
                   : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
    texts.emplace_back(buf, r.ptr);
  }
  // Digits and a point anywhere, up to twenty digits.
  for (int k = 0; k < 20000; ++k) {
    std::string d(1 + rng() % 20, '0');
    for (char& c : d) c = char('0' + rng() % 10);
    d.insert(rng() % (d.size() + 1), ".");
    texts.push_back((rng() % 4 ? "" : "-") + d);
  }
  std::size_t quick = 0;
  for (const std::string& t : texts) {
    for (std::size_t tail : {0, 5, 20, 40}) {
      const std::string part = "<v>" + t + "</v></c>" + std::string(tail, 'x');
      const char* const begin = part.data() + 3;
      double v = -1;
      const char* end = parse_decimal_prefix(begin, part.data() + part.size(), v);
      if (!end) continue;
      const std::string read(begin, end);
      auto whole = parse_float(read);
      ASSERT_TRUE(whole) << t << " tail " << tail;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(v), std::bit_cast<std::uint64_t>(*whole)) << t << " tail " << tail;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(v), from_chars_bits(read, Range::Any)) << t << " tail " << tail;
      if (end == begin + t.size()) ++quick;
    }
  }
  // The texts cells hold are read whole, not left to the slower reading.
  EXPECT_GT(quick, texts.size() * 3);
}

// A bad or good multi-byte sequence anywhere in a long part, block
// boundaries included: the same verdict wherever it sits.
TEST(PartText, Utf8CheckedWherever) {
  struct Case {
    const char* bytes;
    bool valid;
  } cases[] = {{"\xC3\xA9", true}, {"\xE2\x82\xAC", true}, {"\xF0\x9F\x98\x80", true}, {"\xC3", false},
               {"\x80", false},    {"\xC0\xAF", false},     {"\xED\xA0\x80", false},     {"\xFF", false}};
  for (const auto& c : cases) {
    for (std::size_t at : {0, 1, 62, 63, 64, 65, 127, 128, 200}) {
      for (std::size_t after : {0, 1, 70}) {
        const std::string part = std::string(at, 'a') + c.bytes + std::string(after, 'b');
        auto r = check_part_text("xl/p.xml", part);
        ASSERT_EQ(r.has_value(), c.valid) << at << " " << after << " " << c.bytes;
        if (!r) {
          EXPECT_EQ(r.error().payload, "part xl/p.xml is not valid utf-8");
        }
      }
    }
  }
  EXPECT_TRUE(check_part_text("xl/p.xml", std::string(1000, 'x')).has_value());
}

}  // namespace
}  // namespace vantreo::read
