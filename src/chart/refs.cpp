#include "chart/refs.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "chart/xml_read.hpp"

namespace vantreo::chart {

using opc::SpreadsheetError;
using opc::SpreadsheetErrorKind;
using opc::XmlElement;
using Kind = model::ChartRefKind;

namespace {

std::optional<Kind> kind_of(std::string_view local) noexcept {
  if (local == "tx") return Kind::SeriesName;
  if (local == "cat" || local == "xVal") return Kind::Categories;
  if (local == "val" || local == "yVal") return Kind::Values;
  if (local == "bubbleSize") return Kind::BubbleSize;
  if (local == "title") return Kind::Title;
  if (local == "dLbls") return Kind::DataLabels;
  return std::nullopt;
}

struct SeriesCounter {
  std::optional<std::uint64_t> current;
  std::uint64_t seen = 0;
};

bool attrs_all_named(const XmlElement& e, std::string_view name) {
  return std::all_of(e.attributes.begin(), e.attributes.end(), [&](const opc::XmlAttribute& a) { return a.name == name; });
}

bool child_modelled(const XmlElement& c) {
  if (!in_ns(c, kChartNs)) return false;
  std::string_view l = local_name(c.name);
  if (l == "ptCount") return attrs_all_named(c, "val");
  if (l == "formatCode") return c.attributes.empty();
  if (l != "pt" || !attrs_all_named(c, "idx")) return false;
  bool ok = true;
  for_each_child(c, [&](const XmlElement& v) { ok = ok && is_chart(v, "v") && v.attributes.empty(); });
  return ok;
}

ChartCacheSite cache_site(const XmlElement& e) {
  ChartCacheSite c;
  if (!e.self_closing) c.content_span = ByteSpan{e.content_start, e.content_end};
  c.name = std::string(local_name(e.name));
  c.prefix = std::string(prefix_with_colon(e.name));
  if (const XmlElement* f = first_child(e, "formatCode")) c.format_code = text_of(*f);
  for_each_child(e, [&](const XmlElement& k) {
    if (is_chart(k, "pt")) ++c.point_count;
    if (!child_modelled(k)) c.unmodelled = true;
  });
  return c;
}

opc::SpreadsheetResult<void> walk(const XmlElement& e, Kind kind, SeriesCounter& sc, std::size_t depth,
                                  std::vector<ChartRefSite>& out) {
  if (depth > kMaxXmlDepth) return opc::fail(SpreadsheetError::of(SpreadsheetErrorKind::DepthExceeded));
  const std::string_view local = local_name(e.name);
  kind = kind_of(local).value_or(kind);
  if (local == "f" && in_ns(e, kChartNs)) {
    if (out.size() >= kMaxChartRefSites) return opc::fail(SpreadsheetError::of(SpreadsheetErrorKind::TooManyCharts));
    ChartRefSite s;
    if (!e.self_closing) s.formula_span = ByteSpan{e.content_start, e.content_end};
    s.series = sc.current;
    s.formula = std::string(base::trim_white_space(text_of(e)));
    s.kind = kind;
    out.push_back(std::move(s));
    return {};
  }
  const auto saved = sc.current;
  if (local == "ser" && in_ns(e, kChartNs)) sc.current = sc.seen++;
  const std::size_t before = out.size();
  for (const opc::XmlNode& n : e.children) {
    if (const XmlElement* c = n.element())
      if (auto r = walk(*c, kind, sc, depth + 1, out); !r) return r;
  }
  sc.current = saved;
  if (out.size() == before + 1) {
    const XmlElement* f = first_child(e, "f");
    if (f && in_ns(*f, kChartNs)) {
      for (const opc::XmlNode& n : e.children) {
        const XmlElement* c = n.element();
        if (!c || !in_ns(*c, kChartNs)) continue;
        std::string_view l = local_name(c->name);
        if (l == "numCache" || l == "strCache" || l == "multiLvlStrCache") {
          out.back().cache = cache_site(*c);
          break;
        }
      }
    }
  }
  return {};
}

bool has_refused_char(std::string_view s) noexcept { return s.find_first_of(",([") != std::string_view::npos; }

}  // namespace

opc::SpreadsheetResult<std::vector<ChartRefSite>> collect_chart_refs(const XmlElement& root) {
  std::vector<ChartRefSite> out;
  SeriesCounter sc;
  if (auto r = walk(root, Kind::Other, sc, 0, out); !r) return opc::fail(std::move(r.error()));
  return out;
}

std::optional<ChartRefTarget> parse_chart_ref_formula(std::string_view text) {
  ChartRefTarget t;
  if (text.starts_with('\'')) {
    std::string name;
    std::size_t i = 1;
    for (;;) {
      if (i >= text.size()) return std::nullopt;
      if (text[i] != '\'') {
        name.push_back(text[i++]);
        continue;
      }
      if (i + 1 < text.size() && text[i + 1] == '\'') {
        name.push_back('\'');
        i += 2;
        continue;
      }
      if (i + 1 < text.size() && text[i + 1] == '!') break;
      return std::nullopt;
    }
    if (name.find(':') != std::string::npos) return std::nullopt;
    t.area = std::string(text.substr(i + 2));
    if (has_refused_char(t.area)) return std::nullopt;
    t.sheet = std::move(name);
    return t;
  }
  if (has_refused_char(text)) return std::nullopt;
  std::size_t bang = text.find('!');
  if (bang == std::string_view::npos) {
    t.area = std::string(text);
    return t;
  }
  if (bang == 0) return std::nullopt;
  std::string_view sheet = text.substr(0, bang);
  if (sheet.find(':') != std::string_view::npos) return std::nullopt;
  t.sheet = std::string(sheet);
  t.area = std::string(text.substr(bang + 1));
  return t;
}

std::optional<model::CellRange> parse_normalized_area(std::string_view text) {
  std::size_t colon = text.find(':');
  auto a = model::parse_cell_address(text.substr(0, colon));
  if (!a) return std::nullopt;
  auto b = colon == std::string_view::npos ? a : model::parse_cell_address(text.substr(colon + 1));
  if (!b) return std::nullopt;
  model::CellRange r;
  r.start.row = std::min(a->row, b->row);
  r.start.col = std::min(a->col, b->col);
  r.end.row = std::max(a->row, b->row);
  r.end.col = std::max(a->col, b->col);
  return r;
}

}  // namespace vantreo::chart
