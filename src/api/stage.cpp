// Staging an edit batch: every check in its fixed order, then one trial
// application on a copy-on-write copy of the model.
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

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::string a1(std::uint32_t row, std::uint32_t col) { return model::format_cell_address(model::cell_ref(row, col)); }

// Written aspects of a step: values, number formats and a bit per style property.
struct Aspects {
  bool values = false;
  bool number_format = false;
  std::uint32_t style = 0;
  bool overlaps(const Aspects& o) const {
    return (values && o.values) || (number_format && o.number_format) || (style & o.style) != 0;
  }
};

Aspects aspects_of(const EditStep& step) {
  Aspects a;
  switch (step.op) {
    case StepOp::SetCellInputs:
    case StepOp::SetFormulas: a.values = true; break;
    case StepOp::SetNumberFormat: a.number_format = true; break;
    case StepOp::PatchStyle: {
      const auto& p = step.patch;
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

bool intersects(const model::CellRange& a, const model::CellRange& b) {
  return std::max(a.start.row, b.start.row) <= std::min(a.end.row, b.end.row) &&
         std::max(a.start.col, b.start.col) <= std::min(a.end.col, b.end.col);
}

// A guard value agrees with a stored value: same kind, numbers by IEEE
// equality, text by bytes.
bool same_value(const model::CellValue& a, const model::CellValue& b) { return a == b; }

// The cell as the batch would write it equals the stored one.
bool same_content(const model::Cell* stored, const model::Cell& next) {
  static const model::Cell empty;
  const model::Cell& cur = stored ? *stored : empty;
  if (cur.style != next.style) return false;
  if (cur.has_formula() && next.has_formula()) return cur.formula_text() == next.formula_text();
  return !cur.has_formula() && !next.has_formula() && same_value(cur.value, next.value);
}

struct CellWrite {
  std::uint32_t row, col;
  model::Cell cell;
};

struct WorkStep {
  StagedStep staged;
  Aspects aspects;
  std::vector<CellWrite> writes;
  bool style_content = false;
};

// The cells the batch rewrites still pass the workbook invariants; the
// live model passed them, and nothing else of it changes.
session::Result<void> check_written(const model::WorkbookModel& m, const ops::OpList& ops) {
  const std::size_t xf_count = std::max<std::size_t>(m.styles.cell_xfs.size(), 1);
  for (const auto& op : ops) {
    const auto* o = op.get_if<ops::EditOp::SetCell>();
    if (!o) continue;
    const auto& c = o->cell;
    if (c.value.is_number() && !std::isfinite(c.value.as_number())) {
      return session::fail(WorkbookError::invalid_operation("workbook contains a non-finite cell number"));
    }
    if (c.value.is_text() && c.value.as_text().size() > session::kMaxCellTextChars &&
        base::utf8_char_count(c.value.as_text()) > session::kMaxCellTextChars) {
      return session::fail(WorkbookError::invalid_operation("workbook contains cell text above Excel's length limit"));
    }
    if (c.formula.size() > kMaxFormulaBytes) {
      return session::fail(WorkbookError::invalid_operation("workbook contains a formula above the length limit"));
    }
    if (c.style && *c.style >= xf_count) {
      return session::fail(WorkbookError::invalid_operation("workbook contains an invalid cell style index"));
    }
  }
  return {};
}

// Whether the style operations changed any cell's format.
bool styles_differ(const model::WorkbookModel& live, const model::WorkbookModel& staged, const ops::OpList& ops) {
  for (const auto& op : ops) {
    std::uint32_t sheet = 0;
    model::CellRange range;
    if (const auto* p = op.get_if<ops::EditOp::PatchStyle>()) {
      sheet = p->sheet;
      range = p->range;
    } else if (const auto* n = op.get_if<ops::EditOp::SetNumberFormat>()) {
      sheet = n->sheet;
      range = n->range;
    } else {
      continue;
    }
    const auto* a = live.sheet(sheet);
    const auto* b = staged.sheet(sheet);
    if (!a || !b) return true;
    for (std::uint32_t r = range.start.row; r <= range.end.row; ++r) {
      for (std::uint32_t c = range.start.col; c <= range.end.col; ++c) {
        const auto* x = a->cell(r, c);
        const auto* y = b->cell(r, c);
        auto sx = x ? x->style : std::nullopt;
        auto sy = y ? y->style : std::nullopt;
        if (sx != sy) {
          // Two indexes may still name one format.
          if (live.styles.cell_format(sx) != staged.styles.cell_format(sy)) return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

std::string cell_display_text(const model::WorkbookModel& m, const model::Cell* cell) {
  if (!cell) return {};
  auto format = m.styles.cell_format(cell->style);
  return model::format_value(cell->value, model::number_format_code(format.number_format), m.date_system).text;
}

session::Result<std::optional<TargetFailure>> check_sheet_editable(const session::WorkbookSession& s,
                                                                   std::uint32_t sheet) {
  const auto* source = s.source();
  const auto& book = s.bookkeeping();
  if (!source || sheet >= book.origins.size() || !book.origins[sheet]) return std::optional<TargetFailure>();
  std::size_t index = *book.origins[sheet];
  if (index >= source->sheet_origins.size() || sheet >= s.model().sheets.size()) {
    return session::fail(WorkbookError::invalid_operation("internal error: a sheet's origin record is missing"));
  }
  const auto& origin = source->sheet_origins[index];
  const std::string& name = s.model().sheets[sheet].name;
  if (origin.relationship_type) {
    std::string_view type = *origin.relationship_type;
    auto slash = type.rfind('/');
    if (slash != std::string_view::npos) type = type.substr(slash + 1);
    if (type != "worksheet") {
      return std::optional<TargetFailure>(
          TargetFailure{FailureCode::Unsupported, fmt::format("sheet {} is not a worksheet", name)});
    }
  }
  if (const auto* child = origin.part_template().find_child("sheetProtection")) {
    auto attrs = opc::parse_fragment_start_tag(child->bytes.view());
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

  if (request.expect_version != version) {
    return failure(FailureCode::StaleVersion, "the workbook changed since the expected version");
  }
  if (request.steps.size() > kMaxSteps) {
    return failure(FailureCode::LimitExceeded, fmt::format("a batch has at most {} steps", kMaxSteps));
  }
  if (!s.pending_updates().empty()) {
    return failure(FailureCode::Unsupported, "the workbook holds updates that are not integrated yet");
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
    auto step_failure = [&](FailureCode code, std::string message, std::optional<std::uint32_t> conflicting = {}) {
      return failure(code, std::move(message), index, &step.target, conflicting);
    };

    auto resolved = resolve_range_target(s, batch.sheet_ids, step.target);
    if (!resolved) return step_failure(resolved.error().code, resolved.error().message);
    const std::uint32_t sheet_index = resolved->sheet;
    const model::CellRange range = resolved->range;
    const std::uint64_t rows = std::uint64_t(range.end.row) - range.start.row + 1;
    const std::uint64_t cols = std::uint64_t(range.end.col) - range.start.col + 1;

    cell_total = saturating_add(cell_total, rows * cols * (step.expect ? 2 : 1));
    if (cell_total > kMaxBatchCells) {
      return step_failure(FailureCode::LimitExceeded,
                          fmt::format("a batch addresses at most {} target and guard cells", kMaxBatchCells));
    }
    auto editable = check_sheet_editable(s, sheet_index);
    if (!editable) return session::fail(editable.error());
    if (*editable) return step_failure((*editable)->code, (*editable)->message);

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
      std::optional<std::pair<std::uint32_t, std::uint32_t>> covered;
      if (merge.start.row < range.start.row || merge.start.col < range.start.col) covered = {{top, left}};
      else if (right > left) covered = {{top, left + 1}};
      else if (bottom > top) covered = {{top + 1, left}};
      if (covered) {
        return step_failure(FailureCode::LockedTarget,
                            fmt::format("{} follows a merged cell", a1(covered->first, covered->second)));
      }
    }
    for (const auto& [anchor, area] : sheet.array_formulas) {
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
          const model::Cell& cur = cell ? *cell : empty;
          std::string_view part;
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
            model::Cell next = session::interpret_user_input(m, sheet_index, row, col, step.texts[r][c]);
            if (auto limit = session::check_cell_input_limits(next); !limit) {
              return step_failure(FailureCode::InvalidStep,
                                  fmt::format("the input for {}: {}", a1(row, col), limit.error().display()));
            }
            if (same_content(sheet.cell(row, col), next)) continue;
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
            if (cur && cur->has_formula() && cur->formula_text() == f) continue;
            model::Cell next = model::Cell::with_formula(f);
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

  // The operations: cell writes, then number formats, then style patches.
  ops::OpList ops;
  std::vector<std::uint32_t> op_step;
  for (auto& w : work) {
    for (auto& cw : w.writes) {
      ops.push_back(ops::EditOp::SetCell{{{w.staged.sheet}, model::cell_ref(cw.row, cw.col)}, std::move(cw.cell)});
      op_step.push_back(w.staged.step_index);
    }
  }
  for (const auto& w : work) {
    const auto& step = request.steps[w.staged.step_index];
    if (step.op == StepOp::SetNumberFormat) {
      ops.push_back(ops::EditOp::SetNumberFormat{w.staged.sheet, w.staged.range, step.format});
      op_step.push_back(w.staged.step_index);
    }
  }
  for (const auto& w : work) {
    if (!w.style_content) continue;
    ops.push_back(ops::EditOp::PatchStyle{w.staged.sheet, w.staged.range, request.steps[w.staged.step_index].patch});
    op_step.push_back(w.staged.step_index);
  }

  batch.changed_cells.resize(work.size());
  for (auto& w : work) batch.steps.push_back(std::move(w.staged));
  if (ops.empty()) return batch;

  // Trial application on a copy that shares every untouched cell chunk.
  model::WorkbookModel working = m;
  bool seeded = false;
  if (working.styles.cell_xfs.empty() &&
      std::any_of(ops.begin(), ops.end(), [](const ops::EditOp& op) { return !op.is<ops::EditOp::SetCell>(); })) {
    s.seed_default_styles(working.styles);
    seeded = true;
  }
  std::vector<ops::OpList> inverses;
  inverses.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto& op = ops[i];
    const std::uint32_t step_index = op_step[i];
    const RangeTarget* target = &request.steps[step_index].target;
    if (auto v = session::validate_sheet_operation(working, op); !v) return session::fail(v.error());
    const std::size_t formats_before = working.styles.cell_xfs.size();
    auto inverse = ops::apply_operation(working, op);
    if (!inverse) {
      const auto& e = inverse.error();
      if (e.kind == ops::OpError::Kind::NumFmtTableFull) {
        return failure(FailureCode::LimitExceeded, e.display(), step_index, target);
      }
      if (e.kind == ops::OpError::Kind::InvalidStyle) {
        return failure(FailureCode::InvalidStep, e.display(), step_index, target);
      }
      return session::fail(WorkbookError::operation(e));
    }
    for (std::size_t x = formats_before; x < working.styles.cell_xfs.size(); ++x) {
      // The limit is on the canonical text the shared document would hold, not its key.
      auto encoded = collab::encode_cell_format(working.styles.cell_format(static_cast<std::uint32_t>(x)));
      if (!encoded || encoded->text.size() > kMaxCellFormatBytes) {
        return failure(FailureCode::LimitExceeded, "a resulting cell format exceeds the size a workbook can share",
                       step_index, target);
      }
    }
    // Step indexes are positions in `work`, which holds every step in order.
    // Only cell writes rewrite content; formatting operations record nothing.
    if (op.is<ops::EditOp::SetCell>()) {
      for (const auto& inv : *inverse) {
        if (const auto* w = inv.get_if<ops::EditOp::SetCell>()) {
          batch.changed_cells[step_index].push_back({w->address.cell.row, w->address.cell.col});
        }
      }
    }
    inverses.push_back(std::move(*inverse));
  }
  if (seeded && working.styles.cell_xfs.size() == 1) working.styles = m.styles;

  bool any_changed = false;
  for (auto& cells : batch.changed_cells) {
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    any_changed = any_changed || !cells.empty();
  }
  // Formatting alone commits whenever it changes some cell's format.
  if (!any_changed && !styles_differ(m, working, ops)) {
    for (auto& cells : batch.changed_cells) cells.clear();
    return batch;
  }
  if (auto v = check_written(working, ops); !v) return session::fail(v.error());

  session::StagedChange change;
  change.model = std::move(working);
  for (auto it = inverses.rbegin(); it != inverses.rend(); ++it) {
    for (auto& op : *it) change.inverse.push_back(std::move(op));
  }
  for (std::size_t i = 0; i < batch.steps.size(); ++i) {
    for (const auto& [row, col] : batch.changed_cells[i]) {
      change.written.push_back({{batch.steps[i].sheet}, model::cell_ref(row, col)});
    }
  }
  change.forward = std::move(ops);
  change.record_history = request.history == HistoryMode::Separate;
  batch.commit = std::move(change);
  return batch;
}

}  // namespace vantreo::api
