// The stored cells of one sheet region as cell records, row-major, with the
// per-sheet notes, under the cell, visited and byte budgets.
#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <map>
#include <set>

#include "base/debug_text.hpp"
#include "base/unicode.hpp"
#include "export/walk_state.hpp"
#include "model/format_codes.hpp"
#include "model/numfmt.hpp"

namespace vantreo::exports {

namespace {

bool is_hidden_size(const model::SizeMap& sizes, std::uint32_t index, bool default_hidden) {
  auto it = sizes.find(index);
  if (it == sizes.end()) return default_hidden;
  return it->second <= 0;  // NaN counts as shown
}

// Merge membership by a sweep over the merges sorted by top row.
class MergeSweep {
 public:
  explicit MergeSweep(std::vector<model::CellRange> merges) : merges_(std::move(merges)) {
    std::stable_sort(merges_.begin(), merges_.end(), [](const auto& a, const auto& b) {
      return std::pair(a.start.row, a.start.col) < std::pair(b.start.row, b.start.col);
    });
  }

  const model::CellRange* at(std::uint32_t row, std::uint32_t col) {
    while (!expiry_.empty() && expiry_.begin()->first < row) {
      auto [bottom, left] = *expiry_.begin();
      expiry_.erase(expiry_.begin());
      auto it = active_.find(left);
      if (it != active_.end() && it->second->end.row == bottom) active_.erase(it);
    }
    while (next_ < merges_.size() && merges_[next_].start.row <= row) {
      const auto& m = merges_[next_++];
      if (m.end.row >= row) {
        active_[m.start.col] = &m;
        expiry_.emplace(m.end.row, m.start.col);
      }
    }
    auto it = active_.upper_bound(col);
    if (it == active_.begin()) return nullptr;
    --it;
    return it->second->contains(row, col) ? it->second : nullptr;
  }

 private:
  std::vector<model::CellRange> merges_;
  std::size_t next_ = 0;
  std::map<std::uint32_t, const model::CellRange*> active_;
  std::set<std::pair<std::uint32_t, std::uint32_t>> expiry_;
};

bool approximated_format(const model::FormatCode& code, double x) {
  if (!code.parsed) return false;
  const auto& parsed = *code.parsed;
  // A fraction section, shown as General: read from the section's facts
  // rather than its tokens, which a long code holds by the thousand.
  const auto& facts = parsed[model::select_format_section(parsed, x).index].facts;
  return facts.slash && !facts.general && !facts.date_time;
}

struct Notes {
  bool cache_unverified = false, result_missing = false, calculation_failure = false, value_unavailable = false,
       approximate = false, rich_text = false;
};

}  // namespace

Step walk_cells(ExportWalk& w, std::uint32_t index, const model::Sheet& sheet, const model::CellRange& region,
                std::vector<model::CellRange> merges, const Anchor& sheet_anchor) {
  const ExportSource& src = *w.source;
  const auto& styles = src.model->styles;
  bool date1904 = src.model->is_1904();
  const read::SheetOrigin* origin = sheet_origin(src, index);
  const read::SheetStructureMap* map = position_map(src, index);
  const read::SharedStringCells* shared =
      index < src.shared_string_cells.size() ? src.shared_string_cells[index] : nullptr;
  const auto& rich_shared = src.source_package ? &src.source_package->rich_shared_strings : nullptr;
  const SharedIdentity& identity = sheet_anchor.sheet;
  const bool include_rows = w.content.included.hidden_rows;
  const bool include_cols = w.content.included.hidden_columns || sheet.column_widths.empty();
  const std::string sheet_prefix = fmt::format("s{}!", index);

  MergeSweep sweep(std::move(merges));
  model::FormatCodes codes(styles);
  Notes notes;
  std::optional<model::CellRef> position;
  auto stop = [&](BudgetKind k) { return ExportStop{sheet_anchor, position, k}; };
  auto source_pos = [&](std::uint32_t row, std::uint32_t col) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    if (!map) return std::nullopt;
    auto r = read::map_current_index(map->rows, row);
    auto c = read::map_current_index(map->cols, col);
    if (!r || !c) return std::nullopt;
    return std::pair(*r, *c);
  };

