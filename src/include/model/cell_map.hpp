#pragma once
// Stored cells of a sheet: an ordered map (row, column) -> Cell.
//
// Entries live in sorted chunks of at most a few hundred cells; the chunks
// are shared between copies of the map and cloned only when a copy writes
// into one, so copying a sheet of millions of cells copies a few thousand
// pointers. Lookups are two binary searches (chunk, then entry).
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "model/address.hpp"
#include "model/cell_value.hpp"
#include "model/text.hpp"

namespace vantreo::model {

struct Cell {
  SharedText formula;                  // without the leading "="; empty means no formula
  CellValue value;                     // the constant, or the formula's cached result
  std::optional<std::uint32_t> style;  // index into cell_xfs; absent means the default format

  static Cell constant(CellValue v) { Cell c; c.value = std::move(v); return c; }
  static Cell with_formula(std::string_view text, CellValue cached = {}) {
    Cell c; c.formula = SharedText(text); c.value = std::move(cached); return c;
  }

  bool has_formula() const noexcept { return !formula.empty(); }
  std::string_view formula_text() const noexcept { return formula.view(); }
  // No formula, an Empty value and no style: the same as no cell at all.
  bool is_empty() const noexcept { return formula.empty() && value.is_empty() && !style.has_value(); }
  friend bool operator==(const Cell&, const Cell&) = default;
};
static_assert(sizeof(Cell) == 32);

inline constexpr std::uint64_t cell_key(std::uint32_t row, std::uint32_t col) noexcept {
  return (std::uint64_t(row) << 32) | col;
}

struct CellEntry {
  std::uint64_t key = 0;  // cell_key(row, col)
  Cell cell;
  std::uint32_t row() const noexcept { return std::uint32_t(key >> 32); }
  std::uint32_t col() const noexcept { return std::uint32_t(key); }
  CellRef ref() const noexcept { return cell_ref(row(), col()); }
  friend bool operator==(const CellEntry&, const CellEntry&) = default;
};

// A hint for a walk over stored cells: asks the memory system for the
// entries a kilobyte past `e`, so a long walk does not wait on each line.
// Nothing is read there, so it may lie past the entry's chunk.
inline void prefetch_entries_after(const CellEntry& e) noexcept {
  constexpr std::uintptr_t kAhead = 1024;
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(&e) + kAhead));
}

// One row of stored cells and the cell formats they carry: enough to answer a
// question about whole rows (their automatic heights) without reading each
// cell. Rows come chunk by chunk, so a row whose cells straddle two chunks
// comes twice, one after the other.
inline constexpr std::uint32_t kNoFormat = UINT32_MAX;  // a cell without a format
struct RowFormats {
  std::uint32_t row = 0;
  std::span<const std::uint32_t> formats;  // distinct, ascending
  std::span<const CellEntry> cells;        // the row's cells in this chunk
};

namespace detail {

// The rows of one chunk with their formats, twelve bytes a row: a chunk
// holds at most kChunkMax entries, so offsets into it fit in 16 bits.
struct RowProfile {
  struct Row {
    std::uint32_t row;
    std::uint16_t first_cell, cells, first_format, formats;
  };
  std::vector<Row> rows;
  std::vector<std::uint32_t> formats;  // the rows' runs, then the chunk's own
  std::uint16_t all_first = 0;
  // One past the last row and the last column of the chunk holding a value
  // or a formula (0: none), for CellMap::content_extent.
  std::uint32_t content_rows = 0, content_cols = 0;
};
std::unique_ptr<RowProfile> profile_rows(std::span<const CellEntry> entries);

}  // namespace detail

// The rows of one chunk, ascending, made on demand from its profile.
struct RowBlock {
  const detail::RowProfile* profile = nullptr;
  const CellEntry* entries = nullptr;  // the chunk's
  std::size_t first = 0, last = 0;     // rows of the profile, half-open
  std::size_t size() const noexcept { return last - first; }
  bool empty() const noexcept { return first == last; }
  RowFormats operator[](std::size_t i) const noexcept {
    const auto& r = profile->rows[first + i];
    return {r.row, std::span<const std::uint32_t>(profile->formats.data() + r.first_format, r.formats),
            std::span<const CellEntry>(entries + r.first_cell, r.cells)};
  }
  // Distinct over the whole chunk, ascending.
  std::span<const std::uint32_t> formats() const noexcept {
    return std::span<const std::uint32_t>(profile->formats).subspan(profile->all_first);
  }
};

