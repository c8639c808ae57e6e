#pragma once
// The collaborative document's layout: root and key names, the per-value
// encoders, and the strict readers of cell keys, cell contents, sizes, freeze
// panes, merges, the sheet order and whole sheet maps.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collab/error.hpp"
#include "model/workbook.hpp"
#include "ydoc/doc.hpp"

namespace vantreo::collab {

inline constexpr std::string_view kRootMeta = "xlsx";
inline constexpr std::string_view kRootFormats = "xlsx:cell-formats";
inline constexpr std::string_view kRootSheets = "xlsx:sheets";
inline constexpr std::string_view kRootOrder = "xlsx:sheet-order";

inline constexpr std::int64_t kSchemaVersion = 6;
inline constexpr std::int64_t kMinSchemaVersion = 3;

// Format key -> cell_xfs index (none for the default format).
using FormatLookup = std::map<std::string, std::optional<std::uint32_t>, std::less<>>;

// Identities of a sheet map and its nested colWidths, contents, rowHeights
// and styles maps.
struct SheetMapIdentity {
  ydoc::BranchId sheet;
  ydoc::BranchId col_widths;
  ydoc::BranchId contents;
  ydoc::BranchId row_heights;
  ydoc::BranchId styles;
  friend bool operator==(const SheetMapIdentity&, const SheetMapIdentity&) = default;
};

// What the opened workbook had at one sheet position that older documents
// (or the document at all) do not carry.
struct SheetBase {
  model::SheetFormat sheet_format;
  std::optional<model::FreezePane> freeze_pane;
  std::vector<model::ColumnStyle> column_styles;
  std::optional<model::CellRange> filter_range;
  std::vector<model::Hyperlink> hyperlinks;
  std::vector<model::ChartFrame> charts;
  model::SizeMap column_widths;
  model::SizeMap row_heights;
  friend bool operator==(const SheetBase&, const SheetBase&) = default;
};

std::string cell_key_text(std::uint32_t row, std::uint32_t col);
void append_cell_key_text(std::string& out, std::uint32_t row, std::uint32_t col);
Expected<std::pair<std::uint32_t, std::uint32_t>> parse_cell_key(std::string_view key);

// A cell's content is [kLiteralContent, value] or [kFormulaContent, formula, value].
inline constexpr std::uint8_t kLiteralContent = 0;
inline constexpr std::uint8_t kFormulaContent = 1;
std::optional<ydoc::Any> encode_cell_content(const model::Cell& cell);
// A value is [tag] when empty, else [tag, payload].
enum ValueTag : std::uint8_t { kEmptyTag = 0, kNumberTag = 1, kTextTag = 2, kBoolTag = 3, kErrorTag = 4 };
// A non-empty value's encoding [tag, payload] in parts.
struct EncodedValue {
  std::uint8_t tag;
  ydoc::Any payload;
};
std::optional<EncodedValue> encode_value_parts(const model::CellValue& value);
ydoc::Any encode_cell_value(const model::CellValue& value);
Expected<std::pair<std::optional<std::string>, model::CellValue>> decode_cell_content(const ydoc::Any& value);
Expected<model::CellValue> decode_cell_value(const ydoc::Any& value);
Expected<model::CellErrorKind> parse_cell_error_literal(std::string_view text);

ydoc::Any encode_freeze_pane(const std::optional<model::FreezePane>& pane);
Expected<std::optional<model::FreezePane>> decode_freeze_pane(const ydoc::Any& value);
ydoc::Any encode_merges(const std::vector<model::CellRange>& merges);
Expected<std::vector<model::CellRange>> decode_merges(const ydoc::Any& value);
Expected<model::CellRange> decode_merge_entry(const ydoc::Any& value);
Expected<std::uint32_t> read_u32_field(const ydoc::Any& value, std::string_view label);

Expected<model::SizeMap> decode_size_map(const ydoc::MapRef& map, const ydoc::ReadTxn& txn, std::uint32_t bound,
                                         std::string_view label);
Expected<ydoc::MapRef> sheet_nested_map(const ydoc::MapRef& sheet, const ydoc::ReadTxn& txn, std::string_view key);
Expected<std::vector<std::string>> sheet_order_keys(const ydoc::ArrayRef& order, const ydoc::ReadTxn& txn);
Expected<SheetMapIdentity> sheet_map_identity(const ydoc::MapRef& sheet, const ydoc::ReadTxn& txn);
Expected<model::Sheet> decode_sheet_map(const ydoc::MapRef& sheet, const ydoc::ReadTxn& txn, const FormatLookup& formats,
                                        std::int64_t version, const SheetBase& base);

// A metadata number as an integer: integers as they are, floats truncated
// toward zero (NaN 0, saturating); other kinds count as absent.
std::optional<std::int64_t> metadata_integer(const ydoc::Any& value);

}  // namespace vantreo::collab
