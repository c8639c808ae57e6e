/*
 * Turns structured workbook content into one Markdown text and a list of anchors that ties the
 * marker comments in the text to places in the workbook. The content is checked as a whole first;
 * then each sheet becomes a heading, a grid and lists of tables, links and objects, and defined
 * names come last. The sections share one writer, which holds the byte limit and refuses further
 * pieces once it is reached, and a cell budget that runs down from sheet to sheet. The result can
 * be written as JSON text or built as a JSON value.
 */
#include "export/markdown.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <map>

#include "base/numtext.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "json/write.hpp"

namespace vantreo::exports {

namespace {

using model::CellRange;

// Covers the C0 and C1 controls, DEL, and the Unicode line and paragraph separators. Escaping,
// link encoding and the note about replaced characters share this test, so the note appears
// exactly when the escaping has something to replace.
bool is_line_break_or_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// ============================================================ writer

class MarkdownWriter {
 public:
  // Starts from the diagnostics and the truncated flag of the content, so the result carries them
  // on. The 160 bytes held back leave room for text added past the limit: the closing tags of a
  // table take 19 bytes and the stop notice 43. The subtraction is unsigned, so max_bytes must be
  // at least 160.
  MarkdownWriter(const StructuredContent& content, std::uint64_t max_bytes)
      : diagnostics(content.diagnostics), truncated(content.truncated), allowance_(max_bytes - 160) {}

  // The number is the count of anchors stored so far, so it moves on only when append_text
  // succeeds. A caller that puts the marker into its own text must hand that text to append_text
  // before another anchor is added.
  std::string next_marker() const { return fmt::format("<!-- xlsx-export:{} -->", anchors.size()); }

  // Adds the text and its anchor together, or neither. A refusal is final: with 50 bytes left, a
  // piece of 60 sets stopped, and a later piece of 10 is refused too, so no section appears after
  // one that was left out.
  bool append_text(const Anchor& anchor, std::string_view t) {
    if (stopped || text.size() + t.size() > allowance_) {
      stopped = true;
      return false;
    }
    text.append(t);
    anchors.push_back(MarkdownAnchor{next_marker(), anchor});
    return true;
  }

  bool append_block(const Anchor& anchor, std::string_view block) {
    std::string t = next_marker();
    t += '\n';
    t.append(block);
    return append_text(anchor, t);
  }

  bool append_unmarked(std::string_view t) {
    if (stopped) return false;
    if (text.size() + t.size() > allowance_) {
      stopped = true;
      return false;
    }
    text.append(t);
    return true;
  }

  void push_lossy(std::optional<Anchor> anchor, std::string message) {
    diagnostics.push_back(Diagnostic{DiagnosticCode::MarkdownLossy, Severity::Info, std::move(anchor), std::move(message)});
  }

  std::string text;
  std::vector<MarkdownAnchor> anchors;
  std::vector<Diagnostic> diagnostics;
  bool stopped = false;
  bool truncated = false;

 private:
  std::uint64_t allowance_;
};

// ============================================================ canonical texts

std::optional<std::uint32_t> parse_row_number(std::string_view s) {
  // Row text is one-based without leading zeros and the result is zero-based: "12" gives 11. The
  // limit of seven digits keeps v far from overflowing 32 bits.
  if (s.empty() || s.size() > 7 || s[0] == '0') return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::uint32_t(c - '0');
  }
  if (v < 1 || v > model::kMaxRows) return std::nullopt;
  return v - 1;
}

// Borrows the cell parser by adding a row number, then compares the input with the letters
// formatted back. "A1" becomes "A11", which parses, but its column is written "A" and not "A1", so
// it is refused. "$A" fails on abs_col.
std::optional<std::uint32_t> parse_column_letters(std::string_view s) {
  if (s.empty() || s.size() > 3) return std::nullopt;
  std::string probe(s);
  probe += '1';
  auto ref = model::parse_cell_address(probe);
  if (!ref || ref->abs_col || model::column_letters(ref->col) != s) return std::nullopt;
  return ref->col;
}

// Accepts an anchor only if its text is exactly what formatting the position without absolute
// marks gives, so "$A$1" is refused and each cell has one spelling.
std::optional<model::CellRef> cell_anchor_position(const Anchor& a, const SheetIdentity& id) {
  if (a.kind != Anchor::Kind::Cell || !a.sheet || !(*a.sheet == id)) return std::nullopt;
  auto ref = model::parse_cell_address(a.a1);
  if (!ref) return std::nullopt;
  if (model::format_cell_address(model::cell_ref(ref->row, ref->col)) != a.a1) return std::nullopt;
  return model::cell_ref(ref->row, ref->col);
}

// part parses each side, so the same code serves rows and columns. "3:3" is a valid span of one
// row; "5:3" and a lone "3" are refused.
template <class F>
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_span(std::string_view s, F&& part) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto a = part(s.substr(0, colon));
  auto b = part(s.substr(colon + 1));
  if (!a || !b || *a > *b) return std::nullopt;
  return std::pair(*a, *b);
}

