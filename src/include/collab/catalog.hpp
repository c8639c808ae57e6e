#pragma once
// Cell formats by content: the canonical CellFormat text, its SHA-256 format
// key, format equality and the reader of a document's format catalog.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "collab/error.hpp"
#include "model/styles.hpp"
#include "ydoc/doc.hpp"

namespace vantreo::collab {

inline constexpr std::size_t kMaxCellFormatTextBytes = 65536;

struct EncodedCellFormat {
  std::string key;   // 64 lower-case hex digits
  std::string text;  // canonical JSON
};

std::string format_key_of(std::string_view canonical_text);
Expected<EncodedCellFormat> encode_cell_format(const model::CellFormat& f);
Expected<std::string> encode_cell_format_at(const model::Stylesheet& s, std::uint64_t index);
// How many style indices a cell may carry: an empty cell-format table still
// has index 0, the default format, as validation holds.
inline std::size_t cell_style_count(const model::Stylesheet& s) noexcept {
  return s.cell_xfs.empty() ? 1 : s.cell_xfs.size();
}

bool color_eq(const model::Color& a, const model::Color& b);
bool cell_format_eq(const model::CellFormat& a, const model::CellFormat& b);
std::string number_format_table_full();

struct DecodedFormatCatalog {
  model::Stylesheet stylesheet;
  // Format key -> cell_xfs index; absent for the default format when the
  // starting stylesheet has no entry with its key.
  std::map<std::string, std::optional<std::uint32_t>, std::less<>> format_indexes;
};

Expected<DecodedFormatCatalog> decode_cell_format_catalog(const ydoc::MapRef& catalog,
                                                                           const ydoc::ReadTxn& txn,
                                                                           const model::Stylesheet& start);

}  // namespace vantreo::collab
