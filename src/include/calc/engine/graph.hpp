#pragma once
// The formula engine's memory between edits: which cells hold a formula,
// what each formula reads, which formulas are volatile, which multi-cell
// array areas exist, and the parse cache.
//
// Nodes live in a vector indexed by a node id; a hash map leads from a cell
// to its id. Dependents are indexed per sheet: single cells in blocks of a column,
// short ranges by blocks of rows, tall ranges once per distinct rectangle
// with the formulas that read it. No
// result depends on the iteration order of any hash container.
#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "calc/engine/open_hash_map.hpp"
#include "calc/engine/precedents.hpp"
#include "calc/eval/parse_cache.hpp"
#include "calc/syntax/ast.hpp"
#include "model/address.hpp"
#include "model/workbook.hpp"

namespace vantreo::calc {

struct CellKey {
  std::uint32_t sheet = 0;
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  friend bool operator==(const CellKey&, const CellKey&) = default;
  // Ascending by sheet, then row, then column.
  friend auto operator<=>(const CellKey&, const CellKey&) = default;
};

// Seeded per container so that crafted cell positions cannot force
// collisions; iteration order is never observable.
struct CellKeyHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const CellKey& k) const noexcept;
};

model::CellAddress to_address(const CellKey& k) noexcept;
CellKey to_key(const model::CellAddress& a) noexcept;

struct PrecedentRange {
  std::uint32_t sheet = 0;
  model::CellRange range{};
  friend bool operator==(const PrecedentRange&, const PrecedentRange&) = default;
};

// Bytes of formula text the state's trees may stand for (each tree costs
// some hundred bytes per byte of text that makes it): a formula registered
// past it is refused with the engine's budget error.
inline constexpr std::size_t kEngineTreeBudget = std::size_t{8} << 20;

// How deep the test for array-only calls looks into a formula.
inline constexpr int kArrayCallScanDepth = 64;

// A reference of a formula group as written for the cell its tree was
// parsed for; `sheet` is a sheet index, kOwnSheet or kMissingSheet.
inline constexpr std::uint32_t kOwnSheet = 0xFFFFFFFFu;
inline constexpr std::uint32_t kMissingSheet = 0xFFFFFFFEu;
struct ShapeRef {
  std::uint32_t sheet;
  model::CellRef start, end;
  friend bool operator==(const ShapeRef&, const ShapeRef&) = default;
};

// The rectangles a formula reads, unique, in the order found: a view of
// its own list, or for a plain member of a formula group of the group's
// references moved by the member's offset (no copy per member).
class PrecedentList {
 public:
  PrecedentList() = default;
  PrecedentList(const PrecedentRange* first, const PrecedentRange* last) noexcept : own_(first), own_end_(last) {}
  PrecedentList(const ShapeRef* first, const ShapeRef* last, std::uint32_t sheet, std::uint32_t dr,
                std::uint32_t dc) noexcept
      : ref_(first), ref_end_(last), sheet_(sheet), dr_(dr), dc_(dc) {}

  // The rectangle `r` reads from a cell of `sheet` at offset (dr, dc).
  static PrecedentRange moved(const ShapeRef& r, std::uint32_t sheet, std::uint32_t dr, std::uint32_t dc) noexcept {
    const model::CellRef a = moved_ref(r.start, dr, dc), b = moved_ref(r.end, dr, dc);
    return PrecedentRange{r.sheet == kOwnSheet ? sheet : r.sheet,
                          model::CellRange{model::cell_ref(std::min(a.row, b.row), std::min(a.col, b.col)),
                                           model::cell_ref(std::max(a.row, b.row), std::max(a.col, b.col))}};
  }

  class const_iterator {
   public:
    using value_type = PrecedentRange;
    using difference_type = std::ptrdiff_t;
    using reference = PrecedentRange;
    using pointer = void;
    using iterator_category = std::input_iterator_tag;
    const_iterator() = default;
    PrecedentRange operator*() const noexcept {
      if (own_) return *own_;
      return moved(*ref_, sheet_, dr_, dc_);
    }
    const_iterator& operator++() noexcept {
      if (own_) {
        ++own_;
      } else {
        ++ref_;
        skip_missing();
      }
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.own_ == b.own_ && a.ref_ == b.ref_;
    }

