// The notification tail and the notify loop over session folders in a
// scratch folder, with the broker's real board and desk.
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/log/log.h"
#include "core/notify/notify.h"
#include "core/osys/osys.h"
#include "core/protocol/ids.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/messages/desk_testing.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/testsupport/fake_backend.h"

namespace vormel::broker {

struct NotifyTestPeer {
  static std::size_t DeliveryCopies(Broker& b) { return b.notify_delivered_.Size(); }
  static bool TailKnows(Broker& b, const std::string& sid) {
    std::lock_guard lock(b.notify_tail_mu_);
    return b.notify_seen_.contains(sid) || b.notify_stamps_.contains(sid);
  }
};

namespace {

const std::string kUser = "alice";
const std::string kBox = "0123456789abcdef";
constexpr std::int64_t kStart = 1'800'000'000;

// Sessions can be left out of its listings.
struct HidingBackend : testsupport::FakeBackend {
  using FakeBackend::FakeBackend;
  std::mutex mu;
  std::set<std::string, std::less<>> hidden;

  void Hide(const std::string& sid, bool hide) {
    std::lock_guard lock(mu);
    if (hide) {
      hidden.insert(sid);
    } else {
      hidden.erase(sid);
    }
  }
  errors::Result<std::vector<session_metadata::SessionInfo>> ListSessions(const spawn::RequestContext& ctx,
                                                                          std::string_view account) override {
    auto list = FakeBackend::ListSessions(ctx, account);
    if (!list) return list;
    std::lock_guard lock(mu);
    std::erase_if(*list, [&](const auto& s) { return hidden.contains(s.Meta.Sid); });
    return list;
  }
};

struct TailFixture {
  testsupport::TempDir dir;
  HidingBackend hb{kUser};
  std::shared_ptr<messages::testing_support::FakeHistory> history =
      std::make_shared<messages::testing_support::FakeHistory>();
  std::atomic<std::int64_t> now{kStart};
  std::unique_ptr<Broker> b;
  EventBus::Subscription events;
  notice_board::Subscription notices;

  TailFixture() {
    hb.SetSessionRoot(dir.path());
    messages::Config cfg;
    cfg.History = history;
    b = Broker::New(&hb, kUser, {WithMessageStore(cfg), WithClock([this] { return now.load(); }), WithHostFP(kBox)});
    events = b->Events().Subscribe();
    auto [sub, initial] = b->Notices().Subscribe({.Topics = {"session.state"}}, nullptr, "");
    notices = std::move(sub);
  }
  ~TailFixture() { events.cancel(); }

  std::string NewSession() {
    auto sid = b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "tui");
    EXPECT_TRUE(sid) << sid.error().Text();
    return sid ? *sid : std::string();
  }
  std::string Dir(const std::string& sid) { return dir.Join(sid); }
  std::string SentPath(const std::string& sid) { return Dir(sid) + "/" + std::string(notify_store::kSentFile); }

  // A notification as the holder records it.
  std::string Raise(const std::string& sid, std::string code = "done") {
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(now.load()));
    notify_store::SentLine l{.ID = protocol::NewID(at),
                             .Code = std::move(code),
                             .From = kUser + "/" + sid.substr(0, 8),
                             .At = notify::FormatAt(at),
                             .Source = "explicit"};
    EXPECT_TRUE(notify_store::AppendSent(Dir(sid), at, l));
    now++;  // a later line has a later stamp
    return l.ID;
  }
  // Raw text at the end of the sent log, as a broken writer might leave it.
  void AppendRaw(const std::string& sid, std::string_view text) {
    auto old = testsupport::ReadText(SentPath(sid));
    testsupport::WriteText(SentPath(sid), old + std::string(text));
  }

  // The ids of the "notify" events since the last call.
  std::vector<std::string> Pushed() {
    std::vector<std::string> out;
    protocol::SessionEvent ev;
    while (events.queue->Next(ev, std::chrono::milliseconds(0)) == EventQueue::Pop::kEvent) {
      if (ev.event == "notify" && ev.notification) out.push_back(ev.notification->id);
    }
    return out;
  }
  std::vector<notify_store::DeliveryLine> Deliveries(const std::string& sid) {
    auto d = notify_store::ReadDeliveries(Dir(sid));
    EXPECT_TRUE(d) << d.error().Text();
    return d ? *d : std::vector<notify_store::DeliveryLine>{};
  }
  std::vector<protocol::Notice> StateNotices() {
    std::vector<protocol::Notice> out;
    protocol::NoticeFrame f;
    while (notices.Frames().TryNext(f) == notice_board::FrameQueue::Pop::kFrame) {
      if (f.notice) out.push_back(*f.notice);
    }
    return out;
  }
};

