/*
 * Decides whether an edit may go ahead, given what the parts in a package inventory refer to. Row
 * and column edits look for a part reference from the edited line on, while removing or renaming a
 * sheet looks for a part that names the sheet at all; other edits pass. The answer is an empty
 * success or a fault that carries either the bad sheet index or the blocking part.
 */
#include "ops/part_guard.hpp"

#include <optional>

#include "base/unicode.hpp"

namespace vantreo::ops {

namespace {

using Guard = std::expected<void, PartGuardFault>;

Guard out_of_range(std::uint64_t sheet) {
  return std::unexpected(PartGuardFault{PartGuardFault::Kind::SheetOutOfRange, sheet, {}});
}

// No part means nothing blocks the edit. In the fault, sheet is just filled with 0 and only the
// part carries information.
Guard blocked_by(std::optional<std::string_view> part) {
  if (!part) return {};
  return std::unexpected(PartGuardFault{PartGuardFault::Kind::UnrewritablePart, 0, *part});
}

// The first entry that names the sheet or whose references are unknown.
std::optional<std::string_view> part_naming_sheet(const opc::PackageInventory& inventory, std::string_view sheet) {
  for (const auto& entry : inventory) {
    // An entry whose references are unknown counts as a hit, because it cannot be ruled out that
    // it names the sheet.
    bool hit = !entry.references.has_value();
    if (!hit) {
      for (const auto& r : *entry.references) {
        // Case is ignored for ASCII letters, so "DATA" matches "Data".
        if (base::ascii_iequals(r.sheet_name, sheet)) {
          hit = true;
          break;
        }
      }
    }
    if (hit) return entry.part.empty() ? std::nullopt : std::optional<std::string_view>(entry.part);
  }
  return std::nullopt;
}

template <class Shift>
Guard check_shift(const opc::PackageInventory& inventory, std::span<const std::string> names, const Shift& op,
                  bool rows) {
  // The bounds check has to come before names is indexed on the next line.
  if (op.sheet >= names.size()) return out_of_range(op.sheet);
  const auto& name = names[op.sheet];
  return blocked_by(rows ? opc::find_part_reference_from_row(inventory, name, op.at)
                         : opc::find_part_reference_from_col(inventory, name, op.at));
}

}  // namespace

Guard check_part_references(const opc::PackageInventory& inventory, std::span<const std::string> names,
                            const EditOp& op) {
  if (auto* o = op.get_if<EditOp::InsertRows>()) return check_shift(inventory, names, *o, true);
  if (auto* o = op.get_if<EditOp::DeleteRows>()) return check_shift(inventory, names, *o, true);
  if (auto* o = op.get_if<EditOp::InsertColumns>()) return check_shift(inventory, names, *o, false);
  if (auto* o = op.get_if<EditOp::DeleteColumns>()) return check_shift(inventory, names, *o, false);
  std::uint64_t sheet = 0;
  if (auto* o = op.get_if<EditOp::RemoveSheet>()) {
    sheet = o->index;
  } else if (auto* o = op.get_if<EditOp::RenameSheet>()) {
    sheet = o->sheet;
  } else {
    return {};
  }
  if (sheet >= names.size()) return out_of_range(sheet);
  // A rename to the identical name changes nothing, so no part can block it. The comparison is
  // exact: going from "data" to "Data" still has the parts checked.
  if (auto* o = op.get_if<EditOp::RenameSheet>(); o && o->name == names[sheet]) return {};
  return blocked_by(part_naming_sheet(inventory, names[sheet]));
}

}  // namespace vantreo::ops
