#pragma once
// Open-addressing hash map (linear probing, backward-shift erase) for the
// engine's per-cell indexes: one array of slots instead of one heap node per
// entry, so building, probing and freeing a large index stay cheap.
// Iteration order is unspecified and never observable in results.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace vantreo::calc {

template <class K, class V, class Hash>
class OpenHashMap {
 public:
  explicit OpenHashMap(Hash h = Hash{}) : hash_(h) {}

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  void reserve(std::size_t n) {
    std::size_t want = 16;
    while (want / 2 < n + n / 4) want *= 2;  // load at most 5/8
    if (want > slots_.size()) rehash(want);
  }

  V* find(const K& k) noexcept {
    if (size_ == 0) return nullptr;
    for (std::size_t i = home(k);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.key == k) return &s.val;
    }
  }
  const V* find(const K& k) const noexcept { return const_cast<OpenHashMap*>(this)->find(k); }

  // The value of k, default-constructed when new.
  V& operator[](const K& k) {
    if ((size_ + 1) * 8 > slots_.size() * 5) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    std::size_t i = home(k);
    for (;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) break;
      if (s.key == k) return s.val;
    }
    Slot& s = slots_[i];
    s.key = k;
    s.val = V{};
    s.used = true;
    ++size_;
    return s.val;
  }

  bool erase(const K& k) {
    if (size_ == 0) return false;
    std::size_t i = home(k);
    for (;; i = (i + 1) & mask_) {
      if (!slots_[i].used) return false;
      if (slots_[i].key == k) break;
    }
    // Pull later members of the probe run back so that no lookup stops early.
    for (std::size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
      Slot& s = slots_[j];
      if (!s.used) break;
      const std::size_t h = home(s.key);
      const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
      if (stays) continue;
      slots_[i].key = s.key;
      slots_[i].val = std::move(s.val);
      i = j;
    }
    slots_[i].val = V{};
    slots_[i].used = false;
    --size_;
    return true;
  }

  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_)
      if (s.used) f(s.key, s.val);
  }

 private:
  struct Slot {
    K key{};
    V val{};
    bool used = false;
  };

  std::size_t home(const K& k) const noexcept { return static_cast<std::size_t>(hash_(k)) & mask_; }

  void rehash(std::size_t cap) {
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(cap);
    mask_ = cap - 1;
    for (Slot& s : old) {
      if (!s.used) continue;
      std::size_t i = home(s.key);
      while (slots_[i].used) i = (i + 1) & mask_;
      slots_[i].key = s.key;
      slots_[i].val = std::move(s.val);
      slots_[i].used = true;
    }
  }

  Hash hash_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

// Values by cell (sheet, row, column) in blocks of 16 rows of one column:
// formulas and what they read fill columns, so neighbouring cells share a
// block, and a lookup reads a small table of blocks and one block instead of
// a slot of a table as large as the cells. A block is created whole, its
// values default-constructed; the caller tells an empty value from a set one.
struct CellBlockKey {
  std::uint32_t sheet = 0, block = 0, col = 0;  // block: row / 16
  friend bool operator==(const CellBlockKey&, const CellBlockKey&) = default;
};

template <class V, class BlockHash>
class CellBlockMap {
 public:
  static constexpr std::uint32_t kShift = 4;
  static constexpr std::uint32_t kRows = 1u << kShift;
  using BlockKey = CellBlockKey;
  using Block = std::array<V, kRows>;
  // Column slots whose last block a lookup remembers.
  static constexpr std::uint32_t kLastBlocks = 8;

  explicit CellBlockMap(BlockHash h = BlockHash{}) : where_(h) {}

  // Room for `cells` cells that fill their blocks.
  void reserve(std::size_t cells) {
    where_.reserve(cells / kRows + 1);
    blocks_.reserve(cells / kRows + 1);
  }
  // The cell's value, or null when its block does not exist.
  V* find(std::uint32_t sheet, std::uint32_t row, std::uint32_t col) noexcept {
    const std::uint32_t* b = where_.find(BlockKey{sheet, row >> kShift, col});
    return b ? &blocks_[*b - 1][row & (kRows - 1)] : nullptr;
  }
  const V* find(std::uint32_t sheet, std::uint32_t row, std::uint32_t col) const noexcept {
    return const_cast<CellBlockMap*>(this)->find(sheet, row, col);
  }
  // Lookups that remember the block last found per column slot, for a
  // caller that reads many cells down a few columns; valid while the map
  // gains no block.
  class Cursor {
   public:
    explicit Cursor(const CellBlockMap& map) noexcept : map_(&map) {}
    const V* find(std::uint32_t sheet, std::uint32_t row, std::uint32_t col) noexcept {
      const BlockKey key{sheet, row >> kShift, col};
      Seen& seen = seen_[col % kLastBlocks];
      if (!seen.known || !(seen.key == key)) {
        const std::uint32_t* b = const_cast<CellBlockMap*>(map_)->where_.find(key);
        seen = Seen{key, b ? &map_->blocks_[*b - 1] : nullptr, true};
      }
      return seen.block ? &(*seen.block)[row & (kRows - 1)] : nullptr;
    }