  model::CellRangeIter it = sheet.iter_range(region);
  std::uint64_t searches_charged = 0;
  std::vector<Diagnostic> new_notes;
  while (true) {
    const model::CellEntry* e = it.next();
    std::uint64_t searches = it.searches - searches_charged;
    searches_charged = it.searches;
    if (!e) {
      w.budget.visited_count += searches;
      return std::nullopt;
    }
    if (auto s = charge_visited(w, searches + 1, sheet_anchor)) return stop(BudgetKind::VisitedCell);
    std::uint32_t row = e->row(), col = e->col();
    if (!include_rows && is_hidden_size(sheet.row_heights, row, sheet.zero_height)) {
      if (row < region.end.row) {
        it.next_row = row + 1;
        it.next_col = region.start.col;
      } else {
        it.active = false;
      }
      continue;
    }
    if (!include_cols && is_hidden_size(sheet.column_widths, col, false)) continue;
    if (w.budget.cell_count == w.budget.max_cells) return stop(BudgetKind::MaxCells);

    const model::Cell& cell = e->cell;
    ExportCell rec;
    std::string a1 = cell_text(row, col);
    rec.id = sheet_prefix + a1;
    rec.anchor = Anchor::cell(identity, std::move(a1));

    if (cell.has_formula()) {
      FormulaResult result = FormulaResult::Unverified;
      bool decided = false;
      if (w.cycle_cells.contains(cell_set_key(index, row, col))) {
        result = FormulaResult::Cycle;
        decided = true;
      } else if (w.limited_cells.contains(cell_set_key(index, row, col))) {
        result = FormulaResult::Limited;
        decided = true;
      } else if (cell.value.is_empty()) {
        for (const auto& [anchor_pos, array] : sheet.array_formulas) {
          if (auto s = charge_visited(w, 1, sheet_anchor)) return stop(BudgetKind::VisitedCell);
          if (array.range.normalized().contains(row, col)) {
            result = FormulaResult::Uncertain;
            decided = true;
            break;
          }
        }
      }
      if (!decided) {
        bool empty = cell.value.is_empty(), recalculated = src.recalculated;
        if (!origin) {
          result = empty ? FormulaResult::Uncertain : FormulaResult::Unverified;
        } else {
          const auto& missing = origin->inline_string_cells.missing_result_cells;
          if (missing.empty()) {
            result = empty && recalculated ? FormulaResult::Uncertain : FormulaResult::Unverified;
          } else if (auto sp = source_pos(row, col); !sp) {
            result = FormulaResult::Uncertain;
          } else if (std::binary_search(missing.begin(), missing.end(), model::CellPos{sp->first, sp->second})) {
            result = recalculated ? FormulaResult::Uncertain : FormulaResult::Missing;
          } else {
            result = empty && recalculated ? FormulaResult::Uncertain : FormulaResult::Unverified;
          }
        }
      }
      rec.formula_result = result;
      rec.formula = std::string(cell.formula_text());
    }

    switch (cell.value.kind()) {
      case model::ValueKind::Empty: break;
      case model::ValueKind::Number: {
        double x = cell.value.as_number();
        if (std::isfinite(x)) {
          rec.value.kind = ExportValue::Kind::Number;
          rec.value.number = x;
        } else {
          rec.value.kind = ExportValue::Kind::Unavailable;
          rec.value.text = "non-finite number";
        }
        break;
      }
      case model::ValueKind::Text:
        rec.value.kind = ExportValue::Kind::Text;
        rec.value.text = std::string(cell.value.as_text());
        break;
      case model::ValueKind::Bool:
        rec.value.kind = ExportValue::Kind::Bool;
        rec.value.boolean = cell.value.as_bool();
        break;
      case model::ValueKind::Error:
        rec.value.kind = ExportValue::Kind::Error;
        rec.value.error = cell.value.as_error();
        break;
    }

    const model::FormatCode& format = codes.of(cell.style);
    const std::string_view code = format.text;
    if (!cell.value.is_empty()) rec.display_text = format.format(cell.value, date1904).text;
    rec.number_format = std::string(code);
    if (const model::CellRange* m = sweep.at(row, col))
      rec.merge = CellMerge{range_text(*m), row == m->start.row && col == m->start.col};

    new_notes.clear();
    auto note = [&](bool& flag, DiagnosticCode c, Severity sev, std::string message) {
      if (flag) return;
      flag = true;
      new_notes.push_back(Diagnostic{c, sev, rec.anchor, std::move(message)});
    };
    if (rec.formula_result) {
      note(notes.cache_unverified, DiagnosticCode::FormulaCacheUnverified, Severity::Info,
           "Formula results on this sheet are the stored values; the export does not recalculate or verify them.");
      if (*rec.formula_result == FormulaResult::Missing || *rec.formula_result == FormulaResult::Uncertain) {
        note(notes.result_missing, DiagnosticCode::FormulaResultMissing, Severity::Warning,
             "This formula has no stored result, or none that can be confirmed; its value is what the engine holds, "
             "not a result the file stored. Each cell's formulaResult says which formulas this applies to.");
      }
      if (*rec.formula_result == FormulaResult::Cycle || *rec.formula_result == FormulaResult::Limited) {
        note(notes.calculation_failure, DiagnosticCode::CalculationFailure, Severity::Warning,
             "The last calculation left this formula in a circular reference or at an evaluation limit; each cell's "
             "formulaResult says which.");
      }
    }
    if (rec.value.kind == ExportValue::Kind::Unavailable)
      note(notes.value_unavailable, DiagnosticCode::ValueUnavailable, Severity::Warning,
           "This cell holds a value JSON cannot carry.");
    if (!notes.approximate && cell.value.is_number() && approximated_format(format, cell.value.as_number())) {
      note(notes.approximate, DiagnosticCode::FormattingApproximate, Severity::Info,
           fmt::format("The number format {} is only approximated, so displayText falls back to General here and "
                       "wherever this sheet uses it.",
                       base::debug_quoted(code, base::QuoteEscapes::ControlsAndBreaks)));
    }
    if (!notes.rich_text && cell.value.is_text() && src.source_package) {
      std::string_view text = cell.value.as_text();
      bool rich = false;
      if (shared) {
        auto sit = shared->find(model::CellPos{row, col});
        if (sit != shared->end()) {
          std::uint64_t k = sit->second;
          rich = rich_shared->contains(k) && k < src.model->shared_strings.size() &&
                 src.model->shared_strings[k].view() == text;
        }
      }
      if (!rich && origin && !origin->inline_string_cells.inline_rich_texts.empty()) {
        const auto& inline_rich = origin->inline_string_cells.inline_rich_texts;
        if (!map) {
          rich = true;
        } else if (auto sp = source_pos(row, col)) {
          auto rit = inline_rich.find(model::CellPos{sp->first, sp->second});
          rich = rit != inline_rich.end() && rit->second == text;
        }
      }
      if (rich)
        note(notes.rich_text, DiagnosticCode::RichTextOmitted, Severity::Info,
             "Text formatting runs inside cells on this sheet are not exported; the text is.");
    }

    if (w.content.diagnostics.size() + new_notes.size() > kMaxDiagnostics) return stop(BudgetKind::Diagnostic);
    std::uint64_t total = json_len(rec) + 1;
    for (const auto& d : new_notes) total += json_len(d) + 1;
    if (w.budget.bytes_used + total > w.budget.byte_limit) return stop(BudgetKind::MaxBytes);
    w.budget.bytes_used += total;
    for (auto& d : new_notes) w.content.diagnostics.push_back(std::move(d));
    ++w.budget.cell_count;
    w.content.sheets.back().cells.push_back(std::move(rec));
    position = model::cell_ref(row, col);
  }
}

}  // namespace vantreo::exports
