#include "session/written_rows.hpp"

#include <algorithm>

namespace vantreo::session {

namespace {

// A range over more rows than this marks its sheet whole: comparing every
// cell is then no dearer than listing the rows.
constexpr std::uint32_t kMaxNotedRangeRows = 65536;

}  // namespace

// The row set is capped like a range: past the cap the sheet counts whole.
// (A pending set keeps its own count; the cap applies again when it is taken in.)
void WrittenRows::note_row(SheetRows& s, std::uint32_t row) {
  if (s.whole) return;
  s.rows.insert(row);
  if (s.rows.size() > kMaxNotedRangeRows) {
    s.whole = true;
    s.rows.clear();
  }
}

WrittenRows::SheetRows& WrittenRows::sheet(std::vector<SheetRows>& sheets, std::uint32_t index) {
  if (index >= sheets.size()) sheets.resize(std::size_t(index) + 1);
  return sheets[index];
}

void WrittenRows::note_range(std::vector<SheetRows>& sheets, std::uint32_t index, const model::CellRange& range) {
  const model::CellRange r = range.normalized();
  SheetRows& s = sheet(sheets, index);
  if (s.whole) return;
  if (r.end.row - r.start.row >= kMaxNotedRangeRows) {
    s.whole = true;
    s.rows.clear();
    return;
  }
  for (std::uint32_t row = r.start.row; row <= r.end.row && !s.whole; ++row) note_row(s, row);
}

void WrittenRows::Pending::note_ops(const ops::OpList& ops) {
  using E = ops::EditOp;
  for (const auto& op : ops) {
    if (everything_) return;
    if (const auto* o = op.get_if<E::SetCell>()) {
      note_cell(o->address.sheet.index, o->address.cell.row);
    } else if (const auto* o = op.get_if<E::PatchStyle>()) {
      note_range(o->sheet, o->range);
    } else if (const auto* o = op.get_if<E::SetNumberFormat>()) {
      note_range(o->sheet, o->range);
    } else if (const auto* o = op.get_if<E::RestoreFormats>()) {
      note_range(o->sheet, o->range);
    } else if (!(op.is<E::SetColumnWidth>() || op.is<E::SetRowHeight>() || op.is<E::SetFreezePane>() ||
                 op.is<E::SetHyperlinks>() || op.is<E::SetCharts>() || op.is<E::MoveChartFrame>() ||
                 op.is<E::AddMerge>() || op.is<E::RemoveMerge>() || op.is<E::SetDefinedNames>())) {
      everything_ = true;
    }
  }
}

void WrittenRows::Pending::note_range(std::uint32_t sheet, const model::CellRange& range) {
  if (!everything_) WrittenRows::note_range(sheets_, sheet, range);
}

void WrittenRows::Pending::note_cells(std::span<const model::CellAddress> cells) {
  for (const auto& a : cells) note_cell(a.sheet.index, a.cell.row);
}

void WrittenRows::Pending::note_cell(std::uint32_t index, std::uint32_t row) {
  if (known_) {
    // Edits come back to the same rows: those need no room.
    if (known_->everything_) return;
    if (index < known_->sheets_.size() && (known_->sheets_[index].whole || known_->sheets_[index].rows.contains(row))) return;
  }
  note_row(sheet(sheets_, index), row);
}

void WrittenRows::reserve(const Pending& p) {
  if (sheets_.capacity() < p.sheets_.size()) sheets_.reserve(p.sheets_.size());
}

void WrittenRows::take(Pending&& p) noexcept {
  if (p.everything_) everything_ = true;
  if (everything_) return;
  // Room was made: growing to the pending sheets moves nothing that can fail.
  if (sheets_.size() < p.sheets_.size()) sheets_.resize(p.sheets_.size());
  for (std::size_t i = 0; i < p.sheets_.size(); ++i) {
    SheetRows& from = p.sheets_[i];
    SheetRows& to = sheets_[i];
    if (to.whole) continue;
    if (from.whole) {
      to.whole = true;
      to.rows.clear();
      continue;
    }
    // Splices the nodes over: no allocation.
    to.rows.merge(from.rows);
    if (to.rows.size() > kMaxNotedRangeRows) {
      to.whole = true;
      to.rows.clear();
    }
  }
}

std::vector<std::optional<std::vector<std::uint32_t>>> WrittenRows::for_save(std::size_t sheet_count) const {
  std::vector<std::optional<std::vector<std::uint32_t>>> out(sheet_count);
  if (everything_) return out;
  for (std::size_t i = 0; i < sheet_count; ++i) {
    if (i >= sheets_.size()) {
      out[i].emplace();
    } else if (!sheets_[i].whole) {
      out[i].emplace(sheets_[i].rows.begin(), sheets_[i].rows.end());
    }
  }
  return out;
}

}  // namespace vantreo::session
