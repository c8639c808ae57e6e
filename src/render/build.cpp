#include "render/build.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/numfmt.hpp"
#include "render/layout.hpp"
#include "render/style.hpp"
#include "render/text.hpp"

namespace vantreo::render {
namespace {

constexpr float kPxPerPt = 4.0f / 3.0f;
constexpr float kDefaultTextSize = 11.0f;
constexpr float kPadX = 2.0f;
constexpr float kPadY = 2.0f;

// A General number that is too wide shows as spreadsheet programs show it:
// first with fewer decimals, while a significant digit is left, then in
// scientific form with as many digits as fit (123456789 as 1.23E+08); only
// when no form fits does it become hashes.
std::optional<std::string> shorter_general(double x, std::string_view shown, float room, float size) {
  const auto point = shown.find('.');
  if (point != std::string_view::npos && shown.find_first_of("Ee") == std::string_view::npos) {
    const int decimals = int(shown.size() - point - 1);
    char buf[400];
    for (int d = decimals - 1; d >= 0; --d) {
      auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, d);
      if (r.ec != std::errc()) break;
      std::string_view t(buf, std::size_t(r.ptr - buf));
      if (t.find('.') != std::string_view::npos) {
        while (t.back() == '0') t.remove_suffix(1);
        if (t.back() == '.') t.remove_suffix(1);
      }
      if (t.find_first_of("123456789") == std::string_view::npos) break;  // the value would read as 0
      if (text_fits_px(t, size, room)) return std::string(t);
    }
  }
  // The cells' engine writes the scientific forms, General's five mantissa
  // decimals down to none.
  static constexpr std::string_view kScientific[] = {"0.#####E+00", "0.####E+00", "0.###E+00",
                                                     "0.##E+00",    "0.#E+00",    "0E+00"};
  for (std::string_view code : kScientific) {
    std::string t = model::format_number(code, false, x).text;
    if (text_fits_px(t, size, room)) return t;
  }
  return std::nullopt;
}

// Bytes of the control character (C0, DEL or C1) at s[i], or 0. The face
// maps none of them, so each would draw as the missing-glyph box.
std::size_t control_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c != 0xC2 || i + 1 >= s.size()) return 0;
  const auto next = static_cast<unsigned char>(s[i + 1]);
  return next >= 0x80 && next < 0xA0 ? 2 : 0;
}

// How many lines a cell shows: a wrapping cell breaks at each line feed.
std::size_t line_count(std::string_view s, bool wrap) {
  return wrap ? std::size_t(std::count(s.begin(), s.end(), '\n')) + 1 : 1;
}

// The lines `from` to `to` (exclusive) a cell shows: split at line feeds
// when the cell wraps, every control character left out. The text is shared
// as it stands when there is nothing to leave out.
std::vector<SharedText> shown_lines(SharedText text, bool wrap, std::size_t from = 0, std::size_t to = 1) {
  std::vector<SharedText> lines;
  const std::string_view s = text.view();
  std::size_t i = 0;
  while (i < s.size() && !control_at(s, i)) ++i;
  if (i == s.size()) {
    lines.push_back(std::move(text));
    return lines;
  }
  std::string line(s.substr(0, i));
  std::size_t at = 0;  // the index of the line being read
  while (i < s.size() && at < to) {
    const std::size_t n = control_at(s, i);
    if (n == 0) {
      if (at >= from) line.push_back(s[i]);
      ++i;
      continue;
    }
    if (wrap && s[i] == '\n') {
      if (at >= from) lines.push_back(make_text(line));
      line.clear();
      ++at;
    }
    i += n;
  }
  if (at >= from && at < to) lines.push_back(make_text(line));
  return lines;
}

struct Builder {
  const model::WorkbookModel& model;
  const model::Sheet& sheet;
  const ViewLayout& layout;
  StyleCache styles;
  SharedText black = make_text("#000000");
  SharedText link_color;
  SheetDisplayList& list;