// Orders the corners and clears the absolute marks, so the ranges $B$2:$A$1 and A1:B2 give the
// same text.
std::string canonical_a1(const CellRange& r) {
  CellRange n = r.normalized();
  n.start.abs_row = n.start.abs_col = n.end.abs_row = n.end.abs_col = false;
  return model::format_range(n);
}

// ============================================================ content checks

using Check = std::optional<std::string>;

bool range_anchor_on(const Anchor& a, const SheetIdentity& id) {
  return a.kind == Anchor::Kind::Range && a.sheet && *a.sheet == id && parse_canonical_range(a.a1).has_value();
}

// Returns the message for the first broken rule, or nullopt. The rendering code depends on what is
// established here: it dereferences the sheet anchor without a test and ends its search for cells
// early because they are in row-major order.
Check check_content(const StructuredContent& c) {
  std::optional<std::uint32_t> previous;
  for (const auto& s : c.sheets) {
    if (s.anchor.kind != Anchor::Kind::Sheet || !s.anchor.sheet) return fmt::format("sheet {} has no sheet anchor", s.id);
    const SheetIdentity& id = *s.anchor.sheet;
    if (previous && id.index <= *previous) return std::string("sheets must be in increasing index order");
    previous = id.index;
    if (id.name.empty()) return fmt::format("sheet {} has no name", id.index);
    if (s.truncated && !c.truncated) return fmt::format("sheet {} is truncated but the content is not", id.index);
    std::optional<CellRange> selected;
    if (s.selected_range) {
      selected = parse_canonical_range(*s.selected_range);
      if (!selected) return fmt::format("sheet {} has an invalid selectedRange", id.index);
    }
    if (s.used_range && !parse_canonical_range(*s.used_range)) return fmt::format("sheet {} has an invalid usedRange", id.index);
    for (const auto& h : s.hidden_rows)
      if (!parse_span(h, parse_row_number)) return fmt::format("sheet {} has an invalid hidden span", id.index);
    for (const auto& h : s.hidden_columns)
      if (!parse_span(h, parse_column_letters)) return fmt::format("sheet {} has an invalid hidden span", id.index);
    auto elsewhere = fmt::format("sheet {} has a range record anchored elsewhere", id.index);
    for (const auto& m : s.merges)
      if (!range_anchor_on(m.anchor, id)) return elsewhere;
    for (const auto& t : s.tables)
      if (!range_anchor_on(t.anchor, id)) return elsewhere;
    for (const auto& h : s.hyperlinks)
      if (!range_anchor_on(h.anchor, id)) return elsewhere;
    for (const auto& o : s.objects) {
      if (o.anchor && !range_anchor_on(*o.anchor, id) && !cell_anchor_position(*o.anchor, id))
        return fmt::format("object {} is not anchored on its sheet", o.id);
    }
    std::optional<model::CellRef> last;
    for (const auto& cell : s.cells) {
      auto pos = cell_anchor_position(cell.anchor, id);
      if (!pos) return fmt::format("cell {} has no cell anchor on its sheet", cell.id);
      // The order is strict, so a repeated cell is refused as well: after C5 the next may be D5 or
      // A6, but not C5 or B5.
      if (last && !(pos->row > last->row || (pos->row == last->row && pos->col > last->col)))
        return fmt::format("cells of sheet {} are not in row-major order", id.index);
      last = pos;
      if (!selected || !selected->contains(pos->row, pos->col)) return fmt::format("cell {} lies outside the selected range", cell.id);
      if (cell.merge && !parse_canonical_range(cell.merge->range)) return fmt::format("cell {} has an invalid merge range", cell.id);
    }
  }
  for (const auto& n : c.defined_names)
    if (n.anchor.kind != Anchor::Kind::DefinedName) return fmt::format("defined name {} has no defined-name anchor", n.id);
  return std::nullopt;
}

// ============================================================ sections

struct Visible {
  std::vector<std::uint32_t> list;
  bool more = false;
};

using Span = std::pair<std::uint32_t, std::uint32_t>;

