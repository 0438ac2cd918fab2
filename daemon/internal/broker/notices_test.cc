// The broker's own notices on its real board and desk, with a fake clock.
#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/log/log.h"
#include "core/protocol/address.h"
#include "core/protocol/ids.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/audit/audit.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/broker/holder_tick.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/messages/desk_testing.h"
#include "daemon/internal/testsupport/fake_backend.h"

namespace vormel::broker {
namespace {

// Own addresses here take the form kUser@kBox/<tag>:<name>; for example, box health uses kUser +
// "@" + kBox + "/s:box".
const std::string kUser = "alice";
const std::string kBox = "0123456789abcdef";

// The in-memory backend with a harness listing.
class HarnessBackend final : public testsupport::FakeBackend, public spawn::HarnessLister {
 public:
  using FakeBackend::FakeBackend;
  // Returns the settable list whatever user or filter is asked for, so tests can change harness
  // states between ticks.
  errors::Result<std::vector<protocol::HarnessInfo>> HarnessList(std::string_view, std::string_view) override {
    return harnesses;
  }
  std::vector<protocol::HarnessInfo> harnesses;
};

struct NoticeFixture {
  testsupport::TempDir dir;
  HarnessBackend hb{kUser};
  std::shared_ptr<messages::testing_support::FakeHistory> history =
      std::make_shared<messages::testing_support::FakeHistory>();
  // A fake clock in seconds, read by the broker through WithClock. Tests advance it to cross
  // coalescing seconds and refresh points.
  std::atomic<std::int64_t> now{1'800'000'000};
  std::unique_ptr<Broker> b;

  // Every fixture has a message store backed by FakeHistory and a health callback reporting 512 MB
  // free; extra options are appended after these defaults.
  explicit NoticeFixture(std::string host_fp, std::vector<Option> extra = {}) {
    hb.SetSessionRoot(dir.path());
    messages::Config cfg;
    cfg.History = history;
    std::vector<Option> opts = {
        WithMessageStore(cfg), WithClock([this] { return now.load(); }), WithHostFP(std::move(host_fp)),
        WithBoxHealth([] { return std::map<std::string, std::int64_t>{{"mem_free_mb", 512}}; })};
    for (auto& o : extra) opts.push_back(std::move(o));
    b = Broker::New(&hb, kUser, std::move(opts));
    // The subscription is taken at construction, with no viewer and no keep key, so it sees every
    // notice published afterwards whatever the grants.
    auto [sub, initial] = b->Notices().Subscribe({.Topics = {"*"}}, nullptr, "");
    this->sub = std::move(sub);
  }
  // The notices published since the last call.
  std::vector<protocol::Notice> Published() {
    std::vector<protocol::Notice> out;
    protocol::NoticeFrame f;
    // Drains only what is already queued, because TryNext does not wait. Frames that carry no
    // notice are skipped.
    while (sub.Frames().TryNext(f) == notice_board::FrameQueue::Pop::kFrame) {
      if (f.notice) out.push_back(*f.notice);
    }
    return out;
  }
  // Only the notices of one topic.
  std::vector<protocol::Notice> Published(std::string_view topic) {
    auto all = Published();
    std::erase_if(all, [&](const protocol::Notice& n) { return n.topic != topic; });
    return all;
  }
  std::string NewSession() {
    // Starts /bin/sh on an 80x24 terminal. On failure it records the test failure and returns an
    // empty sid.
    auto sid = b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "tui");
    EXPECT_TRUE(sid) << sid.error().Text();
    return sid ? *sid : std::string();
  }
  notice_board::Subscription sub;
};

// A fingerprint in full form, so StampNotice copies it into from_fp.
const std::string kFP = "SHA256:" + std::string(43, 'A');

// A sender as the broker makes one from a caller's stamp.
NoticeSender SenderOf(const std::string& address, const std::string& klass) {
  // The party comes from the address stamp and class, with kFP as the sender's fingerprint.
  return NoticeSender{access_policy::FromStamp(address, klass, kUser, nullptr), kFP};
}

// With an empty host fingerprint, no path publishes: not the tick, not a connection event, and not
// a direct PublishOwn.
TEST(OwnNotices, NothingWithoutAnInstanceID) {
  NoticeFixture f("");
  f.b->NoticeTick();
  f.b->PublishConn(std::string(32, 'a'), {.how = "take", .by = {.device = "laptop"}});
  f.b->PublishOwn("session.state", "s", std::string(32, 'a'), {}, 604800, true);
  EXPECT_TRUE(f.Published().empty());
}

// The clock advances one second per tick. "harnesses" is 0 because the fake lists no harnesses yet
// the listing succeeds, and the lifetime is 900 s.
TEST(OwnNotices, BoxHealthOnTheFirstTickAndEvery300th) {
  NoticeFixture f(kBox);
  std::vector<int> ticks;
  for (int t = 1; t <= 601; t++) {
    f.b->NoticeTick();
    f.now += 1;
    for (const auto& n : f.Published()) {
      EXPECT_EQ(n.topic, "box.health");
      EXPECT_EQ(n.subject, kUser + "@" + kBox + "/s:box");
      EXPECT_EQ(n.from.address, n.subject);
      EXPECT_EQ(n.class_, "agent");
      EXPECT_EQ(n.ttl_s, 900);
      EXPECT_EQ(json::Marshal(n.fields).value(), R"({"harnesses":0,"mem_free_mb":512})");
      ticks.push_back(t);
    }
  }
  EXPECT_EQ(ticks, (std::vector<int>{1, 301, 601}));
}

// A 604800 s lifetime puts the refresh at 302400 s. One second earlier the repeat is skipped; at
// 302400 s it goes out. Changed fields do not wait.
TEST(OwnNotices, UnchangedStateAgainOnlyAfterHalfItsLifetime) {
  NoticeFixture f(kBox);
  const std::string sid(32, 'b');
  const protocol::NoticeFields running = {{"state", json::Value::Str("running")}};
  f.b->PublishOwn("session.state", "s", sid, running, 604800, true);
  f.now += 302399;
  f.b->PublishOwn("session.state", "s", sid, running, 604800, true);
  EXPECT_EQ(f.Published().size(), 1u);
  f.now += 1;
  f.b->PublishOwn("session.state", "s", sid, running, 604800, true);
  auto got = f.Published();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subject, kUser + "@" + kBox + "/s:" + sid);
  EXPECT_EQ(got[0].ttl_s, 604800);
  f.b->PublishOwn("session.state", "s", sid, {{"state", json::Value::Str("exited")}}, 604800, true);
  EXPECT_EQ(f.Published().size(), 1u) << "a change goes out at once";
}

// The harness pass runs on ticks 1, 6 and 11. The state changes before tick 7, so tick 6 still
// sees "running" and publishes nothing, and the change appears on tick 11. Box health on tick 1
// counts both entries and reports 2, while harness.state goes out once.
TEST(OwnNotices, HarnessStateEveryFifthTickOncePerReference) {
  NoticeFixture f(kBox);
  protocol::HarnessInfo h{.harness = "2026-01-02-demo/coder", .state = "running", .kind = "codex"};
  f.hb.harnesses = {h, h};  // listed twice under one reference
  std::vector<std::pair<int, std::string>> got;
  for (int t = 1; t <= 11; t++) {
    // Both entries change together, so the single reference has one state.
    if (t == 7) f.hb.harnesses[0].state = f.hb.harnesses[1].state = "exited";
    f.b->NoticeTick();
    for (const auto& n : f.Published()) got.push_back({t, n.topic + " " + json::Marshal(n.fields).value()});
  }
  const std::string running = R"({"program":"codex","state":"running"})";
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{
                     {1, "harness.state " + running},
                     {1, R"(box.health {"harnesses":2,"mem_free_mb":512})"},
                     {11, R"(harness.state {"program":"codex","state":"exited"})"},
                 }))
      << "tick 6 is unchanged, the change shows at tick 11";
}

