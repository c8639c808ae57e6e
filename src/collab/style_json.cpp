/*
 * Writes colors, fonts, fills, borders, alignments, number formats and whole stylesheets as JSON,
 * and reads cell formats back. Writers nest by sharing the output string: an outer writer emits a
 * key, and the inner function opens its own Sink on that string and writes the value. This works
 * only while a Sink keeps no text back. On the way in, parse_cell_format owns the Reader and each
 * deserialize function consumes one value from it, passing the first error up unchanged.
 */
#include "collab/style_json.hpp"

#include <array>
#include <string_view>

#include "collab/json_record.hpp"
#include "json/write.hpp"

namespace vantreo::collab {

using json::Error;
using json::Reader;
using model::Color;

namespace {

using Sink = json::TextSink;
using ObjectOut = json::ObjectOut<Sink>;
using ArrayOut = json::ArrayOut<Sink>;

// deserialize_color switches on these positions, with "Auto" at 3. serialize_color writes the same
// names as literals, so the two must change together.
constexpr std::array<std::string_view, 4> kColorNames = {"Rgb", "Theme", "Indexed", "Auto"};
// Position 0 means no fill and 1 a solid one; deserialize_fill tests for 0 directly.
constexpr std::array<std::string_view, 2> kFillNames = {"None", "Solid"};
// The position is the value of model::BorderStyle in both directions. Reordering the enum without
// this table would change what stored text means, with no error.
constexpr std::array<std::string_view, 7> kBorderStyleNames = {"Thin", "Medium", "Thick", "Dashed",
                                                               "Dotted", "Double", "Hair"};
// The order must match model::HorizontalAlignment. It differs from the vertical table: "Center" is
// 2 here and 1 there, so the two cannot be exchanged.
constexpr std::array<std::string_view, 8> kHorizontalNames = {"General", "Left",    "Center",           "Right",
                                                              "Fill",    "Justify", "CenterContinuous", "Distributed"};
constexpr std::array<std::string_view, 5> kVerticalNames = {"Top", "Center", "Bottom", "Justify", "Distributed"};

// Writes `v` through `write` or null when absent.
template <class T, class F>
void nullable(Sink& s, const std::optional<T>& v, F&& write) {
  // write receives just the value, so the caller's lambda has to capture the sink or string it
  // writes to.
  if (v) write(*v);
  else s.null();
}

// The value indexes the table without a bounds check, so an enum that gains a member needs a new
// name here first. Value 2 in kBorderStyleNames gives "Thick".
template <class E, std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, E e) {
  return names[static_cast<std::size_t>(e)];
}

// next() prepares the place for an element, so write must emit exactly one JSON value per call. An
// empty list gives an empty array.
template <class List, class F>
void list(Sink& s, const List& v, F&& write) {
  ArrayOut a(s);
  for (const auto& e : v) {
    a.next();
    write(e);
  }
  a.end();
}

}  // namespace

void serialize_color(std::string& out, const Color& c) {
  Sink s(out);
  // Auto has no payload and is written as a bare string. It must return before the ObjectOut below
  // is created, since the other kinds are objects with a single key.
  if (c.kind == Color::Kind::Auto) {
    s.str("Auto");
    return;
  }
  ObjectOut o(s);
  switch (c.kind) {
    case Color::Kind::Rgb: o.str("Rgb", c.rgb); break;
    case Color::Kind::Theme: {
      o.key("Theme");
      // Opened right after the key, this object becomes the value of "Theme". Index 4 with tint
      // 0.5 gives {"Theme":{"idx":4,"tint":0.5}}. It has to end before the outer object does.
      ObjectOut t(s);
      t.u64("idx", c.idx);
      t.f64("tint", c.tint);
      t.end();
      break;
    }
    case Color::Kind::Indexed: o.u64("Indexed", c.idx); break;
    case Color::Kind::Auto: break;
  }
  o.end();
}

namespace {

// Needs the string as well as a sink: null goes through the sink, while serialize_color opens its
// own on the string.
void opt_color(std::string& out, const std::optional<Color>& c) {
  Sink s(out);
  nullable(s, c, [&](const Color& v) { serialize_color(out, v); });
}

// Only an absent value becomes null; zero is a real value and is written as 0.
void opt_u32(Sink& s, std::optional<std::uint32_t> v) {
  nullable(s, v, [&](std::uint32_t n) { s.u64(n); });
}

}  // namespace

