// The notify verbs and the notice stream over a real control stream, served
// by a real broker over the in-memory backend, with the audit log on disk
// and the message history in memory.
#include <gtest/gtest.h>

#include "core/gotime/gotime.h"
#include "core/json/json.h"
#include "core/notify/notify.h"
#include "core/protocol/ids.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/messages/desk_testing.h"
#include "daemon/internal/serve/broker_hub.h"
#include "daemon/internal/serve/serve.h"
#include "daemon/internal/serve/serve_testing.h"
#include "daemon/internal/testsupport/fake_backend.h"

namespace vormel::serve {
namespace {

const std::string kUser = "alice";

// Builds a human CLI identity whose From address ends in its own fingerprint; an empty role is a
// full device, while "viewer" is refused verbs that write, as the table test shows. The parse
// result is dereferenced unchecked, so the literal address must stay parseable.
broker::AttachIdentity Person(std::string role = "") {
  broker::AttachIdentity w;
  w.FP = "SHA256:" + std::string(43, 'P');
  w.Kind = "cli";
  w.Role = std::move(role);
  w.Stamp.Class = "human";
  w.Stamp.From = *protocol::ParseCanonicalAddress("alice@box/d:laptop~" + w.FP);
  return w;
}

// A real broker over the in-memory backend, with the message history faked in memory; each client
// served from one fixture shares its broker and board.
struct NotifyFixture {
  testsupport::TempDir data;
  testsupport::TempDir sessions;
  testsupport::FakeBackend hb{kUser};
  std::shared_ptr<messages::testing_support::FakeHistory> history =
      std::make_shared<messages::testing_support::FakeHistory>();
  std::unique_ptr<broker::Broker> b;
  std::unique_ptr<BrokerHub> hub;
  // Holds every client's audit recorder, so none is freed while a serve loop may still record
  // through it.
  std::vector<std::shared_ptr<audit::Recorder>> recs;
  // One counter for every Ask on this fixture, across clients, so request ids run 1, 2, 3 and
  // never repeat.
  std::uint64_t id = 0;

