#include "calc/engine/recalc.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/random.hpp"
#include "calc/array/registry.hpp"
#include "calc/engine/read_watch.hpp"
#include "calc/eval/calls.hpp"
#include "calc/eval/eval.hpp"
#include "calc/eval/eval_array.hpp"
#include "calc/functions/exact_index.hpp"

namespace vantreo::calc {
namespace {

using model::CellRange;
using model::CellValue;
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

const model::ArrayRange* recorded_array(const model::WorkbookModel& model, CellKey key) {
  const model::Sheet* sheet = model.sheet(key.sheet);
  if (!sheet || sheet->array_formulas.empty()) return nullptr;
  return sheet->array_formulas.get(model::CellPos{key.row, key.col});
}

std::optional<CellRange> recorded_range(const model::WorkbookModel& model, CellKey key) {
  if (const model::ArrayRange* r = recorded_array(model, key)) return r->range;
  return std::nullopt;
}

bool cell_holds_value(const model::WorkbookModel& model, CellKey key) {
  const model::Sheet* sheet = model.sheet(key.sheet);
  if (!sheet) return false;
  const model::Cell* c = sheet->cells.find(key.row, key.col);
  return c && !c->value.is_empty();
}

bool same_area(const CellRange& a, const CellRange& b) noexcept {
  return a.start.same_cell(b.start) && a.end.same_cell(b.end);
}

// A formula typed over an anchor replaces its array: a legacy range becomes
// the old area of what the new formula gives. One typed with a function that
// exists only in array form is an array anchor from the start, its area the
// anchor alone until it spills, so that every later run (a recalculation,
// a reopen of the save) evaluates it in array context whatever it gives now:
// a value, a cycle or a cut. An area it held before is let go first (the
// cells it spilled cleared into `cleared`): it is as typed anew, not a
// formula that reads what an earlier one spilled. Returns whether one was.
bool claim_typed_arrays(model::WorkbookModel& model, const EngineState& state, std::span<const CellKey> keys,
                        std::vector<CellKey>& cleared) {
  std::vector<CellKey> written;
  bool let_go = false;
  for (const CellKey& k : keys) {
    if (k.sheet >= model.sheets.size() || !state.retyped(k)) continue;
    model::ArrayFormulaMap& arrays = model.sheets[k.sheet].array_formulas;
    const model::CellPos pos{k.row, k.col};
    const FormulaNode* node = state.node(k);
    if (const model::ArrayRange* r = arrays.get(pos)) {
      if (node && node->array_call && !r->range.start.same_cell(r->range.end)) {
        if (written.empty()) {
          written.assign(keys.begin(), keys.end());
          std::sort(written.begin(), written.end());
        }
        let_go = release_area(model, state, k, written, cleared) || let_go;
      } else if (r->legacy) {
        arrays.insert_or_assign(pos, model::ArrayRange{r->range, false});
      }
    } else if (node && node->array_call) {
      arrays.insert_or_assign(pos, CellRange::single(model::cell_ref(k.row, k.col)));
    }
  }
  return let_go;
}

CellOutcome num_spill_at_anchor(CellKey key, bool limited) {
  CellOutcome out;
  out.kind = OutcomeKind::Spill;
  out.plan = build_spill(key.row, key.col, std::nullopt, ArrayValue::error(model::CellErrorKind::Num));
  out.limited = limited;
  return out;
}

struct RunState {
  model::WorkbookModel& model;
  EngineState& state;
  std::optional<double> now;
  EvalBudget run;
  CalculationReport report;
  // Restarted for each formula instead of made anew.
  EvalShared parts;
  // Set when the state holds formulas whose targets their run computes.
  ReadWatch watch{false};
  // Recorded ranges given up or cut down in the wave: an anchor obstructed
  // by one may spill now, though no cell there changed.
  std::vector<std::pair<std::uint32_t, CellRange>> released{};
  // Formulas evaluated in order whose computed targets held a cell left on
  // a cycle (note_reads_in_order).
  std::vector<NodeId> behind_cycles{};
  // The range each anchor the run spilled held before its first spill of
  // the run (none: no range).
  std::map<CellKey, std::optional<CellRange>> start_ranges{};
  // Ranges a leftover anchor took back: what reads them is behind its cycle.
  std::vector<std::pair<std::uint32_t, CellRange>> retaken{};
  // Cells filled as leftovers and not settled by a later wave of the run:
  // only those are reported on a cycle.
  std::set<CellKey> left{};
  // A spill of the wave changed cells, and a formula reading whole columns
  // or rows ran after it: it may have read the sheet's extent midway.
  bool spilled_in_wave = false;
  bool extent_read_midway = false;
  // Anchors whose recorded ranges a spill before them in reading order took
  // cells of (WorkbookModel::spills_in_reading_order): they run again.
  std::vector<NodeId> overtaken{};
  // Anchors that let go of an area their cycle ran through, once a run
  // (WorkbookModel::spills_in_reading_order).
  std::set<CellKey> let_go{};
  // Formulas the last wave left unevaluated (kMaxWaves), sorted.
  std::vector<CellKey> cut{};
  void settled(CellKey key) {
    if (!left.empty()) left.erase(key);
  }
  void evaluated(const FormulaNode& node) {
    if (spilled_in_wave && node.reads_extent()) [[unlikely]]
      extent_read_midway = true;
  }
};

// Notes the part of an anchor's range it gave up (`before` against what the
// sheet records now).
void note_released(RunState& rs, CellKey key, const std::optional<CellRange>& before) {
  if (!before || before->start.same_cell(before->end)) return;
  const std::optional<CellRange> now = recorded_range(rs.model, key);
  const CellRange b = before->normalized();
  if (now && now->normalized().contains(b.start.row, b.start.col) && now->normalized().contains(b.end.row, b.end.col))
    return;
  rs.released.emplace_back(key.sheet, b);
}

// What the node read, when its targets are computed.
inline void note_reads(RunState& rs, NodeId id, const FormulaNode& node) {
  if (node.computes_refs()) [[unlikely]]
    rs.watch.read(rs.state, id, rs.parts.computed_refs);
}

// Whether a formula's computed targets, as it just read them, hold a cell
// left on a cycle by an earlier run.
[[gnu::cold]] bool reads_cycle_cell(const EngineState& state, NodeId id) {
  const std::vector<PrecedentRange>* reads = state.computed_reads(id);
  return reads && state.cycle_filled_in(*reads);
}

// The same for a formula evaluated in order: one whose targets turn out to
// hold a cell left on a cycle runs again behind that cycle, as a full run,
// which finds the cycle on its way, has it.
inline void note_reads_in_order(RunState& rs, NodeId id, const FormulaNode& node) {
  if (!node.computes_refs()) [[likely]]
    return;
  note_reads(rs, id, node);
  if (rs.state.any_cycle_filled() && reads_cycle_cell(rs.state, id)) rs.behind_cycles.push_back(id);
}

CellOutcome evaluate_node(model::WorkbookAccess access, const model::WorkbookModel& model, const FormulaNode* node,
                          std::optional<double> now_serial, EvalBudget& run, EngineState& state, EvalShared& parts);

// What a formula that neither spills nor fills a recorded range gives.
struct PlainOutcome {
  CellValue value;
  bool keep = false;  // the cell keeps the value it holds
  bool limited = false;
};

// Whether the node is evaluated as a plain formula: it is evaluated at all,
// and its sheet records no array range for it (a formula typed with a
// function that exists only in array form has one from the start).
bool is_plain(const model::WorkbookModel& model, const FormulaNode& node) {
  return !node.spans_sheets() && !node.refused() && !node.unparsed() && !recorded_array(model, node.key);
}

PlainOutcome evaluate_plain(model::WorkbookAccess access, const model::WorkbookModel& model, const FormulaNode& node,
                            std::optional<double> now_serial, EvalBudget& run, EngineState& state, EvalShared& parts);

// A cell the run writes leaves every index over it stale; a spill may
// write anywhere in its area, old or new.
void forget_indexes(RunState& rs, CellKey key, bool spill) {
  ExactIndexCache* cache = rs.run.exact_lookups.get();
  if (!cache) return;
  if (spill) cache->clear();
  else cache->forget_cell(key.sheet, key.row, key.col);
}

// A plain value outcome of apply_outcome, without a CellOutcome around it.
bool apply_value(RunState& rs, CellKey key, CellValue&& value, std::uint8_t* value_changed) {
  rs.state.note_evaluated(key);
  rs.settled(key);
  forget_indexes(rs, key, false);
  if (!store_cell_value(rs.model.sheets, key, std::move(value))) {
    rs.watch.held(key);
    return false;
  }
  rs.watch.event(key);
  if (value_changed) *value_changed = 1;
  else rs.report.changed.push_back(to_address(key));
  return true;
}

// Whether the outcome may have changed what other cells read: a spill
// always counts as a change. A changed plain value sets `*value_changed`
// when given instead of being listed: the caller lists those in key order.
bool apply_outcome(RunState& rs, CellKey key, CellOutcome&& out, std::vector<CellKey>& spill_changed,
                   std::uint8_t* value_changed = nullptr) {
  if (out.kind == OutcomeKind::Value) return apply_value(rs, key, std::move(out.value), value_changed);
  rs.state.note_evaluated(key);
  rs.settled(key);
  if (out.kind == OutcomeKind::Keep) {
    rs.watch.held(key);
  } else {
    rs.watch.event(key);
    forget_indexes(rs, key, out.kind == OutcomeKind::Spill);
  }
  switch (out.kind) {
    case OutcomeKind::Keep:
    case OutcomeKind::Value:
      return false;
    case OutcomeKind::BudgetError: {
      const std::size_t before = rs.report.changed.size();
      store_budget_error(rs.model.sheets, key, rs.report.changed);
      return rs.report.changed.size() != before;
    }
    case OutcomeKind::Spill: {
      const std::size_t before = spill_changed.size();
      const std::optional<CellRange> range = recorded_range(rs.model, key);
      rs.start_ranges.try_emplace(key, range);
      const CellRange intended = out.plan.area;
      write_spill(rs.model, key, std::move(out.plan), rs.run, out.limited, rs.report.changed, rs.report.limited,
                  spill_changed, &rs.state);
      note_released(rs, key, range);
      if (recorded_range(rs.model, key) != range) rs.state.note_areas_moved();
      if (spill_changed.size() != before) rs.spilled_in_wave = true;
      if (rs.model.spills_in_reading_order)
        if (const std::optional<CellRange> now = recorded_range(rs.model, key); now && same_area(*now, intended))
          for (const CellKey& k : yielding_anchors(rs.model, key, intended))
            if (const NodeId id = rs.state.find(k); id != kNoNode) rs.overtaken.push_back(id);
      for (std::size_t i = before; i < spill_changed.size(); ++i) rs.watch.event(spill_changed[i]);
      return true;
    }
  }
  return true;
}

// The read interface over the model that notes reads of unresolved cycle
// candidates.
// The areas of unresolved anchors count as unresolved too: what an anchor on
// a cycle last spilled is no settled value.
struct TrackingView {
  const model::WorkbookModel* inner;
  const std::unordered_set<CellKey, CellKeyHash>* unresolved;
  const std::vector<std::pair<CellKey, CellRange>>* areas;  // anchor, normalized area
  mutable bool touched = false;
  void read(std::uint32_t s, std::uint32_t r, std::uint32_t c) const {
    if (touched) return;
    if (unresolved->contains(CellKey{s, r, c})) {
      touched = true;
      return;
    }
    for (const auto& [anchor, area] : *areas)
      if (anchor.sheet == s && area.contains(r, c) && unresolved->contains(anchor)) {
        touched = true;
        return;
      }
  }
};

const TrackingView& tv(const void* ctx) noexcept { return *static_cast<const TrackingView*>(ctx); }
const model::WorkbookAccessOps& inner_ops() noexcept { return model::model_access_ops(); }

CellValue tv_cell_value(const void* ctx, std::uint32_t s, std::uint32_t r, std::uint32_t c) {
  const auto& v = tv(ctx);
  v.read(s, r, c);
  return inner_ops().cell_value(v.inner, s, r, c);
}
const CellValue* tv_cell_value_ref(const void* ctx, std::uint32_t s, std::uint32_t r, std::uint32_t c) {
  const auto& v = tv(ctx);
  v.read(s, r, c);
  return inner_ops().cell_value_ref(v.inner, s, r, c);
}
const model::SharedText* tv_cell_formula(const void* ctx, std::uint32_t s, std::uint32_t r, std::uint32_t c) {
  return inner_ops().cell_formula(tv(ctx).inner, s, r, c);
}
std::optional<std::uint32_t> tv_sheet_index(const void* ctx, std::string_view name) {
  return inner_ops().sheet_index(tv(ctx).inner, name);
}
const model::DefinedName* tv_defined_name(const void* ctx, std::uint32_t s, std::string_view name) {
  return inner_ops().defined_name(tv(ctx).inner, s, name);
}
const model::Table* tv_table(const void* ctx, std::string_view name) { return inner_ops().table(tv(ctx).inner, name); }
std::uint32_t tv_used_rows(const void* ctx, std::uint32_t s) { return inner_ops().used_rows(tv(ctx).inner, s); }
std::uint32_t tv_used_columns(const void* ctx, std::uint32_t s) { return inner_ops().used_columns(tv(ctx).inner, s); }
std::optional<CellRange> tv_array_formula_range(const void* ctx, std::uint32_t s, std::uint32_t r, std::uint32_t c) {
  return inner_ops().array_formula_range(tv(ctx).inner, s, r, c);
}
bool tv_row_hidden(const void* ctx, std::uint32_t s, std::uint32_t r) { return inner_ops().row_hidden(tv(ctx).inner, s, r); }
std::uint32_t tv_first_filtered_row(const void* ctx, std::uint32_t s, std::uint32_t from, std::uint32_t end) {
  return inner_ops().first_filtered_row(tv(ctx).inner, s, from, end);
}

constexpr model::WorkbookAccessOps kTrackingOps{
    &tv_cell_value, &tv_cell_value_ref, &tv_cell_formula,   &tv_sheet_index,         &tv_defined_name,
    &tv_table,      &tv_used_rows,      &tv_used_columns,   &tv_array_formula_range, &tv_row_hidden,
    &tv_first_filtered_row,
};

// The read interface for an anchor's evaluation: the sheet's used extent,
// to which whole rows and columns are cut, leaves out the anchor's own
// recorded area (the anchor aside), so that a result never grows by what it
// spilled before.
struct OwnAreaView {
  model::WorkbookAccess inner;
  const model::WorkbookModel* model;
  CellKey anchor;
  CellRange area;  // normalized
};

const OwnAreaView& ov(const void* ctx) noexcept { return *static_cast<const OwnAreaView*>(ctx); }

// One past the last row (`rows`) or column holding a cell of the sheet
// outside the anchor's area, the anchor counting as used.
std::uint32_t used_beside_area(const OwnAreaView& v, std::uint32_t sheet, bool rows) {
  const std::uint32_t used = rows ? v.inner.used_rows(sheet) : v.inner.used_columns(sheet);
  const model::Sheet* sh = v.model->sheet(sheet);
  const std::uint32_t own = rows ? v.anchor.row : v.anchor.col;
  const std::uint32_t last_own = rows ? v.area.end.row : v.area.end.col;
  if (!sh || sheet != v.anchor.sheet || used == 0 || used - 1 <= own || used - 1 > last_own) return used;
  std::uint32_t last = own;
  for (const auto& h : sh->hyperlinks) last = std::max(last, rows ? h.range.end.row : h.range.end.col);
  // The last lines may hold the area alone: each costs the cells it holds.
  for (std::uint32_t line = used - 1; line > last; --line) {
    const CellRange whole = rows ? CellRange{model::cell_ref(line, 0), model::cell_ref(line, model::kLastColumn)}
                                 : CellRange{model::cell_ref(0, line), model::cell_ref(model::kLastRow, line)};
    bool outside = false;
    sh->cells.for_each_in(whole, [&](const model::CellEntry& e) {
      if (!v.area.contains(e.row(), e.col()) && (e.cell.has_formula() || !e.cell.value.is_empty())) outside = true;
    });
    if (outside) return line + 1;
  }
  return last + 1;
}

CellValue ov_cell_value(const void* c, std::uint32_t s, std::uint32_t r, std::uint32_t col) {
  return ov(c).inner.cell_value(s, r, col);
}
const CellValue* ov_cell_value_ref(const void* c, std::uint32_t s, std::uint32_t r, std::uint32_t col) {
  return ov(c).inner.cell_value_ref(s, r, col);
}
const model::SharedText* ov_cell_formula(const void* c, std::uint32_t s, std::uint32_t r, std::uint32_t col) {
  return ov(c).inner.cell_formula(s, r, col);
}
std::optional<std::uint32_t> ov_sheet_index(const void* c, std::string_view name) { return ov(c).inner.sheet_index(name); }
const model::DefinedName* ov_defined_name(const void* c, std::uint32_t s, std::string_view name) {
  return ov(c).inner.defined_name(s, name);
}
const model::Table* ov_table(const void* c, std::string_view name) { return ov(c).inner.table(name); }
std::uint32_t ov_used_rows(const void* c, std::uint32_t s) { return used_beside_area(ov(c), s, true); }
std::uint32_t ov_used_columns(const void* c, std::uint32_t s) { return used_beside_area(ov(c), s, false); }
std::optional<CellRange> ov_array_formula_range(const void* c, std::uint32_t s, std::uint32_t r, std::uint32_t col) {
  return ov(c).inner.array_formula_range(s, r, col);
}
bool ov_row_hidden(const void* c, std::uint32_t s, std::uint32_t r) { return ov(c).inner.row_hidden(s, r); }
std::uint32_t ov_first_filtered_row(const void* c, std::uint32_t s, std::uint32_t from, std::uint32_t end) {
  return ov(c).inner.first_filtered_row(s, from, end);
}

constexpr model::WorkbookAccessOps kOwnAreaOps{
    &ov_cell_value, &ov_cell_value_ref, &ov_cell_formula,   &ov_sheet_index,         &ov_defined_name,
    &ov_table,      &ov_used_rows,      &ov_used_columns,   &ov_array_formula_range, &ov_row_hidden,
    &ov_first_filtered_row,
};

// Walks the stored cells of `area` (normalized) other than the anchor:
// returns whether one holds a formula or a value typed there, stopping at the
// first when `stale` is null, and otherwise appends the rest, those outside
// `kept`, to `stale`.
bool scan_area(const RunState& rs, CellKey key, const CellRange& area, std::vector<CellKey>* stale,
               const CellRange* kept = nullptr) {
  bool typed = false;
  model::CellRangeIter it = rs.model.sheets[key.sheet].iter_range(area);
  while (const model::CellEntry* e = it.next()) {
    const CellKey c{key.sheet, e->row(), e->col()};
    if (c == key) continue;
    if (holds_formula(e->cell) || rs.state.typed_in_spill(c)) {
      if (!stale) return true;
      typed = true;
    } else if (stale && !(kept && kept->contains(c.row, c.col))) {
      stale->push_back(c);
    }
  }
  return typed;
}

// The cells of `area` outside `kept` that the anchor spilled: cleared, so
// that a range it goes back to leaves nothing of a result it gave up.
void clear_beyond(RunState& rs, CellKey key, const CellRange& area, const CellRange& kept,
                  std::vector<CellKey>& spill_changed) {
  model::Sheet& sheet = rs.model.sheets[key.sheet];
  const CellRange a = area.normalized(), k = kept.normalized();
  std::vector<CellKey> stale;
  scan_area(rs, key, a, &stale, &k);
  if (!stale.empty()) {
    const OtherAreas others(sheet, key, a, &rs.state);
    std::erase_if(stale, [&](const CellKey& c) { return others.hold(c.row, c.col); });
  }
  if (stale.empty()) return;
  forget_indexes(rs, key, true);
  const std::size_t before = spill_changed.size();
  for (const CellKey& c : stale) store_spill_cell(rs.model.sheets, c, CellValue(), rs.report.changed, spill_changed);
  if (spill_changed.size() != before) rs.spilled_in_wave = true;
  for (std::size_t i = before; i < spill_changed.size(); ++i) rs.watch.event(spill_changed[i]);
  rs.released.emplace_back(key.sheet, a);
}

// Whether the formula reads a cell of the area (its own spill area: the
// spill is then what puts it on its cycle).
bool reads_own_area(const EngineState& state, CellKey key, const CellRange& area) {
  const FormulaNode* node = state.node(key);
  if (!node) return false;
  const CellRange a = area.normalized();
  for (const PrecedentRange& p : node->precedents())
    if (p.sheet == key.sheet && meets(p.range, a)) return true;
  return false;
}

// Whether a cell of the area other than the anchor holds a formula or a
// value typed there: the anchor then keeps no more than itself.
bool typed_inside(const RunState& rs, CellKey key, const CellRange& area) {
  return scan_area(rs, key, area.normalized(), nullptr);
}

// A leftover anchor shows no stale part of an earlier result: the rest of
// its recorded area is cleared (formulas and typed values stay). A formula
// typed over it is no array any more; a spill with something typed inside
// keeps itself alone as its area (as when obstructed), so that no range
// covers what was typed, and so does one told to (`alone`: where reading
// order decides, no replica's history of ranges may); any other keeps its
// range (a legacy array's is its own whatever it holds), and so its place
// on the cycle. Returns whether a range remains.
bool clear_cyclic_anchor(RunState& rs, CellKey key, const CellRange& recorded, std::vector<CellKey>& spill_changed,
                         bool alone = false) {
  model::Sheet& sheet = rs.model.sheets[key.sheet];
  const CellRange area = recorded.normalized();
  std::vector<CellKey> stale;
  const bool typed_inside = scan_area(rs, key, area, &stale);
  if (!stale.empty()) {
    const OtherAreas others(sheet, key, area, &rs.state);
    std::erase_if(stale, [&](const CellKey& k) { return others.hold(k.row, k.col); });
  }
  if (!stale.empty()) forget_indexes(rs, key, true);
  const std::size_t before = spill_changed.size();
  for (const CellKey& k : stale) store_spill_cell(rs.model.sheets, k, CellValue(), rs.report.changed, spill_changed);
  if (spill_changed.size() != before) rs.spilled_in_wave = true;
  for (std::size_t i = before; i < spill_changed.size(); ++i) rs.watch.event(spill_changed[i]);
  rs.state.forget_typed_in(key.sheet, area);
  rs.state.forget_blocked(key);
  const FormulaNode* node = rs.state.node(key);
  const model::CellPos pos{key.row, key.col};
  if (rs.state.retyped(key) && !(node && node->array_call)) {
    sheet.array_formulas.erase(pos);
    rs.released.emplace_back(key.sheet, area);
    return false;
  }
  const model::ArrayRange* array = sheet.array_formulas.get(pos);
  if ((typed_inside || alone) && !(array && array->legacy) && !area.start.same_cell(area.end)) {
    sheet.array_formulas.insert_or_assign(pos, CellRange{model::cell_ref(key.row, key.col), model::cell_ref(key.row, key.col)});
    rs.released.emplace_back(key.sheet, area);
    // What it read there is no longer its own: off that cycle, it runs
    // again as a run from its range now would.
    if (const NodeId id = rs.state.find(key); id != kNoNode && reads_own_area(rs.state, key, area))
      rs.behind_cycles.push_back(id);
  }
  return true;
}

// Whether the cycle an anchor is left on runs through its own area: a cell
// it reaches through what it reads among the cells left on cycles (`left`,
// sorted; a cell read in another's area reaches that anchor) reads the area.
// Past a few hundred such cells it is taken to.
bool cycle_through_area(const EngineState& state, CellKey anchor, const CellRange& area, std::span<const CellKey> left,
                        std::span<const std::pair<CellKey, CellRange>> areas) {
  if (left.size() > 512) return true;
  std::vector<CellKey> stack{anchor};
  std::set<CellKey> seen{anchor};
  const CellRange own = area.normalized();
  auto reach = [&](CellKey k) {
    if (std::binary_search(left.begin(), left.end(), k) && seen.insert(k).second) stack.push_back(k);
  };
  while (!stack.empty()) {
    const FormulaNode* node = state.node(stack.back());
    stack.pop_back();
    if (!node) continue;
    for (const PrecedentRange& p : node->precedents()) {
      if (p.sheet == anchor.sheet && meets(p.range, own)) return true;
      const CellRange r = p.range.normalized();
      for (const CellKey& k : left)
        if (k.sheet == p.sheet && r.contains(k.row, k.col)) reach(k);
      for (const auto& [k, a] : areas)
        if (k.sheet == p.sheet && meets(p.range, a)) reach(k);
    }
  }
  return false;
}

// Settles the cells the ordering could not place: accept those whose
// evaluation reads no unresolved candidate, fill the rest.
void resolve_cycles(RunState& rs, const std::vector<CellKey>& candidates, std::vector<CellKey>& spill_changed) {
  if (candidates.empty()) return;
  std::unordered_set<CellKey, CellKeyHash> unresolved(candidates.size() * 2, CellKeyHash{base::random_u64()});
  unresolved.insert(candidates.begin(), candidates.end());
  std::vector<std::pair<CellKey, CellRange>> areas;
  if (candidates.size() <= kMaxCycleCandidates)
    for (const CellKey& key : candidates)
      if (const std::optional<CellRange> r = recorded_range(rs.model, key); r && !r->start.same_cell(r->end))
        areas.emplace_back(key, r->normalized());
  if (candidates.size() <= kMaxCycleCandidates) {
    for (std::size_t pass = 1;; ++pass) {
      bool progress = false;
      for (const CellKey& key : candidates) {
        if (unresolved.empty()) break;
        if (!unresolved.contains(key)) continue;
        TrackingView view{&rs.model, &unresolved, &areas, false};
        const NodeId id = rs.state.find(key);
        if (id == kNoNode) continue;
        const FormulaNode& node = rs.state.node_at(id);
        rs.evaluated(node);
        CellOutcome out =
            evaluate_node(model::WorkbookAccess{&kTrackingOps, &view}, rs.model, &node, rs.now, rs.run, rs.state, rs.parts);
        // A spill that read nothing unresolved settles as a value does: its
        // cycle is one of the text only (a branch not taken, or targets it
        // computes elsewhere now), as the ordering of a full run finds it.
        if (view.touched || out.kind == OutcomeKind::BudgetError) continue;
        unresolved.erase(key);
        note_reads(rs, id, node);
        if (out.limited) rs.report.limited.push_back(to_address(key));
        apply_outcome(rs, key, std::move(out), spill_changed);
        // Still on the cycle for the edits after this run: a reader they
        // reach is settled behind it, as a full run settles it.
        rs.state.note_cycle_filled(key);
        progress = true;
      }
      if (!progress || pass >= candidates.size()) break;
    }
  }
  // Where reading order decides, an anchor whose own area does not put it
  // on its cycle keeps itself alone: the range it spilled before is history
  // a replica that never saw it lacks.
  std::vector<CellKey> left;
  if (rs.model.spills_in_reading_order && !areas.empty()) {
    left.assign(unresolved.begin(), unresolved.end());
    std::sort(left.begin(), left.end());
  }
  if (!unresolved.empty()) rs.state.note_areas_moved();
  for (const CellKey& key : candidates) {
    if (!unresolved.contains(key)) continue;
    std::optional<CellRange> recorded = recorded_range(rs.model, key);
    // An anchor the run spilled before it met the cycle keeps the place it
    // held when the run began, as a run that found the cycle first has it:
    // a range it held is taken back, one the run gave it is cleared and let go.
    const model::CellPos pos{key.row, key.col};
    bool anchor = false;
    if (auto it = rs.start_ranges.find(key); it != rs.start_ranges.end() && it->second != recorded) {
      const std::optional<CellRange>& start = it->second;
      // A range with something typed inside shrinks to the anchor when
      // left on a cycle: such a start held no more than the anchor.
      const bool held = start && !start->start.same_cell(start->end) && !typed_inside(rs, key, *start);
      // One that reads the area it spilled to but not the range it held
      // would leave that cycle again there: it stays where it spilled.
      const bool own_only_now = held && recorded && reads_own_area(rs.state, key, *recorded) &&
                                !reads_own_area(rs.state, key, *start);
      if (held && !own_only_now && !rs.model.spills_in_reading_order && keeps_range(&rs.state, key) &&
          !area_taken(rs.model, key, *start, &rs.state)) {
        if (recorded) clear_beyond(rs, key, *recorded, *start, spill_changed);
        recorded = start;
        rs.model.sheets[key.sheet].array_formulas.insert_or_assign(pos, *recorded);
        rs.state.note_area_rows(key.sheet, *recorded);
        rs.retaken.emplace_back(key.sheet, recorded->normalized());
      } else if (!held && recorded && !reads_own_area(rs.state, key, *recorded)) {
        clear_cyclic_anchor(rs, key, *recorded, spill_changed);
        rs.released.emplace_back(key.sheet, recorded->normalized());
        if (start) {
          rs.model.sheets[key.sheet].array_formulas.insert_or_assign(pos, *start);
          rs.state.note_area_rows(key.sheet, *start);
        }
        else rs.model.sheets[key.sheet].array_formulas.erase(pos);
        recorded = start;
        anchor = recorded.has_value();
      }
    }
    if (recorded && !anchor) {
      const bool alone = !left.empty() && !cycle_through_area(rs.state, key, *recorded, left, areas);
      // A cycle through its own area may be one only its history made: it
      // lets the area go once and runs again, as a replica that never saw
      // it spill would; a cycle found again keeps the area it spilled to.
      const bool through = !left.empty() && !alone && !recorded->start.same_cell(recorded->end) &&
                           rs.let_go.insert(key).second;
      // Found again, the area it let go counts as the one it held.
      if (through) rs.start_ranges.insert_or_assign(key, recorded);
      anchor = clear_cyclic_anchor(rs, key, *recorded, spill_changed, alone || through);
      if (through)
        if (const NodeId id = rs.state.find(key); id != kNoNode) rs.behind_cycles.push_back(id);
    }
    // A formula that spills by its text shows what an anchor shows, whether
    // or not it spilled before it met the cycle.
    const FormulaNode* node = rs.state.node(key);
    const bool spills = anchor || (node && node->array_call);
    CellValue fill = spills ? CellValue::text(model::SharedText()) : CellValue::number(0);
    forget_indexes(rs, key, false);
    if (store_cell_value(rs.model.sheets, key, std::move(fill))) rs.report.changed.push_back(to_address(key));
    rs.report.cycles.push_back(to_address(key));
    rs.left.insert(key);
    rs.state.note_cycle_filled(key);
    rs.watch.event(key);
    if (NodeId id = rs.state.find(key); id != kNoNode) rs.watch.forget(id);
  }
}

// Positions of `keyed` (ascending by key) in (sheet, column, row) order.
// A counting sort by column within each sheet: the row order inside a
// column is kept from the input.
template <class Keyed>
void column_major(std::span<const Keyed> keyed, std::vector<std::uint32_t>& out) {
  constexpr std::uint32_t kMaxCountedColumns = 1u << 16;
  std::vector<std::uint32_t> count;
  for (std::size_t begin = 0; begin < keyed.size();) {
    const std::uint32_t sheet = keyed[begin].key.sheet;
    std::size_t end = begin;
    std::uint32_t max_col = 0;
    for (; end < keyed.size() && keyed[end].key.sheet == sheet; ++end) max_col = std::max(max_col, keyed[end].key.col);
    if (max_col >= kMaxCountedColumns) {
      for (std::size_t i = begin; i < end; ++i) out[i] = static_cast<std::uint32_t>(i);
      std::sort(out.begin() + static_cast<std::ptrdiff_t>(begin), out.begin() + static_cast<std::ptrdiff_t>(end),
                [&](std::uint32_t a, std::uint32_t b) {
                  return std::tie(keyed[a].key.col, keyed[a].key.row) < std::tie(keyed[b].key.col, keyed[b].key.row);
                });
    } else {
      count.assign(std::size_t{max_col} + 2, 0);
      for (std::size_t i = begin; i < end; ++i) ++count[keyed[i].key.col + 1];
      for (std::size_t c = 1; c < count.size(); ++c) count[c] += count[c - 1];
      for (std::size_t i = begin; i < end; ++i)
        out[begin + count[keyed[i].key.col]++] = static_cast<std::uint32_t>(i);
    }
    begin = end;
  }
}

// A node is read once per wave and out of memory order: runs load the ones
// this many places on while one evaluates.
constexpr std::size_t kNodesAhead = 4;

// The order a run over every formula keeps is the one ordering them again
// would give while no formula and no array area changed: `queue` gets
// positions of `sorted` by it. False when there is none or it does not
// cover `sorted` exactly.
template <class Entry>
bool kept_full_order(EngineState& st, std::span<const Entry> sorted, std::vector<std::uint32_t>& queue) {
  const KeptOrder* kept = st.kept_order();
  const std::size_t n = sorted.size();
  if (!kept || n != st.node_count() || kept->rank.size() < st.node_capacity()) return false;
  queue.assign(n, kNone);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t r = kept->rank[sorted[i].id];
    if (r >= n || queue[r] != kNone) return false;
    queue[r] = i;
  }
  return true;
}

// One wave over a set of distinct dirty node ids. `order`, when given,
// receives the ids in the order evaluated if every one was placed.
void run_wave(RunState& rs, const std::vector<NodeId>& dirty, std::vector<CellKey>& spill_changed,
              std::vector<NodeId>* order = nullptr) {
  EngineState& st = rs.state;
  const std::uint32_t n = static_cast<std::uint32_t>(dirty.size());
  if (n == 0) return;

  struct Entry {
    CellKey key;
    NodeId id;
  };
  std::vector<Entry> sorted;
  sorted.reserve(n);
  for (NodeId id : dirty) sorted.push_back(Entry{st.node_at(id).key, id});
  // Node ids of a fresh state follow the cell order already.
  auto key_less = [](const Entry& a, const Entry& b) { return a.key < b.key; };
  if (!std::is_sorted(sorted.begin(), sorted.end(), key_less)) std::sort(sorted.begin(), sorted.end(), key_less);
  // Positions of `sorted` in the order evaluated, and which of them the
  // order placed (the rest lie on cycles).
  std::vector<std::uint32_t> queue;
  std::vector<std::uint8_t> placed;
  // Memory of the ordering, already touched, taken for the order evaluated.
  std::vector<std::uint32_t> spare;
  if (order && kept_full_order(st, std::span<const Entry>(sorted), queue)) {
    placed.assign(n, 1);
  } else {
    std::vector<std::uint32_t>& pos_of = st.run_scratch().slot;
    if (pos_of.size() < st.node_capacity()) pos_of.resize(st.node_capacity(), kNone);
    for (std::uint32_t i = 0; i < n; ++i) pos_of[sorted[i].id] = i;

    // Column-major twin of the index, for tall narrow ranges; built on first use.
    std::vector<std::uint32_t> by_col;
    auto col_less = [&](const CellKey& a, const CellKey& b) {
      return std::tie(a.sheet, a.col, a.row) < std::tie(b.sheet, b.col, b.row);
    };
    auto column_order = [&]() -> const std::vector<std::uint32_t>& {
      if (by_col.size() == n) return by_col;
      by_col.resize(n);
      column_major(std::span<const Entry>(sorted), by_col);
      return by_col;
    };

    // Each sheet's dirty cells as one span of `sorted` (and of `by_col`,
    // which keeps the sheets in the same order): a range on a sheet without
    // dirty cells costs no search.
    struct Span {
      std::uint32_t begin = 0, end = 0;
    };
    std::vector<Span> sheet_span;
    for (std::uint32_t i = 0; i < n;) {
      const std::uint32_t sheet = sorted[i].key.sheet;
      std::uint32_t j = i + 1;
      while (j < n && sorted[j].key.sheet == sheet) ++j;
      if (sheet_span.size() <= sheet) sheet_span.resize(std::size_t{sheet} + 1);
      sheet_span[sheet] = Span{i, j};
      i = j;
    }
    auto span_of = [&](std::uint32_t sheet) noexcept { return sheet < sheet_span.size() ? sheet_span[sheet] : Span{}; };

    auto row_lower = [&](std::size_t from, std::size_t to, CellKey k) -> std::size_t {
      return std::lower_bound(sorted.begin() + static_cast<std::ptrdiff_t>(from),
                              sorted.begin() + static_cast<std::ptrdiff_t>(to), k,
                              [](const Entry& e, const CellKey& key) { return e.key < key; }) -
             sorted.begin();
    };
    // Calls f(position) for every dirty cell of the sheet inside the range.
    EngineState::NodeFinder finder(st);
    auto for_dirty_in = [&](std::uint32_t sheet, const CellRange& r, auto&& f) {
      if (r.start.row == r.end.row && r.start.col == r.end.col) {
        const NodeId id = finder.find(CellKey{sheet, r.start.row, r.start.col});
        if (id != kNoNode && pos_of[id] != kNone) f(pos_of[id]);
        return;
      }
      const Span span = span_of(sheet);
      if (span.begin == span.end) return;
      const std::uint64_t width = std::uint64_t{r.end.col} - r.start.col + 1;
      const std::uint64_t height = std::uint64_t{r.end.row} - r.start.row + 1;
      if (width < height) {
        const std::vector<std::uint32_t>& by_col = column_order();
        const auto first = by_col.begin() + span.begin, last = by_col.begin() + span.end;
        for (std::uint32_t c = r.start.col;; ++c) {
          CellKey lo{sheet, r.start.row, c};
          auto it = std::lower_bound(first, last, lo,
                                     [&](std::uint32_t p, const CellKey& k) { return col_less(sorted[p].key, k); });
          for (; it != last; ++it) {
            const CellKey& k = sorted[*it].key;
            if (k.sheet != sheet || k.col != c || k.row > r.end.row) break;
            f(*it);
          }
          if (c == r.end.col) break;
        }
        return;
      }
      std::size_t i = row_lower(span.begin, span.end, CellKey{sheet, r.start.row, r.start.col});
      while (i < span.end) {
        const CellKey& k = sorted[i].key;
        if (k.row > r.end.row) break;
        if (k.col < r.start.col) {
          i = row_lower(i, span.end, CellKey{sheet, k.row, r.start.col});
        } else if (k.col > r.end.col) {
          if (k.row == r.end.row) break;
          i = row_lower(i, span.end, CellKey{sheet, k.row + 1, r.start.col});
        } else {
          f(static_cast<std::uint32_t>(i));
          ++i;
        }
      }
    };

    // Edges, each (precedent, dependent) pair once. A formula that reads
    // its own spill area (its input sorted over itself) reads what it wrote:
    // the edge to itself puts it on a cycle.
    std::vector<std::uint32_t> indeg(n, 0), stamp(n, kNone);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    edges.reserve(n);
    // Without any array area no range can meet one: skip the search per range.
    const bool any_areas = !st.array_areas().empty();
    for (std::uint32_t d = 0; d < n; ++d) {
      const FormulaNode& node = st.node_at(sorted[d].id);
      auto add_edge = [&](std::uint32_t p) {
        if (stamp[p] == d) return;
        stamp[p] = d;
        edges.emplace_back(p, d);
        ++indeg[d];
      };
      for (const PrecedentRange& pr : node.precedents()) {
        for_dirty_in(pr.sheet, pr.range, add_edge);
        // The dirty anchors whose areas the range meets.
        if (any_areas)
          st.for_areas_in_rows(pr.sheet, pr.range.start.row, pr.range.end.row,
                               [&](const CellRange& area, CellKey anchor) {
                                 if (!meets(area, pr.range)) return;
                                 const NodeId aid = finder.find(anchor);
                                 if (aid != kNoNode && pos_of[aid] != kNone) add_edge(pos_of[aid]);
                               });
      }
    }
    for (const Entry& e : sorted) pos_of[e.id] = kNone;
    std::vector<std::uint32_t> off(n + 1, 0), adj(edges.size());
    for (const auto& e : edges) ++off[e.first + 1];
    for (std::uint32_t i = 0; i < n; ++i) off[i + 1] += off[i];
    {
      // The stamps are done with: their memory, already touched, takes the fill positions.
      std::vector<std::uint32_t>& fill = stamp;
      std::copy(off.begin(), off.end() - 1, fill.begin());
      for (const auto& e : edges) adj[fill[e.first]++] = e.second;
    }
    edges.clear();
    edges.shrink_to_fit();

    // Kahn's order; ready cells and each released batch in key order.
    queue.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i)
      if (indeg[i] == 0) queue.push_back(i);
    placed.assign(n, 0);
    std::vector<std::uint32_t> batch;
    for (std::size_t head = 0; head < queue.size(); ++head) {
      std::uint32_t k = queue[head];
      placed[k] = 1;
      batch.clear();
      for (std::uint32_t j = off[k]; j < off[k + 1]; ++j)
        if (--indeg[adj[j]] == 0) batch.push_back(adj[j]);
      if (batch.size() > 1) std::sort(batch.begin(), batch.end());
      queue.insert(queue.end(), batch.begin(), batch.end());
    }
    spare = std::move(indeg);
  }

