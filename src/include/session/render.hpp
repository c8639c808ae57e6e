#pragma once
// The facade's side of the sheet renderer: rendering a sheet to PNG with its
// charts, the renderer's errors as WorkbookErrors, the pixel check of a chart
// anchor and the grid figures of the display cache.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "chart/chart_model.hpp"
#include "model/workbook.hpp"
#include "render/chart_pass.hpp"
#include "render/display_list.hpp"
#include "render/grid.hpp"
#include "render/request.hpp"
#include "session/bookkeeping.hpp"
#include "session/error.hpp"

namespace vantreo::session {

class WorkbookSession;
struct DisplayCache;

// The charts of one sheet as the session draws them: models from the
// session's chart-model cache, loaded from its source package, drawn into the
// items the renderer hands over. None loads without a source package.
class SheetCharts final : public render::ChartLayer {
 public:
  SheetCharts(const WorkbookSession& session, std::uint32_t sheet) : session_(session), sheet_(sheet) {}
  std::expected<void, render::DisplayListError> draw(const render::ChartPassInput& input) const override;

 private:
  std::shared_ptr<const chart::ChartModel> model_of(const std::string& part) const;

  const WorkbookSession& session_;
  std::uint32_t sheet_;
};

// Everything after the sheet and range are resolved; `sheet` exists.
Result<render::Png> render_sheet_png(const WorkbookSession& session, std::uint32_t sheet, float scale,
                                     const std::optional<model::CellRange>& range,
                                     std::optional<std::uint32_t> max_width, std::optional<std::uint32_t> max_height);

WorkbookError render_error(const render::RenderFailure& f);

// The anchor's pixel geometry on the sheet's grid; its fault as
// InvalidOperation with the fault's text.
Result<void> check_anchor_geometry(const model::WorkbookModel& model, std::uint32_t sheet,
                                   const model::ChartAnchor& anchor);

// The display cache of the active sheet, built from the model; the sheet keys
// are left to the caller, which knows the document's sheet ids.
DisplayCache build_display_cache(const WorkbookSession& session);

}  // namespace vantreo::session
