// Rewriting chart and defined-name formula text under a structural edit:
// piece by piece, through the parsed tree where that is safe and token by
// token otherwise, keeping unchanged text byte for byte.
#include <algorithm>

#include "base/a1.hpp"
#include "base/unicode.hpp"
#include "calc/syntax/parser.hpp"
#include "calc/syntax/writer.hpp"
#include "ops/remap.hpp"

namespace vantreo::ops {

using calc::Expr;
using Outcome = RewriteOutcome::Kind;

// Folds case on insertion so the lookup in classify_reference_text, which folds the token too,
// ignores letter case. Names that differ by case alone collapse into one entry.
NameSet make_name_set(const std::vector<model::DefinedName>& names) {
  NameSet s;
  s.reserve(names.size());
  for (const auto& n : names) s.insert(base::fold_case(n.name));
  return s;
}

namespace {

struct LineSide {
  std::uint32_t index = 0;
  bool columns = false;
  bool abs = false;
};

// Reads one side of a whole-column or whole-row range into a zero-based index: "$C" gives index 2
// with columns and abs set, "7" gives index 6. A mix such as "A1" is neither all letters nor all
// digits and yields nullopt.
std::optional<LineSide> parse_line_side(std::string_view s) {
  LineSide out;
  if (!s.empty() && s[0] == '$') out.abs = true, s.remove_prefix(1);
  // An empty view would satisfy both all_of tests below and pass as letters, so a bare "$" or a
  // missing side has to stop here.
  if (s.empty()) return std::nullopt;
  const bool letters = std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
  const bool digits = std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (letters) {
    if (s.size() > 3) return std::nullopt;
    const auto col = base::read_column_letters(s, model::kMaxColumns, 3, base::LetterCase::Any).column;
    if (col > model::kMaxColumns) return std::nullopt;
    out.index = static_cast<std::uint32_t>(col - 1);
    out.columns = true;
    return out;
  }
  if (digits) {
    // Skips leading zeros but keeps the last digit, so "007" reads as 7 while "000" reduces to "0"
    // and fails the lower bound.
    std::size_t i = 0;
    while (i + 1 < s.size() && s[i] == '0') ++i;
    // With at most seven significant digits the sum below stays under 10,000,000 and cannot
    // overflow 32 bits before the row limit is checked.
    if (s.size() - i > 7) return std::nullopt;
    std::uint32_t n = 0;
    for (; i < s.size(); ++i) n = n * 10 + static_cast<std::uint32_t>(s[i] - '0');
    if (n < 1 || n > model::kMaxRows) return std::nullopt;
    out.index = n - 1;
    return out;
  }
  return std::nullopt;
}

void append_line_side(std::string& out, std::uint32_t index, bool columns, bool abs) {
  if (abs) out.push_back('$');
  if (columns) model::append_column_letters(out, index);
  else out += std::to_string(index + 1);
}

std::string line_text(std::uint32_t first, std::uint32_t last, const LineRange& lr) {
  std::string out;
  append_line_side(out, first, lr.columns, lr.abs_first);
  out.push_back(':');
  append_line_side(out, last, lr.columns, lr.abs_last);
  return out;
}

constexpr std::string_view kErrorLiterals[] = {"#DIV/0!", "#N/A", "#NAME?", "#NULL!", "#NUM!",
                                               "#REF!",   "#VALUE!", "#SPILL!", "#CALC!"};

// Length of the error literal at i, or 0.
std::size_t error_literal_at(std::string_view t, std::size_t i) {
  for (auto lit : kErrorLiterals)
    if (t.size() - i >= lit.size() && base::ascii_iequals(t.substr(i, lit.size()), lit)) return lit.size();
  return 0;
}

// True when the range and the edit lie on the same axis. A:C is untouched by a row edit, just as
// 3:7 is by a column edit, so callers can leave such ranges alone.
bool edit_along(bool columns, const StructuralEdit& e) { return columns != e.is_rows(); }

// Walks the tree and refuses it as soon as one node is a whole-line range, a table reference or a
// range operator. One such node deep inside a call argument sends the whole piece to token_route
// instead.
bool tree_route_allowed(const Expr& e) {
  switch (e.kind()) {
    case calc::ExprKind::ColumnRange:
    case calc::ExprKind::RowRange:
    case calc::ExprKind::TableRef:
    case calc::ExprKind::RangeOp:
      return false;
    case calc::ExprKind::Prefix: return tree_route_allowed(*e.as<Expr::Prefix>().operand);
    case calc::ExprKind::Percent: return tree_route_allowed(*e.as<Expr::Percent>().operand);
    case calc::ExprKind::Infix: {
      const auto& n = e.as<Expr::Infix>();
      return tree_route_allowed(*n.lhs) && tree_route_allowed(*n.rhs);
    }
    case calc::ExprKind::Call:
      for (const auto& a : e.as<Expr::Call>().args)
        if (!tree_route_allowed(a)) return false;
      return true;
    default:
      return true;
  }
}

// Looks for a cell or range without a sheet. Line ranges and range operators fall into the default
// answer of false, so rewrite_piece calls this after tree_route_allowed has ruled those kinds out.
bool has_unqualified_ref(const Expr& e) {
  switch (e.kind()) {
    case calc::ExprKind::Ref: return !e.as<Expr::Ref>().sheet;
    case calc::ExprKind::Range: return !e.as<Expr::Range>().sheet;
    case calc::ExprKind::Prefix: return has_unqualified_ref(*e.as<Expr::Prefix>().operand);
    case calc::ExprKind::Percent: return has_unqualified_ref(*e.as<Expr::Percent>().operand);
    case calc::ExprKind::Infix: {
      const auto& n = e.as<Expr::Infix>();
      return has_unqualified_ref(*n.lhs) || has_unqualified_ref(*n.rhs);
    }
    case calc::ExprKind::Call:
      for (const auto& a : e.as<Expr::Call>().args)
        if (has_unqualified_ref(a)) return true;
      return false;
    default:
      return false;
  }
}

// NotRef lets token_route step over a token, whereas Unrecognised makes it give up on the piece.
enum class RefClass : std::uint8_t { Cell, Range, Line, NotRef, Unrecognised };

// Decides what a token's text means once its qualifier is cut off. Text that reads as a reference
// and also matches a defined name is ambiguous: with a name "AB12" in the set, the text AB12 comes
// back Unrecognised, not Cell.
RefClass classify_reference_text(std::string_view t, const NameSet& names) {
  RefClass parsed = RefClass::Unrecognised;
  if (model::parse_cell_address(t)) parsed = RefClass::Cell;
  else if (model::parse_range(t)) parsed = RefClass::Range;
  else if (parse_line_range(t) && t.find('!') == std::string_view::npos) parsed = RefClass::Line;
  const bool is_name = !t.empty() && names.count(base::fold_case(t)) != 0;
  if (parsed != RefClass::Unrecognised) return is_name ? RefClass::Unrecognised : parsed;
  // A leading digit marks a number here, since row ranges such as 3:7 were already matched above.
  if (is_name || (!t.empty() && t[0] >= '0' && t[0] <= '9') || base::ascii_iequals(t, "TRUE") ||
      base::ascii_iequals(t, "FALSE"))
    return RefClass::NotRef;
  return RefClass::Unrecognised;
}

// Holds offsets into the scanned text. For "Data!A1#" start is 0, ref_off 5, ref_len 2 and end 8:
// end covers the spill mark while ref_len leaves it out. ref_text must be given the same text that
// was scanned.
struct RefToken {
  std::optional<std::string> qualifier;
  std::size_t start = 0;
  std::size_t ref_off = 0;  // prefix is [start, ref_off)
  std::size_t ref_len = 0;
  bool spill = false;
  std::size_t end = 0;
  std::string_view ref_text(std::string_view t) const { return t.substr(ref_off, ref_len); }
};

// For a Token, next equals the token's end. For Unscannable it is left at 0 and must not be used
// to continue.
struct Scan {
  enum class Kind : std::uint8_t { Token, Skip, Unscannable } kind = Kind::Skip;
  RefToken token;
  std::size_t next = 0;  // Skip: where to continue
};

// Reads an optional '@', an optional sheet qualifier and then a reference or name, joining "A1:B2"
// into one token where it can. It judges shape only; whether the text is really a reference is
// left to classify_reference_text.
Scan scan_reference_token(std::string_view t, std::size_t offset) {
  Scan out;
  std::size_t p = offset;
  if (p < t.size() && t[p] == '@') ++p;
  auto n1 = read_name_token(t, p);
  if (!n1) {
    // Steps over one character, so the loop in token_route moves on past operators, blanks and
    // brackets.
    out.next = offset + 1;
    return out;
  }
  RefToken tok;
  tok.start = offset;
  std::size_t pos = n1->end;
  bool qualified = false;
  if (pos < t.size() && t[pos] == ':') {
    auto n2 = read_name_token(t, pos + 1);
    // "Jan:Mar!B2" has a sheet span as its qualifier. An unquoted first name that reads as a cell,
    // as in "A1:Data!B2", is left out, because there the colon joins two references and
    // token_route handles the pair.
    if (n2 && n2->end < t.size() && t[n2->end] == '!' && (n1->quoted || !model::parse_cell_address(n1->name))) {
      tok.qualifier = n1->name + ":" + n2->name;
      pos = n2->end + 1;
      qualified = true;
    }
  }
  if (!qualified && pos < t.size() && t[pos] == '!') {
    tok.qualifier = n1->name;
    pos = pos + 1;
    qualified = true;
  }
  std::size_t ref_start = 0, ref_end = 0;
  if (qualified) {
    // A qualified error such as Data!#REF! has no address to shift, so it is skipped whole.
    // Another '#' after the bang cannot be read.
    if (pos < t.size() && t[pos] == '#') {
      const std::size_t n = error_literal_at(t, pos);
      if (n == 0) {
        out.kind = Scan::Kind::Unscannable;
        return out;
      }
      out.next = pos + n;
      return out;
    }
    auto r = read_name_token(t, pos);
    if (!r) {
      out.kind = Scan::Kind::Unscannable;
      return out;
    }
    ref_start = r->start;
    ref_end = r->end;
  } else {
    // A name directly before '(' is a function name. Skipping it here keeps a function whose name
    // looks like a cell address from being shifted.
    if (!n1->quoted && pos < t.size() && t[pos] == '(') {
      out.next = pos;
      return out;
    }
    ref_start = n1->start;
    ref_end = n1->end;
  }
  // Takes in the right side of a colon unless it is itself a sheet qualifier or a function call.
  // In those cases the token ends before the colon and the caller looks at what follows.
  if (ref_end < t.size() && t[ref_end] == ':') {
    auto n3 = read_name_token(t, ref_end + 1);
    if (n3 && !(n3->end < t.size() && (t[n3->end] == '!' || t[n3->end] == '('))) ref_end = n3->end;
  }
  tok.ref_off = ref_start;
  // Set before the spill mark is trimmed, so replacing [start, end) also replaces the '#'.
  tok.end = ref_end;
  if (ref_end > ref_start && t[ref_end - 1] == '#') {
    tok.spill = true;
    --ref_end;
  }
  tok.ref_len = ref_end - ref_start;
  out.kind = Scan::Kind::Token;
  out.token = std::move(tok);
  out.next = out.token.end;
  return out;
}

std::size_t skip_ws(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// The returned view points into the optional's string and must not outlive it.
std::optional<std::string_view> qv(const std::optional<std::string>& q) {
  if (!q) return std::nullopt;
  return std::string_view(*q);
}

bool is_ref_run_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '$' || c == ':';
}

// Whether the piece holds an unqualified reference outside strings, quoted
// names and brackets.
bool has_bare_reference(std::string_view t) {
  std::size_t i = 0, depth = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') { i = skip_string_literal(t, i); continue; }
    if (c == '\'') {
      auto n = read_name_token(t, i);
      // An unreadable quoted name ends the search, since what follows cannot be told apart from
      // quoted text.
      i = n ? n->end : t.size();
      continue;
    }
    if (c == '[') { ++depth; ++i; continue; }
    if (c == ']') { if (depth) --depth; ++i; continue; }
    if (depth || !is_ref_run_char(c) || c == ':') { ++i; continue; }
    // A run must start a token: not in the middle of a longer name.
    if (i > 0) {
      const unsigned char pc = static_cast<unsigned char>(t[i - 1]);
      if (is_ref_run_char(static_cast<char>(pc)) || pc == '_' || pc == '.' || pc >= 0x80) { ++i; continue; }
    }
    std::size_t j = i;
    while (j < t.size() && is_ref_run_char(t[j])) ++j;
    const std::string_view run = t.substr(i, j - i);
    // Looks back across blanks, so that in "Data! A1" the run still counts as qualified.
    std::size_t b = i;
    while (b > 0 && (t[b - 1] == ' ' || t[b - 1] == '\t')) --b;
    const bool after_bang = b > 0 && t[b - 1] == '!';
    const bool before_bang = j < t.size() && t[j] == '!';
    // In "A1_total" or "A1.x" the run is just the beginning of a longer name, not a reference.
    const bool continues = j < t.size() && (t[j] == '_' || t[j] == '.' || static_cast<unsigned char>(t[j]) >= 0x80);
    if (!after_bang && !before_bang && !continues &&
        (model::parse_cell_address(run) || model::parse_range(run) || parse_line_range(run)))
      return true;
    i = j;
  }
  return false;
}

struct PieceResult {
  Outcome kind = Outcome::Unchanged;
  std::string text;
};

// Walks the piece left to right and replaces just the references that move or vanish, copying
// everything between them verbatim. The predicate tells whether a qualifier, or nullopt for none,
// is affected by the edit. A failure return drops the partly built output, so a piece is rewritten
// whole or not at all.
PieceResult token_route(std::string_view t, const StructuralEdit& edit, const SheetPredicate& pred,
                        bool refuse_unqualified, const NameSet& names) {
  std::string out;
  std::size_t copied = 0;
  bool changed = false;
  // Calls must come in increasing text order, because the gap since the last replacement is copied
  // from `copied` up to `from`.
  auto splice = [&](std::size_t from, std::size_t to, std::string_view with) {
    out.append(t.substr(copied, from - copied));
    out.append(with);
    copied = to;
    changed = true;
  };
  const PieceResult unscannable{Outcome::Unscannable, {}};
  const PieceResult unresolved{Outcome::UnresolvedSheet, {}};
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') { i = skip_string_literal(t, i); continue; }
    if (c == '#') {
      const std::size_t n = error_literal_at(t, i);
      if (n == 0) return unscannable;
      i += n;
      continue;
    }
    if (c == '[' || c == ']') return unscannable;
    // Array constants are passed over whole. Strings inside are skipped first, so the brace within
    // {"}",1} does not close the array early.
    if (c == '{') {
      std::size_t j = i + 1;
      bool closed = false;
      while (j < t.size()) {
        if (t[j] == '"') { j = skip_string_literal(t, j); continue; }
        if (t[j] == '}') { closed = true; break; }
        ++j;
      }
      if (!closed) return unscannable;
      i = j + 1;
      continue;
    }
    Scan s = scan_reference_token(t, i);
    if (s.kind == Scan::Kind::Unscannable) return unscannable;
    if (s.kind == Scan::Kind::Skip) {
      i = s.next;
      continue;
    }
    RefToken a = std::move(s.token);
    // A pair: two tokens around a colon.
    std::size_t p = skip_ws(t, a.end);
    if (p < t.size() && t[p] == ':') {
      std::size_t q = skip_ws(t, p + 1);
      // In "A1:#REF!" the right side is an error, so the left side is handled below as a token of
      // its own.
      if (q < t.size() && !(t[q] == '#' && error_literal_at(t, q) != 0)) {
        Scan s2 = scan_reference_token(t, q);
        if (s2.kind == Scan::Kind::Token) {
          RefToken b = std::move(s2.token);
          // Tested before the shape checks, so a missing sheet is reported as such even when the
          // pair could not be rewritten anyway.
          if (refuse_unqualified && !a.qualifier) return unresolved;
          const bool cells = !a.spill && !b.spill && model::parse_cell_address(a.ref_text(t)) &&
                             model::parse_cell_address(b.ref_text(t));
          // The right side may omit its sheet and take the left one's, but "A1:Data!B2" is refused
          // because only its right side names a sheet.
          const bool same = !b.qualifier || (a.qualifier && base::fold_equals(*a.qualifier, *b.qualifier));
          if (!cells || !same) return unscannable;
          if (pred(qv(a.qualifier))) {
            const auto ca = *model::parse_cell_address(a.ref_text(t));
            const auto cb = *model::parse_cell_address(b.ref_text(t));
            // Puts the corners in order before shifting: "B5 : A2" becomes start A2 and end B5.
            model::CellRange r{model::CellRef{std::min(ca.row, cb.row), std::min(ca.col, cb.col), ca.abs_row, ca.abs_col},
                               model::CellRef{std::max(ca.row, cb.row), std::max(ca.col, cb.col), cb.abs_row, cb.abs_col}};
            auto o = shift_cell_range(r, edit);
            if (o.kind == Shift::Deleted) {
              splice(a.start, b.end, "#REF!");
            } else if (o.kind == Shift::Moved) {
              // Rebuilds the pair around its original prefixes and the exact text between the
              // tokens. If both corners move down one row, "Data!A1 : Data!B2" becomes "Data!A2 :
              // Data!B3", blanks included.
              std::string w(t.substr(a.start, a.ref_off - a.start));
              model::append_cell_address(w, o.value.start);
              w.append(t.substr(a.end, b.start - a.end));
              w.append(t.substr(b.start, b.ref_off - b.start));
              model::append_cell_address(w, o.value.end);
              splice(a.start, b.end, w);
            }
          }
          i = b.end;
          continue;
        }
        if (s2.kind == Scan::Kind::Unscannable) return unscannable;
      }
    }
    i = a.end;
    const std::string_view ref = a.ref_text(t);
    // Checked before classification, so text on an unaffected sheet that cannot be classified does
    // not fail the piece.
    if (a.qualifier && !pred(qv(a.qualifier))) continue;
    const RefClass cls = classify_reference_text(ref, names);
    if (cls == RefClass::NotRef && !a.spill) continue;
    // A NotRef gets here only with a spill mark, as in a defined name followed by '#', and is
    // refused along with unknown words.
    if (cls == RefClass::NotRef || cls == RefClass::Unrecognised) return unscannable;
    std::optional<LineRange> line;
    if (cls == RefClass::Line) line = parse_line_range(ref);
    // An unqualified A:C under a row edit comes out the same whichever sheet it means, so it is
    // exempt from the refusal.
    if (!a.qualifier && refuse_unqualified && !(line && !edit_along(line->columns, edit))) return unresolved;
    if (!a.qualifier && !pred(std::nullopt)) continue;
    const std::string_view prefix = t.substr(a.start, a.ref_off - a.start);
    if (cls == RefClass::Cell) {
      auto o = shift_cell_ref(*model::parse_cell_address(ref), edit);
      if (o.kind == Shift::Deleted) splice(a.start, a.end, "#REF!");
      else if (o.kind == Shift::Moved) {
        std::string w(prefix);
        model::append_cell_address(w, o.value);
        if (a.spill) w.push_back('#');
        splice(a.start, a.end, w);
      }
      continue;
    }
    // A spill mark is accepted on a single cell, not on a range or line range.
    if (a.spill) return unscannable;
    if (cls == RefClass::Range) {
      auto o = shift_cell_range(*model::parse_range(ref), edit);
      if (o.kind == Shift::Deleted) splice(a.start, a.end, "#REF!");
      else if (o.kind == Shift::Moved) splice(a.start, a.end, std::string(prefix) + model::format_range(o.value));
      continue;
    }
    // `line` is set here, because the other classes have already continued or returned.
    auto o = shift_line_range(line->first, line->last, line->columns, edit);
    if (o.kind == Shift::Deleted) splice(a.start, a.end, "#REF!");
    else if (o.kind == Shift::Moved) splice(a.start, a.end, std::string(prefix) + line_text(o.value.first, o.value.last, *line));
  }
  if (!changed) return {};
  out.append(t.substr(copied));
  return {Outcome::Rewritten, std::move(out)};
}