  KeptOrder* kept = st.kept_order();
  rs.spilled_in_wave = false;
  // Changed plain values are listed in key order after the wave, so that a
  // run without spills needs no sort of what it changed.
  std::vector<std::uint8_t> value_changed(n, 0);
  // The ids in the order evaluated, gathered in one pass so that the loop
  // below reads them in memory order.
  std::vector<NodeId> in_order = std::move(spare);
  in_order.resize(queue.size());
  for (std::size_t q = 0; q < queue.size(); ++q) in_order[q] = sorted[queue[q]].id;
  for (std::size_t q = 0; q < queue.size(); ++q) {
    if (q + kNodesAhead < queue.size()) __builtin_prefetch(&st.node_at(in_order[q + kNodesAhead]));
    const FormulaNode& node = st.node_at(in_order[q]);
    const CellKey key = node.key;
    rs.evaluated(node);
    if (is_plain(rs.model, node)) {
      PlainOutcome out = evaluate_plain(model::model_access(rs.model), rs.model, node, rs.now, rs.run, rs.state, rs.parts);
      note_reads_in_order(rs, in_order[q], node);
      if (out.limited) rs.report.limited.push_back(to_address(key));
      if (kept) kept->set_limited(in_order[q], out.limited);
      if (out.keep) {
        rs.state.note_evaluated(key);
        rs.settled(key);
        rs.watch.held(key);
      } else {
        apply_value(rs, key, std::move(out.value), &value_changed[queue[q]]);
      }
      continue;
    }
    CellOutcome out = evaluate_node(model::model_access(rs.model), rs.model, &node, rs.now, rs.run, rs.state, rs.parts);
    note_reads_in_order(rs, in_order[q], node);
    if (out.limited) rs.report.limited.push_back(to_address(key));
    if (kept) kept->set_limited(in_order[q], out.limited);
    apply_outcome(rs, key, std::move(out), spill_changed, &value_changed[queue[q]]);
  }
  // Sized once: a fresh run may change every value, and a doubling list
  // would touch twice the memory it ends with.
  const auto changed = static_cast<std::size_t>(std::count(value_changed.begin(), value_changed.end(), 1));
  rs.report.changed.reserve(rs.report.changed.size() + changed);
  for (std::uint32_t i = 0; i < n; ++i)
    if (value_changed[i]) rs.report.changed.push_back(to_address(sorted[i].key));

