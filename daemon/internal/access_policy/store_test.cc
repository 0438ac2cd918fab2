/*
 * Tests Store against an in-memory issued file, MemFile, whose saves and discards can be made to
 * fail and are counted. A FixedStanding source lets a test swap the standing grants at any point.
 * The store's clock reads the fixture's now_ through a lambda, so a test moves time by changing
 * now_. The tests check who may issue and revoke, how until and kinds are filled in, and the rule
 * that a grant counts only once it is saved. They also cover how uses are recorded, when grants
 * expire, and how a revocation or project end falls back when it cannot be saved.
 */
#include "daemon/internal/access_policy/store.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/gotime/gotime.h"
#include "core/log/log.h"
#include "core/protocol/ids.h"

namespace vormel::access_policy {
namespace {

using protocol::Grant;
using protocol::GrantNewRequest;

// kFP is a fixed fingerprint added after "~" in device addresses. kDemo and kOther are the
// projects named in harness and loop addresses.
const std::string kFP = "SHA256:abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123+/Q";
const std::string kDemo = "2026-12-10-demo";
const std::string kOther = "2026-12-11-other";

// The issued grants file in memory, with failures to order.
class MemFile final : public Issued {
 public:
  // Returns whatever on_disk holds, so a test can seed the file before Make builds the store.
  std::vector<Grant> Load() override { return on_disk; }
  // Every call is counted, including failed ones. A failure leaves on_disk unchanged, like a write
  // that never happened.
  errors::Status Save(const std::vector<Grant>& grants) override {
    ++saves;
    if (save_err) return errors::Fail(save_err);
    on_disk = grants;
    return errors::Ok();
  }
  // A successful discard empties on_disk; a failure keeps it, just as Save does.
  errors::Status Discard() override {
    ++discards;
    if (discard_err) return errors::Fail(discard_err);
    on_disk.clear();
    return errors::Ok();
  }
  std::vector<Grant> on_disk;
  errors::Error save_err;
  errors::Error discard_err;
  int saves = 0;
  int discards = 0;
};

class FixedStanding final : public Standing {
 public:
  // The store calls this on every read, so reassigning grants takes effect at once.
  std::vector<Grant> Grants() override { return grants; }
  std::vector<Grant> grants;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = std::make_shared<MemFile>();
    standing_ = std::make_shared<FixedStanding>();
  }
  // The lambda captures this, not a copy of now_, so later changes to now_ move the store's clock.
  Store Make() {
    return Store(standing_, file_, [this] { return now_; });
  }
  static Party Caller(const std::string& from, const std::string& klass) {
    return FromStamp(from, klass, "alice", nullptr);
  }
  // Dereferences the result without a check, so it may only be given text that resolves for alice
  // on box1.
  static Party Target(const std::string& text) { return *Resolve(text, "alice", "box1", nullptr); }
  static GrantNewRequest Req(std::string agent, std::string target, std::vector<std::string> kinds = {},
                             std::string until = "") {
    // The last field is left empty.
    return GrantNewRequest{std::move(agent), std::move(target), std::move(kinds), std::move(until), ""};
  }

  // A fixed instant that each test advances by hand.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(std::chrono::seconds(1797000000));
  std::shared_ptr<MemFile> file_;
  std::shared_ptr<FixedStanding> standing_;
  // person_ is the one caller here allowed to grant; harness_c_ is the agent of most grants, and
  // harness_b_ their target.
  Party person_ = Caller("alice@box1/d:laptop~" + kFP, "human");
  Party harness_c_ = Caller("alice@box1/h:" + kOther + "/c", "agent");
  Party harness_b_ = Target("h:" + kDemo + "/b");
};

// Three callers are not persons: a harness, a device of class agent, and a human of another
// account. None of them can issue or revoke, and the file is never written.
TEST_F(StoreTest, OnlyPersonsGrantAndRevoke) {
  Store s = Make();
  std::vector<Party> not_persons = {harness_c_, Caller("alice@box1/d:phone~" + kFP, "agent"),
                                    Caller("bob@box1/d:x~" + kFP, "human")};
  for (const auto& p : not_persons) {
    SCOPED_TRACE(p.Address);
    auto g = s.Issue(p, Req("h:" + kOther + "/c", "h:" + kDemo + "/b"));
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().Text(), "only a person can grant");
    auto r = s.Revoke(p, "X");
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrOnlyPersonGrants));
  }
  EXPECT_EQ(file_->saves, 0);
}