// "free" is published as a release with no role, and "take" as a writer with its route. Both
// entries reach the history because the board records through the message store.
TEST(OwnNotices, AWriterLeavingPublishesRelease) {
  NoticeFixture f(kBox);
  const std::string sid(32, 'c');
  f.b->PublishConn(sid, {.how = "free", .by = {.device = "laptop"}});
  f.b->PublishConn(sid, {.how = "take", .by = {.device = "phone", .via = "gateway"}});
  auto got = f.Published();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].topic, "session.conn");
  EXPECT_EQ(json::Marshal(got[0].fields).value(), R"({"by":"laptop","event":"release"})");
  EXPECT_EQ(json::Marshal(got[1].fields).value(), R"({"by":"phone","event":"take","role":"writer","route":"gateway"})");
  EXPECT_EQ(f.history->entries.size(), 2u) << "each own notice is in the history";
}

// The attention callback answers only for the session named by asking, so the quiet session
// carries just its state.
TEST(OwnNotices, SessionStateForEveryListedSession) {
  std::string asking;
  NoticeFixture f(kBox, {WithAttention([&](std::string_view sid, std::string_view, std::int64_t) {
                    return sid == asking ? std::string("question") : std::string();
                  })});
  const std::string quiet = f.NewSession();
  asking = f.NewSession();
  // The pass fills the list that SessionStatePass reads; without it, no session state is
  // published.
  f.b->TailNotifications();  // the pass lists the sessions the notices reuse
  f.b->NoticeTick();
  auto got = f.Published("session.state");
  ASSERT_EQ(got.size(), 2u);
  std::map<std::string, std::string> fields;
  for (const auto& n : got) {
    EXPECT_EQ(n.from.address, n.subject);
    EXPECT_EQ(n.ttl_s, 604800);
    fields[n.subject] = json::Marshal(n.fields).value();
  }
  const std::string own = kUser + "@" + kBox + "/s:";
  EXPECT_EQ(fields[own + quiet], R"({"state":"running"})");
  EXPECT_EQ(fields[own + asking], R"({"attention":"blocked","state":"running"})");

  // A second pass with the same states publishes nothing. After 302400 s, half of the 604800 s
  // lifetime, both states go out again.
  f.b->TailNotifications();
  f.b->NoticeTick();
  EXPECT_TRUE(f.Published("session.state").empty()) << "unchanged states are left alone";
  f.now += 302400;
  f.b->TailNotifications();
  f.b->NoticeTick();
  EXPECT_EQ(f.Published("session.state").size(), 2u) << "half the lifetime has passed";
}

