#pragma once
// A1 cell references and ranges. Rows and columns are held zero-based; the
// text form is one-based with bijective base-26 column letters.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vantreo::model {

inline constexpr std::uint32_t kMaxRows = 1'048'576;
inline constexpr std::uint32_t kMaxColumns = 16'384;
inline constexpr std::uint32_t kLastRow = kMaxRows - 1;     // 1048576 in A1 text
inline constexpr std::uint32_t kLastColumn = kMaxColumns - 1;  // XFD

struct CellRef {
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  bool abs_row = false;
  bool abs_col = false;

  // Same position, whatever the "$" markers.
  bool same_cell(const CellRef& o) const noexcept { return row == o.row && col == o.col; }
  friend bool operator==(const CellRef&, const CellRef&) = default;
};

inline constexpr CellRef cell_ref(std::uint32_t row, std::uint32_t col) noexcept { return CellRef{row, col, false, false}; }

struct CellRange {
  CellRef start;
  CellRef end;

  static constexpr CellRange single(CellRef c) noexcept { return CellRange{c, c}; }
  // Rows and columns chosen independently; "$" markers stay with their corner.
  CellRange normalized() const noexcept;
  bool is_normalized() const noexcept { return start.row <= end.row && start.col <= end.col; }
  bool contains(std::uint32_t row, std::uint32_t col) const noexcept {
    return row >= start.row && row <= end.row && col >= start.col && col <= end.col;
  }
  std::uint64_t row_count() const noexcept { return std::uint64_t(end.row) - start.row + 1; }
  std::uint64_t col_count() const noexcept { return std::uint64_t(end.col) - start.col + 1; }
  friend bool operator==(const CellRange&, const CellRange&) = default;
};

// A zero-based position in the tab order of the workbook's sheets.
struct SheetId {
  std::uint32_t index = 0;
  std::string display() const { return std::to_string(index); }  // the bare number
  std::string debug() const;                                     // SheetId(3)
  friend auto operator<=>(const SheetId&, const SheetId&) = default;
};

struct CellAddress {
  SheetId sheet;
  CellRef cell;
  friend bool operator==(const CellAddress&, const CellAddress&) = default;
};

// A plain position key (ordered by row, then column).
struct CellPos {
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  friend auto operator<=>(const CellPos&, const CellPos&) = default;
};

struct AddressError {
  enum Kind : std::uint8_t { Malformed, OutOfBounds };
  Kind kind = Malformed;
  constexpr AddressError(Kind k) noexcept : kind(k) {}  // NOLINT: implicit by design
  std::string_view display() const noexcept {
    return kind == Malformed ? std::string_view("malformed address") : std::string_view("address out of sheet bounds");
  }
  friend bool operator==(const AddressError&, const AddressError&) = default;
};

std::string column_letters(std::uint32_t col);
void append_column_letters(std::string& out, std::uint32_t col);
std::string format_cell_address(const CellRef& ref);
void append_cell_address(std::string& out, const CellRef& ref);
std::string format_range(const CellRange& range);
std::expected<CellRef, AddressError> parse_cell_address(std::string_view text) noexcept;
std::expected<CellRange, AddressError> parse_range(std::string_view text) noexcept;

std::string debug_string(const CellRef& ref);      // CellRef { row: 0, col: 0, abs_row: false, abs_col: false }
std::string debug_string(const CellAddress& addr);  // CellAddress { sheet: SheetId(0), cell: CellRef { ... } }

}  // namespace vantreo::model
