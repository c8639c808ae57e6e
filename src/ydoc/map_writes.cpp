#include "ydoc/map_writes.hpp"

#include <algorithm>
#include <map>

#include "ydoc/preview.hpp"

namespace vantreo::ydoc {

std::optional<PeerWrites> plain_map_writes(const Doc& doc, const Update& update, std::span<const MapRef> maps,
                                           std::span<const std::string_view> read_roots) {
  auto txn = doc.read();
  std::map<ID, std::size_t> index;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    if (maps[i].is_root()) return std::nullopt;
    index.emplace(maps[i].id().item, i);
  }
  UpdatePreview preview = preview_update(txn, update);
  // The map entry a place names, when it is one of the maps'.
  auto entry_of = [&](const UpdatePreview::Place& p) -> std::optional<PeerWrites::Entry> {
    if (p.new_parent || p.parent.is_root || !p.key) return std::nullopt;
    auto it = index.find(p.parent.item);
    if (it == index.end()) return std::nullopt;
    return PeerWrites::Entry{it->second, *p.key};
  };
  // A place under a root the caller never reads (a cut chain names none and
  // is not known to be such).
  auto unread = [&](const UpdatePreview::Place& p) {
    return !p.root.empty() && std::find(read_roots.begin(), read_roots.end(), p.root) == read_roots.end();
  };
  PeerWrites out;
  out.leaves_pending = preview.leaves_pending;
  for (const auto& ins : preview.inserts) {
    // A struct that lands collected holds nothing anyone reads.
    if (!ins.place) continue;
    if (unread(*ins.place)) {
      out.elsewhere = true;
      continue;
    }
    if (ins.content == Block::Content::Deleted) {
      // Collected content (a value overwritten or undone before it was
      // sent): no value, but the entry is read again from the document.
      auto e = entry_of(*ins.place);
      if (!e) return std::nullopt;
      out.touched.push_back(std::move(*e));
      continue;
    }
    if (ins.content != Block::Content::Any || ins.length != 1) return std::nullopt;
    auto e = entry_of(*ins.place);
    if (!e) return std::nullopt;
    out.touched.push_back(*e);
    out.values.emplace_back(std::move(*e), ins.values[0]);
  }
  for (const auto& r : preview.removals) {
    if (unread(r.place)) {
      out.elsewhere = true;
      continue;
    }
    auto e = entry_of(r.place);
    if (!e) return std::nullopt;
    out.touched.push_back(std::move(*e));
  }
  std::sort(out.touched.begin(), out.touched.end());
  out.touched.erase(std::unique(out.touched.begin(), out.touched.end()), out.touched.end());
  return out;
}

}  // namespace vantreo::ydoc
