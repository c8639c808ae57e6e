// Stand-ins until the financial functions are written: delete this file then.
#include "calc/functions/pending.hpp"

namespace vantreo::calc {

VANTREO_PENDING_FUNCTION(fn_fv)
VANTREO_PENDING_FUNCTION(fn_pmt)
VANTREO_PENDING_FUNCTION(fn_pv)
VANTREO_PENDING_FUNCTION(fn_nper)
VANTREO_PENDING_FUNCTION(fn_npv)

}  // namespace vantreo::calc
