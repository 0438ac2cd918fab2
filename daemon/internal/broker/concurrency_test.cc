// Many clients at once: attaching, detaching, listing and holders dying
// underneath, then many takes, releases and detaches on the same sessions.
// Run under ThreadSanitizer by scripts/tsan.
#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/core.h>

#include "core/protocol/pty_frame.h"
#include "daemon/internal/broker/broker_testing.h"

namespace vormel::broker {
namespace {

TEST(Concurrency, AttachDetachAndListAtOnce) {
  BrokerFixture f;
  testsupport::FakeHolders holders(f.hb);
  std::vector<std::string> sids;
  for (int i = 0; i < 3; ++i) sids.push_back(f.NewSession());
  // The subscription starts before any thread, so every attached and detached event is captured.
  auto sub = f.b->Events().Subscribe();

  constexpr int kClients = 6;
  constexpr int kRounds = 12;
  std::atomic<int> attached{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // Clients share three keys and alternate kinds, so several threads attach under the same
      // identity.
      AttachIdentity who = Who(fmt::format("SHA256:key{}", c % 3), c % 2 ? "tui" : "app");
      for (int r = 0; r < kRounds; ++r) {
        // Each round moves the client to another of the three sessions, (c + r) % 3.
        const std::string& sid = sids[std::size_t((c + r) % 3)];
        auto s = f.b->Attach(context::Background(), sid, {80, 24});
        if (!s) continue;  // a dying holder may refuse; the next round tries again
        attached++;
        // The id from RegisterAttach is the one UnregisterAttach takes below, so each round undoes
        // its own registration.
        std::uint64_t id = f.b->RegisterAttach(sid, who, [] {});
        if (r % 3 == 0) (void)f.b->List(context::Background());
        // Some rounds detach while the attachment is still registered.
        if (r % 4 == 1) {
          (void)f.b->Detach(sid, who);
        }
        f.b->UnregisterAttach(sid, id);
        (*s)->Close();
      }
    });
  }
  std::thread chaos([&] {
    for (int r = 0; r < 20; ++r) {
      // Holders flip between alive and dead under the clients, alternating each round over the
      // three sessions.
      f.hb.SetHolderAlive(sids[std::size_t(r % 3)], r % 2 == 0);
      (void)f.b->List(context::Background());
    }
  });
  for (auto& t : clients) t.join();
  chaos.join();
  EXPECT_GT(attached.load(), 0);
  // Once every client has unregistered and closed its stream, no session may still count as
  // attached.
  for (const auto& sid : sids) EXPECT_FALSE(f.b->IsAttached(sid)) << sid;
  // Every detached event follows an attached one of the same session.
  std::map<std::string, int> open;
  for (const auto& e : Drain(sub)) {
    if (e.event == "attached") open[e.sid]++;
    if (e.event == "detached") {
      // A count below zero would mean a detached event came before its attached one.
      EXPECT_GE(--open[e.sid], 0) << e.sid;
    }
  }
  sub.cancel();
}

TEST(Concurrency, ManyTakesReleasesAndDetaches) {
  Notices notices;
  // Notices records the neighbour notices the broker sends, which are read back through Seen.
  BrokerFixture f(true, {WithNeighbours(notices.Hook())});
  std::string sid = f.NewSession();
  constexpr int kClients = 6;
  constexpr int kRounds = 25;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      AttachIdentity who = Who(fmt::format("SHA256:k{}", c), "tui");
      if (c % 2) who.ClientID = fmt::format("client{}", c);
      for (int r = 0; r < kRounds; ++r) {
        // The 30 ms deadline stops a take that must wait from blocking its thread.
        auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(30));
        // Ids are unique per thread and round; for example, thread 2 in round 3 uses 2004.
        std::uint64_t attach = std::uint64_t(c * 1000 + r + 1);
        switch (r % 5) {
          case 0:
            (void)f.b->ClaimWriterRelay(ctx, sid, attach, Relay{.Gate = [](bool) {}, .Cancel = [] {}}, who);
            break;
          case 1: (void)f.b->Take(ctx, sid, who); break;
          case 2:
            (void)f.b->CheckInput(sid, who);
            // attach - 2 is the id this thread claimed with in case 0 two rounds earlier: thread
            // 1, round 2 gives 1003 - 2 = 1001, its round 0 id.
            f.b->NoteRelayInput(sid, attach - 2);
            break;
          case 3:
            (void)f.b->Release(sid, who);
            (void)f.b->AnswerTake(sid, "SHA256:k0", 0, r % 2 == 0, who);
            break;
          case 4:
            // Likewise attach - 4 reaches back to the case 0 claim: thread 1, round 4 gives 1005 -
            // 4 = 1001.
            f.b->UnclaimWriter(sid, attach - 4);
            (void)f.b->CancelTake(sid, who);
            (void)f.b->PendingTake(sid);
            (void)f.b->Connections(sid);
            break;
        }
        if (r % 7 == 0) (void)f.b->List(context::Background());
      }
    });
  }
  for (auto& t : clients) t.join();
  // Every drawn ticket was appended: one more change still gets through.
  f.b->ForgetRoles(sid);
  // This claim comes after every thread has stopped, so it must show up both as the last notice
  // and as the last take-log entry.
  ASSERT_TRUE(f.b->ClaimWriter(context::Background(), sid, 0, nullptr, nullptr, Who("SHA256:last")));
  auto seen = notices.Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "take SHA256:last");
  auto log = f.b->TakeLog(context::Background(), sid, 0);
  ASSERT_TRUE(log);
  ASSERT_FALSE(log->empty());
  EXPECT_EQ(log->back().by.fp, "SHA256:last");
}

