/*
 * Encodes and decodes per-client clock data: state vectors, and delete sets kept as clock ranges.
 * A DeleteSet holds its clients in entries_ in arrival order, while index_ maps a client to its
 * position there, so whatever moves or removes entries must rebuild the index. Adding may leave
 * ranges unsorted or overlapping; normalize() sorts and joins them, and contains() relies on that.
 * decode(), merge() and merged() normalize before they finish.
 */
#include "ydoc/ids.hpp"

#include <algorithm>

namespace vantreo::ydoc {

void StateVector::encode(Writer& w) const {
  w.var_uint(clocks_.size());
  for (const auto& [client, clock] : clocks_) {
    w.var_uint(client);
    w.var_uint(clock);
  }
}

Bytes StateVector::encode() const {
  Writer w;
  encode(w);
  return w.take();
}

Result<StateVector> StateVector::decode(std::span<const std::uint8_t> in) {
  Reader r(in);
  auto n = r.var_uint();
  if (!n) return std::unexpected(n.error());
  // An entry takes at least two bytes, one per varint, so a count above half of what is left
  // cannot be met: 7 bytes hold at most 3 entries.
  if (*n > r.remaining() / 2) return make_error(ErrorKind::Malformed, "state vector entry count exceeds its payload");
  StateVector sv;
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto client = r.var_uint();
    if (!client) return std::unexpected(client.error());
    if (*client > kMaxClientId) return make_error(ErrorKind::Malformed, "client ID exceeds the 53-bit Yjs limit");
    auto clock = r.var_uint32();
    if (!clock) return std::unexpected(clock.error());
    sv.set(*client, *clock);
  }
  if (!r.at_end()) return make_error(ErrorKind::Malformed, "state vector contains trailing bytes");
  return sv;
}

std::vector<DeleteRange>& DeleteSet::slot(std::uint64_t client) {
  // The size before the append is the position the new entry will get, so index_ and entries_
  // agree.
  auto [it, inserted] = index_.try_emplace(client, entries_.size());
  if (inserted) entries_.emplace_back(client, std::vector<DeleteRange>{});
  return entries_[it->second].second;
}

void DeleteSet::reindex() {
  index_.clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) index_[entries_[i].first] = i;
}

const std::vector<DeleteRange>* DeleteSet::ranges(std::uint64_t client) const noexcept {
  auto it = index_.find(client);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

void DeleteSet::add(std::uint64_t client, std::uint32_t clock, std::uint32_t len) {
  if (len == 0) return;
  auto& v = slot(client);
  // Only the last range can grow here, which suits deletions arriving in clock order: with {5, 3}
  // last, adding clock 8, length 2 gives {5, 5}. Other ranges are appended for normalize() to
  // sort.
  if (!v.empty()) {
    auto& last = v.back();
    if (last.clock <= clock && clock <= last.end()) {
      // Ends are computed in 64 bits, so clock + len cannot wrap.
      std::uint64_t e = std::max(last.end(), std::uint64_t{clock} + len);
      last.len = static_cast<std::uint32_t>(e - last.clock);
      return;
    }
  }
  v.push_back({clock, len});
}

// Compacts each sorted list in place, j being the number of ranges kept: {5, 3}, {0, 2}, {2, 4}
// sort to {0, 2}, {2, 4}, {5, 3} and join into {0, 8}. Clients left without ranges are removed.
void DeleteSet::normalize() {
  bool removed = false;
  for (auto& [client, v] : entries_) {
    std::sort(v.begin(), v.end(), [](const DeleteRange& a, const DeleteRange& b) { return a.clock < b.clock; });
    std::size_t j = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i].len == 0) continue;
      if (j > 0 && v[j - 1].end() >= v[i].clock) {
        std::uint64_t e = std::max(v[j - 1].end(), v[i].end());
        v[j - 1].len = static_cast<std::uint32_t>(e - v[j - 1].clock);
      } else {
        v[j++] = v[i];
      }
    }
    v.resize(j);
    removed |= v.empty();
  }
  if (removed) {
    std::erase_if(entries_, [](const Entry& e) { return e.second.empty(); });
    // The erase shifted later entries, so the stored positions are stale.
    reindex();
  }
}