// Tries three routes in order: a piece that is wholly one line range, then the parsed tree, then
// the token scan. An Unchanged result carries no text; rewrite_formula uses the original piece.
PieceResult rewrite_piece(std::string_view piece, const StructuralEdit& edit, const SheetPredicate& pred,
                          bool refuse_unqualified, const NameSet& names) {
  if (auto lr = parse_line_range(piece)) {
    const bool along = edit_along(lr->columns, edit);
    if (refuse_unqualified && !lr->qualifier && along) return {Outcome::UnresolvedSheet, {}};
    if (along && pred(qv(lr->qualifier))) {
      auto o = shift_line_range(lr->first, lr->last, lr->columns, edit);
      if (o.kind == Shift::Deleted) return {Outcome::Rewritten, "#REF!"};
      if (o.kind == Shift::Moved) return {Outcome::Rewritten, lr->prefix + line_text(o.value.first, o.value.last, *lr)};
    }
    return {};
  }
  if (auto tree = calc::parse_formula(piece); tree && tree_route_allowed(*tree)) {
    if (refuse_unqualified && has_unqualified_ref(*tree)) return {Outcome::UnresolvedSheet, {}};
    bool changed = false;
    Expr n = remap_expr(*tree, edit, pred, changed);
    if (!changed) return {};
    std::string text = calc::unparse_formula(n);
    // Parses the generated text again, so a formula the parser would reject is reported as a
    // failure and not stored as a rewrite.
    if (!calc::parse_formula(text)) return {Outcome::ReparseFailed, {}};
    return {Outcome::Rewritten, std::move(text)};
  }
  PieceResult r = token_route(piece, edit, pred, refuse_unqualified, names);
  // The token scan may give up before it reaches a reference without a sheet. This second look
  // reports the missing sheet as the more specific reason.
  if (r.kind == Outcome::Unscannable && refuse_unqualified && has_bare_reference(piece))
    return {Outcome::UnresolvedSheet, {}};
  return r;
}

}  // namespace

