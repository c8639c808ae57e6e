#pragma once
// The workbook's CRDT document, kept by every workbook (collaborative or
// not), and the mirroring of applied edits into it.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "collab/catalog.hpp"
#include "collab/encode.hpp"
#include "collab/fingerprint.hpp"
#include "collab/hydrate.hpp"
#include "collab/replica.hpp"
#include "model/workbook.hpp"
#include "ops/edit_op.hpp"
#include "session/cell_survey.hpp"
#include "session/collab_commit.hpp"
#include "session/error.hpp"
#include "ydoc/doc.hpp"
#include "ydoc/undo.hpp"

namespace vantreo::session {

inline constexpr std::uint64_t kMaxClientId = (std::uint64_t(1) << 53) - 1;
inline constexpr std::uint64_t kMaxCollaborationBytes = collab::kMaxCollaborationBytes;
inline constexpr std::uint64_t kMaxStateVectorEntries = collab::kMaxStateVectorEntries;

using WorkbookBase = collab::WorkbookBase;

struct DocumentState {
  std::shared_ptr<ydoc::Doc> doc;
  std::shared_ptr<const WorkbookBase> base;
  std::vector<collab::SheetOrderStep> sheet_order_undo;
  std::vector<collab::SheetOrderStep> sheet_order_redo;
  std::vector<ydoc::StackItem> document_undo;
  std::vector<ydoc::StackItem> document_redo;
  std::uint64_t counter = 0;
};

// The document seen through the collaboration layer's record, for its state
// exchange and hydration.
collab::Replica replica_view(const DocumentState& state);

// Hydrates the held document; `keep_styles_from` keeps authored style indexes
// wherever they name the same format.
Result<collab::WorkbookProjection> hydrate_document(const DocumentState& state, bool strict,
                                                    const model::WorkbookModel* keep_styles_from);

WorkbookError replica_error(const collab::ReplicaError& e);

// The general road decodes every cell of the bootstrapped document back into
// the held model; the fast road keeps the read cells wherever that gives the
// same model and works out older-schema fingerprints only when asked. Both
// give the same model, document state and accepted fingerprints.
enum class OpenRoad : std::uint8_t { General, Fast };

// Fingerprints the read workbook, bootstraps its document, continues it under
// `local_client` (none: a random client) and hydrates the held model.
// `survey`, when given, has seen every read cell (the fast road takes its
// styles); otherwise the fast road surveys the cells itself.
std::expected<collab::OpenedReplica, collab::ReplicaError> open_document(
    const model::WorkbookModel& read_model, const collab::AuthoredSizes& authored_sizes,
    const std::optional<model::Stylesheet>& authored_stylesheet, std::optional<std::uint64_t> local_client,
    OpenRoad road = OpenRoad::Fast, ReadCellSurvey* survey = nullptr);

// How a step changes the sheet-order history kept beside the document.
struct SheetOrderChange {
  enum class Kind : std::uint8_t {
    None,
    Record,      // a new step (the redo side empties)
    UndoToRedo,  // an undo took its order from the history
    RedoToUndo,
    Clear,       // an undo or redo the history no longer describes
  };
  Kind kind = Kind::None;
  collab::SheetOrderStep step;  // Record
};

// What a local step writes into the document of a workbook, worked out and
// checked against the model after the step before anything is written.
struct MirrorPlan {
  struct CellWrite {
    std::uint32_t sheet;
    std::string key;
    std::optional<ydoc::Any> content;
    std::optional<std::uint32_t> format;  // into `formats`
  };
  std::string_view origin;  // of the transaction (one of the fixed origin names)
  std::vector<std::string> order_before, order_after;
  // The edits that take the order array from `order_before` to `order_after`:
  // a removal of `count` keys at `index`, or (no count) an insertion of `key`.
  struct OrderEdit {
    std::uint32_t index = 0;
    std::uint32_t count = 0;
    std::string key;
  };
  std::vector<OrderEdit> order_edits;
  std::vector<CellWrite> cells;
  // Each cell format the writes carry, encoded once however many cells share it.
  std::vector<collab::EncodedCellFormat> formats;
  std::vector<std::uint32_t> resync;  // sheets written whole, ascending
  std::optional<collab::EncodedCatalog> catalog;  // with a resync: the catalog they take their keys from
  std::optional<std::int64_t> generation;
  // The records beside the document once the step is written.
  std::uint64_t counter = 0;
  std::shared_ptr<const WorkbookBase> base;
  SheetOrderChange order;
};

// The effect of applied operations (`model_after` is the model after them):
// cell contents and styles, the sheets the operations touched, the sheet
// order (new sheets get keys of their own, an undo or redo takes the order
// from the sheet-order history), the structure generation and the defined
// names of the base; with `record`, one sheet-order step.
std::expected<MirrorPlan, std::string> plan_mirror(const DocumentState& state, LocalOrigin origin,
                                                   std::string_view txn_origin,
                                                   const model::WorkbookModel& model_after,
                                                   const std::vector<ops::EditOp>& ops, bool record);
// Writes a plan into the document in one transaction.
std::expected<void, std::string> publish_mirror(ydoc::Doc& doc, MirrorPlan& plan,
                                                const model::WorkbookModel& model_after);
// Room for the sheet-order change, so that taking it in cannot fail.
void reserve_sheet_order(DocumentState& state, const SheetOrderChange& change);
void take_sheet_order(DocumentState& state, SheetOrderChange&& change) noexcept;

}  // namespace vantreo::session
