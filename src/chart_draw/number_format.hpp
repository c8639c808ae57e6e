#pragma once
// The small number formatter of chart labels: sections, currency and colour
// brackets, digit placeholders, one decimal point, grouping, percent and
// literal text. Dates, times, exponents, conditions, fractions, text
// placeholders and scaling commas give no text here; format_value_label
// hands those to the number-format engine.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vantreo::chart_draw {

std::optional<std::string> format_chart_number(std::string_view code, double v);
std::string format_label_number(double v);
std::string format_percent_label(double v);
// The formatted text: the code through this formatter, else through the
// workbook's number-format engine (dates, times, exponents); the default
// label without a code.
std::string format_value_label(const std::optional<std::string>& code, double v, bool date1904);
std::pair<std::string, std::string> split_format_affixes(std::string_view pattern);
std::string group_thousands(std::string_view number);

}  // namespace vantreo::chart_draw
