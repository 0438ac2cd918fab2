// The payload swap's replacement of live children: order, skips, the
// failure that names the accounts already moved, the start that brings no
// control channel and the old child that went away during the start; and
// real stub children replaced by real ones.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/env.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/childproc/registry.h"
#include "daemon/internal/childproc/testing.h"
#include "daemon/internal/tenant/policy/policy.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::childproc {
namespace {

using testing::Pair;

// Children without processes; the test keeps the far ends of their control
// sockets open so they count as alive.
struct Starts {
  // Guards every field below. The start releases it around the hook so the hook can call back into
  // the registry or reassign during.
  std::mutex mu;
  std::vector<std::string> order;
  // Accounts whose start fails with the mapped error. The name is still recorded in order first.
  std::map<std::string, errors::Error> fail;
  // Accounts whose child is made with no control socket, so Replace's HasConn check rejects it.
  std::set<std::string> no_channel;
  std::function<void(const std::string&)> during;  // runs inside the start
  // Far ends of the control sockets. They stay open until the Starts object is destroyed, so the
  // children count as alive.
  std::vector<int> peers;

  Registry::SpawnFn Fn() {
    return [this](const context::Context&, std::string_view account) -> errors::Result<std::shared_ptr<Child>> {
      std::string name(account);
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard<std::mutex> l(mu);
        order.push_back(name);
        hook = during;
        if (auto it = fail.find(name); it != fail.end()) return errors::Fail(it->second);
      }
      // Runs outside the lock. AnAccountAlreadyBeingReplacedIsSkipped runs a nested ReplaceLive
      // here, which re-enters this start and would otherwise block on mu.
      if (hook) hook(name);
      Child::Parts p;
      p.username = name;
      std::lock_guard<std::mutex> l(mu);
      if (!no_channel.contains(name)) {
        auto [a, b] = Pair();
        p.ctl = fdpass::File(a, "ctl");
        peers.push_back(b);
      }
      return Child::Make(std::move(p));
    };
  }
  // Only the recorded order is reset; the fail, no_channel and peers fields are kept.
  void Clear() {
    std::lock_guard<std::mutex> l(mu);
    order.clear();
  }
  ~Starts() {
    for (int fd : peers) ::close(fd);
  }
};

struct Fixture {
  testsupport::TempDir policy;
  Starts starts;
  std::unique_ptr<Registry> reg;
  // The accounts are ensured through the fake start, so each begins with spawn ID 1. Clear then
  // drops those starts, so order holds only the replace's starts.
  Fixture(const std::vector<std::string>& accounts) {
    tenant::policy::SetChannelRoot(policy.path());
    reg = std::make_unique<Registry>();
    reg->spawn = starts.Fn();
    for (const auto& a : accounts) EXPECT_OK(reg->Ensure(context::Background(), a));
    starts.Clear();
  }
  // The registry is torn down before the channel root is pointed away from the temporary
  // directory.
  ~Fixture() {
    reg.reset();
    tenant::policy::SetChannelRoot("/nonexistent-vormel-policy");
  }
};

// In byte order, uppercase sorts before lowercase: "Bob" < "alice" < "bob" < "zed". Each account's
// spawn ID goes from 1 to 2.
TEST(ReplaceLive, ReplacesEveryLiveChildInByteOrderOfNames) {
  Fixture f({"zed", "Bob", "alice", "bob"});
  std::map<std::string, std::shared_ptr<Child>> before;
  for (auto a : {"zed", "Bob", "alice", "bob"}) before[a] = f.reg->Current(a);
  ASSERT_OK(f.reg->ReplaceLive(context::Background()));
  EXPECT_EQ(f.starts.order, (std::vector<std::string>{"Bob", "alice", "bob", "zed"}));
  for (auto& [a, old] : before) {
    SCOPED_TRACE(a);
    auto now = f.reg->Current(a);
    ASSERT_TRUE(now);
    EXPECT_NE(now, old);
    EXPECT_EQ(f.reg->SpawnID(a), 2u);
  }
}