  // The shown lines of long texts by buffer, so that the cells sharing one
  // text read it once; the key holds the buffer alive while the build lasts.
  struct LinesKey {
    SharedText text;
    bool wrap;
    std::size_t from, to;
    bool operator==(const LinesKey& o) const noexcept {
      return text.same_buffer(o.text) && wrap == o.wrap && from == o.from && to == o.to;
    }
  };
  struct LinesKeyHash {
    std::size_t operator()(const LinesKey& k) const noexcept {
      const auto h = std::uint64_t(reinterpret_cast<std::uintptr_t>(k.text.view().data())) * 1000003u ^
                     k.from * 31u ^ k.to * 7u ^ std::uint64_t(k.wrap);
      return std::size_t(h ^ (h >> 29));
    }
  };
  std::unordered_map<LinesKey, std::vector<SharedText>, LinesKeyHash> long_lines;

  std::vector<SharedText> lines_of(SharedText text, bool wrap, std::size_t from, std::size_t to) {
    constexpr std::size_t kLongText = 64;
    if (text.size() <= kLongText) return shown_lines(std::move(text), wrap, from, to);
    LinesKey key{std::move(text), wrap, from, to};
    auto it = long_lines.find(key);
    if (it == long_lines.end()) {
      auto lines = shown_lines(key.text, wrap, from, to);
      it = long_lines.emplace(std::move(key), std::move(lines)).first;
    }
    return it->second;
  }

  std::optional<std::uint32_t> column_style(std::uint32_t col) const {
    std::optional<std::uint32_t> xf;
    for (const auto& run : sheet.column_styles)
      if (run.first <= col && col <= run.last) xf = run.xf;
    return xf;
  }

  std::optional<SharedText> solid_fill(std::optional<std::uint32_t> xf) { return styles.resolved_style(xf).fill; }

  void line(float x1, float y1, float x2, float y2, float width, std::optional<SharedText> style,
            const SharedText& color) {
    list.items.emplace_back(DisplayItem::Line{x1, y1, x2, y2, width, std::nullopt, std::move(style), color});
  }

  void column_style_fills() {
    if (sheet.column_styles.empty()) return;
    const auto& rows = layout.rows.entries;
    for (const auto& c : layout.cols.entries) {
      auto fill = solid_fill(column_style(c.index));
      if (!fill) continue;
      const float width = std::max(c.end - c.visible_start, 0.0f);
      std::size_t i = 0;
      while (i < rows.size()) {
        auto blocked = [&](std::size_t k) {
          return sheet.cell(rows[k].index, c.index) != nullptr || layout.merge_at(rows[k].index, c.index) != nullptr;
        };
        if (blocked(i)) { ++i; continue; }
        std::size_t j = i;
        while (j + 1 < rows.size() && rows[j + 1].index == rows[j].index + 1 && !blocked(j + 1)) ++j;
        const float top = rows[i].visible_start, bottom = rows[j].end;
        if (bottom > top)
          list.items.emplace_back(DisplayItem::FillRect{c.visible_start, top, width, bottom - top, std::nullopt, *fill});
        i = j + 1;
      }
    }
  }

  void cell_fills() {
    for (const auto& vc : layout.cells) {
      auto xf = vc.cell->style ? vc.cell->style : column_style(vc.col);
      auto fill = solid_fill(xf);
      if (!fill) continue;
      auto r = layout.cell_rect(vc.row, vc.col);
      if (!r) continue;
      // Single-precision edges far out in the sheet can put a cell's end a
      // hair before where it starts to show.
      list.items.emplace_back(DisplayItem::FillRect{r->visible_x, r->visible_y, std::max(r->visible_width, 0.0f),
                                                    std::max(r->visible_height, 0.0f), std::nullopt, *fill});
    }
  }

  void gridlines() {
    const auto& rows = layout.rows.entries;
    const auto& cols = layout.cols.entries;
    if (rows.empty() || cols.empty()) return;
    const SharedText grey = make_text("#d4d4d4");
    const float top = rows.front().visible_start, bottom = rows.back().end;
    const float left = cols.front().visible_start, right = cols.back().end;
    line(left, top, left, bottom, 1.0f, std::nullopt, grey);
    for (const auto& c : cols) line(c.end, top, c.end, bottom, 1.0f, std::nullopt, grey);
    line(left, top, right, top, 1.0f, std::nullopt, grey);
    for (const auto& r : rows) line(left, r.end, right, r.end, 1.0f, std::nullopt, grey);
  }

