#pragma once
// What a run watches when formulas compute their targets: every cell it
// evaluated or wrote, in order, and each such formula's place in that list
// when it last ran, so that one that read a cell settled after it runs again.
#include <cstddef>
#include <span>
#include <unordered_map>
#include <vector>

#include "calc/engine/graph.hpp"
#include "calc/eval/refs.hpp"

namespace vantreo::calc {

class ReadWatch {
 public:
  // Off, a watch notes nothing: a state without such formulas pays nothing.
  explicit ReadWatch(bool on) noexcept : on_(on) {}

  // A cell the run evaluated or wrote.
  void event(CellKey key) {
    if (on_) [[unlikely]]
      push(key, false);
  }
  // A cell evaluated again to the value it held: what read it before stays
  // right, unless the cell reaches back to that reader, a cycle the run
  // must find whatever its values.
  void held(CellKey key) {
    if (on_) [[unlikely]]
      push(key, true);
  }
  std::size_t event_count() const noexcept { return events_.size(); }
  // What the node computed its targets to in the evaluation that just
  // ended, noted before its own result is written; filed with the state.
  void read(EngineState& state, NodeId id, std::span<const ResolvedRef> computed);
  // A node filled on a cycle: what it read no longer stands behind its value.
  void forget(NodeId id) { read_at_.erase(id); }
  // The nodes that read a cell evaluated or written after them, looking at
  // the events from `from` on; each once, sorted by cell.
  std::vector<NodeId> stale(const EngineState& state, std::size_t from);

 private:
  void push(CellKey key, bool held);  // out of line: the evaluation loops stay small

  bool on_;
  std::vector<CellKey> events_;
  std::vector<bool> held_;  // by event
  std::unordered_map<NodeId, std::size_t> read_at_;
};

}  // namespace vantreo::calc
