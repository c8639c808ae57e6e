#pragma once
// The members of an object whose keys come from a fixed list: each key at
// most once, in any order, handed to the caller by its position in the list.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/reader.hpp"

namespace vantreo::json {

enum class UnknownKeys : std::uint8_t { Skip, Refuse };

// Reads the members of an object already begun up to its end; `field(i)`
// reads the value of key `names[i]` with the reader standing at it. Returns
// which keys were seen. A key equal to `passed_over` (the tag of a tagged
// record, read elsewhere) is skipped unread.
template <std::size_t N, class F>
Result<std::array<bool, N>> read_members(Reader& r, const std::array<std::string_view, N>& names,
                                         UnknownKeys unknown, F&& field, std::string_view passed_over = {}) {
  std::array<bool, N> seen{};
  while (true) {
    auto k = r.next_key();
    if (!k) return std::unexpected(k.error());
    if (!*k) return seen;
    std::string_view key = **k;
    if (!passed_over.empty() && key == passed_over) {
      if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
      continue;
    }
    std::size_t i = 0;
    while (i < N && names[i] != key) ++i;
    if (i == N) {
      if (unknown == UnknownKeys::Refuse) return std::unexpected(r.located(Error::unknown_field(key, names)));
      if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
      continue;
    }
    if (seen[i]) return std::unexpected(r.located(Error::duplicate_field(names[i])));
    seen[i] = true;
    if (auto v = field(i); !v) return std::unexpected(v.error());
  }
}

// Fails on the first key in list order that was not seen.
template <std::size_t N>
Result<void> check_required(const Reader& r, const std::array<std::string_view, N>& names,
                            const std::array<bool, N>& seen) {
  for (std::size_t i = 0; i < N; ++i)
    if (!seen[i]) return std::unexpected(r.located(Error::missing_field(names[i])));
  return {};
}

// Fails on the first key in list order that is required and was not seen.
template <std::size_t N>
Result<void> check_required(const Reader& r, const std::array<std::string_view, N>& names,
                            const std::array<bool, N>& required, const std::array<bool, N>& seen) {
  for (std::size_t i = 0; i < N; ++i)
    if (required[i] && !seen[i]) return std::unexpected(r.located(Error::missing_field(names[i])));
  return {};
}

}  // namespace vantreo::json
