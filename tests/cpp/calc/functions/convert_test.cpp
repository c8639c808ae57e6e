/*
 * Checks unit conversion at two levels: the CONVERT function evaluated in formulas, and the helper
 * functions that look up a unit, split off its prefix and handle temperatures. Formula results
 * that are numbers are compared with a small tolerance, the others as text.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "../eval/fixture.hpp"
#include "calc/functions/convert.hpp"

namespace vantreo::calc::evaltest {
namespace {

TEST(Convert, UnitsPrefixesAndTemperatures) {
  Book b;
  // A2 is the only filled cell; the case that takes its unit from A1 reads a blank.
  b.set(0, "A2", num(5));
  const struct {
    const char* formula;
    double expected;
  } numbers[] = {
      {"CONVERT(1,\"mi\",\"km\")", 1.609344}, {"CONVERT(1,\"km\",\"mi\")", 1 / 1.609344},
      {"CONVERT(1,\"in\",\"cm\")", 2.54},    {"CONVERT(100,\"C\",\"F\")", 212},
      {"CONVERT(0,\"K\",\"C\")", -273.15},   {"CONVERT(32,\"fah\",\"kel\")", 273.15},
      {"CONVERT(1,\"l\",\"mL\")", 1000},     {"CONVERT(1,\"L\",\"lt\")", 1},
      {"CONVERT(1,\"yr\",\"day\")", 365.25}, {"CONVERT(1,\"hr\",\"mn\")", 60},
      {"CONVERT(2,\"us_pt\",\"qt\")", 1},    {"CONVERT(1,\"Nmi\",\"m\")", 1852},
      {"CONVERT(1,\"kmi\",\"m\")", 1609344}, {"CONVERT(1,\"Gyr\",\"s\")", 3.15576e16},
      {"CONVERT(1,\"min\",\"s\")", 60},      {"CONVERT(1,\"ms\",\"s\")", 0.001},
      {"CONVERT(1,\"kg\",\"lbm\")", 1000 / 453.59237}, {"CONVERT(\"2\",\"ft\",\"in\")", 24},
      {"CONVERT(TRUE,\"m\",\"cm\")", 100},   {"CONVERT(12,\"Pica\",\"pica\")", 1},
  };
  for (const auto& c : numbers) {
    CellValue v = b.eval(c.formula);
    ASSERT_TRUE(v.is_number()) << c.formula << " " << show(v);
    // The tolerance grows with the expected value: for 212 it is about 2e-13.
    EXPECT_NEAR(v.as_number(), c.expected, std::fabs(c.expected) * 1e-15) << c.formula;
  }
  // Units are case-sensitive ("KM" fails), temperatures take no prefix ("kC"), and both units must
  // measure the same thing. Of several bad arguments the first decides: 1/0 before NA() gives
  // #DIV/0!. From "Ym" to "ym" is a factor of 1e48, so 1E300 becomes 1e348, more than a double can
  // hold, and gives #NUM!.
  const struct {
    const char* formula;
    const char* expected;
  } others[] = {
      {"CONVERT(1,\"kC\",\"C\")", "e:#N/A"}, {"CONVERT(1,\"m\",\"g\")", "e:#N/A"},
      {"CONVERT(1,\"M\",\"m\")", "e:#N/A"},  {"CONVERT(1,\"KM\",\"m\")", "e:#N/A"},
      {"CONVERT(1,A1,\"m\")", "e:#N/A"},     {"CONVERT(1,\"m\",1)", "e:#N/A"},
      {"CONVERT(1,\"xm\",\"m\")", "e:#N/A"}, {"CONVERT(1,\"\xC3\xA9m\",\"m\")", "e:#N/A"},
      {"CONVERT(1E300,\"Ym\",\"ym\")", "e:#NUM!"},
      {"CONVERT(NA(),1/0,\"x\")", "e:#N/A"}, {"CONVERT(1,1/0,NA())", "e:#DIV/0!"},
      {"CONVERT(1,\"m\",NA())", "e:#N/A"},   {"CONVERT(\"x\",\"m\",\"m\")", "e:#VALUE!"},
      {"CONVERT(1,\"m\")", "e:#VALUE!"},     {"CONVERT(A2,\"m\",\"m\")", "n:5"},
  };
  for (const auto& c : others) EXPECT_EQ(show(b.eval(c.formula)), c.expected) << c.formula;
}

TEST(Convert, UnitResolution) {
  // The table comes before prefixes: "min" is the minute, "pt" the pint.
  ASSERT_TRUE(parse_convert_unit("min"));
  EXPECT_EQ(parse_convert_unit("min")->category, UnitCategory::Time);
  EXPECT_EQ(parse_convert_unit("pt")->category, UnitCategory::Volume);
  EXPECT_EQ(parse_convert_unit("mi")->factor, 1609.344);
  EXPECT_EQ(parse_convert_unit("mg")->factor, 1e-3);
  EXPECT_FALSE(parse_convert_unit("kK"));
  EXPECT_FALSE(parse_convert_unit(""));
  // The plain lookup knows no prefixes; "km" is found only by parse_convert_unit, which splits off
  // the "k".
  EXPECT_FALSE(lookup_convert_unit("km"));
  EXPECT_EQ(convert_to_celsius("F", 212).value(), 100);
  // A length has no Celsius value, so the result is empty.
  EXPECT_FALSE(convert_from_celsius("m", 1));
}

}  // namespace
}  // namespace vantreo::calc::evaltest
