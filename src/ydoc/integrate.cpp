// Integration of items (YATA), splitting, deletion, delete sets and the
// integration of decoded refs with missing-dependency detection.
#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "ydoc/internal/core.hpp"

namespace vantreo::ydoc::detail {

std::uint32_t next_clock(DocImpl& d) noexcept { return d.store.state(d.client_id); }

Item* get_item(DocImpl& d, ID id) noexcept {
  StructList* list = d.store.list(id.client);
  return (*list)[find_index(*list, id.clock)];
}

ID redone_of(const DocImpl& d, const Item* it) noexcept {
  auto f = d.redone.find(it);
  return f == d.redone.end() ? ID{} : f->second;
}

void set_redone(DocImpl& d, Item* it, ID id) {
  d.redone[it] = id;
  it->flags |= kHasRedone;
}

static void clear_redone(DocImpl& d, Item* it) {
  if (it->flags & kHasRedone) {
    d.redone.erase(it);
    it->flags &= static_cast<std::uint16_t>(~kHasRedone);
  }
}

// Left keeps the first diff clocks and a new right item takes the rest: clocks 10 to 14 cut at
// diff 2 leave 10 and 11 in left, and right starts at 12 with clock 11 as its origin. Expects 0 <
// diff < length.
Item* split_item(TxnState& t, Item* left, std::uint32_t diff) {
  DocImpl& d = *t.doc;
  Item* right = d.pool.alloc();
  right->kind = SKind::Item;
  right->client = left->client;
  right->clock = left->clock + diff;
  right->flags = static_cast<std::uint16_t>((left->flags & (kKeep | kCountable | kDeleted | kHasRightOrigin)) |
                                            kHasOrigin | kLive | kInStore);
  right->set_origin({left->client, left->clock + diff - 1});
  if (left->has_right_origin()) right->set_right_origin(left->right_origin());
  set_content_kind(right, left->ckind);
  right->type_ref = left->type_ref;
  split_content(left, right, diff);
  right->live.parent = left->live.parent;
  right->live.entry = left->live.entry;
  right->set_left(left);
  right->set_right(left->right());
  // The redone copy is offset the same way: left redone at clock 20 and cut at 2 gives right clock
  // 22.
  if (left->flags & kHasRedone) {
    ID r = redone_of(d, left);
    set_redone(d, right, {r.client, r.clock + diff});
  }
  left->set_right(right);
  if (right->right()) right->right()->set_left(right);
  t.merge_structs.push_back(right->id());
  ++t.splits;
  // The map entry must name the rightmost item of the key's chain, which is now right.
  if (right->live.entry && !right->right()) right->live.entry->set_item(right);
  StructList& list = *d.store.list(left->client);
  std::size_t idx = find_index(list, left->clock);
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(idx + 1), right);
  return right;
}

Item* get_item_clean_start(TxnState& t, ID id) {
  StructList& list = *t.doc->store.list(id.client);
  Item* it = list[find_index(list, id.clock)];
  // Only items are cut; a GC struct comes back whole and may start before id.
  if (it->clock < id.clock && it->kind == SKind::Item) return split_item(t, it, id.clock - it->clock);
  return it;
}

Item* get_item_clean_end(TxnState& t, ID id) {
  StructList& list = *t.doc->store.list(id.client);
  Item* it = list[find_index(list, id.clock)];
  // For clocks 10 to 14 and id clock 12, diff is 3, so the returned left part ends exactly at 12.
  if (id.clock != it->clock + it->length - 1 && it->kind == SKind::Item) split_item(t, it, id.clock - it->clock + 1);
  return it;
}

void add_changed_type(TxnState& t, Branch* type) {
  if (type == t.last_changed) return;
  Item* item = type->item;
  // Roots are recorded at once. A nested type counts only when its item is not deleted and existed
  // before the transaction, so types made within it are left out.
  if (!item || (item->clock < t.state_before(item->client) && !item->deleted())) {
    t.changed.insert(type);
    t.last_changed = type;
  }
}

static void add_to_store(TxnState& t, Item* it) {
  DocImpl& d = *t.doc;
  // Must come before the push, since it records the client's state as it was.
  t.note_growth(it->client);
  StructList& list = d.store.list_or_create(it->client);
  if (list.empty()) d.store.add_client(it->client);  // lists never empty again once filled
  list.push_back(it);
  it->flags |= kInStore;
}

