#pragma once
// Chart label texts: General's short label, percentages of a whole, and
// every other number format through the cells' own number-format engine.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vantreo::chart_draw {

std::string format_label_number(double v);
std::string format_percent_label(double v);
// The text of a value under a label or axis code: the default label
// without a code or under General, else the cell's display text.
std::string format_value_label(const std::optional<std::string>& code, double v, bool date1904);

}  // namespace vantreo::chart_draw
