/*
 * Brings the sheetData and cols markup of an existing worksheet part in line with the model while
 * copying the bytes of what did not change. A scan records byte offsets of rows, cells and formula
 * tags; the model is compared with the baseline, and authored and modelled cells are merged in row
 * and column order. When the written rows are known beforehand, only those are scanned and the
 * stretches between them are copied. Layouts outside the scan's rules ask the caller for
 * regeneration, whereas malformed XML is an error. Column records are cut into runs by what
 * happens to their widths.
 */
#include "write/sheet_patch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/numtext.hpp"
#include "opc/part_template.hpp"
#include "opc/xml_input.hpp"
#include "opc/xml_tokenizer.hpp"
#include "write/sheet_children.hpp"
#include "write/xml_writer.hpp"

namespace vantreo::write {

namespace m = vantreo::model;
using opc::SpreadsheetError;
using opc::XmlEvent;
using opc::XmlEventKind;

namespace {

// Stands for "no such row or column". Being the largest value, it loses each std::min in the
// merges below, so an exhausted sequence needs no special case.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  // Non-ASCII white space (NBSP and the like) is rare here; strip U+00A0 and U+3000 too.
  for (;;) {
    if (s.starts_with("\xC2\xA0")) s.remove_prefix(2);
    else if (s.starts_with("\xE3\x80\x80")) s.remove_prefix(3);
    else break;
  }
  for (;;) {
    if (s.ends_with("\xC2\xA0")) s.remove_suffix(2);
    else if (s.ends_with("\xE3\x80\x80")) s.remove_suffix(3);
    else break;
  }
  return s;
}

// Value of the attribute named exactly `name`, references resolved.
opc::SpreadsheetResult<std::optional<std::string>> attribute(std::string_view body, std::string_view name) {
  opc::XmlAttributeReader r(body, false);
  opc::XmlRawAttribute a;
  while (r.next(a)) {
    if (a.name != name) continue;
    // A value without '&' holds no reference, so it can be copied as it stands.
    if (a.raw_value.find('&') == std::string_view::npos) return std::optional<std::string>(std::string(a.raw_value));
    std::string out, err;
    if (!opc::xml_unescape(a.raw_value, out, true, &err)) return opc::fail(SpreadsheetError::xml(err));
    return std::optional<std::string>(std::move(out));
  }
  // next() returns false both at the end and on an error, so the two are told apart only after the
  // loop. Once the name is found, later attributes are not read.
  if (r.failed()) return opc::fail(SpreadsheetError::xml(r.error()));
  return std::optional<std::string>();
}

// What a cell's f tag says about sharing and ranges. The tag offsets and `empty` are filled in by
// scan_rows, not by the attribute reader; `unsupported` marks a formula that cannot be carried to
// another address as authored.
struct FormulaAttrs {
  bool shared = false;
  std::uint32_t group = 0;
  std::optional<m::CellRange> range;
  std::size_t tag_begin = 0, tag_end = 0;
  bool empty = false;
  bool unsupported = false;
};

// Offsets are 32-bit to halve the per-cell record of a big sheet; scan
// regenerates parts too big for them.
struct ACell {
  // The offsets cut the part into adjoining pieces: text before the cell from lead to start, its
  // start tag up to tag_end, the rest up to end. Each lead is the previous cell's end or the end
  // of the row tag, so copying lead to end loses nothing between cells.
  std::uint32_t lead = 0, start = 0, tag_end = 0, end = 0;
  std::uint32_t row = 0, col = 0;
  // Index into Authored::formulas, or -1 for a cell without an f element.
  std::int32_t formula = -1;
  // abs_row and abs_col record a `$` in the authored address, and sst a cell of type "s", whose
  // value is an index into the shared strings.
  bool abs_row = false, abs_col = false, empty = false, sst = false;
};

// Offsets as in ACell. The row's cells are the half-open range first_cell to cell_end in
// Authored::cells, with equal bounds for a row without cells; row numbers are zero-based.
struct ARow {
  std::uint32_t lead = 0, start = 0, tag_end = 0, end = 0;
  std::uint32_t row = 0;
  std::uint32_t first_cell = 0, cell_end = 0;
  bool empty = false;
};

opc::SpreadsheetResult<FormulaAttrs> read_formula_attributes(std::string_view body) {
  FormulaAttrs f;
  std::optional<std::string> t, si, ref;
  opc::XmlAttributeReader r(body, false);
  opc::XmlRawAttribute a;
  while (r.next(a)) {
    std::string v;
    if (a.raw_value.find('&') == std::string_view::npos) {
      v.assign(a.raw_value);
    } else {
      std::string err;
      if (!opc::xml_unescape(a.raw_value, v, true, &err)) return opc::fail(SpreadsheetError::xml(err));
    }
    // The value is moved out, so each name is matched in one chain and v is not used again
    // afterwards.
    if (a.name == "t") t = std::move(v);
    else if (a.name == "si") si = std::move(v);
    else if (a.name == "ref") ref = std::move(v);
    else if (a.name == "r1" || a.name == "r2") f.unsupported = true;
  }
  if (r.failed()) return opc::fail(SpreadsheetError::xml(r.error()));
  if (t && *t == "shared") {
    // A shared formula is tied to its group by si alone, so a missing or non-numeric si leaves no
    // group to join.
    auto g = si ? base::parse_unsigned<std::uint32_t>(trim_ws(*si)) : std::nullopt;
    if (g) {
      f.shared = true;
      f.group = *g;
    } else {
      f.unsupported = true;
    }
  }
  if (ref) {
    auto rg = m::parse_range(*ref);
    if (rg) f.range = *rg;
    else f.unsupported = true;
  }
  return f;
}

struct Authored {
  // Views into the part, or into expanded_* for an empty element; the
  // accessors re-point after a move, which would leave short strings'
  // views dangling.
  std::string_view start_view, end_view;
  // True for a sheetData written as an empty tag, whose start and end texts had to be made up and
  // are owned here.
  bool expanded = false;
  std::string_view start_text() const { return expanded ? std::string_view(expanded_start) : start_view; }
  std::string_view end_text() const { return expanded ? std::string_view(expanded_end) : end_view; }
  std::size_t body_begin = 0;  // where the first row's lead starts
  std::size_t end_begin = 0;   // where the end text starts
  std::string expanded_start, expanded_end;
  std::vector<ARow> rows;
  std::vector<ACell> cells;
  std::vector<FormulaAttrs> formulas;
};

// Row elements of sheetData's body from `from`: up to the sheetData end tag
// when `whole`, else one row element and the text after it up to `to` (a row
// of a splice). False asks for regeneration, or in a splice for the full road.
opc::SpreadsheetResult<bool> scan_rows(std::string_view bytes, std::size_t from, std::size_t to, bool whole,
                                       Authored& a) {
  // Scanning starts inside sheetData, hence depth 1 at the outset: 1 is between rows, 2 inside a
  // row and 3 inside a cell.
  opc::XmlTokenizer tok(bytes.substr(from, to - from), opc::XmlTokenizerOptions{false, opc::kMaxXmlDepth});
  XmlEvent ev;
  std::size_t depth = 1;
  const std::size_t rows_before = a.rows.size();
  bool open_row = false, open_cell = false;
  ARow row;
  ACell cell;
  std::string r_buf, t_buf;
  for (;;) {
    if (!tok.next(ev)) return opc::fail(opc::xml_syntax_error(tok.error()));
    // The tokenizer counts from its own substring; adding `from` makes the offsets relative to the
    // whole part, so an event at 12 in a slice from 500 becomes 512.
    ev.begin += from;
    ev.end += from;
    if (ev.kind == XmlEventKind::Eof) {
      if (whole) return opc::fail(SpreadsheetError::malformed("sheetData is not closed"));
      // A splice slot is good only if it held exactly one row and that row was closed.
      return depth == 1 && a.rows.size() == rows_before + 1;
    }
    const bool start = ev.kind == XmlEventKind::StartTag, empty = ev.kind == XmlEventKind::EmptyTag;
    if (start || empty) {
      std::string_view local = opc::local_name(ev.name);
      if (depth == 1 && local == "row") {
        if (!whole && a.rows.size() != rows_before) return false;
        auto rv = attribute(ev.body, "r");
        if (!rv) return opc::fail(std::move(rv.error()));
        std::optional<std::uint32_t> n = *rv ? base::parse_unsigned<std::uint32_t>(trim_ws(**rv)) : std::nullopt;
        // Rows must carry a number in range and rise strictly, because the later merge walks them
        // forward without sorting. A missing, repeated or falling number is not an XML error but
        // does hand the sheet over to regeneration.
        if (!n || *n < 1 || *n > m::kMaxRows) return false;
        if (!a.rows.empty() && *n - 1 <= a.rows.back().row) return false;
        row = ARow{};
        // Whatever stands between two rows belongs to the later one, so dropping a row drops the
        // text before it too.
        row.lead = a.rows.size() == rows_before ? from : a.rows.back().end;
        row.start = ev.begin;
        row.tag_end = ev.end;
        row.row = *n - 1;
        // The cell range starts empty at the current end of the list; cell_end is set once the row
        // closes.
        row.first_cell = row.cell_end = static_cast<std::uint32_t>(a.cells.size());
        if (empty) {
          row.empty = true;
          row.end = ev.end;
          a.rows.push_back(row);
        } else {
          open_row = true;
          depth = 2;
        }
        continue;
      }
      if (!whole && depth == 1) return false;
      if (depth == 2 && open_row && local == "c") {
        // Views into the part unless a value holds a reference.
        std::optional<std::string_view> r, t;
        opc::XmlAttributeReader ar(ev.body, false);
        opc::XmlRawAttribute at;
        while (ar.next(at)) {
          const bool is_r = at.name == "r";
          if (!is_r && at.name != "t") continue;
          std::string_view v = at.raw_value;
          if (v.find('&') != std::string_view::npos) {
            std::string& buf = is_r ? r_buf : t_buf;
            buf.clear();
            std::string err;
            if (!opc::xml_unescape(at.raw_value, buf, true, &err)) return opc::fail(SpreadsheetError::xml(err));
            v = buf;
          }
          (is_r ? r : t) = v;
        }
        if (ar.failed()) return opc::fail(SpreadsheetError::xml(ar.error()));
        // Cells without an address, or addressed to another row, cannot be placed by the merge.
        if (!r) return false;
        auto ref = m::parse_cell_address(*r);
        if (!ref || ref->row != row.row) return false;
        // Columns must rise strictly within the row; only cells added since first_cell are
        // compared, as earlier ones belong to other rows.
        if (a.cells.size() > row.first_cell && ref->col <= a.cells.back().col) return false;
        cell = ACell{};
        cell.lead = a.cells.size() > row.first_cell ? a.cells.back().end : row.tag_end;
        cell.start = ev.begin;
        cell.tag_end = ev.end;
        cell.row = ref->row;
        cell.col = ref->col;
        cell.abs_row = ref->abs_row;
        cell.abs_col = ref->abs_col;
        cell.sst = t && *t == "s";
        if (empty) {
          cell.empty = true;
          cell.end = ev.end;
          a.cells.push_back(cell);
        } else {
          open_cell = true;
          depth = 3;
        }
        continue;
      }
      if (depth == 3 && open_cell && local == "f") {
        auto f = read_formula_attributes(ev.body);
        if (!f) return opc::fail(std::move(f.error()));
        f->tag_begin = ev.begin;
        f->tag_end = ev.end;
        f->empty = empty;
        // A further f in the same cell replaces the first in its slot, so the cell keeps one
        // formula index and the last tag wins.
        if (cell.formula >= 0) {
          a.formulas[cell.formula] = *f;
        } else {
          cell.formula = static_cast<std::int32_t>(a.formulas.size());
          a.formulas.push_back(*f);
        }
        if (start) ++depth;
        continue;
      }
      if (start) ++depth;
      continue;
    }
    // Only plain text may follow the row in its slot; a comment or stray tag there ends the
    // splice.
    if (!whole && depth == 1 && ev.kind != XmlEventKind::Text) return false;
    if (ev.kind == XmlEventKind::EndTag) {
      if (depth > 0) --depth;
      // Back at depth 2 means the cell's own end tag, not that of a child. The cell is stored only
      // now, as its end offset was unknown before.
      if (depth == 2 && open_cell) {
        open_cell = false;
        cell.end = ev.end;
        a.cells.push_back(cell);
      } else if (depth == 1 && open_row) {
        open_row = false;
        row.end = ev.end;
        row.cell_end = static_cast<std::uint32_t>(a.cells.size());
        a.rows.push_back(row);
      } else if (depth == 0) {
        if (!whole) return false;
        // The end view runs to the end of the input, so text after the closing tag is carried
        // along with it.
        a.end_view = bytes.substr(ev.begin);
        a.end_begin = ev.begin;
        return true;
      }
    }
  }
}

// First pass; nullopt asks for regeneration.
opc::SpreadsheetResult<std::optional<Authored>> scan(std::string_view bytes) {
  Authored a;
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::optional<Authored>();
  // A cell takes well over 32 bytes of markup; growing the list would copy it repeatedly.
  a.cells.reserve(bytes.size() / 32);
  opc::XmlTokenizer tok(bytes, opc::XmlTokenizerOptions{false, opc::kMaxXmlDepth});
  XmlEvent ev;
  for (;;) {
    if (!tok.next(ev)) return opc::fail(opc::xml_syntax_error(tok.error()));
    if (ev.kind == XmlEventKind::Eof) return opc::fail(SpreadsheetError::malformed("sheetData is not closed"));
    if (ev.kind == XmlEventKind::EmptyTag) {
      // An empty sheetData has nowhere to put rows, so it is turned into a start and an end text
      // with an empty body between them.
      auto ex = expand_empty_element(bytes, bytes.substr(ev.begin, ev.end - ev.begin), ev.end);
      if (!ex) return opc::fail(std::move(ex.error()));
      a.expanded_start = std::move(ex->first);
      a.expanded_end = std::move(ex->second);
      a.expanded = true;
      a.body_begin = a.end_begin = ev.end;
      return std::optional<Authored>(std::move(a));
    }
    if (ev.kind == XmlEventKind::StartTag) break;
  }
  // Anything before the start tag is part of the start text and is kept with it.
  a.start_view = bytes.substr(0, ev.end);
  a.body_begin = ev.end;
  auto rows = scan_rows(bytes, a.body_begin, bytes.size(), true, a);
  if (!rows) return opc::fail(std::move(rows.error()));
  if (!*rows) return std::optional<Authored>();
  return std::optional<Authored>(std::move(a));
}

// Where each row element of a sheetData starts, found without tokenising the
// cells: every literal "<row" is a row tag once comments, CDATA and processing
// instructions are ruled out, since '<' cannot stand in text or attribute values.
struct RowIndex {
  // Rows and starts are parallel: entry k of both describes the same row element. slot_end(k) runs
  // to the next row's start, or to the end tag for the last row.
  std::size_t body_begin = 0;
  std::size_t end_begin = 0;             // where the end tag starts
  std::vector<std::uint32_t> rows;       // zero-based, ascending
  std::vector<std::size_t> starts;       // offset of each row's "<row"
  // Where row `k`'s element and the text after it end.
  std::size_t slot_end(std::size_t k) const { return k + 1 < starts.size() ? starts[k + 1] : end_begin; }
};

// Tells whether '<' directly followed by `c` occurs anywhere. It searches for `c` and looks one
// byte back, which visits far fewer places than stopping at each '<' in cell markup.
bool markup_precedes(std::string_view body, char c) {
  for (std::size_t at = 0;;) {
    const void* hit = std::memchr(body.data() + at, c, body.size() - at);
    if (!hit) return false;
    const std::size_t i = static_cast<std::size_t>(static_cast<const char*>(hit) - body.data());
    if (i > 0 && body[i - 1] == '<') return true;
    at = i + 1;
  }
}

}  // namespace

