#include "model/cell_map.hpp"

#include <algorithm>

#include "base/fresh_memory.hpp"

namespace vantreo::model {

namespace detail {

ChunkBlock::ChunkBlock(std::size_t chunks, std::size_t chunk_bytes)
    : bytes_(std::make_unique_for_overwrite<std::byte[]>(chunks * chunk_bytes)),
      chunks_(chunks),
      chunk_bytes_(chunk_bytes) {}

void* ChunkBlock::take() noexcept {
  // Chunks mapped per call: the call pays off from a few dozen pages.
  constexpr std::size_t kMapAhead = 8;
  if (taken_ == chunks_) return nullptr;
  if (taken_ == mapped_) {
    const std::size_t n = std::min(kMapAhead, chunks_ - mapped_);
    base::map_for_writing(bytes_.get() + mapped_ * chunk_bytes_, n * chunk_bytes_);
    mapped_ += n;
  }
  return bytes_.get() + taken_++ * chunk_bytes_;
}

std::unique_ptr<RowProfile> profile_rows(std::span<const CellEntry> entries) {
  static_assert(2 * CellMap::kChunkMax <= UINT16_MAX, "a chunk's offsets fit in 16 bits");
  auto p = std::make_unique<RowProfile>();
  for (std::size_t i = 0; i < entries.size();) {
    const std::uint32_t row = entries[i].row();
    const std::size_t at = p->formats.size();
    std::size_t j = i;
    for (; j < entries.size() && entries[j].row() == row; ++j) {
      if (entries[j].cell.has_formula() || !entries[j].cell.value.is_empty()) {
        p->content_rows = row + 1;
        p->content_cols = std::max(p->content_cols, entries[j].col() + 1);
      }
      const std::uint32_t f = entries[j].cell.style.value_or(kNoFormat);
      if (std::find(p->formats.begin() + std::ptrdiff_t(at), p->formats.end(), f) == p->formats.end())
        p->formats.push_back(f);
    }
    std::sort(p->formats.begin() + std::ptrdiff_t(at), p->formats.end());
    p->rows.push_back({row, std::uint16_t(i), std::uint16_t(j - i), std::uint16_t(at),
                       std::uint16_t(p->formats.size() - at)});
    i = j;
  }
  const std::size_t all = p->formats.size();
  p->formats.insert(p->formats.end(), p->formats.begin(), p->formats.begin() + std::ptrdiff_t(all));
  std::sort(p->formats.begin() + std::ptrdiff_t(all), p->formats.end());
  p->formats.erase(std::unique(p->formats.begin() + std::ptrdiff_t(all), p->formats.end()), p->formats.end());
  p->formats.shrink_to_fit();
  p->rows.shrink_to_fit();
  p->all_first = std::uint16_t(all);
  return p;
}

}  // namespace detail

namespace {

bool entry_key_less(const CellEntry& e, std::uint64_t key) noexcept { return e.key < key; }

// std::lower_bound without branches on the keys: lookups of scattered cells
// otherwise miss the branch predictor at every step of a chunk. Walks keep
// the branching search, whose steps into the next chunk it learns.
//
// Rows of a table hold alike many cells, so the row's place among the
// chunk's rows points close to the entry: a few steps from there cost one
// or two cache lines where the search costs eight dependent loads.
template <class Chunk>
const CellEntry* entry_lower_bound(const Chunk& ch, std::uint64_t key) noexcept {
  constexpr std::size_t kGuessSteps = 8;
  if (ch.empty()) return ch.data();
  const CellEntry* base = ch.data();
  const CellEntry* const end = base + ch.size();
  const std::uint32_t first_row = base->row(), last_row = end[-1].row(), row = std::uint32_t(key >> 32);
  if (row >= first_row && row <= last_row) {
    const std::uint64_t scaled = std::uint64_t(row - first_row) * ch.size();
    const std::uint64_t rows = std::uint64_t(last_row - first_row) + 1;
    // A 32-bit division where it fits costs a third of a 64-bit one.
    const std::size_t g = scaled <= UINT32_MAX && rows <= UINT32_MAX
                              ? std::uint32_t(scaled) / std::uint32_t(rows)
                              : std::size_t(scaled / rows);
    const CellEntry* p = base + g;
    std::size_t k = 0;
    if (p->key >= key) {
      for (; k < kGuessSteps && p != base && p[-1].key >= key; ++k) --p;
      if (p == base || p[-1].key < key) return p;
    } else {
      for (; k < kGuessSteps && p != end && p->key < key; ++k) ++p;
      if (p == end || p->key >= key) return p;
    }
  }
  for (std::size_t n = ch.size(); n > 1;) {
    const std::size_t half = n / 2;
    base = base[half].key < key ? base + half : base;
    n -= half;
  }
  return base + (base->key < key);
}

}  // namespace

CellMap::CellMap(const CellMap& o)
    : chunks_(o.chunks_), last_keys_(o.last_keys_), spans_(o.spans_), size_(o.size_) {}

CellMap& CellMap::operator=(const CellMap& o) {
  if (this != &o) {
    chunks_ = o.chunks_;
    last_keys_ = o.last_keys_;
    spans_ = o.spans_;
    size_ = o.size_;
    hint_.store(0, std::memory_order_relaxed);
    finger_.store(0, std::memory_order_relaxed);
  }
  return *this;
}

CellMap::CellMap(CellMap&& o) noexcept
    : chunks_(std::move(o.chunks_)),
      last_keys_(std::move(o.last_keys_)),
      spans_(std::move(o.spans_)),
      size_(o.size_),
      block_(std::move(o.block_)),
      blocks_made_(o.blocks_made_) {
  o.clear();
}

CellMap& CellMap::operator=(CellMap&& o) noexcept {
  if (this != &o) {
    chunks_ = std::move(o.chunks_);
    last_keys_ = std::move(o.last_keys_);
    spans_ = std::move(o.spans_);
    size_ = o.size_;
    block_ = std::move(o.block_);
    blocks_made_ = o.blocks_made_;
    hint_.store(0, std::memory_order_relaxed);
    finger_.store(0, std::memory_order_relaxed);
    o.clear();
  }
  return *this;
}

void CellMap::clear() noexcept {
  chunks_.clear();
  last_keys_.clear();
  spans_.clear();
  size_ = 0;
  block_.reset();
  blocks_made_ = 0;
  hint_.store(0, std::memory_order_relaxed);
  finger_.store(0, std::memory_order_relaxed);
}

std::size_t CellMap::chunk_for(std::uint64_t key) const noexcept {
  const std::size_t n = last_keys_.size();
  const std::size_t h = hint_.load(std::memory_order_relaxed);
  if (h < n && last_keys_[h] >= key && (h == 0 || last_keys_[h - 1] < key)) return h;
  const std::size_t i = std::size_t(std::lower_bound(last_keys_.begin(), last_keys_.end(), key) - last_keys_.begin());
  if (i < n) hint_.store(static_cast<std::uint32_t>(i), std::memory_order_relaxed);
  return i;
}

std::shared_ptr<CellMap::Chunk> CellMap::new_tail_chunk() {
  // Blocks grow with the map, so a small sheet keeps small blocks, up to
  // a size whose unused tail is a small share of a big sheet.
  constexpr std::uint32_t kMaxDoublings = 6;
  if (!block_ || !block_->has_room()) {
    const std::size_t chunks = std::size_t(1) << std::min(blocks_made_, kMaxDoublings);
    block_ = std::make_shared<detail::ChunkBlock>(chunks, kChunkMax * sizeof(CellEntry));
    ++blocks_made_;
  }
  auto ch = std::make_shared<Chunk>(detail::ChunkAllocator<CellEntry>(block_, kChunkMax));
  ch->reserve(kChunkMax);
  return ch;
}

CellMap::Chunk& CellMap::own_chunk(std::size_t i) {
  if (journaling_) keep_chunk(i);
  auto& p = chunks_[i];
  if (p.use_count() != 1) p = std::make_shared<Chunk>(*p);
  else p->forget_rows();
  return *p;
}

const detail::RowProfile& CellMap::row_profile(std::size_t i) const {
  const Chunk& ch = *chunks_[i];
  if (const auto* p = ch.rows.load(std::memory_order_acquire)) return *p;
  auto made = detail::profile_rows(std::span<const CellEntry>(ch.data(), ch.size()));
  const detail::RowProfile* seen = nullptr;
  if (ch.rows.compare_exchange_strong(seen, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
    return *made.release();
  return *seen;
}

void CellMap::refresh_meta(std::size_t i) noexcept {
  const Chunk& ch = *chunks_[i];
  last_keys_[i] = ch.back().key;
  ColSpan s{ch.front().col(), ch.front().col()};
  for (const auto& e : ch) {
    s.min_col = std::min(s.min_col, e.col());
    s.max_col = std::max(s.max_col, e.col());
  }
  spans_[i] = s;
}

bool CellMap::near_finger(std::uint64_t key, Pos& at) const noexcept {
  constexpr std::size_t kReach = 8;
  const std::uint64_t f = finger_.load(std::memory_order_relaxed);
  const std::size_t ci = std::size_t(f >> 32), ei = std::size_t(std::uint32_t(f));
  if (ci >= chunks_.size()) return false;
  const Chunk& ch = *chunks_[ci];
  if (ei >= ch.size() || ch[ei].key > key) return false;
  // Sorted, and ch[ei] <= key: the first entry not below key is the bound.
  const std::size_t stop = std::min(ch.size(), ei + kReach);
  std::size_t e = ei;
  while (e < stop && ch[e].key < key) ++e;
  if (e == ch.size() && ci + 1 < chunks_.size()) {
    // Every key of this chunk is below `key`: when the next chunk's first
    // is not, that entry is the bound. Reads in order cross here.
    const Chunk& next = *chunks_[ci + 1];
    if (next.front().key < key) return false;
    prefetch_entries_after(next.front());
    at = Pos{ci + 1, 0};
    return true;
  }
  if (e == stop) return false;
  // Reads that follow the finger go on down the sheet.
  prefetch_entries_after(ch[e]);
  at = Pos{ci, e};
  return true;
}

bool CellMap::locate(std::uint64_t key, Pos& at) const noexcept {
  if (!near_finger(key, at)) {
    const std::size_t ci = chunk_for(key);
    if (ci == chunks_.size()) return false;
    const Chunk& ch = *chunks_[ci];
    // The chunk's last key is >= key, so the bound lies inside it.
    at = Pos{ci, std::size_t(entry_lower_bound(ch, key) - ch.data())};
  }
  const std::uint64_t f = (std::uint64_t(at.ci) << 32) | at.ei;
  if (finger_.load(std::memory_order_relaxed) != f) finger_.store(f, std::memory_order_relaxed);
  return true;
}

const Cell* CellMap::find_searching(std::uint64_t key) const noexcept {
  // Formulas read the same cell again, the cells to their left, or the
  // same column a row on: a short scan from the last entry found settles
  // those without a search.
  constexpr std::size_t kReach = 8;
  const std::uint64_t f = finger_.load(std::memory_order_relaxed);
  const std::size_t ci = std::size_t(f >> 32), ei = std::size_t(std::uint32_t(f));
  if (ci < chunks_.size()) {
    const Chunk& ch = *chunks_[ci];
    if (ei < ch.size()) {
      const CellEntry* hit = nullptr;
      bool settled = false;  // found, or known absent: bracketed inside the chunk
      if (ch[ei].key > key) {
        for (std::size_t e = ei, stop = ei - std::min(ei, kReach); e > stop;) {
          if (ch[--e].key <= key) {
            settled = true;
            if (ch[e].key == key) hit = &ch[e];
            break;
          }
        }
      } else {
        for (std::size_t e = ei, stop = std::min(ch.size(), ei + kReach); e < stop; ++e) {
          if (ch[e].key >= key) {
            settled = true;
            if (ch[e].key == key) hit = &ch[e];
            break;
          }
        }
      }
      if (hit) {
        prefetch_entries_after(*hit);
        const std::uint64_t at = (std::uint64_t(ci) << 32) | std::size_t(hit - ch.data());
        if (at != f) finger_.store(at, std::memory_order_relaxed);
        return &hit->cell;
      }
      if (settled) return nullptr;
    }
  }
  Pos p;
  if (!locate(key, p)) return nullptr;
  const CellEntry& e = (*chunks_[p.ci])[p.ei];
  return e.key == key ? &e.cell : nullptr;
}

CellMap::const_iterator CellMap::lower_bound_key(std::uint64_t key) const noexcept {
  const std::size_t ci = chunk_for(key);
  if (ci == chunks_.size()) return end();
  const Chunk& ch = *chunks_[ci];
  auto it = std::lower_bound(ch.begin(), ch.end(), key, entry_key_less);
  // The chunk's last key is >= key, so the bound lies inside it.
  return const_iterator(this, ci, std::size_t(it - ch.begin()));
}

Cell& CellMap::writable_cell(const Pos& at) {
  // A chunk of its own that the journal has not kept keeps the one cell: a
  // write into a big sheet then copies no chunk.
  if (journaling_ && chunks_[at.ci].use_count() == 1 &&
      !(journal_ && (journal_->list_kept || (!journal_->is_kept.empty() && journal_->is_kept[at.ci])))) {
    if (!journal_) journal_ = std::make_unique<Journal>();
    Chunk& ch = *chunks_[at.ci];
    ch.forget_rows();
    CellEntry& e = ch[at.ei];
    journal_->cells.push_back(e);
    return e.cell;
  }
  return own_chunk(at.ci)[at.ei].cell;
}

Cell* CellMap::find_mut(std::uint32_t row, std::uint32_t col) {
  const std::uint64_t key = cell_key(row, col);
  Pos p;
  if (!locate(key, p) || (*chunks_[p.ci])[p.ei].key != key) return nullptr;
  return &writable_cell(p);
}

void CellMap::pack() {
  keep_list();
  std::vector<std::shared_ptr<Chunk>> packed;
  packed.reserve(chunks_.size());
  for (auto& ch : chunks_) {
    if (ch.use_count() == 1) packed.push_back(std::make_shared<Chunk>(std::move(*ch)));
    else packed.push_back(std::move(ch));
  }
  chunks_ = std::move(packed);
}

void CellMap::insert_elsewhere(std::uint64_t key, Cell cell) {
  const std::uint32_t col = std::uint32_t(key);
  if (chunks_.empty() || key > last_keys_.back()) {
    // Append: fill the last chunk, then start a new one (keeps loads dense).
    if (chunks_.empty() || chunks_.back()->size() >= kChunkMax) {
      keep_list();
      auto ch = new_tail_chunk();
      ch->push_back(CellEntry{key, std::move(cell)});
      chunks_.push_back(std::move(ch));
      last_keys_.push_back(key);
      spans_.push_back(ColSpan{col, col});
    } else {
      const std::size_t i = chunks_.size() - 1;
      own_chunk(i).push_back(CellEntry{key, std::move(cell)});
      last_keys_[i] = key;
      spans_[i].min_col = std::min(spans_[i].min_col, col);
      spans_[i].max_col = std::max(spans_[i].max_col, col);
    }
    ++size_;
    return;
  }
  const std::size_t ci = chunk_for(key);  // < chunks_.size(): key <= last key
  std::size_t pos = 0;
  {
    const Chunk& stored = *chunks_[ci];
    auto at = std::lower_bound(stored.begin(), stored.end(), key, entry_key_less);
    pos = std::size_t(at - stored.begin());
    if (at != stored.end() && at->key == key) {
      writable_cell(Pos{ci, pos}) = std::move(cell);
      return;
    }
  }
  // Owning the chunk copies it as it is: the key's place stays.
  Chunk& ch = own_chunk(ci);
  auto it = ch.begin() + std::ptrdiff_t(pos);
  if (ch.size() < kChunkMax) {
    ch.insert(it, CellEntry{key, std::move(cell)});
    spans_[ci].min_col = std::min(spans_[ci].min_col, col);
    spans_[ci].max_col = std::max(spans_[ci].max_col, col);
    ++size_;
    return;
  }
  // Full: split in halves, then insert into the half that owns the key.
  keep_list();
  const std::size_t half = ch.size() / 2;
  auto right = std::make_shared<Chunk>();
  right->reserve(kChunkMax);
  right->assign(std::make_move_iterator(ch.begin() + std::ptrdiff_t(half)), std::make_move_iterator(ch.end()));
  ch.erase(ch.begin() + std::ptrdiff_t(half), ch.end());
  chunks_.insert(chunks_.begin() + std::ptrdiff_t(ci) + 1, std::move(right));
  last_keys_.insert(last_keys_.begin() + std::ptrdiff_t(ci) + 1, 0);
  spans_.insert(spans_.begin() + std::ptrdiff_t(ci) + 1, ColSpan{0, 0});
  Chunk& target = pos <= half ? *chunks_[ci] : *chunks_[ci + 1];
  const std::size_t at = pos <= half ? pos : pos - half;
  target.insert(target.begin() + std::ptrdiff_t(at), CellEntry{key, std::move(cell)});
  refresh_meta(ci);
  refresh_meta(ci + 1);
  ++size_;
}

bool CellMap::erase(std::uint32_t row, std::uint32_t col) {
  const std::uint64_t key = cell_key(row, col);
  const std::size_t ci = chunk_for(key);
  if (ci == chunks_.size()) return false;
  {
    const Chunk& ch = *chunks_[ci];
    auto it = std::lower_bound(ch.begin(), ch.end(), key, entry_key_less);
    if (it == ch.end() || it->key != key) return false;
  }
  if (chunks_[ci]->size() == 1) {
    keep_list();
    --size_;
    chunks_.erase(chunks_.begin() + std::ptrdiff_t(ci));
    last_keys_.erase(last_keys_.begin() + std::ptrdiff_t(ci));
    spans_.erase(spans_.begin() + std::ptrdiff_t(ci));
    hint_.store(0, std::memory_order_relaxed);
    return true;
  }
  Chunk& ch = own_chunk(ci);
  auto it = std::lower_bound(ch.begin(), ch.end(), key, entry_key_less);
  --size_;
  ch.erase(it);
  const ColSpan s = spans_[ci];
  if (key > ch.back().key || col == s.min_col || col == s.max_col) refresh_meta(ci);
  // Fold a thin chunk into its neighbour so heavy erasing keeps chunks dense.
  if (ch.size() < kChunkMax / 4 && ci + 1 < chunks_.size() && ch.size() + chunks_[ci + 1]->size() <= kChunkMax) {
    keep_list();
    const Chunk& next = *chunks_[ci + 1];
    ch.insert(ch.end(), next.begin(), next.end());
    chunks_.erase(chunks_.begin() + std::ptrdiff_t(ci) + 1);
    last_keys_.erase(last_keys_.begin() + std::ptrdiff_t(ci) + 1);
    spans_.erase(spans_.begin() + std::ptrdiff_t(ci) + 1);
    refresh_meta(ci);
    hint_.store(0, std::memory_order_relaxed);
  }
  return true;
}

std::optional<CellRange> CellMap::key_bounds() const noexcept {
  if (chunks_.empty()) return std::nullopt;
  std::uint32_t min_col = spans_[0].min_col, max_col = spans_[0].max_col;
  for (const auto& s : spans_) {
    min_col = std::min(min_col, s.min_col);
    max_col = std::max(max_col, s.max_col);
  }
  const std::uint32_t min_row = chunks_.front()->front().row();
  const std::uint32_t max_row = std::uint32_t(last_keys_.back() >> 32);
  return CellRange{cell_ref(min_row, min_col), cell_ref(max_row, max_col)};
}

std::pair<std::uint32_t, std::uint32_t> CellMap::content_extent() const noexcept {
  // Read from each chunk's row profile, kept until the chunk is next written:
  // formulas reading whole columns ask on every evaluation, and rows that
  // only carry a format would otherwise be scanned each time.
  std::uint32_t rows = 0, cols = 0;
  for (std::size_t i = chunks_.size(); i-- > 0 && rows == 0;) rows = row_profile(i).content_rows;
  // A chunk whose columns all lie left of the best found cannot move it.
  for (std::size_t i = 0; i < chunks_.size(); ++i)
    if (spans_[i].max_col >= cols) cols = std::max(cols, row_profile(i).content_cols);
  return {rows, cols};
}

void CellMap::keep_chunk(std::size_t i) {
  if (!journal_) journal_ = std::make_unique<Journal>();
  Journal& j = *journal_;
  if (j.list_kept) return;
  if (j.is_kept.empty()) j.is_kept.resize(chunks_.size());
  if (j.is_kept[i]) return;
  j.kept.push_back({i, chunks_[i], last_keys_[i], spans_[i]});
  j.is_kept[i] = true;
}

void CellMap::keep_list() {
  if (!journaling_) return;
  if (!journal_) journal_ = std::make_unique<Journal>();
  Journal& j = *journal_;
  if (j.list_kept) return;
  auto chunks = chunks_;
  auto last_keys = last_keys_;
  auto spans = spans_;
  // Chunks kept by index were replaced by their copies: the list as it was
  // holds the kept ones.
  for (auto& k : j.kept) {
    chunks[k.index] = std::move(k.chunk);
    last_keys[k.index] = k.last_key;
    spans[k.index] = k.span;
  }
  j.chunks = std::move(chunks);
  j.last_keys = std::move(last_keys);
  j.spans = std::move(spans);
  j.kept.clear();
  j.is_kept.clear();
  j.list_kept = true;
}

void CellMap::open_journal() noexcept {
  journal_.reset();
  journaling_ = true;
  journal_size_ = size_;
}

void CellMap::close_journal() noexcept {
  journaling_ = false;
  journal_.reset();
}

void CellMap::roll_back_journal() noexcept {
  if (!journaling_) return;
  if (journal_) {
    Journal& j = *journal_;
    if (j.list_kept) {
      chunks_ = std::move(j.chunks);
      last_keys_ = std::move(j.last_keys);
      spans_ = std::move(j.spans);
    } else {
      for (auto& k : j.kept) {
        chunks_[k.index] = std::move(k.chunk);
        last_keys_[k.index] = k.last_key;
        spans_[k.index] = k.span;
      }
    }
  }
  size_ = journal_size_;
  hint_.store(0, std::memory_order_relaxed);
  finger_.store(0, std::memory_order_relaxed);
  if (journal_) {
    // Every cell kept stands in a chunk as it was when the cell was written:
    // the newest write first, back to the oldest.
    auto& cells = journal_->cells;
    for (auto k = cells.rbegin(); k != cells.rend(); ++k) {
      Pos at;
      if (!locate(k->key, at) || (*chunks_[at.ci])[at.ei].key != k->key) continue;
      Chunk& ch = *chunks_[at.ci];
      ch.forget_rows();
      ch[at.ei].cell = std::move(k->cell);
    }
  }
  close_journal();
}

std::vector<Cell> CellMap::cells_before_journal(std::span<const std::uint64_t> keys) const {
  std::vector<Cell> out;
  out.reserve(keys.size());
  const auto stored = [](const Chunk& ch, std::uint64_t key) -> const Cell* {
    const CellEntry* e = entry_lower_bound(ch, key);
    return e != ch.data() + ch.size() && e->key == key ? &e->cell : nullptr;
  };
  if (!journaling_ || !journal_) {
    for (std::uint64_t k : keys) {
      const Cell* c = find(std::uint32_t(k >> 32), std::uint32_t(k));
      out.push_back(c ? *c : Cell{});
    }
    return out;
  }
  const Journal& j = *journal_;
  // A cell written over in place was kept as it first stood: the earliest
  // entry of its key.
  std::vector<std::size_t> written(j.cells.size());
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = i;
  std::stable_sort(written.begin(), written.end(),
                   [&](std::size_t a, std::size_t b) { return j.cells[a].key < j.cells[b].key; });
  // The chunk list as it was: kept whole, or the present one with the kept
  // chunks in their places.
  std::vector<const Journal::KeptChunk*> kept_at;
  if (!j.list_kept && !j.kept.empty()) {
    kept_at.assign(chunks_.size(), nullptr);
    for (const auto& k : j.kept) kept_at[k.index] = &k;
  }
  const std::size_t n = j.list_kept ? j.chunks.size() : chunks_.size();
  const auto last_key = [&](std::size_t i) {
    if (j.list_kept) return j.last_keys[i];
    return !kept_at.empty() && kept_at[i] ? kept_at[i]->last_key : last_keys_[i];
  };
  const auto chunk = [&](std::size_t i) -> const Chunk& {
    if (j.list_kept) return *j.chunks[i];
    return !kept_at.empty() && kept_at[i] ? *kept_at[i]->chunk : *chunks_[i];
  };
  for (std::uint64_t k : keys) {
    auto w = std::lower_bound(written.begin(), written.end(), k,
                              [&](std::size_t i, std::uint64_t key) { return j.cells[i].key < key; });
    if (w != written.end() && j.cells[*w].key == k) {
      out.push_back(j.cells[*w].cell);
      continue;
    }
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (last_key(mid) < k) lo = mid + 1;
      else hi = mid;
    }
    const Cell* c = lo < n ? stored(chunk(lo), k) : nullptr;
    out.push_back(c ? *c : Cell{});
  }
  return out;
}

bool operator==(const CellMap& a, const CellMap& b) {
  if (a.size_ != b.size_) return false;
  if (a.chunks_ == b.chunks_) return true;
  auto ia = a.begin(), ib = b.begin();
  const auto ea = a.end();
  while (ia != ea) {
    // Whole shared chunks compare equal without looking inside.
    if (ia.ei_ == 0 && ib.ei_ == 0 && a.chunks_[ia.ci_] == b.chunks_[ib.ci_]) {
      ++ia.ci_;
      ++ib.ci_;
      continue;
    }
    if (!(*ia == *ib)) return false;
    ++ia;
    ++ib;
  }
  return true;
}

CellRangeIter::CellRangeIter(const CellMap& map, const CellRange& range) noexcept : cells(&map) {
  const CellRange r = range.normalized();
  first_row = r.start.row;
  last_row = r.end.row;
  first_col = r.start.col;
  last_col = r.end.col;
  next_row = first_row;
  next_col = first_col;
  active = true;
}

CellMap::const_iterator CellRangeIter::search(std::uint64_t key) noexcept {
  ++searches;
  const std::size_t n = cells->chunks_.size();
  if (cursor_valid_) {
    const std::size_t ci = cursor_.ci_, ei = cursor_.ei_;
    bool before_below;
    if (ei > 0) before_below = (*cells->chunks_[ci])[ei - 1].key < key;
    else if (ci > 0) before_below = cells->last_keys_[ci - 1] < key;
    else before_below = true;
    if (before_below) {
      if (ci == n) return cursor_;
      const auto& ch = *cells->chunks_[ci];
      // In a table of regular rows the next row of a narrow band lies as
      // many entries on as the last step went: try there first.
      if (const std::size_t guess = ei + stride_; stride_ > 0 && guess < ch.size() && ch[guess].key >= key &&
                                                  ch[guess - 1].key < key) {
        // The walk will want the rows after it: start loading them now.
        if (const std::size_t ahead = guess + 4 * stride_; ahead < ch.size()) __builtin_prefetch(&ch[ahead]);
        cursor_.ei_ = guess;
        return cursor_;
      }
      // Else a few steps forward, and a search beyond them.
      constexpr std::size_t kSteps = 16;
      const std::size_t stop = std::min(ch.size(), ei + kSteps);
      std::size_t e = ei;
      while (e < stop && ch[e].key < key) ++e;
      if (e < stop) {
        stride_ = e - ei;
        cursor_.ei_ = e;
        return cursor_;
      }
      if (e < ch.size() && key <= cells->last_keys_[ci]) {
        auto it = std::lower_bound(ch.begin() + std::ptrdiff_t(e), ch.end(), key, entry_key_less);
        cursor_.ei_ = std::size_t(it - ch.begin());
        return cursor_;
      }
    }
  }
  cursor_ = cells->lower_bound_key(key);
  cursor_valid_ = true;
  return cursor_;
}

const CellEntry* CellRangeIter::next() noexcept {
  if (!cells) active = false;
  while (active) {
    if (next_row > last_row || (next_row == last_row && next_col > last_col)) break;
    auto it = search(cell_key(next_row, next_col));
    if (it == cells->end() || it->key > cell_key(last_row, last_col)) break;
    const CellEntry& e = *it;
    const std::uint32_t r = e.row(), c = e.col();
    if (c < first_col) {
      next_row = r;
      next_col = first_col;
      continue;
    }
    if (c > last_col) {
      if (r < last_row) {
        next_row = r + 1;
        next_col = first_col;
        continue;
      }
      break;
    }
    if (c < last_col) {
      next_row = r;
      next_col = c + 1;
    } else if (r < last_row) {
      next_row = r + 1;
      next_col = first_col;
    } else {
      active = false;
    }
    cursor_ = it;
    ++cursor_;
    return &e;
  }
  active = false;
  return nullptr;
}

}  // namespace vantreo::model
