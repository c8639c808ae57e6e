#include "read/xml_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "opc/namespaces.hpp"
#include "opc/relationships.hpp"

namespace vantreo::read {

namespace {

using opc::XmlEvent;
using opc::XmlEventKind;

opc::XmlTokenizerOptions reader_options() {
  opc::XmlTokenizerOptions o;
  o.expand_empty_elements = true;
  o.max_depth = opc::kMaxXmlDepth;
  return o;
}

// Cell values are nearly always ASCII; skip the full decoder for them.
inline bool ascii_only(std::string_view s) noexcept {
  unsigned char any = 0;
  for (char ch : s) any |= static_cast<unsigned char>(ch);
  return any < 0x80;
}

// XML end-of-line handling: a literal CR LF or lone CR in character data
// reads as LF (a CR written as "&#13;" arrives as a reference and stays).
void append_with_lf_line_ends(std::string& out, std::string_view body) {
  std::size_t cr = body.find('\r');
  if (cr == std::string_view::npos) {
    out.append(body);
    return;
  }
  std::size_t from = 0;
  while (cr != std::string_view::npos) {
    out.append(body.substr(from, cr - from));
    out.push_back('\n');
    from = cr + 1;
    if (from < body.size() && body[from] == '\n') ++from;
    cr = body.find('\r', from);
  }
  out.append(body.substr(from));
}

}  // namespace

XmlReader::XmlReader(std::string_view bytes) : decoded_(), tok_(std::string_view(), reader_options()) {
  auto text = opc::utf8_text_of_part(bytes, decoded_);
  if (!text) {
    // The tokenizer fails on this input at once, and tokenizer_error() then
    // reports why the part did not decode: the per-event path stays as it was.
    undecodable_ = std::move(text.error());
    tok_ = opc::XmlTokenizer("&", reader_options());
    return;
  }
  tok_ = opc::XmlTokenizer(*text, reader_options());
}

void XmlReader::enter_qualified(const opc::XmlEvent& ev) {
  bool opens = false;
  if (ev.body.find("xmlns") != std::string_view::npos) {
    // A declaration the attribute reader cannot take is left to the scans
    // that report attribute errors.
    opc::XmlAttributeReader attrs(ev.body, false);
    opc::XmlRawAttribute a;
    std::string uri;
    while (attrs.next(a)) {
      const bool default_ns = a.name == "xmlns";
      if (!default_ns && !a.name.starts_with("xmlns:")) continue;
      if (!opens) scopes_.open();
      opens = true;
      uri.clear();
      if (!opc::xml_unescape(a.raw_value, uri, true, nullptr)) uri.clear();
      scopes_.bind(default_ns ? std::string_view() : a.name.substr(6), opc::ns::is_spreadsheet_ml(uri));
    }
    if (opens) {
      const bool* d = scopes_.find(std::string_view());
      default_sml_ = d && *d;
    }
  }
  const std::size_t colon = ev.name.find(':');
  if (colon == std::string_view::npos) {
    event_in_sml_ = default_sml_;
  } else {
    const bool* p = scopes_.find(ev.name.substr(0, colon));
    event_in_sml_ = p && *p;
  }
  open_sml_.push_back(static_cast<std::uint8_t>((event_in_sml_ ? kInSml : 0) | (opens ? kOpensScope : 0)));
}

void XmlReader::leave_scope() noexcept {
  scopes_.close();
  const bool* d = scopes_.find(std::string_view());
  default_sml_ = d && *d;
}

SpreadsheetError XmlReader::tokenizer_error() const {
  if (undecodable_) return *undecodable_;
  return opc::xml_syntax_error(tok_.error(), opc::SyntaxPosition::Omitted);
}

bool XmlReader::is_xml_white_space(std::string_view text) noexcept {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

Result<bool> XmlReader::collect_text(std::string& out, bool watch_runs) {
  out.clear();
  const std::uint64_t start = depth_;
  bool has_run = false;
  // A rich string's text is that of its t elements, direct or in runs: the
  // white space between elements and phonetic runs are no part of it.
  bool in_run = false;
  std::uint64_t text_depth = 0;  // of the t element being read, 0 outside one
  auto taken = [&] { return !watch_runs || (text_depth && depth_ >= text_depth); };
  for (;;) {
    auto ev = next_event();
    if (!ev) return fail(std::move(ev.error()));
    switch (ev->kind) {
      case XmlEventKind::Text:
      case XmlEventKind::CData:
        if (!ascii_only(ev->body) && !base::utf8_valid(ev->body)) {
          return fail(SpreadsheetError::xml("cannot decode input using UTF-8: invalid utf-8 sequence"));
        }
        if (taken()) append_with_lf_line_ends(out, ev->body);
        break;
      case XmlEventKind::Reference:
        if (!base::utf8_valid(ev->name)) {
          return fail(SpreadsheetError::xml("cannot decode input using UTF-8: invalid utf-8 sequence"));
        }
        if (std::string resolved; !opc::xml_resolve_reference(ev->name, taken() ? out : resolved)) {
          return fail(SpreadsheetError::malformed(fmt::format("unresolvable entity &{};", ev->name)));
        }
        break;
      case XmlEventKind::EndTag:
        if (depth_ < start) return has_run;
        if (depth_ < text_depth) text_depth = 0;
        if (depth_ == start) in_run = false;
        break;
      case XmlEventKind::StartTag:
        if (!watch_runs || text_depth) break;
        if (depth_ == start + 1 && spreadsheet_ml_name(*ev) == "r") {
          has_run = true;
          in_run = true;
        } else if ((depth_ == start + 1 || (in_run && depth_ == start + 2)) && spreadsheet_ml_name(*ev) == "t") {
          text_depth = depth_;
        }
        break;
      case XmlEventKind::Eof:
        return fail(SpreadsheetError::malformed("unexpected eof in text"));
      default:
        break;
    }
  }
}

Result<void> XmlReader::read_element_text(std::string& out) {
  auto r = collect_text(out, false);
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<bool> XmlReader::read_text_content(std::string& out) { return collect_text(out, true); }

// ------------------------------------------------------------ attributes

AttributeScan::AttributeScan(std::string_view raw, std::initializer_list<std::string_view> names) {
  const std::string_view* wanted = names.begin();
  const std::size_t count = std::min(names.size(), kMaxNames);
  std::size_t remaining = count;
  // Duplicate names are an error of the tag; they are checked among the
  // attributes read so far, as a lookup that stops at its match would.
  opc::XmlNameSet seen;
  opc::XmlAttributeReader attrs(raw, false);
  opc::XmlRawAttribute a;
  while (remaining > 0 && attrs.next(a)) {
    if (!seen.insert(a.name)) {
      error_ = SpreadsheetError::xml(fmt::format("duplicate attribute `{}`", a.name));
      return;
    }
    std::string_view local = opc::local_name_after_first_colon(a.name);
    for (std::size_t i = 0; i < count; ++i) {
      if ((found_ & (1u << i)) || !same_name(wanted[i], local)) continue;
      found_ |= 1u << i;
      --remaining;
      bool plain = true;
      for (char ch : a.raw_value) {
        if (ch == '&' || ch == '\t' || ch == '\n' || ch == '\r') {
          plain = false;
          break;
        }
      }
      if (plain) {
        values_[i] = a.raw_value;
      } else {
        if (!buffers_) buffers_ = std::make_unique<std::string[]>(kMaxNames);
        std::string msg;
        if (!opc::xml_unescape(a.raw_value, buffers_[i], true, &msg)) {
          error_ = SpreadsheetError::xml(std::move(msg));
          return;
        }
        values_[i] = buffers_[i];
      }
    }
  }
  if (attrs.failed()) error_ = SpreadsheetError::xml(attrs.error());
}

Result<std::optional<std::string>> find_attribute(std::string_view raw, std::string_view local) {
  AttributeScan scan(raw, {local});
  if (scan.error()) return fail(*scan.error());
  auto v = scan.get(0);
  if (!v) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*v));
}

Result<std::uint32_t> u32_attribute_or(std::string_view raw, std::string_view local, std::uint32_t fallback) {
  AttributeScan scan(raw, {local});
  if (scan.error()) return fail(*scan.error());
  auto v = scan.get(0);
  if (!v) return fallback;
  auto n = parse_u32(trim_white_space(*v));
  return n ? *n : fallback;
}

// ------------------------------------------------------------ escapes

std::optional<std::uint32_t> x_escape_at(std::string_view text, std::size_t i) noexcept {
  // Only a lower-case "x" escapes: spreadsheets write "_xHHHH_" and keep a
  // typed "_X0041_" as it is.
  if (i + 6 >= text.size() || text[i] != '_' || text[i + 1] != 'x' || text[i + 6] != '_') return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int h = base::hex_digit_value(text[i + k]);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(h);
  }
  return v;
}