TEST(NotifyTail, LinesPresentAtTheFirstPassAreOnlyMarkedSeen) {
  TailFixture f;
  auto sid = f.NewSession();
  f.Raise(sid);
  f.b->TailNotifications();
  EXPECT_TRUE(f.Pushed().empty());
  EXPECT_TRUE(f.Deliveries(sid).empty());

  auto id = f.Raise(sid);
  f.b->TailNotifications();
  EXPECT_EQ(f.Pushed(), std::vector<std::string>{id});
  f.b->TailNotifications();  // once only
  EXPECT_TRUE(f.Pushed().empty());

  // Nobody attached: the delivery still names its (empty) recipients.
  auto d = f.Deliveries(sid);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].ID, id);
  EXPECT_EQ(d[0].Recipients, std::optional(std::vector<notify_store::Recipient>{}));
  EXPECT_NE(testsupport::ReadText(f.Dir(sid) + "/notify_delivered.jsonl").find(R"("recipients":[])"),
            std::string::npos);

  auto state = f.StateNotices();
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0].subject, kUser + "@" + kBox + "/s:" + sid);
  EXPECT_EQ(state[0].fields.at("attention").text(), "done");
}

// The tail keeps a copy of each running session's delivery file: a record
// another process adds between two notifications stays, and a session that
// ends loses its copy at the next listing (every fifth pass).
TEST(NotifyTail, DeliveryRecordsKeepOtherWritersLinesAndEndedSessionsDropTheirCopy) {
  TailFixture f;
  auto sid = f.NewSession();
  f.b->TailNotifications();
  auto first = f.Raise(sid);
  f.b->TailNotifications();
  EXPECT_EQ(NotifyTestPeer::DeliveryCopies(*f.b), 1u);

  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(f.now.load()));
  notify_store::DeliveryLine other{
      .ID = "by-another-serve", .At = notify::FormatAt(at), .Recipients = std::vector<notify_store::Recipient>{}};
  ASSERT_TRUE(notify_store::AppendDelivery(f.Dir(sid), at, other));
  auto second = f.Raise(sid);
  f.b->TailNotifications();
  std::vector<std::string> ids;
  for (const auto& d : f.Deliveries(sid)) ids.push_back(d.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{first, "by-another-serve", second}));

  for (int i = 0; i < 3; i++) f.b->TailNotifications();  // the sixth pass lists again
  EXPECT_EQ(NotifyTestPeer::DeliveryCopies(*f.b), 1u);
  f.hb.SetHolderAlive(sid, false);
  for (int i = 0; i < 5; i++) f.b->TailNotifications();
  EXPECT_EQ(NotifyTestPeer::DeliveryCopies(*f.b), 0u);
}

TEST(NotifyTail, ASessionFirstSeenLaterHasEveryLinePushed) {
  TailFixture f;
  f.b->TailNotifications();  // the first pass: no sessions yet
  auto sid = f.NewSession();
  auto a = f.Raise(sid);
  auto b = f.Raise(sid, "error");
  // The list is refreshed every fifth pass.
  std::vector<std::string> got;
  for (int i = 0; i < 5 && got.empty(); i++) {
    f.b->TailNotifications();
    got = f.Pushed();
  }
  EXPECT_EQ(got, (std::vector<std::string>{a, b}));
  EXPECT_EQ(f.Deliveries(sid).size(), 2u);
}

// A session left out of a listing is remembered while its folder is
// there, so that its lines are not pushed again when it is listed again;
// one whose folder is gone is forgotten.
TEST(NotifyTail, AnUnlistedSessionIsForgottenOnlyOnceItsFolderIsGone) {
  TailFixture f;
  auto kept = f.NewSession(), removed = f.NewSession();
  f.b->TailNotifications();
  f.Raise(kept);
  f.Raise(removed);
  f.b->TailNotifications();
  ASSERT_EQ(f.Pushed().size(), 2u);

  f.hb.Hide(kept, true);
  f.hb.Hide(removed, true);
  std::error_code ec;
  std::filesystem::remove_all(f.Dir(removed), ec);
  ASSERT_FALSE(ec);
  for (int i = 0; i < 5; i++) f.b->TailNotifications();  // a listing among them
  EXPECT_TRUE(NotifyTestPeer::TailKnows(*f.b, kept));
  EXPECT_FALSE(NotifyTestPeer::TailKnows(*f.b, removed));

  f.hb.Hide(kept, false);
  for (int i = 0; i < 5; i++) f.b->TailNotifications();
  EXPECT_TRUE(f.Pushed().empty()) << "a line already pushed is pushed again";
  auto later = f.Raise(kept);
  f.b->TailNotifications();
  EXPECT_EQ(f.Pushed(), std::vector<std::string>{later});
}

