// Proposals: an agent's cell edits staged for a person to accept or reject.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "calc/engine/recalc.hpp"
#include "ops/edit_op.hpp"
#include "session/input.hpp"
#include "session/session.hpp"

namespace vantreo::session {

using ops::EditOp;
using ops::OpList;

namespace {

const model::Cell* cell_at(const model::WorkbookModel& m, std::uint32_t sheet, std::uint32_t row, std::uint32_t col) {
  if (sheet >= m.sheets.size()) return nullptr;
  return m.sheets[sheet].cell(row, col);
}

// The predicted effect of edits: one snapshot per edit, then every formula
// cell whose display text the edits would move.
std::vector<TargetSnapshot> compute_targets(const model::WorkbookModel& workbook, const model::WorkbookModel& result,
                                            const std::vector<ProposedEdit>& edits) {
  auto predicted = [&](std::uint32_t s, std::uint32_t r, std::uint32_t c) {
    const auto* rc = cell_at(result, s, r, c);
    if (rc && !rc->value.is_empty()) return rc->value;
    const auto* wc = cell_at(workbook, s, r, c);
    return wc ? wc->value : model::CellValue{};
  };
  std::vector<TargetSnapshot> out;
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> edited;
  for (const auto& e : edits) {
    out.push_back({e.before, e.after, predicted(e.sheet, e.row, e.col), e.sheet, e.row, e.col});
    edited.emplace(e.sheet, e.row, e.col);
  }
  for (const auto& a : changed_cells_between(workbook.sheets, result.sheets)) {
    std::uint32_t s = a.sheet.index, r = a.cell.row, c = a.cell.col;
    if (edited.contains({s, r, c})) continue;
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

bool in_grid(std::uint32_t row, std::uint32_t col) { return row < model::kMaxRows && col < model::kMaxColumns; }

}  // namespace

Result<Proposal> WorkbookSession::propose(std::string agent_id, const std::vector<ProposalInput>& edits,
                                          std::optional<std::string> note, std::optional<double> now_serial) {
  model::WorkbookModel scratch = model_;
  for (const auto& e : edits) {
    if (e.sheet >= scratch.sheets.size()) return fail(WorkbookError::sheet_out_of_range(e.sheet));
    if (auto r = check_editable(e.sheet); !r) return fail(r.error());
    if (!in_grid(e.cell.row, e.cell.col)) return fail(WorkbookError::cell_out_of_range(e.cell.row, e.cell.col));
    model::Cell cell = interpret_user_input(scratch, e.sheet, e.cell.row, e.cell.col, e.input);
    if (auto r = check_cell_input_limits(cell); !r) return fail(r.error());
    scratch.sheets[e.sheet].set_cell(e.cell.row, e.cell.col, std::move(cell));
  }
  calc::recalculate_all(scratch, now_serial);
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
  p.targets = compute_targets(model_, scratch, p.edits);
  p.id = fmt::format("p{}", ++proposal_counter_);
  proposals_.push_back(p);
  return p;
}

bool WorkbookSession::reject_proposal(std::string_view id) {
  return std::erase_if(proposals_, [&](const Proposal& p) { return p.id == id; }) > 0;
}

Result<EditOutcome> WorkbookSession::accept_proposal(std::string_view id, bool force,
                                                     std::optional<double> now_serial) {
  auto find = [&] { return std::find_if(proposals_.begin(), proposals_.end(), [&](const Proposal& p) { return p.id == id; }); };
  auto it = find();
  if (it == proposals_.end()) return fail(WorkbookError::proposal_not_found(std::string(id)));
  const Proposal proposal = *it;
  auto drop = [&] {
    auto at = find();
    if (at != proposals_.end()) proposals_.erase(at);
  };
  if (proposal.edits.empty()) {
    drop();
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
  model::WorkbookModel working = model_;
  OpList forward;
  std::vector<OpList> inverses;
  for (const auto& e : proposal.edits) {
    if (e.sheet >= working.sheets.size()) return fail(WorkbookError::sheet_out_of_range(e.sheet));
    if (auto r = check_editable(e.sheet); !r) return fail(r.error());
    if (!in_grid(e.row, e.col)) return fail(WorkbookError::cell_out_of_range(e.row, e.col));
    model::Cell cell = interpret_user_input(working, e.sheet, e.row, e.col, e.input);
    if (auto r = check_cell_input_limits(cell); !r) return fail(r.error());
    const auto* stored = working.sheets[e.sheet].cell(e.row, e.col);
    if (stored ? *stored == cell : cell.is_empty()) continue;
    EditOp op = EditOp::SetCell{address(e), std::move(cell)};
    auto inverse = ops::apply_operation(working, op);
    if (!inverse) return fail(WorkbookError::operation(inverse.error()));
    inverses.push_back(std::move(*inverse));
    forward.push_back(std::move(op));
  }
  if (forward.empty() || same_inputs(working, model_)) {
    drop();
    return EditOutcome{};
  }
  if (!force) {
    model::WorkbookModel result = working;
    calc::recalculate_all(result, now_serial);
    Proposal refreshed = proposal;
    for (auto& e : refreshed.edits) e.after = cell_display_text(result, cell_at(result, e.sheet, e.row, e.col));
    refreshed.targets = compute_targets(model_, result, refreshed.edits);
    if (refreshed.targets != proposal.targets) {
      std::vector<model::CellAddress> cells;
      for (const auto& e : proposal.edits) cells.push_back(address(e));
      *find() = std::move(refreshed);
      return fail(WorkbookError::stale_proposal(std::move(cells)));
    }
  }
  OpList step;
  for (auto r = inverses.rbegin(); r != inverses.rend(); ++r) {
    for (auto& op : *r) step.push_back(std::move(op));
  }
  auto written = set_cell_addresses(forward);
  auto report = commit({std::move(forward), std::move(working), std::move(step), LocalOrigin::Agent, false}, written,
                       now_serial);
  if (!report) return fail(report.error());
  drop();
  return outcome_besides(*report, written);
}

}  // namespace vantreo::session
