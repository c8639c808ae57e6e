/*
 * Speeds up repeated equality searches over the same cell range by hashing the cells' values to
 * their positions. ExactIndex keeps the first position of each value, while CriteriaIndex keeps
 * all the positions that a criterion can match. ExactIndexCache holds both kinds per range, builds
 * one on the second request and returns null whenever it has none to offer. Indexes are snapshots,
 * so a write to a cell has to go through forget_indexed_cell, or clear must drop everything.
 * Positions count row by row from the top left cell of the range, starting at 0.
 */
#include "calc/functions/exact_index.hpp"

#include <atomic>
#include <bit>
#include <cmath>

#include "base/hash.hpp"
#include "base/unicode.hpp"
#include "calc/eval/coerce.hpp"
#include "calc/eval/context.hpp"
#include "calc/functions/criteria.hpp"
#include "model/access.hpp"
#include "model/workbook.hpp"

namespace vantreo::calc {

namespace {

// Small ranges are walked faster than hashed; huge or many indexes would
// hold more memory than the walks they save (a criteria index keeps about
// 150 bytes per distinct value, so this caps a run near 600 MB).
constexpr std::uint64_t kMinIndexedCells = 32;
// A total over all indexes held at once, not a limit for each range.
constexpr std::uint64_t kMaxIndexedCells = 4'000'000;
// Counts every range asked for, including those that never get an index.
constexpr std::size_t kMaxTrackedRanges = 65'536;
// Every cell the run writes is checked against each index.
constexpr std::size_t kMaxIndexes = 256;

// Relaxed order is enough, since the flag stands alone and publishes no other data.
std::atomic<bool> g_enabled{true};

// Hash key of a number. Positive and negative zero compare equal but differ in their bits, so both
// are mapped to 0.0.
std::uint64_t number_bits(double d) noexcept { return std::bit_cast<std::uint64_t>(d == 0 ? 0.0 : d); }

}  // namespace

// Cells that give an error when read: overlong text a Value error, a number that is not finite a
// Num error. Both indexes record the first such cell instead of filing it as a value.
std::optional<model::CellErrorKind> unreadable(const model::CellValue& v) {
  if (v.is_text() && text_too_long(v.as_text())) return model::CellErrorKind::Value;
  if (v.is_number() && !std::isfinite(v.as_number())) return model::CellErrorKind::Num;
  return std::nullopt;
}

// Blank cells, errors and numbers that are not finite cannot be looked up here.
bool ExactIndex::indexable(const model::CellValue& key) noexcept {
  return (key.is_number() && std::isfinite(key.as_number())) || key.is_text() || key.is_bool();
}

// Each type has its own table, so the number 1 does not find TRUE and the text "1" does not find
// the number. Text is matched without regard to case.
std::uint64_t ExactIndex::first(const model::CellValue& key) const {
  if (key.is_number()) {
    const std::uint64_t* at = numbers_.find(number_bits(key.as_number()));
    return at ? *at : kNoPosition;
  }
  if (key.is_text()) {
    auto it = texts_.find(base::fold_case(key.as_text()));
    return it == texts_.end() ? kNoPosition : it->second;
  }
  if (key.is_bool()) return bools_[key.as_bool() ? 1 : 0];
  return kNoPosition;
}

// Cells must be added in ascending position, because whichever comes first is kept, for values as
// well as for the first unreadable cell.
void ExactIndex::add(std::uint64_t pos, const model::CellValue& v) {
  if (const auto bad = unreadable(v)) {
    if (first_unreadable == kNoPosition) {
      first_unreadable = pos;
      unreadable_kind = *bad;
    }
    return;
  }
  // emplace keeps the first position of a repeated value.
  if (v.is_number()) {
    const std::uint64_t bits = number_bits(v.as_number());
    // The check is needed because the assignment would otherwise replace the first position with a
    // later one.
    if (!numbers_.find(bits)) numbers_[bits] = pos;
  }
  else if (v.is_text()) texts_.emplace(base::fold_case(v.as_text()), pos);
  else if (v.is_bool() && bools_[v.as_bool() ? 1 : 0] == kNoPosition) bools_[v.as_bool() ? 1 : 0] = pos;
}

// Consults exactly one table, with an error taking precedence over a number and a number over
// text. The criterion's text is used as it stands, so it must already be case folded like the keys
// in add. No match gives an empty list.
std::vector<std::uint64_t> CriteriaIndex::matching(const Criterion& c) const {
  auto positions = [](const auto& map, const auto& key) {
    auto it = map.find(key);
    return it == map.end() ? Positions{} : it->second;
  };
  if (c.error) return positions(errors_, static_cast<std::uint8_t>(*c.error));
  if (c.number) return positions(numbers_, number_bits(*c.number));
  return positions(texts_, c.text);
}

// Files a cell under every key that may match it: TRUE under 1 and "true", the text "12" under
// "12" and 12. A cell enters a given table at most once and matching reads one table, so no
// position is returned twice.
void CriteriaIndex::add(std::uint64_t pos, const model::CellValue& v) {
  if (const auto bad = unreadable(v)) {
    // Unlike ExactIndex::add, this keeps the lowest position whatever order the cells come in.
    if (pos < first_unreadable) {
      first_unreadable = pos;
      unreadable_kind = *bad;
    }
    return;
  }
  switch (v.kind()) {
    case model::ValueKind::Number:
      numbers_[number_bits(v.as_number())].push_back(pos);
      break;
    case model::ValueKind::Bool:
      numbers_[number_bits(v.as_bool() ? 1.0 : 0.0)].push_back(pos);
      texts_[v.as_bool() ? "true" : "false"].push_back(pos);
      break;
    case model::ValueKind::Text:
      texts_[base::fold_case(v.as_text())].push_back(pos);
      if (auto n = parse_number_text(v.as_text()); n && std::isfinite(*n)) numbers_[number_bits(*n)].push_back(pos);
      break;
    case model::ValueKind::Error:
      errors_[static_cast<std::uint8_t>(v.as_error())].push_back(pos);
      break;
    case model::ValueKind::Empty:
      break;
  }
}

std::size_t ExactIndex::NumberHash::operator()(std::uint64_t bits) const noexcept {
  return static_cast<std::size_t>(base::mix64(bits ^ seed));
}

// Equal ranges must hash alike, but collisions only cost time because the map still compares the
// full range. The last step folds high bits into the low ones.
std::size_t ExactIndexCache::RectHash::operator()(const ResolvedRef& r) const noexcept {
  std::uint64_t h = (std::uint64_t(r.sheet) << 32) ^ (std::uint64_t(r.row) << 12) ^ r.col;
  h = h * 0x9E3779B97F4A7C15ull ^ (r.rows * 0xC2B2AE3D27D4EB4Full) ^ r.cols;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

// Remembers the last range to save a hash lookup when the same one is asked for repeatedly. The
// kept pointer relies on entries_ not moving its elements as it grows. Once the limit is reached,
// new ranges get null while known ones still work.
ExactIndexCache::Entry* ExactIndexCache::entry_for(const ResolvedRef& r) {
  if (last_entry_ && last_ref_ == r) return last_entry_;
  auto it = entries_.find(r);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxTrackedRanges) return nullptr;
    it = entries_.emplace(r, Entry{}).first;
  }
  last_ref_ = r;
  last_entry_ = &it->second;
  return last_entry_;
}

