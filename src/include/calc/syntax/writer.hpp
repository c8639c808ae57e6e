#pragma once
// Syntax tree back to formula text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "calc/syntax/ast.hpp"

namespace vantreo::calc {

// Prints a tree as formula text without the leading "=". Callers print a
// whole formula at level 0; operands are printed at their place's level.
// Parsing the result gives back the same tree.
std::string unparse_formula(const Expr& e, std::uint8_t level = 0);
void append_formula(std::string& out, const Expr& e, std::uint8_t level = 0);

// "" for none, "Name!" when the name may stand bare, else "'It''s'!".
std::string sheet_prefix_text(std::optional<std::string_view> sheet);

// `text` with every `byte` replaced by `replacement`.
std::string double_quote_char(std::string_view text, char byte, std::string_view replacement);

// The bracketed selector of a structured reference as the file format
// writes it: Sales[@Amount]'s as [[#This Row],[Amount]].
std::string table_selector_text(const TableSelector& selector);

// A table column name with "'" before each "#", "'", "@", "[" and "]".
std::string escape_table_column(std::string_view name);

}  // namespace vantreo::calc
