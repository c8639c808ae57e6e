// Map index, item pool, store helpers and branches.
#include <algorithm>
#include <bit>
#include <cstring>
#include <cstdlib>
#include <new>
#include <type_traits>

#include <sys/mman.h>

#include "base/fresh_memory.hpp"
#include "base/hash.hpp"
#include "ydoc/internal/core.hpp"

namespace vantreo::ydoc::detail {

// ------------------------------------------------------------ MapIndex

namespace {
constexpr std::size_t kFirstChunk = 8;
// Chunk k holds kFirstChunk << k entries; chunk k starts at kFirstChunk * (2^k - 1).
inline void locate(std::size_t i, std::size_t& chunk, std::size_t& offset) {
  std::size_t q = i / kFirstChunk + 1;
  chunk = static_cast<std::size_t>(std::bit_width(q) - 1);
  offset = i - kFirstChunk * ((std::size_t{1} << chunk) - 1);
}
}  // namespace

std::uint32_t MapIndex::hash_of(std::string_view key) noexcept {
  // FNV-1a, folded to 32 bits.
  std::uint64_t h = base::fnv1a(key);
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return static_cast<std::uint32_t>(h);
}

MapEntry& MapIndex::at(std::size_t i) const noexcept {
  std::size_t c, o;
  locate(i, c, o);
  return chunks_[c][o];
}

MapEntry* MapIndex::find_sorted(std::string_view key) const noexcept {
  std::size_t lo = 0, hi = size_;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    MapEntry& e = at(mid);
    int c = e.key().compare(key);
    if (c == 0) return &e;
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  return nullptr;
}

MapIndex::Probe MapIndex::probe(std::string_view key) {
  if (sorted_) {
    if (MapEntry* e = find_sorted(key)) return {e, 0, 0};
    // A key past the last one keeps the order; any other needs the table.
    if (size_ == 0 || at(size_ - 1).key() < key) return {};
    std::size_t cap = 8;
    while ((size_ + 1) * 2 > cap) cap *= 2;
    rehash(cap);
    sorted_ = false;
  }
  return probe_hashed(key);
}

MapIndex::Probe MapIndex::probe_hashed(std::string_view key) const noexcept {
  Probe p;
  p.hash = hash_of(key);
  if (slots_.empty()) return p;
  std::size_t mask = slots_.size() - 1;
  const std::uint32_t* slots = slots_.data();
  for (std::size_t s = p.hash & mask;; s = (s + 1) & mask) {
    std::uint32_t v = slots[s];
    if (v == 0) {
      p.slot = s;
      return p;
    }
    if (tag_mismatch(v, p.hash)) continue;
    MapEntry& e = at(index_of(v));
    if (e.key() == key) {
      p.entry = &e;
      return p;
    }
  }
}

MapEntry* MapIndex::find(std::string_view key) const noexcept {
  if (size_ == 0) return nullptr;
  if (sorted_) return find_sorted(key);
  return probe_hashed(key).entry;
}

void MapIndex::rehash(std::size_t cap) {
  if (size_ + 1 >= 0xFFFFFFu) wide_ = true;
  slots_.reset_zeroed(cap);
  place(0, size_);
  indexed_ = size_;
}

void MapIndex::place(std::size_t from, std::size_t to) {
  std::size_t mask = slots_.size() - 1;
  // Hashes run a few keys ahead, each fetching its slot early: in a large
  // table nearly every slot is a cache miss.
  constexpr std::size_t kAhead = 16;
  std::uint32_t ahead[kAhead];
  auto hash_at = [&](std::size_t i) {
    std::uint32_t h = hash_of(at(i).key());
    __builtin_prefetch(&slots_[h & mask], 1);
    return h;
  };
  for (std::size_t i = from; i < std::min(from + kAhead, to); ++i) ahead[i % kAhead] = hash_at(i);
  for (std::size_t i = from; i < to; ++i) {
    std::uint32_t h = ahead[i % kAhead];
    if (i + kAhead < to) ahead[i % kAhead] = hash_at(i + kAhead);
    std::size_t s = h & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = slot_of(h, i);
  }
}

void SlotTable::reset_zeroed(std::size_t n) {
  mem_ = alloc_block(n * sizeof(std::uint32_t));
  std::memset(mem_.get(), 0, n * sizeof(std::uint32_t));
  size_ = n;
}

void MapIndex::grow() { rehash(slots_.empty() ? 8 : slots_.size() * 2); }

void MapIndex::reserve(std::size_t n) {
  if (sorted_) return;  // the table is sized when the order breaks
  std::size_t cap = slots_.empty() ? 8 : slots_.size();
  while ((n + 1) * 2 > cap) cap *= 2;
  if (cap > slots_.size()) rehash(cap);
}

MapEntry* MapIndex::insert_new(std::string_view key, const Probe& p) {
  if (sorted_) return append_unindexed(key);
  std::size_t s = p.slot;
  if (needs_grow()) {
    grow();
    std::size_t mask = slots_.size() - 1;
    s = p.hash & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
  }
  MapEntry* e = append_unindexed(key);
  slots_[s] = slot_of(p.hash, size_ - 1);
  indexed_ = size_;
  return e;
}

// Chunks are freed as raw memory.
static_assert(std::is_trivially_destructible_v<MapEntry>);
static_assert(sizeof(MapEntry) == 16 && sizeof(const unsigned char*) == 8);

void MapIndex::open_chunk() {
  // Chunks fill in order, so the new one starts at entry size_.
  std::size_t n = kFirstChunk << chunks_.size();
  std::size_t coming = expected_ > size_ ? std::min(n, expected_ - size_) : 0;
  blocks_.push_back(alloc_block(sizeof(MapEntry) * n, sizeof(MapEntry) * coming));
  next_ = reinterpret_cast<MapEntry*>(blocks_.back().get());
  chunks_.push_back(next_);
  chunk_end_ = next_ + n;
}

void MapIndex::expect_appends(std::size_t n) {
  expected_ = n;
  if (size_ != 0 || !chunks_.empty() || n <= kFirstChunk) return;
  std::size_t last, offset;
  locate(n - 1, last, offset);
  std::size_t total = kFirstChunk * ((std::size_t{2} << last) - 1);  // chunks 0..last
  blocks_.push_back(alloc_block(sizeof(MapEntry) * total, sizeof(MapEntry) * n));
  auto* base = reinterpret_cast<MapEntry*>(blocks_.back().get());
  for (std::size_t k = 0; k <= last; ++k) chunks_.push_back(base + kFirstChunk * ((std::size_t{1} << k) - 1));
  next_ = base;
  chunk_end_ = base + total;
}

void MapIndex::keep_sorted() noexcept {
  slots_.clear();
  indexed_ = 0;
  sorted_ = true;
}

void MapIndex::index_appended() {
  if (sorted_ || indexed_ == size_) return;
  std::size_t cap = std::max<std::size_t>(slots_.size(), 8);
  while ((size_ + 1) * 2 > cap) cap *= 2;
  if (cap > slots_.size() || (!wide_ && size_ + 1 >= 0xFFFFFFu)) rehash(cap);
  else place(indexed_, size_);
  indexed_ = size_;
}

MapEntry* MapIndex::find_or_insert(std::string_view key) {
  Probe p = probe(key);
  if (p.entry) return p.entry;
  return insert_new(key, p);
}

const unsigned char* MapIndex::store_key(std::string_view key) {
  constexpr std::size_t kBlock = 16384;
  unsigned char head[10];
  std::size_t hn = 0;
  for (std::size_t v = key.size();; v >>= 7) {
    head[hn++] = static_cast<unsigned char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
    if (v <= 0x7F) break;
  }
  std::size_t need = hn + key.size();
  unsigned char* p;
  if (need > kBlock / 4) {
    big_keys_.push_back(std::make_unique_for_overwrite<unsigned char[]>(need));
    p = big_keys_.back().get();
  } else {
    if (key_blocks_.empty() || key_cap_ - key_used_ < need) {
      key_blocks_.push_back(alloc_block(kBlock));
      key_used_ = 0;
      key_cap_ = kBlock;
    }
    p = key_blocks_.back().get() + key_used_;
    // Blocks start even and hold an even count, so an odd `need` still fits rounded up.
    key_used_ += need + (need & 1);
  }
  if (hn == 1) *p = head[0];
  else std::memcpy(p, head, hn);
  copy_short(p + hn, key.data(), key.size());
  return p;
}

void MapIndex::clear() noexcept {
  key_blocks_.clear();
  big_keys_.clear();
  key_used_ = key_cap_ = 0;
  chunks_.clear();
  blocks_.clear();
  slots_.clear();
  wide_ = false;
  size_ = 0;
  indexed_ = 0;
  expected_ = 0;
  next_ = chunk_end_ = nullptr;
  sorted_ = false;
}

// ------------------------------------------------------------ items

std::span<const Any> item_values(const Item* it) noexcept {
  if ((it->ckind != CKind::Any && it->ckind != CKind::Json) || it->length == 0 || it->nest) return {};
  if (it->length == 1) return {&it->one, 1};
  return it->one.as_array();
}

Any nested_value(const Item* it) {
  return Any::array({Any::bigint(nested_outer(it->nest)), Any::array({Any::bigint(nested_inner(it->nest)), it->one})});
}

ItemValues::ItemValues(const Item* it) {
  if (it->ckind == CKind::Any && it->nest) {
    built_ = nested_value(it);
    span_ = {&built_, 1};
  } else {
    span_ = item_values(it);
  }
}

void unnest(Item* it) {
  if (!it->nest) return;
  it->one = nested_value(it);
  it->nest = 0;
}

void set_content_kind(Item* it, CKind k) noexcept {
  if (it->ckind == k) return;
  it->nest = 0;
  if (it->ckind == CKind::Type) {
    new (&it->one) Any();
  } else if (k == CKind::Type) {
    it->one.~Any();
    it->type = nullptr;
  }
  it->ckind = k;
}

void clear_item_content(Item* it) noexcept {
  it->nest = 0;
  if (it->ckind == CKind::Type)
    it->type = nullptr;
  else
    it->one = Any();
}

void set_item_values(Item* it, std::vector<Any>&& values, CKind kind) {
  set_content_kind(it, kind);
  it->nest = 0;
  it->length = static_cast<std::uint32_t>(values.size());
  if (values.size() == 1)
    it->one = std::move(values[0]);
  else if (values.size() > 1)
    it->one = Any::array(std::move(values));
  else
    it->one = Any();
}

std::pair<std::string, std::string> split_utf16(std::string_view s, std::uint32_t units) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  std::uint32_t n = 0;
  while (i < s.size() && n < units) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t w = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (w == 4 && n + 1 == units) {
      // The cut falls between the two halves of a surrogate pair.
      std::string left(s.substr(0, i));
      left += kReplacement;
      std::string right(kReplacement);
      right += s.substr(std::min(s.size(), i + 4));
      return {std::move(left), std::move(right)};
    }
    n += w == 4 ? 2 : 1;
    i += w;
  }
  return {std::string(s.substr(0, i)), std::string(s.substr(i))};
}

