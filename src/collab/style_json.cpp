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

constexpr std::array<std::string_view, 4> kColorNames = {"Rgb", "Theme", "Indexed", "Auto"};
constexpr std::array<std::string_view, 2> kFillNames = {"None", "Solid"};
constexpr std::array<std::string_view, 7> kBorderStyleNames = {"Thin", "Medium", "Thick", "Dashed",
                                                               "Dotted", "Double", "Hair"};
constexpr std::array<std::string_view, 8> kHorizontalNames = {"General", "Left",    "Center",           "Right",
                                                              "Fill",    "Justify", "CenterContinuous", "Distributed"};
constexpr std::array<std::string_view, 5> kVerticalNames = {"Top", "Center", "Bottom", "Justify", "Distributed"};

void key(std::string& out, bool& first, std::string_view k) {
  if (!first) out.push_back(',');
  first = false;
  json::write_string(out, k);
  out.push_back(':');
}

void opt_color(std::string& out, const std::optional<Color>& c) {
  if (c) serialize_color(out, *c);
  else out.append("null");
}

void opt_u32(std::string& out, std::optional<std::uint32_t> v) {
  if (v) json::write_u64(out, *v);
  else out.append("null");
}

}  // namespace

void serialize_color(std::string& out, const Color& c) {
  switch (c.kind) {
    case Color::Kind::Rgb:
      out.append("{\"Rgb\":");
      json::write_string(out, c.rgb);
      out.push_back('}');
      return;
    case Color::Kind::Theme:
      out.append("{\"Theme\":{\"idx\":");
      json::write_u64(out, c.idx);
      out.append(",\"tint\":");
      json::write_f64(out, c.tint);
      out.append("}}");
      return;
    case Color::Kind::Indexed:
      out.append("{\"Indexed\":");
      json::write_u64(out, c.idx);
      out.push_back('}');
      return;
    case Color::Kind::Auto: out.append("\"Auto\""); return;
  }
}

void serialize_font(std::string& out, const model::Font& f) {
  out.append("{\"name\":");
  if (f.name) json::write_string(out, *f.name);
  else out.append("null");
  out.append(",\"size_pt\":");
  if (f.size_pt) json::write_f64(out, *f.size_pt);  // non-finite writes null
  else out.append("null");
  out.append(f.bold ? ",\"bold\":true" : ",\"bold\":false");
  out.append(f.italic ? ",\"italic\":true" : ",\"italic\":false");
  out.append(f.underline ? ",\"underline\":true" : ",\"underline\":false");
  out.append(f.strike ? ",\"strike\":true" : ",\"strike\":false");
  out.append(",\"color\":");
  opt_color(out, f.color);
  out.push_back('}');
}

void serialize_fill(std::string& out, const model::Fill& f) {
  if (!f.solid) {
    out.append("\"None\"");
    return;
  }
  out.append("{\"Solid\":");
  serialize_color(out, *f.solid);
  out.push_back('}');
}

void serialize_border_edge(std::string& out, const model::BorderEdge& e) {
  out.append("{\"style\":");
  json::write_string(out, kBorderStyleNames[static_cast<std::size_t>(e.style)]);
  out.append(",\"color\":");
  opt_color(out, e.color);
  out.push_back('}');
}

void serialize_border(std::string& out, const model::Border& b) {
  const std::optional<model::BorderEdge>* edges[4] = {&b.left, &b.right, &b.top, &b.bottom};
  static constexpr std::string_view names[4] = {"left", "right", "top", "bottom"};
  out.push_back('{');
  bool first = true;
  for (int i = 0; i < 4; ++i) {
    key(out, first, names[i]);
    if (*edges[i]) serialize_border_edge(out, **edges[i]);
    else out.append("null");
  }
  out.push_back('}');
}

void serialize_alignment(std::string& out, const model::Alignment& a) {
  out.append("{\"h\":");
  if (a.horizontal) json::write_string(out, kHorizontalNames[static_cast<std::size_t>(*a.horizontal)]);
  else out.append("null");
  out.append(",\"v\":");
  if (a.vertical) json::write_string(out, kVerticalNames[static_cast<std::size_t>(*a.vertical)]);
  else out.append("null");
  out.append(a.wrap_text ? ",\"wrap_text\":true" : ",\"wrap_text\":false");
  out.append(a.shrink_to_fit ? ",\"shrink_to_fit\":true}" : ",\"shrink_to_fit\":false}");
}

void serialize_number_format(std::string& out, const model::NumberFormat& n) {
  if (n.is_builtin()) {
    out.append("{\"kind\":\"builtin\",\"id\":");
    json::write_u64(out, n.id);
  } else {
    out.append("{\"kind\":\"custom\",\"pattern\":");
    json::write_string(out, n.pattern);
  }
  out.push_back('}');
}

