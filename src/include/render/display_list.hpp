#pragma once
// The display list: plain drawing items in picture pixels, the one hand-over
// between deciding what a picture shows and painting it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/text.hpp"
#include "render/chart_error.hpp"

namespace vantreo::render {

// (x, y) is the top-left corner; pixels.
struct PixelRect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// Immutable, reference-counted text shared by the items that use it (a cell's
// own text is shared, not copied).
using SharedText = model::SharedText;
inline SharedText make_text(std::string_view s) { return SharedText(s); }

// Path commands carry 64-bit coordinates; the painter narrows them.
struct PathCommand {
  struct MoveTo { double x = 0, y = 0; friend bool operator==(const MoveTo&, const MoveTo&) = default; };
  struct LineTo { double x = 0, y = 0; friend bool operator==(const LineTo&, const LineTo&) = default; };
  struct QuadTo {
    double x1 = 0, y1 = 0, x = 0, y = 0;
    friend bool operator==(const QuadTo&, const QuadTo&) = default;
  };
  struct CubicTo {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0, x = 0, y = 0;
    friend bool operator==(const CubicTo&, const CubicTo&) = default;
  };
  struct Close { friend bool operator==(const Close&, const Close&) = default; };

  // The alternative's index is the command's tag.
  std::variant<MoveTo, LineTo, QuadTo, CubicTo, Close> value;

  PathCommand() = default;
  PathCommand(MoveTo c) : value(c) {}   // NOLINT: implicit by design
  PathCommand(LineTo c) : value(c) {}   // NOLINT
  PathCommand(QuadTo c) : value(c) {}   // NOLINT
  PathCommand(CubicTo c) : value(c) {}  // NOLINT
  PathCommand(Close c) : value(c) {}    // NOLINT
  friend bool operator==(const PathCommand&, const PathCommand&) = default;
};

enum class TextAnchor : std::uint8_t { Start = 0, Middle = 1, End = 2 };

struct DisplayItem {
  struct FillRect {
    float x = 0, y = 0, width = 0, height = 0;
    std::optional<PixelRect> clip;
    SharedText color;
  };
  // `style` is "dashed", "dotted" or "double"; anything else is solid.
  struct Line {
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    float width = 0;
    std::optional<PixelRect> clip;
    std::optional<SharedText> style;
    SharedText color;
  };
  struct Path {
    std::optional<PixelRect> clip;
    std::optional<SharedText> stroke;
    float stroke_width = 0;
    SharedText fill;
    std::vector<PathCommand> commands;
  };
  // One shaped run; (x, y) is the anchor point on the baseline, `size` is in
  // points, and `bounds` clips the run.
  struct Text {
    TextAnchor anchor = TextAnchor::Start;
    bool bold = false, italic = false, underline = false, strike = false;
    float x = 0, y = 0;
    float size = 0;
    PixelRect bounds;
    SharedText text;
    SharedText color;
  };

  // The alternative's index is the item's tag.
  std::variant<FillRect, Line, Path, Text> value;

  DisplayItem() = default;
  DisplayItem(FillRect i) : value(std::move(i)) {}  // NOLINT: implicit by design
  DisplayItem(Line i) : value(std::move(i)) {}      // NOLINT
  DisplayItem(Path i) : value(std::move(i)) {}      // NOLINT
  DisplayItem(Text i) : value(std::move(i)) {}      // NOLINT
};

// Items in paint order; the first is always the white page background.
struct SheetDisplayList {
  std::vector<DisplayItem> items;
  float width = 0;
  float height = 0;
};

// A list of the given size holding only the page background.
SheetDisplayList make_display_list(float width, float height);

// Multiplies every coordinate, width, size, clip and bounds, in place.
SheetDisplayList scale_display_list(SheetDisplayList list, float scale);

}  // namespace vantreo::render