// Returns the offset just past the '>' that closes a tag, passing over any '>' in quotes: for
// `<row a=">">` searched from 4 it gives 11, not 9. `at` must lie inside the tag but outside a
// quoted value. Nothing is returned if the tag never closes.
std::optional<std::size_t> tag_end(std::string_view bytes, std::size_t at) {
  char quote = 0;
  for (std::size_t i = at; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::nullopt;
}

namespace {

using opc::is_xml_space;

// Nothing when anything could hide or fake a row: a prefixed sheetData or
// row, markup other than elements, rows without a number or out of order.
opc::SpreadsheetResult<std::optional<RowIndex>> index_rows(std::string_view bytes) {
  constexpr std::string_view kOpen = "<sheetData", kClose = "</sheetData";
  RowIndex ix;
  // The input must begin with the unprefixed name itself; the byte after it is checked so that a
  // longer name is not accepted.
  if (!bytes.starts_with(kOpen) || bytes.size() <= kOpen.size() ||
      !(is_xml_space(bytes[kOpen.size()]) || bytes[kOpen.size()] == '>')) {
    return std::optional<RowIndex>();
  }
  auto open_end = tag_end(bytes, kOpen.size());
  // The byte before '>' shows an empty tag, which has no body to index.
  if (!open_end || bytes[*open_end - 2] == '/') return std::optional<RowIndex>();
  // A namespace declaration could change what the names mean, so such parts are left to the full
  // scan.
  if (bytes.substr(0, *open_end).find("xmlns") != std::string_view::npos) return std::optional<RowIndex>();
  ix.body_begin = *open_end;
  ix.end_begin = bytes.rfind(kClose);
  if (ix.end_begin == std::string_view::npos || ix.end_begin < ix.body_begin) return std::optional<RowIndex>();
  std::string_view close = bytes.substr(ix.end_begin + kClose.size());
  while (!close.empty() && is_xml_space(close.front())) close.remove_prefix(1);
  // After the last end tag only white space and '>' may follow; otherwise that match might not be
  // the element's own end.
  if (close != ">") return std::optional<RowIndex>();
  const std::string_view body = bytes.substr(ix.body_begin, ix.end_begin - ix.body_begin);
  // Looks for "<!" and "<?", which begin comments, CDATA and processing instructions, where a
  // literal "<row" need not be a tag.
  if (markup_precedes(body, '!') || markup_precedes(body, '?')) return std::optional<RowIndex>();
  // 'w' is rare in cell markup, so looking for it skips most of the text.
  for (std::size_t at = 2;;) {
    if (at >= body.size()) break;
    const void* hit = std::memchr(body.data() + at, 'w', body.size() - at);
    if (!hit) break;
    const std::size_t i = static_cast<std::size_t>(static_cast<const char*>(hit) - body.data());
    at = i + 1;
    // The search starts at 2, so both look-backs stay in bounds; i must be at least 3 before the
    // byte ahead of "row" can be read.
    if (body[i - 1] != 'o' || body[i - 2] != 'r' || i < 3) continue;
    const char before = body[i - 3];
    // Could be a prefixed row tag, which this search cannot tell from text, so indexing is given
    // up.
    if (before == ':') return std::optional<RowIndex>();
    if (before != '<') continue;
    if (i + 1 >= body.size()) return std::optional<RowIndex>();
    const char after = body[i + 1];
    // Passes over elements whose names merely begin with "row".
    if (!(is_xml_space(after) || after == '>' || after == '/')) continue;
    const std::size_t start = ix.body_begin + i - 3;
    auto end = tag_end(bytes, start + 4);
    if (!end || *end > ix.end_begin) return std::optional<RowIndex>();
    // Takes the text between the name and the closing '>': `<row r="7">` is 11 bytes, so 11 - 5 =
    // 6 bytes remain, ` r="7"`. A final '/' is cut off next.
    std::string_view tag_body = bytes.substr(start + 4, *end - start - 5);
    if (tag_body.ends_with('/')) tag_body.remove_suffix(1);
    auto rv = attribute(tag_body, "r");
    if (!rv) return opc::fail(std::move(rv.error()));
    std::optional<std::uint32_t> n = *rv ? base::parse_unsigned<std::uint32_t>(trim_ws(**rv)) : std::nullopt;
    if (!n || *n < 1 || *n > m::kMaxRows) return std::optional<RowIndex>();
    // The same strict rise as in scan_rows, and here also what the binary searches over the index
    // depend on.
    if (!ix.rows.empty() && *n - 1 <= ix.rows.back()) return std::optional<RowIndex>();
    ix.rows.push_back(*n - 1);
    ix.starts.push_back(start);
    // Resumes after the whole tag, so a "w" in its attribute values is not looked at.
    at = *end - ix.body_begin;
  }
  return std::optional<RowIndex>(std::move(ix));
}

}  // namespace

// Row indexes by the kept bytes they were made from; an entry holds those
// bytes, so a matching address is the very same, unchanged buffer.
struct SourceIndexes::Memo {
  struct Entry {
    opc::TemplateBytes bytes;
    std::shared_ptr<const RowIndex> index;  // null: the part cannot be indexed cheaply
  };
  // Each entry holds on to the bytes of its part, so the number of entries is bounded.
  static constexpr std::size_t kMaxEntries = 64;
  std::mutex mutex;
  std::vector<Entry> entries;
};

SourceIndexes::SourceIndexes() : memo_(std::make_unique<Memo>()) {}
SourceIndexes::~SourceIndexes() = default;

namespace {

// The row index of `bytes`, remembered between saves when the context says
// where; nothing when the part cannot be indexed cheaply.
opc::SpreadsheetResult<std::shared_ptr<const RowIndex>> remembered_row_index(const SheetPatchContext& ctx,
                                                                              std::string_view bytes) {
  // The memo is used only when `bytes` is the kept buffer itself, with the same address and
  // length; equal content at another address does not count.
  const bool memo_usable = ctx.indexes && ctx.kept_bytes && ctx.kept_bytes->data() == bytes.data() &&
                           ctx.kept_bytes->size() == bytes.size();
  if (memo_usable) {
    auto& memo = ctx.indexes->memo();
    std::lock_guard lock(memo.mutex);
    for (const auto& e : memo.entries)
      if (e.bytes.data() == bytes.data() && e.bytes.size() == bytes.size()) return e.index;
  }
  // The lock is not held while indexing, so large parts do not hold up other saves. Two threads
  // may then both store an entry for the same bytes, and a lookup takes the first.
  auto made = index_rows(bytes);
  if (!made) return opc::fail(std::move(made.error()));
  std::shared_ptr<const RowIndex> index;
  // A null index is remembered as well, which spares the next save another attempt at a part that
  // cannot be indexed.
  if (*made) index = std::make_shared<const RowIndex>(std::move(**made));
  if (memo_usable) {
    auto& memo = ctx.indexes->memo();
    std::lock_guard lock(memo.mutex);
    // When full, the entry at the front, which was stored first, makes room.
    if (memo.entries.size() >= SourceIndexes::Memo::kMaxEntries) memo.entries.erase(memo.entries.begin());
    memo.entries.push_back({*ctx.kept_bytes, index});
  }
  return index;
}

// `rows` must ascend, since the first row not above the array is found by binary search. With rows
// 3 and 9 and an array over 4 to 8, the search finds 9, which lies past 8, so they do not meet.
// The anchor's row counts even if it is outside the range.
bool array_range_meets_rows(const m::ArrayFormulaMap& arrays, const std::vector<std::uint32_t>& rows) {
  for (const auto& [anchor, array] : arrays) {
    const m::CellRange r = array.range.normalized();
    auto it = std::lower_bound(rows.begin(), rows.end(), std::min(anchor.row, r.start.row));
    if (it != rows.end() && *it <= std::max(anchor.row, r.end.row)) return true;
  }
  return false;
}

// The plan for the quick road. The rows in `authored` follow the order of `dirty` but skip those
// the part does not have.
struct Splice {
  std::shared_ptr<const RowIndex> index;
  std::vector<std::uint32_t> dirty;  // ascending
  Authored authored;                 // the dirty rows present in the part
};

bool same_height(const double* now, const double* old);

// The road for a sheet whose written rows are known: nothing when a written
// row holds a shared or array formula, meets an array range, or the part
// cannot be indexed cheaply (the full road decides those).
opc::SpreadsheetResult<std::optional<Splice>> plan_splice(const SheetPatchContext& ctx, std::string_view bytes) {
  const m::Sheet& sheet = *ctx.sheet;
  const m::Sheet& base = *ctx.baseline;
  // Row starts and cell offsets are stored in 32 bits.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::optional<Splice>();
  // Added, removed or altered arrays can affect rows that are not in the written list.
  if (!(sheet.array_formulas == base.array_formulas)) return std::optional<Splice>();
  Splice sp;
  sp.dirty = *ctx.written_rows;
  // Height changes are not among the written rows, so rows whose height is new, different or gone
  // are added here.
  for (const auto& [row, h] : sheet.row_heights)
    if (!same_height(&h, base.row_heights.get(row))) sp.dirty.push_back(row);
  for (const auto& [row, h] : base.row_heights)
    if (!sheet.row_heights.get(row)) sp.dirty.push_back(row);
  // Sorted and without repeats, as scan_rows refuses a row that does not come after the one
  // before.
  std::sort(sp.dirty.begin(), sp.dirty.end());
  sp.dirty.erase(std::unique(sp.dirty.begin(), sp.dirty.end()), sp.dirty.end());
  if (array_range_meets_rows(base.array_formulas, sp.dirty)) return std::optional<Splice>();
  auto index = remembered_row_index(ctx, bytes);
  if (!index) return opc::fail(std::move(index.error()));
  if (!*index) return std::optional<Splice>();
  sp.index = std::move(*index);
  const RowIndex& ix = *sp.index;
  Authored& a = sp.authored;
  a.start_view = bytes.substr(0, ix.body_begin);
  a.body_begin = ix.body_begin;
  a.end_view = bytes.substr(ix.end_begin);
  a.end_begin = ix.end_begin;
  for (std::uint32_t r : sp.dirty) {
    const std::size_t k = static_cast<std::size_t>(std::lower_bound(ix.rows.begin(), ix.rows.end(), r) - ix.rows.begin());
    // A written row the part does not have needs no scan; the patch step writes it new in its
    // place.
    if (k == ix.rows.size() || ix.rows[k] != r) continue;
    auto scanned = scan_rows(bytes, ix.starts[k], ix.slot_end(k), false, a);
    if (!scanned) return opc::fail(std::move(scanned.error()));
    if (!*scanned) return std::optional<Splice>();
  }
  // Rewriting one member of a shared formula can mean rewriting the others, and those may sit in
  // rows that were not scanned.
  for (const FormulaAttrs& f : a.formulas)
    if (f.shared || f.range) return std::optional<Splice>();
  return std::optional<Splice>(std::move(sp));
}

// A null pointer means no height is set, so two nulls are equal and null differs from any height,
// 0 included.
bool same_height(const double* now, const double* old) { return (!now && !old) || (now && old && *now == *old); }

// Formula and value alike: the cells differ at most in their format.
bool same_content(const m::Cell& a, const m::Cell& b) { return a.formula == b.formula && a.value == b.value; }

// A cell's start tag as authored with its style index set to `style` (none:
// the attribute gone), every other byte kept; false, with nothing appended,
// when the tag is not one to edit in place.
bool append_restyled_tag(std::string& out, std::string_view tag, std::optional<std::uint32_t> style) {
  if (tag.size() < 4 || tag.front() != '<' || tag.back() != '>') return false;
  const std::size_t name_end = tag.find_first_of(" \t\r\n/>");
  if (name_end == std::string_view::npos) return false;
  const bool empty = tag.ends_with("/>");
  // The text between the element name and the closing '>' or '/>', taken as a view into `tag` so
  // that attribute positions can be worked out by pointer difference.
  const std::string_view body = tag.substr(name_end, tag.size() - name_end - (empty ? 2 : 1));
  opc::XmlAttributeReader r(body, false);
  opc::XmlRawAttribute a;
  // The attribute with its leading space, in `tag`; where a new one goes:
  // after r, as spreadsheet programs write them.
  std::optional<std::pair<std::size_t, std::size_t>> at;
  std::size_t after_r = name_end;
  while (r.next(a)) {
    // One past the closing quote of this attribute, as an offset into `tag`.
    const std::size_t end = static_cast<std::size_t>(a.raw_value.data() - tag.data()) + a.raw_value.size() + 1;
    if (a.name == "r") after_r = end;
    if (a.name != "s") continue;
    std::size_t begin = static_cast<std::size_t>(a.name.data() - tag.data());
    while (begin > 0 && opc::is_xml_space(tag[begin - 1])) --begin;
    // The cut includes the white space before the name, so taking the attribute away leaves no
    // double gap.
    at = {begin, end};
  }
  // Checked before the first append, which is how a false result leaves `out` untouched.
  if (r.failed()) return false;
  // With an s attribute the new one replaces it; without one both offsets are equal and the text
  // is inserted there. `<c r="A1" s="3" t="s">` with style 5 becomes `<c r="A1" s="5" t="s">`, and
  // with no style `<c r="A1" t="s">`.
  const auto [cut, resume] = at ? *at : std::pair{after_r, after_r};
  out.append(tag.substr(0, cut));
  if (style) {
    out += " s=\"";
    base::append_uint(out, *style);
    out += '"';
  }
  out.append(tag.substr(resume));
  return true;
}

// The identity map is built once and shared by later calls.
bool is_identity(const SheetStructureMap& s) {
  static const SheetStructureMap id = SheetStructureMap::identity();
  return s == id;
}


}  // namespace

// Old height attributes go first, so a null height leaves the row without any. A height that
// formats to 0 is written together with hidden, and for that reason hidden is removed along with
// the height.
void set_row_height(opc::AttributeList& attrs, const double* height) {
  opc::remove_attribute(attrs, "ht");
  opc::remove_attribute(attrs, "customHeight");
  opc::remove_attribute(attrs, "hidden");
  if (!height) return;
  std::string ht = number_text(*height);
  const bool hide = ht == "0";
  attrs.push_back({"ht", std::move(ht)});
  attrs.push_back({"customHeight", "1"});
  if (hide) attrs.push_back({"hidden", "1"});
}

// The columns are one-based and inclusive, like the attribute. Spans that already cover them stay
// as authored; otherwise they become the given extent, not the union, so "2:4" with cells in 3 to
// 6 becomes "3:6". True only when the value was changed; unreadable spans are left alone.
bool widen_spans(opc::AttributeList& attrs, std::uint32_t min_col, std::uint32_t max_col) {
  for (auto& at : attrs) {
    if (opc::local_name(at.name) != "spans") continue;
    std::string_view v = trim_ws(at.value);
    const std::size_t colon = v.find(':');
    if (colon == std::string_view::npos) return false;
    auto lo = base::parse_unsigned<std::uint32_t>(v.substr(0, colon));
    auto hi = base::parse_unsigned<std::uint32_t>(v.substr(colon + 1));
    if (!lo || !hi || (min_col >= *lo && max_col <= *hi)) return false;
    at.value = fmt::format("{}:{}", min_col, max_col);
    return true;
  }
  return false;
}

// Reads only as far as the first start or empty tag, so a lone start tag without its end is
// acceptable input. Attribute order is kept in the list.
opc::SpreadsheetResult<FragmentElement> parse_fragment_element(std::string_view bytes) {
  opc::XmlTokenizer tok(bytes, opc::XmlTokenizerOptions{false, opc::kMaxXmlDepth});
  XmlEvent ev;
  for (;;) {
    if (!tok.next(ev)) return opc::fail(opc::xml_syntax_error(tok.error()));
    if (ev.kind == XmlEventKind::Eof) return opc::fail(SpreadsheetError::malformed("xml fragment has no element"));
    if (ev.kind == XmlEventKind::StartTag || ev.kind == XmlEventKind::EmptyTag) {
      auto attrs = opc::read_attribute_list(ev.body);
      if (!attrs) return opc::fail(std::move(attrs.error()));
      return FragmentElement{std::string(ev.name), std::move(*attrs), ev.kind == XmlEventKind::EmptyTag};
    }
  }
}

// Splits an empty tag into a start text and an end text, with what follows the tag joined to the
// latter: `<sheetData/>` gives `<sheetData>` and `</sheetData>`.
opc::SpreadsheetResult<std::pair<std::string, std::string>> expand_empty_element(std::string_view bytes,
                                                                                  std::string_view empty_tag,
                                                                                  std::size_t end_offset) {
  auto el = parse_fragment_element(empty_tag);
  if (!el) return opc::fail(std::move(el.error()));
  std::string start;
  write_start_tag(start, el->qname, el->attributes, false);
  std::string end = fmt::format("</{}>", el->qname);
  end += bytes.substr(std::min(end_offset, bytes.size()));
  return std::pair{std::move(start), std::move(end)};
}

// Checks that both corners survive and that the height and width stay the same. Rows 2 to 5 with a
// row inserted between them map to 2 and 6, a distance of 4 instead of 3, so the range is not
// intact.
bool range_maps_intact(const SheetStructureMap& map, const m::CellRange& r) {
  auto sr = map_source_index(map.rows, r.start.row), er = map_source_index(map.rows, r.end.row);
  auto sc = map_source_index(map.cols, r.start.col), ec = map_source_index(map.cols, r.end.col);
  if (!sr || !er || !sc || !ec) return false;
  auto diff = [](std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; };
  return diff(*sr, *er) == diff(r.start.row, r.end.row) && diff(*sc, *ec) == diff(r.start.col, r.end.col);
}

// A false result comes before anything is appended, so the caller can regenerate into the same
// string. An error may come later, with part of the output already in `out`.
opc::SpreadsheetResult<bool> patch_sheet_data_into(const SheetPatchContext& ctx, std::string_view bytes,
                                                   std::string& out) {
  const m::Sheet& sheet = *ctx.sheet;
  const m::Sheet& base = *ctx.baseline;
  const SheetStructureMap& map = *ctx.structure;
  const bool identity = is_identity(map);
  std::optional<Splice> splice;
  // The quick road needs known rows, unmoved rows and columns, and string indexes that still name
  // the same texts; if one fails, rows outside the written ones might need changes too.
  if (ctx.written_rows && ctx.string_positions_kept && identity) {
    auto planned = plan_splice(ctx, bytes);
    if (!planned) return opc::fail(std::move(planned.error()));
    splice = std::move(*planned);
  }
  std::optional<Authored> scanned;
  if (!splice) {
    auto s = scan(bytes);
    if (!s) return opc::fail(std::move(s.error()));
    if (!*s) return false;
    scanned = std::move(*s);
  }
  const Authored& A = splice ? splice->authored : *scanned;

  // Source positions whose cell changed, and those whose format alone
  // changed (only their style index is written, the rest as authored); a
  // splice has no shared or array formula in its rows, which is all the
  // first set decides.
  std::set<m::CellPos> changed, restyled;
  // Both sets are keyed by source position, and a cell lands in one of them: `changed` if formula
  // or value differ, `restyled` if only the style does.
  auto note_pair = [&](const m::Cell& now, const m::Cell& was, m::CellPos at) {
    if (!same_content(now, was)) changed.insert(at);
    else if (now.style != was.style) restyled.insert(at);
  };
  if (!splice && identity) {
    auto a = base.cells.begin(), ae = base.cells.end();
    auto b = sheet.cells.begin(), be = sheet.cells.end();
    // Both cell lists are sorted by key, so one forward walk pairs them; a key found on one side
    // only is a removed or an added cell.
    while (a != ae || b != be) {
      if (b == be || (a != ae && a->key < b->key)) {
        changed.insert({a->row(), a->col()});
        ++a;
      } else if (a == ae || b->key < a->key) {
        changed.insert({b->row(), b->col()});
        ++b;
      } else {
        if (!(a->cell == b->cell)) note_pair(b->cell, a->cell, {a->row(), a->col()});
        ++a;
        ++b;
      }
    }
  } else if (!splice) {
    for (const auto& e : base.cells) {
      // map_source_index goes from a source index to the current one, and map_current_index goes
      // back; nothing comes out for a deleted or an inserted line.
      auto r = map_source_index(map.rows, e.row()), c = map_source_index(map.cols, e.col());
      const m::Cell* cur = r && c ? sheet.cell(*r, *c) : nullptr;
      if (!cur) changed.insert({e.row(), e.col()});
      else if (!(*cur == e.cell)) note_pair(*cur, e.cell, {e.row(), e.col()});
    }
    for (const auto& e : sheet.cells) {
      auto r = map_current_index(map.rows, e.row()), c = map_current_index(map.cols, e.col());
      // A cell in an inserted row or column has no source position, so there is no authored cell
      // it could affect.
      if (!r || !c) continue;
      const m::Cell* old = base.cell(*r, *c);
      if (!old) changed.insert({*r, *c});
      else if (!(*old == e.cell)) note_pair(e.cell, *old, {*r, *c});
    }
  }

  // An anchor whose range came, went, changed its size or its kind counts as
  // changed even where its formula and value stayed (a formula that starts
  // to spill keeps its cached value): kept as authored, it would reopen with
  // the old range, or blocked by its own values.
  if (!splice) {
    // Sizes are compared, not positions, so an array that only moved does not count as changed.
    auto size = [](const m::CellRange& r) {
      const m::CellRange n = r.normalized();
      return std::pair{n.row_count(), n.col_count()};
    };
    for (const auto& [anchor, array] : sheet.array_formulas) {
      auto r = identity ? std::optional(anchor.row) : map_current_index(map.rows, anchor.row);
      auto c = identity ? std::optional(anchor.col) : map_current_index(map.cols, anchor.col);
      if (!r || !c) continue;
      const m::ArrayRange* was = base.array_formulas.get(m::CellPos{*r, *c});
      if (!was || size(was->range) != size(array.range) || was->legacy != array.legacy) changed.insert({*r, *c});
    }
    for (const auto& [anchor, range] : base.array_formulas) {
      auto r = identity ? std::optional(anchor.row) : map_source_index(map.rows, anchor.row);
      auto c = identity ? std::optional(anchor.col) : map_source_index(map.cols, anchor.col);
      if (!r || !c || !sheet.array_formulas.get(m::CellPos{*r, *c})) changed.insert(anchor);
    }
  }

  // Shared-formula groups and array anchors.
  struct Group {
    // `touched` is set when a member changed or a second cell claims to be the master; `master` is
    // the range on the cell that defines the group.
    bool touched = false;
    std::optional<m::CellRange> master;
  };
  std::unordered_map<std::uint32_t, Group> groups;
  std::set<m::CellPos> anchors;
  for (const ACell& c : A.cells) {
    if (c.formula < 0) continue;
    const FormulaAttrs& f = A.formulas[c.formula];
    const m::CellPos pos{c.row, c.col};
    if (f.shared) {
      Group& g = groups[f.group];
      if (changed.count(pos)) g.touched = true;
      if (f.range) {
        if (g.master) g.touched = true;
        g.master = f.range;
      }
    } else if (f.range) {
      const m::CellRange r = f.range->normalized();
      // An array formula is written anew if its anchor changed, its range does not map intact, or
      // any cell inside the range changed. With an array over B2:B4 and a change in B3, the anchor
      // B2 is added.
      bool rewrite = changed.count(pos) || !range_maps_intact(map, *f.range);
      // The set is in row order, so the walk starts at the range's first row and stops after its
      // last.
      for (auto it = changed.lower_bound({r.start.row, 0}); !rewrite && it != changed.end() && it->row <= r.end.row; ++it)
        if (it->col >= r.start.col && it->col <= r.end.col) rewrite = true;
      if (rewrite) anchors.insert(pos);
    }
  }
  // Members of these groups are all written from the model, because a member without its master
  // would have no formula to refer to. A group without a master range is included.
  std::unordered_set<std::uint32_t> dissolved;
  for (const auto& [id, g] : groups)
    if (g.touched || !g.master || !range_maps_intact(map, *g.master)) dissolved.insert(id);

  const CellWriteContext cctx = ctx.cell_context();
  // Rows kept on a splice are runs of the source when pieces are wanted.
  const bool by_reference = splice && ctx.pieces && &ctx.pieces->text() == &out;
  auto keep_source = [&](std::string_view kept) {
    if (by_reference) ctx.pieces->keep(kept);
    else out.append(kept);
  };
  // The result is usually close to the source in size; with pieces the kept runs are not copied
  // into `out`, so the room is not needed.
  if (!by_reference) out.reserve(out.size() + bytes.size() + 256);
  out += A.start_text();

  auto cit = sheet.cells.begin();
  const auto cend = sheet.cells.end();
  auto hit = sheet.row_heights.begin();
  const auto hend = sheet.row_heights.end();
  auto bit = base.cells.begin();  // forward over baseline cells: authored positions only increase
  const auto bend = base.cells.end();
  const read::SharedStringCells empty_authored;
  const read::SharedStringCells& authored = ctx.authored ? *ctx.authored : empty_authored;
  auto ait = authored.begin();  // forward over current positions in row-major order
  const auto aend = authored.end();

  auto current_row_of = [&](const ARow& r) -> std::uint32_t {
    if (identity) return r.row;
    auto v = map_source_index(map.rows, r.row);
    return v ? *v : kNone;
  };
  auto current_col_of = [&](std::uint32_t c) -> std::uint32_t {
    if (identity) return c;
    auto v = map_source_index(map.cols, c);
    return v ? *v : kNone;
  };
  // Moves forward only, so calls must come in ascending source order within a pass; the splice
  // loop sets `bit` again for each row.
  auto baseline_cell = [&](std::uint32_t r, std::uint32_t c) -> const m::Cell* {
    const std::uint64_t key = m::cell_key(r, c);
    while (bit != bend && bit->key < key) ++bit;
    return bit != bend && bit->key == key ? &bit->cell : nullptr;
  };
  auto authored_index = [&](std::uint32_t r, std::uint32_t c) -> const std::uint64_t* {
    const m::CellPos key{r, c};
    if (ait != aend && key < ait->first) {
      // Moved rows can step back; fall back to a search.
      return authored.get(key);
    }
    while (ait != aend && ait->first < key) ++ait;
    return ait != aend && ait->first == key ? &ait->second : nullptr;
  };

  // Cells go straight into `out` after the authored row tag; the tag is
  // replaced afterwards in the rare row that needs an edited one.
  auto patch_row = [&](const ARow& row, std::uint32_t R) -> opc::SpreadsheetResult<void> {
    const std::string_view tag = bytes.substr(row.start, row.tag_end - row.start);
    out.append(bytes.data() + row.lead, row.start - row.lead);
    const std::size_t tag_at = out.size();
    out += tag;
    const std::size_t cells_at = out.size();
    std::uint32_t min_col = kNone, max_col = 0;
    bool any = false;
    // Collects the one-based extent of the cells actually written, which decides later whether the
    // spans attribute still fits.
    auto note = [&](std::uint32_t col) {
      any = true;
      min_col = std::min(min_col, col + 1);
      max_col = std::max(max_col, col + 1);
    };
    // `style`, when given, is the cell's new style index: the only thing of
    // it written anew.
    auto keep = [&](const ACell& c, std::uint32_t col,
                    const std::optional<std::optional<std::uint32_t>>& style = std::nullopt)
        -> opc::SpreadsheetResult<void> {
      out.append(bytes.data() + c.lead, c.start - c.lead);
      const bool moved = R != c.row || col != c.col;
      // An address with `$` is not copied as it stands but rewritten in plain form further down.
      if (!moved && !c.abs_row && !c.abs_col && !style) {
        out.append(bytes.data() + c.start, c.end - c.start);
        note(col);
        return {};
      }
      // The test above failed on the same conditions, so `style` is known to be set here. The
      // inner optional may still be empty, which means the s attribute is to be removed.
      if (!moved && !c.abs_row && !c.abs_col &&
          append_restyled_tag(out, bytes.substr(c.start, c.tag_end - c.start), *style)) {
        out.append(bytes.data() + c.tag_end, c.end - c.tag_end);
        note(col);
        return {};
      }
      // Reached when the cell moved, had `$` in its address, or its tag could not be edited in
      // place: the start tag is rebuilt from its attributes and the content is still copied.
      auto el = parse_fragment_element(bytes.substr(c.start, c.tag_end - c.start));
      if (!el) return opc::fail(std::move(el.error()));
      std::string addr = m::format_cell_address(m::cell_ref(R, col));
      if (moved || c.abs_row || c.abs_col) opc::set_attribute(el->attributes, "r", "r", std::move(addr));
      if (style && *style) opc::set_attribute(el->attributes, "s", "s", fmt::format("{}", **style));
      else if (style) opc::remove_attribute(el->attributes, "s");
      write_start_tag(out, el->qname, el->attributes, c.empty);
      note(col);
      if (c.empty) return {};
      // A formula's ref has to follow the cell: with one row inserted above, B2:B4 becomes B3:B5.
      if (c.formula >= 0 && A.formulas[c.formula].range) {
        const FormulaAttrs& f = A.formulas[c.formula];
        const m::CellRange& r0 = *f.range;
        auto sr = map_source_index(map.rows, r0.start.row), er = map_source_index(map.rows, r0.end.row);
        auto sc = map_source_index(map.cols, r0.start.col), ec = map_source_index(map.cols, r0.end.col);
        if (sr && er && sc && ec) {
          // Minimum and maximum put the corners in order, whichever way the authored range was
          // written.
          m::CellRange nr{m::cell_ref(std::min(*sr, *er), std::min(*sc, *ec)),
                          m::cell_ref(std::max(*sr, *er), std::max(*sc, *ec))};
          if (!(nr == r0)) {
            auto fe = parse_fragment_element(bytes.substr(f.tag_begin, f.tag_end - f.tag_begin));
            if (!fe) return opc::fail(std::move(fe.error()));
            opc::set_attribute(fe->attributes, "ref", "ref", m::format_range(nr));
            // The pieces go out in source order: what stood between the cell tag and the f tag,
            // the new f tag, then the rest of the cell.
            out.append(bytes.data() + c.tag_end, f.tag_begin - c.tag_end);
            write_start_tag(out, fe->qname, fe->attributes, f.empty);
            out.append(bytes.data() + f.tag_end, c.end - f.tag_end);
            return {};
          }
        }
      }
      out.append(bytes.data() + c.tag_end, c.end - c.tag_end);
      return {};
    };
    // Only the text before the cell survives; the cell itself, children included, comes from the
    // model.
    auto rewrite = [&](const ACell& c, std::uint32_t col, const m::Cell& cur) {
      out.append(bytes.data() + c.lead, c.start - c.lead);
      write_model_cell(out, cctx, R, col, cur);
      note(col);
    };
    auto handle = [&](const ACell& c, std::uint32_t col, const m::Cell* cur) -> opc::SpreadsheetResult<void> {
      const m::Cell* old = baseline_cell(c.row, c.col);
      bool rewrite_it = false;
      std::optional<std::optional<std::uint32_t>> restyle;
      // A cell the baseline had and the model lacks was removed. One that neither knows falls
      // through and is kept as authored.
      if (!cur && old) return {};  // cleared or deleted: dropped with its lead text
      // Equal content in unequal cells leaves the style as the difference, so the new style index
      // is all that has to be written.
      if (cur && old && !(*cur == *old) && same_content(*cur, *old)) restyle = cur->style;
      if (cur && (!old || !(*cur == *old)) && !restyle) {
        rewrite_it = true;
      } else if (cur && old && c.sst) {
        const std::uint64_t* ai = authored_index(R, col);
        std::optional<std::uint64_t> now;
        if (ai) now = shared_string_index_with_authored(*cur, ai, cctx);
        if (!ai || !now || *now != *ai) rewrite_it = true;
      }
      // Catches positions added because of their array range, where the cells themselves compare
      // equal.
      if (!rewrite_it && cur && changed.count({c.row, c.col})) rewrite_it = true;
      if (!rewrite_it && c.formula >= 0) {
        const FormulaAttrs& f = A.formulas[c.formula];
        const bool moved = R != c.row || col != c.col;
        // Three reasons to give up the authored formula: its attributes cannot follow a new
        // address, its shared group is dissolved, or its array has to be written anew.
        if (((moved || c.abs_row || c.abs_col) && f.unsupported) || (f.shared && dissolved.count(f.group)) ||
            (!f.shared && f.range && anchors.count({c.row, c.col}))) {
          rewrite_it = true;
        }
      }
      if (!rewrite_it) return keep(c, col, restyle);
      // A cell due for rewriting that the model does not hold has nothing to be written from, so
      // it is dropped.
      if (!cur) return {};
      rewrite(c, col, *cur);
      return {};
    };

    std::uint32_t ci = row.first_cell;
    // Merges authored and model cells by current column. Authored cells in deleted columns were
    // skipped just above. With authored columns 1 and 4 and model columns 1 and 2, the order is 1
    // by handle, 2 written new, then 4 by handle without a model cell.
    for (;;) {
      while (ci < row.cell_end && current_col_of(A.cells[ci].col) == kNone) ++ci;
      const bool has_a = ci < row.cell_end;
      const bool has_m = cit != cend && cit->row() == R;
      if (!has_a && !has_m) break;
      const std::uint32_t acol = has_a ? current_col_of(A.cells[ci].col) : kNone;
      const std::uint32_t mcol = has_m ? cit->col() : kNone;
      if (has_m && (!has_a || mcol < acol)) {
        write_model_cell(out, cctx, R, mcol, cit->cell);
        note(mcol);
        ++cit;
      } else if (has_m && mcol == acol) {
        if (auto r = handle(A.cells[ci], acol, &cit->cell); !r) return r;
        ++cit;
        ++ci;
      } else {
        if (auto r = handle(A.cells[ci], acol, nullptr); !r) return r;
        ++ci;
      }
    }

    // Height decision.
    const double* hnow = sheet.row_heights.get(R);
    // The baseline is asked by source row and the model by current row, so a moved row keeps its
    // height without counting as changed.
    const double* hold = base.row_heights.get(row.row);
    const bool height_same = same_height(hnow, hold);
    bool edited = false;
    FragmentElement el;
    // Avoids parsing the tag of a row that has no spans attribute to adjust.
    const bool may_span = any && tag.find("spans") != std::string_view::npos;
    if (R != row.row || !height_same || may_span) {
      auto parsed = parse_fragment_element(tag);
      if (!parsed) return opc::fail(std::move(parsed.error()));
      el = std::move(*parsed);
      if (R != row.row) {
        opc::set_attribute(el.attributes, "r", "r", fmt::format("{}", std::uint64_t(R) + 1));
        edited = true;
      }
      if (!height_same) {
        set_row_height(el.attributes, hnow);
        edited = true;
      }
      if (any && widen_spans(el.attributes, min_col, max_col)) edited = true;
    }
    // Compares lengths before any retagging, which would shift the end of `out`.
    const bool no_cells = out.size() == cells_at;
    // Replaces only the bytes of the row tag; the cells behind it move along with the change in
    // length.
    auto retag = [&](bool empty_element) {
      std::string t;
      write_start_tag(t, el.qname, el.attributes, empty_element);
      out.replace(tag_at, cells_at - tag_at, t);
    };
    if (row.empty) {
      if (no_cells) {
        if (edited) retag(true);
        // Still without cells, so the row can stay an empty tag.
        return {};
      }
      if (!edited) {
        // The tag may not have been parsed yet, and its name and attributes are needed to turn the
        // empty tag into an open one.
        auto parsed = parse_fragment_element(tag);
        if (!parsed) return opc::fail(std::move(parsed.error()));
        el = std::move(*parsed);
      }
      retag(false);
      out += "</";
      out += el.qname;
      out += '>';
      return {};
    }
    if (edited) retag(false);
    // The closing stretch begins after the last authored cell even if that cell was dropped, and
    // it contains the row's end tag.
    const std::size_t tail_from = row.cell_end > row.first_cell ? A.cells[row.cell_end - 1].end : row.tag_end;
    out.append(bytes.data() + tail_from, row.end - tail_from);
    return {};
  };

  // Most rows of a small edit hold no change: when every cell of such a row
  // would be kept as authored, the row's bytes are copied whole, which skips
  // the per-cell decisions. Any doubt leaves the row to patch_row.
  auto copy_row_verbatim = [&](const ARow& row) -> bool {
    const std::uint32_t R = row.row;
    auto ch = changed.lower_bound({R, 0});
    if (ch != changed.end() && ch->row == R) return false;
    auto rs = restyled.lower_bound({R, 0});
    if (rs != restyled.end() && rs->row == R) return false;
    const double* hnow = sheet.row_heights.get(R);
    const double* hold = base.row_heights.get(R);
    if (!same_height(hnow, hold)) return false;
    // Spans may need adjusting to the cells, which is patch_row's work.
    if (row.cell_end > row.first_cell &&
        bytes.substr(row.start, row.tag_end - row.start).find("spans") != std::string_view::npos) {
      return false;
    }
    // A private cursor, handed to `cit` only on success, so patch_row still finds this row's cells
    // after a false result.
    auto mc = cit;
    for (std::uint32_t ci = row.first_cell; ci < row.cell_end; ++ci) {
      const ACell& c = A.cells[ci];
      if (c.abs_row || c.abs_col) return false;
      const m::Cell* cur = nullptr;
      // An authored cell with no model cell in its column leaves `cur` null and does not by itself
      // stop the copy.
      if (mc != cend && mc->row() == R) {
        if (mc->col() < c.col) return false;  // a model cell the row does not hold
        if (mc->col() == c.col) cur = &(mc++)->cell;
      }
      if (c.formula >= 0) {
        const FormulaAttrs& f = A.formulas[c.formula];
        if ((f.shared && dissolved.count(f.group)) || (!f.shared && f.range && anchors.count({c.row, c.col})))
          return false;
        // A range with its corners the wrong way round goes the careful way.
        if (f.range && !(f.range->normalized() == *f.range)) return false;
      }
      if (c.sst && cur) {
        // This may move the shared cursor ahead even if the copy is then refused; authored_index
        // finds the earlier cells again by search.
        const std::uint64_t* ai = authored_index(R, c.col);
        if (!ai) return false;
        const auto now = shared_string_index_with_authored(*cur, ai, cctx);
        if (!now || *now != *ai) return false;
      }
    }
    // Model cells are left over to the right of the last authored one, so the row has to be
    // merged.
    if (mc != cend && mc->row() == R) return false;
    out.append(bytes.data() + row.lead, row.end - row.lead);
    cit = mc;
    return true;
  };

  if (splice) {
    // Rows between written ones are copied as authored, with the text after them.
    const RowIndex& ix = *splice->index;
    // `copied` is the source offset up to which the output is complete. With source rows 0, 3 and
    // 8 and written rows 3 and 5: the bytes before row 3 are kept, row 3 is patched, the text up
    // to row 8 is kept, row 5 is written if it has anything, and the rest is kept.
    std::size_t copied = A.body_begin, next_row = 0;
    for (std::uint32_t R : splice->dirty) {
      const std::size_t k = static_cast<std::size_t>(std::lower_bound(ix.rows.begin(), ix.rows.end(), R) - ix.rows.begin());
      // For a row the part lacks this is the start of the next higher row, or the end tag, which
      // is where the new row belongs.
      const std::size_t at = k < ix.rows.size() ? ix.starts[k] : ix.end_begin;
      keep_source(bytes.substr(copied, at - copied));
      copied = at;
      // Rows between written ones are passed over, so all three cursors jump to the start of this
      // row.
      cit = sheet.cells.lower_bound(R, 0);
      bit = base.cells.lower_bound(R, 0);
      ait = authored.lower_bound(m::CellPos{R, 0});
      if (k < ix.rows.size() && ix.rows[k] == R) {
        // The scanned rows are in the same order as the written ones present in the part, so
        // counting along finds the right one.
        const ARow& row = A.rows[next_row++];
        if (auto r = patch_row(row, R); !r) return opc::fail(std::move(r.error()));
        // Text after the row is left for the next kept stretch.
        copied = row.end;
      } else if ((cit != cend && cit->row() == R) || sheet.row_heights.get(R)) {
        write_row(out, cctx, R, cit, cend);
      }
    }
    keep_source(bytes.substr(copied, A.end_begin - copied));
    out += A.end_text();
    return true;
  }

  std::size_t ri = 0;
  for (;;) {
    while (ri < A.rows.size() && current_row_of(A.rows[ri]) == kNone) ++ri;
    const std::uint32_t ra = ri < A.rows.size() ? current_row_of(A.rows[ri]) : kNone;
    const std::uint32_t rc = cit != cend ? cit->row() : kNone;
    const std::uint32_t rh = hit != hend ? hit->first : kNone;
    // The lowest current row among authored rows, model cells and heights comes next. Authored
    // rows that were deleted are skipped above, along with their leading text.
    const std::uint32_t R = std::min({ra, rc, rh});
    if (R == kNone) break;
    if (ra == R) {
      if (!(identity && copy_row_verbatim(A.rows[ri]))) {
        if (auto r = patch_row(A.rows[ri], R); !r) return opc::fail(std::move(r.error()));
      }
      ++ri;
    } else {
      // There is no authored row here, so a model row or a bare height is written from scratch;
      // `cit` has to come back past its cells.
      write_row(out, cctx, R, cit, cend);
    }
    if (rh == R) ++hit;
  }
  // Text after the last authored row, even a deleted one, stays in front of the end tag.
  const std::size_t trailing_from = A.rows.empty() ? A.body_begin : A.rows.back().end;
  if (A.end_begin > trailing_from) out.append(bytes.data() + trailing_from, A.end_begin - trailing_from);
  out += A.end_text();
  return true;
}

// The same patch into a string of its own; no value means the part has to be regenerated, as with
// false above.
opc::SpreadsheetResult<std::optional<std::string>> patch_sheet_data(const SheetPatchContext& ctx,
                                                                    std::string_view bytes) {
  std::string out;
  auto r = patch_sheet_data_into(ctx, bytes, out);
  if (!r) return opc::fail(std::move(r.error()));
  if (!*r) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

// ------------------------------------------------------------------ cols

namespace {

// The width decisions of every current column, worked out once per patch.
// Only a column with a width now or in the source can be anything but kept,
// so the runs that are not kept come from the two width maps alone, and the
// runs of any range of columns are cut from them: a cols element of many
// overlapping records costs what its records and their runs cost, not a
// walk over every column of every record.
class ColumnWidthPlan {
 public:
  explicit ColumnWidthPlan(const SheetPatchContext& ctx) {
    const auto& cruns = ctx.structure->cols;
    std::vector<WidthRun> cols;  // one per column that is not kept, ascending
    for (const auto& [c, cur] : ctx.sheet->column_widths) {
      const double* old = nullptr;
      // `old` stays null for an inserted column and for a source column without a width, so a
      // width there now is something to set.
      if (auto src = map_current_index(cruns, c)) old = ctx.baseline->column_widths.get(*src);
      if (!old || *old != cur) cols.push_back({c, c + 1, WidthRun::Decision::Set, cur});
    }
    const std::size_t set_count = cols.size();
    for (const auto& [src, old] : ctx.baseline->column_widths) {
      auto c = map_source_index(cruns, src);
      // The source column had a width and is still there, but the model gives it none.
      if (c && !ctx.sheet->column_widths.get(*c)) cols.push_back({*c, *c + 1, WidthRun::Decision::Remove, 0});
    }
    // Both halves ascend and share no column, since a Set column has a width now and a Remove
    // column has none; merging them gives one ascending list.
    std::inplace_merge(cols.begin(), cols.begin() + static_cast<std::ptrdiff_t>(set_count), cols.end(),
                       [](const WidthRun& a, const WidthRun& b) { return a.first < b.first; });
    for (const WidthRun& r : cols) {
      if (!changes_.empty()) {
        WidthRun& p = changes_.back();
        // Adjoining columns with the same decision become one run: columns 2, 3 and 4 all set to
        // 12 end up as a single run from 2 to 5. The width matters only for Set.
        if (p.end == r.first && p.decision == r.decision &&
            (r.decision != WidthRun::Decision::Set || p.width == r.width)) {
          p.end = r.end;
          continue;
        }
      }
      changes_.push_back(r);
    }
  }

  // The runs covering first .. end - 1, in column order.
  void runs(std::uint32_t first, std::uint32_t end, std::vector<WidthRun>& out) const {
    // Skips the runs that end at or before `first`; the binary search works because runs ascend
    // and do not overlap.
    auto it = std::partition_point(changes_.begin(), changes_.end(), [&](const WidthRun& r) { return r.end <= first; });
    std::uint32_t at = first;
    for (; it != changes_.end() && it->first < end; ++it) {
      const std::uint32_t from = std::max(it->first, first), to = std::min(it->end, end);
      // The gaps between changes are the kept columns. With a Set run over 3 to 5, asking for 2 to
      // 8 gives Keep 2 to 3, Set 3 to 5 and Keep 5 to 8, the ends being exclusive.
      if (from > at) out.push_back({at, from, WidthRun::Decision::Keep, 0});
      out.push_back({from, to, it->decision, it->width});
      at = to;
    }
    if (at < end) out.push_back({at, end, WidthRun::Decision::Keep, 0});
  }

 private:
  std::vector<WidthRun> changes_;  // runs that are not kept, ascending, merged
};

}  // namespace

// Turns one-based inclusive bounds into a zero-based first and an exclusive end: min 3 and max 5
// give 2 and 5. Values are clamped to the sheet, and a max below min is raised to it, so the
// result covers at least one column. A missing or non-numeric bound gives no value.
opc::SpreadsheetResult<std::optional<ColBounds>> parse_col_bounds(std::string_view raw) {
  auto mn = attribute(raw, "min");
  if (!mn) return opc::fail(std::move(mn.error()));
  auto mx = attribute(raw, "max");
  if (!mx) return opc::fail(std::move(mx.error()));
  if (!*mn || !*mx) return std::optional<ColBounds>();
  auto lo = base::parse_unsigned<std::uint32_t>(trim_ws(**mn)), hi = base::parse_unsigned<std::uint32_t>(trim_ws(**mx));
  if (!lo || !hi) return std::optional<ColBounds>();
  std::uint32_t min_c = std::clamp<std::uint32_t>(*lo, 1, m::kMaxColumns);
  std::uint32_t max_c = std::clamp<std::uint32_t>(*hi, min_c, m::kMaxColumns);
  return std::optional<ColBounds>(ColBounds{min_c - 1, max_c});
}

// Rewrites the column records for the current columns and widths. Each record is mapped to current
// columns, split where the width decision changes and renumbered; columns with a width but no
// record are added afterwards. An empty string means no cols element is needed.
opc::SpreadsheetResult<std::string> patch_cols(const SheetPatchContext& ctx, std::span<const std::string_view> elements) {
  const m::Sheet& sheet = *ctx.sheet;
  if (elements.empty()) return build_cols_from_widths(sheet);
  // Offsets into the element `in` names.
  struct Rec {
    std::string_view in;
    std::size_t lead, start, tag_end, end;
    ColBounds b;
    bool empty;
  };
  // The schema allows several cols elements: their records, in order, go
  // into one, the first's start and end tags around them.
  std::string start_text, end_text;
  std::string_view trailing;  // between the last record and the end tag
  std::vector<Rec> recs;
  for (std::size_t k = 0; k < elements.size(); ++k) {
    const std::string_view in = elements[k];
    opc::XmlTokenizer tok(in, opc::XmlTokenizerOptions{false, opc::kMaxXmlDepth});
    XmlEvent ev;
    std::size_t depth = 0, body_begin = 0;
    // Offsets are relative to their own element, so a record may take its lead from the previous
    // one only if both are in the same element.
    const std::size_t first_rec = recs.size();
    std::optional<Rec> open;
    bool done = false;
    while (!done) {
      if (!tok.next(ev)) return opc::fail(opc::xml_syntax_error(tok.error()));
      if (ev.kind == XmlEventKind::Eof) return opc::fail(SpreadsheetError::malformed("cols is not closed"));
      const bool start = ev.kind == XmlEventKind::StartTag, empty = ev.kind == XmlEventKind::EmptyTag;
      if (depth == 0) {
        if (!start && !empty) continue;
        if (empty) {
          // Only the first element supplies the surrounding tags; a later empty one adds nothing.
          if (k == 0) {
            auto ex = expand_empty_element(in, in.substr(ev.begin, ev.end - ev.begin), ev.end);
            if (!ex) return opc::fail(std::move(ex.error()));
            start_text = std::move(ex->first);
            end_text = std::move(ex->second);
          }
          break;
        }
        if (k == 0) start_text.assign(in.substr(0, ev.end));
        body_begin = ev.end;
        depth = 1;
        continue;
      }
      if (start || empty) {
        if (depth == 1 && opc::local_name(ev.name) == "col") {
          auto b = parse_col_bounds(ev.body);
          if (!b) return opc::fail(std::move(b.error()));
          // One record with unreadable bounds makes the authored records unusable as a whole, so
          // the element is built from the widths alone.
          if (!*b) return build_cols_from_widths(sheet);
          // For an empty tag the end equals the tag's end; an open record gets its real end when
          // its end tag arrives.
          Rec r{in, recs.size() == first_rec ? body_begin : recs.back().end, ev.begin, ev.end, ev.end, **b, empty};
          if (empty) recs.push_back(r);
          else open = r;
        }
        if (start) ++depth;
        continue;
      }
      if (ev.kind == XmlEventKind::EndTag) {
        if (depth > 0) --depth;
        if (depth == 1 && open) {
          open->end = ev.end;
          recs.push_back(*open);
          open.reset();
        } else if (depth == 0) {
          if (k == 0) end_text.assign(in.substr(ev.begin));
          const std::size_t from = recs.size() == first_rec ? body_begin : recs.back().end;
          // The closing text is taken from the last element that held records, or from the first
          // if none did.
          if (recs.size() != first_rec || k == 0) trailing = in.substr(from, ev.begin - from);
          done = true;
        }
      }
    }
  }

  // A finished piece of output with its first current column, which is what later ordering goes
  // by.
  struct Frag {
    std::string text;
    std::uint32_t first;
  };
  std::vector<Frag> frags;
  // Columns the records cover, as intervals in record order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> covered;
  const auto& cruns = ctx.structure->cols;
  const ColumnWidthPlan widths(ctx);
  // Records of different cols elements may overlap, where one element's
  // would not: the reader gives a column the last record naming it, so each
  // record keeps only the columns no later one names.
  std::vector<std::vector<ColBounds>> own(recs.size());
  if (elements.size() > 1) {
    std::map<std::uint32_t, std::uint32_t> claimed;  // first -> end, disjoint
    // Goes from the last record to the first, so what is already claimed belongs to later records.
    // With records over 0 to 5 and 3 to 8, the second keeps all its columns and the first is left
    // with 0 to 3.
    for (std::size_t i = recs.size(); i-- > 0;) {
      const ColBounds b = recs[i].b;
      std::uint32_t at = b.first;
      auto it = claimed.upper_bound(b.first);
      // The interval starting at or before the record may reach into it, so the walk begins one
      // back in that case.
      if (it != claimed.begin() && std::prev(it)->second > b.first) --it;
      for (; it != claimed.end() && it->first < b.end && at < b.end; ++it) {
        // A gap before the claimed interval is a stretch this record still owns.
        if (it->first > at) own[i].push_back({at, it->first});
        at = std::max(at, it->second);
      }
      if (at < b.end) own[i].push_back({at, b.end});
      // Claim the record's columns, joining the intervals it meets.
      std::uint32_t lo = b.first, hi = b.end;
      auto first = claimed.upper_bound(lo);
      if (first != claimed.begin() && std::prev(first)->second >= lo) --first;
      auto last = first;
      // Joining also takes in intervals that only touch, so the map stays disjoint and small.
      for (; last != claimed.end() && last->first <= hi; ++last) {
        lo = std::min(lo, last->first);
        hi = std::max(hi, last->second);
      }
      claimed.erase(first, last);
      claimed.emplace(lo, hi);
    }
  }
  std::vector<WidthRun> runs;
  for (std::size_t ri = 0; ri < recs.size(); ++ri) {
    const Rec& rec = recs[ri];
    // Current pieces of the record's source columns: the column runs are in
    // source order too, so only those meeting the record are visited.
    struct Piece {
      std::uint32_t src_end, cur_first, cur_end;
    };
    std::vector<Piece> pieces;
    const std::vector<ColBounds> whole{rec.b};
    for (const ColBounds& part : elements.size() > 1 ? own[ri] : whole) {
      // Column runs ascend by source, so those ending before the part are skipped by binary
      // search; the sum is taken in 64 bits so that it cannot wrap.
      auto run = std::partition_point(cruns.begin(), cruns.end(), [&](const IndexRun& r) {
        return std::uint64_t(r.source_start) + r.length <= part.first;
      });
      for (; run != cruns.end() && run->source_start < part.end; ++run) {
        const std::uint64_t s0 = std::max<std::uint64_t>(part.first, run->source_start);
        const std::uint64_t s1 = std::min<std::uint64_t>(part.end, std::uint64_t(run->source_start) + run->length);
        if (s0 >= s1) continue;
        // Shifts the overlap to current columns: with a run from source 4 to current 6, source
        // columns 5 to 8 become 7 to 10.
        const auto cf = static_cast<std::uint32_t>(s0 - run->source_start + run->current_start);
        const auto ce = static_cast<std::uint32_t>(s1 - run->source_start + run->current_start);
        // Pieces join only if they adjoin in both source and current columns. A column inserted in
        // the middle therefore splits the record and does not inherit its attributes.
        if (!pieces.empty() && pieces.back().src_end == s0 && pieces.back().cur_end == cf) {
          pieces.back().src_end = static_cast<std::uint32_t>(s1);
          pieces.back().cur_end = ce;
        } else {
          pieces.push_back({static_cast<std::uint32_t>(s1), cf, ce});
        }
      }
    }
    runs.clear();
    for (const Piece& p : pieces) widths.runs(p.cur_first, p.cur_end, runs);
    // Nothing is left of a record whose columns were all deleted or belong to later records, so it
    // goes, leading text included.
    if (runs.empty()) continue;
    for (const WidthRun& r : runs) covered.emplace_back(r.first, r.end);
    const std::string_view in = rec.in;
    // One kept run with the record's own bounds means that nothing about it changed, so its bytes
    // are copied.
    if (runs.size() == 1 && runs[0].first == rec.b.first && runs[0].end == rec.b.end &&
        runs[0].decision == WidthRun::Decision::Keep) {
      frags.push_back({std::string(in.substr(rec.lead, rec.end - rec.lead)), runs[0].first});
      continue;
    }
    auto el = parse_fragment_element(in.substr(rec.start, rec.tag_end - rec.start));
    if (!el) return opc::fail(std::move(el.error()));
    bool first_run = true;
    for (const WidthRun& r : runs) {
      std::string text;
      // A split record has its leading text written once, before its first part.
      if (first_run) text.assign(in.substr(rec.lead, rec.start - rec.lead));
      first_run = false;
      // Each part starts from the full attribute list, so a style on the record reaches all its
      // parts.
      opc::AttributeList attrs = el->attributes;
      opc::set_attribute(attrs, "min", "min", fmt::format("{}", std::uint64_t(r.first) + 1));
      // An exclusive zero-based end is the same number as an inclusive one-based one, so nothing
      // is added here.
      opc::set_attribute(attrs, "max", "max", fmt::format("{}", r.end));
      if (r.decision != WidthRun::Decision::Keep) {
        // Set and Remove both clear the old width. With Remove the record itself stays, for the
        // sake of its other attributes.
        for (std::string_view n : {"width", "customWidth", "hidden", "bestFit"}) opc::remove_attribute(attrs, n);
      }
      if (r.decision == WidthRun::Decision::Set) {
        std::string wt = number_text(r.width);
        const bool hide = wt == "0";
        attrs.push_back({"width", std::move(wt)});
        attrs.push_back({"customWidth", "1"});
        if (hide) attrs.push_back({"hidden", "1"});
      }
      write_start_tag(text, el->qname, attrs, rec.empty);
      if (!rec.empty) text.append(in.substr(rec.tag_end, rec.end - rec.tag_end));
      frags.push_back({std::move(text), r.first});
    }
  }
  // In order of first column, which lets the loop below pass through the intervals once.
  std::sort(covered.begin(), covered.end());
  // Records of several cols elements need not ascend from one to the next.
  if (elements.size() > 1)
    std::stable_sort(frags.begin(), frags.end(), [](const Frag& a, const Frag& b) { return a.first < b.first; });
  // Model-only columns, each placed before the first authored fragment whose
  // first column is greater; as the columns ascend that place only moves on.
  std::vector<Frag> placed;
  placed.reserve(frags.size());
  std::size_t next_frag = 0, next_cover = 0;
  for (const auto& [col, width] : sheet.column_widths) {
    while (next_cover < covered.size() && covered[next_cover].second <= col) ++next_cover;
    // A column some record covers already had its width written in one of that record's runs.
    if (next_cover < covered.size() && covered[next_cover].first <= col) continue;
    while (next_frag < frags.size() && frags[next_frag].first <= col) placed.push_back(std::move(frags[next_frag++]));
    std::string text;
    write_width_col(text, col, width);
    placed.push_back(Frag{std::move(text), col});
  }
  for (; next_frag < frags.size(); ++next_frag) placed.push_back(std::move(frags[next_frag]));
  frags = std::move(placed);
  // Without records or widths there would be an empty cols element, which the schema does not
  // allow.
  if (frags.empty()) return std::string();
  std::string out = start_text;
  for (const Frag& f : frags) out += f.text;
  out += trailing;
  out += end_text;
  return out;
}

}  // namespace vantreo::write
