// Crafted deep chains: defined names that each nest ~100 levels and call the
// next name, so one formula opens far more levels than the evaluation depth
// cap. The formula must fail with #NUM! (limited) well within an 8 MB stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "calc/eval/eval.hpp"
#include "calc/eval/eval_array.hpp"
#include "calc/eval/refs.hpp"
#include "calc/syntax/writer.hpp"
#include "fixture.hpp"

namespace vantreo::calc::evaltest {
namespace {

constexpr std::size_t kStack = 8u << 20;
// Measured on a larger stack so that an overflow shows as a number.
constexpr std::size_t kProbeStack = 64u << 20;
#ifdef __SANITIZE_ADDRESS__
constexpr std::size_t kAllowed = kStack * 3 / 4;
#else
constexpr std::size_t kAllowed = kStack / 4;
#endif

// Runs f on a thread with a stack painted beforehand; the bytes of stack it
// touched.
std::size_t stack_used(const std::function<void()>& f) {
  std::vector<unsigned char> stack(kProbeStack);
  std::memset(stack.data(), 0xA5, stack.size());
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack.data(), stack.size());
  struct Call {
    const std::function<void()>* f;
  } call{&f};
  pthread_t t;
  EXPECT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  (*static_cast<Call*>(p)->f)();
                  return nullptr;
                },
                &call),
            0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  std::size_t untouched = 0;
  while (untouched < stack.size() && stack[untouched] == 0xA5) ++untouched;
  return stack.size() - untouched;
}

// Names chain0 … chain{n-1}: each wraps the next in `depth` levels made by
// `wrap` (which gets the inner text); the last one is 1.
void add_chain(Book& b, int names, int depth, const std::function<std::string(const std::string&)>& wrap) {
  for (int i = 0; i < names; ++i) {
    std::string inner = i + 1 < names ? "chain" + std::to_string(i + 1) : "1";
    for (int d = 0; d < depth; ++d) inner = wrap(inner);
    b.wb.defined_names.push_back({"chain" + std::to_string(i), inner, std::nullopt, false});
  }
}

TEST(EvalDepth, CraftedDeepChainsFailCleanlyWithinTheStack) {
  const struct {
    const char* label;
    std::function<std::string(const std::string&)> wrap;
    bool array;
  } shapes[] = {
      {"operators", [](const std::string& s) { return "(1+" + s + ")"; }, false},
      {"calls", [](const std::string& s) { return "ABS(" + s + ")"; }, false},
      {"branches", [](const std::string& s) { return "IF(TRUE," + s + ",0)"; }, false},
      {"text", [](const std::string& s) { return "LEFT(" + s + ",5)"; }, false},
      {"lifted calls", [](const std::string& s) { return "ROUND(" + s + ",0)"; }, true},
      {"let", [](const std::string& s) { return "LET(x," + s + ",x)"; }, true},
      {"array operators", [](const std::string& s) { return "-(" + s + ")"; }, true},
  };
  std::size_t deepest = 0;
  for (const auto& shape : shapes) {
    Book b;
    add_chain(b, 250, 40, shape.wrap);
    CellValue v;
    bool limited = false;
    std::uint32_t depth_after = 1;
    std::size_t used = stack_used([&] {
      EvalContext ctx = b.context();
      Expr e = parse("chain0");
      v = shape.array ? eval_array(e, ctx).to_scalar() : eval_expr(e, ctx);
      limited = ctx.limited();
      depth_after = ctx.shared().eval_depth;
    });
    EXPECT_EQ(show(v), "e:#NUM!") << shape.label;
    EXPECT_TRUE(limited) << shape.label;
    EXPECT_EQ(depth_after, 0u) << shape.label;
    deepest = std::max(deepest, used);
    std::printf("[ depth    ] %-16s %zu bytes of stack for %u levels\n", shape.label, used, kMaxEvalDepth);
  }
  // Head room for the caller's own frames.
  EXPECT_LT(deepest, kAllowed);
}

TEST(EvalDepth, ReferenceChainsThroughNamesAreBounded) {
  // Names that are ranges built with ":" from the next name never pass
  // through eval_expr.
  Book b;
  add_chain(b, 250, 90, [](const std::string& s) { return "(" + s + "):A1"; });
  b.wb.defined_names.back().formula = "A1:A2";
  std::size_t used = stack_used([&] {
    EvalContext ctx = b.context();
    EXPECT_FALSE(eval_reference(parse("chain0"), ctx));
    EXPECT_TRUE(ctx.limited());
  });
  EXPECT_LT(used, kAllowed);
}

TEST(EvalDepth, LongOperatorChainsTakeNoStackPerLink) {
  // 4,500 links: parsed, copied, compared, printed, evaluated both ways and
  // freed within a small stack.
  std::string text = "A1";
  for (int i = 0; i < 1500; ++i) text += "+A1*2-1";
  Book b;
  b.set(0, "A1", num(1));
  std::string printed;
  CellValue scalar, array;
  std::size_t used = stack_used([&] {
    Expr e = parse(text);
    Expr copy = e;
    EXPECT_TRUE(copy == e);
    printed = unparse_formula(copy);
    EvalContext ctx = b.context();
    scalar = eval_expr(e, ctx);
    array = eval_array(e, ctx).to_scalar();
  });
  EXPECT_TRUE(printed == text);
  EXPECT_EQ(show(scalar), "n:1501");
  EXPECT_EQ(show(array), "n:1501");
  EXPECT_LT(used, std::size_t{256} << 10);
}

}  // namespace
}  // namespace vantreo::calc::evaltest
