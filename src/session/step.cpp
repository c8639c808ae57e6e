/*
 * Turns edits into a Step that holds the operations, their inverse and what a commit needs to take
 * them in. A StepBuilder stages either on a working copy of the model or in place, where cell
 * writes wait in the forward list and reads go through a cell's latest write. Typing, operations
 * and history replays add to the forward list and push an inverse list. finish() runs the checks,
 * gives an empty step for a copy that ends equal to the session's model, and joins the inverse
 * lists last first. In place, the session's cells stay untouched until the commit, though its
 * style table may be appended to.
 */
#include "session/step.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/utf8.hpp"
#include "ops/part_guard.hpp"
#include "ops/remap.hpp"
#include "ops/restyle.hpp"
#include "ops/traits.hpp"
#include "session/bookkeeping.hpp"
#include "session/input.hpp"
#include "session/session.hpp"
#include "session/validate.hpp"

namespace vantreo::session {

using ops::EditOp;
using ops::OpList;

namespace {

// The cells and formats an operation changes, and nothing else of the
// workbook: validating what it wrote is then enough.
bool changes_cells_and_formats(const EditOp& op) {
  // An operation outside this list makes finish() validate the whole workbook instead of the
  // written cells.
  return op.is<EditOp::SetCell>() || op.is<EditOp::PatchStyle>() || op.is<EditOp::SetNumberFormat>() ||
         op.is<EditOp::RestoreFormats>();
}

// The written cells still pass the workbook invariants; the model they were
// written into passed them, and nothing else of it changed. A restyled cell
// keeps its content and takes an interned format.
Result<void> check_written_cells(const model::Stylesheet& styles, const OpList& ops) {
  // An empty style table still counts as one entry, so index 0 passes with it. With five formats,
  // index 4 passes and 5 is refused.
  const std::size_t xf_count = std::max<std::size_t>(styles.cell_xfs.size(), 1);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto* o = ops[i].get_if<EditOp::SetCell>();
    if (!o || o->how == ops::CellWrite::Restyle) continue;
    const auto& c = o->cell;
    if (c.value.is_number() && !std::isfinite(c.value.as_number())) {
      return fail(WorkbookError::invalid_operation("workbook contains a non-finite cell number"));
    }
    // UTF-8 text has at least as many bytes as characters, so the cheap byte count clears most
    // text and the characters are counted only above the limit.
    if (c.value.is_text() && c.value.as_text().size() > kMaxCellTextChars &&
        base::utf8_char_count(c.value.as_text()) > kMaxCellTextChars) {
      return fail(WorkbookError::invalid_operation("workbook contains cell text above Excel's length limit"));
    }
    if (c.formula.size() > kMaxFormulaBytes) {
      return fail(WorkbookError::invalid_operation("workbook contains a formula above the length limit"));
    }
    if (c.style && *c.style >= xf_count) {
      return fail(WorkbookError::invalid_operation("workbook contains an invalid cell style index"));
    }
  }
  return {};
}

// Packs an address into one number: the column in the low 14 bits, the row above it from bit 14,
// the sheet from bit 40. Sheet 1, row 2, column 3 gives 2^40 + 32768 + 3. Cells stay distinct
// while columns are below 16,384 and rows below 2^26.
std::uint64_t cell_slot(std::uint32_t sheet, model::CellRef ref) {
  return (std::uint64_t(sheet) << 40) | (std::uint64_t(ref.row) << 14) | ref.col;
}

// An insertion of `count` rows (or columns) at `at` must not push content,
// sizes, merges, hyperlinks or chart anchors past the sheet's last row
// (or column).
Result<void> check_insertion_room(const model::Sheet& sheet, const EditOp& op, std::uint32_t at, std::uint32_t count,
                                  bool rows) {
  std::uint32_t extent = rows ? model::kMaxRows : model::kMaxColumns;
  // The first index whose content would leave the grid. In a grid of 100 rows, inserting 5 at row
  // 10 blocks on content from row 95 on. Inserting 5 at row 98 blocks from 98 on, since rows 95 to
  // 97 stay where they are.
  std::uint32_t t = std::max(at, extent - count);
  bool blocked = false;
  if (auto b = sheet.cells.key_bounds()) blocked = (rows ? b->end.row : b->end.col) >= t;
  if (!blocked) {
    const auto& sizes = rows ? sheet.row_heights : sheet.column_widths;
    // Sizes are kept in index order, so the last entry alone tells whether one would be pushed
    // out.
    blocked = !sizes.empty() && std::prev(sizes.end())->first >= t;
  }
  for (const auto& m : sheet.merges) blocked = blocked || (rows ? m.end.row : m.end.col) >= t;
  for (const auto& h : sheet.hyperlinks) blocked = blocked || (rows ? h.range.end.row : h.range.end.col) >= t;
  if (blocked) {
    return fail(WorkbookError::invalid_operation(
        fmt::format("{} insertion would discard content at the sheet boundary", rows ? "row" : "column")));
  }
  // An anchor is tested by the very shift the operation would give it, not by the threshold above.
  for (const auto& f : sheet.charts) {
    if (ops::shift_range(f.anchor, op).kind == ops::AnchorShift::OffGrid) {
      return fail(WorkbookError::invalid_operation(
          fmt::format("{} insertion would push a chart anchor past the sheet boundary", rows ? "row" : "column")));
    }
  }
  return {};
}

// The refusal of an edit by a package part that references cells it would
// move and that cannot be rewritten.
Result<void> check_part_references(const WorkbookSession& session, const std::vector<std::string>& names,
                                   const EditOp& op) {
  // A workbook made without a source has no package parts that could hold references, so there is
  // nothing to refuse.
  const read::SourcePackage* source = session.source();
  if (!source) return {};
  auto guard = ops::check_part_references(source->inventory, names, op);
  if (guard) return {};
  if (guard.error().kind == ops::PartGuardFault::Kind::SheetOutOfRange) {
    return fail(WorkbookError::sheet_out_of_range(static_cast<std::uint32_t>(guard.error().sheet)));
  }
  return fail(WorkbookError::invalid_operation(
      fmt::format("{} references cells this edit would move, and it cannot be rewritten", guard.error().part)));
}

}  // namespace

