/*
 * Answers CONVERT by resolving two unit names against a fixed table and scaling the number between
 * them. fn_convert parses each name into a category and a factor, refuses pairs from different
 * categories, then multiplies by the source factor and divides by the target one. Temperatures
 * differ by an offset as well as a scale, so they bypass the factors and go through Celsius,
 * looked up again by name. The unit table and temperature_scale must therefore agree on the
 * temperature names.
 */
#include "calc/functions/convert.hpp"

#include <cmath>

#include "base/utf8.hpp"
#include "calc/eval/coerce.hpp"
#include "calc/eval/eval.hpp"
#include "calc/functions/args.hpp"
#include "calc/functions/entries.hpp"

namespace vantreo::calc {

namespace {

using model::CellErrorKind;
using model::CellValue;

struct UnitRow {
  std::string_view name;
  UnitCategory category;
  double factor;
};

// Names are compared exactly and the first hit wins, so they must stay unique. The 1 on the
// temperature rows takes no part in a conversion.
constexpr UnitRow kUnits[] = {
    {"m", UnitCategory::Length, 1},
    {"mi", UnitCategory::Length, 1609.344},
    {"in", UnitCategory::Length, 0.0254},
    {"ft", UnitCategory::Length, 0.3048},
    {"yd", UnitCategory::Length, 0.9144},
    {"Nmi", UnitCategory::Length, 1852},
    {"ang", UnitCategory::Length, 1e-10},
    {"Pica", UnitCategory::Length, 0.00035277777777777776},
    {"pica", UnitCategory::Length, 0.004233333333333333},  // 1/6 inch; "Pica" is the point
    {"g", UnitCategory::Mass, 1},
    {"u", UnitCategory::Mass, 1.660538782e-24},
    {"sg", UnitCategory::Mass, 14593.902937206363},
    {"lbm", UnitCategory::Mass, 453.59237},
    {"ozm", UnitCategory::Mass, 28.349523125},
    {"s", UnitCategory::Time, 1},
    {"sec", UnitCategory::Time, 1},
    {"mn", UnitCategory::Time, 60},
    {"min", UnitCategory::Time, 60},
    {"hr", UnitCategory::Time, 3600},
    {"d", UnitCategory::Time, 86400},
    {"day", UnitCategory::Time, 86400},
    {"yr", UnitCategory::Time, 31557600},
    {"l", UnitCategory::Volume, 1},
    {"L", UnitCategory::Volume, 1},
    {"lt", UnitCategory::Volume, 1},
    {"tsp", UnitCategory::Volume, 0.00492892159375},
    {"tbs", UnitCategory::Volume, 0.01478676478125},
    {"oz", UnitCategory::Volume, 0.0295735295625},
    {"cup", UnitCategory::Volume, 0.2365882365},
    {"pt", UnitCategory::Volume, 0.473176473},
    {"us_pt", UnitCategory::Volume, 0.473176473},
    {"qt", UnitCategory::Volume, 0.946352946},
    {"gal", UnitCategory::Volume, 3.785411784},
    {"C", UnitCategory::Temperature, 1},
    {"cel", UnitCategory::Temperature, 1},
    {"F", UnitCategory::Temperature, 1},
    {"fah", UnitCategory::Temperature, 1},
    {"K", UnitCategory::Temperature, 1},
    {"kel", UnitCategory::Temperature, 1},
};
// The count has to change with the table, so a row lost or added by accident stops the build.
static_assert(std::size(kUnits) == 39);

struct Prefix {
  char letter;
  double multiplier;
};

// Case matters here too: 'M' is a million and 'm' a thousandth, 'E' is 1e18 and 'e' is ten.
constexpr Prefix kPrefixes[] = {
    {'Y', 1e24}, {'Z', 1e21}, {'E', 1e18}, {'P', 1e15}, {'T', 1e12}, {'G', 1e9},  {'M', 1e6},
    {'k', 1e3},  {'h', 1e2},  {'e', 1e1},  {'d', 1e-1}, {'c', 1e-2}, {'m', 1e-3}, {'u', 1e-6},
    {'n', 1e-9}, {'p', 1e-12}, {'f', 1e-15}, {'a', 1e-18}, {'z', 1e-21}, {'y', 1e-24},
};
static_assert(std::size(kPrefixes) == 20);

enum class Scale { Celsius, Fahrenheit, Kelvin };

// Has to know each Temperature name of kUnits: fn_convert dereferences the conversion results
// without a test, so a name missing here would leave it reading an empty optional.
std::optional<Scale> temperature_scale(std::string_view unit) noexcept {
  if (unit == "C" || unit == "cel") return Scale::Celsius;
  if (unit == "F" || unit == "fah") return Scale::Fahrenheit;
  if (unit == "K" || unit == "kel") return Scale::Kelvin;
  return std::nullopt;
}

}  // namespace

std::optional<ConvertUnit> lookup_convert_unit(std::string_view text) noexcept {
  for (const UnitRow& u : kUnits)
    if (u.name == text) return ConvertUnit{u.category, u.factor};
  return std::nullopt;
}

std::optional<ConvertUnit> parse_convert_unit(std::string_view text) noexcept {
  // The whole name goes first; otherwise "min" would be read as a thousandth of an inch instead of
  // a minute.
  if (auto u = lookup_convert_unit(text)) return u;
  if (text.empty()) return std::nullopt;
  std::size_t pos = 0;
  char32_t first = base::utf8_next(text, pos);
  // One character is split off and the rest must be a table name: "km" gives 1 * 1000, while "kkm"
  // fails because "km" is no row.
  auto rest = lookup_convert_unit(text.substr(pos));
  // A multiplier cannot express a scale with an offset, and temperature_scale knows the bare names
  // alone.
  if (!rest || rest->category == UnitCategory::Temperature) return std::nullopt;
  for (const Prefix& p : kPrefixes)
    if (char32_t(p.letter) == first) return ConvertUnit{rest->category, rest->factor * p.multiplier};
  return std::nullopt;
}

std::optional<double> convert_to_celsius(std::string_view unit, double v) noexcept {
  auto s = temperature_scale(unit);
  if (!s) return std::nullopt;
  switch (*s) {
    case Scale::Celsius: return v;
    // 212 gives (212 - 32) * 5 / 9 = 100; convert_from_celsius undoes it with 100 * 9 / 5 + 32 =
    // 212.
    case Scale::Fahrenheit: return (v - 32) * 5 / 9;
    case Scale::Kelvin: return v - 273.15;
  }
  return std::nullopt;
}

std::optional<double> convert_from_celsius(std::string_view unit, double c) noexcept {
  auto s = temperature_scale(unit);
  if (!s) return std::nullopt;
  switch (*s) {
    case Scale::Celsius: return c;
    case Scale::Fahrenheit: return c * 9 / 5 + 32;
    case Scale::Kelvin: return c + 273.15;
  }
  return std::nullopt;
}

CellValue fn_convert(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto number = arg_number(args, ctx, 0);
  if (!number) return CellValue::error(number.error());
  auto from = value_to_text(eval_expr(args[1], ctx));
  auto to = value_to_text(eval_expr(args[2], ctx));
  // Both unit arguments are already evaluated here; when both fail, the source unit's error is the
  // one returned.
  if (!from) return CellValue::error(from.error());
  if (!to) return CellValue::error(to.error());
  auto fu = parse_convert_unit(*from);
  auto tu = parse_convert_unit(*to);
  // Unknown names and mixed categories, such as "m" to "g", both end as #N/A.
  if (!fu || !tu || fu->category != tu->category) return CellValue::error(CellErrorKind::NA);
  double result = 0;
  if (fu->category == UnitCategory::Temperature) {
    // Only whole-table names reach here: temperatures take no prefix.
    result = *convert_from_celsius(*to, *convert_to_celsius(*from, *number));
  } else {
    // 1 "mi" to "km" is 1 * 1609.344 / 1000 = 1.609344.
    result = *number * fu->factor / tu->factor;
  }
  if (!std::isfinite(result)) return CellValue::error(CellErrorKind::Num);
  return CellValue::number(result);
}

}  // namespace vantreo::calc
