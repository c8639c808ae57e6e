// Stand-ins until the text functions are written: delete this file then.
#include "calc/functions/pending.hpp"

namespace vantreo::calc {

// Covers the entries that the function table in registry.cpp needs for ids 79 to 101, 109 and 110,
// with one macro line each. Four of them, such as fn_left_right, fill two ids, and the table's
// flag tells the two worksheet names apart.
VANTREO_PENDING_FUNCTION(fn_len)
VANTREO_PENDING_FUNCTION(fn_left_right)
VANTREO_PENDING_FUNCTION(fn_mid)
VANTREO_PENDING_FUNCTION(fn_find_search)
VANTREO_PENDING_FUNCTION(fn_substitute)
VANTREO_PENDING_FUNCTION(fn_replace)
VANTREO_PENDING_FUNCTION(fn_trim_proper)
VANTREO_PENDING_FUNCTION(fn_upper)
VANTREO_PENDING_FUNCTION(fn_lower)
VANTREO_PENDING_FUNCTION(fn_clean)
VANTREO_PENDING_FUNCTION(fn_rept)
VANTREO_PENDING_FUNCTION(fn_exact)
VANTREO_PENDING_FUNCTION(fn_t)
VANTREO_PENDING_FUNCTION(fn_char)
VANTREO_PENDING_FUNCTION(fn_code)
VANTREO_PENDING_FUNCTION(fn_value)
VANTREO_PENDING_FUNCTION(fn_numbervalue)
VANTREO_PENDING_FUNCTION(fn_text)
VANTREO_PENDING_FUNCTION(fn_textjoin)
VANTREO_PENDING_FUNCTION(fn_concat)
VANTREO_PENDING_FUNCTION(fn_textbefore_after)

}  // namespace vantreo::calc