// Walks from first to last and jumps over the hidden spans, which must be sorted. For 2 to 8 with
// spans (3,4) and (7,9) and limit 3, the list is 2, 5, 6 and more stays false; with limit 2 it is
// 2, 5 and more becomes true at 6.
Visible collect_visible_indexes(std::uint32_t first, std::uint32_t last, const std::vector<Span>* spans,
                                std::uint64_t limit) {
  Visible v;
  if (first > last) return v;
  std::size_t si = 0;
  // Kept in 64 bits, so stepping past the largest 32-bit index ends the loop instead of wrapping
  // to zero.
  std::uint64_t i = first;
  while (i <= last) {
    if (spans) {
      while (si < spans->size() && (*spans)[si].second < i) ++si;
      if (si < spans->size() && (*spans)[si].first <= i) {
        i = std::uint64_t((*spans)[si].second) + 1;
        continue;
      }
    }
    // Tested after the hidden spans, so hidden indexes left over at the end do not set more.
    if (v.list.size() >= limit) {
      v.more = true;
      break;
    }
    v.list.push_back(std::uint32_t(i));
    ++i;
  }
  return v;
}

// The positions index the lists of visible rows and columns, not the sheet, while range keeps the
// whole merge. Comparing the two shows whether part of the merge was cut off.
struct ClippedMerge {
  std::size_t row_from, row_to, col_from, col_to;  // positions, ends exclusive
  CellRange range;
};

std::string_view kind_suffix(SheetKind k) {
  switch (k) {
    case SheetKind::Worksheet: return "";
    case SheetKind::Chartsheet: return " (chartsheet)";
    case SheetKind::Dialogsheet: return " (dialogsheet)";
    case SheetKind::Macrosheet: return " (macrosheet)";
    case SheetKind::Other: return " (unsupported sheet)";
  }
  return "";
}

std::string_view visibility_suffix(SheetVisibility v) {
  switch (v) {
    case SheetVisibility::Visible: return "";
    case SheetVisibility::Hidden: return " (hidden)";
    case SheetVisibility::VeryHidden: return " (very hidden)";
    case SheetVisibility::Unknown: return " (visibility unknown)";
  }
  return "";
}

// Indexed by the numeric value of the kind, so the words must stay in the order of the ObjectKind
// enumerators, with one word for each.
std::string_view object_word(ObjectKind k) {
  static constexpr std::string_view words[] = {"Chart",   "Picture",       "Shape", "Group",         "Connector",
                                               "Diagram", "Graphic frame", "Ink",   "Drawing object"};
  return words[std::size_t(k)];
}

void percent_byte(std::string& out, unsigned char b) { out += fmt::format("%{:02X}", b); }

// Encodes characters that could end or break a Markdown link destination. A character of several
// bytes is encoded byte by byte, so U+2028 becomes %E2%80%A8. The percent sign passes through,
// which leaves escapes already present in the target as they are.
std::string link_destination(std::string_view target) {
  std::string out;
  std::size_t pos = 0;
  while (pos < target.size()) {
    std::size_t start = pos;
    char32_t c = base::utf8_next(target, pos);
    std::string_view bytes = target.substr(start, pos - start);
    if (is_line_break_or_control(c)) {
      for (unsigned char b : bytes) percent_byte(out, b);
      continue;
    }
    switch (c) {
      case ' ': case '"': case '\'': case '(': case ')': case '<': case '>': case '[': case ']': case '\\': case '`':
        percent_byte(out, static_cast<unsigned char>(c));
        break;
      case '&': out += "&amp;"; break;
      default: out.append(bytes);
    }
  }
  return out;
}

// A target that link_target_is_safe refuses is written as plain text. When the display text equals
// the target it is shown once; otherwise both appear, so the reader still sees where the link
// leads.
std::string link_text(const ExportHyperlink& h) {
  std::vector<std::string> parts;
  if (h.external_target) {
    std::string escaped_target = escape_markdown_text(*h.external_target);
    std::string shown = h.display ? escape_markdown_text(*h.display) : escaped_target;
    if (link_target_is_safe(*h.external_target)) parts.push_back(fmt::format("[{}]({})", shown, link_destination(*h.external_target)));
    else if (shown == escaped_target) parts.push_back(fmt::format("{} (not linked)", shown));
    else parts.push_back(fmt::format("{}: {} (not linked)", shown, escaped_target));
  }
  if (h.location) parts.push_back(fmt::format("in-workbook location {}", escape_markdown_text(*h.location)));
  return fmt::format("{}", fmt::join(parts, "; "));
}

