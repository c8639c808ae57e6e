#include "calc/eval/coerce.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/numtext.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace vantreo::calc {

namespace {

Ordering order_of(int c) noexcept {
  return c < 0 ? Ordering::Less : (c > 0 ? Ordering::Greater : Ordering::Equal);
}

int kind_rank(const CellValue& v) noexcept {
  switch (v.kind()) {
    case model::ValueKind::Number: return 0;
    case model::ValueKind::Text: return 1;
    case model::ValueKind::Bool: return 2;
    case model::ValueKind::Error: return 3;
    case model::ValueKind::Empty: break;
  }
  return -1;
}

Ordering compare_numbers(double a, double b) noexcept {
  if (a < b) return Ordering::Less;
  if (a > b) return Ordering::Greater;
  return Ordering::Equal;  // equal, or not ordered
}

// other 0 < numeric 1 < alphabetic 2
int char_class(char32_t c) noexcept {
  if (c < 0x80) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 2;
    if (c >= '0' && c <= '9') return 1;
    return 0;
  }
  if (base::is_alphabetic(c)) return 2;
  if (base::is_numeric_char(c)) return 1;
  return 0;
}

bool is_ws(char32_t c) noexcept { return c < 0x80 ? (c == ' ' || (c >= 0x09 && c <= 0x0D)) : base::is_white_space(c); }

std::string_view trim_start(std::string_view s) noexcept {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    char32_t c = base::utf8_next(s, next);
    if (!is_ws(c)) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) noexcept {
  // Walk back over whole characters.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    char32_t c = base::utf8_next(s, pos);
    if (pos != s.size() || !is_ws(c)) break;
    s = s.substr(0, start);
  }
  return s;
}

std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

bool ieq_ascii(std::string_view a, std::string_view b) noexcept { return base::ascii_iequals(a, b); }

