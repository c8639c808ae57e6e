/*
 * Edits and queries a sheet's cells, hyperlinks and row or column sizes, and finds sheets, defined
 * names and tables by name. The extent queries merge the cell store with the hyperlinks, so a link
 * over blank cells still counts. The name lookups scan linearly, and the pointers they return
 * point into the caller's vector. typed_header_names compares a table's header cells in two sheet
 * states and formats the changed ones with the model's styles and date system.
 */
#include "model/workbook.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/unicode.hpp"
#include "model/numfmt.hpp"

namespace vantreo::model {

void Sheet::set_cell(std::uint32_t row, std::uint32_t col, Cell cell) {
  // Assigning an empty cell deletes whatever was stored at that position.
  if (cell.is_empty()) cells.erase(row, col);
  else cells.insert_or_assign(row, col, std::move(cell));
}

std::pair<std::uint32_t, std::uint32_t> Sheet::content_extent() const noexcept {
  auto [rows, cols] = cells.content_extent();
  // Extents are counts while a link's end is an inclusive index: a link ending at row 9 needs 10
  // rows. The maximum index stays as it is, since adding one would wrap to 0.
  auto next = [](std::uint32_t v) { return v == UINT32_MAX ? v : v + 1; };
  for (const auto& h : hyperlinks) {
    rows = std::max(rows, next(h.range.end.row));
    cols = std::max(cols, next(h.range.end.col));
  }
  return {rows, cols};
}

std::optional<CellRange> Sheet::used_range() const noexcept {
  std::optional<CellRange> r = cells.key_bounds();
  for (const auto& h : hyperlinks) {
    // With no cells, the first link seeds the range; starting from zeros instead would drag the
    // result to the top left corner.
    if (!r) {
      r = CellRange{cell_ref(h.range.start.row, h.range.start.col), cell_ref(h.range.end.row, h.range.end.col)};
      continue;
    }
    r->start.row = std::min(r->start.row, h.range.start.row);
    r->start.col = std::min(r->start.col, h.range.start.col);
    r->end.row = std::max(r->end.row, h.range.end.row);
    r->end.col = std::max(r->end.col, h.range.end.col);
  }
  return r;
}

SizeWalk Sheet::column_widths_in_range(std::uint32_t first_col, std::uint32_t last_col) const noexcept {
  auto [b, e] = column_widths.range(first_col, last_col);
  return SizeWalk{b, e, false};
}

bool Sheet::row_hidden(std::uint32_t row) const noexcept {
  const double* height = row_heights.get(row);
  // An explicit height overrides the sheet-wide flag: a row set to 15 shows even when zero_height
  // is true, and one set to 0 is hidden either way.
  return height ? *height == 0 : zero_height;
}

SizeWalk Sheet::row_heights_in_range(std::uint32_t first_row, std::uint32_t last_row) const noexcept {
  auto [b, e] = row_heights.range(first_row, last_row);
  return SizeWalk{b, e, zero_height};
}

bool sheet_names_equal(std::string_view a, std::string_view b) { return base::fold_equals(a, b); }

std::optional<std::uint32_t> find_sheet_index(const std::vector<Sheet>& sheets, std::string_view name) {
  // Two ASCII names compare without folding. Any other pair folds, since a
  // non-ASCII name may fold to ASCII (the Kelvin sign gives "k"); `name` is
  // folded once, when first needed.
  const bool ascii_name = base::is_ascii(name);
  std::string wanted;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string& s = sheets[i].name;
    if (ascii_name && base::is_ascii(s)) {
      if (base::ascii_iequals(s, name)) return static_cast<std::uint32_t>(i);
      continue;
    }
    // An empty string marks the name as not folded yet.
    if (wanted.empty()) wanted = base::fold_case(name);
    if (base::fold_matches(s, wanted)) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

const DefinedName* find_defined_name(const std::vector<DefinedName>& names, std::uint32_t sheet,
                                     std::string_view name) noexcept {
  // Names local to the sheet are tried first, so one hides a workbook-wide namesake even when it
  // comes later in the list.
  for (const auto& d : names)
    if (d.local_sheet && *d.local_sheet == sheet && base::ascii_iequals(d.name, name)) return &d;
  for (const auto& d : names)
    if (!d.local_sheet && base::ascii_iequals(d.name, name)) return &d;
  return nullptr;
}

const Table* find_table(const std::vector<Table>& tables, std::string_view name) noexcept {
  for (const auto& t : tables)
    if (base::ascii_iequals(t.name, name)) return &t;
  return nullptr;
}

std::optional<std::vector<std::string>> typed_header_names(const WorkbookModel& model, const Table& now,
                                                           const Table& read, const Sheet& read_sheet) {
  if (now.sheet >= model.sheets.size() || !(now.range == read.range) ||
      now.header_row_count != read.header_row_count || now.columns.size() != read.columns.size())
    return std::nullopt;
  std::vector<std::string> names = read.columns;
  // Without a header row there are no cells to compare, and the row computed below would lie
  // before the table.
  if (now.header_row_count == 0) return names;
  const Sheet& sheet = model.sheets[now.sheet];
  const CellRange r = now.range.normalized();
  // The names sit in the last header row: a start row of 4 with two header rows gives 5.
  const std::uint32_t row = r.start.row + now.header_row_count - 1;
  std::vector<bool> typed(names.size(), false);
  bool any = false;
  for (std::size_t j = 0; j < names.size() && r.start.col + j <= r.end.col; ++j) {
    const auto col = static_cast<std::uint32_t>(r.start.col + j);
    const Cell* cur = sheet.cell(row, col);
    const Cell* old = read_sheet.cell(row, col);
    const CellValue empty;
    const CellValue& v = cur ? cur->value : empty;
    // A missing cell compares as an empty value, so a change of style alone keeps the name.
    if (v == (old ? old->value : empty)) continue;
    names[j] = format_value(v, model.styles.number_format_code(cur ? cur->style : std::nullopt), model.date_system).text;
    typed[j] = any = true;
  }
  if (!any) return names;
  auto taken = [&](const std::string& name, std::size_t self) {
    for (std::size_t k = 0; k < names.size(); ++k)
      if (k != self && base::fold_equals(names[k], name)) return true;
    return false;
  };
  for (std::size_t j = 0; j < names.size(); ++j) {
    if (!typed[j]) continue;
    if (names[j].empty()) names[j] = fmt::format("Column{}", j + 1);
    if (!taken(names[j], j)) continue;
    // If an untouched column is already "Total", a typed "Total" becomes "Total2", or "Total3" if
    // that is taken too.
    for (std::uint64_t n = 2;; ++n) {
      std::string next = fmt::format("{}{}", names[j], n);
      if (!taken(next, j)) {
        names[j] = std::move(next);
        break;
      }
    }
  }
  return names;
}

}  // namespace vantreo::model
