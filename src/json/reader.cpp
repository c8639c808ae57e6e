/*
 * Reads JSON text in one forward pass, either into typed results that the caller asks for or into
 * a whole Value tree. Each reading method peeks at the next byte to choose a token, then hands
 * over to a parser that moves pos_ past it. Containers are walked by entering a level and calling
 * next_key or next_element until they report the end; depth_ and the first_ flag of each level
 * carry the state between those calls. Decoded strings share one scratch buffer, so a returned
 * view has a short life. Line and column are worked out only when an error is made. The free
 * functions at the end apply similar type and range checks to values already in memory.
 */
#include "json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/numtext.hpp"
#include "base/utf8.hpp"

namespace vantreo::json {

namespace {

constexpr bool is_ws(unsigned char b) noexcept { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }
constexpr bool is_digit(unsigned char b) noexcept { return b >= '0' && b <= '9'; }

// Bytes a string scan can pass over without a closer look.
constexpr std::array<bool, 256> make_plain() {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up stay false so that the string scan stops and validates them as UTF-8, and
  // those below 0x20 stay false so that it can reject them.
  for (int b = 0x20; b < 0x80; ++b) t[b] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}
constexpr auto kPlain = make_plain();

// Length of the well-formed UTF-8 sequence at `p` (RFC 3629: no overlongs,
// no surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8_seq_len(const unsigned char* p, std::size_t avail) noexcept {
  // Reads p[0] without a check, so at least one byte must be available; cont checks the bound for
  // the bytes that follow.
  unsigned char b = p[0];
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  // The second byte has a narrower range after some lead bytes. E0 80 80 would be an overlong form
  // of U+0000, so E0 needs at least A0 next.
  if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  // ED A0 80 would encode U+D800, the first surrogate, so the second byte stops at 9F.
  if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  // F4 90 80 80 would be U+110000, one past the last code point, so the second byte stops at 8F.
  if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  // Left over are stray continuation bytes, C0 and C1, which could start only overlong forms, and
  // F5 to FF.
  return 0;
}

// Whether an out-of-range number text is too large (else too small): the
// decimal magnitude of its first significant digit decides.
bool overflows(std::string_view t) noexcept {
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  long long point = 0, first_sig = -1, pos = 0;
  for (; i < t.size() && (is_digit(t[i]) || t[i] == '.'); ++i) {
    if (t[i] == '.') {
      point = pos;
      continue;
    }
    // Positions count digits and leave out the dot, so point and first_sig can be subtracted
    // directly.
    if (first_sig < 0 && t[i] != '0') first_sig = pos;
    ++pos;
  }
  // Without a dot, the decimal point sits after the last digit.
  if (t.find('.') == std::string_view::npos) point = pos;
  long long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    // The cap keeps a very long exponent from overflowing the arithmetic; the sign of the result
    // is all that matters, not its exact size.
    for (; i < t.size(); ++i) exp = std::min<long long>(exp * 10 + (t[i] - '0'), 1'000'000'000LL);
    if (neg) exp = -exp;
  }
  if (first_sig < 0) return false;
  // For "1e400", point is 1, first_sig 0 and exp 400, so 401 means too large. For "0.001e-400",
  // point is 1, first_sig 3 and exp -400, so -402 means too small.
  return point - first_sig + exp > 0;
}

}  // namespace

// ---- Number ----------------------------------------------------------------

double Number::as_f64() const noexcept {
  switch (kind) {
    // Integers above 2^53 may be rounded here, since a double has 53 bits of precision.
    case Kind::U64: return static_cast<double>(u);
    case Kind::I64: return static_cast<double>(i);
    case Kind::F64: return f;
  }
  return f;
}

std::string Number::unexpected() const {
  if (kind == Kind::U64) return unexpected_u64(u);
  if (kind == Kind::I64) return unexpected_i64(i);
  // Reached by integer text held as a double, such as 18446744073709551616 or -0. Quoting the
  // source text keeps its digits and avoids calling it a floating point number.
  if (integer_text) return "integer `" + std::string(text) + "`";
  return unexpected_f64(f);
}

// ---- Position and errors ---------------------------------------------------

