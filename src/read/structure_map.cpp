/*
 * Translates row or column indexes between a source sheet and its current layout, using runs of
 * consecutive indexes. Both lookups binary-search the runs and give nothing for an index that no
 * run covers.
 */
#include "read/structure_map.hpp"

#include <algorithm>

#include "model/address.hpp"

namespace vantreo::read {

SheetStructureMap SheetStructureMap::identity() {
  SheetStructureMap s;
  s.rows.push_back(IndexRun{0, model::kMaxRows, 0});
  s.cols.push_back(IndexRun{0, model::kMaxColumns, 0});
  return s;
}

// A run with source_start 10, length 5 and current_start 12 maps 13 to 15. Ends are summed in 64
// bits so that they cannot wrap.
std::optional<std::uint32_t> map_source_index(const std::vector<IndexRun>& runs, std::uint32_t index) {
  // Runs are in the same order by source start as by current start.
  auto it = std::upper_bound(runs.begin(), runs.end(), index, [](std::uint32_t i, const IndexRun& r) {
    return std::uint64_t(i) < std::uint64_t(r.source_start) + r.length;
  });
  if (it == runs.end() || index < it->source_start) return std::nullopt;
  return it->current_start + (index - it->source_start);
}

std::optional<std::uint32_t> map_current_index(const std::vector<IndexRun>& runs, std::uint32_t index) {
  auto it = std::upper_bound(runs.begin(), runs.end(), index, [](std::uint32_t i, const IndexRun& r) {
    return std::uint64_t(i) < std::uint64_t(r.current_start) + r.length;
  });
  if (it == runs.end() || index < it->current_start) return std::nullopt;
  return it->source_start + (index - it->current_start);
}

}  // namespace vantreo::read
