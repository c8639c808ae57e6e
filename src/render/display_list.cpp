#include "render/display_list.hpp"

#include <array>

namespace vantreo::render {
namespace {

void scale_rect(PixelRect& r, float s) {
  r.x *= s;
  r.y *= s;
  r.width *= s;
  r.height *= s;
}

void scale_clip(std::optional<PixelRect>& clip, float s) {
  if (clip) scale_rect(*clip, s);
}

struct Scaler {
  float s;
  void operator()(DisplayItem::FillRect& i) const {
    i.x *= s; i.y *= s; i.width *= s; i.height *= s;
    scale_clip(i.clip, s);
  }
  void operator()(DisplayItem::Line& i) const {
    i.x1 *= s; i.y1 *= s; i.x2 *= s; i.y2 *= s; i.width *= s;
    scale_clip(i.clip, s);
  }
  void operator()(DisplayItem::Path& i) const {
    i.stroke_width *= s;
    scale_clip(i.clip, s);
    const double d = s;
    for (auto& c : i.commands) {
      std::visit(
          [d](auto& cmd) {
            using T = std::decay_t<decltype(cmd)>;
            if constexpr (std::is_same_v<T, PathCommand::MoveTo> || std::is_same_v<T, PathCommand::LineTo>) {
              cmd.x *= d; cmd.y *= d;
            } else if constexpr (std::is_same_v<T, PathCommand::QuadTo>) {
              cmd.x1 *= d; cmd.y1 *= d; cmd.x *= d; cmd.y *= d;
            } else if constexpr (std::is_same_v<T, PathCommand::CubicTo>) {
              cmd.x1 *= d; cmd.y1 *= d; cmd.x2 *= d; cmd.y2 *= d; cmd.x *= d; cmd.y *= d;
            }
          },
          c.value);
    }
  }
  void operator()(DisplayItem::Text& i) const {
    i.x *= s; i.y *= s; i.size *= s;
    scale_rect(i.bounds, s);
  }
};

}  // namespace

SheetDisplayList make_display_list(float width, float height) {
  SheetDisplayList list;
  list.width = width;
  list.height = height;
  list.items.emplace_back(DisplayItem::FillRect{0, 0, width, height, std::nullopt, make_text("#ffffff")});
  return list;
}

SheetDisplayList scale_display_list(SheetDisplayList list, float scale) {
  const Scaler scaler{scale};
  for (auto& item : list.items) std::visit(scaler, item.value);
  list.width *= scale;
  list.height *= scale;
  return list;
}

}  // namespace vantreo::render
