// The dispatcher and the bodies of the cell, dimension, merge, chart, sheet
// and structural kinds.
#include <algorithm>
#include <limits>

#include "ops/remap.hpp"
#include "ops/style.hpp"

namespace vantreo::ops {

using model::CellRange;
using model::Sheet;

namespace {

constexpr std::size_t kMaxFormulaBytes = 32768;

model::CellAddress plain_address(std::uint32_t sheet, std::uint32_t row, std::uint32_t col) {
  return model::CellAddress{model::SheetId{sheet}, model::cell_ref(row, col)};
}

bool overlaps(const CellRange& a, const CellRange& b) {
  return a.start.row <= b.end.row && b.start.row <= a.end.row && a.start.col <= b.end.col &&
         b.start.col <= a.end.col;
}

template <class T>
OpList one(T v) {
  OpList l;
  l.emplace_back(std::move(v));
  return l;
}

// ---- simple kinds ---------------------------------------------------------------

OpList set_cell(model::WorkbookModel& m, const EditOp::SetCell& op) {
  Sheet& s = m.sheets[op.address.sheet.index];
  const auto [row, col] = std::pair{op.address.cell.row, op.address.cell.col};
  const model::Cell* old = s.cell(row, col);
  model::Cell prev = old ? *old : model::Cell{};
  EditOp::SetCell inv{op.address, prev, op.how, std::nullopt};
  if (op.how == CellWrite::Restyle) {
    model::Cell next = std::move(prev);
    next.style = op.cell.style;
    s.set_cell(row, col, std::move(next));
    return one(std::move(inv));
  }
  if (op.how == CellWrite::Exact) {
    const model::CellPos pos{row, col};
    if (const model::ArrayRange* r = s.array_formulas.get(pos)) inv.array = *r;
    if (op.array) s.array_formulas.insert_or_assign(pos, *op.array);
    else s.array_formulas.erase(pos);
  }
  s.set_cell(row, col, op.cell);
  return one(std::move(inv));
}

std::optional<double> swap_size(model::SizeMap& map, std::uint32_t key, std::optional<double> v) {
  std::optional<double> prev;
  if (const double* p = map.get(key)) prev = *p;
  if (v) map.insert_or_assign(key, *v);
  else map.erase(key);
  return prev;
}

OpList add_merge(Sheet& s, std::uint32_t sheet, const CellRange& range) {
  std::vector<CellRange> hit;
  for (const auto& m : s.merges)
    if (overlaps(m, range)) hit.push_back(m);
  if (hit.size() == 1 && hit[0] == range) return {};
  std::erase_if(s.merges, [&](const CellRange& m) { return overlaps(m, range); });
  s.merges.push_back(range);
  OpList inv = one(EditOp::RemoveMerge{sheet, range});
  for (auto& m : hit) inv.emplace_back(EditOp::AddMerge{sheet, m});
  return inv;
}

OpList remove_merge(Sheet& s, std::uint32_t sheet, const CellRange& range) {
  auto it = std::find(s.merges.begin(), s.merges.end(), range);
  if (it == s.merges.end()) return {};
  s.merges.erase(it);
  return one(EditOp::AddMerge{sheet, range});
}

std::string frame_name(const model::ChartFrame& f) { return f.drawing + "#" + std::to_string(f.anchor_index); }

OpResult move_chart_frame(Sheet& s, const EditOp::MoveChartFrame& op) {
  for (auto& f : s.charts) {
    if (frame_name(f) != op.frame) continue;
    if (!f.matches_anchor(op.part, op.expected))
      return std::unexpected(OpError::with_text(OpError::Kind::ChartFrameShifted, op.frame));
    f.anchor = op.anchor;
    return one(EditOp::MoveChartFrame{op.sheet, op.frame, op.part, op.anchor, op.expected});
  }
  return std::unexpected(OpError::with_text(OpError::Kind::ChartNotFound, op.frame));
}

// ---- sheet kinds ------------------------------------------------------------------

OpList insert_sheet(model::WorkbookModel& m, const EditOp::InsertSheet& op) {
  const std::size_t p = std::min<std::uint64_t>(op.index, m.sheets.size());
  m.sheets.insert(m.sheets.begin() + static_cast<std::ptrdiff_t>(p), Sheet(op.name));
  for (auto& dn : m.defined_names)
    if (dn.local_sheet && *dn.local_sheet >= p) ++*dn.local_sheet;
  // Tables name their sheet by position; they must keep pointing at it.
  for (auto& t : m.tables)
    if (t.sheet >= p) ++t.sheet;
  return one(EditOp::RemoveSheet{p});
}

OpList remove_sheet(model::WorkbookModel& m, std::size_t index) {
  std::vector<std::string> old_names;
  old_names.reserve(m.sheets.size());
  for (const auto& s : m.sheets) old_names.push_back(s.name);
  Sheet removed = std::move(m.sheets[index]);
  m.sheets.erase(m.sheets.begin() + static_cast<std::ptrdiff_t>(index));
  const std::uint32_t idx = static_cast<std::uint32_t>(index);

  std::vector<model::DefinedName> names_before = m.defined_names;
  std::erase_if(m.defined_names, [&](const model::DefinedName& d) { return d.local_sheet && *d.local_sheet == idx; });
  for (auto& dn : m.defined_names)
    if (dn.local_sheet && *dn.local_sheet > idx) --*dn.local_sheet;
  for (auto& t : m.tables)
    if (t.sheet > idx) --t.sheet;
  const bool names_changed = names_before != m.defined_names;

  OpList chart_records;
  std::vector<std::pair<std::uint32_t, std::vector<model::ChartFrame>>> staged;
  for (std::uint32_t i = 0; i < m.sheets.size(); ++i) {
    Sheet& s = m.sheets[i];
    if (s.charts.empty()) continue;
    auto copy = s.charts;
    for (auto& f : copy)
      for (auto& r : f.refs)
        if (auto t = remove_sheet_in_chart_ref(r.formula, old_names, removed.name)) r.formula = std::move(*t);
    if (copy == s.charts) continue;
    chart_records.emplace_back(EditOp::SetCharts{i >= idx ? i + 1 : i, s.charts});
    staged.emplace_back(i, std::move(copy));
  }
  for (auto& [i, list] : staged) m.sheets[i].charts = std::move(list);

  OpList inv;
  inv.emplace_back(EditOp::InsertSheet{index, removed.name});
  for (const auto& e : removed.cells) inv.emplace_back(EditOp::SetCell{plain_address(idx, e.row(), e.col()), e.cell});
  for (const auto& r : removed.merges) inv.emplace_back(EditOp::AddMerge{idx, r});
  for (const auto& [c, w] : removed.column_widths) inv.emplace_back(EditOp::SetColumnWidth{idx, c, w});
  for (const auto& [r, h] : removed.row_heights) inv.emplace_back(EditOp::SetRowHeight{idx, r, h});
  if (removed.freeze_pane) inv.emplace_back(EditOp::SetFreezePane{idx, removed.freeze_pane});
  if (!removed.hyperlinks.empty()) inv.emplace_back(EditOp::SetHyperlinks{idx, std::move(removed.hyperlinks)});
  if (!removed.column_styles.empty())
    inv.emplace_back(EditOp::SetColumnStyles{idx, std::move(removed.column_styles)});
  if (!removed.charts.empty()) inv.emplace_back(EditOp::SetCharts{idx, std::move(removed.charts)});
  if (names_changed) inv.emplace_back(EditOp::SetDefinedNames{std::move(names_before)});
  for (auto& r : chart_records) inv.push_back(std::move(r));
  return inv;
}

OpResult rename_sheet(model::WorkbookModel& m, const EditOp::RenameSheet& op) {
  const std::string old_name = m.sheets[op.sheet].name;
  std::vector<CapturedCell> captured;
  std::vector<std::string> staged;
  if (old_name != op.name) {
    for (std::uint32_t si = 0; si < m.sheets.size(); ++si) {
      for (const auto& e : m.sheets[si].cells) {
        if (!e.cell.has_formula()) continue;
        RenameResult r = rename_sheet_in_formula(e.cell.formula_text(), old_name, op.name);
        if (r.text == e.cell.formula_text()) continue;
        if (r.text.size() > kMaxFormulaBytes)
          return std::unexpected(OpError::formula_not_rewritable(si, e.row(), e.col()));
        captured.push_back(CapturedCell{plain_address(si, e.row(), e.col()), e.cell});
        staged.push_back(std::move(r.text));
      }
    }
  }
  for (std::size_t i = 0; i < captured.size(); ++i) {
    const auto& a = captured[i].address;
    if (model::Cell* c = m.sheets[a.sheet.index].cells.find_mut(a.cell.row, a.cell.col))
      c->formula = model::SharedText(staged[i]);
  }
  OpList links = rename_sheet_in_hyperlinks(m.sheets, old_name, op.name);
  auto names = rename_sheet_in_defined_names(m, old_name, op.name);
  OpList charts = rename_sheet_in_charts(m.sheets, old_name, op.name);
  m.sheets[op.sheet].name = op.name;
  OpList inv = one(EditOp::RestoreSheetName{op.sheet, old_name, std::move(captured)});
  for (auto& r : links) inv.push_back(std::move(r));
  if (names) inv.push_back(std::move(*names));
  for (auto& r : charts) inv.push_back(std::move(r));
  return inv;
}

OpResult restore_sheet_name(model::WorkbookModel& m, const EditOp::RestoreSheetName& op) {
  const std::string current = m.sheets[op.sheet].name;
  std::vector<CapturedCell> before;
  before.reserve(op.cells.size());
  for (const auto& c : op.cells) {
    const auto s = c.address.sheet.index;
    if (s >= m.sheets.size()) return std::unexpected(OpError::sheet_not_found(s));
    const model::Cell* now = m.sheets[s].cell(c.address.cell.row, c.address.cell.col);
    before.push_back(CapturedCell{c.address, now ? *now : model::Cell{}});
  }
  auto names = rename_sheet_in_defined_names(m, current, op.name);
  OpList charts = rename_sheet_in_charts(m.sheets, current, op.name);
  m.sheets[op.sheet].name = op.name;
  for (const auto& c : op.cells) m.sheets[c.address.sheet.index].set_cell(c.address.cell.row, c.address.cell.col, c.cell);
  OpList inv = one(EditOp::RestoreSheetName{op.sheet, current, std::move(before)});
  if (names) inv.push_back(std::move(*names));
  for (auto& r : charts) inv.push_back(std::move(r));
  return inv;
}

// ---- row and column inserts and deletes ---------------------------------------------

struct Removed {
  model::CellRef ref;
  model::Cell cell;
};

std::vector<Removed> move_cells(Sheet& s, const StructuralEdit& e) {
  const bool rows = e.is_rows();
  // Array formulas: anchors follow the cell rule, extents keep their size.
  if (!s.array_formulas.empty()) {
    model::ArrayFormulaMap next;
    for (const auto& [pos, array] : s.array_formulas) {
      const CellRange& range = array.range;
      auto n = shift_index(rows ? pos.row : pos.col, e);
      if (!n) continue;
      model::CellPos np = pos;
      (rows ? np.row : np.col) = *n;
      const std::uint64_t h = std::uint64_t(range.end.row) - range.start.row;
      const std::uint64_t w = std::uint64_t(range.end.col) - range.start.col;
      CellRange nr{model::cell_ref(np.row, np.col),
                   model::cell_ref(static_cast<std::uint32_t>(std::min<std::uint64_t>(np.row + h, model::kLastRow)),
                                   static_cast<std::uint32_t>(std::min<std::uint64_t>(np.col + w, model::kLastColumn)))};
      next.insert_or_assign(np, model::ArrayRange{nr, array.legacy});
    }
    s.array_formulas = std::move(next);
  }
  // Stored empty cells are dropped first.
  std::vector<std::uint64_t> empties;
  for (const auto& c : s.cells)
    if (c.cell.is_empty()) empties.push_back(c.key);
  for (auto k : empties) s.cells.erase(std::uint32_t(k >> 32), std::uint32_t(k));

  std::vector<Removed> removed;
  // Row edits keep every key below the first changing row, so only the tail
  // is re-keyed; column edits touch every row and rebuild the map.
  if (rows) {
    auto it = s.cells.lower_bound(e.at, 0);
    if (it == s.cells.end() || e.count == 0) return removed;
    std::size_t tail_size = 0;
    for (auto t = it; t != s.cells.end(); ++t) ++tail_size;
    if (tail_size * 2 > s.cells.size()) {
      // Most of the sheet moves: rebuilding by appends beats erasing. The
      // cells are moved over (the formula remap has mostly unshared their
      // chunks already), sparing a copy of every cell.
      model::CellMap next;
      s.cells.for_each_mut([&](std::uint32_t row, std::uint32_t col, model::Cell& cell) {
        auto n = shift_index(row, e);
        if (!n) removed.push_back({model::cell_ref(row, col), std::move(cell)});
        else next.insert_or_assign(*n, col, std::move(cell));
      });
      s.cells = std::move(next);
      return removed;
    }
    std::vector<model::CellEntry> tail;
    tail.reserve(tail_size);
    for (auto t = it; t != s.cells.end(); ++t) tail.push_back(*t);
    for (auto r = tail.rbegin(); r != tail.rend(); ++r) s.cells.erase(r->row(), r->col());
    for (auto& c : tail) {
      auto n = shift_index(c.row(), e);
      if (!n) removed.push_back({c.ref(), std::move(c.cell)});
      else s.cells.insert_or_assign(*n, c.col(), std::move(c.cell));
    }
    return removed;
  }
  bool any = false;
  for (const auto& c : s.cells) {
    auto n = shift_index(c.col(), e);
    if (!n || *n != c.col()) { any = true; break; }
  }
  if (!any) return removed;
  model::CellMap next;
  s.cells.for_each_mut([&](std::uint32_t row, std::uint32_t col, model::Cell& cell) {
    auto n = shift_index(col, e);
    if (!n) removed.push_back({model::cell_ref(row, col), std::move(cell)});
    else next.insert_or_assign(row, *n, std::move(cell));
  });
  s.cells = std::move(next);
  return removed;
}

// Row heights or column widths; returns the removed entries of a delete.
std::vector<std::pair<std::uint32_t, double>> move_sizes(model::SizeMap& map, const StructuralEdit& e) {
  std::vector<std::pair<std::uint32_t, double>> removed;
  if (map.empty()) return removed;
  model::SizeMap next;
  const std::uint32_t end = e.band_end();
  for (const auto& [i, v] : map) {
    if (i < e.at) { next.insert_or_assign(i, v); continue; }
    if (e.is_insert()) {
      const std::uint64_t n = std::min<std::uint64_t>(std::uint64_t(i) + e.count, std::numeric_limits<std::uint32_t>::max());
      next.insert_or_assign(static_cast<std::uint32_t>(n), v);
    } else if (i < end) {
      removed.emplace_back(i, v);
    } else {
      next.insert_or_assign(i - e.count, v);
    }
  }
  map = std::move(next);
  return removed;
}

std::vector<CellRange> move_merges(std::vector<CellRange>& merges, const StructuralEdit& e) {
  std::vector<CellRange> dropped;
  std::vector<CellRange> kept;
  const bool rows = e.is_rows();
  const std::uint32_t end = e.band_end();
  for (const auto& m : merges) {
    std::uint32_t a = rows ? m.start.row : m.start.col;
    std::uint32_t b = rows ? m.end.row : m.end.col;
    std::uint64_t na = a, nb = b;
    if (e.is_insert()) {
      if (a >= e.at) na += e.count;
      if (b >= e.at) nb += e.count;
      if (na > e.last_index() || nb > e.last_index()) continue;  // not restored
    } else {
      const bool ia = a >= e.at && a < end, ib = b >= e.at && b < end;
      if (ia || ib) { dropped.push_back(m); continue; }
      if (a >= end) na -= e.count;
      if (b >= end) nb -= e.count;
    }
    CellRange r = m;
    (rows ? r.start.row : r.start.col) = static_cast<std::uint32_t>(std::min(na, nb));
    (rows ? r.end.row : r.end.col) = static_cast<std::uint32_t>(std::max(na, nb));
    kept.push_back(r);
  }
  merges = std::move(kept);
  return dropped;
}

void move_column_styles(std::vector<model::ColumnStyle>& runs, const StructuralEdit& e) {
  const auto sat = [](std::uint64_t v) { return std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()); };
  if (e.is_insert()) {
    for (auto& r : runs) {
      if (r.last < e.at) continue;
      r.last = static_cast<std::uint32_t>(std::min<std::uint64_t>(sat(std::uint64_t(r.last) + e.count), model::kLastColumn));
      if (r.first >= e.at)
        r.first = static_cast<std::uint32_t>(std::min<std::uint64_t>(sat(std::uint64_t(r.first) + e.count), model::kLastColumn));
    }
    return;
  }
  const std::uint32_t end = e.band_end();
  std::vector<model::ColumnStyle> out;
  for (auto r : runs) {
    if (r.first >= e.at && r.last < end) continue;
    const bool fi = r.first >= e.at && r.first < end;
    const bool li = r.last >= e.at && r.last < end;
    if (fi) r.first = e.at;
    else if (r.first >= end) r.first -= e.count;
    if (r.last >= end) r.last -= e.count;
    else if (li) r.last = e.at - 1;
    out.push_back(r);
  }
  runs = std::move(out);
}

EditOp opposite(const StructuralEdit& e) {
  using K = StructuralEdit::Kind;
  switch (e.kind) {
    case K::InsertRows: return EditOp::DeleteRows{e.sheet, e.at, e.count};
    case K::DeleteRows: return EditOp::InsertRows{e.sheet, e.at, e.count};
    case K::InsertColumns: return EditOp::DeleteColumns{e.sheet, e.at, e.count};
    case K::DeleteColumns: break;
  }
  return EditOp::InsertColumns{e.sheet, e.at, e.count};
}

OpResult structural(model::WorkbookModel& m, const EditOp& op, const StructuralEdit& e) {
  if (auto t = remap_tables(m, e, false); !t) return std::unexpected(t.error());
  auto formulas = remap_formulas(m.sheets, op);
  if (!formulas) return std::unexpected(formulas.error());
  auto names = remap_defined_names(m, op);
  if (!names) return std::unexpected(names.error());
  auto charts = remap_charts(m, op);
  if (!charts) return std::unexpected(charts.error());
  OpList links = remap_hyperlinks(m.sheets, op);

  Sheet& s = m.sheets[e.sheet];
  std::vector<model::Hyperlink> old_links = s.hyperlinks;
  const bool rows = e.is_rows();
  std::vector<model::ColumnStyle> old_styles;
  if (!rows) old_styles = s.column_styles;

  std::vector<Removed> removed = move_cells(s, e);
  auto sizes = move_sizes(rows ? s.row_heights : s.column_widths, e);
  auto dropped = move_merges(s.merges, e);
  std::vector<model::Hyperlink> kept_links;
  for (auto& h : s.hyperlinks) {
    auto o = shift_cell_range(h.range, e);
    if (o.kind == Shift::Deleted) continue;
    if (o.kind == Shift::Moved) h.range = o.value;
    kept_links.push_back(std::move(h));
  }
  s.hyperlinks = std::move(kept_links);
  if (!rows) move_column_styles(s.column_styles, e);
  (void)remap_tables(m, e, true);

  OpList head;
  head.reserve(8 + removed.size() + sizes.size() + dropped.size());
  head.push_back(opposite(e));
  if (!rows && !old_styles.empty()) head.emplace_back(EditOp::SetColumnStyles{e.sheet, std::move(old_styles)});
  for (auto& r : removed) head.emplace_back(EditOp::SetCell{plain_address(e.sheet, r.ref.row, r.ref.col), std::move(r.cell)});
  for (auto& [i, v] : sizes) {
    if (rows) head.emplace_back(EditOp::SetRowHeight{e.sheet, i, v});
    else head.emplace_back(EditOp::SetColumnWidth{e.sheet, i, v});
  }
  for (auto& r : dropped) head.emplace_back(EditOp::AddMerge{e.sheet, r});
  head.emplace_back(EditOp::SetHyperlinks{e.sheet, std::move(old_links)});
  // The formula records are the bulk: the few head records go in front of
  // them rather than copying them all into a new list.
  OpList inv = std::move(*formulas);
  inv.reserve(inv.size() + head.size() + 1 + charts->size() + links.size());
  inv.insert(inv.begin(), std::make_move_iterator(head.begin()), std::make_move_iterator(head.end()));
  if (*names) inv.push_back(std::move(**names));
  for (auto& r : *charts) inv.push_back(std::move(r));
  for (auto& r : links) inv.push_back(std::move(r));
  // Undo history keeps the list: drop room reserved for formulas that did not change.
  if (inv.capacity() > 2 * inv.size() + 64) inv.shrink_to_fit();
  return inv;
}

// The sheet a record names, for the check made before any body runs.
std::optional<std::uint32_t> checked_sheet(const EditOp& op) {
  return std::visit(
      [](const auto& o) -> std::optional<std::uint32_t> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, EditOp::SetCell>) return o.address.sheet.index;
        else if constexpr (std::is_same_v<T, EditOp::InsertSheet> || std::is_same_v<T, EditOp::RemoveSheet> ||
                           std::is_same_v<T, EditOp::SetDefinedNames> || std::is_same_v<T, EditOp::RestoreFormats>)
          return std::nullopt;
        else return o.sheet;
      },
      op.node);
}

}  // namespace

