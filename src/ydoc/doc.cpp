// Documents, transactions, roots and applying updates.
#include "ydoc/doc.hpp"

#include <new>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include "base/random.hpp"
#include "ydoc/internal/core.hpp"
#include "ydoc/internal/parse.hpp"

namespace vantreo::ydoc {

using namespace detail;

namespace {

// Prints the message and aborts. Nothing unwinds, so no destructor runs and no open transaction
// commits on the way out.
[[noreturn]] void fatal(const char* msg) {
  std::fputs(msg, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// Only writers exclude each other: a write transaction is exclusive among
// writers; reads never block and are never blocked (the caller guarantees that
// no other thread reads while one writes, as the session's borrow flag does).
void lock_read(const DocImpl& d) { d.readers.fetch_add(1, std::memory_order_relaxed); }
void unlock_read(const DocImpl& d) { d.readers.fetch_sub(1, std::memory_order_relaxed); }

// The lock goes from 0 (free) to -1 (held by a writer). One attempt, no waiting, and not
// reentrant: a second write attempt fails even on the thread that already holds it. The acquire
// order pairs with the release store in unlock_write, so a new writer sees all that the last one
// wrote.
bool try_lock_write(const DocImpl& d) {
  int expected = 0;
  return d.lock.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
}

void unlock_write(const DocImpl& d) { d.lock.store(0, std::memory_order_release); }

// Stands in for the data pointer of an empty name. An empty string_view may hold a null pointer,
// but null in the raw links means "no root" or "no key", which is not the same as a root or key
// named "".
const char kEmpty[1] = {0};

// Builds a raw (unresolved) item from a block view; the view's strings must
// outlive the item's stay in a ref list.
Item* make_raw_item(DocImpl& d, const BlockView& v, std::vector<Any>& values) {
  Item* it = d.pool.alloc();
  it->client = v.id.client;
  it->clock = v.id.clock;
  it->length = v.length;
  switch (v.kind) {
    case Block::Kind::GC:
      it->kind = SKind::GC;
      // GC and Skip refs carry just an id and a length; the content kind is still set so that
      // later code finds a defined one.
      set_content_kind(it, CKind::Deleted);
      return it;
    case Block::Kind::Skip:
      it->kind = SKind::Skip;
      set_content_kind(it, CKind::Deleted);
      return it;
    case Block::Kind::Item:
      break;
  }
  it->kind = SKind::Item;
  std::uint16_t flags = 0;
  if (v.has_origin) {
    flags |= kHasOrigin;
    it->set_origin(v.origin);
  }
  if (v.has_right_origin) {
    flags |= kHasRightOrigin;
    it->set_right_origin(v.right_origin);
  }
  RawLinks raw{};
  raw.root = nullptr;
  if (v.parent == Block::Parent::Root) {
    raw.root = v.parent_root.empty() ? kEmpty : v.parent_root.data();
    // pclock has two uses: the length of the root name here, the clock of the parent item below.
    // kHasParentId tells them apart, and own_strings and raw_block depend on that.
    raw.pclock = static_cast<std::uint32_t>(v.parent_root.size());
  } else if (v.parent == Block::Parent::Id) {
    flags |= kHasParentId;
    raw.pclient = v.parent_id.client;
    raw.pclock = v.parent_id.clock;
  }
  if (v.has_sub && v.parent != Block::Parent::None) {
    raw.sub = v.sub.empty() ? kEmpty : v.sub.data();
    raw.sub_len = static_cast<std::uint32_t>(v.sub.size());
  }
  // Only an item without origins names its parent.
  if (!(flags & (kHasOrigin | kHasRightOrigin))) {
    // When the block names no parent either, the links still go in with a null root, which
    // raw_block reads back as no parent at all.
    it->set_raw_parent(raw);
    flags |= kRawParent;
  }
  // The cast needs CKind and Block::Content to number their kinds alike. raw_block casts back the
  // other way and resends_alike compares the two as bytes, so a new kind must get the same number
  // in both.
  CKind kind = static_cast<CKind>(v.content);
  set_content_kind(it, kind);
  it->type_ref = v.type_ref;
  if (countable_kind(kind)) flags |= kCountable;
  switch (kind) {
    case CKind::Any:
    case CKind::Json:
      // The length comes from the values, not from the block. One value is stored bare and several
      // as one array: three values give length 3 and an array of three, while a single value that
      // is itself an array gives length 1 and that array unwrapped. The length is what tells the
      // two apart.
      it->length = static_cast<std::uint32_t>(values.size());
      if (values.size() == 1)
        it->one = std::move(values[0]);
      else
        it->one = Any::array(std::move(values));
      break;
    case CKind::String:
      it->one = Any::string(v.text);
      break;
    case CKind::Binary:
    case CKind::Embed:
    case CKind::Format:
    case CKind::Doc:
      it->one = Any::bytes(v.raw);
      break;
    case CKind::Type:
      it->length = 1;
      if (type_has_name(v.type_ref)) {
        // Held like the parent names: a view until the item is integrated or
        // its strings are owned by the pending store.
        it->raw_name.ptr = v.type_name.empty() ? kEmpty : v.type_name.data();
        it->raw_name.len = static_cast<std::uint32_t>(v.type_name.size());
        flags |= kRawTypeName;
      }
      break;
    case CKind::Deleted:
      break;
  }
  // Assigns the whole word, so whatever flags the item had before are replaced by the set gathered
  // above.
  it->flags = flags;
  return it;
}

using RefMap = std::map<std::uint64_t, std::vector<Item*>>;

// Receives blocks from parse_structs and turns them into raw items grouped by client. begin_client
// has to come before the first block, since it sets the list that block appends to.
struct ItemSink {
  DocImpl* d;
  RefMap* refs;
  std::vector<Item*>* cur = nullptr;
  Result<void> begin_client(std::uint64_t client, std::size_t blocks) {
    // A std::map keeps its elements in place, so `cur` stays valid when other clients are added. A
    // client that comes twice goes on in the same list.
    cur = &(*refs)[client];
    cur->reserve(cur->size() + blocks);
    return {};
  }
  Result<void> block(const BlockView& v, std::vector<Any>& values) {
    if (v.length == 0) return {};  // zero-length blocks carry nothing
    cur->push_back(make_raw_item(*d, v, values));
    return {};
  }
};

// Returns parsed but unintegrated items to the pool when an update is rejected. The lists hold
// plain pointers, so clearing the map alone would not give the items back.
void free_refs(DocImpl& d, RefMap& refs) {
  for (auto& [c, list] : refs)
    for (Item* it : list) d.pool.free(it);
  refs.clear();
}

// `waiting`: the list is a pending one, whose refs the pending store counts.
void sort_refs(DocImpl& d, std::vector<Item*>& list, Pending* waiting = nullptr) {
  // Skip blocks only mark gaps; they are dropped (a later ref past a gap
  // waits for its missing clocks anyway).
  std::size_t w0 = 0;
  // Compacts in place: w0 is the next slot to fill and never runs ahead of the item being read.
  for (Item* it : list) {
    if (it->kind != SKind::Skip) {
      list[w0++] = it;
      continue;
    }
    if (waiting) {
      // The size is computed from the item itself, so it has to be subtracted before the item goes
      // back to the pool.
      waiting->bytes -= raw_encoded_size(it);
      --waiting->count;
    }
    d.pool.free(it);
  }
  list.resize(w0);
  auto by_clock = [](const Item* a, const Item* b) { return a->clock < b->clock; };
  // Lists that already come in clock order skip the sort. The stable sort keeps refs of equal
  // clock in their order of arrival, so of two with the same range the first one stays.
  if (!std::is_sorted(list.begin(), list.end(), by_clock)) std::stable_sort(list.begin(), list.end(), by_clock);
  // Drop refs wholly covered by an earlier one.
  std::size_t w = 0;
  std::uint64_t covered = 0;
  bool any = false;
  for (std::size_t r = 0; r < list.size(); ++r) {
    Item* it = list[r];
    // Only full cover drops a ref. With 0..5 kept (covered = 5), a ref 2..4 ends at 4 and goes,
    // while 3..8 ends at 8 and stays although it overlaps; covered then becomes 8.
    if (any && it->end() <= covered) {
      if (waiting) {
        waiting->bytes -= raw_encoded_size(it);
        --waiting->count;
      }
      d.pool.free(it);
      continue;
    }
    covered = any ? std::max(covered, it->end()) : it->end();
    any = true;
    list[w++] = it;
  }
  list.resize(w);
}

// Copies the strings a waiting ref points to into the pending store: the
// update they came from is gone once the apply returns.
void own_strings(Pending& p, Item* it) {
  // The flag makes this idempotent: a ref that comes back to the pending list after a round of
  // integration already points into the store and is not copied again.
  if (it->kind != SKind::Item || (it->flags & kOwnedStrings)) return;
  it->flags |= kOwnedStrings;
  // The n + 1 counts the terminating zero as well. The returned pointer stays good because a deque
  // does not move its elements when more are added at the end.
  auto keep = [&](const char* s, std::size_t n) {
    p.string_bytes += n + 1;
    return p.strings.emplace_back(s, n).c_str();
  };
  if (it->flags & kRawTypeName) it->raw_name.ptr = keep(it->raw_name.ptr, it->raw_name.len);
  if (!it->raw_parent()) return;
  if (it->raw.sub) it->raw.sub = keep(it->raw.sub, it->raw.sub_len);
  // With a parent id, pclock is a clock and there is no root name to copy; without one it is the
  // length of the name.
  if (!(it->flags & kHasParentId) && it->raw.root) it->raw.root = keep(it->raw.root, it->raw.pclock);
}

// Drops the strings of refs that have left, once they outweigh the rest.
void compact_strings(Pending& p) {
  // With no refs waiting nothing points into the store, so all of it can go at once.
  if (p.refs.empty()) {
    p.strings.clear();
    p.string_bytes = p.string_bytes_kept = 0;
    return;
  }
  // The threshold spreads the cost of copying: after a pass that kept 100000 bytes, the next one
  // runs at 265536. A small store is left alone until it reaches 65536.
  if (p.string_bytes < 2 * p.string_bytes_kept + 65536) return;
  // The old strings must outlive the loop, because own_strings copies from pointers that still
  // lead into them. They are freed when the function returns.
  std::deque<std::string> old;
  old.swap(p.strings);
  p.string_bytes = 0;
  for (auto& [c, list] : p.refs)
    for (Item* it : list) {
      // Without clearing the flag own_strings would return at once, and the ref would be left
      // pointing into the strings about to be freed.
      it->flags &= static_cast<std::uint16_t>(~kOwnedStrings);
      own_strings(p, it);
    }
  p.string_bytes_kept = p.string_bytes;
}

// The first thing a raw ref waits for: the item (client, clock) that must be
// present, or nothing when it can be integrated now.
std::optional<ID> first_missing(const DocImpl& d, const Item* it) {
  // With state 5 and a ref at clock 8 the answer is clock 7: once 7 is present, all clocks before
  // the ref are. The same test covers lower clocks of the ref's own client, which is why `absent`
  // looks at other clients only.
  if (it->clock > d.store.state(it->client)) return ID{it->client, it->clock - 1};
  if (it->kind != SKind::Item) return std::nullopt;
  auto absent = [&](ID id) { return id.client != it->client && id.clock >= d.store.state(id.client); };
  if (it->has_origin() && absent(it->origin())) return it->origin();
  if (it->has_right_origin() && absent(it->right_origin())) return it->right_origin();
  // The parent id counts only while the raw links are in use; an item with origins may carry the
  // flag without having stored a parent.
  if ((it->flags & kHasParentId) && it->raw_parent() && absent({it->raw.pclient, it->raw.pclock}))
    return ID{it->raw.pclient, it->raw.pclock};
  return std::nullopt;
}

// Adds refs to a client's pending list, keeping it in clock order.
void add_pending(DocImpl& d, std::uint64_t client, std::vector<Item*>&& list) {
  if (list.empty()) return;
  auto& dst = d.pending.refs[client];
  for (Item* it : list) {
    // Runs while the update that the strings point into is still alive, and before the ref is left
    // to wait beyond this call.
    own_strings(d.pending, it);
    d.pending.bytes += raw_encoded_size(it);
  }
  d.pending.count += list.size();
  // Compares only the ends of the two lists, which relies on both being in clock order already. An
  // old list ending at a ref of clock 10 and new refs from clock 12 on are simply joined.
  bool in_order = dst.empty() || dst.back()->clock <= list.front()->clock;
  std::size_t mid = dst.size();
  dst.insert(dst.end(), list.begin(), list.end());
  if (in_order) return;
  std::inplace_merge(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(mid), dst.end(),
                     [](const Item* a, const Item* b) { return a->clock < b->clock; });
  sort_refs(d, dst, &d.pending);  // drops refs the others cover
}

// The shared path of both apply_update overloads and of apply_delete_set. Structs are integrated
// first, then waiting refs in rounds for as long as a round makes some ready, and deletions last,
// so that they can reach items that have just arrived. What still cannot be applied ends up in the
// document's pending store.
void apply_refs_and_ds(TxnState& t, RefMap&& refs, const DeleteSet& ds) {
  DocImpl& d = *t.doc;
  Pending& p = d.pending;
  for (auto& [c, list] : refs) sort_refs(d, list);
  // Clients whose pending structs the update may let go on: those it brings
  // more of, those whose awaited items arrive, those it leaves waiting.
  std::set<std::uint64_t> check;
  std::set<std::uint64_t> advanced;
  // The update's structs go first even where the client has some waiting,
  // as in Yjs: a struct at the client's next clock integrates now, and what
  // waited for those clocks is then known already (whatever it held).
  for (const auto& [c, list] : refs)
    if (p.refs.contains(c)) check.insert(c);
  RestRefs rest = integrate_refs(t, std::move(refs));
  // Each round parks the leftovers, wakes the clients whose awaited clocks arrived, and integrates
  // those now ready. It ends when no checked client can start.
  for (;;) {
    for (auto& [c, list] : rest.refs) {
      add_pending(d, c, std::move(list));
      check.insert(c);
    }
    std::sort(rest.advanced.begin(), rest.advanced.end());
    rest.advanced.erase(std::unique(rest.advanced.begin(), rest.advanced.end()), rest.advanced.end());
    for (std::uint64_t c : rest.advanced) {
      advanced.insert(c);
      auto w = p.waiters.find(c);
      if (w == p.waiters.end()) continue;
      std::uint32_t state = d.store.state(c);
      // Waiters are ordered by awaited clock, so the loop stops at the first one not reached. When
      // the state moves from 5 to 8, waiters on clocks up to 7 wake and one on 8 stays, as state
      // is the first clock not yet held.
      while (!w->second.empty() && w->second.begin()->first < state) {
        check.insert(w->second.begin()->second);
        w->second.erase(w->second.begin());
      }
      if (w->second.empty()) p.waiters.erase(w);
    }
    RefMap ready;
    for (std::uint64_t c : check) {
      auto f = p.refs.find(c);
      if (f == p.refs.end()) {
        p.waits.erase(c);
        continue;
      }
      // Only the front ref is tested, since the later ones follow it in clock order. The whole
      // list is then handed over, and whatever gets stuck further on comes back through rest.refs.
      auto need = first_missing(d, f->second.front());
      if (!need) {
        // The whole list leaves the counters here; add_pending counts again the refs that return.
        for (const Item* it : f->second) p.bytes -= raw_encoded_size(it);
        p.count -= f->second.size();
        ready.emplace(c, std::move(f->second));
        p.refs.erase(f);
        p.waits.erase(c);
        continue;
      }
      auto w = p.waits.find(c);
      // The need is unchanged, so its waiter entry is still in place: entries are removed only
      // once their clock is held, and then it would no longer be the need.
      if (w != p.waits.end() && w->second == *need) continue;
      p.waits[c] = *need;
      // An entry left from an earlier need of this client is not removed. It costs no more than
      // one extra check when its clock arrives.
      p.waiters[need->client].emplace(need->clock, c);
    }
    check.clear();
    if (ready.empty()) break;
    rest = integrate_refs(t, std::move(ready));
  }
  // Has to wait until the rounds are over. Refs handed to integrate_refs are no longer in p.refs,
  // so compacting earlier would free strings they still point to.
  compact_strings(p);
  // Deletions: the update's, then the waiting ones of clients that grew.
  DeleteSet ds_rest = apply_delete_set(t, ds);
  // Waiting deletions are retried just for clients that gained structs in this call, because for
  // the others nothing has changed. What remains of both sets is merged back to wait on.
  if (!p.ds.empty()) ds_rest.merge(apply_delete_set(t, p.ds.take(advanced)));
  if (!ds_rest.empty()) p.ds.merge(ds_rest);
}

}  // namespace

// The reverse of make_raw_item, for refs that are not integrated. It copies strings and values
// into the block, so the result does not depend on the ref or on the pending strings.
Block detail::raw_block(const Item* it) {
  Block b;
  b.id = it->id();
  b.length = it->length;
  if (it->kind != SKind::Item) {
    b.kind = it->kind == SKind::GC ? Block::Kind::GC : Block::Kind::Skip;
    return b;
  }
  if (it->has_origin()) b.origin = it->origin();
  if (it->has_right_origin()) b.right_origin = it->right_origin();
  if (it->raw_parent()) {
    if (it->flags & kHasParentId) {
      b.parent = Block::Parent::Id;
      b.parent_id = {it->raw.pclient, it->raw.pclock};
    } else if (it->raw.root) {
      b.parent = Block::Parent::Root;
      // pclock is the name's length in this branch, not a clock.
      b.parent_root.assign(it->raw.root, it->raw.pclock);
    }
    if (it->raw.sub) b.parent_sub = std::string(it->raw.sub, it->raw.sub_len);
  }
  b.content = static_cast<Block::Content>(it->ckind);
  b.type_ref = it->type_ref;
  switch (it->ckind) {
    case CKind::Any:
    case CKind::Json: {
      auto vals = item_values(it);
      b.values.assign(vals.begin(), vals.end());
      break;
    }
    case CKind::String: b.text = it->one.as_string(); break;
    case CKind::Binary:
    case CKind::Embed:
    case CKind::Format:
    case CKind::Doc: {
      auto raw = it->one.as_bytes();
      b.raw.assign(raw.begin(), raw.end());
      break;
    }
    case CKind::Type:
      if (it->flags & kRawTypeName) b.type_name.assign(it->raw_name.ptr, it->raw_name.len);
      break;
    case CKind::Deleted: break;
  }
  return b;
}

// Builds a full copy of the block just to measure it, so the cost grows with the content. The
// pending byte count adds this on entry and subtracts it on leaving, so a waiting ref must not
// change in a way that alters its size.
std::uint64_t detail::raw_encoded_size(const Item* it) { return encoded_block_size(raw_block(it)); }

// ------------------------------------------------------------ Doc

Doc::Doc(std::uint64_t client_id) : Doc(DocOptions{client_id, {}, true}) {}

Doc::Doc(DocOptions options) : impl_(std::make_unique<DocImpl>()) {
  // Bits beyond kMaxClientId are dropped, so client_id() can return another number than the one
  // passed in.
  impl_->client_id = options.client_id & kMaxClientId;
  // An empty guid asks for a random one, so two documents made without a guid do not share one.
  impl_->guid = options.guid.empty() ? base::random_hex(32) : std::move(options.guid);
  impl_->gc = options.gc;
}

Doc::~Doc() = default;

std::uint64_t Doc::client_id() const noexcept { return impl_->client_id; }
const std::string& Doc::guid() const noexcept { return impl_->guid; }

// Refuses while a write is open, and refuses an id other than the current one if structs of it are
// stored or waiting: new items under that id could take clocks another writer has used. Returning
// false leaves the id as it was; passing the current id succeeds even when it has structs.
bool Doc::set_client_id(std::uint64_t client_id) {
  const DocImpl& d = *impl_;
  if (d.active != nullptr || d.lock.load(std::memory_order_acquire) != 0) return false;
  std::uint64_t id = client_id & kMaxClientId;
  if (id != d.client_id) {
    const StructList* held = d.store.list(id);
    if ((held && !held->empty()) || d.pending.refs.contains(id)) return false;
  }
  impl_->client_id = id;
  return true;
}

std::uint64_t Doc::random_client_id() {
  for (;;) {
    // Zero is drawn again, so the result lies between 1 and kMaxClientId.
    std::uint64_t v = base::random_u64() & kMaxClientId;
    if (v != 0) return v;
  }
}

ReadTxn Doc::read() const {
  lock_read(*impl_);
  return ReadTxn(this, false);
}

namespace {

// Begins a transaction under the write lock just taken. Beginning allocates;
// when that fails the lock goes again, so the document stays writable.
std::unique_ptr<TxnState> begin_locked(DocImpl& d, std::string_view origin) {
  // Releases the lock if begin_transaction throws. Once the transaction exists the guard is
  // disarmed, and from then on commit or the WriteTxn destructor gives the lock back.
  struct Unlock {
    const DocImpl* d;
    ~Unlock() {
      if (d) unlock_write(*d);
    }
  } unlock{&d};
  auto t = begin_transaction(d, origin);
  unlock.d = nullptr;
  return t;
}

}  // namespace

WriteTxn Doc::transact(std::string_view origin) {
  // Opening a second write transaction here ends the process, also when the first is open on the
  // same thread. Callers that may meet an open one should use try_transact.
  if (!try_lock_write(*impl_)) fatal("ydoc: write transaction opened while another write transaction is open");
  return WriteTxn(this, begin_locked(*impl_, origin));
}

std::optional<WriteTxn> Doc::try_transact(std::string_view origin) {
  if (!try_lock_write(*impl_)) return std::nullopt;
  return WriteTxn(this, begin_locked(*impl_, origin));
}

MapRef Doc::get_or_insert_map(std::string_view name) {
  Branch* b = impl_->root(name);
  // The first typed access settles the root's type; later calls leave type_ref alone, whichever
  // accessor they come through.
  if (!b->typed) {
    b->typed = true;
    b->type_ref = TypeRef::Map;
  }
  return MapRef(b);
}

ArrayRef Doc::get_or_insert_array(std::string_view name) {
  Branch* b = impl_->root(name);
  if (!b->typed) {
    b->typed = true;
    b->type_ref = TypeRef::Array;
  }
  return ArrayRef(b);
}

// ------------------------------------------------------------ ReadTxn

ReadTxn::ReadTxn(ReadTxn&& o) noexcept : doc_(o.doc_), write_(o.write_) { o.doc_ = nullptr; }

ReadTxn::~ReadTxn() {
  // A moved-from transaction has a null doc_ and counts nothing down. For a write transaction the
  // base holds no read count; its lock is released in commit.
  if (doc_ && !write_) unlock_read(doc_->impl());
}

bool ReadTxn::has_root(std::string_view name) const { return doc_->impl().find_root(name) != nullptr; }

std::vector<std::string> ReadTxn::root_names() const {
  std::vector<std::string> out;
  for (const auto& [name, b] : doc_->impl().roots) out.push_back(name);
  return out;
}

// Looks the root up without creating it, so an unknown name gives nullopt. The root's recorded
// type is not consulted.
std::optional<MapRef> ReadTxn::get_map(std::string_view name) const {
  Branch* b = doc_->impl().find_root(name);
  if (!b) return std::nullopt;
  return MapRef(b);
}

std::optional<ArrayRef> ReadTxn::get_array(std::string_view name) const {
  Branch* b = doc_->impl().find_root(name);
  if (!b) return std::nullopt;
  return ArrayRef(b);
}

StateVector ReadTxn::state_vector() const { return doc_->impl().store.state_vector(); }

Bytes ReadTxn::encode_state_vector() const { return state_vector().encode(); }

DeleteSet ReadTxn::delete_set() const {
  DeleteSet ds;
  const DocImpl& d = doc_->impl();
  for (std::uint64_t c : d.store.sorted_clients()) {
    const StructList& list = *d.store.list(c);
    for (const Item* it : list)
      if (it->deleted()) ds.add(c, it->clock, it->length);
  }
  return ds;
}

Bytes ReadTxn::encode_state_as_update(const StateVector& remote) const { return encode_diff(doc_->impl(), remote); }
std::uint64_t ReadTxn::encoded_state_size(const StateVector& remote) const {
  return encoded_diff_size(doc_->impl(), remote);
}
std::uint64_t ReadTxn::encoded_struct_size(std::uint64_t client, std::uint32_t from_clock) const {
  return detail::encoded_struct_size(doc_->impl(), client, from_clock);
}

namespace {

// The same value down to the bits of a number: what a resend must repeat.
bool identical(const Any& a, const Any& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Any::Kind::Number: {
      const double x = a.as_number(), y = b.as_number();
      // Compares bits where == would not do: 0.0 and -0.0 are equal by value but differ here,
      // while a NaN matches a NaN of the same bits.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Any::Kind::Array: {
      auto x = a.as_array(), y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!identical(x[i], y[i])) return false;
      return true;
    }
    case Any::Kind::Object: {
      auto x = a.as_object(), y = b.as_object();
      if (x.size() != y.size()) return false;
      // Entries are compared by position, so the same keys in another order count as different.
      for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i].first != y[i].first || !identical(x[i].second, y[i].second)) return false;
      return true;
    }
    default:
      return a == b;
  }
}

