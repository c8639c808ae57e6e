#pragma once
// The install road's record: everything one change leaves in the workbook,
// built in full before anything is installed, so that installing it is a set
// of moves that cannot fail. Dropped without being installed, it takes back
// what its building did in place: the model's journal rolls back and an
// engine the staging touched is let go (it is built again on next need).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calc/engine/graph.hpp"
#include "calc/engine/recalc.hpp"
#include "model/workbook.hpp"
#include "session/history.hpp"
#include "session/mirror.hpp"
#include "session/views.hpp"
#include "session/written_rows.hpp"

namespace vantreo::session {

class WorkbookSession;

// The session's model changed in place, and what it takes to undo that:
// every sheet's cells under their map's journal, every sheet's array ranges
// as they were (copy-on-write, so a pointer each), and the stylesheet and
// tables a step replaced. Only cells, array ranges, the stylesheet and the
// tables may change under it, never the list of sheets.
class ModelJournal {
 public:
  explicit ModelJournal(model::WorkbookModel& m);
  ModelJournal(ModelJournal&& o) noexcept
      : m_(std::exchange(o.m_, nullptr)),
        arrays_(std::move(o.arrays_)),
        styles_(std::move(o.styles_)),
        tables_(std::move(o.tables_)),
        appends_(std::move(o.appends_)) {}
  ModelJournal& operator=(ModelJournal&&) = delete;
  ~ModelJournal() { roll_back(); }
  // The writes stay.
  void keep() noexcept;
  // The model takes `next` as its stylesheet until rolled back.
  void replace_styles(model::Stylesheet&& next) noexcept;
  // The model takes `next` as its tables until rolled back.
  void replace_tables(std::vector<model::Table>&& next) noexcept;
  // Or: the formats a step appended to the model's own stylesheet.
  void take_appends(model::StyleAppends&& appends) noexcept { appends_ = std::move(appends); }
  // The sheet's array ranges as they were when the journal opened.
  const model::ArrayFormulaMap& arrays_before(std::uint32_t sheet) const noexcept { return arrays_[sheet]; }

 private:
  void roll_back() noexcept;
  model::WorkbookModel* m_;
  std::vector<model::ArrayFormulaMap> arrays_;
  std::optional<model::Stylesheet> styles_;
  std::optional<std::vector<model::Table>> tables_;
  model::StyleAppends appends_;
};

struct Installation {
  explicit Installation(WorkbookSession& s) noexcept;
  Installation(Installation&&) = delete;
  // Not installed: a touched engine is let go (the journal rolls back by itself).
  ~Installation();

  WorkbookSession* session;

  // ---- model and engine
  std::optional<model::WorkbookModel> model;  // replaces the model
  bool keep_replaced = false;                 // the model replaced moves to `replaced`
  std::optional<model::WorkbookModel> replaced;
  std::optional<ModelJournal> journal;         // or: the model changed in place
  // The engine, once a staging recalculation started on it (in place, or as
  // the one a whole recalculation starts from), no longer fits the model
  // unless the change is installed.
  bool engine_touched = false;
  std::optional<calc::EngineState> engine;  // replaces the engine
  bool fully_calculated = false;
  std::optional<calc::CalculationReport> report;  // becomes the last calculation
  WrittenRows::Pending rows;

  // ---- history and sheet bookkeeping
  HistoryChange history;
  std::shared_ptr<const SheetBookkeeping> book;  // none: as it is
  std::optional<bool> structure_changed;

  // ---- document mirror
  std::optional<DocumentMirror::Records> records;  // a local step's
  std::optional<DocumentState> document;            // a whole new document (first sync)
  std::optional<FrozenStructure> frozen;
  bool clear_sheet_order_history = false;
  bool whole_document = false;  // the model is the whole document's: it no longer lags it

  // ---- views, active sheet, proposals
  DisplayChange display;
  std::optional<std::uint32_t> active_sheet;
  bool drop_proposals = false;

  // ---- version
  bool bump_version = true;
  std::optional<std::string> version_id;
  bool modified = true;

  bool installed = false;
};

}  // namespace vantreo::session