// A tick looks at each holder record once for all its passes (as the loop
// runs them); the next tick must look again and publish what changed.
TEST(OwnNotices, EachTickReadsTheHolderRecordAnew) {
  NoticeFixture f(kBox);
  const std::string sid = f.NewSession();
  // The holder record sits in the session's directory under the fixture's session root.
  const std::string holder = f.dir.Join(sid) + "/holder.json";
  // Each call opens a fresh HolderTickScope, so every call reads the holder record again.
  auto tick = [&] {
    HolderTickScope once;
    f.b->TailNotifications();
    f.b->NoticeTick();
  };
  // Gives the program field of the single session.state published since the last call, or a count
  // message when there is not exactly one.
  auto program = [&] {
    auto got = f.Published("session.state");
    if (got.size() != 1u) return std::string("notices: ") + std::to_string(got.size());
    auto it = got[0].fields.find("program");
    return it == got[0].fields.end() ? std::string() : it->second.text();
  };
  holder_state::State st;
  st.Harness = "claude";
  ASSERT_TRUE(holder_state::Save(holder, st));
  tick();
  EXPECT_EQ(program(), "claude");
  // Changing only the harness changes the fields, so the next tick publishes without waiting for
  // the refresh.
  st.Harness = "codex";
  ASSERT_TRUE(holder_state::Save(holder, st));
  tick();
  EXPECT_EQ(program(), "codex");
}

// Claiming and releasing the writer each publish one session.conn. The take carries the writer
// role; the release carries none.
TEST(OwnNotices, AWriterChangePublishesSessionConn) {
  NoticeFixture f(kBox);
  const std::string sid = f.NewSession();
  AttachIdentity who;
  who.FP = kFP;
  who.Kind = "tui";
  who.Device = "laptop";
  ASSERT_TRUE(f.b->ClaimWriter(context::Background(), sid, 0, nullptr, nullptr, who));
  ASSERT_TRUE(f.b->Release(sid, who));
  auto got = f.Published("session.conn");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].subject, kUser + "@" + kBox + "/s:" + sid);
  EXPECT_EQ(got[0].fields.at("event").text(), "take");
  EXPECT_EQ(got[0].fields.at("role").text(), "writer");
  EXPECT_EQ(got[1].fields.at("event").text(), "release");
  EXPECT_FALSE(got[1].fields.contains("role"));
}

