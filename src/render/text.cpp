#include "render/text.hpp"

#include <cairo.h>
#include <hb-ot.h>
#include <hb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/hash.hpp"
#include "base/utf8.hpp"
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
  // For a piece cut from the middle of a centred text: font units from the
  // anchor to the piece's first glyph.
  std::optional<float> lead;
};

struct Buffer {
  hb_buffer_t* b = hb_buffer_create();
  ~Buffer() { hb_buffer_destroy(b); }
};

thread_local std::uint64_t shaped_tally = 0;

// Shapes bytes [from, to) of the text with the rest as context; keeps the
// glyphs whose cluster lies in [keep_from, keep_to). The direction is the
// one given, else the one the piece's own characters suggest.
void shape_piece(std::string_view text, std::size_t from, std::size_t to, std::size_t keep_from, std::size_t keep_to,
                 std::vector<Glyph>& out, hb_direction_t direction = HB_DIRECTION_INVALID) {
  shaped_tally += to - from;
  Buffer buf;
  hb_buffer_add_utf8(buf.b, text.data(), int(text.size()), unsigned(from), int(to - from));
  if (direction != HB_DIRECTION_INVALID) hb_buffer_set_direction(buf.b, direction);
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

// The whole run, or for a text anchored at one end the part from that end
// that reaches `need` font units (plus what shapes the same in the whole
// text): pieces grow from a guess at what the room holds, so a long text
// costs what can show of it.
ShapedRun shape_run(std::string_view text, TextAnchor anchor, float need) {
  ShapedRun run;
  if (anchor != TextAnchor::Middle && need < INFINITY) {
    // The first piece allows an eighth of an em a byte; short pieces grow fourfold.
    const float guess = std::max(need, 0.0f) / (embedded_face().upem / 8);
    const std::size_t first = kCutMargin + std::size_t(std::min(guess, float(text.size())));
    for (std::size_t n = std::max(first, 2 * kCutMargin); n < text.size(); n *= 4) {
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
  }
  shape_piece(text, 0, text.size(), 0, text.size(), run.glyphs);
  run.width = sum_advances(run.glyphs);
  return run;
}

// Whether a run shaped earlier reaches as far as `need` asks.
bool reaches(const ShapedRun& run, float need) { return run.complete || run.width > need; }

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
  int x0, y0, x1, y1;  // whole pixels that may be painted, half-open
};

inline std::uint32_t div255(std::uint32_t v) { return (v + 128 + ((v + 128) >> 8)) >> 8; }

// A text colour at every coverage: the premultiplied source, and the result
// over opaque white (the usual background), as packed ARGB32.
struct Ink {
  std::array<std::uint32_t, 256> source, over_white;
};

Ink make_ink(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  Ink ink;
  for (std::uint32_t m = 0; m < 256; ++m) {
    const std::uint32_t sa = div255(a * m), sr = div255(r * m), sg = div255(g * m), sb = div255(b * m);
    ink.source[m] = sa << 24 | sr << 16 | sg << 8 | sb;
    const std::uint32_t keep = 255 - sa;
    // div255(255 * keep) is keep.
    ink.over_white[m] = (keep + sa) << 24 | (keep + sr) << 16 | (keep + sg) << 8 | (keep + sb);
  }
  return ink;
}

// The picture's pixels, written directly for glyph coverage (premultiplied
// ARGB32, as cairo keeps them).
struct Target {
  unsigned char* data;
  int stride, width, height;
  const Ink* ink;
};

// A glyph's coverage at one size, style and phase, kept apart from cairo so
// that paintings on any thread may share it.
struct Mask {
  std::vector<std::uint8_t> bits;  // empty for a glyph without ink
  int width = 0, height = 0, stride = 0;
  int dx = 0, dy = 0;              // from the whole-pixel origin to the mask's corner
  bool oversize = false;           // too large to keep: filled as a path instead
};

void blend_mask(const Target& t, const Clip& clip, const Mask& mask, int x, int y) {
  const int mw = mask.width, mh = mask.height;
  const int ms = mask.stride;
  const unsigned char* md = mask.bits.data();
  const int x_lo = std::max(x, clip.x0), x_hi = std::min(x + mw, clip.x1);
  const int y_lo = std::max(y, clip.y0), y_hi = std::min(y + mh, clip.y1);
  const Ink& ink = *t.ink;
  for (int py = y_lo; py < y_hi; ++py) {
    auto* row = reinterpret_cast<std::uint32_t*>(t.data + std::size_t(py) * std::size_t(t.stride));
    const unsigned char* mrow = md + std::size_t(py - y) * std::size_t(ms);
    for (int px = x_lo; px < x_hi; ++px) {
      const std::uint32_t m = mrow[px - x];
      if (!m) continue;
      const std::uint32_t d = row[px];
      if (d == 0xFFFFFFFFu) {
        row[px] = ink.over_white[m];
        continue;
      }
      const std::uint32_t s = ink.source[m];
      const std::uint32_t keep = 255 - (s >> 24);
      const std::uint32_t da = div255((d >> 24) * keep) + (s >> 24), dr = div255(((d >> 16) & 255) * keep) + ((s >> 16) & 255);
      const std::uint32_t dg = div255(((d >> 8) & 255) * keep) + ((s >> 8) & 255), db = div255((d & 255) * keep) + (s & 255);
      row[px] = da << 24 | dr << 16 | dg << 8 | db;
    }
  }
}

constexpr int kPhases = 4;  // glyph positions are kept to a quarter pixel

struct MaskKey {
  hb_codepoint_t glyph;
  std::uint32_t size_bits;
  std::uint8_t phase_x, phase_y, bold, italic;
  friend bool operator==(const MaskKey&, const MaskKey&) = default;
};
struct MaskKeyHash {
  std::size_t operator()(const MaskKey& k) const noexcept {
    std::uint64_t h = k.glyph;
    h = h * 1000003u ^ k.size_bits;
    h = h * 1000003u ^ (std::uint64_t(k.phase_x) << 24 | std::uint64_t(k.phase_y) << 16 | k.bold << 8 | k.italic);
    return std::size_t(h ^ (h >> 29));
  }
};
// Masks and short shaped runs outlive a painting, since pictures of sheets
// show the same few glyphs and many of the same texts again: one store for
// the process, shared by renders on any thread under a reader-writer lock,
// emptied whenever it passes its bounds. Each painting keeps its own map in
// front of it, so the lock is taken once per glyph or text per picture.
struct SharedStore {
  static constexpr std::size_t kMaxMaskBytes = std::size_t(32) << 20;
  static constexpr std::size_t kMaxRunGlyphs = std::size_t(1) << 19;
  static constexpr std::size_t kMaxRuns = 65536;
  std::shared_mutex lock;
  std::unordered_map<MaskKey, std::shared_ptr<const Mask>, MaskKeyHash> masks;
  std::size_t mask_bytes = 0;
  std::unordered_map<std::string, std::shared_ptr<const ShapedRun>, base::TextHash, std::equal_to<>> runs;
  std::size_t run_glyphs = 0;

  template <class Map, class Key>
  auto find(Map& map, const Key& key) -> typename Map::mapped_type {
    std::shared_lock guard(lock);
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
  }
  void keep(const MaskKey& key, const std::shared_ptr<const Mask>& m) {
    std::unique_lock guard(lock);
    const std::size_t bytes = m->bits.size() + sizeof(Mask);
    if (mask_bytes + bytes > kMaxMaskBytes) {
      masks.clear();
      mask_bytes = 0;
    }
    if (masks.emplace(key, m).second) mask_bytes += bytes;
  }
  void keep(std::string_view text, const std::shared_ptr<const ShapedRun>& run) {
    std::unique_lock guard(lock);
    if (run_glyphs + run->glyphs.size() > kMaxRunGlyphs || runs.size() >= kMaxRuns) {
      runs.clear();
      run_glyphs = 0;
    }
    if (runs.emplace(std::string(text), run).second) run_glyphs += run->glyphs.size() + 1;
  }
};

// Nominal advances (no kerning) of a long centred text, summed at every
// kMarkStep-th byte, so that a cell finds the part around the text's middle
// that it shows without shaping the rest.
constexpr std::size_t kMarkStep = 64;
struct NominalIndex {
  std::vector<std::int64_t> marks;  // marks[k]: the characters that start before byte k * kMarkStep
  std::int64_t total = 0;
  // The direction the whole text shapes in: that of the script of its first
  // character that has one, as the shaper guesses it.
  hb_direction_t direction = HB_DIRECTION_LTR;
};

// The piece of a long centred text that a cell shows: its buffer, and how
// far the cell reaches left and right of the middle (the bits of the floats).
struct PieceKey {
  const char* data;
  std::size_t size;
  std::uint32_t left, right;
  friend bool operator==(const PieceKey&, const PieceKey&) = default;
};
struct PieceKeyHash {
  std::size_t operator()(const PieceKey& k) const noexcept {
    const auto h = std::uint64_t(reinterpret_cast<std::uintptr_t>(k.data)) * 1000003u ^ k.size * 31u ^
                   k.left * 0x9E3779B97F4A7C15ull ^ k.right * 7u;
    return std::size_t(h ^ (h >> 29));
  }
};

struct LongKey {
  const char* data;
  std::size_t size;
  TextAnchor anchor;
  friend bool operator==(const LongKey&, const LongKey&) = default;
};
struct LongKeyHash {
  std::size_t operator()(const LongKey& k) const noexcept {
    const auto h = std::uint64_t(reinterpret_cast<std::uintptr_t>(k.data)) * 1000003u ^ k.size * 31u ^
                   std::uint64_t(k.anchor);
    return std::size_t(h ^ (h >> 29));
  }
};

SharedStore& shared_store() {
  static SharedStore store;
  return store;
}

}  // namespace