// A cell that is not stored compares as an empty one without a format, so clearing it is no edit.
// A formula and a plain value differ even when they show the same result.
bool same_cell(const model::Cell* stored, const model::Cell& next) {
  static const model::Cell empty;
  const model::Cell& cur = stored ? *stored : empty;
  // Every road decides alike: a formula typed again over itself is no edit,
  // whatever result its cell holds (a shared document holds none).
  if (cur.style != next.style) return false;
  if (cur.has_formula() && next.has_formula()) return cur.formula_text() == next.formula_text();
  return !cur.has_formula() && !next.has_formula() && cur.value == next.value;
}

// True for a plain value inside an array's range but away from its anchor. stage_cell asks because
// typing 5 over a 5 that an array filled turns a result into input, though the cell looks the
// same.
bool holds_array_value(const model::Sheet& sheet, std::uint32_t row, std::uint32_t col) {
  const model::Cell* c = sheet.cell(row, col);
  if (!c || c->has_formula() || c->value.is_empty()) return false;
  for (const auto& [pos, array] : sheet.array_formulas)
    if (!(pos.row == row && pos.col == col) && array.range.normalized().contains(row, col)) return true;
  return false;
}

// ---------------------------------------------------------------- Step

bool Step::restores_exactly() const noexcept {
  // One exact write is enough to make the whole step count as an exact restore.
  return std::any_of(operations_.begin(), operations_.end(), [](const EditOp& op) {
    const auto* o = op.get_if<EditOp::SetCell>();
    return o && o->how == ops::CellWrite::Exact;
  });
}

