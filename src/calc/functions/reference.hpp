#pragma once
// Rectangle arithmetic of OFFSET and the R1C1 parts of ADDRESS.
#include <cstdint>
#include <optional>
#include <string>

#include "model/address.hpp"

namespace vantreo::calc {

// The block `base` moved by rows and cols and resized to height and width
// (missing: the base's own size); a negative size reaches up or left from
// the moved corner. Nothing when a size is 0, the block leaves the sheet
// or the arithmetic overflows. Both absolute markers are false.
std::optional<model::CellRange> offset_range(const model::CellRange& base, std::int64_t rows, std::int64_t cols,
                                             std::optional<std::int64_t> height, std::optional<std::int64_t> width);

// "R5", "R[5]", "R" (relative 0) and the same with "C".
std::string format_r1c1_part(char letter, std::int64_t number, bool absolute);

}  // namespace vantreo::calc
