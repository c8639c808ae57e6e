#include "render/text.hpp"

#include <cairo.h>
#include <hb-ot.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "render/font_data.hpp"

namespace vantreo::render {
namespace {

// Ascender and descender as the layout rules fix them for this face: the OS/2
// win metrics of Carlito. Debian's build reports hhea 1536/-512 instead, so the
// numbers are constants here rather than read from the file.
constexpr float kAscender = 1950.0f;
constexpr float kDescender = -550.0f;
constexpr float kPxPerPt = 4.0f / 3.0f;
constexpr float kBoldShift = 0.35f;
constexpr float kItalicSlant = 0.21f;
// Shaping a text of this many bytes or more goes by growing pieces from the
// anchored end, so that a long text costs what can show of it.
constexpr std::size_t kWholeShapeBytes = 4096;
// Glyphs this close to where a piece was cut may shape differently in the
// whole text; they are not used.
constexpr std::size_t kCutMargin = 64;

struct Face {
  hb_blob_t* blob = nullptr;
  hb_face_t* face = nullptr;
  hb_font_t* font = nullptr;
  float upem = 2048;
  float underline_pos = 0, underline_size = 0, strike_pos = 0, strike_size = 0;
};

const Face& embedded_face() {
  static const Face face = [] {
    Face f;
    auto bytes = embedded_font_bytes();
    f.blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()), unsigned(bytes.size()),
                            HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    f.face = hb_face_create(f.blob, 0);
    f.upem = float(hb_face_get_upem(f.face));
    if (hb_face_get_glyph_count(f.face) == 0) {
      std::fputs("embedded carlito is a valid font\n", stderr);
      std::abort();
    }
    hb_face_make_immutable(f.face);
    f.font = hb_font_create(f.face);
    hb_font_set_scale(f.font, int(f.upem), int(f.upem));
    auto metric = [&](hb_ot_metrics_tag_t tag, float fallback) {
      hb_position_t v = 0;
      return hb_ot_metrics_get_position(f.font, tag, &v) ? float(v) : fallback * f.upem;
    };
    f.underline_pos = metric(HB_OT_METRICS_TAG_UNDERLINE_OFFSET, -0.1f);
    f.underline_size = metric(HB_OT_METRICS_TAG_UNDERLINE_SIZE, 0.05f);
    f.strike_pos = metric(HB_OT_METRICS_TAG_STRIKEOUT_OFFSET, 0.26f);
    f.strike_size = metric(HB_OT_METRICS_TAG_STRIKEOUT_SIZE, 0.05f);
    hb_font_make_immutable(f.font);
    return f;
  }();
  return face;
}

struct Glyph {
  hb_codepoint_t id;
  float adv, dx, dy;  // font units
};

struct ShapedRun {
  std::vector<Glyph> glyphs;
  float width = 0;        // font units, of the glyphs kept
  bool complete = true;   // every glyph of the text is here
};

struct Buffer {
  hb_buffer_t* b = hb_buffer_create();
  ~Buffer() { hb_buffer_destroy(b); }
};

// Shapes bytes [from, to) of the text with the rest as context; keeps the
// glyphs whose cluster lies in [keep_from, keep_to).
void shape_piece(std::string_view text, std::size_t from, std::size_t to, std::size_t keep_from, std::size_t keep_to,
                 std::vector<Glyph>& out) {
  Buffer buf;
  hb_buffer_add_utf8(buf.b, text.data(), int(text.size()), unsigned(from), int(to - from));
  hb_buffer_guess_segment_properties(buf.b);
  hb_shape(embedded_face().font, buf.b, nullptr, 0);
  unsigned n = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf.b, &n);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf.b, &n);
  out.clear();
  out.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    if (info[i].cluster < keep_from || info[i].cluster >= keep_to) continue;
    out.push_back({info[i].codepoint, float(pos[i].x_advance), float(pos[i].x_offset), float(pos[i].y_offset)});
  }
}

