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

namespace vantreo::render {

// `chart_pass` null draws every chart in view as a placeholder.
std::expected<SheetDisplayList, DisplayListError> build_display_list(const model::WorkbookModel& model,
                                                                     std::uint32_t sheet_index, const PixelRect& view,
                                                                     const session::WorkbookSession* session,
                                                                     std::string_view sheet_name,
                                                                     ChartPassFn chart_pass);

}  // namespace vantreo::render