  // Whether the neighbour draws the shared edge: only one the view lays out
  // does, so a cell next to a hidden one, or at the view's edge, draws its own.
  bool neighbour_has(std::uint32_t row, std::uint32_t col, bool top_edge) {
    if (!layout.rows.find(row) || !layout.cols.find(col)) return false;
    const auto* c = sheet.cell(row, col);
    if (!c) return false;
    const auto& s = styles.resolved_style(c->style);
    return s.has_border && (top_edge ? s.top.has_value() : s.left.has_value());
  }

  void edge(const std::optional<EdgeLine>& e, float x1, float y1, float x2, float y2) {
    if (e) line(x1, y1, x2, y2, e->width, e->style, e->color);
  }

  void borders() {
    for (const auto& vc : layout.cells) {
      const auto& s = styles.resolved_style(vc.cell->style);
      if (!s.has_border) continue;
      auto r = layout.cell_rect(vc.row, vc.col);
      if (!r) continue;
      std::uint32_t last_row = vc.row, last_col = vc.col;
      if (const auto* m = layout.merge_at(vc.row, vc.col)) {
        last_row = m->end.row;
        last_col = m->end.col;
      }
      const float X = r->x, Y = r->y, R = r->x + r->width, B = r->y + r->height;
      const float VX = r->visible_x, VY = r->visible_y, VR = r->visible_x + r->visible_width,
                  VB = r->visible_y + r->visible_height;
      if (!r->cut_top && VY <= Y && Y <= VB) edge(s.top, VX, Y, VR, Y);
      if (!r->cut_left && VX <= X && X <= VR) edge(s.left, X, VY, X, VB);
      if (s.bottom && VY <= B && B <= VB &&
          !(last_row + 1 < kGridRows && neighbour_has(last_row + 1, vc.col, true)))
        edge(s.bottom, VX, B, VR, B);
      if (s.right && VX <= R && R <= VR &&
          !(last_col + 1 < kGridColumns && neighbour_has(vc.row, last_col + 1, false)))
        edge(s.right, R, VY, R, VB);
    }
  }

  static bool starts_at(const model::Hyperlink& h, std::uint32_t row, std::uint32_t col) {
    return h.range.start.row == row && h.range.start.col == col && !h.range.start.abs_row &&
           !h.range.start.abs_col;
  }
  static bool has_display(const model::Hyperlink& h) { return h.display && !h.display->empty(); }

  bool overflow_neighbour_free(std::uint32_t row, std::uint32_t col) {
    if (layout.merge_at(row, col)) return false;
    if (const auto* c = sheet.cell(row, col)) {
      if (render_display_text(styles.resolved_style(c->style), model.is_1904(), *c, black)) return false;
    }
    const auto* h = layout.hyperlink_at(row, col);
    return !(h && starts_at(*h, row, col) && has_display(*h));
  }

  // Whether text overflows across the hidden columns first to last of a row,
  // as it does across a free neighbour: no merge, no shown text, no
  // hyperlink display text starts there.
  bool hidden_columns_free(std::uint32_t row, std::uint32_t first, std::uint32_t last) {
    auto it = sheet.iter_range(model::CellRange{model::cell_ref(row, first), model::cell_ref(row, last)});
    while (const auto* e = it.next()) {
      if (render_display_text(styles.resolved_style(e->cell.style), model.is_1904(), e->cell, black)) return false;
    }
    if (layout.merges.any_meeting(row, first, last, [](std::size_t) { return true; })) return false;
    return !layout.links.any_meeting(row, first, last, [&](std::size_t i) {
      const auto& h = sheet.hyperlinks[i];
      const auto col = h.range.start.col;
      return first <= col && col <= last && starts_at(h, row, col) && has_display(h) &&
             layout.hyperlink_at(row, col) == &h;
    });
  }

  // Whether text crosses from one laid-out column to the next one: within a
  // pane, with nothing but hidden free columns between them.
  bool joined(std::uint32_t row, const AxisEntry& left, const AxisEntry& right) {
    if (left.frozen != right.frozen) return false;
    return left.index + 1 == right.index || hidden_columns_free(row, left.index + 1, right.index - 1);
  }