   private:
    friend class PrecedentList;
    void skip_missing() noexcept {
      while (ref_ != end_ && ref_->sheet == kMissingSheet) ++ref_;
    }
    const PrecedentRange* own_ = nullptr;
    const ShapeRef* ref_ = nullptr;
    const ShapeRef* end_ = nullptr;
    std::uint32_t sheet_ = 0, dr_ = 0, dc_ = 0;
  };
  using iterator = const_iterator;

  const_iterator begin() const noexcept {
    const_iterator it;
    if (!ref_) {
      it.own_ = own_;
      return it;
    }
    it.ref_ = ref_;
    it.end_ = ref_end_;
    it.sheet_ = sheet_;
    it.dr_ = dr_;
    it.dc_ = dc_;
    it.skip_missing();
    return it;
  }
  const_iterator end() const noexcept {
    const_iterator it;
    if (!ref_) {
      it.own_ = own_end_;
      return it;
    }
    it.ref_ = it.end_ = ref_end_;
    return it;
  }
  bool empty() const noexcept { return begin() == end(); }

  friend bool operator==(const PrecedentList& a, const std::vector<PrecedentRange>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  const PrecedentRange* own_ = nullptr;
  const PrecedentRange* own_end_ = nullptr;
  const ShapeRef* ref_ = nullptr;
  const ShapeRef* ref_end_ = nullptr;
  std::uint32_t sheet_ = 0, dr_ = 0, dc_ = 0;
};

// Within a cache line per formula: a run reads one record per evaluation.
// Not over-aligned: the allocator's aligned path for large blocks keeps far
// more memory than the block.
struct FormulaNode {
  ParsedFormula parsed;  // shared with the parse cache
  // What the formula reads: its own rectangles, else (a plain member of a
  // formula group) the group's references read at (ref_dr, ref_dc).
  std::unique_ptr<const std::vector<PrecedentRange>> own_precedents;
  // Owned by the state's facts of the group, which it keeps while it lives.
  const std::vector<ShapeRef>* group_refs = nullptr;
  // The cell's offset from the cell `parsed` was made for (modulo 2^32):
  // references are read with their relative parts moved by it.
  std::uint32_t ref_dr = 0, ref_dc = 0;
  CellKey key{};
  bool is_volatile = false;
  // Calls a function that exists only in array form (read from the text, so
  // every replica decides alike whether the formula spills).
  bool array_call = false;
  bool live = false;  // false for a free slot
  // Rare facts, one byte so that the record keeps to 56 bytes.
  static constexpr std::uint8_t kComputesRefs = 1, kSpansSheets = 2, kRefused = 4, kUnparsed = 8, kReadsExtent = 16,
                                  kCallsMissing = 32;
  std::uint8_t rare = 0;
  // Reads cells only its run names: the engine notes what each run read.
  bool computes_refs() const noexcept { return rare & kComputesRefs; }
  // Holds a reference across a range of sheets: never evaluated, its cell
  // keeps the value it holds.
  bool spans_sheets() const noexcept { return rare & kSpansSheets; }
  // Registered after the state's trees reached their budget: no tree, no
  // precedents; every run (as for a volatile formula) gives it the engine's
  // budget error.
  bool refused() const noexcept { return rare & kRefused; }
  // Its text does not parse: no tree, no precedents; every run lists it as
  // limited while its cell keeps the value it holds.
  bool unparsed() const noexcept { return rare & kUnparsed; }
  // Names a whole column or row: its result may move with a sheet's content
  // extent (Sheet::content_extent), whatever cell grows it.
  bool reads_extent() const noexcept { return rare & kReadsExtent; }
  // No run computes it (its text does not parse, it calls a function the
  // catalogue lacks, or it reads across a range of sheets): an anchor never
  // spills again, and keeps the range it holds.
  bool never_computed() const noexcept { return rare & (kCallsMissing | kUnparsed | kSpansSheets); }