// The tick is shortened so the first box.health arrives quickly, and Next blocks until a frame
// comes. The old period is restored only after the broker is gone.
TEST(OwnNotices, TheTickTaskPublishesUntilStopped) {
  auto every = NoticeTickEvery;
  NoticeTickEvery = std::chrono::milliseconds(5);
  {
    NoticeFixture f(kBox);
    f.b->StartNotify();
    f.b->StartNotify();  // one task only
    protocol::NoticeFrame frame;
    ASSERT_EQ(f.sub.Frames().Next(frame), notice_board::FrameQueue::Pop::kFrame);
    ASSERT_TRUE(frame.notice);
    EXPECT_EQ(frame.notice->topic, "box.health");
    f.b->StopNotify();
    f.b->StartNotify();  // stopped for good
  }  // the broker joins its task as it goes
  NoticeTickEvery = every;
}

// Six ticks include two harness passes and a box-health pass; with no host fingerprint, none of
// them publishes.
TEST(OwnNotices, NoSessionStateWithoutAnInstanceID) {
  NoticeFixture f("");
  f.NewSession();
  for (int i = 0; i < 6; i++) {
    f.b->TailNotifications();
    f.b->NoticeTick();
  }
  EXPECT_TRUE(f.Published().empty());
}

// ---- Notices from callers ----

TEST(PublishNotice, Refusals) {
  NoticeFixture f(kBox);
  const std::string person = kUser + "@" + kBox + "/d:laptop~" + kFP;
  const std::string site = kUser + "@" + kBox + "/d:site-foo~" + kFP;
  const std::string bare_site = kUser + "@" + kBox + "/d:site-~" + kFP;
  // A 2100-byte value encodes past the 2 KiB limit, which FieldsError reports in its own words.
  protocol::NoticeFields big = {{"commit", json::Value::Str(std::string(2100, 'c'))}};
  struct Case {
    std::string name, from, topic, subject;
    protocol::NoticeFields fields;
    std::string want;  // empty: published
  };
  const std::vector<Case> cases = {
      {"daemon only", person, "session.state", "s:box", {}, "notify.publish: this topic is published by vormeld only"},
      {"daemon only", person, "box.health", "s:box", {}, "notify.publish: this topic is published by vormeld only"},
      {"fields over", person, "project.state", "2026-01-02-demo", big, "notice fields over 2 KiB"},
      {"site key, own site", site, "site.foo", "s:box", {{"up", json::Value::Bool(true)}}, ""},
      {"site key, other site", site, "site.bar", "s:box", {}, "site key site-foo may publish only site.foo"},
      {"site- alone", bare_site, "site.", "s:box", {}, "protocol: invalid notice: topic \"site.\""},
  };
  for (const auto& c : cases) {
    auto r = f.b->PublishNotice(context::Background(), nullptr, SenderOf(c.from, "human"),
                                {.topic = c.topic, .subject = c.subject, .fields = c.fields});
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.want) << c.name;
    }
  }
  auto got = f.Published();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "site.foo");
  EXPECT_EQ(got[0].subject, kUser + "@" + kBox + "/s:box");
  EXPECT_EQ(got[0].from.address, site);
  EXPECT_EQ(got[0].from_fp, kFP);
}

// A grant for one of the project's harnesses is issued, then the project is published as closed
// with a recorder. Afterwards the sender's grant list is empty.
TEST(PublishNotice, AClosedProjectEndsItsGrants) {
  NoticeFixture f(kBox);
  const auto person = SenderOf(kUser + "@" + kBox + "/d:laptop~" + kFP, "human");
  auto g = f.b->Reach().Issue(person.Party, {.agent = "h:2026-01-02-demo/coder", .target = "s:box"});
  ASSERT_TRUE(g) << g.error().Text();
  audit::Recorder rec(f.dir.path(), kUser, kFP, "");
  auto r = f.b->PublishNotice(context::Background(), &rec, person,
                              {.topic = "project.state",
                               .subject = "2026-01-02-demo/03-ui",
                               .fields = {{"state", json::Value::Str("closed")}}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(f.b->Reach().List(person.Party).empty());
  auto got = f.Published("project.state");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subject, "2026-01-02-demo/03-ui") << "a ref stays a ref";
}

// With no host fingerprint, no own notices mix in. All eleven publishes fall in one second: ten go
// out and the eleventh is coalesced. A tick in the same second releases nothing; once the clock
// moves on, the flush releases the held notice, the last subject.
TEST(PublishNotice, TheEleventhInASecondIsCoalescedUntilTheNextFlush) {
  NoticeFixture f("");
  const auto person = SenderOf(kUser + "@" + kBox + "/d:laptop~" + kFP, "human");
  for (int i = 0; i < 11; i++) {
    auto r = f.b->PublishNotice(context::Background(), nullptr, person,
                                {.topic = "project.state",
                                 .subject = "2026-01-02-demo/" + std::to_string(10 + i),
                                 .fields = {{"state", json::Value::Str("review")}}});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->coalesced, i == 10) << i;
  }
  EXPECT_EQ(f.Published().size(), 10u);
  f.b->NoticeTick();
  EXPECT_TRUE(f.Published().empty()) << "the same second";
  f.now += 1;
  f.b->NoticeTick();
  auto late = f.Published();
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].subject, "2026-01-02-demo/20");
}

