/*
 * Opens a workbook from package bytes, changes it through staged steps and writes it back to
 * bytes. Opening reads the parts, validates the read model, builds the document and hydrates the
 * held model from it, then moves the pieces into a new session. Edits are staged by a StepBuilder,
 * finished into a Step and handed to commit_outcome, while recalculations write into the model
 * under an Installation's journal. Undo and redo replay recorded operations through the same
 * builder. Saving returns the opened bytes when nothing changed, and otherwise validates the model
 * and patches the source package or writes a new one.
 */
#include "session/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "base/random.hpp"
#include "base/unicode.hpp"
#include "chart/services.hpp"
#include "collab/encode.hpp"
#include "collab/replica.hpp"
#include "opc/package.hpp"
#include "session/input.hpp"
#include "session/install.hpp"
#include "session/spill_format.hpp"
#include "session/validate.hpp"
#include "write/new_package.hpp"
#include "write/patch.hpp"

namespace vantreo::session {

using ops::EditOp;
using ops::OpList;

namespace {

using AddressKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
AddressKey key_of(const model::CellAddress& a) { return {a.sheet.index, a.cell.row, a.cell.col}; }

// Order and repeats are lost on purpose: two lists that name the same cells give equal sets, which
// recalculate() relies on when it compares cycles and limits.
std::set<AddressKey> address_set(const std::vector<model::CellAddress>& v) {
  std::set<AddressKey> out;
  for (const auto& a : v) out.insert(key_of(a));
  return out;
}

}  // namespace

// ---------------------------------------------------------------- helpers

EditOutcome outcome_besides(const calc::CalculationReport& report, const std::vector<model::CellAddress>& written) {
  // The caller's own writes are left out of `changed`. Cycles and limited cells pass through
  // unfiltered, so a written cell can still be named there.
  auto skip = address_set(written);
  EditOutcome out;
  for (const auto& a : report.changed) {
    if (!skip.contains(key_of(a))) out.changed.push_back(a);
  }
  out.cycles = report.cycles;
  out.limited = report.limited;
  out.applied = true;
  return out;
}


// Sheets are paired by index and cells by position. A rebuilt formula cell takes the current value
// where both hold the same formula; with a different formula, or no current cell, it keeps the
// value it was rebuilt with. Sheets past the shorter list are left as they are.
void carry_over_cached_values(const std::vector<model::Sheet>& current, std::vector<model::Sheet>& rebuilt) {
  for (std::size_t i = 0; i < std::min(current.size(), rebuilt.size()); ++i) {
    // Values are gathered first and stored after the walk, so that the cells are not written to
    // while the loop is going through them.
    std::vector<std::pair<std::pair<std::uint32_t, std::uint32_t>, model::CellValue>> keep;
    for (const auto& e : rebuilt[i].cells) {
      if (!e.cell.has_formula()) continue;
      const auto* c = current[i].cell(e.row(), e.col());
      if (c && c->formula == e.cell.formula) keep.push_back({{e.row(), e.col()}, c->value});
    }
    for (auto& [pos, value] : keep) {
      auto* c = rebuilt[i].cells.find_mut(pos.first, pos.second);
      if (c) c->value = std::move(value);
    }
  }
}

// An array's range is kept for an anchor that holds the same formula on both sides. If A1 was an
// array anchor and its rebuilt formula differs, the old range says nothing about the new one and
// is not carried over.
void carry_over_array_ranges(const std::vector<model::Sheet>& current, std::vector<model::Sheet>& rebuilt) {
  for (std::size_t i = 0; i < std::min(current.size(), rebuilt.size()); ++i) {
    for (const auto& [anchor, range] : current[i].array_formulas) {
      const auto* r = rebuilt[i].cell(anchor.row, anchor.col);
      const auto* c = current[i].cell(anchor.row, anchor.col);
      if (r && r->has_formula() && c && c->formula == r->formula) rebuilt[i].array_formulas.insert_or_assign(anchor, range);
    }
  }
}

// Known words are matched without regard to ASCII case. Other text becomes a custom format:
// "Percent" gives the percent kind, while "0.00%" is taken as a format code.
ops::NumberFormatMutation number_format_from_text(std::string_view format) {
  using K = ops::NumberFormatMutation::Kind;
  static const std::pair<std::string_view, K> words[] = {
      {"automatic", K::Automatic}, {"text", K::PlainText},   {"number", K::Number}, {"percent", K::Percent},
      {"scientific", K::Scientific}, {"currency", K::Currency}, {"date", K::Date},     {"time", K::Time},
  };
  std::string lower = base::ascii_lower(format);
  for (const auto& [w, k] : words) {
    if (lower == w) return ops::NumberFormatMutation{k, {}};
  }
  // The custom code keeps the text as given, not the lowered copy, since case can matter inside a
  // format code.
  return ops::NumberFormatMutation{K::Custom, std::string(format)};
}

// The answer holds for the moment of the lock; a listener may come or go right after it.
bool has_change_listeners(ChangeListeners& registry) {
  std::lock_guard lock(registry.mutex);
  return !registry.callbacks.empty();
}

// The callbacks are copied under the lock and called after it is released, so a listener may add
// or remove listeners without blocking on the mutex. The shared pointers keep a callback alive
// even if it is removed before its turn.
void notify_change_listeners(ChangeListeners& registry, ChangeEvent event) {
  std::vector<std::shared_ptr<std::function<void(ChangeEvent)>>> callbacks;
  {
    std::lock_guard lock(registry.mutex);
    for (const auto& [id, cb] : registry.callbacks) callbacks.push_back(cb);
  }
  // A fresh event is built for each call, so one listener cannot use up the payload of the next.
  for (const auto& cb : callbacks) (*cb)(ChangeEvent{event.payload, event.kind});
}

// ---------------------------------------------------------------- open

WorkbookSession::~WorkbookSession() = default;

Result<std::unique_ptr<WorkbookSession>> WorkbookSession::from_xlsx_bytes(std::string_view bytes,
                                                                          const OpenOptions& options) {
  return open_package(bytes, nullptr, options);
}

Result<std::unique_ptr<WorkbookSession>> WorkbookSession::from_owned_xlsx_bytes(std::string bytes,
                                                                                const OpenOptions& options) {
  // The view and the pointer name the same string. open_package reads through the view and moves
  // the string out near its end, after the last read through that view.
  return open_package(bytes, &bytes, options);
}

// Failures return before the session object is made, so the caller gets either a whole session or
// an error. With `owned` null the bytes are copied for the session; otherwise the string is moved
// from.
Result<std::unique_ptr<WorkbookSession>> WorkbookSession::open_package(std::string_view bytes, std::string* owned,
                                                                       const OpenOptions& options) {
  const bool collaborative = options.client_id.has_value();
  const std::uint64_t client_id = options.client_id.value_or(0);
  auto parts = opc::read_package(bytes);
  if (!parts) return fail(WorkbookError::package(parts.error()));
  {
    // The set holds views into the part names, so it lives in its own block and is gone before the
    // parts are moved into the reader.
    std::unordered_set<std::string_view> names;
    for (const auto& p : *parts) {
      if (!names.insert(p.name).second) return fail(WorkbookError::duplicate_part(p.name));
    }
  }
  chart::PartReader charts;
  auto read = read::read_workbook_package(std::move(*parts), &charts);
  if (!read) return fail(WorkbookError::spreadsheet(read.error()));
  // The validation walk also surveys the cells for the document's open.
  ReadCellSurvey survey(read->model.styles.cell_xfs.size());
  if (auto v = validate_workbook(read->model, {}, &survey); !v) return fail(v.error());
  // An active tab past the last sheet counts as the first: tab 7 of a workbook with three sheets
  // gives 0.
  std::uint32_t active = read->active_tab < read->model.sheets.size() ? read->active_tab : 0;
  // Checked before the document is built, as the id is needed there. Without an id, client_id is 0
  // and goes unused.
  if (collaborative && client_id > kMaxClientId) return fail(WorkbookError::invalid_client_id(client_id, kMaxClientId));

  collab::AuthoredSizes sizes;
  sizes.reserve(read->source_dimensions.size());
  for (auto& d : read->source_dimensions) sizes.emplace_back(std::move(d.column_widths), std::move(d.row_heights));
  // Fingerprint, bootstrap, continue it under the local client and one strict
  // hydration that also gives the held model (a document that passes the
  // strict checks hydrates to the same workbook leniently); the fast road
  // keeps the read cells where hydration would give them back unchanged.
  auto opened = open_document(read->model, sizes, read->style_source,
                               collaborative ? std::optional<std::uint64_t>(client_id) : std::nullopt, options.road,
                               &survey);
  if (!opened) return fail(replica_error(opened.error()));
  DocumentState state;
  state.doc = std::move(opened->replica.document);
  state.base = std::move(opened->replica.base);
  std::uint64_t document_size = 0;
  if (collaborative) {
    auto view = replica_view(state);
    // Measured after the document is complete. The same number serves the limit check here and the
    // mirror's counted size below.
    document_size = state.doc->read().encoded_state_size();
    if (auto e = collab::check_collaboration_limits(document_size, collab::state_vector_size(view))) {
      return fail(replica_error(*e));
    }
  }
  auto hydrated = std::move(opened->projection);
  // Has to run while the read model and the hydrated one both still hold their cells, and before
  // the validation below, which then sees the ranges in place.
  carry_over_array_ranges(read->model.sheets, hydrated.model.sheets);
  // Cells still sharing the read cells' storage passed their checks above,
  // and stay valid while the style table is no shorter.
  std::vector<std::optional<std::vector<std::uint32_t>>> rows_to_check(hydrated.model.sheets.size());
  // An empty row list means nothing in that sheet is left to check, and a missing list means the
  // whole sheet is. Had the table shrunk from 12 formats to 10, a cell with index 11 would point
  // past it, so then no sheet is spared.
  if (hydrated.model.styles.cell_xfs.size() >= read->model.styles.cell_xfs.size()) {
    for (std::size_t i = 0; i < rows_to_check.size() && i < read->model.sheets.size(); ++i)
      if (hydrated.model.sheets[i].cells.shares_storage_with(read->model.sheets[i].cells)) rows_to_check[i].emplace();
  }
  if (auto v = validate_workbook(hydrated.model, rows_to_check); !v) return fail(v.error());

  std::unique_ptr<WorkbookSession> s(new WorkbookSession());
  std::optional<ReplicaBinding> replica;
  // `frozen` alone leaves the hydrated result here. Its model is still read for the pins, the
  // engine and the bookkeeping, and moves into the session after them.
  if (collaborative) replica = ReplicaBinding{client_id, std::move(hydrated.frozen)};
  s->mirror_ = DocumentMirror(std::move(state), std::move(replica));
  if (collaborative) s->mirror_.set_counted_size(document_size);
  for (const auto& sheet : hydrated.model.sheets) {
    for (const auto& f : sheet.charts) s->pins_.push_back({chart_frame_name(f), f.anchor});
  }
  // Without an engine the session still opens, and the questions about spilled and legacy array
  // values then answer no.
  if (options.build_engine) s->engine_ = calc::EngineState::build(hydrated.model);
  auto book = std::make_shared<SheetBookkeeping>();
  // The session reads the authored shared-string cells from the bookkeeping
  // only, so they move there rather than being copied.
  auto& origins = read->source.sheet_origins;
  // The four lists run in parallel with one entry per sheet, so a sheet index is good for all of
  // them. With three sheets and two origins, `origins` becomes 0, 1 and none; a sheet without an
  // origin starts with no authored strings.
  for (std::size_t i = 0; i < hydrated.model.sheets.size(); ++i) {
    bool has_origin = i < origins.size();
    book->origins.push_back(has_origin ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(i)) : std::nullopt);
    book->authored_strings.push_back(has_origin ? std::move(origins[i].shared_string_cells) : read::SharedStringCells{});
    book->structure.push_back(read::SheetStructureMap::identity());
    book->inserted.push_back(0);
  }
  s->book_ = std::move(book);
  s->version_id_ = base::random_hex_id();
  s->model_ = std::move(hydrated.model);
  // Replicas share no history of spill ranges: reading order decides.
  s->model_.spills_in_reading_order = collaborative;
  // Comes after the bookkeeping loop, which takes the shared-string cells out of these origins;
  // from here on the source is const and shared.
  s->source_ = std::make_shared<const read::SourcePackage>(std::move(read->source));
  s->source_bytes_ = owned ? std::make_shared<const std::string>(std::move(*owned))
                           : std::make_shared<const std::string>(bytes);
  s->source_indexes_ = std::make_shared<write::SourceIndexes>();
  s->active_sheet_ = active;
  // Kept beside the active sheet so that save() can tell whether the tab was moved since the open.
  s->opened_active_sheet_ = active;
  return s;
}

