// One formula, one answer: every formula the tests evaluated in a plain cell
// is evaluated again in array context, after all tests ran; where that gives
// one value, it is the value the plain cell gave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../eval/fixture.hpp"
#include "calc/array/registry.hpp"
#include "calc/catalog/catalog.hpp"
#include "calc/eval/eval_array.hpp"

namespace vantreo::calc::evaltest {
namespace {

// A volatile call answers anew on every evaluation.
bool calls_volatile(const Expr& e) {
  if (const auto* c = e.get_if<Expr::Call>()) {
    if (function_flags(c->function_id) & kVolatile) return true;
    for (const Expr& a : c->args)
      if (calls_volatile(a)) return true;
    return false;
  }
  if (const auto* p = e.get_if<Expr::Prefix>()) return calls_volatile(*p->operand);
  if (const auto* p = e.get_if<Expr::Percent>()) return calls_volatile(*p->operand);
  if (const auto* in = e.get_if<Expr::Infix>()) return calls_volatile(*in->lhs) || calls_volatile(*in->rhs);
  if (const auto* r = e.get_if<Expr::RangeOp>()) return calls_volatile(*r->lhs) || calls_volatile(*r->rhs);
  return false;
}

// The array-context answer when it is one value, shown as the plain one is.
std::optional<std::string> one_value_in_array_context(const PlainEvaluation& p) {
  Expr e = parse(p.formula);
  auto at = model::parse_cell_address(p.cell);
  EvalContext ctx(model::model_access(*p.book), p.sheet, *at, function_entries());
  ctx.clock = nullptr;
  ArrayValue v = eval_array(e, ctx);
  if (v.is_lambda()) return std::nullopt;
  if (v.is_scalar()) return show(v.scalar_value());
  if (v.rows() == 1 && v.cols() == 1) return show(v.values()[0]);
  return std::nullopt;
}

class BothContexts : public ::testing::Environment {
 public:
  void TearDown() override {
    std::size_t compared = 0;
    for (const PlainEvaluation& p : plain_evaluations()) {
      if (calls_volatile(parse(p.formula))) continue;
      auto array = one_value_in_array_context(p);
      if (!array) continue;
      ++compared;
      // An empty plain result is stored as 0, as an empty element is.
      const std::string plain = p.plain == "empty" ? "n:0" : p.plain;
      const std::string other = *array == "empty" ? "n:0" : *array;
      EXPECT_EQ(plain, other) << "=" << p.formula << " at " << p.cell << ": plain cell against array context";
    }
    // Guards against the recording going quiet.
    if (!plain_evaluations().empty()) EXPECT_GT(compared, 0u);
  }
};

const auto* const kBothContexts = ::testing::AddGlobalTestEnvironment(new BothContexts);

// Formulas whose plain form once refused what the array form handled.
TEST(OneAnswer, PlainCellAndArrayContextAgree) {
  Book b;
  const char* names[] = {"Anna", "Barb", "Bert", "Carl"};
  for (int i = 0; i < 4; ++i) {
    b.set(0, "A" + std::to_string(i + 1), txt(names[i]));
    b.set(0, "B" + std::to_string(i + 1), num(10 * (i + 1)));
  }
  b.set(0, "C1", num(1));
  b.set(0, "C2", boolean(true));
  b.set(0, "C3", txt("2"));
  b.set(0, "D1", txt("x"));
  const FormulaCase cases[] = {
      {"INDEX({1,2,3;4,5,6},2,2)", "n:5"},
      {"INDEX({1,2,3},2)", "n:2"},
      {"ROWS({1;2;3})", "n:3"},
      {"COLUMNS({1,2,3})", "n:3"},
      {R"(XLOOKUP("Barb",A1:A4,B1:B4,,2))", "n:20"},
      {R"(XLOOKUP("B*",A1:A4,B1:B4,,2))", "n:20"},
      {R"(XMATCH("?ert",A1:A4,2))", "n:3"},
      {R"(XLOOKUP("Bert",{"Anna","Bert"},{1,2}))", "n:2"},
      {"MMULT(C1:C1,2)", "n:2"},
      {"MMULT(C2,2)", "e:#VALUE!"},
      {"MMULT(C3,2)", "e:#VALUE!"},
      {"MMULT(C4,2)", "e:#VALUE!"},
      {"MMULT({1,2},C1:C2)", "e:#VALUE!"},
      {"PRODUCT(D1:D3)", "n:0"},
      {"SUMPRODUCT(D1:D3)", "n:0"},
      {"SUMPRODUCT(D1:D3,D1:D3)", "n:0"},
      {R"(COUNTA({1,"",3}))", "n:3"},
      {R"(CONCAT({"a","b"},C1))", "t:ab1"},
  };
  for (const FormulaCase& c : cases) {
    EXPECT_EQ(show(b.eval(c.input)), c.expected) << c.input << " in a plain cell";
    EXPECT_EQ(show(b.eval_array(c.input)), c.expected) << c.input << " in array context";
  }
}

// A reference to a blank cell is 0 or "" in both contexts (only an omitted
// argument takes the default), and MATCH reads a positive match type as 1
// and a negative one as -1 in both.
TEST(OneAnswer, BlankCellArgumentsAndMatchTypes) {
  Book b;
  b.set(0, "A1", num(3));
  b.set(0, "A3", num(1));
  b.set(0, "D1", txt("abc"));
  b.set(0, "D2", txt("de"));
  struct Case {
    const char* formula;
    const char* plain;
    const char* array;
  };
  const Case cases[] = {
      // C1 and A2 are blank.
      {R"(LEFT({"abc","de"},C1))", "t:", "[1x2: t:, t:]"},
      {"LEFT(D1:D2,C1)", "e:#VALUE!", "[2x1: t:, t:]"},
      {R"(LEFT({"abc","de"},))", "t:a", "[1x2: t:a, t:d]"},
      {R"(LEFT({"abc","de"}))", "t:a", "[1x2: t:a, t:d]"},
      {R"(FIND("b",{"abc","b"},C1))", "e:#VALUE!", "[1x2: e:#VALUE!, e:#VALUE!]"},
      {"WEEKDAY({45000,45001},C1)", "e:#NUM!", "[1x2: e:#NUM!, e:#NUM!]"},
      {"WEEKDAY({45000,45001})", "n:4", "[1x2: n:4, n:5]"},
      {R"(NUMBERVALUE({"1","2"},"-",C1))", "e:#VALUE!", "[1x2: e:#VALUE!, e:#VALUE!]"},
      {"XMATCH(1,A1:A3,0,C1)", "e:#VALUE!", "e:#VALUE!"},
      {"XMATCH(1,A1:A3,0,)", "n:3", "n:3"},
      {"XLOOKUP(1,A1:A3,A1:A3,,0,C1)", "e:#VALUE!", "e:#VALUE!"},
      {"XLOOKUP(1,A1:A3,A1:A3,,0)", "n:1", "n:1"},
      {"LEN({\"ab\",\"c\"}&A2)", "n:2", "[1x2: n:2, n:1]"},
      // Match types: 2 and 3 ascending as 1, -3 descending as -1.
      {"MATCH(5,{1,3,7},3)", "n:2", "n:2"},
      {"MATCH(5,{1,3,7},2.9)", "n:2", "n:2"},
      {"MATCH(5,{1,3,7},1)", "n:2", "n:2"},
      {"MATCH(5,{7,3,1},-3)", "n:1", "n:1"},
      {"MATCH(5,{7,3,1},-1)", "n:1", "n:1"},
      {"MATCH(3,{7,3,1},0.5)", "n:2", "n:2"},
      {"MATCH(2,A1:A3,3)", "e:#N/A", "e:#N/A"},
      {"MATCH(2,{1,3,7},C1)", "e:#N/A", "e:#N/A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(b.eval(c.formula)), c.plain) << c.formula << " in a plain cell";
    EXPECT_EQ(show(b.eval_array(c.formula)), c.array) << c.formula << " in array context";
  }
}

}  // namespace
}  // namespace vantreo::calc::evaltest