  NotifyFixture() {
    hb.SetSessionRoot(sessions.path());
    messages::Config cfg;
    cfg.History = history;
    b = broker::Broker::New(&hb, kUser, {broker::WithMessageStore(cfg)});
    hub = std::make_unique<BrokerHub>(*b);
  }
  // Gives each served client its own recorder on disk, stamped with the identity's fingerprint,
  // and wires notify.subscribe to NoticeStreamLoop; the init frame then puts the stream in its
  // control phase before any Ask.
  void Serve(testing::Client& c, const broker::AttachIdentity& who) {
    auto rec = recs.emplace_back(std::make_shared<audit::Recorder>(data.path(), kUser, who.FP, ""));
    c.Start([this, rec, who](const context::Context& ctx, Stream& s) {
      ServeOptions opts;
      opts.identity = who;
      opts.recorder = rec.get();
      opts.recorder_owner = rec;
      opts.notify_subscribe = NoticeStreamLoop;
      return serve::Serve(ctx, hub.get(), nullptr, kUser, s, opts);
    });
    c.SendInit(R"({"kind":"control"})");
  }
  // Fails the test unless the reply echoes the verb and the id just sent, then hands back the raw
  // payload.
  std::string Ask(testing::Client& c, std::string_view verb, std::string_view payload) {
    auto r = c.Ask(verb, ++id, payload);
    EXPECT_EQ(r.verb, verb);
    EXPECT_EQ(r.id, id);
    return r.payload;
  }
  // A notice on the board from its own sender, so that no rate applies.
  void Publish(int i, std::size_t pad = 0) {
    protocol::Notice n;
    n.v = 1;
    n.id = protocol::NewID(std::chrono::system_clock::now());
    n.class_ = "agent";
    // Each call's sender address differs by `i`, so a test can tell which notice arrived, such as
    // s:1 against s:2.
    n.from.address = "alice@box/s:" + std::to_string(i);
    n.topic = "x.load";
    n.subject = "alice@box/d:laptop";
    // Padding only makes the notice larger; at 1900 bytes a burst fills the socket and the queue
    // quickly.
    if (pad > 0) n.fields["pad"] = json::Value::Str(std::string(pad, 'p'));
    n.at = gotime::UTCStamp(std::chrono::system_clock::now());
    // ASSERT_TRUE here returns only from Publish, not from the calling test.
    ASSERT_TRUE(b->Notices().Publish(n));
  }
};

// Notice frames are pushed unasked, so they carry the verb "notice" and id 0 rather than a
// request's id.
protocol::NoticeFrame FrameOf(const testing::Reply& r) {
  EXPECT_EQ(r.verb, "notice");
  EXPECT_EQ(r.id, 0u);
  protocol::NoticeFrame f;
  EXPECT_TRUE(json::Unmarshal(r.payload, f)) << r.payload;
  return f;
}

// Every verb is asked with an empty payload, first by a person and then by a viewer; decoding
// verbs fail on it, notify.topics ignores it, and retired verbs answer with their fixed text.
TEST(NotifyVerbs, PayloadsRetiredVerbsAndViewers) {
  struct Case {
    std::string verb;
    std::string want_no_payload;  // a prefix of the reply
    bool viewer_refused;
  };
  const std::vector<Case> cases = {
      {"notify.enqueue", R"({"error":"bad notify.enqueue payload: )", true},
      {"notify.publish", R"({"error":"bad notify.publish payload: )", true},
      {"notify.latest", R"({"error":"bad notify.latest payload: )", false},
      {"notify.subscribe", R"({"error":"bad notify.subscribe payload: )", false},
      {"notify.topics", R"({"topics":[{"topic":"session.state")", false},
      {"notify.processed",
       R"({"error":"notify.processed is retired: notices are never queued; read them with notify.subscribe"})", true},
      {"notify.list", R"({"error":"notify.list is retired: read the latest notices with notify.latest"})", false},
      {"notify.post", R"({"error":"notify.post is retired: publish project.state with notify.publish"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    // A fresh fixture per case, and the person hangs up before the viewer is served, so the two
    // runs share no stream.
    NotifyFixture f;
    {
      testing::Client client;
      f.Serve(client, Person());
      EXPECT_TRUE(f.Ask(client, c.verb, "").starts_with(c.want_no_payload));
      client.HangUp();
    }
    testing::Client viewer;
    f.Serve(viewer, Person("viewer"));
    auto got = f.Ask(viewer, c.verb, "");
    // An exact match proves the viewer's refusal comes before the payload is decoded.
    if (c.viewer_refused) {
      EXPECT_EQ(got, R"({"error":"read-only device"})");
    } else {
      EXPECT_TRUE(got.starts_with(c.want_no_payload)) << got;
    }
    viewer.HangUp();
  }
}

TEST(NotifyVerbs, TopicsAreTheSchemaTableInOrder) {
  NotifyFixture f;
  testing::Client c;
  f.Serve(c, Person());
  protocol::NotifyTopicsResponse r;
  ASSERT_TRUE(json::Unmarshal(f.Ask(c, "notify.topics", "{}"), r));
  std::vector<std::string> topics;
  for (const auto& t : r.topics) topics.push_back(t.topic);
  EXPECT_EQ(topics,
            (std::vector<std::string>{"session.state", "session.conn", "harness.state", "harness.turn", "session.wake",
                                      "project.state", "site.*", "harness.quota", "box.health"}));
  c.HangUp();
}

// The same notification id enqueued twice: the first reply omits duplicate, the second reports it;
// `from` takes only the first eight characters of the session id.
TEST(NotifyVerbs, AnEnqueuedNotificationTwiceIsADuplicate) {
  NotifyFixture f;
  auto sid = f.b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "agent");
  ASSERT_TRUE(sid) << testsupport::ErrText(sid);
  testing::Client c;
  f.Serve(c, Person());
  const auto now = std::chrono::system_clock::now();
  protocol::NotifyEnqueueRequest req{.origin_sid = *sid,
                                     .notification = {.id = protocol::NewID(now),
                                                      .code = "done",
                                                      .from = kUser + "@box/" + sid->substr(0, 8),
                                                      .at = notify::FormatAt(now)}};
  auto payload = json::Marshal(req);
  ASSERT_TRUE(payload);
  EXPECT_EQ(f.Ask(c, "notify.enqueue", *payload), R"({"ok":true})");
  EXPECT_EQ(f.Ask(c, "notify.enqueue", *payload), R"({"ok":true,"duplicate":true})");
  c.HangUp();
}

TEST(NotifyVerbs, SubscribeStreamsLatestAndLiveUntilTheClientCloses) {
  NotifyFixture f;
  f.Publish(1);
  {
    // No topics: the selection's refusal, and the stream ends.
    testing::Client refused;
    f.Serve(refused, Person());
    // A payload naming no topics gets an error reply, and Stop returning OK shows the stream then
    // ended cleanly.
    EXPECT_TRUE(f.Ask(refused, "notify.subscribe", "{}").starts_with(R"({"error":)"));
    EXPECT_OK(refused.Stop());
  }
  testing::Client c;
  f.Serve(c, Person());
  EXPECT_EQ(f.Ask(c, "notify.subscribe", R"({"topics":["x.*"],"keep":true})"), R"({"ok":true})");
  // The notice published before subscribing arrives first, marked "latest"; the one published
  // after arrives marked "live".
  auto latest = FrameOf(c.Next());
  EXPECT_EQ(latest.kind, "latest");
  ASSERT_TRUE(latest.notice);
  EXPECT_EQ(latest.notice->from.address, "alice@box/s:1");
  f.Publish(2);
  auto live = FrameOf(c.Next());
  EXPECT_EQ(live.kind, "live");
  ASSERT_TRUE(live.notice);
  EXPECT_EQ(live.notice->from.address, "alice@box/s:2");
  // Closing the sending side ends the stream without a last frame.
  c.HangUp();
  EXPECT_OK(c.Stop());
}

// A subscriber that stops reading is dropped by the board and hears why
// once it reads again; the stream then ends.
TEST(NotifyVerbs, ASubscriberThatFallsBehindGetsTheOverflowFrame) {
  NotifyFixture f;
  testing::Client c;
  f.Serve(c, Person());
  EXPECT_EQ(f.Ask(c, "notify.subscribe", R"({"topics":["x.*"]})"), R"({"ok":true})");
  // Far more than the socket's buffer and the queue's 256 frames hold.
  for (int i = 0; i < 1200; i++) f.Publish(i, 1900);
  protocol::NoticeFrame last;
  int frames = 0;
  // Reads until the stream ends (an empty verb) or the first frame that is not "live".
  for (;;) {
    auto r = c.Next();
    if (r.verb.empty()) break;
    last = FrameOf(r);
    frames++;
    if (last.kind != "live") break;
  }
  // All 1200 live frames plus a closing one would make 1201, so fewer shows some notices were
  // dropped.
  EXPECT_LT(frames, 1201);
  EXPECT_EQ(last.kind, "error");
  EXPECT_EQ(last.error, "notice stream fell behind and was closed; subscribe again");
  EXPECT_OK(c.Stop());
}

}  // namespace
}  // namespace vormel::serve
