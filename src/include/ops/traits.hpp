#pragma once
// What each kind of edit operation does beyond its own record: whether it
// moves cells or reshapes a sheet, whether a collaborative workbook takes it,
// which caches it reaches. One row per kind, in EditKind order.
#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "ops/edit_op.hpp"

namespace vantreo::ops {

// What an edit leaves stale in the display cache of the active sheet.
enum class DisplayEffect : std::uint8_t {
  None,       // nothing the cache holds
  OwnSheet,   // the cache, when the edit is on the active sheet
  Workbook,   // the cache, whatever sheet is active (the sheet list changed)
  Cells,      // the written cells only (the cache follows them)
};

struct EditTraits {
  // Moves cells, reshapes a sheet or the sheet list: no incremental
  // recalculation from written cells, and staged proposals go stale.
  bool structural = false;
  // Changes the row, column or sheet layout the saved package is patched by.
  bool restructures = false;
  // Taken by a collaborative workbook (the rest change its frozen structure).
  bool collaborative = false;
  // Interns cell formats into the stylesheet.
  bool interns_styles = false;
  // Targets one sheet by index.
  bool on_sheet = false;
  DisplayEffect display = DisplayEffect::OwnSheet;
};

namespace detail {

inline constexpr std::size_t kEditKinds = std::variant_size_v<EditOp::Node>;

constexpr std::array<EditTraits, kEditKinds> make_edit_traits() {
  using K = EditKind;
  std::array<EditTraits, kEditKinds> t{};
  auto row = [&](K k) -> EditTraits& { return t[static_cast<std::size_t>(k)]; };
  for (auto k : {K::SetCell, K::InsertRows, K::DeleteRows, K::InsertColumns, K::DeleteColumns, K::SetColumnWidth,
                 K::SetRowHeight, K::SetFreezePane, K::SetHyperlinks, K::SetColumnStyles, K::SetCharts,
                 K::MoveChartFrame, K::AddMerge, K::RemoveMerge, K::PatchStyle, K::SetNumberFormat, K::RestoreFormats})
    row(k).on_sheet = true;
  for (auto k : {K::InsertRows, K::DeleteRows, K::InsertColumns, K::DeleteColumns, K::SetHyperlinks,
                 K::SetColumnStyles, K::SetCharts, K::InsertSheet, K::RemoveSheet, K::RenameSheet,
                 K::RestoreSheetName})
    row(k).structural = true;
  for (auto k : {K::InsertRows, K::DeleteRows, K::InsertColumns, K::DeleteColumns, K::InsertSheet, K::RemoveSheet})
    row(k).restructures = true;
  for (auto k : {K::SetCell, K::SetColumnWidth, K::SetRowHeight, K::MoveChartFrame, K::PatchStyle,
                 K::SetNumberFormat, K::RestoreFormats})
    row(k).collaborative = true;
  for (auto k : {K::PatchStyle, K::SetNumberFormat, K::RestoreFormats}) row(k).interns_styles = true;
  for (auto k : {K::SetCharts, K::MoveChartFrame, K::SetDefinedNames}) row(k).display = DisplayEffect::None;
  for (auto k : {K::InsertSheet, K::RemoveSheet, K::RenameSheet, K::RestoreSheetName})
    row(k).display = DisplayEffect::Workbook;
  row(K::SetCell).display = DisplayEffect::Cells;
  return t;
}

inline constexpr auto kEditTraits = make_edit_traits();

}  // namespace detail

constexpr const EditTraits& traits(EditKind kind) noexcept { return detail::kEditTraits[static_cast<std::size_t>(kind)]; }
inline const EditTraits& traits(const EditOp& op) noexcept { return traits(op.kind()); }

inline bool is_structural(const EditOp& op) noexcept { return traits(op).structural; }

// The sheet an edit targets by index; none for workbook-level edits.
inline std::optional<std::uint32_t> target_sheet(const EditOp& op) {
  if (!traits(op).on_sheet) return std::nullopt;
  if (auto* o = op.get_if<EditOp::SetCell>()) return o->address.sheet.index;
  return std::visit([](const auto& x) -> std::optional<std::uint32_t> {
    if constexpr (requires { x.sheet; }) return static_cast<std::uint32_t>(x.sheet);
    else return std::nullopt;
  }, op.node);
}

}  // namespace vantreo::ops