  std::vector<CellKey> candidates;
  for (std::uint32_t i = 0; i < n; ++i)
    if (!placed[i]) candidates.push_back(sorted[i].key);
  if (order && candidates.empty()) {
    if (order->empty()) *order = std::move(in_order);
    else order->insert(order->end(), in_order.begin(), in_order.end());
  }
  resolve_cycles(rs, candidates, spill_changed);
}

void sort_changed(std::vector<model::CellAddress>& ch) {
  auto addr_less = [](const model::CellAddress& a, const model::CellAddress& b) {
    return std::tie(a.sheet.index, a.cell.row, a.cell.col, a.cell.abs_row, a.cell.abs_col) <
           std::tie(b.sheet.index, b.cell.row, b.cell.col, b.cell.abs_row, b.cell.abs_col);
  };
  if (!std::is_sorted(ch.begin(), ch.end(), addr_less)) std::sort(ch.begin(), ch.end(), addr_less);
  ch.erase(std::unique(ch.begin(), ch.end()), ch.end());
}

RunState start_run(model::WorkbookModel& model, EngineState& state, std::optional<double> now_serial) {
  RunState rs{model, state, now_serial, EvalBudget{kRunCellBudget, kRunTextBudget}, {}, {}};
  if (exact_index_enabled()) rs.run.exact_lookups = std::make_shared<ExactIndexCache>();
  rs.watch = ReadWatch(state.computing_count() != 0);
  return rs;
}

