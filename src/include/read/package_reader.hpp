#pragma once
// Opening a package: the workbook model plus everything a patch-save needs
// of the source package.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/workbook.hpp"
#include "opc/inventory.hpp"
#include "opc/package.hpp"
#include "opc/part_template.hpp"
#include "opc/relationships.hpp"
#include "read/workbook_reader.hpp"

namespace vantreo::read {

struct RelatedPart {
  std::string path;
  std::optional<std::string> relationship_id;  // absent when found by its default name
  friend bool operator==(const RelatedPart&, const RelatedPart&) = default;
};

struct SheetOrigin {
  std::string part_path;
  opc::AttributeList sheet_attributes;
  opc::PartTemplate template_;
  std::optional<std::string> relationship_id;
  std::optional<std::string> relationship_type;
  SharedStringCells shared_string_cells;
  InlineStringCells inline_string_cells;  // missing_result_cells and inline_rich_texts
  // By source position: a save keeps the mark on an anchor it rewrites.
  DynamicArrayAnchors dynamic_array_anchors;
  RowStyles row_styles;
  std::uint32_t sheet_id = 0;
  // A row element of the part holds a cell of another row: a save cannot
  // splice rows of the part by their row numbers.
  bool cells_off_their_rows = false;

  const opc::PartTemplate& part_template() const noexcept { return template_; }
};

struct SourcePackage {
  opc::PartList parts;
  // The workbook part as the package relationships name it (see
  // locate_workbook_part); a save writes it back there.
  std::string workbook_part = std::string(opc::kDefaultWorkbookPart);
  std::vector<opc::ContentTypeEntry> content_types;
  std::vector<opc::AttributeList> package_relationships;
  std::vector<opc::AttributeList> workbook_relationships;
  // Every relationships part of the package (by part key), read once at open
  // by the one rule a save uses too.
  std::map<std::string, std::vector<opc::InternalRelationship>> relationship_parts;
  opc::PartTemplate workbook_template;
  opc::AttributeList sheets_tag;
  std::vector<SheetOrigin> sheet_origins;
  std::vector<RelatedPart> calc_chain_parts;
  model::WorkbookModel baseline;
  opc::PackageInventory inventory;
  std::optional<opc::AttributeList> workbook_pr_tag;
  std::optional<opc::AttributeList> calc_pr_tag;
  std::optional<RelatedPart> shared_strings_part;
  std::optional<opc::PartTemplate> shared_strings_template;
  std::optional<RelatedPart> styles_part;
  std::optional<opc::PartTemplate> styles_template;
  std::optional<RelatedPart> theme_part;
  // The cell-metadata part, and what it says of dynamic arrays.
  std::optional<RelatedPart> metadata_part;
  CellMetadataFacts cell_metadata;
  std::set<std::uint64_t> rich_shared_strings;
  // The part of each table of the baseline, in its order.
  std::vector<std::string> table_parts;
  std::uint32_t active_tab = 0;
};

struct PackageReadResult {
  model::WorkbookModel model;
  SourcePackage source;
  std::vector<SourceDimensions> source_dimensions;
  StyleSource style_source;
  std::uint32_t active_tab = 0;
};

Result<PackageReadResult> read_workbook_package(std::vector<opc::PackagePart> parts,
                                                ChartPartReader* charts = nullptr);

// 0 visible, 1 hidden, 2 very hidden, 3 another state, 255 outside the list.
std::uint8_t sheet_visibility_at(const std::vector<SheetOrigin>& origins, std::size_t index) noexcept;
bool sheet_origin_is_worksheet(const SheetOrigin& origin) noexcept;
// True as well for a position outside the list.
bool sheet_origin_is_worksheet_at(const std::vector<SheetOrigin>& origins, std::size_t index) noexcept;

}  // namespace vantreo::read