template <class Index>
const Index* ExactIndexCache::find_or_build_in(const model::Sheet& sheet, const ResolvedRef& r,
                                               Slot<Index> Entry::*slot) {
  std::uint64_t n = 0;
  if (__builtin_mul_overflow(r.rows, r.cols, &n) || n < kMinIndexedCells) return nullptr;
  // The last row and column must fit in 32 bits, or the casts that build the area below would cut
  // them off.
  if (r.rows == 0 || r.cols == 0 || r.row + r.rows - 1 > UINT32_MAX || r.col + r.cols - 1 > UINT32_MAX) return nullptr;
  Entry* found = entry_for(r);
  if (!found) return nullptr;
  Entry& e = *found;
  Slot<Index>& s = e.*slot;
  // Comes before the unusable test, so an index that was already built stays available even if
  // building the other kind for this range failed.
  if (s.index) return s.index.get();
  // The first request only counts and returns null; the second one builds. A range searched once
  // thus never pays for an index. Uses are counted per kind, but unusable blocks building both.
  if (e.unusable || ++s.uses < 2) return nullptr;
  // The full area counts against the limit, blank cells included. The mark spares later requests
  // another try and lasts until the entry is dropped.
  if (indexed_cells_ + n > kMaxIndexedCells || built_.size() >= kMaxIndexes) {
    e.unusable = true;
    return nullptr;
  }
  auto index = std::make_unique<Index>();
  const model::CellRange area{model::cell_ref(r.row, r.col),
                              model::cell_ref(static_cast<std::uint32_t>(r.row + r.rows - 1),
                                              static_cast<std::uint32_t>(r.col + r.cols - 1))};
  model::CellRangeIter cells(sheet.cells, area);
  while (const model::CellEntry* c = cells.next()) {
    // One formula cell rules out the whole range. Leaving here is harmless to the bookkeeping, as
    // the totals and built_ are only updated after the loop.
    if (c->cell.has_formula()) {
      e.unusable = true;
      return nullptr;
    }
    // In a range three columns wide, a cell two rows down and one column right of the corner gets
    // position 2 * 3 + 1 = 7.
    index->add((std::uint64_t(c->row()) - r.row) * r.cols + (c->col() - r.col), c->cell.value);
  }
  indexed_cells_ += n;
  // Must run before s.index is set. Both slots being empty means this is the range's first index,
  // so built_ lists each range once even when it gets both kinds.
  if (!e.exact.index && !e.criteria.index) {
    built_.push_back(r);
    // Sheets 64 apart share a bit, so a set bit only says that the sheet may have an index.
    indexed_sheets_ |= std::uint64_t{1} << (r.sheet % 64);
  }
  s.index = std::move(index);
  return s.index.get();
}

