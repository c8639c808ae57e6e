#include "ydoc/map_writes.hpp"

#include <algorithm>
#include <map>

#include "ydoc/internal/core.hpp"

namespace vantreo::ydoc {

namespace {

using detail::Item;

struct Located {
  std::size_t map;
  std::string key;
};

}  // namespace

std::optional<PeerWrites> plain_map_writes(const Doc& doc, const Update& update,
                                           std::span<const MapRef> maps) {
  auto& impl = const_cast<detail::DocImpl&>(doc.impl());
  StateVector sv;
  {
    auto txn = doc.read();
    if (txn.has_pending()) return std::nullopt;
    sv = txn.state_vector();
  }
  auto map_of = [&](const detail::Branch* b) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < maps.size(); ++i)
      if (maps[i].branch() == b) return i;
    return std::nullopt;
  };
  // A live item of the document: its map and key, when it sits in one of the maps.
  auto live_entry = [&](ID id) -> std::optional<Located> {
    if (id.clock >= sv.get(id.client)) return std::nullopt;
    Item* it = detail::get_item(impl, id);
    if (!it || !it->is_item() || !it->live.entry) return std::nullopt;
    auto m = map_of(it->live.parent);
    if (!m) return std::nullopt;
    return Located{*m, std::string(it->live.entry->key())};
  };
  // New items of the update by client: clock ranges with their entry.
  std::map<std::uint64_t, std::map<std::uint32_t, std::pair<std::uint32_t, Located>>> fresh;
  auto fresh_entry = [&](ID id) -> std::optional<Located> {
    auto c = fresh.find(id.client);
    if (c == fresh.end()) return std::nullopt;
    auto it = c->second.upper_bound(id.clock);
    if (it == c->second.begin()) return std::nullopt;
    --it;
    if (id.clock >= it->first + it->second.first) return std::nullopt;
    return it->second.second;
  };
  PeerWrites out;
  for (const auto& [client, blocks] : update.clients) {
    std::uint32_t next = sv.get(client);
    for (const auto& b : blocks) {
      std::uint64_t end = std::uint64_t{b.id.clock} + b.length;
      if (end <= sv.get(client)) continue;  // already integrated
      if (b.id.clock != next || b.kind != Block::Kind::Item || b.content != Block::Content::Any ||
          b.values.size() != 1 || b.length != 1) {
        return std::nullopt;
      }
      std::optional<Located> where;
      if (b.origin || b.right_origin) {
        ID ref = b.origin ? *b.origin : *b.right_origin;
        where = fresh_entry(ref);
        if (!where) where = live_entry(ref);
      } else if (b.parent == Block::Parent::Id && b.parent_sub) {
        if (b.parent_id.clock >= sv.get(b.parent_id.client)) return std::nullopt;
        Item* p = detail::get_item(impl, b.parent_id);
        if (!p || !p->is_item() || p->deleted() || p->ckind != detail::CKind::Type) return std::nullopt;
        auto m = map_of(p->type);
        if (m) where = Located{*m, *b.parent_sub};
      }
      if (!where) return std::nullopt;
      fresh[client][b.id.clock] = {b.length, *where};
      out.touched.push_back({where->map, where->key});
      out.values.push_back({{where->map, where->key}, b.values[0]});
      next = b.id.clock + b.length;
    }
  }
  for (const auto& [client, ranges] : update.delete_set.clients()) {
    for (const auto& r : ranges) {
      std::uint64_t clock = r.clock;
      while (clock < r.end()) {
        ID id{client, static_cast<std::uint32_t>(clock)};
        if (auto f = fresh_entry(id)) {
          out.touched.push_back({f->map, f->key});
          ++clock;
          continue;
        }
        if (clock >= sv.get(client)) return std::nullopt;  // would wait as a pending deletion
        Item* it = detail::get_item(impl, id);
        if (!it) return std::nullopt;
        if (it->is_item() && !it->deleted()) {
          if (!it->live.entry) return std::nullopt;
          auto m = map_of(it->live.parent);
          if (!m) return std::nullopt;
          out.touched.push_back({*m, std::string(it->live.entry->key())});
        }
        clock = std::max<std::uint64_t>(clock + 1, it->end());
      }
    }
  }
  std::sort(out.touched.begin(), out.touched.end());
  out.touched.erase(std::unique(out.touched.begin(), out.touched.end()), out.touched.end());
  return out;
}

}  // namespace vantreo::ydoc
