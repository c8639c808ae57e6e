/*
 * Turns the model's stylesheet and theme into XML, and cuts the style tables down before a save. A
 * small writer per record (font, fill, border, xf) appends to a shared output string, and the
 * table writers wrap those in a counted list. save_styles_part picks between a part built wholly
 * from the model and a rewrite that reuses authored bytes for entries equal to the baseline at the
 * same position. Cells and xfs refer to style entries by index, so without_unused_styles has to
 * renumber the tables, the xfs and the cells together. kept_style_entries computes the leading
 * table lengths that such a cut can leave in place.
 */
#include "write/styles.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/numtext.hpp"
#include "base/unicode.hpp"
#include "write/xml_writer.hpp"

namespace vantreo::write {

namespace m = vantreo::model;

namespace {

// Takes off every leading '#', while the palette functions below take off at most one.
std::string_view strip_hashes(std::string_view s) {
  while (s.starts_with('#')) s.remove_prefix(1);
  return s;
}

// This table and the two below are indexed by the numeric value of the model's enums, so their
// order must follow the enum declarations. Inserting a name in the middle would shift the text of
// every later value.
constexpr std::string_view kBorderStyles[] = {"thin", "medium", "thick", "dashed", "dotted", "double", "hair"};
constexpr std::string_view kHorizontal[] = {"general", "left",    "center",           "right",
                                            "fill",    "justify", "centerContinuous", "distributed"};
constexpr std::string_view kVertical[] = {"top", "center", "bottom", "justify", "distributed"};

void shortest_positional(std::string& out, double v) {
  // Shortest round-trip text without exponent (tint, font size).
  std::string s;
  append_number_text(s, v);
  out += s;
}

}  // namespace

// Empty entries pass, because write_indexed_colors gives them a bare element. One '#' is dropped
// before the length check, so "#00ff00" is accepted, while "##00ff00" still has seven characters
// and fails, as does "#" alone. The index in the message counts from zero.
opc::SpreadsheetResult<void> validate_indexed_palette(const std::vector<std::string>& colors) {
  for (std::size_t i = 0; i < colors.size(); ++i) {
    std::string_view c = colors[i];
    if (c.empty()) continue;
    if (c.starts_with('#')) c.remove_prefix(1);
    bool ok = c.size() == 6;
    for (char ch : c) ok = ok && base::is_hex_digit(ch);
    if (!ok) {
      return opc::fail(opc::SpreadsheetError::malformed(fmt::format(
          "indexed palette color at index {} must be empty or six hexadecimal RGB digits with an optional '#'", i)));
    }
  }
  return {};
}

// RGB goes out as eight upper-case digits with an opaque alpha in front, so "#1a2b3c" becomes
// "FF1A2B3C". Theme and indexed colours write their index instead.
void write_color(std::string& out, std::string_view element, const m::Color& color) {
  XmlWriter w(out);
  w.open(element);
  switch (color.kind) {
    case m::Color::Kind::Rgb: w.attr("rgb", "FF" + base::ascii_upper(strip_hashes(color.rgb))); break;
    case m::Color::Kind::Theme:
      w.attr_uint("theme", color.idx);
      // Zero is the format's default tint, so the attribute is left out.
      if (color.tint != 0.0) {
        std::string t;
        shortest_positional(t, color.tint);
        w.attr("tint", t);
      }
      break;
    case m::Color::Kind::Indexed: w.attr_uint("indexed", color.idx); break;
    case m::Color::Kind::Auto: w.attr("auto", "1"); break;
  }
  w.close_empty();
}

namespace {
// A colour element as the file wrote it while the colour is what it read.
void write_kept_color(std::string& out, const m::Color& color, const std::string& markup) {
  // Non-empty markup wins over the colour value. Code that changes a colour must also clear its
  // markup, or the old element is written.
  if (markup.empty()) write_color(out, "color", color);
  else out += markup;
}
}  // namespace

void write_border_edge(std::string& out, std::string_view element, const std::optional<m::BorderEdge>& edge) {
  XmlWriter w(out);
  // An absent edge still produces its empty element, so write_border yields all four sides for
  // each border.
  if (!edge) {
    w.empty(element);
    return;
  }
  // A style name held as text takes precedence over the enum, which is consulted only when that
  // text is empty.
  w.open(element)
      .attr("style", edge->style_name.empty() ? kBorderStyles[static_cast<std::uint8_t>(edge->style)]
                                              : std::string_view(edge->style_name))
      .close();
  if (edge->color) write_kept_color(out, *edge->color, edge->color_markup);
  w.end(element);
}

void write_num_fmt(std::string& out, const m::NumFmt& f) {
  XmlWriter(out).open("numFmt").attr_uint("numFmtId", f.id).attr("formatCode", guard_x_escapes(f.code)).close_empty();
}

// The child order is fixed here: the flags come first, then the kept markup, then size, colour and
// name, then the markup kept to follow the name. Moving a step changes the element order in the
// output, so new children need a deliberate place.
void write_font(std::string& out, const m::Font& font) {
  XmlWriter w(out);
  w.start("font");
  if (font.bold) w.empty("b");
  if (font.italic) w.empty("i");
  if (font.underline) {
    w.open("u");
    // Without a style name the element stays bare, which the format reads as a single underline.
    if (!font.underline_style.empty()) w.attr("val", font.underline_style);
    w.close_empty();
  }
  if (font.strike) w.empty("strike");
  w.raw(font.kept);
  if (font.size_pt) w.open("sz").attr_number("val", *font.size_pt).close_empty();
  if (font.color) write_kept_color(out, *font.color, font.color_markup);
  if (font.name) w.open("name").attr("val", *font.name).close_empty();
  w.raw(font.kept_with_name);
  w.end("font");
}

// Kept markup replaces the whole content of the element, so fill.solid has no effect while markup
// is non-empty. With neither set, the fill is written as pattern "none".
void write_fill(std::string& out, const m::Fill& fill) {
  XmlWriter w(out);
  w.start("fill");
  if (!fill.markup.empty()) {
    w.raw(fill.markup);
  } else if (fill.solid) {
    w.open("patternFill").attr("patternType", "solid").close();
    // For a solid pattern the visible colour is the foreground one, hence fgColor.
    write_color(out, "fgColor", *fill.solid);
    w.end("patternFill");
  } else {
    w.open("patternFill").attr("patternType", "none").close_empty();
  }
  w.end("fill");
}

void write_border(std::string& out, const m::Border& border) {
  XmlWriter w(out);
  // The kept attributes must be added before close(), while the start tag is still open.
  w.open("border").raw(border.kept_attributes);
  w.close();
  write_border_edge(out, "left", border.left);
  write_border_edge(out, "right", border.right);
  write_border_edge(out, "top", border.top);
  write_border_edge(out, "bottom", border.bottom);
  // The kept markup stands in for the diagonal element, so an empty one is written only when
  // nothing was kept.
  if (border.kept.empty()) w.empty("diagonal");
  else w.raw(border.kept);
  w.end("border");
}

// Each id comes from the applied reference, else from the unapplied one, else it is 0. With font
// unset and unapplied_font 3, the result is fontId="3" with applyFont="0", so the reference
// survives although it is switched off.
void write_xf(std::string& out, const m::CellXf& xf) {
  XmlWriter w(out);
  w.open("xf")
      .attr_uint("numFmtId", xf.num_fmt_id.value_or(xf.unapplied_num_fmt_id.value_or(0)))
      .attr_uint("fontId", xf.font.value_or(xf.unapplied_font.value_or(0)))
      .attr_uint("fillId", xf.fill.value_or(xf.unapplied_fill.value_or(0)))
      .attr_uint("borderId", xf.border.value_or(xf.unapplied_border.value_or(0)));
  // A flag the file left out reads as set: it stays out; one it wrote off
  // stays off.
  const auto flag = [&](bool present, bool unapplied, unsigned bit, std::string_view name) {
    // Bits 0 to 4 of unwritten_applies follow the order of the calls below. With the value 2, bit
    // 1 is set, so a present font writes its fontId but no applyFont.
    if (present && !(xf.unwritten_applies & (1u << bit))) w.attr(name, "1");
    else if (!present && unapplied) w.attr(name, "0");
  };
  flag(xf.num_fmt_id.has_value(), xf.unapplied_num_fmt_id.has_value(), 0, "applyNumberFormat");
  flag(xf.font.has_value(), xf.unapplied_font.has_value(), 1, "applyFont");
  flag(xf.fill.has_value(), xf.unapplied_fill.has_value(), 2, "applyFill");
  flag(xf.border.has_value(), xf.unapplied_border.has_value(), 3, "applyBorder");
  // Alignment has no unapplied counterpart, so this flag is either "1" or left out.
  flag(xf.alignment.has_value(), false, 4, "applyAlignment");
  w.raw(xf.kept_attributes);
  // Only alignment and kept markup produce child elements; without both, the record closes itself.
  if (!xf.alignment && xf.kept.empty()) {
    w.close_empty();
    return;
  }
  w.close();
  if (xf.alignment) {
    const m::Alignment& a = *xf.alignment;
    w.open("alignment");
    if (a.horizontal) w.attr("horizontal", kHorizontal[static_cast<std::uint8_t>(*a.horizontal)]);
    if (a.vertical) w.attr("vertical", kVertical[static_cast<std::uint8_t>(*a.vertical)]);
    if (a.wrap_text) w.attr("wrapText", "1");
    if (a.shrink_to_fit) w.attr("shrinkToFit", "1");
    w.raw(a.kept);
    w.close_empty();
  }
  w.raw(xf.kept);
  w.end("xf");
}

namespace {
// An empty table writes nothing at all rather than a list with count 0. Each entry writer appends
// directly to the same string, between the start and end tags.
template <class T, class F>
void write_table(std::string& out, std::string_view name, const std::vector<T>& table, F&& entry) {
  if (table.empty()) return;
  XmlWriter(out).open(name).attr_uint("count", table.size()).close();
  for (const T& e : table) entry(out, e);
  XmlWriter(out).end(name);
}
}  // namespace

// These five wrappers share one signature, which lets regenerate_list take them as its
// table_writer pointer.
void write_num_fmts(std::string& out, const std::vector<m::NumFmt>& t) { write_table(out, "numFmts", t, write_num_fmt); }
void write_fonts(std::string& out, const std::vector<m::Font>& t) { write_table(out, "fonts", t, write_font); }
void write_fills(std::string& out, const std::vector<m::Fill>& t) { write_table(out, "fills", t, write_fill); }
void write_borders(std::string& out, const std::vector<m::Border>& t) { write_table(out, "borders", t, write_border); }
void write_cell_xfs(std::string& out, const std::vector<m::CellXf>& t) { write_table(out, "cellXfs", t, write_xf); }

// A colour's position is its palette index, so an empty entry must still write an element.
// Skipping it would move all later colours down by one.
void write_indexed_colors(std::string& out, const std::vector<std::string>& colors) {
  XmlWriter w(out);
  w.start("indexedColors");
  for (const std::string& c : colors) {
    if (c.empty()) {
      w.empty("rgbColor");
      continue;
    }
    std::string_view v = c;
    if (v.starts_with('#')) v.remove_prefix(1);
    w.open("rgbColor").attr("rgb", "FF" + base::ascii_upper(v)).close_empty();
  }
  w.end("indexedColors");
}

void write_colors(std::string& out, const std::vector<std::string>& colors) {
  XmlWriter(out).start("colors");
  write_indexed_colors(out, colors);
  XmlWriter(out).end("colors");
}

// An empty palette gives an empty string, not an empty element.
std::string write_colors_element(const std::vector<std::string>& colors) {
  std::string out;
  if (!colors.empty()) write_colors(out, colors);
  return out;
}

std::string write_indexed_colors_element(const std::vector<std::string>& colors) {
  std::string out;
  if (!colors.empty()) write_indexed_colors(out, colors);
  return out;
}

// The calls follow the child sequence that stylesheet_child_order also encodes, and the format
// prescribes that order. Empty tables leave no element behind. The indexed palette comes last,
// inside its colors wrapper.
std::string write_styles_part(const m::Stylesheet& s, std::string_view ns) {
  std::string out;
  XmlWriter w(out);
  w.declaration();
  w.open("styleSheet").attr("xmlns", ns).close();
  write_num_fmts(out, s.num_fmts);
  write_fonts(out, s.fonts);
  write_fills(out, s.fills);
  write_borders(out, s.borders);
  write_cell_xfs(out, s.cell_xfs);
  if (!s.indexed_colors.empty()) write_colors(out, s.indexed_colors);
  w.end("styleSheet");
  return out;
}

std::string write_theme_part(const m::Stylesheet& s, std::string_view drawing_ns) {
  // Runs parallel to theme.colors: slot i names the element that holds colour i. The order must
  // match the model's, and kThemeColorCount must not exceed the twelve names.
  static constexpr std::string_view kSlots[] = {"dk1",     "lt1",     "dk2",     "lt2",     "accent1", "accent2",
                                                "accent3", "accent4", "accent5", "accent6", "hlink",   "folHlink"};
  std::string out;
  XmlWriter w(out);
  w.declaration();
  w.open("a:theme").attr("xmlns:a", drawing_ns).attr("name", "Office Theme").close();
  w.start("a:themeElements");
  w.open("a:clrScheme").attr("name", "Office").close();
  for (std::size_t i = 0; i < m::kThemeColorCount; ++i) {
    std::string el = fmt::format("a:{}", kSlots[i]);
    w.start(el);
    w.open("a:srgbClr").attr("val", base::ascii_upper(strip_hashes(s.theme.colors[i]))).close_empty();
    w.end(el);
  }
  w.end("a:clrScheme");
  w.open("a:fontScheme").attr("name", "Office").close();
  for (std::string_view f : {"a:majorFont", "a:minorFont"}) {
    w.start(f);
    w.open("a:latin").attr("typeface", "Calibri").close_empty();
    w.open("a:ea").attr("typeface", "").close_empty();
    w.open("a:cs").attr("typeface", "").close_empty();
    w.end(f);
  }
  w.end("a:fontScheme");
  w.open("a:fmtScheme").attr("name", "Office").close();
  auto solid_list = [&](std::string_view name) {
    w.start(name);
    // The theme schema requires at least three entries in each of the format scheme's lists, which
    // is why this loop and the two below count to three.
    for (int i = 0; i < 3; ++i) {
      w.start("a:solidFill");
      w.open("a:schemeClr").attr("val", "phClr").close_empty();
      w.end("a:solidFill");
    }
    w.end(name);
  };
  solid_list("a:fillStyleLst");
  w.start("a:lnStyleLst");
  for (int i = 0; i < 3; ++i) w.empty("a:ln");
  w.end("a:lnStyleLst");
  w.start("a:effectStyleLst");
  for (int i = 0; i < 3; ++i) {
    w.start("a:effectStyle");
    w.empty("a:effectLst");
    w.end("a:effectStyle");
  }
  w.end("a:effectStyleLst");
  solid_list("a:bgFillStyleLst");
  w.end("a:fmtScheme");
  w.end("a:themeElements");
  w.end("a:theme");
  return out;
}

// Gives the position of a child in the stylesheet's sequence, for example 1 for "fonts" and 5 for
// "cellXfs". merge_children uses it in rewrite_styles_part to place lists.
std::uint64_t stylesheet_child_order(std::string_view n) {
  static constexpr std::string_view kNames[] = {"numFmts", "fonts",      "fills", "borders",     "cellStyleXfs", "cellXfs",
                                                "cellStyles", "dxfs", "tableStyles", "colors", "extLst"};
  for (std::size_t i = 0; i < std::size(kNames); ++i)
    if (kNames[i] == n) return i;
  return opc::kUnknownChildPosition;
}

// Puts indexedColors ahead of any other child of colors.
std::uint64_t colors_child_order(std::string_view n) { return n == "indexedColors" ? 0 : 1; }

// Starts from the table lengths of r, the stylesheet as read, raised to small minimums. The
// lengths then grow to cover whatever the kept records of s refer to, and are finally cut to the
// size of s. With 3 fonts read, 6 now present and a kept xf naming font 4, the result keeps 5
// fonts.
model::StyleCheckpoint kept_style_entries(const m::Stylesheet& s, const m::Stylesheet& r) {
  // Fill 1 is the slot readers take for the gray125 pattern.
  m::StyleCheckpoint k{std::max<std::size_t>(r.fonts.size(), 1), std::max<std::size_t>(r.fills.size(), 2),
                       std::max<std::size_t>(r.borders.size(), 1), std::max<std::size_t>(r.cell_xfs.size(), 1),
                       r.num_fmts.size()};
  // Must be clamped before the loop below, which uses it as the bound for indexing s.cell_xfs.
  k.cell_xfs = std::min(k.cell_xfs, s.cell_xfs.size());
  // A kept record naming an entry past the file's table keeps it where it is.
  const auto reach = [](std::size_t& len, std::optional<std::uint32_t> a, std::optional<std::uint32_t> b,
                        std::size_t size) {
    for (auto i : {a, b})
      if (i && *i < size) len = std::max<std::size_t>(len, *i + 1);
  };
  for (std::size_t i = 0; i < k.cell_xfs; ++i) {
    const m::CellXf& x = s.cell_xfs[i];
    reach(k.fonts, x.font, x.unapplied_font, s.fonts.size());
    reach(k.fills, x.fill, x.unapplied_fill, s.fills.size());
    reach(k.borders, x.border, x.unapplied_border, s.borders.size());
  }
  // The minimums can exceed a table that is shorter or empty now, so the lengths are capped once
  // more.
  k.fonts = std::min(k.fonts, s.fonts.size());
  k.fills = std::min(k.fills, s.fills.size());
  k.borders = std::min(k.borders, s.borders.size());
  k.num_fmts = std::min(k.num_fmts, s.num_fmts.size());
  return k;
}

namespace {

// Old position -> new one over a table whose entries from `kept` on stay
// only where `used` says so; kNone for one left out.
constexpr std::uint32_t kNone = UINT32_MAX;

// Survivors keep their relative order, so a new position is at most the old one. With kept 2 and
// only entry 3 used out of four, the result is 0, 1, kNone, 2.
std::vector<std::uint32_t> renumbering(std::size_t kept, const std::vector<bool>& used) {
  std::vector<std::uint32_t> to(used.size(), kNone);
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < used.size(); ++i)
    if (i < kept || used[i]) to[i] = next++;
  return to;
}

// Needs a map as long as the table. Copying in table order puts each survivor exactly at the
// position that the map gives it.
template <class T>
std::vector<T> kept_entries(const std::vector<T>& table, const std::vector<std::uint32_t>& to) {
  std::vector<T> out;
  for (std::size_t i = 0; i < table.size(); ++i)
    if (to[i] != kNone) out.push_back(table[i]);
  return out;
}

// Calls f(const CellEntry&) for every styled cell of the rows a save can
// find formats of this session in (none: every row).
template <class F>
void for_each_styled_cell(const m::Sheet& sheet, const std::vector<std::uint32_t>* rows, F&& f) {
  auto styled = [&](const m::CellEntry& e) {
    if (e.cell.style) f(e);
  };
  if (!rows) {
    for (const m::CellEntry& e : sheet.cells) styled(e);
    return;
  }
  // Joins consecutive rows into one range query: rows 3, 4, 5 and 9 become the ranges 3 to 5 and 9
  // to 9. This relies on ascending rows. An empty list visits nothing, unlike a null one, which
  // visits every row.
  for (std::size_t i = 0; i < rows->size();) {
    std::size_t j = i;
    while (j + 1 < rows->size() && (*rows)[j + 1] == (*rows)[j] + 1) ++j;
    sheet.cells.for_each_in(m::CellRange{m::cell_ref((*rows)[i], 0), m::cell_ref((*rows)[j], m::kLastColumn)}, styled);
    i = j + 1;
  }
}

}  // namespace

