/*
 * Drives a Manager against in-memory fakes of the desk, host and parties, polling until the
 * watcher thread has done the expected work. FakeHost's book is the state the tests share with it:
 * Change edits the book, bumps its version and wakes a pending Permissions call, and the watcher
 * then sends messages into FakeDesk or moves them. FakeDesk records each send and move, and the
 * tests read those records under the desk's mutex because the watcher writes them on its own
 * thread. Each case builds a fresh Fixture, whose Manager stops and joins its watcher on
 * destruction.
 */
#include "daemon/internal/acp_permissions/acp_permissions.h"

#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/gotime/gotime.h"
#include "core/json/json.h"
#include "core/testsupport/status.h"

namespace vormel::acp_permissions {
namespace {

// kH is the only harness FakeHost reports as ACP; kHAddr is the sender address that FakeParties
// gives it.
const std::string kH = "2026-12-16-demo/alpha";
const std::string kHAddr = "alice@box/h:" + kH;
const std::string kStarter = "alice@box/d:SHA256:abc";

// A fixed three-character prefix followed by n padded to 23 digits, so every ID is 26 characters
// and IDs differ only in n.
std::string ID(int n) { return fmt::format("01J{:023d}", n); }

// One recorded TurnMove call, compared whole through the defaulted ==.
struct Move {
  std::string id, state, by, reason;
  bool operator==(const Move&) const = default;
};

class FakeDesk final : public Desk {
 public:
  std::mutex mu;
  std::vector<protocol::Message> open;
  std::vector<protocol::MessageSendRequest> sent;
  std::vector<Move> moves;
  // When set, every Send fails with this error and nothing is recorded.
  std::optional<errors::Error> refuse;
  // Message IDs the desk makes count up from 100, away from the small numbers the tests use for
  // requests.
  int next = 100;

  std::vector<protocol::Message> OpenMessages() override {
    std::lock_guard lock(mu);
    return open;
  }
  // Adds the sent message to the open list, so the watcher's next RequestMessages sees it and does
  // not announce that request again.
  errors::Result<protocol::MessageSendResponse> Send(const messages::Sender& sender, const access_policy::Party&,
                                                     protocol::MessageSendRequest req) override {
    std::lock_guard lock(mu);
    if (refuse) return errors::Fail(*refuse);
    protocol::Message m;
    m.id = ID(next++);
    m.from.address = sender.Party.Address;
    m.to.address = req.to;
    m.thread = req.thread;
    m.body = req.body;
    open.push_back(m);
    sent.push_back(std::move(req));
    return protocol::MessageSendResponse{.id = m.id, .state = "queued"};
  }
  // Always reports success and drops the message from the open list, as a final state would.
  bool TurnMove(std::string_view id, std::string_view state, std::string_view by, std::string_view reason) override {
    std::lock_guard lock(mu);
    moves.push_back({std::string(id), std::string(state), std::string(by), std::string(reason)});
    std::erase_if(open, [&](const protocol::Message& m) { return m.id == id; });
    return true;
  }
};

class FakeHost final : public Host {
 public:
  std::mutex mu;
  std::condition_variable cv;
  spawn::PermissionSnapshot book;
  bool live = true;
  std::string starter = kStarter;
  std::vector<spawn::PermissionAnswer> answers;
  errors::Status answer_result = errors::Ok();
  int polls = 0;