// The size and color keys are written even when unset, with null as their value. deserialize_font
// accepts null or a missing key for both but requires the four flags.
void serialize_font(std::string& out, const model::Font& f) {
  Sink s(out);
  ObjectOut o(s);
  o.opt_str("name", f.name);
  o.key("size_pt");
  // A size that is not finite therefore reads back as no size at all.
  nullable(s, f.size_pt, [&](double v) { s.f64(v); });  // non-finite writes null
  o.boolean("bold", f.bold);
  o.boolean("italic", f.italic);
  o.boolean("underline", f.underline);
  o.boolean("strike", f.strike);
  o.key("color");
  opt_color(out, f.color);
  o.end();
}

// An unset color means no fill and gives the bare string "None". Otherwise the color is nested
// under one key, so a solid fill with an automatic color gives {"Solid":"Auto"}.
void serialize_fill(std::string& out, const model::Fill& f) {
  Sink s(out);
  if (!f.solid) {
    s.str("None");
    return;
  }
  ObjectOut o(s);
  o.key("Solid");
  serialize_color(out, *f.solid);
  o.end();
}

// The style is required when the edge is read back, while the color may be null.
void serialize_border_edge(std::string& out, const model::BorderEdge& e) {
  Sink s(out);
  ObjectOut o(s);
  o.str("style", name_of(kBorderStyleNames, e.style));
  o.key("color");
  opt_color(out, e.color);
  o.end();
}

void serialize_border(std::string& out, const model::Border& b) {
  // Pointers into the border run parallel to names, so one loop serves the four sides without
  // copying an edge. Both arrays must keep the same order.
  const std::optional<model::BorderEdge>* edges[4] = {&b.left, &b.right, &b.top, &b.bottom};
  static constexpr std::string_view names[4] = {"left", "right", "top", "bottom"};
  Sink s(out);
  ObjectOut o(s);
  for (int i = 0; i < 4; ++i) {
    o.key(names[i]);
    // A side without an edge is written as null, so the four keys are present in every border.
    nullable(s, *edges[i], [&](const model::BorderEdge& e) { serialize_border_edge(out, e); });
  }
  o.end();
}

// An unset alignment is written as null, which stays distinct from the explicit "General".
void serialize_alignment(std::string& out, const model::Alignment& a) {
  Sink s(out);
  ObjectOut o(s);
  o.key("h");
  nullable(s, a.horizontal, [&](model::HorizontalAlignment h) { s.str(name_of(kHorizontalNames, h)); });
  o.key("v");
  nullable(s, a.vertical, [&](model::VerticalAlignment v) { s.str(name_of(kVerticalNames, v)); });
  o.boolean("wrap_text", a.wrap_text);
  o.boolean("shrink_to_fit", a.shrink_to_fit);
  o.end();
}

// A format carries either an id or a pattern, never both, and the tag tells which. Builtin 14
// gives the tag "builtin" and an id of 14; a custom format gives its pattern and no id.
void serialize_number_format(std::string& out, const model::NumberFormat& n) {
  Sink s(out);
  ObjectOut o(s);
  if (n.is_builtin()) {
    o.tag("builtin");
    o.u64("id", n.id);
  } else {
    o.tag("custom");
    o.str("pattern", n.pattern);
  }
  o.end();
}

// The numbers are written as they stand, without being looked up in the stylesheet's lists. Absent
// ones become null, so the keys are the same for every record.
void serialize_cell_xf(std::string& out, const model::CellXf& x) {
  Sink s(out);
  ObjectOut o(s);
  opt_u32(o.key("font"), x.font);
  opt_u32(o.key("fill"), x.fill);
  opt_u32(o.key("border"), x.border);
  opt_u32(o.key("num_fmt_id"), x.num_fmt_id);
  o.key("alignment");
  nullable(s, x.alignment, [&](const model::Alignment& a) { serialize_alignment(out, a); });
  o.end();
}