// ---------------------------------------------------------------- small reads

std::string WorkbookSession::version() const { return fmt::format("{}-{}", version_id_, version_counter_); }

// A replica's history lives in its document state and a local session's in history_, so both
// depths have to ask the one in use.
std::size_t WorkbookSession::undo_depth() const noexcept {
  return is_collaborative() ? mirror_.state().document_undo.size() : history_.undo_depth();
}
std::size_t WorkbookSession::redo_depth() const noexcept {
  return is_collaborative() ? mirror_.state().document_redo.size() : history_.redo_depth();
}

// Neither the version nor the modified flag moves. save() notices a new tab by comparing it with
// the one at the open.
void WorkbookSession::set_active_sheet(std::uint32_t index) {
  active_sheet_ = index;
  clear_display_cache();
}

// Sheets that do not come from the source pass, since there is no origin that could forbid the
// edit. An index past the bookkeeping passes as well, so callers test the sheet's range
// themselves.
Result<void> WorkbookSession::check_editable(std::uint32_t sheet) const {
  if (!source_ || sheet >= book_->origins.size() || !book_->origins[sheet]) return {};
  const auto& origins = source_->sheet_origins;
  if (!read::sheet_origin_is_worksheet_at(origins, *book_->origins[sheet])) {
    return fail(WorkbookError::invalid_operation(fmt::format("sheet {} is not an editable worksheet", sheet)));
  }
  return {};
}

