#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <string>

#include "calc/array/registry.hpp"
#include "calc/eval/eval.hpp"
#include "fixture.hpp"

namespace vantreo::calc::evaltest {
namespace {

TEST(Budgets, FormulaCellBudgetRunsOutToNum) {
  Book b;
  b.set(0, "A1", num(5));
  EvalContext ctx = b.context();
  ASSERT_TRUE(ctx.charge_cells(kFormulaCellBudget - 1));  // all but one cell read already
  EXPECT_EQ(show(b.eval("A1", ctx)), "n:5");
  EXPECT_FALSE(ctx.limited());
  EXPECT_EQ(show(b.eval("A1", ctx)), "e:#NUM!");
  EXPECT_TRUE(ctx.limited());
  EXPECT_EQ(ctx.limit_hits(), 1u);
  EXPECT_EQ(ctx.cell_budget(), 0u);
  EXPECT_EQ(show(b.eval("1+A1", ctx)), "e:#NUM!");
  EXPECT_EQ(ctx.limit_hits(), 2u);
}

TEST(Budgets, RunBudgetIsSharedAndTestedFirst) {
  Book b;
  b.set(0, "A1", txt("abcd"));
  EvalBudget run{2, 6};
  EvalContext one = b.context();
  one.run_budget = &run;
  EXPECT_EQ(show(b.eval("A1", one)), "t:abcd");
  EXPECT_EQ(run.cells, 1u);
  EXPECT_EQ(run.text_bytes, 2u);
  EvalContext two = b.context();
  two.run_budget = &run;
  // The cell is still affordable, its text is not; nothing is lowered.
  EXPECT_EQ(show(b.eval("A1", two)), "e:#NUM!");
  EXPECT_EQ(run.text_bytes, 2u);
  EXPECT_EQ(two.text_budget(), kFormulaTextBudget);
  EXPECT_TRUE(two.limited());
  EXPECT_FALSE(one.limited());
}

TEST(Budgets, WithSheetSharesCounters) {
  Book b;
  EvalContext ctx = b.context();
  EvalContext other = ctx.with_sheet(1);
  ASSERT_TRUE(other.charge_cells(10));
  other.add_unsupported_hit();
  EXPECT_EQ(ctx.cell_budget(), kFormulaCellBudget - 10);
  EXPECT_EQ(ctx.unsupported_hits(), 1u);
  EXPECT_EQ(other.current_sheet, 1u);
  ctx.add_limit_hit();
  ctx.add_limit_hit();
  ctx.restore_limit_hits(1);
  EXPECT_EQ(ctx.limit_hits(), 1u);
  ctx.restore_limit_hits(5);
  EXPECT_EQ(ctx.limit_hits(), 1u);
  EXPECT_TRUE(ctx.limited());  // never restored
  ctx.shared().limit_hits = ~0ull;
  ctx.add_limit_hit();
  EXPECT_EQ(ctx.limit_hits(), ~0ull);  // saturates
}

TEST(TextLimits, TextResultCountsCharacters) {
  Book b;
  EvalContext ctx = b.context();
  EXPECT_TRUE(ctx.text_result(std::string(32767, 'a')).is_text());
  EXPECT_EQ(ctx.text_budget(), kFormulaTextBudget - 32767);
  std::uint64_t before = ctx.text_budget();
  EXPECT_EQ(show(ctx.text_result(std::string(32768, 'a'))), "e:#VALUE!");
  EXPECT_EQ(ctx.text_budget(), before);
  std::string wide;
  for (int i = 0; i < 32767; ++i) wide += "\xE2\x82\xAC";  // euro sign, 3 bytes
  EXPECT_TRUE(ctx.text_result(wide).is_text());
  EXPECT_EQ(before - ctx.text_budget(), 98301u);
  EXPECT_EQ(show(ctx.text_result(wide + "x")), "e:#VALUE!");
}

TEST(TextLimits, LongTextsRefusedInFormulas) {
  Book b;
  b.set(0, "A1", txt(std::string(16384, 'x')));
  b.set(0, "A2", txt(std::string(32768, 'y')));
  b.set(0, "A3", txt(std::string(16383, 'z')));
  EXPECT_EQ(show(b.eval("A1&A1")), "e:#VALUE!");
  EXPECT_TRUE(b.eval("A1&A3").is_text());
  EXPECT_EQ(show(b.eval("A2")), "e:#VALUE!");
  EXPECT_EQ(show(b.eval("LEN(A2)")), "e:#VALUE!");
  Expr literal(Expr::Value{txt(std::string(32768, 'v'))});
  EvalContext ctx = b.context();
  EXPECT_EQ(show(eval_expr(literal, ctx)), "e:#VALUE!");
  // A join that is refused keeps its bytes charged.
  EXPECT_EQ(ctx.text_budget(), kFormulaTextBudget);
  EXPECT_EQ(show(b.eval("A1&A1", ctx)), "e:#VALUE!");
  EXPECT_EQ(ctx.text_budget(), kFormulaTextBudget - 2 * 16384 - 2 * 16384);
}

TEST(TextLimits, TextLiteralsAreCharged) {
  Book b;
  EvalContext ctx = b.context();
  ctx.shared().text_budget = 3;
  EXPECT_EQ(show(b.eval("\"abc\"", ctx)), "t:abc");
  EXPECT_EQ(show(b.eval("\"d\"", ctx)), "e:#NUM!");
  EXPECT_TRUE(ctx.limited());
}

std::optional<double> fixed_clock() noexcept { return 45000.25; }
std::optional<double> broken_clock() noexcept { return std::nullopt; }

TEST(Clock, NowSerialWinsOverTheClock) {
  Book b;
  EvalContext ctx = b.context();
  ctx.clock = &fixed_clock;
  EXPECT_EQ(show(b.eval("TODAY()", ctx)), "n:45000");
  EXPECT_EQ(show(b.eval("NOW()", ctx)), "n:45000.25");
  ctx.now_serial = 40000.75;
  EXPECT_EQ(show(b.eval("TODAY()", ctx)), "n:40000");
  EXPECT_EQ(show(b.eval("NOW()", ctx)), "n:40000.75");
  ctx.now_serial = NAN;
  EXPECT_EQ(show(b.eval("NOW()", ctx)), "e:#NUM!");
  EXPECT_EQ(show(b.eval("TODAY()", ctx)), "e:#NUM!");
  ctx.now_serial.reset();
  EXPECT_EQ(show(b.eval("NOW(1)", ctx)), "e:#VALUE!");
  EvalContext none = b.context();
  none.clock = &broken_clock;
  EXPECT_EQ(show(b.eval("TODAY()", none)), "e:#VALUE!");
}

TEST(Clock, SystemClockIsLocalDateSerial) {
  std::time_t t0 = std::time(nullptr);
  auto serial = system_clock_serial();
  ASSERT_TRUE(serial);
  std::tm local{};
  localtime_r(&t0, &local);
  // Days from 1899-12-30 to the local date, computed independently.
  std::tm base{};
  base.tm_year = 70;
  base.tm_mday = 1;
  std::tm day = local;
  day.tm_hour = 12;
  day.tm_min = day.tm_sec = 0;
  day.tm_isdst = -1;
  double days = std::round((timegm(&day) - 12 * 3600 - timegm(&base)) / 86400.0) + 25569;
  double seconds = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  // Allow the second boundary (and midnight) to pass between the two reads.
  EXPECT_NEAR(*serial, days + seconds / 86400, 5.0 / 86400);
  // The default context reads the system clock.
  Book b;
  EvalContext ctx(model::model_access(b.wb), 0, model::cell_ref(0, 0), function_entries());
  EXPECT_EQ(show(b.eval("TODAY()", ctx)), show(num(std::floor(*ctx.now()))));
}

}  // namespace
}  // namespace vantreo::calc::evaltest
