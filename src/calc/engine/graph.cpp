/*
 * Tracks which formula cells read which rectangles, so that a change to a cell or a spilled area
 * can be followed to the formulas depending on it. Registering a formula parses it, gathers its
 * precedent rectangles, gives it a node and files the node under each rectangle in its sheet's
 * dependents index; the dependents queries read that index backwards. Removing a node withdraws
 * the same filings, so both sides must classify a rectangle alike. Array areas, sheet extents and
 * cycle notes sit beside the graph and are rebuilt from the workbook, after the formulas are
 * registered, because an area counts only if its anchor has a node. A state left as built can
 * serve another full run without being rebuilt.
 */
#include "calc/engine/graph.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include "base/hash.hpp"
#include "base/random.hpp"
#include "base/unicode.hpp"
#include "calc/array/registry.hpp"
#include "calc/eval/calls.hpp"
#include "calc/eval/refs.hpp"

namespace vantreo::calc {
namespace {

// Ranges spanning at most this many blocks of rows are filed under each
// block; taller ones go to a list of distinct rectangles, scanned on every
// lookup.
constexpr std::uint32_t kBlockShift = 6;
// A block is 64 rows. Rows 0 to 255 touch blocks 0 to 3 and are filed under all four; rows 63 to
// 256 are fewer, yet touch blocks 0 to 4 and so go to the tall list.
constexpr std::uint32_t kMaxBlocksPerRange = 4;
// Most formulas read a handful of rectangles: up to this many are told
// apart by a linear scan, without a hash set.
constexpr std::size_t kDistinctByScan = 8;

// The row fills the high 32 bits and the column the low 32, so two different positions cannot
// share a key.
std::uint64_t pos_key(std::uint32_t row, std::uint32_t col) noexcept { return (std::uint64_t{row} << 32) | col; }

// Both rectangles include their end rows and columns, so two that share only an edge cell do meet.
// The corners must be in order, start before end.
bool intersects(std::uint32_t r1, std::uint32_t c1, std::uint32_t r2, std::uint32_t c2,
                const model::CellRange& a) noexcept {
  return r1 <= a.end.row && r2 >= a.start.row && c1 <= a.end.col && c2 >= a.start.col;
}

// Rebuilds the range from bare coordinates, so that two ranges over the same cells compare equal
// however their references were written.
model::CellRange plain_range(std::uint32_t r1, std::uint32_t c1, std::uint32_t r2, std::uint32_t c2) noexcept {
  return model::CellRange{model::cell_ref(r1, c1), model::cell_ref(r2, c2)};
}

// Takes off one leading '=' at most: "=A1" becomes "A1", and "A1" stays as it is.
std::string_view strip_eq(std::string_view f) noexcept {
  if (!f.empty() && f.front() == '=') f.remove_prefix(1);
  return f;
}

// A stored text is never empty, so a cell holds a formula exactly when its
// text has storage: telling so reads no text.
bool stores_formula(const model::Cell& c) noexcept {
  static const model::SharedText kNoText;
  return !c.formula.same_buffer(kNoText);
}

// Marks a defined name as already followed from a given sheet. The sheet belongs to the key
// because one name may stand for different entries, or read different cells, when seen from
// different sheets.
struct SheetName {
  std::uint32_t sheet;
  std::string name;
  friend bool operator==(const SheetName&, const SheetName&) = default;
};
struct SheetNameHash {
  std::size_t operator()(const SheetName& k) const noexcept {
    return base::mix64(std::hash<std::string>{}(k.name) ^ (std::uint64_t{k.sheet} << 17));
  }
};

}  // namespace

// Row and column share one word with the column in the low 20 bits: row 1, column 2 gives 1048578.
// A column too wide for that would only cost collisions, since equality is decided on the key and
// not on the hash.
std::size_t CellKeyHash::operator()(const CellKey& k) const noexcept {
  std::uint64_t x = seed ^ (std::uint64_t{k.sheet} * 0x9e3779b97f4a7c15ULL);
  x = base::mix64(x ^ ((std::uint64_t{k.row} << 20) | k.col));
  return static_cast<std::size_t>(x);
}

// Leaves the sheet out, because each sheet has its own cell map in which everything is filed under
// sheet 0. IndexHash below serves the one map that covers all sheets and mixes the sheet in.
std::size_t EngineState::PosHash::operator()(const CellBlockKey& k) const noexcept {
  return static_cast<std::size_t>(base::mix64(pos_key(k.block, k.col) ^ seed));
}

// The first corner is mixed before the second is folded in. A bare xor of the two would give a
// rectangle and the one with its corners swapped the same hash.
std::size_t EngineState::RectHash::operator()(const std::array<std::uint32_t, 4>& r) const noexcept {
  return static_cast<std::size_t>(base::mix64(base::mix64(pos_key(r[0], r[1]) ^ seed) ^ pos_key(r[2], r[3])));
}

std::size_t EngineState::IndexHash::operator()(const CellBlockKey& k) const noexcept {
  std::uint64_t x = seed ^ (std::uint64_t{k.sheet} * 0x9e3779b97f4a7c15ULL);
  return static_cast<std::size_t>(base::mix64(x ^ pos_key(k.block, k.col)));
}

// A workbook-wide name counts as scope 0 and a name local to sheet i as i + 1, so a name local to
// sheet 0 hashes apart from the workbook-wide one.
std::size_t EngineState::NameKeyHash::operator()(const NameKey& k) const noexcept {
  std::uint64_t s = k.scope ? std::uint64_t{*k.scope} + 1 : 0;
  return base::mix64(std::hash<std::string>{}(k.name) ^ (s << 20));
}

model::CellAddress to_address(const CellKey& k) noexcept {
  return model::CellAddress{model::SheetId{k.sheet}, model::cell_ref(k.row, k.col)};
}
CellKey to_key(const model::CellAddress& a) noexcept { return CellKey{a.sheet.index, a.cell.row, a.cell.col}; }

// Members are initialised in the order the class declares them, so seed_ must be declared before
// the tables that derive their hash from it. The seed is random for each state, so the iteration
// order of these tables must not reach a result.
EngineState::EngineState()
    : seed_(base::random_u64()),
      index_(IndexHash{seed_}),
      array_areas_(0, CellKeyHash{seed_ ^ 0x5bd1e995u}),
      typed_in_spill_(0, CellKeyHash{seed_ ^ 0x27d4eb2du}),
      retyped_(0, CellKeyHash{seed_ ^ 0x165667b1u}),
      cycle_filled_(0, CellKeyHash{seed_ ^ 0x7feb352du}),
      parse_cache_(std::make_unique<FormulaParseCache>()) {}
EngineState::EngineState(EngineState&&) noexcept = default;
EngineState& EngineState::operator=(EngineState&&) noexcept = default;
EngineState::~EngineState() = default;

// The steps depend on their order: names and tables must be known before the formulas that use
// them are registered, and reset_caches and note_extents look at the nodes registered by then.
// as_built_ is set last because registering a formula clears it.
EngineState EngineState::build(const model::WorkbookModel& model) {
  EngineState st;
  // Looking for cycles costs a walk of the whole graph, so it is only marked as due here;
  // note_cycles_as_built does it when asked.
  st.cycles_unknown_ = true;
  // Folded as the workbook folds them (sheets: full lower-casing; names
  // and tables: ASCII only); the first of equal names wins, as there.
  for (std::uint32_t i = 0; i < model.sheets.size(); ++i)
    st.sheet_by_name_.emplace(base::fold_case(model.sheets[i].name), i);
  st.defined_names_ = model.defined_names;
  for (std::size_t p = 0; p < st.defined_names_.size(); ++p) {
    const auto& dn = st.defined_names_[p];
    st.names_by_key_.emplace(NameKey{dn.local_sheet, base::ascii_lower(dn.name)}, p);
  }
  for (const auto& t : model.tables) st.tables_by_name_.emplace(base::ascii_lower(t.name), t);
  // A first pass only counts the formulas, so that the tables are sized once and do not grow step
  // by step while the second pass fills them.
  std::size_t formulas = 0;
  for (std::uint32_t i = 0; i < model.sheets.size(); ++i) {
    std::size_t on_sheet = 0;
    for (const auto& e : model.sheets[i].cells)
      if (stores_formula(e.cell)) ++on_sheet;
    // Most formulas read a cell of their own sheet.
    if (on_sheet != 0) st.sheet_deps(i).cells.reserve(on_sheet);
    formulas += on_sheet;
  }
  st.nodes_.reserve(formulas);
  st.index_.reserve(formulas);
  st.built_texts_.reserve(formulas);
  for (std::uint32_t i = 0; i < model.sheets.size(); ++i)
    for (const auto& e : model.sheets[i].cells)
      if (e.cell.has_formula()) {
        const CellKey key{i, e.row(), e.col()};
        const std::size_t before = st.nodes_.size();
        st.add_new_formula(key, e.cell.formula_text());
        if (st.nodes_.size() == before) st.built_without_node_.push_back(key);
        // Kept in reading order, for serves_full_run to compare with the workbook it is given
        // later.
        st.built_texts_.push_back(e.cell.formula);
      }
  st.reset_caches(model);
  st.note_stored_obstructions(model);
  st.note_cycle_suspects(model);
  st.note_extents(model);
  st.built_sheet_names_.reserve(model.sheets.size());
  for (const auto& sheet : model.sheets) st.built_sheet_names_.push_back(sheet.name);
  st.built_tables_ = model.tables;
  st.as_built_ = true;
  return st;
}

// Tells whether building afresh from `model` would register the same formulas at the same cells,
// with the same sheet names, defined names and tables. Changed plain values do not matter: cells
// without a formula are skipped. The state must not have had a node added or removed since it was
// built.
bool EngineState::serves_full_run(const model::WorkbookModel& model) const {
  if (!as_built_ || !parse_cache_ || !free_.empty() || model.sheets.size() != built_sheet_names_.size() ||
      model.defined_names != defined_names_ || model.tables != built_tables_)
    return false;
  for (std::uint32_t i = 0; i < model.sheets.size(); ++i)
    if (model.sheets[i].name != built_sheet_names_[i]) return false;
  // Nodes were registered in the order the cells are read, so one walk
  // matches every formula cell to its node or to a text that made none.
  std::size_t text = 0, node = 0, without = 0;
  for (std::uint32_t i = 0; i < model.sheets.size(); ++i)
    for (const auto& e : model.sheets[i].cells) {
      if (!stores_formula(e.cell)) continue;
      // A formula beyond the number registered at build time fails here; a workbook with fewer
      // formulas gets through the loop and fails at the final comparison, where the counters fall
      // short.
      if (text == built_texts_.size() || !(e.cell.formula == built_texts_[text])) return false;
      ++text;
      const CellKey key{i, e.row(), e.col()};
      if (node < nodes_.size() && nodes_[node].key == key) {
        ++node;
      } else if (without < built_without_node_.size() && built_without_node_[without] == key) {
        ++without;
      } else {
        return false;
      }
    }
  return text == built_texts_.size() && node == nodes_.size() && without == built_without_node_.size();
}

// Keeps the nodes and their parsed trees and drops what earlier runs noted. The first loop ends
// because noting an empty list removes the entry, and entries with an empty list are not stored.
void EngineState::restart_as_built(const model::WorkbookModel& model) {
  // What computed targets read is learnt again, as a fresh state does.
  while (!computed_reads_.empty()) note_computed_reads(computed_reads_.begin()->first, {});
  typed_in_spill_.clear();
  retyped_.clear();
  cycle_filled_.clear();
  cycle_cell_written_ = false;
  blocked_.clear();
  reset_caches(model);
  note_stored_obstructions(model);
  note_extents(model);
}

// Copies what the other state's runs learnt into this one, whose formulas must be registered
// already. Computed reads are taken over only for cells that have a node here which computes its
// references; for others there is nothing to file them under.
void EngineState::adopt_notes(const EngineState& other) {
  // By cell, in cell order: node ids differ between the two.
  std::vector<std::pair<CellKey, const std::vector<PrecedentRange>*>> reads;
  for (const auto& [id, r] : other.computed_reads_) reads.emplace_back(other.nodes_[id].key, &r);
  // The order of the calls below decides the order of ids in the dependents index, so it must not
  // come from the hash order of computed_reads_.
  std::sort(reads.begin(), reads.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, r] : reads)
    if (const NodeId id = find(key); id != kNoNode && nodes_[id].computes_refs()) note_computed_reads(id, *r);
  // Filled element by element with this state's own hash function. Plain assignment would bring
  // the other state's seed along.
  typed_in_spill_ = decltype(typed_in_spill_)(other.typed_in_spill_.begin(), other.typed_in_spill_.end(), 0,
                                              typed_in_spill_.hash_function());
  retyped_ = decltype(retyped_)(other.retyped_.begin(), other.retyped_.end(), 0, retyped_.hash_function());
  cycle_filled_ = decltype(cycle_filled_)(other.cycle_filled_.begin(), other.cycle_filled_.end(), 0,
                                          cycle_filled_.hash_function());
  cycles_unknown_ = other.cycles_unknown_;
  cycle_suspects_ = other.cycle_suspects_;
  cycle_cell_written_ = other.cycle_cell_written_;
  blocked_ = other.blocked_;
  extents_ = other.extents_;
}

