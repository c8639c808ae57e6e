#pragma once
// Streaming patches of a kept worksheet's sheetData and cols: unchanged rows,
// cells, col records and the text between them are copied as authored bytes.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/workbook.hpp"
#include "opc/error.hpp"
#include "opc/part_template.hpp"
#include "opc/relationships.hpp"
#include "write/cells.hpp"
#include "write/patch.hpp"

namespace vantreo::write {

struct SheetPatchContext {
  const model::Sheet* sheet = nullptr;
  const model::Sheet* baseline = nullptr;
  const SheetStructureMap* structure = nullptr;
  const model::WorkbookModel* model = nullptr;
  const TextIndexMap* text_index = nullptr;
  const read::SharedStringCells* authored = nullptr;
  const SharedStringIdentityPlan* plan = nullptr;
  // Rows whose cells may differ from the baseline's, ascending; null when not
  // known, which compares every cell. Used only while authored shared-string
  // indices keep their positions.
  const std::vector<std::uint32_t>* written_rows = nullptr;
  bool string_positions_kept = false;
  // When set, the patch appends to pieces->text() and rows it keeps as
  // authored are added as runs of the source part instead of copied.
  opc::PartPieces* pieces = nullptr;
  // The kept sheetData's bytes as shared with the source part, and where
  // their row index is remembered between saves; either may be null.
  const opc::TemplateBytes* kept_bytes = nullptr;
  const SourceIndexes* indexes = nullptr;
  ArrayMarks array_marks;

  CellWriteContext cell_context() const {
    return CellWriteContext{sheet, model ? &model->shared_strings : nullptr, text_index, authored, plan, array_marks};
  }
};

struct FragmentElement {
  std::string qname;
  opc::AttributeList attributes;
  bool empty = false;
};

opc::SpreadsheetResult<FragmentElement> parse_fragment_element(std::string_view bytes);
// One past the end of the start tag opened at `at` ('>' outside quoted values).
std::optional<std::size_t> tag_end(std::string_view bytes, std::size_t at);
// Start tag (not empty) and "</name>" + the bytes from `end_offset`.
opc::SpreadsheetResult<std::pair<std::string, std::string>> expand_empty_element(std::string_view bytes,
                                                                                  std::string_view empty_tag,
                                                                                  std::size_t end_offset);
bool range_maps_intact(const SheetStructureMap& map, const model::CellRange& range);

// The new sheetData; nullopt asks for regeneration from the model.
opc::SpreadsheetResult<std::optional<std::string>> patch_sheet_data(const SheetPatchContext& ctx,
                                                                    std::string_view bytes);
// The same appended to `out`; false (nothing appended) asks for regeneration.
// On a failure `out` holds a partial tail.
opc::SpreadsheetResult<bool> patch_sheet_data_into(const SheetPatchContext& ctx, std::string_view bytes,
                                                   std::string& out);

// What a sheetData written from the model keeps of the kept one's
// attributes (see CarriedAttributes); nothing when the reader would refuse
// a position.
opc::SpreadsheetResult<CarriedAttributes> carried_attributes(std::string_view sheet_data, const model::Sheet& sheet,
                                                             const model::Sheet& baseline,
                                                             const SheetStructureMap& structure);

// Width decisions over current columns.
struct WidthRun {
  enum class Decision : std::uint8_t { Keep, Set, Remove };
  std::uint32_t first = 0;
  std::uint32_t end = 0;
  Decision decision = Decision::Keep;
  double width = 0;
};

struct ColBounds {
  std::uint32_t first = 0;
  std::uint32_t end = 0;  // exclusive
};
// Nothing when min or max is missing or not a number.
opc::SpreadsheetResult<std::optional<ColBounds>> parse_col_bounds(std::string_view raw_attributes);

// The new cols element from the part's cols elements (none, one or several,
// merged into one): text, empty text for "no cols element", or a failure.
opc::SpreadsheetResult<std::string> patch_cols(const SheetPatchContext& ctx, std::span<const std::string_view> elements);

}  // namespace vantreo::write