// Stores the struct without content or links but with its ID and length, so the client's clocks
// have no gap and later structs can follow.
static void integrate_as_gc(TxnState& t, Item* it) {
  it->flags &= static_cast<std::uint16_t>(~kRawTypeName);
  clear_item_content(it);
  // Goes before the flags are masked below: without kHasRedone the map entry, keyed by this
  // address, would stay behind.
  clear_redone(*t.doc, it);
  it->kind = SKind::GC;
  set_content_kind(it, CKind::Deleted);
  it->flags &= static_cast<std::uint16_t>(kInStore);
  it->drop_links();
  add_to_store(t, it);
}

static inline bool same_origin(const Item* a, const Item* b) {
  // Flags are compared first because a missing origin reads as ID{}, which must not be taken for a
  // real one. Two items without origins count as having the same.
  if (a->has_origin() != b->has_origin()) return false;
  return !a->has_origin() || a->origin() == b->origin();
}
static inline bool same_right_origin(const Item* a, const Item* b) {
  if (a->has_right_origin() != b->has_right_origin()) return false;
  return !a->has_right_origin() || a->right_origin() == b->right_origin();
}

namespace {
// Small set of item pointers: linear for few entries, hashed beyond.
class ItemSet {
 public:
  void insert(Item* p) {
    if (big_.empty() && small_.size() < 32) {
      small_.push_back(p);
      return;
    }
    // The 33rd item moves all into the hash set; from then until clear(), a non-empty big_ means
    // small_ is not read.
    if (big_.empty()) big_.insert(small_.begin(), small_.end());
    big_.insert(p);
  }
  bool contains(Item* p) const {
    if (big_.empty()) return std::find(small_.begin(), small_.end(), p) != small_.end();
    return big_.count(p) != 0;
  }
  void clear() {
    small_.clear();
    big_.clear();
  }

 private:
  std::vector<Item*> small_;
  std::unordered_set<Item*> big_;
};
}  // namespace

