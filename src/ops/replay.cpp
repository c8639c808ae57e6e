// All-or-nothing replay of a step. Instead of copying the model for every
// step, the records are applied in place and a journal remembers how to take
// each one back exactly: the inverse list where it restores the model
// exactly, a saved merge list or sheet-list change otherwise, and, for the
// kinds that rewrite references across the workbook, one copy of the sheets,
// names and tables (cell storage is shared copy-on-write, so that copy is a
// few pointers per chunk).
#include <variant>

#include "ops/edit_op.hpp"

namespace vantreo::ops {

namespace {

struct UseInverse {
  std::size_t step;
};
struct SavedMerges {
  std::uint32_t sheet;
  std::vector<model::CellRange> merges;
};
struct InsertedSheet {
  std::size_t position;
  std::vector<model::DefinedName> names;
};
using JournalEntry = std::variant<UseInverse, SavedMerges, InsertedSheet>;

struct Snapshot {
  std::vector<model::Sheet> sheets;
  std::vector<model::DefinedName> names;
  std::vector<model::Table> tables;
};

bool needs_snapshot(EditKind k) {
  switch (k) {
    case EditKind::InsertRows:
    case EditKind::DeleteRows:
    case EditKind::InsertColumns:
    case EditKind::DeleteColumns:
    case EditKind::RemoveSheet:
    case EditKind::RenameSheet:
    case EditKind::RestoreSheetName:
      return true;
    default:
      return false;
  }
}

}  // namespace

OpResult replay_operations(model::WorkbookModel& model, const OpList& records) {
  const model::StyleCheckpoint checkpoint = model.styles.checkpoint();
  std::vector<OpList> inverses;
  inverses.reserve(records.size());
  std::vector<JournalEntry> journal;
  std::optional<Snapshot> snapshot;

  auto rollback = [&] {
    if (snapshot) {
      model.sheets = std::move(snapshot->sheets);
      model.defined_names = std::move(snapshot->names);
      model.tables = std::move(snapshot->tables);
    }
    for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
      if (auto* u = std::get_if<UseInverse>(&*it)) {
        for (const auto& op : inverses[u->step]) (void)apply_operation(model, op);
      } else if (auto* m = std::get_if<SavedMerges>(&*it)) {
        model.sheets[m->sheet].merges = std::move(m->merges);
      } else if (auto* s = std::get_if<InsertedSheet>(&*it)) {
        model.sheets.erase(model.sheets.begin() + static_cast<std::ptrdiff_t>(s->position));
        model.defined_names = std::move(s->names);
      }
    }
    // Interning only appends, so cutting back undoes every style change.
    model::truncate_to_checkpoint(model.styles, checkpoint);
  };

  for (std::size_t i = 0; i < records.size(); ++i) {
    const EditOp& op = records[i];
    if (!snapshot && needs_snapshot(op.kind()))
      snapshot = Snapshot{model.sheets, model.defined_names, model.tables};
    std::optional<JournalEntry> entry;
    if (!snapshot) {
      if (auto* a = op.get_if<EditOp::AddMerge>(); a && a->sheet < model.sheets.size())
        entry = SavedMerges{a->sheet, model.sheets[a->sheet].merges};
      else if (auto* r = op.get_if<EditOp::RemoveMerge>(); r && r->sheet < model.sheets.size())
        entry = SavedMerges{r->sheet, model.sheets[r->sheet].merges};
      else if (auto* s = op.get_if<EditOp::InsertSheet>())
        entry = InsertedSheet{std::min<std::size_t>(s->index, model.sheets.size()), model.defined_names};
      else
        entry = UseInverse{i};
    }
    auto r = apply_operation(model, op);
    if (!r) {
      rollback();
      return std::unexpected(std::move(r.error()));
    }
    inverses.push_back(std::move(*r));
    if (entry) journal.push_back(std::move(*entry));
  }

  OpList out;
  std::size_t total = 0;
  for (const auto& l : inverses) total += l.size();
  out.reserve(total);
  for (auto it = inverses.rbegin(); it != inverses.rend(); ++it)
    for (auto& op : *it) out.push_back(std::move(op));
  return out;
}

}  // namespace vantreo::ops
