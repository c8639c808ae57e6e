#pragma once
// A table of cases: each input beside the text the code under test should
// show for it, checked by one loop that names the failing input.
#include <gtest/gtest.h>

#include <initializer_list>
#include <span>
#include <string>

namespace vantreo::test_support {

struct TextCase {
  const char* input;
  std::string expected;
};

// `shown(input)` gives the text compared with the case's.
template <class Shown>
void expect_texts(std::span<const TextCase> cases, Shown&& shown) {
  for (const TextCase& c : cases) EXPECT_EQ(shown(c.input), c.expected) << c.input;
}

template <class Shown>
void expect_texts(std::initializer_list<TextCase> cases, Shown&& shown) {
  expect_texts(std::span<const TextCase>(cases.begin(), cases.size()), shown);
}

struct NumberCase {
  const char* input;
  double expected;
};

}  // namespace vantreo::test_support
