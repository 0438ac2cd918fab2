/*
 * Tests the registry first with a scripted spawn and a settable clock, then with real accounts and
 * a stub child program. Fixture builds a Registry whose spawn is Starts::Fn, which can hold a
 * start until Release, fail it per account, or return a FakeChild whose control socket the test
 * holds. Clock replaces now, so back-off windows move only when Advance is called. Route-based
 * tests tell a refused connection from a handed-over one by what the client reads once the root
 * closes its copy. The RegistryWithAccounts tests point the policy channel root at a temporary
 * directory and restore it afterwards.
 */
#include "daemon/internal/childproc/registry.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "daemon/internal/childproc/testing.h"

#include "core/log/log.h"
#include "core/protocol/frame.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/hello/hello.h"
#include "daemon/internal/tenant/policy/policy.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::childproc {
namespace {

using namespace std::chrono_literals;

using testing::Pair;
using testing::ReadToEnd;
using testing::Report;
using testing::RouteAndWait;
using testing::SocketStream;

// A child without a process: the test holds the other end of its control
// socket and answers hand-offs itself.
struct FakeChild {
  std::shared_ptr<Child> child;
  // The test's end of the control socket, from which RecvConn reads what the registry hands over.
  int peer = -1;
  std::thread loop;
  std::mutex mu;
  // Appended by the loop thread and read by the tests, so every access takes mu.
  std::vector<Received> got;

  explicit FakeChild(std::string account) {
    auto [a, b] = Pair();
    Child::Parts p;
    p.ctl = fdpass::File(a, "ctl");
    p.username = std::move(account);
    // No process and no pid are given, which is why LostChildIsForgotten expects pid=-1 in the log
    // line.
    child = Child::Make(std::move(p));
    peer = b;
  }
  // Reads hand-offs until a receive fails, as it does once the destructor shuts the peer down;
  // until Serve is called, nothing is read and no receipt is sent.
  void Serve() {
    loop = std::thread([this] {
      for (;;) {
        auto r = RecvConn(peer);
        if (!r) return;
        std::lock_guard<std::mutex> l(mu);
        got.push_back(std::move(*r));
      }
    });
  }
  // Shutdown comes first so a RecvConn blocked in the loop returns and the join cannot hang; the
  // descriptor is closed only after the join, so the thread never reads a closed or reused number.
  ~FakeChild() {
    ::shutdown(peer, SHUT_RDWR);
    if (loop.joinable()) loop.join();
    ::close(peer);
  }
};

// A start that blocks until released, counting calls.
struct Starts {
  std::mutex mu;
  std::condition_variable cv;
  // True by default so starts return at once; a test sets it false before any start to hold every
  // start at the wait in Fn.
  bool release = true;
  int calls = 0;
  std::map<std::string, std::unique_ptr<FakeChild>> children;
  // Accounts whose start fails with the given error, checked only after the release wait.
  std::map<std::string, errors::Error> fail;
  std::set<std::string> wedged;  // children that read no hand-off until told

  // Each call counts itself and notifies before blocking, so WaitCalls can see that a start is
  // under way while it is still held.
  Registry::SpawnFn Fn() {
    return [this](const context::Context&, std::string_view account) -> errors::Result<std::shared_ptr<Child>> {
      std::unique_lock<std::mutex> l(mu);
      ++calls;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
      std::string name(account);
      if (auto it = fail.find(name); it != fail.end()) return errors::Fail(it->second);
      auto fc = std::make_unique<FakeChild>(name);
      if (!wedged.contains(name)) fc->Serve();
      auto c = fc->child;
      // A later start for the same account replaces the map entry, which destroys the earlier
      // FakeChild and shuts its peer down.
      children[name] = std::move(fc);
      return c;
    };
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  // Returns once at least n starts have begun, held or not.
  void WaitCalls(int n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return calls >= n; });
  }
};

struct Clock {
  std::mutex mu;
  // A fixed start, so only Advance moves the time and elapsed values in refusal texts come out
  // exact, e.g. an Advance of 1250ms shows as 1.25s.
  std::chrono::system_clock::time_point t = std::chrono::system_clock::time_point(std::chrono::hours(500000));
  Registry::Clock Fn() {
    return [this] {
      std::lock_guard<std::mutex> l(mu);
      return t;
    };
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> l(mu);
    t += d;
  }
};