   private:
    struct Seen {
      BlockKey key;
      const Block* block = nullptr;  // null: no such block
      bool known = false;
    };
    const CellBlockMap* map_;
    std::array<Seen, kLastBlocks> seen_{};
  };

  // The cell's value, its block created when missing.
  V& at(std::uint32_t sheet, std::uint32_t row, std::uint32_t col) {
    const BlockKey key{sheet, row >> kShift, col};
    LastBlock& last = last_[col % kLastBlocks];
    if (last.block == 0 || !(last.key == key)) {
      std::uint32_t& b = where_[key];
      if (b == 0) {
        blocks_.emplace_back();
        b = static_cast<std::uint32_t>(blocks_.size());
      }
      last = LastBlock{key, b};
    }
    return blocks_[last.block - 1][row & (kRows - 1)];
  }
  // Calls f(sheet, row, col, value) for every value of every block.
  template <class F>
  void for_each(F&& f) const {
    where_.for_each([&](const BlockKey& k, std::uint32_t b) {
      const Block& block = blocks_[b - 1];
      for (std::uint32_t i = 0; i < kRows; ++i) f(k.sheet, (k.block << kShift) | i, k.col, block[i]);
    });
  }
  std::size_t block_count() const noexcept { return blocks_.size(); }

 private:
  OpenHashMap<BlockKey, std::uint32_t, BlockHash> where_;  // block index + 1
  std::vector<Block> blocks_;
  // The block `at` last reached per column slot: registering a sheet's
  // formulas walks a few columns down together, so most calls stay in the
  // block of their column's previous one. Blocks are never removed.
  struct LastBlock {
    BlockKey key;
    std::uint32_t block = 0;  // index + 1; 0: none
  };
  std::array<LastBlock, kLastBlocks> last_{};
};

// A list of node ids that holds up to two inline; most cells have one or two
// dependents.
class SmallIdList {
 public:
  SmallIdList() noexcept = default;
  SmallIdList(const SmallIdList&) = delete;
  SmallIdList& operator=(const SmallIdList&) = delete;
  SmallIdList(SmallIdList&& o) noexcept { steal(o); }
  SmallIdList& operator=(SmallIdList&& o) noexcept {
    if (this != &o) {
      release();
      steal(o);
    }
    return *this;
  }
  ~SmallIdList() { release(); }

  std::uint32_t* begin() noexcept { return data(); }
  std::uint32_t* end() noexcept { return data() + size_; }
  const std::uint32_t* begin() const noexcept { return data(); }
  const std::uint32_t* end() const noexcept { return data() + size_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  void push_back(std::uint32_t v) {
    if (size_ == cap_) grow();
    data()[size_++] = v;
  }
  // Removes every element equal to v.
  void erase_value(std::uint32_t v) noexcept {
    std::uint32_t* d = data();
    std::uint32_t w = 0;
    for (std::uint32_t r = 0; r < size_; ++r)
      if (d[r] != v) d[w++] = d[r];
    size_ = w;
  }

 private:
  static constexpr std::uint32_t kInline = 2;
  std::uint32_t* data() noexcept { return cap_ > kInline ? u_.heap : u_.inl; }
  const std::uint32_t* data() const noexcept { return cap_ > kInline ? u_.heap : u_.inl; }
  void grow() {
    const std::uint32_t cap = cap_ * 2;
    auto* p = new std::uint32_t[cap];
    std::memcpy(p, data(), size_ * sizeof(std::uint32_t));
    release();
    u_.heap = p;
    cap_ = cap;
  }
  void release() noexcept {
    if (cap_ > kInline) delete[] u_.heap;
    cap_ = kInline;
  }
  void steal(SmallIdList& o) noexcept {
    size_ = o.size_;
    cap_ = o.cap_;
    u_ = o.u_;
    o.size_ = 0;
    o.cap_ = kInline;
  }

  std::uint32_t size_ = 0;
  std::uint32_t cap_ = kInline;
  union {
    std::uint32_t inl[kInline];
    std::uint32_t* heap;
  } u_{};
};

}  // namespace vantreo::calc
