#include "ydoc/undo.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "ydoc/internal/core.hpp"

namespace vantreo::ydoc {

using namespace detail;

std::uint64_t system_clock_millis() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

struct UndoManager::Hook : AfterTxnHook {
  UndoManager* um;
  explicit Hook(UndoManager* m) : um(m) {}
  void after_transaction(TxnState& t) override { um->after_transaction(t); }
};

namespace {

// Splits so that a struct starts at `clock`; returns its index.
std::size_t find_index_clean_start(TxnState& t, StructList& list, std::uint32_t clock) {
  std::size_t idx = find_index(list, clock);
  Item* it = list[idx];
  if (it->clock < clock && it->kind == SKind::Item) {
    split_item(t, it, clock - it->clock);
    return idx + 1;
  }
  return idx;
}

// Calls f for every struct in the delete set's ranges, splitting at range
// boundaries (as Yjs's iterateDeletedStructs). Ranges past the store are skipped.
template <class F>
void iterate_deleted_structs(TxnState& t, const DeleteSet& ds, F&& f) {
  DocImpl& d = *t.doc;
  for (const auto& [client, ranges] : ds.clients()) {
    StructList* list = d.store.list(client);
    if (!list || list->empty()) continue;
    for (const DeleteRange& r : ranges) {
      std::uint32_t state = d.store.state(client);
      if (r.len == 0 || r.clock >= state) continue;
      std::uint64_t end = std::min<std::uint64_t>(r.end(), state);
      std::size_t idx = find_index_clean_start(t, *list, r.clock);
      for (;;) {
        Item* it = (*list)[idx++];
        if (end < it->end()) find_index_clean_start(t, *list, static_cast<std::uint32_t>(end));
        f(it);
        if (idx >= list->size() || (*list)[idx]->clock >= end) break;
      }
    }
  }
}

std::pair<Item*, std::uint32_t> follow_redone(DocImpl& d, ID id) {
  ID next = id;
  std::uint32_t diff = 0;
  Item* item = nullptr;
  for (int guard = 0; guard < 1 << 20; ++guard) {
    if (diff > 0) next.clock += diff;
    if (next.clock >= d.store.state(next.client)) break;
    item = get_item(d, next);
    diff = next.clock - item->clock;
    if (item->kind != SKind::Item || !(item->flags & kHasRedone)) break;
    next = redone_of(d, item);
  }
  return {item, diff};
}

Item* clean_start_of(TxnState& t, ID id) {
  if (id.clock >= t.doc->store.state(id.client)) return nullptr;
  return get_item_clean_start(t, id);
}

// Our own writes that are no longer in effect (taken back by an undo or
// overwritten by us or a peer): stepping over them to restore a value is no
// conflict, as a plain history would step over them. A peer's write, or one
// of ours still in effect (an untracked one), is.
struct OwnWrites {
  std::uint64_t client;
  bool step_over(const Item* r) const { return r->client == client && r->deleted(); }
};

Item* redo_item(TxnState& t, Item* item, const std::unordered_set<Item*>& redoitems, const DeleteSet& items_to_delete,
                const OwnWrites* own, bool ignore_remote_map_changes, int depth) {
  DocImpl& d = *t.doc;
  if (depth > 256 || item->kind != SKind::Item) return nullptr;
  if (item->flags & kHasRedone) return clean_start_of(t, redone_of(d, item));
  Branch* parent_branch = item->live.parent;
  if (!parent_branch) return nullptr;
  Item* parent_item = parent_branch->item;
  if (parent_item && parent_item->deleted()) {
    if (parent_item->kind != SKind::Item) return nullptr;
    if (!(parent_item->flags & kHasRedone) &&
        (!redoitems.count(parent_item) ||
         !redo_item(t, parent_item, redoitems, items_to_delete, own, ignore_remote_map_changes, depth + 1)))
      return nullptr;
    for (int guard = 0; parent_item && (parent_item->flags & kHasRedone) && guard < 1 << 20; ++guard) {
      parent_item = clean_start_of(t, redone_of(d, parent_item));
      if (!parent_item || parent_item->kind != SKind::Item) return nullptr;
    }
  }
  Branch* parent_type = parent_item ? (parent_item->ckind == CKind::Type ? parent_item->type : nullptr) : parent_branch;
  if (!parent_type) return nullptr;

  auto trace_to_parent = [&](Item* x) -> Item* {
    for (int guard = 0; x && guard < 1 << 20; ++guard) {
      if (x->kind != SKind::Item || !x->live.parent) return nullptr;
      if (x->live.parent->item == parent_item) return x;
      x = (x->flags & kHasRedone) ? clean_start_of(t, redone_of(d, x)) : nullptr;
    }
    return nullptr;
  };

  Item* left = nullptr;
  Item* right = nullptr;
  MapEntry* entry = nullptr;
  if (!item->live.entry) {
    left = item->left();
    right = item;
    while (left) {
      Item* tr = trace_to_parent(left);
      if (tr) {
        left = tr;
        break;
      }
      left = left->left();
    }
    while (right) {
      Item* tr = trace_to_parent(right);
      if (tr) {
        right = tr;
        break;
      }
      right = right->right();
    }
    if (left && left->live.parent != parent_type) left = nullptr;
    if (right && right->live.parent != parent_type) right = nullptr;
  } else {
    const std::string key(item->live.entry->key());
    entry = parent_type->keys().find_or_insert(key);
    if (item->right() && !ignore_remote_map_changes) {
      left = item;
      auto passes = [&](const Item* r) { return items_to_delete.contains(r->id()) || (own && own->step_over(r)); };
      bool collected = false;  // a copy that is no item any more: nothing to restore after
      auto follow = [&](Item* x) -> Item* {
        for (int guard = 0; x && (x->flags & kHasRedone) && guard < 1 << 20; ++guard) {
          x = clean_start_of(t, redone_of(d, x));
          if (x && x->kind != SKind::Item) collected = true;
          if (collected) return nullptr;
        }
        return x;
      };
      if (own) {
        // Each of our writes stepped over may have been given back since: its
        // copy is where the key's history goes on.
        while (left && left->right() && passes(left->right())) left = follow(left->right());
      } else {
        while (left && left->right() && passes(left->right())) left = left->right();
      }
      left = follow(left);
      if (collected) return nullptr;
      if (left && left->right()) return nullptr;  // another client wrote later
      if (left && (left->live.parent != parent_type || left->live.entry != entry)) left = entry->item();
    } else {
      left = entry->item();
    }
  }
  Item* it = d.pool.alloc();
  it->kind = SKind::Item;
  it->client = d.client_id;
  it->clock = next_clock(d);
  it->flags = kLive;
  if (left) {
    it->set_origin(left->last_id());
  }
  if (right) {
    it->set_right_origin(right->id());
  }
  it->live.parent = parent_type;
  it->live.entry = entry;
  it->set_left(left);
  it->set_right(right);
  copy_content(d, it, item);
  set_redone(d, item, it->id());
  // Unlike Yjs, the copy is not kept for its own sake: content is kept while
  // a stack item's deletions name it, and the copy's deletion, when recorded,
  // keeps it then.
  integrate_item(t, it);
  return it;
}

}  // namespace

UndoManager::UndoManager(Doc& doc, std::vector<SharedRef> scope, UndoOptions options)
    : doc_(&doc),
      timeout_(options.capture_timeout_ms),
      clock_(std::move(options.clock)),
      ignore_remote_map_changes_(options.ignore_remote_map_changes),
      restore_over_undone_(options.restore_over_undone),
      max_items_(options.max_items),
      hook_(std::make_unique<Hook>(this)) {
  for (const auto& s : scope) add_to_scope(s);
  for (auto& o : options.tracked_origins) tracked_.insert(std::move(o));
  if (!clock_) clock_ = system_clock_millis;
  doc_->impl().hooks.push_back(hook_.get());
}

UndoManager::~UndoManager() {
  auto& hooks = doc_->impl().hooks;
  hooks.erase(std::remove(hooks.begin(), hooks.end(), hook_.get()), hooks.end());
}

void UndoManager::add_to_scope(SharedRef type) {
  if (std::find(scope_.begin(), scope_.end(), type.branch()) == scope_.end()) scope_.push_back(type.branch());
}

void UndoManager::set_clock(std::function<std::uint64_t()> clock) {
  clock_ = clock ? std::move(clock) : std::function<std::uint64_t()>(system_clock_millis);
}

bool UndoManager::in_scope(const void* p) const {
  // An item is in scope when some ancestor branch (its parent, that parent's
  // parent, ...) is a scope type. Answers are cached per branch so that a
  // pass over many items of a deep tree stays linear.
  const Item* item = static_cast<const Item*>(p);
  if (item->kind != SKind::Item) return false;
  std::vector<const Branch*> chain;
  bool answer = false;
  for (const Branch* b = item->live.parent; b;) {
    auto f = scope_cache_.find(b);
    if (f != scope_cache_.end()) {
      answer = f->second;
      break;
    }
    chain.push_back(b);
    if (std::find(scope_.begin(), scope_.end(), b) != scope_.end()) {
      answer = true;
      break;
    }
    const Item* owner = b->item;
    if (!owner || owner->kind != SKind::Item) break;
    b = owner->live.parent;
  }
  for (const Branch* b : chain) scope_cache_[b] = answer;
  return answer;
}

void UndoManager::release(TxnState& t, const StackItem& s) {
  iterate_deleted_structs(t, s.deletions, [&](Item* it) {
    if (it->kind == SKind::Item && in_scope(it)) keep_item(it, false);
  });
  t.collect.merge(s.deletions);
}

void UndoManager::clear(bool undo_stack, bool redo_stack) {
  scope_cache_.clear();
  if ((undo_stack && can_undo()) || (redo_stack && can_redo())) {
    auto txn = doc_->transact();
    txn.state()->internal_origin = this;
    if (undo_stack) {
      for (const auto& s : undo_stack_) release(*txn.state(), s);
      undo_stack_.clear();
    }
    if (redo_stack) {
      for (const auto& s : redo_stack_) release(*txn.state(), s);
      redo_stack_.clear();
    }
  }
}

void UndoManager::after_transaction(TxnState& t) {
  scope_cache_.clear();
  bool scoped = false;
  for (Branch* b : scope_)
    if (t.changed_parent_types.count(b)) {
      scoped = true;
      break;
    }
  if (!scoped) return;
  bool tracked = t.internal_origin == this || (t.internal_origin == nullptr && tracked_.count(t.origin));
  if (!tracked) return;
  std::vector<StackItem>& stack = undoing_ ? redo_stack_ : undo_stack_;
  if (undoing_) {
    stop_capturing();
  } else if (!redoing_) {
    // A new change drops the redo stack (keep flags of its deletions are released).
    for (const auto& s : redo_stack_) release(t, s);
    redo_stack_.clear();
  }
  // Clients in the order their first struct arrived, as Yjs walks its state.
  std::vector<std::pair<std::size_t, std::uint64_t>> grown;
  for (const auto& [client, start] : t.grown) grown.emplace_back(t.doc->store.order_pos.at(client), client);
  std::sort(grown.begin(), grown.end());
  DeleteSet insertions;
  for (const auto& [pos, client] : grown) {
    std::uint32_t end = t.doc->store.state(client);
    std::uint32_t start = t.grown.at(client);
    if (end > start) insertions.add(client, start, end - start);
  }
  std::uint64_t now = clock_();
  bool merged = false;
  if (last_change_ > 0 && !stack.empty() && !undoing_ && !redoing_) {
    std::int64_t diff = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(last_change_);
    if (diff < static_cast<std::int64_t>(timeout_)) {
      StackItem& last = stack.back();
      last.deletions.merge(t.ds);
      last.insertions.merge(insertions);
      merged = true;
    }
  }
  if (!merged) stack.push_back(StackItem{std::move(insertions), t.ds});
  if (!undoing_ && !redoing_) last_change_ = now;
  iterate_deleted_structs(t, t.ds, [&](Item* it) {
    if (it->kind == SKind::Item && in_scope(it)) keep_item(it, true);
  });
  if (max_items_ > 0 && undo_stack_.size() > max_items_) {
    const std::size_t drop = undo_stack_.size() - max_items_;
    for (std::size_t i = 0; i < drop; ++i) release(t, undo_stack_[i]);
    undo_stack_.erase(undo_stack_.begin(), undo_stack_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

bool UndoManager::pop(std::vector<StackItem>& stack) {
  scope_cache_.clear();
  touched_.clear();
  touched_lists_ = false;
  bool result = false;
  DocImpl& d = doc_->impl();
  const std::uint32_t state_before = d.store.state(d.client_id);
  auto txn = doc_->transact();
  TxnState& t = *txn.state();
  t.internal_origin = this;
  while (!stack.empty() && !result) {
    // Read in place and taken off only before anything is carried out: a
    // failure on the way leaves it on the stack.
    const StackItem& top = stack.back();
    std::vector<Item*> redo_list;
    std::unordered_set<Item*> redo_set;
    std::vector<Item*> to_delete;
    iterate_deleted_structs(t, top.insertions, [&](Item* s) {
      if (s->kind != SKind::Item) return;
      if (s->flags & kHasRedone) {
        auto [target, diff] = follow_redone(d, s->id());
        if (!target) return;
        if (diff > 0) target = clean_start_of(t, {target->client, target->clock + diff});
        s = target;
      }
      if (s && s->kind == SKind::Item && !s->deleted() && in_scope(s)) to_delete.push_back(s);
    });
    iterate_deleted_structs(t, top.deletions, [&](Item* s) {
      if (s->kind == SKind::Item && in_scope(s) && !top.insertions.contains(s->id()) && redo_set.insert(s).second)
        redo_list.push_back(s);
    });
    // What each key held before, for the caller to compare with after.
    auto note = [&](Item* it) {
      if (!it->live.entry || !it->live.parent) {
        touched_lists_ = true;
        return;
      }
      TouchedKey k{it->live.parent, std::string(it->live.entry->key()), std::nullopt};
      if (const Item* now = it->live.entry->item(); now && !now->deleted() && now->ckind == CKind::Any) {
        ItemValues vals(now);
        if (!vals.empty()) k.before = vals.back();
      }
      touched_.push_back(std::move(k));
    };
    for (Item* it : to_delete) note(it);
    for (Item* it : redo_list) note(it);
    StackItem item = std::move(stack.back());
    stack.pop_back();
    const OwnWrites writes{d.client_id};
    const OwnWrites* own = restore_over_undone_ ? &writes : nullptr;
    bool performed = false;
    for (Item* s : redo_list)
      performed = redo_item(t, s, redo_set, item.insertions, own, ignore_remote_map_changes_, 0) != nullptr || performed;
    for (auto it = to_delete.rbegin(); it != to_delete.rend(); ++it) {
      delete_item(t, *it);
      performed = true;
    }
    // What it deleted is given back or was never to be: its content goes.
    release(t, item);
    result = performed;
  }
  // A split or a deleted range adds at most a struct header or a range entry.
  constexpr std::uint64_t kPieceBytes = 64;
  std::uint64_t pieces = 1 + t.splits;  // and our client's header
  for (const auto& [client, ranges] : t.ds.clients()) pieces += ranges.size();
  txn.commit();
  last_growth_ = encoded_struct_size(d, d.client_id, state_before) + kPieceBytes * pieces;
  return result;
}

bool UndoManager::undo() {
  undoing_ = true;
  bool r = pop(undo_stack_);
  undoing_ = false;
  return r;
}

bool UndoManager::redo() {
  redoing_ = true;
  bool r = pop(redo_stack_);
  redoing_ = false;
  return r;
}

}  // namespace vantreo::ydoc
