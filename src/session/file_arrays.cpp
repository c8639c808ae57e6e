/*
 * Works out which array formulas of the loaded file a workbook still holds, and brings a model's
 * cells and recorded ranges into line with that. Cells written by a change are matched to the
 * file's arrays, and each match is judged by comparing contents, read through a callback, with the
 * file's. plan_file_arrays compares the state before with the state after and gives a plan, which
 * write_copies puts into the model's cells, while take_file_range records an array's range.
 * derive_file_arrays does the same work in one pass for a whole model. Cell lists passed in must
 * be sorted by key, because they are searched by halving.
 */
#include "session/file_arrays.hpp"

#include <algorithm>
#include <cmath>

#include "calc/engine/precedents.hpp"
#include "calc/engine/spill.hpp"
#include "session/collab_commit.hpp"

namespace vantreo::session {

namespace {

bool same_value(const model::CellValue& a, const model::CellValue& b) { return TargetSnapshot::same_value(a, b); }

// A missing sheet or cell reads as one shared empty cell, so callers need no null check. The
// reference may point into the model, so copy the cell before writing to that sheet.
const model::Cell& cell_or_empty(const model::WorkbookModel& m, const calc::CellKey& k) {
  static const model::Cell empty;
  const model::Sheet* s = m.sheet(k.sheet);
  const model::Cell* c = s ? s->cell(k.row, k.col) : nullptr;
  return c ? *c : empty;
}

// Calls f(key) for every cell of the range but its anchor.
template <class F>
void for_each_member(const FileArray& a, F&& f) {
  const model::CellRange& r = a.range.range;
  // The end is tested after the body, so a range ending at the largest index does not wrap round.
  // This needs start <= end, which file_array ensures by normalizing. For A1:B2 anchored at A1, f
  // gets B1, A2 and B2.
  for (std::uint32_t row = r.start.row;; ++row) {
    for (std::uint32_t col = r.start.col;; ++col) {
      if (!(row == a.anchor.row && col == a.anchor.col)) f(calc::CellKey{a.anchor.sheet, row, col});
      if (col == r.end.col) break;
    }
    if (row == r.end.row) break;
  }
}

bool holds_formula_of(const model::WorkbookModel& file, const FileArray& a, const model::Cell& content) {
  const model::Cell& f = cell_or_empty(file, a.anchor);
  // Both sides must have a formula: without that test two plain cells would match on their equally
  // empty formulas.
  return f.has_formula() && content.has_formula() && content.formula == f.formula;
}

// The content alone: a road's cell without its style.
model::Cell content_only(model::Cell c) {
  c.style.reset();
  return c;
}

// Builds the working record of an array, whose anchor is the key it is recorded under.
// anchor_value is filled in just when the formula is one that no run computes, so read it after
// checking cached.
FileArray file_array(const model::WorkbookModel& file, std::uint32_t sheet, model::CellPos pos,
                     const model::ArrayRange& array) {
  FileArray a{calc::CellKey{sheet, pos.row, pos.col}, model::ArrayRange{array.range.normalized(), array.legacy}};
  const model::Cell& anchor = cell_or_empty(file, a.anchor);
  a.cached = anchor.has_formula() && calc::never_computed(anchor.formula_text());
  if (a.cached) a.anchor_value = anchor.value;
  return a;
}

// A cached array's anchor shows the file's value, whatever history left there.
void take_anchor_value(model::WorkbookModel& model, const FileArray& a) {
  if (!a.cached) return;
  model::Sheet& sheet = model.sheets[a.anchor.sheet];
  const model::Cell* c = sheet.cell(a.anchor.row, a.anchor.col);
  // An anchor that has lost its formula is left alone, since the file's value belongs to the
  // formula's result and not to whatever was typed there.
  if (!c || !c->has_formula() || same_value(c->value, a.anchor_value)) return;
  model::Cell next = *c;
  next.value = a.anchor_value;
  sheet.set_cell(a.anchor.row, a.anchor.col, std::move(next));
}

// Empties the cells, their style kept.
void empty_cells(model::WorkbookModel& model, std::span<const calc::CellKey> cells) {
  for (const calc::CellKey& k : cells) {
    model::Sheet& sheet = model.sheets[k.sheet];
    const model::Cell* c = sheet.cell(k.row, k.col);
    // Cells with nothing in them are skipped, which avoids a write and keeps absent cells absent.
    if (!c || (!c->has_formula() && c->value.is_empty())) continue;
    model::Cell kept;
    kept.style = c->style;
    sheet.set_cell(k.row, k.col, std::move(kept));
  }
}

}  // namespace

bool same_content(const model::Cell& a, const model::Cell& b) {
  if (!(a.formula == b.formula) || !same_value(a.value, b.value)) return false;
  // Equality of doubles takes 0 and -0 as the same, so the sign bit is compared as well.
  return !a.value.is_number() || std::signbit(a.value.as_number()) == std::signbit(b.value.as_number());
}

bool same_input(const model::Cell& a, const model::Cell& b) {
  return a.has_formula() ? a.formula == b.formula : same_content(a, b);
}

// Takes the sorted cells one sheet at a time and looks in each run for a cell inside each array's
// range. Cells on sheets the file does not have meet nothing.
std::vector<FileArray> file_arrays_meeting(const model::WorkbookModel& file, std::span<const calc::CellKey> cells) {
  std::vector<FileArray> out;
  for (std::size_t first = 0; first < cells.size();) {
    const std::uint32_t s = cells[first].sheet;
    std::size_t last = first;
    while (last < cells.size() && cells[last].sheet == s) ++last;
    const auto from = cells.begin() + static_cast<std::ptrdiff_t>(first);
    const auto to = cells.begin() + static_cast<std::ptrdiff_t>(last);
    if (s < file.sheets.size()) {
      for (const auto& [pos, array] : file.sheets[s].array_formulas) {
        const model::CellRange r = array.range.normalized();
        // The cells in the range's rows, row by row from its first column.
        for (auto it = std::lower_bound(from, to, calc::CellKey{s, r.start.row, r.start.col});
             it != to && it->row <= r.end.row;) {
          if (it->col > r.end.col) {
            // Past the last column, the search jumps to the next row's first column. With range
            // B2:C4 and a cell at E2, it goes on from the first key at or after B3, skipping the
            // rest of row 2.
            it = std::lower_bound(it, to, calc::CellKey{s, it->row + 1, r.start.col});
            continue;
          }
          if (it->col >= r.start.col) {
            out.push_back(file_array(file, s, pos, array));
            // One cell inside the range is enough; stopping here keeps an array from being listed
            // twice.
            break;
          }
          // The cell lies left of the range, so a later one in the same row may still be inside
          // it.
          ++it;
        }
      }
    }
    first = last;
  }
  return out;
}

bool holds_file_content(const model::WorkbookModel& file, const calc::CellKey& key, const model::Cell& content) {
  // Asked both ways round because same_input picks its rule by its first argument: a formula there
  // compares formulas, a plain cell compares whole contents.
  return same_input(content, cell_or_empty(file, key)) && same_input(cell_or_empty(file, key), content);
}

bool holds_file_array(const model::WorkbookModel& file, const FileArray& a, const ContentOf& content) {
  if (!holds_formula_of(file, a, content(a.anchor))) return false;
  // A dynamic array is held by its anchor's formula alone; what stands in its other cells decides
  // whether they are copies, not whether the array exists.
  if (!a.range.legacy) return true;
  bool whole = true;
  // After the first mismatch the walk goes on, but the && stops further contents from being read.
  for_each_member(a, [&](const calc::CellKey& k) { whole = whole && holds_file_content(file, k, content(k)); });
  return whole;
}

bool model_holds_file_array(const model::WorkbookModel& model, const model::WorkbookModel& file, const FileArray& a) {
  if (a.range.legacy) {
    const model::Sheet* s = model.sheet(a.anchor.sheet);
    const model::ArrayRange* r = s ? s->array_formulas.get(model::CellPos{a.anchor.row, a.anchor.col}) : nullptr;
    return r && r->legacy;
  }
  return holds_formula_of(file, a, cell_or_empty(model, a.anchor));
}

bool FileArrayPlan::is_copy(const calc::CellKey& k) const { return std::binary_search(copies.begin(), copies.end(), k); }

namespace {

// Needs the pairs sorted by key, as plan_file_arrays leaves them. The pointer leads into the
// plan's own vector and lasts as long as that is unchanged.
const model::Cell* content_at(const std::vector<std::pair<calc::CellKey, model::Cell>>& cells, const calc::CellKey& k) {
  auto it = std::lower_bound(cells.begin(), cells.end(), k, [](const auto& e, const calc::CellKey& x) { return e.first < x; });
  return it != cells.end() && it->first == k ? &it->second : nullptr;
}

}  // namespace

const model::Cell* FileArrayPlan::uncovered_at(const calc::CellKey& k) const { return content_at(uncovered, k); }

const model::Cell* FileArrayPlan::cached_at(const calc::CellKey& k) const { return content_at(cached, k); }

void write_copies(model::WorkbookModel& model, const FileArrayPlan& plan) {
  std::vector<calc::CellKey> emptied;
  for (const calc::CellKey& k : plan.copies) {
    const model::Cell* file = plan.cached_at(k);
    // With no cached content the array itself computes the cell, so it is gathered here and
    // emptied after the loop.
    if (!file) {
      emptied.push_back(k);
      continue;
    }
    model::Sheet& sheet = model.sheets[k.sheet];
    const model::Cell* c = sheet.cell(k.row, k.col);
    if (c && same_content(*c, *file)) continue;
    model::Cell next = *file;
    // The file's content goes in under the model's current style; a cell the model lacks gets no
    // style.
    next.style = c ? c->style : std::nullopt;
    sheet.set_cell(k.row, k.col, std::move(next));
  }
  empty_cells(model, emptied);
}

std::vector<calc::CellKey> take_file_range(model::WorkbookModel& model, const FileArray& a,
                                           const calc::EngineState* engine,
                                           const std::function<bool(const calc::CellKey&)>& kept) {
  std::vector<calc::CellKey> cleared;
  model::Sheet& sheet = model.sheets[a.anchor.sheet];
  const model::CellPos pos{a.anchor.row, a.anchor.col};
  const model::ArrayRange* held = sheet.array_formulas.get(pos);
  take_anchor_value(model, a);
  // No run will spill this array, so the file's range is recorded at once and nothing is cleared.
  if (!a.range.legacy && a.cached) {
    sheet.array_formulas.insert_or_assign(pos, a.range);
    return cleared;
  }
  if (!a.range.legacy) {
    // An area already recorded as dynamic stays untouched. A legacy record keeps its area but is
    // written anew, and with no record the anchor stands alone.
    if (!held || held->legacy)
      sheet.array_formulas.insert_or_assign(pos, model::ArrayRange{held ? held->range : model::CellRange::single(model::cell_ref(pos.row, pos.col))});
    return cleared;
  }
  // Clears what the old area leaves outside the legacy range. If the anchor had spilled over A1:A5
  // and the file's range is A1:A3, plain values in A4 and A5 go, unless one of the checks below
  // keeps them.
  if (held) {
    const model::CellRange old = held->range.normalized();
    const calc::OtherAreas others(sheet, a.anchor, old, engine);
    model::CellRangeIter it = sheet.iter_range(old);
    while (const model::CellEntry* e = it.next()) {
      const calc::CellKey k{a.anchor.sheet, e->row(), e->col()};
      if (a.range.range.contains(k.row, k.col) || e->cell.has_formula() || e->cell.value.is_empty()) continue;
      if ((engine && engine->typed_in_spill(k)) || kept(k) || others.hold(k.row, k.col)) continue;
      cleared.push_back(k);
    }
    // Clearing waits until the iteration is over, so the sheet does not change under its iterator.
    for (const calc::CellKey& k : cleared) calc::store_cell_value(model.sheets, k, model::CellValue());
  }
  sheet.array_formulas.insert_or_assign(pos, a.range);
  return cleared;
}

std::vector<calc::CellKey> spills_meeting(const model::WorkbookModel& model, const FileArray& a) {
  std::vector<calc::CellKey> out;
  // A dynamic array that runs compute claims no fixed range here, so it blocks no other anchor.
  if (!a.range.legacy && !a.cached) return out;
  for (const auto& [pos, array] : model.sheets[a.anchor.sheet].array_formulas) {
    const calc::CellKey k{a.anchor.sheet, pos.row, pos.col};
    const model::CellRange r = array.range.normalized();
    // Single-cell areas are passed over: an anchor that has not spilled has no area to lose.
    if (!(k == a.anchor) && !r.start.same_cell(r.end) && calc::meets(r, a.range.range)) out.push_back(k);
  }
  return out;
}

// Four cases follow from held before and held now: newly held gives a back entry and its copies,
// still held rereads the written cells, no longer held gives an ended entry and its uncovered
// cells, and neither gives nothing.
FileArrayPlan plan_file_arrays(const model::WorkbookModel& file, std::span<const calc::CellKey> written,
                               const std::function<bool(const FileArray&)>& held, const ContentOf& after) {
  FileArrayPlan out;
  for (const FileArray& a : file_arrays_meeting(file, written)) {
    const bool before = held(a);
    const bool now = holds_file_array(file, a, after);
    if (now) {
      if (!before) out.arrays.push_back({a, true, false, false});
      // Given back, every cell holding the file's content is its copy;
      // otherwise only those the change wrote need reading again.
      for_each_member(a, [&](const calc::CellKey& k) {
        // If an array on A1:A3 was held before and just A2 was written, A3 is skipped, and A2
        // becomes a copy when its new content equals the file's.
        if ((before && !std::binary_search(written.begin(), written.end(), k)) || !holds_file_content(file, k, after(k)))
          return;
        out.copies.push_back(k);
        if (a.cached) out.cached.emplace_back(k, content_only(cell_or_empty(file, k)));
      });
    } else if (before) {
      model::Cell anchor = after(a.anchor);
      // True just for a legacy array, whose range can be broken while its anchor keeps the
      // formula; a dynamic array with that formula would still be held.
      const bool retype = holds_formula_of(file, a, anchor);
      out.arrays.push_back({a, false, true, retype, retype ? std::move(anchor.value) : model::CellValue()});
      for_each_member(a, [&](const calc::CellKey& k) { out.uncovered.emplace_back(k, content_only(after(k))); });
    }
  }
  // Ranges that overlap can list a cell twice. Sorting comes first because unique drops neighbours
  // alone, and the lookups need the order too.
  std::sort(out.copies.begin(), out.copies.end());
  out.copies.erase(std::unique(out.copies.begin(), out.copies.end()), out.copies.end());
  auto by_key = [](const auto& x, const auto& y) { return x.first < y.first; };
  std::sort(out.uncovered.begin(), out.uncovered.end(), by_key);
  std::sort(out.cached.begin(), out.cached.end(), by_key);
  out.cached.erase(std::unique(out.cached.begin(), out.cached.end(),
                               [](const auto& x, const auto& y) { return x.first == y.first; }),
                   out.cached.end());
  return out;
}

std::vector<calc::CellKey> derive_file_arrays(model::WorkbookModel& next, const model::WorkbookModel* file) {
  std::vector<calc::CellKey> typed;
  // Without a file the model is compared with no sheets at all, so its content shows up as
  // changed.
  static const std::vector<model::Sheet> none;
  for (const auto& c : changed_cells_between(file ? file->sheets : none, next.sheets)) {
    const calc::CellKey k = calc::to_key(c);
    if (k.sheet >= next.sheets.size()) continue;
    const model::Cell& y = cell_or_empty(next, k);
    // A formula that matches the file's but has another result is no typed input, which this test
    // filters out.
    if (!(file && holds_file_content(*file, k, y))) typed.push_back(k);
  }
  if (file) {
    // Reads the model as it stands at the time of the call, so what is written to it below affects
    // later checks.
    const ContentOf content = [&](const calc::CellKey& k) { return cell_or_empty(next, k); };
    std::vector<calc::CellKey> copies;
    for (std::uint32_t s = 0; s < next.sheets.size() && s < file->sheets.size(); ++s) {
      for (const auto& [pos, array] : file->sheets[s].array_formulas) {
        const FileArray a = file_array(*file, s, pos, array);
        if (!holds_file_array(*file, a, content)) {
          if (holds_formula_of(*file, a, content(a.anchor))) typed.push_back(a.anchor);
          continue;
        }
        const model::CellRange own = model::CellRange::single(model::cell_ref(pos.row, pos.col));
        // A dynamic array starts from its anchor alone, as its area comes from the next spill; a
        // legacy or cached one takes the file's range.
        next.sheets[s].array_formulas.insert_or_assign(pos, a.range.legacy || a.cached ? a.range : model::ArrayRange{own, false});
        // The values of an array no run computes are the file's, and stay.
        take_anchor_value(next, a);
        if (a.cached) continue;
        for_each_member(a, [&](const calc::CellKey& k) {
          if (holds_file_content(*file, k, content(k))) copies.push_back(k);
        });
      }
    }
    // Copies are emptied after the last array is checked. Doing it earlier could make a legacy
    // array that shares a cell fail its check against the file.
    empty_cells(next, copies);
  }
  std::sort(typed.begin(), typed.end());
  typed.erase(std::unique(typed.begin(), typed.end()), typed.end());
  return typed;
}

std::vector<calc::CellKey> freed_copies(const model::WorkbookModel& file, std::span<const calc::CellKey> written,
                                        const ContentOf& before, const ContentOf& after) {
  std::vector<calc::CellKey> out;
  for (const FileArray& a : file_arrays_meeting(file, written)) {
    // A change that leaves the anchor alone frees nothing, even if it writes into the range.
    if (!std::binary_search(written.begin(), written.end(), a.anchor)) continue;
    if (!holds_file_array(file, a, before) || holds_file_array(file, a, after)) continue;
    for_each_member(a, [&](const calc::CellKey& k) {
      // With A1 rewritten on an array over A1:A3, unwritten A2 and A3 are returned if they still
      // hold the file's plain values. Formulas and empty cells are left out.
      if (!std::binary_search(written.begin(), written.end(), k) && holds_file_content(file, k, before(k)))
        if (!before(k).has_formula() && !before(k).value.is_empty()) out.push_back(k);
    });
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace vantreo::session
