#include "model/address.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/a1.hpp"

namespace vantreo::model {

CellRange CellRange::normalized() const noexcept {
  CellRange r = *this;
  r.start.row = std::min(start.row, end.row);
  r.end.row = std::max(start.row, end.row);
  r.start.col = std::min(start.col, end.col);
  r.end.col = std::max(start.col, end.col);
  return r;
}

std::string SheetId::debug() const { return fmt::format("SheetId({})", index); }

void append_column_letters(std::string& out, std::uint32_t col) {
  char buf[8];
  int len = 0;
  std::uint64_t n = std::uint64_t(col) + 1;
  while (true) {
    n -= 1;
    buf[len++] = static_cast<char>('A' + n % 26);
    if (n < 26) break;
    n /= 26;
  }
  while (len > 0) out.push_back(buf[--len]);
}

std::string column_letters(std::uint32_t col) {
  std::string s;
  append_column_letters(s, col);
  return s;
}

void append_cell_address(std::string& out, const CellRef& ref) {
  if (ref.abs_col) out.push_back('$');
  append_column_letters(out, ref.col);
  if (ref.abs_row) out.push_back('$');
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(ref.row + 1u));
  out.append(buf, res.ptr);
}

std::string format_cell_address(const CellRef& ref) {
  std::string s;
  append_cell_address(s, ref);
  return s;
}

std::string format_range(const CellRange& range) {
  std::string s;
  append_cell_address(s, range.start);
  if (!(range.start == range.end)) {
    s.push_back(':');
    append_cell_address(s, range.end);
  }
  return s;
}

std::expected<CellRef, AddressError> parse_cell_address(std::string_view text) noexcept {
  CellRef ref;
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (n == 0) return std::unexpected(AddressError::Malformed);
  if (text[0] == '$') {
    ref.abs_col = true;
    i = 1;
    if (i == n) return std::unexpected(AddressError::Malformed);
  }
  const auto letters = base::read_column_letters(text.substr(i), kMaxColumns);
  if (letters.column > kMaxColumns) return std::unexpected(AddressError::OutOfBounds);
  if (letters.length == 0) return std::unexpected(AddressError::Malformed);
  const auto col = static_cast<std::uint32_t>(letters.column);
  i += letters.length;
  if (i == n) return std::unexpected(AddressError::Malformed);
  if (text[i] == '$') {
    ref.abs_row = true;
    ++i;
    if (i == n) return std::unexpected(AddressError::Malformed);
  }
  std::uint64_t row = 0;
  for (std::size_t j = i; j < n; ++j) {
    const char c = text[j];
    if (c < '0' || c > '9') return std::unexpected(AddressError::Malformed);
    const std::uint64_t d = std::uint64_t(c - '0');
    if (row > (UINT64_MAX - d) / 10) return std::unexpected(AddressError::Malformed);
    row = row * 10 + d;
  }
  if (row < 1 || row > kMaxRows) return std::unexpected(AddressError::OutOfBounds);
  ref.row = static_cast<std::uint32_t>(row - 1);
  ref.col = col - 1;
  return ref;
}

std::expected<CellRange, AddressError> parse_range(std::string_view text) noexcept {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    auto c = parse_cell_address(text);
    if (!c) return std::unexpected(c.error());
    return CellRange{*c, *c};
  }
  auto a = parse_cell_address(text.substr(0, colon));
  if (!a) return std::unexpected(a.error());
  auto b = parse_cell_address(text.substr(colon + 1));
  if (!b) return std::unexpected(b.error());
  return CellRange{*a, *b}.normalized();
}

std::string debug_string(const CellRef& r) {
  return fmt::format("CellRef {{ row: {}, col: {}, abs_row: {}, abs_col: {} }}", r.row, r.col, r.abs_row, r.abs_col);
}

std::string debug_string(const CellAddress& a) {
  return fmt::format("CellAddress {{ sheet: {}, cell: {} }}", a.sheet.debug(), debug_string(a.cell));
}

}  // namespace vantreo::model