// Latest with no match encodes as an empty array. The session agent holds no grant for the
// project, so its TryNext times out while the human's gets a frame.
TEST(PublishNotice, LatestAnswersAnEmptyListAndSubscribersSeeWhatTheyMay) {
  NoticeFixture f(kBox);
  const auto person = SenderOf(kUser + "@" + kBox + "/d:laptop~" + kFP, "human");
  AttachIdentity human;
  human.Stamp.From = *protocol::ParseAddress(person.Party.Address);
  human.Stamp.Class = "human";
  auto none = f.b->LatestNotices(context::Background(), human, {.topics = {"project.state"}});
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(json::Marshal(*none).value(), R"({"notices":[]})");

  AttachIdentity agent;
  agent.Stamp.From = *protocol::ParseAddress(kUser + "@" + kBox + "/s:" + std::string(32, 'e'));
  agent.Stamp.Class = "agent";
  auto human_sub = f.b->SubscribeNotices(context::Background(), human, {.topics = {"project.state"}});
  auto agent_sub = f.b->SubscribeNotices(context::Background(), agent, {.topics = {"project.state"}});
  ASSERT_TRUE(human_sub && agent_sub);
  ASSERT_TRUE(f.b->PublishNotice(
      context::Background(), nullptr, person,
      {.topic = "project.state", .subject = "2026-01-02-demo", .fields = {{"state", json::Value::Str("review")}}}));
  protocol::NoticeFrame frame;
  EXPECT_EQ(human_sub->first.Frames().TryNext(frame), notice_board::FrameQueue::Pop::kFrame);
  EXPECT_EQ(agent_sub->first.Frames().TryNext(frame), notice_board::FrameQueue::Pop::kTimeout)
      << "an agent outside the project sees nothing of it without a grant";
  auto latest = f.b->LatestNotices(context::Background(), human, {.topics = {"project.state"}});
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->notices.size(), 1u);
}

// ---- Older notifications ----

protocol::NotifyPush Push(std::string id, std::string code, std::string ref = "", json::Int v = 0) {
  // The sender and timestamp are fixed, and v stays 0 unless given.
  return {.id = std::move(id),
          .code = std::move(code),
          .from = "alice@box/0123abcd",
          .ref = std::move(ref),
          .at = "2026-12-14T06:20:00Z",
          .v = v};
}

