#pragma once
// Staging one change of a workbook. Every road that changes cells, formats or
// sheets (typed cells, operations, undo and redo, accepted proposals, JSON
// batches) builds its step here, on a working copy of the model, so the
// guards, the inverse operations in undo order, the spill rule and the seeding
// of default styles live in one place. WorkbookSession::commit installs the
// finished step; the workbook does not change before that.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "calc/engine/graph.hpp"
#include "calc/engine/recalc.hpp"
#include "calc/eval/parse_cache.hpp"
#include "model/workbook.hpp"
#include "ops/edit_op.hpp"
#include "ops/restyle.hpp"
#include "session/collab_commit.hpp"
#include "session/error.hpp"

namespace vantreo::session {

class WorkbookSession;

// How a step brings the formula results up to date.
enum class Recalc : std::uint8_t {
  FromWritten,  // the written cells, what depends on them and the volatile formulas
  Whole,        // every formula: the step moves cells or changes more than cells
};

// How a cell to write is compared with the one already stored.
enum class SameCell : std::uint8_t {
  Exactly,   // typed input: a value typed over an array's equal value is still a write
  BySource,  // written as given
};

// Whether `next` counts as the cell stored there (null: none), so that
// writing it is no edit: the same formula text (a cached result aside) or
// value, and the same style.
bool same_cell(const model::Cell* stored, const model::Cell& next);
// Whether the cell's stored value was written by another anchor's array or
// spill: a value typed over it is a write whatever it equals.
bool holds_array_value(const model::Sheet& sheet, std::uint32_t row, std::uint32_t col);

// A staged change, ready for WorkbookSession::commit.
class Step {
 public:
  Step(Step&&) noexcept = default;
  Step& operator=(Step&&) noexcept = default;

  // Nothing to commit: every write matched what is stored, or the changes
  // cancelled out.
  bool empty() const noexcept { return operations_.empty(); }
  const ops::OpList& operations() const noexcept { return operations_; }
  // Applied in order, undoes the step.
  const ops::OpList& inverse() const noexcept { return inverse_; }
  // The cells the step's typed cell writes rewrote, in write order; restyled
  // and exactly restored cells are not among them.
  const std::vector<model::CellAddress>& written() const noexcept { return written_; }
  // Whether operation `i` writes a cell as typed input.
  bool types(std::size_t i) const noexcept {
    const auto* o = operations_[i].get_if<ops::EditOp::SetCell>();
    return o && o->how == ops::CellWrite::Typed;
  }
  // Whether the step gives cells and their array ranges back as they stood.
  bool restores_exactly() const noexcept;
  Recalc recalc() const noexcept { return recalc_; }
  LocalOrigin origin() const noexcept { return origin_; }
  // Records a history step (the JSON batch can ask for none).
  bool tracked() const noexcept { return tracked_; }
  // The model after the step; none for a step staged in place, whose cell
  // writes the commit applies to the session's own model.
  const model::WorkbookModel* model() const noexcept { return model_ ? &*model_ : nullptr; }
  // The stylesheet after a step staged in place that interned formats; none:
  // as it is.
  const model::Stylesheet* styles() const noexcept { return styles_ ? &*styles_ : nullptr; }
  // The ranges of the format edits staged in place, whose rows the save
  // writes again as the edits themselves would have it.
  const std::vector<std::pair<std::uint32_t, model::CellRange>>& format_ranges() const noexcept {
    return format_ranges_;
  }

  // The spill rule: undoing a write over a value that a spill put there gives
  // the cell back to its spill (an empty value the anchor fills again), not a
  // typed copy of the value. `before` is the model the step starts from.
  void forget_spilled_values(const calc::EngineState& engine, const model::WorkbookModel& before);

 private:
  friend class StepBuilder;
  friend class WorkbookSession;
  Step() = default;

  std::optional<model::WorkbookModel> model_;
  // The recalculation of `model_` made beforehand (a proposal's, whose
  // preview it is) and the engine it left: committed as it is.
  struct Prepared {
    calc::EngineState engine;
    calc::CalculationReport report;
  };
  std::optional<Prepared> prepared_;
  std::optional<model::Stylesheet> styles_;
  // Or: the formats appended to the session's own stylesheet.
  model::StyleAppends appends_;
  std::vector<std::pair<std::uint32_t, model::CellRange>> format_ranges_;
  ops::OpList operations_;
  ops::OpList inverse_;
  std::vector<model::CellAddress> written_;
  Recalc recalc_ = Recalc::FromWritten;
  LocalOrigin origin_ = LocalOrigin::User;
  bool tracked_ = true;
};

// Builds one step. Each call checks what it stages and fails without staging
// anything; a failed or dropped builder leaves the session as it was.
class StepBuilder {
 public:
  // Stages on a working copy of the session's model, which shares every cell
  // chunk with it until a write copies that chunk.
  explicit StepBuilder(const WorkbookSession& session);
  // Stages cell writes only, on nothing: the commit applies them to the
  // session's own model under a journal. A one-cell edit of a big sheet then
  // costs neither a copy of its chunk list nor a compare of two models.
  // Format edits are staged as the cell writes they come to, with the
  // formats they intern in a copy of the stylesheet, and history steps of
  // cell writes are replayed as such: each costs the cells it touches.
  static StepBuilder in_place(const WorkbookSession& session);
  // The same, for a caller that holds the session alone: format edits
  // intern into the session's own stylesheet (cut back unless the step is
  // installed), so a new format costs what it adds, not a copy of the
  // stylesheet and of its lookups.
  static StepBuilder in_place(WorkbookSession& session);
  // Whether the edits can be staged in place: format edits only, on a
  // workbook that is not collaborative (a replica mirrors them as they are).
  static bool stages_in_place(const WorkbookSession& session, const ops::OpList& ops);
  // Whether a step of the history replays in place: cell writes that set no
  // array range.
  static bool stages_in_place(const ops::OpList& step);

