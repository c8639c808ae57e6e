#include "json/write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/numtext.hpp"

namespace vantreo::json {

namespace {

// Escaped length of every byte: 1 unchanged, 2 for the short escapes, 6 for
// \u00XX.
constexpr std::array<std::uint8_t, 256> make_len_table() {
  std::array<std::uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = 1;
  for (int b = 0; b < 0x20; ++b) t[b] = 6;
  for (int b : {0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x22, 0x5C}) t[b] = 2;
  return t;
}
constexpr auto kLen = make_len_table();

constexpr char kHex[] = "0123456789abcdef";

char short_escape(unsigned char b) noexcept {
  switch (b) {
    case 0x08: return 'b';
    case 0x09: return 't';
    case 0x0A: return 'n';
    case 0x0C: return 'f';
    case 0x0D: return 'r';
    default: return static_cast<char>(b);  // '"' and '\\'
  }
}

void append_escape(std::string& out, unsigned char b) {
  if (kLen[b] == 2) {
    char e[2] = {'\\', short_escape(b)};
    out.append(e, 2);
  } else {
    char e[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
    out.append(e, 6);
  }
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
    auto b = static_cast<unsigned char>(*p);
    if (kLen[b] == 1) [[likely]] continue;
    out.append(run, p);
    append_escape(out, b);
    run = p + 1;
  }
  out.append(run, end);
  out.push_back('"');
}

std::size_t string_len(std::string_view s) noexcept {
  std::size_t n = 2;
  for (char c : s) n += kLen[static_cast<unsigned char>(c)];
  return n;
}

std::size_t format_f64(double v, char* buf) noexcept {
  if (!std::isfinite(v)) {
    std::memcpy(buf, "null", 4);
    return 4;
  }
  char* w = buf;
  if (std::signbit(v)) *w++ = '-';
  if (v == 0) {
    std::memcpy(w, "0.0", 3);
    return static_cast<std::size_t>(w + 3 - buf);
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
  char sci[kF64Chars];
  auto r = std::to_chars(sci, sci + sizeof sci, std::fabs(v), std::chars_format::scientific);
  char digits[20];
  int n = 0;
  const char* p = sci;
  for (; p != r.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int e = 0;
  bool eneg = false;
  if (p != r.ptr) {
    ++p;  // 'e'
    if (*p == '-' || *p == '+') eneg = (*p++ == '-');
    std::from_chars(p, r.ptr, e);
    if (eneg) e = -e;
  }
  if (e >= -5 && e <= 15) {
    if (e < 0) {
      *w++ = '0';
      *w++ = '.';
      for (int i = 0; i < -e - 1; ++i) *w++ = '0';
      std::memcpy(w, digits, n);
      w += n;
    } else if (n <= e + 1) {
      std::memcpy(w, digits, n);
      w += n;
      for (int i = 0; i < e + 1 - n; ++i) *w++ = '0';
      *w++ = '.';
      *w++ = '0';
    } else {
      std::memcpy(w, digits, e + 1);
      w += e + 1;
      *w++ = '.';
      std::memcpy(w, digits + e + 1, n - e - 1);
      w += n - e - 1;
    }
  } else {
    *w++ = digits[0];
    if (n > 1) {
      *w++ = '.';
      std::memcpy(w, digits + 1, n - 1);
      w += n - 1;
    }
    *w++ = 'e';
    *w++ = e < 0 ? '-' : '+';
    w = std::to_chars(w, buf + kF64Chars, e < 0 ? -e : e).ptr;
  }
  return static_cast<std::size_t>(w - buf);
}

void write_f64(std::string& out, double v) {
  char buf[kF64Chars];
  out.append(buf, format_f64(v, buf));
}

std::size_t f64_len(double v) noexcept {
  char buf[kF64Chars];
  return format_f64(v, buf);
}

void write_u64(std::string& out, std::uint64_t v) { base::append_uint(out, v); }

std::size_t u64_len(std::uint64_t v) noexcept {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

void write_i64(std::string& out, std::int64_t v) { base::append_int(out, v); }

std::size_t i64_len(std::int64_t v) noexcept {
  if (v >= 0) return u64_len(static_cast<std::uint64_t>(v));
  return 1 + u64_len(0 - static_cast<std::uint64_t>(v));
}

// ---- Field writers ---------------------------------------------------------

void write_key(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  write_string(out, key);
  out.push_back(':');
}

std::size_t count_key(bool& first, std::string_view key) noexcept {
  std::size_t n = first ? 0 : 1;
  first = false;
  return n + string_len(key) + 1;
}

void write_str_field(std::string& out, bool& first, std::string_view key, std::string_view v) {
  write_key(out, first, key);
  write_string(out, v);
}
std::size_t count_str_field(bool& first, std::string_view key, std::string_view v) noexcept {
  return count_key(first, key) + string_len(v);
}

void write_opt_string_field(std::string& out, bool& first, std::string_view key,
                            std::optional<std::string_view> v) {
  write_key(out, first, key);
  if (v) write_string(out, *v);
  else out.append("null");
}
std::size_t count_opt_string_field(bool& first, std::string_view key,
                                   std::optional<std::string_view> v) noexcept {
  return count_key(first, key) + (v ? string_len(*v) : 4);
}

void write_bool_field(std::string& out, bool& first, std::string_view key, bool v) {
  write_key(out, first, key);
  out.append(v ? "true" : "false");
}
std::size_t count_bool_field(bool& first, std::string_view key, bool v) noexcept {
  return count_key(first, key) + (v ? 4 : 5);
}

void write_u32_field(std::string& out, bool& first, std::string_view key, std::uint32_t v) {
  write_key(out, first, key);
  write_u64(out, v);
}
std::size_t count_u32_field(bool& first, std::string_view key, std::uint32_t v) noexcept {
  return count_key(first, key) + u64_len(v);
}

void write_f64_field(std::string& out, bool& first, std::string_view key, double v) {
  write_key(out, first, key);
  write_f64(out, v);
}
std::size_t count_f64_field(bool& first, std::string_view key, double v) noexcept {
  return count_key(first, key) + f64_len(v);
}

void write_null_field(std::string& out, bool& first, std::string_view key) {
  write_key(out, first, key);
  out.append("null");
}
std::size_t count_null_field(bool& first, std::string_view key) noexcept {
  return count_key(first, key) + 4;
}

void write_tag_field(std::string& out, bool& first, std::string_view tag) {
  write_str_field(out, first, "kind", tag);
}
std::size_t count_tag_field(bool& first, std::string_view tag) noexcept {
  return count_str_field(first, "kind", tag);
}

// ---- Value-form inserts ----------------------------------------------------

void insert_str_field(Object& o, std::string_view key, std::string_view v) {
  o.insert(std::string(key), Value::string(std::string(v)));
}
void insert_string_field(Object& o, std::string_view key, std::string v) {
  o.insert(std::string(key), Value::string(std::move(v)));
}
void insert_opt_string_field(Object& o, std::string_view key, std::optional<std::string_view> v) {
  o.insert(std::string(key), v ? Value::string(std::string(*v)) : Value::null());
}
void insert_bool_field(Object& o, std::string_view key, bool v) {
  o.insert(std::string(key), Value::boolean(v));
}
void insert_u32_field(Object& o, std::string_view key, std::uint32_t v) {
  o.insert(std::string(key), Value::u64(v));
}
void insert_number_field(Object& o, std::string_view key, double v) {
  o.insert(std::string(key), Value::f64(v));
}
void insert_null_field(Object& o, std::string_view key) { o.insert(std::string(key), Value::null()); }
void insert_tag_field(Object& o, std::string_view tag) { insert_str_field(o, "kind", tag); }

// ---- Generic values --------------------------------------------------------

void write_value(std::string& out, const Value& v) {
  TextSink s(out);
  emit_value(s, v);
}

std::size_t value_len(const Value& v) noexcept {
  CountSink s;
  emit_value(s, v);
  return s.count();
}

std::string to_json(const Value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

}  // namespace vantreo::json
