#pragma once
// Tokens of formula text and the one error of lexing and parsing.
//
// Texts inside tokens are views: into the formula text itself, or into the
// token list's own buffer when escapes had to be removed. A token list is
// therefore valid only while the formula text it was made from is alive.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/address.hpp"
#include "model/error.hpp"

namespace vantreo::calc {

// Whole columns, zero-based, start <= end; the flags record a "$" before
// each part as written.
struct ColumnRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool abs_start = false;
  bool abs_end = false;
  friend bool operator==(const ColumnRange&, const ColumnRange&) = default;
};

// Whole rows, zero-based, start <= end.
struct RowRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool abs_start = false;
  bool abs_end = false;
  friend bool operator==(const RowRange&, const RowRange&) = default;
};

enum class TableBand : std::uint8_t { All = 0, Headers = 1, Data = 2, Totals = 3, ThisRow = 4 };

// "#All", "#Headers", "#Data", "#Totals", "#This Row".
std::string_view table_band_text(TableBand b) noexcept;
// Debug form: All, Headers, Data, Totals, ThisRow.
std::string_view table_band_name(TableBand b) noexcept;

// What a structured reference selects inside its table. `last_column` is
// only ever set together with `first_column`.
struct TableSelector {
  std::vector<TableBand> bands;              // written order, duplicates kept
  std::optional<std::string> first_column;   // escapes removed
  std::optional<std::string> last_column;
  friend bool operator==(const TableSelector&, const TableSelector&) = default;
};

enum class TokenKind : std::uint8_t {
  Num,
  Str,
  Bool,
  ErrLit,
  Ident,
  Name,
  Ref,
  Range,
  ColumnRange,
  RowRange,
  TableRef,
  Plus,
  Minus,
  Star,
  Slash,
  Caret,
  Amp,
  Percent,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  LParen,
  RParen,
  Comma,
  Colon,
  LBrace,
  RBrace,
  Semicolon,
};

// The variant name ("Num", "RParen", ...).
std::string_view token_kind_name(TokenKind k) noexcept;

// One lexical unit. Only the fields of its kind are meaningful:
//   Num: number (finite, never negative)    Str: text (quotes undone)
//   Bool: boolean                           ErrLit: error
//   Ident: text as written                  Name: sheet (the scope), text
//   Ref: sheet, range.start                 Range: sheet, range
//   ColumnRange: sheet, columns             RowRange: sheet, rows
//   TableRef: text (the table as written), table_selector
struct Token {
  TokenKind kind = TokenKind::Num;
  bool boolean = false;
  model::CellErrorKind error = model::CellErrorKind::Div0;
  double number = 0;
  std::string_view text;
  std::optional<std::string_view> sheet;
  model::CellRange range{};
  ColumnRange columns{};
  RowRange rows{};
  std::shared_ptr<TableSelector> table_selector;  // TableRef only; rare

  // Variant and payload compared (sheet and text by content).
  friend bool operator==(const Token& a, const Token& b) noexcept;
};

// Debug form: the variant name, then the payload for variants that carry
// one, e.g. Num(1.5), Name { scope: Some("Sheet1"), name: "Total" }.
std::string token_debug(const Token& t);

// A token with its byte offsets into the formula text (end exclusive).
struct SpannedToken {
  Token token;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

struct TokenList {
  std::vector<SpannedToken> tokens;
  // Backing store for texts whose escapes were removed. Unescaped text is
  // never longer than its source, so one buffer of the formula's length
  // holds all of it and never moves.
  std::unique_ptr<char[]> unescaped;
  std::size_t unescaped_used = 0;
};

// The error of `tokenize` and `parse_formula`: a byte offset into the formula
// text and a message. Displayed as "formula error at {position}: {message}".
struct FormulaError {
  std::size_t position = 0;
  std::string message;

  std::string display() const;
  friend bool operator==(const FormulaError&, const FormulaError&) = default;
};

// Limits on formula text.
inline constexpr std::size_t kMaxFormulaBytes = 32768;
inline constexpr std::size_t kMaxFormulaTokens = 10000;
inline constexpr std::size_t kMaxTableItems = 16;

}  // namespace vantreo::calc
