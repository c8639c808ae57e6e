#pragma once
// Formula text to syntax tree.
#include <cstddef>
#include <expected>
#include <string_view>

#include "calc/syntax/ast.hpp"
#include "calc/syntax/token.hpp"

namespace vantreo::calc {

// Nesting limits: parse depth and node height.
inline constexpr std::size_t kMaxFormulaDepth = 100;
inline constexpr std::size_t kMaxArrayElements = 8192;

// Parses formula text without its leading "=". Function names are resolved
// to ids with `function_id_by_name`; an unknown name is not an error.
std::expected<Expr, FormulaError> parse_formula(std::string_view text);
// The same with the tree's nodes placed in `arena`, which must outlive it.
std::expected<Expr, FormulaError> parse_formula(std::string_view text, TreeArena& arena);
// The same from the tokens `tokenize` made of `text` (consumed).
std::expected<Expr, FormulaError> parse_tokens(std::string_view text, TokenList&& toks, TreeArena& arena);

}  // namespace vantreo::calc