namespace detail {

// Room for whole chunks a map appends in key order, handed out one by one
// from a single allocation and mapped for writing a few chunks ahead: a
// sheet read lands there, and writing pages mapped in bulk is about half
// the cost of taking a fault on each. The block lives while any chunk
// carved from it does.
class ChunkBlock {
 public:
  ChunkBlock(std::size_t chunks, std::size_t chunk_bytes);
  // Room for one chunk, or null when the block is used up.
  void* take() noexcept;
  bool has_room() const noexcept { return taken_ < chunks_; }
  bool owns(const void* p) const noexcept {
    const auto* b = static_cast<const std::byte*>(p);
    return b >= bytes_.get() && b < bytes_.get() + chunks_ * chunk_bytes_;
  }

 private:
  std::unique_ptr<std::byte[]> bytes_;
  std::size_t chunks_;
  std::size_t chunk_bytes_;
  std::size_t taken_ = 0;
  std::size_t mapped_ = 0;  // chunks mapped for writing so far
};

// Takes a chunk's storage from its block when the block has room for that
// many entries; everything else goes to the heap. Copies of a chunk go to
// the heap too, so a block only ever holds the chunks built into it.
template <class T>
class ChunkAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  ChunkAllocator() noexcept = default;
  explicit ChunkAllocator(std::shared_ptr<ChunkBlock> block, std::size_t whole) noexcept
      : block_(std::move(block)), whole_(whole) {}
  template <class U>
  ChunkAllocator(const ChunkAllocator<U>& o) noexcept : block_(o.block_), whole_(o.whole_) {}

  T* allocate(std::size_t n) {
    if (block_ && n == whole_)
      if (void* p = block_->take()) return static_cast<T*>(p);
    return std::allocator<T>().allocate(n);
  }
  // Block storage goes back with the block.
  void deallocate(T* p, std::size_t n) noexcept {
    if (!block_ || !block_->owns(p)) std::allocator<T>().deallocate(p, n);
  }
  ChunkAllocator select_on_container_copy_construction() const noexcept { return {}; }

  template <class U>
  friend bool operator==(const ChunkAllocator& a, const ChunkAllocator<U>& b) noexcept {
    return a.block_ == b.block_;
  }

 private:
  template <class U>
  friend class ChunkAllocator;
  std::shared_ptr<ChunkBlock> block_;
  std::size_t whole_ = 0;
};

}  // namespace detail

class CellMap {
 public:
  static constexpr std::size_t kChunkMax = 256;

  class const_iterator {
   public:
    using value_type = CellEntry;
    using difference_type = std::ptrdiff_t;
    using reference = const CellEntry&;
    using pointer = const CellEntry*;
    using iterator_category = std::forward_iterator_tag;

    const_iterator() = default;
    const CellEntry& operator*() const noexcept { return (*m_->chunks_[ci_])[ei_]; }
    const CellEntry* operator->() const noexcept { return &**this; }
    const_iterator& operator++() noexcept {
      if (++ei_ == m_->chunks_[ci_]->size()) { ++ci_; ei_ = 0; }
      return *this;
    }
    const_iterator operator++(int) noexcept { auto t = *this; ++*this; return t; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.ci_ == b.ci_ && a.ei_ == b.ei_;
    }

   private:
    friend class CellMap;
    friend struct CellRangeIter;
    friend bool operator==(const CellMap& a, const CellMap& b);
    const_iterator(const CellMap* m, std::size_t ci, std::size_t ei) : m_(m), ci_(ci), ei_(ei) {}
    const CellMap* m_ = nullptr;
    std::size_t ci_ = 0;
    std::size_t ei_ = 0;
  };

  CellMap() = default;
  CellMap(const CellMap& o);
  CellMap& operator=(const CellMap& o);
  CellMap(CellMap&& o) noexcept;
  CellMap& operator=(CellMap&& o) noexcept;
  ~CellMap() = default;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const_iterator begin() const noexcept { return const_iterator(this, 0, 0); }
  const_iterator end() const noexcept { return const_iterator(this, chunks_.size(), 0); }

