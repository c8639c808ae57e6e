/*
 * Writes chart frames and hyperlinks as JSON arrays into a string the caller passes, and reads
 * such arrays back under size and count limits. A decode function checks the text's length, then
 * read_list walks the outer array and hands each element to read_frame or read_hyperlink, which
 * use the smaller readers for anchors, references and cells. They share one Reader, so each must
 * consume its own value and nothing more. The first error ends the decode, and the decode function
 * wraps it as a document error.
 */
#include "collab/sheet_json.hpp"

#include <array>

#include "collab/json_record.hpp"
#include "json/members.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"

namespace vantreo::collab {

using json::Error;
using json::Reader;
using model::ChartAnchor;

namespace {

using Sink = json::TextSink;
using ObjectOut = json::ObjectOut<Sink>;
using ArrayOut = json::ArrayOut<Sink>;

// The order must match model::ChartRefKind: the writer indexes this table by the enum value, and
// read_refs casts the position found back to the enum. A name moved here would silently change the
// meaning of text already stored.
constexpr std::array<std::string_view, 7> kRefKinds = {"seriesName", "categories", "values",   "bubbleSize",
                                                       "title",      "dataLabels", "other"};
// Serves both the anchor's kind and its edit mode. The order must therefore match
// model::AnchorEditAs as well as the case numbers in read_anchor, and the names must equal the
// tags that anchor() writes as literals.
constexpr std::array<std::string_view, 3> kAnchorKinds = {"twoCell", "oneCell", "absolute"};

// Column and row are unsigned while the offsets are signed, and read_anchor_cell reads them with
// the same ranges. Since the text is hashed, a changed key name or key order changes the
// fingerprint even when the values stay equal.
void anchor_cell(Sink& s, const model::AnchorCell& c) {
  ObjectOut o(s);
  o.u64("col", c.col);
  o.i64("colOff", c.col_off);
  o.u64("row", c.row);
  o.i64("rowOff", c.row_off);
  o.end();
}

void extent(Sink& s, const model::AnchorExtent& e) {
  ObjectOut o(s);
  o.i64("cx", e.cx);
  o.i64("cy", e.cy);
  o.end();
}

// Tries the two-cell form, then the one-cell form, and takes the rest as absolute without testing
// the pointer. A further anchor kind would need its own branch ahead of the last one.
void anchor(Sink& s, const model::ChartAnchor& anchor) {
  ObjectOut o(s);
  if (const auto* a = anchor.two_cell()) {
    o.tag("twoCell");
    anchor_cell(o.key("from"), a->from);
    anchor_cell(o.key("to"), a->to);
    o.str("edit_as", kAnchorKinds[static_cast<std::size_t>(a->edit_as)]);
  } else if (const auto* one = anchor.one_cell()) {
    o.tag("oneCell");
    anchor_cell(o.key("from"), one->from);
    extent(o.key("extent"), one->extent);
  } else {
    const auto* b = anchor.absolute();
    o.tag("absolute");
    ObjectOut pos(o.key("pos"));
    pos.i64("x", b->pos.x);
    pos.i64("y", b->pos.y);
    // The inner object has to be closed before the outer one gets its next key, because both write
    // to the same sink.
    pos.end();
    extent(o.key("extent"), b->extent);
  }
  o.end();
}

// The absolute flags are written only when true, so a reference with neither holds just "row" and
// "col". read_cell_ref has to treat both flags as optional for that reason.
void cell_ref(Sink& s, const model::CellRef& c) {
  ObjectOut o(s);
  o.u64("row", c.row);
  o.u64("col", c.col);
  if (c.abs_row) o.boolean("abs_row", true);
  if (c.abs_col) o.boolean("abs_col", true);
  o.end();
}

}  // namespace

// An empty vector still gives an empty array, which decode_chart_list reads back as an empty list.
// Writers nest on one sink, so each reference is ended before the next begins, and the reference
// array before its frame.
void serialize_chart_frames(std::string& out, const std::vector<model::ChartFrame>& frames) {
  Sink s(out);
  ArrayOut list(s);
  for (const auto& f : frames) {
    ObjectOut o(list.next());
    o.str("part", f.part);
    o.str("drawing", f.drawing);
    o.u64("anchorIndex", f.anchor_index);
    anchor(o.key("anchor"), f.anchor);
    ArrayOut refs(o.key("refs"));
    for (const auto& r : f.refs) {
      ObjectOut ref(refs.next());
      ref.str("kind", kRefKinds[static_cast<std::size_t>(r.kind)]);
      ref.str("formula", r.formula);
      ref.end();
    }
    refs.end();
    o.end();
  }
  list.end();
}

// The range is written as a nested object of two cells. No check is made here: a link without a
// destination, or with its range reversed, is written as it stands and refused later by
// read_hyperlink.
void serialize_hyperlinks(std::string& out, const std::vector<model::Hyperlink>& links) {
  Sink s(out);
  ArrayOut list(s);
  for (const auto& h : links) {
    ObjectOut o(list.next());
    ObjectOut range(o.key("range"));
    cell_ref(range.key("start"), h.range.start);
    cell_ref(range.key("end"), h.range.end);
    range.end();
    o.opt_str("external_target", h.external_target);
    o.opt_str("location", h.location);
    o.opt_str("tooltip", h.tooltip);
    o.opt_str("display", h.display);
    o.end();
  }
  list.end();
}

// ---- Readers ----------------------------------------------------------------

namespace {

template <class T>
using R = json::Result<T>;

// The limit counts bytes, not characters, and a string of exactly kMaxSheetTextField bytes passes.
// The caller supplies the error text, so one helper serves charts, references and hyperlinks.
R<std::string> limited_string(Reader& r, std::string_view too_long) {
  auto s = r.read_str(json::kExpectString);
  if (!s) return std::unexpected(s.error());
  if (s->size() > kMaxSheetTextField) return std::unexpected(r.located(Error::custom(std::string(too_long))));
  return std::string(*s);
}

// The callback receives a field's position in names: 0 and 2 are the cell indexes, 1 and 3 the
// offsets. All four are required, so a cell never comes back partly filled.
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

// Reads two required signed 64-bit fields under the names given, for both positions and extents.
// No sign or range rule is applied beyond the integer type, so a negative extent is accepted.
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

// Returns the position in names, which callers switch on or cast to an enum; "oneCell" in
// kAnchorKinds gives 1. The match is exact, including case, and the error carries the caller's
// fixed text rather than the name that was read.
R<std::size_t> read_name(Reader& r, std::span<const std::string_view> names, std::string_view expected,
                         std::string_view unknown) {
  auto s = r.read_str(expected);
  if (!s) return std::unexpected(s.error());
  for (std::size_t i = 0; i < names.size(); ++i)
    if (*s == names[i]) return i;
  return std::unexpected(r.located(Error::custom(std::string(unknown))));
}

// The kind may come after the fields that depend on it, so every field is optional while reading,
// and the ones the kind needs are checked once the record is complete. Fields of another kind must
// still parse but are then dropped: a "oneCell" anchor with a valid "to" is accepted, one with a
// malformed "to" is not.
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
  // The cases follow the positions in kAnchorKinds, so the default stands for "absolute", the
  // highest position read_name can return. Within a case, the order of the tests decides which
  // missing field is reported.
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

// Returns the references in the order of the text. A partly read list is discarded on error, since
// the vector is local and returned only at the closing bracket.
R<std::vector<model::ChartRef>> read_refs(Reader& r) {
  std::vector<model::ChartRef> refs;
  if (auto b = r.begin_array("an array of chart references"); !b) return std::unexpected(b.error());
  while (true) {
    auto e = r.next_element();
    if (!e) return std::unexpected(e.error());
    if (!*e) break;
    // Tested once another element is known to follow but before it is parsed: 16384 references
    // pass, and the 16385th is refused unread.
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
      // Position 1 is the formula. It is held to a length but not parsed, and an empty one is
      // accepted.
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

// Unknown keys are skipped, so text with extra members still reads. The required fields are
// checked by hand after the last member.
R<model::ChartFrame> read_frame(Reader& r) {
  // Object keys only: the frame's end checks run in a fixed order.
  if (auto b = r.begin_object("a sheet chart"); !b) return std::unexpected(b.error());
  model::ChartFrame f;
  static constexpr std::array<std::string_view, 5> names = {"part", "drawing", "anchorIndex", "anchor", "refs"};
  auto members = json::read_members(r, names, json::UnknownKeys::Skip, [&](std::size_t i) -> R<void> {
    switch (i) {
      case 0:
      case 1: {
        auto s = limited_string(r, "sheet chart exceeds its size limit");
        if (!s) return std::unexpected(s.error());
        (i == 0 ? f.part : f.drawing) = std::move(*s);
        return {};
      }
      case 2: {
        auto v = r.read_uint(UINT64_MAX, json::kExpectU64);
        if (!v) return std::unexpected(v.error());
        f.anchor_index = *v;
        return {};
      }
      case 3: {
        auto a = read_anchor(r);
        if (!a) return std::unexpected(a.error());
        f.anchor = std::move(*a);
        return {};
      }
      default: {
        auto refs = read_refs(r);
        if (!refs) return std::unexpected(refs.error());
        f.refs = std::move(*refs);
        return {};
      }
    }
  });
  if (!members) return std::unexpected(members.error());
  const auto& seen = *members;
  if (!seen[0]) return std::unexpected(r.located(Error::missing_field("part")));
  if (!seen[1]) return std::unexpected(r.located(Error::missing_field("drawing")));
  // The naming check sits between the tests for missing fields, and that order decides the error:
  // a frame with an empty "part" and no "refs" reports the missing name, not the missing field.
  if (f.part.empty() || f.drawing.empty())
    return std::unexpected(r.located(Error::custom("sheet chart does not name its part and drawing")));
  for (std::size_t i = 2; i < 5; ++i)
    if (!seen[i]) return std::unexpected(r.located(Error::missing_field(names[i])));
  return f;
}

// Accepts an object or an array in the order of names. The array may stop after the first two
// values: [2, 1] gives row 2 and column 1 and leaves the flags at their defaults.
R<model::CellRef> read_cell_ref(Reader& r) {
  static constexpr std::array<std::string_view, 4> names = {"row", "col", "abs_row", "abs_col"};
  model::CellRef c;
  auto parsed = r.begin_record("struct CellRef");
  if (!parsed) return std::unexpected(parsed.error());
  // Both forms share this, so a position in the array and a key in the object lead to the same
  // member.
  auto field = [&](std::size_t i) -> R<void> {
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
      // Four values are already read and another follows. end_array gets the expected length and
      // supplies the error.
      if (n == 4) {
        if (auto end = r.end_array(4, json::struct_len_expectation("CellRef", 4)); !end)
          return std::unexpected(end.error());
        break;
      }
      if (auto v = field(n); !v) return std::unexpected(v.error());
      ++n;
    }
    // n counts the values read; below 2, the row or the column is missing, and neither has a
    // default.
    if (n < 2) return std::unexpected(r.located(Error::invalid_length(n, json::struct_len_expectation("CellRef", 4))));
    return c;
  }
  auto seen = json::read_members(r, names, json::UnknownKeys::Skip, field);
  if (!seen) return std::unexpected(seen.error());
  if (auto ok = json::check_required(r, names, {true, true, false, false}, *seen); !ok)
    return std::unexpected(ok.error());
  return c;
}

// Reads the fields first and checks how they relate afterwards, because keys may come in any
// order.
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
                              // Null must be tried before the string read. It leaves the field
                              // unset, just as a missing key does.
                              auto n = r.take_null();
                              if (!n) return std::unexpected(n.error());
                              if (*n) return {};
                              auto s = limited_string(r, "sheet hyperlink field exceeds its length limit");
                              if (!s) return std::unexpected(s.error());
                              // The slots follow names without its first entry, the range, hence i
                              // - 1: "external_target" is position 1 and uses slot 0. Reordering
                              // one array without the other would swap fields silently.
                              std::optional<std::string>* slot[4] = {&h.external_target, &h.location, &h.tooltip,
                                                                     &h.display};
                              *slot[i - 1] = std::move(*s);
                              return {};
                            });
  if (!rec) return std::unexpected(rec.error());
  const auto& s = h.range.start;
  const auto& e = h.range.end;
  // Only the end is compared with the sheet's last row and column; the start is covered because it
  // may not lie past the end. A range from row 5 to row 3 is refused, while a single cell, with
  // start equal to end, passes.
  if (e.col > model::kLastColumn || e.row > model::kLastRow || s.row > e.row || s.col > e.col)
    return std::unexpected(r.located(Error::custom("sheet hyperlink range is out of bounds")));
  // An empty string counts as no destination. Either an external target or a location is enough.
  auto non_empty = [](const std::optional<std::string>& t) { return t && !t->empty(); };
  if (!non_empty(h.external_target) && !non_empty(h.location))
    return std::unexpected(r.located(Error::custom("sheet hyperlink has no destination")));
  return h;
}

