/*
 * Declares the worksheet function entries under one common signature, so that a table can bind any
 * of them in the same way. Arguments arrive as expressions, not values: an entry such as
 * fn_datevalue evaluates args[0] itself through eval_expr and passes on an error it finds there.
 * Failures come back as error cells in the returned CellValue. An entry that has no use for the
 * flag still takes it, since the signature must match. The date text reader at the end is a plain
 * helper that works on text and a current serial, without an EvalContext.
 */
#pragma once
// Entry points of the scalar worksheet functions, bound to their rows in
// calc/array/registry.cpp. Rows that share an entry receive a flag. The
// dispatcher has checked the argument count against the row's bounds.
#include <cstdint>
#include <optional>
#include <string_view>

#include "calc/eval/function_entry.hpp"
#include "model/cell_value.hpp"

namespace vantreo::calc {

// math
model::CellValue fn_sum(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_sumproduct(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_mmult(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_product(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_abs(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_sign(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_round(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_roundup(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_mround(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_quotient(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_seriessum(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_ceiling(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_floor(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_int(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_trunc(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_mod(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_power(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_sqrt(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_exp(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_ln(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_log(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_log10(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_tanh(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_sin(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_cos(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_tan(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_sinh(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_cosh(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_asin(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_acos(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_atan(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_atan2(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_degrees(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_radians(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_pi(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_randbetween(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_sumsq(CallArgs args, EvalContext& ctx, std::uint8_t flag);
// criteria
model::CellValue fn_sumif(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_sumifs(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_countifs(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_averageif(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_averageifs(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_maxminifs(CallArgs args, EvalContext& ctx, std::uint8_t flag);
// stats
model::CellValue fn_correl(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_covariance(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_slope(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_intercept(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_percentile(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_quartile(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_average(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_count(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_counta(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_countblank(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_min(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_max(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_median(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_mode(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_stdev(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_stdev_p(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_var(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_var_p(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_large_small(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_rank(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_averagea(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_maxa(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_mina(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_stdeva(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_geomean(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_harmean(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_avedev(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_devsq(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_skew(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_kurt(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_trimmean(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_norm_dist(CallArgs args, EvalContext& ctx, std::uint8_t flag);
// subtotal
model::CellValue fn_subtotal(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_aggregate(CallArgs args, EvalContext& ctx, std::uint8_t flag);
// convert
model::CellValue fn_convert(CallArgs args, EvalContext& ctx, std::uint8_t flag);
// text
model::CellValue fn_len(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_left_right(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_mid(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_find_search(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_substitute(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_replace(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_trim_proper(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_upper(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_lower(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_clean(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_rept(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_exact(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_t(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_char(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_code(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_value(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_numbervalue(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_text(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_textjoin(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_concat(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_textbefore_after(CallArgs args, EvalContext& ctx, std::uint8_t flag);
// logical
model::CellValue fn_if(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_iferror(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_ifna(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_ifs(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_switch(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_and(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_or(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_not(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_xor(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_isblank(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_isnumber(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_istext(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_islogical(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_iserror(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_iserr(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_isna(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_iseven_isodd(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_n(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_na(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_true(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_false(CallArgs args, EvalContext& ctx, std::uint8_t flag);
// financial
model::CellValue fn_fv(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_pmt(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_pv(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_nper(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_npv(CallArgs args, EvalContext& ctx, std::uint8_t flag);
// lookup
model::CellValue fn_lookup_vh(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_match(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_xlookup(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_xmatch(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_lookup(CallArgs args, EvalContext& ctx, std::uint8_t flag);
// datetime
model::CellValue fn_date(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_year(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_month(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_day(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_weekday(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_weeknum(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_isoweeknum(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_edate_eomonth(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_hour(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_minute(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_second(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_time(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_datedif(CallArgs args, EvalContext& ctx, std::uint8_t flag);
// Accepts text only and returns a whole serial in the workbook's own date system. A time of day in
// the text is ignored, and a date before the workbook's base gives a Value error.
model::CellValue fn_datevalue(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_days(CallArgs args, EvalContext& ctx, std::uint8_t flag);
// Accepts text only and needs a colon in it. A date before the time is dropped, and whole days are
// removed from the result, which is therefore at least 0 and below 1.
model::CellValue fn_timevalue(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_yearfrac(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_workday_intl(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_networkdays(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_networkdays_intl(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_workday(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_today(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_now(CallArgs args, EvalContext& ctx, std::uint8_t flag);
// reference
model::CellValue fn_formulatext(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_index(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_offset(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_choose(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_row(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_column(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_rows(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_columns(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_transpose(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_indirect(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_address(CallArgs args, EvalContext& ctx, std::uint8_t flag);
model::CellValue fn_hyperlink(CallArgs args, EvalContext& ctx, std::uint8_t flag);

// Date and time text read where a number is expected (the date reader of
// the date functions): a date serial, or nothing.
std::optional<double> parse_date_time_text(std::string_view text, std::optional<double> now_serial);

}  // namespace vantreo::calc
