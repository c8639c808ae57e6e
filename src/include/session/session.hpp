#pragma once
// The engine-side workbook: one opened workbook with its source package, its
// CRDT document, edit history, formula engine and version token.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "calc/engine/graph.hpp"
#include "calc/engine/recalc.hpp"
#include "chart/model_cache.hpp"
#include "model/workbook.hpp"
#include "ops/edit_op.hpp"
#include "read/package_reader.hpp"
#include "session/bookkeeping.hpp"
#include "session/collab_commit.hpp"
#include "session/document.hpp"
#include "session/error.hpp"
#include "session/history.hpp"
#include "session/mirror.hpp"
#include "session/proposals.hpp"
#include "session/step.hpp"
#include "session/views.hpp"
#include "session/written_rows.hpp"

namespace vantreo::write {
class SourceIndexes;
}  // namespace vantreo::write

namespace vantreo::session {

struct Installation;
class ModelJournal;

struct EditOutcome {
  std::vector<model::CellAddress> changed;
  std::vector<model::CellAddress> cycles;
  std::vector<model::CellAddress> limited;
  bool applied = false;
  friend bool operator==(const EditOutcome&, const EditOutcome&) = default;
};

struct CellEdit {
  std::string text;
  model::CellRef cell;
};

struct ChartPin {
  std::string key;  // drawing path "#" anchor index
  model::ChartAnchor anchor;
};

enum class ChangeKind : std::uint8_t { LocalChange, PeerUpdate, Recalculation };

struct ChangeEvent {
  std::string payload;
  ChangeKind kind = ChangeKind::LocalChange;
};

struct ChangeListeners {
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<std::function<void(ChangeEvent)>>> callbacks;
};

void notify_change_listeners(ChangeListeners& registry, ChangeEvent event);
// Whether any listener is registered: an event nobody hears is not built.
bool has_change_listeners(ChangeListeners& registry);

// How a workbook opens.
struct OpenOptions {
  // Build the formula engine now rather than at the first edit that needs it.
  bool build_engine = true;
  // Opens a collaborative replica editing under this client ID.
  std::optional<std::uint64_t> client_id;
  // The general road exists for checks that compare it with the fast one.
  OpenRoad road = OpenRoad::Fast;
};

// The engine-side workbook. Its installed state (model, engine, history,
// version, calculation, bookkeeping) changes in one place only, install():
// every road stages its change aside (a StepBuilder for local edits, a
// hydrated model for peer updates) and ends there. Around that core sit the
// document mirror, the view caches and the proposal book.
class WorkbookSession {
 public:
  // The open road of every workbook.
  static Result<std::unique_ptr<WorkbookSession>> from_xlsx_bytes(std::string_view bytes, const OpenOptions& options);
  // The same, keeping `bytes` as the session's source rather than a copy.
  static Result<std::unique_ptr<WorkbookSession>> from_owned_xlsx_bytes(std::string bytes, const OpenOptions& options);

  // ---- reads
  const model::WorkbookModel& model() const noexcept { return model_; }
  std::string version() const;
  std::uint64_t version_counter() const noexcept { return version_counter_; }
  const std::string& version_id() const noexcept { return version_id_; }
  const calc::CalculationReport& last_calculation() const noexcept { return last_calculation_; }
  std::uint32_t active_sheet() const noexcept { return active_sheet_; }
  void set_active_sheet(std::uint32_t index);
  bool modified() const noexcept { return modified_; }
  bool structure_changed() const noexcept { return structure_changed_; }
  bool is_collaborative() const noexcept { return mirror_.collaborative(); }
  bool has_engine() const noexcept { return engine_.has_value(); }
  std::size_t undo_depth() const noexcept;
  std::size_t redo_depth() const noexcept;
  const SheetBookkeeping& bookkeeping() const noexcept { return *book_; }
  const read::SourcePackage* source() const noexcept { return source_.get(); }
  const DocumentState& document() const noexcept { return mirror_.state(); }
  // The bound the collaboration limit is checked against; none: the next
  // check counts the whole document.
  std::optional<std::uint64_t> document_size_bound() const noexcept { return mirror_.size_bound(); }
  const std::vector<ChartPin>& chart_pins() const noexcept { return pins_; }
  std::uint64_t cache_generation() const noexcept { return views_.generation(); }
  // The chart models the renders load, by chart part and sheet.
  const chart::ChartModelCache& chart_models() const noexcept { return chart_models_; }
  const std::optional<ReplicaBinding>& replica() const noexcept { return mirror_.replica(); }

