#include "session/mirror.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "collab/catalog.hpp"
#include "collab/checker.hpp"
#include "collab/layout.hpp"
#include "collab/replica.hpp"
#include "session/room.hpp"
#include "ydoc/undo.hpp"

namespace vantreo::session {

namespace {

WorkbookError state_error(std::string text) { return WorkbookError::collaborative_state(std::move(text)); }

// The transaction origin a local step is mirrored under.
std::string_view origin_name(LocalOrigin origin) {
  switch (origin) {
    case LocalOrigin::User: return collab::kOriginUser;
    case LocalOrigin::Agent: return collab::kOriginAgent;
    case LocalOrigin::Undo: return collab::kOriginUndo;
    case LocalOrigin::Redo: return collab::kOriginRedo;
  }
  return collab::kOriginUser;
}

// What one map write may add to the document's encoding, at most: the item
// (info, origins or parent and key, content) and the deletion of the value
// it replaces, in a run of its own.
constexpr std::uint64_t kWriteOverhead = 96;

std::uint64_t commit_growth(const LocalCommit& c) {
  std::uint64_t n = 0;
  for (const auto& [key, text] : c.catalog) n += kWriteOverhead + key.size() + text.size();
  for (const auto& w : c.writes) {
    ydoc::SizeCounter value;
    if (w.value) value.any(*w.value);
    n += kWriteOverhead + w.key.size() + value.size();
  }
  return n;
}

bool same_value(const model::CellValue& a, const model::CellValue& b) { return TargetSnapshot::same_value(a, b); }

// Cell content in the document equals the model cell: literals by value,
// formulas by their text whatever the cached values.
bool content_matches(const std::optional<ydoc::Any>& stored, const std::optional<ydoc::Any>& wanted) {
  if (!stored || !wanted) return !stored && !wanted;
  auto a = collab::decode_cell_content(*stored);
  auto b = collab::decode_cell_content(*wanted);
  if (!a || !b) return false;
  if (a->first || b->first) return a->first == b->first;
  return same_value(a->second, b->second);
}

std::string_view nested_map(DocumentWrite::Target t) {
  switch (t) {
    case DocumentWrite::Target::Content: return "contents";
    case DocumentWrite::Target::Style: return "styles";
    case DocumentWrite::Target::Width: return "colWidths";
    case DocumentWrite::Target::Height: return "rowHeights";
  }
  return "contents";
}

}  // namespace

std::vector<std::uint8_t> DocumentMirror::encode_whole() const {
  auto txn = state_.doc->read();
  return txn.encode_state_as_update();
}

// The document history lent to an undo manager, moved rather than copied so
// that a step costs what it changes and not the length of the history: it
// comes back to the mirror when the manager goes, whatever ended its use,
// unless the caller took it to install with the step.
class DocumentMirror::LentHistory {
 public:
  LentHistory(DocumentState& state, std::unique_ptr<ydoc::UndoManager> m) noexcept
      : state_(&state), m_(std::move(m)) {}
  LentHistory(LentHistory&&) noexcept = default;
  ~LentHistory() {
    if (!m_) return;
    state_->document_undo = m_->take_undo_stack();
    state_->document_redo = m_->take_redo_stack();
  }
  ydoc::UndoManager& operator*() const noexcept { return *m_; }
  void take(Records& out) noexcept {
    out.document_undo = m_->take_undo_stack();
    out.document_redo = m_->take_redo_stack();
    m_.reset();
  }

