#include "chart/drawing.hpp"

#include <charconv>
#include <map>
#include <fmt/format.h>

#include "base/unicode.hpp"
#include "chart/inventory.hpp"
#include "chart/refs.hpp"
#include "chart/xml_read.hpp"
#include "opc/inventory.hpp"

namespace vantreo::chart {

using opc::SpreadsheetError;
using opc::SpreadsheetErrorKind;
using opc::XmlElement;

namespace {

SpreadsheetError bad(std::string_view field) {
  return SpreadsheetError::malformed(fmt::format("invalid chart anchor {}", field));
}

// Optional sign per `allow_minus`, then ASCII digits; the whole text.
template <class T>
std::optional<T> parse_signed_text(std::string_view s, bool allow_minus) {
  s = base::trim_white_space(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse the magnitude with the sign in front so that INT64_MIN fits.
  std::string text = neg ? "-" + std::string(s) : std::string(s);
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

opc::SpreadsheetResult<std::uint32_t> child_u32(const XmlElement& m, std::string_view name, std::uint64_t limit) {
  const XmlElement* c = first_child(m, name);
  if (!c) return opc::fail(bad(name));
  auto v = parse_signed_text<std::uint32_t>(text_of(*c), false);
  if (!v || *v >= limit) return opc::fail(bad(name));
  return *v;
}

opc::SpreadsheetResult<std::int64_t> child_i64(const XmlElement& m, std::string_view name) {
  const XmlElement* c = first_child(m, name);
  if (!c) return std::int64_t{0};
  auto v = parse_signed_text<std::int64_t>(text_of(*c), true);
  if (!v) return opc::fail(bad(name));
  return *v;
}

opc::SpreadsheetResult<std::int64_t> attr_i64(const XmlElement& e, std::string_view name) {
  auto a = e.attr(std::nullopt, name);
  if (!a) return opc::fail(bad(name));
  auto v = parse_signed_text<std::int64_t>(*a, true);
  if (!v) return opc::fail(bad(name));
  return *v;
}

opc::SpreadsheetResult<model::AnchorCell> read_anchor_cell(const XmlElement* m) {
  if (!m) return opc::fail(SpreadsheetError::malformed("chart anchor has no cell"));
  model::AnchorCell c;
  auto col = child_u32(*m, "col", 16384);
  if (!col) return opc::fail(std::move(col.error()));
  auto col_off = child_i64(*m, "colOff");
  if (!col_off) return opc::fail(std::move(col_off.error()));
  auto row = child_u32(*m, "row", 1048576);
  if (!row) return opc::fail(std::move(row.error()));
  auto row_off = child_i64(*m, "rowOff");
  if (!row_off) return opc::fail(std::move(row_off.error()));
  c.col = *col;
  c.col_off = *col_off;
  c.row = *row;
  c.row_off = *row_off;
  return c;
}

opc::SpreadsheetResult<model::AnchorExtent> read_anchor_extent(const XmlElement& anchor) {
  const XmlElement* ext = first_child(anchor, "ext");
  if (!ext) return opc::fail(SpreadsheetError::malformed("chart anchor has no extent"));
  auto cx = attr_i64(*ext, "cx");
  if (!cx) return opc::fail(std::move(cx.error()));
  auto cy = attr_i64(*ext, "cy");
  if (!cy) return opc::fail(std::move(cy.error()));
  return model::AnchorExtent{*cx, *cy};
}

AnchorChartId chart_id_at(const XmlElement& e, std::size_t depth) {
  if (local_name(e.name) == "chart" && in_ns(e, kChartNs)) {
    for (const opc::XmlAttribute& a : e.attributes) {
      if (a.ns && *a.ns == kRelNs && local_name(a.name) == "id")
        return a.value;
    }
    return NoId{};
  }
  if (depth >= kMaxXmlDepth) return NoChart{};
  for (const opc::XmlNode& n : e.children) {
    if (const XmlElement* c = n.element()) {
      AnchorChartId r = chart_id_at(*c, depth + 1);
      if (!std::holds_alternative<NoChart>(r)) return r;
    }
  }
  return NoChart{};
}

}  // namespace

std::optional<std::int64_t> parse_anchor_i64(std::string_view text) { return parse_signed_text<std::int64_t>(text, true); }

bool is_drawing_anchor_element(const XmlElement& e) noexcept {
  if (!in_ns(e, kDrawingNs)) return false;
  std::string_view l = local_name(e.name);
  return l == "twoCellAnchor" || l == "oneCellAnchor" || l == "absoluteAnchor";
}

AnchorChartId find_anchor_chart_id(const XmlElement& anchor) { return chart_id_at(anchor, 0); }

opc::SpreadsheetResult<model::ChartAnchor> read_drawing_anchor(const XmlElement& anchor) {
  const std::string_view l = local_name(anchor.name);
  if (l == "twoCellAnchor") {
    auto from = read_anchor_cell(first_child(anchor, "from"));
    if (!from) return opc::fail(std::move(from.error()));
    auto to = read_anchor_cell(first_child(anchor, "to"));
    if (!to) return opc::fail(std::move(to.error()));
    model::AnchorEditAs edit = model::AnchorEditAs::TwoCell;
    if (auto v = anchor.attr(std::nullopt, "editAs")) {
      if (*v == "oneCell") edit = model::AnchorEditAs::OneCell;
      else if (*v == "absolute") edit = model::AnchorEditAs::Absolute;
      else if (*v != "twoCell") return opc::fail(SpreadsheetError::malformed(fmt::format("invalid chart editAs value {}", *v)));
    }
    return model::ChartAnchor(model::TwoCellAnchor{*from, *to, edit});
  }
  if (l == "oneCellAnchor") {
    auto from = read_anchor_cell(first_child(anchor, "from"));
    if (!from) return opc::fail(std::move(from.error()));
    auto ext = read_anchor_extent(anchor);
    if (!ext) return opc::fail(std::move(ext.error()));
    return model::ChartAnchor(model::OneCellAnchor{*from, *ext});
  }
  const XmlElement* pos = first_child(anchor, "pos");
  if (!pos) return opc::fail(SpreadsheetError::malformed("absolute chart anchor has no position"));
  auto x = attr_i64(*pos, "x");
  if (!x) return opc::fail(std::move(x.error()));
  auto y = attr_i64(*pos, "y");
  if (!y) return opc::fail(std::move(y.error()));
  auto ext = read_anchor_extent(anchor);
  if (!ext) return opc::fail(std::move(ext.error()));
  return model::ChartAnchor(model::AbsoluteAnchor{model::AnchorPos{*x, *y}, *ext});
}

std::vector<const XmlElement*> drawing_anchor_elements(const XmlElement& root) {
  std::vector<const XmlElement*> out;
  if (local_name(root.name) != "wsDr" || !in_ns(root, kDrawingNs)) return out;
  for_each_child(root, [&](const XmlElement& c) {
    if (chart::is_drawing_anchor_element(c)) out.push_back(&c);
  });
  return out;
}

opc::SpreadsheetResult<std::vector<DrawingAnchor>> read_drawing_anchors(const XmlElement& root) {
  std::vector<DrawingAnchor> out;
  for (const XmlElement* e : drawing_anchor_elements(root)) {
    auto a = read_drawing_anchor(*e);
    if (!a) return opc::fail(std::move(a.error()));
    if (out.size() >= kMaxAnchorsPerDrawing) return opc::fail(SpreadsheetError::of(SpreadsheetErrorKind::TooManyCharts));
    out.push_back(DrawingAnchor{find_anchor_chart_id(*e), std::move(*a)});
  }
  return out;
}

std::string folder_of(std::string_view path) {
  std::size_t s = path.rfind('/');
  return s == std::string_view::npos ? std::string() : std::string(path.substr(0, s));
}

bool rel_type_is(std::string_view type, std::string_view word) noexcept {
  std::size_t s = type.rfind('/');
  return (s == std::string_view::npos ? type : type.substr(s + 1)) == word;
}

opc::SpreadsheetResult<std::vector<opc::InternalRelationship>> part_relationships(
    const opc::PartList& parts, std::string_view part) {
  auto bytes = opc::find_part(parts, opc::rels_path_for(part));
  if (!bytes) return std::vector<opc::InternalRelationship>{};
  return opc::read_internal_rels_part(*bytes);
}

namespace {

// The chart part's reference sites, or nothing when it cannot be used.
std::optional<std::vector<model::ChartRef>> chart_refs_of(std::string_view bytes, bool* needs_entry) {
  auto tree = opc::parse_part_tree_with_text(bytes);
  if (!tree) return std::nullopt;
  const XmlElement& root = tree->tree.root;
  if (local_name(root.name) != "chartSpace" || !in_ns(root, kChartNs)) return std::nullopt;
  auto sites = collect_chart_refs(root);
  if (!sites) return std::nullopt;
  if (needs_entry) *needs_entry = chart_needs_inventory_entry(root, *sites);
  std::vector<model::ChartRef> refs;
  refs.reserve(sites->size());
  for (auto& s : *sites) refs.push_back(model::ChartRef{s.kind, std::move(s.formula)});
  return refs;
}

}  // namespace

opc::SpreadsheetResult<std::vector<model::ChartFrame>> read_sheet_drawing(const opc::PartList& parts,
                                                                          std::string_view sheet_part,
                                                                          std::vector<std::string>& unread) {
  return read_sheet_drawing_recording(parts, sheet_part, unread, nullptr);
}

opc::SpreadsheetResult<std::vector<model::ChartFrame>> read_sheet_drawing_recording(
    const opc::PartList& parts, std::string_view sheet_part, std::vector<std::string>& unread,
    ChartVerdicts* verdicts) {
  std::vector<model::ChartFrame> frames;
  auto sheet_rels = part_relationships(parts, sheet_part);
  if (!sheet_rels) return opc::fail(std::move(sheet_rels.error()));
  const std::string sheet_folder = folder_of(sheet_part);
  std::vector<std::pair<std::string, std::string_view>> drawings;
  for (const auto& r : *sheet_rels) {
    if (!rel_type_is(r.type, "drawing")) continue;
    std::string path = opc::resolve_relationship_target(sheet_folder, r.target);
    bool listed = false;
    for (const auto& d : drawings) listed = listed || d.first == path;
    if (listed) continue;
    auto bytes = opc::find_part(parts, path);
    if (!bytes) continue;
    drawings.emplace_back(std::move(path), *bytes);
  }
  struct ParsedChart {
    decltype(chart_refs_of(std::string_view{}, nullptr)) refs;
    bool needs_entry = false;
  };
  std::map<std::string, ParsedChart, std::less<>> parsed;
  for (const auto& [path, bytes] : drawings) {
    auto rels = part_relationships(parts, path);
    if (!rels) return opc::fail(std::move(rels.error()));
    auto tree = opc::parse_part_tree_with_text(bytes);
    if (!tree) {
      unread.push_back(path);
      continue;
    }
    auto anchors = read_drawing_anchors(tree->tree.root);
    if (!anchors) {
      unread.push_back(path);
      continue;
    }
    const std::string folder = folder_of(path);
    for (std::size_t i = 0; i < anchors->size(); ++i) {
      const DrawingAnchor& a = (*anchors)[i];
      if (std::holds_alternative<NoChart>(a.chart_id)) continue;
      const std::string* id = std::get_if<std::string>(&a.chart_id);
      const opc::InternalRelationship* rel = nullptr;
      if (id) {
        for (const auto& r : *rels) {
          if (r.id == *id && rel_type_is(r.type, "chart")) {
            rel = &r;
            break;
          }
        }
      }
      if (!rel) {
        unread.push_back(path);
        continue;
      }
      std::string chart_path = opc::resolve_relationship_target(folder, rel->target);
      // Many anchors may name one chart part: it is parsed once.
      auto known = parsed.find(chart_path);
      if (known == parsed.end()) {
        auto chart_bytes = opc::find_part(parts, chart_path);
        ParsedChart p;
        if (chart_bytes) p.refs = chart_refs_of(*chart_bytes, &p.needs_entry);
        known = parsed.emplace(chart_path, std::move(p)).first;
      }
      if (!known->second.refs) {
        unread.push_back(std::move(chart_path));
        continue;
      }
      // Only a usable chart counts against the cap: an unusable one is listed as unread.
      if (frames.size() >= model::kMaxChartFramesPerSheet)
        return opc::fail(SpreadsheetError::of(SpreadsheetErrorKind::TooManyCharts));
      if (verdicts) (*verdicts)[chart_path] = known->second.needs_entry;
      frames.push_back(model::ChartFrame{std::move(chart_path), path, i, a.anchor, *known->second.refs});
    }
  }
  return frames;
}

}  // namespace vantreo::chart
