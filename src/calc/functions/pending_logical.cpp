// Stand-ins until the logical functions are written: delete this file then.
#include "calc/functions/pending.hpp"

namespace vantreo::calc {

// Covers the entries that the function table in registry.cpp needs for ids 130 to 138, 156 to 164
// and 166, with one macro line each. fn_iseven_isodd fills two of those ids, told apart by the
// table's flag.
VANTREO_PENDING_FUNCTION(fn_if)
VANTREO_PENDING_FUNCTION(fn_iferror)
VANTREO_PENDING_FUNCTION(fn_ifna)
VANTREO_PENDING_FUNCTION(fn_ifs)
VANTREO_PENDING_FUNCTION(fn_switch)
VANTREO_PENDING_FUNCTION(fn_and)
VANTREO_PENDING_FUNCTION(fn_or)
VANTREO_PENDING_FUNCTION(fn_not)
VANTREO_PENDING_FUNCTION(fn_xor)
VANTREO_PENDING_FUNCTION(fn_isblank)
VANTREO_PENDING_FUNCTION(fn_isnumber)
VANTREO_PENDING_FUNCTION(fn_istext)
VANTREO_PENDING_FUNCTION(fn_islogical)
VANTREO_PENDING_FUNCTION(fn_iserror)
VANTREO_PENDING_FUNCTION(fn_iserr)
VANTREO_PENDING_FUNCTION(fn_isna)
VANTREO_PENDING_FUNCTION(fn_iseven_isodd)
VANTREO_PENDING_FUNCTION(fn_n)

}  // namespace vantreo::calc