  // ---- cell writes, history, range operations
  Result<EditOutcome> set(std::uint32_t sheet, model::CellRef cell, std::string_view text,
                          std::optional<double> now_serial = {});
  Result<EditOutcome> set_many(std::uint32_t sheet, const std::vector<CellEdit>& edits,
                               std::optional<double> now_serial = {});
  Result<EditOutcome> undo(std::optional<double> now_serial = {});
  Result<EditOutcome> redo(std::optional<double> now_serial = {});
  Result<EditOutcome> apply_operations(std::vector<ops::EditOp> ops, std::optional<double> now_serial = {});
  Result<EditOutcome> set_style(std::uint32_t sheet, const model::CellRange& range, ops::StylePatch patch,
                                std::optional<double> now_serial = {});
  Result<EditOutcome> set_number_format(std::uint32_t sheet, const model::CellRange& range, std::string_view format,
                                        std::optional<double> now_serial = {});
  // Range-target check of the style and number-format methods; the row and
  // column counts on success.
  Result<std::pair<std::uint64_t, std::uint64_t>> check_range_target(std::uint32_t sheet,
                                                                     const model::CellRange& range) const;
  // Commits a staged step (see StepBuilder) as one change: the document
  // mirror, the model, one undo step unless the step is untracked, the
  // recalculation and one version step. A failure, std::bad_alloc included,
  // leaves the workbook as it was.
  Result<calc::CalculationReport> commit(Step step, std::optional<double> now_serial);

  // ---- recalculation
  calc::CalculationReport recalculate(std::optional<double> now_serial = {});
  // The same without deciding whether the result counts as a change: the
  // version does not move.
  calc::CalculationReport recalculate_full(std::optional<double> now_serial = {});

  // ---- queries and saving
  Result<std::vector<model::CellRange>> merged_ranges_in(std::uint32_t sheet, const model::CellRange& query) const;
  Result<std::string> save() const;

  // ---- views shared with the display and JSON layers
  void clear_display_cache() noexcept { views_.clear_display(); }
  void set_display_cache(std::optional<DisplayCache> cache) { views_.set_display(std::move(cache)); }
  std::optional<DisplayCache> display_cache() const { return views_.display(); }
  // Runs `f` on the display cache with its lock held.
  template <class F>
  decltype(auto) with_display_cache(F&& f) const {
    return views_.with_display(std::forward<F>(f));
  }
  // The part digest cache of the exports: the digest text stored under
  // `path`, made by `digest()` on a miss.
  template <class F>
  std::string part_digest(const std::string& path, F&& digest) const {
    return views_.part_digest(path, std::forward<F>(digest));
  }
  // The editable-worksheet test.
  Result<void> check_editable(std::uint32_t sheet) const;
  // The refusal the commit of a staged step would meet at the collaboration
  // limit (CollaborationDataTooLarge), without writing anything.
  Result<void> check_document_room(const Step& step) const;
  // The format a cell not stored takes once typed into or styled: its row's
  // when the file formats the row, else its column's; none for neither.
  // `m` is the model the step stages on.
  std::optional<std::uint32_t> new_cell_style(const model::WorkbookModel& m, std::uint32_t sheet, std::uint32_t row,
                                              std::uint32_t col) const;
  // Whether the installed cell holds a value a spill wrote (no input).
  bool holds_spilled_value(std::uint32_t sheet, std::uint32_t row, std::uint32_t col) const;
  // Whether that value is a legacy array's, whose cells are no spill's.
  bool holds_legacy_array_value(std::uint32_t sheet, std::uint32_t row, std::uint32_t col) const;
  std::shared_ptr<ChangeListeners> listeners() const { return listeners_; }
  const std::vector<Proposal>& proposals() const noexcept { return proposals_.list(); }

  // ---- collaboration: peer updates, proposals
  // Integrates a peer's update (Yjs update encoding v1) into a collaborative
  // workbook; refused updates leave workbook, document and version as they were.
  Result<EditOutcome> apply_update(std::span<const std::uint8_t> update, std::optional<double> now_serial = {});
  const std::vector<std::vector<std::uint8_t>>& pending_updates() const noexcept { return mirror_.pending(); }
  // Off: every peer update takes the road that rebuilds the workbook from the
  // document and recalculates it whole (tests compare the two roads).
  void set_incremental_remote(bool on) noexcept { mirror_.set_incremental_remote(on); }
  // The sheets' ids: document sheet keys of a collaborative workbook, else "sheet:{}".
  std::vector<std::string> sheet_ids() const;
  Result<Proposal> propose(std::string agent_id, const std::vector<ProposalInput>& edits,
                           std::optional<std::string> note, std::optional<double> now_serial = {});
  Result<EditOutcome> accept_proposal(std::string_view id, bool force, std::optional<double> now_serial = {});
  bool reject_proposal(std::string_view id);