TEST(ReplaceLive, WithNoChildrenThereIsNothingToDo) {
  Fixture f({});
  EXPECT_OK(f.reg->ReplaceLive(context::Background()));
  EXPECT_TRUE(f.starts.order.empty());
}

// Accounts are ensured as c, a, b but replaced as a, b, c. The "pid -1" in the text comes from the
// fake children having no process. In the third case the unspawnable b is skipped, a and c move,
// and no error is returned.
TEST(ReplaceLive, FailuresStopTheSwapAndNameWhoMoved) {
  struct Case {
    std::string name;
    std::map<std::string, errors::Error> fail;
    std::vector<std::string> started;
    std::string err;  // "" for none
    std::set<std::string> moved;
  } cases[] = {
      {"the second of three",
       {{"b", errors::New("boom")}},
       {"a", "b"},
       R"(childproc: replace "b": the new child failed its doctor: boom; already on the new payload until their )"
       "child restarts: a (pid -1)",
       {"a"}},
      {"the first",
       {{"a", errors::New("boom")}},
       {"a"},
       R"(childproc: replace "a": the new child failed its doctor: boom)",
       {}},
      {"an unspawnable account is skipped",
       {{"b", Unspawnable(errors::New("no such account"))}},
       {"a", "b", "c"},
       "",
       {"a", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({"c", "a", "b"});
    f.starts.fail = c.fail;
    std::map<std::string, std::shared_ptr<Child>> before;
    for (auto a : {"a", "b", "c"}) before[a] = f.reg->Current(a);
    auto st = f.reg->ReplaceLive(context::Background());
    EXPECT_EQ(testsupport::ErrText(st), c.err);
    EXPECT_EQ(f.starts.order, c.started);
    for (auto& [a, old] : before) {
      SCOPED_TRACE(a);
      // An account counts as moved exactly when its current child differs from the one before the
      // swap.
      EXPECT_EQ(f.reg->Current(a) != old, c.moved.contains(a));
    }
  }
}

// The discarded candidate leaves the old child in place, and the error names the missing control
// channel.
TEST(ReplaceLive, AStartWithoutControlChannelIsDiscarded) {
  Fixture f({"a"});
  auto old = f.reg->Current("a");
  f.starts.no_channel.insert("a");
  EXPECT_EQ(testsupport::ErrText(f.reg->ReplaceLive(context::Background())),
            R"(childproc: replace "a": the spawner returned no control channel)");
  EXPECT_EQ(f.reg->Current("a"), old);
}

// Evicting a during its start makes Flip fail. The account stays empty and its spawn ID stays 1,
// while b's replace continues to 2.
TEST(ReplaceLive, AChildLostDuringItsReplaceIsNotBroughtBack) {
  Fixture f({"a", "b"});
  auto old = f.reg->Current("a");
  f.starts.during = [&](const std::string& name) {
    if (name == "a") f.reg->Evict("a", old);
  };
  EXPECT_OK(f.reg->ReplaceLive(context::Background()));
  EXPECT_FALSE(f.reg->Current("a"));
  EXPECT_EQ(f.reg->SpawnID("a"), 1u);
  EXPECT_EQ(f.reg->SpawnID("b"), 2u);
}

// The outer pass marks a and starts it. The hook clears itself so it does not recurse, then runs
// an inner pass. The inner pass skips a as in flight and moves b (ID 2). The outer pass then flips
// a (ID 2) and moves b again (ID 3).
TEST(ReplaceLive, AnAccountAlreadyBeingReplacedIsSkipped) {
  Fixture f({"a", "b"});
  errors::Status inner = errors::Ok();
  std::vector<std::string> inner_order;
  f.starts.during = [&](const std::string& name) {
    if (name != "a") return;
    f.starts.during = nullptr;
    inner = f.reg->ReplaceLive(context::Background());
  };
  EXPECT_OK(f.reg->ReplaceLive(context::Background()));
  EXPECT_OK(inner);
  // The outer swap started a, the inner one skipped a and moved b, then
  // the outer one moved b again.
  EXPECT_EQ(f.starts.order, (std::vector<std::string>{"a", "b", "b"}));
  EXPECT_EQ(f.reg->SpawnID("a"), 2u);
  EXPECT_EQ(f.reg->SpawnID("b"), 3u);
}

// The context is cancelled before the pass, so spawn is never called. Because a is the first
// account, the error carries no moved list.
TEST(ReplaceLive, AnEndedContextFailsTheStart) {
  Fixture f({"a"});
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  EXPECT_EQ(testsupport::ErrText(f.reg->ReplaceLive(ctx)),
            R"(childproc: replace "a": the new child failed its doctor: context canceled)");
  EXPECT_TRUE(f.starts.order.empty());
}

// Polls about every 10 ms, for at most 1000 tries (about 10 s), until kill with signal 0 fails.
bool Gone(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (::kill(pid, 0) != 0) return true;
    ::usleep(10000);
  }
  return false;
}

TEST(ReplaceLiveWithAccounts, RealChildrenAreReplacedAndTheOldOnesTold) {
  if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root to make throwaway accounts";
  auto acct = testsupport::EnsureTestAccount("vmtest-swap");
  ASSERT_TRUE(acct) << acct.error().Text();
  auto lease = testsupport::HoldTestAccount(*acct);  // another run may be starting the account's children
  ASSERT_TRUE(lease) << lease.error().Text();
  testsupport::TempDir policy;
  tenant::policy::SetChannelRoot(policy.path());
  // Each child starts a holder of its own; the first one's must survive
  // its child's replacement.
  testsupport::ScopedEnv stub("VORMEL_TEST_STUB", "holder");
  std::mutex mu;
  std::vector<pid_t> holders;
  // Records the number after each "holder-pid=" marker in the log; 11 is that marker's length.
  osys::Override<decltype(logOut)> hook{logOut, [&](std::string_view line) {
                                          auto at = line.find("holder-pid=");
                                          if (at == std::string_view::npos) return;
                                          std::lock_guard<std::mutex> l(mu);
                                          holders.push_back(std::atoi(std::string(line.substr(at + 11)).c_str()));
                                        }};
  auto holders_seen = [&] {
    std::lock_guard<std::mutex> l(mu);
    return holders.size();
  };
  {
    Registry reg({WithInstanceID("test-instance"), WithPayload(testsupport::ProgramForAccounts(STUB_CHILD_PATH))});
    ASSERT_OK(reg.Ensure(context::Background(), acct->name));
    auto old = reg.Current(acct->name);
    ASSERT_TRUE(old && old->Pid() > 0);
    ASSERT_OK(reg.ReplaceLive(context::Background()));
    auto now = reg.Current(acct->name);
    ASSERT_TRUE(now && now->Pid() > 0);
    EXPECT_NE(now->Pid(), old->Pid());
    EXPECT_TRUE(Gone(old->Pid())) << "the replaced child did not end on SIGTERM";
    EXPECT_EQ(::kill(now->Pid(), 0), 0);
    // Waits up to about 10 s for both holders to report.
    for (int i = 0; i < 1000 && holders_seen() < 2; ++i) ::usleep(10000);
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(holders.size(), 2u);
    // The first holder was started by the replaced child and must still run after SIGTERM ended
    // that child. Both holders are killed afterwards so they do not outlive the test.
    EXPECT_EQ(::kill(holders[0], 0), 0) << "the old child's holder ended with it";
    for (pid_t h : holders) ::kill(h, SIGKILL);
  }
  tenant::policy::SetChannelRoot("/nonexistent-vormel-policy");
}

}  // namespace
}  // namespace vormel::childproc