// A cell left on a cycle that a dirty cell reads runs again: the reader
// then stays downstream of the cycle, as a full recalculation finds it,
// instead of reading the filled value as a settled one. `marked` flags the
// ids of `dirty`.
void add_cycles_read(const EngineState& state, NodeMarks& marked, std::vector<NodeId>& dirty) {
  const std::vector<CellKey> on_cycles = state.cycle_filled_cells();
  std::vector<NodeId> deps, stack;
  for (bool grew = !on_cycles.empty(); grew;) {
    grew = false;
    for (const CellKey& k : on_cycles) {
      const NodeId id = state.find(k);
      if (id == kNoNode || marked.test(id)) continue;
      deps.clear();
      state.dependents_of(k, deps);
      if (std::any_of(deps.begin(), deps.end(), [&](NodeId d) { return marked.test(d); })) {
        marked.set(id);
        dirty.push_back(id);
        grew = true;
        // Its value may move now: all it feeds runs behind it.
        stack.assign(deps.begin(), deps.end());
        while (!stack.empty()) {
          const NodeId d = stack.back();
          stack.pop_back();
          if (!marked.set(d)) continue;
          dirty.push_back(d);
          deps.clear();
          state.dependents_of(state.node_at(d).key, deps);
          stack.insert(stack.end(), deps.begin(), deps.end());
        }
      }
    }
  }
}