// Nine ids from distinct seconds give each case its own id. Version 2 is refused with one warning.
// A ref-less "answered" fails ref validation, "review" without a project ref maps to no notice,
// and an unknown origin is not found; none of these publish. Mapped notices carry the push's
// sender as origin and lifetime 0.
TEST(NotifyEnqueue, DuplicatesVersionsAndTheCodeTable) {
  NoticeFixture f(kBox);
  const std::string sid = f.NewSession();
  const auto person = SenderOf(kUser + "@" + kBox + "/d:laptop~" + kFP, "human");
  const std::string own = kUser + "@" + kBox + "/s:" + sid;
  std::vector<std::string> ids;
  for (int i = 0; i < 9; i++)
    ids.push_back(protocol::NewID(std::chrono::system_clock::time_point(std::chrono::seconds(i))));
  auto id = [&](int i) { return ids[i]; };
  struct Case {
    std::string name, origin;
    protocol::NotifyPush push;
    std::string want_err;  // empty: published
    std::string topic, subject, fields;
  };
  const std::string newer =
      "notify.enqueue: the notification's version is newer than this vormeld reads; nothing was published";
  const std::vector<Case> cases = {
      {"done", sid, Push(id(1), "done"), "", "session.state", own,
       R"({"attention":"done","origin":"alice@box/0123abcd"})"},
      {"blocked.auth", sid, Push(id(2), "blocked.auth", "2026-01-02-demo"), "", "session.state", own,
       R"({"attention":"blocked","origin":"alice@box/0123abcd","ref":"2026-01-02-demo"})"},
      {"review", sid, Push(id(3), "review", "2026-01-02-demo/03-ui"), "", "project.state", "2026-01-02-demo",
       R"({"feature":"03-ui","origin":"alice@box/0123abcd","state":"review"})"},
      {"gate", sid, Push(id(4), "gate", "2026-01-02-demo"), "", "project.state", "2026-01-02-demo",
       R"({"origin":"alice@box/0123abcd","state":"blocked"})"},
      {"v 2", sid, Push(id(5), "done", "", 2), newer, "", "", ""},
      {"answered without ref", sid, Push(id(6), "answered"), "notify: invalid ref", "", "", ""},
      {"review without a project", sid, Push(id(7), "review"),
       "notify.enqueue: this code maps to no state notice (a project code needs a <date>-<slug> ref); nothing was "
       "published",
       "", "", ""},
      {"origin unknown", std::string(32, 'f'), Push(id(8), "done"), "broker: session not found", "", "", ""},
  };
  for (const auto& c : cases) {
    log::Capture logs;
    auto r =
        f.b->NotifyEnqueue(context::Background(), nullptr, person, {.origin_sid = c.origin, .notification = c.push});
    auto got = f.Published();
    if (!c.want_err.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.want_err) << c.name;
      EXPECT_TRUE(got.empty()) << c.name;
      if (c.name == "v 2") {
        ASSERT_EQ(logs.Lines().size(), 1u);
        EXPECT_NE(logs.Lines()[0].find("WARN vormeld: notify.enqueue refused: a newer notification version"),
                  std::string::npos)
            << logs.Lines()[0];
      }
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    // false means published, not a duplicate.
    EXPECT_FALSE(*r) << c.name;
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].topic, c.topic) << c.name;
    EXPECT_EQ(got[0].subject, c.subject) << c.name;
    EXPECT_EQ(json::Marshal(got[0].fields).value(), c.fields) << c.name;
    EXPECT_EQ(got[0].ttl_s, 0) << c.name;
  }
  // The same notification again: a duplicate, published once.
  auto again = f.b->NotifyEnqueue(context::Background(), nullptr, person,
                                  {.origin_sid = sid, .notification = Push(id(1), "done")});
  // Resending the first id is reported as a duplicate (true) and publishes nothing.
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_TRUE(f.Published().empty());
}

// The outsider passes the id claim but fails the grant check. The release of the id lets the
// human's retry with the same id publish.
TEST(NotifyEnqueue, ARefusedPublishFreesTheIDForARetry) {
  NoticeFixture f(kBox);
  const std::string sid = f.NewSession();
  // An agent of another project may not publish about this one.
  const auto outsider = SenderOf(kUser + "@" + kBox + "/h:2026-02-02-other/x", "agent");
  const auto person = SenderOf(kUser + "@" + kBox + "/d:laptop~" + kFP, "human");
  const auto push = Push(protocol::NewID(std::chrono::system_clock::time_point(std::chrono::seconds(9))), "review",
                         "2026-01-02-demo");
  auto refused =
      f.b->NotifyEnqueue(context::Background(), nullptr, outsider, {.origin_sid = sid, .notification = push});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(f.Published().empty());
  auto ok = f.b->NotifyEnqueue(context::Background(), nullptr, person, {.origin_sid = sid, .notification = push});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_FALSE(*ok);
  EXPECT_EQ(f.Published().size(), 1u);
}

// Notify lines publish as the session itself, as both subject and sender. The unknown code "bogus"
// maps to nothing and is dropped without a notice.
TEST(NotifyEnqueue, ASessionNotifyLinePublishesAsTheSession) {
  NoticeFixture f(kBox);
  const std::string sid = f.NewSession();
  f.b->PublishSentLine(sid, {.ID = "x", .Code = "done", .Ref = "2026-01-02-demo"});
  f.b->PublishSentLine(sid, {.ID = "y", .Code = "bogus"});
  auto got = f.Published();
  ASSERT_EQ(got.size(), 1u);
  const std::string own = kUser + "@" + kBox + "/s:" + sid;
  EXPECT_EQ(got[0].subject, own);
  EXPECT_EQ(got[0].from.address, own);
  EXPECT_EQ(json::Marshal(got[0].fields).value(), R"({"attention":"done","ref":"2026-01-02-demo"})");
}

}  // namespace
}  // namespace vormel::broker
