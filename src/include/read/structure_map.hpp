#pragma once
// How the rows and columns of a sheet as read from its source part map to
// the current ones after structural edits. The session keeps one map per
// sheet; the writer patches the source part through it and the export tells
// through it whether a cell still stands where the source had it.
#include <cstdint>
#include <optional>
#include <vector>

namespace vantreo::read {

// Source indices source_start .. source_start + length - 1 are now
// current_start .. current_start + length - 1.
struct IndexRun {
  std::uint32_t source_start = 0;
  std::uint32_t length = 0;
  std::uint32_t current_start = 0;
  friend bool operator==(const IndexRun&, const IndexRun&) = default;
};

// Runs sorted by current start, not overlapping. A source index in no run was
// deleted, a current index in no run was inserted.
struct SheetStructureMap {
  std::vector<IndexRun> rows;
  std::vector<IndexRun> cols;
  // One run over the whole grid on each axis: nothing moved.
  static SheetStructureMap identity();
  friend bool operator==(const SheetStructureMap&, const SheetStructureMap&) = default;
};

std::optional<std::uint32_t> map_source_index(const std::vector<IndexRun>& runs, std::uint32_t index);
std::optional<std::uint32_t> map_current_index(const std::vector<IndexRun>& runs, std::uint32_t index);

}  // namespace vantreo::read