// Keeps undo from turning a spill's result into input. If A3 shows 7 from a spill and 5 is typed
// over it, the inverse has recorded 7; clearing that value lets undo leave A3 empty for the spill
// to fill again. `before` has to be the model as it was ahead of the step.
void Step::forget_spilled_values(const calc::EngineState& engine, const model::WorkbookModel& before) {
  // Cells that move take their spills along: nothing to tell apart.
  if (std::any_of(operations_.begin(), operations_.end(), ops::is_structural)) return;
  std::vector<calc::CellKey> spilled;
  for (std::size_t i = 0; i < operations_.size(); ++i) {
    // A restyle leaves the value where it was: its undo gives back the same;
    // an exact restore's undo is exact too.
    if (!types(i)) continue;
    if (auto* o = operations_[i].get_if<EditOp::SetCell>(); o && engine.holds_spilled_value(before, calc::to_key(o->address)))
      spilled.push_back(calc::to_key(o->address));
  }
  if (spilled.empty()) return;
  // The binary search over the inverse needs this order. A cell's format in the inverse is kept;
  // its value alone is cleared.
  std::sort(spilled.begin(), spilled.end());
  for (auto& op : inverse_)
    if (auto* o = std::get_if<EditOp::SetCell>(&op.node);
        o && std::binary_search(spilled.begin(), spilled.end(), calc::to_key(o->address)))
      o->cell.value = model::CellValue();
}

// ---------------------------------------------------------------- StepBuilder

StepBuilder::StepBuilder(const WorkbookSession& session, bool in_place) : session_(&session) {
  // Whether working_ is set is what later tells the two ways of staging apart.
  if (!in_place) working_.emplace(session.model());
}

StepBuilder::StepBuilder(const WorkbookSession& session) : StepBuilder(session, false) {}

// With a const session the style table cannot be appended to, so the first restyle makes a copy of
// it.
StepBuilder StepBuilder::in_place(const WorkbookSession& session) { return StepBuilder(session, true); }

// With a mutable session, new formats go straight into its style table. They are noted in
// appends_, so they can be taken out again.
StepBuilder StepBuilder::in_place(WorkbookSession& session) {
  StepBuilder b(session, true);
  b.own_styles_ = &session.model_.styles;
  return b;
}

bool StepBuilder::stages_in_place(const WorkbookSession& session, const OpList& ops) {
  // A replica is kept off this road because its room check needs a staged model. An empty list
  // answers no here, while the overload for recorded steps answers yes to one.
  return !session.is_collaborative() && !ops.empty() && std::all_of(ops.begin(), ops.end(), ops::is_format_edit);
}

bool StepBuilder::stages_in_place(const OpList& step) {
  // An exact restore sets array ranges and takes a whole recalculation on a
  // copy: the model before the step is then there to read.
  return std::all_of(step.begin(), step.end(), [](const EditOp& op) {
    const auto* o = op.get_if<EditOp::SetCell>();
    return o && o->how != ops::CellWrite::Exact;
  });
}

// In place this is the session's model without the waiting writes, so code that needs a cell as
// staged has to go through staged_cell.
const model::WorkbookModel& StepBuilder::model() const noexcept { return working_ ? *working_ : session_->model(); }

// The copy comes first if a restyle made one. Otherwise this is the model's table, which is also
// the one an in-place builder with a mutable session appends to.
const model::Stylesheet& StepBuilder::styles() const noexcept { return styles_ ? *styles_ : model().styles; }

// The range is tested against the staged model, so a sheet this step has inserted is within it.
Result<void> StepBuilder::check_sheet(std::uint32_t sheet) const {
  if (sheet >= model().sheets.size()) return fail(WorkbookError::sheet_out_of_range(sheet));
  return session_->check_editable(sheet);
}

