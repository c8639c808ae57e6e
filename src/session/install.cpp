// The session core: the one road that swaps a finished change into the
// workbook, and the local road (a staged step to its installation).
#include "session/install.hpp"

#include <algorithm>
#include <tuple>
#include <type_traits>
#include <vector>

#include "ops/restyle.hpp"
#include "ops/traits.hpp"
#include "session/display_cache.hpp"
#include "session/session.hpp"
#include "session/spill_format.hpp"

namespace vantreo::session {

using ops::EditOp;
using ops::OpList;

static_assert(std::is_nothrow_move_assignable_v<model::WorkbookModel>);
static_assert(std::is_nothrow_move_assignable_v<calc::EngineState>);
static_assert(std::is_nothrow_move_assignable_v<calc::CalculationReport>);
static_assert(std::is_nothrow_move_constructible_v<model::Stylesheet>);
static_assert(std::is_nothrow_move_assignable_v<model::Stylesheet>);

// ---------------------------------------------------------------- ModelJournal

ModelJournal::ModelJournal(model::WorkbookModel& m) : m_(&m) {
  arrays_.reserve(m.sheets.size());
  for (const auto& s : m.sheets) arrays_.push_back(s.array_formulas);
  for (auto& s : m.sheets) s.cells.open_journal();
}

void ModelJournal::keep() noexcept {
  if (!m_) return;
  for (auto& s : m_->sheets) s.cells.close_journal();
  m_ = nullptr;
  arrays_.clear();
  styles_.reset();
  tables_.reset();
  appends_.keep();
}

void ModelJournal::replace_styles(model::Stylesheet&& next) noexcept {
  if (!styles_) styles_.emplace(std::move(m_->styles));
  m_->styles = std::move(next);
}

void ModelJournal::replace_tables(std::vector<model::Table>&& next) noexcept {
  if (!tables_) tables_.emplace(std::move(m_->tables));
  m_->tables = std::move(next);
}

void ModelJournal::roll_back() noexcept {
  if (!m_) return;
  for (std::size_t i = 0; i < m_->sheets.size() && i < arrays_.size(); ++i) {
    m_->sheets[i].cells.roll_back_journal();
    m_->sheets[i].array_formulas = std::move(arrays_[i]);
  }
  if (styles_) m_->styles = std::move(*styles_);
  if (tables_) m_->tables = std::move(*tables_);
  appends_.roll_back();
  m_ = nullptr;
}

Installation::Installation(WorkbookSession& s) noexcept : session(&s), rows(&s.written_rows_) {}

Installation::~Installation() {
  if (!installed && engine_touched) session->engine_.reset();
}

// ---------------------------------------------------------------- install

void WorkbookSession::install(Installation& c) noexcept {
  if (c.model) {
    if (c.keep_replaced) c.replaced = std::move(model_);
    model_ = std::move(*c.model);
  }
  if (c.journal) c.journal->keep();
  if (c.engine) engine_ = std::move(*c.engine);
  if (c.fully_calculated) fully_calculated_ = true;
  if (c.report) {
    const bool quiet = c.report->cycles.empty() && c.report->limited.empty();
    calc_settled_ = c.fully_calculated ? quiet : calc_settled_ && quiet;
    last_calculation_ = std::move(*c.report);
  }
  written_rows_.take(std::move(c.rows));

  history_.take(std::move(c.history));
  if (c.book) book_ = std::move(c.book);
  if (c.structure_changed) structure_changed_ = *c.structure_changed;

  if (c.records) mirror_.take(std::move(*c.records));
  if (c.document) mirror_.replace(std::move(*c.document), std::move(c.frozen).value_or(FrozenStructure{}));
  else if (c.frozen) mirror_.set_frozen(std::move(*c.frozen));
  if (c.clear_sheet_order_history) mirror_.clear_sheet_order_history();
  if (c.whole_document) mirror_.set_model_behind(false);

  views_.advance_generation();
  views_.take(c.display);
  if (c.active_sheet) active_sheet_ = *c.active_sheet;
  if (c.drop_proposals) proposals_.clear();

  if (c.modified) modified_ = true;
  if (c.version_id) version_id_ = std::move(*c.version_id);
  if (c.bump_version) ++version_counter_;
  c.installed = true;
}

calc::EngineState& WorkbookSession::engine() {
  if (!engine_) engine_ = calc::EngineState::build(model_);
  return *engine_;
}

void WorkbookSession::format_spilled(model::WorkbookModel& m, const calc::EngineState& engine,
                                     const calc::CalculationReport& report, std::vector<calc::CellKey> typed) const {
  format_spilled_cells(m, engine, report.changed, std::move(typed),
                       [&](std::uint32_t s, std::uint32_t r, std::uint32_t c) { return new_cell_style(m, s, r, c); });
}

calc::CalculationReport WorkbookSession::stage_whole_recalc(model::WorkbookModel& m, Installation& change,
                                                            std::optional<double> now_serial,
                                                            std::span<const calc::CellKey> written, bool fresh) {
  name_table_columns(m, &m == &model_ && change.journal ? &*change.journal : nullptr, std::nullopt);
  // The run starts from the engine there is and takes it.
  change.engine_touched = true;
  auto [state, report] = calc::recalculate_all(m, now_serial, written, engine_ && !fresh ? &*engine_ : nullptr);
  name_table_columns_after_run(m, &m == &model_ && change.journal ? &*change.journal : nullptr, state, report,
                               now_serial);
  format_spilled(m, state, report, {written.begin(), written.end()});
  change.engine = std::move(state);
  change.fully_calculated = true;
  change.rows.note_cells(report.changed);
  return report;
}

bool WorkbookSession::name_table_columns(model::WorkbookModel& m, ModelJournal* journal,
                                         std::optional<std::span<const model::CellAddress>> written) const {
  if (!source_ || m.tables.empty()) return false;
  const read::SourcePackage& src = *source_;
  // More cells than the headers hold: looking at every header costs less.
  std::uint64_t headers = 0;
  for (const auto& t : m.tables) headers += t.range.normalized().col_count();
  if (written && written->size() > headers) written.reset();
  // The written cells in order, so each table's header row is one search.
  using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
  std::vector<Key> keys;
  if (written) {
    keys.reserve(written->size());
    for (const auto& a : *written) keys.emplace_back(a.sheet.index, a.cell.row, a.cell.col);
    std::sort(keys.begin(), keys.end());
  }
  auto in_header = [&](const model::Table& t) {
    if (!written || t.header_row_count == 0) return !written.has_value();
    const model::CellRange r = t.range.normalized();
    const std::uint32_t row = r.start.row + t.header_row_count - 1;
    auto it = std::lower_bound(keys.begin(), keys.end(), Key{t.sheet, row, r.start.col});
    return it != keys.end() && *it <= Key{t.sheet, row, r.end.col};
  };
  std::optional<std::vector<model::Table>> next;
  for (std::size_t t = 0; t < m.tables.size() && t < src.baseline.tables.size(); ++t) {
    const model::Table& now = m.tables[t];
    const model::Table& read = src.baseline.tables[t];
    if (now.sheet >= book_->origins.size() || book_->origins[now.sheet] != read.sheet ||
        read.sheet >= src.baseline.sheets.size() || !in_header(now))
      continue;
    auto names = model::typed_header_names(m, now, read, src.baseline.sheets[read.sheet]);
    if (!names || *names == now.columns) continue;
    if (!next) next = m.tables;
    (*next)[t].columns = std::move(*names);
  }
  if (!next) return false;
  if (journal) journal->replace_tables(std::move(*next));
  else m.tables = std::move(*next);
  return true;
}

void WorkbookSession::name_table_columns_after_run(model::WorkbookModel& m, ModelJournal* journal,
                                                   calc::EngineState& engine, calc::CalculationReport& report,
                                                   std::optional<double> now_serial) const {
  if (m.tables.empty() || !name_table_columns(m, journal, report.changed)) return;
  std::vector<calc::CellKey> readers;
  engine.update_tables(m, readers);
  calc::CalculationReport again = calc::recalculate_changed(m, engine, readers, now_serial);
  std::vector<calc::CellKey> changed;
  for (const auto* list : {&report.changed, &again.changed})
    for (const auto& a : *list) changed.push_back(calc::to_key(a));
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  report.changed.clear();
  for (const auto& k : changed) report.changed.push_back(calc::to_address(k));
  for (auto [to, from] : {std::pair{&report.cycles, &again.cycles}, std::pair{&report.limited, &again.limited}})
    for (const auto& a : *from)
      if (std::find(to->begin(), to->end(), a) == to->end()) to->push_back(a);
}

std::optional<std::string> WorkbookSession::active_sheet_name() const {
  if (active_sheet_ < model_.sheets.size()) return model_.sheets[active_sheet_].name;
  return std::nullopt;
}

std::uint32_t WorkbookSession::active_sheet_in(const model::WorkbookModel& m,
                                               const std::optional<std::string>& name) const {
  if (name) {
    if (auto i = model::find_sheet_index(m.sheets, *name)) return *i;
  }
  std::uint32_t last = m.sheets.empty() ? 0 : static_cast<std::uint32_t>(m.sheets.size() - 1);
  return std::min(active_sheet_, last);
}

// ---------------------------------------------------------------- the local road

namespace {

bool any_of_ops(const OpList& ops, bool (*pred)(const EditOp&)) { return std::any_of(ops.begin(), ops.end(), pred); }

// The cells a step's edits write as typed input, when no edit in it moves
// cells (restyled cells keep their content; restored ones are no input).
std::vector<calc::CellKey> written_keys(const Step& step) {
  const OpList& ops = step.operations();
  std::vector<calc::CellKey> out;
  if (any_of_ops(ops, ops::is_structural)) return out;
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (step.types(i)) out.push_back(calc::to_key(ops[i].as<EditOp::SetCell>().address));
  return out;
}

// The recalculation of a step from the cells it wrote and those beside them.
calc::CalculationReport recalculate_written(model::WorkbookModel& after, calc::EngineState& engine, const Step& step,
                                            const std::vector<calc::CellKey>& beside,
                                            std::optional<double> now_serial) {
  if (beside.empty()) return calc::recalculate_changed(after, engine, step.written(), now_serial);
  std::vector<model::CellAddress> inputs = step.written();
  for (const calc::CellKey& k : beside) inputs.push_back(calc::to_address(k));
  return calc::recalculate_changed(after, engine, inputs, now_serial);
}

// The step's typed cells registered with the engine, as a commit
// recalculating from its written cells registers them (`typed`: the tree a
// step of one typed cell was parsed into, if any).
void register_typed(calc::EngineState& eng, const Step& step, calc::ParsedFormula typed) {
  const OpList& ops = step.operations();
  // The cycles of the workbook as it stands, found before the step changes
  // its formulas (a state fresh from the model has not looked yet).
  eng.note_cycles_as_built();
  // A value typed into an area whose anchor the same step rewrites is
  // typed there all the same: noted while the anchor still has its area.
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (step.types(i)) eng.note_written(calc::to_key(ops[i].as<EditOp::SetCell>().address));
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // A restyled cell keeps its formula.
    if (!step.types(i)) continue;
    const auto& o = ops[i].as<EditOp::SetCell>();
    const calc::CellKey key = calc::to_key(o.address);
    // The tree the typed input was parsed into is registered as it is.
    if (typed && ops.size() == 1) {
      eng.update_formula(key, std::move(typed));
      continue;
    }
    eng.update_formula(key, o.cell.has_formula() ? std::optional<std::string_view>(o.cell.formula_text()) : std::nullopt);
  }
}

// Whether some typed write of the step lands in an array's or a spill's area
// (anchor included) as `arrays` has them. The writes of a sheet are sorted
// once, so a batch over a sheet of many arrays costs their sum, not their
// product.
bool types_into_arrays(const Step& step, const std::vector<const model::ArrayFormulaMap*>& arrays) {
  const OpList& ops = step.operations();
  std::vector<calc::CellKey> typed;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!step.types(i)) continue;
    const auto& a = ops[i].as<EditOp::SetCell>().address;
    if (a.sheet.index < arrays.size() && arrays[a.sheet.index] && !arrays[a.sheet.index]->empty())
      typed.push_back(calc::to_key(a));
  }
  if (typed.empty()) return false;
  std::sort(typed.begin(), typed.end());
  for (std::size_t first = 0; first < typed.size();) {
    const std::uint32_t sheet = typed[first].sheet;
    std::size_t last = first;
    while (last < typed.size() && typed[last].sheet == sheet) ++last;
    const std::span<const calc::CellKey> writes(typed.data() + first, last - first);
    for (const auto& [pos, array] : *arrays[sheet]) {
      const model::CellRange r = array.range.normalized();
      // The first write at or below the area's top row; those after it in
      // the area's rows are checked for its columns.
      auto it = std::lower_bound(writes.begin(), writes.end(), calc::CellKey{sheet, r.start.row, 0});
      for (; it != writes.end() && it->row <= r.end.row; ++it) {
        if (it->col < r.start.col) continue;
        if (it->col <= r.end.col) return true;
        // Past the area's columns in this row: jump to the next row.
        it = std::lower_bound(it, writes.end(), calc::CellKey{sheet, it->row + 1, 0}) - 1;
      }
    }
    first = last;
  }
  return false;
}

