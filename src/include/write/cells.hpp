#pragma once
// Rows and cells of the model as SpreadsheetML row and c elements and the
// shared-string decision for a text cell.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/workbook.hpp"
#include "opc/relationships.hpp"
#include "read/structure_map.hpp"
#include "read/worksheet.hpp"

namespace vantreo::write {

// The writer patches a source part through the reader's map of its rows
// and columns.
using read::IndexRun;
using read::map_current_index;
using read::map_source_index;
using read::SheetStructureMap;

// Text of the model's shared-string list -> index of its first occurrence.
using TextIndexMap = std::unordered_map<std::string_view, std::uint64_t>;
TextIndexMap build_text_index(const model::CowVector<model::SharedText>& strings);

struct SharedStringIdentityPlan;

// How array anchors are marked: the cm each carried when read (by current
// position), which of those name the dynamic-array metadata, and the cm a
// dynamic array carries otherwise (none when the save has no dynamic array).
struct ArrayMarks {
  const read::DynamicArrayAnchors* read = nullptr;
  const read::CellMetadataFacts* facts = nullptr;
  std::optional<std::uint32_t> dynamic_cm;
};

// What a sheetData written from the model keeps of the part's own, by
// current position: every row tag's attributes but r (heights as the model
// has them), and the attributes beyond r, s and t of each cell whose content
// is as read. Both ascending.
struct CarriedAttributes {
  std::vector<std::pair<std::uint32_t, opc::AttributeList>> rows;
  std::vector<std::pair<std::uint64_t, opc::AttributeList>> cells;  // by model::cell_key
  const opc::AttributeList* row(std::uint32_t row) const noexcept;
  const opc::AttributeList* cell(std::uint32_t row, std::uint32_t col) const noexcept;
};

// A row tag's height attributes as the model has the row's height (none:
// no height of its own).
void set_row_height(opc::AttributeList& attrs, const double* height);
// Widens a row's spans attribute, if it has one, to hold the columns
// min_col..max_col (1-based); true when it changed.
bool widen_spans(opc::AttributeList& attrs, std::uint32_t min_col, std::uint32_t max_col);

// What the cell writers read besides the cell itself.
struct CellWriteContext {
  const model::Sheet* sheet = nullptr;
  const model::CowVector<model::SharedText>* strings = nullptr;
  const TextIndexMap* text_index = nullptr;                  // may be null or empty
  const read::SharedStringCells* authored = nullptr;         // may be null
  const SharedStringIdentityPlan* plan = nullptr;            // may be null
  ArrayMarks array_marks;
  const CarriedAttributes* carried = nullptr;  // may be null
};

std::optional<std::uint64_t> shared_string_index_for_cell(const model::Cell& cell, std::uint32_t row,
                                                          std::uint32_t col, const CellWriteContext& ctx);
// The same with the cell's authored index already looked up (null: none).
std::optional<std::uint64_t> shared_string_index_with_authored(const model::Cell& cell, const std::uint64_t* authored,
                                                               const CellWriteContext& ctx);
void write_inline_string_text(std::string& out, std::string_view text);
void write_cell(std::string& out, std::uint32_t row, std::uint32_t col, const model::Cell& cell,
                const TextIndexMap* text_index, std::optional<std::uint64_t> shared_string,
                const model::CellRange* array_range, std::optional<std::uint32_t> cell_metadata = std::nullopt,
                const opc::AttributeList* carried = nullptr);
// write_cell with the shared-string decision, the sheet's array range and
// the anchor's mark: a legacy array keeps the one it was read with, a
// dynamic array carries the dynamic-array mark (without it, it would read
// back as a legacy array).
void write_model_cell(std::string& out, const CellWriteContext& ctx, std::uint32_t row, std::uint32_t col,
                      const model::Cell& cell);
// One row element with every cell of `row`, taken from `it`; with the
// context's carried attributes, the row's and its cells' as read.
void write_row(std::string& out, const CellWriteContext& ctx, std::uint32_t row, model::CellMap::const_iterator& it,
               model::CellMap::const_iterator end);

}  // namespace vantreo::write