// Pipe tables cannot span cells, so a grid with merges is written as HTML. owner holds, for each
// grid position in row-major order, the index of its merge or -1: with 4 columns, row position 2
// and column position 1 is entry 9. A row is written whole or not at all.
void render_merged_table(MarkdownWriter& w, const ExportSheet& sheet, const Anchor& grid_anchor,
                         const std::vector<std::uint32_t>& rows, const std::vector<std::uint32_t>& cols,
                         const std::map<std::pair<std::uint32_t, std::uint32_t>, const ExportCell*>& cells,
                         const std::vector<ClippedMerge>& merges, const std::vector<int>& owner) {
  std::string head = "<table>\n<thead><tr><th></th>";
  for (auto c : cols) head += fmt::format("<th>{}</th>", model::column_letters(c));
  head += "</tr></thead>\n<tbody>\n";
  if (!w.append_block(grid_anchor, head)) return;
  bool covered_values = false, clipped = false;
  auto text_at = [&](std::uint32_t r, std::uint32_t c) -> const std::string* {
    auto it = cells.find({r, c});
    return it == cells.end() ? nullptr : &it->second->display_text;
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::uint32_t r = rows[i];
    std::string line = fmt::format("<tr><th>{}</th>", r + 1);
    for (std::size_t j = 0; j < cols.size(); ++j) {
      std::uint32_t c = cols[j];
      int m = owner[i * cols.size() + j];
      const std::string* t = text_at(r, c);
      if (m < 0) {
        line += fmt::format("<td>{}</td>", t ? escape_html_text(*t) : std::string());
        continue;
      }
      const ClippedMerge& cm = merges[std::size_t(m)];
      // Only the first rendered position of a merge writes a td; its rowspan and colspan cover the
      // others. Text stored at a covered position does not reach the table, which is what
      // covered_values reports.
      if (i != cm.row_from || j != cm.col_from) {
        if (t && !t->empty()) covered_values = true;
        continue;
      }
      // False when the first row or column of the merge is not rendered. For B2:C3 with column B
      // left out, the cell at C2 reads [merged from B2] with rowspan 2 and colspan 1, and clipped
      // is set because the merge is really 2 columns wide.
      bool top_left = r == cm.range.start.row && c == cm.range.start.col;
      std::string content;
      if (top_left) {
        if (t) content = escape_html_text(*t);
      } else {
        content = fmt::format("[merged from {}]", model::format_cell_address(model::cell_ref(cm.range.start.row, cm.range.start.col)));
        if (t && !t->empty()) covered_values = true;
      }
      std::size_t rowspan = cm.row_to - i, colspan = cm.col_to - j;
      if (!top_left || rowspan != cm.range.row_count() || colspan != cm.range.col_count()) clipped = true;
      line += fmt::format("<td rowspan=\"{}\" colspan=\"{}\" data-merge=\"{}\">{}</td>", rowspan, colspan,
                          escape_html_text(canonical_a1(cm.range)), content);
    }
    line += "</tr>\n";
    if (!w.append_unmarked(line)) break;
  }
  // Added directly to the text, so the table is closed even when the limit cut off its rows; the
  // writer's reserve covers these bytes.
  w.text += "</tbody>\n</table>\n\n";
  if (covered_values)
    w.push_lossy(sheet.anchor, "Values stored in cells a merge covers are not shown in Markdown; the structured export keeps them.");
  if (clipped)
    w.push_lossy(sheet.anchor,
                 "Some merged ranges extend past the rendered grid; each shows only its rendered part, and data-merge "
                 "names the full range.");
}

using SectionError = std::optional<std::string>;