// Whether some typed write of the step replaces a formula that typing its
// text again would not give back: one whose cached result the engine keeps
// instead of evaluating, or a file's plain formula calling a function that
// exists only in array form (typed, that text is an array).
bool types_over_kept_results(const Step& step, const calc::EngineState& engine,
                             const std::vector<const model::ArrayFormulaMap*>& arrays) {
  const OpList& ops = step.operations();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!step.types(i)) continue;
    const calc::CellKey key = calc::to_key(ops[i].as<EditOp::SetCell>().address);
    const calc::FormulaNode* n = engine.node(key);
    if (n && n->spans_sheets()) return true;
    if (n && n->array_call && key.sheet < arrays.size() && !arrays[key.sheet]->contains(model::CellPos{key.row, key.col}))
      return true;
  }
  return false;
}

// Whether a step of typed cells touched no formula: none of its cells held
// or holds one, and its recalculation changed nothing else. Its typed
// inverse then gives the cells back whatever the other formulas hold.
bool reaches_no_formula(const Step& step, const calc::CalculationReport& report) {
  if (!report.cycles.empty() || !report.limited.empty()) return false;
  for (const auto& op : step.inverse())
    if (const auto* o = op.get_if<EditOp::SetCell>(); o && o->cell.has_formula()) return false;
  for (const auto& op : step.operations())
    if (const auto* o = op.get_if<EditOp::SetCell>(); o && o->cell.has_formula()) return false;
  if (report.changed.size() > step.written().size()) return false;
  std::vector<calc::CellKey> written;
  for (const auto& a : step.written()) written.push_back(calc::to_key(a));
  std::sort(written.begin(), written.end());
  return std::all_of(report.changed.begin(), report.changed.end(), [&](const model::CellAddress& a) {
    return std::binary_search(written.begin(), written.end(), calc::to_key(a));
  });
}

