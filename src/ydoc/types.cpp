// Shared types: maps and arrays.
#include <algorithm>
#include <bit>
#include <cstring>

#include "base/fresh_memory.hpp"
#include "ydoc/doc.hpp"
#include "ydoc/internal/core.hpp"

namespace vantreo::ydoc {

using namespace detail;

// The Value keeps the branch pointer rather than a copy of the map or array, so it refers to the
// same shared type as the handle it came from.
Value::Value(MapRef m) : kind_(Kind::Map), branch_(m.branch()) {}
Value::Value(ArrayRef a) : kind_(Kind::Array), branch_(a.branch()) {}
// A value of another kind yields a default-constructed handle. Check the kind before using the
// result, since the MapRef methods dereference b_ without a test.
MapRef Value::map() const noexcept { return kind_ == Kind::Map ? MapRef(branch_) : MapRef(); }
ArrayRef Value::array() const noexcept { return kind_ == Kind::Array ? ArrayRef(branch_) : ArrayRef(); }

namespace {

DocImpl& impl_of(WriteTxn& txn) { return txn.doc().impl(); }
TxnState& state_of(WriteTxn& txn) { return *txn.state(); }

// Turns an item into what a reader sees. No result means there is nothing live here: a null item,
// a deleted one, or one with no content left. Array readers take Any items apart themselves and
// come here for the rest.
std::optional<Value> value_of(const Item* it) {
  if (!it || it->deleted()) return std::nullopt;
  if (it->ckind == CKind::Any) {
    // With nest set, the item stores just the innermost value and its two tags sit in that byte,
    // so the full value has to be rebuilt.
    if (it->nest) return Value(nested_value(it));
    auto vals = item_values(it);
    if (vals.empty()) return std::nullopt;
    // A run can hold several values, and for a map key the last one written is the current one.
    return Value(vals.back());
  }
  if (it->ckind == CKind::Type && it->type) {
    if (it->type->type_ref == TypeRef::Map) return Value(MapRef(it->type));
    if (it->type->type_ref == TypeRef::Array) return Value(ArrayRef(it->type));
  }
  if (it->ckind == CKind::Deleted) return std::nullopt;
  // Content this reader can't express, such as a type that is neither map nor array, still reports
  // as present instead of looking like a missing key.
  return Value::opaque();
}

// Removing a key leaves its entry in the index with a deleted item, so finding an entry doesn't
// prove that the key exists. A branch without an index is treated as an empty map.
const Item* live_entry(const Branch* b, std::string_view key) {
  if (!b->map) return nullptr;
  const MapEntry* e = b->map->find(key);
  if (!e || !e->item() || e->item()->deleted()) return nullptr;
  return e->item();
}

// The item comes back with no parent, neighbours or content. Callers fill these in and then pass
// it to integrate_item, which relies on them.
Item* new_local_item(DocImpl& d) {
  Item* it = d.pool.alloc();
  it->kind = SKind::Item;
  it->client = d.client_id;
  it->clock = next_clock(d);
  it->flags = kLive;
  return it;
}

// Places the new item after the entry's current one, even if that one is deleted, so that it
// succeeds the old value. The entry itself still points to the old item when this returns.
void link_map_item(Item* it, Branch* b, MapEntry* e) {
  Item* left = e->item();
  if (left) {
    // The origin is the last clock the left item covers, not its first: an item at clock 10 with
    // length 3 gives clock 12.
    it->set_origin(left->last_id());
  }
  it->live.parent = b;
  it->live.entry = e;
  it->set_left(left);
}

Item* map_set_item(WriteTxn& txn, Branch* b, MapEntry* e) {
  Item* it = new_local_item(impl_of(txn));
  link_map_item(it, b, e);
  return it;
}

Item* map_set_item(WriteTxn& txn, Branch* b, std::string_view key) {
  return map_set_item(txn, b, b->keys().find_or_insert(key));
}

// A value [outer, [inner, x]] with tags in the compact range: x and its tags.
std::uint8_t nest_of(Any& value) {
  // Returns 0 and leaves value untouched unless the whole shape fits. With bigint tags, [2, [5,
  // x]] becomes x with the tags 2 and 5, while [8, [5, x]] stays an array because 8 is above the
  // outer limit of 7.
  if (!value.is_array()) return 0;
  auto a = value.as_array();
  if (a.size() != 2 || !a[0].is_bigint() || !a[1].is_array()) return 0;
  auto b = a[1].as_array();
  if (b.size() != 2 || !b[0].is_bigint()) return 0;
  std::int64_t outer = a[0].as_bigint(), inner = b[0].as_bigint();
  if (outer < 0 || outer > 7 || inner < 0 || inner > 15) return 0;
  // Copying into x first keeps the assignment below from reading out of an array that value itself
  // may hold.
  Any x = b[1];
  value = std::move(x);
  return nested_tags(static_cast<std::uint8_t>(outer), static_cast<std::uint8_t>(inner));
}

// A nonzero nest means the caller has already taken the tags off. Zero means that value may still
// carry them in array form, so it is tried here before the item is built.
void map_set_value(WriteTxn& txn, Branch* b, MapEntry* e, Any&& value, std::uint8_t nest = 0) {
  if (!nest) nest = nest_of(value);
  Item* it = map_set_item(txn, b, e);
  it->flags |= kCountable;
  it->length = 1;
  it->one = std::move(value);
  it->nest = nest;
  // Flags, length, value and tags must be complete by now, because integration makes the item part
  // of the document.
  integrate_item(state_of(txn), it);
}

Branch* map_insert_type(WriteTxn& txn, Branch* b, std::string_view key, TypeRef ref) {
  DocImpl& d = impl_of(txn);
  Item* it = map_set_item(txn, b, key);
  set_content_kind(it, CKind::Type);
  it->flags |= kCountable;
  it->length = 1;
  // The new branch is attached before integration, so the item enters the document with its type
  // in place.
  it->type = d.new_branch(ref);
  integrate_item(state_of(txn), it);
  return it->type;
}

}  // namespace

// ------------------------------------------------------------ MapRef

std::size_t MapRef::size(const ReadTxn&) const {
  // The index also counts removed keys, so its size can't be returned directly. With a, b and c
  // set and b removed, the loop gives 2.
  if (!b_->map) return 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < b_->map->size(); ++i) {
    const Item* it = b_->map->at(i).item();
    if (it && !it->deleted()) ++n;
  }
  return n;
}

