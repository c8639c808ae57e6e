/*
 * Turns a formula tree back into formula text. The walk is done by write, which appends to one
 * string passed down through the recursion, so no state outlives a call; the functions at the end
 * are thin entry points to it and to its helpers. Each recursive call carries a level, and an
 * infix operator that binds more weakly than that level is put in parentheses. Sheet names, text
 * literals and table columns each have their own escaping, and a range operator gets a space where
 * its two sides would otherwise read as one token.
 */
#include "calc/syntax/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/numtext.hpp"
#include "base/unicode.hpp"
#include "calc/syntax/lexer.hpp"

namespace vantreo::calc {

namespace {

// Higher than every infix level, so an infix expression under a sign or a percent gets
// parentheses. A minus over the power 2^2 prints as -(2^2), while a power whose base is minus 2
// prints as -2^2.
constexpr std::uint8_t kLevelPrefixOperand = 6;
constexpr std::uint8_t kLevelRangeOperand = 7;

// A higher number binds tighter. Operators that share a number group from the left, Pow included,
// because write asks for one level more on the right side than on the left.
std::uint8_t infix_level(InfixOp op) noexcept {
  switch (op) {
    case InfixOp::Eq:
    case InfixOp::Ne:
    case InfixOp::Lt:
    case InfixOp::Le:
    case InfixOp::Gt:
    case InfixOp::Ge: return 1;
    case InfixOp::Concat: return 2;
    case InfixOp::Add:
    case InfixOp::Sub: return 3;
    case InfixOp::Mul:
    case InfixOp::Div: return 4;
    case InfixOp::Pow: return 5;
  }
  return 0;
}

// Shortest round-trip digits, written positionally: 1e21 as 1 and 21 zeros.
void append_positional(std::string& out, double v) {
  // Negative zero compares equal to 0 too, so it prints without a sign.
  if (v == 0) {
    out.push_back('0');
    return;
  }
  if (std::signbit(v)) {
    out.push_back('-');
    v = -v;
  }
  char buf[64];
  // Scientific form gives the digits and the exponent separately: 1234.5 becomes 1.2345e+03, so
  // digits is 12345 and exp is 3. The value must be finite, as the text of an infinity has no
  // exponent to split at.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t epos = sci.find('e');
  std::string digits;
  digits.reserve(20);
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::string_view es = sci.substr(epos + 1);
  // from_chars accepts a minus sign but not a plus, so the plus of e+03 has to go first.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // The value is 0.d1d2d3... times 10^(exp + 1).
  const long point = static_cast<long>(exp) + 1;
  const long n = static_cast<long>(digits.size());
  // With point the number of digits before the decimal point, 0.00025 has digits 25 and point -3,
  // giving "0.", three zeros and 25. For 1234.5 point is 4 of 5 digits, so the third branch splits
  // them as 1234 and 5.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
}

// Copies text, putting replacement wherever byte occurs. The search resumes after the byte found,
// so the replacement itself is never scanned again; from reaches at most text.size(), which substr
// accepts.
void append_doubled(std::string& out, std::string_view text, char byte, std::string_view replacement) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t q = text.find(byte, from);
    if (q == std::string_view::npos) {
      out.append(text.substr(from));
      return;
    }
    out.append(text.substr(from, q - from));
    out.append(replacement);
    from = q + 1;
  }
}

void append_text_literal(std::string& out, std::string_view s) {
  out.push_back('"');
  append_doubled(out, s, '"', "\"\"");
  out.push_back('"');
}

