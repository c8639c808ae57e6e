// Stand-ins until the lookup functions are written: delete this file then.
#include "calc/functions/pending.hpp"

namespace vantreo::calc {

VANTREO_PENDING_FUNCTION(fn_lookup_vh)
VANTREO_PENDING_FUNCTION(fn_match)
VANTREO_PENDING_FUNCTION(fn_xlookup)
VANTREO_PENDING_FUNCTION(fn_xmatch)
VANTREO_PENDING_FUNCTION(fn_lookup)

}  // namespace vantreo::calc
