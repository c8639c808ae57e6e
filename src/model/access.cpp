#include "model/access.hpp"

#include <algorithm>
#include <limits>

#include "model/workbook.hpp"

namespace vantreo::model {

namespace {

const WorkbookModel& wb(const void* ctx) noexcept { return *static_cast<const WorkbookModel*>(ctx); }

const Cell* stored(const void* ctx, std::uint32_t sheet, std::uint32_t row, std::uint32_t col) noexcept {
  const Sheet* s = wb(ctx).sheet(sheet);
  return s ? s->cells.find(row, col) : nullptr;
}

CellValue op_cell_value(const void* ctx, std::uint32_t sheet, std::uint32_t row, std::uint32_t col) {
  const Cell* c = stored(ctx, sheet, row, col);
  return c ? c->value : CellValue();
}

const CellValue* op_cell_value_ref(const void* ctx, std::uint32_t sheet, std::uint32_t row, std::uint32_t col) {
  const Cell* c = stored(ctx, sheet, row, col);
  return c ? &c->value : nullptr;
}

const SharedText* op_cell_formula(const void* ctx, std::uint32_t sheet, std::uint32_t row, std::uint32_t col) {
  const Cell* c = stored(ctx, sheet, row, col);
  return (c && c->has_formula()) ? &c->formula : nullptr;
}

std::optional<std::uint32_t> op_sheet_index(const void* ctx, std::string_view name) {
  return find_sheet_index(wb(ctx).sheets, name);
}

const DefinedName* op_defined_name(const void* ctx, std::uint32_t sheet, std::string_view name) {
  return find_defined_name(wb(ctx).defined_names, sheet, name);
}

const Table* op_table(const void* ctx, std::string_view name) { return find_table(wb(ctx).tables, name); }

std::uint32_t op_used_rows(const void* ctx, std::uint32_t sheet) {
  const Sheet* s = wb(ctx).sheet(sheet);
  return s ? s->content_extent().first : 0;
}

std::uint32_t op_used_columns(const void* ctx, std::uint32_t sheet) {
  const Sheet* s = wb(ctx).sheet(sheet);
  return s ? s->content_extent().second : 0;
}

std::optional<CellRange> op_array_formula_range(const void* ctx, std::uint32_t sheet, std::uint32_t row,
                                                std::uint32_t col) {
  const Sheet* s = wb(ctx).sheet(sheet);
  if (!s) return std::nullopt;
  const ArrayRange* r = s->array_formulas.get(CellPos{row, col});
  return r ? std::optional<CellRange>(r->range) : std::nullopt;
}

bool op_row_hidden(const void* ctx, std::uint32_t sheet, std::uint32_t row) {
  const Sheet* s = wb(ctx).sheet(sheet);
  return s && s->row_hidden(row);
}

// The first hidden row of [from, end) within the rows `lo`..`hi`; `end` when none.
std::uint32_t first_hidden_between(const Sheet& s, std::uint32_t lo, std::uint32_t hi, std::uint32_t from,
                                   std::uint32_t end) {
  const std::uint64_t first = std::max(lo, from);
  const std::uint64_t stop = std::min<std::uint64_t>(std::uint64_t{hi} + 1, end);
  if (first >= stop) return end;
  if (!s.zero_height) {
    // Only a stored height of 0 hides: walk the stored heights.
    for (const auto& [row, height] : s.row_heights_in_range(static_cast<std::uint32_t>(first),
                                                            static_cast<std::uint32_t>(stop - 1)))
      if (height == 0) return row;
    return end;
  }
  for (std::uint64_t r = first; r < stop; ++r)
    if (s.row_hidden(static_cast<std::uint32_t>(r))) return static_cast<std::uint32_t>(r);
  return end;
}

std::uint32_t op_first_filtered_row(const void* ctx, std::uint32_t sheet, std::uint32_t from, std::uint32_t end) {
  const WorkbookModel& m = wb(ctx);
  const Sheet* s = m.sheet(sheet);
  if (!s) return end;
  std::uint32_t best = end;
  if (s->filter_range) {
    const CellRange f = s->filter_range->normalized();
    if (f.start.row < f.end.row) best = std::min(best, first_hidden_between(*s, f.start.row + 1, f.end.row, from, best));
  }
  for (const Table& t : m.tables) {
    if (t.sheet != sheet || !t.filtered) continue;
    const CellRange r = t.range.normalized();
    const std::uint64_t lo = std::uint64_t{r.start.row} + t.header_row_count;
    const std::uint64_t hi = std::uint64_t{r.end.row} - t.totals_row_count;
    if (lo <= hi && hi <= r.end.row)
      best = std::min(best, first_hidden_between(*s, static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi),
                                                 from, best));
  }
  return best;
}

constexpr WorkbookAccessOps kModelOps{
    op_cell_value,   op_cell_value_ref, op_cell_formula, op_sheet_index,         op_defined_name,
    op_table,        op_used_rows,      op_used_columns, op_array_formula_range, op_row_hidden,
    op_first_filtered_row,
};

}  // namespace

const WorkbookAccessOps& model_access_ops() noexcept { return kModelOps; }

}  // namespace vantreo::model