  PrecedentList precedents() const noexcept {
    if (group_refs)
      return PrecedentList(group_refs->data(), group_refs->data() + group_refs->size(), key.sheet, ref_dr, ref_dc);
    if (own_precedents) return PrecedentList(own_precedents->data(), own_precedents->data() + own_precedents->size());
    return PrecedentList();
  }
};
static_assert(sizeof(FormulaNode) <= 56);

// The formula at `dependent` reads `range` on the sheet it is filed under.
struct RangeDep {
  model::CellRange range{};
  CellKey dependent{};
};

struct NameLookup {
  std::uint32_t sheet = 0;          // the sheet in whose terms the name is read
  const model::DefinedName* entry;  // into EngineState::defined_names()
};

using NodeId = std::uint32_t;
inline constexpr NodeId kNoNode = 0xFFFFFFFFu;

// Flags by node id that a run clears in constant time: a flag is set when
// its stamp equals the current one, and each use starts a fresh stamp.
class NodeMarks {
 public:
  void start(std::size_t capacity) {
    if (stamps_.size() < capacity) stamps_.resize(capacity, 0);
    if (++current_ == 0) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      current_ = 1;
    }
  }
  bool test(NodeId id) const noexcept { return stamps_[id] == current_; }
  // Whether the flag was clear.
  bool set(NodeId id) noexcept {
    if (stamps_[id] == current_) return false;
    stamps_[id] = current_;
    return true;
  }

 private:
  std::vector<std::uint32_t> stamps_;
  std::uint32_t current_ = 0;
};

// The arrays by node id of the recalculation runs, kept between them.
struct RunScratch {
  NodeMarks dirty, visited, queued;
  std::vector<std::uint32_t> slot;  // by node id; a run leaves every entry kNoNode
};

// The evaluation order of the last run over every formula, kept for the
// edits after it while no formula and no array area changes.
struct KeptOrder {
  enum Reeval : std::uint8_t { kAnchor = 1, kLimited = 2 };
  std::vector<std::uint32_t> rank;   // by node id: its place in the order
  // By node id: Reeval bits of a formula evaluated whenever an edit reaches
  // it, even through cells whose values did not change.
  std::vector<std::uint8_t> reeval;
  std::size_t reeval_count = 0;  // nodes with any bit
  void set_limited(NodeId id, bool limited) noexcept {
    const std::uint8_t before = reeval[id];
    reeval[id] = static_cast<std::uint8_t>(limited ? before | kLimited : before & ~kLimited);
    reeval_count += (reeval[id] != 0) - (before != 0);
  }
};

class EngineState {
 public:
  EngineState();
  EngineState(EngineState&&) noexcept;
  EngineState& operator=(EngineState&&) noexcept;
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;
  ~EngineState();

  // Registers every formula cell of the workbook. Never fails.
  static EngineState build(const model::WorkbookModel& model);
  // Whether this state holds exactly what build(model) would register: it
  // was built, no formula was added or removed since, and the workbook's
  // formula cells, sheet names, defined names and tables are the ones it
  // was built from.
  bool serves_full_run(const model::WorkbookModel& model) const;
  // Forgets what edits and runs noted since the build (typed cells, cycle
  // fills, obstructed anchors) and re-derives the array areas, as a state
  // fresh from build(model) has them.
  void restart_as_built(const model::WorkbookModel& model);
  // Takes over what `other`, serving the same workbook, learnt from its
  // runs and edits: the cells its formulas computed as their targets, the
  // cycles, obstructions and extents it knows. A state fresh from the
  // workbook then runs an edit as `other` would.
  void adopt_notes(const EngineState& other);

