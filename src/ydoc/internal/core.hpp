#pragma once
// Internal data model of ydoc: items, branches (shared types), the struct
// store, pending structs and the transaction state. Not part of the API.
#include <atomic>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ydoc/any.hpp"
#include "ydoc/ids.hpp"
#include "ydoc/update.hpp"

namespace vantreo::ydoc {
class UndoManager;
}

namespace vantreo::ydoc::detail {

struct Item;
struct Branch;
struct DocImpl;
struct TxnState;

// Raw (uninitialised) memory blocks; big ones come in huge pages.
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
struct MemBlockFree {
  std::size_t mapped = 0;  // nonzero: the length of a mapping of its own
  void operator()(void* p) const noexcept;
};
using MemBlock = std::unique_ptr<unsigned char[], MemBlockFree>;
// The length of the mapping alloc_block makes for `bytes`; 0: none (heap memory).
std::size_t block_mapping(std::size_t bytes) noexcept;
// `filled`: the bytes from the start that the caller is about to write in
// full; a big block maps those at once, which costs far less than a fault
// per page (or per huge page) as the writes arrive.
MemBlock alloc_block(std::size_t bytes, std::size_t filled = 0);

// Containers of many small records (struct lists) in alloc_block's blocks,
// so a big one comes in huge pages.
template <class T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() noexcept = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}  // NOLINT
  T* allocate(std::size_t n) { return reinterpret_cast<T*>(alloc_block(n * sizeof(T)).release()); }
  void deallocate(T* p, std::size_t n) noexcept {
    MemBlock(reinterpret_cast<unsigned char*>(p), MemBlockFree{block_mapping(n * sizeof(T))});
  }
  friend bool operator==(const BlockAllocator&, const BlockAllocator&) noexcept { return true; }
};

// Copies a short run of bytes in fixed-size steps (two overlapping words),
// which compile inline: keys are copied millions of times.
inline void copy_short(unsigned char* to, const char* from, std::size_t n) noexcept {
  if (n >= 8 && n <= 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n != 0) {
    std::memcpy(to, from, n);
  }
}

// ------------------------------------------------------------ map index

// The hash slots of a map index, in a block of their own: a big table is
// probed at random, which ordinary pages turn into a TLB miss per probe.
class SlotTable {
 public:
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::uint32_t* data() const noexcept { return reinterpret_cast<std::uint32_t*>(mem_.get()); }
  std::uint32_t& operator[](std::size_t i) const noexcept { return data()[i]; }
  void reset_zeroed(std::size_t n);  // n empty slots
  void clear() noexcept {
    mem_.reset();
    size_ = 0;
  }

 private:
  MemBlock mem_;
  std::size_t size_ = 0;
};

struct MapEntry {
  // A key of up to kInlineKey bytes sits where an address would: the byte that
  // holds an address's low bits is odd (arena addresses are even) and says
  // the length, the other bytes hold the key. A key of exactly kWordKey bytes
  // fills the word, which the low bit of the item address marks (items are
  // aligned). A longer key is an address in the index's key arena: LEB128
  // length, then the bytes.
  static constexpr std::size_t kInlineKey = 7;
  static constexpr std::size_t kWordKey = 8;
  static constexpr std::size_t kTagByte = std::endian::native == std::endian::little ? 0 : 7;
  static constexpr std::size_t kInlineFrom = kTagByte == 0 ? 1 : 0;
  unsigned char key_bytes[8] = {};

  // The rightmost item of this key's chain (the current value when live).
  Item* item() const noexcept { return reinterpret_cast<Item*>(item_bits_ & ~kWordKeyBit); }
  void set_item(Item* it) noexcept { item_bits_ = reinterpret_cast<std::uintptr_t>(it) | (item_bits_ & kWordKeyBit); }