// Returns a reduced copy of the model, or nullopt when nothing would be dropped and the caller can
// go on with the model it has. It marks the used xfs first, then what the surviving xfs refer to,
// and renumbers afterwards. Entries below the kept lengths stay regardless of use.
std::optional<m::WorkbookModel> without_unused_styles(
    const m::WorkbookModel& model, m::StyleCheckpoint kept,
    const std::vector<std::optional<std::vector<std::uint32_t>>>* written_rows) {
  const m::Stylesheet& s = model.styles;
  // Equal lengths mean that no entry lies past the kept ones, so there is nothing to drop.
  if (s.checkpoint() == kept) return std::nullopt;
  auto rows_of = [&](std::size_t sheet) -> const std::vector<std::uint32_t>* {
    // A sheet without a row list returns null here, which makes the scan cover all its cells.
    if (!written_rows || sheet >= written_rows->size() || !(*written_rows)[sheet]) return nullptr;
    return &*(*written_rows)[sheet];
  };
  std::vector<bool> xf_used(s.cell_xfs.size(), false);
  const auto use = [&](std::uint32_t xf) {
    if (xf < xf_used.size()) xf_used[xf] = true;
  };
  for (std::size_t i = 0; i < model.sheets.size(); ++i) {
    for_each_styled_cell(model.sheets[i], rows_of(i), [&](const m::CellEntry& e) { use(*e.cell.style); });
    // Columns can name a format that no cell uses, so they count as users too.
    for (const m::ColumnStyle& c : model.sheets[i].column_styles) use(c.xf);
  }
  std::vector<bool> font_used(s.fonts.size()), fill_used(s.fills.size()), border_used(s.borders.size());
  // Xfs refer to number formats by id and not by table position, so use is recorded per id and
  // carried over to the table entries below.
  std::vector<bool> id_used(65536, false);
  const auto mark = [](std::vector<bool>& used, std::optional<std::uint32_t> i) {
    if (i && *i < used.size()) used[*i] = true;
  };
  for (std::size_t i = 0; i < s.cell_xfs.size(); ++i) {
    // A format about to be dropped must not mark its parts; otherwise a font that only it uses
    // would stay.
    if (i >= kept.cell_xfs && !xf_used[i]) continue;
    const m::CellXf& x = s.cell_xfs[i];
    mark(font_used, x.font);
    mark(font_used, x.unapplied_font);
    mark(fill_used, x.fill);
    mark(fill_used, x.unapplied_fill);
    mark(border_used, x.border);
    mark(border_used, x.unapplied_border);
    for (auto id : {x.num_fmt_id, x.unapplied_num_fmt_id})
      if (id) id_used[*id] = true;
  }
  std::vector<bool> num_fmt_used(s.num_fmts.size());
  for (std::size_t i = 0; i < s.num_fmts.size(); ++i) num_fmt_used[i] = id_used[s.num_fmts[i].id];
  const auto xfs = renumbering(kept.cell_xfs, xf_used), fonts = renumbering(kept.fonts, font_used),
             fills = renumbering(kept.fills, fill_used), borders = renumbering(kept.borders, border_used),
             num_fmts = renumbering(kept.num_fmts, num_fmt_used);
  const auto drops = [](const std::vector<std::uint32_t>& to) { return std::find(to.begin(), to.end(), kNone) != to.end(); };
  // Leaves before the model is copied when all five maps keep everything.
  if (!drops(xfs) && !drops(fonts) && !drops(fills) && !drops(borders) && !drops(num_fmts)) return std::nullopt;

  m::WorkbookModel out = model;
  m::Stylesheet& t = out.styles;
  t.fonts = kept_entries(s.fonts, fonts);
  t.fills = kept_entries(s.fills, fills);
  t.borders = kept_entries(s.borders, borders);
  t.num_fmts = kept_entries(s.num_fmts, num_fmts);
  t.cell_xfs = kept_entries(s.cell_xfs, xfs);
  const auto renumber = [](std::optional<std::uint32_t>& i, const std::vector<std::uint32_t>& to) {
    // Each surviving xf marked its entries above, so the map holds a real position for it. An
    // index past the table is left as it was. Number formats need no such step, since their ids do
    // not change.
    if (i && *i < to.size()) i = to[*i];
  };
  for (m::CellXf& x : t.cell_xfs) {
    renumber(x.font, fonts);
    renumber(x.unapplied_font, fonts);
    renumber(x.fill, fills);
    renumber(x.unapplied_fill, fills);
    renumber(x.border, borders);
    renumber(x.unapplied_border, borders);
  }
  t.invalidate_indexes();
  bool renumbered = false;
  // Dropping entries from the end moves no other format, so the cells can stay untouched. The map
  // 0, 1, kNone needs no cell changes, while 0, 1, kNone, 2 moves format 3 to 2.
  for (std::size_t i = 0; i < xfs.size() && !renumbered; ++i) renumbered = xfs[i] != kNone && xfs[i] != i;
  if (!renumbered) return out;
  // Only formats past the kept ones move; cells naming them are written again.
  for (std::size_t i = 0; i < out.sheets.size(); ++i) {
    m::Sheet& sheet = out.sheets[i];
    // Changes are collected from the untouched input model and applied afterwards. The sheet is
    // therefore not modified while it is being walked, and each cell is mapped once from its old
    // index. Mapping twice could turn a new index into yet another one.
    std::vector<std::pair<m::CellPos, std::uint32_t>> restyled;
    // Uses the same row lists as the marking pass, so each in-range format met here was marked as
    // used and has a new position.
    for_each_styled_cell(model.sheets[i], rows_of(i), [&](const m::CellEntry& e) {
      const std::uint32_t xf = *e.cell.style;
      if (xf < xfs.size() && xfs[xf] != xf) restyled.push_back({m::CellPos{e.row(), e.col()}, xfs[xf]});
    });
    for (const auto& [at, xf] : restyled) {
      // Copies the whole cell so that set_cell replaces only the style and the content stays.
      m::Cell c = *sheet.cell(at.row, at.col);
      c.style = xf;
      sheet.set_cell(at.row, at.col, std::move(c));
    }
    for (m::ColumnStyle& c : sheet.column_styles)
      if (c.xf < xfs.size() && xfs[c.xf] != kNone) c.xf = xfs[c.xf];
  }
  return out;
}

