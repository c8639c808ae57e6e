#include "read/cell_metadata.hpp"

#include <algorithm>
#include <utility>

namespace vantreo::read {

namespace {

using opc::XmlEventKind;

SpreadsheetError too_many() {
  return SpreadsheetError::malformed("the cell metadata holds more records than a workbook may");
}

}  // namespace

bool CellMetadataFacts::names_dynamic(std::uint32_t cm) const noexcept {
  return std::binary_search(dynamic_cms.begin(), dynamic_cms.end(), cm);
}

Result<CellMetadataFacts> read_cell_metadata(std::string_view bytes) {
  CellMetadataFacts out;
  XmlReader r(bytes);
  // The list the open top-level child holds, and the block open in it.
  enum class List : std::uint8_t { Other, Types, DynamicFuture, Cells } list = List::Other;
  std::vector<bool> future;                                   // per dynamic future block: fDynamic
  struct Record {
    std::uint32_t block, type, value;  // a cell block's record: its type (t) and value (v)
  };
  std::vector<Record> records_of_cells;
  std::uint64_t records = 0;
  bool dynamic_future_seen = false;
  for (;;) {
    auto ev = r.next_event();
    if (!ev) return fail(std::move(ev.error()));
    if (ev->kind == XmlEventKind::Eof) break;
    if (ev->kind != XmlEventKind::StartTag) continue;
    if (++records > 4 * kMaxMetadataRecords) return fail(too_many());
    const std::string_view name = local_name(*ev);
    const std::uint64_t depth = r.depth();
    if (depth == 2) {
      list = List::Other;
      if (name == "metadataTypes") {
        list = List::Types;
      } else if (name == "cellMetadata") {
        list = List::Cells;
      } else if (name == "futureMetadata") {
        AttributeScan a(ev->body, {"name"});
        if (a.error()) return fail(*a.error());
        // Only the first such list is the one records index (and a save grows).
        if (a.get(0) == kDynamicArrayMetadataType && !dynamic_future_seen) {
          list = List::DynamicFuture;
          dynamic_future_seen = true;
        }
      }
      continue;
    }
    if (depth == 3 && list == List::Types && name == "metadataType") {
      if (out.type_names.size() >= kMaxMetadataRecords) return fail(too_many());
      AttributeScan a(ev->body, {"name"});
      if (a.error()) return fail(*a.error());
      out.type_names.emplace_back(a.get(0).value_or(""));
    } else if (depth == 3 && list == List::DynamicFuture && name == "bk") {
      if (future.size() >= kMaxMetadataRecords) return fail(too_many());
      future.push_back(false);
    } else if (depth > 3 && list == List::DynamicFuture && name == "dynamicArrayProperties" && !future.empty()) {
      AttributeScan a(ev->body, {"fDynamic"});
      if (a.error()) return fail(*a.error());
      const auto f = a.get(0);
      if (f == "1" || f == "true") future.back() = true;
    } else if (depth == 3 && list == List::Cells && name == "bk") {
      if (out.cell_blocks >= kMaxMetadataRecords) return fail(too_many());
      ++out.cell_blocks;
    } else if (depth == 4 && list == List::Cells && name == "rc" && out.cell_blocks != 0) {
      if (records_of_cells.size() >= kMaxMetadataRecords) return fail(too_many());
      AttributeScan a(ev->body, {"t", "v"});
      if (a.error()) return fail(*a.error());
      const auto t = a.get(0) ? parse_u32(*a.get(0)) : std::nullopt;
      const auto v = a.get(1) ? parse_u32(*a.get(1)) : std::nullopt;
      if (t && v) records_of_cells.push_back(Record{out.cell_blocks, *t, *v});
    }
  }
  out.dynamic_future_blocks = static_cast<std::uint32_t>(future.size());
  // A record names a type by its one-based place in the list of types and a
  // block of that type's future metadata by its zero-based place.
  for (const auto& [block, t, v] : records_of_cells) {
    if (t == 0 || t > out.type_names.size() || out.type_names[t - 1] != kDynamicArrayMetadataType) continue;
    if (v < future.size() && future[v] && (out.dynamic_cms.empty() || out.dynamic_cms.back() != block))
      out.dynamic_cms.push_back(block);
  }
  return out;
}

}  // namespace vantreo::read
