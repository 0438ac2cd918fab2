/*
 * Table and trace tests of the pure notice helpers: the legacy code table, the order of
 * EnqueuedPublish's refusals and their log lines, ShimGuard's duplicates and bound, and the fields
 * of the daemon's own notices. Fields are compared as their JSON text, whose expected keys appear
 * in sorted order.
 */
#include "daemon/internal/broker/notice_sources.h"

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/log/log.h"

namespace vormel::broker {
namespace {

std::string Fields(const protocol::NoticeFields& f) { return json::Marshal(f).value(); }

const std::string kFP = "SHA256:" + std::string(43, 'A');

TEST(LegacyPublish, CodeTable) {
  struct Case {
    std::string code, ref, origin;
    std::string topic, subject, fields;  // topic "" = does not map
  };
  // Rows with an empty topic expect no mapping: review without a ref, a ref whose project part is
  // not valid, and an unknown code.
  std::vector<Case> cases = {
      {"done", "", "", "session.state", "s:1", R"({"attention":"done"})"},
      {"done", "2026-01-02-demo", "", "session.state", "s:1", R"({"attention":"done","ref":"2026-01-02-demo"})"},
      {"error", "", "o", "session.state", "s:1", R"({"attention":"error","origin":"o"})"},
      {"blocked.question", "", "", "session.state", "s:1", R"({"attention":"blocked"})"},
      {"blocked.permission", "", "", "session.state", "s:1", R"({"attention":"blocked"})"},
      {"blocked.auth", "", "", "session.state", "s:1", R"({"attention":"blocked"})"},
      {"review", "2026-01-02-demo/03-ui", "u@b/1234abcd", "project.state", "2026-01-02-demo",
       R"({"feature":"03-ui","origin":"u@b/1234abcd","state":"review"})"},
      {"gate", "2026-01-02-demo", "", "project.state", "2026-01-02-demo", R"({"state":"blocked"})"},
      {"answered", "2026-01-02-demo/", "", "project.state", "2026-01-02-demo", R"({"state":"answered"})"},
      {"review", "", "", "", "", ""},
      {"gate", "not-a-project/03", "", "", "", ""},
      {"poked", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " " + c.ref);
    // Every row passes subject "s:1". Session codes keep it, and project codes replace it with the
    // project part of the ref.
    auto got = LegacyPublish(c.code, c.ref, c.origin, "s:1");
    if (c.topic.empty()) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->topic, c.topic);
    EXPECT_EQ(got->subject, c.subject);
    EXPECT_EQ(Fields(got->fields), c.fields);
    // Every mapping leaves ttl at 0, so the board's default lifetime applies.
    EXPECT_EQ(got->ttl, 0);
  }
}

// A push that passes the notification's own checks unless its code, ref or version make it fail.
protocol::NotifyPush Push(std::string code, std::string ref = "", json::Int v = 0) {
  return {.id = "01JAAAAAAAAAAAAAAAAAAAAAAA",
          .code = std::move(code),
          .from = "u@box/1234abcd",
          .ref = std::move(ref),
          .at = "2026-01-02T03:04:05Z",
          .v = v};
}

TEST(EnqueuedPublish, RefusalsAndTheSubject) {
  const std::string sid(32, 'a');
  {
    log::Capture cap;
    // Version 2 is refused before any other check, and its warning carries v=2.
    auto got = EnqueuedPublish(sid, Push("done", "", 2));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(),
              "notify.enqueue: the notification's version is newer than this vormeld reads; nothing was published");
    EXPECT_NE(cap.Text().find("WARN vormeld: notify.enqueue refused: a newer notification version"), std::string::npos);
    EXPECT_NE(cap.Text().find("v=2"), std::string::npos) << cap.Text();
  }
  // "answered" without a ref fails the notification's own checks, so the error is theirs, not
  // ErrCodeMapsToNothing.
  auto no_ref = EnqueuedPublish(sid, Push("answered"));
  ASSERT_FALSE(no_ref);
  EXPECT_EQ(no_ref.error().Text(), "notify: invalid ref");
  {
    log::Capture cap;
    // "review" without a ref passes the notification's checks but maps to no state notice.
    auto bad = EnqueuedPublish(sid, Push("review"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(errors::Is(bad.error(), ErrCodeMapsToNothing)) << bad.error().Text();
    EXPECT_NE(cap.Text().find("the code maps to no state notice"), std::string::npos) << cap.Text();
  }
  auto ok = EnqueuedPublish(sid, Push("done"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->subject, "s:" + sid);
  // The origin field is taken from the push's from.
  EXPECT_EQ(Fields(ok->fields), R"({"attention":"done","origin":"u@box/1234abcd"})");
}

// After the release and re-claim, "first" is at the front of the order. The 1023 numbered claims
// bring the held ids to exactly 1024, and "one more" then evicts "first", so it can be claimed
// again.
TEST(ShimGuard, DuplicatesReleaseAndTheBound) {
  ShimGuard g;
  EXPECT_TRUE(g.Claim("first"));
  EXPECT_FALSE(g.Claim("first"));
  g.Release("first");
  EXPECT_TRUE(g.Claim("first")) << "a failed publish frees the id";
  for (int i = 0; i < int(ShimGuard::kRemember) - 1; i++) ASSERT_TRUE(g.Claim(std::to_string(i)));
  EXPECT_FALSE(g.Claim("first")) << "still among the last 1024";
  EXPECT_TRUE(g.Claim("one more"));
  EXPECT_TRUE(g.Claim("first")) << "pushed out by 1024 newer ids";
}

TEST(OwnNotices, AddressesAndFields) {
  EXPECT_FALSE(OwnAddress("alice", "", "s", "abc"));
  EXPECT_EQ(OwnAddress("alice", "0123456789abcdef", "s", std::string(32, 'a')).value_or("<none>"),
            "alice@0123456789abcdef/s:" + std::string(32, 'a'));
  EXPECT_EQ(Fields(SessionStateFields("live", "question", "claude")),
            R"({"attention":"blocked","program":"claude","state":"running"})");
  EXPECT_EQ(Fields(SessionStateFields("stopped", "question", "claude")), R"({"state":"exited"})");
  EXPECT_EQ(Fields(SessionStateFields("interrupted", "", "")), R"({"state":"interrupted"})");
  // An unknown attention kind adds no attention field to a live session.
  EXPECT_EQ(Fields(SessionStateFields("live", "dreaming", "")), R"({"state":"running"})");

  protocol::HarnessInfo h{.state = "exited", .exit_code = 0, .kind = "codex"};
  EXPECT_EQ(Fields(HarnessFields(h)), R"({"attention":"done","exit_code":0,"program":"codex","state":"exited"})");
  h.exit_code = 1;
  h.attention = protocol::Attention{.kind = "error"};
  // An exit with code 1 ignores the "error" attention record.
  EXPECT_EQ(Fields(HarnessFields(h)), R"({"exit_code":1,"program":"codex","state":"exited"})");
  h.state = "running";
  h.exit_code.reset();
  h.attention->kind = "permission";
  EXPECT_EQ(Fields(HarnessFields(h)), R"({"attention":"blocked","program":"codex","state":"running"})");

  protocol::SessionTakeLogEntry take{.how = "take", .by = {.device = "laptop", .via = "gateway"}};
  EXPECT_EQ(Fields(ConnFields(take)), R"({"by":"laptop","event":"take","role":"writer","route":"gateway"})");
  protocol::SessionTakeLogEntry left{.how = "free", .by = {.device = "x", .fp = kFP, .label = "laptop"}};
  // "free" publishes as release with no role; with a fingerprint, the by text is a d: address.
  EXPECT_EQ(Fields(ConnFields(left)), R"({"by":"d:laptop~)" + kFP + R"(","event":"release"})");
  left.by.label = "bad label!";
  // An invalid label is dropped, leaving an empty name before the fingerprint.
  EXPECT_EQ(ConnBy(left.by), "d:~" + kFP);
}

}  // namespace
}  // namespace vormel::broker
