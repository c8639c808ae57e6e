/*
 * Turns the chart frames of a sheet into display-list items. render_charts first works out where
 * the frames land, then obtains a ChartModel per placed frame, lets unsupported_chart decide
 * whether it can be drawn, and ends in either render_chart or a placeholder. Models live in the
 * session, keyed by part and sheet and checked against a fingerprint of the bytes and the cache
 * generation, with the session's mutex held for lookup and load. Before loading, refresh_part
 * tries to rebuild the part's cached values from the cells; when it declines, the stored bytes are
 * loaded unchanged.
 */
#include <algorithm>
#include <cstring>

#include "base/utf8.hpp"
#include "chart/cache.hpp"
#include "chart/draw/chart_draw.hpp"
#include "chart/inventory.hpp"
#include "chart/refs.hpp"
#include "chart/write_back.hpp"
#include "chart/xml_read.hpp"
#include "opc/relationships.hpp"
#include "session/session.hpp"

namespace vantreo::chart {

using render::DisplayListError;

namespace {

constexpr std::size_t kMaxRefreshSites = 256;

DisplayListError chart_error(DisplayListError::Kind k, std::string_view part, std::string detail = {}) {
  DisplayListError e;
  e.kind = k;
  e.part = std::string(part);
  e.detail = std::move(detail);
  return e;
}

// b must stay within 1 to 63, since b = 0 would shift by 64, which is undefined for a 64-bit
// value.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

// The part with its caches regenerated from the cells, or nothing.
std::optional<std::string> refresh_part(std::string_view bytes, const std::vector<model::Sheet>& sheets,
                                        std::string_view sheet_name) {
  // The raw word search runs only on valid UTF-8; other input goes straight to the parser. A hit
  // anywhere, even inside text, leaves the whole part unrefreshed.
  if (base::utf8_valid(bytes)) {
    for (std::string_view w : {"pivotSource", "externalData", "sqref", "chartex"})
      if (bytes.find(w) != std::string_view::npos) return std::nullopt;
  }
  auto tree = opc::parse_part_tree_with_text(bytes);
  if (!tree) return std::nullopt;
  const opc::XmlElement& root = tree->tree.root;
  if (local_name(root.name) != "chartSpace" || !in_ns(root, kChartNs) || chart_part_is_opaque(root)) return std::nullopt;
  auto sites = collect_chart_refs(root);
  if (!sites || sites->size() > kMaxRefreshSites) return std::nullopt;
  PointAllowance allowance = kDisplayAllowance;
  // Rewrites are held back with their series number because a later site of the same series may
  // still fail. If the values of series 2 regenerate but its categories do not, both keep their
  // stored caches, so a series never mixes fresh and stale data.
  std::vector<std::pair<opc::SpanRewrite, std::optional<std::uint64_t>>> recorded;
  std::vector<std::uint64_t> failed;
  for (const ChartRefSite& s : *sites) {
    if (!s.cache) continue;
    auto content = regenerate_chart_cache(*s.cache, s.formula, sheets, sheet_name, allowance);
    if (!content) {
      // A failed site without a series blocks nothing else; its own cache simply stays as stored.
      if (s.series) failed.push_back(*s.series);
      continue;
    }
    if (!s.cache->content_span) continue;
    recorded.emplace_back(opc::SpanRewrite::markup(s.cache->content_span->start, s.cache->content_span->end,
                                                   std::move(*content)),
                          s.series);
  }
  std::vector<opc::SpanRewrite> rewrites;
  for (auto& [r, series] : recorded)
    if (!series || std::find(failed.begin(), failed.end(), *series) == failed.end()) rewrites.push_back(std::move(r));
  // With nothing to replace, the caller is told to load the stored bytes instead of an identical
  // copy.
  if (rewrites.empty()) return std::nullopt;
  sort_span_rewrites(rewrites);
  // The spans are applied to the decoded text of the tree, not to the bytes passed in.
  auto out = opc::apply_span_rewrites(tree->decoded, rewrites);
  if (!out) return std::nullopt;
  return std::move(*out);
}

struct Job {
  const model::ChartFrame* frame;
  render::ChartPlacement at;
};

}  // namespace

// SipHash-style digest with one round per 8-byte word and three at the end. Because the count is
// appended first, a 3-byte part becomes an 11-byte message: one whole word, then a last block.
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
  // At most 7 bytes remain after the whole words, so the top byte is free for the message length.
  // For the 11-byte message it holds 11 above three leftover bytes.
  std::uint64_t b = std::uint64_t(len & 0xFF) << 56;
  for (std::size_t i = whole; i < len; ++i) b |= std::uint64_t(static_cast<unsigned char>(msg[i])) << (8 * (i - whole));
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

bool is_known_chart_family(std::string_view f) noexcept {
  for (std::string_view k : {"bar", "column", "line", "pie", "ofPie", "doughnut", "area", "scatter", "bubble", "radar",
                             "stock", "surface"})
    if (f == k) return true;
  return false;
}

// Returns the first obstacle found, so the order of the checks decides which error is reported;
// nothing means the model can be drawn.
std::optional<DisplayListError> unsupported_chart(const ChartModel& m, std::string_view part) {
  using K = DisplayListError::Kind;
  for (const auto& p : m.plots)
    if (!is_known_chart_family(p.family)) return chart_error(K::UnsupportedChartFamily, part, p.family);
  for (const auto& p : m.plots)
    if (p.grouping == "stacked" || p.grouping == "percentStacked")
      return chart_error(K::UnsupportedChartFeature, part, "stacked chart grouping");
  if (m.axes) {
    std::size_t values = 0, categories = 0;
    for (const auto& a : *m.axes) {
      values += a.kind == "value";
      categories += a.kind == "category" || a.kind == "date";
    }
    // An x-y plot has two value axes of its own; only more than that is a
    // secondary axis.
    bool xy = !m.plots.empty();
    // One plot of another family is enough to lower the limit to a single value axis: scatter
    // alone may have two, scatter with a line plot may not.
    for (const auto& p : m.plots) xy = xy && (p.family == "scatter" || p.family == "bubble");
    if (values > (xy ? 2u : 1u) || categories > 1)
      return chart_error(K::UnsupportedChartFeature, part, "secondary-axis chart combinations");
  }
  // Plots without axis ids are passed over; the rest must list the same ids in the same order as
  // the first that has them.
  const std::vector<std::string>* first = nullptr;
  for (const auto& p : m.plots) {
    if (p.axis_ids.empty()) continue;
    if (!first) first = &p.axis_ids;
    else if (*first != p.axis_ids)
      return chart_error(K::UnsupportedChartFeature, part, "secondary-axis chart combinations");
  }
  if (m.axes)
    for (const auto& a : *m.axes)
      if (a.log_base) return chart_error(K::UnsupportedChartFeature, part, "logarithmic chart axes");
  return std::nullopt;
}

std::expected<void, DisplayListError> render_charts(const render::ChartPassInput& in) {
  std::vector<Job> jobs;
  for (const auto& f : in.frames) {
    // Frames without a rectangle or a visible placement are dropped here and get no placeholder
    // either.
    auto rect = render::anchor_rect(f.anchor, in.grid, in.frozen_rows, in.frozen_cols);
    if (!rect) continue;
    if (auto at = render::place_chart(*rect, in.grid, in.view, in.frozen_rows, in.frozen_cols)) jobs.push_back({&f, *at});
  }
  // One budget is shared by the charts of the pass, so a costly chart leaves less for those after
  // it.
  render::ChartOpBudget budget;
  const session::WorkbookSession* s = in.session;
  const read::SourcePackage* source = s ? s->source() : nullptr;
  ChartTheme theme;
  if (s) theme = chart_theme_from_palette(s->model().styles.theme.colors);
  for (const Job& job : jobs) {
    if (budget.remaining == 0) return std::unexpected(DisplayListError::budget_exceeded(budget.max));
    render::ChartCanvas canvas(in.items, budget, job.at.clip);
    const std::string& part = job.frame->part;
    std::shared_ptr<const ChartModel> model;
    if (source) {
      if (auto bytes = opc::find_part(source->parts, part)) {
        const std::uint64_t fp = chart_part_fingerprint(*bytes);
        const std::uint64_t gen = s->cache_generation();
        std::string key = part;
        // The zero byte keeps part and sheet name apart, so "ab" with "c" and "a" with "bc" give
        // different keys. The sheet belongs in the key because refresh_part is given its name.
        key.push_back('\0');
        key.append(in.sheet_name);
        std::lock_guard lock(s->chart_model_mutex());
        auto& cache = s->chart_models();
        auto hit = cache.find(key);
        if (hit != cache.end() && hit->second.fingerprint == fp && hit->second.generation == gen) {
          // The cast is unchecked, so slots in this map must hold a ChartModel. The shared pointer
          // keeps the model alive for drawing after the lock is released.
          model = std::static_pointer_cast<const ChartModel>(hit->second.model);
        } else {
          std::optional<ChartModel> loaded;
          if (auto refreshed = refresh_part(*bytes, s->model().sheets, in.sheet_name))
            loaded = load_chart_model(*refreshed, theme);
          if (!loaded) loaded = load_chart_model(*bytes, theme);
          // A failed load is not stored, so the next pass tries the part again.
          if (loaded) {
            model = std::make_shared<const ChartModel>(std::move(*loaded));
            cache[key] = session::ChartModelSlot{model, fp, gen};
          }
        }
      }
    }
    bool drawable = model && !unsupported_chart(*model, part);
    if (drawable) {
      // Marks where this chart's items begin, so that bad geometry can remove a half-drawn chart
      // and put a placeholder in its place, while earlier charts stay.
      const std::size_t mark = in.items.size();
      render_chart(*model, job.at.x, job.at.y, job.at.width, job.at.height, canvas);
      switch (canvas.status) {
        case render::ChartCanvasStatus::Ok: break;
        case render::ChartCanvasStatus::BudgetExhausted:
          return std::unexpected(DisplayListError::budget_exceeded(budget.max));
        case render::ChartCanvasStatus::AllocationFailed: {
          DisplayListError e;
          e.kind = DisplayListError::Kind::DisplayListAllocationFailed;
          return std::unexpected(e);
        }
        case render::ChartCanvasStatus::InvalidGeometry:
          in.items.erase(in.items.begin() + static_cast<std::ptrdiff_t>(mark), in.items.end());
          drawable = false;
          break;
      }
    }
    if (!drawable)
      if (auto r = render::push_chart_placeholder(canvas, job.at); !r) return r;
  }
  return {};
}

void install_chart_driver() noexcept { render::install_chart_pass(&render_charts); }

}  // namespace vantreo::chart
