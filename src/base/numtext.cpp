/*
 * Converts between numbers and text without regard to locale, on top of std::to_chars and
 * std::from_chars. The append functions write into a stack buffer first and then add to the
 * caller's string. The parsers check the whole text against their own grammar before from_chars
 * sees it, and answer nullopt for text that doesn't fit it.
 */
#include "base/numtext.hpp"

#include <charconv>
#include <system_error>

namespace vantreo::base {

void append_shortest_double(std::string& out, double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes the shortest round-trip digits without an exponent, by taking the scientific form apart
// and placing the point by hand. `v` must be finite, since the split relies on an 'e' being there.
void append_positional_double(std::string& out, double v) {
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const std::string_view text(sci, static_cast<std::size_t>(r.ptr - sci));
  const std::size_t e_at = text.find('e');
  std::string_view mantissa = text.substr(0, e_at);
  int exponent = 0;
  // from_chars refuses a '+', so "e+20" is read from the 2, while "e-07" keeps its minus.
  std::from_chars(text.data() + e_at + (text[e_at + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  char digits[24];
  int n = 0;
  for (char c : mantissa)
    if (c != '.') digits[n++] = c;
  // 1.5e-07 has digits "15" and exponent -7: "0.", six zeros, then "15".
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (n <= exponent + 1) {
    // 1.5e+20 has two digits and needs 21 places, so 19 zeros follow.
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
  } else {
    // 1.2345e+02 splits after exponent + 1 = 3 digits, giving 123.45.
    out.append(digits, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out.append(digits + exponent + 1, static_cast<std::size_t>(n - exponent - 1));
  }
}

std::string shortest_double(double v) {
  std::string s;
  append_shortest_double(s, v);
  return s;
}

std::string fixed_double(double v, int decimals) {
  // The largest double has 309 integer digits; with sign and point that leaves room for 89
  // decimals. A result that doesn't fit comes back as an empty string.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) return {};
  return std::string(buf, r.ptr);
}

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The scan keeps out what from_chars would take, such as "inf" and "nan". One digit on either side
// of the point is enough: "5." and ".5" pass, "." doesn't.
std::optional<double> parse_decimal(std::string_view s) noexcept {
  std::size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') { ++i; ++digits; }
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') { ++i; ++digits; }
  }
  if (digits == 0) return std::nullopt;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') { ++i; ++exp_digits; }
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  // from_chars rejects a leading '+'.
  std::string_view body = s;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as a signed zero, overflow as infinity: callers decide.
    bool neg = !body.empty() && body[0] == '-';
    bool big;
    auto e = body.find_first_of("eE");
    if (e != std::string_view::npos) {
      // "1e400" becomes infinity, "-1e-400" becomes -0.0.
      big = body.substr(e + 1).find('-') == std::string_view::npos;
    } else {
      // Without an exponent only a huge integer part can be out of range.
      auto dot = body.find('.');
      std::string_view ip = body.substr(0, dot);
      big = ip.find_first_of("123456789") != std::string_view::npos;
    }
    double inf = __builtin_huge_val();
    return big ? (neg ? -inf : inf) : (neg ? -0.0 : 0.0);
  }
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
  return v;
}

// Digits only, so signs and spaces are refused; 18446744073709551616, one past the maximum, gives
// nullopt.
std::optional<std::uint64_t> parse_uint(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_int(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (std::size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  // from_chars takes a leading '-' but not a '+'.
  std::string_view body = s[0] == '+' ? s.substr(1) : s;
  std::int64_t v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
  return v;
}

}  // namespace vantreo::base