// The anchors whose array range differs between two maps of a sheet.
void differing_anchors(const model::ArrayFormulaMap& a, const model::ArrayFormulaMap& b, std::uint32_t sheet,
                       std::vector<calc::CellKey>& out) {
  if (a == b) return;
  auto i = a.begin(), j = b.begin();
  while (i != a.end() || j != b.end()) {
    if (j == b.end() || (i != a.end() && i->first < j->first)) {
      out.push_back(calc::CellKey{sheet, i->first.row, i->first.col});
      ++i;
    } else if (i == a.end() || j->first < i->first) {
      out.push_back(calc::CellKey{sheet, j->first.row, j->first.col});
      ++j;
    } else {
      if (!(i->second == j->second)) out.push_back(calc::CellKey{sheet, i->first.row, i->first.col});
      ++i;
      ++j;
    }
  }
}

}  // namespace

Step::Prepared WorkbookSession::prepare(model::WorkbookModel& after, const Step& step,
                                       std::optional<double> now_serial) const {
  // What the session's engine learnt goes over, so that the run is the one
  // it would make; the cycles of the workbook as it stands are known before
  // the step changes formulas, as the commit has them.
  Step::Prepared out{calc::EngineState::build(model_), {}};
  if (engine_) out.engine.adopt_notes(*engine_);
  register_typed(out.engine, step, nullptr);
  auto beside = follow_file_arrays(step, after, &out.engine);
  if (name_table_columns(after, nullptr, step.written())) out.engine.update_tables(after, beside);
  out.report = recalculate_written(after, out.engine, step, beside, now_serial);
  name_table_columns_after_run(after, nullptr, out.engine, out.report, now_serial);
  format_spilled(after, out.engine, out.report, written_keys(step));
  return out;
}

