// Shift rules, sheet predicates, the tree walk and the text scanners shared
// by every reference remap.
#include <algorithm>
#include <limits>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "ops/remap.hpp"

namespace vantreo::ops {

using calc::Expr;
using model::CellRange;
using model::CellRef;

// The sum is taken in 64 bits and clamped, because at plus count may pass the 32-bit maximum: at
// 10 with count 4294967295 would wrap to 9 and make the band look empty. The end is exclusive, so
// at 5 with count 3 gives 8.
std::uint32_t StructuralEdit::band_end() const noexcept {
  const std::uint64_t e = std::uint64_t(at) + count;
  return e > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(e);
}

// Narrows an op to the row and column edits that move references. An op holding none of these four
// alternatives gives none, so there is nothing to shift by.
std::optional<StructuralEdit> structural_edit(const EditOp& op) noexcept {
  using K = StructuralEdit::Kind;
  if (auto* o = op.get_if<EditOp::InsertRows>()) return StructuralEdit{K::InsertRows, o->sheet, o->at, o->count};
  if (auto* o = op.get_if<EditOp::DeleteRows>()) return StructuralEdit{K::DeleteRows, o->sheet, o->at, o->count};
  if (auto* o = op.get_if<EditOp::InsertColumns>()) return StructuralEdit{K::InsertColumns, o->sheet, o->at, o->count};
  if (auto* o = op.get_if<EditOp::DeleteColumns>()) return StructuralEdit{K::DeleteColumns, o->sheet, o->at, o->count};
  return std::nullopt;
}

// Moves one index along the edit's dimension. Inserting 2 at 5 leaves 4 alone and turns 5 into 7;
// deleting 3 at 5 drops 5 to 7 and turns 8 into 5. None means the index no longer has a place.
std::optional<std::uint32_t> shift_index(std::uint32_t i, const StructuralEdit& e) {
  if (i < e.at) return i;
  if (e.is_insert()) {
    const std::uint64_t n = std::uint64_t(i) + e.count;
    // An insertion can push an index off the end of the sheet, which is reported the same way as a
    // deleted one. The 64-bit sum keeps this test from being fooled by wrap-around.
    if (n > e.last_index()) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  if (i < e.band_end()) return std::nullopt;
  return i - e.count;
}

namespace {

// Range sides along the edit's dimension; none when deleted.
std::optional<LinePair> shift_sides(std::uint32_t s, std::uint32_t t, const StructuralEdit& e, bool clip) {
  // The sides move independently. Inserting 2 at 5 stretches 3..8 to 3..10, moves 5..8 to 7..10
  // and leaves 3..4 alone. An insertion exactly at the start moves the range instead of widening
  // it.
  if (e.is_insert()) {
    std::uint64_t ns = s >= e.at ? std::uint64_t(s) + e.count : s;
    std::uint64_t nt = t >= e.at ? std::uint64_t(t) + e.count : t;
    // Whole-line ranges ask for clipping and stay pinned to the last index; cell ranges do not,
    // and are lost as soon as one side leaves the sheet.
    if (clip) {
      ns = std::min<std::uint64_t>(ns, e.last_index());
      nt = std::min<std::uint64_t>(nt, e.last_index());
    } else if (nt > e.last_index() || ns > e.last_index()) {
      return std::nullopt;
    }
    return LinePair{static_cast<std::uint32_t>(ns), static_cast<std::uint32_t>(nt)};
  }
  const std::uint32_t end = e.band_end();
  auto inside = [&](std::uint32_t i) { return i >= e.at && i < end; };
  // The band is contiguous, so with s <= t both sides lying inside it means nothing of the range
  // survives.
  if (inside(s) && inside(t)) return std::nullopt;
  // Trims a range that is partly deleted. A start inside the band lands on `at`, where the first
  // line after the band ends up; an end inside falls back to the line before it. Deleting 3 at 5
  // turns 6..10 into 5..7, 3..6 into 3..4 and 3..10 into 3..7. With s <= t, an end inside and a
  // start outside imply s < at, so at - 1 cannot wrap.
  const std::uint32_t ns = s < e.at ? s : inside(s) ? e.at : s - e.count;
  const std::uint32_t nt = t < e.at ? t : inside(t) ? e.at - 1 : t - e.count;
  return LinePair{ns, nt};
}

}  // namespace

// Shifts the row or the column, whichever the edit runs along, and copies the rest of the
// reference, absolute flags included. Deleted also covers a cell pushed off the sheet by an
// insertion. The value carries a result only for Moved.
ShiftOutcome<CellRef> shift_cell_ref(const CellRef& ref, const StructuralEdit& edit) {
  const std::uint32_t i = edit.is_rows() ? ref.row : ref.col;
  auto n = shift_index(i, edit);
  if (!n) return {Shift::Deleted, {}};
  if (*n == i) return {Shift::Unchanged, {}};
  CellRef out = ref;
  (edit.is_rows() ? out.row : out.col) = *n;
  return {Shift::Moved, out};
}

// Expects start not to lie after end along the edit's dimension, since shift_sides trims on that
// basis. The other dimension and the flags of both corners are carried over by the copy.
ShiftOutcome<CellRange> shift_cell_range(const CellRange& range, const StructuralEdit& edit) {
  const bool rows = edit.is_rows();
  const std::uint32_t s = rows ? range.start.row : range.start.col;
  const std::uint32_t t = rows ? range.end.row : range.end.col;
  auto n = shift_sides(s, t, edit, false);
  if (!n) return {Shift::Deleted, {}};
  if (n->first == s && n->last == t) return {Shift::Unchanged, {}};
  CellRange out = range;
  (rows ? out.start.row : out.start.col) = n->first;
  (rows ? out.end.row : out.end.col) = n->last;
  return {Shift::Moved, out};
}

// `columns` tells which kind of line the two numbers count. Clipping lets a range that already
// reaches the last column survive an insertion, with its end held at that column.
ShiftOutcome<LinePair> shift_line_range(std::uint32_t first, std::uint32_t last, bool columns,
                                        const StructuralEdit& edit) {
  // Equality here means the axes differ: a row edit cannot change a range of columns, nor a column
  // edit a range of rows.
  if (columns == edit.is_rows()) return {Shift::Unchanged, {}};
  auto n = shift_sides(first, last, edit, true);
  if (!n) return {Shift::Deleted, {}};
  if (n->first == first && n->last == last) return {Shift::Unchanged, {}};
  return {Shift::Moved, *n};
}

// The map is keyed by folded names, so the query must go through the same folding or differently
// cased names would miss.
std::optional<std::uint32_t> SheetLookup::find(std::string_view name) const {
  auto it = by_lower.find(base::fold_case(name));
  if (it == by_lower.end()) return std::nullopt;
  return it->second;
}

// Maps each folded name to its position in the workbook; when two names fold alike, emplace keeps
// the earlier one. If `edited` is out of range, edited_name stays at its default.
SheetLookup make_sheet_lookup(const std::vector<model::Sheet>& sheets, std::uint32_t edited) {
  SheetLookup l;
  l.by_lower.reserve(sheets.size());
  for (std::size_t i = 0; i < sheets.size(); ++i)
    l.by_lower.emplace(base::fold_case(sheets[i].name), static_cast<std::uint32_t>(i));
  l.edited = edited;
  if (edited < sheets.size()) l.edited_name = sheets[edited].name;
  return l;
}

namespace {

// A qualifier without a colon yields itself twice, so callers can treat a single sheet as a span
// of one: "Jan:Mar" gives Jan and Mar, "Jan" gives Jan and Jan. Both views point into q.
std::pair<std::string_view, std::string_view> split_qualifier(std::string_view q) {
  auto c = q.find(':');
  if (c == std::string_view::npos) return {q, q};
  return {q.substr(0, c), q.substr(c + 1)};
}

// Tests by sheet position, not by name. With Jan, Feb and Mar at 0, 1 and 2, "Jan:Mar" covers an
// edit of Feb, and so does "Mar:Jan" because the ends are ordered first. An unknown name at either
// end makes the answer false.
bool qualifier_covers_edited(std::string_view q, const SheetLookup& lookup) {
  auto [first, last] = split_qualifier(q);
  auto a = lookup.find(first);
  if (!a) return false;
  // When the first part is as long as the whole qualifier there was no colon, so the second lookup
  // is spared.
  auto b = first.size() == q.size() ? a : lookup.find(last);
  if (!b) return false;
  const auto lo = std::min(*a, *b), hi = std::max(*a, *b);
  return lookup.edited >= lo && lookup.edited <= hi;
}

}  // namespace

// Without a qualifier a reference belongs to the sheet that holds it, so the holder's index
// decides. The span test applies otherwise.
bool ref_targets_sheet(std::optional<std::string_view> qualifier, std::uint32_t holder, const SheetLookup& lookup) {
  if (!qualifier) return holder == lookup.edited;
  return qualifier_covers_edited(*qualifier, lookup);
}

// The counterpart of ref_targets_sheet where no holder index is at hand: the caller's two flags
// settle an unqualified reference, and either one is enough.
bool resolve_ref_sheet(std::optional<std::string_view> qualifier, const SheetLookup& lookup, bool scoped_to_edited,
                       bool only_sheet_edited) {
  if (!qualifier) return scoped_to_edited || only_sheet_edited;
  return qualifier_covers_edited(*qualifier, lookup);
}

// ---- the tree walk ----------------------------------------------------------

namespace {

// The view borrows the node's own string, so it must not be kept beyond that node.
std::optional<std::string_view> qual(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// A lost reference is replaced by an error node instead of being removed, so the operator or call
// around it keeps its number of operands.
Expr ref_error() { return Expr(Expr::Error{model::CellErrorKind::Ref}); }

// Holds borrowed references, so the edit and the predicate must outlive the walk. Leaves ask the
// predicate first and shift second; parents rebuild themselves only when a child came back
// replaced, which leaves untouched subtrees uncopied.
struct Walker {
  const StructuralEdit& edit;
  const SheetPredicate& pred;

  // The replacement of a node, or none when it stays.
  std::optional<Expr> walk(const Expr& e) {
    switch (e.kind()) {
      case calc::ExprKind::Ref: {
        const auto& r = e.as<Expr::Ref>();
        if (!pred(qual(r.sheet))) return std::nullopt;
        auto o = shift_cell_ref(r.cell, edit);
        if (o.kind == Shift::Unchanged) return std::nullopt;
        if (o.kind == Shift::Deleted) return ref_error();
        return Expr(Expr::Ref{r.sheet, o.value});
      }
      case calc::ExprKind::Range: {
        const auto& r = e.as<Expr::Range>();
        if (!pred(qual(r.sheet))) return std::nullopt;
        auto o = shift_cell_range(r.range, edit);
        if (o.kind == Shift::Unchanged) return std::nullopt;
        if (o.kind == Shift::Deleted) return ref_error();
        return Expr(Expr::Range{r.sheet, o.value});
      }
      case calc::ExprKind::ColumnRange: {
        const auto& r = e.as<Expr::ColumnRange>();
        if (edit.is_rows() || !pred(qual(r.sheet))) return std::nullopt;
        auto o = shift_line_range(r.range.start, r.range.end, true, edit);
        if (o.kind == Shift::Unchanged) return std::nullopt;
        if (o.kind == Shift::Deleted) return ref_error();
        // Starting from a copy keeps the node's other fields, the sheet qualifier among them,
        // while the two bounds are replaced.
        Expr::ColumnRange n = r;
        n.range.start = o.value.first;
        n.range.end = o.value.last;
        return Expr(std::move(n));
      }
      case calc::ExprKind::RowRange: {
        const auto& r = e.as<Expr::RowRange>();
        if (!edit.is_rows() || !pred(qual(r.sheet))) return std::nullopt;
        auto o = shift_line_range(r.range.start, r.range.end, false, edit);
        if (o.kind == Shift::Unchanged) return std::nullopt;
        if (o.kind == Shift::Deleted) return ref_error();
        Expr::RowRange n = r;
        n.range.start = o.value.first;
        n.range.end = o.value.last;
        return Expr(std::move(n));
      }
      case calc::ExprKind::RangeOp: {
        const auto& r = e.as<Expr::RangeOp>();
        // Two plain references under the same qualifier are shifted together as one range. Shifted
        // singly, A5:A10 would lose A5 to an error when rows 5 to 7 are deleted; as a range it is
        // trimmed to A5:A7.
        const auto* a = r.lhs->get_if<Expr::Ref>();
        const auto* b = r.rhs->get_if<Expr::Ref>();
        if (a && b && a->sheet == b->sheet) {
          if (!pred(qual(a->sheet))) return std::nullopt;
          // The corners are put in order because shift_sides needs the start first: B9:A3 is
          // handled as A3:B9. If nothing moves, the node stays as it was written.
          CellRange range{CellRef{std::min(a->cell.row, b->cell.row), std::min(a->cell.col, b->cell.col),
                                  a->cell.abs_row, a->cell.abs_col},
                          CellRef{std::max(a->cell.row, b->cell.row), std::max(a->cell.col, b->cell.col),
                                  b->cell.abs_row, b->cell.abs_col}};
          auto o = shift_cell_range(range, edit);
          if (o.kind == Shift::Unchanged) return std::nullopt;
          if (o.kind == Shift::Deleted) return ref_error();
          return Expr(Expr::RangeOp{Expr(Expr::Ref{a->sheet, o.value.start}), Expr(Expr::Ref{b->sheet, o.value.end})});
        }
        // Here a side is computed, or the qualifiers differ, so there is no single range to trim
        // and each side is remapped by itself.
        auto l = walk(*r.lhs);
        auto rr = walk(*r.rhs);
        if (!l && !rr) return std::nullopt;
        return Expr(Expr::RangeOp{l ? std::move(*l) : *r.lhs, rr ? std::move(*rr) : *r.rhs});
      }
      case calc::ExprKind::Prefix: {
        const auto& p = e.as<Expr::Prefix>();
        auto o = walk(*p.operand);
        if (!o) return std::nullopt;
        return Expr(Expr::Prefix{p.op, std::move(*o)});
      }
      case calc::ExprKind::Percent: {
        const auto& p = e.as<Expr::Percent>();
        auto o = walk(*p.operand);
        if (!o) return std::nullopt;
        return Expr(Expr::Percent{std::move(*o)});
      }
      case calc::ExprKind::Infix: {
        const auto& p = e.as<Expr::Infix>();
        auto l = walk(*p.lhs);
        auto r = walk(*p.rhs);
        if (!l && !r) return std::nullopt;
        return Expr(Expr::Infix{p.op, l ? std::move(*l) : *p.lhs, r ? std::move(*r) : *p.rhs});
      }
      case calc::ExprKind::Call: {
        const auto& c = e.as<Expr::Call>();
        // Holds one slot per argument in the same order, empty where the argument stays, so the
        // rebuild below can pair the two lists by index.
        std::vector<std::optional<Expr>> news;
        bool any = false;
        news.reserve(c.args.size());
        for (const auto& a : c.args) {
          news.push_back(walk(a));
          any = any || news.back().has_value();
        }
        if (!any) return std::nullopt;
        Expr::Call n{c.name, c.function_id, {}};
        n.args.reserve(c.args.size());
        for (std::size_t i = 0; i < c.args.size(); ++i) n.args.push_back(news[i] ? std::move(*news[i]) : c.args[i]);
        return Expr(std::move(n));
      }
      default:
        return std::nullopt;
    }
  }
};

}  // namespace

// `changed` is raised here but never lowered, so one flag can gather the outcome of several
// expressions; the caller has to start it at false. An expression without changes comes back as a
// copy.
Expr remap_expr(const Expr& e, const StructuralEdit& edit, const SheetPredicate& pred, bool& changed) {
  Walker w{edit, pred};
  auto n = w.walk(e);
  if (!n) return e;
  changed = true;
  return std::move(*n);
}

// ---- lexical rules of formula text ------------------------------------------

namespace {

// Characters outside this list belong to names, among them "$", "." and "_", which is why $A$1 is
// read as one token.
bool is_name_delimiter(char c) {
  switch (c) {
    case '"': case '!': case '%': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case '-': case '/': case ':': case '<': case '=': case '>': case '[': case ']': case '^':
      return true;
    default:
      return false;
  }
}

// Whitespace or a delimiter at the offset; sets `len` to the character's length.
bool stops_name(std::string_view t, std::size_t i) {
  // ASCII is answered without decoding. Above that the whole character is decoded, so that a space
  // outside ASCII can end a name too.
  const unsigned char c = static_cast<unsigned char>(t[i]);
  if (c < 0x80) return is_name_delimiter(static_cast<char>(c)) || base::is_white_space(c);
  std::size_t q = i;
  const char32_t cp = base::utf8_next(t, q);
  return base::is_white_space(cp);
}

std::size_t char_len(std::string_view t, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(t[i]);
  if (c < 0x80) return 1;
  std::size_t q = i;
  base::utf8_next(t, q);
  // Never returns 0: the scanners advance by this length and would loop forever if the decoder
  // made no progress.
  return q > i ? q - i : 1;
}

}  // namespace

// Expects i on the opening quote and returns the offset after the closing one. A doubled quote is
// part of the text, so the six characters "a""b" give 6. An unterminated literal runs to the end
// of the text, which ends the caller's scan.
std::size_t skip_string_literal(std::string_view t, std::size_t i) {
  ++i;
  while (i < t.size()) {
    if (t[i] == '"') {
      if (i + 1 < t.size() && t[i + 1] == '"') { i += 2; continue; }
      return i + 1;
    }
    ++i;
  }
  return t.size();
}

// Reads a quoted or a bare name starting exactly at the offset. For 'It''s' the name is It's while
// the offsets cover the quotes, so the token can still be located in the text.
std::optional<NameToken> read_name_token(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return std::nullopt;
  if (text[offset] == '\'') {
    std::string name;
    std::size_t i = offset + 1;
    while (i < text.size()) {
      if (text[i] == '\'') {
        if (i + 1 < text.size() && text[i + 1] == '\'') {
          name.push_back('\'');
          i += 2;
          continue;
        }
        return NameToken{std::move(name), offset, i + 1, true};
      }
      name.push_back(text[i]);
      ++i;
    }
    // The closing quote is missing. split_top_level_commas gives up on this, while
    // scan_sheet_tokens steps over the quote and reads on.
    return std::nullopt;
  }
  std::size_t i = offset;
  while (i < text.size() && !stops_name(text, i)) i += char_len(text, i);
  // A delimiter or space at the offset gives none instead of an empty name, so callers know they
  // must advance by themselves.
  if (i == offset) return std::nullopt;
  return NameToken{std::string(text.substr(offset, i - offset)), offset, i, false};
}

namespace {


// Offset after the "}" matching the "{" at i; none when unterminated.
std::optional<std::size_t> skip_braces(std::string_view t, std::size_t i) {
  // Braces are not counted as nested: the first "}" outside a string literal closes the group.
  ++i;
  while (i < t.size()) {
    if (t[i] == '"') { i = skip_string_literal(t, i); continue; }
    if (t[i] == '}') return i + 1;
    ++i;
  }
  return std::nullopt;
}

}  // namespace

// Returns views into the text, one more than there are top-level commas: "A1,SUM(B1,C1)" gives A1
// and SUM(B1,C1), and empty text gives one empty piece. Unbalanced brackets or an open quote or
// brace give none.
std::optional<std::vector<std::string_view>> split_top_level_commas(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t depth = 0, piece_start = 0, i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') { i = skip_string_literal(text, i); continue; }
    if (c == '\'') {
      // A quoted sheet name may itself contain commas or brackets, as in 'a,b'!A1, so it is
      // skipped as a unit.
      auto n = read_name_token(text, i);
      if (!n) return std::nullopt;
      i = n->end;
      continue;
    }
    if (c == '{') {
      auto e = skip_braces(text, i);
      if (!e) return std::nullopt;
      i = *e;
      continue;
    }
    if (c == '(' || c == '[') ++depth;
    else if (c == ')' || c == ']') {
      if (depth == 0) return std::nullopt;
      --depth;
    } else if (c == ',' && depth == 0) {
      pieces.push_back(text.substr(piece_start, i - piece_start));
      piece_start = i + 1;
    }
    ++i;
  }
  if (depth != 0) return std::nullopt;
  pieces.push_back(text.substr(piece_start));
  return pieces;
}

// Lists the names outside string literals and square brackets in text order, marking those that
// qualify a reference. Jan:Mar!A1 yields a qualified token from Jan to Mar, then an unqualified
// A1.
std::vector<SheetToken> scan_sheet_tokens(std::string_view text) {
  std::vector<SheetToken> out;
  std::size_t depth = 0, i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') { i = skip_string_literal(text, i); continue; }
    if (c == '[') { ++depth; ++i; continue; }
    // A stray "]" is ignored, because lowering a depth of 0 would wrap the unsigned counter and
    // hide the rest of the text.
    if (c == ']') { if (depth > 0) --depth; ++i; continue; }
    if (depth > 0) { ++i; continue; }
    auto n = read_name_token(text, i);
    if (!n) { i += char_len(text, i); continue; }
    SheetToken tok;
    tok.start = n->start;
    // In [1]Jan!A1 the name follows a bracketed prefix, so it does not name a sheet by itself; the
    // two searches below pass over such tokens.
    tok.after_bracket = n->start > 0 && text[n->start - 1] == ']';
    const std::size_t e = n->end;
    // Looks ahead for a span whose ends are separate tokens, as in Jan:Mar!A1. Without a "!" right
    // after the second name, as in A1:B2, the first name falls through and the second is read in a
    // later round.
    if (e < text.size() && text[e] == ':') {
      auto m = read_name_token(text, e + 1);
      if (m && m->end < text.size() && text[m->end] == '!') {
        tok.first = n->name;
        tok.last = m->name;
        tok.bang = m->end;
        tok.qualified = true;
        out.push_back(std::move(tok));
        i = m->end + 1;
        continue;
      }
    }
    if (e < text.size() && text[e] == '!') {
      // With the span inside one pair of quotes, as in 'Jan:Mar'!A1, the colon is part of the
      // token and is split here. A single sheet gets the same first and last name.
      auto [f, l] = split_qualifier(n->name);
      tok.first = std::string(f);
      tok.last = std::string(l);
      tok.bang = e;
      tok.qualified = true;
      out.push_back(std::move(tok));
      i = e + 1;
      continue;
    }
    tok.first = n->name;
    tok.last = n->name;
    // For an unqualified token this is the offset after the name, not that of a "!", so check
    // `qualified` before using it.
    tok.bang = e;
    tok.followed_by_paren = !n->quoted && e < text.size() && text[e] == '(';
    out.push_back(std::move(tok));
    i = e;
  }
  return out;
}

// Reports a qualifier that names the edited sheet while one of its names is not in the lookup.
// With Jan edited and no sheet called Old, Jan:Old!A1 is such a case: its span has no second
// position to compare with.
bool find_unresolvable_3d_ref(std::string_view text, const SheetLookup& lookup) {
  // No token can be qualified without a "!", so most plain text is spared the scan.
  if (text.find('!') == std::string_view::npos) return false;
  const std::string edited = base::fold_case(lookup.edited_name);
  for (const auto& t : scan_sheet_tokens(text)) {
    if (!t.qualified || t.after_bracket) continue;
    const std::string f = base::fold_case(t.first), l = base::fold_case(t.last);
    const bool fa = lookup.by_lower.count(f) != 0, la = lookup.by_lower.count(l) != 0;
    if (fa && la) continue;
    if (f == edited || l == edited) return true;
  }
  return false;
}

// Spans with two known ends are judged by position, so Jan:Mar!A1 touches Feb lying between them
// though Feb is not written. When an end is unknown, a match of either name with the edited sheet
// decides.
bool qualifier_touches_edited_sheet(std::string_view text, const SheetLookup& lookup) {
  if (text.find('!') == std::string_view::npos) return false;
  const std::string edited = base::fold_case(lookup.edited_name);
  for (const auto& t : scan_sheet_tokens(text)) {
    if (!t.qualified || t.after_bracket) continue;
    const std::string f = base::fold_case(t.first), l = base::fold_case(t.last);
    auto a = lookup.by_lower.find(f);
    auto b = lookup.by_lower.find(l);
    if (a != lookup.by_lower.end() && b != lookup.by_lower.end()) {
      const auto lo = std::min(a->second, b->second), hi = std::max(a->second, b->second);
      if (lookup.edited >= lo && lookup.edited <= hi) return true;
    } else if (f == edited || l == edited) {
      return true;
    }
  }
  return false;
}

}  // namespace vantreo::ops