bool MapRef::contains(const ReadTxn&, std::string_view key) const { return live_entry(b_, key) != nullptr; }

std::optional<Value> MapRef::get(const ReadTxn&, std::string_view key) const { return value_of(live_entry(b_, key)); }

// Just plain values count here: a key that holds a nested map or array gives nullopt, the same as
// a missing key.
std::optional<Any> MapRef::get_any(const ReadTxn&, std::string_view key) const {
  const Item* it = live_entry(b_, key);
  if (!it || it->ckind != CKind::Any) return std::nullopt;
  ItemValues vals(it);
  if (vals.empty()) return std::nullopt;
  return vals.back();
}

std::optional<MapRef> MapRef::get_map(const ReadTxn&, std::string_view key) const {
  const Item* it = live_entry(b_, key);
  if (!it || it->ckind != CKind::Type || !it->type || it->type->type_ref != TypeRef::Map) return std::nullopt;
  return MapRef(it->type);
}

std::optional<ArrayRef> MapRef::get_array(const ReadTxn&, std::string_view key) const {
  const Item* it = live_entry(b_, key);
  if (!it || it->ckind != CKind::Type || !it->type || it->type->type_ref != TypeRef::Array) return std::nullopt;
  return ArrayRef(it->type);
}

std::vector<std::string> MapRef::keys(const ReadTxn&) const {
  std::vector<std::string> out;
  if (!b_->map) return out;
  for (std::size_t i = 0; i < b_->map->size(); ++i) {
    const MapEntry& e = b_->map->at(i);
    if (e.item() && !e.item()->deleted()) out.emplace_back(e.key());
  }
  return out;
}