namespace {

// NaN sizes and tints compare unequal, so such an entry is written again.
template <class T>
bool entry_eq(const T& a, const T& b) {
  return a == b;
}

// Builds one style list in one of three ways. An empty model table returns the name without a
// fragment, a list missing from the template is written whole, and otherwise the authored list is
// rendered again with its unchanged entries reused as bytes.
template <class T, class F>
opc::SpreadsheetResult<opc::GeneratedChild> regenerate_list(const opc::PartTemplate& tmpl, std::string_view list_name,
                                                            std::string_view entry_name, const std::vector<T>& model,
                                                            const std::vector<T>& as_read, F&& entry_writer,
                                                            void (*table_writer)(std::string&, const std::vector<T>&)) {
  opc::GeneratedChild g{std::string(list_name), std::nullopt};
  if (model.empty()) return g;
  const opc::TemplateChild* kept = tmpl.find_child(list_name);
  if (!kept) {
    std::string s;
    table_writer(s, model);
    g.fragment = std::move(s);
    return g;
  }
  auto list = opc::PartTemplate::parse(kept->bytes);
  if (!list) return opc::fail(std::move(list.error()));
  // Only entries with the expected name in the list's own namespace are collected, so that other
  // children do not shift the pairing with as_read.
  std::vector<const opc::TemplateChild*> old;
  for (const auto& c : list->children)
    if (c.local_name == entry_name && list->in_root_namespace(c)) old.push_back(&c);
  // An entry can be reused only where both its authored bytes and its read value exist. With 5 of
  // each and 6 in the model, entries 0 to 4 are compared and entry 5 is written new.
  const std::size_t k = std::min(old.size(), as_read.size());
  std::vector<std::string> items;
  items.reserve(model.size());
  for (std::size_t j = 0; j < model.size(); ++j) {
    // The comparison is by position. After an entry is removed from the middle, later ones face a
    // different old entry and are written again unless the two happen to be equal.
    if (j < k && entry_eq(model[j], as_read[j])) {
      items.push_back(old[j]->bytes);
      continue;
    }
    std::string s;
    entry_writer(s, model[j]);
    auto adapted = opc::write_root_start_tag(*list, s);
    if (!adapted) return opc::fail(std::move(adapted.error()));
    items.push_back(std::move(*adapted));
  }
  // The authored count may no longer match, so it is replaced by the model's size.
  opc::AttributeOverride count[] = {{"count", fmt::format("{}", model.size())}};
  auto rendered = list->render(entry_name, items, count);
  if (!rendered) return opc::fail(std::move(rendered.error()));
  g.fragment = std::move(*rendered);
  return g;
}

}  // namespace