// A step without its own model has nothing to measure and passes; that is why StepBuilder stages a
// replica's format edits on a copy.
Result<void> WorkbookSession::check_document_room(const Step& step) const {
  // Only a replica's document has a limit; its steps are staged on a copy.
  if (!is_collaborative() || step.empty() || !step.model()) return {};
  return mirror_.check_room(*step.model(), step.operations());
}

// The source row's format wins over the column's, and with neither the cell gets none. The model
// is a parameter because a builder may ask about its staged copy and not the session's model.
std::optional<std::uint32_t> WorkbookSession::new_cell_style(const model::WorkbookModel& m, std::uint32_t sheet,
                                                             std::uint32_t row, std::uint32_t col) const {
  const model::Sheet* s = m.sheet(sheet);
  if (!s) return std::nullopt;
  // A format index past the table counts as no format. A row format refused this way ends the
  // search; the column formats are not tried after it.
  auto usable = [&](std::uint32_t xf) {
    return xf < m.styles.cell_xfs.size() ? std::optional<std::uint32_t>(xf) : std::nullopt;
  };
  if (source_ && sheet < book_->origins.size() && book_->origins[sheet] &&
      *book_->origins[sheet] < source_->sheet_origins.size()) {
    const auto& rows = source_->sheet_origins[*book_->origins[sheet]].row_styles;
    if (!rows.empty()) {
      const auto& map = book_->structure[sheet];
      // Source row formats are stored under the rows of the file. After two rows are inserted
      // above, current row 12 has to be looked up as source row 10. A row with no counterpart in
      // the source falls through to the column formats.
      std::optional<std::uint32_t> source_row = map ? read::map_current_index(map->rows, row) : std::optional(row);
      if (source_row)
        if (const std::uint32_t* xf = rows.get(*source_row)) return usable(*xf);
    }
  }
  for (const auto& run : s->column_styles)
    if (run.first <= col && col <= run.last) return usable(run.xf);
  return std::nullopt;
}

