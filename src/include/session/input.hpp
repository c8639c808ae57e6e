#pragma once
// Text typed into a cell: what it stores, and the cell limits.
#include <cstdint>
#include <string_view>

#include "calc/eval/parse_cache.hpp"
#include "model/workbook.hpp"
#include "session/error.hpp"

namespace vantreo::session {

inline constexpr std::size_t kMaxCellTextChars = 32767;
inline constexpr std::size_t kMaxFormulaBytes = 32768;

// Never fails; keeps the style of the cell stored there now.
model::Cell interpret_user_input(const model::WorkbookModel& model, std::uint32_t sheet, std::uint32_t row,
                                 std::uint32_t col, std::string_view text);
// The same, also handing out the tree a typed formula parsed to (null for
// any other input), so that the engine registers it without parsing again;
// a cell not stored takes `new_style` (its row's or column's format).
model::Cell interpret_user_input(const model::WorkbookModel& model, std::uint32_t sheet, std::uint32_t row,
                                 std::uint32_t col, std::string_view text, calc::ParsedFormula& parsed,
                                 std::optional<std::uint32_t> new_style = std::nullopt);
Result<void> check_cell_input_limits(const model::Cell& cell);

// Whether the stored cell's own number format is Text.
bool cell_is_text_formatted(const model::Stylesheet& styles, std::optional<std::uint32_t> style);
// The typed-number grammar; a finite value or nothing.
std::optional<double> parse_typed_number(std::string_view text);

}  // namespace vantreo::session