// Value `j` of an item, compared without building a nested item's arrays.
bool item_value_is(const Item* it, std::size_t j, const Any& v) {
  // A nested item stands for [outer, [inner, value]], with both numbers as bigints, but stores
  // only the value and the nest. The shape is checked piece by piece against `v` instead of being
  // built.
  if (it->nest) {
    auto outer = v.as_array();
    if (!v.is_array() || outer.size() != 2 || !outer[0].is_bigint() || outer[0].as_bigint() != nested_outer(it->nest) ||
        !outer[1].is_array())
      return false;
    auto inner = outer[1].as_array();
    return inner.size() == 2 && inner[0].is_bigint() && inner[0].as_bigint() == nested_inner(it->nest) &&
           identical(inner[1], it->one);
  }
  auto values = item_values(it);
  return j < values.size() && identical(values[j], v);
}

}  // namespace

// Tells whether the update repeats all that this document holds from the client, clock by clock
// and with the same content and links. Block borders may differ, since items can be split or
// merged. Holding nothing gives true; an update without that client gives false once something is
// held.
bool ReadTxn::resends_alike(const Update& update, std::uint64_t client) const {
  const DocImpl& d = doc_->impl();
  const StructList* list = d.store.list(client);
  const std::uint32_t held = d.store.state(client);
  if (!list || held == 0) return true;
  auto blocks = update.clients.find(client);
  if (blocks == update.clients.end()) return false;
  // The clock the next block must start at: the client's run comes once, in
  // clock order and without gaps (a run given twice, or out of order, could
  // count clocks twice and leave others out).
  std::uint64_t next = 0;
  std::size_t at = 0;  // our struct at the clock looked at
  for (const Block& b : blocks->second) {
    if (b.id.clock != next) return false;
    // The clock equals `next` here, so everything held has been compared already and the final
    // test succeeds. What the update adds beyond that is not looked at.
    if (b.id.clock >= held) break;
    // Summed in 64 bits so that clock plus length cannot wrap, then cut to what is held. With 5
    // clocks held, a block at 3 of length 4 ends at 7 and is compared for clocks 3 and 4.
    const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t(b.id.clock) + b.length, held));
    if (b.kind == Block::Kind::Skip) return false;
    const bool gone = b.kind == Block::Kind::GC || b.content == Block::Content::Deleted;
    for (std::uint32_t c = b.id.clock; c < end; ++c) {
      if (gone) {
        // Content that is gone cannot be compared, so the update must at least list the clock as
        // deleted.
        if (!update.delete_set.contains(ID{client, c})) return false;
        continue;
      }
      // `at` normally just moves forward with the clocks; the search is needed only when it is
      // past the end or beyond the clock looked at.
      if (at >= list->size() || (*list)[at]->clock > c) at = find_index(*list, c);
      while ((*list)[at]->clock + (*list)[at]->length <= c) ++at;
      const Item* it = (*list)[at];
      if (it->kind != SKind::Item) return false;
      // j is the offset in our item and k the offset in their block; they differ where the two
      // sides are cut differently.
      const std::uint32_t j = c - it->clock, k = c - b.id.clock;
      if (static_cast<std::uint8_t>(it->ckind) != static_cast<std::uint8_t>(b.content)) return false;
      if (b.content == Block::Content::Any) {
        if (k >= b.values.size() || !item_value_is(it, j, b.values[k])) return false;
      } else if (b.content == Block::Content::Type) {
        if (!it->type || it->type->type_ref != b.type_ref || it->type->node_name != b.type_name) return false;
      } else {
        return false;  // what this document writes is values and types
      }
      // Inside a run each clock has the one before it as its origin, and only the first carries a
      // written one. If their block covers 10..13 and ours is split at 12, then at clock 12 theirs
      // is the implied 11, and our second item must have 11 as its stored origin.
      const std::optional<ID> theirs = k > 0 ? std::optional<ID>(ID{client, c - 1}) : b.origin;
      const std::optional<ID> ours = j > 0 ? std::optional<ID>(ID{client, c - 1})
                                           : it->has_origin() ? std::optional<ID>(it->origin()) : std::nullopt;
      if (theirs != ours) return false;
      const std::optional<ID> ours_right = it->has_right_origin() ? std::optional<ID>(it->right_origin()) : std::nullopt;
      if (b.right_origin != ours_right) return false;
      if (k == 0 && !b.origin && !b.right_origin) {
        // The parent and key are written only without origins.
        if (it->raw_parent() || !it->live.parent) return false;
        const Branch* parent = it->live.parent;
        switch (b.parent) {
          case Block::Parent::Root:
            if (parent->item || !parent->name || *parent->name != b.parent_root) return false;
            break;
          case Block::Parent::Id:
            if (!parent->item || parent->item->id() != b.parent_id) return false;
            break;
          case Block::Parent::None:
            return false;
        }
        const std::optional<std::string_view> key =
            it->live.entry ? std::optional<std::string_view>(it->live.entry->key()) : std::nullopt;
        // Both sides must have the same key, or both must have none.
        if (b.parent_sub ? !key || *key != *b.parent_sub : key.has_value()) return false;
      }
    }
    next = std::uint64_t(b.id.clock) + b.length;
  }
  // False when the run stops short: with 5 clocks held, blocks ending at clock 4 leave one
  // unconfirmed.
  return next >= held;
}

