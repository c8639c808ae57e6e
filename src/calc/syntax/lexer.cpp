/*
 * Turns formula text into a list of tokens, each with its byte span. tokenize checks the length
 * cap and hands the text to a Lexer, whose run skips blanks and lets lex_one pick a reader by the
 * next character. The readers share one position, p_, and move it past what they accept; a failing
 * reader stores message and position in fail_ and returns false, which run turns into a
 * FormulaError. Words are the hard case: the character after a word helps decide whether it is a
 * sheet, a table, a call, a range, a cell or a name.
 */
#include "calc/syntax/lexer.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace vantreo::calc {

namespace {

using model::CellRef;

constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

struct Fail {
  std::size_t position;
  std::string message;
};

}  // namespace

std::optional<model::CellRef> parse_cell_address_any_case(std::string_view text) noexcept {
  char buf[16];
  if (text.size() > sizeof buf) return std::nullopt;  // "$XFD$1048576" is 12
  for (std::size_t i = 0; i < text.size(); ++i) buf[i] = base::ascii_upper(text[i]);
  auto cell = model::parse_cell_address(std::string_view(buf, text.size()));
  if (!cell) return std::nullopt;
  return *cell;
}

namespace {

// Good for one run, which moves the token list out. Token texts are views, into the formula or
// into the list's unescape buffer, so the formula must outlive the tokens; the buffer is a heap
// array that keeps its address when the list moves.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  std::expected<TokenList, FormulaError> run() {
    out_.tokens.reserve(s_.size() / 3 + 2);
    for (;;) {
      skip_blanks();
      if (p_ >= s_.size()) break;
      const std::size_t start = p_;
      Token t;
      if (!lex_one(t, start)) return std::unexpected(FormulaError{fail_.position, std::move(fail_.message)});
      // Tested before the push, so a formula with exactly kMaxFormulaTokens tokens passes and the
      // token after them is the one reported.
      if (out_.tokens.size() == kMaxFormulaTokens)
        return std::unexpected(FormulaError{start, "formula token count exceeded cap"});
      out_.tokens.push_back(SpannedToken{std::move(t), static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(p_)});
    }
    return std::move(out_);
  }

 private:
  bool fail(std::size_t pos, std::string msg) {
    fail_ = Fail{pos, std::move(msg)};
    return false;
  }

  void skip_blanks() noexcept {
    while (p_ < s_.size() && is_blank(s_[p_])) ++p_;
  }

  bool at(char c) const noexcept { return p_ < s_.size() && s_[p_] == c; }

  // Room for texts whose escapes were removed; they never outgrow the source.
  char* unescape_buffer() {
    // Allocated once at full formula length and not regrown, because earlier tokens may already
    // hold views into it.
    if (!out_.unescaped) out_.unescaped = std::make_unique<char[]>(s_.size() ? s_.size() : 1);
    return out_.unescaped.get() + out_.unescaped_used;
  }

  static void simple(Token& t, TokenKind k) noexcept { t.kind = k; }

  bool lex_one(Token& t, std::size_t start) {
    const char c = s_[p_];
    switch (c) {
      case '+': ++p_; simple(t, TokenKind::Plus); return true;
      case '-': ++p_; simple(t, TokenKind::Minus); return true;
      case '*': ++p_; simple(t, TokenKind::Star); return true;
      case '/': ++p_; simple(t, TokenKind::Slash); return true;
      case '^': ++p_; simple(t, TokenKind::Caret); return true;
      case '&': ++p_; simple(t, TokenKind::Amp); return true;
      case '%': ++p_; simple(t, TokenKind::Percent); return true;
      case '=': ++p_; simple(t, TokenKind::Eq); return true;
      case '(': ++p_; simple(t, TokenKind::LParen); return true;
      case ')': ++p_; simple(t, TokenKind::RParen); return true;
      case ',': ++p_; simple(t, TokenKind::Comma); return true;
      case ':': ++p_; simple(t, TokenKind::Colon); return true;
      case '{': ++p_; simple(t, TokenKind::LBrace); return true;
      case '}': ++p_; simple(t, TokenKind::RBrace); return true;
      case ';': ++p_; simple(t, TokenKind::Semicolon); return true;
      case '<':
        ++p_;
        if (at('>')) { ++p_; simple(t, TokenKind::Ne); }
        else if (at('=')) { ++p_; simple(t, TokenKind::Le); }
        else simple(t, TokenKind::Lt);
        return true;
      case '>':
        ++p_;
        if (at('=')) { ++p_; simple(t, TokenKind::Ge); }
        else simple(t, TokenKind::Gt);
        return true;
      case '"': return lex_string(t, start);
      case '#': {
        auto lit = model::match_error_literal(s_.substr(p_));
        if (!lit) return fail(start, "unknown error literal");
        p_ += lit->length;
        t.kind = TokenKind::ErrLit;
        t.error = lit->kind;
        return true;
      }
      case '\'': return lex_quoted_sheet(t, start);
      case '.': return lex_number(t, start);
      default: break;
    }
    if (is_ascii_digit(c)) {
      // A digit normally starts a number, but 1:3 must go through the word reader to become one
      // RowRange token.
      if (row_range_ahead()) return lex_word(t, start);
      return lex_number(t, start);
    }
    if (is_ascii_letter(c) || c == '$' || c == '\\' || c == '_') return lex_word(t, start);
    std::size_t q = p_;
    // Decoded as a whole character, so a word may start with a non-ASCII letter and the error
    // message shows the complete character, not its first byte.
    const char32_t cp = base::utf8_next(s_, q);
    if (static_cast<unsigned char>(c) >= 0x80 && base::is_alphabetic(cp)) return lex_word(t, start);
    std::string msg = "unexpected character ";
    base::utf8_append(msg, cp);
    return fail(start, std::move(msg));
  }

  // Digits, ":", an optional "$", a digit: a whole-row range such as 1:3.
  bool row_range_ahead() const noexcept {
    // Looks ahead on its own index and consumes nothing. Just one digit after the colon is
    // checked; whether the row numbers are in range is judged later by parse_row_part.
    std::size_t q = p_;
    while (q < s_.size() && is_ascii_digit(s_[q])) ++q;
    if (q >= s_.size() || s_[q] != ':') return false;
    ++q;
    if (q < s_.size() && s_[q] == '$') ++q;
    return q < s_.size() && is_ascii_digit(s_[q]);
  }

  bool lex_string(Token& t, std::size_t start) {
    ++p_;  // opening quote
    const std::size_t body = p_;
    bool escaped = false;
    for (;;) {
      const std::size_t q = s_.find('"', p_);
      if (q == std::string_view::npos) return fail(start, "unterminated string");
      // A doubled quote belongs to the text. For "a""b" the inner pair sets `escaped` and is
      // skipped, the next hit closes the text, and unescape turns a""b into a"b.
      if (q + 1 < s_.size() && s_[q + 1] == '"') {
        escaped = true;
        p_ = q + 2;
        continue;
      }
      p_ = q + 1;
      t.kind = TokenKind::Str;
      t.text = escaped ? unescape(s_.substr(body, q - body), '"') : s_.substr(body, q - body);
      return true;
    }
  }

  // Undoes doubled `quote` characters into the token list's buffer.
  std::string_view unescape(std::string_view raw, char quote) {
    char* dst = unescape_buffer();
    std::size_t n = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      dst[n++] = raw[i];
      // The first quote of a pair has just been copied, so the second is stepped over.
      if (raw[i] == quote && i + 1 < raw.size() && raw[i + 1] == quote) ++i;
    }
    out_.unescaped_used += n;
    return std::string_view(dst, n);
  }

  bool lex_quoted_sheet(Token& t, std::size_t start) {
    ++p_;
    const std::size_t body = p_;
    bool escaped = false;
    for (;;) {
      const std::size_t q = s_.find('\'', p_);
      if (q == std::string_view::npos) return fail(start, "unterminated sheet name");
      if (q + 1 < s_.size() && s_[q + 1] == '\'') {
        escaped = true;
        p_ = q + 2;
        continue;
      }
      p_ = q + 1;
      // In this position a quoted text can only be a sheet name, so "!" must follow at once. This
      // error points behind the closing quote, the unterminated one at the opening quote.
      if (!at('!')) return fail(p_, "expected '!' after quoted sheet name");
      ++p_;
      std::string_view raw = s_.substr(body, q - body);
      return lex_after_sheet(t, start, escaped ? unescape(raw, '\'') : raw);
    }
  }

  // `digits` counts both sides of the point but not the exponent, so "5." and ".5" pass while "."
  // alone is malformed. No sign is read: a leading minus is its own token. The position moves only
  // once the number is accepted.
  bool lex_number(Token& t, std::size_t start) {
    std::size_t q = p_;
    std::size_t digits = 0;
    while (q < s_.size() && is_ascii_digit(s_[q])) ++q, ++digits;
    if (q < s_.size() && s_[q] == '.') {
      ++q;
      while (q < s_.size() && is_ascii_digit(s_[q])) ++q, ++digits;
    }
    if (q < s_.size() && (s_[q] == 'e' || s_[q] == 'E')) {
      ++q;
      if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
      const std::size_t exp_start = q;
      while (q < s_.size() && is_ascii_digit(s_[q])) ++q;
      if (q == exp_start) return fail(start, "malformed number exponent");
    }
    const std::string_view taken = s_.substr(p_, q - p_);
    if (digits == 0) return fail(start, fmt::format("malformed number {}", taken));
    double v = 0;
    auto [ptr, ec] = std::from_chars(taken.data(), taken.data() + taken.size(), v, std::chars_format::general);
    // For an out-of-range literal from_chars leaves `v` alone and does not say which way it went,
    // so the literal itself is examined.
    if (ec == std::errc::result_out_of_range) {
      if (overflows(taken)) return fail(start, "number is outside the finite range");
      v = 0;  // underflow rounds to zero
    } else if (ec != std::errc() || ptr != taken.data() + taken.size()) {
      return fail(start, fmt::format("malformed number {}", taken));
    }
    p_ = q;
    t.kind = TokenKind::Num;
    t.number = v;
    return true;
  }

  // For a literal the converter refused as out of range: whether it is too
  // large (rather than too small) for a double.
  static bool overflows(std::string_view lit) noexcept {
    // Measures the literal as a power of ten. With the exponent added, just the sign of the sum
    // matters, since a refused literal lies far from 1 either way: "123e400" gives 3 + 400, too
    // large; "0.001e-400" gives -2 - 400, too small.
    std::size_t i = 0;
    long long mag = 0;  // decimal exponent of the first significant digit, plus one
    bool seen = false;
    bool frac = false;
    for (; i < lit.size() && lit[i] != 'e' && lit[i] != 'E'; ++i) {
      const char c = lit[i];
      if (c == '.') { frac = true; continue; }
      if (!seen) {
        if (c == '0') { if (frac) --mag; continue; }
        seen = true;
      }
      if (!frac) ++mag;
    }
    if (!seen) return false;
    long long e = 0;
    bool neg = false;
    if (i < lit.size()) {
      ++i;
      if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
      for (; i < lit.size(); ++i) {
        // Once `e` reaches a billion further digits are dropped, so an exponent of any length
        // can't overflow it.
        if (e < 1'000'000'000) e = e * 10 + (lit[i] - '0');
      }
    }
    return mag + (neg ? -e : e) > 0;
  }

  static bool is_word_char(char32_t cp) noexcept {
    if (cp < 0x80) {
      const char c = static_cast<char>(cp);
      return is_ascii_letter(c) || is_ascii_digit(c) || c == '$' || c == '.' || c == '\\' || c == '_';
    }
    return base::is_alphabetic(cp) || base::is_numeric_char(cp);
  }

  // The longest run of word characters from the position.
  std::string_view read_word() noexcept {
    // ASCII is tested byte by byte; anything else is decoded, and the position moves by whole
    // characters. The result may be empty, which is how lex_after_sheet notices a missing
    // reference.
    const std::size_t b = p_;
    while (p_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c < 0x80) {
        if (!is_word_char(c)) break;
        ++p_;
        continue;
      }
      std::size_t q = p_;
      const char32_t cp = base::utf8_next(s_, q);
      if (!is_word_char(cp)) break;
      p_ = q;
    }
    return s_.substr(b, p_ - b);
  }

  bool lex_word(Token& t, std::size_t start) {
    const std::string_view w = read_word();
    // The order of the tests settles words with several readings. "!" comes first because a sheet
    // name may look like a cell. "(" comes before the cell test because LOG10( is a call though
    // LOG10 is also a cell address, and before the boolean test so that TRUE( is a call too.
    if (at('!')) {
      ++p_;
      return lex_after_sheet(t, start, w);
    }
    if (at('[')) return lex_table_ref(t, start, w);
    if (at('(')) {
      t.kind = TokenKind::Ident;
      t.text = w;
      return true;
    }
    if (base::ascii_iequals(w, "TRUE") || base::ascii_iequals(w, "FALSE")) {
      t.kind = TokenKind::Bool;
      t.boolean = w.size() == 4;
      return true;
    }
    if (at(':') && lex_range_after_word(t, w, std::nullopt)) return true;
    if (auto cell = parse_cell_address_any_case(w)) {
      t.kind = TokenKind::Ref;
      t.range = model::CellRange::single(*cell);
      return true;
    }
    t.kind = TokenKind::Ident;
    t.text = w;
    return true;
  }

  bool lex_after_sheet(Token& t, std::size_t start, std::string_view sheet) {
    const std::string_view w = read_word();
    if (w.empty()) return fail(start, "expected reference or defined name");
    // Neither booleans nor calls are looked for after a sheet; a word that is no range or cell
    // becomes a Name, as in Sheet1!Total.
    if (at(':') && lex_range_after_word(t, w, sheet)) return true;
    if (auto cell = parse_cell_address_any_case(w)) {
      t.kind = TokenKind::Ref;
      t.sheet = sheet;
      t.range = model::CellRange::single(*cell);
      return true;
    }
    t.kind = TokenKind::Name;
    t.sheet = sheet;
    t.text = w;
    return true;
  }

  struct LinePart {
    std::uint32_t index;
    bool abs;
  };

  // "$"? letters (either case), within XFD.
  static std::optional<LinePart> parse_column_part(std::string_view w) noexcept {
    bool abs = false;
    if (!w.empty() && w[0] == '$') abs = true, w.remove_prefix(1);
    if (w.empty() || w.size() > 3) return std::nullopt;  // four letters pass XFD
    char buf[4];
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (!is_ascii_letter(w[i])) return std::nullopt;
      buf[i] = base::ascii_upper(w[i]);
    }
    // Appending row 1 makes a full address, so "XFD" is checked as "XFD1" and the column limit
    // stays with the cell parser; three letters and the digit fill buf exactly.
    buf[w.size()] = '1';
    auto cell = parse_cell_address_any_case(std::string_view(buf, w.size() + 1));
    if (!cell) return std::nullopt;
    return LinePart{cell->col, abs};
  }

  // "$"? digits, rows 1 to 1,048,576 (leading zeros allowed).
  static std::optional<LinePart> parse_row_part(std::string_view w) noexcept {
    bool abs = false;
    if (!w.empty() && w[0] == '$') abs = true, w.remove_prefix(1);
    if (w.empty()) return std::nullopt;
    for (char c : w)
      if (!is_ascii_digit(c)) return std::nullopt;
    while (w.size() > 1 && w[0] == '0') w.remove_prefix(1);
    // Seven digits are enough for the last row, 1048576, and keep `n` far below the 32-bit limit.
    // Zeros were stripped first, so 0000000012 still reads as 12, while a lone 0 fails the test
    // below.
    if (w.size() > 7) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : w) n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n < 1 || n > model::kMaxRows) return std::nullopt;
    return LinePart{n - 1, abs};
  }

  // Entered with `first` read and ":" next. On no match the position is put
  // back just after `first`.
  bool lex_range_after_word(Token& t, std::string_view first, std::optional<std::string_view> sheet) {
    const std::size_t after_first = p_;
    auto second_word_spaced = [&]() {
      skip_blanks();
      ++p_;  // ":"
      skip_blanks();
      return read_word();
    };
    // The three forms can't be confused: letters alone, digits alone, or both. Each failed try
    // resets the position, since the next one reads the second word again. When all three fail,
    // ":" is left for the main loop, which makes it a Colon token.
    if (auto a = parse_column_part(first)) {
      if (auto b = parse_column_part(second_word_spaced())) {
        t.kind = TokenKind::ColumnRange;
        t.sheet = sheet;
        // The whole part is swapped, so "$" stays with its own letters: C:$A becomes an absolute A
        // to a relative C.
        if (b->index < a->index) std::swap(a, b);
        t.columns = ColumnRange{a->index, b->index, a->abs, b->abs};
        return true;
      }
      p_ = after_first;
    }
    if (auto a = parse_row_part(first)) {
      if (auto b = parse_row_part(second_word_spaced())) {
        t.kind = TokenKind::RowRange;
        t.sheet = sheet;
        if (b->index < a->index) std::swap(a, b);
        t.rows = RowRange{a->index, b->index, a->abs, b->abs};
        return true;
      }
      p_ = after_first;
    }
    if (auto a = parse_cell_address_any_case(first)) {
      ++p_;  // ":"
      // Blanks are not skipped here, so "A1: B2" does not become one Range token.
      if (auto b = parse_cell_address_any_case(read_word())) {
        t.kind = TokenKind::Range;
        t.sheet = sheet;
        t.range.start = CellRef{std::min(a->row, b->row), std::min(a->col, b->col), a->abs_row, a->abs_col};
        t.range.end = CellRef{std::max(a->row, b->row), std::max(a->col, b->col), b->abs_row, b->abs_col};
        return true;
      }
      p_ = after_first;
    }
    return false;
  }

  // One bracketed item's text with escapes removed; `escaped` marks the
  // bytes that stood after a "'".
  struct TableItem {
    // Both grow together, one flag per byte, so escaped[i] speaks for text[i].
    std::string text;
    std::vector<bool> escaped;
  };

  // Reads up to the next "]" (consumed); "'" takes the next character literally.
  bool read_table_item(TableItem& item, std::size_t start) {
    item.text.clear();
    item.escaped.clear();
    while (p_ < s_.size()) {
      char c = s_[p_];
      // An unescaped "[" inside an item is ordinary text; this closing bracket is what ends it.
      if (c == ']') {
        ++p_;
        return true;
      }
      if (c == '\'' && p_ + 1 < s_.size()) {
        // The escaped character may be several bytes long.
        std::size_t q = p_ + 1;
        base::utf8_next(s_, q);
        for (std::size_t i = p_ + 1; i < q; ++i) {
          item.text.push_back(s_[i]);
          item.escaped.push_back(true);
        }
        p_ = q;
        continue;
      }
      if (c == '\'') break;  // a final "'" escapes nothing: unterminated
      item.text.push_back(c);
      item.escaped.push_back(false);
      ++p_;
    }
    return fail(start, "unterminated table reference");
  }

  // The bounds of an item's text without white space at either end; false
  // when nothing else is left.
  static bool trim_item(const TableItem& item, std::size_t& b, std::size_t& e) noexcept {
    // Expects `b` and `e` to bound the text on entry and narrows them in place, so
    // apply_table_item can call it again behind the "@".
    const std::string_view s = item.text;
    while (b < e) {
      std::size_t q = b;
      const char32_t cp = base::utf8_next(s, q);
      if (!base::is_white_space(cp)) break;
      b = q;
    }
    while (e > b) {
      // Step back to the start of the last character.
      std::size_t k = e - 1;
      while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
      std::size_t q = k;
      const char32_t cp = base::utf8_next(s, q);
      // `q != e` stops at malformed bytes, where the decoded character does not end at the current
      // bound.
      if (!base::is_white_space(cp) || q != e) break;
      e = k;
    }
    return b < e;
  }

  // An escaped first character keeps the item a column name, so a column
  // whose name starts with "#" or "@" reads back from its escaped form. A
  // column name is taken as written, white space included: a header may end
  // in a space, and the name must match it.
  bool apply_table_item(const TableItem& item, TableSelector& selector, std::size_t start) {
    // Trimming serves to find "@" and "#"; the name is cut from the untrimmed text. "@Qty" adds
    // ThisRow and the column "Qty", " Unit " keeps both blanks, and an item of nothing but white
    // space adds nothing.
    std::size_t b = 0, e = item.text.size();
    if (!trim_item(item, b, e)) return true;
    std::size_t name_from = 0;
    if (item.text[b] == '@' && !item.escaped[b]) {
      selector.bands.push_back(TableBand::ThisRow);
      name_from = ++b;
      if (!trim_item(item, b, e)) return true;
    }
    const std::string_view body = std::string_view(item.text).substr(b, e - b);
    if (body[0] == '#' && !item.escaped[b]) {
      // Tries the band values 0 to 4 by their formula spelling, ignoring ASCII case; a band
      // numbered higher would need a larger bound.
      for (std::uint8_t k = 0; k <= 4; ++k) {
        const auto band = static_cast<TableBand>(k);
        if (base::ascii_iequals(body, table_band_text(band))) {
          selector.bands.push_back(band);
          return true;
        }
      }
      return fail(start, "unknown table band selector");
    }
    const std::string_view name = std::string_view(item.text).substr(name_from);
    if (!selector.first_column) selector.first_column.emplace(name);
    else if (!selector.last_column) selector.last_column.emplace(name);
    else return fail(start, "too many table columns");
    return true;
  }

  // "@" and then bracketed columns (Sales[@[Unit Price]], as spreadsheets
  // write a name that holds a space): the "@" is consumed.
  bool this_row_then_items() {
    // Consumes nothing unless a bracket follows: the "@" of Sales[@Qty] is left for
    // apply_table_item.
    if (!at('@')) return false;
    std::size_t q = p_ + 1;
    while (q < s_.size() && is_blank(s_[q])) ++q;
    if (q == s_.size() || s_[q] != '[') return false;
    p_ = q;
    return true;
  }

  bool lex_table_ref(Token& t, std::size_t start, std::string_view table) {
    ++p_;  // "["
    // Remembers where a single unbracketed item starts, blanks included, since column names keep
    // them.
    const std::size_t item_at = p_;
    skip_blanks();
    auto selector = std::make_shared<TableSelector>();
    TableItem item;
    if (this_row_then_items()) selector->bands.push_back(TableBand::ThisRow);
    if (at(']')) {
      ++p_;
    } else if (at('[')) {
      std::size_t items = 0;
      for (;;) {
        skip_blanks();
        // Commas and colons are skipped alike; a column span is known by its two columns.
        // Sales[[#Headers],[Qty]:[Price]] yields the Headers band, first column Qty and last
        // column Price.
        if (at(',') || at(':')) {
          ++p_;
          continue;
        }
        if (at(']')) {
          ++p_;
          break;
        }
        if (!at('[')) return fail(start, "malformed table reference");
        if (items == kMaxTableItems) return fail(start, "table reference item count exceeded cap");
        ++items;
        ++p_;
        if (!read_table_item(item, start) || !apply_table_item(item, *selector, start)) return false;
      }
    } else {
      // Going back can't lose a consumed "@": this_row_then_items stops at "[", which takes the
      // branch above.
      p_ = item_at;
      if (!read_table_item(item, start) || !apply_table_item(item, *selector, start)) return false;
    }
    t.kind = TokenKind::TableRef;
    t.text = table;
    t.table_selector = std::move(selector);
    return true;
  }

  std::string_view s_;
  std::size_t p_ = 0;
  TokenList out_;
  Fail fail_{0, {}};
};

}  // namespace

// The result views `text`, which must outlive it. A text over the cap is refused before scanning,
// with the cap itself as the position.
std::expected<TokenList, FormulaError> tokenize(std::string_view text) {
  if (text.size() > kMaxFormulaBytes) return std::unexpected(FormulaError{kMaxFormulaBytes, "formula length exceeded cap"});
  return Lexer(text).run();
}

std::string_view table_band_text(TableBand b) noexcept {
  switch (b) {
    case TableBand::All: return "#All";
    case TableBand::Headers: return "#Headers";
    case TableBand::Data: return "#Data";
    case TableBand::Totals: return "#Totals";
    case TableBand::ThisRow: return "#This Row";
  }
  return "";
}

std::string_view table_band_name(TableBand b) noexcept {
  switch (b) {
    case TableBand::All: return "All";
    case TableBand::Headers: return "Headers";
    case TableBand::Data: return "Data";
    case TableBand::Totals: return "Totals";
    case TableBand::ThisRow: return "ThisRow";
  }
  return "";
}

std::string FormulaError::display() const { return fmt::format("formula error at {}: {}", position, message); }

}  // namespace vantreo::calc