  // Registers the formula text (without "=") of a cell; text that does not
  // parse leaves the cell without a node.
  void add_formula(CellKey key, std::string_view text);
  // The cell was written: forget everything about it, then register the new
  // formula text when there is one.
  void update_formula(CellKey key, std::optional<std::string_view> text);
  void update_formula(std::uint32_t sheet, std::uint32_t row, std::uint32_t col,
                      std::optional<std::string_view> text) {
    update_formula(CellKey{sheet, row, col}, text);
  }
  // The same for a formula typed into the cell, registered with the tree
  // its text was parsed to (null: the cell holds no formula).
  void update_formula(CellKey key, ParsedFormula typed);
  // A cell written by the user inside another formula's spill area (noted by
  // update_formula): its value obstructs that spill instead of being taken
  // for one the spill wrote.
  bool typed_in_spill(CellKey key) const noexcept { return !typed_in_spill_.empty() && typed_in_spill_.contains(key); }
  // Those cells, in key order.
  std::vector<CellKey> typed_in_spills() const;
  // Forgets the marks inside `area` once the anchor's spill was written.
  void forget_typed_in(std::uint32_t sheet, const model::CellRange& area);
  // Marks a cell written by an edit that did not go through update_formula
  // (an undo, a redo, a batch of operations) as typed when it lies inside
  // another formula's spill area.
  void note_written(CellKey key);
  // Whether the cell's stored value was written by another formula's spill
  // (not typed there by the user).
  bool holds_spilled_value(const model::WorkbookModel& model, CellKey key) const;
  // A formula typed over a cell since the last recalculation: a range the
  // sheet still records for it is only the area of an earlier spill.
  bool retyped(CellKey key) const noexcept { return !retyped_.empty() && retyped_.contains(key); }
  void note_retyped(CellKey key) { retyped_.insert(key); }
  void forget_retyped() { retyped_.clear(); }
  void forget_retyped(CellKey key) {
    if (!retyped_.empty()) retyped_.erase(key);
  }
  // The area an obstructed anchor would fill: a change inside it may lift
  // the obstruction, so it re-evaluates the anchor.
  void note_blocked(CellKey anchor, const model::CellRange& intended);
  void forget_blocked(CellKey anchor) { if (!blocked_.empty()) blocked_.erase(anchor); }
  // Notes every formula cell the model stores as obstructed ("#SPILL!").
  void note_stored_obstructions(const model::WorkbookModel& model);
  const std::map<CellKey, model::CellRange>& blocked_areas() const noexcept { return blocked_; }
  // Cells a run found on a cycle (filled, or settled by cycle resolution)
  // since they were last evaluated in order or written: an edit that reaches
  // a cell reading one runs that cycle again, so that the reader settles as
  // a full recalculation would.
  void note_cycle_filled(CellKey key) { cycle_filled_.insert(key); }
  bool cycle_filled(CellKey key) const noexcept { return !cycle_filled_.empty() && cycle_filled_.contains(key); }
  bool any_cycle_filled() const noexcept { return !cycle_filled_.empty(); }
  void note_evaluated(CellKey key) {
    if (!cycle_filled_.empty()) cycle_filled_.erase(key);
  }
  // Whether a cell left on a cycle was written since the last run: the links
  // that held the others on it may be gone with it (an area let go on the
  // cycle), so each of them runs again.
  bool cycle_cell_written() const noexcept { return cycle_cell_written_; }
  void forget_cycle_cell_written() noexcept { cycle_cell_written_ = false; }
  // Sorted.
  std::vector<CellKey> cycle_filled_cells() const;
  // Whether one of those cells lies in one of the ranges.
  bool cycle_filled_in(std::span<const PrecedentRange> ranges) const noexcept;
  // A state built from a workbook whose values no run of it made (one read
  // from a file) does not know its cycles yet: the first run over some of
  // its cells notes every cell on a cycle of the formulas, or reading one,
  // as left on one, so that it runs whenever a cell it feeds does, as a full
  // run has it.
  void note_cycles_as_built();
  // A run over every formula finds the cycles itself.
  void cycles_known() noexcept {
    cycles_unknown_ = false;
    cycle_suspects_.clear();
  }
  // Anchors that hold no area and show what a cycle leaves (""): one left on
  // a cycle through an area it let go shows that cycle in no formula, so the
  // first run after a build or a restore takes it to be on one.
  void note_cycle_suspects(const model::WorkbookModel& model);
  // The cells were given back exactly as they stood (an undo or redo), values
  // and array ranges included, with no run: their formulas are registered
  // again, none counts as typed, and what the state noted of obstructions and
  // cycles is derived again from the model, as for a state fresh from it.
  void restore_cells(const model::WorkbookModel& model, std::span<const CellKey> keys);
  // Takes the tables as the model has them now (a typed header renames a
  // column): the formulas naming a table that changed are registered again,
  // with what they read now, and appended to `out`.
  void update_tables(const model::WorkbookModel& model, std::vector<CellKey>& out);
  // Re-derives the multi-cell array areas from the sheets' array formulas.
  void reset_caches(const model::WorkbookModel& model);
  // The same when a range may have moved since (note_areas_moved): a run
  // whose spills kept their ranges costs what it wrote, not every anchor.
  void note_areas_moved() noexcept { areas_moved_ = true; }
  void refresh_caches(const model::WorkbookModel& model) {
    if (areas_moved_) reset_caches(model);
  }
  // At least how many rows below its anchor a range the sheet records
  // reaches: ranges start at their anchor, so a range meeting row r is
  // anchored no higher than r less this. Taken from the model by
  // reset_caches and raised by every range recorded since.
  std::uint32_t area_rows_bound(std::uint32_t sheet) const noexcept {
    return sheet < area_rows_.size() ? area_rows_[sheet] : 0;
  }
  void note_area_rows(std::uint32_t sheet, const model::CellRange& range);
  // The formulas that read a sheet's content extent, when some sheet's
  // extent moved since they last ran (appended to `out`); the extents are
  // taken as they are now. `read_midway`: one of them ran while a spill of
  // its run had moved an extent, so all count as moved.
  void readers_of_moved_extents(const model::WorkbookModel& model, std::vector<NodeId>& out,
                                bool read_midway = false);
  // Takes the extents as the model has them, moving none.
  void note_extents(const model::WorkbookModel& model);

