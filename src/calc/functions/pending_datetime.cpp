// Stand-ins until the datetime functions are written: delete this file then.
#include "calc/functions/pending.hpp"

namespace vantreo::calc {

VANTREO_PENDING_FUNCTION(fn_date)
VANTREO_PENDING_FUNCTION(fn_year)
VANTREO_PENDING_FUNCTION(fn_month)
VANTREO_PENDING_FUNCTION(fn_day)
VANTREO_PENDING_FUNCTION(fn_weekday)
VANTREO_PENDING_FUNCTION(fn_weeknum)
VANTREO_PENDING_FUNCTION(fn_isoweeknum)
VANTREO_PENDING_FUNCTION(fn_edate_eomonth)
VANTREO_PENDING_FUNCTION(fn_hour)
VANTREO_PENDING_FUNCTION(fn_minute)
VANTREO_PENDING_FUNCTION(fn_second)
VANTREO_PENDING_FUNCTION(fn_time)
VANTREO_PENDING_FUNCTION(fn_datedif)
VANTREO_PENDING_FUNCTION(fn_datevalue)
VANTREO_PENDING_FUNCTION(fn_days)
VANTREO_PENDING_FUNCTION(fn_timevalue)
VANTREO_PENDING_FUNCTION(fn_yearfrac)
VANTREO_PENDING_FUNCTION(fn_workday_intl)
VANTREO_PENDING_FUNCTION(fn_networkdays)
VANTREO_PENDING_FUNCTION(fn_networkdays_intl)
VANTREO_PENDING_FUNCTION(fn_workday)

std::optional<double> parse_date_time_text(std::string_view, std::optional<double>) { return std::nullopt; }

}  // namespace vantreo::calc
