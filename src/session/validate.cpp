/*
 * Checks workbook data and edit requests, and returns the first rule broken as a WorkbookError
 * without changing the model. Two main paths lead in: validate_workbook walks a whole model sheet
 * by sheet, and validate_sheet_operation tests one edit against the current model before it is
 * applied. Both lean on the same hyperlink, range and grid checks, so a rule changed in one of
 * those helpers changes both paths. Order matters throughout, since earlier checks make later
 * indexing and arithmetic valid and decide which error the caller sees. Agreement of chart anchors
 * between sheets is a separate pass, check_anchor_agreement, which validate_workbook does not run.
 */
#include "session/validate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <queue>
#include <set>
#include <unordered_set>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "session/render.hpp"

namespace vantreo::session {

using model::kMaxColumns;
using model::kMaxRows;

namespace {

WorkbookError inverted_range() { return WorkbookError::invalid_operation("range start must be above and left of range end"); }

// Accepts a relative, slash-separated path whose segments are all real names. The text is scanned
// twice: once by character for controls and markup delimiters, then by segment for empty, "." and
// ".." parts.
bool is_package_part_path(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  if (p.find('\\') != std::string_view::npos) return false;
  std::size_t pos = 0;
  while (pos < p.size()) {
    // Decoding moves pos forward, which is what ends the loop. Testing code points rather than
    // bytes matters for the 0x7F to 0x9F range: U+00C0 is stored as C3 80, and its second byte
    // would wrongly count as a control character.
    char32_t c = base::utf8_next(p, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '<' || c == '>') return false;
  }
  std::size_t start = 0;
  while (true) {
    auto slash = p.find('/', start);
    auto seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty segment covers doubled and trailing slashes alike. For "a/b/" the last start equals
    // the length, substr yields an empty view, and the path is refused.
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// Tests for characters that XML 1.0 text cannot hold: the two noncharacters and the controls below
// 0x20 other than tab, line feed and carriage return. An empty string passes. Sheet names and
// chart formulas both go through here.
bool xml_safe_reference(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = base::utf8_next(s, pos);
    if (c == 0xFFFE || c == 0xFFFF) return false;
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

bool valid_sheet_name(std::string_view n) {
  // The limit of 31 counts characters, not bytes, so a name of 31 three-byte characters (93 bytes)
  // still fits. The empty test must stay first, because front() and back() below need at least one
  // character.
  if (n.empty() || base::utf8_char_count(n) > 31) return false;
  if (n.front() == '\'' || n.back() == '\'') return false;
  // A name XML cannot carry would come back from a save as other text.
  return n.find_first_of("*/:?[\\]") == std::string_view::npos && xml_safe_reference(n);
}

// Checks the charts of one sheet against each other and against the grid. Anchor offsets and
// extents are not examined here; validate_chart_anchor covers those for a move.
Result<void> validate_charts(const model::Sheet& sheet) {
  if (sheet.charts.size() > model::kMaxChartFramesPerSheet) {
    return fail(WorkbookError::invalid_operation("sheet contains too many charts"));
  }
  // The keys borrow the drawing strings of the sheet, so the set is valid only while sheet.charts
  // stays unmodified, as it does during this call.
  std::set<std::pair<std::string_view, std::uint64_t>> seen;
  for (const auto& f : sheet.charts) {
    if (f.part.empty() || f.drawing.empty()) return fail(WorkbookError::invalid_operation("chart must name its part and drawing"));
    // Lengths are bounded before the paths are scanned and quoted in an error message. A path may
    // have at most 32767 bytes.
    if (f.part.size() >= 32768 || f.drawing.size() >= 32768 || f.refs.size() > 16384) {
      return fail(WorkbookError::invalid_operation("chart exceeds the supported size"));
    }
    for (const std::string* p : {&f.part, &f.drawing}) {
      if (!is_package_part_path(*p)) {
        return fail(WorkbookError::invalid_operation(fmt::format("chart names {}, which is not a package part path", *p)));
      }
    }
    if (f.anchor_index > 4095) return fail(WorkbookError::invalid_operation("chart anchor index is out of range"));
    // The drawing path and anchor index together identify a frame. chart_frame_name builds its
    // name from the same pair, so uniqueness here is what lets check_move_chart stop at the first
    // match.
    if (!seen.emplace(f.drawing, f.anchor_index).second) {
      return fail(WorkbookError::invalid_operation("two charts claim the same drawing anchor"));
    }
    auto cell_ok = [](const model::AnchorCell& c) { return c.col <= model::kLastColumn && c.row <= model::kLastRow; };
    // Stays true for an absolute anchor, which has no cell that could lie off the grid.
    bool on_grid = true;
    if (auto* t = f.anchor.two_cell()) on_grid = cell_ok(t->from) && cell_ok(t->to);
    else if (auto* o = f.anchor.one_cell()) on_grid = cell_ok(o->from);
    if (!on_grid) return fail(WorkbookError::invalid_operation("chart anchor is off the sheet grid"));
    for (const auto& r : f.refs) {
      if (r.formula.size() > 32767) return fail(WorkbookError::invalid_operation("chart reference exceeds the supported length"));
      if (!xml_safe_reference(r.formula)) {
        return fail(WorkbookError::invalid_operation("chart reference contains a character xml cannot carry"));
      }
    }
  }
  return {};
}

// True only when the two inclusive ranges share a cell; lying side by side is not enough. Rows 0-1
// and 2-3 in the same column fail the test because 2 <= 1 is false.
bool ranges_touch(const model::CellRange& a, const model::CellRange& b) {
  return a.start.row <= b.end.row && b.start.row <= a.end.row && a.start.col <= b.end.col && b.start.col <= a.end.col;
}

// Whether any two of the given (sound) ranges share a cell.
bool any_overlap(const std::vector<model::CellRange>& merges, const std::vector<std::size_t>& sound) {
  // Sweeps down the sheet by start row, keeping the ranges that still reach the current row.
  // Indices are sorted instead of ranges, so the caller's list keeps its order. With the ordered
  // map and the heap this takes O(n log n) steps rather than comparing all pairs.
  std::vector<std::size_t> order = sound;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return merges[x].start.row < merges[y].start.row;
  });
  // Every active range holds the current row, so active ranges are disjoint
  // in columns until the first overlap.
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> active;  // start col -> (end col, end row)
  using Expiry = std::pair<std::uint32_t, std::uint32_t>;                   // (end row, start col)
  std::priority_queue<Expiry, std::vector<Expiry>, std::greater<>> expiry;
  for (std::size_t i : order) {
    const auto& r = merges[i];
    // Ranges that ended above this row must leave before the lookup, or they would count as
    // overlaps. The comparison is strict because end rows are inclusive: a range ending on row 5
    // still meets one starting on row 5. Erasing by start column is unambiguous, since active
    // ranges are disjoint in columns.
    while (!expiry.empty() && expiry.top().first < r.start.row) {
      active.erase(expiry.top().second);
      expiry.pop();
    }
    // One neighbour is enough: the active range with the greatest start column not past r.end.col.
    // With columns 1-3 and 6-8 active, a new 4-5 steps back to 1-3, and 3 < 4 means no overlap; a
    // new 3-5 finds the same range, and 3 >= 3 reports one. Ranges further left end before that
    // neighbour starts.
    auto it = active.upper_bound(r.end.col);
    if (it != active.begin()) {
      --it;
      if (it->second.first >= r.start.col) return true;
    }
    active.emplace(r.start.col, std::make_pair(r.end.col, r.end.row));
    expiry.emplace(r.end.row, r.start.col);
  }
  return false;
}

}  // namespace

// Used both for stored links and for a SetHyperlinks edit, so the two accept the same lists. Grid
// bounds are tested before orientation, which means a range that is both off the grid and inverted
// reports the cell.
Result<void> validate_hyperlinks(const std::vector<model::Hyperlink>& links) {
  if (links.size() > kMaxHyperlinksPerSheet) return fail(WorkbookError::invalid_operation("sheet contains too many hyperlinks"));
  for (const auto& h : links) {
    if (!in_grid(h.range.start)) return fail(WorkbookError::cell_out_of_range(h.range.start));
    if (!in_grid(h.range.end)) return fail(WorkbookError::cell_out_of_range(h.range.end));
    if (!h.range.is_normalized()) return fail(inverted_range());
    // An optional that is present but holds an empty string does not count as a destination.
    // Either an external target or a location will do, and both together are accepted.
    bool has_target = (h.external_target && !h.external_target->empty()) || (h.location && !h.location->empty());
    if (!has_target) return fail(WorkbookError::invalid_operation("hyperlink must have a destination"));
    for (const auto* f : {&h.external_target, &h.location, &h.tooltip, &h.display}) {
      if (*f && (*f)->size() > 32767) return fail(WorkbookError::invalid_operation("hyperlink field exceeds its length limit"));
    }
  }
  return {};
}

// Runs in two stages: a fast pass that only answers whether something is wrong, then a slower
// search that picks which error to report. Valid lists never reach the pairwise search.
Result<void> validate_merges(const std::vector<model::CellRange>& merges) {
  auto shape_error = [](const model::CellRange& r) -> std::optional<WorkbookError> {
    if (!in_grid(r.start)) return WorkbookError::cell_out_of_range(r.start);
    if (!in_grid(r.end)) return WorkbookError::cell_out_of_range(r.end);
    if (!r.is_normalized()) return inverted_range();
    return std::nullopt;
  };
  std::size_t first_bad = merges.size();
  std::vector<std::size_t> sound;
  sound.reserve(merges.size());
  for (std::size_t i = 0; i < merges.size(); ++i) {
    if (shape_error(merges[i])) {
      if (first_bad == merges.size()) first_bad = i;
    } else {
      sound.push_back(i);
    }
  }
  // The overlap sweep runs only when all shapes are good, since its column ordering relies on
  // normalized ranges.
  if (first_bad == merges.size() && !any_overlap(merges, sound)) return {};
  // Some violation exists: report the first one in list order the direct way.
  for (std::size_t i = 0; i < merges.size(); ++i) {
    // Fixes the order of reporting: the shape of entry i comes first, then its overlaps with later
    // entries. If entry 0 overlaps entry 1 and entry 2 is off the grid, the overlap is reported.
    // The nested loop is quadratic, which is tolerable because it runs only for lists already
    // known to be bad.
    if (auto e = shape_error(merges[i])) return fail(*e);
    for (std::size_t j = i + 1; j < merges.size(); ++j) {
      if (ranges_touch(merges[i], merges[j])) {
        return fail(WorkbookError::invalid_operation("workbook contains overlapping merged ranges"));
      }
    }
  }
  return {};
}

// written_rows is matched to sheets by position. An entry with a value limits the cell checks to
// the listed rows, so an empty list checks no cells; a missing or absent entry means all cells are
// checked. The other checks run for each sheet either way. survey may be null.
Result<void> validate_workbook(const model::WorkbookModel& model,
                               std::span<const std::optional<std::vector<std::uint32_t>>> written_rows,
                               ReadCellSurvey* survey) {
  if (model.sheets.empty()) return fail(WorkbookError::of(WorkbookErrorKind::NoSheets));
  for (const auto& n : model.defined_names) {
    if (n.local_sheet && *n.local_sheet >= model.sheets.size()) {
      return fail(WorkbookError::invalid_operation(fmt::format("defined name {} has an invalid sheet scope", n.name)));
    }
    if (n.formula.size() > 32768) {
      return fail(WorkbookError::invalid_operation(fmt::format("defined name {} has a formula above the length limit", n.name)));
    }
  }
  // Shared by all sheets, so names that differ only in case collide across the workbook.
  std::unordered_set<std::string> lowered_names;
  // At least one style slot is assumed, so index 0 is accepted even when the style table is empty.
  const std::size_t xf_count = std::max<std::size_t>(model.styles.cell_xfs.size(), 1);
  auto check_cell = [&](const model::CellEntry& e) -> Result<void> {
    if (e.row() > model::kLastRow || e.col() > model::kLastColumn) return fail(WorkbookError::cell_out_of_range(e.row(), e.col()));
    const auto& v = e.cell.value;
    // Infinity and NaN are both refused here, before the text, formula and style checks.
    if (v.is_number() && !std::isfinite(v.as_number())) {
      return fail(WorkbookError::invalid_operation("workbook contains a non-finite cell number"));
    }
    if (v.is_text()) {
      auto t = v.as_text();
      // Cheap bound first: a text of at most 32,767 bytes has at most that many characters.
      if (t.size() > 32767 && base::utf8_char_count(t) > 32767) {
        return fail(WorkbookError::invalid_operation("workbook contains cell text above Excel's length limit"));
      }
    }
    if (e.cell.formula.size() > 32768) {
      return fail(WorkbookError::invalid_operation("workbook contains a formula above the length limit"));
    }
    if (e.cell.style && *e.cell.style >= xf_count) {
      return fail(WorkbookError::invalid_operation("workbook contains an invalid cell style index"));
    }
    return {};
  };
  // The checks above as one cheap test, so passing cells cost no call.
  auto passes = [&](const model::CellEntry& e) noexcept {
    // Must never accept a cell that check_cell refuses, because a pass here skips check_cell
    // entirely. Being stricter is harmless: the cell is merely examined again.
    if (e.row() > model::kLastRow || e.col() > model::kLastColumn) return false;
    const auto& v = e.cell.value;
    if (v.is_number() && !std::isfinite(v.as_number())) return false;
    // Bounds bytes, not characters. A text of 20,000 two-byte characters is 40,000 bytes and fails
    // here, but check_cell then counts 20,000 characters and accepts it.
    if (v.is_text() && v.as_text().size() > 32767) return false;
    return e.cell.formula.size() <= 32768 && (!e.cell.style || *e.cell.style < xf_count);
  };
  for (std::size_t index = 0; index < model.sheets.size(); ++index) {
    const auto& sheet = model.sheets[index];
    // A refusal of one place of the sheet names the sheet and the place.
    auto on_sheet = [&](Result<void> r) -> Result<void> {
      if (r) return r;
      return fail(std::move(r.error()).located(fmt::format("sheet {}", sheet.name)));
    };
    auto at_cell = [&](Result<void> r, const model::CellEntry& e) -> Result<void> {
      if (r) return r;
      std::string where = fmt::format("sheet {}, cell ", sheet.name);
      model::append_cell_address(where, model::cell_ref(e.row(), e.col()));
      return fail(std::move(r.error()).located(where));
    };
    if (const auto& p = sheet.freeze_pane) {
      // Frozen rows and columns are counts, so they may equal the grid size. The top-left cell is
      // a zero-based index and must stop at the last row and column.
      if (p->frozen_rows > kMaxRows || p->frozen_cols > kMaxColumns || p->top_left.row > model::kLastRow ||
          p->top_left.col > model::kLastColumn) {
        return fail(WorkbookError::invalid_operation(fmt::format("sheet {} has an invalid freeze pane", sheet.name)));
      }
    }
    if (auto r = validate_hyperlinks(sheet.hyperlinks); !r) return on_sheet(std::move(r));
    if (auto r = validate_charts(sheet); !r) return on_sheet(std::move(r));
    if (!valid_sheet_name(sheet.name)) {
      return fail(WorkbookError::invalid_operation(fmt::format("invalid sheet name: {}", sheet.name)));
    }
    if (!lowered_names.insert(base::to_lower_full(sheet.name)).second) {
      return fail(WorkbookError::invalid_operation(fmt::format("duplicate sheet name: {}", sheet.name)));
    }
    if (index < written_rows.size() && written_rows[index]) {
      // Only some rows are about to be visited, so the survey is told to give up instead of being
      // fed a partial view of the sheet.
      if (survey) survey->give_up();
      for (std::uint32_t row : *written_rows[index]) {
        // Relies on cells being ordered by row and then column: the walk starts at the first cell
        // at or after column 0 of the row and stops when the row changes. A listed row without
        // cells costs one lookup.
        for (auto it = sheet.cells.lower_bound(row, 0); it != sheet.cells.end() && it->row() == row; ++it)
          if (auto r = check_cell(*it); !r) return at_cell(std::move(r), *it);
      }
    } else {
      // A cell that passes needs only the survey's own checks.
      for (const auto& e : sheet.cells) {
        model::prefetch_entries_after(e);
        if (passes(e)) [[likely]] {
          if (survey) survey->see_valid(e);
          continue;
        }
        if (auto r = check_cell(e); !r) return at_cell(std::move(r), e);
        // Reached by cells that failed the quick test but passed the full one, such as long
        // multi-byte text. They go through see, while see_valid is kept for cells that passed the
        // quick test.
        if (survey) survey->see(e);
      }
    }
    for (const auto& [col, w] : sheet.column_widths) {
      // The finiteness test is needed in its own right, since both comparisons are false for NaN
      // and would let it through.
      if (col > model::kLastColumn || !std::isfinite(w) || w < 0 || w > model::kMaxColumnWidth) {
        std::string where = fmt::format("sheet {}, column ", sheet.name);
        model::append_column_letters(where, col);
        return fail(WorkbookError::invalid_operation("workbook contains an invalid column width").located(where));
      }
    }
    for (const auto& [row, h] : sheet.row_heights) {
      if (row > model::kLastRow || !std::isfinite(h) || h < 0 || h > model::kMaxRowHeight) {
        // Rows are stored from zero and reported from one. Widening before the addition keeps the
        // largest 32-bit row from wrapping to 0 in the message.
        return fail(WorkbookError::invalid_operation("workbook contains an invalid row height")
                        .located(fmt::format("sheet {}, row {}", sheet.name, std::uint64_t(row) + 1)));
      }
    }
    if (auto r = validate_merges(sheet.merges); !r) return on_sheet(std::move(r));
  }
  return {};
}

std::string chart_frame_name(const model::ChartFrame& frame) { return fmt::format("{}#{}", frame.drawing, frame.anchor_index); }

bool chart_anchor_eq(const model::ChartAnchor& a, const model::ChartAnchor& b) { return a == b; }

// Decides whether an anchor may be replaced by another of the same kind. Moving the corners is
// allowed; absolute anchors, a change of kind, a different edit_as and a different one-cell extent
// are refused. Whether the new position is sensible is left to validate_chart_anchor.
Result<void> check_anchor_change(const model::ChartAnchor& recorded, const model::ChartAnchor& next,
                                 std::string_view frame) {
  auto refuse = [&](std::string_view pattern) {
    // The pattern arrives as a function argument, so fmt cannot check it at compile time and needs
    // the runtime wrapper. Each pattern passed in must hold exactly one placeholder for the frame
    // name.
    return fail(WorkbookError::invalid_operation(fmt::format(fmt::runtime(pattern), frame)));
  };
  constexpr std::string_view pinned = "chart {} is pinned to the sheet and cannot be moved";
  constexpr std::string_view kind = "chart {} cannot change its anchor kind";
  if (recorded.absolute() || next.absolute()) return refuse(pinned);
  if (auto* r = recorded.two_cell()) {
    auto* n = next.two_cell();
    if (!n) return refuse(kind);
    if (r->edit_as != n->edit_as) return refuse("chart {} cannot change how it follows a grid edit");
    return {};
  }
  // Absolute and two-cell anchors have already returned, so the recorded anchor is a one-cell one
  // and r can be dereferenced without a test.
  auto* r = recorded.one_cell();
  auto* n = next.one_cell();
  if (!n) return refuse(kind);
  if (r->extent != n->extent) return refuse("chart {} cannot be resized: a one-cell extent is not written back");
  return {};
}

// Checks offsets, extents and corner order, but not whether the cells lie on the grid. Offsets may
// be zero, whereas extents must be at least 1.
Result<void> validate_chart_anchor(const model::ChartAnchor& anchor) {
  // The sign is tested before the cast, so the unsigned comparison sees the true value.
  auto off_ok = [](std::int64_t v) { return v >= 0 && std::uint64_t(v) <= kMaxAnchorEmu; };
  auto ext_ok = [](std::int64_t v) { return v >= 1 && std::uint64_t(v) <= kMaxAnchorEmu; };
  auto offset_error = [] { return fail(WorkbookError::invalid_operation("anchor offset is out of range")); };
  auto extent_error = [] { return fail(WorkbookError::invalid_operation("anchor extent is not positive")); };
  if (auto* t = anchor.two_cell()) {
    if (!off_ok(t->from.col_off) || !off_ok(t->from.row_off) || !off_ok(t->to.col_off) || !off_ok(t->to.row_off)) {
      return offset_error();
    }
    // Orders two positions on one axis by cell first and by offset only within the same cell. From
    // column 2 offset 100, column 3 offset 0 is further along, while column 2 offset 100 is not,
    // so coincident edges are refused.
    auto greater = [](std::uint32_t c1, std::int64_t o1, std::uint32_t c0, std::int64_t o0) {
      return c1 > c0 || (c1 == c0 && o1 > o0);
    };
    // Both axes must advance. A box with width but no height is refused just like an inverted one.
    if (!greater(t->to.col, t->to.col_off, t->from.col, t->from.col_off) ||
        !greater(t->to.row, t->to.row_off, t->from.row, t->from.row_off)) {
      return fail(WorkbookError::invalid_operation("anchor corners are inverted or coincident"));
    }
    return {};
  }
  if (auto* o = anchor.one_cell()) {
    if (!off_ok(o->from.col_off) || !off_ok(o->from.row_off)) return offset_error();
    if (!ext_ok(o->extent.cx) || !ext_ok(o->extent.cy)) return extent_error();
    return {};
  }
  // The third and last anchor kind, so the pointer is used without a test. Adding another kind
  // would require a branch above this line.
  auto* a = anchor.absolute();
  if (!off_ok(a->pos.x) || !off_ok(a->pos.y)) return offset_error();
  if (!ext_ok(a->extent.cx) || !ext_ok(a->extent.cy)) return extent_error();
  return {};
}

// Frames that share a drawing path and anchor index must have equal anchors wherever they appear.
// The first one met becomes the reference for later ones, so one pass over the charts is enough.
// Keys and anchor pointers borrow from the model.
Result<void> check_anchor_agreement(const model::WorkbookModel& model) {
  std::map<std::pair<std::string_view, std::uint64_t>, const model::ChartAnchor*> seen;
  for (const auto& sheet : model.sheets) {
    for (const auto& f : sheet.charts) {
      auto [it, fresh] = seen.emplace(std::make_pair(std::string_view(f.drawing), f.anchor_index), &f.anchor);
      if (!fresh && !chart_anchor_eq(*it->second, f.anchor)) {
        return fail(WorkbookError::invalid_operation(fmt::format(
            "anchor {} of {} is held by two sheets that disagree on where it sits", f.anchor_index, f.drawing)));
      }
    }
  }
  return {};
}

namespace {

Result<void> check_sheet(const model::WorkbookModel& model, std::uint32_t sheet) {
  if (sheet >= model.sheets.size()) return fail(WorkbookError::sheet_out_of_range(sheet));
  return {};
}

Result<void> check_lines(std::uint32_t at, std::uint32_t count, std::uint32_t extent, std::string_view what) {
  if (count == 0) return fail(WorkbookError::invalid_operation(fmt::format("{} operation count must be positive", what)));
  // Written as a subtraction so that at + count cannot overflow. With an extent of 100 and at 98,
  // a count of 2 fits and 3 does not; testing at first keeps the subtraction from going below
  // zero.
  if (at >= extent || count > extent - at) {
    return fail(WorkbookError::invalid_operation(fmt::format("{} operation exceeds sheet bounds", what)));
  }
  return {};
}

Result<void> check_range(const model::CellRange& r) {
  if (!in_grid(r.start)) return fail(WorkbookError::cell_out_of_range(r.start));
  if (!in_grid(r.end)) return fail(WorkbookError::cell_out_of_range(r.end));
  if (!r.is_normalized()) return fail(inverted_range());
  return {};
}

Result<void> check_format_cells(const model::CellRange& r) {
  // The range must be normalized before its rows and columns are counted and multiplied. The limit
  // applies to the area, not to either side: 2 rows by 3 columns count as 6 cells.
  if (auto c = check_range(r); !c) return c;
  if (r.row_count() * r.col_count() > kMaxFormatCells) {
    return fail(WorkbookError::range_too_large(r.row_count(), r.col_count(), kMaxFormatCells));
  }
  return {};
}

// The order is a chain of dependencies: the sheet index must be valid before its charts are
// searched, and the frame must be found before its state is compared.
Result<void> check_move_chart(const model::WorkbookModel& model, const ops::EditOp::MoveChartFrame& op) {
  if (auto c = check_sheet(model, op.sheet); !c) return c;
  const model::ChartFrame* frame = nullptr;
  for (const auto& f : model.sheets[op.sheet].charts) {
    if (chart_frame_name(f) == op.frame) {
      frame = &f;
      break;
    }
  }
  if (!frame) return fail(WorkbookError::invalid_operation(fmt::format("no chart frame on this sheet is named {}", op.frame)));
  // Confirms that the frame still has the part and anchor the request was built on. Only after
  // this can op.expected stand for the recorded anchor in the next check.
  if (!frame->matches_anchor(op.part, op.expected)) return fail(WorkbookError::chart_frame_shifted(op.frame));
  if (auto c = check_anchor_change(op.expected, op.anchor, op.frame); !c) return c;
  if (auto c = validate_chart_anchor(op.anchor); !c) return c;
  return check_anchor_geometry(model, op.sheet, op.anchor);
}

}  // namespace

// Dispatches on the operation type at compile time. An operation type without a branch of its own
// falls to the final else and is refused, so a new public operation needs a branch here before it
// can be used.
Result<void> validate_sheet_operation(const model::WorkbookModel& model, const ops::EditOp& op) {
  using E = ops::EditOp;
  return std::visit(
      [&](const auto& o) -> Result<void> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, E::SetCell>) {
          if (auto c = check_sheet(model, o.address.sheet.index); !c) return c;
          if (!in_grid(o.address.cell)) return fail(WorkbookError::cell_out_of_range(o.address.cell));
          return {};
        } else if constexpr (std::is_same_v<T, E::InsertRows> || std::is_same_v<T, E::DeleteRows>) {
          if (auto c = check_sheet(model, o.sheet); !c) return c;
          // Insertion uses the same bounds as deletion, so inserting just past the last row is
          // refused.
          return check_lines(o.at, o.count, kMaxRows, "row");
        } else if constexpr (std::is_same_v<T, E::InsertColumns> || std::is_same_v<T, E::DeleteColumns>) {
          if (auto c = check_sheet(model, o.sheet); !c) return c;
          return check_lines(o.at, o.count, kMaxColumns, "column");
        } else if constexpr (std::is_same_v<T, E::SetColumnWidth>) {
          if (auto c = check_sheet(model, o.sheet); !c) return c;
          if (o.column >= kMaxColumns) {
            return fail(WorkbookError::invalid_operation(fmt::format("column {} is out of range", std::uint64_t(o.column) + 1)));
          }
          // An absent width skips the range test and is accepted; row heights below follow the
          // same rule.
          if (o.width && (!std::isfinite(*o.width) || *o.width < 0 || *o.width > model::kMaxColumnWidth)) {
            return fail(WorkbookError::invalid_operation(fmt::format("column width must be between 0 and {}", 255)));
          }
          return {};
        } else if constexpr (std::is_same_v<T, E::SetRowHeight>) {
          if (auto c = check_sheet(model, o.sheet); !c) return c;
          if (o.row >= kMaxRows) {
            return fail(WorkbookError::invalid_operation(fmt::format("row {} is out of range", std::uint64_t(o.row) + 1)));
          }
          if (o.height && (!std::isfinite(*o.height) || *o.height < 0 || *o.height > model::kMaxRowHeight)) {
            return fail(WorkbookError::invalid_operation("row height must be between 0 and 409.5"));
          }
          return {};
        } else if constexpr (std::is_same_v<T, E::SetFreezePane>) {
          if (auto c = check_sheet(model, o.sheet); !c) return c;
          if (o.pane && (o.pane->frozen_rows > kMaxRows || o.pane->frozen_cols > kMaxColumns ||
                         o.pane->top_left.row >= kMaxRows || o.pane->top_left.col >= kMaxColumns)) {
            return fail(WorkbookError::invalid_operation("freeze pane is out of range"));
          }
          return {};
        } else if constexpr (std::is_same_v<T, E::SetHyperlinks>) {
          if (auto c = check_sheet(model, o.sheet); !c) return c;
          return validate_hyperlinks(o.hyperlinks);
        } else if constexpr (std::is_same_v<T, E::MoveChartFrame>) {
          return check_move_chart(model, o);
        } else if constexpr (std::is_same_v<T, E::AddMerge> || std::is_same_v<T, E::RemoveMerge>) {
          if (auto c = check_sheet(model, o.sheet); !c) return c;
          return check_range(o.range);
        } else if constexpr (std::is_same_v<T, E::PatchStyle> || std::is_same_v<T, E::SetNumberFormat> ||
                             std::is_same_v<T, E::RestoreFormats>) {
          if (auto c = check_sheet(model, o.sheet); !c) return c;
          return check_format_cells(o.range);
        } else if constexpr (std::is_same_v<T, E::InsertSheet>) {
          // An index equal to the sheet count is allowed and denotes the position after the last
          // sheet. With 3 sheets, 3 is accepted for insertion, while removal below stops at 2.
          if (o.index > model.sheets.size()) {
            return fail(WorkbookError::invalid_operation(fmt::format("sheet index {} out of range", o.index)));
          }
          return {};
        } else if constexpr (std::is_same_v<T, E::RemoveSheet>) {
          if (o.index >= model.sheets.size()) {
            return fail(WorkbookError::invalid_operation(fmt::format("sheet index {} out of range", o.index)));
          }
          return {};
        } else if constexpr (std::is_same_v<T, E::RenameSheet>) {
          return check_sheet(model, o.sheet);
        } else if constexpr (std::is_same_v<T, E::SetColumnStyles> || std::is_same_v<T, E::SetCharts>) {
          // These operations are refused even with a valid sheet; a bad index merely yields the
          // sheet error first.
          if (auto c = check_sheet(model, o.sheet); !c) return c;
          return fail(WorkbookError::invalid_operation("restore sheet operations are internal"));
        } else if constexpr (std::is_same_v<T, E::RestoreSheetName>) {
          if (auto c = check_sheet(model, o.sheet); !c) return c;
          return fail(WorkbookError::invalid_operation("restore sheet operations are internal"));
        } else {
          return fail(WorkbookError::invalid_operation("restore sheet operations are internal"));
        }
      },
      op.node);
}

}  // namespace vantreo::session
