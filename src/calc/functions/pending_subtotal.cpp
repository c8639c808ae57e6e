// Stand-ins until the subtotal functions are written: delete this file then.
#include "calc/functions/pending.hpp"

namespace vantreo::calc {

VANTREO_PENDING_FUNCTION(fn_subtotal)
VANTREO_PENDING_FUNCTION(fn_aggregate)

}  // namespace vantreo::calc