// Finds the item's place among concurrent insertions, links it in, stores it, then creates its
// type or records its deletion. The links on entry are the resolved origins; without a parent the
// item becomes a GC struct.
void integrate_item(TxnState& t, Item* self) {
  DocImpl& d = *t.doc;
  Branch* parent = self->live.parent;
  if (!parent) {
    integrate_as_gc(t, self);
    return;
  }
  Item* left = self->left();
  Item* right = self->right();
  MapEntry* entry = self->live.entry;
  // True when the two origins are no longer neighbours or, without a left, when something may
  // already stand before right; otherwise the links hold as they are.
  if ((!left && (!right || right->left() != nullptr)) || (left && left->right() != right)) {
    Item* o;
    if (left) {
      o = left->right();
    } else if (entry) {
      o = entry->item();
      while (o && o->left()) o = o->left();
    } else {
      o = parent->start;
    }
    // Nothing between the origins (a new key of a map, say): left stays.
    if (o != right) {
      ItemSet conflicting, before_origin;
      Item* scan = nullptr;  // where the walk below stopped
      // The walk moves left past each item that must precede self. before_origin collects all
      // items seen, conflicting only those since left last moved.
      while (o && o != right) {
        before_origin.insert(o);
        conflicting.insert(o);
        if (same_origin(self, o)) {
          // Same insertion point: the lower client goes first. Client 7 meeting client 3 moves
          // past it; meeting client 9 with the same right origin it stops, and with another right
          // origin it looks further without moving left.
          if (o->client < self->client) {
            left = o;
            conflicting.clear();
          } else if (same_right_origin(self, o)) {
            break;
          }
        } else if (o->has_origin()) {
          Item* oo = get_item(d, o->origin());
          if (before_origin.contains(oo)) {
            // o hangs on an item seen earlier. If that item is already left of self's place, o
            // belongs there too; if it is still in conflict, the walk goes on undecided.
            if (!conflicting.contains(oo)) {
              left = o;
              conflicting.clear();
            }
          } else {
            break;
          }
        } else {
          break;
        }
        o = o->right();
      }
      // The right origin must lie to the right of the left origin: they were
      // neighbours when the item was made, and items never move. An item whose
      // origins contradict each other (only hostile updates make one) would be
      // placed differently depending on integration order; it becomes a GC
      // struct instead, the same on every replica.
      for (scan = o; scan && scan != right;) scan = scan->right();
      if (right && scan != right) {
        integrate_as_gc(t, self);
        return;
      }
    }
    self->set_left(left);
  }
  if (left) {
    // left may have moved during the walk, so its current neighbour counts, not the right origin.
    right = left->right();
    self->set_right(right);
    left->set_right(self);
  } else {
    Item* r;
    if (entry) {
      r = entry->item();
      while (r && r->left()) r = r->left();
    } else {
      r = parent->start;
      parent->start = self;
    }
    right = r;
    self->set_right(r);
  }
  if (right) {
    right->set_left(self);
  } else if (entry) {
    entry->set_item(self);
    // Self is now the key's rightmost item and so its value; the one it follows is superseded.
    if (left) delete_item(t, left);
  }
  if (!entry) {
    // The insertion may shift list positions, so the search marker is dropped. Map items do not
    // count towards length.
    parent->marker = nullptr;
    if (self->countable() && !(self->flags & kDeleted)) parent->length += self->length;
  }
  self->flags |= kLive;
  add_to_store(t, self);
  if (self->ckind == CKind::Deleted) {
    t.ds.add(self->client, self->clock, self->length);
    self->flags |= kDeleted;
  } else if (self->ckind == CKind::Type) {
    if (self->flags & kRawTypeName) {
      // raw_name and type share one union, so the name is read before type is written.
      std::string_view name(self->raw_name.ptr, self->raw_name.len);
      self->flags &= static_cast<std::uint16_t>(~kRawTypeName);
      self->type = d.new_branch(self->type_ref, name);
    } else if (!self->type) {
      self->type = d.new_branch(self->type_ref);
    }
    self->type->item = self;
  }
  add_changed_type(t, parent);
  // An item cannot outlive a deleted parent, and a key's item with another to its right is not the
  // current value. This runs after the length is updated, since delete_item() subtracts what was
  // added.
  if ((parent->item && parent->item->deleted()) || (entry && self->right())) delete_item(t, self);
}

void delete_item(TxnState& t, Item* root) {
  // Pre-order like Yjs's recursive delete: an item, then its type's list
  // children in order, then its map children in key order of insertion.
  std::vector<Item*> stack{root};
  std::vector<Item*> kids;
  while (!stack.empty()) {
    Item* it = stack.back();
    stack.pop_back();
    if (it->deleted()) {
      if (it != root) t.merge_structs.push_back(it->id());
      continue;
    }
    Branch* parent = it->live.parent;
    if (it->countable() && !it->live.entry) {
      parent->length -= it->length;
      parent->marker = nullptr;
    }
    // Set before the children are visited, so add_changed_type() refuses this item's type when
    // they are deleted.
    it->flags |= kDeleted;
    t.ds.add(it->client, it->clock, it->length);
    add_changed_type(t, parent);
    if (it->ckind == CKind::Type && it->type) {
      Branch* b = it->type;
      kids.clear();
      for (Item* c = b->start; c; c = c->right()) kids.push_back(c);
      // The last item of each key is enough, as integrate_item() deletes a value when another
      // lands to its right. Keys without an item are skipped.
      if (b->map)
        for (std::size_t i = 0; i < b->map->size(); ++i)
          if (Item* c = b->map->at(i).item()) kids.push_back(c);
      // Reversed, because the stack pops from its end: children a, b are pushed as b, a, so a and
      // its descendants go before b.
      stack.insert(stack.end(), kids.rbegin(), kids.rend());
      t.changed.erase(b);
      // The cache must not name a type missing from changed, or add_changed_type() would skip it.
      if (t.last_changed == b) t.last_changed = nullptr;
    }
  }
}

bool is_parent_of(const Branch* parent, const Item* child) noexcept {
  while (child && child->kind == SKind::Item) {
    const Branch* p = child->live.parent;
    if (!p) return false;
    if (p == parent) return true;
    child = p->item;
  }
  return false;
}