struct Fixture {
  testsupport::TempDir policy;
  Starts starts;
  Clock clock;
  std::unique_ptr<Registry> reg;
  Fixture() {
    // Set before the registry exists, so every start in the test sees the temporary policy
    // directory.
    tenant::policy::SetChannelRoot(policy.path());
    reg = std::make_unique<Registry>();
    reg->spawn = starts.Fn();
    reg->now = clock.Fn();
  }
  ~Fixture() {
    // The registry is destroyed while the channel root still names the temporary directory, which
    // is removed only after this body, with the members.
    reg.reset();
    tenant::policy::SetChannelRoot("/nonexistent-vormel-policy");
  }
  // Routes a fresh connection; returns the error text ("" for none) and
  // what the client read before the root closed its copy.
  std::pair<std::string, std::string> Route(const std::string& account, std::string replay = "hello") {
    auto [client, server] = Pair();
    // server now belongs to the registry; the test keeps only the client end.
    auto s = RouteAndWait(*reg, account, server, replay);
    ::shutdown(client, SHUT_WR);
    std::string read;
    // A handed-over connection stays open in the (fake) child; only a
    // refused one ends here.
    if (!s) read = ReadToEnd(client);
    ::close(client);
    return {s ? "" : s.error().Text(), read};
  }
};

TEST(Registry, CallersDuringAStartShareItsChild) {
  Fixture f;
  // Holds the start so that the second caller has to arrive while it is under way.
  f.starts.release = false;
  std::vector<std::thread> callers;
  std::vector<std::string> results(2);
  // A start under way for one caller; a hand-off for the account waits on it.
  callers.emplace_back([&] {
    auto st = f.reg->Ensure(context::Background(), "ann");
    results[0] = st ? "" : st.error().Text();
  });
  f.starts.WaitCalls(1);
  callers.emplace_back([&] { results[1] = f.Route("ann", "r1").first; });
  while (f.reg->Waiters("ann") < 1) ::usleep(1000);
  f.starts.Release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(results[0], "");
  EXPECT_EQ(results[1], "");
  EXPECT_EQ(f.starts.calls, 1);
  auto& fc = *f.starts.children["ann"];
  // Gives any extra hand-off up to about five seconds to arrive; Ensure hands nothing over, so
  // exactly one, the Route's, may be received.
  for (int i = 0; i < 5000; ++i) {
    {
      std::lock_guard<std::mutex> l(fc.mu);
      if (fc.got.size() == 2) break;
    }
    ::usleep(1000);
  }
  std::lock_guard<std::mutex> l(fc.mu);
  ASSERT_EQ(fc.got.size(), 1u);
  // One start so far, so the account's spawn ID is 1.
  EXPECT_EQ(f.reg->SpawnID("ann"), 1u);
}

TEST(Registry, AWedgedChildDelaysOnlyItsOwnAccountsHandoffs) {
  Fixture f;
  f.starts.wedged.insert("ann");  // stopped: reads nothing, sends no receipt
  struct Outcomes {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> ann, bob;
  } out;
  // Builds a Done that records the outcome text ("" on success) and wakes the waits below.
  auto tell = [&](std::vector<std::string>& into) {
    return [&](errors::Status st) {
      std::lock_guard<std::mutex> l(out.mu);
      into.push_back(st ? "" : st.error().Text());
      out.cv.notify_all();
    };
  };
  std::vector<int> clients;
  // One caller routes everything: with a wedged child, each of ann's
  // hand-offs waits out its receipt, and none of that is the caller's.
  constexpr int kAnn = 40;
  for (int i = 0; i < kAnn; ++i) {
    auto [client, server] = Pair();
    clients.push_back(client);
    // Returns at once even though ann's child reads nothing: the hand-off waits in ann's lane, not
    // on this thread.
    f.reg->Route(context::Background(), "ann", server, "a", tell(out.ann));
  }
  for (int i = 0; i < 5; ++i) {
    auto [client, server] = Pair();
    clients.push_back(client);
    f.reg->Route(context::Background(), "bob", server, "b", tell(out.bob));
  }
  {
    std::unique_lock<std::mutex> l(out.mu);
    // All five of bob's hand-offs finish while ann's lane is still stuck behind its wedged child.
    out.cv.wait(l, [&] { return out.bob.size() == 5; });
    for (const auto& b : out.bob) EXPECT_EQ(b, "");
    // Past its lane's bound, ann's extra connections were refused at once;
    // the others still wait for ann's child.
    std::size_t refused = 0;
    for (const auto& a : out.ann) {
      // Every outcome ann has so far is a refusal, since none of its hand-offs can be delivered
      // yet.
      EXPECT_NE(a.find("connections already wait for that user's child"), std::string::npos) << a;
      ++refused;
    }
    // 40 routed and 32 fit in the lane, so at least 40 - 32 - 1 = 7 were refused; the bound leaves
    // room for one more to be accepted.
    EXPECT_GE(refused, static_cast<std::size_t>(kAnn) - kMaxLaneQueue - 1);
    EXPECT_LT(out.ann.size(), static_cast<std::size_t>(kAnn));
  }
  EXPECT_GT(f.reg->Queued("ann"), 0u);
  // Once ann's child reads again, what waited is handed over.
  f.starts.children["ann"]->Serve();
  {
    std::unique_lock<std::mutex> l(out.mu);
    out.cv.wait(l, [&] { return out.ann.size() == static_cast<std::size_t>(kAnn); });
    std::size_t ok = 0;
    for (const auto& a : out.ann) ok += a.empty() ? 1 : 0;
    // Once served, at least a full lane's worth of ann's connections reach the child.
    EXPECT_GE(ok, kMaxLaneQueue);
  }
  for (int c : clients) ::close(c);
}