void EngineState::note_stored_obstructions(const model::WorkbookModel& model) {
  // The area an anchor stored as obstructed meant to fill is not known until
  // it runs again: whatever may lie in it, right of and below the anchor,
  // runs it again when it changes, as the run that obstructed it would.
  for (std::uint32_t i = 0; i < model.sheets.size(); ++i)
    for (const auto& e : model.sheets[i].cells)
      if (e.cell.has_formula() && e.cell.value.is_error() && e.cell.value.as_error() == model::CellErrorKind::Spill)
        note_blocked(CellKey{i, e.row(), e.col()},
                     model::CellRange{model::cell_ref(e.row(), e.col()), model::cell_ref(model::kLastRow, model::kLastColumn)});
}

// Ignores case the way `build` folded the sheet names, and gives nothing for a sheet the workbook
// does not have.
std::optional<std::uint32_t> EngineState::sheet_named(std::string_view qualifier) const {
  auto it = sheet_by_name_.find(base::fold_case(qualifier));
  if (it == sheet_by_name_.end()) return std::nullopt;
  return it->second;
}

// A name local to the sheet wins over a workbook-wide one. For "Rate" used on sheet 2 the keys
// tried are (2, "rate") and then (none, "rate"); both report sheet 2, the sheet the name was
// looked up from. The entry points into defined_names_, so it is good only while that list stays
// as it is.
std::optional<NameLookup> EngineState::lookup_defined_name(std::uint32_t sheet,
                                                           const std::optional<std::string>& qualifier,
                                                           std::string_view name) const {
  if (qualifier) {
    auto s = sheet_named(*qualifier);
    if (!s) return std::nullopt;
    sheet = *s;
  }
  std::string lower = base::ascii_lower(name);
  auto it = names_by_key_.find(NameKey{sheet, lower});
  if (it == names_by_key_.end()) it = names_by_key_.find(NameKey{std::nullopt, std::move(lower)});
  if (it == names_by_key_.end()) return std::nullopt;
  return NameLookup{sheet, &defined_names_[it->second]};
}