  void set_key(std::string_view key) noexcept {  // key.size() <= kWordKey
    if (key.size() == kWordKey) {
      std::memcpy(key_bytes, key.data(), kWordKey);
      item_bits_ |= kWordKeyBit;
      return;
    }
    key_bytes[kTagByte] = static_cast<unsigned char>((key.size() << 1) | 1);
    copy_short(key_bytes + kInlineFrom, key.data(), key.size());
  }
  void set_key(const unsigned char* arena) noexcept { std::memcpy(key_bytes, &arena, sizeof arena); }
  std::string_view key() const noexcept {
    if (item_bits_ & kWordKeyBit) return {reinterpret_cast<const char*>(key_bytes), kWordKey};
    if (key_bytes[kTagByte] & 1)
      return {reinterpret_cast<const char*>(key_bytes + kInlineFrom), static_cast<std::size_t>(key_bytes[kTagByte] >> 1)};
    const unsigned char* p;
    std::memcpy(&p, key_bytes, sizeof p);
    std::size_t len = 0;
    for (unsigned shift = 0;; shift += 7) {
      unsigned char b = *p++;
      len |= static_cast<std::size_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    return {reinterpret_cast<const char*>(p), len};
  }

 private:
  static constexpr std::uintptr_t kWordKeyBit = 1;
  std::uintptr_t item_bits_ = 0;
};

// Key -> entry with stable entry addresses and insertion-order iteration.
// A map filled in ascending key order (a fresh pass) keeps no hash table
// until a key arrives out of order: its keys are found by binary search.
class MapIndex {
 public:
  MapIndex() = default;
  MapIndex(const MapIndex&) = delete;
  MapEntry* find(std::string_view key) const noexcept;
  MapEntry* find_or_insert(std::string_view key);
  // One probe for "look up, then maybe insert": the entry when present, else
  // where the key would go. Valid until the index changes.
  struct Probe {
    MapEntry* entry = nullptr;
    std::uint32_t hash = 0;
    std::size_t slot = 0;
  };
  Probe probe(std::string_view key);
  // Adds a key that `p` (the index's latest probe of it) did not find.
  MapEntry* insert_new(std::string_view key, const Probe& p);
  // Sizes the hash table for `n` keys in all (never shrinks).
  void reserve(std::size_t n);
  // Stores a key the index does not hold without indexing it: lookups miss
  // it until index_appended() indexes the keys stored so, in one pass, or
  // keep_sorted() declares the index sorted.
  MapEntry* append_unindexed(std::string_view key) {
    if (next_ == chunk_end_) open_chunk();
    MapEntry* e = new (next_++) MapEntry{};
    if (key.size() <= MapEntry::kWordKey) e->set_key(key);
    else e->set_key(store_key(key));
    ++size_;
    return e;
  }
  // A hint: about `n` keys in all are about to be appended. An empty index
  // takes the chunks for them as one block, filled without a chunk change.
  void expect_appends(std::size_t n);
  void index_appended();
  // Every key was stored by append_unindexed() into an empty index, in
  // ascending order: lookups search the keys instead of hashing them.
  void keep_sorted() noexcept;
  std::size_t size() const noexcept { return size_; }
  MapEntry& at(std::size_t i) const noexcept;  // insertion order
  void clear() noexcept;

