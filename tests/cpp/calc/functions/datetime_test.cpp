/*
 * Evaluates date and time formulas against a Book and compares each shown result with a tagged
 * string, where n: is a number, b: a logical value and e: an error. Most tests hand a table of
 * formulas to expect_cases, which builds the context and sets the current date. The serial
 * arithmetic, 360-day counts and month names are also called directly, without a formula. The
 * workday tests further compare two ways of reaching the same answer and what each costs in cell
 * budget.
 */
#include <gtest/gtest.h>

#include "../eval/fixture.hpp"
#include "calc/eval/context.hpp"
#include "calc/functions/datetime.hpp"

namespace vantreo::calc::evaltest {
namespace {

// Without a now argument the context has no current date, so a formula that needs one fails
// instead of depending on the day the test runs.
void expect_cases(Book& b, std::initializer_list<FormulaCase> cases, std::optional<double> now = std::nullopt) {
  EvalContext ctx = b.context();
  ctx.now_serial = now;
  expect_all(b, cases, ctx);
}

// Serial 60 is 29 February 1900, a day the real calendar lacks, so 1 March is 61. Years below 1900
// get 1900 added: 24 becomes 1924. Months and days out of range carry over: month 13 of 2024 is 1
// January 2025, and day -30 of January 2024 is 45292 - 31 = 45261. Weekdays follow the serial
// modulo 7 with Sunday as 1, so 45306, which leaves 2, is a Monday, and gives 0 under type 3.
TEST(DateSerials, FictitiousLeapDayOf1900) {
  Book b;
  expect_cases(b, {
                      {"DATE(1900,1,1)", "n:1"},
                      {"DATE(1900,2,28)", "n:59"},
                      {"DATE(1900,2,29)", "n:60"},
                      {"DATE(1900,3,1)", "n:61"},
                      {"DATE(1900,2,30)", "n:62"},
                      {"DATE(24,1,1)", "n:8767"},
                      {"DATE(2024,13,1)", "n:45658"},
                      {"DATE(2024,1,0)", "n:45291"},
                      {"DATE(2024,1,-30)", "n:45261"},
                      {"DATE(-1,1,1)", "e:#NUM!"},
                      {"DATE(1900,1,0)", "n:0"},
                      {"DATE(1,1/0,1)", "e:#DIV/0!"},
                      {"DATE(2024,1)", "e:#VALUE!"},
                      {"DAY(60)", "n:29"},
                      {"MONTH(60)", "n:2"},
                      {"YEAR(60)", "n:1900"},
                      {"DAY(59)", "n:28"},
                      {"DAY(61)", "n:1"},
                      {"MONTH(61)", "n:3"},
                      {"YEAR(0)", "n:1900"},
                      {"MONTH(0)", "n:1"},
                      {"DAY(0)", "n:0"},
                      {"YEAR(-1)", "e:#NUM!"},
                      {"YEAR(2958465)", "n:9999"},
                      {"DAY(45351.75)", "n:29"},
                      {"WEEKDAY(1)", "n:1"},
                      {"WEEKDAY(1,2)", "n:7"},
                      {"WEEKDAY(61)", "n:5"},  // 1900-03-01 was a Thursday
                      {"WEEKDAY(45306,3)", "n:0"},
                      {"WEEKDAY(45306,16)", "n:3"},
                      {"WEEKDAY(-1)", "n:6"},
                      {"WEEKDAY(45306,4)", "e:#NUM!"},
                      {"WEEKDAY(1,)", "n:1"},  // an omitted type is absent, not 0
                  });
  // The year 1899 gets 1900 added: DATE(1899,12,31) is 3799-12-31.
  EXPECT_EQ(show(b.eval("DATE(1899,12,31)=DATE(3799,12,31)")), "b:TRUE");
}

TEST(DateSerials, ArithmeticRoundTrips) {
  // Every serial from 0 to past 1900 and around a few century years maps
  // back to itself through its calendar date.
  for (std::int64_t s = 1; s < 800; ++s) {
    // Serials 1 to 799 run across 60, so an offset applied on the wrong side of the fictitious day
    // breaks the round trip.
    CivilDate c = date_of_serial(s);
    EXPECT_EQ(serial_from_ymd(c.year, c.month, c.day), s) << s;
  }
  // These are the last day of 1999 and the first of 2000, the last days of 2099, 2199 and 2299,
  // and the last supported day. The years 2100 and 2200 are not leap years, so an error in the
  // century rule would shift the later serials.
  for (std::int64_t s : {36525, 36526, 73050, 109574, 146098, 2958465}) {
    CivilDate c = date_of_serial(s);
    EXPECT_EQ(serial_from_ymd(c.year, c.month, c.day), s) << s;
  }
  // The outer parentheses keep the preprocessor from splitting the braced date at its commas.
  EXPECT_EQ(date_of_serial(2958465), (CivilDate{9999, 12, 31}));
  // 2000 is divisible by 400 and so a leap year: 36526 for 1 January plus 59 days.
  EXPECT_EQ(serial_from_ymd(2000, 2, 29), 36585);
}

// Clock parts come from the day fraction rounded to whole seconds. 0.99999999 of a day is
// 86399.999 seconds, which rounds to 86400 and wraps to hour 0, and 0.5104166666 rounds to
// 12:15:00 where truncation would give minute 14. A negative serial keeps a positive fraction:
// -0.25 reads as 0.75, or 18:00.
TEST(DateFunctions, TimeOfDay) {
  Book b;
  expect_cases(b, {
                      {"HOUR(0.99999999)", "n:0"},
                      {"HOUR(-0.25)", "n:18"},
                      {"HOUR(0.75)", "n:18"},
                      {"MINUTE(0.5104166666)", "n:15"},
                      {"SECOND(TIME(1,2,3))", "n:3"},
                      {"TIME(12,0,0)", "n:0.5"},
                      {"TIME(1,\"x\",0)", "e:#VALUE!"},
                  });
  // The day fraction is a floating-point remainder.
  EXPECT_NEAR(b.eval("TIME(25,0,0)").as_number(), 1.0 / 24, 1e-15);
  // Negative totals wrap back into one day instead of failing, so minus one hour is 23:00.
  EXPECT_NEAR(b.eval("TIME(-1,0,0)").as_number(), 23.0 / 24, 1e-15);
  EXPECT_NEAR(b.eval("TIME(0,0,-1)").as_number(), 86399.0 / 86400, 1e-15);
}

// EDATE keeps the day of the month but cuts it to the length of the target month, so 31 January
// 2024 plus one month is 29 February, 45351. EOMONTH ends February 1900 on the 28th, 59, not on
// the fictitious 60. The DATEDIF unit ignores case. MD counts from the last 15th before the end,
// 15 February to 10 March, which is 23 days. M gives 45 whole months, which Y and YM split into 3
// years and 9 months.
TEST(DateFunctions, MonthsAndDifferences) {
  Book b;
  expect_cases(b, {
                      {"EDATE(DATE(2024,1,31),1)", "n:45351"},
                      {"EDATE(DATE(2024,3,31),-1)", "n:45351"},
                      {"EOMONTH(DATE(1900,1,15),1)", "n:59"},
                      {"EOMONTH(DATE(2024,1,15),-13)", "n:44926"},
                      {"EDATE(-1,1)", "e:#NUM!"},
                      {"EDATE(1,-1)", "e:#NUM!"},
                      {"DATEDIF(DATE(2023,1,15),DATE(2023,3,10),\"MD\")", "n:23"},
                      {"DATEDIF(DATE(2023,1,15),DATE(2023,3,10),\"md\")", "n:23"},
                      {"DATEDIF(DATE(2023,1,15),DATE(2024,3,10),\"YD\")", "n:55"},
                      {"DATEDIF(DATE(2020,5,20),DATE(2024,3,10),\"Y\")", "n:3"},
                      {"DATEDIF(DATE(2020,5,20),DATE(2024,3,10),\"M\")", "n:45"},
                      {"DATEDIF(DATE(2020,5,20),DATE(2024,3,10),\"YM\")", "n:9"},
                      {"DATEDIF(DATE(2020,5,20),DATE(2024,3,10),\"D\")", "n:1390"},
                      {"DATEDIF(DATE(2024,3,10),DATE(2020,5,20),\"D\")", "e:#NUM!"},
                      {"DATEDIF(1,2,\"W\")", "e:#VALUE!"},
                      {"DAYS(\"2024-03-01\",\"2024-01-15\")", "n:46"},
                      {"DAYS(10.9,2.2)", "n:8"},
                      {"DAYS(-1,2)", "e:#NUM!"},
                      {"DAYS(\"x\",1/0)", "e:#VALUE!"},
                  });
}

// By default week 1 holds 1 January and a new week starts on each Sunday, which puts 31 December
// 2024 in week 53. Type 21 and ISOWEEKNUM give a week to the year that holds its Thursday: 1
// January 2023 falls in week 52 of 2022, and 30 December 2024 in week 1 of 2025. An error in the
// date wins over a bad second argument.
TEST(DateFunctions, Weeks) {
  Book b;
  expect_cases(b, {
                      {"WEEKNUM(DATE(2024,1,1))", "n:1"},
                      {"WEEKNUM(DATE(2024,1,1),2)", "n:1"},
                      {"WEEKNUM(DATE(2024,1,1),16)", "n:1"},
                      {"WEEKNUM(DATE(2024,1,1),21)", "n:1"},
                      {"WEEKNUM(DATE(2023,1,1),21)", "n:52"},
                      {"WEEKNUM(DATE(2024,12,31))", "n:53"},
                      {"WEEKNUM(DATE(2023,7,4),16)", "n:27"},
                      {"WEEKNUM(1,3)", "e:#NUM!"},
                      {"WEEKNUM(-1)", "e:#NUM!"},
                      {"WEEKNUM(DATE(2024,12,31),)", "n:53"},
                      {"ISOWEEKNUM(DATE(2024,12,30))", "n:1"},
                      {"ISOWEEKNUM(DATE(2021,1,3))", "n:53"},
                      {"ISOWEEKNUM(1)", "e:#NUM!"},
                      {"ISOWEEKNUM(1/0,2)", "e:#DIV/0!"},
                      {"ISOWEEKNUM(45306,2)", "e:#VALUE!"},
                  });
}

// Basis 1 divides actual days by 366 or 365 for spans up to a year. 1 June 2023 to 1 March 2024
// contains 29 February, so it is 274/366, while 31 December 2023 to 28 February 2024 stops short
// of it and is 59/365. Longer spans divide by the average length of the calendar years touched:
// 639 days over 2022 to 2024 is 639/365.33. Swapped dates give the same positive fraction. An
// omitted basis counts as 0, so one day is 1/360.
TEST(DateFunctions, YearFractionBases) {
  Book b;
  expect_cases(b, {
                      // Basis 1: consecutive years at most a year apart.
                      {"YEARFRAC(DATE(2023,1,1),DATE(2024,1,1),1)", "n:1"},
                      {"YEARFRAC(DATE(2024,1,1),DATE(2025,1,1),1)", "n:1"},
                      {"YEARFRAC(DATE(2023,3,1),DATE(2024,3,1),1)", "n:1"},
                      {"YEARFRAC(DATE(2023,6,1),DATE(2024,3,1),1)", "n:0.7486338797814208"},
                      {"YEARFRAC(DATE(2024,3,1),DATE(2025,2,28),1)", "n:0.9972602739726028"},
                      {"YEARFRAC(DATE(2023,12,31),DATE(2024,2,28),1)", "n:0.16164383561643836"},
                      // Basis 1: same year, and several years by the average length.
                      {"YEARFRAC(DATE(2024,1,15),DATE(2024,9,1),1)", "n:0.6284153005464481"},
                      {"YEARFRAC(DATE(2023,1,15),DATE(2023,3,10),1)", "n:0.14794520547945206"},
                      {"YEARFRAC(DATE(2022,6,1),DATE(2024,3,1),1)", "n:1.749087591240876"},
                      {"YEARFRAC(DATE(2021,2,1),DATE(2023,7,15),1)", "n:2.4493150684931506"},
                      {"YEARFRAC(DATE(2024,9,1),DATE(2024,1,15),1)", "n:0.6284153005464481"},
                      // Other bases.
                      {"YEARFRAC(DATE(2023,1,31),DATE(2023,12,31),0)", "n:0.9166666666666666"},
                      {"YEARFRAC(DATE(2024,2,29),DATE(2024,3,31),0)", "n:0.08333333333333333"},
                      {"YEARFRAC(DATE(2024,1,31),DATE(2024,3,31),4)", "n:0.16666666666666666"},
                      {"YEARFRAC(0,360,2)", "n:1"},
                      {"YEARFRAC(0,365,3)", "n:1"},
                      {"YEARFRAC(1,2,)", "n:0.002777777777777778"},
                      {"YEARFRAC(1,2,5)", "e:#NUM!"},
                      {"YEARFRAC(-1,2)", "e:#NUM!"},
                  });
  // With false, the last day of February counts as day 30 on both sides, which makes this exactly
  // 360; taking 28 and 29 as they stand would give 361.
  EXPECT_EQ(days360_between(serial_from_ymd(2023, 2, 28), serial_from_ymd(2024, 2, 29), false), 360);
  EXPECT_EQ(days360_between(serial_from_ymd(2023, 1, 31), serial_from_ymd(2023, 3, 31), true), 60);
}

// The start day itself is not counted, and a count of 0 returns it even on a weekend. Repeated
// holidays count once: 45301 twice and 45302 push the result from 45306 to 45308. A weekend given
// as a number is a code, cut to a whole number, so 3.9 is 3. Given as text it is a mask of seven
// digits starting on Monday, with 1 for a day off, so "1" is #VALUE! while the unknown code 8 is
// #NUM!. A mask without workdays is refused, since no step could ever land.
TEST(Workdays, StepsAndWeekSkipping) {
  Book b;
  // 2024-01-06 is a Saturday, 2024-01-08 a Monday.
  expect_cases(b, {
                      {"WORKDAY(DATE(2024,1,6),5)", "n:45303"},
                      {"WORKDAY(DATE(2024,1,6),5,DATE(2030,1,1))", "n:45303"},
                      {"WORKDAY(DATE(2024,1,8),5)", "n:45306"},
                      {"WORKDAY(DATE(2024,1,8),10)", "n:45313"},
                      {"WORKDAY(DATE(2024,1,8),-5)", "n:45292"},
                      {"WORKDAY(DATE(2024,1,6),-1)", "n:45296"},
                      {"WORKDAY(DATE(2024,1,8),0)", "n:45299"},
                      {"WORKDAY(DATE(2024,1,6),0)", "n:45297"},
                      {"WORKDAY(DATE(2024,1,8),123)", "n:45470"},
                      {"WORKDAY(DATE(2024,1,8),-123)", "n:45126"},
                      {"WORKDAY(DATE(2024,1,8),5,DATE(2024,1,10))", "n:45307"},
                      {"WORKDAY(DATE(2024,1,8),5,{45301,45301,\"45302\"})", "n:45308"},
                      {"WORKDAY(DATE(2024,1,8),5,\"x\")", "e:#VALUE!"},
                      {"WORKDAY(DATE(2024,1,12),1)", "n:45306"},
                      {"WORKDAY(-1,1)", "e:#NUM!"},
                      {"WORKDAY(2958464,5)", "e:#NUM!"},
                      {"WORKDAY(2,-5)", "e:#NUM!"},
                      {"WORKDAY(1,1E18)", "e:#NUM!"},
                      {"WORKDAY.INTL(DATE(2024,1,8),7,11)", "n:45307"},
                      {"WORKDAY.INTL(DATE(2024,1,8),12,7)", "n:45315"},
                      {"WORKDAY.INTL(DATE(2024,1,8),6,\"0000011\")", "n:45307"},
                      {"WORKDAY.INTL(DATE(2024,1,8),6,\"1000001\")", "n:45307"},
                      {"WORKDAY.INTL(DATE(2024,1,8),6,3.9)", "n:45308"},
                      {"WORKDAY.INTL(DATE(2024,1,8),1,\"1111111\")", "e:#VALUE!"},
                      {"WORKDAY.INTL(DATE(2024,1,8),1,8)", "e:#NUM!"},
                      {"WORKDAY.INTL(DATE(2024,1,8),1,\"1\")", "e:#VALUE!"},
                      {"WORKDAY.INTL(1/0,1,8)", "e:#NUM!"},  // the weekend is read first
                      {"WORKDAY.INTL(DATE(2024,1,8),6,)", "n:45307"},
                  });
}

TEST(Workdays, SkippingMatchesSteppingEverywhere) {
  // With no holidays weeks are skipped; a holiday outside the range forces
  // day-by-day stepping. Both must agree for every start and count.
  Book b;
  // These leave 5, 6, 4 and 1 workdays a week. The masks carry their own quotes because they are
  // pasted into the formula as text literals.
  for (const char* weekend : {"1", "11", "\"1010100\"", "\"0111111\""}) {
    // Seven consecutive starts cover every weekday, including starts on a day off.
    for (int start = 45290; start < 45297; ++start) {
      for (int n : {-15, -7, -6, -5, -1, 1, 4, 5, 6, 7, 10, 12, 31}) {
        std::string args = std::to_string(start) + "," + std::to_string(n) + "," + weekend;
        CellValue skipped = b.eval("WORKDAY.INTL(" + args + ")");
        // Serial 1 is the holiday. Even 15 steps back in a week with one workday cover only about
        // 105 days, so it is never reached and cannot change the answer.
        CellValue stepped = b.eval("WORKDAY.INTL(" + args + ",1)");
        EXPECT_EQ(show(skipped), show(stepped)) << args;
      }
    }
  }
}

TEST(Workdays, SteppingIsChargedSkippingIsNot) {
  Book b;
  // Each run needs its own context, because the budget spent is read from it afterwards.
  EvalContext skip = b.context();
  EXPECT_EQ(show(b.eval("WORKDAY(45299,500)", skip)), "n:45999");
  EvalContext step = b.context();
  EXPECT_EQ(show(b.eval("WORKDAY(45299,500,1)", step)), "n:45999");
  // 500 workdays are 100 whole weeks, or 700 calendar days. Stepping pays for at least each of
  // those days, while skipping stays under 10 whatever the distance.
  EXPECT_LT(kFormulaCellBudget - skip.cell_budget(), 10u);
  EXPECT_GE(kFormulaCellBudget - step.cell_budget(), 700u);
  // Stepping past the cell budget is #NUM!, and the formula is limited.
  EvalContext tight = b.context();
  // 100 is well below the 700 days needed, so the budget runs out midway.
  tight.shared().cell_budget = 100;
  EXPECT_EQ(show(b.eval("WORKDAY(45299,500,1)", tight)), "e:#NUM!");
  EXPECT_TRUE(tight.limited());
}

// Both end days count, and a start after the end gives the negative count. 2024 has 52 weeks plus
// a Monday and a Tuesday, hence 52 * 5 + 2 = 262, and 52 * 6 + 2 = 314 with only Sunday off. A
// holiday on a weekend takes nothing away: of 45301, 45301 and 45304 only the first counts. A mask
// with no workdays gives 0 here, unlike in WORKDAY.INTL.
TEST(Workdays, NetworkDays) {
  Book b;
  expect_cases(b, {
                      {"NETWORKDAYS(DATE(2024,1,8),DATE(2024,1,14))", "n:5"},
                      {"NETWORKDAYS(DATE(2024,1,14),DATE(2024,1,8))", "n:-5"},
                      {"NETWORKDAYS(DATE(2024,1,1),DATE(2024,12,31))", "n:262"},
                      {"NETWORKDAYS(DATE(2024,1,8),DATE(2024,1,14),{45301,45301,45304})", "n:4"},
                      {"NETWORKDAYS(-1,5)", "e:#NUM!"},
                      {"NETWORKDAYS.INTL(DATE(2024,1,1),DATE(2024,12,31),11)", "n:314"},
                      {"NETWORKDAYS.INTL(DATE(2024,1,1),DATE(2024,12,31),\"1010101\")", "n:157"},
                      {"NETWORKDAYS.INTL(DATE(2024,1,1),DATE(2024,12,31),\"1111111\")", "n:0"},
                      {"NETWORKDAYS.INTL(DATE(2024,1,1),DATE(2024,12,31),\"0000011\")", "n:262"},
                      {"NETWORKDAYS.INTL(1/0,1,\"2\")", "e:#VALUE!"},
                  });
}

// Numeric dates are read month first, so 15/1/2024 is refused. Two-digit years turn at 30: 29 is
// 2029 and 30 is 1930. A month and year without a day mean the first of the month. A time after
// the date is accepted and dropped, but a time alone is not a date. Days the month lacks are
// refused, not carried over as in DATE.
TEST(DateText, ReadsCommonForms) {
  Book b;
  // Supplies the year for texts without one, so "Feb 3" becomes 3 February 2024.
  const double now = 45306.5;  // 2024-01-15 noon
  expect_cases(b,
               {
                   {"DATEVALUE(\"2024-01-15\")", "n:45306"},
                   {"DATEVALUE(\"1/15/2024\")", "n:45306"},
                   {"DATEVALUE(\"1/15/24\")", "n:45306"},
                   {"DATEVALUE(\"15-Jan-2024\")", "n:45306"},
                   {"DATEVALUE(\"Jan 15 2024\")", "n:45306"},
                   {"DATEVALUE(\"January 15, 2024\")", "n:45306"},
                   {"DATEVALUE(\"JANUARY 15, 2024 10:30 AM\")", "n:45306"},
                   {"DATEVALUE(\"Jan 15 2024 pm\")", "n:45306"},
                   {"DATEVALUE(\"2024-01-15 10:30\")", "n:45306"},
                   {"DATEVALUE(\"1/15/30\")", "n:10973"},
                   {"DATEVALUE(\"1/15/29\")", "n:47133"},
                   {"DATEVALUE(\"Jan 2024\")", "n:45292"},
                   {"DATEVALUE(\"1/2024\")", "n:45292"},
                   {"DATEVALUE(\"Feb 3\")", "n:45325"},
                   {"DATEVALUE(\"3 Feb\")", "n:45325"},
                   {"DATEVALUE(\"29 Feb 1900\")", "n:60"},
                   {"DATEVALUE(\"sept 1 2024\")", "n:45536"},
                   {"DATEVALUE(\"15/1/2024\")", "e:#VALUE!"},
                   {"DATEVALUE(\"10:30\")", "e:#VALUE!"},
                   {"DATEVALUE(\"Jan 45\")", "e:#VALUE!"},
                   {"DATEVALUE(\"Jan 99\")", "e:#VALUE!"},
                   {"DATEVALUE(\"29 Feb 2023\")", "e:#VALUE!"},
                   {"DATEVALUE(\"31 Apr 2024\")", "e:#VALUE!"},
                   {"DATEVALUE(\"15th January 2024\")", "e:#VALUE!"},
                   {"DATEVALUE(\"ju 1 2024\")", "e:#VALUE!"},
                   {"DATEVALUE(\"Janu 1 2024 x\")", "e:#VALUE!"},
                   {"DATEVALUE(\"1;2;2024\")", "e:#VALUE!"},
                   {"DATEVALUE(\"99999999999999999999/1/2024\")", "e:#VALUE!"},
                   {"DATEVALUE(\"1/1/10000\")", "e:#VALUE!"},
                   {"DATEVALUE(45306)", "e:#VALUE!"},
                   {"DATEVALUE(1/0)", "e:#DIV/0!"},
                   // Date text reaches every number reader of the date functions.
                   {"YEAR(\"15-Jan-2024\")", "n:2024"},
               },
               now);
  // Without a current date a year-less text is refused.
  expect_cases(b, {{"DATEVALUE(\"Jan 15\")", "e:#VALUE!"}, {"DATEVALUE(\"Jan 2024\")", "n:45292"}});
}

// A name may be cut short after its third letter, in any case, but each letter given must match.
TEST(DateText, MonthNames) {
  EXPECT_EQ(parse_month_name("jun"), 6);
  EXPECT_EQ(parse_month_name("JUL"), 7);
  EXPECT_EQ(parse_month_name("mar"), 3);
  EXPECT_EQ(parse_month_name("septem"), 9);
  EXPECT_EQ(parse_month_name("September"), 9);
  // Two letters fit both March and May, so they name no month.
  EXPECT_EQ(parse_month_name("ma"), std::nullopt);
  EXPECT_EQ(parse_month_name("septembers"), std::nullopt);
  EXPECT_EQ(parse_month_name("jux"), std::nullopt);
}

// Only text with a time in it is accepted. A date before the time is dropped, so 6:00 PM gives
// 0.75 whatever the day, and blanks around the text do not matter.
TEST(DateText, TimeValue) {
  Book b;
  expect_cases(b, {
                      {"TIMEVALUE(\"2024-01-15 6:00 PM\")", "n:0.75"},
                      {"TIMEVALUE(\"  12:00  \")", "n:0.5"},
                      {"TIMEVALUE(\"2024-01-15\")", "e:#VALUE!"},
                      {"TIMEVALUE(0.5)", "e:#VALUE!"},
                      {"TIMEVALUE(\"x:y\")", "e:#VALUE!"},
                  });
}

}  // namespace
}  // namespace vantreo::calc::evaltest
