#pragma once
// Builds the display list of one view of a sheet: background, column-style
// fills, cell fills, gridlines, borders, cell text, hyperlink text, charts and
// frozen-pane dividers, in that painting order.
#include <cstdint>
#include <expected>
#include <string_view>

#include "model/workbook.hpp"
#include "render/chart_pass.hpp"
#include "render/display_list.hpp"
#include "render/grid.hpp"

namespace vantreo::render {

// Without a chart layer every chart in view is a placeholder.
std::expected<SheetDisplayList, DisplayListError> build_display_list(const model::WorkbookModel& model,
                                                                     std::uint32_t sheet_index, const PixelRect& view,
                                                                     const ChartLayer* charts = nullptr);
// The same over the sheet's grid as the caller already holds it.
std::expected<SheetDisplayList, DisplayListError> build_display_list(const model::WorkbookModel& model,
                                                                     std::uint32_t sheet_index, const PixelRect& view,
                                                                     const GridGeometry& grid,
                                                                     const ChartLayer* charts);

}  // namespace vantreo::render
