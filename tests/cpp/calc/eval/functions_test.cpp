#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "calc/array/registry.hpp"
#include "calc/catalog/catalog.hpp"
#include "calc/eval/calls.hpp"
#include "calc/syntax/ast.hpp"
#include "fixture.hpp"

namespace vantreo::calc::evaltest {
namespace {

TEST(FunctionNames, LookupRules) {
  const struct {
    const char* name;
    int id;
  } cases[] = {
      {"sum", 0}, {"Sum", 0}, {"SUM", 0}, {"_xlfn.SUM", 0}, {"_XLFN.SUM", 0}, {"_xlfn._xlws.SUM", 0},
      {"_xlws.SUM", 255}, {"_xlws._xlfn.SUM", 255}, {"NETWORKDAYS.INTL", 128}, {"NETWORKDAYS.INTLX", 255},
      {"_xlfn.COVARIANCE.S", 40}, {"COVARIANCE.P", 39}, {"concatenate", 101}, {"NormDist", 176},
      {"STDEVP", 61}, {"RANK.EQ", 66}, {"FILTER", 255}, {"SEQUENCE", 255}, {"LET", 255}, {"LAMBDA", 255},
      {"ERROR.TYPE", 255}, {"RAND", 255}, {"", 255}, {"S\xC3\x9CM", 255}, {"\xFF", 255},
  };
  for (const auto& c : cases) EXPECT_EQ(int(function_id_by_name(c.name)), c.id) << c.name;
  // Every id has a first name that maps back to it.
  for (std::size_t id = 0; id < kFunctionCount; ++id)
    EXPECT_EQ(function_id_by_name(function_name(static_cast<std::uint8_t>(id))), id) << id;
}

TEST(FunctionNames, SharedEntries) {
  EXPECT_EQ(function_entry(10).fn, function_entry(17).fn);  // ROUNDDOWN and TRUNC
  EXPECT_EQ(function_entry(80).fn, function_entry(81).fn);
  EXPECT_NE(function_entry(80).flag, function_entry(81).flag);
  EXPECT_EQ(function_entry(39).flag, 0);
  EXPECT_EQ(function_entry(40).flag, 1);
}

TEST(Dispatcher, OwnEntriesAndUnknownNames) {
  Book b;
  const struct {
    const char* formula;
    const char* expected;
  } cases[] = {
      {"PI()", "n:3.141592653589793"}, {"PI(1)", "e:#VALUE!"}, {"TRUE()", "b:TRUE"},
      {"FALSE()", "b:FALSE"},         {"TRUE(1)", "e:#VALUE!"}, {"NA()", "e:#N/A"},
      {"NA(1)", "e:#VALUE!"},         {"TODAY()", "e:#VALUE!"},  // no serial and no clock
      {"COUNTIF(A1:A5)", "e:#VALUE!"}, {"COUNTIF(A1:A5,1,2)", "e:#VALUE!"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(b.eval(c.formula)), c.expected) << c.formula;

  EvalContext ctx = b.context();
  EXPECT_EQ(show(b.eval("NOSUCHFUNCTION(1)", ctx)), "e:#NAME?");
  EXPECT_EQ(ctx.unsupported_hits(), 1u);
}

TEST(Catalogue, RowsAndNames) {
  for (std::size_t id = 0; id < kCatalogSize; ++id) {
    const FunctionInfo& f = function_info(static_cast<std::uint8_t>(id));
    EXPECT_EQ(find_function(f.name), id) << f.name;
    if (!f.alias.empty()) EXPECT_EQ(find_function(f.alias), id) << f.alias;
    EXPECT_LE(f.min_args, f.max_args) << f.name;
    EXPECT_TRUE(f.scalar || f.array) << f.name;
    // The table of entries agrees with the catalogue on which entries exist.
    EXPECT_EQ(function_entry(static_cast<std::uint8_t>(id)).fn != nullptr, f.scalar) << f.name;
    EXPECT_EQ(function_entry(static_cast<std::uint8_t>(id)).array != nullptr, f.array) << f.name;
  }
  EXPECT_EQ(find_function("_xlfn._xlws.filter"), std::to_underlying(FunctionId::Filter));
  EXPECT_EQ(function_info(FunctionId::Covar).alias, "COVARIANCE.P");
}

// Every function answers #VALUE! for one argument too few or too many,
// without its entry running.
TEST(Dispatcher, ArgumentCountsFromTheCatalogue) {
  Book b;
  auto call = [](std::string_view name, std::size_t n) {
    std::string f(name);
    f += '(';
    for (std::size_t i = 0; i < n; ++i) f += i ? ",1" : "1";
    return f + ')';
  };
  // Rows without a scalar entry bind their array entry.
  for (std::size_t id = 0; id < kCatalogSize; ++id) {
    const FunctionInfo& f = function_info(static_cast<std::uint8_t>(id));
    auto eval = [&](std::size_t n) {
      return f.scalar ? show(b.eval(call(f.name, n))) : show(b.eval_array(call(f.name, n)));
    };
    if (f.min_args > 0) EXPECT_EQ(eval(f.min_args - 1), "e:#VALUE!") << f.name;
    if (f.max_args != kAnyCount) EXPECT_EQ(eval(f.max_args + 1), "e:#VALUE!") << f.name;
  }
  b.set(0, "A1", num(3));
  b.set(0, "A2", num(5));
  const struct {
    const char* formula;
    const char* expected;
  } cases[] = {
      // AGGREGATE hands its rest to LARGE, PERCENTILE, ... through the same check.
      {"AGGREGATE(14,0,A1:A2)", "e:#VALUE!"},
      {"AGGREGATE(14,0,A1:A2,1)", "n:5"},
      {"AGGREGATE(16,0,A1:A2,1,2)", "e:#VALUE!"},
      {"AGGREGATE(9,0,A1:A2)", "n:8"},
      {"IFS(TRUE,1,FALSE)", "e:#VALUE!"},  // pairs: the entry's own test
      {"ISOWEEKNUM(NA(),1)", "e:#N/A"},      // its first argument is read before the count
      {"LET(x,1,y,2)", "e:#VALUE!"},         // name and value pairs, then the body
  };
  for (const auto& c : cases) EXPECT_EQ(show(b.eval(c.formula)), c.expected) << c.formula;
}

TEST(ArrayNames, RegistryAndTreeSearch) {
  EXPECT_TRUE(is_array_function_name("_xlfn._xlws.SORT"));
  EXPECT_TRUE(is_array_function_name("_XLFN.sort"));
  EXPECT_FALSE(is_array_function_name("_xlws.SORT"));
  EXPECT_TRUE(is_array_function_name("sum"));
  EXPECT_FALSE(is_array_function_name("VLOOKUP"));
  EXPECT_TRUE(ast_has_array_function(parse("1+-FILTER(A1:A2,TRUE)%"), 32));
  EXPECT_FALSE(ast_has_array_function(parse("SUM(A1:A2)"), 32));  // SUM has a scalar id
  EXPECT_FALSE(ast_has_array_function(parse("FOO(1)"), 32));
  // Depth counts the node itself: FILTER sits at level 3 here.
  Expr e = parse("-(-FILTER(A1,TRUE))");
  EXPECT_TRUE(ast_has_array_function(e, 3));
  EXPECT_FALSE(ast_has_array_function(e, 2));
}

}  // namespace
}  // namespace vantreo::calc::evaltest