  StepBuilder(StepBuilder&&) noexcept = default;

  // The model as staged so far (in place: the session's, without the writes).
  const model::WorkbookModel& model() const noexcept;
  // The stylesheet as staged so far.
  const model::Stylesheet& styles() const noexcept;
  // The cell as staged so far at the address (none: no cell).
  const model::Cell* staged_cell(std::uint32_t sheet, model::CellRef ref) const;

  // ---- guards
  // The sheet exists and is an editable worksheet.
  Result<void> check_sheet(std::uint32_t sheet) const;
  // No cell typed so far is a member (not the anchor) of a legacy array
  // whose anchor the step leaves as it is: changing part of an array is
  // refused, as spreadsheets refuse it. A step that rewrites or clears the
  // anchor frees the whole range first, so it may type into it.
  Result<void> check_array_members() const;

  // ---- cell writes: the sheet, the grid and the input limits are checked
  // first; a cell equal to the stored one (`same`) stages nothing (false).
  Result<bool> write_cell(std::uint32_t sheet, model::CellRef ref, model::Cell cell,
                          SameCell same = SameCell::Exactly);
  // Text as a user types it into the cell, interpreted against the staged
  // model (in place: against the session's); `typed` receives the tree of a
  // formula.
  Result<bool> type_cell(std::uint32_t sheet, model::CellRef ref, std::string_view text,
                         calc::ParsedFormula* typed = nullptr);

  // ---- operations: a collaborative workbook takes only the kinds that keep
  // its structure; then per operation the target sheet, the package parts
  // that reference moved cells, the operation's own checks and the room an
  // insertion needs. A workbook without styles gets its default format first.
  Result<void> apply(const ops::OpList& ops);
  Result<void> apply(const ops::EditOp& op);
  // A step of the history, replayed as recorded (it passed the checks when it
  // was made).
  Result<void> replay(const ops::OpList& step);

  // The step: inverses in undo order, seeded styles that nothing used
  // dropped, the changed parts validated. Empty when nothing was staged or
  // the working copy ends equal to the model it started from (a replayed
  // step always commits).
  Result<Step> finish(LocalOrigin origin, Recalc recalc, bool tracked = true) &&;

 private:
  StepBuilder(const WorkbookSession& session, bool in_place);
  Result<void> check_target(std::uint32_t sheet, model::CellRef ref) const;
  // write_cell once the target is checked.
  Result<bool> stage_cell(std::uint32_t sheet, model::CellRef ref, model::Cell cell, SameCell same);
  bool types_nothing_over_spill(std::uint32_t sheet, model::CellRef ref, const model::Cell* stored,
                                const model::Cell& cell) const;
  // A cell write staged as it is; returns the cell it replaces (empty: none).
  model::Cell push_write(std::uint32_t sheet, model::CellRef ref, model::Cell cell, ops::CellWrite how);
  // A format edit in place: the cells of its range whose format changes.
  Result<void> restyle(const ops::EditOp& op);
  // The cells of a sheet of `m` as a format edit reads them: a cell not
  // stored reads as the format it would take.
  ops::CellReader new_cell_reader(const model::WorkbookModel& m, std::uint32_t sheet) const;
  // The checks every operation passes before it is staged.
  Result<void> check_operation(const model::WorkbookModel& m, const ops::EditOp& op);

  const WorkbookSession* session_;
  bool replayed_ = false;
  bool seeded_ = false;
  // A typed value replaced an equal one an array or spill wrote: the step is
  // no no-op although the cells compare equal.
  bool over_array_value_ = false;
  // An operation changed more than cells and formats: the whole workbook is
  // validated again.
  bool whole_check_ = false;
  std::optional<model::WorkbookModel> working_;
  bool names_known_ = false;
  std::vector<std::string> names_;  // sheet names as the staged operations leave them
  ops::OpList forward_;
  std::vector<ops::OpList> inverses_;  // per operation, in application order
  std::vector<model::CellAddress> written_;
  // Cells typed with what they held (nothing staged), with the number of
  // writes before them: typing into part of an array is refused all the same.
  std::vector<std::pair<model::CellAddress, std::size_t>> typed_unchanged_;
  // In place: the stylesheet once a format edit interns into it, the format
  // edits' ranges and the latest write of each cell (an index into forward_).
  std::optional<model::Stylesheet> styles_;
  model::Stylesheet* own_styles_ = nullptr;  // the session's, when staged by its holder
  model::StyleAppends appends_;
  std::vector<std::pair<std::uint32_t, model::CellRange>> format_ranges_;
  std::unordered_map<std::uint64_t, std::size_t> latest_;
};

}  // namespace vantreo::session