void split_content(Item* left, Item* right, std::uint32_t diff) {
  std::uint32_t total = left->length;
  switch (left->ckind) {
    case CKind::Any:
    case CKind::Json: {
      CKind k = left->ckind;
      unnest(left);
      auto vals = item_values(left);
      std::vector<Any> lv(vals.begin(), vals.begin() + diff);
      std::vector<Any> rv(vals.begin() + diff, vals.end());
      set_item_values(left, std::move(lv), k);
      set_item_values(right, std::move(rv), k);
      break;
    }
    case CKind::String: {
      auto [l, r] = split_utf16(left->one.as_string(), diff);
      left->one = Any::string(l);
      right->one = Any::string(r);
      break;
    }
    default: break;
  }
  right->length = total - diff;
  left->length = diff;
}

void drop_content_front(Item* it, std::uint32_t offset) {
  Item back;
  set_content_kind(&back, it->ckind);
  split_content(it, &back, offset);
  if (it->ckind != CKind::Type) it->one = std::move(back.one);
  it->length = back.length;
}

void join_content(Item* left, Item* right) {
  switch (left->ckind) {
    case CKind::Any:
    case CKind::Json: {
      CKind k = left->ckind;
      unnest(left);
      unnest(right);
      auto a = item_values(left);
      auto b = item_values(right);
      std::vector<Any> all;
      all.reserve(a.size() + b.size());
      all.insert(all.end(), a.begin(), a.end());
      all.insert(all.end(), b.begin(), b.end());
      set_item_values(left, std::move(all), k);
      return;
    }
    case CKind::String: {
      std::string t(left->one.as_string());
      t += right->one.as_string();
      left->one = Any::string(t);
      break;
    }
    default: break;
  }
  left->length += right->length;
}