Error Reader::at_offset(Error e, std::size_t offset) const {
  // peek_error passes pos_ + 1, which may lie past the end, so the offset is clamped before it
  // bounds the scan.
  offset = std::min(offset, text_.size());
  std::size_t line = 1, line_start = 0;
  const char* base = text_.data();
  const char* p = base;
  const char* end = base + offset;
  // Counts newlines from the start of the text, a cost paid only on errors, which spares the
  // parsing loops any line bookkeeping.
  while (p < end) {
    auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (!nl) break;
    ++line;
    line_start = static_cast<std::size_t>(nl - base) + 1;
    p = nl + 1;
  }
  e.line = line;
  e.column = offset - line_start;
  return e;
}

// Keeps a position that is already set, so an error passed outward still points to where it arose;
// relocated overwrites it instead.
Error Reader::located(Error e) const {
  if (e.has_position()) return e;
  return at_offset(std::move(e), pos_);
}

Error Reader::relocated(Error e) const { return at_offset(std::move(e), pos_); }

// Puts the position after the bytes already consumed, which suits errors about the end of the text
// or about something fully read.
Error Reader::error(ErrorKind kind) const { return at_offset(Error::syntax(kind), pos_); }

// At the byte that could not be taken, counting it as read.
Error Reader::peek_error(ErrorKind kind) const { return at_offset(Error::syntax(kind), pos_ + 1); }

// ---- Whitespace and peeking ------------------------------------------------

void Reader::skip_ws() noexcept {
  while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
}

// Consumes whitespace but not the token, so it can be called repeatedly. The first byte alone
// decides: "nope" gives Null here, and parse_ident finds the mismatch.
Reader::Token Reader::peek() noexcept {
  skip_ws();
  if (pos_ == text_.size()) return Token::End;
  switch (text_[pos_]) {
    case 'n': return Token::Null;
    case 't':
    case 'f': return Token::Bool;
    case '"': return Token::String;
    case '[': return Token::Array;
    case '{': return Token::Object;
    case '-': return Token::Number;
    default: return is_digit(static_cast<unsigned char>(text_[pos_])) ? Token::Number : Token::Invalid;
  }
}

// Whitespace is skipped even when the answer is false.
bool Reader::eat(char c) noexcept {
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  return false;
}

// Skips whitespace first so that the stored offset is that of the next token.
Reader::Mark Reader::mark() noexcept {
  skip_ws();
  return Mark{pos_, depth_};
}

// Only the offset and depth carry over, so the new reader moves independently of this one. The
// first_ flags are not copied, which means a mark should be taken at the start of a value rather
// than between members of a container. The clamps keep the offset within the text and the depth
// within the limit.
Reader Reader::replay(Mark m) const noexcept {
  Reader r(text_);
  r.pos_ = std::min(m.offset, text_.size());
  r.depth_ = std::min(m.depth, kMaxDepth);
  return r;
}

// ---- Containers ------------------------------------------------------------

void Reader::leave() noexcept {
  // Guarded so that a caller reading past a closed container cannot
  // underflow the level counter.
  if (depth_ > 0) --depth_;
}

// The caller must have just peeked the opening bracket, since one byte is skipped unchecked. The
// depth test comes before the increment, so first_ is indexed by at most kMaxDepth; it also bounds
// the recursion of read_value and skip_value.
Result<void> Reader::enter(Container) {
  if (depth_ >= kMaxDepth) return std::unexpected(peek_error(ErrorKind::RecursionLimitExceeded));
  ++pos_;
  ++depth_;
  first_[depth_] = true;
  return {};
}

Result<void> Reader::begin_object(std::string_view expected) {
  if (peek() != Token::Object) return std::unexpected(invalid_type(expected));
  return enter(Container::Object);
}

Result<void> Reader::begin_array(std::string_view expected) {
  if (peek() != Token::Array) return std::unexpected(invalid_type(expected));
  return enter(Container::Array);
}

// Accepts a record written as either an object or an array. The returned kind tells the caller
// whether to continue with next_key or with next_element.
Result<Reader::Container> Reader::begin_record(std::string_view expected) {
  Token t = peek();
  if (t != Token::Object && t != Token::Array) return std::unexpected(invalid_type(expected));
  Container c = t == Token::Object ? Container::Object : Container::Array;
  if (auto r = enter(c); !r) return std::unexpected(r.error());
  return c;
}