  const Cell* find(std::uint32_t row, std::uint32_t col) const noexcept {
    const std::uint64_t key = cell_key(row, col);
    // Reads in stored order ask for the entry right after the last one
    // found: one comparison, no search. The finger is only a hint, checked
    // against the chunks as they are now.
    const std::uint64_t f = finger_.load(std::memory_order_relaxed);
    const std::size_t ci = std::size_t(f >> 32), ei = std::size_t(std::uint32_t(f)) + 1;
    if (ci < chunks_.size()) {
      const Chunk& ch = *chunks_[ci];
      if (ei < ch.size() && ch[ei].key == key) {
        prefetch_entries_after(ch[ei]);
        finger_.store(f + 1, std::memory_order_relaxed);
        return &ch[ei].cell;
      }
    }
    return find_searching(key);
  }
  bool contains(std::uint32_t row, std::uint32_t col) const noexcept { return find(row, col) != nullptr; }
  // First entry whose key is not below (row, col).
  const_iterator lower_bound(std::uint32_t row, std::uint32_t col) const noexcept { return lower_bound_key(cell_key(row, col)); }
  const_iterator lower_bound_key(std::uint64_t key) const noexcept;

  // Writable access to a stored cell (unshares its chunk); null when absent.
  // The caller must not leave it empty: use Sheet::set_cell or erase for that.
  // The pointer dies with the next change or copy of the map: writing through
  // it after a copy would change the copy too.
  Cell* find_mut(std::uint32_t row, std::uint32_t col);
  // Stores the cell as given (an empty cell too); ascending appends are O(1).
  [[gnu::always_inline]] void insert_or_assign(std::uint32_t row, std::uint32_t col, Cell cell) {
    const std::uint64_t key = cell_key(row, col);
    // A sheet read in order lands here for every cell: build the entry in
    // the last chunk's room straight away, inline in the reader's loop.
    if (!chunks_.empty() && key > last_keys_.back()) {
      const auto& last = chunks_.back();
      if (last->size() < kChunkMax && last.use_count() == 1 && !journaling_) {
        last->forget_rows();
        last->emplace_back(key, std::move(cell));
        last_keys_.back() = key;
        ColSpan& s = spans_.back();
        s.min_col = std::min(s.min_col, col);
        s.max_col = std::max(s.max_col, col);
        ++size_;
        return;
      }
    }
    insert_elsewhere(key, std::move(cell));
  }
  // Removes the cell; true when one was stored.
  bool erase(std::uint32_t row, std::uint32_t col);
  void clear() noexcept;

