#pragma once
// Formula → shown result tables for the array-aware functions.
#include <gtest/gtest.h>

#include <span>

#include "../eval/fixture.hpp"

namespace vantreo::calc::evaltest {

using FnCase = test_support::TextCase;

// Each formula in array context, from a fresh context.
inline void expect_cases(Book& b, std::span<const FnCase> cases) {
  test_support::expect_texts(cases, [&](const char* formula) { return show(b.eval_array(formula)); });
}

}  // namespace vantreo::calc::evaltest