void keep_item(Item* it, bool keep) noexcept {
  // Stops at the first ancestor already in the wanted state; those above it are left as they are.
  while (it && it->kind == SKind::Item && it->keep() != keep) {
    if (keep)
      it->flags |= kKeep;
    else
      it->flags &= static_cast<std::uint16_t>(~kKeep);
    Branch* p = it->live.parent;
    it = p ? p->item : nullptr;
  }
}

// ------------------------------------------------------------ refs

namespace {

struct ClientRefs {
  std::deque<Item*> refs;  // refs[k - base] is ref number k
  std::size_t base = 0;
  std::size_t i = 0;       // next ref to take
  std::size_t size = 0;
};

// Resolves the links of a raw ref. Returns the client of a missing
// dependency, or kNone when everything is present (links are then resolved).
constexpr std::uint64_t kNone = ~std::uint64_t{0};

// Nothing is changed until the last dependency check passes, so a ref that must wait stays raw. A
// state is one past the last known clock: with state 5, clock 5 is missing.
std::uint64_t get_missing(TxnState& t, Item* it) {
  DocImpl& d = *t.doc;
  if (it->kind != SKind::Item) return kNone;
  if (it->has_origin()) {
    ID o = it->origin();
    if (o.client != it->client && o.clock >= d.store.state(o.client)) return o.client;
  }
  if (it->has_right_origin()) {
    ID ro = it->right_origin();
    if (ro.client != it->client && ro.clock >= d.store.state(ro.client)) return ro.client;
  }
  bool has_pid = it->flags & kHasParentId;
  if (has_pid && it->raw_parent() && it->raw.pclient != it->client && it->raw.pclock >= d.store.state(it->raw.pclient))
    return it->raw.pclient;

  // Switches the union from raw to live, so the parent data is copied out before origins and links
  // are set.
  const RawLinks raw = it->resolve_raw_parent();
  const bool has_root = !has_pid && raw.root;
  Item* left = nullptr;
  Item* right = nullptr;
  if (it->has_origin()) {
    left = get_item_clean_end(t, it->origin());
    it->set_origin(left->last_id());
  }
  if (it->has_right_origin()) {
    right = get_item_clean_start(t, it->right_origin());
    it->set_right_origin(right->id());
    // The split at the right origin may cut the struct resolved for the left
    // origin (only when the right origin lies before it: a hostile update);
    // resolve it again so the placement check below sees the truth.
    if (left) left = get_item(d, it->origin());
  }
  Branch* parent = nullptr;
  MapEntry* entry = nullptr;
  // A GC neighbour has no list to join; with no parent the item becomes GC as well.
  if ((left && left->kind != SKind::Item) || (right && right->kind != SKind::Item)) {
    parent = nullptr;
  } else if (!has_root && !has_pid) {
    if (left) {
      parent = left->live.parent;
      entry = left->live.entry;
    }
    if (right) {
      if (left && (right->live.parent != parent || right->live.entry != entry)) {
        parent = nullptr;  // origins in different lists: cannot be placed
        entry = nullptr;
      } else {
        parent = right->live.parent;
        entry = right->live.entry;
      }
    }
  } else if (has_pid) {
    Item* p = get_item(d, {raw.pclient, raw.pclock});
    // The parent must hold a type and start exactly at the named clock; otherwise the item ends up
    // without a parent.
    if (p->kind == SKind::Item && p->ckind == CKind::Type && p->type && p->clock == raw.pclock)
      parent = p->type;
  } else {
    // pclock holds the root name's length here, and a root not seen before is created.
    parent = d.root(std::string_view(raw.root, raw.pclock));
  }
  if (parent && (has_root || has_pid) && raw.sub)
    entry = parent->keys().find_or_insert(std::string_view(raw.sub, raw.sub_len));
  it->live.parent = parent;
  it->live.entry = entry;
  it->set_left(left);
  it->set_right(right);
  it->flags = static_cast<std::uint16_t>((it->flags & ~kHasParentId) | kLive);
  return kNone;
}

// Integrates a resolved ref, `offset` clocks of which are already known.
void integrate_ref(TxnState& t, Item* it, std::uint32_t offset) {
  DocImpl& d = *t.doc;
  if (it->kind == SKind::GC) {
    if (offset > 0) {
      it->clock += offset;
      it->length -= offset;
    }
    add_to_store(t, it);
    return;
  }
  // The front is in the store already: for clock 10, length 5 and state 12, offset is 2, so the
  // ref now starts at 12 and follows the struct ending at 11.
  if (offset > 0) {
    it->clock += offset;
    Item* left = get_item_clean_end(t, {it->client, it->clock - 1});
    it->set_origin(left->last_id());
    drop_content_front(it, offset);
    it->set_left(left);
  }
  // Robustness against hostile updates: neighbours must live in the same list.
  Branch* parent = it->live.parent;
  if (parent) {
    Item* l = it->left();
    Item* r = it->right();
    if ((l && (l->kind != SKind::Item || l->live.parent != parent || l->live.entry != it->live.entry)) ||
        (r && (r->kind != SKind::Item || r->live.parent != parent || r->live.entry != it->live.entry)))
      it->live.parent = nullptr;
  }
  if (!it->live.parent) {
    integrate_as_gc(t, it);
    return;
  }
  integrate_item(t, it);
}

}  // namespace