  WorkbookSession(const WorkbookSession&) = delete;
  WorkbookSession& operator=(const WorkbookSession&) = delete;
  ~WorkbookSession();

 private:
  friend struct Installation;
  friend class StepBuilder;  // interns into model_.styles when staged by the session itself
  // `owned`, when given, holds `bytes` and is taken as the session's source.
  static Result<std::unique_ptr<WorkbookSession>> open_package(std::string_view bytes, std::string* owned,
                                                               const OpenOptions& options);
  WorkbookSession() = default;

  // ---- the core
  // Swaps in a finished change (install.cpp): the only place that assigns
  // the model, the engine, the history and the version after the open.
  void install(Installation& change) noexcept;
  // The engine, built from the model on first need (a cache fill: the
  // workbook does not change).
  calc::EngineState& engine();
  // The local road: a step to its installation; `typed` is the tree `set`
  // parsed for its one cell. The outcome is made before the install, so a
  // call that returns it cannot fail after changing the workbook.
  struct Committed {
    calc::CalculationReport report;
    EditOutcome outcome;  // a cell write's: the cells changed besides the written ones
  };
  Result<Committed> commit(Step step, std::optional<double> now_serial, calc::ParsedFormula typed);
  // The undo of a step over arrays or spills (install.cpp).
  ops::OpList exact_inverse(const Step& step, const model::WorkbookModel& after,
                            const std::vector<const model::ArrayFormulaMap*>& arrays_before,
                            const calc::CalculationReport& report) const;
  // What committing a step of typed cells staged on a copy leaves: its
  // model recalculated from the written cells, in place, by an engine fresh
  // from the workbook as it is (a proposal's preview is what accepting it
  // commits), with the report.
  Step::Prepared prepare(model::WorkbookModel& after, const Step& step, std::optional<double> now_serial) const;
  // The tail of the local roads: a finished step committed (an empty one
  // changes nothing) and its outcome.
  Result<EditOutcome> commit_outcome(Result<Step> step, std::optional<double> now_serial,
                                     calc::ParsedFormula typed = nullptr);
  // A whole recalculation of `m` staged into `change`: the engine it starts
  // from is taken, or none (`fresh`: one built from `m` alone, as an open
  // builds it); `written`: cells an edit just wrote (calc::recalculate_all).
  calc::CalculationReport stage_whole_recalc(model::WorkbookModel& m, Installation& change,
                                             std::optional<double> now_serial,
                                             std::span<const calc::CellKey> written = {}, bool fresh = false);
  // The cells of `m` a recalculation's spills filled take the format typed
  // values would (session/spill_format.hpp); `typed`: the cells written as input.
  void format_spilled(model::WorkbookModel& m, const calc::EngineState& engine,
                      const calc::CalculationReport& report, std::vector<calc::CellKey> typed) const;
  // The table columns as the header cells of `m` name them, against the
  // workbook as read (model::typed_header_names), set in `m` (under
  // `journal` when one is given): true when some changed. `written`: the
  // cells a step wrote, of which a header must be one; none: any cell may
  // have changed.
  bool name_table_columns(model::WorkbookModel& m, ModelJournal* journal,
                          std::optional<std::span<const model::CellAddress>> written) const;
  // A header holding a formula names its column by the value a run gave it:
  // when the run behind `report` changed such a header's name, the formulas
  // naming the table run again, into `report`.
  void name_table_columns_after_run(model::WorkbookModel& m, ModelJournal* journal, calc::EngineState& engine,
                                    calc::CalculationReport& report, std::optional<double> now_serial) const;
  // The values the engine knows as typed inside areas, in key order.
  std::vector<calc::CellKey> typed_in_areas() const;
  // The active sheet after a change, found by its name in the new model.
  std::uint32_t active_sheet_in(const model::WorkbookModel& m, const std::optional<std::string>& name) const;
  std::optional<std::string> active_sheet_name() const;
  Result<EditOutcome> history_step(bool redo, std::optional<double> now_serial);

