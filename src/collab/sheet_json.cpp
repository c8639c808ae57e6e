#include "collab/sheet_json.hpp"

#include <array>

#include "collab/json_record.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"

namespace vantreo::collab {

using json::Error;
using json::Reader;
using model::ChartAnchor;

namespace {

constexpr std::array<std::string_view, 7> kRefKinds = {"seriesName", "categories", "values",   "bubbleSize",
                                                       "title",      "dataLabels", "other"};
constexpr std::array<std::string_view, 3> kAnchorKinds = {"twoCell", "oneCell", "absolute"};

void anchor_cell(std::string& out, const model::AnchorCell& c) {
  out.append("{\"col\":");
  json::write_u64(out, c.col);
  out.append(",\"colOff\":");
  json::write_i64(out, c.col_off);
  out.append(",\"row\":");
  json::write_u64(out, c.row);
  out.append(",\"rowOff\":");
  json::write_i64(out, c.row_off);
  out.push_back('}');
}

void extent(std::string& out, const model::AnchorExtent& e) {
  out.append("{\"cx\":");
  json::write_i64(out, e.cx);
  out.append(",\"cy\":");
  json::write_i64(out, e.cy);
  out.push_back('}');
}

void cell_ref(std::string& out, const model::CellRef& c) {
  out.append("{\"row\":");
  json::write_u64(out, c.row);
  out.append(",\"col\":");
  json::write_u64(out, c.col);
  if (c.abs_row) out.append(",\"abs_row\":true");
  if (c.abs_col) out.append(",\"abs_col\":true");
  out.push_back('}');
}

void opt_text(std::string& out, const std::optional<std::string>& s) {
  if (s) json::write_string(out, *s);
  else out.append("null");
}

}  // namespace

void serialize_chart_frames(std::string& out, const std::vector<model::ChartFrame>& frames) {
  out.push_back('[');
  bool first = true;
  for (const auto& f : frames) {
    if (!first) out.push_back(',');
    first = false;
    out.append("{\"part\":");
    json::write_string(out, f.part);
    out.append(",\"drawing\":");
    json::write_string(out, f.drawing);
    out.append(",\"anchorIndex\":");
    json::write_u64(out, f.anchor_index);
    out.append(",\"anchor\":");
    if (const auto* a = f.anchor.two_cell()) {
      out.append("{\"kind\":\"twoCell\",\"from\":");
      anchor_cell(out, a->from);
      out.append(",\"to\":");
      anchor_cell(out, a->to);
      out.append(",\"edit_as\":");
      json::write_string(out, kAnchorKinds[static_cast<std::size_t>(a->edit_as)]);
    } else if (const auto* o = f.anchor.one_cell()) {
      out.append("{\"kind\":\"oneCell\",\"from\":");
      anchor_cell(out, o->from);
      out.append(",\"extent\":");
      extent(out, o->extent);
    } else {
      const auto* b = f.anchor.absolute();
      out.append("{\"kind\":\"absolute\",\"pos\":{\"x\":");
      json::write_i64(out, b->pos.x);
      out.append(",\"y\":");
      json::write_i64(out, b->pos.y);
      out.append("},\"extent\":");
      extent(out, b->extent);
    }
    out.append("},\"refs\":[");
    bool rfirst = true;
    for (const auto& r : f.refs) {
      if (!rfirst) out.push_back(',');
      rfirst = false;
      out.append("{\"kind\":");
      json::write_string(out, kRefKinds[static_cast<std::size_t>(r.kind)]);
      out.append(",\"formula\":");
      json::write_string(out, r.formula);
      out.push_back('}');
    }
    out.append("]}");
  }
  out.push_back(']');
}

void serialize_hyperlinks(std::string& out, const std::vector<model::Hyperlink>& links) {
  out.push_back('[');
  bool first = true;
  for (const auto& h : links) {
    if (!first) out.push_back(',');
    first = false;
    out.append("{\"range\":{\"start\":");
    cell_ref(out, h.range.start);
    out.append(",\"end\":");
    cell_ref(out, h.range.end);
    out.append("},\"external_target\":");
    opt_text(out, h.external_target);
    out.append(",\"location\":");
    opt_text(out, h.location);
    out.append(",\"tooltip\":");
    opt_text(out, h.tooltip);
    out.append(",\"display\":");
    opt_text(out, h.display);
    out.push_back('}');
  }
  out.push_back(']');
}

// ---- Readers ----------------------------------------------------------------

namespace {

template <class T>
using R = json::Result<T>;

R<std::string> limited_string(Reader& r, std::string_view too_long) {
  auto s = r.read_str(json::kExpectString);
  if (!s) return std::unexpected(s.error());
  if (s->size() > kMaxSheetTextField) return std::unexpected(r.located(Error::custom(std::string(too_long))));
  return std::string(*s);
}

R<model::AnchorCell> read_anchor_cell(Reader& r) {
  static constexpr std::array<std::string_view, 4> names = {"col", "colOff", "row", "rowOff"};
  model::AnchorCell c;
  auto rec = read_record<4>(r, "struct AnchorCell", names, {true, true, true, true}, [&](std::size_t i) -> R<void> {
    if (i == 0 || i == 2) {
      auto v = r.read_u32();
      if (!v) return std::unexpected(v.error());
      (i == 0 ? c.col : c.row) = *v;
    } else {
      auto v = r.read_int(INT64_MIN, INT64_MAX, json::kExpectI64);
      if (!v) return std::unexpected(v.error());
      (i == 1 ? c.col_off : c.row_off) = *v;
    }
    return {};
  });
  if (!rec) return std::unexpected(rec.error());
  return c;
}

R<std::pair<std::int64_t, std::int64_t>> read_pair(Reader& r, std::string_view record, std::string_view a,
                                                   std::string_view b) {
  std::array<std::string_view, 2> names = {a, b};
  std::pair<std::int64_t, std::int64_t> out{};
  auto rec = read_record<2>(r, record, names, {true, true}, [&](std::size_t i) -> R<void> {
    auto v = r.read_int(INT64_MIN, INT64_MAX, json::kExpectI64);
    if (!v) return std::unexpected(v.error());
    (i == 0 ? out.first : out.second) = *v;
    return {};
  });
  if (!rec) return std::unexpected(rec.error());
  return out;
}

R<std::size_t> read_name(Reader& r, std::span<const std::string_view> names, std::string_view expected,
                         std::string_view unknown) {
  auto s = r.read_str(expected);
  if (!s) return std::unexpected(s.error());
  for (std::size_t i = 0; i < names.size(); ++i)
    if (*s == names[i]) return i;
  return std::unexpected(r.located(Error::custom(std::string(unknown))));
}

R<ChartAnchor> read_anchor(Reader& r) {
  static constexpr std::array<std::string_view, 6> names = {"kind", "from", "to", "edit_as", "pos", "extent"};
  std::optional<std::size_t> kind, edit_as;
  std::optional<model::AnchorCell> from, to;
  std::optional<model::AnchorPos> pos;
  std::optional<model::AnchorExtent> ext;
  auto rec = read_record<6>(r, "a chart anchor", names, {false, false, false, false, false, false},
                            [&](std::size_t i) -> R<void> {
                              switch (i) {
                                case 0: {
                                  auto k = read_name(r, kAnchorKinds, "a chart anchor kind", "unknown chart anchor kind");
                                  if (!k) return std::unexpected(k.error());
                                  kind = *k;
                                  return {};
                                }
                                case 1:
                                case 2: {
                                  auto c = read_anchor_cell(r);
                                  if (!c) return std::unexpected(c.error());
                                  (i == 1 ? from : to) = *c;
                                  return {};
                                }
                                case 3: {
                                  auto k = read_name(r, kAnchorKinds, "a chart anchor edit mode",
                                                     "unknown chart anchor edit mode");
                                  if (!k) return std::unexpected(k.error());
                                  edit_as = *k;
                                  return {};
                                }
                                case 4: {
                                  auto p = read_pair(r, "struct AnchorPos", "x", "y");
                                  if (!p) return std::unexpected(p.error());
                                  pos = model::AnchorPos{p->first, p->second};
                                  return {};
                                }
                                default: {
                                  auto p = read_pair(r, "struct AnchorExtent", "cx", "cy");
                                  if (!p) return std::unexpected(p.error());
                                  ext = model::AnchorExtent{p->first, p->second};
                                  return {};
                                }
                              }
                            });
  if (!rec) return std::unexpected(rec.error());
  auto missing = [&](std::string_view f) { return std::unexpected(r.located(Error::missing_field(f))); };
  if (!kind) return missing("kind");
  switch (*kind) {
    case 0:
      if (!from) return missing("from");
      if (!to) return missing("to");
      if (!edit_as) return missing("edit_as");
      return ChartAnchor(model::TwoCellAnchor{*from, *to, static_cast<model::AnchorEditAs>(*edit_as)});
    case 1:
      if (!from) return missing("from");
      if (!ext) return missing("extent");
      return ChartAnchor(model::OneCellAnchor{*from, *ext});
    default:
      if (!pos) return missing("pos");
      if (!ext) return missing("extent");
      return ChartAnchor(model::AbsoluteAnchor{*pos, *ext});
  }
}

R<std::vector<model::ChartRef>> read_refs(Reader& r) {
  std::vector<model::ChartRef> refs;
  if (auto b = r.begin_array("an array of chart references"); !b) return std::unexpected(b.error());
  while (true) {
    auto e = r.next_element();
    if (!e) return std::unexpected(e.error());
    if (!*e) break;
    if (refs.size() == kMaxChartRefs)
      return std::unexpected(r.located(Error::custom("sheet chart exceeds its size limit")));
    static constexpr std::array<std::string_view, 2> names = {"kind", "formula"};
    model::ChartRef ref;
    auto rec = read_record<2>(r, "a chart reference", names, {true, true}, [&](std::size_t i) -> R<void> {
      if (i == 0) {
        auto k = read_name(r, kRefKinds, "a chart reference kind", "unknown chart reference kind");
        if (!k) return std::unexpected(k.error());
        ref.kind = static_cast<model::ChartRefKind>(*k);
        return {};
      }
      auto s = limited_string(r, "sheet chart reference exceeds its length limit");
      if (!s) return std::unexpected(s.error());
      ref.formula = std::move(*s);
      return {};
    });
    if (!rec) return std::unexpected(rec.error());
    refs.push_back(std::move(ref));
  }
  return refs;
}

R<model::ChartFrame> read_frame(Reader& r) {
  // Object keys only: the frame's end checks run in a fixed order.
  if (auto b = r.begin_object("a sheet chart"); !b) return std::unexpected(b.error());
  model::ChartFrame f;
  std::array<bool, 5> seen{};
  static constexpr std::array<std::string_view, 5> names = {"part", "drawing", "anchorIndex", "anchor", "refs"};
  while (true) {
    auto k = r.next_key();
    if (!k) return std::unexpected(k.error());
    if (!*k) break;
    std::string_view key = **k;
    std::size_t i = 0;
    while (i < names.size() && names[i] != key) ++i;
    if (i == names.size()) {
      if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
      continue;
    }
    if (seen[i]) return std::unexpected(r.located(Error::duplicate_field(names[i])));
    seen[i] = true;
    switch (i) {
      case 0:
      case 1: {
        auto s = limited_string(r, "sheet chart exceeds its size limit");
        if (!s) return std::unexpected(s.error());
        (i == 0 ? f.part : f.drawing) = std::move(*s);
        break;
      }
      case 2: {
        auto v = r.read_uint(UINT64_MAX, json::kExpectU64);
        if (!v) return std::unexpected(v.error());
        f.anchor_index = *v;
        break;
      }
      case 3: {
        auto a = read_anchor(r);
        if (!a) return std::unexpected(a.error());
        f.anchor = std::move(*a);
        break;
      }
      default: {
        auto refs = read_refs(r);
        if (!refs) return std::unexpected(refs.error());
        f.refs = std::move(*refs);
        break;
      }
    }
  }
  if (!seen[0]) return std::unexpected(r.located(Error::missing_field("part")));
  if (!seen[1]) return std::unexpected(r.located(Error::missing_field("drawing")));
  if (f.part.empty() || f.drawing.empty())
    return std::unexpected(r.located(Error::custom("sheet chart does not name its part and drawing")));
  for (std::size_t i = 2; i < 5; ++i)
    if (!seen[i]) return std::unexpected(r.located(Error::missing_field(names[i])));
  return f;
}

R<model::CellRef> read_cell_ref(Reader& r) {
  static constexpr std::array<std::string_view, 4> names = {"row", "col", "abs_row", "abs_col"};
  model::CellRef c;
  auto parsed = r.begin_record("struct CellRef");
  if (!parsed) return std::unexpected(parsed.error());
  std::array<bool, 4> seen{};
  auto field = [&](std::size_t i) -> R<void> {
    seen[i] = true;
    if (i < 2) {
      auto v = r.read_u32();
      if (!v) return std::unexpected(v.error());
      (i == 0 ? c.row : c.col) = *v;
    } else {
      auto b = r.read_bool();
      if (!b) return std::unexpected(b.error());
      (i == 2 ? c.abs_row : c.abs_col) = *b;
    }
    return {};
  };
  if (*parsed == Reader::Container::Array) {
    std::size_t n = 0;
    while (true) {
      auto e = r.next_element();
      if (!e) return std::unexpected(e.error());
      if (!*e) break;
      if (n == 4) {
        if (auto end = r.end_array(4, json::struct_len_expectation("CellRef", 4)); !end)
          return std::unexpected(end.error());
        break;
      }
      if (auto v = field(n); !v) return std::unexpected(v.error());
      ++n;
    }
    if (n < 2) return std::unexpected(r.located(Error::invalid_length(n, json::struct_len_expectation("CellRef", 4))));
    return c;
  }
  while (true) {
    auto k = r.next_key();
    if (!k) return std::unexpected(k.error());
    if (!*k) break;
    std::string_view key = **k;
    std::size_t i = 0;
    while (i < names.size() && names[i] != key) ++i;
    if (i == names.size()) {
      if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
      continue;
    }
    if (seen[i]) return std::unexpected(r.located(Error::duplicate_field(names[i])));
    if (auto v = field(i); !v) return std::unexpected(v.error());
  }
  if (!seen[0]) return std::unexpected(r.located(Error::missing_field("row")));
  if (!seen[1]) return std::unexpected(r.located(Error::missing_field("col")));
  return c;
}

R<model::Hyperlink> read_hyperlink(Reader& r) {
  static constexpr std::array<std::string_view, 5> names = {"range", "external_target", "location", "tooltip",
                                                            "display"};
  model::Hyperlink h;
  auto rec = read_record<5>(r, "a sheet hyperlink", names, {true, false, false, false, false},
                            [&](std::size_t i) -> R<void> {
                              if (i == 0) {
                                static constexpr std::array<std::string_view, 2> rn = {"start", "end"};
                                return read_record<2>(r, "struct CellRange", rn, {true, true},
                                                      [&](std::size_t j) -> R<void> {
                                                        auto c = read_cell_ref(r);
                                                        if (!c) return std::unexpected(c.error());
                                                        (j == 0 ? h.range.start : h.range.end) = *c;
                                                        return {};
                                                      });
                              }
                              auto n = r.take_null();
                              if (!n) return std::unexpected(n.error());
                              if (*n) return {};
                              auto s = limited_string(r, "sheet hyperlink field exceeds its length limit");
                              if (!s) return std::unexpected(s.error());
                              std::optional<std::string>* slot[4] = {&h.external_target, &h.location, &h.tooltip,
                                                                     &h.display};
                              *slot[i - 1] = std::move(*s);
                              return {};
                            });
  if (!rec) return std::unexpected(rec.error());
  const auto& s = h.range.start;
  const auto& e = h.range.end;
  if (e.col > model::kLastColumn || e.row > model::kLastRow || s.row > e.row || s.col > e.col)
    return std::unexpected(r.located(Error::custom("sheet hyperlink range is out of bounds")));
  auto non_empty = [](const std::optional<std::string>& t) { return t && !t->empty(); };
  if (!non_empty(h.external_target) && !non_empty(h.location))
    return std::unexpected(r.located(Error::custom("sheet hyperlink has no destination")));
  return h;
}

template <class T, class F>
R<std::vector<T>> read_list(Reader& r, std::string_view expected, std::size_t max, std::string_view too_many,
                            F&& element) {
  std::vector<T> out;
  if (auto b = r.begin_array(expected); !b) return std::unexpected(b.error());
  while (true) {
    auto e = r.next_element();
    if (!e) return std::unexpected(e.error());
    if (!*e) break;
    if (out.size() == max) return std::unexpected(r.located(Error::custom(std::string(too_many))));
    auto v = element(r);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return out;
}

}  // namespace

std::expected<std::vector<model::ChartFrame>, std::string> decode_chart_list(std::string_view text) {
  if (text.size() > kMaxChartTextBytes) return std::unexpected("sheet chart state exceeds its size limit");
  Reader r(text);
  auto v = read_list<model::ChartFrame>(r, "an array of sheet charts", model::kMaxChartFramesPerSheet,
                                        "sheet has too many charts", read_frame);
  if (!v) return std::unexpected("sheet charts are invalid: " + v.error().display());
  return std::move(*v);
}

std::expected<std::vector<model::Hyperlink>, std::string> decode_hyperlink_list(std::string_view text) {
  if (text.size() > kMaxHyperlinkTextBytes) return std::unexpected("sheet hyperlink state exceeds its size limit");
  Reader r(text);
  auto v = read_list<model::Hyperlink>(r, "an array of sheet hyperlinks", kMaxHyperlinks,
                                       "sheet has too many hyperlinks", read_hyperlink);
  if (!v) return std::unexpected("sheet hyperlinks are invalid: " + v.error().display());
  return std::move(*v);
}

}  // namespace vantreo::collab
