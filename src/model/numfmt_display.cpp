// Display of cell values through number-format codes.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "base/numtext.hpp"
#include "base/unicode.hpp"
#include "model/numfmt.hpp"
#include "model/numfmt_internal.hpp"

namespace vantreo::model {

namespace {

using Kind = FormatTokenKind;

long floor_div(long a, long b) noexcept {
  long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void append_u64_padded(std::string& out, std::uint64_t v, std::size_t width) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  auto len = static_cast<std::size_t>(r.ptr - buf);
  if (len < width) out.append(width - len, '0');
  out.append(buf, len);
}

// The decimal a spreadsheet reads a number as: its 15 significant digits,
// then zeros. Display rounds this decimal, never the binary value, so
// 1.005 (stored a little below) shows 1.01 under "0.00" and 20 shows no
// binary tail under 29 decimals. The value is 0.d[0]d[1]... times
// 10^(exp + 1): digit i stands at 10^(exp - i); zero has no digits.
struct Decimal {
  char d[20];
  int n = 0;  // no trailing zeros
  long exp = 0;

  bool zero() const noexcept { return n == 0; }
};

// Rounds half away from zero to the digits at 10^lowest and above.
void round_decimal(Decimal& v, long lowest) noexcept {
  if (v.zero()) return;
  const long keep = v.exp - lowest + 1;
  if (keep >= v.n) return;
  if (keep < 0) {
    v = Decimal{};
    return;
  }
  const bool up = v.d[keep] >= '5';
  v.n = static_cast<int>(keep);
  if (up) {
    int i = v.n - 1;
    while (i >= 0 && v.d[i] == '9') --i;
    if (i < 0) {
      v.d[0] = '1';
      v.n = 1;
      ++v.exp;
    } else {
      ++v.d[i];
      v.n = i + 1;
    }
  }
  while (v.n > 0 && v.d[v.n - 1] == '0') --v.n;
  if (v.zero()) v.exp = 0;
}

// Digits and exponent of scientific text ("d.ddde+xx").
void read_scientific(Decimal& v, std::string_view t) noexcept {
  const std::size_t epos = t.find('e');
  v.n = 0;
  for (std::size_t i = 0; i < epos; ++i)
    if (t[i] != '.') v.d[v.n++] = t[i];
  while (v.n > 0 && v.d[v.n - 1] == '0') --v.n;
  int e = 0;
  std::from_chars(t.data() + epos + (t[epos + 1] == '+' ? 2 : 1), t.data() + t.size(), e);
  v.exp = e;
}

// Finite a >= 0.
Decimal decimal_of(double a) noexcept {
  Decimal v;
  if (!(a > 0)) return v;
  char buf[40];
  // The shortest text that reads back as a. No 15-digit rounding boundary
  // lies between it and a unless the text ends exactly on one (16 digits,
  // the last a 5), so rounding it rounds a; only then, and below the normal
  // range (where the shortest text holds fewer digits than a), are a's
  // exact digits asked for.
  const bool subnormal = a < std::numeric_limits<double>::min();
  auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  read_scientific(v, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
  if (v.n <= 15 && !subnormal) return v;
  if (subnormal) {
    res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, 14);
    read_scientific(v, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
    return v;
  }
  if (v.n == 16 && v.d[15] == '5') {
    // On a 15-digit tie, or a hair either side of one: a's own leading 16
    // digits decide, and an exact tie goes away from zero as every other
    // display does (to_chars would break it to even).
    char wide[64];
    res = std::to_chars(wide, wide + sizeof wide, a, std::chars_format::scientific, 40);
    const std::string_view t(wide, static_cast<std::size_t>(res.ptr - wide));
    Decimal exact;
    read_scientific(exact, t);
    v.n = 0;
    for (int i = 0; i < exact.n && i < 16; ++i) v.d[v.n++] = exact.d[i];
    v.exp = exact.exp;
    round_decimal(v, v.exp - 14);
    return v;
  }
  round_decimal(v, v.exp - 14);
  return v;
}

// Positional text of v, without trailing fraction zeros, for v of at most
// 12 digits and an exponent from -4 to 11 (General's forms).
void append_positional(std::string& out, const Decimal& v) {
  char buf[40];
  std::size_t len = 0;
  const long n = v.zero() ? 1 : v.n;
  const char* digits = v.zero() ? "0" : v.d;
  if (v.exp < 0) {
    buf[len++] = '0';
    buf[len++] = '.';
    for (long i = v.exp + 1; i < 0; ++i) buf[len++] = '0';
    std::memcpy(buf + len, digits, static_cast<std::size_t>(n));
    len += static_cast<std::size_t>(n);
  } else {
    const long int_len = v.exp + 1;
    for (long i = 0; i < int_len; ++i) buf[len++] = i < n ? digits[i] : '0';
    if (n > int_len) {
      buf[len++] = '.';
      std::memcpy(buf + len, digits + int_len, static_cast<std::size_t>(n - int_len));
      len += static_cast<std::size_t>(n - int_len);
    }
  }
  out.append(buf, len);
}

// ---------------------------------------------------------------------------
// Fixed-point digits shared by fixed and scientific display.

// Appends each run of literals and spaces and each run of placeholders
// whole, handing a placeholder run to `each_run` and every other token,
// with its index, to `each`: a long code costs what it shows, not a step
// per token.
template <class Each, class EachRun>
void walk_tokens(std::string& out, const FormatSection& sec, Each&& each, EachRun&& each_run) {
  const auto& toks = sec.tokens;
  const auto& runs = sec.facts.runs;
  const auto& digit_runs = sec.facts.digit_runs;
  std::size_t r = 0, d = 0;
  for (std::size_t i = 0; i < toks.size();) {
    if (r < runs.size() && runs[r].begin == i) {
      out += runs[r].text;
      i = runs[r].end;
      ++r;
    } else if (d < digit_runs.size() && digit_runs[d].begin == i) {
      each_run(digit_runs[d]);
      i = digit_runs[d].end;
      ++d;
    } else {
      each(i, toks[i]);
      ++i;
    }
  }
}

// For displays where placeholders show nothing.
template <class Each>
void walk_tokens(std::string& out, const FormatSection& sec, Each&& each) {
  walk_tokens(out, sec, std::forward<Each>(each), [](const DigitRun&) {});
}

// A value rounded to k decimals as a digit string: `pad` zeros, `raw`,
// then `tail` zeros; the last k are the fraction, the integer digits start
// after `lead` zeros.
struct Rounded {
  char raw[20];
  std::size_t raw_len = 0, tail = 0, pad = 0, int_len = 0, lead = 0;
  std::size_t keep = 0;  // fraction places shown as digits; those after fade

  std::size_t int_count() const noexcept { return int_len - lead; }
  bool zero() const noexcept { return raw_len == 1 && raw[0] == '0'; }
  // Digits [from, to) of the whole string.
  void append(std::string& out, std::size_t from, std::size_t to) const {
    if (from >= pad && to <= pad + raw_len) {  // the common case: written digits only
      out.append(raw + (from - pad), to - from);
      return;
    }
    if (from >= to) return;
    if (from < pad) {
      out.append(std::min(to, pad) - from, '0');
      from = pad;
    }
    const std::size_t raw_end = pad + raw_len;
    if (from < to && from < raw_end) {
      const std::size_t upto = std::min(to, raw_end);
      out.append(raw + (from - pad), upto - from);
      from = upto;
    }
    if (from < to) out.append(to - from, '0');
  }
};

// Places the digits set in d (raw, raw_len, tail) for the k decimals of
// `frac`.
void lay_out(Rounded& d, const Placeholders& frac) {
  const std::size_t k = frac.size();
  const std::size_t len = d.raw_len + d.tail;
  const std::size_t total = len < k + 1 ? k + 1 : len;
  d.pad = total - len;
  d.int_len = total - k;
  d.lead = std::min(d.pad, d.int_len);
  if (d.lead < d.int_len && d.zero()) ++d.lead;
  // Trailing zeros under '#' or '?' fade out: up to the last nonzero
  // fraction digit or the last '0' placeholder, whichever is later.
  const std::size_t last = d.pad + d.raw_len;  // one past the last nonzero digit
  const std::size_t nonzero = !d.zero() && last > d.int_len ? last - d.int_len : 0;
  d.keep = frac.last_zero == Placeholders::npos ? nonzero : std::max(nonzero, frac.last_zero + 1);
}

// v rounded to the k decimals of `frac`.
void round_fixed(Decimal v, const Placeholders& frac, Rounded& d) {
  const std::size_t k = frac.size();
  round_decimal(v, -static_cast<long>(k));
  if (v.zero()) {
    d.raw[0] = '0';
    d.raw_len = 1;
  } else {
    std::memcpy(d.raw, v.d, static_cast<std::size_t>(v.n));
    d.raw_len = static_cast<std::size_t>(v.n);
    // v times 10^k is a whole number: its last digit stands at 10^0.
    d.tail = static_cast<std::size_t>(v.exp + static_cast<long>(k) - (v.n - 1));
  }
  lay_out(d, frac);
}

// The powers of ten that doubles hold exactly.
constexpr std::array<double, 23> kPow10{1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The digits of y >= 0 rounded to a whole number, without trailing zeros
// (counted in `zeros`), where binary rounding cannot differ from rounding
// the 15-digit decimal: y is below 1e15 and clear of a midpoint by more
// than 8e-15 of it (the distance between a value and its decimal, 5e-15 of
// it, and a few roundings of the arithmetic that made y). False elsewhere.
bool clear_round(double y, char* digits, int& len, std::size_t& zeros) noexcept {
  if (!(y < 1e15)) return false;
  const double r = std::round(y);
  if (0.5 - std::fabs(y - r) <= 8e-15 * y) return false;
  auto res = std::to_chars(digits, digits + 16, static_cast<std::uint64_t>(r));
  len = static_cast<int>(res.ptr - digits);
  zeros = 0;
  while (len > 1 && digits[len - 1] == '0') {
    --len;
    ++zeros;
  }
  return true;
}

// round_fixed in binary arithmetic where that cannot differ (light scaling,
// at most 15 decimals, clear of a midpoint): most values take this road.
bool round_fixed_quick(double a, const SectionFacts& f, Rounded& d) {
  const std::size_t k = f.frac_digits.size();
  if (k >= kPow10.size() || f.percents + f.scale_commas > 8) return false;
  double w = a;
  for (std::uint32_t i = 0; i < f.percents; ++i) w *= 100.0;
  for (std::uint32_t i = 0; i < f.scale_commas; ++i) w /= 1000.0;
  int len = 0;
  if (!clear_round(w * kPow10[k], d.raw, len, d.tail)) return false;
  d.raw_len = static_cast<std::size_t>(len);
  lay_out(d, f.frac_digits);
  return true;
}

// Integer placeholders [j0, j1): those left of the b digits show their
// padding, placeholder n - b + t shows digit t, and the first takes every
// digit beyond n. Without placeholders the digits stand as they are.
void append_int(std::string& out, const Rounded& d, const Placeholders& ph, std::size_t j0, std::size_t j1) {
  const std::size_t n = ph.size(), b = d.int_count();
  if (n == 0) {
    d.append(out, d.lead, d.int_len);
    return;
  }
  const std::size_t pad_end = b < n ? n - b : 0;
  if (j0 < pad_end) out += ph.padding(j0, std::min(j1, pad_end));
  const std::size_t lo = std::max(j0, pad_end);
  if (lo >= j1) return;
  const std::size_t from = lo == 0 ? 0 : b + lo - n;
  d.append(out, d.lead + from, d.lead + b + j1 - n);
}

// The whole integer text with a comma before every character that has a
// multiple of three after it, leading spaces kept in front. The padding
// comes grouped from parse time, so a long code costs a copy.
void append_grouped(std::string& out, const Rounded& d, const Placeholders& ph) {
  const std::size_t n = ph.size(), b = d.int_count();
  const std::string_view pad = ph.padding(0, b < n ? n - b : 0);  // a prefix of ph.shown
  const std::size_t spaces = std::min(pad.size(), ph.lead_spaces);
  out.append(pad.data(), spaces);
  const std::size_t m = pad.size() - spaces;  // padding in the grouped body
  const std::size_t body = m + b;
  if (body == 0) return;
  // Body index i takes a comma before it when i > 0 and i % 3 == r.
  const std::size_t r = body % 3;
  if (m > 0) {
    const std::size_t last = m - 1;  // commas before indices 1 .. m - 1
    const std::size_t commas = (last < r ? 0 : (last - r) / 3 + 1) - (r == 0 ? 1 : 0);
    out.append(ph.grouped[r], 0, m + commas);
  }
  // Digits a group at a time: from body index i to the next comma.
  for (std::size_t t = 0; t < b;) {
    const std::size_t i = m + t;
    if (i > 0 && i % 3 == r) out.push_back(',');
    const std::size_t upto = std::min(b, t + 1 + (r + 3 - (i + 1) % 3) % 3);
    d.append(out, d.lead + t, d.lead + upto);
    t = upto;
  }
}

// Fraction placeholders [i0, i1): digits up to `keep`, then '?' a space.
void append_frac(std::string& out, const Rounded& d, const Placeholders& ph, std::size_t i0, std::size_t i1) {
  const std::size_t digits_end = std::min(i1, d.keep);
  if (i0 < digits_end) d.append(out, d.int_len + i0, d.int_len + digits_end);
  const std::size_t p0 = std::max(i0, d.keep);
  if (p0 < i1) out += ph.padding(p0, i1);
}

// The decimal of a times 100 for each percent sign, divided by 1000 for
// each scaling comma. Past 400 steps of either kind no finite value stays
// showable, so further ones are not counted: a code of thousands of them
// costs no more per cell.
Decimal scaled(double a, std::uint32_t percents, std::uint32_t commas) noexcept {
  constexpr long kSteps = 400;
  Decimal v = decimal_of(a);
  if (!v.zero()) v.exp += 2 * std::min<long>(percents, kSteps) - 3 * std::min<long>(commas, kSteps);
  return v;
}

// Past the largest double: what the value would not be stored as.
constexpr long kMaxShownExponent = 308;

void display_fixed(std::string& out, const FormatSection& sec, double a, bool minus) {
  const auto& f = sec.facts;
  Rounded d;
  if (!round_fixed_quick(a, f, d)) {
    const Decimal w = scaled(a, f.percents, f.scale_commas);
    if (w.exp > kMaxShownExponent) {
      if (minus) out.push_back('-');
      append_general(out, a);
      return;
    }
    round_fixed(w, f.frac_digits, d);
  }
  // A negative value whose digits show as zero shows no sign.
  if (minus && !(d.zero() && f.digit)) out.push_back('-');
  // Without grouping each integer placeholder shows its own digits, so that
  // literals between placeholders stay where they stand ("00-00" on 12 is
  // "00-12"); the first placeholder takes any digits beyond the rest. Each
  // fraction placeholder shows its own digit ("0.00-00" of 1.2345 is
  // "1.23-45").
  walk_tokens(
      out, sec,
      [&](std::size_t i, const FormatToken& t) {
        switch (t.kind) {
          case Kind::DecimalPoint:
            if (i == f.first_point) {
              if (f.int_digits.empty()) append_int(out, d, f.int_digits, 0, 0);
              // The point stands where it is written, even with no fraction
              // digit to show ("#.##" of 1 is "1.").
              out.push_back('.');
            }
            break;
          case Kind::Percent: out.push_back('%'); break;
          case Kind::TextPlaceholder: append_general(out, a); break;
          default: break;
        }
      },
      [&](const DigitRun& run) {
        if (run.fraction) append_frac(out, d, f.frac_digits, run.first, run.first + run.digits);
        else if (!f.grouping) append_int(out, d, f.int_digits, run.first, run.first + run.digits);
        else if (run.first == 0) append_grouped(out, d, f.int_digits);
      });
}

// The value is shown unscaled: a percent sign stands where it is written.
void display_scientific(std::string& out, const FormatSection& sec, double a) {
  const auto& f = sec.facts;
  const long g = f.sci_int_digits.empty() ? 1 : static_cast<long>(f.sci_int_digits.size());
  Decimal mant = decimal_of(a);
  long e = 0;
  if (!mant.zero()) {
    e = floor_div(mant.exp, g) * g;
    mant.exp -= e;
  }
  round_decimal(mant, -static_cast<long>(f.sci_frac_digits.size()));
  if (mant.exp >= g) {  // rounded up to 10^g
    e += g;
    mant.exp -= g;
  }
  Rounded d;
  round_fixed(mant, f.sci_frac_digits, d);
  out += f.sci_head;
  append_int(out, d, f.sci_int_digits, 0, f.sci_int_digits.size());
  out.push_back('.');
  const std::size_t point_end = out.size();
  append_frac(out, d, f.sci_frac_digits, 0, f.sci_frac_digits.size());
  if (out.size() == point_end) out.pop_back();  // no fraction text, no point
  out += f.sci_mid;
  const FormatToken& exp_token = sec.tokens[f.exponent_at];
  out.push_back(exp_token.ch == 'e' ? 'e' : 'E');
  if (e < 0) out.push_back('-');
  else if (exp_token.plus) out.push_back('+');
  std::uint64_t mag = e < 0 ? static_cast<std::uint64_t>(-e) : static_cast<std::uint64_t>(e);
  append_u64_padded(out, mag, f.exponent_zeros == 0 ? 1 : f.exponent_zeros);
  out += f.sci_tail;
}

// Literals and spaces of a section (other tokens show nothing).
void literals_only(std::string& out, const FormatSection& sec) {
  for (const auto& run : sec.facts.runs) out += run.text;
}

void display_number(std::string& out, const FormatSection& sec, double a, bool minus) {
  const auto& f = sec.facts;
  const bool fixed = !f.general && !f.slash && !f.exponent && (f.digit || f.text_placeholder) && std::isfinite(a);
  if (fixed) {
    display_fixed(out, sec, a, minus);
    return;
  }
  if (minus && !std::isnan(a)) out.push_back('-');
  if (f.general) {
    walk_tokens(out, sec, [&](std::size_t, const FormatToken& t) {
      if (t.kind == Kind::General) append_general(out, a);
    });
    return;
  }
  if (f.slash) {
    append_general(out, a);
    return;
  }
  if (f.exponent) {
    if (std::isfinite(a)) display_scientific(out, sec, a);
    else append_general(out, a);
    return;
  }
  if (!f.digit && !f.text_placeholder) {
    literals_only(out, sec);
    return;
  }
  append_general(out, a);
}

// ---------------------------------------------------------------------------
// Dates and times.

constexpr std::array<std::string_view, 12> kMonths{
    "January", "February", "March", "April", "May", "June",
    "July", "August", "September", "October", "November", "December",
};
constexpr std::array<std::string_view, 7> kWeekdays{
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday",
};

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1-12
  unsigned day;    // 0-31
  unsigned weekday;  // 0 = Sunday
};

// Proleptic Gregorian date of a count of days since 1970-01-01.
CivilDate civil_from_days(std::int64_t z) noexcept {
  std::int64_t wd = ((z + 4) % 7 + 7) % 7;
  z += 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<std::uint64_t>(z - era * 146097);
  std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::uint64_t mp = (5 * doy + 2) / 153;
  auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {m <= 2 ? y + 1 : y, m, d, static_cast<unsigned>(wd)};
}

constexpr std::int64_t kDay18991230 = -25569;
constexpr std::int64_t kDay18991231 = -25568;
constexpr std::int64_t kDay19040101 = -24107;
// Beyond 9999-12-31 in either system; such serials are not placed.
constexpr std::int64_t kMaxDays = 2958465 + 1462;

// The weekday WEEKDAY gives a serial: every serial one day after the one
// before it, so the counted 29 February 1900 and day 0 take a weekday too
// and the days before March 1900 fall a day earlier than the real calendar.
unsigned serial_weekday(std::int64_t days, bool date1904) noexcept {
  constexpr std::int64_t k1904 = 1462;  // serial 0 of 1904 in 1900 serials
  return static_cast<unsigned>(((days + (date1904 ? k1904 : 0) + 6) % 7 + 7) % 7);
}

CivilDate serial_date(std::int64_t days, bool date1904) noexcept {
  if (date1904) return civil_from_days(kDay19040101 + days);
  // The 1900 system counts a 29 February 1900 and a day 0 of January.
  CivilDate c = days == 0    ? CivilDate{1900, 1, 0, 0}
                : days == 60 ? CivilDate{1900, 2, 29, 0}
                : days < 60  ? civil_from_days(kDay18991231 + days)
                             : civil_from_days(kDay18991230 + days);
  c.weekday = serial_weekday(days, false);
  return c;
}

constexpr std::uint32_t kMaxSubSecondDigits = 15;

void display_date(std::string& out, const FormatSection& sec, double x, bool date1904) {
  if (!(x >= 0)) {  // negative, or NaN
    out += kDateOverflowText;
    return;
  }
  const auto& f = sec.facts;
  std::uint32_t h = f.sub_second_digits;
  std::uint32_t hc = h < kMaxSubSecondDigits ? h : kMaxSubSecondDigits;
  double scaled = x * 86400.0 * kPow10[hc];
  double rounded = std::round(scaled);
  if (!(rounded < 1e37)) {
    out += kDateOverflowText;
    return;
  }
  std::int64_t days, s, total;
  std::uint64_t frac;
  std::int64_t sub = 1;
  for (std::uint32_t i = 0; i < hc; ++i) sub *= 10;
  if (rounded < 9e18 && hc <= 14) {  // a day of units fits in 64 bits too
    auto units = static_cast<std::int64_t>(rounded);
    std::int64_t per_day = sub * 86400;
    days = units / per_day;
    std::int64_t rest = units % per_day;
    s = rest / sub;
    frac = static_cast<std::uint64_t>(rest % sub);
    total = units / sub;
  } else {
    using i128 = __int128;
    auto units = static_cast<i128>(rounded);
    i128 per_day = static_cast<i128>(sub) * 86400;
    i128 days128 = units / per_day;
    if (days128 > kMaxDays) {
      out += kDateOverflowText;
      return;
    }
    days = static_cast<std::int64_t>(days128);
    i128 rest = units % per_day;
    s = static_cast<std::int64_t>(rest / sub);
    frac = static_cast<std::uint64_t>(rest % sub);
    total = static_cast<std::int64_t>(units / sub);
  }
  if (days > kMaxDays) {
    out += kDateOverflowText;
    return;
  }
  CivilDate date = serial_date(days, date1904);
  if (date.year > 9999) {
    out += kDateOverflowText;
    return;
  }
  std::int64_t hour = s / 3600, minute = (s % 3600) / 60, second = s % 60;
  if (f.am_pm) hour = (hour + 11) % 12 + 1;

  // Sub-second digits: exactly h of them, zero-padded.
  char frac_buf[kMaxSubSecondDigits + 1] = {};
  if (hc > 0) {
    std::uint64_t v = frac;
    for (std::uint32_t i = hc; i-- > 0;) {
      frac_buf[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }

  const auto& runs = f.digit_runs;
  walk_tokens(out, sec, [&](std::size_t i, const FormatToken& t) {
    switch (t.kind) {
      case Kind::Year:
        if (t.count >= 3) base::append_int(out, date.year);
        else append_u64_padded(out, static_cast<std::uint64_t>(date.year % 100), 2);
        break;
      case Kind::MonthOrMinute:
        if (t.minute) {
          append_u64_padded(out, static_cast<std::uint64_t>(minute), t.count >= 2 ? 2 : 1);
        } else {
          auto name = kMonths[date.month - 1];
          switch (t.count) {
            case 1: append_u64_padded(out, date.month, 1); break;
            case 2: append_u64_padded(out, date.month, 2); break;
            case 3: out += name.substr(0, 3); break;
            case 4: out += name; break;
            default: out.push_back(name[0]); break;
          }
        }
        break;
      case Kind::Day:
        switch (t.count) {
          case 1: append_u64_padded(out, date.day, 1); break;
          case 2: append_u64_padded(out, date.day, 2); break;
          case 3: out += kWeekdays[date.weekday].substr(0, 3); break;
          default: out += kWeekdays[date.weekday]; break;
        }
        break;
      case Kind::Hour:
        append_u64_padded(out, static_cast<std::uint64_t>(hour), t.count >= 2 ? 2 : 1);
        break;
      case Kind::Second:
        append_u64_padded(out, static_cast<std::uint64_t>(second), t.count >= 2 ? 2 : 1);
        break;
      case Kind::Elapsed: {
        std::int64_t v = t.ch == 'h' ? total / 3600 : t.ch == 'm' ? total / 60 : total;
        append_u64_padded(out, static_cast<std::uint64_t>(v), t.count);
        break;
      }
      case Kind::AmPm:
        // AM/PM shows in capitals however written; A/P keeps its letters.
        if (t.text.size() == 2) out += s < 43200 ? "AM" : "PM";
        else out += s < 43200 ? t.text : t.text2;
        break;
      case Kind::DecimalPoint: {
        // The placeholders directly after it begin a run.
        auto run = std::lower_bound(runs.begin(), runs.end(), i + 1,
                                    [](const DigitRun& r, std::size_t at) { return r.begin < at; });
        const std::uint32_t m = run != runs.end() && run->begin == i + 1 ? run->lead : 0;
        out.push_back('.');
        if (m > 0) {
          std::uint32_t shown = m < h ? m : h;
          std::uint32_t real = shown < hc ? shown : hc;
          out.append(frac_buf, real);
          out.append(shown - real, '0');
        }
        break;
      }
      case Kind::Comma: out.push_back(','); break;
      case Kind::Slash: out.push_back('/'); break;
      default: break;
    }
  }, [&](const DigitRun& run) { out.append(run.commas, ','); });
}

bool condition_holds(const FormatSection& s, double x) noexcept {
  double v = s.condition_value;
  switch (*s.condition_op) {
    case ConditionOp::Lt: return x < v;
    case ConditionOp::Le: return x <= v;
    case ConditionOp::Gt: return x > v;
    case ConditionOp::Ge: return x >= v;
    case ConditionOp::Eq: return x == v;
    case ConditionOp::Ne: return x != v;
  }
  return false;
}

// The lowest place General shows of a value whose first digit stands at
// 10^d: eleven significant digits from 1e-4 to 1e11, else six.
long general_lowest(long d) noexcept { return d >= -4 && d <= 10 ? d - 10 : d - 5; }

// General's rounded digits of a > 0 and its exponent d in binary arithmetic,
// where that cannot differ from rounding the decimal; false elsewhere.
bool general_quick(double a, Decimal& v, long& d) noexcept {
  if (!(a >= 1e-4 && a < 1e27)) return false;
  d = static_cast<long>(std::floor(std::log10(a)));
  const long lowest = general_lowest(d);
  const long top = d - lowest;  // the first digit's place in y
  const double y = lowest <= 0 ? a * kPow10[static_cast<std::size_t>(-lowest)]
                               : a / kPow10[static_cast<std::size_t>(lowest)];
  // A wrong guess of d shows as y outside its decade.
  if (!(y >= kPow10[static_cast<std::size_t>(top)] && y < kPow10[static_cast<std::size_t>(top + 1)])) return false;
  std::size_t zeros = 0;
  if (!clear_round(y, v.d, v.n, zeros)) return false;
  v.exp = static_cast<long>(v.n) + static_cast<long>(zeros) - 1 + lowest;
  return true;
}

// Whether every value that meets the section's condition is negative: such
// a section is the negative numbers' own and shows them without a sign.
bool says_negative(const FormatSection& s) noexcept {
  const double v = s.condition_value;
  switch (*s.condition_op) {
    case ConditionOp::Lt: return v <= 0;
    case ConditionOp::Le:
    case ConditionOp::Eq: return v < 0;
    default: return false;
  }
}

}  // namespace

bool is_general_code(std::string_view code) noexcept {
  std::string_view t = base::trim_white_space(code);
  return t.empty() || (t.size() == 7 && base::ascii_iequals(t, "general"));
}

void append_general(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x > 0 ? "INF" : "-INF";
    return;
  }
  if (x == 0) {
    out.push_back('0');
    return;
  }
  if (x < 0) out.push_back('-');
  const double a = std::fabs(x);
  Decimal v;
  long d = 0;  // the exponent before rounding chooses the form
  if (!general_quick(a, v, d)) {
    v = decimal_of(a);
    d = v.exp;
    round_decimal(v, general_lowest(d));
  }
  if (d >= -4 && d <= 10) {
    append_positional(out, v);
    return;
  }
  d = v.exp;  // 9.999995 and above round to the next power
  v.exp = 0;
  append_positional(out, v);
  out.push_back('E');
  out.push_back(d < 0 ? '-' : '+');
  append_u64_padded(out, static_cast<std::uint64_t>(d < 0 ? -d : d), 2);
}

std::string format_general(double x) {
  std::string s;
  append_general(s, x);
  return s;
}

SectionChoice select_format_section(std::span<const FormatSection> sections, double x) noexcept {
  std::size_t n = sections.size();
  std::size_t m = n < 3 ? n : 3;
  bool any = false;
  for (std::size_t i = 0; i < m; ++i) any = any || sections[i].condition_op.has_value();
  if (!any) {
    if (x > 0) return {0, false};
    if (x == 0) return {n >= 3 ? 2u : 0u, false};
    if (n >= 2) return {1, false};
    return {0, true};
  }
  bool flag = x < 0;
  for (std::size_t i = 0; i < m; ++i) {
    if (i == n) break;
    const auto& s = sections[i];
    if (!s.condition_op) return {i, flag};
    if (condition_holds(s, x)) return {i, flag && !says_negative(s)};
    if (i == 0 && n == 1) return {0, flag};
    if (i == 1 && n == 2) return {0, flag};
  }
  return {0, flag};
}

namespace {

FormattedValue parsed_number(const ParsedNumberFormat& pf, bool date1904, double x) {
  FormattedValue out;
  SectionChoice choice = select_format_section(pf.sections(), x);
  const FormatSection& sec = pf[choice.index];
  out.color = sec.color;
  // A long code's text arrives in one piece rather than through every size below it.
  if (sec.facts.shown_bytes > out.text.capacity()) out.text.reserve(sec.facts.shown_bytes + 32);
  if (sec.is_date_time()) display_date(out.text, sec, x, date1904);
  else display_number(out.text, sec, std::fabs(x), choice.minus);
  return out;
}

FormattedValue parsed_text(const ParsedNumberFormat& pf, std::string_view text) {
  std::size_t n = pf.size();
  const FormatSection* sec = nullptr;
  if (n == 4) {
    sec = &pf[3];
  } else {
    for (std::size_t i = 0; i < n && !sec; ++i)
      if (pf[i].has_text_placeholder()) sec = &pf[i];
  }
  if (!sec) return {std::string(text), std::nullopt};
  FormattedValue out;
  out.color = sec->color;
  walk_tokens(out.text, *sec, [&](std::size_t, const FormatToken& t) {
    // General in a text section shows the text as "@" does.
    if (t.kind == Kind::TextPlaceholder || t.kind == Kind::General) out.text += text;
  });
  return out;
}

// The code is parsed only for a value that needs it; `parse` gives it.
template <class Parse>
FormattedValue format_with(const CellValue& value, bool general, bool date1904, Parse parse) {
  switch (value.kind()) {
    case ValueKind::Empty: return {};
    case ValueKind::Bool: return {std::string(value.as_bool() ? "TRUE" : "FALSE"), std::nullopt};
    case ValueKind::Error: return {std::string(error_text(value.as_error())), std::nullopt};
    case ValueKind::Number:
      if (general) return {format_general(value.as_number()), std::nullopt};
      return parsed_number(parse(), date1904, value.as_number());
    case ValueKind::Text: break;
  }
  if (general) return {std::string(value.as_text()), std::nullopt};
  return parsed_text(parse(), value.as_text());
}

}  // namespace

FormattedValue format_number(std::string_view code, bool date1904, double x) {
  if (is_general_code(code)) return {format_general(x), std::nullopt};
  std::optional<ParsedNumberFormat> keep;
  return parsed_number(borrow_parsed(code, keep), date1904, x);
}

FormattedValue format_value(const CellValue& value, std::string_view code, bool date1904) {
  std::optional<ParsedNumberFormat> keep;
  return format_with(value, is_general_code(code), date1904,
                     [&]() -> const ParsedNumberFormat& { return borrow_parsed(code, keep); });
}

FormattedValue format_value(const CellValue& value, const ParsedNumberFormat& parsed, bool date1904) {
  return format_with(value, false, date1904, [&]() -> const ParsedNumberFormat& { return parsed; });
}

}  // namespace vantreo::model