bool WorkbookSession::holds_spilled_value(std::uint32_t sheet, std::uint32_t row, std::uint32_t col) const {
  return engine_ && engine_->holds_spilled_value(model_, calc::CellKey{sheet, row, col});
}

// With an engine present the sheet index has to be in range, as it is used on the model directly.
bool WorkbookSession::holds_legacy_array_value(std::uint32_t sheet, std::uint32_t row, std::uint32_t col) const {
  return engine_ && in_legacy_array(model_.sheets[sheet], *engine_, calc::CellKey{sheet, row, col});
}

// ---------------------------------------------------------------- cell writes

Result<EditOutcome> WorkbookSession::set(std::uint32_t sheet, model::CellRef ref, std::string_view text,
                                         std::optional<double> now_serial) {
  // One cell: staged in place, so a big sheet's chunk list is not copied.
  auto b = StepBuilder::in_place(*this);
  // Receives the tree parsed from the input, which goes along to the commit so that the formula's
  // parse is at hand there.
  calc::ParsedFormula typed;
  auto wrote = b.type_cell(sheet, ref, text, &typed);
  if (!wrote) return fail(wrote.error());
  // Typing that changes nothing ends before the commit, with a default outcome in which nothing is
  // marked as applied by this method.
  if (!*wrote) return EditOutcome{};
  return commit_outcome(std::move(b).finish(LocalOrigin::User, Recalc::FromWritten), now_serial, std::move(typed));
}