// The lists keep their order, so an entry's position in the text equals its position in the
// stylesheet. Nothing is sorted or merged, and two stylesheets with the same entries in another
// order give different texts.
void serialize_stylesheet(std::string& out, const model::Stylesheet& st) {
  Sink s(out);
  ObjectOut o(s);
  o.key("fonts");
  list(s, st.fonts, [&](const model::Font& f) { serialize_font(out, f); });
  o.key("fills");
  list(s, st.fills, [&](const model::Fill& f) { serialize_fill(out, f); });
  o.key("borders");
  list(s, st.borders, [&](const model::Border& b) { serialize_border(out, b); });
  o.key("cell_xfs");
  list(s, st.cell_xfs, [&](const model::CellXf& x) { serialize_cell_xf(out, x); });
  o.key("num_fmts");
  list(s, st.num_fmts, [&](const model::NumFmt& n) {
    // Each number format is a two-element array, the id and then its code, not an object with
    // keys.
    ArrayOut pair(s);
    pair.next().u64(n.id);
    pair.next().str(n.code);
    pair.end();
  });
  o.key("theme");
  {
    ObjectOut theme(s);
    theme.key("colors");
    list(s, st.theme.colors, [&](const std::string& c) { s.str(c); });
    // The theme object has to end here, before the outer object can take another key.
    theme.end();
  }
  // The key is left out when the list is empty. Writing an empty array instead would change the
  // text of every stylesheet without indexed colors.
  if (!st.indexed_colors.empty()) {
    o.key("indexed_colors");
    list(s, st.indexed_colors, [&](const std::string& c) { s.str(c); });
  }
  o.end();
}

// The five parts are always written, and parse_cell_format requires all of them, so a key added or
// renamed here must change there too.
void serialize_cell_format(std::string& out, const model::CellFormat& f) {
  Sink s(out);
  ObjectOut o(s);
  o.key("font");
  serialize_font(out, f.font);
  o.key("fill");
  serialize_fill(out, f.fill);
  o.key("border");
  serialize_border(out, f.border);
  o.key("numberFormat");
  serialize_number_format(out, f.number_format);
  o.key("alignment");
  serialize_alignment(out, f.alignment);
  o.end();
}

// ---- Readers ----------------------------------------------------------------

namespace {

// Tries null first and returns a successful result holding no color, which callers must keep apart
// from an error. Any other value has to be a valid color.
json::Result<std::optional<Color>> opt_color_in(Reader& r) {
  auto n = r.take_null();
  if (!n) return std::unexpected(n.error());
  if (*n) return std::optional<Color>{};
  auto c = deserialize_color(r);
  if (!c) return std::unexpected(c.error());
  return std::optional<Color>(std::move(*c));
}

}  // namespace

json::Result<Color> deserialize_color(Reader& r) {
  auto v = r.begin_variant(kColorNames, "enum Color");
  if (!v) return std::unexpected(v.error());
  // A name written as a bare string is enough only for "Auto"; a bare "Rgb" is refused because its
  // payload is missing.
  if (!v->object) {
    if (v->index == 3) return Color::automatic();
    return std::unexpected(r.located(Error::invalid_type("unit variant", "newtype variant")));
  }
  Color c;
  switch (v->index) {
    case 0: {
      auto s = r.read_string();
      if (!s) return std::unexpected(s.error());
      c = Color::from_rgb(std::move(*s));
      break;
    }
    case 1: {
      static constexpr std::array<std::string_view, 2> names = {"idx", "tint"};
      std::uint8_t idx = 0;
      double tint = 0;
      auto rec = read_record<2>(r, "struct variant Color::Theme", names, {true, true}, [&](std::size_t i) -> json::Result<void> {
        if (i == 0) {
          // The reader enforces the range, so the cast below loses nothing: 256 is refused instead
          // of wrapping to 0.
          auto u = r.read_uint(255, json::kExpectU8);
          if (!u) return std::unexpected(u.error());
          idx = static_cast<std::uint8_t>(*u);
        } else {
          auto f = r.read_f64();
          if (!f) return std::unexpected(f.error());
          tint = *f;
        }
        return {};
      });
      if (!rec) return std::unexpected(rec.error());
      c = Color::theme(idx, tint);
      break;
    }
    case 2: {
      auto u = r.read_uint(255, json::kExpectU8);
      if (!u) return std::unexpected(u.error());
      c = Color::indexed(static_cast<std::uint8_t>(*u));
      break;
    }
    // "Auto" may also be written as an object. Its payload must be null and has to be consumed
    // before the variant is closed.
    default: {
      auto n = r.read_null();
      if (!n) return std::unexpected(n.error());
      break;
    }
  }
  // Closes the object that held the variant, so it must run after the payload is read. The bare
  // string form returned earlier and has nothing to close.
  if (auto e = r.end_variant(); !e) return std::unexpected(e.error());
  return c;
}

