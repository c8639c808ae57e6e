#include "chart/write_back.hpp"

#include <algorithm>
#include <map>
#include <fmt/format.h>

#include "chart/cache.hpp"
#include "chart/drawing.hpp"
#include "chart/refs.hpp"
#include "chart/xml_read.hpp"
#include "opc/relationships.hpp"
#include "write/patch.hpp"

namespace vantreo::chart {

using opc::SpanRewrite;
using opc::SpreadsheetError;
using opc::XmlElement;

namespace {

SpreadsheetError unsupported(std::string text) { return SpreadsheetError::unsupported_edit(std::move(text)); }

SpreadsheetError disagree(std::string_view part, std::string_view a, std::string_view b) {
  return unsupported(fmt::format(
      "{} is anchored by both sheet {} and sheet {}, which no longer agree on what it holds, and one part cannot carry both",
      part, a, b));
}

SpreadsheetError not_in_source(std::string_view part) {
  return unsupported(fmt::format("{} carries chart state to write back but is not in the source package", part));
}

struct ChartEntry {
  const std::vector<model::ChartRef>* refs;
  std::string_view sheet;
};

struct AnchorSlot {
  model::ChartAnchor anchor;
  std::string_view sheet;
  bool moved = false;
};

opc::SpreadsheetResult<std::string> rewrite_chart_part(std::string_view bytes, const std::vector<model::ChartRef>& refs,
                                                       const std::vector<model::Sheet>& sheets,
                                                       std::string_view sheet_name) {
  auto tree = opc::parse_part_tree_with_text(bytes);
  if (!tree) return opc::fail(std::move(tree.error()));
  auto sites = collect_chart_refs(tree->tree.root);
  if (!sites) return opc::fail(std::move(sites.error()));
  if (sites->size() != refs.size())
    return opc::fail(unsupported(
        fmt::format("chart part holds {} references but the model carries {}", sites->size(), refs.size())));
  std::vector<SpanRewrite> rewrites;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const ChartRefSite& site = (*sites)[i];
    if (site.formula == refs[i].formula) continue;
    if (!site.formula_span) return opc::fail(unsupported("a self-closing c:f cannot take a rewritten reference"));
    rewrites.push_back(SpanRewrite::text(site.formula_span->start, site.formula_span->end, refs[i].formula));
    if (!site.cache) continue;
    if (!site.cache->content_span) return opc::fail(unsupported("a self-closing chart cache cannot be regenerated"));
    PointAllowance allowance = kSaveAllowance;
    auto content = regenerate_chart_cache(*site.cache, refs[i].formula, sheets, sheet_name, allowance);
    if (!content) return opc::fail(std::move(content.error()));
    rewrites.push_back(
        SpanRewrite::markup(site.cache->content_span->start, site.cache->content_span->end, std::move(*content)));
  }
  if (rewrites.empty()) return std::string(bytes);
  sort_span_rewrites(rewrites);
  return opc::apply_span_rewrites(tree->decoded, rewrites);
}

opc::SpreadsheetResult<std::string> rewrite_drawing_part(std::string_view bytes,
                                                         const std::map<std::uint64_t, AnchorSlot>& slots) {
  auto tree = opc::parse_part_tree_with_text(bytes);
  if (!tree) return opc::fail(std::move(tree.error()));
  const auto elements = drawing_anchor_elements(tree->tree.root);
  auto anchors = read_drawing_anchors(tree->tree.root);
  if (!anchors) return opc::fail(std::move(anchors.error()));
  const auto changed_more = [] { return unsupported("a chart anchor changed more than the grid position a save writes back"); };
  std::vector<SpanRewrite> rewrites;
  for (const auto& [index, slot] : slots) {
    if (!slot.moved) continue;
    if (index >= elements.size() || index >= anchors->size())
      return opc::fail(unsupported("a chart anchor no longer exists in its drawing part"));
    const model::ChartAnchor& read = (*anchors)[index].anchor;
    const XmlElement& el = *elements[index];
    if (read.kind() != slot.anchor.kind()) return opc::fail(changed_more());
    opc::SpreadsheetResult<void> r;
    if (const auto* a = slot.anchor.absolute()) {
      if (!(*a == *read.absolute())) return opc::fail(changed_more());
    } else if (const auto* o = slot.anchor.one_cell()) {
      if (!(o->extent == read.one_cell()->extent)) return opc::fail(changed_more());
      r = move_chart_anchor(first_child(el, "from"), o->from, rewrites);
    } else if (const auto* t = slot.anchor.two_cell()) {
      if (t->edit_as != read.two_cell()->edit_as) return opc::fail(changed_more());
      r = move_chart_anchor(first_child(el, "from"), t->from, rewrites);
      if (r) r = move_chart_anchor(first_child(el, "to"), t->to, rewrites);
    }
    if (!r) return opc::fail(std::move(r.error()));
  }
  if (rewrites.empty()) return std::string(bytes);
  sort_span_rewrites(rewrites);
  return opc::apply_span_rewrites(tree->decoded, rewrites);
}

}  // namespace

void sort_span_rewrites(std::vector<SpanRewrite>& rewrites) {
  std::stable_sort(rewrites.begin(), rewrites.end(),
                   [](const SpanRewrite& a, const SpanRewrite& b) { return a.start < b.start; });
}