bool ReadTxn::has_pending() const { return has_pending_structs() || has_pending_delete_set(); }

std::size_t ReadTxn::pending_struct_count() const { return doc_->impl().pending.count; }

std::uint64_t ReadTxn::encoded_pending_size() const {
  const Pending& p = doc_->impl().pending;
  // Uses the running byte total, so the waiting refs are not walked.
  return p.bytes + p.ds.encoded_size();
}

Bytes ReadTxn::encode_pending() const {
  const Pending& p = doc_->impl().pending;
  Update u;
  for (const auto& [c, list] : p.refs) {
    auto& blocks = u.clients[c];
    for (const Item* it : list) blocks.push_back(raw_block(it));
  }
  u.delete_set = p.ds;
  return encode_update(u);
}
bool ReadTxn::has_pending_structs() const { return doc_->impl().pending.has_structs(); }
bool ReadTxn::has_pending_delete_set() const { return !doc_->impl().pending.ds.empty(); }

StateVector ReadTxn::pending_missing() const {
  const DocImpl& d = doc_->impl();
  StateVector sv;
  // Gives, for each client being waited on, the first clock not held rather than the awaited one.
  // If a ref waits for clock 12 of client 7 and clocks below 9 are held, the entry is 7: 9, since
  // everything from 9 on is needed. Several waits on one client set the same value.
  for (const auto& [c, id] : d.pending.waits) sv.set(id.client, d.store.state(id.client));
  return sv;
}

