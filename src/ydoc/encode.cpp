// Encoding the document (or what it holds beyond a state vector) as a v1 update.
#include <algorithm>

#include "ydoc/internal/core.hpp"

namespace vantreo::ydoc::detail {

template <class W>
void put_parent(W& w, const Branch* parent) {
  if (!parent->item) {
    w.var_uint(1);
    w.string(*parent->name);
  } else {
    w.var_uint(0);
    w.var_uint(parent->item->client);
    w.var_uint(parent->item->clock);
  }
}

template <class W>
void put_item(W& w, const Item* it, std::uint32_t offset) {
  if (it->kind == SKind::GC) {
    w.u8(0);
    w.var_uint(it->length - offset);
    return;
  }
  bool has_origin = offset > 0 || it->has_origin();
  ID origin = offset > 0 ? ID{it->client, it->clock + offset - 1} : it->origin();
  bool has_ro = it->has_right_origin();
  const MapEntry* entry = it->live.entry;
  std::uint8_t info = static_cast<std::uint8_t>(static_cast<std::uint8_t>(it->ckind) | (has_origin ? 0x80 : 0) |
                                                (has_ro ? 0x40 : 0) | (entry ? 0x20 : 0));
  w.u8(info);
  if (has_origin) {
    w.var_uint(origin.client);
    w.var_uint(origin.clock);
  }
  if (has_ro) {
    ID ro = it->right_origin();
    w.var_uint(ro.client);
    w.var_uint(ro.clock);
  }
  if (!has_origin && !has_ro) {
    put_parent(w, it->live.parent);
    if (entry) w.string(entry->key());
  }
  switch (it->ckind) {
    case CKind::Deleted:
      w.var_uint(it->length - offset);
      break;
    case CKind::Type: {
      TypeRef ref = it->type ? it->type->type_ref : it->type_ref;
      w.var_uint(static_cast<std::uint8_t>(ref));
      if (type_has_name(ref)) w.string(it->type ? std::string_view(it->type->node_name) : std::string_view());
      break;
    }
    case CKind::Json: {
      auto vals = item_values(it);
      w.var_uint(vals.size() - offset);
      for (std::size_t i = offset; i < vals.size(); ++i) w.string(vals[i].as_string());
      break;
    }
    case CKind::String:
      if (offset == 0) w.string(it->one.as_string());
      else w.string(split_utf16(it->one.as_string(), offset).second);
      break;
    case CKind::Binary:
    case CKind::Embed:
    case CKind::Format:
    case CKind::Doc: {
      auto raw = it->one.as_bytes();
      w.raw(raw.data(), raw.size());
      break;
    }
    case CKind::Any: {
      if (it->nest) {
        w.var_uint(1);
        w.nested_any(nested_outer(it->nest), nested_inner(it->nest), it->one);
        break;
      }
      auto vals = item_values(it);
      w.var_uint(vals.size() - offset);
      for (std::size_t i = offset; i < vals.size(); ++i) w.any(vals[i]);
      break;
    }
  }
}

void write_item(Writer& w, const Item* it, std::uint32_t offset) { put_item(w, it, offset); }

std::uint64_t new_map_entry_size(const Branch* parent, std::string_view key, const Any& value,
                                 std::optional<std::pair<std::uint8_t, std::uint8_t>> nested) {
  SizeCounter w;
  w.u8(0);  // info: no origins
  put_parent(w, parent);
  w.string(key);
  w.var_uint(1);
  if (nested) w.nested_any(nested->first, nested->second, value);
  else w.any(value);
  return w.size();
}

namespace {

// Appends the deleted ranges of list[from, to) to `ranges` (merging with the
// last one when adjacent).
void collect_deleted(const StructList& list, std::size_t from, std::size_t to, std::vector<DeleteRange>& ranges) {
  for (std::size_t i = from; i < to; ++i) {
    const Item* it = list[i];
    if (!it->deleted()) continue;
    if (!ranges.empty() && ranges.back().end() == it->clock)
      ranges.back().len += it->length;
    else
      ranges.push_back({it->clock, it->length});
  }
}

template <class W>
void put_diff(W& w, const DocImpl& d, const StateVector& remote) {
  std::vector<std::uint64_t> clients = d.store.sorted_clients();
  std::reverse(clients.begin(), clients.end());  // descending, as Yjs writes them
  std::size_t total = 0;
  std::vector<std::uint64_t> todo;
  for (std::uint64_t c : clients) {
    if (d.store.state(c) > remote.get(c)) {
      todo.push_back(c);
      total += d.store.list(c)->size();
    }
  }
  w.reserve(std::max<std::size_t>(1024, total * 32));  // untouched capacity costs no memory
  // The delete set covers the whole store; it is gathered in the same pass.
  std::vector<std::pair<std::uint64_t, std::vector<DeleteRange>>> deleted;
  w.var_uint(todo.size());
  std::size_t ti = 0;
  for (std::uint64_t client : clients) {
    const StructList& list = *d.store.list(client);
    std::vector<DeleteRange> ranges;
    if (ti < todo.size() && todo[ti] == client) {
      ++ti;
      std::uint32_t clock = std::max(remote.get(client), list.front()->clock);
      std::size_t start = find_index(list, clock);
      collect_deleted(list, 0, start, ranges);
      w.var_uint(list.size() - start);
      w.var_uint(client);
      w.var_uint(clock);
      for (std::size_t i = start; i < list.size(); ++i) {
        const Item* it = list[i];
        put_item(w, it, i == start ? clock - it->clock : 0);
        if (it->deleted()) {  // the delete set, gathered while the item is at hand
          if (!ranges.empty() && ranges.back().end() == it->clock)
            ranges.back().len += it->length;
          else
            ranges.push_back({it->clock, it->length});
        }
      }
    } else {
      collect_deleted(list, 0, list.size(), ranges);
    }
    if (!ranges.empty()) deleted.emplace_back(client, std::move(ranges));
  }
  w.var_uint(deleted.size());
  for (const auto& [client, ranges] : deleted) put_delete_entry(w, client, ranges);
}

}  // namespace

Bytes encode_diff(const DocImpl& d, const StateVector& remote) {
  Writer w;
  put_diff(w, d, remote);
  return w.take();
}

std::uint64_t encoded_diff_size(const DocImpl& d, const StateVector& remote) {
  SizeCounter w;
  put_diff(w, d, remote);
  return w.size();
}

std::uint64_t encoded_struct_size(const DocImpl& d, std::uint64_t client, std::uint32_t from_clock) {
  const StructList* list = d.store.list(client);
  if (!list || from_clock >= d.store.state(client)) return 0;
  SizeCounter w;
  std::size_t start = find_index(*list, from_clock);
  for (std::size_t i = start; i < list->size(); ++i) {
    const Item* it = (*list)[i];
    put_item(w, it, i == start ? from_clock - it->clock : 0);
  }
  return w.size();
}

}  // namespace vantreo::ydoc::detail
