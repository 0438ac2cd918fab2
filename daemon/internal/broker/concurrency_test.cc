// Many clients at once: attaching, detaching, listing and holders dying
// underneath, then many takes, releases and detaches on the same sessions.
// Run under ThreadSanitizer by scripts/tsan.
#include <atomic>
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
  auto sub = f.b->Events().Subscribe();

  constexpr int kClients = 6;
  constexpr int kRounds = 12;
  std::atomic<int> attached{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      AttachIdentity who = Who(fmt::format("SHA256:key{}", c % 3), c % 2 ? "tui" : "app");
      for (int r = 0; r < kRounds; ++r) {
        const std::string& sid = sids[std::size_t((c + r) % 3)];
        auto s = f.b->Attach(context::Background(), sid, {80, 24});
        if (!s) continue;  // a dying holder may refuse; the next round tries again
        attached++;
        std::uint64_t id = f.b->RegisterAttach(sid, who, [] {});
        if (r % 3 == 0) (void)f.b->List(context::Background());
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
      f.hb.SetHolderAlive(sids[std::size_t(r % 3)], r % 2 == 0);
      (void)f.b->List(context::Background());
    }
  });
  for (auto& t : clients) t.join();
  chaos.join();
  EXPECT_GT(attached.load(), 0);
  for (const auto& sid : sids) EXPECT_FALSE(f.b->IsAttached(sid)) << sid;
  // Every detached event follows an attached one of the same session.
  std::map<std::string, int> open;
  for (const auto& e : Drain(sub)) {
    if (e.event == "attached") open[e.sid]++;
    if (e.event == "detached") {
      EXPECT_GE(--open[e.sid], 0) << e.sid;
    }
  }
  sub.cancel();
}

TEST(Concurrency, ManyTakesReleasesAndDetaches) {
  Notices notices;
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
        auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(30));
        std::uint64_t attach = std::uint64_t(c * 1000 + r + 1);
        switch (r % 5) {
          case 0:
            (void)f.b->ClaimWriterRelay(ctx, sid, attach, Relay{.Gate = [](bool) {}, .Cancel = [] {}}, who);
            break;
          case 1: (void)f.b->Take(ctx, sid, who); break;
          case 2:
            (void)f.b->CheckInput(sid, who);
            f.b->NoteRelayInput(sid, attach - 2);
            break;
          case 3:
            (void)f.b->Release(sid, who);
            (void)f.b->AnswerTake(sid, "SHA256:k0", 0, r % 2 == 0, who);
            break;
          case 4:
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
  ASSERT_TRUE(f.b->ClaimWriter(context::Background(), sid, 0, nullptr, nullptr, Who("SHA256:last")));
  auto seen = notices.Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "take SHA256:last");
  auto log = f.b->TakeLog(context::Background(), sid, 0);
  ASSERT_TRUE(log);
  ASSERT_FALSE(log->empty());
  EXPECT_EQ(log->back().by.fp, "SHA256:last");
}

}  // namespace
}  // namespace vormel::broker