// Obstructed anchors whose intended area holds one of the keys (other than
// the anchor itself), appended to `out`.
void blocked_over(const EngineState& state, std::span<const CellKey> keys, std::vector<NodeId>& out) {
  for (const auto& [anchor, area] : state.blocked_areas()) {
    NodeId id = state.find(anchor);
    if (id == kNoNode) continue;
    for (const CellKey& k : keys)
      if (k.sheet == anchor.sheet && !(k == anchor) && area.contains(k.row, k.col)) {
        out.push_back(id);
        break;
      }
  }
}

// Obstructed anchors whose intended area meets a legacy array's range the
// step frees (its anchor written), appended to `out`: the range obstructed
// them whatever its cells held.
void blocked_by_freed(const model::WorkbookModel& model, const EngineState& state, std::span<const CellKey> written,
                      std::vector<NodeId>& out) {
  if (state.blocked_areas().empty()) return;
  for (const CellKey& k : written) {
    const model::ArrayRange* array = recorded_array(model, k);
    if (!array || !array->legacy) continue;
    const CellRange freed = array->range.normalized();
    for (const auto& [anchor, area] : state.blocked_areas())
      if (anchor.sheet == k.sheet && !(anchor == k) && meets(area, freed))
        if (const NodeId id = state.find(anchor); id != kNoNode) out.push_back(id);
  }
}

// Obstructed anchors whose intended area meets one of the released ranges,
// appended to `out`.
void blocked_meeting(const EngineState& state, std::span<const std::pair<std::uint32_t, CellRange>> released,
                     std::vector<NodeId>& out) {
  if (released.empty()) return;
  for (const auto& [anchor, area] : state.blocked_areas()) {
    NodeId id = state.find(anchor);
    if (id == kNoNode) continue;
    for (const auto& [sheet, r] : released)
      if (sheet == anchor.sheet && meets(area, r)) {
        out.push_back(id);
        break;
      }
  }
}

// What was left on a cycle for reading a range given up reads plain cells
// now: appended to `out`.
void cycle_readers_of(const EngineState& state, std::span<const std::pair<std::uint32_t, CellRange>> released,
                      std::vector<NodeId>& out) {
  if (!state.any_cycle_filled() || released.empty()) return;
  std::vector<NodeId> readers;
  for (const auto& [sheet, area] : released) {
    readers.clear();
    state.readers_of(sheet, area, readers);
    // The anchor that gave the range up (at its corner) is not freed by it.
    for (NodeId id : readers)
      if (const CellKey k = state.node_at(id).key;
          state.cycle_filled(k) && !(k.sheet == sheet && k.row == area.start.row && k.col == area.start.col))
        out.push_back(id);
  }
}

// Runs the waves after the first, which left `spill_changed` and the events
// from `events_from` on, and ends the report. A wave follows the cells the
// spills changed and the formulas that read, through a computed target, a
// cell settled after them. Returns whether a second wave ran.
bool finish_run(RunState& rs, std::vector<CellKey> spill_changed, std::size_t events_from) {
  EngineState& state = rs.state;
  bool more = false;
  for (int wave = 1;; ++wave) {
    const std::vector<NodeId> stale = rs.watch.stale(state, events_from);
    // A cell a spill left, or a range given up, may free an obstructed
    // anchor: it runs again.
    std::vector<NodeId> freed;
    if (!state.blocked_areas().empty()) {
      blocked_over(state, spill_changed, freed);
      blocked_meeting(state, rs.released, freed);
    }
    // What reads a range a leftover anchor took back is behind its cycle.
    for (const auto& [sheet, area] : rs.retaken) state.readers_of(sheet, area, freed);
    const bool retaken = !rs.retaken.empty();
    rs.retaken.clear();
    cycle_readers_of(state, rs.released, freed);
    const bool released = !rs.released.empty();
    rs.released.clear();
    // So may a cell the wave wrote or cleared past a sheet's content, for
    // what reads its whole columns or rows.
    state.readers_of_moved_extents(rs.model, freed, rs.extent_read_midway);
    rs.extent_read_midway = false;
    freed.insert(freed.end(), rs.behind_cycles.begin(), rs.behind_cycles.end());
    rs.behind_cycles.clear();
    freed.insert(freed.end(), rs.overtaken.begin(), rs.overtaken.end());
    rs.overtaken.clear();
    if (spill_changed.empty() && stale.empty() && freed.empty()) break;
    // The areas the spills just wrote order the follow-up: a formula that
    // reads a spill it feeds is then on a cycle, as a full run finds it.
    if (!spill_changed.empty() || released || retaken) state.refresh_caches(rs.model);
    // Ordered again from what they read now, which may be new edges.
    if (!stale.empty()) state.drop_kept_order();
    more = true;
    // The stale readers and everything downstream of them and of the cells
    // the spills changed.
    NodeMarks& collected = state.run_scratch().dirty;
    NodeMarks& expanded = state.run_scratch().visited;
    collected.start(state.node_capacity());
    expanded.start(state.node_capacity());
    std::unordered_set<CellKey, CellKeyHash> expanded_plain(0, CellKeyHash{base::random_u64()});
    std::vector<CellKey> stack = std::move(spill_changed);
    std::vector<NodeId> next, deps;
    for (NodeId id : freed) {
      if (!collected.set(id)) continue;
      next.push_back(id);
      stack.push_back(state.node_at(id).key);
    }
    for (NodeId id : stale) {
      collected.set(id);
      next.push_back(id);
      stack.push_back(state.node_at(id).key);
    }
    while (!stack.empty()) {
      CellKey k = stack.back();
      stack.pop_back();
      NodeId id = state.find(k);
      if (id != kNoNode) {
        if (!expanded.set(id)) continue;
      } else if (!expanded_plain.insert(k).second) {
        continue;
      }
      deps.clear();
      state.dependents_of(k, deps);
      for (NodeId d : deps) {
        if (!collected.set(d)) continue;
        next.push_back(d);
        stack.push_back(state.node_at(d).key);
      }
    }
    if (next.empty()) break;
    // A follow-up that reaches a cycle filled in this run keeps its readers
    // behind the fill, as the first wave had them.
    add_cycles_read(state, collected, next);
    if (wave >= kMaxWaves) {
      // Left with stale values: report them as cut short.
      std::vector<CellKey> cut;
      cut.reserve(next.size());
      for (NodeId id : next) cut.push_back(state.node_at(id).key);
      std::sort(cut.begin(), cut.end());
      std::unordered_set<CellKey, CellKeyHash> listed(0, CellKeyHash{base::random_u64()});
      for (const auto& a : rs.report.limited) listed.insert(to_key(a));
      for (const CellKey& k : cut)
        if (listed.insert(k).second) rs.report.limited.push_back(to_address(k));
      rs.cut = std::move(cut);
      break;
    }
    spill_changed.clear();
    events_from = rs.watch.event_count();
    run_wave(rs, next, spill_changed);
  }
  // A cell a later wave settled is no cycle of this run.
  // A cell found on a cycle again in a later wave is listed once.
  std::set<CellKey> listed;
  std::erase_if(rs.report.cycles, [&](const model::CellAddress& a) {
    const CellKey k = to_key(a);
    return !rs.left.contains(k) || !listed.insert(k).second;
  });
  sort_changed(rs.report.changed);
  return more;
}