std::size_t utf8_floor(std::string_view s, std::size_t i) {
  while (i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

float sum_advances(const std::vector<Glyph>& g) {
  float w = 0;
  for (const auto& x : g) w += x.adv;
  return w;
}

// The whole run, or for a long text the part from the anchored end that
// reaches `need` font units (plus what shapes the same in the whole text).
ShapedRun shape_run(std::string_view text, TextAnchor anchor, float need) {
  ShapedRun run;
  if (text.size() < kWholeShapeBytes || anchor == TextAnchor::Middle || !(need < INFINITY)) {
    shape_piece(text, 0, text.size(), 0, text.size(), run.glyphs);
    run.width = sum_advances(run.glyphs);
    return run;
  }
  for (std::size_t n = 1024; n < text.size(); n *= 4) {
    if (anchor == TextAnchor::Start) {
      const std::size_t cut = utf8_floor(text, n);
      shape_piece(text, 0, cut, 0, cut > kCutMargin ? cut - kCutMargin : 0, run.glyphs);
    } else {
      const std::size_t cut = utf8_floor(text, text.size() - n);
      shape_piece(text, cut, text.size(), cut + kCutMargin, text.size(), run.glyphs);
    }
    run.width = sum_advances(run.glyphs);
    if (run.width > need) {
      run.complete = false;
      return run;
    }
  }
  shape_piece(text, 0, text.size(), 0, text.size(), run.glyphs);
  run.width = sum_advances(run.glyphs);
  return run;
}

// Collects one glyph's outline as a cairo path under an affine map.
struct PathSink {
  cairo_t* cr;
  double sx, slant, tx, ty;  // x' = sx*X + slant*Y + tx, y' = -sx*Y + ty
  double cx = 0, cy = 0;     // current point, font units
  unsigned elements = 0;
  double px(double X, double Y) const { return sx * X + slant * Y + tx; }
  double py(double Y) const { return -sx * Y + ty; }
};

void sink_move(hb_draw_funcs_t*, void* d, hb_draw_state_t*, float x, float y, void*) {
  auto* s = static_cast<PathSink*>(d);
  cairo_move_to(s->cr, s->px(x, y), s->py(y));
  s->cx = x; s->cy = y;
  ++s->elements;
}
void sink_line(hb_draw_funcs_t*, void* d, hb_draw_state_t*, float x, float y, void*) {
  auto* s = static_cast<PathSink*>(d);
  cairo_line_to(s->cr, s->px(x, y), s->py(y));
  s->cx = x; s->cy = y;
  ++s->elements;
}
void sink_quad(hb_draw_funcs_t*, void* d, hb_draw_state_t*, float x1, float y1, float x, float y, void*) {
  auto* s = static_cast<PathSink*>(d);
  const double c1x = s->cx + 2.0 / 3.0 * (x1 - s->cx), c1y = s->cy + 2.0 / 3.0 * (y1 - s->cy);
  const double c2x = x + 2.0 / 3.0 * (x1 - x), c2y = y + 2.0 / 3.0 * (y1 - y);
  cairo_curve_to(s->cr, s->px(c1x, c1y), s->py(c1y), s->px(c2x, c2y), s->py(c2y), s->px(x, y), s->py(y));
  s->cx = x; s->cy = y;
  ++s->elements;
}
void sink_cubic(hb_draw_funcs_t*, void* d, hb_draw_state_t*, float x1, float y1, float x2, float y2, float x, float y,
                void*) {
  auto* s = static_cast<PathSink*>(d);
  cairo_curve_to(s->cr, s->px(x1, y1), s->py(y1), s->px(x2, y2), s->py(y2), s->px(x, y), s->py(y));
  s->cx = x; s->cy = y;
  ++s->elements;
}
void sink_close(hb_draw_funcs_t*, void* d, hb_draw_state_t*, void*) {
  auto* s = static_cast<PathSink*>(d);
  cairo_close_path(s->cr);
  ++s->elements;
}

hb_draw_funcs_t* draw_funcs() {
  static hb_draw_funcs_t* funcs = [] {
    hb_draw_funcs_t* f = hb_draw_funcs_create();
    hb_draw_funcs_set_move_to_func(f, sink_move, nullptr, nullptr);
    hb_draw_funcs_set_line_to_func(f, sink_line, nullptr, nullptr);
    hb_draw_funcs_set_quadratic_to_func(f, sink_quad, nullptr, nullptr);
    hb_draw_funcs_set_cubic_to_func(f, sink_cubic, nullptr, nullptr);
    hb_draw_funcs_set_close_path_func(f, sink_close, nullptr, nullptr);
    hb_draw_funcs_make_immutable(f);
    return f;
  }();
  return funcs;
}

void append_outline(PathSink& sink, hb_codepoint_t glyph) {
#if HB_VERSION_ATLEAST(7, 0, 0)
  hb_font_draw_glyph(embedded_face().font, glyph, draw_funcs(), &sink);
#else
  hb_font_get_glyph_shape(embedded_face().font, glyph, draw_funcs(), &sink);
#endif
}

void decoration(cairo_t* cr, float x0, float width, float baseline, float pos, float size, float scale) {
  const float t = std::max(size * scale, 0.5f);
  const float centre = baseline - pos * scale;
  const float top = centre - t / 2;
  if (!std::isfinite(x0) || !std::isfinite(width) || !std::isfinite(top) || !std::isfinite(t) || width < 0) return;
  cairo_rectangle(cr, x0, top, width, t);
  cairo_fill(cr);
}

struct Clip {
  double left, right;  // glyphs whose advance box lies wholly outside are skipped
};

void draw_glyph_run(cairo_t* cr, const ShapedRun& run, const DisplayItem::Text& item, float x0, float scale,
                    float run_width, const Clip& clip) {
  const Face& face = embedded_face();
  const double slant = item.italic ? kItalicSlant * scale : 0.0;
  const double margin = double(item.size) * kPxPerPt;
  const int copies = item.bold ? 2 : 1;
  for (int copy = 0; copy < copies; ++copy) {
    double pen = x0;
    const double shift = copy == 0 ? 0.0 : kBoldShift;
    for (const Glyph& g : run.glyphs) {
      const double adv = double(g.adv) * scale;
      if (pen + adv + margin >= clip.left && pen - margin <= clip.right) {
        PathSink sink{cr, scale, slant, pen + g.dx * scale + shift, item.y - g.dy * scale};
        cairo_new_sub_path(cr);
        append_outline(sink, g.id);
      }
      pen += adv;
    }
  }
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo_fill(cr);
  if (run_width > 0) {
    if (item.underline) decoration(cr, x0, run_width, item.y, face.underline_pos, face.underline_size, scale);
    if (item.strike) decoration(cr, x0, run_width, item.y, face.strike_pos, face.strike_size, scale);
  }
}

}  // namespace

float text_advance_px(std::string_view text, float size_pt) {
  const Face& face = embedded_face();
  std::vector<Glyph> glyphs;
  shape_piece(text, 0, text.size(), 0, text.size(), glyphs);
  return sum_advances(glyphs) * (size_pt * kPxPerPt / face.upem);
}

std::string hash_fill(float room, float size_pt) {
  const float one = text_advance_px("#", size_pt);
  if (!(one > 0) || !(room > 0)) return {};
  return std::string(std::size_t(std::min(room / one, 4096.0f)), '#');
}

void paint_text(cairo_t* cr, const DisplayItem::Text& item, const RasterColor& color) {
  const PixelRect& b = item.bounds;
  if (!(b.width > 0) || !(b.height > 0)) return;
  const Face& face = embedded_face();
  const float size_px = item.size * kPxPerPt;
  const float scale = size_px / face.upem;
  const std::string_view text = item.text.view();
  const float right = b.x + b.width, bottom = b.y + b.height;

  // How far from the anchor the visible part can reach, in font units.
  float need = INFINITY;
  if (item.anchor == TextAnchor::Start) need = (right - item.x) / scale + 2 * face.upem;
  else if (item.anchor == TextAnchor::End) need = (item.x - b.x) / scale + 2 * face.upem;
  ShapedRun run = shape_run(text, item.anchor, need);

  const float run_width = run.width * scale;
  float x0 = item.x;
  if (item.anchor == TextAnchor::End) x0 = item.x - run_width;
  else if (item.anchor == TextAnchor::Middle) x0 = item.x - 0.5f * run_width;

  const bool fits = run.complete && x0 >= b.x && x0 + run_width <= right && item.y - kAscender * scale >= b.y &&
                    item.y - kDescender * scale <= bottom;
  cairo_save(cr);
  cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
  if (fits) {
    draw_glyph_run(cr, run, item, x0, scale, run_width, Clip{-INFINITY, INFINITY});
  } else {
    const double left = std::floor(b.x), top = std::floor(b.y);
    const double w = std::max(std::ceil(double(right)) - left, 1.0), h = std::max(std::ceil(double(bottom)) - top, 1.0);
    cairo_rectangle(cr, left, top, w, h);
    cairo_clip(cr);
    draw_glyph_run(cr, run, item, x0, scale, run_width, Clip{left, left + w});
  }
  cairo_restore(cr);
}

}  // namespace vantreo::render
