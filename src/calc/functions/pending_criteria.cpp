// Stand-ins until the criteria functions are written: delete this file then.
#include "calc/functions/pending.hpp"

namespace vantreo::calc {

VANTREO_PENDING_FUNCTION(fn_sumif)
VANTREO_PENDING_FUNCTION(fn_sumifs)
VANTREO_PENDING_FUNCTION(fn_countifs)
VANTREO_PENDING_FUNCTION(fn_averageif)
VANTREO_PENDING_FUNCTION(fn_averageifs)
VANTREO_PENDING_FUNCTION(fn_maxminifs)

}  // namespace vantreo::calc