  // ---- peer updates (collab_session.cpp)
  Result<EditOutcome> collaborative_history_step(bool redo, std::optional<double> now_serial);
  struct RemoteApplication;
  // `update`: a peer's update as its check decoded it, `bytes` long encoded.
  Result<RemoteApplication> apply_remote_update(ydoc::Update update, std::uint64_t bytes,
                                                const std::vector<std::uint8_t>* encoded) const;
  Result<EditOutcome> apply_remote_to_workbook(RemoteApplication r, std::optional<double> now_serial);
  Result<bool> integrate_pending_updates(const FrozenStructure& frozen, std::optional<double> now_serial);
  // The incremental road for updates that only write cell contents and
  // styles; none when the update has another shape.
  std::optional<Result<EditOutcome>> apply_cell_update(const ydoc::Update& update, std::span<const std::uint8_t> bytes,
                                                       std::optional<double> now_serial);
  std::optional<Result<EditOutcome>> first_sync(const ydoc::Update& update, const FrozenStructure& frozen,
                                                std::optional<double> now_serial);
  Result<void> check_remote_projection(const model::WorkbookModel& m) const;
  // Rebuilds the model from the document and recalculates it whole.
  Result<void> rebuild_from_document(std::optional<double> now_serial);
  // On a collaborative workbook, brings the model after a local step (and
  // the engine that recalculates it, when given) to the file's arrays as the
  // document holds them after the step (file_arrays.hpp): a range it holds
  // again is recorded and its anchor is no formula typed over an array, and
  // the copies it computes are emptied. Returns the cells to recalculate
  // from beside the step's written ones; drops from `typed` those that no
  // longer read as typed.
  std::vector<calc::CellKey> follow_file_arrays(const Step& step, model::WorkbookModel& after,
                                                calc::EngineState* engine,
                                                std::vector<calc::CellKey>* typed = nullptr) const;
  // On a collaborative workbook, adds to a local step's document plan the
  // removal of the copies of the file's arrays whose anchors the step
  // rewrites: the model clears them as a spill let go.
  void plan_freed_copies(DocumentMirror::Plan& plan, const Step& step) const;
  // A model from the document, carrying over the formula results the engine
  // computed (unless `carry_values` is off) and reading the file's arrays
  // from the document (file_arrays.hpp): staged into `change`. Returns the
  // cells that read as typed there.
  std::vector<calc::CellKey> stage_remote_model(Installation& change, model::WorkbookModel next,
                                                bool carry_values = true) const;

  // ---- the installed state: assigned by open and install() only
  model::WorkbookModel model_;
  std::optional<calc::EngineState> engine_;
  LocalHistory history_;
  std::shared_ptr<const SheetBookkeeping> book_;
  calc::CalculationReport last_calculation_;
  std::string version_id_;
  std::uint64_t version_counter_ = 0;
  WrittenRows written_rows_;
  std::uint32_t active_sheet_ = 0;
  std::uint32_t opened_active_sheet_ = 0;  // as the open chose it
  bool modified_ = false;
  bool structure_changed_ = false;
  // Every formula has been evaluated since the open (the values a file
  // carried are not trusted to be what a whole recalculation gives).
  bool fully_calculated_ = false;
  // And no calculation since the last whole one met a cycle or cut a cell
  // short: a whole recalculation then changes what one from the written
  // cells does, and reports it alike.
  bool calc_settled_ = false;

  // ---- components
  DocumentMirror mirror_;
  ViewCaches views_;
  ProposalBook proposals_;

  // ---- fixed at open
  std::shared_ptr<const read::SourcePackage> source_;
  std::shared_ptr<const std::string> source_bytes_;
  // Row indexes of the source's sheets, made by the first save that needs them.
  std::shared_ptr<write::SourceIndexes> source_indexes_;
  std::vector<ChartPin> pins_;
  std::shared_ptr<ChangeListeners> listeners_ = std::make_shared<ChangeListeners>();
  chart::ChartModelCache chart_models_;
};

// Read-only helpers.
void carry_over_cached_values(const std::vector<model::Sheet>& current, std::vector<model::Sheet>& rebuilt);
void carry_over_array_ranges(const std::vector<model::Sheet>& current, std::vector<model::Sheet>& rebuilt);
// The outcome of a cell write: the cells the calculation changed besides the
// written ones.
EditOutcome outcome_besides(const calc::CalculationReport& report, const std::vector<model::CellAddress>& written);
// The number-format keyword of set_number_format, ASCII case-insensitive.
ops::NumberFormatMutation number_format_from_text(std::string_view format);

}  // namespace vantreo::session
