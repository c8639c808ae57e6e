#pragma once
// Writing a workbook into the collaborative document: the bootstrap
// transaction, the catalog and sheet-map writers and the synchronisers that
// bring a nested map to a wanted set of entries. Every value is written only
// when it differs, and always in a fixed order, so equal input gives
// byte-identical updates.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collab/catalog.hpp"
#include "collab/layout.hpp"
#include "model/workbook.hpp"
#include "ydoc/doc.hpp"

namespace vantreo::collab {

// Key text -> value, ascending by key bytes.
using WantedEntries = std::vector<std::pair<std::string, ydoc::Any>>;

struct SheetUpgradeRecord {
  std::string key;
  std::string hyperlinks_json;
  std::string charts_json;
  model::SizeMap column_widths;
  model::SizeMap row_heights;
  std::optional<model::FreezePane> freeze_pane;
};

// A running count of the bytes the bootstrap's update takes (a lower bound
// until the bootstrap ends), checked against a limit before each large batch
// of entries is written, so that an oversized workbook is refused early.
struct UpdateBudget {
  std::uint64_t limit = 0;
  std::uint64_t counted = 0;
  std::uint32_t counted_clock = 0;  // structs below this clock are counted
  bool passed() const noexcept { return counted > limit; }
};

// A lower bound of the bytes the bootstrap's update takes, counted from the
// model alone (each cell's entries with the smallest parent IDs), stopping
// once it passes `stop_above`.
std::uint64_t bootstrap_size_lower_bound(const model::WorkbookModel& model, std::uint64_t stop_above);

// The fresh document holding the whole workbook, written under
// `bootstrap_client` in one "xlsx:bootstrap" transaction. With a budget, the
// bootstrap stops (an error) once the count passes the budget's limit.
Expected<std::unique_ptr<ydoc::Doc>> bootstrap_document(const model::WorkbookModel& model,
                                                        std::string_view base_fingerprint,
                                                        std::uint64_t bootstrap_client,
                                                        UpdateBudget* budget = nullptr);

// The catalog entries of a stylesheet, encoded before anything is written:
// the default format's, then one per style index the cells may carry.
struct EncodedCatalog {
  EncodedCellFormat default_format;
  std::vector<EncodedCellFormat> by_index;  // cell_style_count(styles) entries
};
Expected<EncodedCatalog> encode_catalog_entries(const model::Stylesheet& styles);
// Writes them (each only when it differs); cannot fail.
void write_cell_format_catalog(const ydoc::MapRef& catalog, ydoc::WriteTxn& txn, const EncodedCatalog& entries);
Expected<void> encode_cell_format_catalog(const ydoc::MapRef& catalog, ydoc::WriteTxn& txn,
                                          const model::Stylesheet& styles);
// `known`: the catalog of `styles` encoded already, whose keys the styles
// map takes (every style index of the sheet then within it).
Expected<void> encode_sheet_map(const ydoc::MapRef& sheet_map, ydoc::WriteTxn& txn, const model::Sheet& sheet,
                                const model::Stylesheet& styles, UpdateBudget* budget = nullptr,
                                const EncodedCatalog* known = nullptr);
WantedEntries encode_contents_entries(const model::Sheet& sheet);
Expected<WantedEntries> encode_style_map(const model::Sheet& sheet, const model::Stylesheet& styles,
                                         const EncodedCatalog* known = nullptr);
void encode_size_map(const ydoc::MapRef& map, ydoc::WriteTxn& txn, const model::SizeMap& sizes);
void sync_string_map(const ydoc::MapRef& map, ydoc::WriteTxn& txn, const WantedEntries& wanted);
// Orders entries by key text (byte order).
void sort_by_key_text(WantedEntries& entries);
Expected<std::vector<SheetUpgradeRecord>> encode_sheet_json(const std::vector<std::string>& sheet_keys,
                                                            const std::vector<model::Sheet>& sheets);

}  // namespace vantreo::collab
