#pragma once
// The display cache of the active sheet: the pixel geometry of a sheet's
// grid, and the snapshot that builds the cache when it is absent.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/styles.hpp"
#include "model/workbook.hpp"
#include "session/bookkeeping.hpp"

namespace vantreo::session {

class WorkbookSession;

// Column edges from the column widths, row edges from explicit heights and
// the automatic heights of the fonts used; positions past the lists
// extrapolate with the default sizes.
GridGeometry grid_geometry(const model::Sheet& sheet, const model::Stylesheet& styles);

struct DisplaySnapshot {
  std::vector<std::string> sheet_keys;
  std::vector<std::string> sheet_names;
  std::uint32_t active_sheet = 0;
  DisplayExtent extent;
};

// Copied from the display cache, which is built first when absent; none when
// the active sheet index is past the sheet count.
std::optional<DisplaySnapshot> display_snapshot(const WorkbookSession& session);

}  // namespace vantreo::session