// An empty optional means the closing brace was consumed and the level left. Otherwise the colon
// is consumed too, and the caller must read or skip the value before calling again. The key view
// may point into scratch_, so copy it if it must outlive the next string.
Result<std::optional<std::string_view>> Reader::next_key() {
  skip_ws();
  if (pos_ == text_.size()) return std::unexpected(error(ErrorKind::EofWhileParsingObject));
  char c = text_[pos_];
  // The flag tells "just opened" from "after a member", and so whether a comma is due. In {"a":1,}
  // the second call takes the comma, meets the brace and reports TrailingComma.
  if (first_[depth_]) {
    first_[depth_] = false;
    if (c == '}') {
      ++pos_;
      leave();
      return std::optional<std::string_view>();
    }
    if (c != '"') return std::unexpected(peek_error(ErrorKind::KeyMustBeAString));
  } else {
    if (c == '}') {
      ++pos_;
      leave();
      return std::optional<std::string_view>();
    }
    if (c != ',') return std::unexpected(peek_error(ErrorKind::ExpectedObjectCommaOrEnd));
    ++pos_;
    skip_ws();
    if (pos_ == text_.size()) return std::unexpected(error(ErrorKind::EofWhileParsingObject));
    c = text_[pos_];
    if (c == '}') return std::unexpected(peek_error(ErrorKind::TrailingComma));
    if (c != '"') return std::unexpected(peek_error(ErrorKind::KeyMustBeAString));
  }
  auto key = parse_string();
  if (!key) return std::unexpected(key.error());
  skip_ws();
  if (pos_ == text_.size()) return std::unexpected(error(ErrorKind::EofWhileParsingObject));
  if (text_[pos_] != ':') return std::unexpected(peek_error(ErrorKind::ExpectedColon));
  ++pos_;
  return std::optional<std::string_view>(*key);
}

// True leaves pos_ before the element without checking that a value is there. For "[,1]" the first
// call returns true, and the read that follows reports the comma as ExpectedSomeValue.
Result<bool> Reader::next_element() {
  skip_ws();
  if (pos_ == text_.size()) return std::unexpected(error(ErrorKind::EofWhileParsingList));
  char c = text_[pos_];
  if (c == ']') {
    first_[depth_] = false;
    ++pos_;
    // The level is left here, so after false the caller is back in the enclosing container and
    // must not close this array again.
    leave();
    return false;
  }
  if (first_[depth_]) {
    first_[depth_] = false;
    return true;
  }
  if (c != ',') return std::unexpected(peek_error(ErrorKind::ExpectedListCommaOrEnd));
  ++pos_;
  skip_ws();
  if (pos_ == text_.size()) return std::unexpected(error(ErrorKind::EofWhileParsingValue));
  if (text_[pos_] == ']') return std::unexpected(peek_error(ErrorKind::TrailingComma));
  return true;
}

// Call this while the array is still open, with the number of elements already taken. The rest is
// skipped and counted so that the message gives the real length: after reading 2 elements of
// [1,2,3,4] it says "invalid length 4". A syntax error among the extra elements is reported first.
Result<void> Reader::end_array(std::size_t read, std::string_view expected) {
  std::size_t total = read;
  for (;;) {
    auto more = next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    ++total;
    if (auto s = skip_value(); !s) return s;
  }
  if (total != read) return std::unexpected(located(Error::invalid_length(total, expected)));
  return {};
}

// ---- Scalars ---------------------------------------------------------------

Result<void> Reader::parse_ident(std::string_view word) {
  // The first byte was peeked already.
  ++pos_;
  // Only the word itself is checked. In "nullx" the x is left for the next step, such as finish or
  // next_element, to reject.
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (pos_ == text_.size()) return std::unexpected(error(ErrorKind::EofWhileParsingValue));
    if (text_[pos_] != word[i]) return std::unexpected(peek_error(ErrorKind::ExpectedSomeIdent));
    ++pos_;
  }
  return {};
}