// What a run reports, and the formulas its last wave cut short.
struct RunResult {
  CalculationReport report;
  std::vector<CellKey> cut;
};

RunResult run_cells(model::WorkbookModel& model, EngineState& state, std::vector<NodeId> dirty,
                    std::optional<double> now_serial, std::vector<NodeId>* order = nullptr) {
  RunState rs = start_run(model, state, now_serial);
  std::vector<CellKey> spill_changed;
  run_wave(rs, dirty, spill_changed, order);
  if (finish_run(rs, std::move(spill_changed), 0) && order) order->clear();
  return {std::move(rs.report), std::move(rs.cut)};
}

// The first wave of an edit under a kept order: `roots` are evaluated, and
// a formula reached from them only through a cell whose value changed. The
// rest keep values that evaluating them again would reproduce.
RunResult run_kept_order(model::WorkbookModel& model, EngineState& state, KeptOrder& kept,
                                 const std::vector<NodeId>& roots, std::optional<double> now_serial) {
  RunState rs = start_run(model, state, now_serial);
  NodeMarks& queued = state.run_scratch().queued;
  queued.start(state.node_capacity());
  using Slot = std::pair<std::uint32_t, NodeId>;  // rank, node
  // The roots sorted once; what changes reach later goes through a heap.
  std::vector<Slot> sorted_roots, heap;
  sorted_roots.reserve(roots.size());
  for (NodeId id : roots) {
    if (!queued.set(id)) continue;
    sorted_roots.emplace_back(kept.rank[id], id);
  }
  // Dependents of one tall range come in the order they were filed, mostly that of the run.
  if (!std::is_sorted(sorted_roots.begin(), sorted_roots.end())) std::sort(sorted_roots.begin(), sorted_roots.end());
  auto push = [&](NodeId id) {
    if (!queued.set(id)) return;
    heap.emplace_back(kept.rank[id], id);
    std::push_heap(heap.begin(), heap.end(), std::greater<>());
  };
  std::vector<CellKey> spill_changed;
  std::vector<NodeId> deps;
  for (std::size_t next_root = 0; next_root < sorted_roots.size() || !heap.empty();) {
    NodeId id;
    if (heap.empty() || (next_root < sorted_roots.size() && sorted_roots[next_root] < heap.front())) {
      if (next_root + kNodesAhead < sorted_roots.size())
        __builtin_prefetch(&state.node_at(sorted_roots[next_root + kNodesAhead].second));
      id = sorted_roots[next_root++].second;
    } else {
      std::pop_heap(heap.begin(), heap.end(), std::greater<>());
      id = heap.back().second;
      heap.pop_back();
    }
    const FormulaNode& node = state.node_at(id);
    const CellKey key = node.key;
    rs.evaluated(node);
    CellOutcome out = evaluate_node(model::model_access(model), model, &node, now_serial, rs.run, state, rs.parts);
    note_reads_in_order(rs, id, node);
    if (out.limited) rs.report.limited.push_back(to_address(key));
    kept.set_limited(id, out.limited);
    if (!apply_outcome(rs, key, std::move(out), spill_changed)) continue;
    deps.clear();
    state.dependents_of(key, deps);
    for (NodeId d : deps) push(d);
  }
  finish_run(rs, std::move(spill_changed), 0);
  return {std::move(rs.report), std::move(rs.cut)};
}

void merge_changed(CalculationReport& report, const std::vector<CellKey>& more) {
  if (more.empty()) return;
  for (const CellKey& k : more) report.changed.push_back(to_address(k));
  sort_changed(report.changed);
}

// Whether the cell is an array anchor: its sheet records a range for it, or
// its formula spills by its text.
bool is_anchor(const model::WorkbookModel& model, const EngineState& state, CellKey key) {
  if (recorded_array(model, key)) return true;
  const FormulaNode* node = state.node(key);
  return node && node->array_call;
}

// Whether what the formula feeds, as the areas now stand, leads back to it.
// Past this many formulas it is taken to.
constexpr std::size_t kMaxReachWalk = 1u << 16;
bool reaches_itself(const EngineState& state, CellKey key) {
  std::unordered_set<NodeId> seen;
  std::vector<NodeId> stack, deps;
  state.dependents_of(key, stack);
  const NodeId self = state.find(key);
  while (!stack.empty()) {
    const NodeId id = stack.back();
    stack.pop_back();
    if (id == self) return true;
    if (!seen.insert(id).second) continue;
    if (seen.size() > kMaxReachWalk) return true;
    deps.clear();
    state.dependents_of(state.node_at(id).key, deps);
    stack.insert(stack.end(), deps.begin(), deps.end());
  }
  return false;
}

// Where a run left an anchor on a cycle or cut one short after its last
// wave, what it shows there followed the run's history: the areas spilled
// before, the order formulas were typed in, which cells the step reached.
// That part (the cells on the cycle or cut, and what reads them) is settled
// again as a full recalculation from its formulas settles it: from its
// anchors holding no area and its cells unset. An anchor the settling leaves
// on a cycle then holds itself alone, as a reopen of the save finds it (a
// legacy array keeps its range). The cost is that part's, run once more.
// Returns whether it ran.
bool settle_spill_cycles(model::WorkbookModel& model, EngineState& state, RunResult& first,
                         std::optional<double> now_serial) {
  CalculationReport& report = first.report;
  std::vector<CellKey> seeds;
  for (const auto& a : report.cycles) seeds.push_back(to_key(a));
  // A chain of spills too long for the waves is no cycle: only an anchor
  // cut short that its own result reaches counts.
  const bool cut_on_cycle = std::any_of(first.cut.begin(), first.cut.end(), [&](const CellKey& k) {
    return is_anchor(model, state, k) && reaches_itself(state, k);
  });
  if (cut_on_cycle) seeds.insert(seeds.end(), first.cut.begin(), first.cut.end());
  if (std::none_of(seeds.begin(), seeds.end(), [&](const CellKey& k) { return is_anchor(model, state, k); }))
    return false;
  // The part: the seeds and what reads them, however far down (an anchor's
  // readers include those of its area).
  std::vector<std::uint8_t> in_part(state.node_capacity(), 0);
  std::vector<NodeId> part, deps;
  for (const CellKey& k : seeds)
    if (const NodeId id = state.find(k); id != kNoNode && !in_part[id]) {
      in_part[id] = 1;
      part.push_back(id);
    }
  for (std::size_t i = 0; i < part.size(); ++i) {
    deps.clear();
    state.dependents_of(state.node_at(part[i]).key, deps);
    for (NodeId d : deps)
      if (!in_part[d]) {
        in_part[d] = 1;
        part.push_back(d);
      }
  }
  std::vector<CellKey> keys;
  keys.reserve(part.size());
  for (NodeId id : part) keys.push_back(state.node_at(id).key);
  std::sort(keys.begin(), keys.end());
  std::vector<CellKey> cleared;
  // The areas let go, for the spills they obstructed: those run again.
  std::vector<std::pair<std::uint32_t, CellRange>> released;
  auto let_go = [&](CellKey k) {
    const model::ArrayRange* array = recorded_array(model, k);
    if (!array || array->legacy) return;
    const CellRange area = array->range.normalized();
    if (release_area(model, state, k, {}, cleared)) released.emplace_back(k.sheet, area);
  };
  auto freed = [&] {
    std::vector<NodeId> out;
    blocked_meeting(state, released, out);
    released.clear();
    std::erase_if(out, [&](NodeId id) { return std::exchange(in_part[id], 1) != 0; });
    return out;
  };
  for (const CellKey& k : keys) {
    let_go(k);
    const FormulaNode* node = state.node(k);
    if (node && !node->spans_sheets() && !node->unparsed() && store_cell_value(model.sheets, k, CellValue()))
      cleared.push_back(k);
  }
  for (NodeId id : freed()) part.push_back(id);
  state.reset_caches(model);
  state.drop_kept_order();
  RunResult again = run_cells(model, state, std::move(part), now_serial);
  // An anchor that lets its area go on the cycle spills again when run
  // again, and meets the cycle again: what the last wave left on the cycle
  // and would run once more is on the cycle, not cut short.
  if (!again.cut.empty()) {
    std::vector<CellKey> left;
    for (const auto& a : again.report.cycles) left.push_back(to_key(a));
    std::sort(left.begin(), left.end());
    std::erase_if(again.report.limited, [&](const model::CellAddress& a) {
      const CellKey k = to_key(a);
      return std::binary_search(left.begin(), left.end(), k) && std::binary_search(again.cut.begin(), again.cut.end(), k);
    });
  }
  // Anchors left on a cycle hold no area; what their areas obstructed spills.
  for (const auto& a : again.report.cycles) let_go(to_key(a));
  if (std::vector<NodeId> follow = freed(); !follow.empty()) {
    state.reset_caches(model);
    RunResult after = run_cells(model, state, std::move(follow), now_serial);
    for (auto list : {&CalculationReport::changed, &CalculationReport::cycles, &CalculationReport::limited})
      (again.report.*list).insert((again.report.*list).end(), (after.report.*list).begin(), (after.report.*list).end());
  }
  // The part's earlier findings give way to the settling's.
  auto outside = [&](const model::CellAddress& a) {
    const NodeId id = state.find(to_key(a));
    return id == kNoNode || !in_part[id];
  };
  std::vector<model::CellAddress> limited;
  for (const auto& a : report.limited)
    if (outside(a)) limited.push_back(a);
  limited.insert(limited.end(), again.report.limited.begin(), again.report.limited.end());
  report.limited = std::move(limited);
  std::erase_if(report.cycles, [&](const model::CellAddress& a) { return !outside(a); });
  report.cycles.insert(report.cycles.end(), again.report.cycles.begin(), again.report.cycles.end());
  report.changed.insert(report.changed.end(), again.report.changed.begin(), again.report.changed.end());
  for (const CellKey& k : cleared) report.changed.push_back(to_address(k));
  sort_changed(report.changed);
  first.cut = std::move(again.cut);
  return true;
}