// Cases whose want_kinds is empty expect an error, and want_until then holds that error's text.
// The duration cases "90m" and "1h30m" both land ninety minutes after now_.
TEST_F(StoreTest, IssueFillsTheGrant) {
  Store s = Make();
  struct Case {
    std::string name;
    std::vector<std::string> kinds;
    std::string until;
    std::vector<std::string> want_kinds;
    std::string want_until;  // or the error
  };
  std::vector<Case> cases = {
      {"defaults", {}, "", {"text", "read"}, "project-end"},
      {"project-end", {"text"}, "project-end", {"text"}, "project-end"},
      {"a duration",
       {"text", "text", "read"},
       "90m",
       {"text", "read"},
       gotime::UTCStamp(now_ + std::chrono::minutes(90))},
      {"kinds keep their order",
       {"text", "read", "text"},
       "1h30m",
       {"text", "read", "text"},
       gotime::UTCStamp(now_ + std::chrono::minutes(90))},
      {"a future time", {"read"}, "2027-03-01T10:00:00Z", {"read"}, "2027-03-01T10:00:00Z"},
      {"a past time", {"read"}, "2026-01-01T00:00:00Z", {}, "grant until is not in the future: 2026-01-01T00:00:00Z"},
      {"now is not the future",
       {"read"},
       gotime::UTCStamp(now_),
       {},
       "grant until is not in the future: " + gotime::UTCStamp(now_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = s.Issue(person_, Req("h:" + kOther + "/c", "h:" + kDemo + "/b", c.kinds, c.until));
    if (c.want_kinds.empty()) {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().Text(), c.want_until);
      continue;
    }
    ASSERT_TRUE(g) << g.error().Text();
    EXPECT_EQ(g->kinds, c.want_kinds);
    EXPECT_EQ(g->until, c.want_until);
    EXPECT_TRUE(protocol::IsValidID(g->id));
    ASSERT_TRUE(g->issuer);
    EXPECT_EQ(g->issuer->address, person_.Address);
    EXPECT_EQ(g->at, gotime::UTCStamp(now_));
    EXPECT_FALSE(g->standing);
    EXPECT_TRUE(ValidIssued(*g)) << ValidIssued(*g).error().Text();
  }
  // Five of the seven cases succeed, and each success was saved.
  EXPECT_EQ(file_->on_disk.size(), 5u);
  // A malformed request fails Validate, and its error still matches ErrInvalidGrant.
  auto bad = s.Issue(person_, Req("d:phone", "s:x"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), protocol::ErrInvalidGrant));
}

// The failed save leaves nothing listed and nothing allowed, so the refused grant is nowhere in
// force.
TEST_F(StoreTest, AGrantThatCannotBeRecordedIsNotIssued) {
  Store s = Make();
  file_->save_err = errors::New("disk full");
  auto g = s.Issue(person_, Req("h:" + kOther + "/c", "h:" + kDemo + "/b", {"read"}));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(), "grant not issued: it could not be recorded: disk full");
  EXPECT_TRUE(s.List(person_).empty());
  EXPECT_FALSE(s.Decide("read", harness_c_, harness_b_).allowed);
}

TEST_F(StoreTest, DecideUseAndTheRecordOfUses) {
  Store s = Make();
  auto g = s.Issue(person_, Req("h:" + kOther + "/c", "h:" + kDemo + "/b", {"read"}));
  ASSERT_TRUE(g);
  // The save count taken after the issue is the baseline for checking that Decide writes nothing
  // and Use writes once.
  int saves = file_->saves;
  Decision d = s.Decide("read", harness_c_, harness_b_);
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.rule, "grant");
  EXPECT_EQ(file_->saves, saves);

  d = s.Use("read", harness_c_, harness_b_);
  EXPECT_EQ(d.grant, g->id);
  EXPECT_EQ(file_->saves, saves + 1);
  EXPECT_EQ(file_->on_disk[0].used_at, gotime::UTCStamp(now_));
  // A second use in the same second writes nothing.
  s.Use("read", harness_c_, harness_b_);
  EXPECT_EQ(file_->saves, saves + 1);
  // Moving one second ahead gives a new stamp, so this Use tries to save; the failing save then
  // gives exactly one warning.
  now_ += std::chrono::seconds(1);
  log::Capture logs;
  file_->save_err = errors::New("read-only");
  d = s.Use("read", harness_c_, harness_b_);
  EXPECT_TRUE(d.allowed);
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_NE(logs.Lines()[0].find("vormeld: grant use not recorded"), std::string::npos);

  // A decision by a standing grant records nothing.
  Grant st;
  st.id = "01JSTANDING000000000000000";
  st.standing = true;
  st.agent = "h:" + kOther + "/c";
  st.target = "h:" + kDemo + "/b";
  st.kinds = {"start"};
  st.until = "project-end";
  // Swapping the standing grants, with saves working again, shows that Use records nothing for a
  // decision made by a standing grant.
  standing_->grants = {st};
  file_->save_err = {};
  saves = file_->saves;
  d = s.Use("start", harness_c_, harness_b_);
  EXPECT_EQ(d.rule, "standing-grant");
  EXPECT_EQ(file_->saves, saves);
}