// Appends to scratch_, so the caller must already have cleared it and copied the plain run before
// the backslash.
Result<void> Reader::parse_unicode_escape() {
  // pos_ is just past "\u".
  auto hex4 = [&]() -> Result<char32_t> {
    if (text_.size() - pos_ < 4) {
      // Report the first bad digit, or the end of the text.
      while (pos_ < text_.size()) {
        if (base::hex_digit_value(text_[pos_]) < 0)
          return std::unexpected(peek_error(ErrorKind::InvalidEscape));
        ++pos_;
      }
      return std::unexpected(error(ErrorKind::EofWhileParsingString));
    }
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = base::hex_digit_value(text_[pos_]);
      if (h < 0) return std::unexpected(peek_error(ErrorKind::InvalidEscape));
      v = v * 16 + static_cast<char32_t>(h);
      ++pos_;
    }
    return v;
  };
  auto hi = hex4();
  if (!hi) return std::unexpected(hi.error());
  char32_t cp = *hi;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error(ErrorKind::LoneTrailingSurrogate));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
      if (pos_ == text_.size()) return std::unexpected(error(ErrorKind::EofWhileParsingString));
      return std::unexpected(error(ErrorKind::LoneLeadingSurrogate));
    }
    pos_ += 2;
    auto lo = hex4();
    if (!lo) return std::unexpected(lo.error());
    if (*lo < 0xDC00 || *lo > 0xDFFF) return std::unexpected(error(ErrorKind::LoneLeadingSurrogate));
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
  }
  base::utf8_append(scratch_, cp);
  return {};
}

// Without escapes the result is a view into the input and nothing is copied. With escapes it is a
// view into scratch_, valid until the next string with an escape is parsed, so callers that keep
// it must copy it.
Result<std::string_view> Reader::parse_string() {
  // pos_ is at the opening quotation mark.
  ++pos_;
  const std::size_t n = text_.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  std::size_t start = pos_;
  bool copied = false;
  for (;;) {
    while (pos_ < n && kPlain[bytes[pos_]]) ++pos_;
    if (pos_ == n) return std::unexpected(error(ErrorKind::EofWhileParsingString));
    unsigned char b = bytes[pos_];
    if (b == '"') {
      std::string_view run = text_.substr(start, pos_ - start);
      ++pos_;
      if (!copied) return run;
      // Adds the plain bytes after the last escape, which are not yet in scratch_.
      scratch_.append(run);
      return std::string_view(scratch_);
    }
    if (b >= 0x80) {
      std::size_t len = utf8_seq_len(bytes + pos_, n - pos_);
      if (len == 0) return std::unexpected(peek_error(ErrorKind::InvalidUtf8));
      // Valid multi-byte characters remain part of the current run, so they do not force a copy.
      pos_ += len;
      continue;
    }
    if (b < 0x20) return std::unexpected(peek_error(ErrorKind::ControlCharacterInString));
    // A backslash: decode into the scratch buffer from here on.
    if (!copied) {
      // Cleared at the first escape of a string, not at its start, so strings without escapes
      // leave earlier scratch content alone.
      scratch_.clear();
      copied = true;
    }
    // Copies the run before the backslash. For "ab\tcd", ab is appended here, then the tab, and cd
    // when the closing quote is reached.
    scratch_.append(text_.substr(start, pos_ - start));
    ++pos_;
    if (pos_ == n) return std::unexpected(error(ErrorKind::EofWhileParsingString));
    // Moves past the escape letter before it is judged, so an InvalidEscape position counts it as
    // read.
    char e = text_[pos_++];
    switch (e) {
      case '"': scratch_.push_back('"'); break;
      case '\\': scratch_.push_back('\\'); break;
      case '/': scratch_.push_back('/'); break;
      case 'b': scratch_.push_back('\b'); break;
      case 'f': scratch_.push_back('\f'); break;
      case 'n': scratch_.push_back('\n'); break;
      case 'r': scratch_.push_back('\r'); break;
      case 't': scratch_.push_back('\t'); break;
      case 'u':
        if (auto r = parse_unicode_escape(); !r) return std::unexpected(r.error());
        break;
      default: return std::unexpected(error(ErrorKind::InvalidEscape));
    }
    start = pos_;
  }
}

