#pragma once
// Units of CONVERT: a fixed vocabulary in five categories, decimal
// prefixes for all but temperatures.
#include <cstdint>
#include <optional>
#include <string_view>

namespace vantreo::calc {

enum class UnitCategory : std::uint8_t { Length = 0, Mass = 1, Time = 2, Volume = 3, Temperature = 4 };

struct ConvertUnit {
  UnitCategory category = UnitCategory::Length;
  double factor = 1;  // base units (metre, gram, second, litre) per unit
};

// The unit table alone (case-sensitive).
std::optional<ConvertUnit> lookup_convert_unit(std::string_view text) noexcept;
// The table, then a prefix letter before a non-temperature unit.
std::optional<ConvertUnit> parse_convert_unit(std::string_view text) noexcept;
std::optional<double> convert_to_celsius(std::string_view unit, double value) noexcept;
std::optional<double> convert_from_celsius(std::string_view unit, double celsius) noexcept;

}  // namespace vantreo::calc