void copy_content(DocImpl& d, Item* to, const Item* from) {
  set_content_kind(to, from->ckind);
  to->length = from->length;
  if (countable_kind(from->ckind)) to->flags |= kCountable;
  if (from->ckind == CKind::Type) {
    const Branch* b = from->type;
    to->type = b ? d.new_branch(b->type_ref, b->node_name) : d.new_branch(from->type_ref);
    return;
  }
  to->one = from->one;
  to->nest = from->nest;
}

namespace {
constexpr std::size_t kFirstItems = 1024;
constexpr std::size_t kMaxShift = 6;  // chunks grow to 65536 items
}  // namespace

void MemBlockFree::operator()(void* p) const noexcept {
  if (mapped) ::munmap(p, mapped);
  else std::free(p);
}

std::size_t block_mapping(std::size_t bytes) noexcept {
  return bytes >= 2 * kHugePage ? (bytes + kHugePage - 1) / kHugePage * kHugePage : 0;
}

MemBlock alloc_block(std::size_t bytes, std::size_t filled) {
  // Left uninitialised: items are constructed in place when handed out.
  // A big block is a mapping of its own, asked for in huge pages: filling it
  // takes one fault per 2 MiB, its random accesses miss the TLB far less, and
  // freeing it leaves the allocator's own thresholds as they were.
  if (std::size_t rounded = block_mapping(bytes)) {
    std::size_t span = rounded + kHugePage;  // room to align the start
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    auto base = reinterpret_cast<std::uintptr_t>(raw);
    std::uintptr_t start = (base + kHugePage - 1) / kHugePage * kHugePage;
    if (start > base) ::munmap(raw, start - base);
    if (std::size_t tail = base + span - (start + rounded)) ::munmap(reinterpret_cast<void*>(start + rounded), tail);
    auto* p = reinterpret_cast<unsigned char*>(start);
#ifdef MADV_HUGEPAGE
    // A hint: without it, ordinary pages. The part past the last whole huge
    // page stays in ordinary ones, so it holds only what is touched.
    ::madvise(p, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
    if (filled != 0) base::map_for_writing(p, std::min(bytes, filled));
    return MemBlock(p, MemBlockFree{rounded});
  }
  void* p = std::malloc(bytes);
  if (!p) throw std::bad_alloc();
  return MemBlock(static_cast<unsigned char*>(p));
}

ItemPool::~ItemPool() {
  // Items still live are destroyed by DocImpl (which walks the store); the
  // remaining slots are raw memory.
}

Item* ItemPool::alloc() { return new (slot()) Item(); }

void* ItemPool::slot_slow() {
  if (!free_.empty()) {
    Item* it = free_.back();
    free_.pop_back();
    return it;
  }
  std::size_t n = kFirstItems << std::min(chunks_.size(), kMaxShift);
  chunks_.push_back(alloc_block(sizeof(Item) * n));
  chunk_used_ = 0;
  chunk_cap_ = n;
  return chunks_.back().get() + sizeof(Item) * chunk_used_++;
}

void ItemPool::reserve(std::size_t n) {
  // Small writes fit the usual chunks; a block of their own would only
  // strand the rest of the current chunk.
  if (n <= chunk_cap_ - chunk_used_ || n < kFirstItems) return;
  chunks_.push_back(alloc_block(sizeof(Item) * n, sizeof(Item) * n));
  chunk_used_ = 0;
  chunk_cap_ = n;
}

void ItemPool::free(Item* it) noexcept {
  clear_item_content(it);
  it->~Item();
  --live_;
  free_.push_back(it);
}

// ------------------------------------------------------------ store

StateVector Store::state_vector() const {
  StateVector sv;
  for (const auto& [client, list] : clients)
    if (!list.empty()) sv.set(client, list.back()->clock + list.back()->length);
  return sv;
}

std::vector<std::uint64_t> Store::sorted_clients() const {
  std::vector<std::uint64_t> out;
  out.reserve(clients.size());
  for (const auto& [client, list] : clients)
    if (!list.empty()) out.push_back(client);
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t find_index(const StructList& list, std::uint32_t clock) noexcept {
  std::size_t lo = 0, hi = list.size();
  // Pivot guess: clocks are dense, so the struct is often near clock/avg.
  const Item* last = list.back();
  if (last->clock <= clock) return list.size() - 1;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    const Item* m = list[mid];
    if (m->clock <= clock) {
      if (clock < m->clock + m->length) return mid;
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < list.size() ? lo : list.size() - 1;
}

// ------------------------------------------------------------ document

DocImpl::~DocImpl() {
  // The pool's memory goes with it: only the contents need releasing.
  for (auto& [client, list] : store.clients)
    for (Item* it : list) it->~Item();
  for (auto& [client, refs] : pending.refs)
    for (Item* it : refs) it->~Item();
}

Branch* DocImpl::find_root(std::string_view name) const {
  auto it = roots.find(name);
  return it == roots.end() ? nullptr : it->second;
}

Branch* DocImpl::root(std::string_view name) {
  auto it = roots.find(name);
  if (it != roots.end()) return it->second;
  Branch& b = branches.emplace_back();
  auto [pos, ok] = roots.emplace(std::string(name), &b);
  b.name = &pos->first;
  return &b;
}

Branch* DocImpl::new_branch(TypeRef ref, std::string_view node_name) {
  Branch& b = branches.emplace_back();
  b.type_ref = ref;
  b.node_name = node_name;
  b.typed = true;
  return &b;
}

}  // namespace vantreo::ydoc::detail
