#pragma once
#include <cstdint>

namespace vantreo::model {

// The workbook's date base: serials of cells and of the date functions count from it.
enum class DateSystem : std::uint8_t { V1900 = 0, V1904 = 1 };

}  // namespace vantreo::model
