#pragma once
// The workbook held in memory: sheets with their cells, defined names,
// worksheet tables, the shared-string table, the stylesheet and the date
// system. Plain data with value semantics; copies share cell storage until
// written, so a whole-model copy is cheap.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/address.hpp"
#include "model/cell_map.hpp"
#include "model/cell_value.hpp"
#include "model/chart_frame.hpp"
#include "model/containers.hpp"
#include "model/date_system.hpp"
#include "model/styles.hpp"
#include "model/text.hpp"

namespace vantreo::model {

inline constexpr double kMaxColumnWidth = 255.0;
inline constexpr double kMaxRowHeight = 409.5;

struct DefinedName {
  std::string name;                          // looked up without regard to ASCII case
  std::string formula;                       // without a leading "="
  std::optional<std::uint32_t> local_sheet;  // absent for a workbook-level name
  bool hidden = false;
  friend bool operator==(const DefinedName&, const DefinedName&) = default;
};

struct Table {
  std::string name;                  // looked up without regard to ASCII case
  std::vector<std::string> columns;  // looked up without regard to ASCII case
  CellRange range;                   // header and totals rows included
  std::uint32_t sheet = 0;
  std::uint32_t header_row_count = 0;
  std::uint32_t totals_row_count = 0;
  // Its autoFilter has criteria: the rows it hides below the header are
  // filtered out, not hidden by hand.
  bool filtered = false;
  friend bool operator==(const Table&, const Table&) = default;
};

struct Hyperlink {
  std::optional<std::string> display;
  CellRange range;
  std::optional<std::string> external_target;
  std::optional<std::string> location;
  std::optional<std::string> tooltip;
  friend bool operator==(const Hyperlink&, const Hyperlink&) = default;
};

struct ColumnStyle {
  std::uint32_t first = 0;  // zero-based, inclusive
  std::uint32_t last = 0;
  std::uint32_t xf = 0;     // index into cell_xfs
  friend bool operator==(const ColumnStyle&, const ColumnStyle&) = default;
};

struct FreezePane {
  std::uint32_t frozen_rows = 0;
  std::uint32_t frozen_cols = 0;
  CellRef top_left;  // first cell of the scrolling pane, "$" flags as written
  friend bool operator==(const FreezePane&, const FreezePane&) = default;
};

// The sheet-format record, as a group of the three Sheet fields it mirrors.
struct SheetFormat {
  std::optional<double> default_row_height;  // finite, 0 to 409.5
  bool custom_height = false;
  bool zero_height = false;
  friend bool operator==(const SheetFormat&, const SheetFormat&) = default;
};

// The range of an array formula. A legacy array (one a file stored without
// the dynamic-array mark) fills exactly the range it was entered over; any
// other range is the area of the anchor's last spill.
struct ArrayRange {
  CellRange range;
  bool legacy = false;
  ArrayRange() = default;
  ArrayRange(CellRange r, bool is_legacy = false) noexcept : range(r), legacy(is_legacy) {}  // NOLINT: a spill's area
  friend bool operator==(const ArrayRange&, const ArrayRange&) = default;
};

using ArrayFormulaMap = FlatMap<CellPos, ArrayRange>;
using SizeMap = FlatMap<std::uint32_t, double>;

// An ascending walk over stored column widths or row heights in an interval.
struct SizeWalk {
  SizeMap::const_iterator first;
  SizeMap::const_iterator last;  // one past the end
  bool zero_height = false;      // rows only: rows without a height are hidden
  SizeMap::const_iterator begin() const noexcept { return first; }
  SizeMap::const_iterator end() const noexcept { return last; }
};

struct Sheet {
  std::string name;
  CellMap cells;
  ArrayFormulaMap array_formulas;   // anchor -> covered range
  std::vector<CellRange> merges;    // normalised, not overlapping
  std::vector<Hyperlink> hyperlinks;
  std::vector<ColumnStyle> column_styles;
  SizeMap column_widths;            // character units, 0..255; 0 hides
  SizeMap row_heights;              // points, 0..409.5; 0 hides
  std::optional<FreezePane> freeze_pane;
  std::vector<ChartFrame> charts;
  // The range of the sheet's autoFilter when it has criteria: the rows it
  // hides below its header row are filtered out, not hidden by hand.
  std::optional<CellRange> filter_range;
  std::optional<double> default_row_height;
  bool custom_height = false;
  bool zero_height = false;