 private:
  static std::uint32_t hash_of(std::string_view key) noexcept;
  Probe probe_hashed(std::string_view key) const noexcept;
  MapEntry* find_sorted(std::string_view key) const noexcept;
  void grow();
  void rehash(std::size_t cap);
  bool needs_grow() const noexcept {
    return (size_ + 1) * 2 > slots_.size() || (!wide_ && size_ + 1 >= 0xFFFFFFu);
  }
  const unsigned char* store_key(std::string_view key);  // at an even address
  void place(std::size_t from, std::size_t to);  // indexes entries [from, to)
  void open_chunk();  // the next entry chunk, for entry size_ on
  // Entry chunks grow with the map; a big map's come in huge pages, which a
  // fresh pass fills with a fault per 2 MiB. Chunks taken together by
  // expect_appends lie end to end in one of `blocks_`.
  std::vector<MapEntry*> chunks_;
  std::vector<MemBlock> blocks_;
  std::vector<MemBlock> key_blocks_;
  std::vector<std::unique_ptr<unsigned char[]>> big_keys_;
  std::size_t key_used_ = 0;
  std::size_t key_cap_ = 0;
  std::size_t size_ = 0;
  std::size_t indexed_ = 0;  // entries below this are in the hash table
  std::size_t expected_ = 0;  // see expect_appends
  MapEntry* next_ = nullptr;  // where the next entry goes, in the last chunk
  MapEntry* chunk_end_ = nullptr;
  // Slot: 0 = empty; else (8-bit hash tag << 24) | (entry index + 1) while
  // the map has fewer than 2^24 - 1 entries, then entry index + 1 ("wide").
  SlotTable slots_;
  bool wide_ = false;
  bool sorted_ = false;  // no hash table: keys ascend in insertion order
  std::uint32_t slot_of(std::uint32_t h, std::size_t index) const noexcept {
    return wide_ ? static_cast<std::uint32_t>(index + 1) : ((h >> 24) << 24) | static_cast<std::uint32_t>(index + 1);
  }
  bool tag_mismatch(std::uint32_t slot, std::uint32_t h) const noexcept {
    return !wide_ && (slot >> 24) != (h >> 24);
  }
  std::size_t index_of(std::uint32_t slot) const noexcept { return (wide_ ? slot : (slot & 0xFFFFFFu)) - 1; }
};

// ------------------------------------------------------------ items

enum class SKind : std::uint8_t { Item, GC, Skip };
// Content kinds, numbered as in the encoding. Json, Binary, String, Embed,
// Format and Doc are held without being read (see the Item's payload).
enum class CKind : std::uint8_t { Deleted = 1, Json = 2, Binary = 3, String = 4, Embed = 5, Format = 6, Type = 7, Any = 8, Doc = 9 };
// Whether an item of this kind counts towards its list's length (Yjs's isCountable).
constexpr bool countable_kind(CKind k) noexcept { return k != CKind::Deleted && k != CKind::Format; }
// Content whose clock range can be split (Yjs's splice): every other kind has length 1.
constexpr bool splittable_kind(CKind k) noexcept {
  return k == CKind::Deleted || k == CKind::Any || k == CKind::Json || k == CKind::String;
}

enum ItemFlag : std::uint16_t {
  kKeep = 1,
  kCountable = 2,
  kDeleted = 4,
  kHasOrigin = 8,
  kHasRightOrigin = 16,
  kHasParentId = 32,
  kHasRedone = 64,
  kLive = 128,      // links resolved (integrated or being integrated)
  kInStore = 256,  // part of the struct store
  kRawParent = 512,  // not yet integrated, naming its parent: `raw` holds it
  kRawTypeName = 1024,  // a named type not yet integrated: `raw_name` holds the name
  kOwnedStrings = 2048,  // a waiting ref whose strings the pending store owns
};

// An item's neighbours and origins, kept apart: most items of a workbook's
// document (every cell written fresh) have none of them, and the item stays
// at 64 bytes without them.
struct Links {
  Item* left = nullptr;
  Item* right = nullptr;
  std::uint64_t origin_client = 0;
  std::uint64_t ro_client = 0;
  std::uint32_t origin_clock = 0;
  std::uint32_t ro_clock = 0;
};

struct LiveLinks {
  std::unique_ptr<Links> links;  // null while the item has neither neighbours nor origins
  Branch* parent = nullptr;      // null for GC
  MapEntry* entry = nullptr;     // the key entry in parent's map; null for list items
};

// Unresolved parent information of an item not yet integrated; only an item
// without origins names its parent. Strings are views into memory that
// outlives the item's stay in a ref list.
struct RawLinks {
  const char* sub;  // parent sub key (nullptr: none)
  union {
    std::uint64_t pclient;  // with kHasParentId: the parent ID's client
    const char* root;       // without: the root name (nullptr: not a root parent)
  };
  std::uint32_t sub_len;
  std::uint32_t pclock;  // the parent ID's clock, or the root name's length
};

struct Item {
  std::uint64_t client = 0;
  std::uint32_t clock = 0;
  std::uint32_t length = 0;
  SKind kind = SKind::Item;
  CKind ckind = CKind::Any;  // change only through set_content_kind()
  std::uint16_t flags = 0;
  TypeRef type_ref = TypeRef::Array;  // of a raw Type item (before its branch exists)
  // Nonzero: the value (length 1) is `one` wrapped as [outer, [inner, one]]
  // (see nested_tags), kept without the two arrays.
  std::uint8_t nest = 0;
  union {
    LiveLinks live;  // unless kRawParent
    RawLinks raw;    // with kRawParent
  };
  // Content payload: `one` is alive unless ckind == Type. With ckind == Any
  // it holds the value (length 1) or an Any array of the values (length > 1);
  // with Json the same with each element's JSON text as a string; with
  // String the UTF-8 text; with Binary, Embed, Format and Doc the content's
  // bytes as encoded.
  union {
    Any one;
    Branch* type;  // ckind == Type
    struct {
      const char* ptr;
      std::uint32_t len;
    } raw_name;  // ckind == Type with kRawTypeName
  };