// Keeps the order of a run over every formula that placed them all in one
// wave, so that later edits need not order what they reach again.
void keep_run_order(const model::WorkbookModel& model, EngineState& state, const std::vector<NodeId>& order,
                    const CalculationReport& report) {
  KeptOrder kept;
  kept.rank.assign(state.node_capacity(), kNone);
  kept.reeval.assign(state.node_capacity(), 0);
  for (std::uint32_t i = 0; i < order.size(); ++i) kept.rank[order[i]] = i;
  // By node id and by the sheets' recorded ranges, not in run order: the
  // nodes are read in memory order and no range is looked up per node.
  for (NodeId id = 0; id < kept.rank.size(); ++id)
    if (kept.rank[id] != kNone && state.node_at(id).array_call) kept.reeval[id] = KeptOrder::kAnchor;
  for (std::uint32_t s = 0; s < model.sheets.size(); ++s)
    for (const auto& [pos, range] : model.sheets[s].array_formulas)
      if (NodeId id = state.find(CellKey{s, pos.row, pos.col}); id != kNoNode && kept.rank[id] != kNone)
        kept.reeval[id] = KeptOrder::kAnchor;
  for (const auto& a : report.limited)
    if (NodeId id = state.find(to_key(a)); id != kNoNode) kept.reeval[id] |= KeptOrder::kLimited;
  kept.reeval_count = static_cast<std::size_t>(std::count_if(kept.reeval.begin(), kept.reeval.end(),
                                                             [](std::uint8_t b) { return b != 0; }));
  state.keep_order(std::move(kept));
}