// ------------------------------------------------------------ WriteTxn

WriteTxn::WriteTxn(Doc* doc, std::unique_ptr<detail::TxnState> st) noexcept : ReadTxn(doc, true), st_(std::move(st)) {}

WriteTxn::WriteTxn(WriteTxn&& o) noexcept : ReadTxn(std::move(o)), st_(std::move(o.st_)) {}

WriteTxn::~WriteTxn() {
  // Out of memory while committing (a write that failed the same way may be
  // unwinding past here) ends the transaction all the same: the document
  // keeps what was written, unmerged, and stays writable. Nothing escapes a
  // destructor.
  try {
    commit();
  } catch (...) {
    // doc_ is cleared as the last step of commit; when it is null there is no lock left to
    // release.
    if (!doc_) return;
    DocImpl& d = const_cast<Doc*>(doc_)->impl();
    st_.reset();
    d.active = nullptr;
    unlock_write(d);
    doc_ = nullptr;
  }
}

// Reads st_, which commit and a move out of this object reset, so it may be called only while the
// transaction is open.
const std::string& WriteTxn::origin() const { return st_->origin; }

void WriteTxn::commit() {
  // Makes a second commit, and the one from the destructor after an explicit commit or a move, do
  // nothing.
  if (!doc_ || !st_) return;
  DocImpl& d = const_cast<Doc*>(doc_)->impl();
  commit_transaction(st_.get());
  st_.reset();
  d.active = nullptr;
  // The lock goes only after the state is freed and `active` is cleared, because another writer
  // may begin as soon as it reads 0.
  unlock_write(d);
  doc_ = nullptr;
}

