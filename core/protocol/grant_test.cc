/*
 * Table tests for the grant validators and the refusal text. RunChecks drives ValidateGrantAgent,
 * ValidateGrantTarget and ValidateGrantUntil over pairs of input and expected message. The
 * NewRequest and PolicyCheck tests edit or build whole requests and compare the first error text.
 * Messages are compared in full, so they pin both how ErrInvalidGrant wraps the inner errors and
 * which check fires first.
 */
#include "core/protocol/grant.h"

#include <gtest/gtest.h>

#include <functional>

namespace vormel::protocol {
namespace {

// This text is appended after "d:phone~" to form a device address with a box prefix; the table
// needs it only to show that the device tag is refused.
const std::string kFP = "SHA256:abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123+/Q";

struct Case {
  std::string input;
  std::string want;  // empty: passes
};

// An empty want means the check must pass. Otherwise the status must fail, carry exactly that text
// and still match ErrInvalidGrant. A failed ASSERT_FALSE returns from this helper only, skipping
// the rest of that table.
void RunChecks(const char* what, const std::function<errors::Status(std::string_view)>& check,
               const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto st = check(c.input);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << what << " " << c.input << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << what << " " << c.input;
      EXPECT_EQ(st.error().Text(), c.want) << what << " " << c.input;
      EXPECT_TRUE(errors::Is(st.error(), ErrInvalidGrant));
    }
  }
}

TEST(Grant, Agent) {
  RunChecks(
      "agent", ValidateGrantAgent,
      {
          {"h:2025-01-02-web/*", ""},
          {"mac/h:2025-01-02-web/*", ""},
          {"h:2025-01-02-web/claude", ""},
          {"alice@mac/s:build", ""},
          {"l:2025-01-02-web", ""},
          // "mac/*" reads as the session "all" on box mac.
          {"mac/*", "protocol: invalid grant: agent \"mac/*\": only h:<project>/* takes a wildcard"},
          {"s:build/*",
           "protocol: invalid grant: agent \"s:build/*\": protocol: invalid address name: session \"build/all\""},
          {"l:2025-01-02-web/*",
           "protocol: invalid grant: agent \"l:2025-01-02-web/*\": protocol: invalid address name: loop: protocol: "
           "invalid harness project id: \"2025-01-02-web/all\""},
          {"mac/d:phone~" + kFP,
           "protocol: invalid grant: agent \"mac/d:phone~" + kFP + "\" is a device, and devices are people"},
          {"d:phone", "protocol: invalid grant: agent \"d:phone\" is a device, and devices are people"},
          {"q:claude", "protocol: invalid grant: agent \"q:claude\" is a quota, not an endpoint"},
          {"", "protocol: invalid grant: agent \"\": protocol: address has an empty part: the address is empty"},
      });
}

TEST(Grant, Target) {
  // A quota address passes as a target, though not as an agent. "project:" with an upper-case id
  // fails the harness project id rule rather than address parsing.
  RunChecks(
      "target", ValidateGrantTarget,
      {
          {"project:2025-01-02-web", ""},
          {"mac/s:build", ""},
          {"q:claude", ""},  // refused by the access policy, not here
          {"project:", "protocol: invalid grant: target \"project:\": protocol: harness reference has an empty part"},
          {"project:2025-01-02-Web",
           "protocol: invalid grant: target \"project:2025-01-02-Web\": protocol: harness project id holds upper case: "
           "\"2025-01-02-Web\""},
          {"nowhere",
           "protocol: invalid grant: target \"nowhere\": protocol: address has no known tag: \"nowhere\" has "
           "neither a box nor a tag"},
      });
}

TEST(Grant, Until) {
  // This is the shared tail of every until failure; the quoted input is spliced in front of it.
  const std::string bad = "\" (want project-end, a positive duration or an RFC3339 UTC time)";
  // Fractional and compound durations pass, while zero and negative ones fail the positive check.
  // A time with a non-UTC offset fails as a stamp and is no duration either.
  RunChecks("until", ValidateGrantUntil,
            {
                {"", ""},
                {"project-end", ""},
                {"2026-12-31T00:00:00Z", ""},
                {"90m", ""},
                {"1h30m", ""},
                {"1.5h", ""},
                {"0s", "protocol: invalid grant: until \"0s" + bad},
                {"-1h", "protocol: invalid grant: until \"-1h" + bad},
                {"tomorrow", "protocol: invalid grant: until \"tomorrow" + bad},
                {"2026-12-31T00:00:00+01:00", "protocol: invalid grant: until \"2026-12-31T00:00:00+01:00" + bad},
            });
}