  // The dependents-index entries that make `key` a precedent: ranges that
  // contain it, and (for an array anchor) ranges of other formulas that meet
  // its area. Order is unspecified.
  std::vector<RangeDep> node_state(CellKey key) const;
  // The same, as node ids of the dependents (an anchor that reads its own
  // area among them); an id may repeat.
  void dependents_of(CellKey key, std::vector<NodeId>& out) const;
  // The formulas that read some cell of `area` on `sheet`; an id may repeat.
  void readers_of(std::uint32_t sheet, const model::CellRange& area, std::vector<NodeId>& out) const;

  std::optional<NameLookup> lookup_defined_name(std::uint32_t sheet, const std::optional<std::string>& qualifier,
                                                std::string_view name) const;

  // Nodes.
  NodeId find(CellKey key) const noexcept;
  bool has_node(CellKey key) const noexcept { return find(key) != kNoNode; }
  // find for many cells in a row, mostly down the same few columns; valid
  // while no formula is added.
  class NodeFinder;
  const FormulaNode* node(CellKey key) const noexcept;
  const FormulaNode& node_at(NodeId id) const noexcept { return nodes_[id]; }
  std::size_t node_capacity() const noexcept { return nodes_.size(); }
  std::size_t node_count() const noexcept { return node_count_; }
  // Every live node id, in no particular order.
  template <class F>
  void for_each_node(F&& f) const {
    // Free slots are exactly those on the free list: without any, no node
    // needs reading.
    for (NodeId i = 0; i < nodes_.size(); ++i)
      if (free_.empty() || nodes_[i].live) f(i);
  }
  bool is_volatile(CellKey key) const noexcept;
  const std::unordered_set<NodeId>& volatile_nodes() const noexcept { return volatile_; }