// A sent log that is missing for a while (its folder moved away, or the
// volume under it gone) comes back with lines that were pushed already.
TEST(NotifyTail, ALogMissingForAWhileIsNotPushedAgain) {
  TailFixture f;
  auto sid = f.NewSession();
  f.b->TailNotifications();
  auto id = f.Raise(sid);
  f.b->TailNotifications();
  ASSERT_EQ(f.Pushed(), std::vector<std::string>{id});

  ASSERT_EQ(::rename(f.Dir(sid).c_str(), (f.Dir(sid) + ".away").c_str()), 0);
  f.b->TailNotifications();
  ASSERT_EQ(::rename((f.Dir(sid) + ".away").c_str(), f.Dir(sid).c_str()), 0);
  f.b->TailNotifications();
  EXPECT_TRUE(f.Pushed().empty());
}

// Lines that do not decode, that were dropped or carry no id are never
// pushed; the lines after them are.
TEST(NotifyTail, BadLinesAreSkipped) {
  TailFixture f;
  auto sid = f.NewSession();
  f.b->TailNotifications();
  f.AppendRaw(sid, "{not json\n");
  f.AppendRaw(sid, R"({"at":"2026-12-15T00:00:00Z","source":"explicit","dropped":"code","raw_code":"x!"})"
                   "\n");
  f.AppendRaw(sid, R"({"code":"done","at":"2026-12-15T00:00:00Z","source":"auto"})"
                   "\n");
  f.AppendRaw(sid,
              R"({"id":"01DROPPEDWITHID","code":"done","at":"2026-12-15T00:00:00Z","source":"auto","dropped":"from"})"
              "\n");
  auto good = f.Raise(sid);
  f.b->TailNotifications();
  EXPECT_EQ(f.Pushed(), std::vector<std::string>{good});
}

// Every connection of the session and every notification watch is a
// recipient; only the watch's entry says so.
TEST(NotifyTail, RecipientsAreTheSessionsConnectionsAndTheWatches) {
  TailFixture f;
  auto sid = f.NewSession();
  f.b->TailNotifications();
  AttachIdentity phone{.Kind = "tui", .FP = "SHA256:phone", .Device = "phone", .Via = "gw"};
  AttachIdentity laptop{.Kind = "tui", .FP = "SHA256:laptop", .Device = "laptop"};
  AttachIdentity agent{.Kind = "agent", .FP = "SHA256:agent", .Device = "agent"};
  agent.OriginSID = "89abcdef0123456789abcdef01234567";
  auto v1 = f.b->RegisterViewer(sid, phone, "screen");
  auto v2 = f.b->RegisterViewer(sid, laptop, "screen");
  auto watch = f.b->SubscribeWatch(agent);
  auto id = f.Raise(sid);
  f.b->TailNotifications();
  f.b->CloseWatch(watch.id);
  f.b->UnregisterViewer(sid, v1);
  f.b->UnregisterViewer(sid, v2);

  auto d = f.Deliveries(sid);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].ID, id);
  ASSERT_TRUE(d[0].Recipients);
  const auto at = notify::FormatAt(std::chrono::system_clock::time_point(std::chrono::seconds(f.now.load())));
  std::vector<notify_store::Recipient> want = {
      {.Origin = "phone", .Route = "gw", .DeliveredAt = at},
      {.Origin = "laptop", .DeliveredAt = at},
      {.Origin = kUser + "/89abcdef", .DeliveredAt = at, .Watch = true},
  };
  EXPECT_EQ(*d[0].Recipients, want);
}