// Removed keys are skipped because value_of gives nothing for them. The Value passed to f is a
// local of this loop, so f must copy it to keep it.
void MapRef::for_each(const ReadTxn&, const std::function<void(std::string_view, const Value&)>& f) const {
  if (!b_->map) return;
  for (std::size_t i = 0; i < b_->map->size(); ++i) {
    const MapEntry& e = b_->map->at(i);
    if (auto v = value_of(e.item())) f(e.key(), *v);
  }
}

// Writes a new item even when the key already holds an equal value. Use set_if_changed to avoid
// growing the document in that case.
void MapRef::set(WriteTxn& txn, std::string_view key, Any value) const {
  map_set_value(txn, b_, b_->keys().find_or_insert(key), std::move(value));
}

// Writes nothing and returns false if the live value already equals the new one. A missing or
// deleted key, or one holding a nested type, does not match and is written.
bool MapRef::set_if_changed(WriteTxn& txn, std::string_view key, Any value) const {
  MapIndex& index = b_->keys();
  MapIndex::Probe p = index.probe(key);
  if (p.entry) {
    const Item* it = p.entry->item();
    if (it && !it->deleted() && it->ckind == CKind::Any) {
      ItemValues vals(it);
      if (!vals.empty() && vals.back() == value) return false;
    }
  }
  // The probe is reused for the insertion to save a second lookup, so nothing may change the index
  // between the two.
  map_set_value(txn, b_, p.entry ? p.entry : index.insert_new(key, p), std::move(value));
  return true;
}

void MapRef::reserve(WriteTxn&, std::size_t keys) const { b_->keys().reserve(keys); }

bool MapRef::set_fresh(WriteTxn& txn, std::span<const std::pair<std::string, Any>> entries) const {
  // A key that was set and then removed still has an entry, so such a map does not count as fresh.
  if (b_->map && b_->map->size() != 0) return false;
  for (std::size_t i = 1; i < entries.size(); ++i)
    if (!(entries[i - 1].first < entries[i].first)) return false;
  // The order was checked before anything is written: the keys a, b, b are refused here with the
  // map left as it was. The overloads that take a callback find this out midway and keep the keys
  // before it.
  std::size_t i = 0;
  return set_fresh(txn, entries.size(), [&](FreshEntry& e) {
    if (i == entries.size()) return false;
    e.key = entries[i].first;
    e.value = entries[i].second;
    ++i;
    return true;
  });
}

bool MapRef::set_fresh(WriteTxn& txn, const std::function<bool(std::string& key, Any& value)>& next) const {
  std::string key;
  // The number of entries isn't known, so 0 is passed as the expected count. The string lives
  // outside the lambda so that it outlasts each call while the writer stores the key.
  return set_fresh(txn, 0, [&](FreshEntry& e) {
    if (!next(key, e.value)) return false;
    e.key = key;
    return true;
  });
}

namespace {

// The bytes of a key of at most eight, as a big-endian word padded with
// zeros. Assembled in registers: a word read back from bytes just stored in
// parts would wait for the stores.
std::uint64_t key_word(std::string_view k) noexcept {
  const char* p = k.data();
  std::size_t n = k.size();
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t w = 0;
    if (n == sizeof w) {
      std::memcpy(&w, p, sizeof w);
    } else if (n >= 4) {
      std::uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      // For the six bytes abcdef, lo holds abcd and hi holds cdef. Shifting hi by 16 bits puts its
      // c and d exactly over those in lo, so the OR changes nothing there.
      w = lo | (std::uint64_t{hi} << (8 * (n - 4)));  // the overlap holds the same bytes
    } else if (n != 0) {
      auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i); };
      // Covers lengths 1 to 3 without a loop: length 1 reads byte 0 three times, length 2 reads
      // bytes 0, 1, 1, and length 3 reads 0, 1, 2.
      w = byte(0) | byte(n / 2) | byte(n - 1);
    }
    // The swap makes the first character the most significant byte, so that comparing words
    // compares text: "ab" becomes 0x6162000000000000.
    return std::byteswap(w);
  } else {
    unsigned char bytes[sizeof(std::uint64_t)] = {};
    copy_short(bytes, p, n);
    std::uint64_t w;
    std::memcpy(&w, bytes, sizeof w);
    return w;
  }
}