  Item() : live(), one() {}
  // A map item written into a fresh map: the key's first value, with
  // neither neighbours nor origins, already in the store.
  Item(std::uint64_t c, std::uint32_t k, Branch* parent, MapEntry* e, Any&& v, std::uint8_t n) noexcept
      : client(c), clock(k), length(1), flags(kLive | kCountable | kInStore), nest(n), live{nullptr, parent, e},
        one(std::move(v)) {}
  ~Item() {
    if (!raw_parent()) live.~LiveLinks();
    if (ckind != CKind::Type) one.~Any();
  }
  Item(const Item&) = delete;

  bool deleted() const noexcept { return kind != SKind::Item || (flags & kDeleted); }
  bool keep() const noexcept { return flags & kKeep; }
  bool countable() const noexcept { return flags & kCountable; }
  bool has_origin() const noexcept { return flags & kHasOrigin; }
  bool has_right_origin() const noexcept { return flags & kHasRightOrigin; }
  bool raw_parent() const noexcept { return flags & kRawParent; }
  ID id() const noexcept { return {client, clock}; }
  ID last_id() const noexcept { return {client, clock + length - 1}; }
  const Links* links() const noexcept { return raw_parent() ? nullptr : live.links.get(); }
  Item* left() const noexcept { return links() ? live.links->left : nullptr; }
  Item* right() const noexcept { return links() ? live.links->right : nullptr; }
  void set_left(Item* x) {
    if (x || links()) own_links().left = x;
  }
  void set_right(Item* x) {
    if (x || links()) own_links().right = x;
  }
  ID origin() const noexcept { return links() ? ID{live.links->origin_client, live.links->origin_clock} : ID{}; }
  ID right_origin() const noexcept { return links() ? ID{live.links->ro_client, live.links->ro_clock} : ID{}; }
  void set_origin(ID id) {
    Links& l = own_links();
    l.origin_client = id.client;
    l.origin_clock = id.clock;
    flags |= kHasOrigin;
  }
  void set_right_origin(ID id) {
    Links& l = own_links();
    l.ro_client = id.client;
    l.ro_clock = id.clock;
    flags |= kHasRightOrigin;
  }
  Links& own_links() {
    if (!live.links) live.links = std::make_unique<Links>();
    return *live.links;
  }
  // A struct that becomes GC keeps neither neighbours nor origins.
  void drop_links() noexcept {
    if (!raw_parent()) live.links.reset();
  }
  // Names the parent of a raw item (which has no origins, so no links).
  void set_raw_parent(const RawLinks& r) noexcept {
    live.~LiveLinks();
    std::construct_at(&raw, r);
    flags |= kRawParent;
  }
  // Resolves a raw item's links; returns the raw parent it named.
  RawLinks resolve_raw_parent() noexcept {
    RawLinks r{};
    if (raw_parent()) {
      r = raw;
      std::construct_at(&live);
      flags &= static_cast<std::uint16_t>(~kRawParent);
    }
    return r;
  }
  std::uint64_t end() const noexcept { return std::uint64_t{clock} + length; }
  bool is_item() const noexcept { return kind == SKind::Item; }
};

// Every cell of a workbook's document is one item.
static_assert(sizeof(Item) == 64);
// A map entry marks its word-sized key in its item address's low bit.
static_assert(alignof(Item) >= 2);

// Values of an Any item whose value is not nested, or the texts of a Json item.
std::span<const Any> item_values(const Item* it) noexcept;
// Values of any Any item: a nested value is built out for the view's life.
class ItemValues {
 public:
  explicit ItemValues(const Item* it);
  ItemValues(const ItemValues&) = delete;  // the span may point into built_
  ItemValues& operator=(const ItemValues&) = delete;
  std::span<const Any> span() const noexcept { return span_; }
  std::size_t size() const noexcept { return span_.size(); }
  bool empty() const noexcept { return span_.empty(); }
  const Any& operator[](std::size_t i) const noexcept { return span_[i]; }
  const Any& back() const noexcept { return span_.back(); }
  auto begin() const noexcept { return span_.begin(); }
  auto end() const noexcept { return span_.end(); }