struct GlyphMasks::Impl {
  std::unordered_map<MaskKey, std::shared_ptr<const Mask>, MaskKeyHash> masks;
  // Short texts repeat across cells; each is shaped once per picture at most.
  std::unordered_map<std::string, std::shared_ptr<const ShapedRun>, base::TextHash, std::equal_to<>> runs;
  // Cells that share a long text share its shaping, keyed by the buffer
  // (which outlives the painting) and the anchor: whole when centred, else
  // from the anchored end as far as any of them showed it.
  std::unordered_map<LongKey, ShapedRun, LongKeyHash> long_runs;
  std::size_t long_glyphs = 0;
  // Centred long texts cut by their cells: the nominal index of each, and
  // the pieces around their middles that cells showed.
  std::unordered_map<LongKey, NominalIndex, LongKeyHash> nominal;
  std::unordered_map<PieceKey, std::optional<ShapedRun>, PieceKeyHash> pieces;  // none: shown whole
  std::size_t nominal_marks = 0, piece_glyphs = 0;
  // Coverage tables by premultiplied colour (few colours per picture).
  std::unordered_map<std::uint32_t, std::unique_ptr<Ink>> inks;
};

GlyphMasks::GlyphMasks() : impl_(std::make_unique<Impl>()) {}
GlyphMasks::~GlyphMasks() = default;

