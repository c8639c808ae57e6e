/*
 * Builds and opens replicas of a workbook and answers sync questions about one: its state vector,
 * its full update, and the part a peer lacks. open_replica calls bootstrap_replica, which
 * fingerprints the workbook, settles a client ID and builds the document; it then hydrates that
 * document strictly to get the projection. Passing a local client makes the open collaborative,
 * and only then do the size limits apply to the bootstrap.
 */
#include "collab/replica.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "collab/checker.hpp"
#include "collab/encode.hpp"
#include "ydoc/encoding.hpp"

namespace vantreo::collab {

namespace {
// Yjs peers hold client IDs as JavaScript numbers, which are exact for integers only up to this
// value.
constexpr std::uint64_t kMask53 = (std::uint64_t{1} << 53) - 1;
}

// Packs the masked ID big-endian by filling the string from its last byte backwards. ID 258 gives
// six zero bytes, then 1 and 2. After masking, the first byte is always zero.
std::string client_origin(std::uint64_t client_id) {
  std::uint64_t v = client_id & kMask53;
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i) {
    s[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return s;
}

// Entries are sorted by client, so the bytes do not depend on the order in which the document
// lists them. The read transaction closes before sorting and encoding start.
std::vector<std::uint8_t> state_vector(const Replica& r) {
  ydoc::StateVector sv;
  {
    auto txn = r.document->read();
    sv = txn.state_vector();
  }
  std::vector<std::pair<std::uint64_t, std::uint32_t>> entries;
  entries.reserve(sv.size());
  for (const auto& [c, k] : sv.entries()) entries.emplace_back(c & kMask53, k);
  std::sort(entries.begin(), entries.end());
  ydoc::Writer w;
  w.var_uint(entries.size());
  for (const auto& [c, k] : entries) {
    w.var_uint(c);
    w.var_uint(k);
  }
  return w.take();
}

std::vector<std::uint8_t> encode_document_update(const Replica& r) {
  auto txn = r.document->read();
  return txn.encode_state_as_update();
}

std::uint64_t state_vector_size(const Replica& r) {
  auto txn = r.document->read();
  return txn.state_vector().size();
}

// Checks the peer's state vector completely before the document is read, so a malformed one costs
// no encoding work. The layout is the one state_vector writes: a count, then client and clock
// pairs.
std::expected<std::vector<std::uint8_t>, ReplicaError> diff(const Replica& r, std::span<const std::uint8_t> sv) {
  if (sv.size() > kMaxCollaborationBytes) return std::unexpected(ReplicaError::too_large(sv.size()));
  if (sv.empty()) return std::unexpected(ReplicaError::state_vector("state vector is empty"));
  // The entry count: at most five bytes, fitting 32 bits.
  std::uint64_t count = 0;
  std::size_t pos = 0;
  for (;; ++pos) {
    if (pos >= sv.size() || pos >= 5) return std::unexpected(ReplicaError::state_vector("invalid state vector entry count"));
    std::uint8_t b = sv[pos];
    // The fifth byte supplies bits 28 to 31, so a value above 15 would either overflow 32 bits or
    // ask for a sixth byte.
    if (pos == 4 && b > 15) return std::unexpected(ReplicaError::state_vector("invalid state vector entry count"));
    // Each byte adds seven bits, lowest first: 0x96 0x01 gives 22 + 128 = 150.
    count |= std::uint64_t{b & 0x7Fu} << (7 * pos);
    if (!(b & 0x80)) break;
  }
  // The break skipped the loop's own increment, so this steps past the last count byte.
  ++pos;
  if (count > kMaxStateVectorEntries)
    return std::unexpected(ReplicaError::state_vector(
        fmt::format("state vector contains {} entries, exceeds the {}-entry limit", count, kMaxStateVectorEntries)));
  std::size_t rest = sv.size() - pos;
  // An entry needs at least two bytes, so this also bounds the reserve below. A count of 3 with 5
  // bytes left fails, as 5 / 2 is 2.
  if (rest / 2 < count) return std::unexpected(ReplicaError::state_vector("state vector entry count exceeds its payload"));
  VarintCursor cur(sv.subspan(pos));
  std::unordered_map<std::uint64_t, std::uint32_t> clocks;
  clocks.reserve(count);
  ydoc::StateVector remote;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto client = cur.read(false);
    if (!client) return std::unexpected(ReplicaError::state_vector(client.error().text));
    if (*client > kMask53) return std::unexpected(ReplicaError::state_vector("client ID exceeds the 53-bit Yjs limit"));
    if (clocks.contains(*client)) return std::unexpected(ReplicaError::state_vector("state vector contains a duplicate client"));
    auto clock = cur.read(true);
    if (!clock) return std::unexpected(ReplicaError::state_vector(clock.error().text));
    if (*clock > 2147483647u) return std::unexpected(ReplicaError::state_vector("clock exceeds the supported i32 range"));
    clocks.emplace(*client, static_cast<std::uint32_t>(*clock));
    remote.set(*client, static_cast<std::uint32_t>(*clock));
  }
  if (cur.left() != 0) return std::unexpected(ReplicaError::state_vector("state vector contains trailing bytes"));
  std::vector<std::uint8_t> out;
  {
    auto txn = r.document->read();
    out = txn.encode_state_as_update(remote);
  }
  // A short state vector can still ask for a huge update, so the result is measured too.
  if (out.size() > kMaxCollaborationBytes) return std::unexpected(ReplicaError::too_large(out.size()));
  return out;
}

// Returns nullopt when both values are within limits; a value equal to its limit passes. When both
// are over, the length is reported.
std::optional<ReplicaError> check_collaboration_limits(std::uint64_t update_length, std::uint64_t entries) {
  if (update_length > kMaxCollaborationBytes) return ReplicaError::too_large(update_length);
  if (entries > kMaxStateVectorEntries)
    return ReplicaError::state(
        fmt::format("state vector contains {} entries, exceeds the {}-entry limit", entries, kMaxStateVectorEntries));
  return std::nullopt;
}

// The update is checked before the transaction opens, so a rejected one leaves the document
// untouched. The commit comes before the test of the result and so runs on failure too.
Expected<void> apply_update_as_hydrate(ydoc::Doc& doc, std::span<const std::uint8_t> update) {
  auto checked = check_update(update, UpdateLimits::own(update.size()));
  if (!checked) return document_error(std::move(checked.error().text));
  auto txn = doc.transact(kOriginHydrate);
  auto applied = txn.apply_update(*checked);
  txn.commit();
  if (!applied) return document_error(applied.error().display());
  return {};
}

// Hydrates without the strict checks and keeps just the frozen part of the projection.
std::expected<FrozenStructure, ReplicaError> hydrate_after_bootstrap(const Replica& r) {
  auto p = hydrate_workbook(r, false);
  if (!p) return std::unexpected(ReplicaError::state(std::move(p.error())));
  return std::move(p->frozen);
}

std::expected<Replica, ReplicaError> bootstrap_replica(const model::WorkbookModel& read_model,
                                                       const AuthoredSizes& authored_sizes,
                                                       const std::optional<model::Stylesheet>& authored_stylesheet,
                                                       std::optional<std::uint64_t> local_client, bool defer_older) {
  // A collaborative open refuses a workbook whose cells alone pass the size
  // limit before it fingerprints or bootstraps anything.
  if (local_client) {
    if (auto floor = bootstrap_size_lower_bound(read_model, kMaxCollaborationBytes); floor > kMaxCollaborationBytes)
      return std::unexpected(ReplicaError::too_large(floor));
  }
  auto base = fingerprint_workbook_base(read_model, authored_sizes, authored_stylesheet, defer_older);
  if (!base) return std::unexpected(ReplicaError::state(std::move(base.error())));
  auto shared_base = std::make_shared<const WorkbookBase>(std::move(*base));
  // Two writers under one client ID would issue the same client and clock pairs for different
  // items. The ID is masked first because 53 bits are what the document can tell apart.
  if (local_client && (*local_client & kMask53) == shared_base->bootstrap_client_id)
    return std::unexpected(ReplicaError{ReplicaError::Kind::ClientIdConflict, {}, *local_client, 0});
  // A collaborative open counts the update's bytes while it bootstraps and
  // stops as soon as they pass the limit.
  UpdateBudget budget{kMaxCollaborationBytes};
  auto boot = bootstrap_document(read_model, shared_base->base_fingerprint, shared_base->bootstrap_client_id,
                                 local_client ? &budget : nullptr);
  // This test must precede the general one, or passing the limit would be reported as a state
  // error.
  if (!boot && budget.passed()) return std::unexpected(ReplicaError::too_large(budget.counted));
  if (!boot) return std::unexpected(ReplicaError::state(std::move(boot.error())));
  std::uint64_t client = 0;
  if (local_client) {
    client = *local_client;
  } else {
    // Draws again until the ID differs from the one that wrote the bootstrap items.
    do client = ydoc::Doc::random_client_id();
    while (client == shared_base->bootstrap_client_id);
  }
  Replica out;
  out.base = shared_base;
  if (read_model.sheets.empty()) {
    // Empty roots exist only in the bootstrap document, never in one rebuilt
    // from its update; keep the rebuilt one so such a workbook fails alike.
    auto update = ydoc::encode_state_as_update(**boot);
    // Frees the bootstrap document before the second one is built, so both are not held at once.
    boot->reset();
    out.document = std::make_shared<ydoc::Doc>(client);
    if (auto a = apply_update_as_hydrate(*out.document, update); !a)
      return std::unexpected(ReplicaError::state(std::move(a.error())));
  } else {
    // Applying the bootstrap's own update would rebuild the same state item
    // for item; only the client of future local inserts differs.
    if (!(*boot)->set_client_id(client))
      return std::unexpected(ReplicaError{ReplicaError::Kind::ClientIdConflict, {}, client, 0});
    // Ownership moves from the bootstrap result to the shared pointer; the document itself is not
    // copied.
    out.document = std::shared_ptr<ydoc::Doc>(std::move(*boot));
  }
  return out;
}

// The replica is moved into the result first and hydrated there, so the projection is made from
// the very document the caller receives.
std::expected<OpenedReplica, ReplicaError> open_replica(const model::WorkbookModel& read_model,
                                                        const AuthoredSizes& authored_sizes,
                                                        const std::optional<model::Stylesheet>& authored_stylesheet,
                                                        std::optional<std::uint64_t> local_client) {
  auto replica = bootstrap_replica(read_model, authored_sizes, authored_stylesheet, local_client, false);
  if (!replica) return std::unexpected(std::move(replica.error()));
  OpenedReplica out;
  out.replica = std::move(*replica);
  // A document that passes the strict checks hydrates to the same workbook
  // leniently, so one strict pass serves as both.
  auto hydrated = hydrate_workbook(out.replica, true, &read_model);
  if (!hydrated) return std::unexpected(ReplicaError::state(std::move(hydrated.error())));
  out.projection = std::move(*hydrated);
  return out;
}

}  // namespace vantreo::collab