bool is_ascii_alnum_or_underscore(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// R1C1-like text: R, digits, then C (after upper-casing), or R or C alone.
bool looks_r1c1(std::string_view s) noexcept {
  if (s.size() == 1 && (base::ascii_upper(s[0]) == 'R' || base::ascii_upper(s[0]) == 'C')) return true;
  if (s.empty() || base::ascii_upper(s[0]) != 'R') return false;
  std::size_t i = 1;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i < s.size() && base::ascii_upper(s[i]) == 'C';
}

// Tells whether a sheet name can go without quotes. "Q1" reads as a cell address, "2024" starts
// with a digit and "My data" has a space, so all three are quoted, as is a name with a non-ASCII
// byte. The empty test must come first, since s[0] is read below.
bool sheet_may_stand_bare(std::string_view s) noexcept {
  if (s.empty()) return false;
  if (!std::all_of(s.begin(), s.end(), is_ascii_alnum_or_underscore)) return false;
  if (s[0] >= '0' && s[0] <= '9') return false;
  if (parse_cell_address_any_case(s)) return false;
  return !looks_r1c1(s);
}

// No sheet adds nothing at all, while a present but empty name still gives two quotes and the
// exclamation mark. A quote inside the name is doubled: Bob's becomes 'Bob''s'!.
void append_sheet_prefix(std::string& out, std::optional<std::string_view> sheet) {
  if (!sheet) return;
  if (sheet_may_stand_bare(*sheet)) {
    out.append(*sheet);
  } else {
    out.push_back('\'');
    append_doubled(out, *sheet, '\'', "''");
    out.push_back('\'');
  }
  out.push_back('!');
}

std::optional<std::string_view> opt_view(const std::optional<std::string>& s) noexcept {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Puts an apostrophe before each character that has a meaning inside a table selector, the
// apostrophe included: Cost [EUR] becomes Cost '[EUR'].
void append_escaped_column(std::string& out, std::string_view name) {
  for (char c : name) {
    if (c == '#' || c == '\'' || c == '@' || c == '[' || c == ']') out.push_back('\'');
    out.push_back(c);
  }
}

// Bands come first, then the columns, each in its own brackets: one band with columns Qty to Price
// gives [[band],[Qty]:[Price]]. last_column counts only beside a first_column, and a selector with
// nothing set prints as [].
void append_table_selector(std::string& out, const TableSelector& selector) {
  out.push_back('[');
  bool first = true;
  for (TableBand b : selector.bands) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('[');
    out.append(table_band_text(b));
    out.push_back(']');
  }
  if (selector.first_column) {
    if (!first) out.push_back(',');
    out.push_back('[');
    append_escaped_column(out, *selector.first_column);
    out.push_back(']');
    if (selector.last_column) {
      out += ":[";
      append_escaped_column(out, *selector.last_column);
      out.push_back(']');
    }
  }
  out.push_back(']');
}

// The cell reference that ends an operand's text, if any: a range operand
// ending in one would fuse with a following cell into one range token.
const Expr* rightmost_leaf(const Expr* e) noexcept {
  while (e->kind() == ExprKind::RangeOp) e = e->as<Expr::RangeOp>().rhs.get();
  return e;
}
const Expr* leftmost_leaf(const Expr* e) noexcept {
  while (e->kind() == ExprKind::RangeOp) e = e->as<Expr::RangeOp>().lhs.get();
  return e;
}
// Looks at the two leaves that will stand on either side of the colon, since nested range
// operators are written without parentheses. Only a single cell on the left can fuse, and a sheet
// name on the right keeps the two apart.
bool would_fuse(const Expr& lhs, const Expr& rhs) noexcept {
  const Expr* l = rightmost_leaf(&lhs);
  const Expr* r = leftmost_leaf(&rhs);
  if (l->kind() != ExprKind::Ref) return false;
  if (auto* ref = r->get_if<Expr::Ref>()) return !ref->sheet;
  if (auto* range = r->get_if<Expr::Range>()) return !range->sheet;
  // A function or table named like a cell (B2(...), B2[...]) starts with an address too.
  if (auto* call = r->get_if<Expr::Call>()) return parse_cell_address_any_case(call->name).has_value();
  if (auto* table = r->get_if<Expr::TableRef>()) return parse_cell_address_any_case(table->table).has_value();
  return false;
}

void append_value(std::string& out, const model::CellValue& v) {
  switch (v.kind()) {
    case model::ValueKind::Empty: break;  // an omitted argument prints as nothing
    case model::ValueKind::Number:
      // A value that is not finite has no literal; its evaluation gives #NUM! too.
      if (!std::isfinite(v.as_number())) out.append(model::error_text(model::CellErrorKind::Num));
      else append_positional(out, v.as_number());
      break;
    case model::ValueKind::Text: append_text_literal(out, v.as_text()); break;
    case model::ValueKind::Bool: out.append(v.as_bool() ? "TRUE" : "FALSE"); break;
    case model::ValueKind::Error: out.append(model::error_text(v.as_error())); break;
  }
}

// The level is the lowest infix level that may stand here without parentheses; 0 lets any operator
// through. Only the Infix case reads it, and the other cases hand their children a level of their
// own.
void write(std::string& out, const Expr& e, std::uint8_t level) {
  switch (e.kind()) {
    case ExprKind::Number: append_positional(out, e.as<Expr::Number>().value); return;
    case ExprKind::Value: append_value(out, e.as<Expr::Value>().value); return;
    case ExprKind::Array: {
      const auto& a = e.as<Expr::Array>();
      // A column count of 0 is taken as 1, so the remainder below never divides by zero. With two
      // columns, element 2 gives 2 % 2 == 0 and starts a new row with a semicolon.
      const std::size_t cols = a.columns == 0 ? 1 : a.columns;
      out.push_back('{');
      for (std::size_t i = 0; i < a.elements.size(); ++i) {
        if (i) out.push_back(i % cols == 0 ? ';' : ',');
        write(out, a.elements[i], 0);
      }
      out.push_back('}');
      return;
    }
    case ExprKind::Text: append_text_literal(out, e.as<Expr::Text>().text.view()); return;
    case ExprKind::Bool: out.append(e.as<Expr::Bool>().value ? "TRUE" : "FALSE"); return;
    case ExprKind::Error: out.append(model::error_text(e.as<Expr::Error>().kind)); return;
    case ExprKind::Ref: {
      const auto& r = e.as<Expr::Ref>();
      append_sheet_prefix(out, opt_view(r.sheet));
      model::append_cell_address(out, r.cell);
      return;
    }
    case ExprKind::Range: {
      const auto& r = e.as<Expr::Range>();
      append_sheet_prefix(out, opt_view(r.sheet));
      model::append_cell_address(out, r.range.start);
      if (!(r.range.start == r.range.end)) {
        out.push_back(':');
        model::append_cell_address(out, r.range.end);
      }
      return;
    }
    case ExprKind::ColumnRange: {
      const auto& r = e.as<Expr::ColumnRange>();
      append_sheet_prefix(out, opt_view(r.sheet));
      if (r.range.abs_start) out.push_back('$');
      model::append_column_letters(out, r.range.start);
      out.push_back(':');
      if (r.range.abs_end) out.push_back('$');
      model::append_column_letters(out, r.range.end);
      return;
    }
    case ExprKind::RowRange: {
      const auto& r = e.as<Expr::RowRange>();
      append_sheet_prefix(out, opt_view(r.sheet));
      if (r.range.abs_start) out.push_back('$');
      // Rows are stored from 0 and printed from 1. Widening before the addition keeps the largest
      // 32-bit row from wrapping to 0.
      base::append_uint(out, std::uint64_t(r.range.start) + 1);
      out.push_back(':');
      if (r.range.abs_end) out.push_back('$');
      base::append_uint(out, std::uint64_t(r.range.end) + 1);
      return;
    }
    case ExprKind::TableRef: {
      const auto& t = e.as<Expr::TableRef>();
      out.append(t.table);
      append_table_selector(out, *t.selector);
      return;
    }
    case ExprKind::Name: {
      const auto& n = e.as<Expr::Name>();
      append_sheet_prefix(out, opt_view(n.scope));
      out.append(n.name);
      return;
    }
    case ExprKind::Prefix: {
      const auto& p = e.as<Expr::Prefix>();
      out.push_back(p.op == PrefixOp::Minus ? '-' : '+');
      write(out, *p.operand, kLevelPrefixOperand);
      return;
    }
    case ExprKind::Infix: {
      // Each link's left operand is written at the link's own level.
      const InfixChain chain(e);
      std::uint8_t outer = level;
      // Opens the parentheses from the outermost link inwards, before any operand is written. For
      // (1+2)*3 link 0 is the product at level 4 and link 1 the sum at 3, so one opens before the
      // 1.
      for (std::size_t i = 0; i < chain.size(); ++i) {
        const std::uint8_t own = infix_level(chain.link(i).op);
        if (own < outer) out.push_back('(');
        outer = own;
      }
      write(out, chain.first(), outer);
      // Goes back from the innermost link outwards and repeats the same comparison, so each opened
      // parenthesis is closed right after its link's right operand. That operand is written one
      // level higher, which keeps 8-(3-2) distinct from 8-3-2.
      for (std::size_t i = chain.size(); i-- > 0;) {
        const auto& n = chain.link(i);
        const std::uint8_t own = infix_level(n.op);
        out.append(infix_op_text(n.op));
        write(out, *n.rhs, static_cast<std::uint8_t>(own + 1));
        if (own < (i == 0 ? level : infix_level(chain.link(i - 1).op))) out.push_back(')');
      }
      return;
    }
    case ExprKind::Percent: {
      const auto& operand = *e.as<Expr::Percent>().operand;
      // "%" binds tighter than ":", so a range operator needs its parentheses.
      const bool paren = operand.kind() == ExprKind::RangeOp;
      if (paren) out.push_back('(');
      write(out, operand, kLevelPrefixOperand);
      if (paren) out.push_back(')');
      out.push_back('%');
      return;
    }
    case ExprKind::RangeOp: {
      const auto& r = e.as<Expr::RangeOp>();
      write(out, *r.lhs, kLevelRangeOperand);
      // A1 then ":" then B2 would read back as one range token, and a sheet
      // on the left would then cover both cells: keep them apart.
      if (would_fuse(*r.lhs, *r.rhs)) out.push_back(' ');
      out.push_back(':');
      write(out, *r.rhs, kLevelRangeOperand);
      return;
    }
    case ExprKind::Call: {
      const auto& c = e.as<Expr::Call>();
      out.append(c.name);
      out.push_back('(');
      for (std::size_t i = 0; i < c.args.size(); ++i) {
        if (i) out.push_back(',');
        write(out, c.args[i], 0);
      }
      out.push_back(')');
      return;
    }
  }
}

}  // namespace

// Appends to what out already holds and writes no leading equals sign.
void append_formula(std::string& out, const Expr& e, std::uint8_t level) { write(out, e, level); }

std::string unparse_formula(const Expr& e, std::uint8_t level) {
  std::string out;
  write(out, e, level);
  return out;
}

std::string sheet_prefix_text(std::optional<std::string_view> sheet) {
  std::string out;
  append_sheet_prefix(out, sheet);
  return out;
}

std::string double_quote_char(std::string_view text, char byte, std::string_view replacement) {
  std::string out;
  // The extra two bytes are only a first guess; the string grows if more characters are replaced.
  out.reserve(text.size() + 2);
  append_doubled(out, text, byte, replacement);
  return out;
}

std::string table_selector_text(const TableSelector& selector) {
  std::string out;
  append_table_selector(out, selector);
  return out;
}

std::string escape_table_column(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  append_escaped_column(out, name);
  return out;
}

}  // namespace vantreo::calc
