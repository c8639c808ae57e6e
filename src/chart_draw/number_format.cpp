#include "chart_draw/number_format.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include "base/unicode.hpp"
#include "model/numfmt.hpp"

namespace vantreo::chart_draw {

namespace {

// Exactly rounded, ties to even on the binary value; "-0" kept.
std::string fixed(double v, int decimals) {
  char buf[512];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return "0";
  return std::string(buf, p);
}

// Sections cut at ";" outside quotes and not escaped.
std::vector<std::string_view> sections(std::string_view code) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (quoted) {
      if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == ';') {
      out.push_back(code.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(code.substr(start));
  return out;
}

struct Mask {
  std::string integer, fraction;
  bool point = false;
};

Mask digit_mask(std::string_view pattern) {
  Mask m;
  bool quoted = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    else if (c == '\\' || c == '_' || c == '*') ++i;
    else if (c == '.' && !m.point) m.point = true;
    else if (c == '#' || c == '0' || c == '?') (m.point ? m.fraction : m.integer).push_back(c);
  }
  return m;
}

bool has_any(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// Whether the pattern asks for what this formatter would misprint: a
// fraction, a text placeholder, a comma that scales rather than groups (one
// with no digit placeholder after it in the integer part, or past the
// point), or a percent sign or comma as quoted or escaped text. The cells'
// number-format engine shows those.
bool beyond_subset(std::string_view pattern) {
  bool quoted = false, point = false, digits_before = false, open_comma = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (quoted) {
      if (c == '"') quoted = false;
      else if (c == '%' || c == ',') return true;
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      if (c == '\\' && i + 1 < pattern.size() && (pattern[i + 1] == '%' || pattern[i + 1] == ',')) return true;
      ++i;
    } else if (c == '/' || c == '@') {
      return true;
    } else if (c == '.' && !point) {
      point = true;
      if (open_comma) return true;
    } else if (c == ',') {
      if (point || !digits_before) return true;
      open_comma = true;
    } else if (c == '#' || c == '0' || c == '?') {
      if (!point) digits_before = true, open_comma = false;
    }
  }
  return open_comma;
}

}  // namespace

std::string group_thousands(std::string_view number) {
  const std::size_t dot = number.find('.');
  const std::string_view integer = number.substr(0, dot);
  std::string out;
  for (std::size_t i = 0; i < integer.size(); ++i) {
    if (i > 0 && (integer.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(integer[i]);
  }
  if (dot != std::string_view::npos) out.append(number.substr(dot));
  return out;
}

std::pair<std::string, std::string> split_format_affixes(std::string_view pattern) {
  std::string prefix, suffix;
  bool in_suffix = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    std::string& out = in_suffix ? suffix : prefix;
    if (c == '"') {
      std::size_t end = pattern.find('"', i + 1);
      if (end == std::string_view::npos) end = pattern.size();
      out.append(pattern.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '\\') {
      if (i + 1 < pattern.size()) out.push_back(pattern[++i]);
    } else if (c == '*' || c == '_') {
      ++i;
    } else if (has_any(std::string_view(&c, 1), "#%,.0?")) {
      in_suffix = true;
    } else {
      out.push_back(c);
    }
  }
  return {prefix, suffix};
}

std::string format_label_number(double v) {
  std::string t = fixed(v, (std::abs(v) >= 100 || std::abs(v - std::trunc(v)) < 0.01) ? 0 : 1);
  // A number too long for General's eleven characters, or one that would
  // read as zero, shows as a General cell shows it: 1E+300, not 301 digits;
  // 2E-301, not 0.
  constexpr std::size_t kGeneralWidth = 11;
  if (std::isfinite(v) && (t.size() > kGeneralWidth || (v != 0 && t.find_first_of("123456789") == std::string::npos)))
    return model::format_general(v);
  return t;
}

std::string format_percent_label(double v) {
  double p = v * 100;
  if (std::abs(p - std::round(p)) < 0.000001) p = std::round(p);
  return fixed(p, (std::abs(p) >= 100 || std::abs(p - std::trunc(p)) < 0.01) ? 0 : 1) + "%";
}

std::optional<std::string> format_chart_number(std::string_view code, double v) {
  if (!std::isfinite(v) || code.empty()) return std::nullopt;
  const auto secs = sections(code);
  std::string_view section = secs[0];
  bool first = true;
  if (secs.size() >= 2 && v < 0) section = secs[1], first = false;
  else if (secs.size() >= 3 && v == 0) section = secs[2], first = false;
  if (base::ascii_iequals(section, "General")) return format_label_number(v);
  std::string pattern;
  for (std::size_t pos = 0;;) {
    const std::size_t open = section.find('[', pos);
    if (open == std::string_view::npos) {
      pattern.append(section.substr(pos));
      break;
    }
    pattern.append(section.substr(pos, open - pos));
    const std::size_t close = section.find(']', open);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inner = section.substr(open + 1, close - open - 1);
    if (inner.empty()) return std::nullopt;
    if (inner[0] == '$') {
      for (char c : inner.substr(1, inner.find('-') == std::string_view::npos ? std::string_view::npos : inner.find('-') - 1)) {
        pattern.push_back('\\');
        pattern.push_back(c);
      }
    } else {
      bool colour = false;
      for (std::string_view n : {"black", "blue", "cyan", "green", "magenta", "red", "white", "yellow"})
        colour = colour || base::ascii_iequals(inner, n);
      if (!colour && !(inner.size() >= 5 && base::ascii_iequals(inner.substr(0, 5), "color"))) return std::nullopt;
    }
    pos = close + 1;
  }
  if (has_any(pattern, "Eedhsy") || pattern.find("m/") != std::string::npos || beyond_subset(pattern))
    return std::nullopt;
  auto [prefix, suffix] = split_format_affixes(pattern);
  if (!has_any(pattern, "#0?")) return prefix + suffix;
  const Mask mask = digit_mask(pattern);
  const bool percent = pattern.find('%') != std::string::npos;
  if (percent) v *= 100;
  const int f = static_cast<int>(std::min<std::size_t>(mask.fraction.size(), 9));
  const double scale = std::pow(10.0, f);
  const double r = std::round(std::abs(v) * scale) / scale;
  if (!std::isfinite(r)) return std::nullopt;
  const std::string t = fixed(r, f);
  const std::size_t dot = t.find('.');
  std::string integer = t.substr(0, dot);
  std::size_t zeros = 0;
  for (char c : mask.integer) zeros += c == '0';
  if (zeros > 65535) return std::nullopt;
  if (integer == "0" && zeros == 0) integer.clear();
  else if (integer.size() < zeros) integer.insert(0, zeros - integer.size(), '0');
  std::string number = integer;
  if (mask.point) {
    std::string g = dot == std::string::npos ? std::string() : t.substr(dot + 1);
    for (std::size_t k = g.size(); k-- > 0;) {
      if (g[k] != '0') break;
      const char ph = k < mask.fraction.size() ? mask.fraction[k] : '#';
      if (ph == '0') break;
      if (ph == '?') g[k] = ' ';
      else g.erase(k, 1);
    }
    number += "." + g;
  }
  if (pattern.find(',') != std::string::npos) number = group_thousands(number);
  const bool sign = first && v < 0 && number.find_first_not_of("0.,") != std::string::npos;
  return (sign ? "-" : "") + prefix + number + suffix + (percent ? "%" : "");
}

std::string format_value_label(const std::optional<std::string>& code, double v, bool date1904) {
  if (!code || code->empty()) return format_label_number(v);
  if (auto t = format_chart_number(*code, v)) return *t;
  if (!std::isfinite(v)) return format_label_number(v);
  return model::format_number(*code, date1904, v).text;
}

}  // namespace vantreo::chart_draw