// The grid part of a section; returns an error only for overlapping merges.
SectionError render_grid(MarkdownWriter& w, const Included& inc, const ExportSheet& s, const MarkdownLimits& limits,
                         std::uint64_t& cell_budget) {
  const SheetIdentity& id = *s.anchor.sheet;
  std::optional<CellRange> selected = s.selected_range ? parse_canonical_range(*s.selected_range) : std::nullopt;
  if (!selected) {
    if (s.kind == SheetKind::Worksheet) w.append_unmarked("_No cells._\n\n");
    return std::nullopt;
  }
  if (s.kind != SheetKind::Worksheet) return std::nullopt;
  std::vector<Span> row_spans, col_spans;
  for (const auto& h : s.hidden_rows)
    if (auto sp = parse_span(h, parse_row_number)) row_spans.push_back(*sp);
  for (const auto& h : s.hidden_columns)
    if (auto sp = parse_span(h, parse_column_letters)) col_spans.push_back(*sp);
  std::sort(row_spans.begin(), row_spans.end());
  std::sort(col_spans.begin(), col_spans.end());
  // In a truncated sheet the last exported cell shows how far the data reaches. Without one there
  // is nothing to draw, and a note takes the place of the grid.
  std::optional<model::CellRef> last_exported;
  if (s.truncated) {
    if (!s.cells.empty() && s.cells.back().anchor.kind == Anchor::Kind::Cell) {
      if (auto ref = model::parse_cell_address(s.cells.back().anchor.a1)) last_exported = *ref;
    }
    if (!last_exported) {
      w.append_unmarked("_Export stopped before this sheet's cells._\n\n");
      return std::nullopt;
    }
  }
  Visible cols = collect_visible_indexes(selected->start.col, selected->end.col, inc.hidden_columns ? nullptr : &col_spans,
                                         limits.max_columns);
  if (cols.list.empty()) {
    w.append_unmarked("_Every column of the selected range is hidden and excluded._\n\n");
    return std::nullopt;
  }
  // The budget is spent in whole rows: 1000 cells over 30 columns allow 33 rows, which use 990,
  // and the 10 left over give the next sheet of that width no grid. The test for an empty column
  // list above keeps the divisor from being zero.
  std::uint64_t row_limit = std::min<std::uint64_t>(cell_budget / cols.list.size(), limits.max_rows);
  if (row_limit == 0) {
    w.truncated = true;
    w.push_lossy(s.anchor, "The Markdown cell limit was reached before this sheet; its grid is omitted.");
    w.append_unmarked("_Grid omitted: the Markdown cell limit was reached._\n\n");
    return std::nullopt;
  }
  Visible rows = collect_visible_indexes(selected->start.row, selected->end.row, inc.hidden_rows ? nullptr : &row_spans,
                                         row_limit);
  if (last_exported) {
    std::size_t before = rows.list.size();
    // The row of the last exported cell is complete only if that cell reaches the last visible
    // column. If the export ended at D10 and the grid goes to F, row 10 is dropped, since E10 and
    // F10 would look empty when the export may simply not have reached them.
    bool keep_last = last_exported->col >= cols.list.back();
    std::erase_if(rows.list, [&](std::uint32_t r) {
      return r > last_exported->row || (r == last_exported->row && !keep_last);
    });
    if (rows.list.size() != before) rows.more = true;
  }
  if (rows.list.empty()) {
    w.append_unmarked("_No rows of this sheet are covered._\n\n");
    return std::nullopt;
  }
  cell_budget -= std::uint64_t(rows.list.size()) * cols.list.size();
  if (rows.more || cols.more) {
    w.truncated = true;
    w.push_lossy(s.anchor, "Markdown shows only part of this sheet's selected range; the rest stays in the structured export.");
  }
  std::map<std::pair<std::uint32_t, std::uint32_t>, const ExportCell*> cells;
  std::uint32_t last_row = rows.list.back();
  for (const auto& cell : s.cells) {
    if (cell.anchor.kind != Anchor::Kind::Cell) continue;
    auto ref = model::parse_cell_address(cell.anchor.a1);
    if (!ref) continue;
    // Cells are in row-major order, which check_content has established, so no later cell can
    // belong to the grid.
    if (ref->row > last_row) break;
    if (std::binary_search(rows.list.begin(), rows.list.end(), ref->row) &&
        std::binary_search(cols.list.begin(), cols.list.end(), ref->col))
      cells[{ref->row, ref->col}] = &cell;
  }
  CellRange grid{model::cell_ref(rows.list.front(), cols.list.front()), model::cell_ref(rows.list.back(), cols.list.back())};
  Anchor grid_anchor = Anchor::range(s.anchor.sheet, canonical_a1(grid));
  std::vector<ClippedMerge> merges;
  for (const auto& m : s.merges) {
    auto r = parse_canonical_range(m.anchor.a1);
    if (!r) continue;
    // Turns sheet indexes into list positions. With visible rows 1, 2 and 5 and a merge over rows
    // 2 to 5, the bounds give positions 1 to 3, end exclusive. A merge whose rows or columns are
    // all left out gives an empty interval and is skipped.
    auto rf = std::lower_bound(rows.list.begin(), rows.list.end(), r->start.row);
    auto rt = std::upper_bound(rows.list.begin(), rows.list.end(), r->end.row);
    auto cf = std::lower_bound(cols.list.begin(), cols.list.end(), r->start.col);
    auto ct = std::upper_bound(cols.list.begin(), cols.list.end(), r->end.col);
    if (rf >= rt || cf >= ct) continue;
    merges.push_back(ClippedMerge{std::size_t(rf - rows.list.begin()), std::size_t(rt - rows.list.begin()),
                                  std::size_t(cf - cols.list.begin()), std::size_t(ct - cols.list.begin()), *r});
  }
  if (!merges.empty()) {
    std::vector<int> owner(rows.list.size() * cols.list.size(), -1);
    for (std::size_t k = 0; k < merges.size(); ++k) {
      const auto& m = merges[k];
      for (std::size_t i = m.row_from; i < m.row_to; ++i)
        for (std::size_t j = m.col_from; j < m.col_to; ++j) {
          int& o = owner[i * cols.list.size() + j];
          // Two merges on one rendered position leave no single owner for it, so the whole export
          // fails with this message.
          if (o >= 0) return fmt::format("merges on sheet {} overlap", id.index);
          o = int(k);
        }
    }
    render_merged_table(w, s, grid_anchor, rows.list, cols.list, cells, merges, owner);
    return std::nullopt;
  }
  std::string head = "|  |";
  for (auto c : cols.list) head += fmt::format(" {} |", model::column_letters(c));
  head += "\n| ---: |";
  for (std::size_t j = 0; j < cols.list.size(); ++j) head += " --- |";
  head += '\n';
  if (!w.append_block(grid_anchor, head)) return std::nullopt;
  for (auto r : rows.list) {
    std::string line = fmt::format("| {} |", r + 1);
    for (auto c : cols.list) {
      auto it = cells.find({r, c});
      line += ' ';
      if (it != cells.end()) line += escape_markdown_text(it->second->display_text);
      line += " |";
    }
    line += '\n';
    if (!w.append_unmarked(line)) break;
  }
  w.text += '\n';
  return std::nullopt;
}