// An inverse that gives back, exactly, every cell the step and its
// recalculation changed and every array range they moved: replaying a step's
// typed inverse cannot bring back an array range, the cells a spill owned or
// the cached value of a formula the engine does not evaluate. `after` is the
// model after the step; the session's own model still reads as before it
// (through its journal when the step was written in place).
OpList WorkbookSession::exact_inverse(const Step& step, const model::WorkbookModel& after,
                                      const std::vector<const model::ArrayFormulaMap*>& arrays_before,
                                      const calc::CalculationReport& report) const {
  std::vector<calc::CellKey> keys;
  for (const auto& op : step.operations())
    if (const auto* o = op.get_if<EditOp::SetCell>()) keys.push_back(calc::to_key(o->address));
  for (const auto& a : report.changed) keys.push_back(calc::to_key(a));
  for (std::uint32_t s = 0; s < after.sheets.size() && s < arrays_before.size(); ++s)
    differing_anchors(*arrays_before[s], after.sheets[s].array_formulas, s, keys);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  OpList inverse;
  inverse.reserve(keys.size());
  std::vector<std::uint64_t> cell_keys;
  for (std::size_t first = 0; first < keys.size();) {
    const std::uint32_t sheet = keys[first].sheet;
    std::size_t last = first;
    cell_keys.clear();
    while (last < keys.size() && keys[last].sheet == sheet) {
      cell_keys.push_back(model::cell_key(keys[last].row, keys[last].col));
      ++last;
    }
    auto cells = model_.sheets[sheet].cells.cells_before_journal(cell_keys);
    for (std::size_t i = first; i < last; ++i) {
      const calc::CellKey& k = keys[i];
      const model::ArrayRange* r = arrays_before[sheet]->get(model::CellPos{k.row, k.col});
      inverse.push_back(EditOp::SetCell{calc::to_address(k), std::move(cells[i - first]), ops::CellWrite::Exact,
                                        r ? std::optional<model::ArrayRange>(*r) : std::nullopt});
    }
    first = last;
  }
  return inverse;
}

