#pragma once
// Formula → shown result tables for the array-aware functions.
#include <gtest/gtest.h>

#include <span>

#include "../eval/fixture.hpp"

namespace vantreo::calc::evaltest {

struct FnCase {
  const char* formula;
  const char* expected;
};

// Each formula in array context, from a fresh context.
inline void expect_cases(Book& b, std::span<const FnCase> cases) {
  for (const FnCase& c : cases) EXPECT_EQ(show(b.eval_array(c.formula)), c.expected) << c.formula;
}

}  // namespace vantreo::calc::evaltest