// Relay clients, panes and their takes from many threads; at the end no
// role is left behind and the saved record is gone.
TEST(Concurrency, ClientsAndPanesAtOnce) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  // A shared counter, so attach ids never collide across threads.
  std::atomic<std::uint64_t> next{1};
  std::vector<std::thread> ts;
  for (int c = 0; c < kThreads; ++c) {
    ts.emplace_back([&, c] {
      AttachIdentity who = Who(fmt::format("SHA256:k{}", c % 2), "app");
      who.ClientID = fmt::format("c{}", c);
      for (int r = 0; r < kRounds; ++r) {
        std::uint64_t id = next++;
        Relay relay;
        // Threads 2 and 3 act as panes, while threads 0 and 1 act as relay clients.
        relay.PaneRole = c >= 2;
        relay.Gate = [](bool) {};
        relay.Cancel = [] {};
        if (relay.PaneRole) {
          f.b->JoinPaneReadOnly(sid, who, id, relay);
          (void)f.b->TakePane(sid, who, id);
        } else {
          // Even rounds attach eligible clients, which can be bound and get the automatic role.
          f.b->AttachClient(sid, who, id, relay, r % 2 == 0);
          auto [ctx, cancel] = context::WithCancel(context::Background());
          cancel();  // a take that cannot be granted at once gives up
          (void)f.b->TakeClient(ctx, sid, who, id);
        }
        (void)f.b->ModeFrame(sid, id);
        (void)f.b->PaneWriterOf(sid, who);
        // Each round ends the relay it started, so no role should survive the loop.
        f.b->UnclaimWriter(sid, id);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(f.b->Writer(sid));
  EXPECT_TRUE(f.b->Connections(sid).empty());
  // With no role left, the saved roles file is removed.
  EXPECT_FALSE(std::filesystem::exists(f.dir.Join(sid) + "/roles.json"));
}

// Tracking, marking, untracking and closing by key at once: every
// connection is closed at most once.
TEST(Concurrency, ConnectionsByKeyAtOnce) {
  BrokerFixture f;
  ForeignCheck check;
  // Only key k0 fails the check, and Stamp returns the same value every time.
  check.Lapse = [](std::string_view fp) { return fp == "SHA256:k0" ? std::string("not approved") : std::string(); };
  check.Stamp = [] { return std::string("same"); };
  f.b->SetForeignCheck(check);
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::mutex mu;
  std::map<int, int> closes;
  std::vector<std::thread> ts;
  for (int c = 0; c < kThreads; ++c) {
    ts.emplace_back([&, c] {
      for (int r = 0; r < kRounds; ++r) {
        int key = c * kRounds + r;
        // Closes are counted per key, and c * kRounds + r is unique for each connection.
        auto close = [&, key](std::string_view) {
          std::lock_guard lock(mu);
          closes[key]++;
        };
        std::string fp = fmt::format("SHA256:k{}", r % 2);
        // Odd threads track foreign connections and even ones plain connections, all over the same
        // two keys.
        auto conn = c % 2 ? f.b->TrackForeignConn(fp, close) : f.b->TrackConn(fp, close);
        conn.MarkHuman();
        // Every fifth round closes a key's foreign connections while other threads track and
        // untrack that same key.
        if (r % 5 == 0) (void)f.b->CloseForeignConns(fp);
        conn.Untrack();
      }
    });
  }
  for (auto& t : ts) t.join();
  std::lock_guard lock(mu);
  // Keys that were never closed do not appear in the map.
  for (const auto& [key, n] : closes) EXPECT_EQ(n, 1) << key;
}

}  // namespace
}  // namespace vormel::broker
