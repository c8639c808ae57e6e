// Previewing an update: the integration order and placement of its structs
// (and of the waiting structs it releases) and the items its deletions hit,
// found from the document's store without changing it.
#include "ydoc/preview.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "ydoc/internal/core.hpp"

namespace vantreo::ydoc {

using namespace detail;

namespace {

// A struct still to integrate: a block of the update or a waiting raw item.
struct Ref {
  std::uint64_t client = 0;
  std::uint32_t clock = 0;
  std::uint32_t length = 0;
  bool gc = false;
  std::optional<ID> origin, right_origin;
  Block::Parent parent = Block::Parent::None;
  std::string_view root;
  ID parent_id;
  std::optional<std::string_view> sub;
  Block::Content content = Block::Content::Any;
  TypeRef type_ref = TypeRef::Array;
  std::span<const Any> values;
  std::uint64_t end() const noexcept { return std::uint64_t{clock} + length; }
};

Ref ref_of(const Block& b) {
  Ref r;
  r.client = b.id.client;
  r.clock = b.id.clock;
  r.length = b.length;
  r.gc = b.kind == Block::Kind::GC;
  if (b.kind != Block::Kind::Item) return r;
  r.origin = b.origin;
  r.right_origin = b.right_origin;
  if (!b.origin && !b.right_origin) {
    r.parent = b.parent;
    r.root = b.parent_root;
    r.parent_id = b.parent_id;
    if (b.parent_sub) r.sub = *b.parent_sub;
  }
  r.content = b.content;
  r.type_ref = b.type_ref;
  if (b.content == Block::Content::Any) {
    r.values = b.values;
    r.length = static_cast<std::uint32_t>(b.values.size());
  }
  return r;
}

class Previewer {
 public:
  Previewer(const DocImpl& d, UpdatePreview& out) : d_(d), out_(out) {}

  void add(const Ref& r) {
    if (r.length > 0) queues_[r.client].push_back(r);
  }

  void run(const Update& u) {
    for (auto& [client, q] : queues_) {
      std::stable_sort(q.begin(), q.end(), [](const Ref& a, const Ref& b) { return a.clock < b.clock; });
      check(client);
    }
    while (!ready_.empty()) {
      std::uint64_t c = ready_.back();
      ready_.pop_back();
      const auto& q = queues_[c];
      std::size_t& i = pos_[c];
      while (i < q.size() && q[i].end() <= state(c)) ++i;
      if (i == q.size() || missing(q[i])) continue;  // a repeat: the client was looked at again since
      integrate_head(c);
      check(c);
      wake(c);
    }
    for (const auto& [client, q] : queues_)
      if (pos_[client] < q.size()) out_.leaves_pending = true;
    deletions(u.delete_set);
    deletions(d_.pending.ds);
    // Types deleted take what lands in them along.
    for (auto& ins : out_.inserts) {
      if (ins.deleted || !ins.place || !ins.place->new_parent) continue;
      if (const auto* parent = insert_at(ins.place->parent.item); parent && parent->deleted) ins.deleted = true;
    }
  }

 private:
  std::uint32_t state(std::uint64_t client) {
    auto it = state_.find(client);
    if (it != state_.end()) return it->second;
    std::uint32_t s = d_.store.state(client);
    state_.emplace(client, s);
    return s;
  }

  // What the ref waits for (an item that must be there), as integration decides.
  std::optional<ID> missing(const Ref& r) {
    if (r.clock > state(r.client)) return ID{r.client, r.clock - 1};
    auto absent = [&](ID id) { return id.client != r.client && id.clock >= state(id.client); };
    if (r.origin && absent(*r.origin)) return r.origin;
    if (r.right_origin && absent(*r.right_origin)) return r.right_origin;
    if (r.parent == Block::Parent::Id && absent(r.parent_id)) return r.parent_id;
    return std::nullopt;
  }

  void check(std::uint64_t client) {
    auto& q = queues_[client];
    std::size_t& i = pos_[client];
    while (i < q.size() && q[i].end() <= state(client)) ++i;  // known already
    if (i == q.size()) return;
    if (auto m = missing(q[i])) waiters_[m->client].emplace(m->clock, client);
    else ready_.push_back(client);
  }

  void wake(std::uint64_t client) {
    auto w = waiters_.find(client);
    if (w == waiters_.end()) return;
    std::uint32_t s = state(client);
    while (!w->second.empty() && w->second.begin()->first < s) {
      std::uint64_t c = w->second.begin()->second;
      w->second.erase(w->second.begin());
      check(c);
    }
  }

  // The struct holding `id` (its clock below the client's state). Read
  // without the store's lookup cache: readers may run side by side.
  const Item* item_at(ID id) const {
    const StructList& list = *d_.store.list(id.client);
    return list[find_index(list, id.clock)];
  }