 private:
  Any built_;
  std::span<const Any> span_;
};
// The nested tag byte of [outer, [inner, scalar]]: outer below 8, inner below 16.
constexpr std::uint8_t nested_tags(std::uint8_t outer, std::uint8_t inner) noexcept {
  return static_cast<std::uint8_t>(0x80 | (outer << 4) | inner);
}
constexpr std::uint8_t nested_outer(std::uint8_t nest) noexcept { return (nest >> 4) & 0x7; }
constexpr std::uint8_t nested_inner(std::uint8_t nest) noexcept { return nest & 0xF; }
// The full value of a nested item.
Any nested_value(const Item* it);
// Turns a nested value into its stored arrays (before values are split or joined).
void unnest(Item* it);
// Replaces the content of an item by the given values (length follows).
void set_item_values(Item* it, std::vector<Any>&& values, CKind kind = CKind::Any);
// Cuts an item's content after `diff` clocks: the item keeps the front, the
// back goes to `right` (of the same kind, still empty).
void split_content(Item* left, Item* right, std::uint32_t diff);
// Drops the first `offset` clocks of an item's content.
void drop_content_front(Item* it, std::uint32_t offset);
// Appends right's content to left's (both of the same splittable kind).
void join_content(Item* left, Item* right);
// Text of a String item: its UTF-8 text split after `units` UTF-16 code
// units. A cut inside a surrogate pair gives U+FFFD on both sides, as Yjs does.
std::pair<std::string, std::string> split_utf16(std::string_view s, std::uint32_t units);
// Gives `to` a copy of from's content (a new branch for a type).
void copy_content(DocImpl& d, Item* to, const Item* from);
// Drops the content payload (values or type pointer) without touching length.
void clear_item_content(Item* it) noexcept;
// Changes the content kind, keeping the payload union consistent.
void set_content_kind(Item* it, CKind k) noexcept;

class ItemPool {
 public:
  ItemPool() = default;
  ~ItemPool();
  ItemPool(const ItemPool&) = delete;
  Item* alloc();
  // Room for one item, not yet constructed (it counts as live).
  void* slot() {
    ++live_;
    if (free_.empty() && chunk_used_ < chunk_cap_) return chunks_.back().get() + sizeof(Item) * chunk_used_++;
    return slot_slow();
  }
  // Makes room for `n` more items in one block, so a bulk write neither
  // grows chunk by chunk nor faults page by page.
  void reserve(std::size_t n);
  void free(Item* it) noexcept;  // destroys content; returns the slot
  std::size_t live_count() const noexcept { return live_; }

 private:
  void* slot_slow();
  std::vector<MemBlock> chunks_;  // chunk k holds kFirstItems << min(k, kMaxShift) items
  std::size_t chunk_used_ = 0;
  std::size_t chunk_cap_ = 0;
  std::vector<Item*> free_;
  std::size_t live_ = 0;
};

// ------------------------------------------------------------ branches

struct Branch {
  Item* start = nullptr;            // first item of the list part
  std::unique_ptr<MapIndex> map;    // keyed part, created on first use
  std::uint64_t length = 0;         // live countable length of the list part
  Item* item = nullptr;             // the item holding this type; null for roots
  const std::string* name = nullptr;  // roots: their name
  TypeRef type_ref = TypeRef::Array;
  bool typed = false;               // roots: whether a typed accessor fixed type_ref
  std::string node_name;            // an XML element's or hook's name
  // Search marker: a list position known to start at `marker_index`.
  Item* marker = nullptr;
  std::uint64_t marker_index = 0;
  // Once the item holding this type is garbage-collected (it may then be
  // merged into a neighbour and freed), `item` points to this stand-in: a
  // GC struct with the same ID, owned by the branch.
  std::unique_ptr<Item> tombstone;

  MapIndex& keys() {
    if (!map) map = std::make_unique<MapIndex>();
    return *map;
  }
};

// ------------------------------------------------------------ store

using StructList = std::vector<Item*, BlockAllocator<Item*>>;

struct Store {
  std::unordered_map<std::uint64_t, StructList> clients;  // nodes are stable: lists never move
  std::vector<std::uint64_t> order;  // clients in the order their first struct arrived
  std::unordered_map<std::uint64_t, std::size_t> order_pos;  // client -> its place in `order`
  void add_client(std::uint64_t client) {
    order_pos.emplace(client, order.size());
    order.push_back(client);
  }
  // One-entry lookup cache for the writing paths (most work touches one
  // client at a time). Const lookups never touch it, so that threads that
  // only read do not race.
  std::uint64_t cached_client = 0;
  StructList* cached_list = nullptr;