MapRef WriteTxn::get_or_insert_map(std::string_view name) { return doc().get_or_insert_map(name); }
ArrayRef WriteTxn::get_or_insert_array(std::string_view name) { return doc().get_or_insert_array(name); }

Result<void> WriteTxn::apply_update(std::span<const std::uint8_t> update) {
  DocImpl& d = doc().impl();
  RefMap refs;
  Reader r(update);
  ItemSink sink{&d, &refs};
  // The whole input is decoded before anything is integrated, so a malformed update changes
  // neither the store nor the pending refs. Each failure below first returns the parsed items to
  // the pool.
  if (auto s = parse_structs(r, sink); !s) {
    free_refs(d, refs);
    return s;
  }
  auto ds = DeleteSet::decode(r);
  if (!ds) {
    free_refs(d, refs);
    return std::unexpected(ds.error());
  }
  if (!r.at_end()) {
    free_refs(d, refs);
    return make_error(ErrorKind::Malformed, "update contains trailing bytes");
  }
  // The refs may still point into `update`, whose bytes must stay valid until this returns;
  // strings of refs that have to wait are copied on the way.
  apply_refs_and_ds(*st_, std::move(refs), *ds);
  return {};
}

// Takes an update already decoded into blocks and brings it through the same check and item
// building as parsed bytes. The views refer to strings in `update`, so it must not change during
// the call.
Result<void> WriteTxn::apply_update(const Update& update) {
  DocImpl& d = doc().impl();
  RefMap refs;
  std::vector<Any> values;
  for (const auto& [client, blocks] : update.clients) {
    auto& list = refs[client];
    for (const Block& b : blocks) {
      BlockView v;
      v.kind = b.kind;
      v.id = b.id;
      v.length = b.length;
      if (b.kind == Block::Kind::Item) {
        if (b.origin) {
          v.has_origin = true;
          v.origin = *b.origin;
        }
        if (b.right_origin) {
          v.has_right_origin = true;
          v.right_origin = *b.right_origin;
        }
        // The parent is passed on only for blocks without origins, so one set beside an origin is
        // ignored.
        if (!b.origin && !b.right_origin) {
          v.parent = b.parent;
          v.parent_root = b.parent_root;
          v.parent_id = b.parent_id;
          if (b.parent_sub) {
            v.has_sub = true;
            v.sub = *b.parent_sub;
          }
        }
        v.content = b.content;
        v.type_ref = b.type_ref;
        v.type_name = b.type_name;
        v.text = b.text;
        v.raw = b.raw;
        // For items the length is derived from the content instead of taken from the block, so the
        // two cannot disagree. Text counts in UTF-16 units: "a" is 1, and a character outside the
        // basic plane is 2. Only deleted content keeps the given length, having nothing to
        // measure.
        switch (b.content) {
          case Block::Content::Any:
          case Block::Content::Json:
            v.length = static_cast<std::uint32_t>(std::min<std::size_t>(b.values.size(), kMaxClock));
            // A copy, because make_raw_item moves the values out and `update` is const.
            values.assign(b.values.begin(), b.values.begin() + v.length);
            break;
          case Block::Content::String: v.length = utf16_length(b.text); break;
          case Block::Content::Deleted: break;
          default: v.length = 1; break;
        }
      }
      if (b.id.client != client) {
        free_refs(d, refs);
        return make_error(ErrorKind::Malformed, "update block is listed under another client");
      }
      if (auto c = check_block(v); !c) {
        free_refs(d, refs);
        return c;
      }
      // Dropped as in ItemSink::block, but only after the checks, so an invalid empty block still
      // rejects the update.
      if (v.length == 0) continue;
      list.push_back(make_raw_item(d, v, values));
    }
  }
  apply_refs_and_ds(*st_, std::move(refs), update.delete_set);
  return {};
}

// With no structs to integrate this goes straight to the deletions; those for clocks not held yet
// join the pending delete set.
void WriteTxn::apply_delete_set(const DeleteSet& ds) { apply_refs_and_ds(*st_, {}, ds); }

// ------------------------------------------------------------ conveniences

Result<void> apply_update(Doc& doc, std::span<const std::uint8_t> update, std::string_view origin) {
  // The transaction commits when `txn` goes out of scope, on failure too; a rejected update has
  // integrated nothing by then.
  auto txn = doc.transact(origin);
  return txn.apply_update(update);
}

Bytes encode_state_as_update(const Doc& doc, const StateVector& remote) {
  auto txn = doc.read();
  return txn.encode_state_as_update(remote);
}

StateVector state_vector(const Doc& doc) {
  auto txn = doc.read();
  return txn.state_vector();
}

std::string client_id_origin(std::uint64_t client_id) {
  std::uint64_t v = client_id & kMaxClientId;
  std::string out(8, '\0');
  // Most significant byte first: id 0x0102 gives six zero bytes, then 0x01 and 0x02. The result is
  // raw bytes that may include zeros, so it has to be handled by length and not as a C string.
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * (7 - i))) & 0xFF);
  return out;
}

}  // namespace vantreo::ydoc