// Needs pos_ on a minus sign or digit, as peek ensures, because the first byte is read without a
// bound check. The text is checked against the JSON grammar first and converted afterwards;
// num.text is a view into the input.
Result<Number> Reader::parse_number() {
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  auto digit_at = [&](std::size_t i) { return i < n && is_digit(static_cast<unsigned char>(text_[i])); };
  auto bad = [&]() -> Error {
    return pos_ == n ? error(ErrorKind::EofWhileParsingValue) : peek_error(ErrorKind::InvalidNumber);
  };
  bool neg = false;
  if (text_[pos_] == '-') {
    neg = true;
    ++pos_;
  }
  if (!digit_at(pos_)) return std::unexpected(bad());
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone in the integer part: 0 and 0.5 pass, 01 fails.
    if (digit_at(pos_)) return std::unexpected(peek_error(ErrorKind::InvalidNumber));
  } else {
    while (digit_at(pos_)) ++pos_;
  }
  const std::size_t int_end = pos_;
  bool integer = true;
  if (pos_ < n && text_[pos_] == '.') {
    integer = false;
    ++pos_;
    if (!digit_at(pos_)) return std::unexpected(bad());
    while (digit_at(pos_)) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit_at(pos_)) return std::unexpected(bad());
    while (digit_at(pos_)) ++pos_;
  }
  Number num;
  num.text = text_.substr(start, pos_ - start);
  num.integer_text = integer;
  if (integer) {
    // Parsing an unsigned value with from_chars accepts no minus sign, so the magnitude is read on
    // its own and the sign applied later.
    const char* first = text_.data() + start + (neg ? 1 : 0);
    std::uint64_t mag = 0;
    auto r = std::from_chars(first, text_.data() + int_end, mag);
    if (r.ec == std::errc()) {
      if (!neg) {
        num.kind = Number::Kind::U64;
        num.u = mag;
        return num;
      }
      // I64 therefore holds strictly negative numbers, down to -2^63, and other integers that fit
      // are U64. The range checks in read_uint and read_int rely on this split. For
      // -9223372036854775808 the unsigned subtraction yields 2^63, which casts to the lowest
      // int64.
      if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
        num.kind = Number::Kind::I64;
        num.i = static_cast<std::int64_t>(0 - mag);
        return num;
      }
      // "-0" keeps its sign as a double.
    }
  }
  // Fractions, exponents, -0 and integers too big for 64 bits end up here; integer_text still
  // records how the number was written.
  num.kind = Number::Kind::F64;
  double v = 0;
  auto r = std::from_chars(num.text.data(), num.text.data() + num.text.size(), v);
  // from_chars reports too large and too small alike and leaves v unchanged, so the text decides:
  // 1e400 is an error, while -1e-400 becomes -0.0.
  if (r.ec == std::errc::result_out_of_range) {
    if (overflows(num.text)) return std::unexpected(error(ErrorKind::NumberOutOfRange));
    v = neg ? -0.0 : 0.0;
  }
  num.f = v;
  return num;
}

// The view follows the lifetime rule of parse_string; read_string returns an owned copy instead.
Result<std::string_view> Reader::read_str(std::string_view expected) {
  if (peek() != Token::String) return std::unexpected(invalid_type(expected));
  return parse_string();
}

Result<std::string> Reader::read_string(std::string_view expected) {
  auto s = read_str(expected);
  if (!s) return std::unexpected(s.error());
  return std::string(*s);
}

Result<bool> Reader::read_bool(std::string_view expected) {
  if (peek() != Token::Bool) return std::unexpected(invalid_type(expected));
  bool v = text_[pos_] == 't';
  if (auto r = parse_ident(v ? "true" : "false"); !r) return std::unexpected(r.error());
  return v;
}

Result<void> Reader::read_null(std::string_view expected) {
  if (peek() != Token::Null) return std::unexpected(invalid_type(expected));
  return parse_ident("null");
}

// False means the next token is something else and still unread, so the caller can go on to read
// it. A broken word such as "nul" is an error, not false.
Result<bool> Reader::take_null() {
  if (peek() != Token::Null) return false;
  if (auto r = parse_ident("null"); !r) return std::unexpected(r.error());
  return true;
}

// Null gives an empty optional, while "" gives a present but empty string.
Result<std::optional<std::string>> Reader::read_opt_string(std::string_view expected) {
  auto null = take_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<std::string>();
  auto s = read_str(expected);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::string(*s));
}

Result<Number> Reader::read_number(std::string_view expected) {
  if (peek() != Token::Number) return std::unexpected(invalid_type(expected));
  return parse_number();
}

Result<double> Reader::read_f64(std::string_view expected) {
  auto num = read_number(expected);
  if (!num) return std::unexpected(num.error());
  return num->as_f64();
}

