/*
 * Compares tokens and renders them as debug text. A token's kind decides which of its fields carry
 * meaning, so both operator== and token_debug switch on the kind and read just those fields; kinds
 * without a payload are described by their name alone. The parser puts the rendered text into its
 * "unexpected token" errors.
 */
#include "calc/syntax/token.hpp"

#include <fmt/format.h>

#include "base/numtext.hpp"

namespace vantreo::calc {

namespace {

// Indexed by the enum's numeric value, so the order must follow TokenKind. The assertion below
// compares the count alone: two swapped names would still build, and a kind added after Semicolon
// would go unnoticed.
constexpr std::string_view kTokenNames[] = {
    "Num",   "Str",     "Bool", "ErrLit", "Ident",  "Name",   "Ref",    "Range",  "ColumnRange", "RowRange", "TableRef",
    "Plus",  "Minus",   "Star", "Slash",  "Caret",  "Amp",    "Percent", "Eq",    "Ne",          "Lt",       "Le",
    "Gt",    "Ge",      "LParen", "RParen", "Comma", "Colon", "LBrace", "RBrace", "Semicolon",
};
static_assert(std::size(kTokenNames) == static_cast<std::size_t>(TokenKind::Semicolon) + 1);

// Rust-like quoted text: "a\"b".
void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    // Just the quote and the backslash are escaped; a line break or other control character goes
    // out as it is.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// Keeps an absent value apart from an empty one: None against Some("").
void append_opt_quoted(std::string& out, const std::optional<std::string_view>& s) {
  if (!s) {
    out += "None";
    return;
  }
  out += "Some(";
  append_quoted(out, *s);
  out += ")";
}

// Doubled braces are fmt's escape for literal ones. The numbers are printed as stored, with
// columns not turned into letters: { start: 0, end: 2, abs_start: true, abs_end: false }.
void append_line(std::string& out, std::uint32_t start, std::uint32_t end, bool abs_start, bool abs_end) {
  out += fmt::format("{{ start: {}, end: {}, abs_start: {}, abs_end: {} }}", start, end, abs_start, abs_end);
}

}  // namespace

// The lookup has no bounds check, so `k` must be a declared enumerator.
std::string_view token_kind_name(TokenKind k) noexcept { return kTokenNames[static_cast<std::size_t>(k)]; }

// Fields unused by a kind may differ without effect. An Ident and a Name with the same text are
// unequal, because the kind is compared first.
bool operator==(const Token& a, const Token& b) noexcept {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    // Plain floating-point comparison: 0.0 equals -0.0, and a NaN would not equal itself.
    case TokenKind::Num: return a.number == b.number;
    case TokenKind::Str:
    case TokenKind::Ident: return a.text == b.text;
    case TokenKind::Bool: return a.boolean == b.boolean;
    case TokenKind::ErrLit: return a.error == b.error;
    case TokenKind::Name: return a.sheet == b.sheet && a.text == b.text;
    // A single cell sits in range.start; range.end is ignored here and in token_debug.
    case TokenKind::Ref: return a.sheet == b.sheet && a.range.start == b.range.start;
    case TokenKind::Range: return a.sheet == b.sheet && a.range == b.range;
    case TokenKind::ColumnRange: return a.sheet == b.sheet && a.columns == b.columns;
    case TokenKind::RowRange: return a.sheet == b.sheet && a.rows == b.rows;
    case TokenKind::TableRef:
      // The first half covers two absent selectors, the second compares contents. If just one is
      // present, neither half holds and the tokens differ.
      return a.text == b.text && (a.table_selector == b.table_selector ||
                                  (a.table_selector && b.table_selector && *a.table_selector == *b.table_selector));
    default: return true;
  }
}

std::string token_debug(const Token& t) {
  std::string out(token_kind_name(t.kind));
  switch (t.kind) {
    case TokenKind::Num: {
      out += "(";
      base::append_shortest_double(out, t.number);
      out += ")";
      break;
    }
    case TokenKind::Str:
    case TokenKind::Ident:
      out += "(";
      append_quoted(out, t.text);
      out += ")";
      break;
    case TokenKind::Bool: out += t.boolean ? "(true)" : "(false)"; break;
    case TokenKind::ErrLit:
      out += "(";
      out += model::error_name(t.error);
      out += ")";
      break;
    case TokenKind::Name:
      out += " { scope: ";
      append_opt_quoted(out, t.sheet);
      out += ", name: ";
      append_quoted(out, t.text);
      out += " }";
      break;
    case TokenKind::Ref:
      out += " { sheet: ";
      append_opt_quoted(out, t.sheet);
      out += ", cell: " + model::debug_string(t.range.start) + " }";
      break;
    case TokenKind::Range:
      out += " { sheet: ";
      append_opt_quoted(out, t.sheet);
      out += ", range: CellRange { start: " + model::debug_string(t.range.start) +
             ", end: " + model::debug_string(t.range.end) + " } }";
      break;
    // Both kinds share one layout but keep their bounds in separate fields, so `cols` picks the
    // label as well as the field to read.
    case TokenKind::ColumnRange:
    case TokenKind::RowRange: {
      const bool cols = t.kind == TokenKind::ColumnRange;
      out += " { sheet: ";
      append_opt_quoted(out, t.sheet);
      out += cols ? ", range: ColumnRange " : ", range: RowRange ";
      if (cols) append_line(out, t.columns.start, t.columns.end, t.columns.abs_start, t.columns.abs_end);
      else append_line(out, t.rows.start, t.rows.end, t.rows.abs_start, t.rows.abs_end);
      out += " }";
      break;
    }
    case TokenKind::TableRef: {
      out += " { table: ";
      append_quoted(out, t.text);
      out += ", selector: TableSelector { bands: [";
      if (t.table_selector) {
        const TableSelector& s = *t.table_selector;
        for (std::size_t i = 0; i < s.bands.size(); ++i) {
          if (i) out += ", ";
          out += table_band_name(s.bands[i]);
        }
        out += "], first_column: ";
        // The two arms of the conditional need a common type, hence the explicit optional around
        // the view.
        append_opt_quoted(out, s.first_column ? std::optional<std::string_view>(*s.first_column) : std::nullopt);
        out += ", last_column: ";
        append_opt_quoted(out, s.last_column ? std::optional<std::string_view>(*s.last_column) : std::nullopt);
      } else {
        // Closes the bracket opened before the branch. An absent selector therefore prints the
        // same text as a present one with no bands and no columns.
        out += "], first_column: None, last_column: None";
      }
      out += " } }";
      break;
    }
    // Operators and punctuation end up here and keep the bare name, such as "Comma".
    default: break;
  }
  return out;
}

}  // namespace vantreo::calc
