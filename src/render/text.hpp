#pragma once
// Text with the one embedded typeface (Carlito Regular): measuring runs and
// painting Text items onto a cairo picture.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "render/display_list.hpp"

typedef struct _cairo cairo_t;

namespace vantreo::render {

struct RasterColor {
  double r = 0, g = 0, b = 0, a = 1;
};

// Bytes this thread has handed to the shaper: what painting text cost.
std::uint64_t shaped_bytes() noexcept;

// Width in pixels of the shaped run at `size_pt` points.
float text_advance_px(std::string_view text, float size_pt);
// Baseline to baseline of the lines of one cell at `size_pt` points: the
// face's ascender to descender.
float line_advance_px(float size_pt);
// Whether the shaped run fits in `room` pixels.
bool text_fits_px(std::string_view text, float size_pt, float room);
// As many "#" as fit in `room` pixels at `size_pt` points.
std::string hash_fill(float room, float size_pt);

// Coverage masks of glyphs drawn during one painting, by glyph, size, style
// and quarter-pixel position, so a glyph is rasterised once per picture.
class GlyphMasks {
 public:
  GlyphMasks();
  ~GlyphMasks();
  GlyphMasks(const GlyphMasks&) = delete;
  GlyphMasks& operator=(const GlyphMasks&) = delete;
  struct Impl;
  Impl& impl() noexcept { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Paints one Text item; cannot fail (nothing is drawn for empty bounds).
void paint_text(cairo_t* cr, const DisplayItem::Text& item, const RasterColor& color, GlyphMasks& masks);

}  // namespace vantreo::render