const ExactIndex* ExactIndexCache::find_or_build(const model::Sheet& sheet, const ResolvedRef& r) {
  return find_or_build_in(sheet, r, &Entry::exact);
}

const CriteriaIndex* ExactIndexCache::find_or_build_criteria(const model::Sheet& sheet, const ResolvedRef& r) {
  return find_or_build_in(sheet, r, &Entry::criteria);
}

// Drops every indexed range that contains the cell, along with its use counts, so such a range
// needs two requests again. Index pointers handed out for it become invalid.
void ExactIndexCache::forget_indexed_cell(std::uint32_t sheet, std::uint32_t row, std::uint32_t col) {
  for (std::size_t i = 0; i < built_.size();) {
    const ResolvedRef& r = built_[i];
    // The lower bounds are tested first because the unsigned subtractions would wrap for a cell
    // above or left of the range.
    if (r.sheet == sheet && row >= r.row && row - r.row < r.rows && col >= r.col && col - r.col < r.cols) {
      if (auto it = entries_.find(r); it != entries_.end()) {
        // Each kind added the full area when it was built, so a range with both gives back twice
        // its cells.
        const std::uint64_t built = (it->second.exact.index ? 1 : 0) + (it->second.criteria.index ? 1 : 0);
        indexed_cells_ -= built * r.rows * r.cols;
        // Must be reset before the erase, or entry_for could return a pointer to a destroyed
        // entry.
        if (&it->second == last_entry_) last_entry_ = nullptr;
        entries_.erase(it);
      }
      // Fills the gap with the last range and leaves i where it is, so the moved range is checked
      // next. The reference r must not be used after this, as it refers to this slot.
      built_[i] = built_.back();
      built_.pop_back();
    } else {
      ++i;
    }
  }
}

// Destroys all indexes, so pointers from earlier requests are invalid afterwards. This is also
// where the sheet bits are reset; forgetting single cells leaves them set.
void ExactIndexCache::clear() noexcept {
  last_entry_ = nullptr;
  entries_.clear();
  built_.clear();
  indexed_sheets_ = 0;
  indexed_cells_ = 0;
}

// Null means that no index is available, not that the key is absent. A key that cannot be indexed
// is turned away before the cache, so it does not count as a use of the range.
const ExactIndex* exact_index_for(EvalBudget* run, const model::Sheet* sheet, const ResolvedRef& r,
                                  const model::CellValue& key) {
  if (!run || !run->exact_lookups || !sheet || !ExactIndex::indexable(key)) return nullptr;
  return run->exact_lookups->find_or_build(*sheet, r);
}

// Works like exact_index_for, but the criterion itself says whether it is an equality test the
// index can answer.
const CriteriaIndex* criteria_index_for(EvalBudget* run, const model::Sheet* sheet, const ResolvedRef& r,
                                        const Criterion& c) {
  if (!run || !run->exact_lookups || !sheet || !c.indexable_equal()) return nullptr;
  return run->exact_lookups->find_or_build_criteria(*sheet, r);
}

// The smaller of the context's own budget and, if there is a run budget, what that has left.
std::uint64_t affordable_cells(EvalContext& ctx) {
  std::uint64_t n = ctx.cell_budget();
  if (ctx.run_budget) n = std::min(n, ctx.run_budget->cells);
  return n;
}

// The cast is valid only because the matching ops table shows that ctx points to a WorkbookModel.
// With any other access table, direct is false and the result is null, so callers should read
// direct before drawing conclusions from a null sheet.
const model::Sheet* direct_sheet(const ResolvedRef& r, EvalContext& ctx, bool& direct) {
  direct = ctx.workbook.ops == &model::model_access_ops();
  if (!direct) return nullptr;
  return static_cast<const model::WorkbookModel*>(ctx.workbook.ctx)->sheet(r.sheet);
}

// Only sets the flag; indexes already built stay in their caches.
void set_exact_index_enabled(bool on) noexcept { g_enabled.store(on, std::memory_order_relaxed); }
bool exact_index_enabled() noexcept { return g_enabled.load(std::memory_order_relaxed); }

}  // namespace vantreo::calc