  // Every branch passed on the way up learns the answer too, so that the
  // items of a deep chain of nested types cost one walk, not one each.
  const std::string& root_of(const Branch* b) {
    static const std::string kCut;
    if (auto it = roots_.find(b); it != roots_.end()) return *it->second;
    std::vector<const Branch*> chain;
    const Branch* x = b;
    const std::string* root = &kCut;
    for (std::size_t guard = 0; x && guard < (1u << 20); ++guard) {
      if (auto it = roots_.find(x); it != roots_.end()) {
        root = it->second;
        break;
      }
      chain.push_back(x);
      ++out_.parent_steps;
      if (!x->item) {
        if (x->name) root = x->name;
        break;
      }
      if (x->item->kind != SKind::Item) break;  // collected: the chain is cut
      x = x->item->live.parent;
    }
    for (const Branch* c : chain) roots_.emplace(c, root);
    return *root;
  }

  UpdatePreview::Place place_in(const Branch* b, const MapEntry* entry) {
    UpdatePreview::Place p;
    if (!b->item) {
      p.parent.is_root = true;
      p.parent.root_name = b->name ? *b->name : std::string();
    } else {
      p.parent.item = b->item->id();
    }
    if (entry) p.key = std::string(entry->key());
    p.root = root_of(b);
    return p;
  }

  // The insert of this preview holding `id`, if any.
  UpdatePreview::Insert* insert_at(ID id) {
    auto c = placed_.find(id.client);
    if (c == placed_.end()) return nullptr;
    auto it = c->second.upper_bound(id.clock);
    if (it == c->second.begin()) return nullptr;
    --it;
    UpdatePreview::Insert& ins = out_.inserts[it->second];
    return id.clock < ins.id.clock + std::uint64_t{ins.length} ? &ins : nullptr;
  }

  // Where a struct beside `id` lands (none: a GC struct), and whether that
  // list's type is deleted (so it is deleted as it lands).
  std::pair<std::optional<UpdatePreview::Place>, bool> place_of(ID id) {
    if (id.clock < d_.store.state(id.client)) {
      const Item* it = item_at(id);
      if (it->kind != SKind::Item || !it->live.parent) return {std::nullopt, false};
      const Branch* b = it->live.parent;
      return {place_in(b, it->live.entry), b->item && b->item->deleted()};
    }
    const UpdatePreview::Insert* ins = insert_at(id);
    if (!ins || !ins->place) return {std::nullopt, false};
    return {ins->place, parent_deleted(*ins->place)};
  }

  bool parent_deleted(const UpdatePreview::Place& p) {
    if (!p.new_parent) {
      if (p.parent.is_root) return false;
      const Item* it = item_at(p.parent.item);
      return it->deleted();
    }
    const UpdatePreview::Insert* parent = insert_at(p.parent.item);
    return parent && parent->deleted;
  }

  // The type created at `id` (by the document or an earlier insert), as a
  // parent: its place with `key`, and whether it is deleted.
  std::pair<std::optional<UpdatePreview::Place>, bool> type_at(ID id, std::optional<std::string_view> key) {
    UpdatePreview::Place p;
    bool deleted = false;
    if (id.clock < d_.store.state(id.client)) {
      const Item* it = item_at(id);
      if (it->kind != SKind::Item || it->ckind != CKind::Type || !it->type || it->clock != id.clock)
        return {std::nullopt, false};
      p = place_in(it->type, nullptr);
      deleted = it->deleted();
    } else {
      const UpdatePreview::Insert* ins = insert_at(id);
      if (!ins || ins->id.clock != id.clock || ins->content != Block::Content::Type || !ins->place)
        return {std::nullopt, false};
      p.parent.item = id;
      p.new_parent = true;
      p.root = ins->place->root;
      deleted = ins->deleted;
    }
    if (key) p.key = std::string(*key);
    return {p, deleted};
  }

  void integrate_head(std::uint64_t client) {
    auto& q = queues_[client];
    const Ref& r = q[pos_[client]++];
    std::uint32_t offset = state(client) - r.clock;
    UpdatePreview::Insert ins;
    ins.id = {client, r.clock + offset};
    ins.length = r.length - offset;
    ins.content = r.gc ? Block::Content::Deleted : r.content;
    ins.type_ref = r.type_ref;
    if (!r.gc) {
      std::pair<std::optional<UpdatePreview::Place>, bool> where{std::nullopt, false};
      std::optional<ID> left = offset > 0 ? std::optional<ID>(ID{client, ins.id.clock - 1}) : r.origin;
      if (left || r.right_origin) {
        if (left) where = place_of(*left);
        if (r.right_origin) {
          auto right = place_of(*r.right_origin);
          if (left && right.first != where.first) where = {std::nullopt, false};  // origins in different lists
          else if (!left) where = right;
        }
      } else if (r.parent == Block::Parent::Root) {
        UpdatePreview::Place p;
        p.parent.is_root = true;
        p.parent.root_name = std::string(r.root);
        p.root = p.parent.root_name;
        if (r.sub) p.key = std::string(*r.sub);
        where = {p, false};
      } else if (r.parent == Block::Parent::Id) {
        where = type_at(r.parent_id, r.sub);
      }
      ins.place = std::move(where.first);
      ins.deleted = where.second || r.content == Block::Content::Deleted;
      if (ins.content == Block::Content::Any && offset < r.values.size())
        ins.values.assign(r.values.begin() + offset, r.values.end());
    }
    state_[client] = static_cast<std::uint32_t>(r.end());
    placed_[client][ins.id.clock] = out_.inserts.size();
    out_.inserts.push_back(std::move(ins));
  }