namespace {

// Whether the sheet bookkeeping still ties every sheet to its source as at the open.
bool matches_source(const SheetBookkeeping& b, const read::SourcePackage* source) {
  if (!source) return true;
  if (b.origins.size() != source->sheet_origins.size()) return false;
  auto identity = read::SheetStructureMap::identity();
  for (std::size_t i = 0; i < b.origins.size(); ++i) {
    if (b.origins[i] != std::optional<std::uint32_t>(static_cast<std::uint32_t>(i)) || b.inserted[i] != 0) return false;
    if (!b.structure[i] || !(*b.structure[i] == identity)) return false;
  }
  return true;
}

}  // namespace

Result<calc::CalculationReport> WorkbookSession::commit(Step step, std::optional<double> now_serial) {
  auto c = commit(std::move(step), now_serial, nullptr);
  if (!c) return fail(std::move(c.error()));
  return std::move(c->report);
}

Result<EditOutcome> WorkbookSession::commit_outcome(Result<Step> step, std::optional<double> now_serial,
                                                    calc::ParsedFormula typed) {
  if (!step) return fail(std::move(step.error()));
  if (step->empty()) return EditOutcome{};
  auto committed = commit(std::move(*step), now_serial, std::move(typed));
  if (!committed) return fail(std::move(committed.error()));
  return std::move(committed->outcome);
}

