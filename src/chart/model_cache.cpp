#include "chart/model_cache.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "chart/cache.hpp"
#include "chart/inventory.hpp"
#include "chart/refs.hpp"
#include "chart/write_back.hpp"
#include "chart/xml_read.hpp"

namespace vantreo::chart {

namespace {

constexpr std::size_t kMaxRefreshSites = 256;

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

// A chart leaves out what the sheet hides unless it says otherwise: new
// charts plot visible cells only, and the element's value defaults to true.
bool plots_visible_only(const opc::XmlElement& root) {
  const opc::XmlElement* chart = first_child(root, "chart");
  const opc::XmlElement* e = chart ? first_child(*chart, "plotVisOnly") : nullptr;
  if (!e) return true;
  auto v = e->attr(std::nullopt, "val");
  return !(v == "0" || v == "false");
}

}  // namespace

ChartRefresh refresh_chart_part(std::string_view bytes, const std::vector<model::Sheet>& sheets,
                                std::string_view sheet_name) {
  ChartRefresh result;
  if (base::utf8_valid(bytes)) {
    for (std::string_view w : {"pivotSource", "externalData", "sqref", "chartex"})
      if (bytes.find(w) != std::string_view::npos) return result;
  }
  auto tree = opc::parse_part_tree_with_text(bytes);
  if (!tree) return result;
  const opc::XmlElement& root = tree->tree.root;
  if (local_name(root.name) != "chartSpace" || !in_ns(root, kChartNs) || chart_part_is_opaque(root)) return result;
  auto sites = collect_chart_refs(root);
  if (!sites || sites->size() > kMaxRefreshSites) return result;
  PointAllowance allowance = kDisplayAllowance;
  allowance.visible_only = plots_visible_only(root);
  std::vector<std::pair<opc::SpanRewrite, std::optional<std::uint64_t>>> recorded;
  std::vector<std::uint64_t> failed;
  for (const ChartRefSite& s : *sites) {
    if (!s.cache) continue;
    auto content = regenerate_chart_cache(*s.cache, s.formula, sheets, sheet_name, allowance, s.kind);
    if (allowance.exhausted) {
      result.past_budget = true;
      return result;
    }
    if (!content) {
      if (s.series) failed.push_back(*s.series);
      continue;
    }
    if (allowance.all_hidden && s.series && s.kind == model::ChartRefKind::Values)
      result.left_out_series.push_back(*s.series);
    if (!s.cache->content_span) continue;
    recorded.emplace_back(opc::SpanRewrite::markup(s.cache->content_span->start, s.cache->content_span->end,
                                                   std::move(*content)),
                          s.series);
  }
  std::vector<opc::SpanRewrite> rewrites;
  for (auto& [r, series] : recorded)
    if (!series || std::find(failed.begin(), failed.end(), *series) == failed.end()) rewrites.push_back(std::move(r));
  if (rewrites.empty()) return result;
  sort_span_rewrites(rewrites);
  auto out = opc::apply_span_rewrites(tree->decoded, rewrites);
  if (out) result.bytes = std::move(*out);
  return result;
}

std::uint64_t chart_part_fingerprint(std::string_view bytes) noexcept {
  std::uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull, v2 = 0x6c7967656e657261ull,
                v3 = 0x7465646279746573ull;
  const std::uint64_t n = bytes.size();
  // The message is the bytes followed by their count, little-endian.
  std::string msg(bytes);
  for (int i = 0; i < 8; ++i) msg.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  const std::size_t len = msg.size();
  const std::size_t whole = len - len % 8;
  auto word = [&](std::size_t at) {
    std::uint64_t m = 0;
    for (int i = 0; i < 8; ++i) m |= std::uint64_t(static_cast<unsigned char>(msg[at + i])) << (8 * i);
    return m;
  };
  for (std::size_t at = 0; at < whole; at += 8) {
    const std::uint64_t m = word(at);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  std::uint64_t b = std::uint64_t(len & 0xFF) << 56;
  for (std::size_t i = whole; i < len; ++i) b |= std::uint64_t(static_cast<unsigned char>(msg[i])) << (8 * (i - whole));
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::shared_ptr<const ChartModel> ChartModelCache::model(std::string_view part, std::string_view bytes,
                                                        std::string_view sheet_name,
                                                        const model::WorkbookModel& workbook,
                                                        std::uint64_t generation) const {
  const std::uint64_t fp = chart_part_fingerprint(bytes);
  std::string key(part);
  key.push_back('\0');
  key.append(sheet_name);
  std::lock_guard lock(mutex_);
  auto hit = entries_.find(key);
  if (hit != entries_.end() && hit->second.fingerprint == fp && hit->second.generation == generation)
    return hit->second.model;
  const ChartTheme theme = chart_theme_from_palette(workbook.styles.theme.colors);
  ChartRefresh refreshed = refresh_chart_part(bytes, workbook.sheets, sheet_name);
  const ChartCells cells{&workbook, sheet_name, std::move(refreshed.left_out_series)};
  std::optional<ChartModel> loaded;
  if (refreshed.bytes) loaded = load_chart_model(*refreshed.bytes, theme, &cells);
  if (!loaded) loaded = load_chart_model(bytes, theme, &cells);
  if (!loaded) return nullptr;
  loaded->past_budget = refreshed.past_budget;
  auto model = std::make_shared<const ChartModel>(std::move(*loaded));
  entries_[key] = Entry{model, fp, generation};
  return model;
}

std::size_t ChartModelCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace vantreo::chart
