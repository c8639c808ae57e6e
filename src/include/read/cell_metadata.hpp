#pragma once
// The workbook's cell-metadata part (xl/metadata.xml), read for the one fact
// the model needs of it: which cell-metadata indexes (a cell's cm) name the
// dynamic-array properties, the mark of an array formula that spills.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "read/xml_reader.hpp"

namespace vantreo::read {

// The most records of each list a metadata part may hold.
inline constexpr std::uint64_t kMaxMetadataRecords = 1u << 20;
// The name of the dynamic-array metadata type (and of its future metadata).
inline constexpr std::string_view kDynamicArrayMetadataType = "XLDAPR";

struct CellMetadataFacts {
  // The cm values (one-based) naming dynamic-array metadata, ascending.
  std::vector<std::uint32_t> dynamic_cms;
  // The part's lists as read: metadata types (by name), blocks of the
  // dynamic-array future metadata, and cell-metadata blocks; a save that
  // adds the dynamic-array entry appends to them.
  std::vector<std::string> type_names;
  std::uint32_t dynamic_future_blocks = 0;  // of the first futureMetadata name="XLDAPR"
  std::uint32_t cell_blocks = 0;

  bool names_dynamic(std::uint32_t cm) const noexcept;
};

// Reads a metadata part. Malformed XML, or more records than the cap, fails;
// a cm naming another metadata type, or nothing, is simply not dynamic.
Result<CellMetadataFacts> read_cell_metadata(std::string_view bytes);

}  // namespace vantreo::read