namespace {

// The glyph rasterised once at its quarter-pixel phase, as an A8 coverage mask.
Mask make_mask(const MaskKey& k, float scale) {
  const Face& face = embedded_face();
  hb_glyph_extents_t ext{};
  if (!hb_font_get_glyph_extents(face.font, k.glyph, &ext) || ext.width == 0 || ext.height == 0) return {};
  const double slant = k.italic ? kItalicSlant * scale : 0.0;
  const double px = double(k.phase_x) / kPhases, py = double(k.phase_y) / kPhases;
  // Ink box in pixels around the origin (y down), widened for slant and bold.
  const double x_lo = ext.x_bearing * scale + std::min(0.0, slant * (ext.y_bearing + ext.height)) + px;
  const double x_hi = (ext.x_bearing + ext.width) * scale + std::max(0.0, slant * ext.y_bearing) + px +
                      (k.bold ? kBoldShift : 0.0);
  const double y_lo = -ext.y_bearing * scale + py;
  const double y_hi = -(ext.y_bearing + ext.height) * scale + py;
  const int left = int(std::floor(x_lo)) - 1, top = int(std::floor(y_lo)) - 1;
  const int w = int(std::ceil(x_hi)) + 1 - left, h = int(std::ceil(y_hi)) + 1 - top;
  if (w <= 0 || h <= 0) return {};
  if (w > 4096 || h > 4096) {
    Mask big;
    big.oversize = true;
    return big;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return {};
  }
  cairo_t* cr = cairo_create(surface);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  const int copies = k.bold ? 2 : 1;
  for (int copy = 0; copy < copies; ++copy) {
    PathSink sink{cr, scale, slant, px - left + (copy ? kBoldShift : 0.0), py - top};
    cairo_new_sub_path(cr);
    append_outline(sink, k.glyph);
  }
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  Mask m;
  m.width = w;
  m.height = h;
  m.stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  m.bits.assign(data, data + std::size_t(m.stride) * std::size_t(h));
  m.dx = left;
  m.dy = top;
  cairo_surface_destroy(surface);
  return m;
}

// A glyph too large for a cached mask is filled as a path, inside the clip.
void fill_glyph(cairo_t* cr, const Clip& clip, const MaskKey& k, float scale, double x, double y,
                const RasterColor& color) {
  cairo_surface_t* surface = cairo_get_target(cr);
  cairo_surface_mark_dirty(surface);
  cairo_save(cr);
  cairo_new_path(cr);
  cairo_rectangle(cr, clip.x0, clip.y0, clip.x1 - clip.x0, clip.y1 - clip.y0);
  cairo_clip(cr);
  cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
  const double slant = k.italic ? kItalicSlant * scale : 0.0;
  for (int copy = 0; copy < (k.bold ? 2 : 1); ++copy) {
    PathSink sink{cr, scale, slant, x + (copy ? kBoldShift : 0.0), y};
    cairo_new_sub_path(cr);
    append_outline(sink, k.glyph);
  }
  cairo_fill(cr);
  cairo_restore(cr);
  cairo_surface_flush(surface);
}

void draw_glyph_run(cairo_t* cr, const Target& target, const ShapedRun& run, const DisplayItem::Text& item, float x0,
                    float scale, float run_width, const Clip& clip, GlyphMasks& masks, const RasterColor& color) {
  const Face& face = embedded_face();
  const double margin = double(item.size) * kPxPerPt;
  std::uint32_t size_bits;
  std::memcpy(&size_bits, &scale, sizeof size_bits);
  auto& cache = masks.impl().masks;
  cairo_surface_t* surface = cairo_get_target(cr);
  cairo_surface_flush(surface);
  double pen = x0;
  for (const Glyph& g : run.glyphs) {
    const double adv = double(g.adv) * scale;
    if (pen - margin > clip.right) break;  // advances never go backwards
    if (pen + adv + margin >= clip.left) {
      const double gx = pen + g.dx * scale, gy = double(item.y) - g.dy * scale;
      const double qx = std::floor(gx * kPhases + 0.5) / kPhases, qy = std::floor(gy * kPhases + 0.5) / kPhases;
      const double ix = std::floor(qx), iy = std::floor(qy);
      const MaskKey key{g.id, size_bits, std::uint8_t((qx - ix) * kPhases), std::uint8_t((qy - iy) * kPhases),
                        std::uint8_t(item.bold), std::uint8_t(item.italic)};
      auto it = cache.find(key);
      if (it == cache.end()) {
        auto found = shared_store().find(shared_store().masks, key);
        if (!found) {
          found = std::make_shared<const Mask>(make_mask(key, scale));
          shared_store().keep(key, found);
        }
        it = cache.emplace(key, std::move(found)).first;
      }
      const Mask& m = *it->second;
      if (!m.bits.empty() && std::fabs(ix) < 1e6 && std::fabs(iy) < 1e6)
        blend_mask(target, clip, m, int(ix) + m.dx, int(iy) + m.dy);
      else if (m.oversize)
        fill_glyph(cr, clip, key, scale, gx, gy, color);
    }
    pen += adv;
  }
  cairo_surface_mark_dirty(surface);
  if (run_width > 0) {
    if (item.underline) decoration(cr, x0, run_width, item.y, face.underline_pos, face.underline_size, scale);
    if (item.strike) decoration(cr, x0, run_width, item.y, face.strike_pos, face.strike_size, scale);
  }
}

}  // namespace