bool DeleteSet::contains(ID id) const noexcept {
  const auto* v = ranges(id.client);
  if (!v) return false;
  auto pos = std::upper_bound(v->begin(), v->end(), id.clock,
                              [](std::uint32_t c, const DeleteRange& r) { return c < r.clock; });
  // Here every range starts after the clock; otherwise the one before pos is the only candidate,
  // as normalized ranges do not overlap.
  if (pos == v->begin()) return false;
  --pos;
  return id.clock < pos->end();
}

void DeleteSet::merge(const DeleteSet& other) {
  for (const auto& [client, ranges] : other.entries_) {
    auto& v = slot(client);
    v.insert(v.end(), ranges.begin(), ranges.end());
  }
  normalize();
}

DeleteSet DeleteSet::take(const std::set<std::uint64_t>& clients) {
  DeleteSet out;
  if (std::none_of(clients.begin(), clients.end(), [&](std::uint64_t c) { return index_.contains(c); })) return out;
  // One pass and one reindex, however many clients go.
  std::size_t w = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (clients.contains(entries_[i].first)) {
      out.index_.emplace(entries_[i].first, out.entries_.size());
      out.entries_.push_back(std::move(entries_[i]));
    } else if (w++ != i) {
      // Kept entries slide down over the gaps in order: taking B from A, B, C moves C to position
      // 1.
      entries_[w - 1] = std::move(entries_[i]);
    }
  }
  entries_.resize(w);
  reindex();
  return out;
}

DeleteSet DeleteSet::merged(std::span<const DeleteSet> sets) {
  DeleteSet out;
  for (const auto& s : sets)
    for (const auto& [client, ranges] : s.entries_) {
      auto& v = out.slot(client);
      v.insert(v.end(), ranges.begin(), ranges.end());
    }
  out.normalize();
  return out;
}

// Client order does not matter, but ranges are compared as stored: {0, 2}, {2, 1} differs from {0,
// 3} until normalized.
bool operator==(const DeleteSet& a, const DeleteSet& b) {
  if (a.entries_.size() != b.entries_.size()) return false;
  for (const auto& [client, ranges] : a.entries_) {
    const auto* other = b.ranges(client);
    if (!other || *other != ranges) return false;
  }
  return true;
}

void DeleteSet::encode(Writer& w) const {
  std::vector<const Entry*> sorted;
  for (const auto& e : entries_) sorted.push_back(&e);
  // Descending client order makes the bytes independent of arrival order; sorting pointers leaves
  // entries_ and index_ alone.
  std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->first > b->first; });
  w.var_uint(sorted.size());
  for (const Entry* e : sorted) put_delete_entry(w, e->first, e->second);
}

std::uint64_t DeleteSet::encoded_size() const noexcept {
  SizeCounter w;
  w.var_uint(entries_.size());
  // No sort is needed, since the total is the same in any order.
  for (const auto& [client, ranges] : entries_) put_delete_entry(w, client, ranges);
  return w.size();
}

Bytes DeleteSet::encode() const {
  Writer w;
  encode(w);
  return w.take();
}

Result<DeleteSet> DeleteSet::decode(Reader& r) {
  DeleteSet ds;
  auto n = r.var_uint();
  if (!n) return std::unexpected(n.error());
  if (*n > r.remaining() / 2) return make_error(ErrorKind::Malformed, "update delete set contains too many clients");
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto client = r.var_uint();
    if (!client) return std::unexpected(client.error());
    if (*client > kMaxClientId) return make_error(ErrorKind::Malformed, "client ID exceeds the 53-bit Yjs limit");
    auto count = r.var_uint();
    if (!count) return std::unexpected(count.error());
    // A range also takes at least two bytes, so this bounds the reserve below by the input's size.
    if (*count > r.remaining() / 2) return make_error(ErrorKind::Malformed, "update contains too many delete ranges");
    std::vector<DeleteRange> ranges;
    ranges.reserve(static_cast<std::size_t>(*count));
    for (std::uint64_t k = 0; k < *count; ++k) {
      auto clock = r.var_uint32();
      if (!clock) return std::unexpected(clock.error());
      auto len = r.var_uint32();
      if (!len) return std::unexpected(len.error());
      if (std::uint64_t{*clock} + *len > kMaxClock) return make_error(ErrorKind::Malformed, "clock exceeds the supported i32 range");
      if (*len > 0) ranges.push_back({*clock, *len});
    }
    ds.slot(*client) = std::move(ranges);
  }
  ds.normalize();
  return ds;
}

}  // namespace vantreo::ydoc
