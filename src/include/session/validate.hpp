#pragma once
// The gates every model and every edit operation pass: workbook invariants,
// per-operation checks and the chart-anchor rules.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/workbook.hpp"
#include "ops/edit_op.hpp"
#include "session/cell_survey.hpp"
#include "session/error.hpp"

namespace vantreo::session {

inline constexpr std::size_t kMaxHyperlinksPerSheet = 65536;
inline constexpr std::uint64_t kMaxFormatCells = 100000;
inline constexpr std::uint64_t kMaxAnchorEmu = 1099511627776ull;

inline bool in_grid(const model::CellRef& c) { return c.row < model::kMaxRows && c.col < model::kMaxColumns; }

// `written_rows` (per sheet, where known) limits the cell checks to those
// rows: the others passed them at the open, and the style list only grows.
// `survey`, when given, sees every cell the walk checks.
Result<void> validate_workbook(const model::WorkbookModel& model,
                               std::span<const std::optional<std::vector<std::uint32_t>>> written_rows = {},
                               ReadCellSurvey* survey = nullptr);
Result<void> validate_hyperlinks(const std::vector<model::Hyperlink>& links);
// First violation among the merges in check order (grid, orientation, overlap
// with a later range); linear-logarithmic when the merges are sound.
Result<void> validate_merges(const std::vector<model::CellRange>& merges);

Result<void> validate_sheet_operation(const model::WorkbookModel& model, const ops::EditOp& op);

bool chart_anchor_eq(const model::ChartAnchor& a, const model::ChartAnchor& b);
Result<void> check_anchor_change(const model::ChartAnchor& recorded, const model::ChartAnchor& next,
                                 std::string_view frame);
Result<void> validate_chart_anchor(const model::ChartAnchor& anchor);
// Frames that several sheets share by drawing path and anchor index must agree.
Result<void> check_anchor_agreement(const model::WorkbookModel& model);
std::string chart_frame_name(const model::ChartFrame& frame);

}  // namespace vantreo::session