OpResult apply_operation(model::WorkbookModel& m, const EditOp& op) {
  if (auto s = checked_sheet(op); s && *s >= m.sheets.size()) return std::unexpected(OpError::sheet_not_found(*s));
  if (auto e = structural_edit(op)) return structural(m, op, *e);
  switch (op.kind()) {
    case EditKind::SetCell: return set_cell(m, op.as<EditOp::SetCell>());
    case EditKind::SetColumnWidth: {
      const auto& o = op.as<EditOp::SetColumnWidth>();
      return one(EditOp::SetColumnWidth{o.sheet, o.column, swap_size(m.sheets[o.sheet].column_widths, o.column, o.width)});
    }
    case EditKind::SetRowHeight: {
      const auto& o = op.as<EditOp::SetRowHeight>();
      return one(EditOp::SetRowHeight{o.sheet, o.row, swap_size(m.sheets[o.sheet].row_heights, o.row, o.height)});
    }
    case EditKind::SetFreezePane: {
      const auto& o = op.as<EditOp::SetFreezePane>();
      auto prev = std::exchange(m.sheets[o.sheet].freeze_pane, o.pane);
      return one(EditOp::SetFreezePane{o.sheet, std::move(prev)});
    }
    case EditKind::SetHyperlinks: {
      const auto& o = op.as<EditOp::SetHyperlinks>();
      auto prev = std::exchange(m.sheets[o.sheet].hyperlinks, o.hyperlinks);
      return one(EditOp::SetHyperlinks{o.sheet, std::move(prev)});
    }
    case EditKind::SetColumnStyles: {
      const auto& o = op.as<EditOp::SetColumnStyles>();
      auto prev = std::exchange(m.sheets[o.sheet].column_styles, o.column_styles);
      return one(EditOp::SetColumnStyles{o.sheet, std::move(prev)});
    }
    case EditKind::SetCharts: {
      const auto& o = op.as<EditOp::SetCharts>();
      auto prev = std::exchange(m.sheets[o.sheet].charts, o.charts);
      return one(EditOp::SetCharts{o.sheet, std::move(prev)});
    }
    case EditKind::MoveChartFrame: {
      const auto& o = op.as<EditOp::MoveChartFrame>();
      return move_chart_frame(m.sheets[o.sheet], o);
    }
    case EditKind::AddMerge: {
      const auto& o = op.as<EditOp::AddMerge>();
      return add_merge(m.sheets[o.sheet], o.sheet, o.range);
    }
    case EditKind::RemoveMerge: {
      const auto& o = op.as<EditOp::RemoveMerge>();
      return remove_merge(m.sheets[o.sheet], o.sheet, o.range);
    }
    case EditKind::PatchStyle: return apply_patch_style(m, op.as<EditOp::PatchStyle>());
    case EditKind::SetNumberFormat: return apply_set_number_format(m, op.as<EditOp::SetNumberFormat>());
    case EditKind::RestoreFormats: return apply_restore_formats(m, op.as<EditOp::RestoreFormats>());
    case EditKind::InsertSheet: return insert_sheet(m, op.as<EditOp::InsertSheet>());
    case EditKind::RemoveSheet: {
      const auto& o = op.as<EditOp::RemoveSheet>();
      if (o.index >= m.sheets.size()) return std::unexpected(OpError::sheet_index_out_of_range(o.index));
      // No record can bring a table back, so a sheet that holds one stays.
      for (const auto& t : m.tables)
        if (t.sheet == o.index) return std::unexpected(OpError::with_text(OpError::Kind::DefinedNameNotRewritable, t.name));
      return remove_sheet(m, static_cast<std::size_t>(o.index));
    }
    case EditKind::RenameSheet: return rename_sheet(m, op.as<EditOp::RenameSheet>());
    case EditKind::SetDefinedNames: {
      auto prev = std::exchange(m.defined_names, op.as<EditOp::SetDefinedNames>().defined_names);
      return one(EditOp::SetDefinedNames{std::move(prev)});
    }
    case EditKind::RestoreSheetName: return restore_sheet_name(m, op.as<EditOp::RestoreSheetName>());
    default: break;
  }
  return OpList{};
}

}  // namespace vantreo::ops