// Rewrites the part against its template, with r as the stylesheet the template was read into.
// Positions in r must correspond to the template's entries, because regenerate_list pairs them by
// index. The first failing list ends the rewrite with its error.
opc::SpreadsheetResult<std::string> rewrite_styles_part(const m::Stylesheet& s, const m::Stylesheet& r,
                                                        const opc::PartTemplate& tmpl) {
  std::vector<opc::GeneratedChild> list;
  auto add = [&](auto result) -> bool {
    if (!result) return false;
    list.push_back(std::move(*result));
    return true;
  };
  opc::SpreadsheetError err;
  // Stores the error and returns false on failure, so the || chain below stops there and later
  // lists are not generated.
  auto run = [&](auto result) {
    if (!result) {
      err = result.error();
      return false;
    }
    return add(std::move(result));
  };
  if (!run(regenerate_list(tmpl, "numFmts", "numFmt", s.num_fmts, r.num_fmts, write_num_fmt, write_num_fmts)) ||
      !run(regenerate_list(tmpl, "fonts", "font", s.fonts, r.fonts, write_font, write_fonts)) ||
      !run(regenerate_list(tmpl, "fills", "fill", s.fills, r.fills, write_fill, write_fills)) ||
      !run(regenerate_list(tmpl, "borders", "border", s.borders, r.borders, write_border, write_borders)) ||
      !run(regenerate_list(tmpl, "cellXfs", "xf", s.cell_xfs, r.cell_xfs, write_xf, write_cell_xfs))) {
    return opc::fail(std::move(err));
  }
  // An unchanged palette adds no entry for colors to the merge list.
  if (s.indexed_colors != r.indexed_colors) {
    if (const opc::TemplateChild* kept = tmpl.find_child("colors")) {
      // The colors element can hold more than the palette, so only its indexedColors child is
      // handed over for replacement.
      auto ct = opc::PartTemplate::parse(kept->bytes);
      if (!ct) return opc::fail(std::move(ct.error()));
      opc::GeneratedChild ic{"indexedColors", std::nullopt};
      if (!s.indexed_colors.empty()) ic.fragment = write_indexed_colors_element(s.indexed_colors);
      auto merged = ct->merge_children(std::span(&ic, 1), colors_child_order);
      if (!merged) return opc::fail(std::move(merged.error()));
      list.push_back({"colors", std::move(*merged)});
    } else if (!s.indexed_colors.empty()) {
      list.push_back({"colors", write_colors_element(s.indexed_colors)});
    } else {
      list.push_back({"colors", std::nullopt});
    }
  }
  return tmpl.merge_children(list, stylesheet_child_order);
}

// Without a slot path the stylesheet is not saved, and a source part, if there was one, is
// removed. With a path, the part is rewritten from the source template when there is one, and
// otherwise built from the model.
opc::SpreadsheetResult<void> save_styles_part(SaveParts& parts, const std::optional<std::string>& source_name,
                                              const std::optional<std::string>& slot_path,
                                              const read::SourcePackage& source, const m::Stylesheet& styles,
                                              std::string_view ns) {
  if (!slot_path) {
    if (source_name) parts.remove(*source_name);
    return {};
  }
  // When the part moves to another path, its old name has to go, or the package would hold two
  // stylesheets.
  if (source_name && *source_name != *slot_path) parts.remove(*source_name);
  std::string bytes;
  if (!source.styles_template) {
    bytes = write_styles_part(styles, ns);
  } else {
    // The baseline must be the stylesheet read from this same template, since reuse of authored
    // entries depends on comparing against it.
    auto r = rewrite_styles_part(styles, source.baseline.styles, *source.styles_template);
    if (!r) return opc::fail(std::move(r.error()));
    bytes = std::move(*r);
  }
  return parts.put_generated(*slot_path, std::move(bytes));
}

}  // namespace vantreo::write
