#pragma once
// The replica every workbook carries: its CRDT document, the shared base and
// the saved history lists; and the state exchange with peers (state vector,
// whole state, diff against a peer's state vector).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "collab/fingerprint.hpp"
#include "collab/hydrate.hpp"
#include "ydoc/doc.hpp"
#include "ydoc/undo.hpp"

namespace vantreo::collab {

inline constexpr std::uint64_t kMaxCollaborationBytes = 67'108'864;
inline constexpr std::uint64_t kMaxStateVectorEntries = 65'536;
inline constexpr std::uint64_t kMaxPendingUpdates = 4'096;
// Steps the collaborative undo history keeps, newest last: the document keeps
// the deleted content of those steps alone.
inline constexpr std::size_t kMaxDocumentUndoSteps = 100;

inline constexpr std::string_view kOriginBootstrap = "xlsx:bootstrap";
inline constexpr std::string_view kOriginHydrate = "xlsx:hydrate";
inline constexpr std::string_view kOriginRemote = "xlsx:remote";
inline constexpr std::string_view kOriginUntracked = "xlsx:untracked";
inline constexpr std::string_view kOriginUser = "xlsx:user";
inline constexpr std::string_view kOriginAgent = "xlsx:agent";
inline constexpr std::string_view kOriginUndo = "xlsx:undo";
inline constexpr std::string_view kOriginRedo = "xlsx:redo";

struct SheetOrderStep {
  std::vector<std::string> order_before;
  std::vector<std::string> order_after;
  friend bool operator==(const SheetOrderStep&, const SheetOrderStep&) = default;
};

struct Replica {
  std::vector<SheetOrderStep> sheet_order_undo;
  std::vector<SheetOrderStep> sheet_order_redo;
  std::vector<ydoc::StackItem> document_undo;
  std::vector<ydoc::StackItem> document_redo;
  std::shared_ptr<ydoc::Doc> document;
  std::shared_ptr<const WorkbookBase> base;
  std::uint64_t next_sheet_number = 0;
};

// The facade maps each kind onto the workbook error of the same name.
struct ReplicaError {
  enum class Kind : std::uint8_t {
    ClientIdConflict,           // value: the client ID
    InvalidStateVector,         // text
    InvalidUpdate,              // text
    CollaborativeState,         // text
    CollaborationDataTooLarge,  // value: bytes, limit
  };
  Kind kind = Kind::CollaborativeState;
  std::string text;
  std::uint64_t value = 0;
  std::uint64_t limit = 0;

  static ReplicaError state(std::string t) { return {Kind::CollaborativeState, std::move(t), 0, 0}; }
  static ReplicaError state(DocumentError e) { return state(std::move(e.text)); }
  static ReplicaError state_vector(std::string t) { return {Kind::InvalidStateVector, std::move(t), 0, 0}; }
  static ReplicaError too_large(std::uint64_t bytes) {
    return {Kind::CollaborationDataTooLarge, {}, bytes, kMaxCollaborationBytes};
  }
  friend bool operator==(const ReplicaError&, const ReplicaError&) = default;
};

// The 8-byte origin of tracked local edits: the client ID masked to 53 bits,
// most significant byte first.
std::string client_origin(std::uint64_t client_id);

// State vector entries sorted by client ID (masked to 53 bits).
std::vector<std::uint8_t> state_vector(const Replica& r);
// The whole document as one update.
std::vector<std::uint8_t> encode_document_update(const Replica& r);
inline std::vector<std::uint8_t> state_as_update(const Replica& r) { return encode_document_update(r); }
std::expected<std::vector<std::uint8_t>, ReplicaError> diff(const Replica& r, std::span<const std::uint8_t> peer_state_vector);
std::uint64_t state_vector_size(const Replica& r);
std::optional<ReplicaError> check_collaboration_limits(std::uint64_t update_length, std::uint64_t entries);
// Checks a trusted update under the caps of its own length and applies it
// under "xlsx:hydrate".
Expected<void> apply_update_as_hydrate(ydoc::Doc& doc, std::span<const std::uint8_t> update);
std::expected<FrozenStructure, ReplicaError> hydrate_after_bootstrap(const Replica& r);
inline Expected<WorkbookProjection> hydrate_workbook(const Replica& r, bool strict,
                                                     const model::WorkbookModel* keep_styles_from = nullptr) {
  return hydrate_workbook(*r.document, *r.base, strict, keep_styles_from);
}

// The open road: fingerprint the read model, bootstrap, continue the bootstrap
// document under the local client, verify it strictly and hydrate it leniently
// (keeping the read model's style indexes where their formats agree).
struct OpenedReplica {
  Replica replica;
  WorkbookProjection projection;  // its frozen structure is what a collaborative open keeps
};
// `local_client`: the caller's client ID (below 2^53; the bootstrap ID is
// refused); none gives a random one that differs from the bootstrap ID.
// bootstrap_replica is the road up to the hydration (`defer_older`: the
// base's older-schema fingerprints are worked out when first asked for).
std::expected<Replica, ReplicaError> bootstrap_replica(const model::WorkbookModel& read_model,
                                                       const AuthoredSizes& authored_sizes,
                                                       const std::optional<model::Stylesheet>& authored_stylesheet,
                                                       std::optional<std::uint64_t> local_client, bool defer_older);
std::expected<OpenedReplica, ReplicaError> open_replica(const model::WorkbookModel& read_model,
                                                        const AuthoredSizes& authored_sizes,
                                                        const std::optional<model::Stylesheet>& authored_stylesheet,
                                                        std::optional<std::uint64_t> local_client);

// Brings a document of schema 3 to 5, or bound to another accepted
// fingerprint, to version 6 bound to the replica's base. True when it wrote.
Expected<bool> upgrade_document_schema(Replica& r);

}  // namespace vantreo::collab
