// Staging an edit batch: every check in its fixed order, then one trial
// application through the session's step builder, whose step the apply
// road commits.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "api/api.hpp"
#include "api/internal.hpp"
#include "base/utf8.hpp"
#include "calc/syntax/parser.hpp"
#include "collab/catalog.hpp"
#include "model/numfmt.hpp"
#include "opc/part_template.hpp"
#include "opc/relationships.hpp"
#include "session/input.hpp"
#include "session/validate.hpp"

namespace vantreo::api {

using session::WorkbookError;

namespace {

// The test subtracts instead of adding, so it cannot wrap itself. With b = 2 and a one below the
// maximum, a is greater than UINT64_MAX - 2 and the result is pinned to UINT64_MAX. A pinned total
// still trips the limit comparisons, where a wrapped one could slip under them.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::string a1(std::uint32_t row, std::uint32_t col) { return model::format_cell_address(model::cell_ref(row, col)); }

// Written aspects of a step: values, number formats and a bit per style property.
struct Aspects {
  bool values = false;
  bool number_format = false;
  std::uint32_t style = 0;
  // Two steps may share cells as long as they write different aspects: bold and italic set
  // different bits and can coexist, as can a value and a number format, but two patches that both
  // touch bold collide.
  bool overlaps(const Aspects& o) const {
    return (values && o.values) || (number_format && o.number_format) || (style & o.style) != 0;
  }
};

// Clearing a property counts as writing it, so a patch that clears bold overlaps one that sets
// bold. A patch that neither sets nor clears anything leaves style at 0.
Aspects aspects_of(const EditStep& step) {
  Aspects a;
  switch (step.op) {
    case StepOp::SetCellInputs:
    case StepOp::SetFormulas: a.values = true; break;
    case StepOp::SetNumberFormat: a.number_format = true; break;
    case StepOp::PatchStyle: {
      const auto& p = step.patch;
      // The enumerator value is the bit position, so ClearProperty values must stay below 32 to
      // fit the mask.
      auto touch = [&](ops::ClearProperty c) { a.style |= 1u << static_cast<unsigned>(c); };
      using C = ops::ClearProperty;
      if (p.bold) touch(C::Bold);
      if (p.italic) touch(C::Italic);
      if (p.strikethrough) touch(C::Strikethrough);
      if (p.font_family) touch(C::FontFamily);
      if (p.font_size) touch(C::FontSize);
      if (p.text_color) touch(C::TextColor);
      if (p.fill_color) touch(C::FillColor);
      if (p.borders) touch(C::Borders);
      if (p.horizontal_alignment) touch(C::HorizontalAlignment);
      if (p.vertical_alignment) touch(C::VerticalAlignment);
      if (p.text_wrapping) touch(C::TextWrapping);
      for (auto c : p.clear) touch(c);
      break;
    }
  }
  return a;
}

// Range ends are inclusive, hence <=. Rows 1 to 3 and rows 3 to 5 intersect, because the larger
// start, 3, is not above the smaller end, 3.
bool intersects(const model::CellRange& a, const model::CellRange& b) {
  return std::max(a.start.row, b.start.row) <= std::min(a.end.row, b.end.row) &&
         std::max(a.start.col, b.start.col) <= std::min(a.end.col, b.end.col);
}

// A guard value agrees with a stored value: same kind, numbers by IEEE
// equality, text by bytes.
bool same_value(const model::CellValue& a, const model::CellValue& b) { return a == b; }

struct CellWrite {
  std::uint32_t row, col;
  model::Cell cell;
};

// What the checking pass learns about one step and the trial application later uses. One entry is
// pushed per request step, in request order, so a step index is also an index into the work
// vector.
struct WorkStep {
  StagedStep staged;
  Aspects aspects;
  // Only cells whose content would differ from the live sheet are listed; an unchanged cell gets
  // no entry.
  std::vector<CellWrite> writes;
  // Set only for a style patch that touches at least one property; an empty patch is then left out
  // of the formatting pass.
  bool style_content = false;
};

// Whether formatting the areas changed any cell's format.
bool styles_differ(const model::WorkbookModel& live, const session::StepBuilder& staged,
                   const std::vector<StagedStep>& steps, const std::vector<std::uint32_t>& formatted) {
  // The entries of formatted are step indexes, which works because steps holds one element per
  // request step in the same order.
  for (std::uint32_t i : formatted) {
    const std::uint32_t sheet = steps[i].sheet;
    const model::CellRange& range = steps[i].range;
    const auto* a = live.sheet(sheet);
    // Without the sheet on both sides there is nothing to compare, so the answer is the cautious
    // one: a difference.
    if (!a || !staged.model().sheet(sheet)) return true;
    for (std::uint32_t r = range.start.row; r <= range.end.row; ++r) {
      for (std::uint32_t c = range.start.col; c <= range.end.col; ++c) {
        const auto* x = a->cell(r, c);
        const auto* y = staged.staged_cell(sheet, model::cell_ref(r, c));
        // A missing cell compares as a cell without a style, so formatting that merely creates a
        // cell with an equal format is no change.
        auto sx = x ? x->style : std::nullopt;
        auto sy = y ? y->style : std::nullopt;
        if (sx != sy) {
          // Two indexes may still name one format.
          if (live.styles.cell_format(sx) != staged.styles().cell_format(sy)) return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

// A missing cell shows as empty text. The guard check in stage_edit_batch compares against this
// same text, so a display text guard of "" matches a missing cell.
std::string cell_display_text(const model::WorkbookModel& m, const model::Cell* cell) {
  if (!cell) return {};
  auto format = m.styles.cell_format(cell->style);
  return model::format_value(cell->value, model::number_format_code(format.number_format), m.date_system).text;
}

// There are three outcomes: a session error when the bookkeeping is inconsistent, a TargetFailure
// when the sheet refuses edits, and an empty optional when it may be edited.
session::Result<std::optional<TargetFailure>> check_sheet_editable(const session::WorkbookSession& s,
                                                                   std::uint32_t sheet) {
  const auto* source = s.source();
  const auto& book = s.bookkeeping();
  // A workbook without a source, or a sheet without an origin in it, has no stored part to examine
  // and passes.
  if (!source || sheet >= book.origins.size() || !book.origins[sheet]) return std::optional<TargetFailure>();
  std::size_t index = *book.origins[sheet];
  if (index >= source->sheet_origins.size() || sheet >= s.model().sheets.size()) {
    return session::fail(WorkbookError::invalid_operation("internal error: a sheet's origin record is missing"));
  }
  const auto& origin = source->sheet_origins[index];
  const std::string& name = s.model().sheets[sheet].name;
  if (origin.relationship_type) {
    std::string_view type = *origin.relationship_type;
    // Only the last path segment of the type is compared, so one ending in "/chartsheet" yields
    // "chartsheet" and is refused. A type without a slash is compared whole, and a missing type
    // skips this test.
    auto slash = type.rfind('/');
    if (slash != std::string_view::npos) type = type.substr(slash + 1);
    if (type != "worksheet") {
      return std::optional<TargetFailure>(
          TargetFailure{FailureCode::Unsupported, fmt::format("sheet {} is not a worksheet", name)});
    }
  }
  if (const auto* child = origin.part_template().find_child("sheetProtection")) {
    auto attrs = opc::parse_fragment_start_tag(child->bytes.view());
    // A protection tag that cannot be parsed counts as locked. When it parses, the sheet is locked
    // only if the "sheet" attribute is present and is "true" or "1", so an element without that
    // attribute does not lock it.
    bool locked = !attrs;
    if (attrs) {
      const std::string* v = opc::find_attribute_by_local_name(*attrs, "sheet");
      locked = v && (*v == "true" || *v == "1");
    }
    if (locked) {
      return std::optional<TargetFailure>(
          TargetFailure{FailureCode::LockedTarget, fmt::format("sheet {} is protected", name)});
    }
  }
  return std::optional<TargetFailure>();
}

// Problems with the request come back as an EditFailure carrying the version; trouble in the
// session itself comes back through session::fail. Each step passes all of its checks before the
// next one starts, so the reported failure belongs to the earliest failing step, and within it to
// the earliest check. Everything is checked against the live model, so no step sees what an
// earlier step writes.
Outcome<StagedBatch> stage_edit_batch(const session::WorkbookSession& s, const EditRequest& request) {
  const std::string version = s.version();
  using Result = Outcome<StagedBatch>;
  auto failure = [&](FailureCode code, std::string message, std::optional<std::uint32_t> step = {},
                     const RangeTarget* target = nullptr, std::optional<std::uint32_t> conflicting = {}) -> Result {
    EditFailure f;
    f.version = version;
    f.code = code;
    f.message = std::move(message);
    f.step_index = step;
    f.conflicting_step_index = conflicting;
    if (target) f.target = *target;
    return f;
  };

  // Comes before every other check, since targets and guards written for another version say
  // nothing reliable about this one.
  if (request.expect_version != version) {
    return failure(FailureCode::StaleVersion, "the workbook changed since the expected version");
  }
  // Bounds the reserve below and the comparison of each step with all earlier ones.
  if (request.steps.size() > kMaxSteps) {
    return failure(FailureCode::LimitExceeded, fmt::format("a batch has at most {} steps", kMaxSteps));
  }

  const auto& m = s.model();
  StagedBatch batch;
  batch.base_version = version;
  batch.sheet_ids = workbook_sheet_ids(s);
  batch.source = request.source;

  std::uint64_t cell_total = 0, text_total = 0;
  std::vector<WorkStep> work;
  work.reserve(request.steps.size());
  for (std::size_t si = 0; si < request.steps.size(); ++si) {
    const EditStep& step = request.steps[si];
    const auto index = static_cast<std::uint32_t>(si);
    // Fills in the current step's index and target, so the per-step checks only supply a code, a
    // message and, for overlaps, the other step.
    auto step_failure = [&](FailureCode code, std::string message, std::optional<std::uint32_t> conflicting = {}) {
      return failure(code, std::move(message), index, &step.target, conflicting);
    };

    auto resolved = resolve_range_target(s, batch.sheet_ids, step.target);
    if (!resolved) return step_failure(resolved.error().code, resolved.error().message);
    const std::uint32_t sheet_index = resolved->sheet;
    const model::CellRange range = resolved->range;
    // Widened to 64 bits before the arithmetic, with 1 added because the end is inclusive: A1:C2
    // gives 2 rows and 3 columns.
    const std::uint64_t rows = std::uint64_t(range.end.row) - range.start.row + 1;
    const std::uint64_t cols = std::uint64_t(range.end.col) - range.start.col + 1;

    // A guarded step counts twice, once for its targets and once for its guard cells, so a guarded
    // A1:C2 adds 12 instead of 6. The limit is tested before any loop over the target's cells,
    // which keeps a huge range from being walked.
    cell_total = saturating_add(cell_total, rows * cols * (step.expect ? 2 : 1));
    if (cell_total > kMaxBatchCells) {
      return step_failure(FailureCode::LimitExceeded,
                          fmt::format("a batch addresses at most {} target and guard cells", kMaxBatchCells));
    }
    auto editable = check_sheet_editable(s, sheet_index);
    if (!editable) return session::fail(editable.error());
    if (*editable) return step_failure((*editable)->code, (*editable)->message);

    // Guard text and input text share one budget across the batch. Lengths are in UTF-16 units, so
    // a character outside the basic plane counts as 2.
    std::uint64_t step_text = 0;
    if (step.expect) {
      for (const auto& row : step.expect->cells) {
        for (const auto& g : row) {
          if (g.display_text) step_text = saturating_add(step_text, base::utf16_unit_count(*g.display_text));
          if (g.formula == CellGuard::Formula::Text) {
            step_text = saturating_add(step_text, base::utf16_unit_count(g.formula_text));
          }
          if (g.value && g.value->is_text()) {
            step_text = saturating_add(step_text, base::utf16_unit_count(g.value->as_text()));
          }
        }
      }
    }
    if (step.op == StepOp::SetCellInputs || step.op == StepOp::SetFormulas) {
      // The loops further down index texts[r][c] without a bounds check and depend on this shape.
      // A 2 by 3 target needs exactly 2 rows of 3 texts; short rows are not padded.
      bool shaped = step.texts.size() == rows &&
                    std::all_of(step.texts.begin(), step.texts.end(), [&](const auto& r) { return r.size() == cols; });
      if (!shaped) {
        return step_failure(FailureCode::InvalidStep,
                            fmt::format("the values must be {} rows of {} cells, one per target cell", rows, cols));
      }
      for (const auto& row : step.texts) {
        for (const auto& t : row) step_text = saturating_add(step_text, base::utf16_unit_count(t));
      }
    } else if (step.op == StepOp::SetNumberFormat && step.format.kind == ops::NumberFormatMutation::Kind::Custom &&
               step.format.pattern.empty()) {
      return step_failure(FailureCode::InvalidStep, "a custom number format needs a pattern");
    }
    text_total = saturating_add(text_total, step_text);
    if (text_total > kMaxBatchTextUnits) {
      return step_failure(FailureCode::LimitExceeded,
                          fmt::format("a batch carries at most {} UTF-16 units of text", kMaxBatchTextUnits));
    }
    if (step.expect) {
      const auto& g = step.expect->cells;
      // As with the texts, the guard loop indexes cells[r][c] directly and needs the exact shape.
      bool shaped = g.size() == rows && std::all_of(g.begin(), g.end(), [&](const auto& r) { return r.size() == cols; });
      if (!shaped) {
        return step_failure(FailureCode::InvalidStep,
                            fmt::format("the guard must be {} rows of {} cells, one per target cell", rows, cols));
      }
    }
    if (step.op == StepOp::SetFormulas) {
      for (std::uint64_t r = 0; r < rows; ++r) {
        for (std::uint64_t c = 0; c < cols; ++c) {
          const std::string& f = step.texts[r][c];
          std::string reason;
          // The order of the tests matters: front() needs a non-empty string, and the length limit
          // keeps an oversized formula away from the parser. Only the first problem of the first
          // bad cell is reported.
          if (f.empty()) reason = "is empty";
          else if (f.front() == '=') reason = "starts with `=`; pass the source without it";
          else if (f.size() > kMaxFormulaBytes) reason = "exceeds the formula length limit";
          else if (auto parsed = calc::parse_formula(f); !parsed) {
            reason = fmt::format("does not parse: {}", parsed.error().display());
          }
          if (!reason.empty()) {
            auto cell = a1(range.start.row + std::uint32_t(r), range.start.col + std::uint32_t(c));
            return step_failure(FailureCode::InvalidStep, fmt::format("the formula for {} {}", cell, reason));
          }
        }
      }
    }

    WorkStep w;
    w.staged = StagedStep{index, sheet_index, range, step.target};
    w.aspects = aspects_of(step);
    // Only accepted steps are in work, so the failure names the later step as the failing one and
    // the earlier step as the conflicting one. Because overlapping writes are refused here, the
    // operations can later be applied grouped by kind instead of in step order.
    for (const auto& earlier : work) {
      if (earlier.staged.sheet == sheet_index && intersects(earlier.staged.range, range) &&
          earlier.aspects.overlaps(w.aspects)) {
        auto j = earlier.staged.step_index;
        return step_failure(FailureCode::OverlappingSteps,
                            fmt::format("step {} writes what step {} already writes in the same cells", index, j), j);
      }
    }

    const model::Sheet& sheet = m.sheets[sheet_index];
    for (const auto& merge : sheet.merges) {
      if (!intersects(merge, range)) continue;
      std::uint32_t top = std::max(merge.start.row, range.start.row);
      std::uint32_t left = std::max(merge.start.col, range.start.col);
      std::uint32_t bottom = std::min(merge.end.row, range.end.row);
      std::uint32_t right = std::min(merge.end.col, range.end.col);
      // The first cell of the target that lies in the merge without being its top-left cell. For a
      // merge B2:C3, the target B2 alone finds none and passes, B2:B3 finds B3, A1:D4 finds C2,
      // and C3 alone finds itself.
      std::optional<std::pair<std::uint32_t, std::uint32_t>> covered;
      // If the merge starts above or left of the target, the first shared cell is already not the
      // merge's own corner. Otherwise the shared area starts at that corner, and the next cell to
      // the right, or else below, is the one to report.
      if (merge.start.row < range.start.row || merge.start.col < range.start.col) covered = {{top, left}};
      else if (right > left) covered = {{top, left + 1}};
      else if (bottom > top) covered = {{top + 1, left}};
      if (covered) {
        return step_failure(FailureCode::LockedTarget,
                            fmt::format("{} follows a merged cell", a1(covered->first, covered->second)));
      }
    }
    // Unlike a merge, an array area has no writable corner: any shared cell refuses the step, and
    // the first one is named. This applies to formatting steps too.
    for (const auto& [anchor, array] : sheet.array_formulas) {
      const model::CellRange& area = array.range;
      if (!intersects(area, range)) continue;
      std::uint32_t top = std::max(area.start.row, range.start.row);
      std::uint32_t left = std::max(area.start.col, range.start.col);
      return step_failure(FailureCode::LockedTarget, fmt::format("{} is filled by an array formula", a1(top, left)));
    }

    if (step.expect) {
      for (std::uint64_t r = 0; r < rows; ++r) {
        for (std::uint64_t c = 0; c < cols; ++c) {
          const CellGuard& g = step.expect->cells[r][c];
          std::uint32_t row = range.start.row + std::uint32_t(r), col = range.start.col + std::uint32_t(c);
          const model::Cell* cell = sheet.cell(row, col);
          static const model::Cell empty;
          // A cell the sheet does not store is compared as a default cell, so guards work on blank
          // cells without a special case.
          const model::Cell& cur = cell ? *cell : empty;
          std::string_view part;
          // The parts are tried in the order value, formula, display text, and the first mismatch
          // is reported. A part the guard leaves out is not checked, and a formula state other
          // than None or Text places no condition on the cell.
          if (g.value && !same_value(*g.value, cur.value)) part = "value";
          else if (g.formula == CellGuard::Formula::None && cur.has_formula()) part = "formula";
          else if (g.formula == CellGuard::Formula::Text &&
                   (!cur.has_formula() || cur.formula_text() != g.formula_text)) part = "formula";
          else if (g.display_text && cell_display_text(m, cell) != *g.display_text) part = "display text";
          if (!part.empty()) {
            return step_failure(FailureCode::ContentMismatch,
                                fmt::format("the {} of {} does not match its guard", part, a1(row, col)));
          }
        }
      }
    }

    switch (step.op) {
      case StepOp::SetCellInputs:
        for (std::uint64_t r = 0; r < rows; ++r) {
          for (std::uint64_t c = 0; c < cols; ++c) {
            std::uint32_t row = range.start.row + std::uint32_t(r), col = range.start.col + std::uint32_t(c);
            calc::ParsedFormula unused;
            // The input is interpreted against the live model for its exact cell, so the same text
            // may give different results in different cells. The parsed formula it hands back is
            // not needed here.
            model::Cell next = session::interpret_user_input(m, sheet_index, row, col, step.texts[r][c], unused,
                                                             s.new_cell_style(m, sheet_index, row, col));
            if (auto limit = session::check_cell_input_limits(next); !limit) {
              return step_failure(FailureCode::InvalidStep,
                                  fmt::format("the input for {}: {}", a1(row, col), limit.error().display()));
            }
            // Retyping what a cell already holds produces no write, so a batch of such inputs can
            // end without a commit.
            if (session::same_cell(sheet.cell(row, col), next)) continue;
            w.writes.push_back({row, col, std::move(next)});
          }
        }
        break;
      case StepOp::SetFormulas:
        for (std::uint64_t r = 0; r < rows; ++r) {
          for (std::uint64_t c = 0; c < cols; ++c) {
            std::uint32_t row = range.start.row + std::uint32_t(r), col = range.start.col + std::uint32_t(c);
            const model::Cell* cur = sheet.cell(row, col);
            const std::string& f = step.texts[r][c];
            // The comparison is on exact source text, so a change in spacing or letter case counts
            // as a new formula.
            if (cur && cur->has_formula() && cur->formula_text() == f) continue;
            model::Cell next = model::Cell::with_formula(f);
            // The new cell starts without the old one's style, so it is carried over; otherwise
            // writing a formula would drop the cell's formatting.
            next.style = cur ? cur->style : std::nullopt;
            w.writes.push_back({row, col, std::move(next)});
          }
        }
        break;
      case StepOp::SetNumberFormat: break;
      case StepOp::PatchStyle: w.style_content = w.aspects.style != 0; break;
    }
    work.push_back(std::move(w));
  }

  // One list per step, including steps that write nothing, so that a step index can be used
  // directly below.
  batch.changed_cells.resize(work.size());
  std::vector<std::uint32_t> format_steps;  // number formats first, then style patches
  for (const auto& w : work)
    if (request.steps[w.staged.step_index].op == StepOp::SetNumberFormat) format_steps.push_back(w.staged.step_index);
  for (const auto& w : work)
    if (w.style_content) format_steps.push_back(w.staged.step_index);
  const bool any_write = std::any_of(work.begin(), work.end(), [](const WorkStep& w) { return !w.writes.empty(); });
  // With nothing to write or format, the batch returns with its steps but no commit, and no
  // builder is created.
  if (!any_write && format_steps.empty()) {
    for (auto& w : work) batch.steps.push_back(std::move(w.staged));
    return batch;
  }

  // The trial application, in the order of the operations: cell writes, then
  // number formats, then style patches.
  // Cell writes and formats: staged in place unless a replica mirrors the
  // format edits as they are.
  session::StepBuilder builder = s.is_collaborative() ? session::StepBuilder(s) : session::StepBuilder::in_place(s);
  for (auto& w : work) {
    for (auto& cw : w.writes) {
      auto wrote = builder.write_cell(w.staged.sheet, model::cell_ref(cw.row, cw.col), std::move(cw.cell),
                                      session::SameCell::BySource);
      if (!wrote) return session::fail(wrote.error());
      // The builder has the final word on whether the cell changed, and only then is it listed for
      // the step.
      if (*wrote) batch.changed_cells[w.staged.step_index].push_back({cw.row, cw.col});
    }
  }
  for (std::uint32_t step_index : format_steps) {
    const auto& step = request.steps[step_index];
    // Refers into work, so the staged steps may be moved into the batch only after this loop.
    const auto& staged = work[step_index].staged;
    const RangeTarget* target = &step.target;
    ops::EditOp op = step.op == StepOp::SetNumberFormat
                         ? ops::EditOp(ops::EditOp::SetNumberFormat{staged.sheet, staged.range, step.format})
                         : ops::EditOp(ops::EditOp::PatchStyle{staged.sheet, staged.range, step.patch});
    // Formats added by the operation are taken to be those at and after this index: with 12 before
    // and 14 after, entries 12 and 13 are examined. Formats that were there already are not held
    // to the size limit.
    const std::size_t formats_before = builder.styles().cell_xfs.size();
    if (auto applied = builder.apply(op); !applied) {
      // Only a full number format table and an invalid style are blamed on the step; any other
      // error from the builder is passed on as a session error.
      const auto* e = std::get_if<ops::OpError>(&applied.error().payload);
      if (e && e->kind == ops::OpError::Kind::NumFmtTableFull) {
        return failure(FailureCode::LimitExceeded, e->display(), step_index, target);
      }
      if (e && e->kind == ops::OpError::Kind::InvalidStyle) {
        return failure(FailureCode::InvalidStep, e->display(), step_index, target);
      }
      return session::fail(applied.error());
    }
    const auto& styles = builder.styles();
    for (std::size_t x = formats_before; x < styles.cell_xfs.size(); ++x) {
      // The limit is on the canonical text the shared document would hold, not its key.
      auto encoded = collab::encode_cell_format(styles.cell_format(static_cast<std::uint32_t>(x)));
      // A format that cannot be encoded at all is refused in the same way as one that is too
      // large.
      if (!encoded || encoded->text.size() > kMaxCellFormatBytes) {
        return failure(FailureCode::LimitExceeded, "a resulting cell format exceeds the size a workbook can share",
                       step_index, target);
      }
    }
  }
  for (auto& w : work) batch.steps.push_back(std::move(w.staged));

  // Formatting alone commits whenever it changes some cell's format.
  const bool any_changed = std::any_of(batch.changed_cells.begin(), batch.changed_cells.end(),
                                       [](const auto& cells) { return !cells.empty(); });
  // The cell by cell format comparison runs only when no cell content changed. If it finds no
  // difference either, the batch returns without a commit.
  if (!any_changed && !styles_differ(m, builder, batch.steps, format_steps)) return batch;
  // Consumes the builder, so styles_differ has to run before this. The last argument asks for a
  // separate history entry only in Separate mode.
  auto step = std::move(builder).finish(session::LocalOrigin::User, session::Recalc::FromWritten,
                                        request.history == HistoryMode::Separate);
  if (!step) return session::fail(step.error());
  if (step->empty()) return batch;
  // What the commit would refuse at the collaboration limit is this batch's
  // failure, answered alike by validation and application.
  if (auto room = s.check_document_room(*step); !room) {
    // Other errors from the room check are not the batch's doing and stay session errors.
    if (room.error().kind != session::WorkbookErrorKind::CollaborationDataTooLarge) return session::fail(room.error());
    return failure(FailureCode::LimitExceeded, room.error().display());
  }
  // Set last, so a batch that carries a commit has passed every check above.
  batch.commit = std::move(*step);
  return batch;
}

}  // namespace vantreo::api