// Asks for the line a kilobyte past `p`, where a stream written in order is
// heading. Nothing is read there, so it may lie past the stream's end. Forced
// inline: a call that only prefetches counts as free of effects and is dropped.
[[gnu::always_inline]] inline void prefetch_for_write_ahead(const void* p) noexcept {
  constexpr std::uintptr_t kAhead = 1024;
  // The address is computed as an integer because pointer arithmetic beyond the end of an object
  // is undefined. The argument 1 asks for the line with intent to write.
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + kAhead), 1);
}

// a < b as std::string_view orders them; inline, since keys are short and a
// fresh pass compares every key with the one before.
bool short_key_less(std::string_view a, std::string_view b) noexcept {
  if (a.size() <= sizeof(std::uint64_t) && b.size() <= sizeof(std::uint64_t)) {
    // Zero-padded big-endian words order as the texts do, up to a tie
    // between a key and itself followed by NULs, which the lengths settle.
    std::uint64_t x = key_word(a), y = key_word(b);
    if (x != y) return x < y;
    // "ab" and "ab" followed by a NUL give the same word, so the shorter one sorts first. Equal
    // keys give false, which is how add detects duplicates.
    return a.size() < b.size();
  }
  // Longer keys are compared byte by byte as unsigned, since plain char may be signed and would
  // then sort bytes from 0x80 up before ASCII.
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  return a.size() < b.size();
}

}  // namespace

FreshWriter::FreshWriter(const MapRef& map, WriteTxn& txn, std::size_t expected) : b_(map.branch()), txn_(txn) {
  // Prepares a bulk write into an empty map. If the index already has entries, ascending_ is
  // cleared and the setup skipped, so add refuses each entry and finish returns false.
  MapIndex& index = b_->keys();
  if (index.size() != 0) {
    ascending_ = false;
    return;
  }
  DocImpl& d = impl_of(txn);
  list_ = &d.store.list_or_create(d.client_id);
  list_->reserve(list_->size() + expected);
  // This must follow the reserve, which may move the list's storage. The count is a hint: add uses
  // push_back, so more entries than expected still fit.
  base::map_for_writing(list_->data() + list_->size(), expected * sizeof(Item*));
  d.pool.reserve(expected);
  index.expect_appends(expected);
  // Each item is linked as integrate_item links a new key's first item: no
  // neighbours, the key's entry, the end of the store. Under a deleted parent
  // every item would be deleted as it lands, so that case takes the general road.
  direct_ = !(b_->item && b_->item->deleted());
  // The store's clock is read once, and direct adds then count on from clock_. Until the writer is
  // finished, nothing else may create structs for this client, or clocks would repeat.
  first_clock_ = clock_ = d.store.state(d.client_id);
}

FreshWriter::~FreshWriter() {
  // For a writer dropped without finish: the appended entries were not indexed yet, so the map's
  // index is settled here.
  if (list_ && !finished_) b_->map->keep_sorted();
}

// Stores one entry, moving its value out. A key that is not strictly greater than the one before
// ends the pass for good, with the refused entry unchanged and the earlier ones kept.
bool FreshWriter::add(FreshEntry& entry) {
  if (!list_ || !ascending_ || finished_) return false;
  MapIndex& index = *b_->map;
  // The first key is not compared, so an empty string is accepted as the first key.
  if (index.size() != 0 && !short_key_less(previous_, entry.key)) {
    ascending_ = false;
    return false;
  }
  std::uint8_t nest = 0;
  if (entry.nested && entry.outer < 8 && entry.inner < 16) {
    nest = nested_tags(entry.outer, entry.inner);
  } else if (entry.nested) {
    // Tags beyond the compact range go into the value as arrays: outer 9 and inner 3 around x
    // become [9, [3, x]], which nest_of later leaves as it is.
    entry.value = Any::array({Any::bigint(entry.outer), Any::array({Any::bigint(entry.inner), std::move(entry.value)})});
  }
  MapEntry* e = index.append_unindexed(entry.key);
  // The entry's own key is remembered, since the caller may overwrite its key buffer for the next
  // round.
  previous_ = e->key();
  // Callers reuse one FreshEntry, so the flag is cleared to keep it from applying to the next
  // value.
  entry.nested = false;
  if (!direct_) {
    // On this road integrate_item does the bookkeeping and clock_ stays put, so finish records no
    // run.
    map_set_value(txn_, b_, e, std::move(entry.value), nest);
    return true;
  }
  if (!nest) nest = nest_of(entry.value);
  DocImpl& d = impl_of(txn_);
  void* slot = d.pool.slot();
  // The three streams this pass writes (items, entries, the struct list) run
  // through memory no cache holds: ask for lines a little ahead.
  prefetch_for_write_ahead(slot);
  prefetch_for_write_ahead(e);
  prefetch_for_write_ahead(list_->data() + list_->size());
  // The transaction learns of the client's growth with its first struct: a
  // writer that writes nothing leaves the client out.
  if (clock_ == first_clock_) state_of(txn_).note_growth(d.client_id);
  Item* it = new (slot) Item(d.client_id, clock_++, b_, e, std::move(entry.value), nest);
  e->set_item(it);
  // The constructor may have created an empty list. The client is registered with its first
  // struct, so the test must come before the push.
  if (list_->empty()) d.store.add_client(d.client_id);
  list_->push_back(it);
  return true;
}

