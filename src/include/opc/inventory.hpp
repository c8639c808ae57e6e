#pragma once
// The package inventory: parts that point at sheet cells and that edits do
// not rewrite (pivot caches, pivot tables, charts), each with the sheet areas
// it references or the verdict that they are unknown.
//
// The package container does not know the workbook model or the chart-part
// reader: the caller passes the model's sheet names and, for charts, the
// chart-part reader's ChartInventorySource.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "opc/error.hpp"
#include "opc/package.hpp"
#include "opc/relationships.hpp"
#include "opc/xml_tree.hpp"

namespace vantreo::opc {

struct SheetAreaRef {
  std::string sheet_name;
  std::uint32_t last_row = 0;
  std::uint32_t last_column = 0;
  friend bool operator==(const SheetAreaRef&, const SheetAreaRef&) = default;
};

struct InventoryEntry {
  std::string part;
  std::optional<std::vector<SheetAreaRef>> references;  // absent: unknown
  friend bool operator==(const InventoryEntry&, const InventoryEntry&) = default;
};

using PackageInventory = std::vector<InventoryEntry>;
// (part key, content type) of every part that has one, in package order.
using PartContentTypes = std::vector<std::pair<std::string, std::string>>;

struct ChartCandidate {
  std::string part;
  std::optional<std::string> hint;  // passed back unchanged to chart_refs
  bool readable = false;
};

// What the chart-part reader tells the inventory about chart parts. The
// reader of a workbook hands one in; the container does not link it.
class ChartInventorySource {
 public:
  // The chart parts reached from the sheets' drawings.
  virtual SpreadsheetResult<std::vector<ChartCandidate>> sheet_charts(const PartList& parts,
                                                                      const PartContentTypes& content_types) const = 0;
  // A chart's references as sheet areas, or nullopt when they are unknown.
  virtual SpreadsheetResult<std::optional<std::vector<SheetAreaRef>>> chart_refs(
      std::string_view chart_bytes, const std::optional<std::string>& hint) const = 0;

 protected:
  ~ChartInventorySource() = default;
};

// Without a chart source every chart or chartex part of the package is
// listed with unknown references, which is safe but blocks more edits.
SpreadsheetResult<PackageInventory> build_package_inventory(const PartList& parts,
                                                            const PartContentTypes& content_types,
                                                            std::span<const std::string> sheet_names,
                                                            std::span<const std::string> sheet_part_paths,
                                                            std::span<const std::string> reported_part_paths,
                                                            const ChartInventorySource* charts = nullptr,
                                                            std::string_view workbook_part = kDefaultWorkbookPart);

std::optional<std::string_view> find_part_reference_from_row(const PackageInventory& inventory,
                                                             std::string_view sheet_name, std::uint32_t row);
std::optional<std::string_view> find_part_reference_from_col(const PackageInventory& inventory,
                                                             std::string_view sheet_name, std::uint32_t col);

// ------------------------------------------- helpers shared with chart parts

struct AreaCorners {
  std::uint32_t first_row = 0, first_col = 0, last_row = 0, last_col = 0;
};
// One A1 cell or two joined at the first ":", normalised; nothing when either
// side is not a cell address (upper-case letters only, at most XFD1048576).
std::optional<AreaCorners> parse_normalized_area(std::string_view text);
// The internal relationships of a relationships part.
SpreadsheetResult<std::vector<InternalRelationship>> read_internal_rels_part(std::string_view bytes);
bool is_drawing_anchor_element(const XmlElement& element);
// Chart references in a drawing subtree: a c:chart counts each of its
// relationship ids, and 1 without any. A subtree nested more than 64 levels
// deep gives the largest value, and that verdict is never summed away by a
// parent.
std::uint64_t count_chart_rid_refs(const XmlElement& element);

}  // namespace vantreo::opc