// The formula's own cell is handed to the resolver because what a table reference covers may
// depend on where it stands. An unknown table adds no precedent; update_tables registers the
// formula again once a table of that name appears.
void EngineState::collect_table_precedents(
    const Expr& tree, CellKey key, const std::function<void(std::uint32_t, const model::CellRange&)>& add) const {
  for (const auto& use : collect_table_refs(tree)) {
    auto it = tables_by_name_.find(base::ascii_lower(use.table));
    if (it == tables_by_name_.end()) continue;
    auto r = resolve_table_ref(it->second, *use.selector, model::cell_ref(key.row, key.col));
    if (r) add(it->second.sheet, *r);
  }
}

// Works out once what the cells of a group share. Only when the references are all plain shapes is
// `simple` set and a shared list kept; otherwise `refs` stays null and each cell gathers
// precedents from its own tree.
void EngineState::learn_group(GroupFacts& facts, const Expr& tree) const {
  facts.known = true;
  facts.array_call = ast_has_array_function(tree, kArrayCallScanDepth);
  facts.reads_extent = names_whole_lines(tree);
  std::vector<NameRef> names;
  // Only the missing calls are taken from this result, so the sheet passed and the names gathered
  // do not matter.
  facts.calls_missing = run_time_facts(0, tree, names).calls_missing;
  std::vector<RefShape> shapes;
  facts.simple = collect_ref_shapes(tree, shapes);
  if (!facts.simple) return;
  auto refs = std::make_shared<std::vector<ShapeRef>>();
  refs->reserve(shapes.size());
  for (const RefShape& r : shapes) {
    // The cells of a group may lie on different sheets, so a reference without a sheet name is
    // stored as "own sheet" and settled for each cell by PrecedentList. A name that matches no
    // sheet gets a marker of its own, which keeps it apart from that case.
    std::uint32_t sheet = kOwnSheet;
    if (r.sheet) sheet = sheet_named(*r.sheet).value_or(kMissingSheet);
    const ShapeRef ref{sheet, r.start, r.end};
    // A formula such as A1+A1 lists the rectangle once; add_parsed_formula builds on the shapes
    // being distinct.
    if (std::find(refs->begin(), refs->end(), ref) == refs->end()) refs->push_back(ref);
  }
  facts.refs = std::move(refs);
}

// Safe to call for a cell that already has a node, unlike add_new_formula, which would index the
// new node over the old one and leave the old one's filings behind.
void EngineState::add_formula(CellKey key, std::string_view text) {
  if (find(key) != kNoNode) remove_node(key);
  add_new_formula(key, text);
}

// The cell must have no node. A formula that is refused or cannot be parsed still gets a node,
// without a tree, so that the cell is known to hold a formula.
void EngineState::add_new_formula(CellKey key, std::string_view text) {
  as_built_ = false;
  // The total is tested before this formula is counted, so the formula that crosses the budget is
  // still accepted and the ones after it are refused until enough is released.
  if (tree_bytes_ > kEngineTreeBudget) [[unlikely]] {
    add_refused(key);
    return;
  }
  SharedFormula f = parse_cache_->get_or_share_at(text, key.row, key.col);
  if (!f.tree) {
    add_refused(key, FormulaNode::kUnparsed);
    return;
  }
  // The list may move its elements when it grows, so the reference below is taken only after this.
  if (group_facts_.size() <= f.group) group_facts_.resize(f.group + 1);
  GroupFacts& facts = group_facts_[f.group];
  if (!facts.known) learn_group(facts, *f.tree);
  // The text is charged once for the group, by its first live cell. A thousand cells sharing a
  // simple formula of 20 characters cost 20; if the formula is not simple, each cell at an offset
  // adds another 20 for its own tree.
  if (facts.live == 0) {
    facts.bytes = text.size();
    tree_bytes_ += facts.bytes;
  }
  ++facts.live;
  std::size_t own = 0;
  if (!facts.simple && (f.dr != 0 || f.dc != 0)) {
    // Names, tables and the like are walked on the cell's own tree.
    f.tree = moved_formula(*f.tree, f.dr, f.dc);
    // The moved tree already stands at this cell. Keeping the offset would shift its references a
    // second time.
    f.dr = f.dc = 0;
    own = text.size();
    tree_bytes_ += own;
  }
  const NodeId id = add_parsed_formula(key, std::move(f.tree), f.dr, f.dc, facts, true);
  if (node_group_.size() <= id) node_group_.resize(std::size_t{id} + 1, 0);
  // Stored one higher, so that 0 can mean "no group": group 0 is kept as 1. Nodes added from a
  // ready-made tree have none.
  node_group_[id] = f.group + 1;
  if (own != 0) own_tree_bytes_.emplace(id, own);
}

// Gives back what add_new_formula charged for the node: the group's share when its last live cell
// leaves, and the node's own tree if it had one. The node must no longer need the group's
// reference list, which may go here.
void EngineState::release_tree_bytes(NodeId id) {
  if (id < node_group_.size() && node_group_[id] != 0) {
    GroupFacts& facts = group_facts_[node_group_[id] - 1];
    const std::uint32_t group = node_group_[id] - 1;
    node_group_[id] = 0;
    if (--facts.live == 0) {
      tree_bytes_ -= facts.bytes;
      // The tree itself goes too, so that the budget bounds what is held.
      facts = GroupFacts{};
      // The facts are blank by now, so a later formula that is given this group number has them
      // learnt anew.
      parse_cache_->release_group(group);
    }
  }
  if (own_tree_bytes_.empty()) return;
  if (auto it = own_tree_bytes_.find(id); it != own_tree_bytes_.end()) {
    tree_bytes_ -= it->second;
    own_tree_bytes_.erase(it);
  }
}

// Freed ids are used again, the latest first. Growing nodes_ may move the nodes, so a reference to
// a node has to be taken after this call.
NodeId EngineState::take_slot() {
  if (free_.empty()) {
    nodes_.emplace_back();
    return static_cast<NodeId>(nodes_.size() - 1);
  }
  const NodeId id = free_.back();
  free_.pop_back();
  return id;
}

// The index holds id + 1, so that 0 means "no formula here": node 0 is stored as 1, and `find`
// takes the 1 off again. The cell is counted only if its slot was empty. The new epoch tells that
// any order worked out earlier may no longer hold.
void EngineState::index_node(NodeId id) {
  const CellKey key = nodes_[id].key;
  NodeId& slot = index_.at(key.sheet, key.row, key.col);
  node_count_ += slot == 0;
  slot = id + 1;
  ++shape_epoch_;
}

// Makes a node with neither tree nor precedents; `why` is the flag that tells the reason.
void EngineState::add_refused(CellKey key, std::uint8_t why) {
  const NodeId id = take_slot();
  FormulaNode& n = nodes_[id];
  n.key = key;
  n.rare = why;
  // Every run reports it: no edit reaches a formula without precedents.
  n.is_volatile = true;
  n.live = true;
  index_node(id);
  volatile_.insert(id);
}