// Call this after the last add, as the destructor doesn't record the change in the transaction. A
// second call does nothing more. False means a key was out of order or the map wasn't empty,
// though earlier keys may have been stored.
bool FreshWriter::finish() {
  if (finished_ || !list_) return ascending_;
  finished_ = true;
  // The keys stored ascend even when the pass stops at one out of order.
  b_->map->keep_sorted();
  if (direct_ && clock_ != first_clock_) {
    TxnState& t = state_of(txn_);
    add_changed_type(t, b_);
    // The run is half-open: three items from clock 40 are noted as 40 to 43. Commit then skips
    // these items as merge candidates, since separate keys can't merge.
    t.fresh_runs.push_back({impl_of(txn_).client_id, first_clock_, clock_});
  }
  return ascending_;
}

bool MapRef::set_fresh(WriteTxn& txn, std::size_t expected, const std::function<bool(FreshEntry& entry)>& next) const {
  // False here means that nothing was written and next was not called. False from finish means
  // that the entries before the first misplaced key are stored, while that one was taken from next
  // and dropped.
  if (b_->map && b_->map->size() != 0) return false;
  FreshWriter writer(*this, txn, expected);
  FreshEntry entry;
  while (next(entry))
    if (!writer.add(entry)) break;
  return writer.finish();
}

std::uint64_t MapRef::new_entry_encoded_size(std::string_view key, const Any& value) const {
  return new_map_entry_size(b_, key, value);
}

std::uint64_t MapRef::new_entry_encoded_size(const FreshEntry& entry) const {
  if (!entry.nested) return new_map_entry_size(b_, entry.key, entry.value);
  // The tags are passed separately, so the size can be found without building the nested arrays.
  return new_map_entry_size(b_, entry.key, entry.value, std::pair{entry.outer, entry.inner});
}

MapRef MapRef::insert_map(WriteTxn& txn, std::string_view key) const {
  return MapRef(map_insert_type(txn, b_, key, TypeRef::Map));
}

ArrayRef MapRef::insert_array(WriteTxn& txn, std::string_view key) const {
  return ArrayRef(map_insert_type(txn, b_, key, TypeRef::Array));
}

MapRef MapRef::get_or_insert_map(WriteTxn& txn, std::string_view key) const {
  // A key that holds a plain value or an array doesn't count as a map and is replaced by a new,
  // empty one.
  if (auto m = get_map(txn, key)) return *m;
  return insert_map(txn, key);
}

bool MapRef::remove(WriteTxn& txn, std::string_view key) const {
  if (!b_->map) return false;
  MapEntry* e = b_->map->find(key);
  if (!e || !e->item() || e->item()->deleted()) return false;
  // The item is marked deleted but the entry stays in the index, which is why readers test
  // deleted().
  delete_item(state_of(txn), e->item());
  return true;
}