// Writes the parts of one sheet in a fixed order. When the writer stops, it returns early with
// nullopt, and render_markdown learns of it from w.stopped. A returned string is a real error and
// fails the whole export.
SectionError render_sheet_section(MarkdownWriter& w, const Included& inc, const ExportSheet& s,
                                  const MarkdownLimits& limits, std::uint64_t& cell_budget) {
  const SheetIdentity& id = *s.anchor.sheet;
  if (!w.append_block(s.anchor, fmt::format("## {}{}{}\n\n", escape_markdown_text(id.name), kind_suffix(s.kind),
                                            visibility_suffix(s.visibility))))
    return std::nullopt;
  if (auto e = render_grid(w, inc, s, limits, cell_budget)) return e;
  for (const auto& t : s.tables) {
    std::vector<std::string> columns;
    for (const auto& c : t.columns) columns.push_back(escape_markdown_text(c));
    std::string item = fmt::format("- {} Table {} at {}{}: {} header rows, {} totals rows; columns {}\n", w.next_marker(),
                                   escape_markdown_text(t.name), t.anchor.a1, t.clipped ? ", clipped" : "",
                                   t.header_rows, t.totals_rows, fmt::join(columns, ", "));
    if (!w.append_text(t.anchor, item)) return std::nullopt;
  }
  for (const auto& h : s.hyperlinks) {
    if (!w.append_text(h.anchor, fmt::format("- {} Link at {}: {}\n", w.next_marker(), h.anchor.a1, link_text(h))))
      return std::nullopt;
  }
  for (const auto& o : s.objects) {
    std::string item = fmt::format("- {} {}", w.next_marker(), object_word(o.kind));
    if (o.name) item += " " + escape_markdown_text(*o.name);
    if (o.anchor) item += " at " + o.anchor->a1;
    else item += " (position unknown)";
    if (o.hidden) item += " (hidden)";
    if (o.alt_text) item += "; alt text: " + escape_markdown_text(*o.alt_text);
    item += '\n';
    // Each item gets an anchor: the object's own position if known, else the element of the source
    // part it was read from, else the sheet.
    Anchor anchor = s.anchor;
    if (o.anchor) {
      anchor = *o.anchor;
    } else if (o.source) {
      anchor = Anchor{};
      anchor.kind = Anchor::Kind::SourcePart;
      anchor.part = o.source->part;
      anchor.part_sha256 = o.source->part_sha256;
      anchor.path = o.source->path;
    }
    if (!w.append_text(anchor, item)) return std::nullopt;
  }
  if (!s.tables.empty() || !s.hyperlinks.empty() || !s.objects.empty()) w.append_unmarked("\n");
  return std::nullopt;
}

bool has_control(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size())
    if (is_line_break_or_control(base::utf8_next(s, pos))) return true;
  return false;
}

}  // namespace

// ============================================================ public pieces

std::optional<CellRange> parse_canonical_range(std::string_view text) {
  auto r = model::parse_range(text);
  if (!r) return std::nullopt;
  // Only the spelling that canonical_a1 produces is accepted, so "B2:A1" and "$A$1:B2" are refused
  // although they describe a range.
  if (canonical_a1(*r) != text) return std::nullopt;
  return r->normalized();
}

namespace {

// Copies the text character by character; `replace(c, out)` writes the
// replacement of a character it handles and says so. Line breaks and
// control characters become one space each.
template <class F>
std::string escape_each(std::string_view text, F&& replace) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = base::utf8_next(text, pos);
    if (is_line_break_or_control(c)) out += ' ';
    else if (!replace(c, out)) out.append(text.substr(start, pos - start));
  }
  return out;
}

}  // namespace