// The switch works on positions in names, and the list of flags beside it says which fields are
// required, in the same order.
json::Result<model::Font> deserialize_font(Reader& r) {
  static constexpr std::array<std::string_view, 7> names = {"name",      "size_pt", "bold", "italic",
                                                             "underline", "strike",  "color"};
  model::Font f;
  auto rec = read_record<7>(r, "struct Font", names, {false, false, true, true, true, true, false},
                            [&](std::size_t i) -> json::Result<void> {
                              switch (i) {
                                case 0: {
                                  auto s = r.read_opt_string();
                                  if (!s) return std::unexpected(s.error());
                                  f.name = std::move(*s);
                                  return {};
                                }
                                case 1: {
                                  auto n = r.take_null();
                                  if (!n) return std::unexpected(n.error());
                                  // A null size leaves size_pt unset, the same result as a missing
                                  // key.
                                  if (*n) return {};
                                  auto d = r.read_f64();
                                  if (!d) return std::unexpected(d.error());
                                  f.size_pt = *d;
                                  return {};
                                }
                                case 6: {
                                  auto c = opt_color_in(r);
                                  if (!c) return std::unexpected(c.error());
                                  f.color = std::move(*c);
                                  return {};
                                }
                                // Positions 2 to 5 are the four flags. A field added to names
                                // needs its own case, or it would land here and be stored as
                                // strike.
                                default: {
                                  auto b = r.read_bool();
                                  if (!b) return std::unexpected(b.error());
                                  (i == 2 ? f.bold : i == 3 ? f.italic : i == 4 ? f.underline : f.strike) = *b;
                                  return {};
                                }
                              }
                            });
  if (!rec) return std::unexpected(rec.error());
  return f;
}

// Accepts "None" as a bare string or as an object holding null. "Solid" must be an object, because
// its color is the payload.
json::Result<model::Fill> deserialize_fill(Reader& r) {
  auto v = r.begin_variant(kFillNames, "enum Fill");
  if (!v) return std::unexpected(v.error());
  if (!v->object) {
    if (v->index == 0) return model::Fill::none();
    return std::unexpected(r.located(Error::invalid_type("unit variant", "newtype variant")));
  }
  model::Fill f;
  if (v->index == 0) {
    if (auto n = r.read_null(); !n) return std::unexpected(n.error());
  } else {
    auto c = deserialize_color(r);
    if (!c) return std::unexpected(c.error());
    f = model::Fill::solid_color(std::move(*c));
  }
  if (auto e = r.end_variant(); !e) return std::unexpected(e.error());
  return f;
}

// The position found is cast straight to the enum, so "Dashed" gives 3.
json::Result<model::BorderStyle> deserialize_border_style(Reader& r) {
  auto v = r.read_variant(kBorderStyleNames, "enum BorderStyle");
  if (!v) return std::unexpected(v.error());
  return static_cast<model::BorderStyle>(*v);
}

// The color may be missing or null, and both leave it unset. An edge without a style is refused.
json::Result<model::BorderEdge> deserialize_border_edge(Reader& r) {
  static constexpr std::array<std::string_view, 2> names = {"style", "color"};
  model::BorderEdge e;
  auto rec = read_record<2>(r, "struct BorderEdge", names, {true, false}, [&](std::size_t i) -> json::Result<void> {
    if (i == 0) {
      auto s = deserialize_border_style(r);
      if (!s) return std::unexpected(s.error());
      e.style = *s;
    } else {
      auto c = opt_color_in(r);
      if (!c) return std::unexpected(c.error());
      e.color = std::move(*c);
    }
    return {};
  });
  if (!rec) return std::unexpected(rec.error());
  return e;
}

