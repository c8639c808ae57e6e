// Proposals: an agent's cell edits staged for a person to accept or reject.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/unicode.hpp"
#include "calc/engine/recalc.hpp"
#include "ops/edit_op.hpp"
#include "session/session.hpp"

namespace vantreo::session {

using ops::EditOp;
using ops::OpList;

namespace {

const model::Cell* cell_at(const model::WorkbookModel& m, std::uint32_t sheet, std::uint32_t row, std::uint32_t col) {
  if (sheet >= m.sheets.size()) return nullptr;
  return m.sheets[sheet].cell(row, col);
}

using CellSet = std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>>;

// A function whose result is drawn afresh on every run: a random draw, or
// the clock when no serial fixes it.
bool draws_afresh(std::string_view name, bool clock_fixed) {
  for (std::string_view prefix : {"_xlfn.", "_xlws."})
    if (name.size() > prefix.size() && base::ascii_iequals(name.substr(0, prefix.size()), prefix))
      name.remove_prefix(prefix.size());
  for (std::string_view f : {"RAND", "RANDBETWEEN", "RANDARRAY"})
    if (base::ascii_iequals(name, f)) return true;
  return !clock_fixed && (base::ascii_iequals(name, "NOW") || base::ascii_iequals(name, "TODAY"));
}

// A volatile formula whose text never gives the same twice. A defined name
// may hide the draw, so a volatile formula naming one counts too; one that
// is volatile only for the cells it computes (INDIRECT, OFFSET) does not.
bool unpredictable_formula(const calc::Expr& tree, bool clock_fixed) {
  std::vector<const calc::Expr*> stack{&tree};
  while (!stack.empty()) {
    const calc::Expr& e = *stack.back();
    stack.pop_back();
    if (const auto* c = e.get_if<calc::Expr::Call>()) {
      if (draws_afresh(c->name, clock_fixed)) return true;
      for (const auto& a : c->args) stack.push_back(&a);
    } else if (e.is<calc::Expr::Name>()) {
      return true;
    } else if (const auto* a = e.get_if<calc::Expr::Array>()) {
      for (const auto& x : a->elements) stack.push_back(&x);
    } else if (const auto* x = e.get_if<calc::Expr::Prefix>()) {
      stack.push_back(&*x->operand);
    } else if (const auto* x = e.get_if<calc::Expr::Percent>()) {
      stack.push_back(&*x->operand);
    } else if (const auto* x = e.get_if<calc::Expr::Infix>()) {
      stack.push_back(&*x->lhs);
      stack.push_back(&*x->rhs);
    } else if (const auto* x = e.get_if<calc::Expr::RangeOp>()) {
      stack.push_back(&*x->lhs);
      stack.push_back(&*x->rhs);
    }
  }
  return false;
}

// The formula cells of a calculated workbook whose text no prediction can
// hold: volatile formulas that draw afresh, and every formula they feed.
CellSet unpredictable_cells(const calc::EngineState& engine, bool clock_fixed) {
  CellSet out;
  std::vector<calc::NodeId> todo;
  for (calc::NodeId id : engine.volatile_nodes()) {
    const calc::FormulaNode& n = engine.node_at(id);
    if (n.parsed && unpredictable_formula(*n.parsed, clock_fixed)) todo.push_back(id);
  }
  std::vector<calc::NodeId> next;
  while (!todo.empty()) {
    const calc::FormulaNode& n = engine.node_at(todo.back());
    todo.pop_back();
    if (!out.emplace(n.key.sheet, n.key.row, n.key.col).second) continue;
    next.clear();
    engine.dependents_of(n.key, next);
    todo.insert(todo.end(), next.begin(), next.end());
  }
  return out;
}

// The predicted effect of edits: one snapshot per edit, then every formula
// cell whose display text the edits would move. What no prediction can hold
// is left out: the texts and values of edits at such cells, and such cells
// among the others.
std::vector<TargetSnapshot> compute_targets(const model::WorkbookModel& workbook, const model::WorkbookModel& result,
                                            const std::vector<ProposedEdit>& edits, const CellSet& unpredictable) {
  auto predicted = [&](std::uint32_t s, std::uint32_t r, std::uint32_t c) {
    const auto* rc = cell_at(result, s, r, c);
    if (rc && !rc->value.is_empty()) return rc->value;
    const auto* wc = cell_at(workbook, s, r, c);
    return wc ? wc->value : model::CellValue{};
  };
  std::vector<TargetSnapshot> out;
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> edited;
  for (const auto& e : edits) {
    if (unpredictable.contains({e.sheet, e.row, e.col}))
      out.push_back({e.before, {}, {}, e.sheet, e.row, e.col});
    else
      out.push_back({e.before, e.after, predicted(e.sheet, e.row, e.col), e.sheet, e.row, e.col});
    edited.emplace(e.sheet, e.row, e.col);
  }
  for (const auto& a : changed_cells_between(workbook.sheets, result.sheets)) {
    std::uint32_t s = a.sheet.index, r = a.cell.row, c = a.cell.col;
    if (edited.contains({s, r, c}) || unpredictable.contains({s, r, c})) continue;
    const auto* wc = cell_at(workbook, s, r, c);
    const auto* rc = cell_at(result, s, r, c);
    if (!wc || !rc || !wc->has_formula() || !rc->has_formula()) continue;
    auto before = cell_display_text(workbook, wc);
    auto after = cell_display_text(result, rc);
    if (before == after) continue;
    out.push_back({std::move(before), std::move(after), predicted(s, r, c), s, r, c});
  }
  return out;
}

// Whether the effect predicted at propose moved. A dependent the prediction
// named that the workbook already shows as predicted (a run-time reference
// was evaluated since, say) leaves the fresh list without moving anything.
bool prediction_moved(const model::WorkbookModel& workbook, const std::vector<TargetSnapshot>& stored,
                      const std::vector<TargetSnapshot>& fresh, std::size_t edits) {
  if (stored.size() < edits || fresh.size() < edits) return true;
  if (!std::equal(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(edits), fresh.begin())) return true;
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, const TargetSnapshot*> rest;
  for (std::size_t i = edits; i < fresh.size(); ++i) rest.emplace(std::tuple{fresh[i].sheet, fresh[i].row, fresh[i].col}, &fresh[i]);
  for (std::size_t i = edits; i < stored.size(); ++i) {
    const TargetSnapshot& t = stored[i];
    if (auto it = rest.find({t.sheet, t.row, t.col}); it != rest.end()) {
      if (!(*it->second == t)) return true;
      rest.erase(it);
      continue;
    }
    const model::Cell* c = cell_at(workbook, t.sheet, t.row, t.col);
    if (cell_display_text(workbook, c) != t.after || !TargetSnapshot::same_value(c ? c->value : model::CellValue{}, t.value))
      return true;
  }
  return !rest.empty();
}

}  // namespace

Result<Proposal> WorkbookSession::propose(std::string agent_id, const std::vector<ProposalInput>& edits,
                                          std::optional<std::string> note, std::optional<double> now_serial) {
  // The edits staged as accepting them stages them, and recalculated aside
  // as accepting them recalculates: what the preview shows is what accepting
  // commits (WorkbookSession::prepare).
  StepBuilder b(*this);
  for (const auto& e : edits)
    if (auto w = b.type_cell(e.sheet, e.cell, e.input); !w) return fail(w.error());
  auto step = std::move(b).finish(LocalOrigin::Agent, Recalc::FromWritten);
  if (!step) return fail(step.error());
  std::optional<model::WorkbookModel> staged;
  std::optional<Step::Prepared> calculated;
  if (!step->empty()) {
    staged.emplace(*step->model());
    calculated.emplace(prepare(*staged, *step, now_serial));
  }
  const model::WorkbookModel& scratch = staged ? *staged : model_;
  Proposal p;
  p.agent_id = std::move(agent_id);
  p.note = std::move(note);
  for (const auto& e : edits) {
    ProposedEdit pe;
    pe.sheet = e.sheet;
    pe.row = e.cell.row;
    pe.col = e.cell.col;
    pe.input = e.input;
    const auto* current = cell_at(model_, e.sheet, e.cell.row, e.cell.col);
    if (current) pe.base = *current;
    pe.before = cell_display_text(model_, current);
    pe.after = cell_display_text(scratch, cell_at(scratch, e.sheet, e.cell.row, e.cell.col));
    p.edits.push_back(std::move(pe));
  }
  p.targets = compute_targets(model_, scratch, p.edits,
                              calculated ? unpredictable_cells(calculated->engine, now_serial.has_value()) : CellSet{});
  return proposals_.add(std::move(p));
}

bool WorkbookSession::reject_proposal(std::string_view id) { return proposals_.remove(id); }

Result<EditOutcome> WorkbookSession::accept_proposal(std::string_view id, bool force,
                                                     std::optional<double> now_serial) {
  const Proposal* found = proposals_.find(id);
  if (!found) return fail(WorkbookError::proposal_not_found(std::string(id)));
  const Proposal proposal = *found;
  if (proposal.edits.empty()) {
    proposals_.remove(id);
    return EditOutcome{};
  }
  auto address = [](const ProposedEdit& e) { return model::CellAddress{{e.sheet}, model::cell_ref(e.row, e.col)}; };
  if (!force) {
    std::vector<model::CellAddress> stale;
    for (const auto& e : proposal.edits) {
      if (!same_stored_cell(cell_at(model_, e.sheet, e.row, e.col), &e.base)) stale.push_back(address(e));
    }
    if (!stale.empty()) return fail(WorkbookError::stale_proposal(std::move(stale)));
  }
  // A proposal commits as set_many does: the same builder, the same commit.
  StepBuilder b(*this);
  for (const auto& e : proposal.edits)
    if (auto w = b.type_cell(e.sheet, model::cell_ref(e.row, e.col), e.input); !w) return fail(w.error());
  auto step = std::move(b).finish(LocalOrigin::Agent, Recalc::FromWritten);
  if (!step) return fail(step.error());
  if (step->empty()) {
    proposals_.remove(id);
    return EditOutcome{};
  }
  // Recalculated as the preview was: the commit takes this recalculation as
  // it is.
  model::WorkbookModel& result = *step->model_;
  Step::Prepared calculated = prepare(result, *step, now_serial);
  if (!force) {
    const CellSet unpredictable = unpredictable_cells(calculated.engine, now_serial.has_value());
    Proposal refreshed = proposal;
    for (auto& e : refreshed.edits) e.after = cell_display_text(result, cell_at(result, e.sheet, e.row, e.col));
    refreshed.targets = compute_targets(model_, result, refreshed.edits, unpredictable);
    // The stored prediction is held to the same cells: what draws afresh now
    // is left out of it too (it may have been made with the clock fixed).
    std::vector<TargetSnapshot> stored;
    for (const auto& t : proposal.targets) {
      if (!unpredictable.contains({t.sheet, t.row, t.col})) stored.push_back(t);
      else if (std::any_of(proposal.edits.begin(), proposal.edits.end(), [&](const ProposedEdit& e) {
                 return e.sheet == t.sheet && e.row == t.row && e.col == t.col;
               }))
        stored.push_back({t.before, {}, {}, t.sheet, t.row, t.col});
    }
    if (prediction_moved(model_, stored, refreshed.targets, proposal.edits.size())) {
      std::vector<model::CellAddress> cells;
      for (const auto& e : proposal.edits) cells.push_back(address(e));
      proposals_.replace(std::move(refreshed));
      return fail(WorkbookError::stale_proposal(std::move(cells)));
    }
  }
  step->prepared_.emplace(std::move(calculated));
  auto out = commit_outcome(std::move(step), now_serial);
  if (out) proposals_.remove(id);
  return out;
}

}  // namespace vantreo::session