 private:
  DocumentState* state_;
  std::unique_ptr<ydoc::UndoManager> m_;
};

// A fresh undo manager on the live document over the saved stacks: its one
// tracked origin is the local client, its scope the sheet maps, and every
// commit under it becomes an item of its own.
Result<DocumentMirror::LentHistory> DocumentMirror::undo_manager() {
  ydoc::Doc& doc = *state_.doc;
  {
    auto txn = doc.read();
    if (!txn.has_root(collab::kRootSheets)) return fail(state_error("missing sheet map"));
  }
  ydoc::UndoOptions o;
  o.tracked_origins = {collab::client_origin(doc.client_id())};
  o.capture_timeout_ms = 500;
  o.restore_over_undone = true;
  o.max_items = collab::kMaxDocumentUndoSteps;
  auto m = std::make_unique<ydoc::UndoManager>(
      doc, std::vector<ydoc::SharedRef>{doc.get_or_insert_map(collab::kRootSheets)}, std::move(o));
  m->set_last_change(0);
  m->set_undo_stack(std::move(state_.document_undo));
  m->set_redo_stack(std::move(state_.document_redo));
  return LentHistory(state_, std::move(m));
}

// ---------------------------------------------------------------- local steps

Result<DocumentMirror::Plan> DocumentMirror::plan(const model::WorkbookModel& after, const ops::OpList& ops,
                                                  LocalOrigin origin, bool tracked) {
  if (!replica_) {
    auto m = plan_mirror(state_, origin, origin_name(origin), after, ops, tracked);
    if (!m) return fail(state_error(std::move(m.error())));
    return Plan{std::move(*m), tracked};
  }
  auto c = plan_local_commit(after, ops, replica_->frozen);
  if (!c) return fail(c.error());
  if (!c->writes.empty()) {
    // Every sheet map the plan names must be there before anything is written.
    const auto& keys = replica_->frozen.sheet_keys;
    auto txn = state_.doc->read();
    auto sheets = txn.get_map(collab::kRootSheets);
    if (!sheets) return fail(state_error("missing sheet map"));
    if (!txn.get_map(collab::kRootFormats)) return fail(state_error("missing cell format catalog"));
    for (const auto& w : c->writes) {
      if (w.sheet >= keys.size() || !sheets->get_map(txn, keys[w.sheet])) {
        return fail(state_error(fmt::format("missing sheet {}", w.sheet < keys.size() ? keys[w.sheet] : std::string())));
      }
    }
  }
  if (auto past = size_past_limit(commit_growth(*c)))
    return fail(WorkbookError::data_too_large(*past, collab::kMaxCollaborationBytes));
  return Plan{std::move(*c), tracked};
}

Result<void> DocumentMirror::check_room(const model::WorkbookModel& after, const ops::OpList& ops) const {
  if (!replica_) return {};
  auto c = plan_local_commit(after, ops, replica_->frozen);
  if (!c) return fail(c.error());
  const std::uint64_t growth = commit_growth(*c);
  if (bound_fits(size_bound_, growth)) return {};
  if (auto past = past_limit(counted_size(), growth))
    return fail(WorkbookError::data_too_large(*past, collab::kMaxCollaborationBytes));
  return {};
}

bool DocumentMirror::changes_sheets(const Plan& plan) const {
  const auto* c = std::get_if<LocalCommit>(&plan.writes);
  if (!c) return true;
  const auto& keys = replica_->frozen.sheet_keys;
  auto txn = state_.doc->read();
  auto sheets = txn.get_map(collab::kRootSheets);
  for (const auto& w : c->writes) {
    auto sheet = sheets && w.sheet < keys.size() ? sheets->get_map(txn, keys[w.sheet]) : std::nullopt;
    auto map = sheet ? sheet->get_map(txn, nested_map(w.target)) : std::nullopt;
    auto stored = map ? map->get_any(txn, w.key) : std::nullopt;
    if (w.target == DocumentWrite::Target::Content ? !content_matches(stored, w.value) : !(stored == w.value)) return true;
  }
  return false;
}

Result<DocumentMirror::Records> DocumentMirror::publish(Plan plan, const model::WorkbookModel& after) {
  Records out;
  out.counter = state_.counter;
  out.base = state_.base;
  if (auto* m = std::get_if<MirrorPlan>(&plan.writes)) {
    reserve_sheet_order(state_, m->order);
    if (auto r = publish_mirror(*state_.doc, *m, after); !r) return fail(state_error(std::move(r.error())));
    out.counter = m->counter;
    out.base = std::move(m->base);
    out.order = std::move(m->order);
    size_bound_.reset();
    return out;
  }
  auto& c = std::get<LocalCommit>(plan.writes);
  if (c.writes.empty()) return out;
  ydoc::Doc& doc = *state_.doc;
  const auto& keys = replica_->frozen.sheet_keys;
  std::optional<LentHistory> manager;
  if (plan.tracked) {
    auto m = undo_manager();
    if (!m) return fail(m.error());
    manager.emplace(std::move(*m));
  }
  {
    auto txn = doc.transact(plan.tracked ? collab::client_origin(doc.client_id()) : std::string(collab::kOriginUntracked));
    auto formats = *txn.get_map(collab::kRootFormats);
    for (const auto& [key, text] : c.catalog) {
      if (!formats.contains(txn, key)) formats.set(txn, key, ydoc::Any::string(text));
    }
    auto sheets = *txn.get_map(collab::kRootSheets);
    for (const auto& w : c.writes) {
      auto sheet = *sheets.get_map(txn, keys[w.sheet]);
      std::string_view nested = nested_map(w.target);
      auto map = sheet.get_map(txn, nested);
      if (!map) map = sheet.get_or_insert_map(txn, nested);
      if (w.target == DocumentWrite::Target::Content && content_matches(map->get_any(txn, w.key), w.value)) continue;
      if (w.value) map->set_if_changed(txn, w.key, *w.value);
      else map->remove(txn, w.key);
    }
    txn.commit();
  }
  note_growth(commit_growth(c));
  if (manager) manager->take(out);
  return out;
}

bool DocumentMirror::bound_fits(std::optional<std::uint64_t> bound, std::uint64_t growth) noexcept {
  const std::uint64_t limit = collab::kMaxCollaborationBytes;
  return bound && *bound <= limit && growth <= limit - *bound;
}

std::optional<std::uint64_t> DocumentMirror::past_limit(std::uint64_t size, std::uint64_t growth) noexcept {
  const std::uint64_t limit = collab::kMaxCollaborationBytes;
  if (growth <= limit && size <= limit - growth) return std::nullopt;
  return std::min<std::uint64_t>(size + std::min(growth, limit), UINT64_MAX / 2);
}

std::uint64_t DocumentMirror::counted_size() const {
  auto txn = state_.doc->read();
  return txn.encoded_state_size();
}

std::optional<std::uint64_t> DocumentMirror::size_past_limit(std::uint64_t growth) {
  if (bound_fits(size_bound_, growth)) return std::nullopt;
  size_bound_ = counted_size();
  return past_limit(*size_bound_, growth);
}

std::uint64_t DocumentMirror::update_growth(const ydoc::Update& update, std::uint64_t bytes) {
  std::uint64_t blocks = 0;
  for (const auto& [client, list] : update.clients) blocks += list.size();
  return bytes + kWriteOverhead * blocks;
}

void DocumentMirror::take(Records&& r) noexcept {
  state_.counter = r.counter;
  state_.base = std::move(r.base);
  take_sheet_order(state_, std::move(r.order));
  if (r.document_undo) state_.document_undo = std::move(*r.document_undo);
  if (r.document_redo) state_.document_redo = std::move(*r.document_redo);
}

// ---------------------------------------------------------------- peer updates and history

Result<void> DocumentMirror::integrate(const ydoc::Update& update, std::uint64_t bytes) {
  auto txn = state_.doc->transact(collab::kOriginRemote);
  auto applied = txn.apply_update(update);
  txn.commit();
  if (!applied) {
    size_bound_.reset();
    return fail(WorkbookError::invalid_update(applied.error().display()));
  }
  note_growth(update_growth(update, bytes));
  return {};
}

Result<bool> DocumentMirror::step_document_history(
    bool redo, std::optional<std::vector<ydoc::UndoManager::TouchedKey>>* touched) {
  auto manager = undo_manager();
  if (!manager) return fail(manager.error());
  auto& m = **manager;
  (redo ? m.set_redoing(true) : m.set_undoing(true));
  // Uncounted should the step fail half-way; else the bound grows by what
  // the step added, so the next edit need not count the document.
  const auto bound = std::exchange(size_bound_, std::nullopt);
  bool changed = redo ? m.redo() : m.undo();
  m.set_undoing(false);
  m.set_redoing(false);
  size_bound_ = bound;
  note_growth(m.last_step_growth());
  if (touched) {
    // Moved, not copied: nothing here may fail once the document stepped.
    if (m.touched_lists()) touched->reset();
    else touched->emplace(m.take_touched());
  }
  return changed;
}

void DocumentMirror::replace(DocumentState state, FrozenStructure frozen) noexcept {
  state_ = std::move(state);
  size_bound_.reset();
  set_frozen(std::move(frozen));
}

void DocumentMirror::reserve_pending() { room_for_one(pending_); }

void DocumentMirror::add_pending(std::vector<std::uint8_t> update) noexcept { pending_.push_back(std::move(update)); }

void DocumentMirror::erase_pending(std::size_t i) noexcept {
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
}

void DocumentMirror::forget_pending(std::span<const std::uint8_t> update) noexcept {
  auto same = std::find_if(pending_.begin(), pending_.end(), [&](const std::vector<std::uint8_t>& p) {
    return std::equal(p.begin(), p.end(), update.begin(), update.end());
  });
  if (same != pending_.end()) pending_.erase(same);
}

}  // namespace vantreo::session
