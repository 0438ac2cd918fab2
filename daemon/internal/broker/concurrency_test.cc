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

}  // namespace
}  // namespace vormel::broker
