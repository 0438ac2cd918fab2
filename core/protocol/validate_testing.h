// Test helper shared by the protocol tests: a table of edits to a valid
// record, each with the exact text its Validate must give (empty: passes).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors/errors.h"

namespace vormel::protocol::validate_testing {

template <class T>
struct Case {
  std::string name;
  std::function<void(T&)> edit;
  std::string want;  // empty: passes
};

// Every refusal must also wrap family when one is given.
template <class T>
void RunCases(const T& base, const std::vector<Case<T>>& cases, const errors::Error* family) {
  for (const auto& c : cases) {
    T r = base;
    c.edit(r);
    auto st = r.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
    if (family) {
      EXPECT_TRUE(errors::Is(st.error(), *family)) << c.name;
    }
  }
}

template <class T>
void RunCases(const T& base, const std::vector<Case<T>>& cases, const errors::Error& family) {
  RunCases(base, cases, &family);
}

}  // namespace vormel::protocol::validate_testing
