/*
 * Table-driven checks of Validate and FormatAt. Each case starts from a valid notification,
 * applies one edit, and expects either success or that very sentinel. Cases that break two fields
 * at once pin down the order in which Validate checks them.
 */
#include "core/notify/notify.h"

#include <gtest/gtest.h>

namespace vormel::notify {
namespace {

Notification good() {
  return {"01JF0000000000000000000000", "done", "alice@box-1.local/0123abcd", "", "2026-12-10T08:30:00Z"};
}

TEST(NotificationTest, Validate) {
  struct Case {
    std::string_view what;
    // A plain function pointer works because none of the edit lambdas captures anything.
    void (*edit)(Notification&);
    const errors::Error* want;  // nullptr: valid
  } cases[] = {
      {"good", [](Notification&) {}, nullptr},
      {"bad id", [](Notification& n) { n.ID = "01jf0000000000000000000000"; }, &ErrInvalidID},
      {"id before code",
       [](Notification& n) {
         // Both ID and code are broken; getting the ID sentinel shows that the ID check runs
         // first.
         n.ID = "";
         n.Code = "x";
       },
       &ErrInvalidID},
      {"unknown code", [](Notification& n) { n.Code = "blocked"; }, &ErrInvalidCode},
      {"every code", [](Notification& n) { n.Code = "blocked.auth"; }, nullptr},
      // The ref rule of "answered" comes before the From check.
      {"answered without ref",
       [](Notification& n) {
         n.Code = "answered";
         n.From = "bad";
       },
       &ErrInvalidRef},
      {"answered with ref",
       [](Notification& n) {
         n.Code = "answered";
         n.Ref = "2026-12-10-vormel";
       },
       nullptr},
      {"from without session", [](Notification& n) { n.From = "alice@box"; }, &ErrInvalidFrom},
      {"from upper user", [](Notification& n) { n.From = "Alice@box/0123abcd"; }, &ErrInvalidFrom},
      {"from user underscore", [](Notification& n) { n.From = "_svc-1@Box.example/deadbeef"; }, nullptr},
      {"from user too long", [](Notification& n) { n.From = std::string(33, 'a') + "@box/0123abcd"; }, &ErrInvalidFrom},
      {"from host dot first", [](Notification& n) { n.From = "alice@.box/0123abcd"; }, &ErrInvalidFrom},
      {"from host 63", [](Notification& n) { n.From = "alice@" + std::string(63, 'h') + "/0123abcd"; }, nullptr},
      {"from host 64", [](Notification& n) { n.From = "alice@" + std::string(64, 'h') + "/0123abcd"; },
       &ErrInvalidFrom},
      {"from upper hex", [](Notification& n) { n.From = "alice@box/0123ABCD"; }, &ErrInvalidFrom},
      {"from nine hex", [](Notification& n) { n.From = "alice@box/0123abcde"; }, &ErrInvalidFrom},
      {"ref with feature", [](Notification& n) { n.Ref = "2026-12-10-vormel/07-notices"; }, nullptr},
      {"ref bad feature", [](Notification& n) { n.Ref = "2026-12-10-vormel/7-notices"; }, &ErrInvalidRef},
      {"ref upper", [](Notification& n) { n.Ref = "2026-12-10-Vormel"; }, &ErrInvalidRef},
      {"ref before at",
       [](Notification& n) {
         // Ref and At are both invalid; the ref error shows that Ref is checked before At.
         n.Ref = "x";
         n.At = "";
       },
       &ErrInvalidRef},
      {"at with fraction", [](Notification& n) { n.At = "2026-12-10T08:30:00.5Z"; }, &ErrInvalidAt},
      {"at with offset", [](Notification& n) { n.At = "2026-12-10T08:30:00+00:00"; }, &ErrInvalidAt},
      {"at no such day", [](Notification& n) { n.At = "2026-02-30T00:00:00Z"; }, &ErrInvalidAt},
      {"at month 13", [](Notification& n) { n.At = "2026-13-01T00:00:00Z"; }, &ErrInvalidAt},
      {"at leap day", [](Notification& n) { n.At = "2028-02-29T23:59:59Z"; }, nullptr},
  };
  // Each case edits a fresh copy from good(), so no edit leaks into the next case.
  for (const auto& c : cases) {
    Notification n = good();
    c.edit(n);
    auto st = n.Validate();
    if (c.want == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.what << ": " << st.error().Text();
    } else {
      // ASSERT rather than EXPECT, because reading error() of a success would be invalid; an
      // unexpected success ends the test here.
      ASSERT_FALSE(st.has_value()) << c.what;
      // Bare sentinels: the very error, not a wrap of it.
      EXPECT_TRUE(st.error().SameAs(*c.want)) << c.what << ": " << st.error().Text();
    }
  }
}

TEST(FormatAtTest, UTCWholeSeconds) {
  using namespace std::chrono;
  // 999 ms past the second: the stamp drops the fraction instead of rounding, so 59 seconds stays
  // 59.
  sys_time<milliseconds> t = sys_days{2026y / 12 / 10} + 8h + 30min + 59s + 999ms;
  EXPECT_EQ(FormatAt(t), "2026-12-10T08:30:59Z");
  Notification n = good();
  n.At = FormatAt(t);
  // FormatAt's output must itself pass the At check.
  EXPECT_TRUE(n.Validate().has_value());
}

}  // namespace
}  // namespace vormel::notify