template <class T, class F>
R<std::vector<T>> read_list(Reader& r, std::string_view expected, std::size_t max, std::string_view too_many,
                            F&& element) {
  // Elements are appended in text order, and the limit is tested before an element is parsed, so
  // exactly max elements pass. finish then requires the text to end, which makes this usable for
  // the outermost array only; a nested list such as "refs" needs its own loop.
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

// The byte limit is tested before a Reader exists, so oversized text is never parsed. The text
// must hold an array: "[]" gives no charts, while an empty text is an error.
Expected<std::vector<model::ChartFrame>> decode_chart_list(std::string_view text) {
  if (text.size() > kMaxChartTextBytes) return document_error("sheet chart state exceeds its size limit");
  Reader r(text);
  auto v = read_list<model::ChartFrame>(r, "an array of sheet charts", model::kMaxChartFramesPerSheet,
                                        "sheet has too many charts", read_frame);
  if (!v) return document_error("sheet charts are invalid: " + v.error().display());
  return std::move(*v);
}

// Works as decode_chart_list does, with its own limits: the text may be twice as long and hold up
// to 65536 links. One bad link fails the whole list; none is skipped.
Expected<std::vector<model::Hyperlink>> decode_hyperlink_list(std::string_view text) {
  if (text.size() > kMaxHyperlinkTextBytes) return document_error("sheet hyperlink state exceeds its size limit");
  Reader r(text);
  auto v = read_list<model::Hyperlink>(r, "an array of sheet hyperlinks", kMaxHyperlinks,
                                       "sheet has too many hyperlinks", read_hyperlink);
  if (!v) return document_error("sheet hyperlinks are invalid: " + v.error().display());
  return std::move(*v);
}

}  // namespace vantreo::collab