// Returns distinct rectangles in the order they are first met. With `group_list` the references
// are known already and are only freed of duplicates, and `facts` is left untouched. Otherwise the
// tree is walked, then each name formula it reaches, then its tables. References to sheets that do
// not exist are left out.
std::vector<PrecedentRange> EngineState::collect_own_precedents(CellKey key, const Expr* parsed,
                                                               const PrecedentList* group_list,
                                                               RunTimeFacts& facts) const {
  std::vector<PrecedentRange> prec;
  struct PairHash {
    std::size_t operator()(const PrecedentRange& p) const noexcept {
      std::uint64_t h = base::mix64((std::uint64_t{p.sheet} << 40) ^ pos_key(p.range.start.row, p.range.start.col));
      return static_cast<std::size_t>(base::mix64(h ^ pos_key(p.range.end.row, p.range.end.col)));
    }
  };
  std::unordered_set<PrecedentRange, PairHash> seen;
  auto add = [&](std::uint32_t sheet, const model::CellRange& r) {
    PrecedentRange p{sheet, plain_range(r.start.row, r.start.col, r.end.row, r.end.col)};
    if (prec.size() < kDistinctByScan) {
      if (std::find(prec.begin(), prec.end(), p) != prec.end()) return;
      prec.push_back(p);
      // From the eighth rectangle on, the set takes over from the scan, so it must first receive
      // the ones found so far. Without this, a repeat of an early one would be listed again.
      if (prec.size() == kDistinctByScan) seen.insert(prec.begin(), prec.end());
      return;
    }
    if (seen.insert(p).second) prec.push_back(p);
  };
  if (group_list) {
    for (const PrecedentRange& p : *group_list) add(p.sheet, p.range);
    return prec;
  }
  auto add_static = [&](const Expr& tree, std::uint32_t own_sheet) {
    std::vector<StaticRef> refs;
    StaticRefSet seen_refs;
    collect_static_refs(tree, refs, seen_refs);
    for (const auto& r : refs) {
      std::uint32_t s = own_sheet;
      if (r.sheet) {
        auto found = sheet_named(*r.sheet);
        if (!found) continue;
        s = *found;
      }
      std::uint32_t last = s;
      if (r.last_sheet) {
        auto found = sheet_named(*r.last_sheet);
        if (!found) continue;
        last = *found;
      }
      // A reference across several sheets becomes one precedent on each: from sheet 1 to sheet 3
      // it adds the rectangle on 1, 2 and 3. Taking the smaller and larger index makes the order
      // in which the sheets are named irrelevant.
      for (std::uint32_t i = std::min(s, last); i <= std::max(s, last); ++i) add(i, r.range);
    }
  };

  add_static(*parsed, key.sheet);

  // The formulas of the names reached from `stack`, followed transitively
  // while `more()` holds; each (sheet, name) pair once.
  auto follow_names = [&](std::vector<NameRef>& stack, auto&& more, auto&& visit) {
    std::unordered_set<SheetName, SheetNameHash> visited;
    while (more() && !stack.empty()) {
      // Taken off the stack before `visit` runs, because `visit` may push further names onto this
      // same stack and move its contents.
      NameRef nr = std::move(stack.back());
      stack.pop_back();
      auto lk = lookup_defined_name(nr.sheet, nr.qualifier, nr.name);
      if (!lk) continue;
      std::uint32_t s = lk->sheet;
      // Stops names that lead back to each other: if A uses B and B uses A, the second A is found
      // here and the walk ends.
      if (!visited.insert(SheetName{s, base::ascii_lower(nr.name)}).second) continue;
      ParsedFormula nt = parse_cache_->get_or_parse(strip_eq(lk->entry->formula));
      if (!nt) continue;
      // The formula of a sheet-local name reads unqualified cells on the sheet the name belongs
      // to; that of a workbook-wide name reads them on the sheet it is used from.
      if (lk->entry->local_sheet) s = *lk->entry->local_sheet;
      visit(s, *nt);
    }
  };

  std::vector<NameRef> names = collect_name_refs(key.sheet, *parsed);
  follow_names(names, [] { return true; }, [&](std::uint32_t s, const Expr& nt) {
    add_static(nt, s);
    collect_table_precedents(nt, key, add);
    for (auto& more : collect_name_refs(s, nt)) names.push_back(std::move(more));
  });

  collect_table_precedents(*parsed, key, add);

  // What only a run settles: the tree itself and every name formula it reaches.
  names.clear();
  facts = run_time_facts(key.sheet, *parsed, names);
  // A second walk with a fresh set of visited names, since run_time_facts gathers its own list.
  // The facts are joined, so a formula becomes volatile if a name it reaches is.
  follow_names(names, [] { return true; }, [&](std::uint32_t s, const Expr& nt) { facts |= run_time_facts(s, nt, names); });
  // A formula that is not evaluated runs for nothing.
  if (facts.spans_sheets) facts.is_volatile = facts.computes_refs = false;
  return prec;
}

// The cell must have no node. `kept_facts` says that `facts` will outlive the node, as the entries
// in group_facts_ do; only then may the node borrow the group's list. Otherwise it owns a list, or
// has none when it reads nothing.
NodeId EngineState::add_parsed_formula(CellKey key, ParsedFormula parsed, std::uint32_t dr, std::uint32_t dc,
                                       const GroupFacts& facts, bool kept_facts) {
  as_built_ = false;
  std::vector<PrecedentRange> prec;
  RunTimeFacts run_facts;
  // A plain member of a group that keeps its facts reads the group's
  // references at its own offset: no list of its own.
  bool derived = false;
  if (facts.simple) {
    // The group's references read where the cell reads its tree: at its
    // offset from the cell the tree was parsed for, or at none when the cell
    // holds that very text.
    const PrecedentList list(facts.refs->data(), facts.refs->data() + facts.refs->size(), key.sheet, dr, dc);
    // The group's shapes are distinct, yet two may meet at this cell's
    // offset: such a cell keeps a list of its own. So does one whose facts
    // the state does not keep.
    derived = kept_facts && facts.refs->size() <= kDistinctByScan;
    // With =A1+$A$2 as the group's formula, the cell one row down holds =A2+$A$2, and both
    // references meet at A2. Filing the node there twice would not match unfile_dep, which
    // withdraws a filing whole. The size limit above keeps this to 28 comparisons at most.
    for (auto a = list.begin(); derived && a != list.end(); ++a)
      for (auto b = std::next(a); derived && b != list.end(); ++b) derived = !(*a == *b);
    if (!derived) prec = collect_own_precedents(key, parsed.get(), &list, run_facts);
  } else {
    prec = collect_own_precedents(key, parsed.get(), nullptr, run_facts);
  }

  const NodeId id = take_slot();
  FormulaNode& n = nodes_[id];
  if (derived) {
    // Borrowed, not owned. The list sits behind a shared pointer, so it stays in place when
    // group_facts_ grows, and it lasts as long as the group has a live cell.
    n.group_refs = facts.refs.get();
  } else if (!prec.empty()) {
    n.own_precedents = std::make_unique<const std::vector<PrecedentRange>>(std::move(prec));
  }
  n.parsed = std::move(parsed);
  n.ref_dr = dr;
  n.ref_dc = dc;
  n.key = key;
  n.is_volatile = run_facts.is_volatile;
  // For a simple formula run_facts may still be blank, which is why extents and missing calls are
  // also taken from the group's facts.
  n.rare = static_cast<std::uint8_t>((run_facts.computes_refs ? FormulaNode::kComputesRefs : 0) |
                                     (run_facts.spans_sheets ? FormulaNode::kSpansSheets : 0) |
                                     (run_facts.reads_extent || facts.reads_extent ? FormulaNode::kReadsExtent : 0) |
                                     (run_facts.calls_missing || facts.calls_missing ? FormulaNode::kCallsMissing : 0));
  n.array_call = facts.array_call;
  n.live = true;
  index_node(id);
  for (const PrecedentRange& p : n.precedents()) file_dep(id, p);
  if (n.is_volatile) volatile_.insert(id);
  if (n.reads_extent()) [[unlikely]]
    extent_readers_.insert(id);
  computing_count_ += n.computes_refs();
  return id;
}

// Gives null when the last run computed no rectangle.
const std::vector<PrecedentRange>* EngineState::computed_reads(NodeId id) const noexcept {
  if (computed_reads_.empty()) return nullptr;
  auto it = computed_reads_.find(id);
  return it == computed_reads_.end() ? nullptr : &it->second;
}

