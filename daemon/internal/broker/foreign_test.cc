// The register of connections by key and its sweep, driven tick by tick.
#include <condition_variable>
#include <deque>

#include "core/osys/osys.h"
#include "daemon/internal/broker/broker_testing.h"

namespace vormel::broker {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// Ticks the test hands out one by one; each sweep started takes its own
// source. `Tick` returns once the sweep has handled the tick.
class ManualTicks {
 public:
  ManualTicks() : hook_(NewSweepTicks, [this] { return Source(); }) {}

  void Tick(std::chrono::milliseconds at) {
    std::unique_lock lock(mu_);
    std::uint64_t want = swept_ + 1;
    queue_.push_back(TimePoint(at));
    cond_.notify_all();
    cond_.wait(lock, [&] { return swept_ >= want; });
  }
  void Swept() {
    std::lock_guard lock(mu_);
    swept_++;
    cond_.notify_all();
  }
  int Sources() {
    std::lock_guard lock(mu_);
    return sources_;
  }

 private:
  class Source final : public SweepTicks {
   public:
    explicit Source(ManualTicks* m) : m_(m) {}
    std::optional<TimePoint> Next(const context::Context& ctx) override {
      std::unique_lock lock(m_->mu_);
      while (m_->queue_.empty()) {
        if (ctx.Done()) return std::nullopt;
        m_->cond_.wait_for(lock, std::chrono::milliseconds(5));
      }
      TimePoint t = m_->queue_.front();
      m_->queue_.pop_front();
      return t;
    }

   private:
    ManualTicks* m_;
  };
  std::unique_ptr<SweepTicks> Source() {
    std::lock_guard lock(mu_);
    sources_++;
    return std::make_unique<class Source>(this);
  }