  // The rectangles a formula whose targets its run computes read when it last
  // ran, beyond those it names (null: none noted). They end its precedents,
  // so that cells they hold reach it and are evaluated before it.
  const std::vector<PrecedentRange>* computed_reads(NodeId id) const noexcept;
  // Replaces what the node read; true when that differs from what it read before.
  bool note_computed_reads(NodeId id, std::vector<PrecedentRange> reads);
  // Formulas whose targets their run computes.
  std::size_t computing_count() const noexcept { return computing_count_; }

  // Array areas: anchor to its multi-cell area.
  const std::unordered_map<CellKey, model::CellRange, CellKeyHash>& array_areas() const noexcept {
    return array_areas_;
  }
  const std::vector<std::pair<CellKey, model::CellRange>>* array_areas_on(std::uint32_t sheet) const noexcept;
  // The same, normalized, by first row, with the most rows one reaches below
  // its first: a cell or range meets only those anchored within that many
  // rows above it. Derived with the areas; an entry whose anchor has let its
  // area go since is stale (holds_area tells).
  struct AreasByRow {
    std::vector<std::pair<model::CellRange, CellKey>> areas;
    std::uint32_t max_height = 0;
  };
  const AreasByRow* areas_by_row(std::uint32_t sheet) const noexcept {
    auto it = areas_by_row_.find(sheet);
    return it == areas_by_row_.end() || it->second.areas.empty() ? nullptr : &it->second;
  }
  bool holds_area(CellKey anchor, const model::CellRange& normalized) const noexcept {
    auto it = array_areas_.find(anchor);
    return it != array_areas_.end() && it->second.normalized() == normalized;
  }
  // Calls f(area, anchor) for the live areas of the sheet that may meet rows
  // first..last (normalized areas; the caller tests the columns).
  template <class F>
  void for_areas_in_rows(std::uint32_t sheet, std::uint32_t first, std::uint32_t last, F&& f) const {
    const AreasByRow* ix = areas_by_row(sheet);
    if (!ix) return;
    const std::uint32_t from = first > ix->max_height ? first - ix->max_height : 0;
    auto it = std::lower_bound(ix->areas.begin(), ix->areas.end(), from,
                               [](const auto& e, std::uint32_t row) { return e.first.start.row < row; });
    for (; it != ix->areas.end() && it->first.start.row <= last; ++it)
      if (it->first.end.row >= first && holds_area(it->second, it->first)) f(it->first, it->second);
  }

  // The kept order, or null when a formula or an array area changed since
  // it was kept.
  KeptOrder* kept_order() noexcept { return kept_epoch_ == shape_epoch_ ? &kept_ : nullptr; }
  void keep_order(KeptOrder order) {
    kept_ = std::move(order);
    kept_epoch_ = shape_epoch_;
  }
  void drop_kept_order() noexcept { kept_epoch_ = ~std::uint64_t{0}; }
  RunScratch& run_scratch() noexcept { return scratch_; }
  // Counts changes of formulas and array areas.
  std::uint64_t shape_epoch() const noexcept { return shape_epoch_; }

  const std::vector<model::DefinedName>& defined_names() const noexcept { return defined_names_; }
  FormulaParseCache& parse_cache() noexcept { return *parse_cache_; }
  const FormulaParseCache& parse_cache() const noexcept { return *parse_cache_; }

