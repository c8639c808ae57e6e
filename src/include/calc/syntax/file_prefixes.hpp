#pragma once
// Formula text as the file format stores it.
#include <optional>
#include <string>
#include <string_view>

namespace vantreo::calc {

// `formula` (without its "=") with the prefixes a spreadsheet file needs so
// that other applications know its functions: the catalogue's prefix before
// each call of a function added after the original format, and "_xlpm."
// before the names LET and LAMBDA bind and every use of them in their scope.
// A name that already carries its prefix keeps it ("_xlfn.FILTER" gains only
// "_xlws."); no other byte changes. None when nothing is to be added or the
// text does not parse.
std::optional<std::string> with_file_prefixes(std::string_view formula);

}  // namespace vantreo::calc
