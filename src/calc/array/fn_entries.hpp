/*
 * Declares one free function per array-aware name, all with the same signature, so that they can
 * be held and called through one function pointer type. Because arguments arrive as syntax nodes,
 * an implementation decides which of them to evaluate and may also look at a node as a reference.
 * Errors travel inside the returned ArrayValue, as the signature has no separate status.
 */
#pragma once
// The implementations behind the registry of array-aware names. Each takes
// the call's argument nodes unevaluated.
#include <span>

#include "calc/eval/array_value.hpp"
#include "calc/eval/context.hpp"
#include "calc/syntax/ast.hpp"

namespace vantreo::calc {

// Each use supplies the semicolon. The parameter types have to agree with the definitions: a
// definition with different ones would be a new overload, and the function declared here would be
// missing at link time. The macro is undefined again below, so including files do not inherit it.
#define VANTREO_ARRAY_ENTRY(n) ArrayValue n(std::span<const Expr> args, EvalContext& ctx)

// Lambda helpers.
VANTREO_ARRAY_ENTRY(array_map);
VANTREO_ARRAY_ENTRY(array_reduce);
VANTREO_ARRAY_ENTRY(array_scan);
VANTREO_ARRAY_ENTRY(array_byrow);
VANTREO_ARRAY_ENTRY(array_bycol);
VANTREO_ARRAY_ENTRY(array_makearray);

// References, conditions, generation.
VANTREO_ARRAY_ENTRY(array_index);
VANTREO_ARRAY_ENTRY(array_row);
VANTREO_ARRAY_ENTRY(array_column);
VANTREO_ARRAY_ENTRY(array_rows);
VANTREO_ARRAY_ENTRY(array_columns);
VANTREO_ARRAY_ENTRY(array_anchorarray);
VANTREO_ARRAY_ENTRY(array_if);
VANTREO_ARRAY_ENTRY(array_choose);
VANTREO_ARRAY_ENTRY(array_iferror);
VANTREO_ARRAY_ENTRY(array_ifna);
VANTREO_ARRAY_ENTRY(array_sequence);
VANTREO_ARRAY_ENTRY(array_transpose);

// Reshaping.
VANTREO_ARRAY_ENTRY(array_choosecols);
VANTREO_ARRAY_ENTRY(array_chooserows);
VANTREO_ARRAY_ENTRY(array_take);
VANTREO_ARRAY_ENTRY(array_drop);
VANTREO_ARRAY_ENTRY(array_expand);
VANTREO_ARRAY_ENTRY(array_tocol);
VANTREO_ARRAY_ENTRY(array_torow);
VANTREO_ARRAY_ENTRY(array_wrapcols);
VANTREO_ARRAY_ENTRY(array_wraprows);

// Aggregation.
VANTREO_ARRAY_ENTRY(array_sum);
VANTREO_ARRAY_ENTRY(array_product);
VANTREO_ARRAY_ENTRY(array_min);
VANTREO_ARRAY_ENTRY(array_max);
VANTREO_ARRAY_ENTRY(array_count);
VANTREO_ARRAY_ENTRY(array_average);
VANTREO_ARRAY_ENTRY(array_counta);

// Lookups.
VANTREO_ARRAY_ENTRY(array_match);
VANTREO_ARRAY_ENTRY(array_xmatch);
VANTREO_ARRAY_ENTRY(array_xlookup);

// Filtering, sorting, de-duplication.
VANTREO_ARRAY_ENTRY(array_filter);
VANTREO_ARRAY_ENTRY(array_sort);
VANTREO_ARRAY_ENTRY(array_sortby);
VANTREO_ARRAY_ENTRY(array_unique);

// Stacking and text.
VANTREO_ARRAY_ENTRY(array_hstack);
VANTREO_ARRAY_ENTRY(array_vstack);
VANTREO_ARRAY_ENTRY(array_textsplit);

// Regression and matrices.
VANTREO_ARRAY_ENTRY(array_linest);
VANTREO_ARRAY_ENTRY(array_trend);
VANTREO_ARRAY_ENTRY(array_frequency);
VANTREO_ARRAY_ENTRY(array_mmult);

#undef VANTREO_ARRAY_ENTRY

}  // namespace vantreo::calc