json::Result<model::Border> deserialize_border(Reader& r) {
  static constexpr std::array<std::string_view, 4> names = {"left", "right", "top", "bottom"};
  model::Border b;
  // In the order of names, so position i selects both the key and the edge it fills.
  std::optional<model::BorderEdge>* edges[4] = {&b.left, &b.right, &b.top, &b.bottom};
  auto rec = read_record<4>(r, "struct Border", names, {false, false, false, false},
                            [&](std::size_t i) -> json::Result<void> {
                              auto n = r.take_null();
                              if (!n) return std::unexpected(n.error());
                              // Null and a missing key both leave the side without an edge.
                              if (*n) return {};
                              auto e = deserialize_border_edge(r);
                              if (!e) return std::unexpected(e.error());
                              *edges[i] = std::move(*e);
                              return {};
                            });
  if (!rec) return std::unexpected(rec.error());
  return b;
}

json::Result<model::Alignment> deserialize_alignment(Reader& r) {
  static constexpr std::array<std::string_view, 4> names = {"h", "v", "wrap_text", "shrink_to_fit"};
  model::Alignment a;
  auto rec = read_record<4>(r, "struct Alignment", names, {false, false, true, true},
                            [&](std::size_t i) -> json::Result<void> {
                              // Positions 0 and 1 are the nullable alignments, 2 and 3 the
                              // required flags. Each alignment is read against its own table.
                              if (i < 2) {
                                auto n = r.take_null();
                                if (!n) return std::unexpected(n.error());
                                if (*n) return {};
                                if (i == 0) {
                                  auto v = r.read_variant(kHorizontalNames, "enum HorizontalAlignment");
                                  if (!v) return std::unexpected(v.error());
                                  a.horizontal = static_cast<model::HorizontalAlignment>(*v);
                                } else {
                                  auto v = r.read_variant(kVerticalNames, "enum VerticalAlignment");
                                  if (!v) return std::unexpected(v.error());
                                  a.vertical = static_cast<model::VerticalAlignment>(*v);
                                }
                                return {};
                              }
                              auto b = r.read_bool();
                              if (!b) return std::unexpected(b.error());
                              (i == 2 ? a.wrap_text : a.shrink_to_fit) = *b;
                              return {};
                            });
  if (!rec) return std::unexpected(rec.error());
  return a;
}

namespace {

// Position 0 selects the id payload and 1 the pattern payload, in both the array and the object
// form.
constexpr std::array<std::string_view, 2> kNumberFormatKinds = {"builtin", "custom"};

// Returns the position in kNumberFormatKinds. The error for an unknown name carries the name and
// the list of accepted ones.
json::Result<std::size_t> read_number_format_kind(Reader& r) {
  auto s = r.read_str("a number format kind");
  if (!s) return std::unexpected(s.error());
  for (std::size_t i = 0; i < kNumberFormatKinds.size(); ++i)
    if (*s == kNumberFormatKinds[i]) return i;
  return std::unexpected(r.located(Error::unknown_variant(*s, kNumberFormatKinds)));
}

// Reads only the payload, once the kind is known. The id is limited to 65535 by the reader, so it
// fits the 16-bit cast; the pattern is taken as any string.
json::Result<model::NumberFormat> number_format_payload(Reader& r, std::size_t kind) {
  if (kind == 0) {
    auto id = r.read_uint(65535, json::kExpectU16);
    if (!id) return std::unexpected(id.error());
    return model::NumberFormat::builtin(static_cast<std::uint16_t>(*id));
  }
  auto p = r.read_string();
  if (!p) return std::unexpected(p.error());
  return model::NumberFormat::custom(std::move(*p));
}

}  // namespace

