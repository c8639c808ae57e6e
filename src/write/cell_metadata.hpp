#pragma once
// The dynamic-array mark a save writes: the cell metadata (cm) a dynamic
// array's anchor carries and, where the package has no such entry, the
// metadata part that defines it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/workbook.hpp"
#include "opc/error.hpp"
#include "read/package_reader.hpp"
#include "write/relationships.hpp"

namespace vantreo::write {

inline constexpr std::string_view kSheetMetadataContentType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheetMetadata+xml";

struct DynamicArrayMark {
  std::uint32_t cm = 1;
  // The metadata part to write (the package's own with the entry added, or
  // a new one) and, for a new one, its place and workbook relationship.
  std::optional<std::string> part_bytes;
  std::string part_path;
  std::optional<PartSlot> new_slot;
};

// A metadata part holding the dynamic-array entry alone, as Excel writes it: cm 1.
std::string new_dynamic_array_metadata(std::string_view main_ns);

// Whether the model holds an array formula that is not a legacy one.
bool holds_dynamic_arrays(const model::WorkbookModel& model) noexcept;

// The mark of this save: none when the model holds no dynamic array, the
// package's own entry when it has one, else an entry added to its metadata
// part, or a new part (its name and relationship id taken from `state`).
opc::SpreadsheetResult<std::optional<DynamicArrayMark>> plan_dynamic_array_mark(const model::WorkbookModel& model,
                                                                              const read::SourcePackage& source,
                                                                              std::string_view main_ns,
                                                                              SheetPlanState& state);

}  // namespace vantreo::write