// Walks the refs client by client, highest client first. A ref that needs a struct from another
// client waits on the stack while that client's refs are taken; if they run out, the stack goes to
// the rest, along with the later refs of its clients.
RestRefs integrate_refs(TxnState& t, std::map<std::uint64_t, std::vector<Item*>>&& input) {
  DocImpl& d = *t.doc;
  RestRefs rest;
  // Refs are consumed front to back; consumed blocks are released as the walk
  // goes (every ref's fate is decided when it is taken: integrated, dropped as
  // already known, or moved to the rest), so a large update does not keep a
  // second list of its items alive while the store fills.
  std::deque<ClientRefs> storage;  // stays alive while `clients` forgets entries
  // Points into storage, whose deque keeps addresses stable as it grows.
  std::unordered_map<std::uint64_t, ClientRefs*> clients;
  std::vector<std::uint64_t> ids;
  for (auto& [client, refs] : input) {
    if (refs.empty()) continue;
    ids.push_back(client);
    ClientRefs& cr = storage.emplace_back();
    cr.refs.assign(refs.begin(), refs.end());
    cr.size = refs.size();
    std::vector<Item*>().swap(refs);
    clients[client] = &cr;
  }
  input.clear();
  if (ids.empty()) return rest;
  std::sort(ids.begin(), ids.end());
  for (auto& [client, cr] : clients) {
    StructList& list = d.store.list_or_create(client);
    std::size_t want = list.size() + cr->size;
    // At least doubles, so a run of small updates does not reallocate every time: with 100 full
    // slots, one more ref reserves 200, not 101.
    if (list.capacity() < want) list.reserve(std::max(want, list.capacity() * 2));
  }

  auto take = [](ClientRefs& cr) -> Item* {
    Item* it = cr.refs[cr.i - cr.base];
    ++cr.i;
    while (cr.base + 1 < cr.i) {  // keep the ref at i - 1 (it may go back to the rest)
      cr.refs.pop_front();
      ++cr.base;
    }
    return it;
  };
  auto next_target = [&]() -> ClientRefs* {
    while (!ids.empty()) {
      auto f = clients.find(ids.back());
      if (f != clients.end() && f->second->i < f->second->size) return f->second;
      ids.pop_back();
    }
    return nullptr;
  };
  std::vector<Item*> stack;
  auto add_stack_to_rest = [&]() {
    for (Item* item : stack) {
      std::uint64_t client = item->client;
      auto f = clients.find(client);
      auto& slot = rest.refs[client];
      if (f != clients.end()) {
        ClientRefs& cr = *f->second;
        // Steps back onto the ref taken last, so that the slice handed over starts with the
        // waiting item.
        if (cr.i > 0) --cr.i;
        for (Item* old : slot) d.pool.free(old);  // replaced (only with hostile cycles)
        slot.assign(cr.refs.begin() + static_cast<std::ptrdiff_t>(cr.i - cr.base), cr.refs.end());
        if (slot.empty() || slot.front() != item) d.pool.free(item);  // lost in a dependency cycle
        cr.refs.clear();
        // cur may still point here after the erase; i equal to size makes it look used up.
        cr.base = cr.i = cr.size;
        clients.erase(f);
      } else {
        for (Item* old : slot)
          if (old != item) d.pool.free(old);
        slot.assign(1, item);
      }
      ids.erase(std::remove(ids.begin(), ids.end(), client), ids.end());
    }
    stack.clear();
  };

  std::unordered_map<std::uint64_t, std::uint32_t> state;
  auto local_state = [&](std::uint64_t client) -> std::uint32_t {
    auto f = state.find(client);
    if (f != state.end()) return f->second;
    std::uint32_t s = d.store.state(client);
    state.emplace(client, s);
    return s;
  };

  ClientRefs* cur = next_target();
  if (!cur) return rest;
  Item* head = take(*cur);
  for (;;) {
    if (head->kind == SKind::Skip) {
      d.pool.free(head);
    } else {
      std::uint32_t local = local_state(head->client);
      // Clocks are missing before this ref: at state 5, a ref at clock 8 waits for 5 to 7, and so
      // does everything stacked below it.
      if (head->clock > local) {
        stack.push_back(head);
        add_stack_to_rest();
      } else {
        std::uint32_t offset = local - head->clock;
        std::uint64_t missing = get_missing(t, head);
        if (missing != kNone) {
          stack.push_back(head);
          auto f = clients.find(missing);
          // The awaited client has nothing more in this input, so the dependency cannot be met
          // now.
          if (f == clients.end() || f->second->i == f->second->size) {
            add_stack_to_rest();
          } else {
            head = take(*f->second);
            continue;
          }
        } else if (offset == 0 || offset < head->length) {
          integrate_ref(t, head, offset);
          // Trimming the front leaves the end unchanged, and a ref turned into GC keeps its
          // length, so this holds in both cases.
          state[head->client] = head->clock + head->length;
          if (rest.advanced.empty() || rest.advanced.back() != head->client) rest.advanced.push_back(head->client);
        } else {
          d.pool.free(head);  // already known
        }
      }
    }
    // Waiting refs come first: the top of the stack is checked again now that a ref it waited for
    // was handled.
    if (!stack.empty()) {
      head = stack.back();
      stack.pop_back();
    } else if (cur && cur->i < cur->size) {
      head = take(*cur);
    } else {
      cur = next_target();
      if (!cur) break;
      head = take(*cur);
    }
  }
  for (auto it = rest.refs.begin(); it != rest.refs.end();) {
    if (it->second.empty())
      it = rest.refs.erase(it);
    else
      ++it;
  }
  return rest;
}

