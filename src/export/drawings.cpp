// Drawing objects of a sheet as placeholder records, read from the source
// package under the source-inspection allowance; chart frames of the model
// that no drawing object claims; provenance records with SHA-256 digests.
#include <fmt/format.h>
#include <map>

#include "chart/drawing.hpp"
#include "export/walk_state.hpp"
#include "opc/relationships.hpp"

namespace vantreo::exports {

namespace {

constexpr std::string_view kXdrNs = "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing";
constexpr std::string_view kMcNs = "http://schemas.openxmlformats.org/markup-compatibility/2006";
constexpr std::string_view kChartNs = "http://schemas.openxmlformats.org/drawingml/2006/chart";
constexpr std::string_view kChartExNs = "http://schemas.microsoft.com/office/drawing/2014/chartex";
constexpr std::string_view kDiagramNs = "http://schemas.openxmlformats.org/drawingml/2006/diagram";
constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Drops the prefix, so "xdr:sp" gives "sp". The file chooses its prefixes, so the namespace has to
// be tested separately with in_ns where it matters.
std::string_view local_of(std::string_view qname) {
  auto colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

bool in_ns(const opc::XmlElement& e, std::string_view ns) { return e.ns && *e.ns == ns; }

bool is_drawing_anchor(const opc::XmlElement& e) {
  if (!in_ns(e, kXdrNs)) return false;
  auto l = local_of(e.name);
  return l == "twoCellAnchor" || l == "oneCellAnchor" || l == "absoluteAnchor";
}

const opc::XmlElement* child_named(const opc::XmlElement& e, std::string_view local) {
  for (const auto& c : e.children)
    if (const auto* el = c.element(); el && local_of(el->name) == local) return el;
  return nullptr;
}

// Rows and columns are zero-based: a two-cell anchor from row 1, column 1 to row 4, column 3
// becomes the range B2:D5. Any other form, such as an absolute one, has no cell to name and gives
// nullopt.
std::optional<Anchor> grid_anchor(const SharedIdentity& id, const model::ChartAnchor& a) {
  if (const auto* one = a.one_cell()) return Anchor::cell(id, cell_text(one->from.row, one->from.col));
  if (const auto* two = a.two_cell()) {
    model::CellRange r{model::cell_ref(two->from.row, two->from.col), model::cell_ref(two->to.row, two->to.col)};
    return Anchor::range(id, range_text(r));
  }
  return std::nullopt;
}

// What classify gathers from one anchor before walk_classified looks for a matching model chart.
// drawing and ordinal form the key of that lookup, while element_index becomes the path in the
// source record.
struct Classified {
  bool direct = false;
  std::uint64_t ordinal = 0;
  std::string drawing;
  std::optional<std::string> name, alt_text, title, part;
  std::optional<model::ChartAnchor> anchor;
  std::uint32_t element_index = 0;
  bool hidden = false;
  ObjectKind kind = ObjectKind::Unknown;
};

std::optional<std::string> non_empty_attr(const opc::XmlElement& e, std::string_view name) {
  auto v = opc::attr_by_local_name(e, name);
  if (!v || v->empty()) return std::nullopt;
  return std::string(*v);
}

// Finds the object element inside the anchor, names its kind, reads its name and texts and, for
// charts and pictures, follows the relationship to the part. Whatever is not found stays at its
// default, so an unusual anchor still gives a record of kind Unknown rather than an error.
Classified classify(const opc::XmlElement& anchor, const std::string& drawing, std::uint32_t element_index, bool direct,
                    std::uint64_t ordinal, const std::vector<opc::InternalRelationship>& rels,
                    const std::string& folder) {
  Classified c;
  c.direct = direct;
  c.ordinal = ordinal;
  c.drawing = drawing;
  c.element_index = element_index;
  const opc::XmlElement* obj = nullptr;
  for (const auto& ch : anchor.children) {
    const auto* el = ch.element();
    if (!el) continue;
    auto l = local_of(el->name);
    if (l == "from" || l == "to" || l == "pos" || l == "ext" || l == "clientData") continue;
    obj = el;
    break;
  }
  if (obj) {
    // The object may be wrapped in alternatives. The chosen content replaces the wrapper; when
    // there is no choice, obj stays the wrapper and the kind remains Unknown.
    if (local_of(obj->name) == "AlternateContent" && in_ns(*obj, kMcNs)) {
      if (const auto* choice = opc::alternate_content_choice(obj->children)) obj = choice;
    }
    auto l = local_of(obj->name);
    if (in_ns(*obj, kXdrNs)) {
      if (l == "sp") c.kind = ObjectKind::Shape;
      else if (l == "pic") c.kind = ObjectKind::Picture;
      else if (l == "grpSp") c.kind = ObjectKind::Group;
      else if (l == "cxnSp") c.kind = ObjectKind::Connector;
      else if (l == "contentPart") c.kind = ObjectKind::ContentPart;
      else if (l == "graphicFrame") {
        // A graphic frame is a general container, so this kind is the fallback; the uri of
        // graphicData narrows it to Chart or Diagram.
        c.kind = ObjectKind::GraphicFrame;
        if (const auto* gd = opc::find_descendant(obj->children, "graphicData")) {
          auto uri = opc::attr_by_local_name(*gd, "uri");
          if (uri && (*uri == kChartNs || *uri == kChartExNs)) c.kind = ObjectKind::Chart;
          else if (uri && *uri == kDiagramNs) c.kind = ObjectKind::Diagram;
        }
      }
    }
    const opc::XmlElement* nv = nullptr;
    for (const auto& ch : obj->children) {
      const auto* el = ch.element();
      if (el && local_of(el->name).size() >= 2 && local_of(el->name).starts_with("nv")) {
        nv = el;
        break;
      }
    }
    if (const auto* pr = nv ? child_named(*nv, "cNvPr") : nullptr) {
      c.name = non_empty_attr(*pr, "name");
      c.alt_text = non_empty_attr(*pr, "descr");
      c.title = non_empty_attr(*pr, "title");
      auto h = opc::attr_by_local_name(*pr, "hidden");
      c.hidden = h && (*h == "true" || *h == "1");
    }
    if (c.kind == ObjectKind::Chart || c.kind == ObjectKind::Picture) {
      bool chart = c.kind == ObjectKind::Chart;
      if (const auto* ref = opc::find_descendant(obj->children, chart ? "chart" : "blip")) {
        for (const auto& a : ref->attributes) {
          // A plain id does not count: the attribute must be in the relationships namespace, as in
          // r:id on a chart or r:embed on a blip.
          if (local_of(a.name) != (chart ? "id" : "embed") || !a.ns || *a.ns != kRelNs) continue;
          for (const auto& rel : rels) {
            if (rel.id == a.value) {
              c.part = opc::resolve_relationship_target(folder, rel.target);
              break;
            }
          }
          break;
        }
      }
    }
  }
  // An anchor the chart parts could not read has no grid position.
  if (auto a = chart::read_drawing_anchor(anchor)) c.anchor = std::move(*a);
  return c;
}

struct ObjectState {
  std::uint64_t count = 0;
  bool placeholder_note = false;
  bool moved_note = false;
};

// Holds references to the walk, the sheet and the scope, so it must not outlive the
// read_sheet_sources call that builds it. claimed runs parallel to sheet.charts and records which
// charts a drawing object has already accounted for.
struct SheetContext {
  ExportWalk& w;
  std::uint32_t index;
  const model::Sheet& sheet;
  const std::optional<model::CellRange>& scope;
  SharedIdentity identity;
  Anchor sheet_anchor;
  ObjectState state;
  std::map<std::pair<std::string, std::uint64_t>, std::size_t> frames;  // (drawing, anchor index) -> frame
  std::vector<bool> claimed;
};

// A nullopt result means go on, not that the object was added; a set Step ends the walk. An object
// outside the scope is dropped before it causes a note, an id or a charge. With scope B2:D5, an
// object at F1:G3 starts in column 5, past end column 3, and is dropped. Objects without a grid
// anchor cannot be compared and are kept.
Step append_object(SheetContext& cx, ExportObject obj) {
  if (obj.anchor && cx.scope && (obj.anchor->kind == Anchor::Kind::Cell || obj.anchor->kind == Anchor::Kind::Range)) {
    auto r = model::parse_range(obj.anchor->a1);
    if (r) {
      auto s = *cx.scope;
      if (r->start.row > s.end.row || r->end.row < s.start.row || r->start.col > s.end.col || r->end.col < s.start.col)
        return std::nullopt;
    }
  }
  if (!cx.state.placeholder_note) {
    cx.state.placeholder_note = true;
    if (auto s = push_info(cx.w, DiagnosticCode::ObjectPlaceholder, cx.sheet_anchor,
                           "Drawing objects on this sheet are exported as placeholders without chart data, image bytes "
                           "or shape text."))
      return s;
  }
  // The id uses the count of objects already stored, so ids on a sheet run without gaps: s2:o0,
  // s2:o1 and so on. It is set before the charge so that json_len measures the object with its id.
  obj.id = fmt::format("s{}:o{}", cx.index, cx.state.count);
  if (auto s = charge_metadata(cx.w, json_len(obj), cx.sheet_anchor)) return s;
  ++cx.state.count;
  cx.w.content.sheets.back().objects.push_back(std::move(obj));
  return std::nullopt;
}

bool maps_to_itself(const std::vector<read::IndexRun>& runs, std::uint32_t i) {
  auto m = read::map_source_index(runs, i);
  return m && *m == i;
}

// An object that matches a model chart takes its position and part from the model. Any other
// object takes them from the drawing, and gets a grid anchor only if its rows and columns have not
// moved.
Step walk_classified(SheetContext& cx, Classified c) {
  if (auto s = charge_visited(cx.w, 1, cx.sheet_anchor)) return s;
  std::optional<std::size_t> frame;
  // Only direct anchors may claim a chart. A wrapped anchor carries the ordinal of the next direct
  // one: for direct, wrapped, direct the ordinals are 0, 1, 1, and the wrapped one would otherwise
  // take the chart of the third.
  if (c.direct) {
    auto it = cx.frames.find({c.drawing, c.ordinal});
    if (it != cx.frames.end()) frame = it->second;
  }
  ExportObject obj;
  obj.kind = c.kind;
  obj.name = std::move(c.name);
  obj.alt_text = std::move(c.alt_text);
  obj.title = std::move(c.title);
  obj.hidden = c.hidden;
  obj.source = source_part_record(*cx.w.source, c.drawing, {c.element_index});
  if (frame) {
    cx.claimed[*frame] = true;
    const auto& f = cx.sheet.charts[*frame];
    obj.anchor = grid_anchor(cx.identity, f.anchor);
    obj.part = f.part;
  } else {
    obj.part = std::move(c.part);
    if (c.anchor && !c.anchor->absolute()) {
      const auto* map = position_map(*cx.w.source, cx.index);
      model::AnchorCell from = c.anchor->one_cell() ? c.anchor->one_cell()->from : c.anchor->two_cell()->from;
      model::AnchorCell to = c.anchor->one_cell() ? from : c.anchor->two_cell()->to;
      bool stays = map && maps_to_itself(map->rows, from.row) && maps_to_itself(map->rows, to.row) &&
                   maps_to_itself(map->cols, from.col) && maps_to_itself(map->cols, to.col);
      // This anchor was read from the source package, so it names the right cells only where each
      // corner row and column still maps to its own index.
      if (stays) {
        obj.anchor = grid_anchor(cx.identity, *c.anchor);
      } else if (!cx.state.moved_note) {
        cx.state.moved_note = true;
        if (auto s = push_info(cx.w, DiagnosticCode::ProvenanceUnavailable, cx.sheet_anchor,
                               "Rows or columns under some drawing objects of this sheet moved since it was read, and "
                               "a save keeps those objects where they were, so they have no grid anchor."))
          return s;
      }
    }
    if (c.kind == ObjectKind::Chart) {
      Anchor where = cx.sheet_anchor;
      if (obj.source) {
        where = Anchor{};
        where.kind = Anchor::Kind::SourcePart;
        where.part = obj.source->part;
        where.part_sha256 = obj.source->part_sha256;
        where.path = obj.source->path;
      }
      if (auto s = push_diagnostic(cx.w, DiagnosticCode::UnreadableObject, Severity::Warning, where,
                                   fmt::format("A chart in {} could not be read; it is exported as a placeholder only.",
                                               c.drawing),
                                   cx.sheet_anchor))
        return s;
    }
  }
  return append_object(cx, std::move(obj));
}

Step unreadable(SheetContext& cx, const std::string& part) {
  if (auto s = charge_visited(cx.w, 1, cx.sheet_anchor)) return s;
  return push_warning(cx.w, DiagnosticCode::UnreadableObject, cx.sheet_anchor,
                      fmt::format("The part {} could not be read; what it holds is not exported.", part));
}

// Callers return this result at once, so no further part of the sheet is read once the allowance
// is used up; unreadable instead warns and lets the next drawing be tried.
Step over_budget(SheetContext& cx, const std::string& part) {
  if (auto s = charge_visited(cx.w, 1, cx.sheet_anchor)) return s;
  return stop_for_source_inspection(cx.w, cx.sheet_anchor, part);
}

// Goes from the sheet's relationships to the drawing parts and their own relationships, and every
// tree parsed on the way draws on the same budget. The source package is dereferenced without a
// test, so it must be present whenever an origin is passed.
Step read_drawings(SheetContext& cx, const read::SheetOrigin& origin, opc::TreeBudget& budget) {
  const auto& pkg = *cx.w.source->source_package;
  const std::string& sheet_part = origin.part_path;
  std::string rels_path = opc::rels_path_for(sheet_part);
  auto rels_bytes = opc::find_part(pkg.parts, rels_path);
  if (!rels_bytes) return std::nullopt;
  auto rels_tree = opc::parse_part_tree_budgeted(budget, *rels_bytes);
  if (rels_tree.outcome == opc::BudgetedOutcome::Skipped) return over_budget(cx, rels_path);
  if (rels_tree.outcome == opc::BudgetedOutcome::Invalid) return std::nullopt;
  std::vector<std::string> drawings;
  std::string folder = folder_of(sheet_part);
  for (const auto& rel : opc::internal_relationships(rels_tree.root->children)) {
    // Only the last segment of the type is compared, so the transitional and strict forms of the
    // drawing type both match, while vmlDrawing does not.
    auto slash = rel.type.rfind('/');
    std::string_view seg = slash == std::string::npos ? std::string_view(rel.type) : std::string_view(rel.type).substr(slash + 1);
    if (seg != "drawing") continue;
    std::string path = opc::resolve_relationship_target(folder, rel.target);
    if (std::find(drawings.begin(), drawings.end(), path) == drawings.end()) drawings.push_back(std::move(path));
  }
  for (const auto& d : drawings) {
    auto bytes = opc::find_part(pkg.parts, d);
    if (!bytes) {
      if (auto s = unreadable(cx, d)) return s;
      continue;
    }
    auto tree = opc::parse_part_tree_budgeted(budget, *bytes);
    if (tree.outcome == opc::BudgetedOutcome::Skipped) return over_budget(cx, d);
    if (tree.outcome == opc::BudgetedOutcome::Invalid) {
      if (auto s = unreadable(cx, d)) return s;
      continue;
    }
    std::vector<opc::InternalRelationship> drels;
    std::string drels_path = opc::rels_path_for(d);
    if (auto drb = opc::find_part(pkg.parts, drels_path)) {
      auto dt = opc::parse_part_tree_budgeted(budget, *drb);
      if (dt.outcome == opc::BudgetedOutcome::Skipped) return over_budget(cx, drels_path);
      if (dt.outcome == opc::BudgetedOutcome::Tree) drels = opc::internal_relationships(dt.root->children);
    }
    std::string dfolder = folder_of(d);
    // element_index counts every child element, ordinal only direct anchors. For an anchor, an
    // AlternateContent and another anchor, the elements are 0, 1 and 2, and the direct anchors
    // have ordinals 0 and 1. The ordinal must agree with anchor_index of the model's charts, or
    // the lookup in frames misses.
    std::uint32_t element_index = 0;
    std::uint64_t ordinal = 0;
    for (const auto& ch : tree.root->children) {
      const auto* el = ch.element();
      if (!el) continue;
      std::uint32_t at = element_index++;
      if (is_drawing_anchor(*el)) {
        if (auto s = walk_classified(cx, classify(*el, d, at, true, ordinal, drels, dfolder))) return s;
        ++ordinal;
      } else if (local_of(el->name) == "AlternateContent" && in_ns(*el, kMcNs)) {
        const auto* inner = opc::alternate_content_choice(el->children);
        if (inner && is_drawing_anchor(*inner)) {
          if (auto s = walk_classified(cx, classify(*inner, d, at, false, ordinal, drels, dfolder))) return s;
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Gives nullopt when there is no package or no such part in it. Without a digest function the
// record is still made, with an empty digest.
std::optional<SourcePart> source_part_record(const ExportSource& source, const std::string& part,
                                             std::vector<std::uint32_t> path) {
  if (!source.source_package) return std::nullopt;
  auto bytes = opc::find_part(source.source_package->parts, part);
  if (!bytes) return std::nullopt;
  std::string digest = source.part_digest ? source.part_digest(part, *bytes) : std::string();
  return SourcePart{part, std::move(digest), std::move(path)};
}

// The last entry of content.sheets must already be the record of this sheet with its anchor set:
// the identity is read from it, and append_object adds the objects to it.
Step read_sheet_sources(ExportWalk& w, std::uint32_t index, const model::Sheet& sheet,
                        const std::optional<model::CellRange>& scope_range) {
  auto identity = w.content.sheets.back().anchor.sheet;
  SheetContext cx{w, index, sheet, scope_range, identity, Anchor::sheet_anchor(identity), {}, {}, {}};
  cx.claimed.assign(sheet.charts.size(), false);
  for (std::size_t i = 0; i < sheet.charts.size(); ++i)
    cx.frames[{sheet.charts[i].drawing, sheet.charts[i].anchor_index}] = i;
  if (const read::SheetOrigin* origin = sheet_origin(*w.source, index)) {
    // The walk uses a copy of the allowance, which is written back before the result is tested, so
    // what was used counts even when the walk stops.
    opc::TreeBudget budget = w.budget.source_allowance;
    Step s = read_drawings(cx, *origin, budget);
    w.budget.source_allowance = budget;
    if (s) return s;
  }
  // Charts that no drawing object claimed, including those of a sheet without an origin, are
  // exported from the model alone, so they carry no name and no source record.
  for (std::size_t i = 0; i < sheet.charts.size(); ++i) {
    if (cx.claimed[i]) continue;
    ExportObject obj;
    obj.kind = ObjectKind::Chart;
    obj.anchor = grid_anchor(identity, sheet.charts[i].anchor);
    obj.part = sheet.charts[i].part;
    if (auto s = append_object(cx, std::move(obj))) return s;
  }
  return std::nullopt;
}

}  // namespace vantreo::exports
