// Checks of errors::Status and errors::Result in tests: the error's text
// (empty for success) and EXPECT_OK / ASSERT_OK, which print the error's
// text when the call failed.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "core/errors/errors.h"

namespace vormel::testsupport {

inline std::string ErrText(const errors::Error& e) { return e ? e.Text() : ""; }
template <class T>
std::string ErrText(const errors::Result<T>& r) {
  return r ? "" : r.error().Text();
}

template <class T>
::testing::AssertionResult IsOk(const errors::Result<T>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed: " << r.error().Text();
}

}  // namespace vormel::testsupport

// EXPECT_OK(f()) / ASSERT_OK(f()): the Status or Result succeeded; a
// failure shows the error's text. More text can be streamed after it.
#define EXPECT_OK(expr) EXPECT_TRUE(::vormel::testsupport::IsOk(expr))
#define ASSERT_OK(expr) ASSERT_TRUE(::vormel::testsupport::IsOk(expr))