namespace {

// Nominal advances of the printable ASCII characters, in font units.
const std::array<float, 128>& ascii_advances() {
  static const std::array<float, 128> table = [] {
    std::array<float, 128> t{};
    const Face& face = embedded_face();
    for (unsigned c = 32; c < 127; ++c) {
      hb_codepoint_t g = 0;
      t[c] = hb_font_get_nominal_glyph(face.font, c, &g) ? float(hb_font_get_glyph_h_advance(face.font, g)) : -1.0f;
    }
    return t;
  }();
  return table;
}

// The nominal advance of the character at s[i], in font units; moves i past it.
std::int32_t char_advance(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c >= 0x80 && c < 0xC0) {  // a continuation byte on its own
    ++i;
    return 0;
  }
  const char32_t cp = base::utf8_next(s, i);
  if (cp < 0x80) {
    const float a = ascii_advances()[cp];
    if (a >= 0 && cp >= 32) return std::int32_t(a);
    return hb_font_get_glyph_h_advance(embedded_face().font, 0);
  }
  hb_codepoint_t g = 0;
  if (!hb_font_get_nominal_glyph(embedded_face().font, cp, &g)) g = 0;
  return hb_font_get_glyph_h_advance(embedded_face().font, g);
}

NominalIndex nominal_index(std::string_view s) {
  // Bytes below 0xC0 by a table: ASCII by its advance, continuation bytes 0
  // (a character counts at its lead byte, which char_advance decodes).
  static const std::array<std::int32_t, 0xC0> bytes = [] {
    std::array<std::int32_t, 0xC0> t{};
    for (std::size_t c = 0; c < 0x80; ++c) {
      std::size_t i = 0;
      const char ch = char(c);
      t[c] = char_advance(std::string_view(&ch, 1), i);
    }
    return t;
  }();
  NominalIndex ix;
  ix.marks.reserve(s.size() / kMarkStep + 1);
  std::int64_t sum = 0;
  for (std::size_t block = 0; block < s.size(); block += kMarkStep) {
    ix.marks.push_back(sum);
    const std::size_t end = std::min(s.size(), block + kMarkStep);
    for (std::size_t i = block; i < end; ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0xC0) {
        sum += bytes[c];
      } else {
        std::size_t j = i;
        sum += char_advance(s, j);
      }
    }
  }
  ix.total = sum;
  hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
  for (std::size_t i = 0; i < s.size();) {
    const hb_script_t script = hb_unicode_script(unicode, base::utf8_next(s, i));
    if (script == HB_SCRIPT_COMMON || script == HB_SCRIPT_INHERITED || script == HB_SCRIPT_UNKNOWN) continue;
    if (hb_script_get_horizontal_direction(script) == HB_DIRECTION_RTL) ix.direction = HB_DIRECTION_RTL;
    break;
  }
  return ix;
}

