#include "chart/inventory.hpp"

#include <map>

#include "base/unicode.hpp"
#include "chart/refs.hpp"
#include "chart/xml_read.hpp"
#include "opc/namespaces.hpp"

namespace vantreo::chart {

using opc::XmlElement;

namespace {

constexpr std::uint64_t kMaxLineCells = 65536;

bool opaque_at(const XmlElement& e, std::size_t depth) {
  if (depth == 0 && (local_name(e.name) != "chartSpace" || !in_ns(e, kChartNs))) return true;
  if (depth > kMaxXmlDepth) return true;
  if (depth != 0 && in_ns(e, kChartExNs)) return true;
  const std::string_view l = local_name(e.name);
  if (l == "sqref") return true;
  if ((l == "pivotSource" || l == "externalData") && in_ns(e, kChartNs)) return true;
  if (l == "f" && !in_ns(e, kChartNs)) return true;
  for (const opc::XmlNode& n : e.children)
    if (const XmlElement* c = n.element(); c && opaque_at(*c, depth + 1)) return true;
  return false;
}

bool unreadable(const XmlElement& root) { return !opc::has_valid_qualified_names(root) || chart_part_is_opaque(root); }

bool is_chart_part(std::string_view name, const opc::PartContentTypes& types) {
  while (name.starts_with('/')) name.remove_prefix(1);
  const std::string n = base::ascii_lower(name);
  if (n.starts_with("xl/charts/chart") && n.ends_with(".xml") && n.find("/_rels/") == std::string::npos) return true;
  for (const auto& [key, ct] : types) {
    if (key == n)
      return base::ascii_iequals(ct, opc::ns::kChartType) || base::ascii_iequals(ct, opc::ns::kChartExType);
  }
  return false;
}

// Whether a site keeps the part out of reach of the edits' rewriting.
bool site_needs_entry(const ChartRefSite& s) {
  if (!s.cache) return false;
  if (s.cache->name == "multiLvlStrCache") return true;
  const std::string_view f = base::trim_white_space(s.formula);
  if (f.empty() || f == "#REF!") return false;
  auto t = parse_chart_ref_formula(f);
  if (!t) return true;
  auto area = parse_normalized_area(t->area);
  if (!area) return true;
  const std::uint64_t rows = std::uint64_t(area->end.row) - area->start.row + 1;
  const std::uint64_t cols = std::uint64_t(area->end.col) - area->start.col + 1;
  if (rows > 1 && cols > 1) return true;
  return rows * cols > kMaxLineCells;
}

std::string_view strip_slashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  return s;
}

}  // namespace

bool chart_part_is_opaque(const XmlElement& root) { return opaque_at(root, 0); }

bool chart_needs_inventory_entry(const XmlElement& root, const std::vector<ChartRefSite>& sites) {
  if (unreadable(root)) return true;
  for (const auto& s : sites)
    if (site_needs_entry(s)) return true;
  return false;
}

opc::SpreadsheetResult<std::vector<ChartInventoryEntry>> inventory_sheet_charts(
    const opc::PartList& parts, const opc::PartContentTypes& content_types,
    const std::vector<model::Sheet>& sheets, const ChartVerdicts* verdicts) {
  std::map<std::string, std::vector<std::string_view>, std::less<>> hosts;
  for (const auto& s : sheets)
    for (const auto& f : s.charts) hosts[std::string(strip_slashes(f.part))].push_back(s.name);
  std::vector<ChartInventoryEntry> out;
  for (const opc::PackagePart& p : parts) {
    if (!is_chart_part(p.name, content_types)) continue;
    const std::string name(strip_slashes(p.name));
    auto h = hosts.find(name);
    if (h == hosts.end()) {
      out.push_back(ChartInventoryEntry{name, std::nullopt, false});
      continue;
    }
    std::optional<std::string> sheet;
    if (h->second.size() == 1) sheet = std::string(h->second.front());
    bool needs = false;
    if (auto v = verdicts ? verdicts->find(name) : ChartVerdicts::const_iterator(); verdicts && v != verdicts->end()) {
      needs = v->second;
    } else {
      auto tree = opc::parse_part_tree(p.data.view());
      if (!tree) return opc::fail(std::move(tree.error()));
      needs = unreadable(*tree);
      if (!needs) {
        auto sites = collect_chart_refs(*tree);
        if (!sites) return opc::fail(std::move(sites.error()));
        for (const auto& s : *sites) needs = needs || site_needs_entry(s);
      }
    }
    if (needs) out.push_back(ChartInventoryEntry{name, std::move(sheet), true});
  }
  return out;
}

opc::SpreadsheetResult<std::optional<std::vector<opc::SheetAreaRef>>> inventory_chart_refs(
    std::string_view bytes, const std::optional<std::string>& default_sheet) {
  using Refs = std::optional<std::vector<opc::SheetAreaRef>>;
  auto tree = opc::parse_part_tree(bytes);
  if (!tree) return opc::fail(std::move(tree.error()));
  if (unreadable(*tree)) return Refs{};
  auto sites = collect_chart_refs(*tree);
  if (!sites) return opc::fail(std::move(sites.error()));
  std::vector<opc::SheetAreaRef> out;
  for (const auto& s : *sites) {
    const std::string_view f = base::trim_white_space(s.formula);
    if (f.empty() || f == "#REF!") continue;
    auto t = parse_chart_ref_formula(f);
    if (!t) return Refs{};
    if (!t->sheet && !default_sheet) return Refs{};
    auto area = parse_normalized_area(t->area);
    if (!area) return Refs{};
    out.push_back(opc::SheetAreaRef{t->sheet ? *t->sheet : *default_sheet, area->end.row, area->end.col});
  }
  return Refs(std::move(out));
}

}  // namespace vantreo::chart