// Of three grants on disk, only the live one loads. The expired one has until equal to now_, and
// the revoked one has revoked_at set. One hour later the live one has also reached its until and
// drops out of both List and Decide.
TEST_F(StoreTest, ExpiredGrantsArePrunedAndOnlyLiveOnesLoad) {
  Grant live;
  live.id = "01JLIVE0000000000000000000";
  live.issuer = protocol::EndpointRef{person_.Address, ""};
  live.agent = "h:" + kOther + "/c";
  live.target = "h:" + kDemo + "/b";
  live.kinds = {"read"};
  live.until = gotime::UTCStamp(now_ + std::chrono::hours(1));
  live.at = gotime::UTCStamp(now_);
  Grant expired = live;
  expired.id = "01JEXPIRED0000000000000000";
  expired.until = gotime::UTCStamp(now_);
  Grant revoked = live;
  revoked.id = "01JREVOKED0000000000000000";
  revoked.revoked_at = gotime::UTCStamp(now_);
  file_->on_disk = {expired, live, revoked};
  Store s = Make();
  auto listed = s.List(person_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, live.id);
  now_ += std::chrono::hours(1);
  EXPECT_TRUE(s.List(person_).empty());
  EXPECT_FALSE(s.Decide("read", harness_c_, harness_b_).allowed);
}

// Revoking a standing id or an unknown id fails with its own error and changes nothing.
TEST_F(StoreTest, Revocations) {
  Store s = Make();
  auto a = s.Issue(person_, Req("h:" + kOther + "/c", "h:" + kDemo + "/b", {"read"}, "90m"));
  auto b = s.Issue(person_, Req("h:" + kOther + "/d", "h:" + kDemo + "/b", {"read"}));
  ASSERT_TRUE(a && b);
  Grant st;
  st.id = "01JSTANDING000000000000000";
  st.standing = true;
  standing_->grants = {st};

  EXPECT_EQ(s.Revoke(person_, st.id).error().Text(),
            "a standing grant ends only when its line leaves ~/.config/vormel/grants");
  EXPECT_EQ(s.Revoke(person_, "01JNOPE0000000000000000000").error().Text(), "grant not found");

  // Expired but not pruned yet: still revocable.
  now_ += std::chrono::minutes(91);
  // Grant a expired at 90 minutes, but nothing has called Live since, so it is still in issued_
  // and can be revoked.
  auto r = s.Revoke(person_, a->id);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Ended.size(), 1u);
  EXPECT_EQ(r->Ended[0].revoked_at, gotime::UTCStamp(now_));
  EXPECT_TRUE(r->Dropped.empty());
  ASSERT_EQ(file_->on_disk.size(), 1u);
  EXPECT_EQ(file_->on_disk[0].id, b->id);
}

