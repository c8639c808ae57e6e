/*
 * Turns styles XML and optional theme XML into a model stylesheet in one forward pass over each.
 * In the main loop start tags fill one open record (font, fill, border or xf), child spans pick
 * out the source bytes to keep as written, and end tags move the finished record into its table.
 * Each cell format is read in two ways, differing in how a missing apply flag counts, and the
 * second reading is returned as a stylesheet of its own only if it differs. Malformed XML or a
 * table past its limit ends the read with an error.
 */
#include "read/styles_reader.hpp"

#include <array>

#include "base/numtext.hpp"
#include "base/unicode.hpp"

namespace vantreo::read {

using opc::XmlEventKind;
namespace m = vantreo::model;

// Accepts six or eight hex digits after trimming and gives them in lower case behind a "#". With
// eight digits the first two are dropped, so "FF1A2B3C" and "1A2B3C" both give "#1a2b3c".
std::optional<std::string> parse_hex_color(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.size() != 6 && t.size() != 8) return std::nullopt;
  for (char c : t)
    if (!base::is_hex_digit(c)) return std::nullopt;
  if (t.size() == 8) t.remove_prefix(2);
  return "#" + base::ascii_lower(t);
}

namespace {

// A name's position here is its index in palette.colors: "dk1" is 0 and "accent1" is 4. Reordering
// the names would move the colours to other indexes.
constexpr std::array<std::string_view, 12> kThemeSlots = {"dk1",     "lt1",     "dk2",     "lt2",
                                                          "accent1", "accent2", "accent3", "accent4",
                                                          "accent5", "accent6", "hlink",   "folHlink"};

// slot is the index of the open theme slot, or -1 between slots. While it is -1 a start tag can
// only open a slot; after that srgbClr and sysClr write to that slot until its end tag. Elements
// outside clrScheme are ignored, and an srgbClr that does not parse leaves the palette entry as it
// was.
Result<void> read_theme(std::string_view bytes, m::ThemePalette& palette) {
  XmlReader r(bytes);
  bool in_scheme = false;
  int slot = -1;
  for (;;) {
    auto ev = r.next_event();
    if (!ev) return fail(std::move(ev.error()));
    if (ev->kind == XmlEventKind::Eof) return {};
    std::string_view name = local_name(*ev);
    if (ev->kind == XmlEventKind::StartTag) {
      if (name == "clrScheme") {
        in_scheme = true;
        continue;
      }
      if (!in_scheme) continue;
      if (slot < 0) {
        for (std::size_t i = 0; i < kThemeSlots.size(); ++i)
          if (kThemeSlots[i] == name) slot = static_cast<int>(i);
        continue;
      }
      if (name == "srgbClr") {
        AttributeScan a(ev->body, {"val"});
        if (a.error()) return fail(*a.error());
        if (auto v = a.get(0))
          if (auto c = parse_hex_color(*v)) palette.colors[slot] = *c;
      } else if (name == "sysClr") {
        AttributeScan a(ev->body, {"lastClr", "val"});
        if (a.error()) return fail(*a.error());
        // lastClr is taken if it parses. Otherwise val decides: "window" gives white, and anything
        // else, a missing val included, gives black.
        std::optional<std::string> c;
        if (auto l = a.get(0)) c = parse_hex_color(*l);
        if (!c) c = (a.get(1) && *a.get(1) == "window") ? "#ffffff" : "#000000";
        palette.colors[slot] = *c;
      }
    } else if (ev->kind == XmlEventKind::EndTag) {
      if (name == "clrScheme") {
        in_scheme = false;
        slot = -1;
      } else if (slot >= 0 && name == kThemeSlots[slot]) {
        slot = -1;
      }
    }
  }
}

// The colour element rule for color and fgColor.
Result<std::optional<m::Color>> read_color(std::string_view raw) {
  // get(i) answers for the i-th name in this list, so the names and the numbers used below must
  // change together. The same holds for the other attribute scans.
  AttributeScan a(raw, {"rgb", "theme", "tint", "indexed", "auto"});
  if (a.error()) return fail(*a.error());
  // rgb wins over the other attributes even when it cannot be parsed: the element then gives no
  // colour. An unreadable theme index, by contrast, falls through to indexed and then to auto.
  if (auto rgb = a.get(0)) {
    auto c = parse_hex_color(*rgb);
    if (!c) return std::optional<m::Color>();
    return std::optional<m::Color>(m::Color::from_rgb(*c));
  }
  if (auto th = a.get(1)) {
    if (auto idx = parse_u8(*th)) {
      double tint = 0.0;
      if (auto t = a.get(2))
        if (auto v = parse_float(*t)) tint = *v;
      return std::optional<m::Color>(m::Color::theme(*idx, tint));
    }
  }
  if (auto ix = a.get(3))
    if (auto idx = parse_u8(*ix)) return std::optional<m::Color>(m::Color::indexed(*idx));
  if (auto au = a.get(4); au && *au == "1") return std::optional<m::Color>(m::Color::automatic());
  return std::optional<m::Color>();
}

// How the writer names each line style.
constexpr std::string_view kBorderStyleNames[] = {"thin", "medium", "thick", "dashed", "dotted", "double", "hair"};

// Whether a colour element reads, to any reader, as the writer writes the
// colour it gives: then it need not be carried as written.
bool canonical_color(std::string_view body, const m::Color& c) {
  opc::XmlAttributeReader r(body, false);
  opc::XmlRawAttribute a;
  std::size_t count = 0;
  bool only_named = true;
  while (r.next(a)) {
    ++count;
    const std::string_view n = opc::local_name(a.name);
    switch (c.kind) {
      case m::Color::Kind::Rgb: {
        // Only eight upper-case hex digits starting with FF count: "FF1A2B3C" passes, while
        // "ff1a2b3c" and "1A2B3C" fail although they give the same colour.
        const std::string_view v = a.raw_value;
        bool upper = v.size() == 8 && v.starts_with("FF");
        for (char ch : v) upper = upper && base::is_hex_digit(ch) && !(ch >= 'a' && ch <= 'f');
        only_named = only_named && n == "rgb" && upper;
        break;
      }
      case m::Color::Kind::Theme: only_named = only_named && (n == "theme" || n == "tint"); break;
      case m::Color::Kind::Indexed: only_named = only_named && n == "indexed"; break;
      case m::Color::Kind::Auto: only_named = only_named && n == "auto"; break;
    }
  }
  // A theme colour may carry theme and tint together, so only the other kinds are held to exactly
  // one attribute.
  return !r.failed() && only_named && (c.kind == m::Color::Kind::Theme || count == 1);
}

// Folds the style words into seven line styles, so "mediumDashDot" becomes Medium and
// "slantDashDot" becomes Dashed. A missing style or "none" means no line, while an unknown word
// still gives a thin one.
std::optional<m::BorderStyle> border_style(std::optional<std::string_view> v) {
  if (!v || *v == "none") return std::nullopt;
  std::string_view s = *v;
  if (s == "thin") return m::BorderStyle::Thin;
  if (s == "medium" || s == "mediumDashed" || s == "mediumDashDot" || s == "mediumDashDotDot")
    return m::BorderStyle::Medium;
  if (s == "thick") return m::BorderStyle::Thick;
  if (s == "dashed" || s == "dashDot" || s == "dashDotDot" || s == "slantDashDot") return m::BorderStyle::Dashed;
  if (s == "dotted") return m::BorderStyle::Dotted;
  if (s == "double") return m::BorderStyle::Double;
  if (s == "hair") return m::BorderStyle::Hair;
  return m::BorderStyle::Thin;
}

// An unknown word gives the same result as a missing attribute. vertical() follows the same rule.
std::optional<m::HorizontalAlignment> horizontal(std::optional<std::string_view> v) {
  using H = m::HorizontalAlignment;
  if (!v) return std::nullopt;
  static constexpr std::pair<std::string_view, H> kMap[] = {
      {"general", H::General}, {"left", H::Left},       {"center", H::Center},
      {"right", H::Right},     {"fill", H::Fill},       {"justify", H::Justify},
      {"centerContinuous", H::CenterContinuous},        {"distributed", H::Distributed}};
  for (auto& [k, h] : kMap)
    if (k == *v) return h;
  return std::nullopt;
}

std::optional<m::VerticalAlignment> vertical(std::optional<std::string_view> v) {
  using V = m::VerticalAlignment;
  if (!v) return std::nullopt;
  static constexpr std::pair<std::string_view, V> kMap[] = {{"top", V::Top},
                                                            {"center", V::Center},
                                                            {"bottom", V::Bottom},
                                                            {"justify", V::Justify},
                                                            {"distributed", V::Distributed}};
  for (auto& [k, h] : kMap)
    if (k == *v) return h;
  return std::nullopt;
}

// Underline values that draw a line; "none" and unknown words do not.
bool underline_on(std::optional<std::string_view> v) {
  // A u element without val turns the underline on.
  if (!v) return true;
  return parse_bool(*v) || *v == "single" || *v == "double" || *v == "singleAccounting" ||
         *v == "doubleAccounting";
}

// NumFmts and CellStyleXfs have no branch that reads records by them. Entering those tables still
// matters, because it moves the current list away from the others: without it, the xf records of
// cellStyleXfs could be taken for cell formats.
enum class List { None, NumFmts, Fonts, Fills, Borders, CellStyleXfs, CellXfs };

// Callers return other Result types, so they take error() from this one and wrap it again.
Result<void> too_many() { return fail(SpreadsheetError::of(SpreadsheetErrorKind::TooManyStyles)); }

bool named(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

// The attributes of a start tag other than `modelled` (local names), as
// written: " name=" and the value in its quotes.
Result<std::string> kept_attributes(std::string_view body, std::initializer_list<std::string_view> modelled) {
  std::string out;
  opc::XmlAttributeReader r(body, false);
  opc::XmlRawAttribute a;
  while (r.next(a)) {
    if (named(opc::local_name(a.name), modelled)) continue;
    // The value is copied raw, with its entities still escaped, so it needs a quote it does not
    // contain. A value holding a double quote must have been written in single quotes, and gets
    // them back.
    const char quote = a.raw_value.find('"') == std::string_view::npos ? '"' : '\'';
    out += ' ';
    out += a.name;
    out += '=';
    out += quote;
    out += a.raw_value;
    out += quote;
  }
  // The loop also ends when an attribute cannot be read, so out is complete only if the reader did
  // not fail.
  if (r.failed()) return fail(SpreadsheetError::xml(r.error()));
  return out;
}

// One child element of the record being read, from its start tag through its
// end, for the record to keep as written.
struct ChildSpan {
  // Zero means no record is open, and enter() then does nothing. Otherwise only elements exactly
  // one level below the parent start a span, so grandchildren stay inside their parent's bytes
  // instead of starting spans of their own.
  std::uint64_t parent_depth = 0;
  std::size_t begin = 0, start_end = 0;
  // A view, not a copy: it is read again at the child's end tag, so the text behind it must
  // outlive the start event.
  std::string_view name;
  bool open = false;

  static ChildSpan under(std::uint64_t depth) {
    ChildSpan c;
    c.parent_depth = depth;
    return c;
  }

  void enter(std::uint64_t depth, const opc::XmlEvent& ev, std::string_view local) {
    if (depth != parent_depth + 1 || parent_depth == 0) return;
    open = true;
    begin = ev.begin;
    start_end = ev.end;
    name = local;
  }
  // The child's bytes when this end tag closes it.
  std::optional<std::string_view> leave(std::uint64_t depth, const opc::XmlEvent& ev, std::string_view text) {
    // Depth at an end tag no longer counts the element being closed, so a direct child closes at
    // parent_depth itself, not one below it. If the end event covers no bytes, the span stops at
    // the end of the start tag.
    if (!open || depth != parent_depth) return std::nullopt;
    open = false;
    const std::size_t end = ev.end > ev.begin ? ev.end : start_end;
    return text.substr(begin, end - begin);
  }
};

}  // namespace

Result<StylesheetReadResult> read_stylesheet(std::optional<std::string_view> styles,
                                             std::optional<std::string_view> theme) {
  StylesheetReadResult out;
  m::Stylesheet& ss = out.stylesheet;
  m::ThemePalette palette;
  if (theme) {
    auto t = read_theme(*theme, palette);
    if (!t) return fail(std::move(t.error()));
  }
  // Without styles the result is a default stylesheet that still carries the palette.
  if (!styles) {
    ss.theme = palette;
    return out;
  }

  std::vector<m::CellXf> explicit_xfs;
  List list = List::None;
  std::optional<m::Font> font;
  std::optional<m::Fill> fill;
  // A fill of one solid pattern in a colour is all the model says it is.
  bool plain_fill = false;
  std::optional<m::Border> border;
  std::optional<m::BorderEdge> edge;
  std::string edge_name;
  int edge_slot = -1;  // 0 left, 1 right, 2 top, 3 bottom
  bool edge_open = false;
  std::optional<m::CellXf> xf, xf_explicit;
  bool in_colors = false, in_indexed = false, in_num_fmts = false;
  // The open record's children, and the colour inside an open edge; whether
  // the last colour element read says more than the colour it gives.
  ChildSpan child, edge_child;
  bool color_as_written = false;

  XmlReader r(*styles);
  for (;;) {
    auto ev = r.next_event();
    if (!ev) return fail(std::move(ev.error()));
    if (ev->kind == XmlEventKind::Eof) break;
    const std::string_view name = local_name(*ev);
    const std::uint64_t depth = r.depth();
    if (ev->kind == XmlEventKind::StartTag) {
      // list changes only when another of these tables starts, and no end tag resets it. After
      // cellXfs it therefore stays CellXfs, and font, fill and border elements that follow inside
      // differential formats are not added to the cells' tables.
      if (name == "numFmts") list = List::NumFmts;
      else if (name == "fonts") list = List::Fonts;
      else if (name == "fills") list = List::Fills;
      else if (name == "borders") list = List::Borders;
      else if (name == "cellStyleXfs") list = List::CellStyleXfs;
      else if (name == "cellXfs") list = List::CellXfs;
      if (name == "numFmts" && depth == 2) in_num_fmts = true;
      child.enter(depth, *ev, name);
      edge_child.enter(depth, *ev, name);

      if (name == "numFmt") {
        AttributeScan a(ev->body, {"numFmtId", "formatCode"});
        if (a.error()) return fail(*a.error());
        auto id = a.get(0) ? parse_u16(*a.get(0)) : std::nullopt;
        // The cells' table is the one list of the root; those of differential
        // formats number their own codes.
        if (id && a.get(1) && !(in_num_fmts && depth == 3)) {
          // Only the id of a differential format is kept, not its code. As with the other tables,
          // the limit is tested before the push, so a table can hold exactly kMaxStyleEntries.
          if (ss.differential_num_fmt_ids.size() >= kMaxStyleEntries) return fail(too_many().error());
          ss.differential_num_fmt_ids.push_back(*id);
        } else if (id && a.get(1)) {
          if (ss.num_fmts.size() >= kMaxStyleEntries) return fail(too_many().error());
          ss.num_fmts.push_back(m::NumFmt{*id, decode_x_escapes(*a.get(1))});
        }
      } else if (name == "colors" && depth == 2) {
        in_colors = true;
      } else if (name == "indexedColors" && in_colors && depth == 3) {
        in_indexed = true;
      } else if (name == "rgbColor" && in_indexed && depth == 4) {
        if (ss.indexed_colors.size() >= kMaxStyleEntries) return fail(too_many().error());
        AttributeScan a(ev->body, {"rgb"});
        if (a.error()) return fail(*a.error());
        auto rgb = a.get(0);
        // A missing rgb still adds an empty entry, so that later palette colours keep their
        // positions. A value that does not parse fails the whole read, where read_color would just
        // give no colour.
        if (!rgb) {
          ss.indexed_colors.emplace_back();
        } else if (auto c = parse_hex_color(*rgb)) {
          ss.indexed_colors.push_back(*c);
        } else {
          return fail(SpreadsheetError::xml("invalid indexed palette color"));
        }
      }

      if (list == List::Fonts) {
        if (name == "font") {
          font = m::Font{};
          child = ChildSpan::under(depth);
        } else if (font) {
          if (name == "b" || name == "i" || name == "u" || name == "strike") {
            AttributeScan a(ev->body, {"val"});
            if (a.error()) return fail(*a.error());
            auto v = a.get(0);
            // A missing val means on, so a bare b, i or strike element sets its flag.
            bool on = name == "u" ? underline_on(v) : (!v || parse_bool(*v));
            if (name == "b") font->bold = on;
            else if (name == "i") font->italic = on;
            else if (name == "u") {
              font->underline = on;
              // Keeps the word only when the flag alone would lose it: "double" is stored, while
              // "single" or a plain true value leaves the style empty.
              font->underline_style = on && v && *v != "single" && !parse_bool(*v) ? std::string(*v) : std::string();
            } else {
              font->strike = on;
            }
          } else if (name == "sz") {
            AttributeScan a(ev->body, {"val"});
            if (a.error()) return fail(*a.error());
            if (auto v = a.get(0))
              if (auto d = parse_float(*v)) font->size_pt = *d;
          } else if (name == "name") {
            AttributeScan a(ev->body, {"val"});
            if (a.error()) return fail(*a.error());
            if (auto v = a.get(0)) font->name = std::string(*v);
          } else if (name == "color") {
            auto c = read_color(ev->body);
            if (!c) return fail(std::move(c.error()));
            font->color = std::move(*c);
            font->color_markup.clear();
            // Only the decision is made here. The colour's bytes are not complete until its end
            // tag, where the flag tells whether they go into color_markup.
            color_as_written = font->color && !canonical_color(ev->body, *font->color);
          }
        }
      }
      if (list == List::Fills) {
        if (name == "fill") {
          fill = m::Fill{};
          child = ChildSpan::under(depth);
          // Starts true and can only be cleared, by anything in the fill that the solid colour
          // alone would not express. The end tag uses it to decide whether the markup can be
          // dropped.
          plain_fill = true;
        } else if (fill) {
          const bool direct = depth == child.parent_depth + 1;
          if (name == "patternFill") {
            AttributeScan a(ev->body, {"patternType"});
            if (a.error()) return fail(*a.error());
            auto pt = a.get(0);
            // A pattern other than "none", or one with no patternType, counts as filled with the
            // automatic colour until an fgColor replaces it. A "gray125" pattern without colours
            // thus gives an automatic solid and keeps its markup.
            if (!pt || *pt != "none") fill->solid = m::Color::automatic();
            plain_fill = plain_fill && direct && pt == "solid";
          } else if (name == "fgColor") {
            auto c = read_color(ev->body);
            if (!c) return fail(std::move(c.error()));
            if (*c) fill->solid = std::move(**c);
            plain_fill = plain_fill && *c && depth == child.parent_depth + 2 && canonical_color(ev->body, **c);
          } else if (name != "bgColor" || depth != child.parent_depth + 2) {
            // A bgColor directly inside the pattern is let through, so it does not force the
            // markup to be kept. Any other element here does.
            plain_fill = false;
          }
        }
      }
      if (list == List::Borders) {
        if (name == "border") {
          border = m::Border{};
          child = ChildSpan::under(depth);
          auto kept = kept_attributes(ev->body, {});
          if (!kept) return fail(std::move(kept.error()));
          border->kept_attributes = std::move(*kept);
        } else if (border) {
          int slot = -1;
          // "start" and "end" share the slots of "left" and "right".
          if (name == "left" || name == "start") slot = 0;
          else if (name == "right" || name == "end") slot = 1;
          else if (name == "top") slot = 2;
          else if (name == "bottom") slot = 3;
          if (slot >= 0 && depth == child.parent_depth + 1) {
            AttributeScan a(ev->body, {"style"});
            if (a.error()) return fail(*a.error());
            // edge_open is separate from edge because an element with no style opens no edge but
            // must still be matched with its end tag. A colour inside such an element is read and
            // then dropped.
            edge_open = true;
            edge_slot = slot;
            edge_name = std::string(name);
            edge.reset();
            edge_child = ChildSpan::under(depth);
            if (auto st = border_style(a.get(0))) {
              edge = m::BorderEdge{*st, std::nullopt, {}, {}};
              // Keeps the word from the file when the folded style would be named differently:
              // "mediumDashDot" becomes Medium, whose name is "medium", so the word is stored. The
              // name table is indexed by the enum value and must follow its order.
              if (*a.get(0) != kBorderStyleNames[static_cast<std::size_t>(*st)]) edge->style_name = std::string(*a.get(0));
            }
          } else if (name == "color" && edge_open && !font) {
            auto c = read_color(ev->body);
            if (!c) return fail(std::move(c.error()));
            if (edge) {
              edge->color = std::move(*c);
              edge->color_markup.clear();
              color_as_written = edge->color && !canonical_color(ev->body, *edge->color);
            }
          }
        }
      }
      if (list == List::CellXfs) {
        if (name == "xf") {
          AttributeScan a(ev->body, {"numFmtId", "fontId", "fillId", "borderId", "applyNumberFormat",
                                     "applyFont", "applyFill", "applyBorder"});
          if (a.error()) return fail(*a.error());
          // The two readings part where an apply flag is missing: lenient takes the id, strict
          // does not. With fontId 3 and no applyFont, lenient.font is 3 and strict.font is empty;
          // with applyFont "1" both are 3, and with "0" both are empty.
          m::CellXf lenient, strict;
          auto num = a.get(0) ? parse_u16(*a.get(0)) : std::nullopt;
          std::optional<std::uint32_t> idx[3];
          for (int k = 0; k < 3; ++k) idx[k] = a.get(1 + k) ? parse_u32(*a.get(1 + k)) : std::nullopt;
          auto keep = [&](std::size_t slot, bool strict_reading) {
            auto v = a.get(slot);
            if (strict_reading) return v.has_value() && parse_bool(*v);
            return !v.has_value() || parse_bool(*v);
          };
          for (int pass = 0; pass < 2; ++pass) {
            m::CellXf& x = pass == 0 ? lenient : strict;
            bool s = pass == 1;
            if (keep(4, s)) x.num_fmt_id = num;
            if (keep(5, s)) x.font = idx[0];
            if (keep(6, s)) x.fill = idx[1];
            if (keep(7, s)) x.border = idx[2];
          }
          auto kept = kept_attributes(ev->body, {"numFmtId", "fontId", "fillId", "borderId", "applyNumberFormat",
                                                 "applyFont", "applyFill", "applyBorder", "applyAlignment"});
          if (!kept) return fail(std::move(kept.error()));
          lenient.kept_attributes = std::move(*kept);
          // Records which flags were missing, one bit each in the order of slots 4 to 7: 1 for
          // number format, 2 for font, 4 for fill and 8 for border. A missing applyAlignment adds
          // 16 below.
          for (std::size_t k = 0; k < 4; ++k)
            if (!a.get(4 + k)) lenient.unwritten_applies |= std::uint8_t(1u << k);
          // An id whose flag is present but false is set aside here, so the format does not use it
          // and yet it is not lost.
          if (!keep(4, false)) lenient.unapplied_num_fmt_id = num;
          if (!keep(5, false)) lenient.unapplied_font = idx[0];
          if (!keep(6, false)) lenient.unapplied_fill = idx[1];
          if (!keep(7, false)) lenient.unapplied_border = idx[2];
          // The outer check is for a tag that could not be read, the inner one for a missing
          // attribute. Only the presence of applyAlignment is recorded.
          auto align_flag = find_attribute(ev->body, "applyAlignment");
          if (!align_flag) return fail(std::move(align_flag.error()));
          if (!*align_flag) lenient.unwritten_applies |= 16;
          xf = lenient;
          xf_explicit = strict;
          child = ChildSpan::under(depth);
        } else if (name == "alignment" && xf) {
          AttributeScan a(ev->body, {"horizontal", "vertical", "wrapText", "shrinkToFit"});
          if (a.error()) return fail(*a.error());
          m::Alignment al;
          al.horizontal = horizontal(a.get(0));
          al.vertical = vertical(a.get(1));
          al.wrap_text = a.get(2) && parse_bool(*a.get(2));
          al.shrink_to_fit = a.get(3) && parse_bool(*a.get(3));
          auto kept = kept_attributes(ev->body, {"horizontal", "vertical", "wrapText", "shrinkToFit"});
          if (!kept) return fail(std::move(kept.error()));
          al.kept = std::move(*kept);
          std::optional<m::Alignment> v;
          // A default alignment is stored as none. Both readings get the same value, whatever
          // applyAlignment says.
          if (!al.is_default()) v = al;
          xf->alignment = v;
          xf_explicit->alignment = v;
        }
      }
    } else if (ev->kind == XmlEventKind::EndTag) {
      // End tags see the depth after closing, so colors, opened at depth 2, closes at 1 and
      // indexedColors, opened at 3, closes at 2.
      if (name == "colors" && in_colors && depth == 1) {
        in_colors = false;
        in_indexed = false;
      } else if (name == "indexedColors" && in_indexed && depth == 2) {
        in_indexed = false;
      } else if (name == "numFmts" && depth == 1) {
        in_num_fmts = false;
      }
      // What the records keep as written, child by child.
      if (auto bytes = edge_child.leave(depth, *ev, r.text()); bytes && edge && edge_child.name == "color" &&
                                                              color_as_written) {
        edge->color_markup = std::string(*bytes);
      }
      if (auto bytes = child.leave(depth, *ev, r.text())) {
        const std::string_view c = child.name;
        if (font) {
          // Children already held in font fields are not copied, except a colour whose element
          // says more than the field. family, charset and scheme are gathered apart from the
          // remaining children, each group in the order read.
          if (c == "color" && color_as_written) font->color_markup = std::string(*bytes);
          else if (named(c, {"family", "charset", "scheme"})) font->kept_with_name += *bytes;
          else if (!named(c, {"b", "i", "u", "strike", "sz", "name", "color"})) font->kept += *bytes;
        } else if (fill) {
          // Markup that is not empty here means the fill already had a child, so a second one,
          // even another patternFill, ends the plain case.
          if (c != "patternFill" || !fill->markup.empty()) plain_fill = false;
          fill->markup += *bytes;
        } else if (border) {
          if (!named(c, {"left", "start", "right", "end", "top", "bottom"})) border->kept += *bytes;
        } else if (xf && c != "alignment") {
          xf->kept += *bytes;
        }
      }

      if (list == List::Fonts && name == "font" && font) {
        if (ss.fonts.size() >= kMaxStyleEntries) return fail(too_many().error());
        ss.fonts.push_back(std::move(*font));
        font.reset();
        child = ChildSpan{};
      } else if (list == List::Fills && name == "fill" && fill) {
        if (ss.fills.size() >= kMaxStyleEntries) return fail(too_many().error());
        // For a plain fill the colour is enough and the markup goes. A solid pattern with fgColor
        // "FFFF0000" keeps just "#ff0000"; with an automatic colour the markup stays.
        if (plain_fill && fill->solid && !fill->solid->is_auto()) fill->markup.clear();
        ss.fills.push_back(std::move(*fill));
        fill.reset();
        child = ChildSpan{};
      } else if (list == List::Borders && border) {
        if (edge_open && name == edge_name) {
          if (edge) {
            // The order must match the numbers given to edge_slot: left, right, top, bottom.
            std::optional<m::BorderEdge>* slots[4] = {&border->left, &border->right, &border->top, &border->bottom};
            *slots[edge_slot] = std::move(*edge);
          }
          edge.reset();
          edge_open = false;
          edge_child = ChildSpan{};
        } else if (name == "border") {
          if (ss.borders.size() >= kMaxStyleEntries) return fail(too_many().error());
          ss.borders.push_back(std::move(*border));
          border.reset();
          edge_open = false;
          child = edge_child = ChildSpan{};
        }
      } else if (list == List::CellXfs && name == "xf" && xf) {
        if (ss.cell_xfs.size() >= kMaxStyleEntries) return fail(too_many().error());
        // These parts do not depend on the reading, and copying them keeps them from making the
        // two tables unequal. It has to wait for the end tag because kept grows as the child
        // elements close.
        xf_explicit->kept_attributes = xf->kept_attributes;
        xf_explicit->kept = xf->kept;
        xf_explicit->unapplied_font = xf->unapplied_font;
        xf_explicit->unapplied_fill = xf->unapplied_fill;
        xf_explicit->unapplied_border = xf->unapplied_border;
        xf_explicit->unapplied_num_fmt_id = xf->unapplied_num_fmt_id;
        ss.cell_xfs.push_back(std::move(*xf));
        // Pushed together with the lenient record, so an index names the same xf in both tables.
        explicit_xfs.push_back(std::move(*xf_explicit));
        xf.reset();
        xf_explicit.reset();
        child = ChildSpan{};
      }
    }
  }
  ss.theme = palette;
  // The strict stylesheet is a full copy with only cell_xfs replaced, so the theme must already be
  // set when it is made. If both readings agree for the whole table, style_source stays empty.
  if (explicit_xfs != ss.cell_xfs) {
    m::Stylesheet strict = ss;
    strict.cell_xfs = std::move(explicit_xfs);
    out.style_source = std::move(strict);
  }
  return out;
}

}  // namespace vantreo::read
