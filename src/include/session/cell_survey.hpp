#pragma once
// What the fast open road needs to know of the read cells, gathered one cell
// at a time so that the open's validation walk serves it too: whether every
// cell comes back from the document as it is (its style index aside), none
// the document would leave out or refuse, and the style indexes the cells
// use, in order of first use.
#include <cmath>
#include <cstdint>
#include <vector>

#include "model/cell_map.hpp"
#include "model/error.hpp"

namespace vantreo::session {

class ReadCellSurvey {
 public:
  explicit ReadCellSurvey(std::size_t xf_count) : used_(xf_count) {}

  // Cells must be seen in sheet order, each sheet's in its stored order.
  void see(const model::CellEntry& e) {
    if (!come_back_) return;
    if (refused(e)) {
      come_back_ = false;
      return;
    }
    if (!e.cell.style) return;
    const std::uint32_t style = *e.cell.style;
    // The skeleton learns only the styles that exist; the general road refuses the rest.
    if (style >= used_.size()) {
      come_back_ = false;
      return;
    }
    note_style(style);
  }
  // `see` for a cell the validation already found on the grid, with a finite
  // number and a style index inside the style table (when it has one).
  void see_valid(const model::CellEntry& e) {
    if (!come_back_) return;
    const model::Cell& c = e.cell;
    const model::ValueKind kind = c.value.kind();
    if (kind == model::ValueKind::Error || (kind == model::ValueKind::Empty && !c.has_formula()) ||
        (c.style && *c.style >= used_.size())) [[unlikely]] {
      see(e);
      return;
    }
    if (c.style) note_style(*c.style);
  }
  // For a walk that skipped cells: the survey can no longer vouch for them.
  void give_up() noexcept { come_back_ = false; }

  bool come_back() const noexcept { return come_back_; }
  std::vector<std::uint32_t> take_styles() { return std::move(styles_); }

 private:
  void note_style(std::uint32_t style) {
    if (!used_[style]) {
      used_[style] = 1;
      styles_.push_back(style);
    }
  }
  static bool refused(const model::CellEntry& e) {
    const model::CellValue& v = e.cell.value;
    if (e.row() >= model::kMaxRows || e.col() >= model::kMaxColumns || e.cell.is_empty()) return true;
    switch (v.kind()) {
      case model::ValueKind::Number: return !std::isfinite(v.as_number());
      case model::ValueKind::Error: return model::error_from_text(model::error_text(v.as_error())) != v.as_error();
      default: return false;
    }
  }

  bool come_back_ = true;
  std::vector<std::uint8_t> used_;
  std::vector<std::uint32_t> styles_;
};

}  // namespace vantreo::session
