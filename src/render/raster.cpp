#include "render/raster.hpp"

#include <cairo.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/numtext.hpp"
#include "render/png.hpp"

namespace vantreo::render {
namespace {

using Fail = std::unexpected<std::string>;

struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

std::expected<RasterColor, std::string> color_of(const SharedText& t) { return parse_color(t.view()); }

void set_source(cairo_t* cr, const RasterColor& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// The clipped rectangle of an item, or none when nothing of it shows.
std::optional<PixelRect> clip_rect(const PixelRect& clip, float W, float H) {
  const float left = std::max(clip.x, 0.0f), top = std::max(clip.y, 0.0f);
  const float right = std::min(clip.x + clip.width, W), bottom = std::min(clip.y + clip.height, H);
  if (!(right > left) || !(bottom > top) || !std::isfinite(left) || !std::isfinite(top) || !std::isfinite(right) ||
      !std::isfinite(bottom))
    return std::nullopt;
  return PixelRect{left, top, right - left, bottom - top};
}

// Scoped clip: an anti-aliased rectangle, so fractional edges cover partly.
struct ClipScope {
  cairo_t* cr;
  ClipScope(cairo_t* c, const PixelRect& r) : cr(c) {
    cairo_save(cr);
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    cairo_clip(cr);
  }
  ClipScope(const ClipScope&) = delete;
  ClipScope& operator=(const ClipScope&) = delete;
  ~ClipScope() { cairo_restore(cr); }
};

void stroke_line(cairo_t* cr, const RasterColor& color, const double* dash, int dashes, double x1, double y1, double x2,
                 double y2, double width) {
  if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) || !std::isfinite(y2)) return;
  set_source(cr, color);
  cairo_set_line_width(cr, width);
  cairo_set_dash(cr, dash, dashes, 0);
  cairo_move_to(cr, x1, y1);
  cairo_line_to(cr, x2, y2);
  cairo_stroke(cr);
}

std::expected<void, std::string> draw_line_item(cairo_t* cr, const DisplayItem::Line& l) {
  auto color = color_of(l.color);
  if (!color) return Fail(color.error());
  const std::string_view style = l.style ? l.style->view() : std::string_view{};
  if (style.size() == 6 && style == "double") {
    const double d = std::max(0.8 * l.width, 0.8);
    const bool horizontal = std::fabs(double(l.x2) - l.x1) >= std::fabs(double(l.y2) - l.y1);
    const double ox = horizontal ? 0 : d, oy = horizontal ? d : 0;
    const double w = std::max(0.6 * l.width, 0.5);
    stroke_line(cr, *color, nullptr, 0, l.x1 - ox, l.y1 - oy, l.x2 - ox, l.y2 - oy, w);
    stroke_line(cr, *color, nullptr, 0, l.x1 + ox, l.y1 + oy, l.x2 + ox, l.y2 + oy, w);
  } else if (style.size() == 6 && style == "dashed") {
    static const double dash[] = {4, 2};
    stroke_line(cr, *color, dash, 2, l.x1, l.y1, l.x2, l.y2, l.width);
  } else if (style.size() == 6 && style == "dotted") {
    static const double dot[] = {1, 2};
    stroke_line(cr, *color, dot, 2, l.x1, l.y1, l.x2, l.y2, l.width);
  } else {
    stroke_line(cr, *color, nullptr, 0, l.x1, l.y1, l.x2, l.y2, l.width);
  }
  return {};
}

std::expected<void, std::string> fill_rect(cairo_t* cr, const DisplayItem::FillRect& f, float W, float H) {
  const float right = f.x + f.width, bottom = f.y + f.height;
  if (!std::isfinite(f.x) || !std::isfinite(f.y) || !std::isfinite(right) || !std::isfinite(bottom) || right < f.x ||
      bottom < f.y || !(double(f.width) < std::numeric_limits<float>::max()) ||
      !(double(f.height) < std::numeric_limits<float>::max()))
    return Fail("invalid fill rectangle");
  auto color = color_of(f.color);
  if (!color) return Fail(color.error());
  std::optional<ClipScope> scope;
  if (f.clip) {
    auto r = clip_rect(*f.clip, W, H);
    if (!r) return {};
    scope.emplace(cr, *r);
  }
  if (f.width == 0 || f.height == 0) return {};
  set_source(cr, *color);
  cairo_rectangle(cr, f.x, f.y, f.width, f.height);
  cairo_fill(cr);
  return {};
}

// A path as the painter builds it: a move right after a move replaces it, a
// close right after a close is dropped, and a segment without an open contour
// starts one at the last start point.
struct PathElement {
  enum Kind : std::uint8_t { Move, Line, Curve, Close } kind;
  double p[6];
};

std::expected<std::vector<PathElement>, std::string> build_path(const std::vector<PathCommand>& commands) {
  std::vector<PathElement> out;
  double sx = 0, sy = 0, cx = 0, cy = 0;
  bool open = false;
  auto narrow = [](double v, double& out_v) {
    const float f = float(v);
    out_v = f;
    return std::isfinite(f);
  };
  auto start = [&] {
    if (open) return;
    out.push_back({PathElement::Move, {sx, sy}});
    open = true;
    cx = sx;
    cy = sy;
  };
  for (const auto& c : commands) {
    bool ok = true;
    std::visit(
        [&](const auto& cmd) {
          using T = std::decay_t<decltype(cmd)>;
          double x = 0, y = 0, x1 = 0, y1 = 0, x2 = 0, y2 = 0;
          if constexpr (std::is_same_v<T, PathCommand::MoveTo>) {
            if (!narrow(cmd.x, x) || !narrow(cmd.y, y)) { ok = false; return; }
            if (!out.empty() && out.back().kind == PathElement::Move) out.pop_back();
            out.push_back({PathElement::Move, {x, y}});
            open = true;
            sx = cx = x;
            sy = cy = y;
          } else if constexpr (std::is_same_v<T, PathCommand::LineTo>) {
            if (!narrow(cmd.x, x) || !narrow(cmd.y, y)) { ok = false; return; }
            start();
            out.push_back({PathElement::Line, {x, y}});
            cx = x;
            cy = y;
          } else if constexpr (std::is_same_v<T, PathCommand::QuadTo>) {
            if (!narrow(cmd.x1, x1) || !narrow(cmd.y1, y1) || !narrow(cmd.x, x) || !narrow(cmd.y, y)) {
              ok = false;
              return;
            }
            start();
            out.push_back({PathElement::Curve,
                           {cx + 2.0 / 3.0 * (x1 - cx), cy + 2.0 / 3.0 * (y1 - cy), x + 2.0 / 3.0 * (x1 - x),
                            y + 2.0 / 3.0 * (y1 - y), x, y}});
            cx = x;
            cy = y;
          } else if constexpr (std::is_same_v<T, PathCommand::CubicTo>) {
            if (!narrow(cmd.x1, x1) || !narrow(cmd.y1, y1) || !narrow(cmd.x2, x2) || !narrow(cmd.y2, y2) ||
                !narrow(cmd.x, x) || !narrow(cmd.y, y)) {
              ok = false;
              return;
            }
            start();
            out.push_back({PathElement::Curve, {x1, y1, x2, y2, x, y}});
            cx = x;
            cy = y;
          } else {
            if (!out.empty() && out.back().kind != PathElement::Close) out.push_back({PathElement::Close, {}});
            open = false;
            cx = sx;
            cy = sy;
          }
        },
        c.value);
    if (!ok) return Fail("path contains a non-finite coordinate");
  }
  return out;
}

void emit_path(cairo_t* cr, const std::vector<PathElement>& path) {
  cairo_new_path(cr);
  for (const auto& e : path) {
    switch (e.kind) {
      case PathElement::Move: cairo_move_to(cr, e.p[0], e.p[1]); break;
      case PathElement::Line: cairo_line_to(cr, e.p[0], e.p[1]); break;
      case PathElement::Curve: cairo_curve_to(cr, e.p[0], e.p[1], e.p[2], e.p[3], e.p[4], e.p[5]); break;
      case PathElement::Close: cairo_close_path(cr); break;
    }
  }
}

std::expected<void, std::string> paint_path(cairo_t* cr, const DisplayItem::Path& p, float W, float H) {
  auto path = build_path(p.commands);
  if (!path) return Fail(path.error());
  if (path->size() < 2) return Fail("path has no drawable commands");
  auto fill = color_of(p.fill);
  if (!fill) return Fail(fill.error());
  std::optional<RasterColor> stroke;
  if (p.stroke) {
    auto s = color_of(*p.stroke);
    if (!s) return Fail(s.error());
    stroke = *s;
  }
  std::optional<ClipScope> scope;
  if (p.clip) {
    auto r = clip_rect(*p.clip, W, H);
    if (!r) return {};
    scope.emplace(cr, *r);
  }
  emit_path(cr, *path);
  set_source(cr, *fill);
  if (stroke) {
    cairo_fill_preserve(cr);
    set_source(cr, *stroke);
    cairo_set_line_width(cr, p.stroke_width);
    cairo_set_dash(cr, nullptr, 0, 0);
    cairo_stroke(cr);
  } else {
    cairo_fill(cr);
  }
  return {};
}

// Premultiplied to straight alpha, one channel.
inline unsigned unpremultiply(unsigned c, unsigned a) {
  if (a == 0) return 0;
  double v = double(c) / (double(a) / 255.0) + 0.5;
  v = std::min(std::max(v, 0.0), 255.0);
  return unsigned(v);
}

// Premultiplied ARGB32 words to straight RGBA bytes, in place. Nearly every
// pixel is opaque: a branch-free pass swaps red and blue in all of them, and
// only a picture with translucent pixels takes a second pass over those.
void to_straight_rgba(unsigned char* data, std::size_t pixels) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t all_alpha = 0xFF;
    for (std::size_t i = 0; i < pixels; ++i) {
      std::uint32_t p;
      std::memcpy(&p, data + i * 4, 4);
      all_alpha &= p >> 24;
      p = (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16);
      std::memcpy(data + i * 4, &p, 4);
    }
    if (all_alpha == 0xFF) return;
    for (std::size_t i = 0; i < pixels; ++i) {
      unsigned char* at = data + i * 4;
      const unsigned a = at[3];
      if (a == 255) continue;
      for (int c = 0; c < 3; ++c) at[c] = std::uint8_t(unpremultiply(at[c], a));
    }
  } else {
    for (std::size_t i = 0; i < pixels; ++i) {
      unsigned char* at = data + i * 4;
      std::uint32_t p;
      std::memcpy(&p, at, 4);
      const unsigned a = p >> 24;
      const unsigned char rgba[4] = {std::uint8_t(unpremultiply((p >> 16) & 0xFF, a)),
                                     std::uint8_t(unpremultiply((p >> 8) & 0xFF, a)),
                                     std::uint8_t(unpremultiply(p & 0xFF, a)), std::uint8_t(a)};
      std::memcpy(at, rgba, 4);
    }
  }
}

}  // namespace