Result<std::uint64_t> Reader::read_uint(std::uint64_t max, std::string_view expected) {
  auto num = read_number(expected);
  if (!num) return std::unexpected(num.error());
  // The way the number is written decides its type: 3.0 is an invalid type even though its value
  // is whole.
  if (!num->integer_text) return std::unexpected(located(Error::invalid_type(num->unexpected(), expected)));
  // Covers negative numbers, values above max, and integer text stored as a double, such as -0 or
  // one beyond 64 bits.
  if (num->kind != Number::Kind::U64 || num->u > max)
    return std::unexpected(located(Error::invalid_value(num->unexpected(), expected)));
  return num->u;
}

Result<std::uint32_t> Reader::read_u32(std::string_view expected) {
  auto v = read_uint(std::numeric_limits<std::uint32_t>::max(), expected);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

Result<std::int64_t> Reader::read_int(std::int64_t min, std::int64_t max, std::string_view expected) {
  auto num = read_number(expected);
  if (!num) return std::unexpected(num.error());
  if (!num->integer_text) return std::unexpected(located(Error::invalid_type(num->unexpected(), expected)));
  bool ok = false;
  std::int64_t v = 0;
  // The test max >= 0 must come before the cast, since a negative max would turn into a huge
  // unsigned limit. Once the value is known to be at most max, it also fits int64.
  if (num->kind == Number::Kind::U64 && max >= 0 && num->u <= static_cast<std::uint64_t>(max)) {
    v = static_cast<std::int64_t>(num->u);
    ok = v >= min;
  } else if (num->kind == Number::Kind::I64) {
    v = num->i;
    ok = v >= min && v <= max;
  }
  if (!ok) return std::unexpected(located(Error::invalid_value(num->unexpected(), expected)));
  return v;
}

// ---- Enumerations ----------------------------------------------------------

Result<Reader::VariantStart> Reader::begin_variant(std::span<const std::string_view> names,
                                                   std::string_view expected) {
  auto find = [&](std::string_view name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::unexpected(located(Error::unknown_variant(name, names)));
  };
  // A variant is written as a plain string or as an object with the name as its single key. If
  // object is true, the reader stands before the content, and the caller must read it and then
  // call end_variant.
  Token t = peek();
  if (t == Token::String) {
    auto s = parse_string();
    if (!s) return std::unexpected(s.error());
    auto i = find(*s);
    if (!i) return std::unexpected(i.error());
    return VariantStart{*i, false};
  }
  if (t != Token::Object) return std::unexpected(invalid_type(expected));
  if (auto r = enter(Container::Object); !r) return std::unexpected(r.error());
  auto key = next_key();
  if (!key) return std::unexpected(key.error());
  // next_key returned no key, so the object was {} and names no variant.
  if (!*key) return std::unexpected(located(Error::invalid_value(kUnexpectedMap, kExpectSingleKeyMap)));
  auto i = find(**key);
  if (!i) return std::unexpected(i.error());
  return VariantStart{*i, true};
}

// Call after the content has been read. Even a comma is refused, since the object may hold a
// single key.
Result<void> Reader::end_variant() {
  skip_ws();
  if (pos_ == text_.size()) return std::unexpected(error(ErrorKind::EofWhileParsingObject));
  if (text_[pos_] != '}')
    return std::unexpected(
        at_offset(Error::invalid_value(kUnexpectedMap, kExpectSingleKeyMap), pos_ + 1));
  ++pos_;
  leave();
  return {};
}

// For variants without content: both "A" and {"A":null} are accepted.
Result<std::size_t> Reader::read_variant(std::span<const std::string_view> names, std::string_view expected) {
  auto v = begin_variant(names, expected);
  if (!v) return std::unexpected(v.error());
  if (v->object) {
    if (auto r = read_null(kExpectUnit); !r) return std::unexpected(r.error());
    if (auto r = end_variant(); !r) return std::unexpected(r.error());
  }
  return v->index;
}

// ---- Whole values ----------------------------------------------------------

Result<Value> Reader::read_value() {
  // Recurses for nested values, with the depth limit in enter as its bound. Strings are copied,
  // since the parsed view may point into scratch_.
  switch (peek()) {
    case Token::End: return std::unexpected(error(ErrorKind::EofWhileParsingValue));
    case Token::Invalid: return std::unexpected(peek_error(ErrorKind::ExpectedSomeValue));
    case Token::Null:
      if (auto r = parse_ident("null"); !r) return std::unexpected(r.error());
      return Value::null();
    case Token::Bool: {
      bool v = text_[pos_] == 't';
      if (auto r = parse_ident(v ? "true" : "false"); !r) return std::unexpected(r.error());
      return Value::boolean(v);
    }
    case Token::String: {
      auto s = parse_string();
      if (!s) return std::unexpected(s.error());
      return Value::string(std::string(*s));
    }
    case Token::Number: {
      auto num = parse_number();
      if (!num) return std::unexpected(num.error());
      if (num->kind == Number::Kind::U64) return Value::u64(num->u);
      if (num->kind == Number::Kind::I64) return Value::i64(num->i);
      return Value::f64(num->f);
    }
    case Token::Array: {
      if (auto r = enter(Container::Array); !r) return std::unexpected(r.error());
      // Elements gather on a stack shared by all levels, so that each array
      // is allocated once at its final size.
      const std::size_t base = value_stack_.size();
      for (;;) {
        auto more = next_element();
        if (!more) {
          value_stack_.resize(base);
          return std::unexpected(more.error());
        }
        if (!*more) {
          // Moves out this level's elements, the ones from base upward. In [1,[2,3]] the inner
          // array has base 1, takes 2 and 3, and cuts the stack back to the single 1; the outer
          // level then pushes the inner array as its second element.
          Array a(std::make_move_iterator(value_stack_.begin() + static_cast<std::ptrdiff_t>(base)),
                  std::make_move_iterator(value_stack_.end()));
          value_stack_.resize(base);
          return Value::array(std::move(a));
        }
        auto v = read_value();
        if (!v) {
          // Each exit cuts the stack back to base, so an enclosing level never finds leftovers
          // from this one.
          value_stack_.resize(base);
          return v;
        }
        value_stack_.push_back(std::move(*v));
      }
    }
    case Token::Object: {
      if (auto r = enter(Container::Object); !r) return std::unexpected(r.error());
      // Same scheme as for arrays, on a separate stack, so members and elements of mixed nesting
      // do not interleave.
      const std::size_t base = member_stack_.size();
      for (;;) {
        auto key = next_key();
        if (!key) {
          member_stack_.resize(base);
          return std::unexpected(key.error());
        }
        if (!*key) break;
        // The key must be copied before the value is read, because an escaped string inside the
        // value would overwrite scratch_.
        std::string k(**key);
        auto v = read_value();
        if (!v) {
          member_stack_.resize(base);
          return v;
        }
        member_stack_.push_back(Member{std::move(k), std::move(*v)});
      }
      std::vector<Member> members(
          std::make_move_iterator(member_stack_.begin() + static_cast<std::ptrdiff_t>(base)),
          std::make_move_iterator(member_stack_.end()));
      member_stack_.resize(base);
      // Members are passed on in text order, and repeated keys are not checked for here.
      return Value::object(Object::from_unsorted(std::move(members)));
    }
  }
  return std::unexpected(peek_error(ErrorKind::ExpectedSomeValue));
}

// Runs the same parsers as read_value, so malformed text, bad UTF-8, out-of-range numbers and
// excess depth still fail; it just builds no values.
Result<void> Reader::skip_value() {
  switch (peek()) {
    case Token::End: return std::unexpected(error(ErrorKind::EofWhileParsingValue));
    case Token::Invalid: return std::unexpected(peek_error(ErrorKind::ExpectedSomeValue));
    case Token::Null: return parse_ident("null");
    case Token::Bool: return parse_ident(text_[pos_] == 't' ? "true" : "false");
    case Token::String: {
      auto s = parse_string();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    case Token::Number: {
      auto num = parse_number();
      if (!num) return std::unexpected(num.error());
      return {};
    }
    case Token::Array: {
      if (auto r = enter(Container::Array); !r) return r;
      for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (auto r = skip_value(); !r) return r;
      }
    }
    case Token::Object: {
      if (auto r = enter(Container::Object); !r) return r;
      for (;;) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) return {};
        if (auto r = skip_value(); !r) return r;
      }
    }
  }
  return std::unexpected(peek_error(ErrorKind::ExpectedSomeValue));
}