// The plainest number text: a whole decimal literal. inf and nan
// words read but are never finite, so they give nothing like any other miss.
std::optional<double> read_literal(std::string_view s) noexcept {
  auto v = base::parse_decimal(s);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

bool all_digits(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

double digits_value(std::string_view s) noexcept {
  double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::optional<double> read_mixed_fraction(std::string_view s) noexcept {
  auto sp = s.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view whole = s.substr(0, sp);
  std::string_view rest = trim_start(s.substr(sp + 1));
  double sign = 1;
  if (!whole.empty() && (whole[0] == '+' || whole[0] == '-')) {
    if (whole[0] == '-') sign = -1;
    whole.remove_prefix(1);
  }
  if (!all_digits(whole)) return std::nullopt;
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view num = rest.substr(0, slash), den = rest.substr(slash + 1);
  if (!all_digits(num) || !all_digits(den)) return std::nullopt;
  double d = digits_value(den);
  if (d == 0) return std::nullopt;
  double v = sign * (digits_value(whole) + digits_value(num) / d);
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

std::size_t text_char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

Ordering compare_text(std::string_view a, std::string_view b) {
  auto walk = [](std::string_view x, std::string_view y) {
    std::size_t i = 0, j = 0;
    while (i < x.size() && j < y.size()) {
      char32_t cx = base::utf8_next(x, i);
      char32_t cy = base::utf8_next(y, j);
      if (cx == cy) continue;
      int kx = char_class(cx), ky = char_class(cy);
      if (kx != ky) return order_of(kx - ky);
      return cx < cy ? Ordering::Less : Ordering::Greater;
    }
    if (i < x.size()) return Ordering::Greater;
    if (j < y.size()) return Ordering::Less;
    return Ordering::Equal;
  };
  if (base::is_ascii(a) && base::is_ascii(b)) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t k = 0; k < n; ++k) {
      char cx = base::ascii_lower(a[k]), cy = base::ascii_lower(b[k]);
      if (cx == cy) continue;
      int kx = char_class(static_cast<unsigned char>(cx)), ky = char_class(static_cast<unsigned char>(cy));
      if (kx != ky) return order_of(kx - ky);
      return static_cast<unsigned char>(cx) < static_cast<unsigned char>(cy) ? Ordering::Less : Ordering::Greater;
    }
    return order_of(a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0));
  }
  std::string la = base::fold_case(a), lb = base::fold_case(b);
  return walk(la, lb);
}

Ordering compare_values(const CellValue& a, const CellValue& b) noexcept {
  using model::ValueKind;
  if (a.is_empty() || b.is_empty()) {
    if (a.is_empty() && b.is_empty()) return Ordering::Equal;
    bool flip = b.is_empty();
    const CellValue& other = flip ? a : b;
    Ordering o = Ordering::Equal;
    switch (other.kind()) {
      case ValueKind::Number: o = compare_numbers(0.0, other.as_number()); break;
      case ValueKind::Text: o = other.as_text().empty() ? Ordering::Equal : Ordering::Less; break;
      case ValueKind::Bool: o = other.as_bool() ? Ordering::Less : Ordering::Equal; break;
      case ValueKind::Error: o = Ordering::Less; break;
      case ValueKind::Empty: break;
    }
    if (flip) o = static_cast<Ordering>(-static_cast<int>(o));
    return o;
  }
  int ra = kind_rank(a), rb = kind_rank(b);
  if (ra != rb) return order_of(ra - rb);
  switch (a.kind()) {
    case ValueKind::Number: return compare_numbers(a.as_number(), b.as_number());
    case ValueKind::Text: return compare_text(a.as_text(), b.as_text());
    case ValueKind::Bool: return order_of(int(a.as_bool()) - int(b.as_bool()));
    default: return Ordering::Equal;
  }
}

std::optional<double> parse_time_text(std::string_view text) noexcept {
  std::string_view s = text;
  int suffix = 0;  // 1 AM, 2 PM
  if (s.size() >= 2) {
    std::string_view tail = s.substr(s.size() - 2);
    if (ieq_ascii(tail, "AM")) suffix = 1;
    else if (ieq_ascii(tail, "PM")) suffix = 2;
    if (suffix) s = trim_end(s.substr(0, s.size() - 2));
  }
  std::string_view pieces[3];
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    auto colon = s.find(':', start);
    if (count == 3) return std::nullopt;
    pieces[count++] = s.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (count < 2) return std::nullopt;
  double parts[3] = {0, 0, 0};
  for (std::size_t k = 0; k < count; ++k) {
    auto v = read_literal(trim(pieces[k]));
    if (!v) return std::nullopt;
    parts[k] = *v;
  }
  double h = parts[0], m = parts[1], sec = parts[2];
  if (!(h >= 0) || std::trunc(h) != h) return std::nullopt;
  if (!(m >= 0 && m < 60) || std::trunc(m) != m) return std::nullopt;
  if (!(sec >= 0 && sec < 60)) return std::nullopt;
  if (suffix) {
    if (h < 1 || h > 12) return std::nullopt;
    if (suffix == 2 && h != 12) h += 12;
    if (suffix == 1 && h == 12) h = 0;
  }
  double v = (h * 3600 + m * 60 + sec) / 86400;
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<double> parse_number_text(std::string_view text) noexcept {
  std::string_view s = trim(text);
  if (auto v = read_literal(s)) return v;
  // Trailing percent signs, each dividing by 100 (white space may stand
  // before each of them).
  unsigned percents = 0;
  while (!s.empty() && s.back() == '%') {
    ++percents;
    s = trim(s.substr(0, s.size() - 1));
  }
  std::optional<double> v;
  if (percents) v = read_literal(s);
  if (!v) v = read_mixed_fraction(s);
  if (!v) v = parse_time_text(s);
  if (!v) return std::nullopt;
  double x = *v;
  for (unsigned k = 0; k < percents; ++k) x /= 100;
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

void append_number_text(std::string& out, double x) {
  if (x == 0) {
    out.push_back('0');
    return;
  }
  if (std::trunc(x) == x && std::fabs(x) < 1e15) {
    base::append_int(out, static_cast<std::int64_t>(x));
    return;
  }
  // Shortest round-trip digits, then laid out positionally.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  if (neg) out.push_back('-');
  int point = exp + 1;  // digits before the decimal point
  int nd = static_cast<int>(digits.size());
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= nd) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - nd), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
}

std::string number_to_text(double x) {
  std::string s;
  append_number_text(s, x);
  return s;
}

std::expected<std::string, CellErrorKind> value_to_text(const CellValue& v) {
  switch (v.kind()) {
    case model::ValueKind::Empty: return std::string();
    case model::ValueKind::Number: return number_to_text(v.as_number());
    case model::ValueKind::Text: return std::string(v.as_text());
    case model::ValueKind::Bool: return std::string(v.as_bool() ? "TRUE" : "FALSE");
    case model::ValueKind::Error: return std::unexpected(v.as_error());
  }
  return std::string();
}

std::expected<bool, CellErrorKind> coerce_to_bool(const CellValue& v) noexcept {
  switch (v.kind()) {
    case model::ValueKind::Empty: return false;
    case model::ValueKind::Number: return v.as_number() != 0;
    case model::ValueKind::Text:
      if (ieq_ascii(v.as_text(), "TRUE")) return true;
      if (ieq_ascii(v.as_text(), "FALSE")) return false;
      return std::unexpected(CellErrorKind::Value);
    case model::ValueKind::Bool: return v.as_bool();
    case model::ValueKind::Error: return std::unexpected(v.as_error());
  }
  return false;
}

std::expected<double, CellErrorKind> coerce_to_number(const CellValue& v) noexcept {
  switch (v.kind()) {
    case model::ValueKind::Empty: return 0.0;
    case model::ValueKind::Number:
      if (!std::isfinite(v.as_number())) return std::unexpected(CellErrorKind::Num);
      return v.as_number();
    case model::ValueKind::Text:
      if (auto n = parse_number_text(v.as_text())) return *n;
      return std::unexpected(CellErrorKind::Value);
    case model::ValueKind::Bool: return v.as_bool() ? 1.0 : 0.0;
    case model::ValueKind::Error: return std::unexpected(v.as_error());
  }
  return 0.0;
}

}  // namespace vantreo::calc