  Sheet() = default;
  explicit Sheet(std::string sheet_name) : name(std::move(sheet_name)) {}

  const Cell* cell(std::uint32_t row, std::uint32_t col) const noexcept { return cells.find(row, col); }
  // Stores the cell, or removes the stored one when `cell` is empty.
  void set_cell(std::uint32_t row, std::uint32_t col, Cell cell);
  bool erase_cell(std::uint32_t row, std::uint32_t col) { return cells.erase(row, col); }

  // Smallest rectangle holding every stored cell key and every hyperlink
  // range, without "$" flags; none when the sheet has neither.
  std::optional<CellRange> used_range() const noexcept;
  // One past the last row and column that hold a value, a formula or a
  // hyperlink: what formulas cut whole columns and rows to. Formats alone
  // do not count, so a format edit never changes a formula's result.
  std::pair<std::uint32_t, std::uint32_t> content_extent() const noexcept;
  CellRangeIter iter_range(const CellRange& range) const noexcept { return CellRangeIter(cells, range); }

  SizeWalk column_widths_in_range(std::uint32_t first_col, std::uint32_t last_col) const noexcept;
  SizeWalk row_heights_in_range(std::uint32_t first_row, std::uint32_t last_row) const noexcept;
  bool row_hidden(std::uint32_t row) const noexcept;

  SheetFormat sheet_format() const { return SheetFormat{default_row_height, custom_height, zero_height}; }
  void set_sheet_format(const SheetFormat& f) {
    default_row_height = f.default_row_height;
    custom_height = f.custom_height;
    zero_height = f.zero_height;
  }

  friend bool operator==(const Sheet&, const Sheet&) = default;
};

struct WorkbookModel {
  std::vector<Sheet> sheets;                // tab order; a SheetId indexes it
  std::vector<DefinedName> defined_names;   // in the order read or created
  CowVector<SharedText> shared_strings;     // the package's table, kept for the writer
  Stylesheet styles;
  std::vector<Table> tables;                // of all sheets
  DateSystem date_system = DateSystem::V1900;
  // Which of two spills whose areas meet shows. Unset, the anchor that holds
  // its recorded range keeps it; set (a collaborative workbook, where no
  // replica's history of ranges may decide), the first anchor in reading
  // order (sheet, then row, then column) wins whatever either held.
  bool spills_in_reading_order = false;

  bool is_1904() const noexcept { return date_system == DateSystem::V1904; }
  const Sheet* sheet(std::uint32_t index) const noexcept { return index < sheets.size() ? &sheets[index] : nullptr; }
  Sheet* sheet(std::uint32_t index) noexcept { return index < sheets.size() ? &sheets[index] : nullptr; }

  friend bool operator==(const WorkbookModel&, const WorkbookModel&) = default;
};

// Sheet names compared after full Unicode lower-casing (final sigma included).
std::optional<std::uint32_t> find_sheet_index(const std::vector<Sheet>& sheets, std::string_view name);
bool sheet_names_equal(std::string_view a, std::string_view b);
// A name scoped to `sheet` first, then a workbook-level one; ASCII case-insensitive.
const DefinedName* find_defined_name(const std::vector<DefinedName>& names, std::uint32_t sheet,
                                     std::string_view name) noexcept;
// The first table of that name, ASCII case-insensitive.
const Table* find_table(const std::vector<Table>& tables, std::string_view name) noexcept;

// The names of a table's columns once header cells were typed over the
// workbook read as `read` (the table as read and the sheet it was read on):
// each header cell whose value differs from the one read names its column by
// its display text, as Excel repairs the table on open; an empty header is
// "ColumnN", and one repeating another column's name (case ignored) takes the
// first free number after it. The names read when no header was typed; none
// when the table's rows or range moved since.
std::optional<std::vector<std::string>> typed_header_names(const WorkbookModel& model, const Table& now,
                                                           const Table& read, const Sheet& read_sheet);

}  // namespace vantreo::model