// The first revoke cannot save, so the file is discarded, and b comes back in Dropped while it
// still takes effect in memory.
TEST_F(StoreTest, AnEndThatCannotBeRecordedDropsTheFile) {
  Store s = Make();
  auto a = s.Issue(person_, Req("h:" + kOther + "/c", "h:" + kDemo + "/b", {"read"}));
  auto b = s.Issue(person_, Req("h:" + kOther + "/d", "h:" + kDemo + "/b", {"text"}));
  ASSERT_TRUE(a && b);
  file_->save_err = errors::New("read-only");
  log::Capture logs;
  auto r = s.Revoke(person_, a->id);
  ASSERT_TRUE(r);
  EXPECT_EQ(file_->discards, 1);
  ASSERT_EQ(r->Dropped.size(), 1u);
  EXPECT_EQ(r->Dropped[0].id, b->id);
  // Still in force in this process.
  EXPECT_TRUE(s.Decide("text", Caller("alice@box1/h:" + kOther + "/d", "agent"), harness_b_).allowed);

  // Now both the save and the discard fail. The revoke still succeeds and reports the joined error
  // in NotRecorded.
  file_->discard_err = errors::New("busy");
  r = s.Revoke(person_, b->id);
  ASSERT_TRUE(r);
  // The grant ended all the same, and the caller still learns which.
  ASSERT_EQ(r->Ended.size(), 1u);
  EXPECT_EQ(r->Ended[0].id, b->id);
  EXPECT_EQ(r->NotRecorded.Text(),
            "grant ended now, but the end could not be recorded: it may return at vormeld restart: read-only\nbusy");
  EXPECT_TRUE(errors::Is(r->NotRecorded, ErrEndNotRecorded));
  // Three log lines: one warning from the first revoke, then a warning and an error from the
  // second.
  EXPECT_EQ(logs.Lines().size(), 3u);
}

// The harness, wildcard harness and loop grants of kDemo end, in the order they were issued. The
// session grant only targets the project, so it stays, as does the grant for the other project.
TEST_F(StoreTest, AProjectEndEndsItsHarnessAndLoopGrants) {
  Store s = Make();
  auto harness = s.Issue(person_, Req("h:" + kDemo + "/a", "s:x"));
  auto wildcard = s.Issue(person_, Req("h:" + kDemo + "/*", "s:x"));
  auto loop = s.Issue(person_, Req("l:" + kDemo, "s:x"));
  auto session = s.Issue(person_, Req("s:" + std::string(32, 'a'), "project:" + kDemo));
  auto other = s.Issue(person_, Req("h:" + kOther + "/a", "s:x"));
  ASSERT_TRUE(harness && wildcard && loop && session && other);
  auto r = s.EndProject(kDemo);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Ended.size(), 3u);
  EXPECT_EQ(r->Ended[0].id, harness->id);
  EXPECT_EQ(r->Ended[1].id, wildcard->id);
  EXPECT_EQ(r->Ended[2].id, loop->id);
  auto left = s.List(person_);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, session->id);
  int saves = file_->saves;
  // A project that matches nothing saves nothing.
  auto none = s.EndProject("2026-12-31-none");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Ended.empty());
  EXPECT_EQ(file_->saves, saves);
}

// The agent sees its exact grant and its project's wildcard grant, then the standing grant last;
// it does not see the grant for kDemo's harness.
TEST_F(StoreTest, AgentsListOnlyTheirOwnGrants) {
  Store s = Make();
  auto mine = s.Issue(person_, Req("h:" + kOther + "/c", "s:x"));
  auto wild = s.Issue(person_, Req("h:" + kOther + "/*", "s:y"));
  auto theirs = s.Issue(person_, Req("h:" + kDemo + "/z", "s:x"));
  ASSERT_TRUE(mine && wild && theirs);
  Grant st;
  st.id = "01JSTANDING000000000000000";
  st.standing = true;
  st.agent = "h:" + kOther + "/c";
  st.target = "s:z";
  st.kinds = {"text"};
  st.until = "project-end";
  standing_->grants = {st};
  auto listed = s.List(harness_c_);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, mine->id);
  EXPECT_EQ(listed[1].id, wild->id);
  EXPECT_EQ(listed[2].id, st.id);
  // The person sees all three issued grants plus the standing one.
  EXPECT_EQ(s.List(person_).size(), 4u);
}

// With no file, no standing source and no clock, issuing and revoking still work, entirely in
// memory and on the system clock.
TEST(StoreWithoutFile, IssuesInMemory) {
  Store s(nullptr, nullptr, nullptr);
  Party person = FromStamp("alice@box1/d:laptop~" + kFP, "human", "alice", nullptr);
  auto g = s.Issue(person, GrantNewRequest{"h:" + kDemo + "/a", "s:x", {}, "", ""});
  ASSERT_TRUE(g);
  EXPECT_EQ(s.List(person).size(), 1u);
  EXPECT_TRUE(s.Revoke(person, g->id));
}

}  // namespace
}  // namespace vormel::access_policy