void serialize_cell_xf(std::string& out, const model::CellXf& x) {
  out.append("{\"font\":");
  opt_u32(out, x.font);
  out.append(",\"fill\":");
  opt_u32(out, x.fill);
  out.append(",\"border\":");
  opt_u32(out, x.border);
  out.append(",\"num_fmt_id\":");
  if (x.num_fmt_id) json::write_u64(out, *x.num_fmt_id);
  else out.append("null");
  out.append(",\"alignment\":");
  if (x.alignment) serialize_alignment(out, *x.alignment);
  else out.append("null");
  out.push_back('}');
}

void serialize_stylesheet(std::string& out, const model::Stylesheet& s) {
  auto list = [&](const auto& v, auto&& f) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      f(e);
    }
    out.push_back(']');
  };
  out.append("{\"fonts\":");
  list(s.fonts, [&](const model::Font& f) { serialize_font(out, f); });
  out.append(",\"fills\":");
  list(s.fills, [&](const model::Fill& f) { serialize_fill(out, f); });
  out.append(",\"borders\":");
  list(s.borders, [&](const model::Border& b) { serialize_border(out, b); });
  out.append(",\"cell_xfs\":");
  list(s.cell_xfs, [&](const model::CellXf& x) { serialize_cell_xf(out, x); });
  out.append(",\"num_fmts\":");
  list(s.num_fmts, [&](const model::NumFmt& n) {
    out.push_back('[');
    json::write_u64(out, n.id);
    out.push_back(',');
    json::write_string(out, n.code);
    out.push_back(']');
  });
  out.append(",\"theme\":{\"colors\":");
  list(s.theme.colors, [&](const std::string& c) { json::write_string(out, c); });
  out.push_back('}');
  if (!s.indexed_colors.empty()) {
    out.append(",\"indexed_colors\":");
    list(s.indexed_colors, [&](const std::string& c) { json::write_string(out, c); });
  }
  out.push_back('}');
}

void serialize_cell_format(std::string& out, const model::CellFormat& f) {
  out.append("{\"font\":");
  serialize_font(out, f.font);
  out.append(",\"fill\":");
  serialize_fill(out, f.fill);
  out.append(",\"border\":");
  serialize_border(out, f.border);
  out.append(",\"numberFormat\":");
  serialize_number_format(out, f.number_format);
  out.append(",\"alignment\":");
  serialize_alignment(out, f.alignment);
  out.push_back('}');
}

// ---- Readers ----------------------------------------------------------------

namespace {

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
    default: {
      auto n = r.read_null();
      if (!n) return std::unexpected(n.error());
      break;
    }
  }
  if (auto e = r.end_variant(); !e) return std::unexpected(e.error());
  return c;
}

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

json::Result<model::BorderStyle> deserialize_border_style(Reader& r) {
  auto v = r.read_variant(kBorderStyleNames, "enum BorderStyle");
  if (!v) return std::unexpected(v.error());
  return static_cast<model::BorderStyle>(*v);
}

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
  std::optional<model::BorderEdge>* edges[4] = {&b.left, &b.right, &b.top, &b.bottom};
  auto rec = read_record<4>(r, "struct Border", names, {false, false, false, false},
                            [&](std::size_t i) -> json::Result<void> {
                              auto n = r.take_null();
                              if (!n) return std::unexpected(n.error());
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

constexpr std::array<std::string_view, 2> kNumberFormatKinds = {"builtin", "custom"};

json::Result<std::size_t> read_number_format_kind(Reader& r) {
  auto s = r.read_str("a number format kind");
  if (!s) return std::unexpected(s.error());
  for (std::size_t i = 0; i < kNumberFormatKinds.size(); ++i)
    if (*s == kNumberFormatKinds[i]) return i;
  return std::unexpected(r.located(Error::unknown_variant(*s, kNumberFormatKinds)));
}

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
      continue;
    }
    std::optional<Reader::Mark>* slot = name == "id" ? &id_mark : name == "pattern" ? &pattern_mark : nullptr;
    if (slot) {
      if (*slot) return std::unexpected(r.located(Error::duplicate_field(name == "id" ? "id" : "pattern")));
      *slot = r.mark();
    }
    if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
  }
  if (!kind) return std::unexpected(r.located(Error::missing_field("kind")));
  const auto& mark = *kind == 0 ? id_mark : pattern_mark;
  if (!mark) return std::unexpected(r.located(Error::missing_field(*kind == 0 ? "id" : "pattern")));
  Reader payload = r.replay(*mark);
  auto f = number_format_payload(payload, *kind);
  if (!f) return std::unexpected(f.error());
  return f;
}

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
  if (auto e = r.finish(); !e) return std::unexpected(e.error());
  return f;
}

}  // namespace vantreo::collab