  // Every change bumps the version under the lock and wakes a waiting Permissions, so the
  // watcher's next snapshot carries the change.
  void Change(const std::function<void(spawn::PermissionSnapshot&)>& f) {
    std::lock_guard lock(mu);
    f(book);
    book.Version++;
    cv.notify_all();
  }
  int Polls() {
    std::lock_guard lock(mu);
    return polls;
  }
  errors::Status Answer(std::string_view, const spawn::PermissionAnswer& a) override {
    std::lock_guard lock(mu);
    answers.push_back(a);
    return answer_result;
  }
  bool IsACP(std::string_view h) override { return h == kH; }
  bool Live(std::string_view) override {
    std::lock_guard lock(mu);
    return live;
  }
  // A short long-poll: it waits up to 20 ms for a version other than after, or for the harness to
  // die. Then it returns the whole book even when nothing changed, as when a host's poll period
  // runs out.
  errors::Result<spawn::PermissionSnapshot> Permissions(std::string_view, std::uint64_t after,
                                                        std::chrono::nanoseconds) override {
    std::unique_lock lock(mu);
    ++polls;
    cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return book.Version != after || !live; });
    // Not live gives ErrHarnessNotLive, one of the errors that make the watcher end.
    if (!live) return errors::Fail(spawn::ErrHarnessNotLive);
    return book;
  }
  std::string StartedBy(std::string_view) override {
    std::lock_guard lock(mu);
    return starter;
  }
};

// Always gives the harness identity at kHAddr and accepts any address as the starter, so a send
// fails only because the starter text is empty or the desk refuses.
class FakeParties final : public Parties {
 public:
  std::optional<messages::Sender> Harness(std::string_view) override {
    messages::Sender s;
    s.Party.Address = kHAddr;
    s.Party.Class = "agent";
    return s;
  }
  errors::Result<access_policy::Party> Starter(std::string_view address) override {
    access_policy::Party p;
    p.Address = std::string(address);
    return p;
  }
};

// A request from harness kH with two options, allow and deny, and the given deadline stamp.
protocol::PermissionRequest Request(int n, std::string deadline_at) {
  protocol::PermissionRequest r;
  r.id = ID(n);
  r.harness = kH;
  r.turn = ID(50);
  r.tool = "bash";
  r.title = "Run ls";
  r.options = {{"allow", "Allow", "allow_once"}, {"deny", "Deny", "reject_once"}};
  r.deadline_at = std::move(deadline_at);
  return r;
}

// audits is appended to from the watcher thread, so it has its own mutex.
struct Fixture {
  std::shared_ptr<FakeDesk> desk = std::make_shared<FakeDesk>();
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::mutex mu;
  std::vector<AuditLine> audits;
  std::unique_ptr<Manager> m;

