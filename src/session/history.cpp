/*
 * Keeps the undo and redo steps on two stacks, with a parallel pair for structure snapshots. Call
 * reserve with a change before take: it makes room on the stacks that take pushes to, because take
 * is noexcept and a failed allocation there would end the program.
 */
#include "session/history.hpp"

#include "session/room.hpp"

namespace vantreo::session {

void LocalHistory::reserve(const HistoryChange& change) {
  using K = HistoryChange::Kind;
  switch (change.kind) {
    case K::Record:
      room_for_one(undo_);
      room_for_one(structure_undo_);
      break;
    case K::Undo:
      room_for_one(redo_);
      room_for_one(structure_redo_);
      break;
    case K::Redo:
      room_for_one(undo_);
      room_for_one(structure_undo_);
      break;
    case K::None: case K::Clear: break;
  }
}

void LocalHistory::take(HistoryChange&& change) noexcept {
  using K = HistoryChange::Kind;
  switch (change.kind) {
    case K::None: break;
    case K::Record:
      undo_.push_back(std::move(change.inverse));
      // A new step makes the undone ones unreachable, so both redo stacks are dropped together.
      redo_.clear();
      structure_undo_.push_back(std::move(change.snapshot));
      structure_redo_.clear();
      break;
    case K::Undo: case K::Redo: {
      // The step moves to the other side as its inverse, and the bookkeeping
      // snapshot with it.
      const bool redo = change.kind == K::Redo;
      auto& from = redo ? redo_ : undo_;
      auto& to = redo ? undo_ : redo_;
      // The source stack must not be empty here, as pop_back on an empty vector is undefined; the
      // snapshot stack is checked below.
      from.pop_back();
      to.push_back(std::move(change.inverse));
      auto& sfrom = redo ? structure_redo_ : structure_undo_;
      auto& sto = redo ? structure_undo_ : structure_redo_;
      if (!sfrom.empty()) {
        sto.push_back(std::move(sfrom.back()));
        sfrom.pop_back();
      }
      break;
    }
    case K::Clear:
      undo_.clear();
      redo_.clear();
      structure_undo_.clear();
      structure_redo_.clear();
      break;
  }
}

}  // namespace vantreo::session
