#include "calc/engine/read_watch.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "base/random.hpp"

namespace vantreo::calc {

void ReadWatch::push(CellKey key, bool held) {
  events_.push_back(key);
  held_.push_back(held);
}

namespace {

// Whether the formula at `target` reads the reader's cell, itself or through
// the formulas it reads, spill areas aside (a cycle closed only through an
// area lasts while the values that size it do, and those values are left to
// settle). The walk looks at no more cells than kCellsWalked; past that it
// counts as reading it, and the reader runs again.
constexpr std::uint64_t kCellsWalked = 512;

bool reads_back(const EngineState& state, CellKey reader, CellKey target) {
  if (target == reader) return true;
  std::unordered_set<CellKey, CellKeyHash> seen(0, CellKeyHash{base::random_u64()});
  std::vector<CellKey> stack{target};
  seen.insert(target);
  std::uint64_t left = kCellsWalked;
  while (!stack.empty()) {
    const NodeId id = state.find(stack.back());
    stack.pop_back();
    if (id == kNoNode) continue;
    for (const PrecedentRange p : state.node_at(id).precedents()) {
      if (p.sheet == reader.sheet && p.range.contains(reader.row, reader.col)) return true;
      const std::uint64_t cells = p.range.row_count() * p.range.col_count();
      if (cells > left) return true;
      left -= cells;
      for (std::uint32_t r = p.range.start.row; r <= p.range.end.row; ++r)
        for (std::uint32_t c = p.range.start.col; c <= p.range.end.col; ++c)
          if (const CellKey k{p.sheet, r, c}; state.find(k) != kNoNode && seen.insert(k).second) stack.push_back(k);
    }
  }
  return false;
}

}  // namespace

void ReadWatch::read(EngineState& state, NodeId id, std::span<const ResolvedRef> computed) {
  std::vector<PrecedentRange> reads;
  reads.reserve(computed.size());
  const auto last = [](std::uint32_t first, std::uint64_t count, std::uint32_t limit) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{first} + count - 1, limit));
  };
  for (const ResolvedRef& r : computed) {
    if (r.rows == 0 || r.cols == 0 || r.row > model::kLastRow || r.col > model::kLastColumn) continue;
    reads.push_back(PrecedentRange{r.sheet, model::CellRange{model::cell_ref(r.row, r.col),
                                                             model::cell_ref(last(r.row, r.rows, model::kLastRow),
                                                                             last(r.col, r.cols, model::kLastColumn))}});
  }
  auto by_place = [](const PrecedentRange& a, const PrecedentRange& b) {
    return std::tie(a.sheet, a.range.start.row, a.range.start.col, a.range.end.row, a.range.end.col) <
           std::tie(b.sheet, b.range.start.row, b.range.start.col, b.range.end.row, b.range.end.col);
  };
  std::sort(reads.begin(), reads.end(), by_place);
  reads.erase(std::unique(reads.begin(), reads.end()), reads.end());
  state.note_computed_reads(id, std::move(reads));
  read_at_.insert_or_assign(id, events_.size());
}

std::vector<NodeId> ReadWatch::stale(const EngineState& state, std::size_t from) {
  std::vector<NodeId> out;
  if (read_at_.empty()) return out;
  auto check = [&](NodeId d, std::size_t j) {
    auto it = read_at_.find(d);
    if (it == read_at_.end() || it->second > j) return;
    if (held_[j] && !reads_back(state, state.node_at(d).key, events_[j])) return;
    out.push_back(d);
    read_at_.erase(it);
  };
  // A few rectangles are tested against each event directly; many are found
  // through the dependents index, where they are filed.
  constexpr std::size_t kScannedReads = 32;
  std::vector<std::pair<PrecedentRange, NodeId>> reads;
  for (const auto& [id, at] : read_at_) {
    if (const auto* r = state.computed_reads(id))
      for (const PrecedentRange& p : *r) reads.emplace_back(p, id);
    if (reads.size() > kScannedReads) break;
  }
  if (reads.size() <= kScannedReads) {
    for (std::size_t j = from; j < events_.size() && !read_at_.empty(); ++j) {
      const CellKey& k = events_[j];
      for (const auto& [p, id] : reads)
        if (p.sheet == k.sheet && p.range.contains(k.row, k.col)) check(id, j);
    }
  } else {
    std::vector<NodeId> deps;
    for (std::size_t j = from; j < events_.size() && !read_at_.empty(); ++j) {
      deps.clear();
      state.dependents_of(events_[j], deps);
      for (NodeId d : deps)
        if (state.node_at(d).computes_refs()) check(d, j);
    }
  }
  std::sort(out.begin(), out.end(), [&](NodeId a, NodeId b) { return state.node_at(a).key < state.node_at(b).key; });
  return out;
}

}  // namespace vantreo::calc
