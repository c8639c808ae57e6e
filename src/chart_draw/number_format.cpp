#include "chart_draw/number_format.hpp"

#include <charconv>
#include <cmath>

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

}  // namespace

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

std::string format_value_label(const std::optional<std::string>& code, double v, bool date1904) {
  // General keeps the chart's own short label; every other code shows as
  // the cells show it, from their formatter.
  if (!code || code->empty() || base::ascii_iequals(*code, "General") || !std::isfinite(v))
    return format_label_number(v);
  return model::format_number(*code, date1904, v).text;
}

}  // namespace vantreo::chart_draw
