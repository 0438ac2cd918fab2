// Test helper shared by the protocol tests: a payload in its length frame.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/protocol/frame.h"
#include "core/protocol/stream.h"

namespace vormel::protocol::frame_testing {

inline std::string Frame(std::string_view payload) {
  StringWriter w;
  EXPECT_TRUE(WriteFrame(w, payload));
  return w.Data();
}

}  // namespace vormel::protocol::frame_testing