// Replaces the rectangles the last run computed and returns whether the dependencies changed. If a
// node names A1 and last computed B1, its list is [A1, B1]. New reads of A1 and C1 cut the list
// back to [A1], drop the A1 already named, withdraw B1, file C1 and leave [A1, C1].
bool EngineState::note_computed_reads(NodeId id, std::vector<PrecedentRange> reads) {
  FormulaNode& n = nodes_[id];
  if (n.group_refs) return false;  // a group's plain member computes no target
  auto it = computed_reads_.find(id);
  // The node's own list holds the rectangles it names, then those its last
  // run computed: the runs order it by both without a second list.
  std::vector<PrecedentRange> own;
  if (n.own_precedents) own = *n.own_precedents;
  // Works because the computed rectangles are kept as the tail of the list, exactly as many as
  // computed_reads_ holds for this node.
  if (it != computed_reads_.end()) own.resize(own.size() - it->second.size());
  // A rectangle it names is filed already, and a filing is withdrawn whole.
  std::erase_if(reads, [&](const PrecedentRange& p) { return std::find(own.begin(), own.end(), p) != own.end(); });
  // The comparison respects order: the same rectangles in another order count as a change and are
  // filed again.
  if (it == computed_reads_.end() ? reads.empty() : it->second == reads) return false;
  if (it != computed_reads_.end()) {
    for (const PrecedentRange& p : it->second) unfile_dep(id, p);
    computed_reads_.erase(it);
  }
  for (const PrecedentRange& p : reads) file_dep(id, p);
  own.insert(own.end(), reads.begin(), reads.end());
  n.own_precedents = own.empty() ? nullptr : std::make_unique<const std::vector<PrecedentRange>>(std::move(own));
  if (!reads.empty()) computed_reads_.emplace(id, std::move(reads));
  return true;
}

// Finds or creates the sheet's index. A few recently used sheets are remembered by pointer, in the
// slot given by sheet number modulo the number of slots, so deps_ must leave its elements in place
// when it grows.
EngineState::SheetDeps& EngineState::sheet_deps(std::uint32_t sheet) {
  // Registering a sheet's formulas files one after another on the same few
  // sheets.
  LastDeps& last = last_deps_[sheet % last_deps_.size()];
  if (last.deps && last.sheet == sheet) return *last.deps;
  auto it = deps_.find(sheet);
  if (it == deps_.end()) {
    it = deps_.try_emplace(sheet).first;
    // The seed is derived anew for each sheet, so the tables of two sheets do not share
    // collisions.
    it->second.cells = CellBlockMap<SmallIdList, PosHash>(PosHash{base::mix64(seed_ ^ (sheet + 0x632be5abu))});
    it->second.tall_at = decltype(it->second.tall_at)(0, RectHash{base::mix64(seed_ ^ (sheet + 0x2545f491u))});
  }
  last.sheet = sheet;
  last.deps = &it->second;
  return it->second;
}

// Files a node in one of three places: single cells by position, short ranges under each block
// they touch, taller ones in the list of distinct rectangles. The corners must be in order.
// unfile_dep repeats the same tests, so a change to one must be made in both.
void EngineState::file_dep(NodeId id, const PrecedentRange& p) {
  SheetDeps& sd = sheet_deps(p.sheet);
  const auto& r = p.range;
  if (r.start.row == r.end.row && r.start.col == r.end.col) {
    SmallIdList& ids = sd.cells.at(0, r.start.row, r.start.col);
    sd.cell_count += ids.empty();
    ids.push_back(id);
    return;
  }
  DepEntry e{r.start.row, r.start.col, r.end.row, r.end.col, id};
  std::uint32_t b1 = r.start.row >> kBlockShift, b2 = r.end.row >> kBlockShift;
  if (b2 - b1 < kMaxBlocksPerRange) {
    // Rows 60 to 130 lie in blocks 0, 1 and 2, so the entry is copied into three lists, and a
    // lookup for one row needs only the list of its own block.
    for (std::uint32_t b = b1; b <= b2; ++b) sd.blocks[b].push_back(e);
  } else {
    // A column of formulas reads one table: its rectangle is likely the
    // last one filed, and rectangles in `tall` are distinct.
    std::size_t at = sd.last_tall;
    // last_tall is only a hint. unfile_dep shortens the list and moves entries in it, so both the
    // position and the rectangle are checked before it is used.
    if (at >= sd.tall.size() || !sd.tall[at].same_rect(e)) {
      auto [it, fresh] = sd.tall_at.try_emplace({e.r1, e.c1, e.r2, e.c2}, sd.tall.size());
      if (fresh) sd.tall.push_back(TallRange{e.r1, e.c1, e.r2, e.c2, {}});
      at = sd.last_tall = it->second;
    }
    sd.tall[at].nodes.push_back(id);
  }
}

// Undoes file_dep for the same node and rectangle, and does nothing where no such filing is found.
// Emptied lists are dropped, so that the counts visit_dependents uses to choose its way reflect
// what is filed.
void EngineState::unfile_dep(NodeId id, const PrecedentRange& p) {
  auto sit = deps_.find(p.sheet);
  if (sit == deps_.end()) return;
  SheetDeps& sd = sit->second;
  const auto& r = p.range;
  if (r.start.row == r.end.row && r.start.col == r.end.col) {
    SmallIdList* ids = sd.cells.find(0, r.start.row, r.start.col);
    if (!ids || ids->empty()) return;
    ids->erase_value(id);
    if (!ids->empty()) return;
    *ids = SmallIdList();
    --sd.cell_count;
    return;
  }
  // The rectangle is compared as well as the node, because one node may have several ranges in the
  // same block.
  auto same = [&](const DepEntry& e) {
    return e.node == id && e.r1 == r.start.row && e.c1 == r.start.col && e.r2 == r.end.row && e.c2 == r.end.col;
  };
  std::uint32_t b1 = r.start.row >> kBlockShift, b2 = r.end.row >> kBlockShift;
  if (b2 - b1 < kMaxBlocksPerRange) {
    for (std::uint32_t b = b1; b <= b2; ++b) {
      auto it = sd.blocks.find(b);
      if (it == sd.blocks.end()) continue;
      std::erase_if(it->second, same);
      if (it->second.empty()) sd.blocks.erase(it);
    }
  } else {
    auto at = sd.tall_at.find({r.start.row, r.start.col, r.end.row, r.end.col});
    if (at == sd.tall_at.end()) return;
    const std::size_t i = at->second;
    std::erase(sd.tall[i].nodes, id);
    if (!sd.tall[i].nodes.empty()) return;
    sd.tall_at.erase(at);
    // The last rectangle fills the gap, so removal does not shift the rest. With three entries,
    // removing entry 0 moves entry 2 there, and tall_at must then say 0 for it. If the removed
    // entry was the last, nothing moves.
    if (i + 1 != sd.tall.size()) {
      sd.tall[i] = std::move(sd.tall.back());
      const TallRange& moved = sd.tall[i];
      sd.tall_at[{moved.r1, moved.c1, moved.r2, moved.c2}] = i;
    }
    sd.tall.pop_back();
  }
}

// Does nothing for a cell without a node. Otherwise it withdraws the node from the index, the sets
// and the counts before clearing it and offering its id for reuse.
void EngineState::remove_node(CellKey key) {
  NodeId* found = index_.find(key.sheet, key.row, key.col);
  if (!found || *found == 0) return;
  const NodeId id = *found - 1;
  *found = 0;
  as_built_ = false;
  --node_count_;
  ++shape_epoch_;
  FormulaNode& n = nodes_[id];
  // Must come before release_tree_bytes: the list may be the group's own, which goes when the last
  // cell of the group leaves.
  for (const auto& p : n.precedents()) unfile_dep(id, p);
  // No separate unfiling is needed here, because the computed rectangles were part of the list
  // just walked.
  if (!computed_reads_.empty()) computed_reads_.erase(id);
  computing_count_ -= n.computes_refs();
  volatile_.erase(id);
  if (!extent_readers_.empty()) extent_readers_.erase(id);
  release_tree_bytes(id);
  n = FormulaNode{};
  free_.push_back(id);
}

