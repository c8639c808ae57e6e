#pragma once
// The nine error values of cells and formula results. The codes are dense,
// stored as one byte and used as table indexes; the texts are the
// interchange form in every external format.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vantreo::model {

enum class CellErrorKind : std::uint8_t {
  Div0 = 0,
  NA = 1,
  Name = 2,
  Null = 3,
  Num = 4,
  Ref = 5,
  Value = 6,
  Spill = 7,
  Calc = 8,
};

inline constexpr std::size_t kCellErrorKindCount = 9;

inline constexpr std::string_view kCellErrorTexts[kCellErrorKindCount] = {
    "#DIV/0!", "#N/A", "#NAME?", "#NULL!", "#NUM!", "#REF!", "#VALUE!", "#SPILL!", "#CALC!",
};

inline constexpr std::string_view kCellErrorNames[kCellErrorKindCount] = {
    "Div0", "NA", "Name", "Null", "Num", "Ref", "Value", "Spill", "Calc",
};

constexpr std::string_view error_text(CellErrorKind k) noexcept {
  return kCellErrorTexts[static_cast<std::uint8_t>(k)];
}
// Debug form: the kind's name alone.
constexpr std::string_view error_name(CellErrorKind k) noexcept {
  return kCellErrorNames[static_cast<std::uint8_t>(k)];
}
constexpr std::uint8_t error_code(CellErrorKind k) noexcept { return static_cast<std::uint8_t>(k); }
constexpr std::optional<CellErrorKind> error_from_code(std::uint8_t code) noexcept {
  if (code >= kCellErrorKindCount) return std::nullopt;
  return static_cast<CellErrorKind>(code);
}

// The kind whose display text is exactly `text`.
constexpr std::optional<CellErrorKind> error_from_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kCellErrorKindCount; ++i)
    if (kCellErrorTexts[i] == text) return static_cast<CellErrorKind>(i);
  return std::nullopt;
}

struct ErrorLiteral {
  CellErrorKind kind;
  std::size_t length;  // bytes consumed
};

// Recognises an error literal at the start of `rest` (which begins at "#"):
// exact case, byte for byte; what follows the text is not examined. No text
// is a prefix of another, so at most one can match.
constexpr std::optional<ErrorLiteral> match_error_literal(std::string_view rest) noexcept {
  for (std::size_t i = 0; i < kCellErrorKindCount; ++i)
    if (rest.starts_with(kCellErrorTexts[i]))
      return ErrorLiteral{static_cast<CellErrorKind>(i), kCellErrorTexts[i].size()};
  return std::nullopt;
}

}  // namespace vantreo::model