// The byte where the character holding nominal position `at` starts (0 before
// the text, its size past it), with the nominal advance before it.
std::pair<std::size_t, std::int64_t> nominal_find(std::string_view s, const NominalIndex& ix, double at) {
  if (!(at > 0) || ix.marks.empty()) return {0, 0};
  if (!(at < double(ix.total))) return {s.size(), ix.total};
  const auto k = std::size_t(std::upper_bound(ix.marks.begin(), ix.marks.end(), at,
                                              [](double a, std::int64_t m) { return a < double(m); }) -
                             ix.marks.begin()) - 1;
  std::size_t i = k * kMarkStep;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  std::int64_t sum = ix.marks[k];
  while (i < s.size()) {
    std::size_t next = i;
    const std::int64_t a = char_advance(s, next);
    if (double(sum + a) > at) break;
    sum += a;
    i = next;
  }
  return {i, sum};
}

// The part of a long centred text that reaches `left` font units before its
// middle and `right` after it, shaped with its neighbours as context and kept
// for the cells that show the same part; nullptr when that is the whole text.
// A centred text so costs what its cell shows of it, as one anchored at an end.
const ShapedRun* centred_piece(GlyphMasks::Impl& impl, std::string_view text, float left, float right) {
  constexpr std::size_t kMaxMarks = std::size_t(1) << 22, kMaxPieceGlyphs = std::size_t(1) << 22;
  PieceKey pk{text.data(), text.size(), 0, 0};
  std::memcpy(&pk.left, &left, sizeof left);
  std::memcpy(&pk.right, &right, sizeof right);
  if (auto p = impl.pieces.find(pk); p != impl.pieces.end()) return p->second ? &*p->second : nullptr;
  const LongKey key{text.data(), text.size(), TextAnchor::Middle};
  auto it = impl.nominal.find(key);
  if (it == impl.nominal.end()) {
    NominalIndex ix = nominal_index(text);
    if (impl.nominal_marks + ix.marks.size() > kMaxMarks) {
      impl.nominal.clear();
      impl.nominal_marks = 0;
    }
    impl.nominal_marks += ix.marks.size();
    it = impl.nominal.emplace(key, std::move(ix)).first;
  }
  const NominalIndex& ix = it->second;
  const double mid = double(ix.total) / 2;
  // A right-to-left run lays the text's start out at its right.
  const bool rtl = ix.direction == HB_DIRECTION_RTL;
  const auto [from, before] = nominal_find(text, ix, mid - (rtl ? right : left));
  auto [to, after] = nominal_find(text, ix, mid + (rtl ? left : right));
  if (to < text.size()) after += char_advance(text, to);  // the character holding the far end shows too
  auto keep = [&](std::optional<ShapedRun> piece) -> const ShapedRun* {
    const std::size_t glyphs = piece ? piece->glyphs.size() + 1 : 1;
    if (impl.piece_glyphs + glyphs > kMaxPieceGlyphs) {
      impl.pieces.clear();
      impl.piece_glyphs = 0;
    }
    impl.piece_glyphs += glyphs;
    auto& kept = impl.pieces.emplace(pk, std::move(piece)).first->second;
    return kept ? &*kept : nullptr;
  };
  if (from == 0 && to >= text.size()) return keep(std::nullopt);
  ShapedRun piece;
  if (to > from) {
    const std::size_t a = utf8_floor(text, from > kCutMargin ? from - kCutMargin : 0);
    const std::size_t z = utf8_floor(text, std::min(text.size(), to + kCutMargin));
    shape_piece(text, a, z, from, to, piece.glyphs, ix.direction);
  }
  piece.width = sum_advances(piece.glyphs);
  piece.complete = false;
  piece.lead = float(rtl ? mid - double(after) : double(before) - mid);
  return keep(std::move(piece));
}

}  // namespace