static BranchId branch_id(const Branch* b) {
  BranchId id;
  // Root types have no item and go by name, nested ones by the id of the item that holds them.
  // After garbage collection b->item points to a tombstone with the same client and clock, so the
  // id survives and the type isn't taken for a root.
  if (!b->item) {
    id.is_root = true;
    id.root_name = b->name ? *b->name : std::string();
  } else {
    id.item = b->item->id();
  }
  return id;
}

BranchId MapRef::id() const { return branch_id(b_); }
bool MapRef::is_root() const noexcept { return b_->item == nullptr; }
BranchId ArrayRef::id() const { return branch_id(b_); }
bool ArrayRef::is_root() const noexcept { return b_->item == nullptr; }

// ------------------------------------------------------------ ArrayRef

namespace {

// Walks to the item holding element `index` (a live countable item) starting
// from the search marker when it lies before the index.
Item* walk_to(const Branch* b, std::uint64_t index, std::uint64_t& offset) {
  Item* n = b->start;
  std::uint64_t base = 0;
  // The marker caches an item and the index of its first element. It helps only at or before the
  // wanted index, as the walk goes rightwards. A marker on a struct that is no longer an Item is
  // ignored.
  if (b->marker && b->marker_index <= index && b->marker->kind == SKind::Item) {
    n = b->marker;
    base = b->marker_index;
  }
  for (; n; n = n->right()) {
    if (!n->deleted() && n->countable()) {
      // With live items of length 3 and 4, index 5 passes the first (base becomes 3) and lands in
      // the second at offset 2. Deleted and uncountable items don't move base.
      if (index < base + n->length) {
        offset = index - base;
        return n;
      }
      base += n->length;
    }
  }
  return nullptr;
}

// index must be the position of n's first element, or later walks that start here will be off.
void set_marker(Branch* b, Item* n, std::uint64_t index) {
  b->marker = n;
  b->marker_index = index;
}

// Inserts content after `left` (null: at the start); right is left's right.
// Returns the last inserted item.
Item* insert_after(WriteTxn& txn, Branch* b, Item* left, std::span<const Any> values, TypeRef* type) {
  DocImpl& d = impl_of(txn);
  // Read the right neighbour after any split, so that it is the split-off half. Recording both
  // neighbours' ids as origins fixes the place between them.
  Item* right = left ? left->right() : b->start;
  Item* it = new_local_item(d);
  if (left) {
    it->set_origin(left->last_id());
  }
  if (right) {
    it->set_right_origin(right->id());
  }
  it->live.parent = b;
  it->set_left(left);
  it->set_right(right);
  it->flags |= kCountable;
  // A given type takes precedence and values is ignored. Otherwise all values share one item.
  if (type) {
    set_content_kind(it, CKind::Type);
    it->length = 1;
    it->type = d.new_branch(*type);
  } else {
    set_item_values(it, std::vector<Any>(values.begin(), values.end()));
  }
  integrate_item(state_of(txn), it);
  return it;
}

// Finds the item after which to insert at `index` (splitting when needed).
Result<Item*> insert_position(WriteTxn& txn, Branch* b, std::uint64_t index) {
  if (index > b->length) return make_error(ErrorKind::InvalidOperation, "array index out of range");
  // A null pointer is a success here and means "insert at the start", so callers must test the
  // Result, not the pointer.
  if (index == 0) return static_cast<Item*>(nullptr);
  std::uint64_t offset = 0;
  // Looking up the element before the gap also makes index == length work, which is an append.
  Item* n = walk_to(b, index - 1, offset);
  if (!n) return make_error(ErrorKind::InvalidOperation, "array index out of range");
  // n holds element index-1 at `offset`; split after it when not its end.
  if (offset + 1 < n->length) get_item_clean_start(state_of(txn), {n->client, static_cast<std::uint32_t>(n->clock + offset + 1)});
  // After a split n is the left half. For an item at clock 20 with length 5 and offset 1, the
  // split is at clock 22 and n keeps two elements.
  return n;
}

}  // namespace

std::size_t ArrayRef::size(const ReadTxn&) const { return static_cast<std::size_t>(b_->length); }

