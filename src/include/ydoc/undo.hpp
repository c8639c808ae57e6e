#pragma once
// Undo manager with Yjs semantics: it records the changes that transactions
// with a tracked origin make inside its scope (a set of shared types) as stack
// items, merging changes that come within the capture timeout; undo and redo
// reverse items in a transaction of their own. A redo never overrides a map
// value that another client wrote later.
//
// Stack items name document item IDs (what was inserted and what was
// deleted), so they are plain copyable values that stay meaningful for any
// later manager on the same document.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ydoc/doc.hpp"
#include "ydoc/ids.hpp"

namespace vantreo::ydoc {

struct StackItem {
  DeleteSet insertions;  // IDs inserted by the recorded change
  DeleteSet deletions;   // IDs deleted by the recorded change
  friend bool operator==(const StackItem&, const StackItem&) = default;
};

// A shared type named as (part of) a scope.
class SharedRef {
 public:
  SharedRef(MapRef m) : b_(m.branch()) {}    // NOLINT
  SharedRef(ArrayRef a) : b_(a.branch()) {}  // NOLINT
  detail::Branch* branch() const noexcept { return b_; }

 private:
  detail::Branch* b_;
};

// Milliseconds since the Unix epoch (0 before the epoch).
std::uint64_t system_clock_millis();

struct UndoOptions {
  std::vector<std::string> tracked_origins{std::string()};  // the empty origin by default
  std::uint64_t capture_timeout_ms = 500;
  std::function<std::uint64_t()> clock;  // system_clock_millis when empty
  bool ignore_remote_map_changes = false;
  // Undo and redo give a map value back over later writes of ours that are
  // no longer in effect (Yjs 13.5 leaves the key as it is, so an undo after
  // a retype that an undo took back restores nothing). A peer's later write
  // still keeps the key.
  bool restore_over_undone = false;
  // At most this many items on the undo stack (0: no bound, as Yjs): a new
  // one past it drops the oldest. Deleted content is kept only while an item
  // on either stack can give it back; an item that leaves the stacks (undone,
  // redone, dropped or cleared) releases it to garbage collection.
  std::size_t max_items = 0;
};

class UndoManager {
 public:
  UndoManager(Doc& doc, std::vector<SharedRef> scope, UndoOptions options = {});
  ~UndoManager();
  UndoManager(const UndoManager&) = delete;
  UndoManager& operator=(const UndoManager&) = delete;

  void add_to_scope(SharedRef type);
  void add_tracked_origin(std::string origin) { tracked_.insert(std::move(origin)); }
  void remove_tracked_origin(const std::string& origin) { tracked_.erase(origin); }

  // Each runs in a write transaction of its own (no transaction may be open)
  // and returns whether the document changed. Items that change nothing are
  // dropped from the stack.
  bool undo();
  bool redo();
  bool can_undo() const noexcept { return !undo_stack_.empty(); }
  bool can_redo() const noexcept { return !redo_stack_.empty(); }

  const std::vector<StackItem>& undo_stack() const noexcept { return undo_stack_; }
  const std::vector<StackItem>& redo_stack() const noexcept { return redo_stack_; }
  void set_undo_stack(std::vector<StackItem> s) { undo_stack_ = std::move(s); }
  void set_redo_stack(std::vector<StackItem> s) { redo_stack_ = std::move(s); }
  // The stacks handed over without a copy; the manager keeps empty ones.
  std::vector<StackItem> take_undo_stack() noexcept { return std::move(undo_stack_); }
  std::vector<StackItem> take_redo_stack() noexcept { return std::move(redo_stack_); }
  void clear(bool undo_stack = true, bool redo_stack = true);

  // The next change starts a new stack item.
  void stop_capturing() noexcept { last_change_ = 0; }
  std::uint64_t last_change() const noexcept { return last_change_; }
  void set_last_change(std::uint64_t ms) noexcept { last_change_ = ms; }
  void set_capture_timeout(std::uint64_t ms) noexcept { timeout_ = ms; }
  void set_clock(std::function<std::uint64_t()> clock);

  // The map keys the last undo or redo wrote, each with the plain value it
  // held before (none: absent or not a plain value); keys of list items are
  // not listed. `map` is the map's branch (MapRef::branch()).
  struct TouchedKey {
    const void* map = nullptr;
    std::string key;
    std::optional<Any> before;
  };
  const std::vector<TouchedKey>& touched() const noexcept { return touched_; }
  std::vector<TouchedKey> take_touched() noexcept { return std::move(touched_); }
  // Whether the last undo or redo wrote list items (no keys tell those).
  bool touched_lists() const noexcept { return touched_lists_; }

  // An upper bound of the bytes the last undo or redo added to the
  // document's encoding (its new structs as encoded, and room for each split
  // and deleted range), so that a caller keeping a size bound need not count
  // the document again.
  std::uint64_t last_step_growth() const noexcept { return last_growth_; }

  bool undoing() const noexcept { return undoing_; }
  bool redoing() const noexcept { return redoing_; }
  void set_undoing(bool v) noexcept { undoing_ = v; }
  void set_redoing(bool v) noexcept { redoing_ = v; }

 private:
  struct Hook;
  friend struct Hook;
  void after_transaction(detail::TxnState& t);
  bool pop(std::vector<StackItem>& stack);
  // Whether an item lies inside the scope; answers per branch are cached for
  // one pass (the cache is cleared by the caller).
  bool in_scope(const void* item) const;
  mutable std::unordered_map<const void*, bool> scope_cache_;
  // The deleted content `s` keeps goes to the transaction's collection.
  void release(detail::TxnState& t, const StackItem& s);

  Doc* doc_;
  std::vector<detail::Branch*> scope_;
  std::unordered_set<std::string> tracked_;
  std::uint64_t timeout_;
  std::function<std::uint64_t()> clock_;
  bool ignore_remote_map_changes_;
  bool restore_over_undone_;
  std::size_t max_items_;
  std::uint64_t last_growth_ = 0;
  std::vector<TouchedKey> touched_;
  bool touched_lists_ = false;
  std::vector<StackItem> undo_stack_;
  std::vector<StackItem> redo_stack_;
  std::uint64_t last_change_ = 0;
  bool undoing_ = false;
  bool redoing_ = false;
  std::unique_ptr<Hook> hook_;
};

}  // namespace vantreo::ydoc