  std::mutex mu_;
  std::condition_variable cond_;
  std::deque<TimePoint> queue_;
  std::uint64_t swept_ = 0;
  int sources_ = 0;
  osys::Override<std::function<std::unique_ptr<SweepTicks>()>> hook_;
};

// The account's key records as the daemon's check sees them.
struct Keys {
  std::mutex mu;
  std::map<std::string, std::string> lapse;
  std::set<std::string> revoked;
  std::string stamp = "1";
  void Set(const std::string& fp, std::string why, bool gone = false) {
    std::lock_guard lock(mu);
    lapse[fp] = std::move(why);
    if (gone) revoked.insert(fp);
  }
  void Touch() {
    std::lock_guard lock(mu);
    stamp += "1";
  }
};

// Records how each connection was closed.
struct Closed {
  std::mutex mu;
  std::vector<std::string> seen;  // "<name>:<reason>"
  CloseConn For(std::string name) {
    return [this, name](std::string_view reason) {
      std::lock_guard lock(mu);
      seen.push_back(name + ":" + std::string(reason));
    };
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    auto out = seen;
    std::sort(out.begin(), out.end());
    return out;
  }
};

struct SweepFixture : BrokerFixture {
  ManualTicks ticks;
  Keys keys;
  Closed closed;
  SweepFixture() {
    ForeignCheck check;
    check.Lapse = [this](std::string_view fp) {
      std::lock_guard lock(keys.mu);
      auto it = keys.lapse.find(std::string(fp));
      return it == keys.lapse.end() ? std::string() : it->second;
    };
    check.Stamp = [this] {
      std::lock_guard lock(keys.mu);
      return keys.stamp;
    };
    check.Revoked = [this](std::string_view fp) {
      std::lock_guard lock(keys.mu);
      return keys.revoked.contains(std::string(fp));
    };
    check.Swept = [this] { ticks.Swept(); };
    b->SetForeignCheck(check);
  }
  ~SweepFixture() { b.reset(); }  // its sweeps go before the ticks and keys
};

using std::chrono::milliseconds;

TEST(Foreign, ALapsedHumanGoesAtTheNextTickAfterAChangeAndAnAgentStays) {
  SweepFixture f;
  auto human = f.b->TrackForeignConn("SHA256:k", f.closed.For("human"));
  human.MarkHuman();
  auto agent = f.b->TrackForeignConn("SHA256:k", f.closed.For("agent"));
  f.ticks.Tick(milliseconds(0));  // the first tick sweeps: nothing has lapsed
  EXPECT_TRUE(f.closed.Seen().empty());

  f.keys.Set("SHA256:k", "not approved");
  f.ticks.Tick(milliseconds(500));  // same stamp, under 5 s: no sweep
  EXPECT_TRUE(f.closed.Seen().empty());
  f.keys.Touch();
  f.ticks.Tick(milliseconds(1000));
  EXPECT_EQ(f.closed.Seen(), std::vector<std::string>{"human:not approved"});

  // The agent connection stays until its key's connections are closed.
  f.ticks.Tick(milliseconds(7000));
  EXPECT_EQ(f.closed.Seen().size(), 1u);
  EXPECT_EQ(f.b->CloseForeignConns("SHA256:k"), 1);
  EXPECT_EQ(f.closed.Seen(), (std::vector<std::string>{"agent:", "human:not approved"}));
  EXPECT_EQ(f.b->CloseForeignConns("SHA256:k"), 0);
  agent.Untrack();  // after its close: harmless
  human.MarkHuman();
}

TEST(Foreign, WithoutAChangeTheSweepComesEveryFiveSeconds) {
  SweepFixture f;
  auto human = f.b->TrackForeignConn("SHA256:k", f.closed.For("human"));
  human.MarkHuman();
  f.ticks.Tick(milliseconds(0));
  f.keys.Set("SHA256:k", "role viewer");
  f.ticks.Tick(milliseconds(4999));
  EXPECT_TRUE(f.closed.Seen().empty());
  f.ticks.Tick(milliseconds(5000));
  EXPECT_EQ(f.closed.Seen(), std::vector<std::string>{"human:role viewer"});
}

TEST(Foreign, TheSweepRunsOnlyWhileConnectionsAreTracked) {
  BrokerFixture bare;
  ManualTicks ticks;
  // No check known: tracked, but no sweep.
  auto c = bare.b->TrackForeignConn("SHA256:k", [](std::string_view) {});
  EXPECT_EQ(ticks.Sources(), 0);
  c.Untrack();

  SweepFixture f;
  auto a = f.b->TrackForeignConn("SHA256:a", f.closed.For("a"));
  auto b = f.b->TrackForeignConn("SHA256:b", f.closed.For("b"));
  EXPECT_EQ(f.ticks.Sources(), 1);
  a.Untrack();
  b.Untrack();
  auto again = f.b->TrackForeignConn("SHA256:a", f.closed.For("a"));
  EXPECT_EQ(f.ticks.Sources(), 2);
  f.ticks.Tick(milliseconds(0));
  EXPECT_EQ(f.b->CloseForeignConns("SHA256:none"), 0);
  EXPECT_TRUE(f.closed.Seen().empty());
}

// Revoking a key, or making it a viewer, reaches every connection of the
// key: own-account and gateway ones as well as those from other accounts.
TEST(Foreign, RevokedAndViewerKeysReachEveryConnection) {
  struct Case {
    std::string name, lapse;
    bool revoked;
    std::vector<std::string> closed;
  };
  std::vector<Case> cases = {
      {"revoked",
       "not approved",
       true,
       {"agent:revoked", "gateway:revoked", "human:not approved", "own:revoked", "viewer:revoked"}},
      {"made a viewer",
       "role viewer",
       false,
       {"agent:role viewer", "gateway:role viewer", "human:role viewer", "own:role viewer"}},
      // Own keys enrolled without approval keep working.
      {"not approved", "not approved", false, {"human:not approved"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SweepFixture f;
    auto own = f.b->TrackConn("SHA256:k", f.closed.For("own"));
    auto gateway = f.b->TrackConn("SHA256:k", f.closed.For("gateway"));
    auto human = f.b->TrackForeignConn("SHA256:k", f.closed.For("human"));
    human.MarkHuman();
    auto agent = f.b->TrackForeignConn("SHA256:k", f.closed.For("agent"));
    auto bystander = f.b->TrackConn("SHA256:other", f.closed.For("bystander"));
    // Admitted as a viewer already: a viewer key leaves it be.
    auto viewer = f.b->TrackConn("SHA256:k", f.closed.For("viewer"), true);
    f.ticks.Tick(milliseconds(0));
    f.keys.Set("SHA256:k", c.lapse, c.revoked);
    f.keys.Touch();
    f.ticks.Tick(milliseconds(500));
    EXPECT_EQ(f.closed.Seen(), c.closed);
  }
}

TEST(Foreign, CloseForeignConnsClosesEveryConnectionOfTheKey) {
  BrokerFixture f;
  Closed closed;
  auto own = f.b->TrackConn("SHA256:k", closed.For("own"));
  auto human = f.b->TrackForeignConn("SHA256:k", closed.For("human"));
  human.MarkHuman();
  auto other = f.b->TrackConn("SHA256:o", closed.For("other"));
  EXPECT_EQ(f.b->CloseForeignConns("SHA256:k"), 2);
  EXPECT_EQ(closed.Seen(), (std::vector<std::string>{"human:", "own:"}));
}

}  // namespace
}  // namespace vormel::broker
