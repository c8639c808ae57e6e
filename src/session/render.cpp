#include "session/render.hpp"

#include "chart_draw/chart_draw.hpp"
#include "render/chart_canvas.hpp"
#include "render/chart_pass.hpp"
#include "session/session.hpp"

namespace vantreo::session {

std::expected<void, render::DisplayListError> SheetCharts::draw(const render::ChartPassInput& input) const {
  const auto jobs = render::place_charts(input);
  std::vector<chart_draw::ChartToDraw> charts;
  charts.reserve(jobs.size());
  for (const auto& job : jobs) charts.push_back({job, model_of(job.frame->part)});
  return chart_draw::draw_charts(charts, input.items);
}

std::shared_ptr<const chart::ChartModel> SheetCharts::model_of(const std::string& part) const {
  const read::SourcePackage* source = session_.source();
  if (!source) return nullptr;
  auto bytes = opc::find_part(source->parts, part);
  if (!bytes) return nullptr;
  const auto& workbook = session_.model();
  return session_.chart_models().model(part, *bytes, workbook.sheets[sheet_].name, workbook,
                                       session_.cache_generation());
}

WorkbookError render_error(const render::RenderFailure& f) {
  using K = render::RenderFailure::Kind;
  switch (f.kind) {
    case K::InvalidScale: return WorkbookError::invalid_scale(f.scale);
    case K::InvalidViewport: return WorkbookError::of(WorkbookErrorKind::InvalidViewport);
    case K::RenderTooLarge:
      return WorkbookError::render_too_large(std::uint32_t(f.a), std::uint32_t(f.b), std::uint32_t(f.c));
    case K::RenderAreaTooLarge: return WorkbookError::render_area_too_large(std::uint32_t(f.a), std::uint32_t(f.b), f.c);
    case K::DisplayTooLarge: return WorkbookError::display_too_large(f.a, f.b);
    case K::DisplayList: return WorkbookError::display_list(f.chart);
    case K::Raster: return WorkbookError::raster(f.text);
  }
  return WorkbookError::raster(f.text);
}

Result<render::Png> render_sheet_png(const WorkbookSession& session, std::uint32_t sheet, float scale,
                                     const std::optional<model::CellRange>& range,
                                     std::optional<std::uint32_t> max_width, std::optional<std::uint32_t> max_height) {
  render::RenderRequest request{sheet, scale, range, max_width, max_height};
  const SheetCharts charts(session, sheet);
  auto png = render::render_sheet(session.model(), request, &charts);
  if (!png) return fail(render_error(png.error()));
  return std::move(*png);
}

Result<void> check_anchor_geometry(const model::WorkbookModel& model, std::uint32_t sheet,
                                   const model::ChartAnchor& anchor) {
  const auto grid = render::grid_geometry(model.sheets[sheet], model.styles);
  auto rect = render::anchor_rect(anchor, grid, 0, 0);
  if (!rect) return fail(WorkbookError::invalid_operation(std::string(render::chart_anchor_fault_text(rect.error()))));
  return {};
}

DisplayCache build_display_cache(const WorkbookSession& session) {
  const auto& model = session.model();
  DisplayCache cache;
  for (const auto& s : model.sheets) cache.sheet_names.push_back(s.name);
  cache.active_sheet = session.active_sheet();
  if (cache.active_sheet < model.sheets.size()) {
    const auto& sheet = model.sheets[cache.active_sheet];
    cache.grid = render::grid_geometry(sheet, model.styles);
    cache.tracked = sheet.used_range();
    cache.extent = display_extent(cache.tracked, std::nullopt, cache.grid);
  }
  return cache;
}

}  // namespace vantreo::session
