#pragma once
#include <cstdint>

namespace vantreo::model {

// The workbook's date base for display; the date functions always count in 1900.
enum class DateSystem : std::uint8_t { V1900 = 0, V1904 = 1 };

}  // namespace vantreo::model