Result<EditOutcome> WorkbookSession::set_many(std::uint32_t sheet, const std::vector<CellEdit>& edits,
                                              std::optional<double> now_serial) {
  if (edits.empty()) return EditOutcome{};
  // Staged on a copy, so the batch goes in whole or not at all: if the third edit is refused, the
  // first two vanish with the builder.
  StepBuilder b(*this);
  for (const auto& edit : edits) {
    // Each edit sees the ones before it.
    if (auto w = b.type_cell(sheet, edit.cell, edit.text); !w) return fail(w.error());
  }
  return commit_outcome(std::move(b).finish(LocalOrigin::User, Recalc::FromWritten), now_serial);
}

// ---------------------------------------------------------------- recalculation

// What the user typed inside an area stays typed through a whole run: the
// cells do not tell it, and an anchor that keeps its area (one no run
// computes) would take those values for its own.
std::vector<calc::CellKey> WorkbookSession::typed_in_areas() const {
  return engine_ ? engine_->typed_in_spills() : std::vector<calc::CellKey>{};
}

calc::CalculationReport WorkbookSession::recalculate_full(std::optional<double> now_serial) {
  // The results are written into the model in place, under a journal.
  Installation change(*this);
  change.journal.emplace(model_);
  auto report = stage_whole_recalc(model_, change, now_serial, typed_in_areas());
  change.report = report;
  // A full run leaves the version alone and tells no listeners, unlike recalculate(), which does
  // both when something moved.
  change.bump_version = false;
  // Room for the change's rows is reserved ahead of install, so a failed allocation comes before
  // the change is taken in.
  written_rows_.reserve(change.rows);
  install(change);
  return report;
}

calc::CalculationReport WorkbookSession::recalculate(std::optional<double> now_serial) {
  bool forced = false;
  // While the workbook is unmodified, a source sheet that lists cells with missing results makes
  // this run count as a change even if no value moved. One such sheet settles it.
  if (!modified_ && source_) {
    for (const auto& o : source_->sheet_origins) {
      if (!o.inline_string_cells.missing_result_cells.empty()) {
        forced = true;
        break;
      }
    }
  }
  Installation change(*this);
  change.journal.emplace(model_);
  auto report = stage_whole_recalc(model_, change, now_serial, typed_in_areas());
  // Counts as a change when values moved or cells entered or left a cycle
  // or a budget.
  bool moved = forced || !report.changed.empty() || address_set(report.cycles) != address_set(last_calculation_.cycles) ||
               address_set(report.limited) != address_set(last_calculation_.limited);
  change.report = report;
  // Settled before install is handed the new report, since the comparison needs the previous
  // calculation. The same cycle cells in another order do not count as moved.
  change.bump_version = moved;
  written_rows_.reserve(change.rows);
  install(change);
  // Listeners hear of it after install, so a callback that reads the session finds the new
  // results.
  if (moved) notify_change_listeners(*listeners_, ChangeEvent{{}, ChangeKind::Recalculation});
  return report;
}