  // The clip of an overflowing text: the visible cell widened over free neighbours.
  PixelRect overflow_bounds(const VisibleCell& vc, TextAnchor anchor, const CellRect& r) {
    PixelRect b{r.visible_x, r.visible_y, r.visible_width, r.visible_height};
    auto pos = layout.cols.position(vc.col);
    if (!pos) return b;
    const auto& entries = layout.cols.entries;
    std::size_t lo = *pos, hi = *pos;
    if (anchor != TextAnchor::Start) {
      while (lo > 0 && overflow_neighbour_free(vc.row, entries[lo - 1].index) &&
             joined(vc.row, entries[lo - 1], entries[lo]))
        --lo;
    }
    if (anchor != TextAnchor::End) {
      while (hi + 1 < entries.size() && overflow_neighbour_free(vc.row, entries[hi + 1].index) &&
             joined(vc.row, entries[hi], entries[hi + 1]))
        ++hi;
    }
    if (lo == *pos && hi == *pos) return b;
    b.x = entries[lo].visible_start;
    const auto& last = entries[hi];
    b.width = layout.column_end(last, last.index + 1) - b.x;
    return b;
  }

  void cell_text(const VisibleCell& vc) {
    const model::Cell& cell = *vc.cell;
    const auto* link = layout.hyperlink_at(vc.row, vc.col);
    const auto& style = styles.resolved_style(cell.style);
    auto shown = render_display_text(style, model.is_1904(), cell, black);
    bool underline_forced = false;
    if (shown && link) {
      shown->color = link_color;
      underline_forced = true;
    }
    if (!shown) {
      if (!(link && starts_at(*link, vc.row, vc.col) && has_display(*link))) return;
      shown = DisplayText{make_text(*link->display), link_color};
      underline_forced = true;
    }
    auto rect = layout.cell_rect(vc.row, vc.col);
    if (!rect) return;
    const float size = style.font && style.font->size ? float(*style.font->size) : kDefaultTextSize;
    const float size_px = size * kPxPerPt;

    TextAnchor anchor = cell.value.is_number() ? TextAnchor::End
                        : cell.value.is_bool() ? TextAnchor::Middle
                                               : TextAnchor::Start;
    if (style.horizontal) {
      using H = model::HorizontalAlignment;
      switch (*style.horizontal) {
        case H::General: break;
        case H::Left: case H::Fill: case H::Justify: anchor = TextAnchor::Start; break;
        case H::Center: case H::CenterContinuous: case H::Distributed: anchor = TextAnchor::Middle; break;
        case H::Right: anchor = TextAnchor::End; break;
      }
    }
    const float X = rect->x, Y = rect->y, W = rect->width, H = rect->height;
    float x = anchor == TextAnchor::Start ? X + kPadX : anchor == TextAnchor::Middle ? X + W / 2 : X + W - kPadX;
    float y;
    using V = model::VerticalAlignment;
    const bool centred =
        style.vertical == V::Center || style.vertical == V::Justify || style.vertical == V::Distributed;
    if (style.vertical == V::Top) y = Y + kPadY + 0.7f * size_px;
    else if (centred) y = Y + (H + 0.5f * size_px) / 2;
    else y = Y + H - kPadY - 0.2f * size_px;

    PixelRect bounds{rect->visible_x, rect->visible_y, rect->visible_width, rect->visible_height};
    if (cell.value.is_text() && !layout.merge_at(vc.row, vc.col) && !style.no_overflow)
      bounds = overflow_bounds(vc, anchor, *rect);
    // A number that does not fit its cell shows hashes rather than a cut-off
    // value that would read as another number.
    if (cell.value.is_number()) {
      const float room = anchor == TextAnchor::Middle ? W : W - kPadX;
      if (!text_fits_px(shown->text.view(), size, room)) {
        auto shorter = model::is_general_code(style.number_format)
                           ? shorter_general(cell.value.as_number(), shown->text.view(), room, size)
                           : std::nullopt;
        shown->text = make_text(shorter ? *shorter : hash_fill(room, size));
      }
    }

    DisplayItem::Text item;
    item.anchor = anchor;
    if (style.font) {
      item.bold = style.font->bold;
      item.italic = style.font->italic;
      item.underline = style.font->underline;
      item.strike = style.font->strike;
    }
    item.underline = item.underline || underline_forced;
    item.x = x;
    item.size = size;
    item.bounds = bounds;
    item.color = std::move(shown->color);
    // Lines stack down from the first baseline; the block sits where the
    // alignment puts a single line: under the top, over the bottom, or
    // centred on it.
    const std::size_t count = line_count(shown->text.view(), style.wrap);
    const float advance = count > 1 ? line_advance_px(size) : 0.0f;
    const float block = float(count - 1) * advance;
    if (style.vertical != V::Top) y -= centred ? block / 2 : block;
    // Only the lines that reach into the bounds are made: a text of many
    // line feeds draws no more lines than its cell has room for.
    std::size_t from = 0, to = count;
    if (count > 1 && advance > 0) {
      const double top = (double(bounds.y) - y) / advance - 2;
      const double bottom = (double(bounds.y) + bounds.height - y) / advance + 2;
      from = top > 0 ? std::size_t(std::min(top, double(count))) : 0;
      to = bottom > 0 ? std::size_t(std::min(bottom, double(count))) : 0;
      to = std::max(to, from);
    }
    auto lines = lines_of(std::move(shown->text), style.wrap, from, to);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].empty()) continue;
      item.y = y + float(from + i) * advance;
      item.text = std::move(lines[i]);
      list.items.emplace_back(item);
    }
  }

  void hyperlink_text(const model::Hyperlink& h) {
    const auto& start = h.range.start;
    if (!has_display(h) || !layout.rows.find(start.row) || !layout.cols.find(start.col)) return;
    if (sheet.cell(start.row, start.col)) return;
    auto r = layout.cell_rect(start.row, start.col);
    if (!r) return;
    DisplayItem::Text item;
    item.underline = true;
    item.x = r->x + kPadX;
    item.y = r->y + r->height - kPadY - 0.2f * (kDefaultTextSize * kPxPerPt);
    item.size = kDefaultTextSize;
    item.bounds = PixelRect{r->visible_x, r->visible_y, r->visible_width, r->visible_height};
    item.text = shown_lines(make_text(*h.display), false).front();
    item.color = link_color;
    list.items.emplace_back(std::move(item));
  }

  void dividers(const PixelRect& view) {
    const SharedText grey = make_text("#8a8a8a");
    if (layout.cols.has_frozen)
      line(layout.cols.frozen_extent, 0, layout.cols.frozen_extent, view.height, 2.0f, std::nullopt, grey);
    if (layout.rows.has_frozen)
      line(0, layout.rows.frozen_extent, view.width, layout.rows.frozen_extent, 2.0f, std::nullopt, grey);
  }
};

}  // namespace

