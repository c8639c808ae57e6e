#include "session/written_rows.hpp"

#include <algorithm>

namespace vantreo::session {

namespace {

// A range over more rows than this marks its sheet whole: comparing every
// cell is then no dearer than listing the rows.
constexpr std::uint32_t kMaxNotedRangeRows = 65536;

}  // namespace

// The row set is capped like a range: past the cap the sheet counts whole.
void WrittenRows::note_row(SheetRows& s, std::uint32_t row) {
  if (s.whole) return;
  s.rows.insert(row);
  if (s.rows.size() > kMaxNotedRangeRows) {
    s.whole = true;
    s.rows.clear();
  }
}

WrittenRows::SheetRows& WrittenRows::sheet(std::uint32_t index) {
  if (index >= sheets_.size()) sheets_.resize(std::size_t(index) + 1);
  return sheets_[index];
}

void WrittenRows::note_range(std::uint32_t index, const model::CellRange& range) {
  const model::CellRange r = range.normalized();
  SheetRows& s = sheet(index);
  if (s.whole) return;
  if (r.end.row - r.start.row >= kMaxNotedRangeRows) {
    s.whole = true;
    s.rows.clear();
    return;
  }
  for (std::uint32_t row = r.start.row; row <= r.end.row && !s.whole; ++row) note_row(s, row);
}

void WrittenRows::note_ops(const ops::OpList& ops) {
  using E = ops::EditOp;
  for (const auto& op : ops) {
    if (everything_) return;
    if (const auto* o = op.get_if<E::SetCell>()) {
      note_row(sheet(o->address.sheet.index), o->address.cell.row);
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

void WrittenRows::note_cells(std::span<const model::CellAddress> cells) {
  for (const auto& a : cells) {
    note_row(sheet(a.sheet.index), a.cell.row);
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
