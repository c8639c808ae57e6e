#pragma once
// A file's array formulas on a collaborative workbook live in its document,
// which holds their anchors' formulas and the values the file cached in
// their other cells as plain cells. Every road (a local step, a peer's
// update, undo and redo, a rebuild from the document) reads them by one
// rule, so that what a replica shows follows from the document alone:
//
// - The document holds a file's array while its anchor holds the file's
//   formula and, for a legacy array, every other cell of its range holds
//   exactly what the file holds there (its cached value, or nothing).
// - Where the document holds it, the cells of its range holding the file's
//   content are its copies: no input, the array computes them.
// - Where it does not, they are plain cells as the document has them, and
//   an anchor still holding the file's formula reads as a formula typed
//   there (a legacy array whose range a peer wrote into is no array then).
//
// A local step that rewrites an anchor removes the copies from the
// document, as the model clears them.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "calc/engine/graph.hpp"
#include "model/workbook.hpp"

namespace vantreo::session {

// The same content down to the sign of a zero.
bool same_content(const model::Cell& a, const model::Cell& b);
// The same input: a formula's result is the engine's, not the document's.
bool same_input(const model::Cell& a, const model::Cell& b);

// A cell's content as a road reads it (no content: an empty cell).
using ContentOf = std::function<model::Cell(const calc::CellKey&)>;

struct FileArray {
  calc::CellKey anchor;
  model::ArrayRange range;  // as the file recorded it, normalized
  // No run computes its formula (calc::never_computed): the array keeps the
  // range the file recorded and its cells, anchor included, hold the values
  // the file cached.
  bool cached = false;
  model::CellValue anchor_value;  // the file's, when cached
};

// The file's arrays whose ranges hold one of the cells, in anchor order.
std::vector<FileArray> file_arrays_meeting(const model::WorkbookModel& file, std::span<const calc::CellKey> cells);
// Whether the content is the file's at that cell.
bool holds_file_content(const model::WorkbookModel& file, const calc::CellKey& key, const model::Cell& content);
// Whether contents read as `content` hold the array (the rule above).
bool holds_file_array(const model::WorkbookModel& file, const FileArray& a, const ContentOf& content);
// Whether the model shows the array: a legacy array's range is recorded as
// legacy, a dynamic array's anchor holds the file's formula.
bool model_holds_file_array(const model::WorkbookModel& model, const model::WorkbookModel& file, const FileArray& a);

// What a change that writes some cells does to the file's arrays meeting
// them, for the road that writes the model.
struct FileArrayPlan {
  struct Array {
    FileArray array;
    // The document holds it now and the model did not: the anchor takes the
    // range (a legacy array's, or itself alone until a dynamic one spills)
    // and is no formula typed over an array.
    bool back = false;
    // The model held it and the document no longer does: an anchor still
    // holding the file's formula reads as a formula typed there.
    bool ended = false;
    bool retype_anchor = false;
    model::CellValue anchor_value;  // the document's, for retype_anchor
  };
  std::vector<Array> arrays;
  // Cells to empty (their style stays): copies the array computes.
  std::vector<calc::CellKey> copies;
  // The copies of arrays no run computes, with the file's content they take
  // in place of nothing.
  std::vector<std::pair<calc::CellKey, model::Cell>> cached;
  // Cells of an ended array's range, with the content the document holds.
  std::vector<std::pair<calc::CellKey, model::Cell>> uncovered;
  bool empty() const noexcept { return arrays.empty() && copies.empty() && uncovered.empty(); }
  bool is_copy(const calc::CellKey& k) const;
  const model::Cell* uncovered_at(const calc::CellKey& k) const;
  const model::Cell* cached_at(const calc::CellKey& k) const;
};

// The copies take what the array leaves there (their style stays): nothing,
// or the file's content where no run computes the array.
void write_copies(model::WorkbookModel& model, const FileArrayPlan& plan);

// The model takes the range of a file's array the document holds again. A
// dynamic array keeps the area its anchor last spilled, if any (what it
// holds there is the spill's own), else its anchor alone until it spills
// (the file's range, for one no run computes); a
// legacy array takes its range, and what its anchor spilled beyond it is
// cleared (formulas, cells `kept` tells and what other anchors hold stay).
// Returns the cells cleared.
std::vector<calc::CellKey> take_file_range(model::WorkbookModel& model, const FileArray& a,
                                           const calc::EngineState* engine,
                                           const std::function<bool(const calc::CellKey&)>& kept);

// The other anchors whose recorded areas meet the range a file's array takes
// (one that never spills, or a legacy one): they run again, and are blocked.
std::vector<calc::CellKey> spills_meeting(const model::WorkbookModel& model, const FileArray& a);

// `held` tells whether the model held an array before the change; `after`
// reads the document after it; `written` are the cells whose content the
// change wrote, sorted.
FileArrayPlan plan_file_arrays(const model::WorkbookModel& file, std::span<const calc::CellKey> written,
                               const std::function<bool(const FileArray&)>& held, const ContentOf& after);

// A model hydrated from the document takes the ranges of the file's arrays
// the document holds, and their copies are emptied (those of an array no run
// computes keep the file's values). Returns the cells that
// read as typed, sorted: content other than the file's at that cell, and
// anchors of arrays the document no longer holds that hold the file's
// formula. Without a file every cell with content reads as typed.
std::vector<calc::CellKey> derive_file_arrays(model::WorkbookModel& next, const model::WorkbookModel* file);

// The copies a step frees: for each anchor it rewrites (`written`, sorted)
// of an array the document holds, the other cells of the range it does not
// write that hold the file's content (read with `before`).
std::vector<calc::CellKey> freed_copies(const model::WorkbookModel& file, std::span<const calc::CellKey> written,
                                        const ContentOf& before, const ContentOf& after);

}  // namespace vantreo::session