// Every escape of a Unicode scalar value, and a high surrogate's escape
// followed by a low one's as the character the pair encodes (as UTF-16
// writers put characters beyond the first plane); a lone surrogate's stays as
// written.
std::string decode_x_escapes(std::string_view text) {
  if (text.find("_x") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto v = x_escape_at(text, i);
    if (v && *v >= 0xD800 && *v <= 0xDBFF) {
      if (auto lo = x_escape_at(text, i + 7); lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
        base::utf8_append(out, static_cast<char32_t>(0x10000 + ((*v - 0xD800) << 10) + (*lo - 0xDC00)));
        i += 14;
        continue;
      }
    }
    if (v && !(*v >= 0xD800 && *v <= 0xDFFF)) {
      base::utf8_append(out, static_cast<char32_t>(*v));
      i += 7;
      continue;
    }
    out += text[i++];  // bytes of other characters are copied one by one, whole in the end
  }
  return out;
}

// ------------------------------------------------------------ value rules

std::optional<std::uint16_t> parse_u16(std::string_view s) noexcept { return base::parse_unsigned<std::uint16_t>(s); }
std::optional<std::uint8_t> parse_u8(std::string_view s) noexcept {
  auto v = base::parse_unsigned<std::uint32_t>(s);
  if (!v || *v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

namespace {

// Plain decimal text ("123", "-0.25", "1.5e-7") read without from_chars
// where that is sure to give the double from_chars gives: a mantissa m of up
// to 19 digits and a power of ten. When m and 10^k are exact doubles, one
// correctly rounded multiply or divide is the answer. Otherwise m times a
// 128-bit truncation of 10^k bounds the exact product closely enough to
// round it to 53 bits, unless the bounds straddle a rounding boundary or the
// result is subnormal or out of range, which fall back to from_chars.

// 10^k for kMinPow10 <= k <= kMaxPow10 as a 128-bit mantissa whose top bit
// is set, rounded down; its binary exponent is floor(k * log2(10)) - 127.
constexpr int kMinPow10 = -348;
constexpr int kMaxPow10 = 347;
struct Mantissa128 {
  std::uint64_t hi, lo;
};
using Pow10Table = std::array<Mantissa128, kMaxPow10 - kMinPow10 + 1>;

constexpr Pow10Table make_pow10_table() {
  // 5^348 needs 809 bits: 2^959 / 5^348 still has 128 bits and more.
  constexpr std::size_t kLimbs = 15;
  using Big = std::array<std::uint64_t, kLimbs>;  // little-endian limbs
  // The top 128 bits of a non-zero value, zeros past its lowest bit.
  auto top_bits = [](const Big& b) {
    int len = 0;
    for (std::size_t i = kLimbs; i-- > 0 && !len;)
      if (b[i]) len = int(i * 64) + 64 - std::countl_zero(b[i]);
    Mantissa128 m{};
    for (int i = len - 1; i >= len - 128; --i) {
      const std::uint64_t bit = i < 0 ? 0 : (b[std::size_t(i) / 64] >> (i % 64)) & 1;
      m.hi = (m.hi << 1) | (m.lo >> 63);
      m.lo = (m.lo << 1) | bit;
    }
    return m;
  };
  Pow10Table out{};
  Big five{};     // 5^n
  Big inverse{};  // floor(2^959 / 5^n)
  five[0] = 1;
  inverse[kLimbs - 1] = std::uint64_t(1) << 63;
  for (int n = 0; n <= -kMinPow10; ++n) {
    // 10^n = 5^n * 2^n, 10^-n = 2^-n / 5^n: the binary exponent aside,
    // the leading bits of 5^n and of its reciprocal.
    if (n <= kMaxPow10) out[std::size_t(n - kMinPow10)] = top_bits(five);
    out[std::size_t(-n - kMinPow10)] = top_bits(inverse);
    std::uint64_t carry = 0;
    for (auto& limb : five) {
      const unsigned __int128 v = static_cast<unsigned __int128>(limb) * 5 + carry;
      limb = static_cast<std::uint64_t>(v);
      carry = static_cast<std::uint64_t>(v >> 64);
    }
    // floor(floor(x / 5^n) / 5) = floor(x / 5^(n+1)).
    std::uint64_t rest = 0;
    for (std::size_t i = kLimbs; i-- > 0;) {
      const unsigned __int128 v = (static_cast<unsigned __int128>(rest) << 64) | inverse[i];
      inverse[i] = static_cast<std::uint64_t>(v / 5);
      rest = static_cast<std::uint64_t>(v % 5);
    }
  }
  return out;
}
constexpr Pow10Table kPow10 = make_pow10_table();
static_assert(kPow10[0 - kMinPow10].hi == 0x8000000000000000 && kPow10[0 - kMinPow10].lo == 0);
static_assert(kPow10[1 - kMinPow10].hi == 0xA000000000000000 && kPow10[1 - kMinPow10].lo == 0);
static_assert(kPow10[-1 - kMinPow10].hi == 0xCCCCCCCCCCCCCCCC && kPow10[-1 - kMinPow10].lo == 0xCCCCCCCCCCCCCCCC);
// 5^27 is the largest power of five below 2^64: exact in the high word.
static_assert(kPow10[27 - kMinPow10].hi == 7450580596923828125ULL << 1 && kPow10[27 - kMinPow10].lo == 0);

// floor(k * log2(10)) over the table's range, in integers.
constexpr int floor_log2_pow10(int k) noexcept {
  constexpr int kLog2TenQ16 = 217706;  // log2(10) * 2^16, rounded
  return (k * kLog2TenQ16) >> 16;
}

// m * 10^k, m > 0, rounded to nearest even as a double; false when the
// 128-bit bound cannot settle the rounding or the result is subnormal,
// infinite or beyond the table.
bool scaled_decimal(std::uint64_t m, int k, double& out) noexcept {
  if (k < kMinPow10 || k > kMaxPow10) return false;
  constexpr int kBias = 1023;
  constexpr int kFraction = std::numeric_limits<double>::digits - 1;
  constexpr std::uint64_t kMaxExponent = 0x7FF;
  constexpr std::uint64_t kLow9 = 0x1FF;  // the bits below a 55-bit product prefix
  const int zeros = std::countl_zero(m);
  m <<= zeros;
  std::uint64_t exponent = static_cast<std::uint64_t>(floor_log2_pow10(k) + 64 + kBias - zeros);
  const Mantissa128& p = kPow10[std::size_t(k - kMinPow10)];
  auto mul = [](std::uint64_t a, std::uint64_t b, std::uint64_t& lo) {
    const unsigned __int128 v = static_cast<unsigned __int128>(a) * b;
    lo = static_cast<std::uint64_t>(v);
    return static_cast<std::uint64_t>(v >> 64);
  };
  std::uint64_t lo;
  std::uint64_t hi = mul(m, p.hi, lo);
  // The truncated power leaves the product up to m short: look at the low
  // word of the power when that could carry into the kept bits.
  if ((hi & kLow9) == kLow9 && lo + m < m) {
    std::uint64_t lo2;
    const std::uint64_t hi2 = mul(m, p.lo, lo2);
    std::uint64_t merged_hi = hi;
    const std::uint64_t merged_lo = lo + hi2;
    if (merged_lo < lo) ++merged_hi;
    if ((merged_hi & kLow9) == kLow9 && merged_lo + 1 == 0 && lo2 + m < m) return false;
    hi = merged_hi;
    lo = merged_lo;
  }
  const std::uint64_t top = hi >> 63;
  std::uint64_t significand = hi >> (top + 9);  // 54 bits: one past a double's
  exponent -= 1 ^ top;
  // Exactly halfway as far as the bound tells: the rounding is unknown.
  if (lo == 0 && (hi & kLow9) == 0 && (significand & 3) == 1) return false;
  significand += significand & 1;
  significand >>= 1;
  if (significand >> (kFraction + 1)) {
    significand >>= 1;
    ++exponent;
  }
  if (exponent - 1 >= kMaxExponent - 1) return false;
  const std::uint64_t bits = (exponent << kFraction) | (significand & ((std::uint64_t(1) << kFraction) - 1));
  out = std::bit_cast<double>(bits);
  return true;
}

constexpr std::uint64_t kPow10Int[] = {1,
                                       10,
                                       100,
                                       1000,
                                       10000,
                                       100000,
                                       1000000,
                                       10000000,
                                       100000000,
                                       1000000000,
                                       10000000000,
                                       100000000000,
                                       1000000000000,
                                       10000000000000,
                                       100000000000000,
                                       1000000000000000,
                                       10000000000000000,
                                       100000000000000000,
                                       1000000000000000000,
                                       10000000000000000000ULL};

// The digits at `pos` appended to `value`; how many. Reads eight bytes at
// a time, the last of them from the text's last eight, never outside
// [begin, e). Kept inline so both stay in registers.
[[gnu::always_inline]] inline std::size_t take_digits(const char*& pos, const char* begin, const char* e,
                                                      std::uint64_t& value) noexcept {
  const char* p = pos;
  std::uint64_t m = value;
  std::uint64_t v;
  int n = 8;
  for (; n == 8 && e - p >= 8; p += n) {
    std::memcpy(&v, p, 8);
    n = leading_digits(v);
    m = n == 8 ? m * kPow10Int[8] + eight_digits_value(v) : m * kPow10Int[n] + digits_value(v, n);
  }
  if (n == 8 && p < e) {
    if (e - begin >= 8) {
      // Those before p shifted out; the zeros shifted in end the digits.
      std::memcpy(&v, e - 8, 8);
      v >>= 8 * (8 - (e - p));
      n = leading_digits(v);
      m = m * kPow10Int[n] + digits_value(v, n);
      p += n;
    } else {
      for (; p < e && static_cast<unsigned char>(*p) - unsigned('0') <= 9; ++p)
        m = m * 10 + static_cast<unsigned>(static_cast<unsigned char>(*p) - '0');
    }
  }
  const auto taken = static_cast<std::size_t>(p - pos);
  pos = p;
  value = m;
  return taken;
}

// m * 10^power as a double, m of up to 19 digits.
inline bool decimal_to_double(std::uint64_t m, int power, double& out) noexcept {
  if (m == 0) {
    out = 0.0;
    return true;
  }
  static constexpr double kPow[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr int kExactDouble = 22;
  if (m <= (std::uint64_t(1) << std::numeric_limits<double>::digits) && power >= -kExactDouble &&
      power <= kExactDouble) {
    const double v = static_cast<double>(m);
    out = power >= 0 ? v * kPow[power] : v / kPow[-power];
    return true;
  }
  return scaled_decimal(m, power, out);
}

// The form nearly every stored number has, digits with an optional point
// and digits, read from p where at least kPaddedRead bytes may be loaded:
// a fixed few loads and no loop. Past its last byte, or null for any other
// form (an exponent, no digit before the point or none after it, more than
// 19 digits), which fast_decimal then reads.
constexpr std::size_t kPaddedRead = 32;
const char* padded_decimal(const char* p, double& out) noexcept {
  constexpr int kMaxDigits = 19;
  constexpr int kWord = 8;
  const std::uint64_t w0 = load8_bytes(p);
  const int n0 = leading_digits(w0);
  if (n0 == 0 || n0 == kWord) return nullptr;
  std::uint64_t m = digits_value(w0, n0);
  const char* q = p + n0;
  int fraction = 0;
  if (*q == '.') {
    ++q;
    const std::uint64_t w1 = load8_bytes(q);
    const int n1 = leading_digits(w1);
    std::uint64_t f;
    if (n1 < kWord) {
      f = digits_value(w1, n1);
      fraction = n1;
    } else {
      const std::uint64_t w2 = load8_bytes(q + kWord);
      const int n2 = leading_digits(w2);
      if (n2 < kWord) {
        f = eight_digits_value(w1) * kPow10Int[n2] + digits_value(w2, n2);
        fraction = kWord + n2;
      } else {
        const std::uint64_t w3 = load8_bytes(q + 2 * kWord);
        const int n3 = leading_digits(w3);
        f = (eight_digits_value(w1) * kPow10Int[kWord] + eight_digits_value(w2)) * kPow10Int[n3] +
            digits_value(w3, n3);
        fraction = 2 * kWord + n3;
      }
    }
    if (fraction == 0 || n0 + fraction > kMaxDigits) return nullptr;
    m = m * kPow10Int[fraction] + f;
    q += fraction;
  }
  if (*q == 'e' || *q == 'E') return nullptr;
  return decimal_to_double(m, -fraction, out) ? q : nullptr;
}

// The unsigned decimal at the front of [begin, e) read as above: past its
// last byte, or null when the quick reading cannot settle it. Digits are
// loaded eight bytes at a time, never outside [begin, e).
const char* fast_decimal(const char* const begin, const char* const e, double& out) noexcept {
  constexpr std::size_t kMaxDigits = 19;
  constexpr int kMaxExponentDigits = 3;
  constexpr std::size_t kMaxScale = 1000;
  const char* p = begin;
  std::uint64_t m = 0;  // wraps past 19 digits, when it is not used
  auto skip_zeros = [&]() {
    const char* start = p;
    while (p < e && *p == '0') ++p;
    return static_cast<std::size_t>(p - start);
  };
  // Leading zeros hold no digits.
  const std::size_t leading = skip_zeros();
  std::size_t digits = take_digits(p, begin, e, m);
  if (leading + digits == 0) return nullptr;
  std::size_t scale = 0;  // digits after the point
  if (p < e && *p == '.') {
    ++p;
    const std::size_t zeros = digits == 0 ? skip_zeros() : 0;
    const std::size_t fraction = take_digits(p, begin, e, m);
    if (zeros + fraction == 0) return nullptr;
    digits += fraction;
    scale = zeros + fraction;
  }
  if (digits > kMaxDigits || scale > kMaxScale) return nullptr;
  int power = 0;
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = false;
    if (p < e && (*p == '+' || *p == '-')) negative = *p++ == '-';
    const char* start = p;
    for (; p < e && *p >= '0' && *p <= '9'; ++p) {
      if (p - start == kMaxExponentDigits) return nullptr;
      power = power * 10 + (*p - '0');
    }
    if (p == start) return nullptr;
    if (negative) power = -power;
  }
  return decimal_to_double(m, power - static_cast<int>(scale), out) ? p : nullptr;
}

}  // namespace

const char* parse_decimal_prefix(const char* p, const char* e, double& out) noexcept {
  if (p == e) return nullptr;
  const bool neg = *p == '-';
  if (neg || *p == '+') ++p;
  double v;
  const char* end = static_cast<std::size_t>(e - p) >= kPaddedRead ? padded_decimal(p, v) : nullptr;
  if (!end) end = fast_decimal(p, e, v);
  if (end) out = neg ? -v : v;
  return end;
}

std::optional<double> parse_float(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const char* const e = s.data() + s.size();
  if (double v; fast_decimal(s.data(), e, v) == e) return neg ? -v : v;
  char c0 = s[0];
  bool wordy = c0 == 'i' || c0 == 'I' || c0 == 'n' || c0 == 'N';
  if (wordy) {
    // inf, infinity and nan only (no "nan(...)" payloads).
    std::string_view w = s;
    if (!(base::ascii_iequals(w, "inf") || base::ascii_iequals(w, "infinity") || base::ascii_iequals(w, "nan")))
      return std::nullopt;
  } else if (!((c0 >= '0' && c0 <= '9') || c0 == '.')) {
    return std::nullopt;
  }
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (p != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Out-of-range text still names a number: overflow to infinity, underflow to zero.
    bool big = false;
    std::size_t e = s.find_first_of("eE");
    if (e == std::string_view::npos || s[e + 1] != '-') big = true;
    v = big ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

SpreadsheetError XmlReader::content_after_root(std::uint64_t at) {
  return SpreadsheetError::xml(fmt::format("content after the root element at byte {}", at));
}

Result<void> check_part_text(std::string_view path, std::string_view bytes) {
  if (opc::sniff_encoding(bytes).encoding != opc::TextEncoding::Utf8 || base::utf8_valid(bytes)) return {};
  return fail(SpreadsheetError::malformed(fmt::format("part {} is not valid utf-8", path)));
}

Result<std::optional<std::string_view>> find_text_part(const opc::PartList& parts,
                                                       std::string_view path) {
  auto bytes = opc::find_part(parts, path);
  if (bytes)
    if (auto ok = check_part_text(path, *bytes); !ok) return fail(std::move(ok.error()));
  return bytes;
}

}  // namespace vantreo::read
