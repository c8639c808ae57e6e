#pragma once
// Rebuilding a workbook from the collaborative document, with the frozen
// structure that later documents are compared against.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "collab/fingerprint.hpp"
#include "collab/layout.hpp"
#include "model/workbook.hpp"
#include "ydoc/doc.hpp"

namespace vantreo::collab {

struct FrozenStructure {
  std::vector<std::string> sheet_keys;
  std::vector<std::string> sheet_names;
  std::vector<std::optional<model::FreezePane>> freeze_panes;
  std::vector<std::vector<model::Hyperlink>> hyperlinks;
  std::vector<std::vector<model::ChartFrame>> charts;
  std::vector<std::vector<model::CellRange>> merges;
  std::uint64_t structure_generation = 0;
  std::map<std::string, SheetMapIdentity, std::less<>> identities;  // every entry of "xlsx:sheets"

  // Fields 1 to 6 only.
  bool same_sheets(const FrozenStructure& o) const {
    return sheet_keys == o.sheet_keys && sheet_names == o.sheet_names && freeze_panes == o.freeze_panes &&
           hyperlinks == o.hyperlinks && charts == o.charts && merges == o.merges;
  }
  friend bool operator==(const FrozenStructure& a, const FrozenStructure& b) {
    return a.structure_generation == b.structure_generation && a.same_sheets(b) && a.identities == b.identities;
  }
};

struct WorkbookProjection {
  model::WorkbookModel model;
  FrozenStructure frozen;
};

// `keep_styles_from`: a model whose cells' style indexes are kept wherever
// they resolve to the same format as the one the document names (sheets
// matched by position and name). Without it every cell gets the lowest index
// of its format.
Expected<WorkbookProjection> hydrate_workbook(const ydoc::Doc& doc, const WorkbookBase& base, bool strict,
                                              const model::WorkbookModel* keep_styles_from = nullptr);

Expected<void> check_document_roots(const ydoc::ReadTxn& txn);
Expected<void> check_map_keys(const ydoc::MapRef& map, const ydoc::ReadTxn& txn, const std::vector<std::string_view>& required,
                              std::optional<std::string_view> optional_key, std::string_view label);
Expected<std::uint64_t> structure_generation(const ydoc::MapRef& meta, const ydoc::ReadTxn& txn);
model::WorkbookModel model_from_base(const WorkbookBase& base);
// Required and optional sheet-map keys of a schema version.
std::vector<std::string_view> sheet_keys_of_version(std::int64_t version);
// The bootstrap position named by "sheet:{}", if the key has that form.
std::optional<std::uint64_t> bootstrap_sheet_position(std::string_view key);

}  // namespace vantreo::collab