// To be called after the top-level value. For "1 2" the reader stands at the 2 and reports
// TrailingCharacters.
Result<void> Reader::finish() {
  skip_ws();
  if (pos_ != text_.size()) return std::unexpected(peek_error(ErrorKind::TrailingCharacters));
  return {};
}

// Consumes a scalar so that the message can show it, and so the reader has moved on afterwards. If
// the scalar is itself malformed, its syntax error is returned instead. Arrays and objects are not
// entered; the position is their opening bracket. Asking for a bool at "42" gives "invalid type:
// integer `42`" at column 2.
Error Reader::invalid_type(std::string_view expected) {
  switch (peek()) {
    case Token::End: return error(ErrorKind::EofWhileParsingValue);
    case Token::Invalid: return peek_error(ErrorKind::ExpectedSomeValue);
    case Token::Array: return at_offset(Error::invalid_type(kUnexpectedSequence, expected), pos_ + 1);
    case Token::Object: return at_offset(Error::invalid_type(kUnexpectedMap, expected), pos_ + 1);
    case Token::Null:
      if (auto r = parse_ident("null"); !r) return r.error();
      return located(Error::invalid_type(kUnexpectedNull, expected));
    case Token::Bool: {
      bool v = text_[pos_] == 't';
      if (auto r = parse_ident(v ? "true" : "false"); !r) return r.error();
      return located(Error::invalid_type(unexpected_bool(v), expected));
    }
    case Token::String: {
      auto s = parse_string();
      if (!s) return s.error();
      return located(Error::invalid_type(unexpected_str(*s), expected));
    }
    case Token::Number: {
      auto num = parse_number();
      if (!num) return num.error();
      return located(Error::invalid_type(num->unexpected(), expected));
    }
  }
  return peek_error(ErrorKind::ExpectedSomeValue);
}