// Accepts the array [kind, payload] or an object with keys in any order. In an object the payload
// may come before the kind that decides its type, so its place is marked, its value skipped, and
// it is read once the keys are done. For {"id":14,"kind":"builtin"} the id is marked, the kind
// found to be 0, and 14 then read from the mark.
json::Result<model::NumberFormat> deserialize_number_format(Reader& r) {
  auto c = r.begin_record("internally tagged enum NumberFormat");
  if (!c) return std::unexpected(c.error());
  if (*c == Reader::Container::Array) {
    auto e = r.next_element();
    if (!e) return std::unexpected(e.error());
    if (!*e) return std::unexpected(r.located(Error::invalid_length(0, "tuple of 2 elements")));
    auto kind = read_number_format_kind(r);
    if (!kind) return std::unexpected(kind.error());
    e = r.next_element();
    if (!e) return std::unexpected(e.error());
    if (!*e) return std::unexpected(r.located(Error::invalid_length(1, "tuple of 2 elements")));
    auto f = number_format_payload(r, *kind);
    if (!f) return std::unexpected(f.error());
    // Requires the array to close after two elements, so a third one is an error.
    if (auto end = r.end_array(2, "tuple of 2 elements"); !end) return std::unexpected(end.error());
    return f;
  }
  std::optional<std::size_t> kind;
  std::optional<Reader::Mark> id_mark, pattern_mark;
  while (true) {
    auto k = r.next_key();
    if (!k) return std::unexpected(k.error());
    if (!*k) break;
    std::string_view name = **k;
    if (name == "kind") {
      if (kind) return std::unexpected(r.located(Error::duplicate_field("kind")));
      auto v = read_number_format_kind(r);
      if (!v) return std::unexpected(v.error());
      kind = *v;
      // The kind's value is already consumed; going on to skip_value would skip past it.
      continue;
    }
    std::optional<Reader::Mark>* slot = name == "id" ? &id_mark : name == "pattern" ? &pattern_mark : nullptr;
    if (slot) {
      // A repeated "id" or "pattern" is refused, while unknown keys may repeat because they are
      // only skipped.
      if (*slot) return std::unexpected(r.located(Error::duplicate_field(name == "id" ? "id" : "pattern")));
      *slot = r.mark();
    }
    // Runs for marked values as well. The mark has to be taken before this call, while the reader
    // still stands at the value.
    if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
  }
  if (!kind) return std::unexpected(r.located(Error::missing_field("kind")));
  // Only the payload of the chosen kind counts. A custom format that also has an "id" is accepted,
  // and that id is never checked as a number.
  const auto& mark = *kind == 0 ? id_mark : pattern_mark;
  if (!mark) return std::unexpected(r.located(Error::missing_field(*kind == 0 ? "id" : "pattern")));
  // The payload is read through this second Reader, because r has already passed the end of the
  // object.
  Reader payload = r.replay(*mark);
  auto f = number_format_payload(payload, *kind);
  if (!f) return std::unexpected(f.error());
  return f;
}

// Fills a local format and returns it only after every check, so a caller never gets a partly read
// one. All five parts are required; defaults are not filled in for a missing part.
json::Result<model::CellFormat> parse_cell_format(std::string_view text) {
  static constexpr std::array<std::string_view, 5> names = {"font", "fill", "border", "numberFormat", "alignment"};
  Reader r(text);
  model::CellFormat f;
  auto rec = read_record<5>(r, "struct CellFormat", names, {true, true, true, true, true},
                            [&](std::size_t i) -> json::Result<void> {
                              switch (i) {
                                case 0: {
                                  auto v = deserialize_font(r);
                                  if (!v) return std::unexpected(v.error());
                                  f.font = std::move(*v);
                                  return {};
                                }
                                case 1: {
                                  auto v = deserialize_fill(r);
                                  if (!v) return std::unexpected(v.error());
                                  f.fill = std::move(*v);
                                  return {};
                                }
                                case 2: {
                                  auto v = deserialize_border(r);
                                  if (!v) return std::unexpected(v.error());
                                  f.border = std::move(*v);
                                  return {};
                                }
                                case 3: {
                                  auto v = deserialize_number_format(r);
                                  if (!v) return std::unexpected(v.error());
                                  f.number_format = std::move(*v);
                                  return {};
                                }
                                default: {
                                  auto v = deserialize_alignment(r);
                                  if (!v) return std::unexpected(v.error());
                                  f.alignment = std::move(*v);
                                  return {};
                                }
                              }
                            });
  if (!rec) return std::unexpected(rec.error());
  // Without this, a valid format followed by more text would be accepted.
  if (auto e = r.finish(); !e) return std::unexpected(e.error());
  return f;
}

}  // namespace vantreo::collab