  // Calls f(row, col, Cell&) for every cell in order, unsharing every chunk.
  template <class F>
  void for_each_mut(F&& f) {
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
      auto& ch = own_chunk(i);
      for (auto& e : ch) f(e.row(), e.col(), e.cell);
    }
  }

  // Calls f(const CellEntry&) for every stored cell of the rectangle, in
  // row-major order, in one pass over the chunks that meet its rows: a
  // chunk whose columns miss the band is skipped whole, one a few times
  // wider than the band is read entry by entry (a column of a table), and
  // a wider one is searched row by row.
  template <class F>
  void for_each_in(const CellRange& range, F&& f) const;

  // Calls f(const RowBlock&) per chunk holding cells of rows first_row to
  // last_row, with only those rows: in ascending order, or descending when
  // `backward`, until f returns false. Each chunk's rows are worked out the
  // first time they are asked for and kept until the chunk is next written,
  // so a question about many rows reads the cells of each chunk once.
  template <class F>
  void visit_row_blocks(std::uint32_t first_row, std::uint32_t last_row, bool backward, F&& f) const;

  // Lowest and highest row and column over all keys, independently; none when empty.
  std::optional<CellRange> key_bounds() const noexcept;
  // One past the last row and one past the last column holding a cell with a
  // value or a formula (a cell that only carries a format does not count);
  // 0 and 0 when there is none.
  std::pair<std::uint32_t, std::uint32_t> content_extent() const noexcept;
  // Re-seats the chunk handles side by side in memory. A map built while
  // other allocations interleave scatters them, and every copy of the map
  // touches each handle.
  void pack();

  friend bool operator==(const CellMap& a, const CellMap& b);
  // Whether both maps hold the very same storage (so the same cells),
  // found without looking at a cell.
  bool shares_storage_with(const CellMap& o) const noexcept { return size_ == o.size_ && chunks_ == o.chunks_; }

  // Writes that can be taken back without a copy of the map. While the
  // journal is open, a write over a stored cell keeps that cell as it was,
  // any other first write into a chunk keeps the chunk (the write goes to a
  // copy), and the first change of the chunk list keeps the list; so a few
  // writes into a big map keep a few cells. Rolling back puts everything
  // kept back and cannot fail; closing keeps the writes. The map is not
  // copied into, moved, cleared or packed while the journal is open.
  void open_journal() noexcept;
  void close_journal() noexcept;
  void roll_back_journal() noexcept;
  // The cells at `keys` (ascending cell_key values) as they stood when the
  // journal opened, an empty cell where none was stored; as they are when no
  // journal is open.
  std::vector<Cell> cells_before_journal(std::span<const std::uint64_t> keys) const;

 private:
  friend class const_iterator;
  friend struct CellRangeIter;
  // A run of entries and, once asked for, the profile of its rows, which
  // lives as long as the entries stay as they are: every write goes through
  // own_chunk, the append above or the journal's writes in place, and each
  // forgets it. A copy is made to be
  // written, so it starts without one.
  struct Chunk : std::vector<CellEntry, detail::ChunkAllocator<CellEntry>> {
    using Base = std::vector<CellEntry, detail::ChunkAllocator<CellEntry>>;
    using Base::Base;
    Chunk(const Chunk& o) : Base(o) {}
    Chunk(Chunk&& o) noexcept : Base(std::move(o)), rows(o.rows.exchange(nullptr, std::memory_order_relaxed)) {}
    Chunk& operator=(const Chunk&) = delete;
    Chunk& operator=(Chunk&&) = delete;
    ~Chunk() { delete rows.load(std::memory_order_relaxed); }
    void forget_rows() noexcept {
      if (rows.load(std::memory_order_relaxed)) delete rows.exchange(nullptr, std::memory_order_relaxed);
    }
    // Set once by whichever reader gets there first.
    mutable std::atomic<const detail::RowProfile*> rows{nullptr};
  };
  const detail::RowProfile& row_profile(std::size_t i) const;
  struct ColSpan {
    std::uint32_t min_col;
    std::uint32_t max_col;
  };

  struct Pos {
    std::size_t ci = 0;
    std::size_t ei = 0;
  };
  std::size_t chunk_for(std::uint64_t key) const noexcept;  // first chunk whose last key >= key
  // The first entry whose key is >= key; false when every key is below it.
  // (Out-parameters: an optional's flag byte read back as a word stalls.)
  bool locate(std::uint64_t key, Pos& at) const noexcept;
  bool near_finger(std::uint64_t key, Pos& at) const noexcept;
  const Cell* find_searching(std::uint64_t key) const noexcept;
  Chunk& own_chunk(std::size_t i);
  // What the open journal keeps: cells written over in place, by key; chunks
  // by index with their list entries until the list itself changes, then the
  // whole list as it was.
  struct Journal {
    std::vector<CellEntry> cells;
    struct KeptChunk {
      std::size_t index;
      std::shared_ptr<Chunk> chunk;
      std::uint64_t last_key;
      ColSpan span;
    };
    std::vector<KeptChunk> kept;
    std::vector<bool> is_kept;  // by chunk index
    bool list_kept = false;
    std::vector<std::shared_ptr<Chunk>> chunks;
    std::vector<std::uint64_t> last_keys;
    std::vector<ColSpan> spans;
  };
  // Called before chunk i, or the chunk list, changes in place.
  void keep_chunk(std::size_t i);
  // The stored cell at `at`, writable: with the journal open, kept first.
  Cell& writable_cell(const Pos& at);
  void keep_list();
  // insert_or_assign past the room of the last chunk.
  void insert_elsewhere(std::uint64_t key, Cell cell);
  // An empty chunk with room for kChunkMax entries, for an append.
  std::shared_ptr<Chunk> new_tail_chunk();
  void refresh_meta(std::size_t i) noexcept;

  std::vector<std::shared_ptr<Chunk>> chunks_;  // never holds an empty chunk
  std::vector<std::uint64_t> last_keys_;        // per chunk
  std::vector<ColSpan> spans_;                  // per chunk
  std::size_t size_ = 0;
  // Where appended chunks are built; never shared with a copy of the map.
  std::shared_ptr<detail::ChunkBlock> block_;
  std::uint32_t blocks_made_ = 0;
  mutable std::atomic<std::uint32_t> hint_{0};  // last chunk looked up; only a hint
  // The entry the last find landed on (chunk << 32 | entry); only a hint.
  // Formulas read cells of their own row one after another, a few entries
  // apart, and this turns those reads into a short step.
  mutable std::atomic<std::uint64_t> finger_{0};
  bool journaling_ = false;
  std::size_t journal_size_ = 0;       // size_ when the journal opened
  std::unique_ptr<Journal> journal_;  // made by the first write kept
};

