#pragma once
// Helpers shared by the files of the edit API; not part of its interface.
#include <span>
#include <string>
#include <string_view>

#include "api/api.hpp"
#include "json/reader.hpp"

namespace vantreo::api {

json::Error type_error(const json::Value& v, std::string_view expected);
// `numeric_tags`: the range kind may also be given as its position (steps).
json::Result<RangeTarget> range_target_fields(const json::Value& v, bool numeric_tags);

// The request-level error for a reader failure.
session::WorkbookError malformed(const json::Error& e);

// Writes a generic document; the refusal replaces one that is too long.
std::string finish_document(const session::WorkbookSession& s, const json::Value& doc);

// A record of one field, written as an object {"key": v} or a sequence [v]:
// `read_field` reads v where it stands; an absent field reads nothing.
template <class F>
json::Result<void> read_one_field_record(json::Reader& r, std::string_view name, std::string_view key,
                                         std::span<const std::string_view> keys, F&& read_field) {
  auto c = r.begin_record(std::string("struct ") + std::string(name));
  if (!c) return std::unexpected(c.error());
  if (*c == json::Reader::Container::Object) {
    bool seen = false;
    while (true) {
      auto k = r.next_key();
      if (!k) return std::unexpected(k.error());
      if (!*k) return {};
      if (**k != key) return std::unexpected(r.located(json::Error::unknown_field(**k, keys)));
      if (seen) return std::unexpected(r.located(json::Error::duplicate_field(key)));
      seen = true;
      if (auto v = read_field(r); !v) return std::unexpected(v.error());
    }
  }
  auto more = r.next_element();
  if (!more) return std::unexpected(more.error());
  if (!*more) return {};
  if (auto v = read_field(r); !v) return std::unexpected(v.error());
  if (auto e = r.end_array(1, json::struct_len_expectation(name, 1)); !e) return std::unexpected(e.error());
  return {};
}

}  // namespace vantreo::api