// While an account's child is wedged, another uid's connections, or
// relayed streams from one client address, take only their share of the
// account's lane; the rest are answered busy at once, and the account's own
// uid still finds room.
TEST(Registry, OtherSourcesHoldOnlyTheirShareOfAnAccountsLane) {
  // seteuid below needs root to make a socket pair owned by another uid and to switch back.
  if (::geteuid() != 0) GTEST_SKIP() << "a peer of another uid needs root";
  Fixture f;
  f.starts.wedged.insert("ann");
  std::mutex mu;
  std::vector<std::string> foreign, own;
  auto tell = [&](std::vector<std::string>& into) {
    return [&](errors::Status st) {
      std::lock_guard<std::mutex> l(mu);
      into.push_back(st ? "" : st.error().Text());
    };
  };
  std::vector<int> clients;
  auto [first, first_server] = Pair();  // the account's own: starts the child
  clients.push_back(first);
  // The account's own connection starts the child, which reads nothing, so later hand-offs stay
  // queued.
  f.reg->Route(context::Background(), "ann", first_server, "a", tell(own));
  // Polls for up to about a second until the child is current, so the later routes queue behind
  // the wedged child rather than behind a start.
  for (int i = 0; i < 200 && f.reg->Current("ann") == nullptr; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_NE(f.reg->Current("ann"), nullptr);
  constexpr int kForeign = 20;
  int answered_busy = 0;
  for (int i = 0; i < kForeign; ++i) {
    // The euid is switched only while the pair is created, since the kernel records the peer
    // credentials then.
    ASSERT_EQ(::seteuid(65534), 0);
    auto [client, server] = Pair();  // the kernel records the uid at creation
    ASSERT_EQ(::seteuid(0), 0);
    clients.push_back(client);
    const std::size_t before = foreign.size();
    f.reg->Route(context::Background(), "ann", server, "b", tell(foreign));
    // An outcome already recorded when Route returns means it was refused at once on this thread;
    // the client then reads its busy frame.
    if (foreign.size() > before) {
      ::shutdown(client, SHUT_WR);
      answered_busy += ReadToEnd(client) == hello::BusyFrame() ? 1 : 0;
    }
  }
  // 20 connections from one other uid with a share of 8: at least 20 - 8 - 1 = 11 are answered
  // busy.
  EXPECT_GE(foreign.size(), std::size_t(kForeign) - kLaneShare - 1);
  EXPECT_EQ(answered_busy, int(foreign.size()));
  for (const auto& e : foreign) EXPECT_NE(e.find("connections already wait"), std::string::npos) << e;
  std::size_t relayed_busy = 0;
  std::vector<fdpass::File> ends;
  for (int i = 0; i < kForeign; ++i) {
    // Streams relayed from one client address count as one source, with their own share, and a
    // refusal fails as ErrLaneBusy.
    auto end = f.reg->RouteStreamEnd("ann", "203.0.113.7", "c");
    if (end) {
      ends.push_back(std::move(*end));
    } else {
      EXPECT_TRUE(errors::Is(end.error(), ErrLaneBusy)) << end.error().Text();
      ++relayed_busy;
    }
  }
  EXPECT_GE(relayed_busy, std::size_t(kForeign) - kLaneShare - 1);
  for (int i = 0; i < 5; ++i) {
    auto [client, server] = Pair();
    clients.push_back(client);
    // The account's own uid still finds room through the reserve, even with other sources holding
    // their shares.
    f.reg->Route(context::Background(), "ann", server, "a", tell(own));
  }
  {
    std::lock_guard<std::mutex> l(mu);
    // Nothing of the owner's has been answered while the child reads nothing.
    EXPECT_TRUE(own.empty()) << own.front();
  }
  f.starts.children["ann"]->Serve();
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard<std::mutex> l(mu);
      // Six are expected: the first connection that started the child plus the five above.
      if (own.size() == 6) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(own.size(), 6u);
  for (const auto& e : own) EXPECT_EQ(e, "");
  for (int c : clients) ::close(c);
}

TEST(Registry, LimitsRefuseWithTheirTexts) {
  Fixture f;
  f.starts.release = false;
  std::vector<std::thread> parked;
  // One owner and 32 waiters on one account.
  for (int i = 0; i < 33; ++i) parked.emplace_back([&] { (void)f.reg->Ensure(context::Background(), "ann"); });
  while (f.reg->Waiters("ann") < 32) ::usleep(1000);
  // The routed connection would be waiter 33, so it is refused, and it gets no frame.
  auto [text, read] = f.Route("ann");
  EXPECT_EQ(text,
            "childproc: no child for \"ann\": 32 callers are already waiting on that user's child resolution; "
            "refusing rather than parking another pre-auth connection on it");
  EXPECT_EQ(read, "");
  // Seven more accounts make eight starts in flight; the ninth is refused.
  for (int i = 0; i < 7; ++i) {
    parked.emplace_back([&, i] { (void)f.reg->Ensure(context::Background(), "u" + std::to_string(i)); });
  }
  f.starts.WaitCalls(8);
  // bob's start would be the ninth, so it is refused without a spawn call.
  EXPECT_EQ(f.Route("bob").first,
            "childproc: no child for \"bob\": 8 child resolutions are already in flight; refusing rather than "
            "queueing a pre-auth account lookup");
  f.starts.Release();
  for (auto& t : parked) t.join();
  // Eight spawn calls: all of ann's callers shared one start.
  EXPECT_EQ(f.starts.calls, 8);
}

TEST(Registry, BackoffSpacesOutStarts) {
  Fixture f;
  f.starts.fail["ann"] = errors::New("spawner broke");
  // The first failure passes the spawn error through under the account prefix.
  EXPECT_EQ(f.Route("ann").first, "childproc: no child for \"ann\": spawner broke");
  // 1250ms into the 2s window, so 750ms remain and the refusal names both figures.
  f.clock.Advance(std::chrono::milliseconds(1250));
  auto [text, read] = f.Route("ann");
  EXPECT_EQ(text,
            "childproc: no child for \"ann\": one was attempted 1.25s ago and there is none; not retrying for "
            "another 750ms");
  EXPECT_EQ(read, "");  // a transient refusal gets no frame
  EXPECT_EQ(f.starts.calls, 1);
  // 1250ms plus 750ms reaches the full window, so the next route may start again.
  f.clock.Advance(std::chrono::milliseconds(750));
  f.starts.fail.erase("ann");
  EXPECT_EQ(f.Route("ann").first, "");
  EXPECT_EQ(f.starts.calls, 2);
}

TEST(Registry, UnspawnableNamesGetTheRefusalFrameWithoutASecondLookup) {
  Fixture f;
  // Unspawnable marks the failure, which makes the refusal frame go to the client.
  f.starts.fail["ghost"] = Unspawnable(errors::New("childproc: \"ghost\" does not resolve to a real account"));
  struct Case {
    const char* name;
    std::string account;
    std::string text;
  };
  const Case cases[] = {
      {"first try", "ghost",
       "childproc: no child for \"ghost\": childproc: \"ghost\" does not resolve to a real account"},
      {"inside the window", "ghost",
       "childproc: no child for \"ghost\": one was attempted 0s ago and there is none; not retrying for another 2s"},
      {"invalid name", "bad name", "childproc: route: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [text, read] = f.Route(c.account);
    // rfind with position 0 checks the text as a prefix; the invalid name is refused before any
    // lookup.
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    // Each case, the window refusal and invalid name included, gets the refusal frame, unlike a
    // transient failure.
    EXPECT_EQ(read, hello::RefusalFrame());
  }
  // Only the first case reached spawn: the window answers the second, and the invalid name never
  // gets that far.
  EXPECT_EQ(f.starts.calls, 1);
}

TEST(Registry, FullNameTableMakesRoomOnlyFromUnspawnableEntries) {
  Fixture f;
  // Caps the table at three entries for the scope of this test.
  osys::Override limit(maxBackoffEntries, std::size_t{3});
  for (const char* n : {"a1", "a2", "a3"}) f.starts.fail[n] = errors::New("transient");
  for (const char* n : {"a1", "a2", "a3"}) (void)f.Route(n);
  // Three transient names fill the table inside the window, so a fourth is refused without a
  // start.
  EXPECT_EQ(f.Route("a4").first,
            "childproc: no child for \"a4\": 3 names that reached real accounts have been attempted inside the "
            "last 2s; refusing until that subsides");
  // The full 2s window passes, so the earlier entries no longer count.
  f.clock.Advance(std::chrono::milliseconds(2000));
  f.starts.fail["g1"] = Unspawnable(errors::New("no such account"));
  for (const char* n : {"b1", "b2"}) f.starts.fail[n] = errors::New("transient");
  for (const char* n : {"g1", "b1", "b2"}) (void)f.Route(n);
  // The unspawnable entry makes room for the new name.
  EXPECT_EQ(f.Route("b3").first, "");
  // 7 starts: a1 to a3, g1, b1, b2 and b3; a4 never started.
  EXPECT_EQ(f.starts.calls, 7);
}

TEST(Registry, LiveChildComesFirstAndStaysOnARefusedHandoff) {
  Fixture f;
  ASSERT_TRUE(f.reg->Ensure(context::Background(), "ann").has_value());
  auto child = f.reg->Current("ann");
  ASSERT_NE(child, nullptr);
  // Inside the window, a live child is still returned.
  EXPECT_TRUE(f.reg->Ensure(context::Background(), "ann").has_value());
  // One byte over MaxReplay makes the hand-off fail, yet the child is not evicted.
  auto [text, read] = f.Route("ann", std::string(MaxReplay + 1, 'x'));
  EXPECT_EQ(text, "childproc: route to \"ann\"'s child: childproc: handoff: replay is 8197 bytes, max 8196");
  EXPECT_EQ(f.reg->Current("ann"), child);
  // Evicting a child that is no longer current removes nothing.
  FakeChild other("ann");
  EXPECT_FALSE(f.reg->Evict("ann", other.child));
  EXPECT_EQ(f.reg->Current("ann"), child);
  EXPECT_EQ(f.starts.calls, 1);
}

TEST(Registry, LostChildIsForgotten) {
  Fixture f;
  // Captures log output so the lost-child line can be checked below.
  log::Capture logs;
  ASSERT_TRUE(f.reg->Ensure(context::Background(), "ann").has_value());
  auto& fc = *f.starts.children["ann"];
  ::shutdown(fc.peer, SHUT_RDWR);  // the child's end goes away
  // Polls for up to about five seconds until the registry notices the closed socket and forgets
  // the child.
  for (int i = 0; i < 5000 && f.reg->Current("ann") != nullptr; ++i) ::usleep(1000);
  EXPECT_EQ(f.reg->Current("ann"), nullptr);
  for (int i = 0; i < 5000 && logs.Text().find("childproc: child lost") == std::string::npos; ++i) ::usleep(1000);
  EXPECT_NE(logs.Text().find("childproc: child lost user=ann pid=-1"), std::string::npos) << logs.Text();
  // The next start waits out the window from the previous start.
  EXPECT_NE(f.Route("ann").first.find("not retrying"), std::string::npos);
  f.clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(f.Route("ann").first, "");
  // The second start raised the spawn ID to 2.
  EXPECT_EQ(f.reg->SpawnID("ann"), 2u);
}

TEST(Registry, StaleReceiptsDoNotAnswerTheNextHandoff) {
  Fixture f;
  ASSERT_TRUE(f.reg->Ensure(context::Background(), "ann").has_value());
  auto& fc = *f.starts.children["ann"];
  // Bytes with no hand-off waiting: at most one receipt stays pending and the
  // next hand-off discards it.
  ASSERT_EQ(::write(fc.peer, "\0\0\0\0\0", 5), 5);
  ::usleep(20000);
  EXPECT_EQ(f.Route("ann").first, "");
  for (int i = 0; i < 5000; ++i) {
    {
      std::lock_guard<std::mutex> l(fc.mu);
      if (!fc.got.empty()) break;
    }
    ::usleep(1000);
  }
  std::lock_guard<std::mutex> l(fc.mu);
  ASSERT_EQ(fc.got.size(), 1u);
  // The received hand-off carries the Fixture's default replay, so the stray bytes did not stand
  // in for its receipt.
  EXPECT_EQ(fc.got[0].handoff.Replay, "hello");
}

// ---- Real children ----

std::string Hex(std::string_view s) {
  // Two lowercase hex digits per byte, matching the replay field in the stub child's report.
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

TEST(RegistryWithAccounts, RoutesConnectionsAndStreamsToTheAccountsChild) {
  if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root to create accounts";
  auto acct = testsupport::EnsureTestAccount("vmtest-route");
  ASSERT_TRUE(acct.has_value()) << acct.error().Text();
  // The lease is held to the end of the test.
  auto lease = testsupport::HoldTestAccount(*acct);
  ASSERT_TRUE(lease) << lease.error().Text();
  testsupport::TempDir policy;
  tenant::policy::SetChannelRoot(policy.path());
  ::unsetenv("VORMEL_TEST_STUB");
  {
    Registry reg{WithPayload(testsupport::ProgramForAccounts(STUB_CHILD_PATH)), WithInstanceID("box-1")};
    protocol::StringWriter w;
    // One framed auth.hello message is the replay the child must see unchanged.
    ASSERT_TRUE(protocol::WriteFrame(w, R"({"kind":"auth.hello","payload":{"user":"vmtest-route"}})").has_value());
    const std::string hello_bytes = w.Data();

    // A local connection: the child sees the peeked bytes and the peer.
    auto [client, server] = Pair();
    auto routed = RouteAndWait(reg, acct->name, server, hello_bytes);
    ASSERT_TRUE(routed.has_value()) << routed.error().Text();
    ASSERT_EQ(::write(client, "ping", 4), 4);
    ::shutdown(client, SHUT_WR);
    auto rep = Report(ReadToEnd(client));
    ::close(client);
    // The child runs as the account's uid, and the peer fields name this test process, which
    // created the pair.
    EXPECT_EQ(rep["uid"], std::to_string(acct->uid));
    EXPECT_EQ(rep["replay"], Hex(hello_bytes));
    EXPECT_EQ(rep["haspeeruid"], "1");
    EXPECT_EQ(rep["peeruid"], std::to_string(::geteuid()));
    EXPECT_EQ(rep["peerpid"], std::to_string(::getpid()));
    EXPECT_EQ(rep["ip"], "");
    EXPECT_EQ(rep["got"], "ping");

    // A gateway stream: relayed through a socket pair, with its client IP
    // and no peer; a half-closed client still gets the answer.
    auto [remote, transport] = Pair();
    SocketStream stream(transport);
    errors::Status relayed;
    // RouteStream relays until the stream ends, so it runs on its own thread while the test writes
    // and reads.
    std::thread relay(
        [&] { relayed = reg.RouteStream(context::Background(), acct->name, stream, "198.51.100.7", hello_bytes); });
    ASSERT_EQ(::write(remote, "over the link", 13), 13);
    ::shutdown(remote, SHUT_WR);
    auto srep = Report(ReadToEnd(remote));
    ::close(remote);
    relay.join();
    EXPECT_TRUE(relayed.has_value()) << relayed.error().Text();
    EXPECT_EQ(srep["ip"], "198.51.100.7");
    EXPECT_EQ(srep["haspeeruid"], "0");
    EXPECT_EQ(srep["got"], "over the link");
    EXPECT_EQ(reg.SpawnID(acct->name), 1u);  // both went to the one child
  }
  tenant::policy::SetChannelRoot("/nonexistent-vormel-policy");
}

TEST(RegistryWithAccounts, NoSuchAccountIsRefusedLikeAFailedAuthentication) {
  testsupport::TempDir policy;
  tenant::policy::SetChannelRoot(policy.path());
  {
    Registry reg{WithPayload(testsupport::ProgramForAccounts(STUB_CHILD_PATH))};
    // The second attempt falls inside the back-off window and must still match ErrNotSpawnable and
    // get the refusal frame.
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      auto [client, server] = Pair();
      auto r = RouteAndWait(reg, "vmtest-nobody-here", server, "x");
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(errors::Is(r.error(), ErrNotSpawnable));
      EXPECT_EQ(ReadToEnd(client), hello::RefusalFrame());
      ::close(client);
    }
  }
  // Points the channel root away again after the registry is destroyed, as the Fixture does.
  tenant::policy::SetChannelRoot("/nonexistent-vormel-policy");
}

}  // namespace
}  // namespace vormel::childproc
