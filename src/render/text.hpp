#pragma once
// Text with the one embedded typeface (Carlito Regular): measuring runs and
// painting Text items onto a cairo picture.
#include <string>
#include <string_view>

#include "render/display_list.hpp"

typedef struct _cairo cairo_t;

namespace vantreo::render {

struct RasterColor {
  double r = 0, g = 0, b = 0, a = 1;
};

// Width in pixels of the shaped run at `size_pt` points.
float text_advance_px(std::string_view text, float size_pt);
// As many "#" as fit in `room` pixels at `size_pt` points.
std::string hash_fill(float room, float size_pt);

// Paints one Text item; cannot fail (nothing is drawn for empty bounds).
void paint_text(cairo_t* cr, const DisplayItem::Text& item, const RasterColor& color);

}  // namespace vantreo::render
