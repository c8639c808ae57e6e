/*
 * Keeps per-sheet bookkeeping in step with structural edits: sheet names, the runs that tie
 * current rows and columns to source ones, and the positions of authored strings. A batch enters
 * through track_structure_ops, which replays it twice: once over a copy of the names to look for
 * affected references, then over the book's parallel per-sheet vectors. Row and column edits are
 * first reduced to one AxisEdit form, so both axes share the same shifting code. display_extent
 * stands apart from this and works out how much of the grid to show.
 */
#include "session/bookkeeping.hpp"

#include <algorithm>
#include <limits>

namespace vantreo::session {

using ops::EditOp;

// Each index refers to the list as earlier ops left it, so ops must be applied in order. An insert
// index past the end appends; a removal or rename out of range does nothing.
void apply_op_to_sheet_names(std::vector<std::string>& names, const EditOp& op) {
  if (auto* o = op.get_if<EditOp::InsertSheet>()) {
    if (o->index >= names.size()) names.push_back(o->name);
    else names.insert(names.begin() + static_cast<std::ptrdiff_t>(o->index), o->name);
  } else if (auto* o = op.get_if<EditOp::RemoveSheet>()) {
    if (o->index < names.size()) names.erase(names.begin() + static_cast<std::ptrdiff_t>(o->index));
  } else if (auto* o = op.get_if<EditOp::RenameSheet>()) {
    if (o->sheet < names.size()) names[o->sheet] = o->name;
  } else if (auto* o = op.get_if<EditOp::RestoreSheetName>()) {
    if (o->sheet < names.size()) names[o->sheet] = o->name;
  }
}

namespace {

// Clips a piece to the axis, then extends the previous run if the piece continues it in both
// source and current positions. With extent 100, a piece of 5 at 98 keeps 2. Merging lets an
// insert followed by a delete of the same band end as one run again.
void push_piece(std::vector<read::IndexRun>& out, std::uint32_t source, std::uint64_t current, std::uint64_t length,
                std::uint32_t extent) {
  if (length == 0 || current >= extent) return;
  if (current + length > extent) length = extent - current;
  if (!out.empty()) {
    auto& p = out.back();
    if (std::uint64_t(p.source_start) + p.length == source && std::uint64_t(p.current_start) + p.length == current) {
      p.length += static_cast<std::uint32_t>(length);
      return;
    }
  }
  out.push_back({source, static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(current)});
}

struct AxisEdit {
  bool rows = true;
  bool insert = true;
  std::uint32_t sheet = 0;
  std::uint32_t at = 0;
  std::uint32_t count = 0;
};

std::optional<AxisEdit> axis_edit(const EditOp& op) {
  if (auto* o = op.get_if<EditOp::InsertRows>()) return AxisEdit{true, true, o->sheet, o->at, o->count};
  if (auto* o = op.get_if<EditOp::DeleteRows>()) return AxisEdit{true, false, o->sheet, o->at, o->count};
  if (auto* o = op.get_if<EditOp::InsertColumns>()) return AxisEdit{false, true, o->sheet, o->at, o->count};
  if (auto* o = op.get_if<EditOp::DeleteColumns>()) return AxisEdit{false, false, o->sheet, o->at, o->count};
  return std::nullopt;
}

// Builds a second map because a shifted key could land on an entry that has not moved yet.
// Deleting 3 rows at 5 drops an entry in row 6 and moves one in row 9 to row 6.
void rekey_authored(read::SharedStringCells& map, const AxisEdit& e) {
  const std::uint64_t last = e.rows ? model::kLastRow : model::kLastColumn;
  read::SharedStringCells out;
  for (const auto& [pos, idx] : map) {
    std::uint64_t v = e.rows ? pos.row : pos.col;
    if (v >= e.at) {
      if (e.insert) {
        v += e.count;
        // Entries pushed off the sheet are dropped for good; a later delete does not bring them
        // back.
        if (v > last) continue;
      } else {
        if (v < std::uint64_t(e.at) + e.count) continue;
        v -= e.count;
      }
    }
    model::CellPos np = pos;
    (e.rows ? np.row : np.col) = static_cast<std::uint32_t>(v);
    out.insert_or_assign(np, idx);
  }
  map = std::move(out);
}

}  // namespace

// Inserted positions are covered by no run, which marks them as having no source. For a run of 10
// from source 0 at current 0, inserting 3 at 4 gives source 0 to 3 at 0 and source 4 to 9 at 7.
std::vector<read::IndexRun> remap_runs_insert(const std::vector<read::IndexRun>& runs, std::uint32_t at,
                                               std::uint32_t count, std::uint32_t extent) {
  std::vector<read::IndexRun> out;
  for (const auto& r : runs) {
    std::uint64_t start = r.current_start, end = start + r.length;
    if (end <= at) {
      push_piece(out, r.source_start, start, r.length, extent);
    } else if (start >= at) {
      push_piece(out, r.source_start, start + count, r.length, extent);
    } else {
      std::uint64_t first = at - start;
      push_piece(out, r.source_start, start, first, extent);
      push_piece(out, static_cast<std::uint32_t>(r.source_start + first), std::uint64_t(at) + count, r.length - first,
                 extent);
    }
  }
  return out;
}

// Keeps what lies outside the deleted band and closes the gap. For a run of 10 from source 0 at
// current 0, deleting 3 at 4 leaves source 0 to 3 at 0 and source 7 to 9 at 4.
std::vector<read::IndexRun> remap_runs_delete(const std::vector<read::IndexRun>& runs, std::uint32_t at,
                                               std::uint32_t count, std::uint32_t extent) {
  std::vector<read::IndexRun> out;
  const std::uint64_t band_end = std::uint64_t(at) + count;
  for (const auto& r : runs) {
    std::uint64_t start = r.current_start, end = start + r.length;
    if (end <= at) {
      push_piece(out, r.source_start, start, r.length, extent);
    } else if (start >= band_end) {
      push_piece(out, r.source_start, start - count, r.length, extent);
    } else {
      if (start < at) push_piece(out, r.source_start, start, at - start, extent);
      if (end > band_end) {
        // Counted from the run's own start, so it holds whether the run begins before the band or
        // inside it.
        std::uint64_t skip = band_end - start;
        push_piece(out, static_cast<std::uint32_t>(r.source_start + skip), at, end - band_end, extent);
      }
    }
  }
  return out;
}

// Returns true if a row or column edit names a sheet outside the list, or if the inventory finds a
// reference from the edited position on. Without an inventory the result is false, but the book is
// updated all the same.
bool track_structure_ops(SheetBookkeeping& book, const opc::PackageInventory* inventory,
                         const std::vector<std::string>& names_before, const std::vector<EditOp>& ops) {
  bool changed = false;
  std::vector<std::string> names = names_before;
  for (const auto& op : ops) {
    if (inventory) {
      if (auto e = axis_edit(op)) {
        if (e->sheet >= names.size()) {
          changed = true;
        } else if (e->rows ? opc::find_part_reference_from_row(*inventory, names[e->sheet], e->at).has_value()
                           : opc::find_part_reference_from_col(*inventory, names[e->sheet], e->at).has_value()) {
          changed = true;
        }
      }
    }
    // Runs after the check, so each op is looked up under the names in force just before it.
    apply_op_to_sheet_names(names, op);
  }
  for (const auto& op : ops) {
    if (auto* o = op.get_if<EditOp::InsertSheet>()) {
      // Clamped to each vector's own size, so an index past the end appends, matching the name
      // list.
      auto at = [&](auto& v) { return v.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(o->index, v.size())); };
      book.origins.insert(at(book.origins), std::nullopt);
      book.authored_strings.insert(at(book.authored_strings), read::SharedStringCells{});
      book.structure.insert(at(book.structure), std::nullopt);
      book.inserted.insert(at(book.inserted), std::uint8_t{1});
    } else if (auto* o = op.get_if<EditOp::RemoveSheet>()) {
      auto drop = [&](auto& v) {
        if (o->index < v.size()) v.erase(v.begin() + static_cast<std::ptrdiff_t>(o->index));
      };
      drop(book.origins);
      drop(book.authored_strings);
      drop(book.structure);
      drop(book.inserted);
    } else if (auto e = axis_edit(op)) {
      if (e->sheet >= book.authored_strings.size()) continue;
      rekey_authored(book.authored_strings[e->sheet], *e);
      // Sheets without a source map, such as those inserted above, have no runs to shift.
      if (e->sheet < book.structure.size() && book.structure[e->sheet]) {
        auto& map = *book.structure[e->sheet];
        auto& runs = e->rows ? map.rows : map.cols;
        std::uint32_t extent = e->rows ? model::kMaxRows : model::kMaxColumns;
        runs = e->insert ? remap_runs_insert(runs, e->at, e->count, extent)
                         : remap_runs_delete(runs, e->at, e->count, extent);
      }
    }
  }
  return changed;
}