// Refuses a step that types into a cell a legacy array fills, unless the step also rewrites the
// array's anchor. With an array over A1:A3, typing A2 is refused, while typing A1 and A2 together
// passes in either order. The error names the earliest offending write.
Result<void> StepBuilder::check_array_members() const {
  const model::WorkbookModel& m = model();
  // The typed cells on sheets holding arrays, with the place of their first write.
  // A target typed with what it already holds is typed all the same: it
  // comes just before the write at its place.
  std::vector<std::pair<calc::CellKey, std::size_t>> typed;
  auto note = [&](const model::CellAddress& a, std::size_t order) {
    const model::Sheet* sheet = m.sheet(a.sheet.index);
    if (sheet && !sheet->array_formulas.empty()) typed.emplace_back(calc::to_key(a), order);
  };
  // Write number i gets place 2i + 1 and an unchanged target gets twice the number of writes
  // before it. A target typed after one write gets 2, between that write at 1 and the next at 3.
  // Odd places thus mark real writes.
  for (std::size_t i = 0; i < written_.size(); ++i) note(written_[i], 2 * i + 1);
  for (const auto& [a, at] : typed_unchanged_) note(a, 2 * at);
  if (typed.empty()) return {};
  // Ordered by cell, the entries of a sheet lie together and run row by row, which lets the
  // searches below jump instead of scan.
  std::stable_sort(typed.begin(), typed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  using Iter = decltype(typed)::const_iterator;
  auto at_or_after = [](Iter from, Iter to, calc::CellKey k) {
    return std::lower_bound(from, to, k, [](const auto& e, const calc::CellKey& x) { return e.first < x; });
  };
  std::optional<std::pair<std::size_t, calc::CellKey>> first;  // the earliest refused write
  for (Iter from = typed.begin(); from != typed.end();) {
    const std::uint32_t s = from->first.sheet;
    // The first possible key of the next sheet bounds this one's entries. The sheet exists, since
    // note() kept no entry for a missing one.
    const Iter to = at_or_after(from, typed.end(), calc::CellKey{s + 1, 0, 0});
    for (const auto& [pos, array] : m.sheets[s].array_formulas) {
      if (!array.legacy) continue;
      const calc::CellKey anchor{s, pos.row, pos.col};
      // Rewritten (an odd place: a write), the anchor frees its range.
      bool freed = false;
      for (Iter a = at_or_after(from, to, anchor); a != to && a->first == anchor; ++a) freed = freed || a->second % 2 == 1;
      if (freed) continue;
      const model::CellRange r = array.range.normalized();
      // The writes in the range's rows, row by row from its first column.
      for (Iter it = at_or_after(from, to, calc::CellKey{s, r.start.row, r.start.col});
           it != to && it->first.row <= r.end.row;) {
        // Past the last column the search jumps to the range's first column in the next row. For
        // B2:C4, an entry at F2 leads on to B3 without visiting the rest of row 2.
        if (it->first.col > r.end.col) {
          it = at_or_after(it, to, calc::CellKey{s, it->first.row + 1, r.start.col});
          continue;
        }
        // Stepping on by one can enter a new row to the left of the range, so the first column is
        // tested here as well.
        if (it->first.col >= r.start.col && !(it->first == anchor) && (!first || it->second < first->first))
          first = std::pair{it->second, it->first};
        ++it;
      }
    }
    from = to;
  }
  if (!first) return {};
  return fail(WorkbookError::invalid_operation(fmt::format(
      "{} is filled by an array formula", model::format_cell_address(model::cell_ref(first->second.row, first->second.col)))));
}

// Runs ahead of staging, because staged_cell and push_write use the sheet index without a check.
Result<void> StepBuilder::check_target(std::uint32_t sheet, model::CellRef ref) const {
  if (auto s = check_sheet(sheet); !s) return s;
  if (!in_grid(ref)) return fail(WorkbookError::cell_out_of_range(ref.row, ref.col));
  return {};
}

// Null means the cell is empty or not stored, also when a waiting write cleared it. The pointer
// leads into the forward list or the model, so a later write may invalidate it; copy what is
// needed first.
const model::Cell* StepBuilder::staged_cell(std::uint32_t sheet, model::CellRef ref) const {
  if (!working_ && !latest_.empty()) {
    // The writes wait for the commit: the latest one of the cell is what it holds.
    if (auto it = latest_.find(cell_slot(sheet, ref)); it != latest_.end()) {
      const auto& cell = forward_[it->second].as<EditOp::SetCell>().cell;
      return cell.is_empty() ? nullptr : &cell;
    }
  }
  return model().sheets[sheet].cell(ref.row, ref.col);
}

Result<bool> StepBuilder::write_cell(std::uint32_t sheet, model::CellRef ref, model::Cell cell, SameCell same) {
  // stage_cell does not test the target itself, so this has to come first.
  if (auto t = check_target(sheet, ref); !t) return fail(t.error());
  return stage_cell(sheet, ref, std::move(cell), same);
}

// Returns the cell as it stood before this write, which the caller records as the inverse. The old
// cell is copied first because `stored` may point into the list or sheet about to change.
model::Cell StepBuilder::push_write(std::uint32_t sheet, model::CellRef ref, model::Cell cell, ops::CellWrite how) {
  const model::Cell* stored = staged_cell(sheet, ref);
  model::Cell before = stored ? *stored : model::Cell{};
  const model::CellAddress address{{sheet}, model::cell_ref(ref.row, ref.col)};
  if (working_) {
    forward_.push_back(EditOp::SetCell{address, cell, how});
    working_->sheets[sheet].set_cell(ref.row, ref.col, std::move(cell));
  } else {
    // The size before the push is the index the new write will have. An index stays good when
    // forward_ grows, where a pointer would not.
    latest_.insert_or_assign(cell_slot(sheet, ref), forward_.size());
    forward_.push_back(EditOp::SetCell{address, std::move(cell), how});
  }
  // Restyles and restores are not input, so they stay out of the list that the array check goes
  // by.
  if (how == ops::CellWrite::Typed) written_.push_back(address);
  return before;
}

// Typing nothing into a cell a spill filled, which holds no input, changes
// nothing; unless this step already wrote the cell. (A legacy array's cell
// is no spill's: typing into it is refused.)
bool StepBuilder::types_nothing_over_spill(std::uint32_t sheet, model::CellRef ref, const model::Cell* stored,
                                           const model::Cell& cell) const {
  if (!stored || cell.has_formula() || !cell.value.is_empty() || stored->style != cell.style) return false;
  if (!session_->holds_spilled_value(sheet, ref.row, ref.col)) return false;
  if (session_->holds_legacy_array_value(sheet, ref.row, ref.col)) return false;
  // The session answers for its own model, not for this step. Once the step has written the cell,
  // that answer is out of date. The scan comes last, after the cheaper tests.
  return std::none_of(written_.begin(), written_.end(), [&](const model::CellAddress& a) {
    return a.sheet.index == sheet && a.cell.row == ref.row && a.cell.col == ref.col;
  });
}

// Gives false when there is nothing to stage and leaves the lists as they were. The input limits
// are tested before the cell is compared or written.
Result<bool> StepBuilder::stage_cell(std::uint32_t sheet, model::CellRef ref, model::Cell cell, SameCell same) {
  if (auto e = check_cell_input_limits(cell); !e) return fail(e.error());
  const model::Cell* stored = staged_cell(sheet, ref);
  if (same == SameCell::Exactly && types_nothing_over_spill(sheet, ref, stored, cell)) return false;
  if (same_cell(stored, cell)) {
    // The pointers match when the cell comes from the model and not from a waiting write. An equal
    // value there is still staged if an array filled it.
    if (!(same == SameCell::Exactly && stored == model().sheets[sheet].cell(ref.row, ref.col) &&
          holds_array_value(model().sheets[sheet], ref.row, ref.col)))
      return false;
    // The model will compare equal to the session's, so this flag keeps finish() from dropping the
    // step.
    over_array_value_ = true;
  }
  OpList inverse;
  // push_write runs while the inverse operation is being built, and the old cell it returns
  // becomes that operation's content.
  inverse.push_back(
      EditOp::SetCell{{{sheet}, model::cell_ref(ref.row, ref.col)}, push_write(sheet, ref, std::move(cell), ops::CellWrite::Typed)});
  inverses_.push_back(std::move(inverse));
  return true;
}

// The text is read against the model and takes the format a new cell there would have. The parsed
// tree reaches the caller only if the cell was really written.
Result<bool> StepBuilder::type_cell(std::uint32_t sheet, model::CellRef ref, std::string_view text,
                                    calc::ParsedFormula* typed) {
  if (auto t = check_target(sheet, ref); !t) return fail(t.error());
  calc::ParsedFormula tree;
  model::Cell cell = interpret_user_input(model(), sheet, ref.row, ref.col, text, tree,
                                         session_->new_cell_style(model(), sheet, ref.row, ref.col));
  auto wrote = stage_cell(sheet, ref, std::move(cell), SameCell::Exactly);
  if (wrote && *wrote && typed) *typed = std::move(tree);
  // The number of writes so far marks where this target was typed, for the order in
  // check_array_members.
  if (wrote && !*wrote) typed_unchanged_.emplace_back(model::CellAddress{{sheet}, model::cell_ref(ref.row, ref.col)}, written_.size());
  return wrote;
}

Result<void> StepBuilder::apply(const OpList& ops) {
  // The whole list is screened before the first operation is applied, so one that a replica cannot
  // share is refused with nothing staged.
  if (session_->is_collaborative() &&
      std::any_of(ops.begin(), ops.end(), [](const EditOp& op) { return !ops::traits(op).collaborative; })) {
    return fail(WorkbookError::of(WorkbookErrorKind::CollaborativeStructureOperation));
  }
  for (const auto& op : ops)
    if (auto r = apply(op); !r) return r;
  return {};
}

Result<void> StepBuilder::check_operation(const model::WorkbookModel& m, const EditOp& op) {
  if (session_->is_collaborative() && !ops::traits(op).collaborative) {
    return fail(WorkbookError::of(WorkbookErrorKind::CollaborativeStructureOperation));
  }
  if (auto s = ops::target_sheet(op)) {
    // Sheets the step itself inserts are not targets yet.
    if (*s >= session_->model().sheets.size()) return fail(WorkbookError::sheet_out_of_range(*s));
    if (auto e = session_->check_editable(*s); !e) return e;
  }
  // Names are read once and then follow each applied operation, so the part check sees a sheet
  // renamed earlier in the step under its new name.
  if (!names_known_) {
    for (const auto& s : m.sheets) names_.push_back(s.name);
    names_known_ = true;
  }
  if (auto g = check_part_references(*session_, names_, op); !g) return g;
  return validate_sheet_operation(m, op);
}

Result<void> StepBuilder::apply(const EditOp& op) {
  // A builder in place has no model to apply to; format edits are the kind it can express as cell
  // writes.
  if (!working_) {
    if (ops::is_format_edit(op)) return restyle(op);
    return fail(WorkbookError::invalid_operation("internal error: operations staged in place"));
  }
  auto& working = *working_;
  if (auto c = check_operation(working, op); !c) return c;
  // Comes after check_operation, which has already tested the target sheet's index.
  if (auto* o = op.get_if<EditOp::InsertRows>()) {
    if (auto b = check_insertion_room(working.sheets[o->sheet], op, o->at, o->count, true); !b) return b;
  } else if (auto* o = op.get_if<EditOp::InsertColumns>()) {
    if (auto b = check_insertion_room(working.sheets[o->sheet], op, o->at, o->count, false); !b) return b;
  }
  if (ops::traits(op).interns_styles && working.styles.cell_xfs.empty()) {
    // An empty table gets its default entries before the edit adds formats of its own. The flag
    // lets finish() take them out if nothing was added.
    model::seed_default_styles(working.styles);
    seeded_ = true;
  }
  // A replica's own format edits index their formats as its peers' catalog does.
  std::optional<ops::CellReader> cells;
  // The reader supplies row or column formats for cells not stored, so a patch builds on what a
  // new cell there would show.
  if (ops::is_format_edit(op)) cells = new_cell_reader(working, *ops::target_sheet(op));
  auto inverse = cells ? ops::apply_format_edit(working, op,
                                                session_->is_collaborative() ? ops::FormatRoad::Resolved
                                                                             : ops::FormatRoad::AsRead,
                                                &*cells)
                       : ops::apply_operation(working, op);
  if (!inverse) return fail(WorkbookError::operation(inverse.error()));
  // Recorded after the operation has succeeded, so the operation, its inverse and the sheet names
  // stay in step.
  forward_.push_back(op);
  inverses_.push_back(std::move(*inverse));
  apply_op_to_sheet_names(names_, op);
  if (auto* o = op.get_if<EditOp::SetCell>(); o && o->how == ops::CellWrite::Typed) written_.push_back(o->address);
  // Once set, this stays set: a single operation beyond cells and formats calls for the whole
  // validation.
  whole_check_ = whole_check_ || !changes_cells_and_formats(op);
  return {};
}

ops::CellReader StepBuilder::new_cell_reader(const model::WorkbookModel& m, std::uint32_t sheet) const {
  // One cell of scratch: the edit reads each cell's style before the next.
  auto fresh = std::make_shared<model::Cell>();
  // The reader refers to the model and this builder without owning them, so it must not outlive
  // either. A returned scratch cell is good until the next call.
  return [this, &m, sheet, fresh](std::uint32_t row, std::uint32_t col) -> const model::Cell* {
    if (const model::Cell* c = m.sheets[sheet].cell(row, col)) return c;
    fresh->style = session_->new_cell_style(m, sheet, row, col);
    return fresh->style ? fresh.get() : nullptr;
  };
}

// Computes the new formats first and then stages them as cell writes with the old cells as
// inverse, which gives a format edit without a copied model.
Result<void> StepBuilder::restyle(const EditOp& op) {
  if (auto c = check_operation(session_->model(), op); !c) return c;
  const std::uint32_t sheet = *ops::target_sheet(op);
  model::Stylesheet* styles = own_styles_;
  if (styles) {
    // Noted ahead of the seeding and the new formats, so that a roll back can take both out.
    appends_.begin(*styles);
  } else {
    // Copied at the first restyle; later ones in the same step add to that copy.
    if (!styles_) styles_.emplace(session_->model().styles);
    styles = &*styles_;
  }
  if (styles->cell_xfs.empty()) {
    model::seed_default_styles(*styles);
    seeded_ = true;
  }
  model::Cell fresh;
  // Reading through staged_cell lets a second format edit build on the first: bold followed by
  // italic gives both.
  auto cells = ops::restyle_cells(*styles, [&](std::uint32_t row, std::uint32_t col) -> const model::Cell* {
    if (const model::Cell* c = staged_cell(sheet, model::cell_ref(row, col))) return c;
    fresh.style = session_->new_cell_style(model(), sheet, row, col);
    return fresh.style ? &fresh : nullptr;
  }, op);
  if (!cells) return fail(WorkbookError::operation(cells.error()));
  // One inverse list, in the order the edit applied to a model gives it.
  OpList inverse;
  inverse.reserve(cells->size());
  for (const auto& r : *cells) {
    const model::Cell* stored = staged_cell(sheet, r.cell);
    model::Cell next = stored ? *stored : model::Cell{};
    // Value and formula stay as staged. A cell that was not stored becomes an empty one with a
    // format.
    next.style = r.style;
    inverse.push_back(EditOp::SetCell{{{sheet}, r.cell}, push_write(sheet, r.cell, std::move(next), ops::CellWrite::Restyle),
                                      ops::CellWrite::Restyle});
  }
  inverses_.push_back(std::move(inverse));
  // Operations that carry a range have it noted beside their sheet; the test is made at compile
  // time for each operation type.
  std::visit([&](const auto& x) {
    if constexpr (requires { x.range; }) format_ranges_.emplace_back(sheet, x.range);
  }, op.node);
  return {};
}

Result<void> StepBuilder::replay(const OpList& step) {
  if (!working_) {
    // Cell writes, written as recorded (a restyle gives the cell as staged
    // its recorded format); the inverse in undo order.
    if (!stages_in_place(step))
      return fail(WorkbookError::invalid_operation("internal error: a history step staged in place"));
    OpList inverse;
    inverse.reserve(step.size());
    for (const auto& op : step) {
      const auto& o = op.as<EditOp::SetCell>();
      const std::uint32_t sheet = o.address.sheet.index;
      // The sheet is tested before staged_cell and push_write index it.
      if (sheet >= model().sheets.size()) return fail(WorkbookError::sheet_out_of_range(sheet));
      model::Cell next = o.cell;
      if (o.how == ops::CellWrite::Restyle) {
        const model::Cell* stored = staged_cell(sheet, o.address.cell);
        next = stored ? *stored : model::Cell{};
        // The recorded content is ignored for a restyle. If the record holds 5 and the cell now
        // holds 8, it keeps 8 and takes the recorded format.
        next.style = o.cell.style;
      }
      inverse.push_back(EditOp::SetCell{o.address, push_write(sheet, o.address.cell, std::move(next), o.how), o.how});
    }
    // finish() reverses the order of the lists but not the order within one, so this list is
    // turned round here.
    std::reverse(inverse.begin(), inverse.end());
    inverses_.push_back(std::move(inverse));
    // Tells finish() to skip the array check, the limits and the comparison with the session's
    // model.
    replayed_ = true;
    return {};
  }
  auto inverse = ops::replay_operations(*working_, step);
  if (!inverse) return fail(WorkbookError::operation(inverse.error()));
  // Copied and not moved, since the recorded step belongs to the caller.
  forward_.insert(forward_.end(), step.begin(), step.end());
  inverses_.push_back(std::move(*inverse));  // already in undo order
  for (const auto& op : step)
    if (auto* o = op.get_if<EditOp::SetCell>(); o && o->how == ops::CellWrite::Typed) written_.push_back(o->address);
  replayed_ = true;
  return {};
}

// Callable on an rvalue, because it moves the builder's lists into the step and leaves the builder
// spent.
Result<Step> StepBuilder::finish(LocalOrigin origin, Recalc recalc, bool tracked) && {
  Step step;
  step.origin_ = origin;
  step.recalc_ = recalc;
  step.tracked_ = tracked;
  // A builder that staged nothing gives an empty step that still carries its origin, recalculation
  // kind and tracking.
  if (forward_.empty()) return step;
  // A step of the history passed the check when it was made.
  if (!replayed_)
    if (auto a = check_array_members(); !a) return fail(a.error());
  const model::WorkbookModel& base = session_->model();
  if (working_) {
    auto& working = *working_;
    // Seeded entries that nothing came to use are dropped again.
    if (seeded_ && working.styles.cell_xfs.size() == 1) working.styles = base.styles;
    if (!replayed_) {
      if (whole_check_) {
        if (auto v = validate_workbook(working); !v) return fail(v.error());
        if (auto v = check_anchor_agreement(working); !v) return fail(v.error());
      } else if (auto v = check_written_cells(working.styles, forward_); !v) {
        return fail(v.error());
      }
      // Edits that cancel out, such as A1 from 1 to 2 and back to 1, give an empty step. The
      // return comes before the operations and the model are handed over.
      if (working == base && !over_array_value_) return step;
    }
    step.model_ = std::move(working);
  } else {
    // Seeded entries that nothing came to use are dropped again.
    if (seeded_ && styles_ && styles_->cell_xfs.size() == 1) styles_.reset();
    // A size of one means that nothing joined the seeded entry, so the session's own table goes
    // back to how it was.
    if (seeded_ && own_styles_ && own_styles_->cell_xfs.size() == 1) appends_.roll_back();
    if (!replayed_) {
      // Has to precede the moves below: styles() reads styles_, which is handed to the step next.
      if (auto v = check_written_cells(styles(), forward_); !v) return fail(v.error());
    }
    step.styles_ = std::move(styles_);
    step.appends_ = std::move(appends_);
    step.format_ranges_ = std::move(format_ranges_);
  }
  std::size_t n = 0;
  for (const auto& l : inverses_) n += l.size();
  step.inverse_.reserve(n);
  // The last change is undone first. For A1 going from 1 to 2 to 3, the inverse writes 2 and then
  // 1; the other order would end on 2.
  for (auto it = inverses_.rbegin(); it != inverses_.rend(); ++it)
    for (auto& op : *it) step.inverse_.push_back(std::move(op));
  step.operations_ = std::move(forward_);
  step.written_ = std::move(written_);
  return step;
}

}  // namespace vantreo::session