  Fixture() {
    Config cfg;
    cfg.Desk = desk;
    cfg.Host = host;
    cfg.Parties = std::make_shared<FakeParties>();
    cfg.Audit = [this](const AuditLine& l) {
      std::lock_guard lock(mu);
      audits.push_back(l);
    };
    // A 5 ms retry keeps the restarts of the book loop quick; the other durations keep their
    // defaults.
    cfg.RetryEvery = std::chrono::milliseconds(5);
    m = std::make_unique<Manager>(std::move(cfg));
  }
  // Adds an open entry with its request as a single book change.
  void Open(int n, std::string deadline_at) {
    host->Change([&](spawn::PermissionSnapshot& b) {
      b.Entries.push_back({.ID = ID(n), .State = "open", .Request = Request(n, std::move(deadline_at))});
    });
  }
  // Sets state, by and reason of entry n in place, again with one version bump.
  void Set(int n, std::string state, std::string by, std::string reason) {
    host->Change([&](spawn::PermissionSnapshot& b) {
      for (auto& e : b.Entries) {
        if (e.ID == ID(n)) {
          e.State = state;
          e.By = by;
          e.Reason = reason;
        }
      }
    });
  }
  // Sleeps in 1 ms steps and has no time limit of its own.
  template <class F>
  void Until(F done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::size_t Sent() {
    std::lock_guard lock(desk->mu);
    return desk->sent.size();
  }
  std::size_t Moves() {
    std::lock_guard lock(desk->mu);
    return desk->moves.size();
  }
};

// A second Watch for the same harness adds no watcher, and later book changes do not resend
// request 1: the second send is for request 2.
TEST(Permissions, AnOpenRequestIsAnnouncedToTheStarterOnce) {
  Fixture f;
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(120);
  f.Open(1, gotime::UTCStamp(deadline));
  f.m->Watch(kH);
  f.m->Watch(kH);  // one watcher
  f.Until([&] { return f.Sent() == 1; });
  {
    std::lock_guard lock(f.desk->mu);
    const auto& req = f.desk->sent[0];
    EXPECT_EQ(req.to, kStarter);
    EXPECT_EQ(req.thread, ID(1));
    EXPECT_TRUE(req.kind.empty());
    // The deadline is 120 s ahead; whole seconds left, rounded up, plus one gives about 121. The
    // range allows for the time between stamping the deadline and sending.
    EXPECT_GE(req.ttl_s, 119);
    EXPECT_LE(req.ttl_s, 122);
    protocol::PermissionRequest body;
    ASSERT_OK(json::Unmarshal(req.body, body));
    EXPECT_EQ(body.type, "permission_request");
    EXPECT_EQ(body.id, ID(1));
  }
  // More changes of the book never announce it again.
  f.Open(2, gotime::UTCStamp(deadline));
  f.Until([&] { return f.Sent() == 2; });
  std::lock_guard lock(f.desk->mu);
  EXPECT_EQ(f.desk->sent[1].thread, ID(2));
}

// The announcement's lifetime is counted on the stamps, so deadlines the
// clock cannot hold give a lifetime in range: at least a second for a
// deadline long past, the seconds to it for one far ahead.
TEST(Permissions, AnnouncementLifetimesOfDeadlinesPastTheClocksEnds) {
  // For the far-future deadline, the expected ttl is that deadline's epoch second minus now,
  // within one second either way.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    std::string deadline_at;
    std::int64_t min, max;
  };
  // The first two deadlines lie long past, so ttl falls to its floor of 1.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", 1, 1},
      {"1677-01-01T00:00:00Z", 1, 1},
      {"9999-12-31T23:59:59Z", 253402300799 - now - 1, 253402300799 - now + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deadline_at);
    Fixture f;
    f.Open(1, c.deadline_at);
    f.m->Watch(kH);
    f.Until([&] { return f.Sent() == 1; });
    std::lock_guard lock(f.desk->mu);
    EXPECT_GE(f.desk->sent[0].ttl_s, c.min);
    EXPECT_LE(f.desk->sent[0].ttl_s, c.max);
  }
}

// Three book changes move three messages. The answered one is acked by the answerer and both
// closed ones expire with their reasons; only the close for deadline writes an audit line,
// addressed to the message's recipient.
TEST(Permissions, AnsweredAndClosedRequestsMoveTheirMessages) {
  Fixture f;
  f.Open(1, gotime::UTCStamp(std::chrono::system_clock::now() + std::chrono::seconds(60)));
  f.Open(2, gotime::UTCStamp(std::chrono::system_clock::now() + std::chrono::seconds(60)));
  f.Open(3, gotime::UTCStamp(std::chrono::system_clock::now() + std::chrono::seconds(60)));
  f.m->Watch(kH);
  f.Until([&] { return f.Sent() == 3; });
  std::vector<std::string> ids;
  {
    std::lock_guard lock(f.desk->mu);
    // The desk IDs of the three announcements in send order, which matches requests 1, 2 and 3.
    for (const auto& m : f.desk->open) ids.push_back(m.id);
  }
  f.Set(1, "answered", kStarter, "");
  f.Set(2, "closed", "", "deadline");
  f.Set(3, "closed", "", "session ended");
  f.Until([&] { return f.Moves() == 3; });
  std::lock_guard lock(f.desk->mu);
  EXPECT_EQ(f.desk->moves, (std::vector<Move>{{ids[0], "acked", kStarter, ""},
                                              {ids[1], "expired", "", "deadline"},
                                              {ids[2], "expired", "", "session ended"}}));
  std::lock_guard l2(f.mu);
  EXPECT_EQ(f.audits, (std::vector<AuditLine>{{"harness.permission.expired", kH, ID(2), kStarter, "deadline"}}));
}

