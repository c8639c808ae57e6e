/*
 * Maps worksheet function names to small ids, and ids to the code that computes them. A name
 * enters through function_id_by_name, which strips file markers, upper-cases it and searches
 * kNames. The id it gives is a plain index into kFirstNames, for the way back to a name, and into
 * kEntries, through which call_function runs the function with its flag. The three tables are
 * constants and must agree on each id. The end of the file holds small functions that need no
 * arguments, and COUNTIF, which hands over to COUNTIFS.
 */
#include "calc/functions/registry.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "calc/eval/context.hpp"
#include "calc/functions/entries.hpp"
#include "calc/syntax/ast.hpp"

namespace vantreo::calc {

namespace {

using model::CellErrorKind;
using model::CellValue;

// One spelling and its id. Several spellings may share an id, as STDEV and STDEV.S share 60, but
// each spelling stands in the table once.
struct NameId {
  std::string_view name;
  std::uint8_t id;
};

// Sorted by bytes for binary search. Eleven ids carry a second name.
constexpr NameId kNames[] = {
    {"ABS", 6},
    {"ACOS", 33},
    {"ADDRESS", 169},
    {"AGGREGATE", 149},
    {"AND", 135},
    {"ASIN", 32},
    {"ATAN", 34},
    {"ATAN2", 35},
    {"AVEDEV", 73},
    {"AVERAGE", 46},
    {"AVERAGEA", 67},
    {"AVERAGEIF", 52},
    {"AVERAGEIFS", 53},
    {"CEILING", 14},
    {"CHAR", 95},
    {"CHOOSE", 150},
    {"CLEAN", 91},
    {"CODE", 96},
    {"COLUMN", 152},
    {"COLUMNS", 154},
    {"CONCAT", 101},
    {"CONCATENATE", 101},
    {"CONVERT", 125},
    {"CORREL", 38},
    {"COS", 28},
    {"COSH", 31},
    {"COUNT", 47},
    {"COUNTA", 48},
    {"COUNTBLANK", 49},
    {"COUNTIF", 50},
    {"COUNTIFS", 51},
    {"COVAR", 39},
    {"COVARIANCE.P", 39},
    {"COVARIANCE.S", 40},
    {"DATE", 102},
    {"DATEDIF", 119},
    {"DATEVALUE", 120},
    {"DAY", 105},
    {"DAYS", 121},
    {"DEGREES", 36},
    {"DEVSQ", 74},
    {"EDATE", 111},
    {"EOMONTH", 112},
    {"EXACT", 93},
    {"EXP", 21},
    {"FALSE", 140},
    {"FIND", 83},
    {"FLOOR", 15},
    {"FORMULATEXT", 126},
    {"FV", 171},
    {"GEOMEAN", 71},
    {"HARMEAN", 72},
    {"HLOOKUP", 142},
    {"HOUR", 115},
    {"HYPERLINK", 170},
    {"IF", 130},
    {"IFERROR", 131},
    {"IFNA", 132},
    {"IFS", 133},
    {"INDEX", 143},
    {"INDIRECT", 168},
    {"INT", 16},
    {"INTERCEPT", 42},
    {"ISBLANK", 156},
    {"ISERR", 161},
    {"ISERROR", 160},
    {"ISEVEN", 163},
    {"ISLOGICAL", 159},
    {"ISNA", 162},
    {"ISNUMBER", 157},
    {"ISODD", 164},
    {"ISOWEEKNUM", 108},
    {"ISTEXT", 158},
    {"KURT", 76},
    {"LARGE", 64},
    {"LEFT", 80},
    {"LEN", 79},
    {"LN", 22},
    {"LOG", 23},
    {"LOG10", 24},
    {"LOOKUP", 167},
    {"LOWER", 89},
    {"MATCH", 145},
    {"MAX", 57},
    {"MAXA", 68},
    {"MAXIFS", 54},
    {"MEDIAN", 58},
    {"MID", 82},
    {"MIN", 56},
    {"MINA", 69},
    {"MINIFS", 55},
    {"MINUTE", 116},
    {"MMULT", 4},
    {"MOD", 18},
    {"MODE", 59},
    {"MODE.SNGL", 59},
    {"MONTH", 104},
    {"MROUND", 11},
    {"N", 166},
    {"NA", 165},
    {"NETWORKDAYS", 127},
    {"NETWORKDAYS.INTL", 128},
    {"NORM.DIST", 176},
    {"NORMDIST", 176},
    {"NOT", 137},
    {"NOW", 114},
    {"NPER", 174},
    {"NPV", 175},
    {"NUMBERVALUE", 98},
    {"OFFSET", 144},
    {"OR", 136},
    {"PERCENTILE", 43},
    {"PERCENTILE.INC", 43},
    {"PI", 25},
    {"PMT", 172},
    {"POWER", 19},
    {"PRODUCT", 5},
    {"PROPER", 90},
    {"PV", 173},
    {"QUARTILE", 44},
    {"QUARTILE.INC", 44},
    {"QUOTIENT", 12},
    {"RADIANS", 37},
    {"RANDBETWEEN", 45},
    {"RANK", 66},
    {"RANK.EQ", 66},
    {"REPLACE", 86},
    {"REPT", 92},
    {"RIGHT", 81},
    {"ROUND", 8},
    {"ROUNDDOWN", 10},
    {"ROUNDUP", 9},
    {"ROW", 151},
    {"ROWS", 153},
    {"SEARCH", 84},
    {"SECOND", 117},
    {"SERIESSUM", 13},
    {"SIGN", 7},
    {"SIN", 27},
    {"SINH", 30},
    {"SKEW", 75},
    {"SLOPE", 41},
    {"SMALL", 65},
    {"SQRT", 20},
    {"STDEV", 60},
    {"STDEV.P", 61},
    {"STDEV.S", 60},
    {"STDEVA", 70},
    {"STDEVP", 61},
    {"SUBSTITUTE", 85},
    {"SUBTOTAL", 148},
    {"SUM", 0},
    {"SUMIF", 1},
    {"SUMIFS", 2},
    {"SUMPRODUCT", 3},
    {"SUMSQ", 78},
    {"SWITCH", 134},
    {"T", 94},
    {"TAN", 29},
    {"TANH", 26},
    {"TEXT", 99},
    {"TEXTAFTER", 110},
    {"TEXTBEFORE", 109},
    {"TEXTJOIN", 100},
    {"TIME", 118},
    {"TIMEVALUE", 122},
    {"TODAY", 113},
    {"TRANSPOSE", 155},
    {"TRIM", 87},
    {"TRIMMEAN", 77},
    {"TRUE", 139},
    {"TRUNC", 17},
    {"UPPER", 88},
    {"VALUE", 97},
    {"VAR", 62},
    {"VAR.P", 63},
    {"VAR.S", 62},
    {"VARP", 63},
    {"VLOOKUP", 141},
    {"WEEKDAY", 106},
    {"WEEKNUM", 107},
    {"WORKDAY", 129},
    {"WORKDAY.INTL", 124},
    {"XLOOKUP", 146},
    {"XMATCH", 147},
    {"XOR", 138},
    {"YEAR", 103},
    {"YEARFRAC", 123},
};
// The ids 0 to 176 make 177 names, and the eleven second names bring that to 188. Whoever adds a
// function or another spelling has to raise this number too, so a row lost by accident stops the
// build.
static_assert(std::size(kNames) == 188);

// Compares each name with the one before it. The test is strict, so a name entered twice fails as
// well as one out of place. The order is by bytes, in which a dot comes before digits and letters:
// VAR.S stands before VARP.
constexpr bool names_sorted() {
  for (std::size_t i = 1; i < std::size(kNames); ++i)
    if (!(kNames[i - 1].name < kNames[i].name)) return false;
  return true;
}
// Out of order, the binary search in function_id_by_name would miss some names without any sign of
// it; this turns the slip into a build error.
static_assert(names_sorted());

// The position in this list is the id, so the order must follow the ids in kNames. Each id has one
// name here, whichever spelling was looked up: STDEV.S gives 60, and 60 gives back STDEV. A name
// left out would move all later ones up by one and leave an empty one at the end, which still
// compiles.
constexpr std::string_view kFirstNames[kFunctionCount] = {
    "SUM",
    "SUMIF",
    "SUMIFS",
    "SUMPRODUCT",
    "MMULT",
    "PRODUCT",
    "ABS",
    "SIGN",
    "ROUND",
    "ROUNDUP",
    "ROUNDDOWN",
    "MROUND",
    "QUOTIENT",
    "SERIESSUM",
    "CEILING",
    "FLOOR",
    "INT",
    "TRUNC",
    "MOD",
    "POWER",
    "SQRT",
    "EXP",
    "LN",
    "LOG",
    "LOG10",
    "PI",
    "TANH",
    "SIN",
    "COS",
    "TAN",
    "SINH",
    "COSH",
    "ASIN",
    "ACOS",
    "ATAN",
    "ATAN2",
    "DEGREES",
    "RADIANS",
    "CORREL",
    "COVAR",
    "COVARIANCE.S",
    "SLOPE",
    "INTERCEPT",
    "PERCENTILE",
    "QUARTILE",
    "RANDBETWEEN",
    "AVERAGE",
    "COUNT",
    "COUNTA",
    "COUNTBLANK",
    "COUNTIF",
    "COUNTIFS",
    "AVERAGEIF",
    "AVERAGEIFS",
    "MAXIFS",
    "MINIFS",
    "MIN",
    "MAX",
    "MEDIAN",
    "MODE",
    "STDEV",
    "STDEV.P",
    "VAR",
    "VAR.P",
    "LARGE",
    "SMALL",
    "RANK",
    "AVERAGEA",
    "MAXA",
    "MINA",
    "STDEVA",
    "GEOMEAN",
    "HARMEAN",
    "AVEDEV",
    "DEVSQ",
    "SKEW",
    "KURT",
    "TRIMMEAN",
    "SUMSQ",
    "LEN",
    "LEFT",
    "RIGHT",
    "MID",
    "FIND",
    "SEARCH",
    "SUBSTITUTE",
    "REPLACE",
    "TRIM",
    "UPPER",
    "LOWER",
    "PROPER",
    "CLEAN",
    "REPT",
    "EXACT",
    "T",
    "CHAR",
    "CODE",
    "VALUE",
    "NUMBERVALUE",
    "TEXT",
    "TEXTJOIN",
    "CONCAT",
    "DATE",
    "YEAR",
    "MONTH",
    "DAY",
    "WEEKDAY",
    "WEEKNUM",
    "ISOWEEKNUM",
    "TEXTBEFORE",
    "TEXTAFTER",
    "EDATE",
    "EOMONTH",
    "TODAY",
    "NOW",
    "HOUR",
    "MINUTE",
    "SECOND",
    "TIME",
    "DATEDIF",
    "DATEVALUE",
    "DAYS",
    "TIMEVALUE",
    "YEARFRAC",
    "WORKDAY.INTL",
    "CONVERT",
    "FORMULATEXT",
    "NETWORKDAYS",
    "NETWORKDAYS.INTL",
    "WORKDAY",
    "IF",
    "IFERROR",
    "IFNA",
    "IFS",
    "SWITCH",
    "AND",
    "OR",
    "NOT",
    "XOR",
    "TRUE",
    "FALSE",
    "VLOOKUP",
    "HLOOKUP",
    "INDEX",
    "OFFSET",
    "MATCH",
    "XLOOKUP",
    "XMATCH",
    "SUBTOTAL",
    "AGGREGATE",
    "CHOOSE",
    "ROW",
    "COLUMN",
    "ROWS",
    "COLUMNS",
    "TRANSPOSE",
    "ISBLANK",
    "ISNUMBER",
    "ISTEXT",
    "ISLOGICAL",
    "ISERROR",
    "ISERR",
    "ISNA",
    "ISEVEN",
    "ISODD",
    "NA",
    "N",
    "LOOKUP",
    "INDIRECT",
    "ADDRESS",
    "HYPERLINK",
    "FV",
    "PMT",
    "PV",
    "NPER",
    "NPV",
    "NORM.DIST",
};

// The position is again the id, and the number after each row is there to check it by. The second
// value is a flag whose meaning belongs to the function: fn_left_right takes 1 for LEFT and 0 for
// RIGHT, fn_edate_eomonth takes 1 for EOMONTH. ROUNDDOWN and TRUNC share fn_trunc with the same
// flag, so they compute alike. A new function needs a row here, in kFirstNames and in kNames, all
// with the same id.
constexpr FunctionEntry kEntries[kFunctionCount] = {
    {fn_sum, 0},  // 0 SUM
    {fn_sumif, 0},  // 1 SUMIF
    {fn_sumifs, 0},  // 2 SUMIFS
    {fn_sumproduct, 0},  // 3 SUMPRODUCT
    {fn_mmult, 0},  // 4 MMULT
    {fn_product, 0},  // 5 PRODUCT
    {fn_abs, 0},  // 6 ABS
    {fn_sign, 0},  // 7 SIGN
    {fn_round, 0},  // 8 ROUND
    {fn_roundup, 0},  // 9 ROUNDUP
    {fn_trunc, 0},  // 10 ROUNDDOWN
    {fn_mround, 0},  // 11 MROUND
    {fn_quotient, 0},  // 12 QUOTIENT
    {fn_seriessum, 0},  // 13 SERIESSUM
    {fn_ceiling, 0},  // 14 CEILING
    {fn_floor, 0},  // 15 FLOOR
    {fn_int, 0},  // 16 INT
    {fn_trunc, 0},  // 17 TRUNC
    {fn_mod, 0},  // 18 MOD
    {fn_power, 0},  // 19 POWER
    {fn_sqrt, 0},  // 20 SQRT
    {fn_exp, 0},  // 21 EXP
    {fn_ln, 0},  // 22 LN
    {fn_log, 0},  // 23 LOG
    {fn_log10, 0},  // 24 LOG10
    {fn_pi, 0},  // 25 PI
    {fn_tanh, 0},  // 26 TANH
    {fn_sin, 0},  // 27 SIN
    {fn_cos, 0},  // 28 COS
    {fn_tan, 0},  // 29 TAN
    {fn_sinh, 0},  // 30 SINH
    {fn_cosh, 0},  // 31 COSH
    {fn_asin, 0},  // 32 ASIN
    {fn_acos, 0},  // 33 ACOS
    {fn_atan, 0},  // 34 ATAN
    {fn_atan2, 0},  // 35 ATAN2
    {fn_degrees, 0},  // 36 DEGREES
    {fn_radians, 0},  // 37 RADIANS
    {fn_correl, 0},  // 38 CORREL
    {fn_covariance, 0},  // 39 COVAR
    {fn_covariance, 1},  // 40 COVARIANCE.S
    {fn_slope, 0},  // 41 SLOPE
    {fn_intercept, 0},  // 42 INTERCEPT
    {fn_percentile, 0},  // 43 PERCENTILE
    {fn_quartile, 0},  // 44 QUARTILE
    {fn_randbetween, 0},  // 45 RANDBETWEEN
    {fn_average, 0},  // 46 AVERAGE
    {fn_count, 0},  // 47 COUNT
    {fn_counta, 0},  // 48 COUNTA
    {fn_countblank, 0},  // 49 COUNTBLANK
    {fn_countif, 0},  // 50 COUNTIF
    {fn_countifs, 0},  // 51 COUNTIFS
    {fn_averageif, 0},  // 52 AVERAGEIF
    {fn_averageifs, 0},  // 53 AVERAGEIFS
    {fn_maxminifs, 1},  // 54 MAXIFS
    {fn_maxminifs, 0},  // 55 MINIFS
    {fn_min, 0},  // 56 MIN
    {fn_max, 0},  // 57 MAX
    {fn_median, 0},  // 58 MEDIAN
    {fn_mode, 0},  // 59 MODE
    {fn_stdev, 0},  // 60 STDEV
    {fn_stdev_p, 0},  // 61 STDEV.P
    {fn_var, 0},  // 62 VAR
    {fn_var_p, 0},  // 63 VAR.P
    {fn_large_small, 1},  // 64 LARGE
    {fn_large_small, 0},  // 65 SMALL
    {fn_rank, 0},  // 66 RANK
    {fn_averagea, 0},  // 67 AVERAGEA
    {fn_maxa, 0},  // 68 MAXA
    {fn_mina, 0},  // 69 MINA
    {fn_stdeva, 0},  // 70 STDEVA
    {fn_geomean, 0},  // 71 GEOMEAN
    {fn_harmean, 0},  // 72 HARMEAN
    {fn_avedev, 0},  // 73 AVEDEV
    {fn_devsq, 0},  // 74 DEVSQ
    {fn_skew, 0},  // 75 SKEW
    {fn_kurt, 0},  // 76 KURT
    {fn_trimmean, 0},  // 77 TRIMMEAN
    {fn_sumsq, 0},  // 78 SUMSQ
    {fn_len, 0},  // 79 LEN
    {fn_left_right, 1},  // 80 LEFT
    {fn_left_right, 0},  // 81 RIGHT
    {fn_mid, 0},  // 82 MID
    {fn_find_search, 1},  // 83 FIND
    {fn_find_search, 0},  // 84 SEARCH
    {fn_substitute, 0},  // 85 SUBSTITUTE
    {fn_replace, 0},  // 86 REPLACE
    {fn_trim_proper, 0},  // 87 TRIM
    {fn_upper, 0},  // 88 UPPER
    {fn_lower, 0},  // 89 LOWER
    {fn_trim_proper, 1},  // 90 PROPER
    {fn_clean, 0},  // 91 CLEAN
    {fn_rept, 0},  // 92 REPT
    {fn_exact, 0},  // 93 EXACT
    {fn_t, 0},  // 94 T
    {fn_char, 0},  // 95 CHAR
    {fn_code, 0},  // 96 CODE
    {fn_value, 0},  // 97 VALUE
    {fn_numbervalue, 0},  // 98 NUMBERVALUE
    {fn_text, 0},  // 99 TEXT
    {fn_textjoin, 0},  // 100 TEXTJOIN
    {fn_concat, 0},  // 101 CONCAT
    {fn_date, 0},  // 102 DATE
    {fn_year, 0},  // 103 YEAR
    {fn_month, 0},  // 104 MONTH
    {fn_day, 0},  // 105 DAY
    {fn_weekday, 0},  // 106 WEEKDAY
    {fn_weeknum, 0},  // 107 WEEKNUM
    {fn_isoweeknum, 0},  // 108 ISOWEEKNUM
    {fn_textbefore_after, 1},  // 109 TEXTBEFORE
    {fn_textbefore_after, 0},  // 110 TEXTAFTER
    {fn_edate_eomonth, 0},  // 111 EDATE
    {fn_edate_eomonth, 1},  // 112 EOMONTH
    {fn_today, 0},  // 113 TODAY
    {fn_now, 0},  // 114 NOW
    {fn_hour, 0},  // 115 HOUR
    {fn_minute, 0},  // 116 MINUTE
    {fn_second, 0},  // 117 SECOND
    {fn_time, 0},  // 118 TIME
    {fn_datedif, 0},  // 119 DATEDIF
    {fn_datevalue, 0},  // 120 DATEVALUE
    {fn_days, 0},  // 121 DAYS
    {fn_timevalue, 0},  // 122 TIMEVALUE
    {fn_yearfrac, 0},  // 123 YEARFRAC
    {fn_workday_intl, 0},  // 124 WORKDAY.INTL
    {fn_convert, 0},  // 125 CONVERT
    {fn_formulatext, 0},  // 126 FORMULATEXT
    {fn_networkdays, 0},  // 127 NETWORKDAYS
    {fn_networkdays_intl, 0},  // 128 NETWORKDAYS.INTL
    {fn_workday, 0},  // 129 WORKDAY
    {fn_if, 0},  // 130 IF
    {fn_iferror, 0},  // 131 IFERROR
    {fn_ifna, 0},  // 132 IFNA
    {fn_ifs, 0},  // 133 IFS
    {fn_switch, 0},  // 134 SWITCH
    {fn_and, 0},  // 135 AND
    {fn_or, 0},  // 136 OR
    {fn_not, 0},  // 137 NOT
    {fn_xor, 0},  // 138 XOR
    {fn_true, 0},  // 139 TRUE
    {fn_false, 0},  // 140 FALSE
    {fn_lookup_vh, 1},  // 141 VLOOKUP
    {fn_lookup_vh, 0},  // 142 HLOOKUP
    {fn_index, 0},  // 143 INDEX
    {fn_offset, 0},  // 144 OFFSET
    {fn_match, 0},  // 145 MATCH
    {fn_xlookup, 0},  // 146 XLOOKUP
    {fn_xmatch, 0},  // 147 XMATCH
    {fn_subtotal, 0},  // 148 SUBTOTAL
    {fn_aggregate, 0},  // 149 AGGREGATE
    {fn_choose, 0},  // 150 CHOOSE
    {fn_row, 0},  // 151 ROW
    {fn_column, 0},  // 152 COLUMN
    {fn_rows, 0},  // 153 ROWS
    {fn_columns, 0},  // 154 COLUMNS
    {fn_transpose, 0},  // 155 TRANSPOSE
    {fn_isblank, 0},  // 156 ISBLANK
    {fn_isnumber, 0},  // 157 ISNUMBER
    {fn_istext, 0},  // 158 ISTEXT
    {fn_islogical, 0},  // 159 ISLOGICAL
    {fn_iserror, 0},  // 160 ISERROR
    {fn_iserr, 0},  // 161 ISERR
    {fn_isna, 0},  // 162 ISNA
    {fn_iseven_isodd, 0},  // 163 ISEVEN
    {fn_iseven_isodd, 1},  // 164 ISODD
    {fn_na, 0},  // 165 NA
    {fn_n, 0},  // 166 N
    {fn_lookup, 0},  // 167 LOOKUP
    {fn_indirect, 0},  // 168 INDIRECT
    {fn_address, 0},  // 169 ADDRESS
    {fn_hyperlink, 0},  // 170 HYPERLINK
    {fn_fv, 0},  // 171 FV
    {fn_pmt, 0},  // 172 PMT
    {fn_pv, 0},  // 173 PV
    {fn_nper, 0},  // 174 NPER
    {fn_npv, 0},  // 175 NPV
    {fn_norm_dist, 0},  // 176 NORM.DIST
};

// Only s is folded, so prefix has to be in lower case already; a capital in it could never match.
bool has_prefix_ci(std::string_view s, std::string_view prefix) noexcept {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    // In ASCII a small letter lies 32 above its capital. Other bytes stay as they are, so the
    // result does not depend on a locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// Case does not matter and file markers are optional: _xlfn.stdev.s loses its first six
// characters, becomes STDEV.S and gives 60. The marker _xlws. is dropped only behind _xlfn.; on
// its own it stays part of the name, which is then unknown.
std::uint8_t function_id_by_name(std::string_view name) noexcept {
  if (has_prefix_ci(name, "_xlfn.")) {
    name.remove_prefix(6);
    if (has_prefix_ci(name, "_xlws.")) name.remove_prefix(6);
  }
  // The longest table name, NETWORKDAYS.INTL, has 16 characters, so a longer one cannot match. The
  // test also keeps the loop below inside buf; a longer name in the table would need both numbers
  // raised.
  if (name.size() > 16 || name.empty()) return kUnknownFunctionId;
  // Bytes outside ASCII never match a table name, valid UTF-8 or not.
  char buf[16];
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // The table is in capitals, so the key must be too. Working in a local buffer leaves the
    // caller's text alone and needs no allocation.
    buf[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  std::string_view key(buf, name.size());
  auto it = std::lower_bound(std::begin(kNames), std::end(kNames), key,
                             [](const NameId& e, std::string_view k) { return e.name < k; });
  // lower_bound gives the first name not less than the key, which need not be the key: SUMX lands
  // on SWITCH. Hence the comparison, after the test for the end, where there is no name to read.
  if (it == std::end(kNames) || it->name != key) return kUnknownFunctionId;
  return it->id;
}

// An id outside the table gives an empty view, so this can be asked about an unknown function.
std::string_view function_name(std::uint8_t id) noexcept {
  return id < kFunctionCount ? kFirstNames[id] : std::string_view();
}

// Unlike function_name and call_function this does not check the id. The caller must have made
// sure that it is below kFunctionCount, since reading past the table is undefined.
const FunctionEntry& function_entry(std::uint8_t id) noexcept { return kEntries[id]; }

CellValue call_function(std::uint8_t id, CallArgs args, EvalContext& ctx) {
  if (id >= kFunctionCount) {
    // Callers never pass unknown ids; answer like an unknown name.
    ctx.add_unsupported_hit();
    return CellValue::error(CellErrorKind::Name);
  }
  const FunctionEntry& e = kEntries[id];
  // Arguments are passed on unevaluated, which lets a function such as CHOOSE evaluate just the
  // one it needs. The flag tells a shared function which name was meant: fn_iseven_isodd gets 0
  // for ISEVEN and 1 for ISODD.
  return e.fn(args, ctx, e.flag);
}

// The dispatcher's own entries.

CellValue fn_pi(CallArgs args, EvalContext&, std::uint8_t) {
  // PI takes no arguments, and one given is answered with #VALUE!. The other functions without
  // arguments below begin with the same test.
  if (!args.empty()) return CellValue::error(CellErrorKind::Value);
  // These 16 digits are enough to pick the double nearest to pi.
  return CellValue::number(3.141592653589793);
}

CellValue fn_true(CallArgs args, EvalContext&, std::uint8_t) {
  if (!args.empty()) return CellValue::error(CellErrorKind::Value);
  return CellValue::boolean(true);
}

CellValue fn_false(CallArgs args, EvalContext&, std::uint8_t) {
  if (!args.empty()) return CellValue::error(CellErrorKind::Value);
  return CellValue::boolean(false);
}

CellValue fn_na(CallArgs args, EvalContext&, std::uint8_t) {
  if (!args.empty()) return CellValue::error(CellErrorKind::Value);
  // Here the error is the normal answer. A wrong call gives #VALUE! instead, so the two can be
  // told apart.
  return CellValue::error(CellErrorKind::NA);
}

CellValue fn_today(CallArgs args, EvalContext& ctx, std::uint8_t) {
  if (!args.empty()) return CellValue::error(CellErrorKind::Value);
  auto now = ctx.now();
  // The time comes from the context, which may have none to give; the cell then shows #VALUE!.
  if (!now) return CellValue::error(CellErrorKind::Value);
  // The whole part of the serial is the day and the fraction the time, so floor cuts the time off:
  // with an offset of 0, 45000.75 becomes 45000. The offset then shifts the day to the date base
  // in use.
  double day = std::floor(*now) - static_cast<double>(ctx.date_base_offset());
  // floor leaves a NaN or an infinity as it is, so one test after the sum is enough to keep it out
  // of the cell.
  if (!std::isfinite(day)) return CellValue::error(CellErrorKind::Num);
  return CellValue::number(day);
}

CellValue fn_now(CallArgs args, EvalContext& ctx, std::uint8_t) {
  if (!args.empty()) return CellValue::error(CellErrorKind::Value);
  auto now = ctx.now();
  if (!now) return CellValue::error(CellErrorKind::Value);
  if (!std::isfinite(*now)) return CellValue::error(CellErrorKind::Num);
  // The fraction is kept here, unlike in fn_today: 45000.75 with an offset of 0 stays 45000.75,
  // which is 18:00 on that day.
  return CellValue::number(*now - static_cast<double>(ctx.date_base_offset()));
}

CellValue fn_countif(CallArgs args, EvalContext& ctx, std::uint8_t) {
  // COUNTIF is COUNTIFS with a single range and criterion. The number of arguments has to be
  // tested here, because COUNTIFS also accepts further pairs and would not turn them away.
  if (args.size() != 2) return CellValue::error(CellErrorKind::Value);
  return fn_countifs(args, ctx, 0);
}

}  // namespace vantreo::calc