// Puts a backslash before punctuation that has a meaning in Markdown and uses entities for the
// ampersand and angle brackets. Escaping the pipe keeps a value such as a|b inside its table cell,
// and the spaces escape_each writes for line breaks keep a row on one line.
std::string escape_markdown_text(std::string_view text) {
  return escape_each(text, [](char32_t c, std::string& out) {
    switch (c) {
      case '!': case '#': case '$': case '(': case ')': case '*': case '[': case '\\': case ']': case '_': case '`':
      case '{': case '|': case '}': case '~':
        out += '\\';
        out += char(c);
        return true;
      case '&': out += "&amp;"; return true;
      case '<': out += "&lt;"; return true;
      case '>': out += "&gt;"; return true;
      default: return false;
    }
  });
}

// Quotes are covered too, because render_merged_table also puts the result into an attribute
// value.
std::string escape_html_text(std::string_view text) {
  return escape_each(text, [](char32_t c, std::string& out) {
    switch (c) {
      case '"': out += "&quot;"; return true;
      case '&': out += "&amp;"; return true;
      case '\'': out += "&#39;"; return true;
      case '<': out += "&lt;"; return true;
      case '>': out += "&gt;"; return true;
      default: return false;
    }
  });
}

namespace {

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Character references decoded: numeric ones and a few named ones.
std::string decode_character_references(std::string_view s) {
  static constexpr std::pair<std::string_view, char32_t> named[] = {
      {"lt", '<'},     {"gt", '>'},       {"amp", '&'},     {"Tab", '\t'},     {"sol", '/'},
      {"quot", '"'},   {"apos", '\''},    {"plus", '+'},    {"nbsp", 0xA0},    {"colon", ':'},
      {"period", '.'}, {"percnt", '%'},   {"hyphen", '-'},  {"dash", '-'},     {"NewLine", '\n'}};
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    std::size_t j = i + 1;
    std::optional<char32_t> cp;
    if (j < s.size() && s[j] == '#') {
      ++j;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      std::size_t digits_start = j;
      std::uint64_t v = 0;
      bool overflow = false;
      while (j < s.size() && (hex ? base::is_hex_digit(s[j]) : (s[j] >= '0' && s[j] <= '9'))) {
        v = v * (hex ? 16 : 10) + std::uint64_t(hex ? base::hex_digit_value(s[j]) : s[j] - '0');
        // Resetting v keeps the next multiplication within 64 bits however many digits follow; the
        // flag remembers that the number was too large.
        if (v > 0xFFFFFFFFull) overflow = true, v = 0x110000;
        ++j;
      }
      if (j > digits_start) {
        // Surrogates and values past U+10FFFF are not characters and become U+FFFD, the
        // replacement character.
        if (overflow || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) cp = 0xFFFD;
        else cp = char32_t(v);
      }
    } else {
      while (j < s.size() && is_alnum(s[j])) ++j;
      std::string_view name = s.substr(i + 1, j - i - 1);
      for (const auto& [n, c] : named)
        if (n == name) cp = c;
    }
    // Not a known reference: the ampersand is copied as it is and scanning goes on with the next
    // character, so "&x&#58;" gives "&x:".
    if (!cp) {
      out += s[i++];
      continue;
    }
    base::utf8_append(out, *cp);
    // The closing semicolon is optional, so "&#58" and "&#58;" both give a colon.
    if (j < s.size() && s[j] == ';') ++j;
    i = j;
  }
  return out;
}

}  // namespace

