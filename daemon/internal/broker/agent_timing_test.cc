// The agent state's races and lifetimes: a report or push under way when
// its session is dropped, and a terminal delivery task's 24 h lifetime on
// an injected clock.
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/broker/broker_testing.h"
#include "daemon/internal/harness_report/harness_report.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/messages/desk_testing.h"
#include "daemon/internal/notify_store/notify_store.h"
#include "daemon/internal/pty_delivery/pty_delivery.h"

namespace vormel::broker {

struct AgentTimingTestPeer {
  static void Drop(Broker& b, std::string_view sid) { b.DropActivity(sid); }
  static bool Delivering(Broker& b, const std::string& sid) {
    std::lock_guard lock(b.pty_.mu);
    auto it = b.pty_.busy.find(sid);
    return it != b.pty_.busy.end() && it->second;
  }
  static int Pass(Broker& b, const std::string& sid) { return b.DeliverPTYOnce(context::Background(), sid); }
};

namespace {

// A backend whose next listing, once armed, waits in the middle until the
// test lets it go: the window in which a drop races a report or a push.
class GatedBackend final : public testsupport::FakeBackend {
 public:
  using FakeBackend::FakeBackend;
  errors::Result<std::vector<session_metadata::SessionInfo>> ListSessions(const spawn::RequestContext& ctx,
                                                                          std::string_view user) override {
    {
      std::unique_lock lock(mu_);
      if (armed_) {
        armed_ = false;
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !held_; });
      }
    }
    return FakeBackend::ListSessions(ctx, user);
  }
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  void AwaitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool held_ = false;
};

std::string Hex(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%012x%020d", n, 0);
  return buf;
}

protocol::ActivityReportRequest Report(const std::string& origin, const std::string& child) {
  protocol::ActivityReportRequest r;
  r.origin_sid = origin;
  r.child_created_by = origin;
  r.child.sid = child;
  r.records.push_back(protocol::ActivityRecord{.state = "working", .title = "t"});
  return r;
}

// The next "activity" event's child keys (the own row left out).
std::vector<std::string> NextTable(EventBus::Subscription& sub) {
  for (;;) {
    protocol::SessionEvent ev;
    EXPECT_EQ(sub.queue->Next(ev, std::chrono::seconds(30)), EventQueue::Pop::kEvent);
    if (ev.event != "activity") continue;
    std::vector<std::string> keys;
    for (const auto& r : ev.activity) {
      if (!r.path.empty()) keys.push_back(r.path);
    }
    return keys;
  }
}

TEST(ActivityDrop, WorkUnderWayWhenTheSessionIsDroppedStoresAndPushesNothing) {
  osys::Override spacing(ActivityPushSpacing, std::chrono::nanoseconds(std::chrono::milliseconds(20)));
  struct Case {
    const char* name;
    bool push;  // the push is held, else the report's own check
  };
  for (const Case c : {Case{"a push under way", true}, Case{"a report under way", false}}) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    GatedBackend hb(kUser);
    hb.SetSessionRoot(dir.path());
    auto b = Broker::New(&hb, kUser, {});
    auto sid = b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "tui");
    ASSERT_TRUE(sid) << sid.error().Text();
    // Made by another party: its table keeps its own row without children,
    // so a push the drop overtook would have something to send.
    ASSERT_OK(notify_store::WriteCreator(dir.Join(*sid), "", "", "bob", std::string(32, 'b'), "agent"));
    AttachIdentity who = Who("SHA256:agent", "agent");
    who.OriginSID = *sid;
    auto sub = b->Events().Subscribe();
    ASSERT_OK(b->ActivityReport(context::Background(), who, Report(*sid, Hex(1))));
    ASSERT_EQ(NextTable(sub), std::vector<std::string>{Hex(1).substr(0, 12)});

    errors::Status late = errors::Ok();
    std::thread reporter;
    if (c.push) {
      // The report's own check lists first; the push's listing is held.
      ASSERT_OK(b->ActivityReport(context::Background(), who, Report(*sid, Hex(2))));
      hb.Arm();
    } else {
      hb.Arm();
      reporter = std::thread([&] { late = b->ActivityReport(context::Background(), who, Report(*sid, Hex(2))); });
    }
    hb.AwaitHeld();
    AgentTimingTestPeer::Drop(*b, *sid);
    hb.Release();
    if (reporter.joinable()) reporter.join();
    if (!c.push) {
      ASSERT_FALSE(late);
      EXPECT_EQ(late.error().Text(), "broker: activity report refused");
    }

    // Pushes run one after another: the next one pushed is the fresh
    // child's alone, with nothing of the work the drop overtook.
    ASSERT_OK(b->ActivityReport(context::Background(), who, Report(*sid, Hex(3))));
    EXPECT_EQ(NextTable(sub), std::vector<std::string>{Hex(3).substr(0, 12)});
    auto rows = b->List(context::Background());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    ASSERT_EQ(rows->at(0).activity.size(), 2u);
    EXPECT_EQ(rows->at(0).activity[1].path, Hex(3).substr(0, 12));
    sub.cancel();
  }
}