// ---------------------------------------------------------------- undo and redo

Result<EditOutcome> WorkbookSession::undo(std::optional<double> now_serial) { return history_step(false, now_serial); }
Result<EditOutcome> WorkbookSession::redo(std::optional<double> now_serial) { return history_step(true, now_serial); }

// Nothing to undo or redo is not an error and gives a default outcome. A replica takes its own
// road, because its history is kept with the document.
Result<EditOutcome> WorkbookSession::history_step(bool is_redo, std::optional<double> now_serial) {
  if (is_collaborative()) return collaborative_history_step(is_redo, now_serial);
  const OpList* next = history_.next(is_redo);
  if (!next) return EditOutcome{};
  // A step of cell writes is replayed in place: it costs what it changed.
  StepBuilder b = StepBuilder::stages_in_place(*next) ? StepBuilder::in_place(*this) : StepBuilder(*this);
  // `next` points at a list the history owns, so its uses come before the commit. A failed replay
  // returns without committing.
  if (auto r = b.replay(*next); !r) return fail(r.error());
  // A step of cells is given back as recorded and recalculated from the
  // cells it writes, or restored exactly: never a whole recalculation, which
  // would move what the step did not touch.
  const bool cells = std::all_of(next->begin(), next->end(), [](const EditOp& op) { return op.is<EditOp::SetCell>(); });
  return commit_outcome(std::move(b).finish(is_redo ? LocalOrigin::Redo : LocalOrigin::Undo,
                                            cells ? Recalc::FromWritten : Recalc::Whole),
                        now_serial);
}

// ---------------------------------------------------------------- range operations

Result<std::pair<std::uint64_t, std::uint64_t>> WorkbookSession::check_range_target(std::uint32_t sheet,
                                                                                    const model::CellRange& r) const {
  // The tests build on one another: the corners must lie in the grid and in order before the size
  // means anything, and the sheet must exist before check_editable, which lets unknown indexes
  // pass.
  if (!in_grid(r.start)) return fail(WorkbookError::cell_out_of_range(r.start));
  if (!in_grid(r.end)) return fail(WorkbookError::cell_out_of_range(r.end));
  if (!r.is_normalized()) return fail(WorkbookError::invalid_operation("range start must be above and left of range end"));
  if (sheet >= model_.sheets.size()) return fail(WorkbookError::sheet_out_of_range(sheet));
  if (auto e = check_editable(sheet); !e) return fail(e.error());
  // The product counts cells whether stored or not: 1,000 rows by 20 columns is 20,000. A range of
  // exactly the limit passes.
  if (r.row_count() * r.col_count() > kMaxFormatCells) {
    return fail(WorkbookError::range_too_large(r.row_count(), r.col_count(), kMaxFormatCells));
  }
  return std::make_pair(r.row_count(), r.col_count());
}

Result<EditOutcome> WorkbookSession::set_style(std::uint32_t sheet, const model::CellRange& range,
                                               ops::StylePatch patch, std::optional<double> now_serial) {
  if (auto c = check_range_target(sheet, range); !c) return fail(c.error());
  return apply_operations({EditOp::PatchStyle{sheet, range, std::move(patch)}}, now_serial);
}

Result<EditOutcome> WorkbookSession::set_number_format(std::uint32_t sheet, const model::CellRange& range,
                                                       std::string_view format, std::optional<double> now_serial) {
  // This conversion cannot refuse the text, as unknown words become a custom format. Errors come
  // from the range check or the staged operation.
  auto mutation = number_format_from_text(format);
  if (auto c = check_range_target(sheet, range); !c) return fail(c.error());
  return apply_operations({EditOp::SetNumberFormat{sheet, range, std::move(mutation)}}, now_serial);
}

Result<EditOutcome> WorkbookSession::apply_operations(OpList ops, std::optional<double> now_serial) {
  if (ops.empty()) return EditOutcome{};
  // Format edits outside a replica are staged without copying the model; other lists work on a
  // copy.
  StepBuilder b = StepBuilder::stages_in_place(*this, ops) ? StepBuilder::in_place(*this) : StepBuilder(*this);
  // The first refused operation ends the list before the commit, so none of the list's cell
  // changes reach the session.
  if (auto r = b.apply(ops); !r) return fail(r.error());
  return commit_outcome(std::move(b).finish(LocalOrigin::User, Recalc::Whole), now_serial);
}

