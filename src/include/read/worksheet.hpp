#pragma once
// One worksheet part into a model Sheet, with the by-products kept for saving.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/containers.hpp"
#include "model/date_system.hpp"
#include "model/workbook.hpp"
#include "read/cell_metadata.hpp"
#include "read/relationships.hpp"
#include "read/shared_formula.hpp"
#include "read/xml_reader.hpp"

namespace vantreo::read {

inline constexpr std::uint64_t kMaxCells = 10000000;
inline constexpr std::uint64_t kMaxHyperlinks = 65536;
inline constexpr std::size_t kMaxColumnStyles = 65536;

// Cell -> index of the shared string its value was taken from.
using SharedStringCells = model::FlatMap<model::CellPos, std::uint64_t>;
// Array-formula anchor -> the cell-metadata index (cm) it carried, kept for
// the save; one naming the dynamic-array metadata marks a dynamic array.
using DynamicArrayAnchors = model::FlatMap<model::CellPos, std::uint32_t>;

struct InlineStringCells {
  // Formula cells stored with neither a cached value nor an inline string.
  std::vector<model::CellPos> missing_result_cells;  // ascending, unique
  // Inline strings that had formatting runs: their plain text.
  model::FlatMap<model::CellPos, std::string> inline_rich_texts;
  friend bool operator==(const InlineStringCells&, const InlineStringCells&) = default;
};

// Column widths and row heights exactly as the part wrote them.
struct SourceDimensions {
  model::SizeMap column_widths;
  model::SizeMap row_heights;
  friend bool operator==(const SourceDimensions&, const SourceDimensions&) = default;
};

// Formatted rows (customFormat) by source row: the cell format they give a
// cell typed into them.
using RowStyles = model::FlatMap<std::uint32_t, std::uint32_t>;

struct WorksheetByproducts {
  SharedStringCells shared_string_cells;
  RowStyles row_styles;
  DynamicArrayAnchors dynamic_array_anchors;
  InlineStringCells inline_string_cells;
  SourceDimensions source_dimensions;
  // Children of the root read through, so that the part's template need not
  // tokenize them again.
  std::vector<opc::CheckedChild> checked_children;
  // A row element holds a cell whose reference names another row.
  bool cells_off_their_rows = false;
};

struct WorksheetInput {
  std::string_view name;
  std::string_view bytes;
  // Cells share these texts. No other thread may copy or drop them while
  // the sheet is read: their counts rise without locked instructions.
  const model::CowVector<model::SharedText>* shared_strings = nullptr;
  const RelationshipMap* relationships = nullptr;  // may be null: no relationships part
  // Which cm values mark a dynamic array; null or none: every array formula is a legacy one.
  const CellMetadataFacts* cell_metadata = nullptr;
  model::DateSystem date_system = model::DateSystem::V1900;
  // Runs of plain rows and cells are read by a scanner of their own; off,
  // every construct goes through the event reader (the results are the same).
  bool plain_runs = true;
};

Result<model::Sheet> read_worksheet(const WorksheetInput& input, SharedFormulaBudget& budget,
                                    WorksheetByproducts& byproducts);

// The hyperlink of one hyperlink start tag; nothing when it leads nowhere.
Result<std::optional<model::Hyperlink>> read_hyperlink(std::string_view raw_attributes,
                                                       const RelationshipMap* relationships);

// Keeps, in order, each range that shares no cell with a range kept before it.
std::vector<model::CellRange> remove_overlapping_merges(const std::vector<model::CellRange>& merges);

// An ISO 8601 date, date-time or time as a serial of the date system.
std::optional<double> parse_iso_date_serial(std::string_view text, model::DateSystem system);

}  // namespace vantreo::read