 private:
  struct DepEntry {
    std::uint32_t r1, c1, r2, c2;
    NodeId node;
  };
  struct IndexHash {
    std::uint64_t seed = 0;
    std::size_t operator()(const CellBlockKey& k) const noexcept;
  };
  struct PosHash {
    std::uint64_t seed = 0;
    std::size_t operator()(const CellBlockKey& k) const noexcept;
  };
  struct TallRange {
    std::uint32_t r1, c1, r2, c2;
    std::vector<NodeId> nodes;
    bool same_rect(const DepEntry& e) const noexcept { return r1 == e.r1 && c1 == e.c1 && r2 == e.r2 && c2 == e.c2; }
  };
  struct RectHash {
    std::uint64_t seed;  // no initializer: the enclosing class needs it default-constructible
    std::size_t operator()(const std::array<std::uint32_t, 4>& r) const noexcept;
  };
  struct SheetDeps {
    CellBlockMap<SmallIdList, PosHash> cells;  // sheet 0: the map is the sheet's
    std::size_t cell_count = 0;                // non-empty lists in `cells`
    std::unordered_map<std::uint32_t, std::vector<DepEntry>> blocks;  // by row block
    // Many formulas of a column read the same tall rectangle (a lookup
    // table): a lookup checks each rectangle once.
    std::vector<TallRange> tall;
    std::unordered_map<std::array<std::uint32_t, 4>, std::size_t, RectHash> tall_at;  // into `tall`
    std::size_t last_tall = SIZE_MAX;  // into `tall` when in range: the rectangle last filed
  };
  struct NameKey {
    std::optional<std::uint32_t> scope;  // none: workbook scope
    std::string name;                    // ASCII lower-case
    friend bool operator==(const NameKey&, const NameKey&) = default;
  };
  struct NameKeyHash {
    std::size_t operator()(const NameKey& k) const noexcept;
  };

  // Whether the cell lies in the area of another anchor.
  bool in_other_area(CellKey key) const noexcept;
  // add_formula for a cell known to have no node.
  void add_new_formula(CellKey key, std::string_view text);
  // A node id to fill: a free slot or a new one.
  NodeId take_slot();
  // Files the filled node under its cell.
  void index_node(NodeId id);
  // Registers the cell as refused (see FormulaNode::refused), or with
  // FormulaNode::kUnparsed as unparsed.
  void add_refused(CellKey key, std::uint8_t why = FormulaNode::kRefused);
  struct GroupFacts;
  // Registers `tree`, read at the offset (dr, dc), with the facts of its
  // group; a node points at the group's references only when `kept_facts`
  // says the facts live in group_facts_.
  NodeId add_parsed_formula(CellKey key, ParsedFormula tree, std::uint32_t dr, std::uint32_t dc,
                            const GroupFacts& facts, bool kept_facts);
  // Gives back the node's share of the tree budget.
  void release_tree_bytes(NodeId id);
  // The rectangles a formula reads when it keeps a list of its own: the
  // group's moved references when given, else those of its tree and of the
  // names and tables it reaches (`facts` then tells what only its run settles).
  std::vector<PrecedentRange> collect_own_precedents(CellKey key, const Expr* parsed,
                                                     const PrecedentList* group_list, RunTimeFacts& facts) const;
  // Forgets the cell's node and array area.
  void forget_cell(CellKey key, bool retyped);
  void file_dep(NodeId id, const PrecedentRange& p);
  SheetDeps& sheet_deps(std::uint32_t sheet);
  void unfile_dep(NodeId id, const PrecedentRange& p);
  void remove_node(CellKey key);
  std::optional<std::uint32_t> sheet_named(std::string_view qualifier) const;
  void collect_table_precedents(const Expr& tree, CellKey key,
                                const std::function<void(std::uint32_t, const model::CellRange&)>& add) const;

  std::uint64_t seed_ = 0;
  std::vector<model::DefinedName> defined_names_;
  std::unordered_map<std::string, std::uint32_t> sheet_by_name_;
  std::unordered_map<NameKey, std::size_t, NameKeyHash> names_by_key_;
  std::unordered_map<std::string, model::Table> tables_by_name_;

