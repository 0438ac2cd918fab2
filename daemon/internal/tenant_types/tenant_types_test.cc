/*
 * Tests of the tenant_types checks and JSON forms. They cover ValidateName's length,
 * control-character and UTF-8 rules, ValidateSid's shape, GuardedInput::Valid's bounds, and the
 * exact JSON text of GuardedInput, GuardedInputReply and ScreenSnapshot, including how OmitEmpty
 * fields drop out.
 */
#include "daemon/internal/tenant_types/tenant_types.h"

#include <gtest/gtest.h>

namespace vormel::tenant_types {
namespace {

TEST(ValidateName, Cases) {
  struct Case {
    std::string name;
    std::string want;  // empty: passes
  } cases[] = {
      {"", ""},
      {std::string(64, 'a'), ""},
      {std::string(65, 'a'), "tenant_types: name length must be <=64, got 65"},
      {"build\tlogs", "tenant_types: name has a control character at byte offset 5"},
      {"a\x7f", "tenant_types: name has a control character at byte offset 1"},
      {"\xc3\xa9\xc2\x85", "tenant_types: name has a control character at byte offset 2"},  // U+0085
      {"no\xc2\xa0"
       "break",
       ""},  // U+00A0
      {"caf\xc3", "tenant_types: name is not valid UTF-8"},
      {"\x01\xff", "tenant_types: name is not valid UTF-8"},      // validity is checked first
      {"\xed\xa0\x80", "tenant_types: name is not valid UTF-8"},  // a surrogate
      {"\xc0\xaf", "tenant_types: name is not valid UTF-8"},      // overlong
      {"\xf0\x9f\x98\x80 smile", ""},
  };
  // The tab case reports offset 5, the byte after "build". "\x01\xff" reports invalid UTF-8 rather
  // than a control character, because validity has its own earlier pass. U+00A0 and an emoji must
  // pass.
  for (const auto& c : cases) {
    auto st = ValidateName(c.name);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

TEST(ValidateSid, Cases) {
  EXPECT_TRUE(ValidateSid("0123456789abcdef0123456789abcdef"));
  // The bad ids are empty, upper-case hex, 31 digits, 33 digits, and path characters at the right
  // length of 32.
  for (std::string bad : {"", "0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde",
                          "0123456789abcdef0123456789abcdef0", "../3456789abcdef0123456789abcdef"}) {
    auto st = ValidateSid(bad);
    ASSERT_FALSE(st) << bad;
  }
  // The sid is quoted Go-style in the message, so the newline appears as \n.
  EXPECT_EQ(ValidateSid("x\n").error().Text(), "tenant_types: invalid sid \"x\\n\": must match [a-f0-9]{32}");
}

TEST(GuardedInput, Valid) {
  // Exactly 65536 bytes is the kMaxGuardedInput bound and still valid, but one more byte fails.
  GuardedInput in{.PID = 10, .Start = 99, .HoldMillis = 0, .Data = std::vector<std::uint8_t>(65536, 'x')};
  EXPECT_TRUE(in.Valid());
  in.Data.push_back('x');
  EXPECT_FALSE(in.Valid());
  in.Data = {'a'};
  EXPECT_TRUE(in.Valid());
  // Starting from a valid input, each mutation breaks exactly one rule: pid 0, start 0, a negative
  // hold, or empty data.
  for (auto mutate : std::initializer_list<void (*)(GuardedInput&)>{
           [](GuardedInput& g) { g.PID = 0; }, [](GuardedInput& g) { g.Start = 0; },
           [](GuardedInput& g) { g.HoldMillis = -1; }, [](GuardedInput& g) { g.Data.clear(); }}) {
    GuardedInput g = in;
    mutate(g);
    EXPECT_FALSE(g.Valid());
  }
}

TEST(GuardedInput, JSON) {
  GuardedInput in{.PID = 7, .Start = 12345, .HoldMillis = 1500, .Data = {'l', 's', '\n'}};
  auto text = json::Marshal(in);
  ASSERT_TRUE(text);
  // The data byte vector is written as base64, so "ls\n" becomes "bHMK". Fields appear in
  // declaration order.
  EXPECT_EQ(*text, R"({"pid":7,"start":12345,"hold_ms":1500,"data":"bHMK"})");
  GuardedInput back;
  ASSERT_TRUE(json::Unmarshal(*text, back));
  EXPECT_EQ(back.Data, in.Data);
  // Refused is OmitEmpty and is left out when empty, while written appears even when false.
  EXPECT_EQ(*json::Marshal(GuardedInputReply{.Written = false}), R"({"written":false})");
  EXPECT_EQ(*json::Marshal(GuardedInputReply{.Written = false, .Refused = "typed"}),
            R"({"written":false,"refused":"typed"})");
}

TEST(ScreenSnapshot, JSON) {
  ScreenSnapshot s{.Cols = 80, .Rows = 24, .CursorX = 3, .CursorY = 4, .Offset = 1000};
  // Alt and Payload are OmitEmpty, so false and empty drop out. Once they are set, they appear in
  // field order with the payload in base64.
  EXPECT_EQ(*json::Marshal(s), R"({"cols":80,"rows":24,"cursor_x":3,"cursor_y":4,"offset":1000})");
  s.Alt = true;
  s.Payload = {'h', 'i'};
  EXPECT_EQ(*json::Marshal(s),
            R"({"cols":80,"rows":24,"cursor_x":3,"cursor_y":4,"alt":true,"offset":1000,"payload":"aGk="})");
}

}  // namespace
}  // namespace vormel::tenant_types
