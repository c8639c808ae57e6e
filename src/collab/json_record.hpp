#pragma once
// Reading a record given as an object (keys in any order, unknown keys
// skipped, repeats refused, required keys checked) or as a list of all its
// field values in declared order.
#include <array>
#include <cstddef>
#include <string_view>

#include "json/members.hpp"
#include "json/reader.hpp"

namespace vantreo::collab {

// `field(i)` reads the value of field i with the reader standing at it.
template <std::size_t N, class F>
json::Result<void> read_record(json::Reader& r, std::string_view expected, const std::array<std::string_view, N>& names,
                               const std::array<bool, N>& required, F&& field) {
  using json::Error;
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
  auto seen = json::read_members(r, names, json::UnknownKeys::Skip, field);
  if (!seen) return std::unexpected(seen.error());
  return json::check_required(r, names, required, *seen);
}

}  // namespace vantreo::collab