  std::vector<FormulaNode> nodes_;
  std::vector<NodeId> free_;
  CellBlockMap<NodeId, IndexHash> index_;  // node id + 1; 0: none
  std::size_t node_count_ = 0;
  std::unordered_map<std::uint32_t, SheetDeps> deps_;
  // The sheets last filed under, by index modulo 4: pointers into deps_
  // (never erased from), handed on by a move and cleared in the state moved
  // from.
  struct LastDeps {
    std::uint32_t sheet = 0;
    SheetDeps* deps = nullptr;
    LastDeps() = default;
    LastDeps(LastDeps&& o) noexcept : sheet(o.sheet), deps(std::exchange(o.deps, nullptr)) {}
    LastDeps& operator=(LastDeps&& o) noexcept {
      sheet = o.sheet;
      deps = std::exchange(o.deps, nullptr);
      return *this;
    }
  };
  std::array<LastDeps, 4> last_deps_;
  std::unordered_set<NodeId> volatile_;
  // Nodes that read a content extent, and the sheets' extents when they last ran.
  std::unordered_set<NodeId> extent_readers_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> extents_;
  std::unordered_map<NodeId, std::vector<PrecedentRange>> computed_reads_;
  std::size_t computing_count_ = 0;
  std::unordered_map<CellKey, model::CellRange, CellKeyHash> array_areas_;
  std::unordered_map<std::uint32_t, std::vector<std::pair<CellKey, model::CellRange>>> array_areas_by_sheet_;
  std::unordered_map<std::uint32_t, AreasByRow> areas_by_row_;
  std::vector<std::uint32_t> area_rows_;  // by sheet
  bool areas_moved_ = false;
  std::unordered_set<CellKey, CellKeyHash> typed_in_spill_;
  std::unordered_set<CellKey, CellKeyHash> retyped_;
  std::unordered_set<CellKey, CellKeyHash> cycle_filled_;
  bool cycles_unknown_ = false;
  std::vector<CellKey> cycle_suspects_;
  bool cycle_cell_written_ = false;
  std::map<CellKey, model::CellRange> blocked_;  // ordered: scanned when edits land
  std::unique_ptr<FormulaParseCache> parse_cache_;
  // What every member of a formula group of the parse cache shares, read
  // from the first one registered.
  struct GroupFacts {
    bool known = false;
    bool array_call = false;
    // The rectangles read follow from `refs` alone, moved by the member's
    // offset; no names, tables or volatility.
    bool simple = false;
    bool reads_extent = false;
    bool calls_missing = false;
    // Each written shape once, in the order found.
    std::shared_ptr<const std::vector<ShapeRef>> refs;
    // Live nodes on the group's tree, and the budget bytes it holds while
    // there are any.
    std::uint32_t live = 0;
    std::size_t bytes = 0;
  };
  void learn_group(GroupFacts& facts, const Expr& tree) const;
  std::vector<GroupFacts> group_facts_;
  // What build() read, for serves_full_run: each formula cell's text in
  // the order read, the cells whose text registered no node, and the sheet
  // names and tables. `as_built_` ends with the first formula change.
  bool as_built_ = false;
  std::vector<model::SharedText> built_texts_;
  std::vector<CellKey> built_without_node_;
  std::vector<std::string> built_sheet_names_;
  std::vector<model::Table> built_tables_;
  // Formula text behind the trees of the live nodes (kEngineTreeBudget).
  std::size_t tree_bytes_ = 0;
  // By node id: its group in group_facts_ + 1, or 0 for a tree of its own.
  std::vector<std::uint32_t> node_group_;
  // Budget bytes of the trees made for one node alone, by node id.
  std::unordered_map<NodeId, std::size_t> own_tree_bytes_;
  std::uint64_t shape_epoch_ = 0;
  std::uint64_t kept_epoch_ = ~std::uint64_t{0};
  KeptOrder kept_;
  RunScratch scratch_;
};

class EngineState::NodeFinder {
 public:
  explicit NodeFinder(const EngineState& st) noexcept : cursor_(st.index_) {}
  NodeId find(CellKey key) noexcept {
    const NodeId* id = cursor_.find(key.sheet, key.row, key.col);
    return id && *id != 0 ? *id - 1 : kNoNode;
  }

 private:
  CellBlockMap<NodeId, IndexHash>::Cursor cursor_;
};

}  // namespace vantreo::calc
