/*
 * Gives each cell format a key made from its own content, and turns a shared catalog of such
 * formats back into stylesheet indexes. A format is serialized to text, and the SHA-256 of that
 * text in lowercase hex is its key, so equal text means equal key. Decoding checks each entry
 * against its key, then keys the starting stylesheet's formats the same way, and only after that
 * adds the formats it lacks to a copy. A failure in one of these stages returns an error and no
 * partial result.
 */
#include "collab/catalog.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/digest.hpp"
#include "collab/style_json.hpp"

namespace vantreo::collab {

std::string format_key_of(std::string_view canonical_text) {
  auto d = base::sha256(canonical_text);
  return base::to_hex_lower(d.data(), d.size());
}

Expected<EncodedCellFormat> encode_cell_format(const model::CellFormat& f) {
  EncodedCellFormat e;
  e.text.reserve(128);
  serialize_cell_format(e.text, f);
  e.key = format_key_of(e.text);
  return e;
}

Expected<std::string> encode_cell_format_at(const model::Stylesheet& s, std::uint64_t index) {
  // Tested before the index is narrowed: 2^32 would otherwise wrap to 0 and read another format.
  if (index >= cell_style_count(s)) return document_error(fmt::format("cell style index {} is out of range", index));
  auto e = encode_cell_format(s.cell_format(static_cast<std::uint32_t>(index)));
  if (!e) return std::unexpected(e.error());
  return std::move(e->key);
}

bool color_eq(const model::Color& a, const model::Color& b) { return a == b; }

namespace {
bool opt_color_eq(const std::optional<model::Color>& a, const std::optional<model::Color>& b) {
  // Absent matches only absent, so past this line both sides hold a value.
  if (!a || !b) return !a && !b;
  return color_eq(*a, *b);
}
bool edge_eq(const std::optional<model::BorderEdge>& a, const std::optional<model::BorderEdge>& b) {
  if (!a || !b) return !a && !b;
  return a->style == b->style && opt_color_eq(a->color, b->color);
}
}  // namespace

bool cell_format_eq(const model::CellFormat& a, const model::CellFormat& b) {
  const auto& fa = a.font;
  const auto& fb = b.font;
  if (fa.bold != fb.bold || fa.italic != fb.italic || fa.underline != fb.underline || fa.strike != fb.strike) return false;
  if (fa.name != fb.name) return false;
  // Presence is compared first, so the next line may read both sizes once it has seen one.
  if (fa.size_pt.has_value() != fb.size_pt.has_value()) return false;
  if (fa.size_pt && !(*fa.size_pt == *fb.size_pt)) return false;
  if (!opt_color_eq(fa.color, fb.color)) return false;
  if (!opt_color_eq(a.fill.solid, b.fill.solid)) return false;
  if (!edge_eq(a.border.left, b.border.left) || !edge_eq(a.border.right, b.border.right) ||
      !edge_eq(a.border.top, b.border.top) || !edge_eq(a.border.bottom, b.border.bottom))
    return false;
  if (!(a.number_format == b.number_format)) return false;
  return a.alignment == b.alignment;
}

std::string number_format_table_full() { return "number format table is full"; }

static Expected<model::CellFormat> read_catalog_entry(std::string_view key, const ydoc::Value& v) {
  if (!v.is_any() || !v.any().is_string()) return document_error(fmt::format("cell format {} is not a string", key));
  std::string_view text = v.any().as_string();
  // The size is tested before parsing, so the parser never runs on text over the limit.
  if (text.size() > kMaxCellFormatTextBytes) return document_error(fmt::format("cell format {} exceeds its size limit", key));
  auto parsed = parse_cell_format(text);
  if (!parsed) return document_error(fmt::format("invalid cell format {}: {}", key, parsed.error().display()));
  // The parsed format must serialize back to the very same text, and that text must hash to the
  // key. Two spellings of one format can therefore never stand under two keys.
  auto again = encode_cell_format(*parsed);
  if (!again) return std::unexpected(again.error());
  if (again->key != key || again->text != text) return document_error(fmt::format("cell format {} is not canonical", key));
  return std::move(*parsed);
}

Expected<DecodedFormatCatalog> decode_cell_format_catalog(const ydoc::MapRef& catalog,
                                                                           const ydoc::ReadTxn& txn,
                                                                           const model::Stylesheet& start) {
  // Ordered by key, so missing formats are interned in key order, whatever order the map is walked
  // in.
  std::map<std::string, model::CellFormat, std::less<>> kept;
  std::string failure;
  catalog.for_each(txn, [&](std::string_view key, const ydoc::Value& v) {
    // Entries after the first bad one are skipped, which keeps the first error text.
    if (!failure.empty()) return;
    auto parsed = read_catalog_entry(key, v);
    if (!parsed) failure = std::move(parsed.error().text);
    else kept.emplace(std::string(key), std::move(*parsed));
  });
  if (!failure.empty()) return document_error(std::move(failure));

  // Indexes are kept in 32 bits; exactly 2^32 formats still fit, as the last index is 2^32 - 1.
  if (start.cell_xfs.size() > (std::uint64_t{1} << 32)) return document_error("cell format table is too large");
  std::map<std::string, std::uint32_t, std::less<>> recorded;
  for (std::size_t i = 0; i < start.cell_xfs.size(); ++i) {
    auto k = encode_cell_format_at(start, i);
    if (!k) return std::unexpected(k.error());
    // emplace keeps the first of equal keys: if formats 3 and 7 serialize alike, the key maps to
    // 3.
    recorded.emplace(std::move(*k), static_cast<std::uint32_t>(i));
  }

  DecodedFormatCatalog out{start, {}};
  static const model::CellFormat kDefault{};
  for (auto& [key, format] : kept) {
    // Stays empty for the default format when the stylesheet has no record with its key.
    std::optional<std::uint32_t> index;
    if (auto it = recorded.find(key); it != recorded.end()) {
      index = it->second;
    } else if (!cell_format_eq(format, kDefault)) {
      // Index 0 is what every unstyled cell reads: a workbook that came
      // without styles takes the default there before a peer's format.
      model::seed_default_styles(out.stylesheet);
      // As a replica's own edit interns it: the records that read as its
      // parts, the file's as written where one does.
      auto r = model::intern_resolved_format(out.stylesheet, format);
      if (!r) return document_error(number_format_table_full());
      index = *r;
    }
    out.format_indexes.emplace(key, index);
  }
  return out;
}

}  // namespace vantreo::collab