std::expected<SheetDisplayList, DisplayListError> build_display_list(const model::WorkbookModel& model,
                                                                     std::uint32_t sheet_index, const PixelRect& view,
                                                                     const ChartLayer* charts) {
  const GridGeometry grid = view_grid_geometry(model.sheets[sheet_index], model.styles);
  return build_display_list(model, sheet_index, view, grid, charts);
}

std::expected<SheetDisplayList, DisplayListError> build_display_list(const model::WorkbookModel& model,
                                                                     std::uint32_t sheet_index, const PixelRect& view,
                                                                     const GridGeometry& grid,
                                                                     const ChartLayer* charts) {
  SheetDisplayList list = make_display_list(view.width, view.height);
  // A view whose rows or columns are all hidden shows nothing.
  if (view.width == 0 || view.height == 0) return list;
  const model::Sheet& sheet = model.sheets[sheet_index];
  const ViewLayout layout(sheet, grid, view);
  Builder b{model, sheet, layout, StyleCache(model.styles), make_text("#000000"),
            make_text(model.styles.theme.colors[10]), list, {}};
  b.column_style_fills();
  b.cell_fills();
  b.gridlines();
  b.borders();
  for (const auto& vc : layout.cells) b.cell_text(vc);
  for (const auto& h : sheet.hyperlinks) b.hyperlink_text(h);

  const std::uint32_t fr = sheet.freeze_pane ? sheet.freeze_pane->frozen_rows : 0;
  const std::uint32_t fc = sheet.freeze_pane ? sheet.freeze_pane->frozen_cols : 0;
  const ChartPassInput input{list.items, sheet.charts, grid, view, fr, fc};
  auto drawn = charts ? charts->draw(input) : placeholder_chart_pass(input);
  if (!drawn) return std::unexpected(drawn.error());
  b.dividers(view);
  return list;
}

}  // namespace vantreo::render