// Anchors whose multi-cell area holds one of the keys (other than the
// anchor itself); each once, in no particular order.
std::vector<NodeId> anchors_over(const EngineState& state, std::span<const CellKey> keys) {
  std::vector<NodeId> out;
  if ((state.array_areas().empty() && state.blocked_areas().empty()) || keys.empty()) return out;
  for (const CellKey& k : keys)
    state.for_areas_in_rows(k.sheet, k.row, k.row, [&](const CellRange& area, CellKey anchor) {
      if (!(anchor == k) && area.contains(k.row, k.col))
        if (const NodeId id = state.find(anchor); id != kNoNode) out.push_back(id);
    });
  // Obstructed anchors, by the area they would fill.
  blocked_over(state, keys, out);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

CellOutcome recalc_cell(model::WorkbookAccess access, const model::WorkbookModel& model, CellKey key,
                        std::optional<double> now_serial, EvalBudget& run, EngineState& state) {
  return recalc_node(access, model, state.node(key), now_serial, run, state);
}

CellOutcome recalc_node(model::WorkbookAccess access, const model::WorkbookModel& model, const FormulaNode* node,
                        std::optional<double> now_serial, EvalBudget& run, EngineState& state) {
  EvalShared parts;
  return evaluate_node(access, model, node, now_serial, run, state, parts);
}

namespace {

// A fresh evaluation of the node's formula, with `parts` restarted.
EvalContext node_context(model::WorkbookAccess access, const model::WorkbookModel& model, const FormulaNode& node,
                         std::optional<double> now_serial, EvalBudget& run, EngineState& state, EvalShared& parts) {
  parts.restart();
  if (node.computes_refs()) [[unlikely]]
    parts.note_refs = true;
  EvalContext ctx(access, node.key.sheet, model::cell_ref(node.key.row, node.key.col), function_entries(), parts);
  ctx.now_serial = now_serial;
  ctx.date_system = model.date_system;
  ctx.run_budget = &run;
  ctx.parse_cache = &state.parse_cache();
  ctx.ref_dr = node.ref_dr;
  ctx.ref_dc = node.ref_dc;
  // Without a caller's serial NOW and TODAY read the local clock: giving
  // #VALUE! would wipe their cached results on every edit.
  return ctx;
}

// A formula the engine does not evaluate keeps the value its cell holds (the
// one the file cached) until its own text changes, and counts as limited.
[[gnu::cold]] CellOutcome not_evaluated(const model::WorkbookModel& model, const FormulaNode& node,
                                        const EngineState& state) {
  CellOutcome out;
  out.limited = true;
  if (cell_holds_value(model, node.key) && !state.retyped(node.key)) return out;  // Keep
  out.kind = OutcomeKind::Value;
  out.value = CellValue::error(model::CellErrorKind::Ref);
  return out;
}

PlainOutcome evaluate_plain(model::WorkbookAccess access, const model::WorkbookModel& model, const FormulaNode& node,
                            std::optional<double> now_serial, EvalBudget& run, EngineState& state, EvalShared& parts) {
  EvalContext ctx = node_context(access, model, node, now_serial, run, state, parts);
  PlainOutcome out;
  // Evaluation never changes the state's nodes, so the node's share of its
  // tree is enough.
  out.value = eval_expr(*node.parsed, ctx);
  if (out.value.is_empty()) out.value = CellValue::number(0);
  out.keep = (ctx.limit_hits() != 0 || ctx.unsupported_hits() != 0) && cell_holds_value(model, node.key);
  // A result computed from something a budget cut short is no value to
  // show, whatever the functions above the cut made of its error.
  if (ctx.limit_hits() != 0) out.value = CellValue::error(model::CellErrorKind::Num);
  // A value kept because the engine cannot compute the formula is stale.
  out.limited = ctx.limited() || out.keep;
  return out;
}

CellOutcome evaluate_node(model::WorkbookAccess access, const model::WorkbookModel& model, const FormulaNode* node,
                          std::optional<double> now_serial, EvalBudget& run, EngineState& state, EvalShared& parts) {
  CellOutcome out;
  if (!node) return out;
  const CellKey key = node->key;
  const model::ArrayRange* array = recorded_array(model, key);
  if (node->spans_sheets() || node->unparsed()) [[unlikely]]
    return not_evaluated(model, *node, state);
  if (node->refused()) [[unlikely]] {
    // Never computed, so a value it held (cached by a file, or computed
    // before the budget filled) would go stale on the next edit: #NUM!.
    out.kind = OutcomeKind::Value;
    out.value = CellValue::error(model::CellErrorKind::Num);
    out.limited = true;
    return out;
  }
  // Array context is the sheet's to say: a formula with a recorded range is
  // an array anchor (a file's array formula, or a formula typed with a
  // function that exists only in array form); any other gives one value,
  // as the program that wrote it computed it.
  if (!array) {
    PlainOutcome plain = evaluate_plain(access, model, *node, now_serial, run, state, parts);
    out.kind = plain.keep ? OutcomeKind::Keep : OutcomeKind::Value;
    if (!plain.keep) out.value = std::move(plain.value);
    out.limited = plain.limited;
    return out;
  }
  const CellRange recorded = array->range;
  // A legacy array fills the range it was entered over; a spill takes its
  // result's shape, the range recorded for it being the area of its last
  // spill. A formula typed over an anchor is an array again only when its
  // text calls for one.
  const bool legacy = array->legacy;
  const bool retyped = !node->array_call && state.retyped(key);
  // The old area of a retyped anchor is no longer its own: what is typed
  // there counts in the used extent.
  OwnAreaView own{access, &model, key, recorded.normalized()};
  if (!retyped && !own.area.start.same_cell(own.area.end)) access = model::WorkbookAccess{&kOwnAreaOps, &own};
  EvalContext ctx = node_context(access, model, *node, now_serial, run, state, parts);
  const Expr& tree = *node->parsed;
  bool plan_failed = false;
  bool kept = false;
  if (retyped) {
    // A formula typed over an anchor: clear the old area, drop the range.
    CellValue v = eval_expr(tree, ctx);
    if (v.is_empty()) v = CellValue::number(0);
    if (ctx.limit_hits() != 0) v = CellValue::error(model::CellErrorKind::Num);
    // What the engine cannot compute keeps the value its cell holds, as a
    // plain formula does (one a peer wrote with its result, say).
    if ((ctx.limit_hits() != 0 || ctx.unsupported_hits() != 0) && cell_holds_value(model, key)) {
      v = model.sheet(key.sheet)->cells.find(key.row, key.col)->value;
      kept = true;
    }
    out.kind = OutcomeKind::Spill;
    out.plan = build_spill(key.row, key.col, std::nullopt, ArrayValue::scalar(std::move(v)));
    out.plan.record = false;
  } else if (auto plan = plan_spill(ctx, key.row, key.col, legacy ? std::optional(recorded) : std::nullopt,
                                    eval_array(tree, ctx))) {
    out.kind = OutcomeKind::Spill;
    out.plan = std::move(*plan);
    out.plan.fixed = legacy;
  } else {
    plan_failed = true;
  }

  // A spill whose planning ran out of budget: an anchor that holds a value
  // keeps it and its area, as after any limited evaluation; an empty one
  // becomes a lone #NUM! (a legacy array keeps its range).
  if (plan_failed) {
    if (cell_holds_value(model, key)) {
      out.kind = OutcomeKind::Keep;
    } else if (legacy) {
      out.kind = OutcomeKind::BudgetError;
    } else {
      return num_spill_at_anchor(key, ctx.limited());
    }
    out.limited = ctx.limited();
    return out;
  }

  // A retyped anchor's range is only its old area: its plan, which clears
  // that area, stands.
  if ((ctx.limit_hits() != 0 || ctx.unsupported_hits() != 0) && !retyped) {
    if (cell_holds_value(model, key)) {
      out = CellOutcome{};
      out.kind = OutcomeKind::Keep;
      kept = true;
    } else if (ctx.limit_hits() != 0) {
      out = CellOutcome{};
      out.kind = OutcomeKind::BudgetError;
    } else if (ctx.unsupported_hits() != 0 && !same_area(out.plan.area, recorded)) {
      auto plan = plan_spill(ctx, key.row, key.col, recorded, ArrayValue::error(model::CellErrorKind::Name));
      if (!plan) return num_spill_at_anchor(key, ctx.limited());
      out.plan = std::move(*plan);
    }
  }
  out.limited = ctx.limited() || kept;
  return out;
}

}  // namespace

CalculationReport recalculate_cells(model::WorkbookModel& model, EngineState& state, std::vector<CellKey> dirty,
                                    std::optional<double> now_serial) {
  NodeMarks& seen = state.run_scratch().dirty;
  seen.start(state.node_capacity());
  std::vector<NodeId> ids;
  for (const CellKey& k : dirty) {
    NodeId id = state.find(k);
    if (id == kNoNode || !seen.set(id)) continue;
    ids.push_back(id);
  }
  return run_cells(model, state, std::move(ids), now_serial).report;
}

CalculationReport recalculate_changed(model::WorkbookModel& model, EngineState& state,
                                      std::span<const model::CellAddress> changed,
                                      std::optional<double> now_serial) {
  std::vector<CellKey> keys;
  keys.reserve(changed.size());
  for (const auto& a : changed) keys.push_back(to_key(a));
  return recalculate_changed(model, state, std::span<const CellKey>(keys), now_serial);
}

CalculationReport recalculate_changed(model::WorkbookModel& model, EngineState& state,
                                      std::span<const CellKey> changed_in, std::optional<double> now_serial) {
  // An anchor overwritten with a value takes its spill with it; the cells it
  // clears count as changed.
  std::vector<NodeId> freed;
  blocked_by_freed(model, state, changed_in, freed);
  // Ranges the step recorded itself (a file's arrays it follows), and those
  // of anchors it writes, which it may clear or claim.
  for (const CellKey& k : changed_in)
    if (const std::optional<CellRange> r = recorded_range(model, k)) {
      state.note_area_rows(k.sheet, *r);
      state.note_areas_moved();
    } else if (!state.array_areas().empty() && state.array_areas().contains(k)) {
      state.note_areas_moved();
    }
  std::vector<CellKey> cleared;
  // The areas let go no longer order the run.
  if (claim_typed_arrays(model, state, changed_in, cleared)) state.reset_caches(model);
  std::vector<CellKey> written;
  std::vector<std::pair<std::uint32_t, CellRange>> released{};
  for (const CellKey& k : changed_in) {
    const std::optional<CellRange> range = recorded_range(model, k);
    if (!range) continue;
    if (written.empty()) {
      written.assign(changed_in.begin(), changed_in.end());
      std::sort(written.begin(), written.end());
    }
    clear_orphan_spill(model, state, k, written, cleared);
    if (!recorded_range(model, k)) released.emplace_back(k.sheet, range->normalized());
  }
  std::vector<CellKey> with_cleared;
  std::span<const CellKey> changed = changed_in;
  if (!cleared.empty()) {
    with_cleared.assign(changed_in.begin(), changed_in.end());
    with_cleared.insert(with_cleared.end(), cleared.begin(), cleared.end());
    changed = with_cleared;
  }
  state.note_cycles_as_built();
  KeptOrder* kept = state.any_cycle_filled() ? nullptr : state.kept_order();
  NodeMarks& dirty_flag = state.run_scratch().dirty;
  NodeMarks& popped = state.run_scratch().visited;
  dirty_flag.start(state.node_capacity());
  popped.start(state.node_capacity());
  std::vector<NodeId> dirty;
  auto mark = [&](NodeId id) {
    if (dirty_flag.set(id)) dirty.push_back(id);
  };
  std::vector<CellKey> stack;
  for (const CellKey& k : changed) {
    stack.push_back(k);
    if (NodeId id = state.find(k); id != kNoNode) mark(id);
  }
  // A cell written inside a spill area may now obstruct that spill: its
  // anchor is evaluated again although it does not read the cell.
  std::vector<NodeId> over = anchors_over(state, changed);
  // An anchor obstructed by a range an overwritten anchor gave up, or left
  // on a cycle for reading it.
  blocked_meeting(state, released, over);
  cycle_readers_of(state, released, over);
  for (NodeId id : over) {
    mark(id);
    stack.push_back(state.node_at(id).key);
  }
  for (NodeId id : freed) {
    mark(id);
    stack.push_back(state.node_at(id).key);
  }
  for (NodeId id : state.volatile_nodes()) {
    mark(id);
    stack.push_back(state.node_at(id).key);
  }
  // A value written beside a spill left on a cycle may obstruct the area it
  // tried to spill to, and so break the cycle: the cycle runs again.
  if (state.any_cycle_filled()) {
    const std::vector<CellKey> on_cycles = state.cycle_filled_cells();
    bool rerun = state.cycle_cell_written();
    if (!rerun) {
      // The sheets written, once each (a step writes on few).
      std::vector<std::uint32_t> sheets;
      for (const CellKey& c : changed)
        if (std::ranges::find(sheets, c.sheet) == sheets.end()) sheets.push_back(c.sheet);
      rerun = std::ranges::any_of(on_cycles, [&](const CellKey& k) {
        const FormulaNode* n = state.node(k);
        return n && n->array_call && std::ranges::find(sheets, k.sheet) != sheets.end();
      });
    }
    if (rerun)
      for (const CellKey& k : on_cycles)
        if (const NodeId id = state.find(k); id != kNoNode) {
          mark(id);
          stack.push_back(k);
        }
  }
  state.forget_cycle_cell_written();
  std::vector<NodeId> line_readers;
  state.readers_of_moved_extents(model, line_readers);
  for (NodeId id : line_readers) {
    mark(id);
    stack.push_back(state.node_at(id).key);
  }
  std::vector<NodeId> deps;
  if (kept) {
    // The written cells changed, whatever their new values.
    for (const CellKey& k : changed) {
      deps.clear();
      state.dependents_of(k, deps);
      for (NodeId d : deps) mark(d);
    }
    if (kept->reeval_count == 0) stack.clear();
  }
  std::vector<NodeId> roots;
  if (kept && !stack.empty()) roots = dirty;
  std::unordered_set<CellKey, CellKeyHash> popped_plain(0, CellKeyHash{base::random_u64()});
  while (!stack.empty()) {
    CellKey k = stack.back();
    stack.pop_back();
    if (NodeId id = state.find(k); id != kNoNode) {
      if (!popped.set(id)) continue;
    } else if (!popped_plain.insert(k).second) {
      continue;
    }
    deps.clear();
    state.dependents_of(k, deps);
    for (NodeId d : deps) {
      mark(d);
      if (!popped.test(d)) stack.push_back(state.node_at(d).key);
    }
  }
  add_cycles_read(state, dirty_flag, dirty);
  RunResult result;
  if (kept) {
    // Formulas that must run whenever reached join the roots; the rest of
    // what the edit reaches runs only behind a change.
    if (roots.empty()) {
      roots = std::move(dirty);
    } else {
      for (NodeId id : dirty)
        if (kept->reeval[id] != 0) roots.push_back(id);
    }
    result = run_kept_order(model, state, *kept, roots, now_serial);
  } else {
    result = run_cells(model, state, std::move(dirty), now_serial);
  }
  settle_spill_cycles(model, state, result, now_serial);
  CalculationReport report = std::move(result.report);
  merge_changed(report, cleared);
  state.refresh_caches(model);
  state.forget_retyped();
  return report;
}

std::pair<EngineState, CalculationReport> recalculate_all(model::WorkbookModel& model,
                                                          std::optional<double> now_serial,
                                                          std::span<const CellKey> written, EngineState* previous) {
  const bool reuse = previous && previous->serves_full_run(model);
  EngineState state = reuse ? std::move(*previous) : EngineState::build(model);
  if (reuse) state.restart_as_built(model);
  state.cycles_known();
  for (const CellKey& k : written) {
    state.note_written(k);
    state.note_retyped(k);
  }
  std::vector<CellKey> cleared;
  const bool let_go = claim_typed_arrays(model, state, written, cleared);
  std::vector<CellKey> sorted_written(written.begin(), written.end());
  std::sort(sorted_written.begin(), sorted_written.end());
  for (std::uint32_t s = 0; s < model.sheets.size(); ++s) {
    std::vector<CellKey> anchors;
    for (const auto& [pos, array] : model.sheets[s].array_formulas) anchors.push_back(CellKey{s, pos.row, pos.col});
    for (const CellKey& k : anchors) clear_orphan_spill(model, state, k, sorted_written, cleared);
  }
  if (!cleared.empty() || let_go) state.reset_caches(model);
  state.note_extents(model);
  std::vector<NodeId> ids;
  ids.reserve(state.node_count());
  state.for_each_node([&](NodeId id) { ids.push_back(id); });
  const std::uint64_t shape = state.shape_epoch();
  std::vector<NodeId> order;
  RunResult result = run_cells(model, state, std::move(ids), now_serial, &order);
  if (settle_spill_cycles(model, state, result, now_serial)) order.clear();
  CalculationReport report = std::move(result.report);
  merge_changed(report, cleared);
  state.reset_caches(model);
  state.forget_retyped();
  // A reused state drops an order this run did not keep, as a fresh one has none.
  if (!order.empty() && state.shape_epoch() == shape) keep_run_order(model, state, order, report);
  else state.drop_kept_order();
  return {std::move(state), std::move(report)};
}

}  // namespace vantreo::calc