  StructList* list(std::uint64_t client) noexcept {
    if (cached_list && cached_client == client) return cached_list;
    auto it = clients.find(client);
    if (it == clients.end()) return nullptr;
    cached_client = client;
    cached_list = &it->second;
    return cached_list;
  }
  const StructList* list(std::uint64_t client) const noexcept {
    auto it = clients.find(client);
    return it == clients.end() ? nullptr : &it->second;
  }
  StructList& list_or_create(std::uint64_t client) {
    if (cached_list && cached_client == client) return *cached_list;
    StructList& l = clients[client];
    cached_client = client;
    cached_list = &l;
    return l;
  }
  std::uint32_t state(std::uint64_t client) noexcept {
    const StructList* l = list(client);
    return l && !l->empty() ? l->back()->clock + l->back()->length : 0;
  }
  std::uint32_t state(std::uint64_t client) const noexcept {
    const StructList* l = list(client);
    return l && !l->empty() ? l->back()->clock + l->back()->length : 0;
  }
  StateVector state_vector() const;
  std::vector<std::uint64_t> sorted_clients() const;
};

// Index of the struct holding `clock` (which must be below the state).
std::size_t find_index(const StructList& list, std::uint32_t clock) noexcept;

// ------------------------------------------------------------ pending

// Structs and deletions that wait for what has not arrived, as Yjs keeps
// them: by client, each client's structs in clock order. A client's structs
// go on once its lowest one can; what that one waits for is indexed, so an
// arrival retries only the clients it lets go on.
struct Pending {
  std::map<std::uint64_t, std::vector<Item*>> refs;  // raw items per client, by clock
  // Pending client -> what its lowest struct waits for: the item (client,
  // clock), present once that client's state passes the clock.
  std::map<std::uint64_t, ID> waits;
  // Awaited client -> (clock, pending client); entries that no longer match
  // `waits` are stale and skipped.
  std::unordered_map<std::uint64_t, std::multimap<std::uint32_t, std::uint64_t>> waiters;
  // Keys, root names and type names of refs, owned once a ref waits (flag
  // kOwnedStrings); compacted as refs leave.
  std::deque<std::string> strings;
  std::size_t string_bytes = 0;
  std::size_t string_bytes_kept = 0;  // at the last compaction
  DeleteSet ds;  // deletions of items not yet known
  // The refs and the bytes they take in an update, kept as refs come and go.
  std::size_t count = 0;
  std::uint64_t bytes = 0;
  bool has_structs() const noexcept { return !refs.empty(); }
};

// ------------------------------------------------------------ document

struct AfterTxnHook {
  virtual ~AfterTxnHook() = default;
  virtual void after_transaction(TxnState& txn) = 0;
};

struct DocImpl {
  std::uint64_t client_id = 0;
  std::string guid;
  bool gc = true;
  Store store;
  ItemPool pool;
  std::deque<Branch> branches;  // every branch ever created (stable addresses)
  std::map<std::string, Branch*, std::less<>> roots;
  Pending pending;
  std::unordered_map<const Item*, ID> redone;
  std::vector<AfterTxnHook*> hooks;
  mutable std::atomic<int> lock{0};     // -1 while a write transaction is open
  mutable std::atomic<int> readers{0};  // open read transactions (informational)
  TxnState* active = nullptr;
  bool merge_by_scan = false;  // tests: merge with the earlier whole-list pass

