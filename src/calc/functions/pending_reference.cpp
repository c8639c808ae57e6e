// Stand-ins until the reference functions are written: delete this file then.
#include "calc/functions/pending.hpp"
#include "calc/functions/reference_forms.hpp"

namespace vantreo::calc {

// Fills the places of the reference functions: the worksheet entries through the shared macro, and
// the reference forms of INDEX, OFFSET and INDIRECT written out by hand, since those return a
// ResolvedRef or an error and not a cell value. The three forms read neither arguments nor context
// and answer #REF!.
VANTREO_PENDING_FUNCTION(fn_formulatext)
VANTREO_PENDING_FUNCTION(fn_index)
VANTREO_PENDING_FUNCTION(fn_offset)
VANTREO_PENDING_FUNCTION(fn_choose)
VANTREO_PENDING_FUNCTION(fn_row)
VANTREO_PENDING_FUNCTION(fn_column)
VANTREO_PENDING_FUNCTION(fn_rows)
VANTREO_PENDING_FUNCTION(fn_columns)
VANTREO_PENDING_FUNCTION(fn_transpose)
VANTREO_PENDING_FUNCTION(fn_indirect)
VANTREO_PENDING_FUNCTION(fn_address)
VANTREO_PENDING_FUNCTION(fn_hyperlink)

std::expected<ResolvedRef, model::CellErrorKind> index_reference(CallArgs, EvalContext&) {
  return std::unexpected(model::CellErrorKind::Ref);
}
std::expected<ResolvedRef, model::CellErrorKind> offset_reference(CallArgs, EvalContext&) {
  return std::unexpected(model::CellErrorKind::Ref);
}
std::expected<ResolvedRef, model::CellErrorKind> indirect_reference(CallArgs, EvalContext&) {
  return std::unexpected(model::CellErrorKind::Ref);
}

}  // namespace vantreo::calc