// This baseline passes every check: a harness wildcard agent, a project target, two kinds, a
// two-hour until and a short why. Each case edits a fresh copy of it.
GrantNewRequest NewRequest() { return {"h:2025-01-02-web/*", "project:2025-01-02-web", {"text", "read"}, "2h", "ok"}; }

TEST(Grant, NewRequest) {
  struct C {
    std::string name;
    std::function<void(GrantNewRequest&)> edit;
    std::string want;
  };
  // An empty kinds list passes, and a tab or newline in why fails with the same message as an
  // overlong why. The last two cases break two members at once to pin the check order: agent
  // before target, and kinds before until.
  const C cases[] = {
      {"good", [](GrantNewRequest&) {}, ""},
      {"no kinds", [](GrantNewRequest& r) { r.kinds.clear(); }, ""},
      {"kind", [](GrantNewRequest& r) { r.kinds.push_back("write"); },
       "protocol: invalid grant: kind \"write\" (want text, read, start or end)"},
      {"why 512", [](GrantNewRequest& r) { r.why.assign(512, 'w'); }, ""},
      {"why 513", [](GrantNewRequest& r) { r.why.assign(513, 'w'); },
       "protocol: invalid grant: why must be clean text of at most 512 bytes"},
      {"why tab", [](GrantNewRequest& r) { r.why = "a\tb"; },
       "protocol: invalid grant: why must be clean text of at most 512 bytes"},
      {"why newline", [](GrantNewRequest& r) { r.why = "a\nb"; },
       "protocol: invalid grant: why must be clean text of at most 512 bytes"},
      {"agent first", [](GrantNewRequest& r) { r.agent = "q:x", r.target = "?"; },
       "protocol: invalid grant: agent \"q:x\" is a quota, not an endpoint"},
      {"kinds before until", [](GrantNewRequest& r) { r.kinds = {"see"}, r.until = "never"; },
       "protocol: invalid grant: kind \"see\" (want text, read, start or end)"},
  };
  for (const auto& c : cases) {
    auto r = NewRequest();
    c.edit(r);
    auto st = r.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
    }
  }
}

TEST(Grant, PolicyCheck) {
  struct C {
    PolicyCheckRequest r;
    std::string want;
  };
  // The to member passes as either wildcard, a topic, a project or an address. "site." and
  // "site.Up" fail the topic rule and are no address either, and "project:" fails both the topic
  // and the target form. The kind must be one of the four grant kinds, see or publish, so "write"
  // is refused.
  const C cases[] = {
      {{"s:build", "x.*", "publish"}, ""},
      {{"s:build", "site.*", "see"}, ""},
      {{"s:build", "site.ci-main", "see"}, ""},
      {{"s:build", "harness.turn", "see"}, ""},
      {{"s:build", "project:2025-01-02-web", "start"}, ""},
      {{"s:build", "mac/h:2025-01-02-web/claude", "text"}, ""},
      {{"s:build", "s:other", "write"}, "protocol: invalid grant: policy.check kind \"write\""},
      {{"", "s:other", "text"},
       "protocol: invalid grant: policy.check from: protocol: address has an empty part: the address is empty"},
      {{"s:build", "site.", "see"},
       "protocol: invalid grant: policy.check to \"site.\" is no endpoint, project or topic"},
      {{"s:build", "site.Up", "see"},
       "protocol: invalid grant: policy.check to \"site.Up\" is no endpoint, project or topic"},
      {{"s:build", "project:", "see"},
       "protocol: invalid grant: policy.check to \"project:\" is no endpoint, project or topic"},
  };
  for (const auto& c : cases) {
    auto st = c.r.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.r.to << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.r.to;
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

TEST(Grant, RefusalText) {
  // A project target shows as "project <id>" in the sentence but stays "project:<id>" in the
  // suggested command. Other targets appear unchanged in both places, and the kinds text is passed
  // through as given.
  EXPECT_EQ(PolicyRefusalText("h:2025-01-02-web/claude", "project:2025-01-03-api", "text"),
            "agent h:2025-01-02-web/claude may not reach project 2025-01-03-api \u2014 needs: vormel grant "
            "h:2025-01-02-web/claude project:2025-01-03-api --kinds text");
  EXPECT_EQ(PolicyRefusalText("s:a", "s:b", "text,read"),
            "agent s:a may not reach s:b \u2014 needs: vormel grant s:a s:b --kinds text,read");
}

}  // namespace
}  // namespace vormel::protocol
