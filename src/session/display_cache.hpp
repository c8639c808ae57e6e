#pragma once
// The display cache of the active sheet: the snapshot that builds it when
// it is absent, and what an edit does to it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/styles.hpp"
#include "model/workbook.hpp"
#include "ops/edit_op.hpp"
#include "session/bookkeeping.hpp"
#include "session/views.hpp"

namespace vantreo::session {

class WorkbookSession;

struct DisplaySnapshot {
  std::vector<std::string> sheet_keys;
  std::vector<std::string> sheet_names;
  std::uint32_t active_sheet = 0;
  DisplayExtent extent;
};

// Copied from the display cache, which is built first when absent; none when
// the active sheet index is past the sheet count.
std::optional<DisplaySnapshot> display_snapshot(const WorkbookSession& session);

// Cell address -> the style option it had before an edit.
using CellStyleSnapshot = std::map<std::pair<std::uint32_t, std::uint32_t>, std::optional<std::uint32_t>>;

// The styles that the cells an edit writes on the active sheet have before
// it (`before`: the model it starts from); empty without a display cache.
CellStyleSnapshot display_styles_before(const ViewCaches& views, std::uint32_t active,
                                        const model::WorkbookModel& before, const ops::OpList& ops);
// What an edit does to the display cache: cell writes inside the tracked
// rectangle keep it, writes outside widen it, a write that changes a row's
// automatic height or leaves the rectangle's edge drops it, and so do edits
// of the active sheet's layout or of the sheet list. `after`: the model the
// edit leaves.
DisplayChange plan_display_change(const ViewCaches& views, std::uint32_t active, const model::WorkbookModel& after,
                                  const ops::OpList& ops, const CellStyleSnapshot& before);

}  // namespace vantreo::session