opc::SpreadsheetResult<void> move_chart_anchor(const XmlElement* marker, const model::AnchorCell& cell,
                                               std::vector<SpanRewrite>& rewrites) {
  if (!marker) return {};
  struct Field {
    std::string_view name;
    std::int64_t value;
  };
  const Field fields[4] = {{"col", cell.col}, {"colOff", cell.col_off}, {"row", cell.row}, {"rowOff", cell.row_off}};
  std::vector<SpanRewrite> noted;
  bool whole = false;
  for (const Field& f : fields) {
    const XmlElement* c = first_child(*marker, f.name);
    if (!c) {
      whole = whole || f.value != 0;
      continue;
    }
    auto v = parse_anchor_i64(text_of(*c));
    if (!v) return opc::fail(SpreadsheetError::malformed(fmt::format("invalid chart anchor {}", f.name)));
    if (*v == f.value) continue;
    if (c->self_closing) return opc::fail(unsupported("a self-closing anchor marker cannot be moved"));
    noted.push_back(SpanRewrite::text(c->content_start, c->content_end, fmt::format("{}", f.value)));
  }
  if (!whole) {
    for (auto& r : noted) rewrites.push_back(std::move(r));
    return {};
  }
  if (marker->self_closing) return opc::fail(unsupported("a self-closing chart anchor cannot be moved"));
  const std::string_view p = prefix_with_colon(marker->name);
  std::string body;
  for (const Field& f : fields) body += fmt::format("<{}{}>{}</{}{}>", p, f.name, f.value, p, f.name);
  rewrites.push_back(SpanRewrite::markup(marker->content_start, marker->content_end, std::move(body)));
  return {};
}

opc::SpreadsheetResult<void> write_back_charts(const std::vector<model::Sheet>& sheets,
                                               const read::SourcePackage& source,
                                               const std::vector<std::optional<std::size_t>>& sheet_origins,
                                               write::SaveParts& parts) {
  std::map<std::string, std::vector<ChartEntry>> charts;
  std::map<std::string, bool> changed;
  std::map<std::string, std::map<std::uint64_t, AnchorSlot>> anchors;
  const std::size_t n = std::min(sheets.size(), sheet_origins.size());
  for (std::size_t i = 0; i < n; ++i) {
    const model::Sheet& sheet = sheets[i];
    std::span<const model::ChartFrame> source_frames;
    if (sheet_origins[i] && *sheet_origins[i] < source.baseline.sheets.size())
      source_frames = source.baseline.sheets[*sheet_origins[i]].charts;
    for (const model::ChartFrame& f : sheet.charts) {
      auto found = write::find_source_chart_frame(source_frames, f, sheet.name);
      if (!found) return opc::fail(std::move(found.error()));
      const model::ChartFrame& src = **found;
      bool same_kinds = src.refs.size() == f.refs.size();
      for (std::size_t k = 0; same_kinds && k < f.refs.size(); ++k) same_kinds = src.refs[k].kind == f.refs[k].kind;
      if (!same_kinds)
        return opc::fail(unsupported(fmt::format("chart {} no longer holds the references it was read from", f.part)));
      charts[f.part].push_back(ChartEntry{&f.refs, sheet.name});
      bool& c = changed[f.part];
      for (std::size_t k = 0; k < f.refs.size(); ++k) c = c || src.refs[k].formula != f.refs[k].formula;
      const bool moved = !(f.anchor == src.anchor);
      auto& slots = anchors[f.drawing];
      auto it = slots.find(f.anchor_index);
      if (it == slots.end()) {
        slots.emplace(f.anchor_index, AnchorSlot{f.anchor, sheet.name, moved});
      } else {
        if (!(it->second.anchor == f.anchor)) return opc::fail(disagree(f.drawing, it->second.sheet, sheet.name));
        it->second.moved = it->second.moved || moved;
      }
    }
  }
  for (const auto& [part, entries] : charts) {
    if (!changed[part]) continue;
    auto bytes = opc::find_part(source.parts, part);
    if (!bytes) return opc::fail(not_in_source(part));
    std::optional<std::string> first;
    for (const ChartEntry& e : entries) {
      auto out = rewrite_chart_part(*bytes, *e.refs, sheets, e.sheet);
      if (!out) return opc::fail(std::move(out.error()));
      if (!first) first = std::move(*out);
      else if (*first != *out) return opc::fail(disagree(part, entries.front().sheet, e.sheet));
    }
    if (auto r = parts.put_generated(part, std::move(*first)); !r) return r;
  }
  for (const auto& [drawing, slots] : anchors) {
    bool any = false;
    for (const auto& [i, s] : slots) any = any || s.moved;
    if (!any) continue;
    auto bytes = opc::find_part(source.parts, drawing);
    if (!bytes) return opc::fail(not_in_source(drawing));
    auto out = rewrite_drawing_part(*bytes, slots);
    if (!out) return opc::fail(std::move(out.error()));
    if (auto r = parts.put_generated(drawing, std::move(*out)); !r) return r;
  }
  return {};
}

}  // namespace vantreo::chart
