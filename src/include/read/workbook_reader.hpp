#pragma once
// A whole package into the workbook model: workbook part, relationships,
// shared strings, styles, sheets, defined names and tables.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "model/workbook.hpp"
#include "opc/inventory.hpp"
#include "opc/package.hpp"
#include "opc/relationships.hpp"
#include "read/relationships.hpp"
#include "read/styles_reader.hpp"
#include "read/worksheet.hpp"

namespace vantreo::read {

inline constexpr std::size_t kMaxSharedStrings = 10000000;
inline constexpr std::size_t kMaxDefinedNames = 65536;
inline constexpr std::size_t kMaxTables = 65536;
inline constexpr std::size_t kMaxTableColumns = 16384;

// The chart parts' share of an open: the chart frames of each sheet's
// drawings, and what the package inventory learns of the chart parts. The
// session hands one in (the reader does not link the chart parts); without
// one, sheets get no chart frames and every chart part is listed in the
// inventory with unknown references.
class ChartPartReader {
 public:
  // The frames of the sheet part's drawings; may append part paths to `unread`.
  virtual Result<std::vector<model::ChartFrame>> read_sheet_drawing(const opc::PartList& parts,
                                                                    std::string_view sheet_part,
                                                                    std::vector<std::string>& unread) = 0;
  // Called once every sheet is read, with the model holding the frames; the
  // source lives as long as this reader.
  virtual const opc::ChartInventorySource& inventory(const model::WorkbookModel& model) = 0;

 protected:
  ~ChartPartReader() = default;
};

// One sheet of the workbook part with where its part was found. The model's
// sheets and the source origins are both built from this one list.
struct SheetEntry {
  std::string name;
  std::optional<std::string> relationship_id;  // the r:id as written
  std::optional<std::uint32_t> sheet_id;       // a valid sheetId
  opc::AttributeList attributes;               // every attribute of the tag
  std::string part_path;
  std::optional<std::string> relationship_type;  // of the relationship used
  bool worksheet = true;
};

struct WorkbookReadResult {
  model::WorkbookModel model;
  // The workbook part as the package relationships name it; its folder is
  // where the workbook's relationship targets resolve.
  std::string workbook_part;
  std::vector<SharedStringCells> shared_string_cells;
  std::vector<DynamicArrayAnchors> dynamic_array_anchors;
  std::vector<RowStyles> row_styles;
  std::vector<InlineStringCells> inline_string_cells;
  std::vector<SourceDimensions> source_dimensions;
  std::vector<bool> cells_off_their_rows;  // per sheet, see WorksheetByproducts
  // Per sheet: the text its cells were read from and the root's children
  // read through there (see PartTemplate::parse).
  struct CheckedPart {
    std::string_view text;
    std::vector<opc::CheckedChild> children;
  };
  std::vector<CheckedPart> checked_parts;
  std::vector<std::string> reported_part_paths;
  StyleSource style_source;
  std::set<std::uint64_t> rich_shared_strings;
  std::vector<std::string> table_parts;  // of each table of the model
  // The root element of the shared strings part when it is not a table of
  // shared strings.
  std::optional<std::string> shared_strings_root;
  std::uint32_t active_tab = 0;
  std::vector<SheetEntry> sheet_entries;
  std::optional<ResolvedPart> shared_strings_part;
  std::optional<ResolvedPart> styles_part;
  std::optional<ResolvedPart> theme_part;
  // The cell-metadata part, found by its workbook relationship only.
  std::optional<ResolvedPart> metadata_part;
  CellMetadataFacts cell_metadata;
};

Result<WorkbookReadResult> read_workbook(const opc::PartList& parts, ChartPartReader* charts = nullptr);

// The error as arising in the named sheet (unless it already names one).
opc::SpreadsheetError in_sheet(opc::SpreadsheetError e, const std::string& sheet_name);

}  // namespace vantreo::read