// Accepts an optional qualifier followed by two sides of the same kind, so "A:3" fails. The prefix
// keeps the source text through the '!', ready to be put back unchanged, and "C:A" is ordered to
// first 0 and last 2.
std::optional<LineRange> parse_line_range(std::string_view text) {
  LineRange lr;
  std::string_view range = text;
  if (auto n = read_name_token(text, 0); n && n->end < text.size() && text[n->end] == '!') {
    lr.qualifier = n->name;
    lr.prefix = std::string(text.substr(0, n->end + 1));
    range = text.substr(n->end + 1);
  }
  const auto colon = range.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto a = parse_line_side(range.substr(0, colon));
  auto b = parse_line_side(range.substr(colon + 1));
  if (!a || !b || a->columns != b->columns) return std::nullopt;
  lr.columns = a->columns;
  lr.first = std::min(a->index, b->index);
  lr.last = std::max(a->index, b->index);
  lr.abs_first = a->abs;
  lr.abs_last = b->abs;
  return lr;
}

// Takes off a leading '=', rewrites each top-level comma piece by itself and joins them again. The
// first piece that fails abandons the whole formula with that piece's outcome. When no piece
// changes the result is Unchanged with empty text, so callers must keep their own copy.
RewriteOutcome rewrite_formula(std::string_view text, const StructuralEdit& edit, const SheetPredicate& pred,
                               bool refuse_unqualified, const NameSet& names) {
  const bool eq = !text.empty() && text[0] == '=';
  if (eq) text.remove_prefix(1);
  auto pieces = split_top_level_commas(text);
  if (!pieces) return {Outcome::Unscannable, {}};
  std::vector<std::string> outs;
  outs.reserve(pieces->size());
  bool any = false;
  for (auto piece : *pieces) {
    PieceResult r = rewrite_piece(piece, edit, pred, refuse_unqualified, names);
    if (r.kind == Outcome::Rewritten) {
      outs.push_back(std::move(r.text));
      any = true;
    } else if (r.kind == Outcome::Unchanged) {
      outs.emplace_back(piece);
    } else {
      return {r.kind, {}};
    }
  }
  if (!any) return {};
  std::string out = eq ? "=" : "";
  for (std::size_t i = 0; i < outs.size(); ++i) {
    if (i) out.push_back(',');
    out += outs[i];
  }
  return {Outcome::Rewritten, std::move(out)};
}

}  // namespace vantreo::ops