// An anchor does not count as lying in its own area. The areas are picked by row only, so the
// column still has to be tested.
bool EngineState::in_other_area(CellKey key) const noexcept {
  bool found = false;
  for_areas_in_rows(key.sheet, key.row, key.row, [&](const model::CellRange& area, CellKey anchor) {
    found = found || (!(anchor == key) && area.contains(key.row, key.col));
  });
  return found;
}

// Sorted because the set's own order depends on the random seed.
std::vector<CellKey> EngineState::typed_in_spills() const {
  std::vector<CellKey> out(typed_in_spill_.begin(), typed_in_spill_.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Writing to a cell outside other anchors' areas leaves no note: nothing spills there that the
// written value could be mistaken for.
void EngineState::note_written(CellKey key) {
  if (in_other_area(key)) typed_in_spill_.insert(key);
}

// True for a value that came from an anchor: the cell is not empty, has no formula, was not noted
// as typed in, and lies in another cell's area.
bool EngineState::holds_spilled_value(const model::WorkbookModel& model, CellKey key) const {
  const model::Sheet* sheet = model.sheet(key.sheet);
  const model::Cell* c = sheet ? sheet->cells.find(key.row, key.col) : nullptr;
  if (!c || c->value.is_empty() || c->has_formula() || typed_in_spill(key)) return false;
  return in_other_area(key);
}

// Holds one area for each anchor; a newer one replaces the older.
void EngineState::note_blocked(CellKey anchor, const model::CellRange& intended) {
  blocked_.insert_or_assign(anchor, intended.normalized());
}

std::vector<CellKey> EngineState::cycle_filled_cells() const {
  std::vector<CellKey> out(cycle_filled_.begin(), cycle_filled_.end());
  std::sort(out.begin(), out.end());
  return out;
}

bool EngineState::cycle_filled_in(std::span<const PrecedentRange> ranges) const noexcept {
  for (const CellKey& k : cycle_filled_)
    for (const PrecedentRange& p : ranges)
      if (p.sheet == k.sheet && p.range.contains(k.row, k.col)) return true;
  return false;
}

// Does its work once, while the cycles are still unknown. With A1 reading B1, B1 reading A1 and C1
// reading A1, the first part finds A1 and B1 as one component, and the last part adds C1 because
// it reads a cell on the cycle.
void EngineState::note_cycles_as_built() {
  if (!cycles_unknown_) return;
  cycles_unknown_ = false;
  // Strongly connected components over the dependents (Tarjan's, with an
  // explicit stack): one of more than one cell, or a cell reading itself,
  // is a cycle.
  if (node_count_ == 0) return;
  constexpr std::uint32_t kUnseen = UINT32_MAX;
  const std::size_t n = nodes_.size();
  std::vector<std::uint32_t> index(n, kUnseen), low(n, 0);
  std::vector<char> on_stack(n, 0), reads_itself(n, 0);
  std::vector<NodeId> stack, pool, deps, found;
  struct Frame {
    NodeId id;
    std::size_t begin, next;
  };
  std::vector<Frame> frames;
  std::uint32_t counter = 0;
  // Opens a frame for a node and appends its dependents to `pool`, which all open frames share.
  // The top frame's part is the end of the pool, so it needs only a start and runs to the pool's
  // size.
  auto enter = [&](NodeId v) {
    index[v] = low[v] = counter++;
    stack.push_back(v);
    on_stack[v] = 1;
    deps.clear();
    dependents_of(nodes_[v].key, deps);
    const std::size_t begin = pool.size();
    pool.insert(pool.end(), deps.begin(), deps.end());
    frames.push_back(Frame{v, begin, begin});
  };
  for_each_node([&](NodeId root) {
    if (index[root] != kUnseen) return;
    enter(root);
    while (!frames.empty()) {
      Frame& f = frames.back();
      if (f.next < pool.size()) {
        // Both ids are copied out before `enter`, which adds a frame and may move the others,
        // leaving `f` dangling.
        const NodeId w = pool[f.next++];
        const NodeId v = f.id;
        if (w == v) reads_itself[v] = 1;
        if (index[w] == kUnseen) enter(w);
        else if (on_stack[w]) low[v] = std::min(low[v], index[w]);
        continue;
      }
      const NodeId v = f.id;
      // Drops this node's dependents, so that the end of the pool belongs to the parent frame
      // again.
      pool.resize(f.begin);
      frames.pop_back();
      if (!frames.empty()) low[frames.back().id] = std::min(low[frames.back().id], low[v]);
      // A node that can reach one opened earlier is not the root of its component; its cells stay
      // on the stack until the root is done.
      if (low[v] != index[v]) continue;
      // At a root, the component is everything on the stack from the root upwards. If the root
      // itself is on top, it stands alone and is a cycle only if it reads itself.
      const bool cyclic = stack.back() != v || reads_itself[v];
      NodeId w;
      do {
        w = stack.back();
        stack.pop_back();
        on_stack[w] = 0;
        if (cyclic) found.push_back(w);
      } while (w != v);
    }
  });
  // An anchor that may be on a cycle through an area it let go, and what
  // may read that area (below and right of it), are taken to be.
  for (const CellKey& k : cycle_suspects_) {
    if (const NodeId id = find(k); id != kNoNode) found.push_back(id);
    readers_of(k.sheet, model::CellRange{model::cell_ref(k.row, k.col), model::cell_ref(model::kLastRow, model::kLastColumn)},
               found);
  }
  cycle_suspects_.clear();
  // What reads a cycle, however far down, is left on it by a full run too.
  std::vector<char> noted(n, 0);
  // Keeps the first mention of each node: the exchange returns 0 the first time and 1 afterwards.
  // The flags stay set for the loop below, so a node is queued only once and the walk ends even on
  // a cycle.
  std::erase_if(found, [&](NodeId id) { return std::exchange(noted[id], 1) != 0; });
  while (!found.empty()) {
    const NodeId v = found.back();
    found.pop_back();
    note_cycle_filled(nodes_[v].key);
    deps.clear();
    dependents_of(nodes_[v].key, deps);
    for (NodeId d : deps)
      if (!noted[d]) {
        noted[d] = 1;
        found.push_back(d);
      }
  }
}

// Picks anchors of arrays not marked as legacy whose stored area is a single cell and whose stored
// value is an empty text. The list is used up by note_cycles_as_built.
void EngineState::note_cycle_suspects(const model::WorkbookModel& model) {
  cycle_suspects_.clear();
  for (std::uint32_t i = 0; i < model.sheets.size(); ++i)
    for (const auto& [pos, array] : model.sheets[i].array_formulas) {
      if (array.legacy || !array.range.start.same_cell(array.range.end)) continue;
      const model::Cell* c = model.sheets[i].cells.find(pos.row, pos.col);
      if (c && c->has_formula() && c->value.is_text() && c->value.as_text().empty())
        cycle_suspects_.push_back(CellKey{i, pos.row, pos.col});
    }
}

// The part both forms of update_formula share: it records what the write means for spills, blocked
// anchors and cycles, then removes the old node. `retyped` is false when the cell is left without
// a formula.
void EngineState::forget_cell(CellKey key, bool retyped) {
  if (cycle_filled(key)) cycle_cell_written_ = true;
  note_written(key);
  note_evaluated(key);
  forget_blocked(key);
  if (retyped) note_retyped(key);
  remove_node(key);
  // Only an anchor has an entry to drop: a plain cell costs no walk of the areas.
  if (array_areas_.erase(key) != 0) {
    ++shape_epoch_;
    auto sit = array_areas_by_sheet_.find(key.sheet);
    // The list by sheet mirrors array_areas_, so the entry has to leave both. The epoch moves
    // because dependents_of looks up readers through the whole area.
    if (sit != array_areas_by_sheet_.end()) std::erase_if(sit->second, [&](const auto& e) { return e.first == key; });
  }
}

// Without a text the cell simply loses its formula.
void EngineState::update_formula(CellKey key, std::optional<std::string_view> text) {
  forget_cell(key, text.has_value());
  if (text) add_new_formula(key, *text);
}

void EngineState::update_formula(CellKey key, ParsedFormula typed) {
  forget_cell(key, typed != nullptr);
  if (!typed) return;
  if (tree_bytes_ > kEngineTreeBudget) [[unlikely]] {
    add_refused(key);
    return;
  }
  // A group of its own, not kept once the cell lets go of it.
  GroupFacts facts;
  learn_group(facts, *typed);
  // `facts` ends with this call, so the last argument makes the node keep a precedent list of its
  // own and not borrow one that is about to go.
  add_parsed_formula(key, std::move(typed), 0, 0, facts, false);
}

// Brings the given cells back in line with `model`, which must already hold the restored contents.
// A cell listed twice is merely registered again. The caches are rebuilt once after the loop,
// since they need the final set of nodes, and the notes about typed cells are dropped.
void EngineState::restore_cells(const model::WorkbookModel& model, std::span<const CellKey> keys) {
  for (const CellKey& key : keys) {
    const model::Sheet* sheet = model.sheet(key.sheet);
    const model::Cell* cell = sheet ? sheet->cell(key.row, key.col) : nullptr;
    const bool formula = cell && cell->has_formula();
    remove_node(key);
    forget_blocked(key);
    if (formula) {
      add_new_formula(key, cell->formula_text());
      if (cell->value.is_error() && cell->value.as_error() == model::CellErrorKind::Spill)
        note_blocked(key, model::CellRange{model::cell_ref(key.row, key.col),
                                           model::cell_ref(model::kLastRow, model::kLastColumn)});
    }
  }
  typed_in_spill_.clear();
  retyped_.clear();
  reset_caches(model);
  note_extents(model);
  drop_kept_order();
  note_cycle_suspects(model);
  // Which cells lie on a cycle follows from the formulas as restored.
  cycle_filled_.clear();
  cycle_cell_written_ = false;
  // Without formulas there can be no cycle, so nothing is left to find out.
  cycles_unknown_ = node_count_ != 0;
}

// Takes over the workbook's tables and registers again each formula whose own tree mentions a
// table that is new, altered or gone. Their cells are appended to `out`; what the caller had there
// is left alone.
void EngineState::update_tables(const model::WorkbookModel& model, std::vector<CellKey>& out) {
  std::vector<std::string> changed;
  std::unordered_map<std::string, model::Table> next;
  for (const auto& t : model.tables) next.emplace(base::ascii_lower(t.name), t);
  for (const auto& [name, t] : next) {
    auto it = tables_by_name_.find(name);
    if (it == tables_by_name_.end() || !(it->second == t)) changed.push_back(name);
  }
  for (const auto& [name, t] : tables_by_name_)
    if (!next.contains(name)) changed.push_back(name);
  if (changed.empty()) return;
  tables_by_name_ = std::move(next);
  const std::size_t first = out.size();
  for_each_node([&](NodeId id) {
    const FormulaNode& n = nodes_[id];
    if (!n.parsed) return;
    for (const auto& use : collect_table_refs(*n.parsed))
      if (std::find(changed.begin(), changed.end(), base::ascii_lower(use.table)) != changed.end()) {
        out.push_back(n.key);
        return;
      }
  });
  // Done in a second pass because add_formula removes and adds nodes, which must not happen while
  // the nodes are being walked.
  for (std::size_t i = first; i < out.size(); ++i) {
    const model::Sheet* sheet = model.sheet(out[i].sheet);
    const model::Cell* cell = sheet ? sheet->cell(out[i].row, out[i].col) : nullptr;
    if (cell && cell->has_formula()) add_formula(out[i], cell->formula_text());
  }
  reset_caches(model);
  drop_kept_order();
}

void EngineState::forget_typed_in(std::uint32_t sheet, const model::CellRange& area) {
  if (typed_in_spill_.empty()) return;
  const model::CellRange a = area.normalized();
  std::erase_if(typed_in_spill_, [&](const CellKey& k) { return k.sheet == sheet && a.contains(k.row, k.col); });
}

// Appends the formulas that depend on how far the sheets' contents reach, if an extent or the
// number of sheets has changed or the caller says they were read midway. It takes all of them,
// whichever sheet changed.
void EngineState::readers_of_moved_extents(const model::WorkbookModel& model, std::vector<NodeId>& out,
                                           bool read_midway) {
  if (extent_readers_.empty()) return;
  bool moved = read_midway || extents_.size() != model.sheets.size();
  extents_.resize(model.sheets.size());
  for (std::size_t i = 0; i < model.sheets.size(); ++i) {
    const auto now = model.sheets[i].content_extent();
    // The loop does not stop at the first difference, because the extents of the remaining sheets
    // must be brought up to date too.
    moved = moved || now != extents_[i];
    extents_[i] = now;
  }
  if (!moved) return;
  const std::size_t from = out.size();
  out.insert(out.end(), extent_readers_.begin(), extent_readers_.end());
  // In id order: nothing may follow the hash order.
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(from), out.end());
}

void EngineState::note_extents(const model::WorkbookModel& model) {
  extents_.clear();
  // Nothing is measured while no formula needs it. The empty list then differs in size from the
  // workbook's sheets, so a reader added later counts as affected the first time it is asked for.
  if (extent_readers_.empty()) return;
  for (const auto& sheet : model.sheets) extents_.push_back(sheet.content_extent());
}

// Rebuilds the views of the array areas: by anchor, by sheet and by starting row. Single-cell
// areas are left out, and so are areas whose anchor has no node, so the formulas must be
// registered first. The old map is kept until the end, so that the epoch moves only if an area
// really changed.
void EngineState::reset_caches(const model::WorkbookModel& model) {
  auto before = std::move(array_areas_);
  array_areas_ = decltype(array_areas_)(0, before.hash_function());
  for (auto& [s, v] : array_areas_by_sheet_) v.clear();
  area_rows_.assign(model.sheets.size(), 0);
  for (std::uint32_t j = 0; j < model.sheets.size(); ++j) {
    for (const auto& [pos, array] : model.sheets[j].array_formulas) {
      const model::CellRange& area = array.range;
      if (area.start == area.end) continue;
      // Comes before the test for a node, so the greatest height also covers areas whose anchor is
      // not registered.
      note_area_rows(j, area);
      CellKey k{j, pos.row, pos.col};
      if (find(k) == kNoNode) continue;
      array_areas_.insert_or_assign(k, area);
      array_areas_by_sheet_[j].emplace_back(k, area);
    }
  }
  areas_by_row_.clear();
  for (const auto& [sheet, v] : array_areas_by_sheet_) {
    if (v.empty()) continue;
    AreasByRow& ix = areas_by_row_[sheet];
    ix.areas.reserve(v.size());
    for (const auto& [k, area] : v) {
      const model::CellRange a = area.normalized();
      ix.areas.emplace_back(a, k);
      // The height is the last row minus the first: rows 3 to 10 give 7. An area that covers row
      // 50 therefore cannot start above row 50 - max_height, which bounds a search in the sorted
      // list.
      ix.max_height = std::max(ix.max_height, a.end.row - a.start.row);
    }
    // Areas that start on the same row are ordered by anchor, so that the order does not depend on
    // a hash table.
    std::sort(ix.areas.begin(), ix.areas.end(), [](const auto& x, const auto& y) {
      return std::tie(x.first.start.row, x.second) < std::tie(y.first.start.row, y.second);
    });
  }
  if (array_areas_ != before) ++shape_epoch_;
  areas_moved_ = false;
}

// Only raises the sheet's value; reset_caches is what sets it back to 0.
void EngineState::note_area_rows(std::uint32_t sheet, const model::CellRange& range) {
  const model::CellRange r = range.normalized();
  if (sheet >= area_rows_.size()) area_rows_.resize(std::size_t{sheet} + 1, 0);
  area_rows_[sheet] = std::max(area_rows_[sheet], r.end.row - r.start.row);
}

NodeId EngineState::find(CellKey key) const noexcept {
  const NodeId* id = index_.find(key.sheet, key.row, key.col);
  return id && *id != 0 ? *id - 1 : kNoNode;
}

const FormulaNode* EngineState::node(CellKey key) const noexcept {
  NodeId id = find(key);
  return id == kNoNode ? nullptr : &nodes_[id];
}

bool EngineState::is_volatile(CellKey key) const noexcept {
  const FormulaNode* n = node(key);
  return n && n->is_volatile;
}

// The lists are emptied but not removed by reset_caches, so an empty one is reported as null, like
// a sheet without any.
const std::vector<std::pair<CellKey, model::CellRange>>* EngineState::array_areas_on(std::uint32_t sheet) const noexcept {
  auto it = array_areas_by_sheet_.find(sheet);
  if (it == array_areas_by_sheet_.end() || it->second.empty()) return nullptr;
  return &it->second;
}

namespace {

// Calls f(r1, c1, r2, c2, node) for every dependents-index entry of the
// sheet that contains `key` or (for an anchor) meets its area; an entry may
// be reported more than once.
template <class SheetDepsT, class F>
void visit_dependents(const SheetDepsT& sd, CellKey key, const model::CellRange* area, NodeId self, F&& f) {
  // Entries containing the cell.
  if (const auto* ids = sd.cells.find(0, key.row, key.col))
    for (NodeId d : *ids) f(key.row, key.col, key.row, key.col, d);
  // The block only narrows the search to 64 rows, so the exact rows and columns are still
  // compared.
  if (auto it = sd.blocks.find(key.row >> kBlockShift); it != sd.blocks.end())
    for (const auto& e : it->second)
      if (key.row >= e.r1 && key.row <= e.r2 && key.col >= e.c1 && key.col <= e.c2) f(e.r1, e.c1, e.r2, e.c2, e.node);
  for (const auto& t : sd.tall)
    if (key.row >= t.r1 && key.row <= t.r2 && key.col >= t.c1 && key.col <= t.c2)
      for (NodeId d : t.nodes) f(t.r1, t.c1, t.r2, t.c2, d);
  if (!area) return;
  // Entries of other formulas that meet the anchor's area.
  const auto& a = *area;
  std::uint64_t area_cells = a.row_count() * a.col_count();
  // Takes the shorter way. An area of 10 by 3 needs 30 lookups, fewer than walking 1000 filed
  // cells; an area reaching down to the last row would need far more, so there the filed cells are
  // walked and tested.
  if (area_cells <= sd.cell_count) {
    for (std::uint32_t r = a.start.row;; ++r) {
      for (std::uint32_t c = a.start.col;; ++c) {
        if (const auto* ids = sd.cells.find(0, r, c))
          for (NodeId d : *ids)
            if (d != self) f(r, c, r, c, d);
        if (c == a.end.col) break;
      }
      if (r == a.end.row) break;
    }
  } else {
    sd.cells.for_each([&](std::uint32_t, std::uint32_t r, std::uint32_t c, const SmallIdList& ids) {
      if (!a.contains(r, c)) return;
      for (NodeId d : ids)
        if (d != self) f(r, c, r, c, d);
    });
  }
  std::uint32_t b1 = a.start.row >> kBlockShift, b2 = a.end.row >> kBlockShift;
  auto scan_block = [&](const auto& v) {
    for (const auto& e : v)
      if (e.node != self && intersects(e.r1, e.c1, e.r2, e.c2, a)) f(e.r1, e.c1, e.r2, e.c2, e.node);
  };
  // The same choice for blocks: look up each block of the area, or walk the blocks in use if they
  // are fewer. A range filed under several of these blocks is reported once for each.
  if (std::uint64_t{b2} - b1 + 1 <= sd.blocks.size()) {
    for (std::uint32_t b = b1;; ++b) {
      if (auto it = sd.blocks.find(b); it != sd.blocks.end()) scan_block(it->second);
      if (b == b2) break;
    }
  } else {
    for (const auto& [b, v] : sd.blocks)
      if (b >= b1 && b <= b2) scan_block(v);
  }
  for (const auto& t : sd.tall)
    if (intersects(t.r1, t.c1, t.r2, t.c2, a))
      for (NodeId d : t.nodes)
        if (d != self) f(t.r1, t.c1, t.r2, t.c2, d);
}

}  // namespace

// Appends to `out` the formulas that read the cell or, for an anchor with an area, a cell of that
// area. `out` is not cleared, and a node may appear more than once, so callers have to cope with
// repeats.
void EngineState::dependents_of(CellKey key, std::vector<NodeId>& out) const {
  const model::CellRange* area = nullptr;
  if (auto ait = array_areas_.find(key); ait != array_areas_.end()) area = &ait->second;
  auto sit = deps_.find(key.sheet);
  if (sit == deps_.end()) return;
  // An anchor that reads its own area is its own dependent: it is on a cycle.
  visit_dependents(sit->second, key, area, kNoNode - 1,
                   [&](std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, NodeId d) { out.push_back(d); });
}

// Like dependents_of, but for a rectangle on a sheet rather than a formula's cell. Readers of its
// first cell come up twice, once for the cell and once for the area.
void EngineState::readers_of(std::uint32_t sheet, const model::CellRange& area, std::vector<NodeId>& out) const {
  auto sit = deps_.find(sheet);
  if (sit == deps_.end()) return;
  // The loops over an area stop only on meeting its end row and column exactly, so the corners
  // must be in order.
  const model::CellRange a = area.normalized();
  visit_dependents(sit->second, CellKey{sheet, a.start.row, a.start.col}, &a, kNoNode - 1,
                   [&](std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, NodeId d) { out.push_back(d); });
}

// Lists who depends on the cell and through which rectangle, sorted and without repeats. An
// anchor's reads of the rest of its own area are left out, but a read that covers the anchor's own
// cell is listed.
std::vector<RangeDep> EngineState::node_state(CellKey key) const {
  std::vector<RangeDep> out;
  auto sit = deps_.find(key.sheet);
  if (sit == deps_.end()) return out;
  const model::CellRange* area = nullptr;
  if (auto ait = array_areas_.find(key); ait != array_areas_.end()) area = &ait->second;
  NodeId self = find(key);
  visit_dependents(sit->second, key, area, self == kNoNode ? kNoNode - 1 : self,
                   [&](std::uint32_t r1, std::uint32_t c1, std::uint32_t r2, std::uint32_t c2, NodeId d) {
                     out.push_back(RangeDep{plain_range(r1, c1, r2, c2), nodes_[d].key});
                   });
  // Compares the dependent first and then all four coordinates, so that equal entries end up side
  // by side, which std::unique needs in order to drop them.
  auto less = [](const RangeDep& x, const RangeDep& y) {
    auto kx = std::tuple(x.dependent, x.range.start.row, x.range.start.col, x.range.end.row, x.range.end.col);
    auto ky = std::tuple(y.dependent, y.range.start.row, y.range.start.col, y.range.end.row, y.range.end.col);
    return kx < ky;
  };
  std::sort(out.begin(), out.end(), less);
  out.erase(std::unique(out.begin(), out.end(),
                        [](const RangeDep& x, const RangeDep& y) { return x.dependent == y.dependent && x.range == y.range; }),
            out.end());
  return out;
}

}  // namespace vantreo::calc
