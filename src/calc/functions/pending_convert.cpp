// Stand-ins until the convert functions are written: delete this file then.
#include "calc/functions/pending.hpp"

namespace vantreo::calc {

VANTREO_PENDING_FUNCTION(fn_convert)

}  // namespace vantreo::calc
