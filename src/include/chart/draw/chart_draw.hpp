#pragma once
// Drawing one chart into its frame through the renderer's chart canvas, and
// the driver that draws every chart of a sheet view.
#include <expected>

#include "chart/chart_model.hpp"
#include "render/chart_canvas.hpp"
#include "render/chart_pass.hpp"

namespace vantreo::chart {

// Lays the chart out in (x, y, width, height) picture pixels; the outcome is
// the canvas status.
void render_chart(const ChartModel& model, double x, double y, double width, double height, render::ChartCanvas& canvas);

bool is_known_chart_family(std::string_view family) noexcept;
// The first reason the chart cannot be drawn, if any.
std::optional<render::DisplayListError> unsupported_chart(const ChartModel& model, std::string_view part);

std::expected<void, render::DisplayListError> render_charts(const render::ChartPassInput& input);
// Makes the renderer draw charts through render_charts.
void install_chart_driver() noexcept;

// SipHash-1-3, both keys zero, over the bytes and their count.
std::uint64_t chart_part_fingerprint(std::string_view bytes) noexcept;

}  // namespace vantreo::chart