  ~DocImpl();
  Branch* root(std::string_view name);  // get or create
  Branch* find_root(std::string_view name) const;
  Branch* new_branch(TypeRef ref, std::string_view node_name = {});
};

// ------------------------------------------------------------ transaction

struct TxnState {
  DocImpl* doc = nullptr;
  std::string origin;
  const void* internal_origin = nullptr;  // the undo manager running its own step
  // Clients that gained structs in this transaction -> their state before
  // it (found without walking every client: a document may know thousands).
  std::map<std::uint64_t, std::uint32_t> grown;
  DeleteSet ds;
  // Deleted items that no undo step holds any more (released by an undo
  // manager): collected at commit as the transaction's own deletions are.
  DeleteSet collect;
  std::uint32_t splits = 0;  // structs added by splitting
  std::vector<ID> merge_structs;
  // Clock ranges written into fresh maps: items without origins, which no
  // neighbour can merge with unless they are deleted (and deletions are
  // merge candidates of their own).
  struct FreshRun {
    std::uint64_t client;
    std::uint32_t from;
    std::uint32_t to;  // exclusive
    friend auto operator<=>(const FreshRun&, const FreshRun&) = default;
  };
  std::vector<FreshRun> fresh_runs;
  std::unordered_set<Branch*> changed;
  Branch* last_changed = nullptr;  // one-entry cache of `changed`
  std::unordered_set<Branch*> changed_parent_types;  // filled at commit
  bool committed = false;

  // The state of `client` when the transaction began.
  std::uint32_t state_before(std::uint64_t client) const {
    auto it = grown.find(client);
    return it != grown.end() ? it->second : doc->store.state(client);
  }
  // Call before a struct of `client` is appended to the store.
  void note_growth(std::uint64_t client) {
    if (client == last_grown && !grown.empty()) return;
    grown.emplace(client, doc->store.state(client));  // kept when already there
    last_grown = client;
  }
  std::uint64_t last_grown = 0;
};

// ------------------------------------------------------------ operations (integrate.cpp)

std::uint32_t next_clock(DocImpl& d) noexcept;
// The struct holding id (id.clock must be below the client's state).
Item* get_item(DocImpl& d, ID id) noexcept;
// Splits so that a struct starts at id; returns it.
Item* get_item_clean_start(TxnState& t, ID id);
// Splits so that a struct ends at id; returns it.
Item* get_item_clean_end(TxnState& t, ID id);
// Splits `left` at diff; the right part is inserted into the store after it.
Item* split_item(TxnState& t, Item* left, std::uint32_t diff);
// Integrates a live item (links and parent set) at the client's state.
void integrate_item(TxnState& t, Item* it);
// Deletes an item (and the content of a nested type), iteratively.
void delete_item(TxnState& t, Item* it);
void add_changed_type(TxnState& t, Branch* type);
bool is_parent_of(const Branch* parent, const Item* child) noexcept;
void keep_item(Item* it, bool keep) noexcept;
ID redone_of(const DocImpl& d, const Item* it) noexcept;  // requires kHasRedone
void set_redone(DocImpl& d, Item* it, ID id);

// Integration of decoded refs (raw items per client, sorted by clock). Refs
// that cannot be integrated yet are returned; refs that were dropped are
// freed. `advanced`: the clients whose state grew (may repeat).
struct RestRefs {
  std::map<std::uint64_t, std::vector<Item*>> refs;
  std::vector<std::uint64_t> advanced;
};
RestRefs integrate_refs(TxnState& t, std::map<std::uint64_t, std::vector<Item*>>&& refs);
// A waiting (raw) item as a decoded block.
Block raw_block(const Item* it);
// The bytes a waiting ref takes in an update, as one block.
std::uint64_t raw_encoded_size(const Item* it);
// Applies a delete set; returns what could not be applied.
DeleteSet apply_delete_set(TxnState& t, const DeleteSet& ds);

// Transaction begin/commit (transaction.cpp).
std::unique_ptr<TxnState> begin_transaction(DocImpl& d, std::string_view origin);
void commit_transaction(TxnState* t);

// Encoding (encode.cpp).
void write_item(Writer& w, const Item* it, std::uint32_t offset);
Bytes encode_diff(const DocImpl& d, const StateVector& remote);
// Byte-counting twins: the length encode_diff would give, and the bytes the
// structs of `client` from `from_clock` on take in an update.
std::uint64_t encoded_diff_size(const DocImpl& d, const StateVector& remote);
std::uint64_t encoded_struct_size(const DocImpl& d, std::uint64_t client, std::uint32_t from_clock);
// The bytes of a map item with no origins setting `key` of `parent` to `value`.
// With `nested` (outer, inner), of the value [outer, [inner, value]].
std::uint64_t new_map_entry_size(const Branch* parent, std::string_view key, const Any& value,
                                 std::optional<std::pair<std::uint8_t, std::uint8_t>> nested = std::nullopt);

}  // namespace vantreo::ydoc::detail