Result<Value> parse(std::string_view text) {
  Reader r(text);
  auto v = r.read_value();
  if (!v) return v;
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return v;
}

// ---- Conversions of values already read ------------------------------------

Result<double> f64_from(const Value& v, std::string_view expected) {
  // These conversions return errors without a position, since a Value is all they see; a caller
  // with a reader can add one through located.
  if (!v.is_number()) return std::unexpected(Error::invalid_type(unexpected(v), expected));
  return v.number_as_f64();
}

Result<std::uint64_t> uint_from(const Value& v, std::uint64_t max, std::string_view expected) {
  switch (v.kind()) {
    case Value::Kind::U64:
      // An integer above max shares the error of negative ones: right type, wrong value. Doubles
      // go to the default as a wrong type, including integers beyond 64 bits, which read_value has
      // stored as doubles.
      if (v.as_u64() <= max) return v.as_u64();
      [[fallthrough]];
    case Value::Kind::I64: return std::unexpected(Error::invalid_value(unexpected(v), expected));
    default: return std::unexpected(Error::invalid_type(unexpected(v), expected));
  }
}

Result<std::uint32_t> u32_from(const Value& v, std::string_view expected) {
  auto u = uint_from(v, std::numeric_limits<std::uint32_t>::max(), expected);
  if (!u) return std::unexpected(u.error());
  return static_cast<std::uint32_t>(*u);
}

Result<std::int64_t> int_from(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected) {
  if (v.kind() == Value::Kind::U64) {
    // The order matters: max is known to be non-negative before its cast, and the value is known
    // to fit int64 before it is compared with min.
    if (max >= 0 && v.as_u64() <= static_cast<std::uint64_t>(max) && static_cast<std::int64_t>(v.as_u64()) >= min)
      return static_cast<std::int64_t>(v.as_u64());
    return std::unexpected(Error::invalid_value(unexpected(v), expected));
  }
  if (v.kind() == Value::Kind::I64) {
    if (v.as_i64() >= min && v.as_i64() <= max) return v.as_i64();
    return std::unexpected(Error::invalid_value(unexpected(v), expected));
  }
  return std::unexpected(Error::invalid_type(unexpected(v), expected));
}

Result<bool> bool_from(const Value& v, std::string_view expected) {
  if (!v.is_bool()) return std::unexpected(Error::invalid_type(unexpected(v), expected));
  return v.as_bool();
}

// Returns a view rather than a copy, so v must outlive the result.
Result<std::string_view> str_from(const Value& v, std::string_view expected) {
  if (!v.is_string()) return std::unexpected(Error::invalid_type(unexpected(v), expected));
  return std::string_view(v.as_string());
}

}  // namespace vantreo::json