// An open announcement for request 1 already on the desk, as after a restart, keeps it from being
// sent again, so only request 2 goes out.
TEST(Permissions, AfterARestartAnOpenAnnouncementIsNotSentAgain) {
  Fixture f;
  auto body = Request(1, "2099-01-01T00:00:00Z").Body();
  ASSERT_OK(body);
  protocol::Message old;
  old.id = ID(90);
  old.from.address = kHAddr;
  old.to.address = kStarter;
  old.thread = ID(1);
  old.body = *body;
  // Written straight into the fake's list before any watcher runs, so no lock is taken.
  f.desk->open.push_back(old);
  f.Open(1, "2099-01-01T00:00:00Z");
  f.Open(2, "2099-01-01T00:00:00Z");
  f.m->Watch(kH);
  f.Until([&] { return f.Sent() == 1; });
  std::lock_guard lock(f.desk->mu);
  EXPECT_EQ(f.desk->sent[0].thread, ID(2));
}

// Each failed send refuses the request at the host with an empty By and audits the reason. In the
// third case the host's own failure is added to the end of the reason.
TEST(Permissions, AnAnnouncementThatCannotGoOutIsRefusedAtTheHost) {
  struct Case {
    std::string name;
    std::string starter;
    std::optional<errors::Error> desk_refusal;
    errors::Status host_answer;
    std::string reason;
  };
  // The audit's recipient is the starter text, which is empty in the cases without a starter.
  const std::vector<Case> cases = {
      {"no starter", "", std::nullopt, errors::Ok(), "send-refused: the harness has no starter to ask"},
      {"refused by the desk", kStarter, errors::New("rate limit"), errors::Ok(), "send-refused: rate limit"},
      {"the host not told", "", std::nullopt, errors::Fail(errors::New("host gone")),
       "send-refused: the harness has no starter to ask; the host was not told: host gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.host->starter = c.starter;
    f.host->answer_result = c.host_answer;
    f.desk->refuse = c.desk_refusal;
    f.Open(1, "2099-01-01T00:00:00Z");
    f.m->Watch(kH);
    f.Until([&] {
      std::lock_guard lock(f.mu);
      return !f.audits.empty();
    });
    std::lock_guard lock(f.host->mu);
    ASSERT_EQ(f.host->answers.size(), 1u);
    EXPECT_TRUE(f.host->answers[0].Refused);
    EXPECT_EQ(f.host->answers[0].ID, ID(1));
    EXPECT_TRUE(f.host->answers[0].By.empty());
    std::lock_guard l2(f.mu);
    EXPECT_EQ(f.audits[0], (AuditLine{"harness.permission.refused", kH, ID(1), c.starter, c.reason}));
  }
}

// The defaults describe an accepted reply from the starter on the request's thread, and each case
// changes one field. An unclaimed message gets no move; a claimed one gets exactly one, made by
// the harness address.
TEST(Permissions, Claims) {
  struct Case {
    std::string name;
    std::string to = "h:" + kH;
    std::string from = kStarter;
    std::string thread = ID(1);
    std::string body = R"({"type":"permission_reply","id":")" + ID(1) + R"(","option":"allow"})";
    errors::Status answer = errors::Ok();
    bool claimed = true;
    std::string state = "acked";
    std::string reason;
  };
  const std::string other_thread = ID(2);
  // An empty thread is still accepted, because the thread check applies only when a thread is set.
  // A message not addressed to an ACP harness, or not a reply body, is left unclaimed.
  const std::vector<Case> cases = {
      {.name = "the starter's reply"},
      {.name = "an empty thread", .thread = ""},
      {.name = "not a reply body", .body = "allow it", .claimed = false},
      {.name = "another type", .body = R"({"type":"note","id":"x"})", .claimed = false},
      {.name = "not a harness", .to = kStarter, .claimed = false},
      {.name = "not an ACP harness", .to = "h:2026-12-16-demo/other", .claimed = false},
      {.name = "a reply that does not parse",
       .body = R"({"type":"permission_reply","id":"x"})",
       .state = "refused",
       .reason = "invalid permission reply: protocol: invalid permission body: id \"x\""},
      {.name = "another thread",
       .thread = other_thread,
       .state = "refused",
       .reason = "thread does not match the request"},
      {.name = "another address",
       .from = "alice@box/s:0123",
       .state = "refused",
       .reason = "only the harness's starter may answer"},
      {.name = "an option not offered",
       .answer = errors::Fail(errors::Wrap("host", spawn::ErrOptionNotOffered)),
       .state = "refused",
       .reason = "option not offered"},
      {.name = "closed",
       .answer = errors::Fail(spawn::ErrPermissionClosed),
       .state = "refused",
       .reason = "permission request closed"},
      {.name = "harness gone",
       .answer = errors::Fail(spawn::ErrHarnessNotLive),
       .state = "refused",
       .reason = "permission request closed"},
      {.name = "answered",
       .answer = errors::Fail(spawn::ErrPermissionAnswered),
       .state = "refused",
       .reason = "permission request already answered"},
      {.name = "unknown",
       .answer = errors::Fail(spawn::ErrNoSuchPermission),
       .state = "refused",
       .reason = "no such permission request"},
      {.name = "other",
       .answer = errors::Fail(errors::New("socket reset")),
       .state = "refused",
       .reason = "permission answer not delivered: socket reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.host->answer_result = c.answer;
    protocol::Message m;
    m.id = ID(70);
    m.from.address = c.from;
    m.to.address = c.to;
    m.thread = c.thread;
    m.body = c.body;
    // Claim runs on the test thread and no watcher is started, so the desk sees only this one
    // move.
    EXPECT_EQ(f.m->Claim(m), c.claimed);
    std::lock_guard lock(f.desk->mu);
    if (!c.claimed) {
      EXPECT_TRUE(f.desk->moves.empty());
      continue;
    }
    ASSERT_EQ(f.desk->moves.size(), 1u);
    EXPECT_EQ(f.desk->moves[0], (Move{m.id, c.state, c.to, c.reason}));
    if (c.state == "acked") {
      std::lock_guard l2(f.host->mu);
      ASSERT_EQ(f.host->answers.size(), 1u);
      EXPECT_EQ(f.host->answers[0].Option, "allow");
      EXPECT_EQ(f.host->answers[0].By, kStarter);
    }
  }
}

// A watcher ends when the host reports the harness not live. A later Watch starts a new one
// because the ended watcher removed its entry; after Stop, Watch starts nothing and Wait succeeds
// at once.
TEST(Permissions, AWatcherEndsWhenTheHarnessGoesAndAStopEndsTheRest) {
  Fixture f;
  f.m->Watch(kH);
  {
    std::lock_guard lock(f.host->mu);
    // Notifying wakes the watcher's pending poll at once instead of after its 20 ms wait.
    f.host->live = false;
    f.host->cv.notify_all();
  }
  ASSERT_TRUE(f.m->Wait(std::chrono::seconds(30)));
  {
    std::lock_guard lock(f.host->mu);
    f.host->live = true;
  }
  f.m->Watch(kH);  // a new watcher
  // Three polls show that the new watcher runs before Stop is called.
  f.Until([&] { return f.host->Polls() >= 3; });
  f.m->Stop();
  ASSERT_TRUE(f.m->Wait(std::chrono::seconds(30)));
  f.m->Watch(kH);  // stopped: none starts
  // A zero wait returns at once; it is true only if no watcher runs.
  EXPECT_TRUE(f.m->Wait(std::chrono::seconds(0)));
}

}  // namespace
}  // namespace vormel::acp_permissions
