#pragma once
// Local edits of a collaborative workbook as document commits, peer updates,
// changed cells and staged proposals: the types the facade and its callers
// (the Python module, the JSON edit batch) share.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "collab/hydrate.hpp"
#include "model/workbook.hpp"
#include "ops/edit_op.hpp"
#include "session/error.hpp"
#include "ydoc/doc.hpp"

namespace vantreo::session {

// Who made a local step; selects the origin of non-collaborative mirrors.
enum class LocalOrigin : std::uint8_t { User = 0, Agent = 1, Undo = 2, Redo = 3 };

// One validated write of a local step into a sheet map of the document:
// a cell's content or style, a column width or a row height. No value
// removes the key.
struct DocumentWrite {
  enum class Target : std::uint8_t { Content, Style, Width, Height };
  std::uint32_t sheet = 0;
  Target target = Target::Content;
  std::string key;
  std::optional<ydoc::Any> value;
};

// Everything a local step writes into a collaborative document, worked out
// and checked before any transaction opens, so publishing cannot fail half
// way and a refused step leaves the document untouched.
struct LocalCommit {
  std::vector<DocumentWrite> writes;
  std::vector<std::pair<std::string, std::string>> catalog;  // format key, canonical text
};

// Works out the document writes of a local step on a collaborative workbook,
// from the model after the step; refuses what the frozen structure forbids.
Result<LocalCommit> plan_local_commit(const model::WorkbookModel& after, const ops::OpList& ops,
                                      const collab::FrozenStructure& frozen);

// A local step worked out on a copy of the model, ready to commit.
struct LocalStep {
  ops::OpList operations;
  model::WorkbookModel model;  // the model after the operations
  ops::OpList inverse;         // for the local history (workbooks that are not collaborative)
  LocalOrigin origin = LocalOrigin::User;
  bool untracked = false;  // no history step (document or local)
};

// Applies `update` on top of `document_state` (a whole document as one
// update) in a throwaway document with `doc`'s client ID: true when every
// part of it integrates. The given document is not changed.
Result<bool> apply_untracked_update(const ydoc::Doc& doc, std::span<const std::uint8_t> document_state,
                                    std::span<const std::uint8_t> update);

// The cells whose stored content differs between two lists of sheets, by
// sheet, row, column.
std::vector<model::CellAddress> changed_cells_between(const std::vector<model::Sheet>& a,
                                                      const std::vector<model::Sheet>& b);
// Value, formula and style compared as changed_cells_between does.
bool same_stored_cell(const model::Cell* a, const model::Cell* b);

struct ProposedEdit {
  std::uint32_t sheet = 0;
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  std::string input;
  std::string before;
  std::string after;
  model::Cell base;  // the stored cell when proposed (an empty cell when absent)
};

struct TargetSnapshot {
  std::string before;
  std::string after;
  model::CellValue value;
  std::uint32_t sheet = 0;
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  friend bool operator==(const TargetSnapshot& a, const TargetSnapshot& b) {
    return a.before == b.before && a.after == b.after && a.sheet == b.sheet && a.row == b.row && a.col == b.col &&
           same_value(a.value, b.value);
  }
  static bool same_value(const model::CellValue& a, const model::CellValue& b);
};

struct Proposal {
  std::string id;
  std::string agent_id;
  std::vector<ProposedEdit> edits;
  std::vector<TargetSnapshot> targets;
  std::optional<std::string> note;
};

// One edit of a proposal as the caller gives it.
struct ProposalInput {
  std::uint32_t sheet = 0;
  model::CellRef cell;
  std::string input;
};

// The display text a reviewer sees for a stored cell ("" when absent).
std::string cell_display_text(const model::WorkbookModel& model, const model::Cell* cell);

}  // namespace vantreo::session