// A delivery task for an agent that stays busy: every pass answers "not
// now" and the task keeps polling until its lifetime runs out.
// An agent's report bound to the session's foreground program, as the
// holder records it once the agent has said who it is.
void BindReport(const std::string& sdir) {
  ASSERT_OK(harness_report::Save(sdir, "claude", "/tmp", "conv-1", "", std::chrono::system_clock::now()));
  auto report = harness_report::Load(sdir);
  ASSERT_TRUE(report && *report);
  holder_state::State st;
  st.ForegroundProgram = holder_state::ForegroundProgram{.PID = 4242, .Start = 99};
  st.ReportBoundAt = (*report)->ReceivedAt;
  st.ReportBoundPID = 4242;
  st.ReportBoundStart = 99;
  ASSERT_OK(holder_state::Save(sdir + "/holder.json", st));
}

TEST(PTYDeliveryTask, EndsAfterItsLifetimeOnTheTaskClock) {
  const auto base = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_s{0};
  osys::Override clock(PTYTaskClock, std::function<std::chrono::steady_clock::time_point()>(
                                         [&] { return base + std::chrono::seconds(offset_s.load()); }));
  testsupport::TempDir dir, prompts;
  testsupport::FakeBackend hb{kUser};
  hb.SetSessionRoot(dir.path());
  hb.SetNewHolderVersion("dev");
  messages::Config cfg;
  cfg.History = std::make_shared<messages::testing_support::FakeHistory>();
  // The default lifetime (24 h); passes 5 ms apart.
  auto b = Broker::New(&hb, kUser,
                       {WithMessageStore(cfg), WithPTYPromptDir([p = prompts.path()] { return std::optional(p); }),
                        WithPTYTimings(std::chrono::milliseconds(5), std::chrono::milliseconds(50), {})});
  auto created = b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "agent");
  ASSERT_TRUE(created);
  const std::string sid = *created, sdir = dir.Join(sid);
  testsupport::WriteText(prompts.Join("claude.json"), R"({"paste":"bracketed","submit":"enter"})");
  ASSERT_NO_FATAL_FAILURE(BindReport(sdir));
  ASSERT_OK(b->SignalTyped(context::Background(), sid, "working", "", ""));

  AttachIdentity person = Who("SHA256:" + std::string(43, 'A'));
  person.Stamp.From = *protocol::ParseCanonicalAddress("alice@box/d:laptop~SHA256:" + std::string(43, 'A'));
  person.Stamp.Class = "human";
  auto sender = b->MessageSender(context::Background(), person);
  auto to = b->MessageTarget(context::Background(), person, "s:" + sid);
  ASSERT_TRUE(to);
  auto sent = b->Messages().Send(sender, *to, {.to = "s:" + sid, .body = "hello"});
  ASSERT_TRUE(sent) << testsupport::ErrText(sent);

  // Each pass lists the sessions: a few passes, at each clock reading.
  auto passes = [&](int n) {
    const int from = hb.Calls("ListSessions");
    while (hb.Calls("ListSessions") < from + n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  passes(3);
  EXPECT_TRUE(AgentTimingTestPeer::Delivering(*b, sid));
  offset_s = 24 * 3600 - 1;
  passes(3);
  EXPECT_TRUE(AgentTimingTestPeer::Delivering(*b, sid)) << "a second short of its lifetime";
  offset_s = 24 * 3600;
  while (AgentTimingTestPeer::Delivering(*b, sid)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(b->Messages().Pending(sent->id)->state, "queued") << "left for the pull paths";
  b->StopPTY();
}

// Passes remember the records they found missing while the session folder
// stays unchanged; a record put in place after that (each of them written
// as its writer does, by a rename into the folder) is seen by the next
// pass.
TEST(PTYDeliveryTask, ARecordThatAppearsAfterPassesFoundItMissingIsSeen) {
  // Settled soon, but well past the clock's granularity of folder times.
  osys::Override settle(HolderMemoSettle, std::chrono::nanoseconds(std::chrono::milliseconds(20)));
  struct Case {
    const char* name;
    bool bound;  // the agent's report bound at the start
    int before, after;
    std::function<void(const std::string& sdir, const std::string& id)> appear;
  };
  const Case cases[] = {
      {"switched off", true, 1, 0,
       [](const std::string& sdir, const std::string&) { ASSERT_OK(pty_delivery::SetDeliver(sdir, "off")); }},
      {"the message attempted", true, 1, 0,
       [](const std::string& sdir, const std::string& id) { ASSERT_OK(pty_delivery::AddAttempts(sdir, {id})); }},
      {"the agent's report", false, 0, 1, [](const std::string& sdir, const std::string&) { BindReport(sdir); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir, prompts;
    testsupport::FakeBackend hb{kUser};
    hb.SetSessionRoot(dir.path());
    hb.SetNewHolderVersion("dev");
    messages::Config cfg;
    cfg.History = std::make_shared<messages::testing_support::FakeHistory>();
    // The task a send starts makes one pass and then waits out the test.
    auto b = Broker::New(&hb, kUser,
                         {WithMessageStore(cfg), WithPTYPromptDir([p = prompts.path()] { return std::optional(p); }),
                          WithPTYTimings(std::chrono::hours(1), {}, {})});
    auto created = b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "agent");
    ASSERT_TRUE(created);
    const std::string sid = *created, sdir = dir.Join(sid);
    testsupport::WriteText(prompts.Join("claude.json"), R"({"paste":"bracketed","submit":"enter"})");
    if (c.bound) ASSERT_NO_FATAL_FAILURE(BindReport(sdir));
    ASSERT_OK(b->SignalTyped(context::Background(), sid, "working", "", ""));
    AttachIdentity person = Who("SHA256:" + std::string(43, 'A'));
    person.Stamp.From = *protocol::ParseCanonicalAddress("alice@box/d:laptop~SHA256:" + std::string(43, 'A'));
    person.Stamp.Class = "human";
    auto sender = b->MessageSender(context::Background(), person);
    auto to = b->MessageTarget(context::Background(), person, "s:" + sid);
    ASSERT_TRUE(to);
    auto sent = b->Messages().Send(sender, *to, {.to = "s:" + sid, .body = "hello"});
    ASSERT_TRUE(sent) << testsupport::ErrText(sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // the folder has settled
    for (int i = 0; i < 2; ++i) EXPECT_EQ(AgentTimingTestPeer::Pass(*b, sid), c.before);
    c.appear(sdir, sent->id);
    EXPECT_EQ(AgentTimingTestPeer::Pass(*b, sid), c.after);
  }
}

}  // namespace
}  // namespace vormel::broker
