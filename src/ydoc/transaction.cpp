// Transactions: begin, commit (undo hooks, garbage collection, merging).
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ydoc/internal/core.hpp"

namespace vantreo::ydoc::detail {

std::unique_ptr<TxnState> begin_transaction(DocImpl& d, std::string_view origin) {
  auto t = std::make_unique<TxnState>();
  t->doc = &d;
  t->origin.assign(origin.data(), origin.size());
  d.active = t.get();
  return t;
}

namespace {

// Garbage-collects one deleted item: its content is dropped (a nested type's
// items become GC structs); with parent_gcd the item itself becomes a GC struct.
void gc_item(DocImpl& d, Item* root) {
  struct Work {
    Item* it;
    bool parent_gcd;
  };
  std::vector<Work> stack{{root, false}};
  while (!stack.empty()) {
    Work w = stack.back();
    stack.pop_back();
    Item* it = w.it;
    if (it->kind != SKind::Item) continue;
    if (it->ckind == CKind::Type && it->type) {
      Branch* b = it->type;
      if (b->item == it) {
        b->tombstone = std::make_unique<Item>();
        b->tombstone->kind = SKind::GC;
        b->tombstone->client = it->client;
        b->tombstone->clock = it->clock;
        b->tombstone->length = 1;
        b->item = b->tombstone.get();
      }
      for (Item* c = b->start; c; c = c->right()) stack.push_back({c, true});
      if (b->map) {
        for (std::size_t i = 0; i < b->map->size(); ++i)
          for (Item* c = b->map->at(i).item(); c; c = c->left()) stack.push_back({c, true});
      }
      b->start = nullptr;
      b->map.reset();
      b->length = 0;
      b->marker = nullptr;
    }
    if (w.parent_gcd) {
      clear_item_content(it);
      if (it->flags & kHasRedone) d.redone.erase(it);
      it->kind = SKind::GC;
      set_content_kind(it, CKind::Deleted);
      it->flags = kInStore;
      it->drop_links();
    } else {
      clear_item_content(it);
      set_content_kind(it, CKind::Deleted);
    }
  }
}

void try_gc_delete_set(TxnState& t, const DeleteSet& ds) {
  DocImpl& d = *t.doc;
  for (const auto& [client, ranges] : ds.clients()) {
    StructList* list = d.store.list(client);
    if (!list || list->empty()) continue;
    const std::uint32_t state = d.store.state(client);
    for (auto r = ranges.rbegin(); r != ranges.rend(); ++r) {
      if (r->clock >= state) continue;
      std::uint64_t end = r->end();
      for (std::size_t si = find_index(*list, r->clock); si < list->size(); ++si) {
        Item* it = (*list)[si];
        if (it->clock >= end) break;
        if (it->kind == SKind::Item && (it->flags & kDeleted) && !it->keep() && it->ckind != CKind::Deleted) gc_item(d, it);
      }
    }
  }
}

bool mergeable(const Item* left, const Item* right) {
  if (left->deleted() != right->deleted() || left->kind != right->kind) return false;
  if (left->kind == SKind::GC) return left->clock + left->length == right->clock && left->client == right->client;
  if (left->kind != SKind::Item) return false;
  if (!right->has_origin() || right->origin() != left->last_id()) return false;
  if (left->right() != right) return false;
  if (left->has_right_origin() != right->has_right_origin()) return false;
  if (left->has_right_origin() && left->right_origin() != right->right_origin()) return false;
  if (left->client != right->client || left->clock + left->length != right->clock) return false;
  if ((left->flags & kHasRedone) || (right->flags & kHasRedone)) return false;
  if (left->ckind != right->ckind || !splittable_kind(left->ckind)) return false;
  if (static_cast<std::uint64_t>(left->length) + right->length > kMaxClock) return false;
  return true;
}

// Merges right into left (mergeable(left, right) holds); right is freed.
void merge_into(DocImpl& d, Item* left, Item* right) {
  if (left->kind == SKind::GC) {
    left->length += right->length;
    d.pool.free(right);
    return;
  }
  if (right->keep()) left->flags |= kKeep;
  left->set_right(right->right());
  if (left->right()) left->right()->set_left(left);
  if (right->live.entry && right->live.entry->item() == right) right->live.entry->set_item(left);
  Branch* p = left->live.parent;
  if (p && p->marker == right) p->marker = nullptr;
  join_content(left, right);
  d.pool.free(right);
}

// Merges the pairs (i - 1, i) for every candidate index i, left to right, so
// that a merged struct can take in its next neighbour too. Candidates come as
// closed index ranges [lo, hi]; only they are visited, and the list closes up
// behind the first merge only, so a commit costs what it changed.
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

void compact(DocImpl& d, StructList& list, Ranges& cand) {
  if (cand.empty() || list.size() < 2) return;
  std::sort(cand.begin(), cand.end());
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t first_gap = kNone;  // lowest index whose struct was merged away
  std::size_t left = 0;           // the surviving struct left of the candidate
  std::size_t done = 0;           // candidates below this index were visited
  for (auto [lo, hi] : cand) {
    lo = std::max({lo, done, std::size_t{1}});
    hi = std::min(hi, list.size() - 1);
    for (std::size_t r = lo; r <= hi; ++r) {
      // A struct merged away leaves null behind; `left` still names the
      // struct that took it in.
      if (list[r - 1]) left = r - 1;
      if (mergeable(list[left], list[r])) {
        merge_into(d, list[left], list[r]);
        list[r] = nullptr;
        if (first_gap == kNone) first_gap = r;
      }
    }
    done = std::max(done, hi + 1);
  }
  if (first_gap == kNone) return;
  auto kept = std::remove(list.begin() + static_cast<std::ptrdiff_t>(first_gap), list.end(), nullptr);
  list.erase(kept, list.end());
}

// The earlier road: one pass from the first candidate to the end of the
// list. Kept so that tests can show both roads leave identical documents.
void compact_by_scan(DocImpl& d, StructList& list, Ranges& cand) {
  if (cand.empty() || list.size() < 2) return;
  std::sort(cand.begin(), cand.end());
  std::size_t first = std::max<std::size_t>(cand.front().first, 1);
  std::size_t w = first - 1;
  std::size_t ci = 0;
  for (std::size_t r = first; r < list.size(); ++r) {
    while (ci < cand.size() && cand[ci].second < r) ++ci;
    bool is_cand = ci < cand.size() && cand[ci].first <= r;
    if (is_cand && mergeable(list[w], list[r])) {
      merge_into(d, list[w], list[r]);
    } else {
      list[++w] = list[r];
    }
  }
  list.resize(w + 1);
}

void merge_structs(TxnState& t) {
  DocImpl& d = *t.doc;
  std::sort(t.fresh_runs.begin(), t.fresh_runs.end());
  std::unordered_map<std::uint64_t, Ranges> cand;
  // Around deletions, and around what was collected for an undo history.
  for (const DeleteSet* ds : {&t.ds, &t.collect}) {
    for (const auto& [client, ranges] : ds->clients()) {
      StructList* list = d.store.list(client);
      if (!list || list->empty()) continue;
      const std::uint32_t state = d.store.state(client);
      auto& c = cand[client];
      for (const auto& r : ranges) {
        if (r.len == 0 || r.clock >= state) continue;
        const auto last = static_cast<std::uint32_t>(std::min<std::uint64_t>(r.end(), state) - 1);
        std::size_t lo = find_index(*list, r.clock);
        std::size_t hi = std::min(list->size() - 1, 1 + find_index(*list, last));
        c.emplace_back(std::max<std::size_t>(lo, 1), hi);
      }
    }
  }
  // New structs.
  for (const auto& [client, before] : t.grown) {
    if (before == d.store.state(client)) continue;
    StructList* list = d.store.list(client);
    if (!list || list->size() < 2) continue;
    std::size_t first = std::max<std::size_t>(before == 0 ? 0 : find_index(*list, before), 1);
    auto& c = cand[client];
    // A fresh item never merges into its left neighbour: the new structs
    // are candidates between the fresh runs only.
    for (const auto& run : t.fresh_runs) {
      if (run.client != client) continue;
      std::size_t lo = find_index(*list, run.from), hi = find_index(*list, run.to - 1);
      if (lo > first) c.emplace_back(first, lo - 1);
      first = std::max(first, hi + 1);
    }
    if (first < list->size()) c.emplace_back(first, list->size() - 1);
  }
  // Splits.
  for (const ID& id : t.merge_structs) {
    StructList* list = d.store.list(id.client);
    if (!list || list->empty() || id.clock >= d.store.state(id.client)) continue;
    std::size_t pos = find_index(*list, id.clock);
    auto& c = cand[id.client];
    std::size_t lo = pos > 0 ? pos : 1;
    std::size_t hi = pos + 1 < list->size() ? pos + 1 : pos;
    if (lo <= hi) c.emplace_back(lo, hi);
  }
  for (auto& [client, c] : cand) {
    if (d.merge_by_scan) compact_by_scan(d, *d.store.list(client), c);
    else compact(d, *d.store.list(client), c);
  }
}

}  // namespace

void commit_transaction(TxnState* t) {
  if (!t || t->committed) return;
  DocImpl& d = *t->doc;
  t->committed = true;
  t->ds.normalize();
  for (Branch* b : t->changed) {
    if (b->item && b->item->deleted()) continue;
    for (Branch* x = b; x;) {
      if (!t->changed_parent_types.insert(x).second) break;
      Item* it = x->item;
      if (!it || it->kind != SKind::Item) break;
      x = it->live.parent;
    }
  }
  std::vector<AfterTxnHook*> hooks = d.hooks;
  for (AfterTxnHook* h : hooks) h->after_transaction(*t);
  t->collect.normalize();
  if (d.gc) {
    try_gc_delete_set(*t, t->ds);
    try_gc_delete_set(*t, t->collect);
  }
  merge_structs(*t);
}

}  // namespace vantreo::ydoc::detail
