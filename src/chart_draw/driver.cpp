#include "chart_draw/chart_draw.hpp"

#include "chart_draw/chart_types.hpp"

namespace vantreo::chart_draw {

using render::DisplayListError;

namespace {

DisplayListError chart_error(DisplayListError::Kind k, std::string_view part, std::string detail = {}) {
  DisplayListError e;
  e.kind = k;
  e.part = std::string(part);
  e.detail = std::move(detail);
  return e;
}

}  // namespace

bool is_known_chart_family(std::string_view f) noexcept {
  for (std::string_view k : {"bar", "column", "line", "pie", "ofPie", "doughnut", "area", "scatter", "bubble", "radar",
                             "stock", "surface"})
    if (f == k) return true;
  return false;
}

std::optional<DisplayListError> unsupported_chart(const ChartModel& m, std::string_view part) {
  using K = DisplayListError::Kind;
  for (const auto& p : m.plots)
    if (!is_known_chart_family(p.family)) return chart_error(K::UnsupportedChartFamily, part, p.family);
  for (const auto& p : m.plots)
    if (p.grouping == "stacked" || p.grouping == "percentStacked")
      return chart_error(K::UnsupportedChartFeature, part, "stacked chart grouping");
  if (m.axes) {
    std::size_t values = 0, categories = 0;
    for (const auto& a : *m.axes) {
      values += a.kind == "value";
      categories += a.kind == "category" || a.kind == "date";
    }
    // An x-y plot has two value axes of its own; only more than that is a
    // secondary axis.
    bool xy = !m.plots.empty();
    for (const auto& p : m.plots) xy = xy && (p.family == "scatter" || p.family == "bubble");
    if (values > (xy ? 2u : 1u) || categories > 1)
      return chart_error(K::UnsupportedChartFeature, part, "secondary-axis chart combinations");
  }
  const std::vector<std::string>* first = nullptr;
  for (const auto& p : m.plots) {
    if (p.axis_ids.empty()) continue;
    if (!first) first = &p.axis_ids;
    else if (*first != p.axis_ids)
      return chart_error(K::UnsupportedChartFeature, part, "secondary-axis chart combinations");
  }
  if (m.axes)
    for (const auto& a : *m.axes)
      if (a.log_base) return chart_error(K::UnsupportedChartFeature, part, "logarithmic chart axes");
  return std::nullopt;
}

std::expected<void, DisplayListError> draw_charts(std::span<const ChartToDraw> charts,
                                                 std::vector<render::DisplayItem>& items) {
  // Every chart keeps back the items of its placeholder (a fill and four
  // lines), so a chart that does not fit in what the budget has left shows
  // its placeholder and the rest of the picture draws as usual.
  constexpr std::uint64_t kPlaceholderItems = 5;
  auto minus = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  render::ChartOpBudget budget;
  for (std::size_t i = 0; i < charts.size(); ++i) {
    const ChartToDraw& c = charts[i];
    bool drawable = c.model && !c.model->past_budget && !unsupported_chart(*c.model, c.job.frame->part);
    if (drawable) {
      const std::uint64_t held = kPlaceholderItems * (charts.size() - i);
      render::ChartOpBudget drawing{minus(budget.remaining, held), budget.max};
      const std::uint64_t allowed = drawing.remaining;
      render::ChartCanvas canvas(items, drawing, c.job.at.clip);
      const std::size_t mark = items.size();
      render_chart(*c.model, c.job.at.x, c.job.at.y, c.job.at.width, c.job.at.height, canvas);
      if (canvas.status == render::ChartCanvasStatus::AllocationFailed)
        return std::unexpected(DisplayListError::allocation_failed());
      // Past the budget the chart's items and units go back; refused
      // geometry spends the units it took.
      if (canvas.status != render::ChartCanvasStatus::BudgetExhausted) budget.remaining -= allowed - drawing.remaining;
      if (canvas.status != render::ChartCanvasStatus::Ok) {
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(mark), items.end());
        drawable = false;
      }
    }
    if (drawable) continue;
    render::ChartCanvas canvas(items, budget, c.job.at.clip);
    if (auto r = render::push_chart_placeholder(canvas, c.job.at); !r) return r;
  }
  return {};
}

}  // namespace vantreo::chart_draw