std::uint32_t picture_side(float v) noexcept {
  const double c = std::ceil(double(v));
  std::uint32_t n;
  if (!(c > 0)) n = 0;
  else if (c >= 4294967295.0) n = 0xFFFFFFFFu;
  else n = std::uint32_t(c);
  return n == 0 ? 1 : n;
}

std::expected<RasterColor, std::string> parse_color(std::string_view t) {
  auto bad = [&] { return Fail(fmt::format("bad color: {}", t)); };
  if ((t.size() != 7 && t.size() != 9) || t[0] != '#') return bad();
  double v[4] = {0, 0, 0, 255};
  for (std::size_t i = 0; i * 2 + 1 < t.size(); ++i) {
    const int hi = base::hex_digit_value(t[1 + 2 * i]), lo = base::hex_digit_value(t[2 + 2 * i]);
    if (hi < 0 || lo < 0) return bad();
    v[i] = hi * 16 + lo;
  }
  return RasterColor{v[0] / 255.0, v[1] / 255.0, v[2] / 255.0, v[3] / 255.0};
}

std::expected<Picture, std::string> rasterize(const SheetDisplayList& list) {
  const std::uint32_t W = picture_side(list.width), H = picture_side(list.height);
  if (W >= (1u << 29) || W > 32767 || H > 32767) return Fail("invalid pixmap size");
  // Cairo paints straight into the picture's own buffer, which is then turned
  // into RGBA in place; white opaque is all ones in either layout.
  Picture pic;
  pic.width = W;
  pic.height = H;
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, int(W));
  if (stride != int(W) * 4) return Fail("invalid pixmap size");
  try {
    pic.rgba.resize(std::size_t(W) * H * 4, char(0xFF));
  } catch (const std::bad_alloc&) {
    return Fail("invalid pixmap size");  // as cairo reports a surface it cannot allocate
  }
  auto* pixels = reinterpret_cast<unsigned char*>(pic.rgba.data());
  std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
      cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_ARGB32, int(W), int(H), stride));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return Fail("invalid pixmap size");
  std::unique_ptr<cairo_t, ContextFree> ctx(cairo_create(surface.get()));
  cairo_t* cr = ctx.get();
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
  cairo_set_miter_limit(cr, 4.0);
  const float fw = float(W), fh = float(H);
  GlyphMasks masks;

  for (const auto& item : list.items) {
    std::expected<void, std::string> done;
    if (const auto* f = std::get_if<DisplayItem::FillRect>(&item.value)) {
      done = fill_rect(cr, *f, fw, fh);
    } else if (const auto* l = std::get_if<DisplayItem::Line>(&item.value)) {
      if (l->clip) {
        auto r = clip_rect(*l->clip, fw, fh);
        if (!r) continue;
        ClipScope scope(cr, *r);
        done = draw_line_item(cr, *l);
      } else {
        done = draw_line_item(cr, *l);
      }
    } else if (const auto* p = std::get_if<DisplayItem::Path>(&item.value)) {
      done = paint_path(cr, *p, fw, fh);
    } else if (const auto* t = std::get_if<DisplayItem::Text>(&item.value)) {
      auto color = color_of(t->color);
      if (!color) return Fail(color.error());
      paint_text(cr, *t, *color, masks);
    }
    if (!done) return Fail(done.error());
  }
  cairo_surface_flush(surface.get());
  ctx.reset();
  surface.reset();
  to_straight_rgba(pixels, std::size_t(W) * H);
  return pic;
}

std::expected<std::string, std::string> rasterize_png(const SheetDisplayList& list) {
  auto pic = rasterize(list);
  if (!pic) return Fail(pic.error());
  return encode_png(pic->width, pic->height, pic->rgba);
}

}  // namespace vantreo::render