// A sent log replaced by a link or a FIFO fails its read without stalling
// the pass: the other session is served, and the log is read again at the
// next pass.
TEST(NotifyTail, ARefusedSentLogIsReadAgainAndStallsNoOne) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path, const std::string& elsewhere)> plant;
  };
  const std::vector<Case> cases = {
      {"symbolic link",
       [](const std::string& path, const std::string& elsewhere) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
       }},
      {"fifo",
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TailFixture f;
    auto bad = f.NewSession();
    auto good = f.NewSession();
    f.Raise(bad);
    f.b->TailNotifications();
    const std::string saved = testsupport::ReadText(f.SentPath(bad));
    const std::string elsewhere = f.dir.Join("elsewhere.jsonl");
    testsupport::WriteText(elsewhere, saved);
    c.plant(f.SentPath(bad), elsewhere);
    auto id = f.Raise(good);
    {
      log::Capture logs;
      f.b->TailNotifications();
      f.b->TailNotifications();
      int warned = 0;
      for (const auto& l : logs.Lines()) warned += l.find("broker: notify: read sent log") != std::string::npos;
      EXPECT_EQ(warned, 2) << logs.Text();
    }
    EXPECT_EQ(f.Pushed(), std::vector<std::string>{id});
    // Mended: a regular file again, and its new line comes through.
    ASSERT_EQ(::unlink(f.SentPath(bad).c_str()), 0);
    testsupport::WriteText(f.SentPath(bad), saved);
    auto later = f.Raise(bad);
    f.b->TailNotifications();
    EXPECT_EQ(f.Pushed(), std::vector<std::string>{later});
  }
}

TEST(NotifyTail, AMissingVolumeIsLoggedOnceUntilAListingSucceeds) {
  TailFixture f;
  log::Capture logs;
  f.hb.SetFailure("ListSessions", errors::Wrap("user root", paths::ErrVolumeNotMounted));
  for (int i = 0; i < 3; i++) f.b->TailNotifications();  // each pass lists until one succeeds
  f.hb.SetFailure("ListSessions", {});
  f.b->TailNotifications();
  f.hb.SetFailure("ListSessions", errors::Wrap("user root", paths::ErrVolumeNotMounted));
  for (int i = 0; i < 10; i++) f.b->TailNotifications();
  f.hb.SetFailure("ListSessions", errors::New("something else"));
  for (int i = 0; i < 10; i++) f.b->TailNotifications();
  int volume = 0, other = 0;
  for (const auto& l : logs.Lines()) {
    if (l.find("broker: notify: list sessions") == std::string::npos) continue;
    (l.find("volume not mounted") != std::string::npos ? volume : other)++;
  }
  EXPECT_EQ(volume, 2) << logs.Text();  // once per run of failures
  EXPECT_EQ(other, 2) << logs.Text();   // every relisting pass (each fifth)
}

AttachIdentity Watcher(std::string origin_sid) {
  AttachIdentity w{.Kind = "agent", .FP = "SHA256:watcher", .Device = "agent", .Via = "local"};
  w.OriginSID = std::move(origin_sid);
  return w;
}

std::vector<std::string> Ids(const std::vector<protocol::SessionEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) {
    EXPECT_EQ(e.event, "notify");
    if (e.notification) out.push_back(e.notification->id);
  }
  return out;
}

TEST(NotifyWatch, AWatchOutsideASessionIsNotRegistered) {
  TailFixture f;
  auto sid = f.NewSession();
  f.Raise(sid);
  f.b->TailNotifications();
  auto w = f.b->SubscribeWatch(Watcher(""));
  EXPECT_EQ(w.id, 0u);
  EXPECT_TRUE(w.backlog.empty());
  EXPECT_TRUE(f.b->Connections(sid).empty());
  f.b->CloseWatch(0);  // harmless
  w.cancel();
}

// Notifications the tail only marked seen (written before the first pass)
// go to the first watch, ordered by stamp across sessions; the second
// watch gets none of them.
TEST(NotifyWatch, TheFirstWatchIsReplayedTheUnacknowledgedOnce) {
  TailFixture f;
  auto s1 = f.NewSession();
  auto s2 = f.NewSession();
  auto a = f.Raise(s1);
  auto b = f.Raise(s2);
  auto c = f.Raise(s1);
  f.b->TailNotifications();
  EXPECT_TRUE(f.Pushed().empty());

  auto first = f.b->SubscribeWatch(Watcher("89abcdef0123456789abcdef01234567"));
  EXPECT_NE(first.id, 0u);
  EXPECT_EQ(Ids(first.backlog), (std::vector<std::string>{a, b, c}));
  auto d1 = f.Deliveries(s1);
  ASSERT_EQ(d1.size(), 2u);
  ASSERT_TRUE(d1[0].Recipients);
  ASSERT_EQ(d1[0].Recipients->size(), 1u);
  EXPECT_EQ((*d1[0].Recipients)[0].Origin, kUser + "/89abcdef");
  EXPECT_EQ((*d1[0].Recipients)[0].Route, "local");
  EXPECT_TRUE((*d1[0].Recipients)[0].Watch);

  auto second = f.b->SubscribeWatch(Watcher("fedcba9876543210fedcba9876543210"));
  EXPECT_TRUE(second.backlog.empty());
  // Both watches are listed for every session.
  EXPECT_EQ(f.b->Connections(s2).size(), 2u);
  f.b->CloseWatch(first.id);
  f.b->CloseWatch(second.id);
  first.cancel();
  second.cancel();
  EXPECT_TRUE(f.b->Connections(s2).empty());
}

