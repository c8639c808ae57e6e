#pragma once
// Shared formulas: groups recorded while a worksheet is read, then every
// follower given its own text by shifting the master's relative references.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "model/address.hpp"
#include "model/cell_map.hpp"
#include "model/workbook.hpp"
#include "read/xml_reader.hpp"

namespace vantreo::read {

inline constexpr std::uint64_t kSharedFormulaSheetBudget = 33554432;
// Across all worksheets of one workbook, so that many small sheets cannot
// each spend the sheet budget.
inline constexpr std::uint64_t kSharedFormulaWorkbookBudget = 134217728;
inline constexpr std::size_t kMaxFormulaBytes = 32768;

struct SharedFormulaBudget {
  std::uint64_t sheet = kSharedFormulaSheetBudget;
  std::uint64_t workbook = kSharedFormulaWorkbookBudget;
  std::uint64_t remaining() const noexcept { return sheet < workbook ? sheet : workbook; }
  void charge(std::uint64_t n) noexcept {
    sheet -= n;
    workbook -= n;
  }
};

struct SharedMaster {
  std::string text;
  model::CellRange range;
  std::uint32_t row = 0;
  std::uint32_t col = 0;
};

struct SharedFormulaState {
  std::map<model::CellPos, std::uint32_t> groups;
  std::map<std::uint32_t, SharedMaster> masters;
};

// Records the f element (t="shared") of the cell at (row, col).
Result<void> record_shared_formula(SharedFormulaState& state, SharedFormulaBudget& budget,
                                   std::optional<std::string_view> si, std::optional<std::string_view> ref,
                                   std::uint32_t row, std::uint32_t col, std::string_view text);

// The array range of an f element (t="array") on the cell, if it is usable,
// whatever its size: the engine fills at most its spill cap of it.
std::optional<model::CellRange> array_formula_range(std::optional<std::string_view> ref, std::uint32_t row,
                                                    std::uint32_t col);

Result<void> expand_shared_formulas(const SharedFormulaState& state, SharedFormulaBudget& budget,
                                    model::CellMap& cells);

// The master's text with relative references moved by (drow, dcol); fails
// when the output would exceed `cap` bytes.
Result<std::string> translate_shared_formula(std::string_view text, std::int64_t drow, std::int64_t dcol,
                                             std::size_t cap);

}  // namespace vantreo::read
