#pragma once
// Parts of the source package that point at sheet cells and that no edit
// rewrites (pivot caches, pivot tables, charts whose references are not
// read): an edit that would move the cells they point at, or remove or
// rename their sheet, is refused before it runs.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "opc/inventory.hpp"
#include "ops/edit_op.hpp"

namespace vantreo::ops {

struct PartGuardFault {
  enum class Kind : std::uint8_t { SheetOutOfRange, UnrewritablePart };
  Kind kind = Kind::UnrewritablePart;
  std::uint64_t sheet = 0;  // SheetOutOfRange
  std::string_view part;    // UnrewritablePart: a name held by the inventory
};

// `sheet_names` are the workbook's sheet names as they stand before `op`.
std::expected<void, PartGuardFault> check_part_references(const opc::PackageInventory& inventory,
                                                          std::span<const std::string> sheet_names, const EditOp& op);

}  // namespace vantreo::ops