// What the tail pushes while a watch is registered counts as received; a
// session the tail has not seen since its first pass is left to the tail.
TEST(NotifyWatch, TheTailsPushesAndItsLinesAreNotReplayed) {
  TailFixture f;
  f.b->TailNotifications();  // the first pass: no sessions yet
  auto sid = f.NewSession();
  auto early = f.Raise(sid);
  auto w1 = f.b->SubscribeWatch(Watcher("89abcdef0123456789abcdef01234567"));
  EXPECT_TRUE(w1.backlog.empty());  // the tail's, once it lists the session
  std::vector<std::string> got;
  for (int i = 0; i < 5 && got.empty(); i++) {
    f.b->TailNotifications();
    got = f.Pushed();
  }
  EXPECT_EQ(got, std::vector<std::string>{early});
  auto live = f.Raise(sid);
  f.b->TailNotifications();
  EXPECT_EQ(f.Pushed(), std::vector<std::string>{live});
  f.b->CloseWatch(w1.id);
  w1.cancel();

  auto w2 = f.b->SubscribeWatch(Watcher("fedcba9876543210fedcba9876543210"));
  EXPECT_TRUE(w2.backlog.empty());
  f.b->CloseWatch(w2.id);
  w2.cancel();
}

// Two lines with one id: the later one is replayed, once.
TEST(NotifyWatch, ARepeatedIdIsReplayedOnceAsItsLastLine) {
  TailFixture f;
  auto sid = f.NewSession();
  f.AppendRaw(sid, R"({"id":"01SAME","code":"done","at":"2026-12-15T00:00:00Z","source":"auto"})"
                   "\n");
  f.AppendRaw(sid, R"({"id":"01OTHER","code":"done","at":"2026-12-15T00:00:01Z","source":"auto"})"
                   "\n");
  f.AppendRaw(sid, R"({"id":"01SAME","code":"error","at":"2026-12-15T00:00:02Z","source":"auto"})"
                   "\n");
  f.b->TailNotifications();
  auto w = f.b->SubscribeWatch(Watcher("89abcdef0123456789abcdef01234567"));
  ASSERT_EQ(w.backlog.size(), 2u);
  EXPECT_EQ(w.backlog[0].notification->id, "01OTHER");
  EXPECT_EQ(w.backlog[1].notification->id, "01SAME");
  EXPECT_EQ(w.backlog[1].notification->code, "error");
  f.b->CloseWatch(w.id);
  w.cancel();
}

// The loop pushes at its ticks; StopNotify returns only once the tick that
// is running has finished, and after it nothing ticks again.
TEST(NotifyLoop, StopWaitsForTheRunningTick) {
  auto every = NoticeTickEvery;
  NoticeTickEvery = std::chrono::milliseconds(5);
  {
    TailFixture f;
    auto sid = f.NewSession();
    std::mutex mu;
    std::condition_variable cv;
    int stats = 0;
    bool hold = false, held = false;
    auto real = StatSentLog;
    osys::Override stat(StatSentLog, [&](const std::string& path) {
      std::unique_lock lock(mu);
      stats++;
      cv.notify_all();
      if (hold) {
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !hold; });
      }
      return real(path);
    });
    f.b->StartNotify();
    f.b->StartNotify();  // one loop only
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stats >= 2; });  // the first pass has ended
      hold = true;
    }
    auto id = f.Raise(sid);
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return held; });  // a tick is inside its pass
    }
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      f.b->StopNotify();
      stopped = true;
    });
    {
      std::lock_guard lock(mu);
      EXPECT_FALSE(stopped.load());
      hold = false;
    }
    cv.notify_all();
    stopper.join();
    // The held tick went on to deliver its line before the stop returned.
    EXPECT_EQ(f.Pushed(), std::vector<std::string>{id});
    int after = 0;
    {
      std::lock_guard lock(mu);
      after = stats;
    }
    f.b->StartNotify();  // stopped for good
    f.b->TailNotifications();
    std::lock_guard lock(mu);
    EXPECT_EQ(stats, after + 1);  // only the pass called by hand
  }
  NoticeTickEvery = every;
}

}  // namespace
}  // namespace vormel::broker