  void deletions(const DeleteSet& ds) {
    for (const auto& [client, ranges] : ds.clients()) {
      const std::uint32_t stored = d_.store.state(client);
      const std::uint32_t known = state(client);
      for (const DeleteRange& r : ranges) {
        std::uint64_t end = r.end();
        if (end > known) out_.leaves_pending = true;
        // Items of the document.
        if (r.clock < stored) {
          const StructList& list = *d_.store.list(client);
          for (std::size_t i = find_index(list, r.clock); i < list.size() && list[i]->clock < end; ++i) {
            const Item* it = list[i];
            if (it->deleted() || !it->live.parent) continue;
            std::uint32_t from = std::max(it->clock, r.clock);
            std::uint64_t to = std::min(it->end(), end);
            out_.removals.push_back({{client, from}, static_cast<std::uint32_t>(to - from),
                                     place_in(it->live.parent, it->live.entry),
                                     static_cast<Block::Content>(it->ckind)});
          }
        }
        // Inserts of this preview it covers whole.
        auto c = placed_.find(client);
        if (c == placed_.end() || end <= stored) continue;
        for (auto it = c->second.lower_bound(r.clock); it != c->second.end() && it->first < end; ++it) {
          UpdatePreview::Insert& ins = out_.inserts[it->second];
          if (ins.id.clock + std::uint64_t{ins.length} <= end) ins.deleted = true;
        }
      }
    }
  }

  const DocImpl& d_;
  UpdatePreview& out_;
  std::map<std::uint64_t, std::vector<Ref>> queues_;
  std::unordered_map<std::uint64_t, std::size_t> pos_;
  std::unordered_map<std::uint64_t, std::uint32_t> state_;
  std::unordered_map<std::uint64_t, std::multimap<std::uint32_t, std::uint64_t>> waiters_;
  std::vector<std::uint64_t> ready_;
  std::unordered_map<std::uint64_t, std::map<std::uint32_t, std::size_t>> placed_;
  std::unordered_map<const Branch*, const std::string*> roots_;  // root names outlive the preview
};

}  // namespace

UpdatePreview preview_update(const ReadTxn& txn, const Update& update) {
  const DocImpl& d = txn.doc().impl();
  UpdatePreview out;
  Previewer p(d, out);
  // The clock ranges each client of the update brings, merged and ascending.
  std::unordered_map<std::uint64_t, std::vector<std::pair<std::uint32_t, std::uint64_t>>> brought;
  for (const auto& [client, blocks] : update.clients)
    for (const Block& b : blocks) {
      if (b.kind == Block::Kind::Skip) continue;
      Ref r = ref_of(b);
      if (r.length > 0) brought[client].emplace_back(r.clock, r.end());
      p.add(r);
    }
  for (auto& [client, ranges] : brought) {
    std::sort(ranges.begin(), ranges.end());
    std::size_t w = 0;
    for (const auto& r : ranges) {
      if (w > 0 && r.first <= ranges[w - 1].second)
        ranges[w - 1].second = std::max(ranges[w - 1].second, r.second);
      else
        ranges[w++] = r;
    }
    ranges.resize(w);
  }
  auto brings = [&](ID id) {
    auto c = brought.find(id.client);
    if (c == brought.end()) return false;
    const auto& ranges = c->second;
    auto it = std::upper_bound(ranges.begin(), ranges.end(), id.clock,
                               [](std::uint32_t clock, const auto& r) { return clock < r.first; });
    return it != ranges.begin() && id.clock < std::prev(it)->second;
  };
  // Waiting structs, as blocks that live as long as the preview runs: only
  // those of clients the update may let go on (what they wait for is in it,
  // or waits to be let go on by it), so that a preview costs what the update
  // releases, not all that waits. A client let go on lets go on those that
  // wait for its structs.
  std::set<std::uint64_t> released;
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> awaiting;  // client -> clients waiting on it
  std::vector<std::uint64_t> go;
  for (const auto& [client, refs] : d.pending.refs) {
    auto w = d.pending.waits.find(client);
    if (w == d.pending.waits.end() || brings(w->second) || w->second.clock < d.store.state(w->second.client))
      go.push_back(client);
    else
      awaiting[w->second.client].push_back(client);
  }
  while (!go.empty()) {
    std::uint64_t c = go.back();
    go.pop_back();
    if (!released.insert(c).second) continue;
    auto a = awaiting.find(c);
    if (a == awaiting.end()) continue;
    go.insert(go.end(), a->second.begin(), a->second.end());
    awaiting.erase(a);
  }
  std::vector<Block> waiting;
  for (std::uint64_t client : released)
    for (const Item* it : d.pending.refs.at(client)) waiting.push_back(raw_block(it));
  for (const Block& b : waiting) p.add(ref_of(b));
  p.run(update);
  if (released.size() < d.pending.refs.size()) out.leaves_pending = true;
  return out;
}

}  // namespace vantreo::ydoc
