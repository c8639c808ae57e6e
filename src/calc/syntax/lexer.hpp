#pragma once
// The lexical grammar of formula text.
#include <expected>
#include <string_view>

#include "calc/syntax/token.hpp"

namespace vantreo::calc {

// Splits formula text (without its leading "=") into tokens with byte
// offsets. An empty or all-blank text gives an empty list; `parse_formula`
// reports that as "empty formula".
std::expected<TokenList, FormulaError> tokenize(std::string_view text);

}  // namespace vantreo::calc