// Accepts a target only if its scheme is http, https or mailto. Character references are decoded
// first, then spaces and controls are dropped, and last the percent escapes in the scheme are
// decoded, so "%68ttp:" and "ht&Tab;tp:" both read as http. A target without a colon, such as a
// relative path, is refused.
bool link_target_is_safe(std::string_view target) {
  std::string decoded = decode_character_references(target);
  std::string stripped;
  std::size_t pos = 0;
  while (pos < decoded.size()) {
    std::size_t start = pos;
    char32_t c = base::utf8_next(decoded, pos);
    if (c <= 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    stripped.append(decoded, start, pos - start);
  }
  auto colon = stripped.find(':');
  if (colon == std::string::npos) return false;
  std::string_view scheme_text = std::string_view(stripped).substr(0, colon);
  std::string scheme;
  for (std::size_t i = 0; i < scheme_text.size(); ++i) {
    if (scheme_text[i] == '%' && i + 2 < scheme_text.size() && base::is_hex_digit(scheme_text[i + 1]) && base::is_hex_digit(scheme_text[i + 2])) {
      scheme += char(base::hex_digit_value(scheme_text[i + 1]) * 16 + base::hex_digit_value(scheme_text[i + 2]));
      i += 2;
    } else {
      scheme += scheme_text[i];
    }
  }
  if (!base::utf8_valid(scheme)) return false;
  scheme = base::ascii_lower(scheme);
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// ============================================================ driver

std::expected<MarkdownExport, session::WorkbookError> render_markdown(const StructuredContent& content,
                                                                      const MarkdownOptions& options) {
  // Options and content are checked before anything is written, so a bad request gives an error
  // and no partial text. Reaching a limit is no error: the export is returned with truncated set.
  auto limits = validate(options);
  if (!limits) return std::unexpected(session::WorkbookError::invalid_request(limits.error().message));
  if (auto bad = check_content(content)) return std::unexpected(session::WorkbookError::invalid_request(*bad));
  MarkdownWriter w(content, limits->max_bytes);
  std::uint64_t cell_budget = limits->max_cells;
  if (!content.sheets.empty()) {
    bool typed = false, controls = false;
    // One pass over the cells of all sheets decides both notes, so each is added at most once
    // rather than for every cell or sheet, and they come before the notes of the single grids.
    for (const auto& s : content.sheets)
      for (const auto& c : s.cells) {
        if (c.formula || c.value.kind != ExportValue::Kind::Text) typed = true;
        if (!controls && has_control(c.display_text)) controls = true;
      }
    if (typed)
      w.push_lossy(std::nullopt,
                   "Markdown shows each cell's display text; formulas, typed values and number formats stay in the "
                   "structured export.");
    if (controls) w.push_lossy(std::nullopt, "Line breaks and control characters inside cell text are shown as spaces.");
  }
  for (const auto& s : content.sheets) {
    if (w.stopped) break;
    if (auto e = render_sheet_section(w, content.included, s, *limits, cell_budget))
      return std::unexpected(session::WorkbookError::invalid_request(*e));
  }
  if (!content.defined_names.empty() && !w.stopped && w.append_unmarked("## Defined names\n\n")) {
    for (const auto& n : content.defined_names) {
      std::string scope = n.local_sheet ? fmt::format(" ({})", escape_markdown_text(n.local_sheet->name)) : "";
      std::string item = fmt::format("- {} {}{}{}: {}\n", w.next_marker(), escape_markdown_text(n.name), scope,
                                     n.hidden ? " (hidden)" : "", escape_markdown_text(n.formula));
      if (!w.append_text(n.anchor, item)) break;
    }
  }
  // The writer refuses any further piece by now, so the notice goes straight into the text, using
  // the bytes the constructor held back.
  if (w.stopped) {
    w.truncated = true;
    w.text += "\n_Markdown stopped at its maxBytes limit._\n";
    w.diagnostics.push_back(Diagnostic{DiagnosticCode::Truncated, Severity::Warning, std::nullopt,
                                       "Markdown stopped at its maxBytes limit; later content is not rendered."});
  }
  return MarkdownExport{std::move(w.text), std::move(w.anchors), std::move(w.diagnostics), w.truncated};
}

// Writes the JSON by hand with the keys in a fixed order. The size is tested on the finished text,
// because escaping and the anchors make it longer than the Markdown itself, so a result that is
// too large is built in full before it is refused.
std::expected<std::string, session::WorkbookError> write_markdown_result(const MarkdownExport& r) {
  std::string out;
  out.reserve(r.markdown.size() + 64 + r.anchors.size() * 128);
  out += "{\"markdown\":";
  json::write_string(out, r.markdown);
  out += ",\"anchors\":[";
  for (std::size_t i = 0; i < r.anchors.size(); ++i) {
    if (i) out += ',';
    out += "{\"marker\":";
    json::write_string(out, r.anchors[i].marker);
    out += ",\"anchor\":";
    write_json(r.anchors[i].anchor, out);
    out += '}';
  }
  out += "],\"diagnostics\":[";
  for (std::size_t i = 0; i < r.diagnostics.size(); ++i) {
    if (i) out += ',';
    write_json(r.diagnostics[i], out);
  }
  out += "],\"truncated\":";
  out += r.truncated ? "true" : "false";
  out += '}';
  if (out.size() > kMaxResultBytes) return std::unexpected(session::WorkbookError::invalid_operation(result_too_large_text()));
  return out;
}

// Carries the same four keys as write_markdown_result, but as a value tree and without the size
// test.
json::Value to_value(const MarkdownExport& r) {
  json::Array anchors;
  anchors.reserve(r.anchors.size());
  for (const auto& a : r.anchors) {
    json::Object o;
    o.insert("anchor", to_value(a.anchor));
    o.insert("marker", json::Value::string(a.marker));
    anchors.push_back(json::Value::object(std::move(o)));
  }
  json::Array diagnostics;
  for (const auto& d : r.diagnostics) diagnostics.push_back(to_value(d));
  json::Object o;
  o.insert("anchors", json::Value::array(std::move(anchors)));
  o.insert("diagnostics", json::Value::array(std::move(diagnostics)));
  o.insert("markdown", json::Value::string(r.markdown));
  o.insert("truncated", json::Value::boolean(r.truncated));
  return json::Value::object(std::move(o));
}

}  // namespace vantreo::exports