std::optional<Value> ArrayRef::get(const ReadTxn&, std::size_t index) const {
  std::uint64_t offset = 0;
  Item* n = walk_to(b_, index, offset);
  if (!n) return std::nullopt;
  // An Any item holds a run of values, so the offset picks one. Other content gives the same value
  // at each offset.
  if (n->ckind == CKind::Any) return Value(ItemValues(n)[offset]);
  return value_of(n);
}

void ArrayRef::for_each(const ReadTxn&, const std::function<bool(const Value&)>& f) const {
  for (Item* n = b_->start; n; n = n->right()) {
    if (n->deleted() || !n->countable()) continue;
    if (n->ckind == CKind::Any) {
      for (const Any& v : ItemValues(n))
        if (!f(Value(v))) return;
    } else if (auto v = value_of(n)) {
      // Opaque content counts its whole length.
      for (std::uint32_t i = 0; i < n->length; ++i)
        if (!f(*v)) return;
    }
  }
}

std::vector<Value> ArrayRef::to_vector(const ReadTxn& txn) const {
  std::vector<Value> out;
  out.reserve(static_cast<std::size_t>(b_->length));
  for_each(txn, [&](const Value& v) {
    out.push_back(v);
    return true;
  });
  return out;
}

Result<void> ArrayRef::insert(WriteTxn& txn, std::size_t index, std::span<const Any> values) const {
  // An empty insert succeeds before the index is checked, even when that index is out of range.
  if (values.empty()) return {};
  auto left = insert_position(txn, b_, index);
  if (!left) return std::unexpected(left.error());
  Item* last = insert_after(txn, b_, *left, values, nullptr);
  // The new item starts at index, so the next insert or read nearby, such as a series of push_back
  // calls, needn't walk from the start.
  set_marker(b_, last, index);
  return {};
}

Result<void> ArrayRef::push_back(WriteTxn& txn, std::span<const Any> values) const {
  return insert(txn, static_cast<std::size_t>(b_->length), values);
}

Result<MapRef> ArrayRef::insert_map(WriteTxn& txn, std::size_t index) const {
  auto left = insert_position(txn, b_, index);
  if (!left) return std::unexpected(left.error());
  TypeRef ref = TypeRef::Map;
  Item* it = insert_after(txn, b_, *left, {}, &ref);
  set_marker(b_, it, index);
  return MapRef(it->type);
}

Result<ArrayRef> ArrayRef::insert_array(WriteTxn& txn, std::size_t index) const {
  auto left = insert_position(txn, b_, index);
  if (!left) return std::unexpected(left.error());
  TypeRef ref = TypeRef::Array;
  Item* it = insert_after(txn, b_, *left, {}, &ref);
  set_marker(b_, it, index);
  return ArrayRef(it->type);
}

Result<void> ArrayRef::remove_range(WriteTxn& txn, std::size_t index, std::size_t len) const {
  if (len == 0) return {};
  // Subtracting avoids the overflow that index + len could cause; the first test ensures that
  // length - index can't wrap.
  if (index > b_->length || len > b_->length - index)
    return make_error(ErrorKind::InvalidOperation, "array range out of range");
  TxnState& t = state_of(txn);
  std::uint64_t offset = 0;
  Item* n = walk_to(b_, index, offset);
  if (!n) return make_error(ErrorKind::InvalidOperation, "array range out of range");
  // Splits so that n begins exactly at index. Removing 3 elements at index 2 from a single run of
  // 10 at clock 50 splits at clock 52 here and at 55 in the loop, then deletes 52 to 54.
  if (offset > 0) n = get_item_clean_start(t, {n->client, static_cast<std::uint32_t>(n->clock + offset)});
  std::uint64_t remaining = len;
  while (remaining > 0 && n) {
    if (!n->deleted() && n->countable()) {
      if (remaining < n->length) get_item_clean_start(t, {n->client, static_cast<std::uint32_t>(n->clock + remaining)});
      // After the split n->length equals remaining, so the subtraction ends at 0 and can't wrap.
      remaining -= n->length;
      delete_item(t, n);
    }
    // Deleted items stay linked in the list, so the right neighbour can still be read after
    // delete_item.
    n = n->right();
  }
  return {};
}

}  // namespace vantreo::ydoc
