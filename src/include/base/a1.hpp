#pragma once
// Column letters of A1 references: bijective base 26, A = 1 ... Z = 26,
// AA = 27. Every reader of A1 text takes its letters here; each keeps its own
// bounds and errors.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace vantreo::base {

enum class LetterCase : bool { Upper, Any };

// 1 for A to 26 for Z (with LetterCase::Any, a to z too); 0 for any other
// character.
constexpr unsigned column_letter_value(char c, LetterCase letter_case = LetterCase::Upper) noexcept {
  const unsigned upper = static_cast<unsigned char>(c) - unsigned('A');
  if (upper < 26) return upper + 1;
  const unsigned lower = static_cast<unsigned char>(c) - unsigned('a');
  return letter_case == LetterCase::Any && lower < 26 ? lower + 1 : 0;
}

struct ColumnLetters {
  std::uint64_t column = 0;  // one-based; 0 when no letter was read
  std::size_t length = 0;    // letters read
};

// Reads the column letters at the front of `s`: at most `max_letters`, and
// none past the one that takes the column above `limit`, so a caller that
// refuses such a column learns it without reading on (and the value stays
// far inside 64 bits).
constexpr ColumnLetters read_column_letters(std::string_view s,
                                            std::uint32_t limit = std::numeric_limits<std::uint32_t>::max(),
                                            std::size_t max_letters = std::numeric_limits<std::size_t>::max(),
                                            LetterCase letter_case = LetterCase::Upper) noexcept {
  ColumnLetters out;
  while (out.length < s.size() && out.length < max_letters && out.column <= limit) {
    const unsigned d = column_letter_value(s[out.length], letter_case);
    if (d == 0) break;
    out.column = out.column * 26 + d;
    ++out.length;
  }
  return out;
}

}  // namespace vantreo::base
