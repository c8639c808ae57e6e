#pragma once
// The lexical grammar of formula text.
#include <expected>
#include <optional>
#include <string_view>

#include "calc/syntax/token.hpp"
#include "model/address.hpp"

namespace vantreo::calc {

// The four characters skipped between tokens.
constexpr bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Splits formula text (without its leading "=") into tokens with byte
// offsets. An empty or all-blank text gives an empty list; `parse_formula`
// reports that as "empty formula".
std::expected<TokenList, FormulaError> tokenize(std::string_view text);

// A cell address such as "B7" or "$aa$10": column letters in either case.
std::optional<model::CellRef> parse_cell_address_any_case(std::string_view text) noexcept;

}  // namespace vantreo::calc