namespace {

// Widens before adding and caps at the 32-bit maximum, so a huge index plus 2 cannot wrap round to
// a tiny extent.
std::uint64_t sat_add(std::uint32_t a, std::uint32_t b) {
  std::uint64_t s = std::uint64_t(a) + b;
  return std::min<std::uint64_t>(s, std::numeric_limits<std::uint32_t>::max());
}

}  // namespace

DisplayExtent display_extent(const std::optional<model::CellRange>& used, const std::optional<DisplayRect>& rect,
                             const render::GridGeometry& grid) {
  std::uint64_t rows = 50, cols = 26;
  if (used) {
    rows = std::min<std::uint64_t>(sat_add(used->end.row, 2), model::kMaxRows);
    cols = std::min<std::uint64_t>(sat_add(used->end.col, 2), model::kMaxColumns);
  }
  DisplayExtent out;
  if (rect) {
    // The rectangle can only enlarge the extent, up to the sheet limit. With nothing used and a
    // rectangle over rows 80 to 90, the candidates are 50, 81 and 92, so 92 rows are shown.
    rows = std::min<std::uint64_t>(std::max({rows, sat_add(rect->start_row, 1), sat_add(rect->end_row, 2)}),
                                   model::kMaxRows);
    cols = std::min<std::uint64_t>(std::max({cols, sat_add(rect->start_col, 1), sat_add(rect->end_col, 2)}),
                                   model::kMaxColumns);
  }
  auto colpos = [&](std::uint64_t i) { return grid.column_edge(static_cast<std::uint32_t>(i)); };
  auto rowpos = [&](std::uint64_t i) { return grid.row_edge(static_cast<std::uint32_t>(i)); };
  out.width = colpos(cols);
  out.height = rowpos(rows);
  if (rect) {
    out.rect_row = rect->start_row;
    out.rect_col = rect->start_col;
    // A rectangle whose end precedes its start gets zero size instead of a negative one.
    out.rect_width = std::max(0.0f, colpos(rect->end_col) - colpos(rect->start_col));
    out.rect_height = std::max(0.0f, rowpos(rect->end_row) - rowpos(rect->start_row));
  }
  return out;
}

}  // namespace vantreo::session
