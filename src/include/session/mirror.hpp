#pragma once
// The document mirror: the CRDT document every workbook keeps beside its
// model, with what travels with it (the replica binding of a collaborative
// workbook, the peer updates still waiting for their predecessors, the
// document undo history and the sheet-order history). Local steps reach it
// as a plan worked out before anything is written, then one publication;
// peer updates integrate through it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "collab/hydrate.hpp"
#include "model/workbook.hpp"
#include "ops/edit_op.hpp"
#include "session/collab_commit.hpp"
#include "session/document.hpp"
#include "session/error.hpp"
#include "ydoc/undo.hpp"
#include "ydoc/update.hpp"

namespace vantreo::session {

// The structure a collaborative replica keeps frozen.
using FrozenStructure = collab::FrozenStructure;

// The client a collaborative session writes as and the structure it keeps frozen.
struct ReplicaBinding {
  std::uint64_t client_id = 0;
  FrozenStructure frozen;
};

class DocumentMirror {
 public:
  DocumentMirror() = default;
  DocumentMirror(DocumentState state, std::optional<ReplicaBinding> replica)
      : state_(std::move(state)), replica_(std::move(replica)) {}

  const DocumentState& state() const noexcept { return state_; }
  const ydoc::Doc& doc() const noexcept { return *state_.doc; }
  const std::optional<ReplicaBinding>& replica() const noexcept { return replica_; }
  bool collaborative() const noexcept { return replica_.has_value(); }
  // Peer updates waiting for their predecessors, oldest first.
  const std::vector<std::vector<std::uint8_t>>& pending() const noexcept { return pending_; }
  // The whole document as one update.
  std::vector<std::uint8_t> encode_whole() const;

  // ---- local steps
  // What a local step writes, worked out and checked against the model after
  // the step; a refusal writes nothing.
  struct Plan {
    std::variant<MirrorPlan, LocalCommit> writes;  // plain workbook, collaborative one
    bool tracked = false;
  };
  // A collaborative plan that could take the document past the collaboration
  // limit is refused here.
  Result<Plan> plan(const model::WorkbookModel& after, const ops::OpList& ops, LocalOrigin origin,
                    bool tracked);
  // That refusal of plan(), worked out without writing or noting anything:
  // what a staged batch answers before it is applied.
  Result<void> check_room(const model::WorkbookModel& after, const ops::OpList& ops) const;
  // What the document keeps beside it once a plan is written, installed with
  // the step.
  struct Records {
    std::uint64_t counter = 0;
    std::shared_ptr<const WorkbookBase> base;
    SheetOrderChange order;
    std::optional<std::vector<ydoc::StackItem>> document_undo, document_redo;
  };
  // Whether a collaborative plan changes what the sheet maps hold, the scope
  // of the document history: a step that does not is no step at all.
  bool changes_sheets(const Plan& plan) const;
  // Writes the plan. The one part of a step written in place before its
  // install: the document has no rollback, and a copy of it costs the whole
  // document, so every check runs in plan() and this comes last.
  Result<Records> publish(Plan plan, const model::WorkbookModel& after);
  void take(Records&& records) noexcept;

  // ---- peer updates and the document history
  // Integrates a checked update, `bytes` long encoded, into the document
  // (origin "xlsx:remote").
  Result<void> integrate(const ydoc::Update& update, std::uint64_t bytes);
  // Undoes (redoes) the newest step of the document undo history in the
  // document itself; false when the history holds none. `touched`, when
  // given, receives the map keys the step wrote with what they held before,
  // or nothing when it wrote list items too.
  Result<bool> step_document_history(
      bool redo, std::optional<std::vector<ydoc::UndoManager::TouchedKey>>* touched = nullptr);
  // A whole new document (a peer's, taken on the first sync), with the
  // structure it freezes; its histories start empty.
  void replace(DocumentState state, FrozenStructure frozen) noexcept;
  void set_frozen(FrozenStructure frozen) noexcept {
    if (replica_) replica_->frozen = std::move(frozen);
  }
  // Peer updates take over the document: the sheet-order history no longer
  // describes it.
  void clear_sheet_order_history() noexcept {
    state_.sheet_order_undo.clear();
    state_.sheet_order_redo.clear();
  }
  // Room for one more pending update, so that adding it cannot fail.
  void reserve_pending();
  void add_pending(std::vector<std::uint8_t> update) noexcept;
  void erase_pending(std::size_t i) noexcept;
  // Drops a pending update equal to `update` (the peer sent it again).
  void forget_pending(std::span<const std::uint8_t> update) noexcept;

  // The document's size: at least the bytes of its whole state as one
  // update. Exact once counted, then raised by a bound of every change that
  // comes through the mirror, and counted again only when the bound nears the
  // collaboration limit: a check costs what the change carries.
  // The size after growing by at most `growth` bytes, when that may pass the
  // limit (exactly counted then); none when it stays within.
  std::optional<std::uint64_t> size_past_limit(std::uint64_t growth);
  void set_counted_size(std::uint64_t exact) noexcept { size_bound_ = exact; }
  std::optional<std::uint64_t> size_bound() const noexcept { return size_bound_; }
  void note_growth(std::uint64_t growth) noexcept {
    if (size_bound_) *size_bound_ += growth;
  }
  // An upper bound of what integrating `update` (`bytes` long) adds.
  static std::uint64_t update_growth(const ydoc::Update& update, std::uint64_t bytes);

  // The model lags the document: a peer's cells reached the document and a
  // failure stopped them on the way to the model. The next peer update first
  // rebuilds the model from the document.
  bool model_behind() const noexcept { return model_behind_; }
  void set_model_behind(bool behind) noexcept { model_behind_ = behind; }
  // Off: every peer update takes the road that rebuilds the workbook from the
  // document and recalculates it whole (tests compare the two roads).
  bool incremental_remote() const noexcept { return incremental_remote_; }
  void set_incremental_remote(bool on) noexcept { incremental_remote_ = on; }

 private:
  // The undo manager a tracked step or a document undo works through, with
  // the document history lent to it.
  class LentHistory;
  Result<LentHistory> undo_manager();
  // Whether a size bound grown by `growth` stays within the limit; the size
  // past the limit after growing, none when it stays within.
  static bool bound_fits(std::optional<std::uint64_t> bound, std::uint64_t growth) noexcept;
  static std::optional<std::uint64_t> past_limit(std::uint64_t size, std::uint64_t growth) noexcept;
  // The document's whole state encoded, counted.
  std::uint64_t counted_size() const;

  DocumentState state_;
  std::optional<ReplicaBinding> replica_;
  std::vector<std::vector<std::uint8_t>> pending_;
  std::optional<std::uint64_t> size_bound_;  // none: not counted since the document changed wholesale
  bool incremental_remote_ = true;
  bool model_behind_ = false;
};

}  // namespace vantreo::session