DeleteSet apply_delete_set(TxnState& t, const DeleteSet& ds) {
  DocImpl& d = *t.doc;
  DeleteSet unapplied;
  for (const auto& [client, ranges] : ds.clients()) {
    StructList* list = d.store.list(client);
    std::uint32_t state = d.store.state(client);
    for (const DeleteRange& r : ranges) {
      std::uint64_t clock = r.clock;
      std::uint64_t end = r.end();
      if (clock < state) {
        // Only the part past the state waits: state 10 and range {8, 5} leave {10, 3} for later
        // and delete clocks 8 and 9.
        if (state < end) unapplied.add(client, state, static_cast<std::uint32_t>(end - state));
        std::size_t idx = find_index(*list, r.clock);
        Item* it = (*list)[idx];
        // The range starts inside this item: cut it and step to the right half, leaving the front
        // alive.
        if (!it->deleted() && it->clock < clock) {
          split_item(t, it, static_cast<std::uint32_t>(clock - it->clock));
          ++idx;
        }
        while (idx < list->size()) {
          it = (*list)[idx++];
          if (it->clock < end) {
            if (!it->deleted()) {
              // Cutting at the range's end keeps the tail alive; it becomes the next struct,
              // starts at end and so stops the loop. The loop goes by index because the insertion
              // may move the list's storage.
              if (end < it->end()) split_item(t, it, static_cast<std::uint32_t>(end - it->clock));
              delete_item(t, it);
            }
          } else {
            break;
          }
        }
      } else {
        unapplied.add(client, r.clock, r.len);
      }
    }
  }
  unapplied.normalize();
  return unapplied;
}

}  // namespace vantreo::ydoc::detail