std::uint64_t shaped_bytes() noexcept { return shaped_tally; }

float text_advance_px(std::string_view text, float size_pt) {
  std::vector<Glyph> glyphs;
  shape_piece(text, 0, text.size(), 0, text.size(), glyphs);
  return sum_advances(glyphs) * (size_pt * kPxPerPt / embedded_face().upem);
}

float line_advance_px(float size_pt) {
  return size_pt * kPxPerPt * ((kAscender - kDescender) / embedded_face().upem);
}

bool text_fits_px(std::string_view text, float size_pt, float room) {
  // Plain ASCII is summed from the nominal advances; kerning moves a run by
  // little, so only a sum near the edge is settled by shaping.
  const auto& table = ascii_advances();
  float nominal = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 128 || table[c] < 0) return text_advance_px(text, size_pt) <= room;
    nominal += table[c];
  }
  const float px = nominal * (size_pt * kPxPerPt / embedded_face().upem);
  if (px < room * 0.95f) return true;
  if (px > room * 1.05f) return false;
  return text_advance_px(text, size_pt) <= room;
}

std::string hash_fill(float room, float size_pt) {
  const float one = text_advance_px("#", size_pt);
  if (!(one > 0) || !(room > 0)) return {};
  return std::string(std::size_t(std::min(room / one, 4096.0f)), '#');
}