Result<WorkbookSession::Committed> WorkbookSession::commit(Step step, std::optional<double> now_serial,
                                                           calc::ParsedFormula typed) {
  if (step.empty()) return Committed{};
  const OpList& ops = step.operations();
  // Formats alone change no value: nothing is recalculated.
  const bool formats_only = std::all_of(ops.begin(), ops.end(), [](const EditOp& op) {
    const auto* o = op.get_if<EditOp::SetCell>();
    return o ? o->how == ops::CellWrite::Restyle : ops::is_format_edit(op);
  });
  const bool writes_cells =
      !formats_only && std::any_of(ops.begin(), ops.end(), [](const EditOp& op) { return op.is<EditOp::SetCell>(); });
  // Cells restored exactly (an undo or redo) come back as they stood, values
  // and array ranges included: no recalculation, and none counts as typed.
  const bool restores = step.restores_exactly();
  const bool history = step.origin() == LocalOrigin::Undo || step.origin() == LocalOrigin::Redo;
  bool incremental = step.recalc() == Recalc::FromWritten && !restores && !formats_only;
  if (incremental || (writes_cells && !restores)) engine();
  const bool prepared = step.prepared_.has_value();
  // Whether replaying the step's typed inverse and recalculating from it
  // gives back the workbook as it is now: every formula calculated and
  // settled, so that evaluating any of them again gives what it holds.
  const bool settled_before = fully_calculated_ && calc_settled_;
  // A step staged in place that asks for a whole recalculation takes one
  // from its written cells where the two agree: no formulas at all, or every
  // one calculated and settled.
  bool as_whole = false;
  if (!incremental && !restores && !formats_only && !step.model_ && engine_ &&
      (engine_->node_count() == 0 || settled_before)) {
    incremental = true;
    as_whole = true;
  }

  // What the step finds before it changes anything.
  const auto active_name = active_sheet_name();
  const auto styles_before = display_styles_before(views_, active_sheet_, model_, ops);
  if (writes_cells && !restores) step.forget_spilled_values(*engine_, model_);

  Installation change(*this);
  // The model after the step: its working copy, or the session's own with
  // the step's stylesheet and cell writes applied under a journal.
  model::WorkbookModel* after = step.model_ ? &*step.model_ : &model_;
  if (!step.model_) {
    change.journal.emplace(model_);
    if (step.styles_) change.journal->replace_styles(std::move(*step.styles_));
    change.journal->take_appends(std::move(step.appends_));
    // Cell writes only, their inverses made when staged: written as they are.
    for (const auto& op : ops) {
      const auto& o = op.as<EditOp::SetCell>();
      model_.sheets[o.address.sheet.index].set_cell(o.address.cell.row, o.address.cell.col, o.cell);
    }
  }
  auto plan = mirror_.plan(*after, ops, step.origin(), step.tracked());
  if (!plan) return fail(plan.error());
  plan_freed_copies(*plan, step);
  // What the document does not see is no step of its history: not applied.
  if (is_collaborative() && !mirror_.changes_sheets(*plan)) return Committed{};
  // The array ranges before the step, read before the recalculation moves them.
  std::vector<const model::ArrayFormulaMap*> arrays_before;
  const bool keeps_history = !is_collaborative() &&
                             (step.tracked() || step.origin() == LocalOrigin::Undo || step.origin() == LocalOrigin::Redo) &&
                             !any_of_ops(ops, ops::is_structural) && after->sheets.size() == model_.sheets.size();
  if (keeps_history) {
    arrays_before.reserve(model_.sheets.size());
    for (std::uint32_t s = 0; s < model_.sheets.size(); ++s)
      arrays_before.push_back(change.journal ? &change.journal->arrays_before(s) : &model_.sheets[s].array_formulas);
  }
  const bool typed_into_arrays = keeps_history && types_into_arrays(step, arrays_before);
  const bool over_kept = keeps_history && engine_ && types_over_kept_results(step, *engine_, arrays_before);

  // A header typed (or given back) into a table names its column.
  bool renamed = false;
  if (!formats_only && source_ && !after->tables.empty()) {
    std::vector<model::CellAddress> cells;
    for (const auto& op : ops)
      if (const auto* o = op.get_if<EditOp::SetCell>(); o && o->how != ops::CellWrite::Restyle)
        cells.push_back(o->address);
    renamed = name_table_columns(*after, change.journal ? &*change.journal : nullptr, cells);
  }

  calc::CalculationReport report;
  // The cells an exact restore changed, for its outcome.
  std::vector<model::CellAddress> restored;
  if (formats_only) {
    // Nothing to recalculate.
  } else if (restores) {
    std::vector<calc::CellKey> keys;
    for (const auto& op : ops) {
      const auto* o = op.get_if<EditOp::SetCell>();
      if (!o) continue;
      keys.push_back(calc::to_key(o->address));
      const model::Cell* now = model_.sheets[o->address.sheet.index].cell(o->address.cell.row, o->address.cell.col);
      if (!(now ? now->value == o->cell.value : o->cell.value.is_empty())) restored.push_back(o->address);
    }
    if (engine_) {
      change.engine_touched = true;
      engine_->restore_cells(*after, keys);
      std::vector<calc::CellKey> retabled;
      if (renamed) engine_->update_tables(*after, retabled);
    }
  } else if (incremental && prepared) {
    change.engine_touched = true;
    report = std::move(step.prepared_->report);
    change.engine = std::move(step.prepared_->engine);
    change.rows.note_cells(report.changed);
  } else if (incremental) {
    change.engine_touched = true;
    auto& eng = *engine_;
    register_typed(eng, step, std::move(typed));
    auto beside = follow_file_arrays(step, *after, &eng);
    if (renamed) eng.update_tables(*after, beside);
    report = recalculate_written(*after, eng, step, beside, now_serial);
    name_table_columns_after_run(*after, change.journal ? &*change.journal : nullptr, eng, report, now_serial);
    format_spilled(*after, eng, report, written_keys(step));
    change.rows.note_cells(report.changed);
    // A whole run over no formulas is this one: the workbook is calculated.
    if (as_whole) change.fully_calculated = true;
  } else {
    auto typed = written_keys(step);
    follow_file_arrays(step, *after, nullptr, &typed);
    report = stage_whole_recalc(*after, change, now_serial, typed, restores);
  }
  // A step over arrays or spills is undone exactly; so is an exact restore,
  // whose own undo is the redo, and any step whose typed inverse,
  // recalculated, would not give the workbook back as it is: one made while
  // not every formula was calculated and settled (the values a file cached
  // may be what no run gives), or that met a cycle or a budget.
  if (keeps_history && !formats_only) {
    bool arrays_moved = false;
    for (std::uint32_t s = 0; s < after->sheets.size() && !arrays_moved; ++s)
      arrays_moved = !(*arrays_before[s] == after->sheets[s].array_formulas);
    const bool replays = settled_before && report.cycles.empty() && report.limited.empty();
    if (restores || typed_into_arrays || over_kept || arrays_moved || (!replays && !reaches_no_formula(step, report)))
      step.inverse_ = exact_inverse(step, *after, arrays_before, report);
  }
  change.rows.note_ops(ops);
  for (const auto& [sheet, range] : step.format_ranges()) change.rows.note_range(sheet, range);
  Committed out;
  if (formats_only) {
    out.outcome.applied = true;
    change.report = report;
  } else if (restores) {
    out.outcome = EditOutcome{std::move(restored), {}, {}, true};
  } else {
    out.outcome = incremental && !as_whole && !history ? outcome_besides(report, step.written())
                                                       : EditOutcome{report.changed, report.cycles, report.limited, true};
    change.report = report;
  }
  out.report = std::move(report);

  // History and sheet bookkeeping: an undo or redo puts back the bookkeeping
  // it recorded; any other step tracks what it moved.
  const bool is_undo = step.origin() == LocalOrigin::Undo, is_redo = step.origin() == LocalOrigin::Redo;
  const StructureSnapshot* recorded = (is_undo || is_redo) ? history_.next_structure(is_redo) : nullptr;
  bool structure_changed = structure_changed_;
  if (recorded) {
    change.book = is_redo ? recorded->after : recorded->before;
  } else if (any_of_ops(ops, [](const EditOp& op) { return ops::traits(op).restructures; })) {
    auto next = std::make_shared<SheetBookkeeping>(*book_);
    // The step moved sheets, so it was staged on a copy: the session's model
    // still has the names it started from.
    std::vector<std::string> names_before;
    for (const auto& s : model_.sheets) names_before.push_back(s.name);
    if (track_structure_ops(*next, source_ ? &source_->inventory : nullptr, names_before, ops)) structure_changed = true;
    change.book = std::move(next);
  }
  if ((is_undo || is_redo) && structure_changed && matches_source(change.book ? *change.book : *book_, source_.get())) {
    structure_changed = false;
  }
  change.structure_changed = structure_changed;
  if (is_undo || is_redo) {
    change.history = {is_redo ? HistoryChange::Kind::Redo : HistoryChange::Kind::Undo, std::move(step.inverse_), {}};
  } else if (!is_collaborative() && step.tracked()) {
    change.history = {HistoryChange::Kind::Record, std::move(step.inverse_), {book_, change.book ? change.book : book_}};
  }
  history_.reserve(change.history);
  written_rows_.reserve(change.rows);

  change.display = plan_display_change(views_, active_sheet_, *after, ops, styles_before);
  change.active_sheet = active_sheet_in(*after, active_name);
  change.drop_proposals = any_of_ops(ops, ops::is_structural);

  // The document comes last: it cannot be taken back.
  auto records = mirror_.publish(std::move(*plan), *after);
  if (!records) return fail(records.error());
  change.records = std::move(*records);
  if (step.model_) change.model = std::move(*step.model_);
  install(change);
  return out;
}

}  // namespace vantreo::session
