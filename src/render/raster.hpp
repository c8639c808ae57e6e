#pragma once
// Paints a finished display list into an RGBA picture and encodes it as PNG.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "render/display_list.hpp"
#include "render/text.hpp"

namespace vantreo::render {

// Picture side from a list dimension: rounded up, NaN and negatives as 0,
// saturating at the 32-bit range, then at least 1.
std::uint32_t picture_side(float v) noexcept;

std::expected<RasterColor, std::string> parse_color(std::string_view text);

// An opaque RGBA picture, rows top to bottom, 4 bytes per pixel.
struct Picture {
  std::uint32_t width = 0, height = 0;
  std::string rgba;
};

// Paints the list; failures carry the rasteriser's text.
std::expected<Picture, std::string> rasterize(const SheetDisplayList& list);
std::expected<std::string, std::string> rasterize_png(const SheetDisplayList& list);

}  // namespace vantreo::render
