#pragma once
// Helpers shared by the files of the edit API; not part of its interface.
#include <string>
#include <string_view>

#include "api/api.hpp"

namespace vantreo::api {

json::Error type_error(const json::Value& v, std::string_view expected);
// `numeric_tags`: the range kind may also be given as its position (steps).
json::Result<RangeTarget> range_target_fields(const json::Value& v, bool numeric_tags);

// The request-level error for a reader failure.
session::WorkbookError malformed(const json::Error& e);

// Writes a generic document; the refusal replaces one that is too long.
std::string finish_document(const session::WorkbookSession& s, const json::Value& doc);

}  // namespace vantreo::api
