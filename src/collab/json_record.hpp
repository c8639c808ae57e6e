#pragma once
// Reading a record given as an object (keys in any order, unknown keys
// skipped, repeats refused, required keys checked) or as a list of all its
// field values in declared order.
#include <array>
#include <cstddef>
#include <string_view>

#include "json/reader.hpp"

namespace vantreo::collab {

// `field(i)` reads the value of field i with the reader standing at it.
template <std::size_t N, class F>
json::Result<void> read_record(json::Reader& r, std::string_view expected, const std::array<std::string_view, N>& names,
                               const std::array<bool, N>& required, F&& field) {
  using json::Error;
  std::array<bool, N> seen{};
  auto c = r.begin_record(expected);
  if (!c) return std::unexpected(c.error());
  std::string_view record = expected.starts_with("struct ") ? expected.substr(7) : expected;
  if (*c == json::Reader::Container::Array) {
    for (std::size_t i = 0; i < N; ++i) {
      auto e = r.next_element();
      if (!e) return std::unexpected(e.error());
      if (!*e) return std::unexpected(r.located(Error::invalid_length(i, json::struct_len_expectation(record, N))));
      if (auto v = field(i); !v) return std::unexpected(v.error());
    }
    if (auto e = r.end_array(N, json::struct_len_expectation(record, N)); !e) return std::unexpected(e.error());
    return {};
  }
  while (true) {
    auto k = r.next_key();
    if (!k) return std::unexpected(k.error());
    if (!*k) break;
    std::string_view key = **k;
    std::size_t i = 0;
    while (i < N && names[i] != key) ++i;
    if (i == N) {
      if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
      continue;
    }
    if (seen[i]) return std::unexpected(r.located(Error::duplicate_field(names[i])));
    seen[i] = true;
    if (auto v = field(i); !v) return std::unexpected(v.error());
  }
  for (std::size_t i = 0; i < N; ++i)
    if (required[i] && !seen[i]) return std::unexpected(r.located(Error::missing_field(names[i])));
  return {};
}

}  // namespace vantreo::collab