void paint_text(cairo_t* cr, const DisplayItem::Text& item, const RasterColor& color, GlyphMasks& masks) {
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
  constexpr std::size_t kShortText = 64, kMaxRuns = 65536, kMaxSharedGlyphs = std::size_t(1) << 22;
  ShapedRun local;
  const ShapedRun* shaped;
  auto& runs = masks.impl().runs;
  if (text.size() <= kShortText) {
    auto it = runs.find(text);
    if (it == runs.end()) {
      if (runs.size() >= kMaxRuns) runs.clear();
      auto found = shared_store().find(shared_store().runs, text);
      if (!found) {
        // A text this short is shaped whole, whatever its anchor.
        found = std::make_shared<const ShapedRun>(shape_run(text, item.anchor, need));
        shared_store().keep(text, found);
      }
      it = runs.emplace(std::string(text), std::move(found)).first;
    }
    shaped = it->second.get();
  } else if (const ShapedRun* piece =
                 item.anchor == TextAnchor::Middle
                     ? centred_piece(masks.impl(), text, (item.x - b.x) / scale + 2 * face.upem,
                                     (right - item.x) / scale + 2 * face.upem)
                     : nullptr) {
    shaped = piece;
  } else {
    auto& impl = masks.impl();
    const LongKey key{text.data(), text.size(), item.anchor};
    auto it = impl.long_runs.find(key);
    if (it != impl.long_runs.end() && reaches(it->second, need)) {
      shaped = &it->second;
    } else {
      local = shape_run(text, item.anchor, need);
      const std::size_t dropped = it == impl.long_runs.end() ? 0 : it->second.glyphs.size();
      if (impl.long_glyphs - dropped + local.glyphs.size() <= kMaxSharedGlyphs) {
        impl.long_glyphs = impl.long_glyphs - dropped + local.glyphs.size();
        it = impl.long_runs.insert_or_assign(key, std::move(local)).first;
        shaped = &it->second;
      } else {
        shaped = &local;
      }
    }
  }
  const ShapedRun& run = *shaped;

  const float run_width = run.width * scale;
  float x0 = item.x;
  if (run.lead) x0 = item.x + *run.lead * scale;
  else if (item.anchor == TextAnchor::End) x0 = item.x - run_width;
  else if (item.anchor == TextAnchor::Middle) x0 = item.x - 0.5f * run_width;

  const bool fits = run.complete && x0 >= b.x && x0 + run_width <= right && item.y - kAscender * scale >= b.y &&
                    item.y - kDescender * scale <= bottom;
  cairo_surface_t* surface = cairo_get_target(cr);
  const int W = cairo_image_surface_get_width(surface), H = cairo_image_surface_get_height(surface);
  auto channel = [](double v) { return std::uint32_t(std::clamp(v, 0.0, 1.0) * 255.0 + 0.5); };
  const std::uint32_t r = channel(color.r * color.a), g = channel(color.g * color.a), bl = channel(color.b * color.a),
                      a = channel(color.a);
  auto& ink = masks.impl().inks[a << 24 | r << 16 | g << 8 | bl];
  if (!ink) ink = std::make_unique<Ink>(make_ink(r, g, bl, a));
  const Target target{cairo_image_surface_get_data(surface), cairo_image_surface_get_stride(surface), W, H, ink.get()};
  // Glyphs are blended straight into the pixels; cairo's state and clip are
  // needed only for the decoration rectangles.
  const bool decorated = run_width > 0 && (item.underline || item.strike);
  if (decorated) {
    cairo_save(cr);
    cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
  }
  if (fits) {
    draw_glyph_run(cr, target, run, item, x0, scale, run_width, Clip{-INFINITY, INFINITY, 0, 0, W, H}, masks,
                   color);
  } else {
    const double left = std::floor(b.x), top = std::floor(b.y);
    const double w = std::max(std::ceil(double(right)) - left, 1.0), h = std::max(std::ceil(double(bottom)) - top, 1.0);
    if (decorated) {
      cairo_rectangle(cr, left, top, w, h);
      cairo_clip(cr);
    }
    auto pixel = [](double v, int hi) { return int(std::clamp(v, 0.0, double(hi))); };
    const Clip clip{left, left + w, pixel(left, W), pixel(top, H), pixel(left + w, W), pixel(top + h, H)};
    draw_glyph_run(cr, target, run, item, x0, scale, run_width, clip, masks, color);
  }
  if (decorated) cairo_restore(cr);
}

}  // namespace vantreo::render