// ---------------------------------------------------------------- queries and save

Result<std::vector<model::CellRange>> WorkbookSession::merged_ranges_in(std::uint32_t sheet,
                                                                        const model::CellRange& q) const {
  if (!in_grid(q.start)) return fail(WorkbookError::cell_out_of_range(q.start));
  if (!in_grid(q.end)) return fail(WorkbookError::cell_out_of_range(q.end));
  if (!q.is_normalized()) return fail(WorkbookError::invalid_operation("range start must be above and left of range end"));
  if (sheet >= model_.sheets.size()) return fail(WorkbookError::sheet_out_of_range(sheet));
  std::vector<model::CellRange> out;
  for (const auto& m : model_.sheets[sheet].merges) {
    // Two ranges overlap when they meet on both axes, ends included. For query rows 2 to 4, a
    // merge on rows 4 to 6 counts, while one on rows 5 to 6 does not.
    if (m.end.row >= q.start.row && q.end.row >= m.start.row && q.end.col >= m.start.col && m.end.col >= q.start.col) {
      out.push_back(m);
    }
  }
  return out;
}

Result<std::string> WorkbookSession::save() const {
  // Nothing changed since the open: the package as it came, byte for byte,
  // whatever its archive holds beside the parts (and an active tab past the
  // last sheet, which the open reads as the first, stays as written).
  if (!modified_ && source_ && source_bytes_ && active_sheet_ == opened_active_sheet_) return *source_bytes_;
  // One list serves twice: it narrows the validation here and tells the patch below which rows
  // were written.
  const auto written_rows = written_rows_.for_save(model_.sheets.size());
  if (auto v = validate_workbook(model_, written_rows); !v) return fail(v.error());
  std::vector<opc::PackagePart> parts;
  if (!source_) {
    // Charts without a source are refused before writing starts, rather than dropped silently from
    // the new package.
    for (const auto& s : model_.sheets) {
      if (!s.charts.empty()) {
        return fail(WorkbookError::invalid_operation(
            "charts can only be preserved from a source package, and this workbook has none"));
      }
    }
  }
  if (!source_) {
    auto written = write::write_new_package(model_, active_sheet_);
    if (!written) return fail(WorkbookError::spreadsheet(written.error()));
    parts = std::move(*written);
  } else {
    const auto& book = *book_;
    write::PatchInputs in;
    in.model = &model_;
    in.source = source_.get();
    in.sheet_origins.reserve(book.origins.size());
    // The index type is widened and a missing origin stays missing, which tells the patch that the
    // sheet has no counterpart in the source.
    for (const auto& o : book.origins) in.sheet_origins.push_back(o ? std::optional<std::size_t>(*o) : std::nullopt);
    in.authored_shared_strings = book.authored_strings;
    in.structure_maps = book.structure;
    in.written_rows = written_rows;
    in.modified = modified_;
    in.structure_changed = structure_changed_;
    in.active_sheet = active_sheet_;
    // The inputs hold a plain pointer to this object, so it has to live until patch_package
    // returns.
    const chart::WriteBack charts{};
    in.charts = &charts;
    in.worksheets_as_pieces = true;
    in.source_indexes = source_indexes_.get();
    auto written = write::patch_package(in);
    if (!written) return fail(WorkbookError::spreadsheet(written.error()));
    parts = std::move(*written);
  }
  // Both views stay empty for a workbook without a source. Otherwise they look into data the
  // session owns, which outlives the call.
  std::optional<std::string_view> src;
  if (source_bytes_) src = std::string_view(*source_bytes_);
  std::span<const opc::PackagePart> source_parts;
  if (source_) source_parts = source_->parts;
  auto bytes = opc::write_package_patched(parts, src, source_parts);
  if (!bytes) return fail(WorkbookError::package(bytes.error()));
  return std::move(*bytes);
}

}  // namespace vantreo::session