template <class F>
void CellMap::for_each_in(const CellRange& range, F&& f) const {
  // Reading a chunk entry by entry beats a search per row while its rows
  // hold at most this many times the band's width.
  constexpr std::uint64_t kDenseFactor = 8;
  const CellRange r = range.normalized();
  const std::uint32_t c0 = r.start.col, c1 = r.end.col;
  const std::uint64_t first = cell_key(r.start.row, c0), last = cell_key(r.end.row, c1);
  const std::uint64_t band = std::uint64_t(c1) - c0 + 1;
  auto key_less = [](const CellEntry& e, std::uint64_t k) { return e.key < k; };
  for (std::size_t ci = chunk_for(first); ci < chunks_.size(); ++ci) {
    const Chunk& ch = *chunks_[ci];
    if (ch.front().key > last) return;
    const ColSpan s = spans_[ci];
    if (s.max_col < c0 || s.min_col > c1) continue;
    const CellEntry* e = ch.data();
    const CellEntry* const end = e + ch.size();
    if (e->key < first) e = std::lower_bound(e, end, first, key_less);
    if (std::uint64_t(s.max_col) - s.min_col + 1 <= band * kDenseFactor) {
      for (; e != end; ++e) {
        if (e->key > last) return;
        if (const std::uint32_t c = e->col(); c >= c0 && c <= c1) f(*e);
      }
      continue;
    }
    while (e != end) {
      if (e->key > last) return;
      const std::uint32_t row = e->row(), c = e->col();
      if (c < c0) {
        e = std::lower_bound(e, end, cell_key(row, c0), key_less);
      } else if (c > c1) {
        if (row == UINT32_MAX) return;
        e = std::lower_bound(e, end, cell_key(row + 1, c0), key_less);
      } else {
        f(*e);
        ++e;
      }
    }
  }
}

template <class F>
void CellMap::visit_row_blocks(std::uint32_t first_row, std::uint32_t last_row, bool backward, F&& f) const {
  if (chunks_.empty() || first_row > last_row) return;
  const std::size_t lo = chunk_for(cell_key(first_row, 0));
  if (lo == chunks_.size()) return;
  std::size_t hi = std::min(chunk_for(cell_key(last_row, UINT32_MAX)), chunks_.size() - 1);
  if (chunks_[hi]->front().row() > last_row) {
    if (hi == lo) return;
    --hi;
  }
  auto visit = [&](std::size_t ci) {
    const detail::RowProfile& p = row_profile(ci);
    using Row = detail::RowProfile::Row;
    auto first = std::lower_bound(p.rows.begin(), p.rows.end(), first_row,
                                  [](const Row& r, std::uint32_t row) { return r.row < row; });
    auto last = std::upper_bound(first, p.rows.end(), last_row, [](std::uint32_t row, const Row& r) { return row < r.row; });
    return f(RowBlock{&p, chunks_[ci]->data(), std::size_t(first - p.rows.begin()), std::size_t(last - p.rows.begin())});
  };
  if (backward) {
    for (std::size_t ci = hi + 1; ci-- > lo;)
      if (!visit(ci)) return;
  } else {
    for (std::size_t ci = lo; ci <= hi; ++ci)
      if (!visit(ci)) return;
  }
}

// Skip-scan over the stored cells of a rectangle, row-major. Never visits
// cells outside the column band; each row costs at most a few searches. The
// caller may move next_row/next_col forward or clear `active` between calls.
// The map must not change during the walk.
struct CellRangeIter {
  const CellMap* cells = nullptr;
  std::uint32_t first_row = 0;
  std::uint32_t last_row = 0;
  std::uint32_t first_col = 0;
  std::uint32_t last_col = 0;
  std::uint32_t next_row = 0;
  std::uint32_t next_col = 0;
  bool active = false;
  std::uint64_t searches = 0;  // map searches made so far

  CellRangeIter() = default;
  // Starts at the top-left corner of the (normalised) range.
  CellRangeIter(const CellMap& map, const CellRange& range) noexcept;

  // The next stored cell of the rectangle, or null at the end.
  const CellEntry* next() noexcept;

 private:
  CellMap::const_iterator search(std::uint64_t key) noexcept;
  CellMap::const_iterator cursor_{};
  std::size_t stride_ = 0;  // entries the last short step went forward
  bool cursor_valid_ = false;
};

}  // namespace vantreo::model
