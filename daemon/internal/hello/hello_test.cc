/*
 * Tests the hello peek, the fixed refusal frame and the Gate. The peek must consume exactly one
 * length-prefixed frame and must tell a bad account name apart from framing and kind errors. The
 * gate must route hellos that arrive in pieces without reading past them, answer only a bad name
 * with the refusal, drop silent clients at the deadline, cap waiting connections without a thread
 * each, and keep one uid's flood from using up another uid's room. Routed is the shared recorder:
 * its route and drop callbacks append under one mutex and signal one condition variable that the
 * tests wait on, and its hold flag parks workers inside routing.
 */
#include "daemon/internal/hello/hello.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/protocol/frame.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::hello {
namespace {

// Builds expected bytes with the protocol's own frame writer, so they carry the same length prefix
// that Peek reads and RefusalFrame holds.
std::string Frame(std::string_view json) {
  protocol::StringWriter w;
  EXPECT_TRUE(protocol::WriteFrame(w, json).has_value());
  return w.Data();
}

// The user name is spliced into the JSON as it is, so callers pass names that need no escaping.
std::string HelloFrame(std::string_view user) {
  return Frame(std::string(R"({"kind":"auth.hello","payload":{"user":")") + std::string(user) + R"(","pubkeys":[]}})");
}

TEST(Peek, ReadsExactlyTheFrameAndJudgesTheName) {
  struct Case {
    const char* name;
    std::string input;
    std::string account;  // empty: the peek fails
    bool invalid_user;
    std::string text_prefix;
  };
  // A hello whose user field is 9000 bytes of 'a'. Its case expects the read error and not
  // ErrInvalidHelloUser, so the size check must reject it before any name check runs.
  const std::string big =
      Frame(std::string(R"({"kind":"auth.hello","payload":{"user":")") + std::string(9000, 'a') + "\"}}");
  const Case cases[] = {
      {"plain", HelloFrame("alice"), "alice", false, ""},
      {"space in the name", HelloFrame("al ice"), "", true, "hello: validate hello user: "},
      {"empty name", HelloFrame(""), "", true, "hello: validate hello user: "},
      {"not a hello", Frame(R"({"kind":"auth.result","payload":{"ok":true}})"), "", false, "hello: read auth hello: "},
      {"9000 bytes declared", big, "", false, "hello: read auth hello: "},
      {"cut short", HelloFrame("alice").substr(0, 10), "", false, "hello: read auth hello: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Trailing bytes are not the peek's: they must stay unread.
    protocol::StringReader r(c.input + "NEXT");
    auto p = Peek(r);
    if (!c.account.empty()) {
      ASSERT_TRUE(p.has_value()) << p.error().Text();
      EXPECT_EQ(p->account, c.account);
      EXPECT_EQ(p->bytes, c.input);
      EXPECT_EQ(r.Rest(), "NEXT");
      continue;
    }
    ASSERT_FALSE(p.has_value());
    // Only the two name failures match ErrInvalidHelloUser. Framing, kind and short-input errors
    // must not match it, because that match is what tells a refusal from a silent drop.
    EXPECT_EQ(errors::Is(p.error(), ErrInvalidHelloUser), c.invalid_user);
    // rfind with position 0 finds the prefix only at the start, so this checks that the text
    // begins with the prefix and leaves the wrapped cause after it free.
    EXPECT_EQ(p.error().Text().rfind(c.text_prefix, 0), 0u) << p.error().Text();
  }
}

TEST(Refusal, IsTheExactFrame) {
  const std::string json = R"({"kind":"auth.result","payload":{"ok":false,"error":"authentication failed"}})";
  EXPECT_EQ(RefusalFrame(), Frame(json));
  protocol::StringWriter w;
  WriteRefusal(w);
  EXPECT_EQ(w.Data(), Frame(json));
  // The refusal must reach the writer in a single write call, not as a header write followed by a
  // body write.
  EXPECT_EQ(w.Calls(), 1);
}

// Counts the entries of /proc/self/task except "." and "..", one for each thread of this process.
// It returns -1 when the directory cannot be opened.
int ThreadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

struct Routed {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> got;  // account, bytes
  std::vector<std::string> after;                        // what the client sent after its hello
  std::vector<std::string> dropped;
  bool hold = false;  // park routing until released

  // Records the hello and wakes the test, then parks while hold is set, so a test can keep every
  // worker busy. The lock is dropped around recv, which takes without blocking whatever the client
  // sent after its hello. The route owns the descriptor, so it closes it.
  Gate::Route Route() {
    return [this](const context::Context&, int fd, Peeked p) {
      std::unique_lock<std::mutex> l(mu);
      got.emplace_back(p.account, p.bytes);
      cv.notify_all();
      cv.wait(l, [&] { return !hold; });
      l.unlock();
      char buf[64];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      l.lock();
      // An empty entry means nothing was waiting after the hello, or recv failed.
      after.emplace_back(n > 0 ? std::string(buf, static_cast<size_t>(n)) : "");
      ::close(fd);
      cv.notify_all();
    };
  }
  Gate::Dropped Dropped() {
    return [this](const errors::Error& e, std::optional<std::uint32_t>) {
      std::lock_guard<std::mutex> l(mu);
      dropped.push_back(e.Text());
      cv.notify_all();
    };
  }
  template <class P>
  void WaitFor(P pred) {
    // The predicate runs with mu held, so it may read got, after and dropped directly.
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, pred);
  }
};

// Routing counts as done once the route function has returned, just after
// it signalled the test.
void WaitUnrouted(Gate& g, std::size_t n) {
  // Polls at most 5000 times, 1 ms apart, which is about five seconds, and then lets the check
  // report the count it sees.
  for (int i = 0; i < 5000 && g.Unrouted() != n; ++i) ::usleep(1000);
  EXPECT_EQ(g.Unrouted(), n);
}

// A connected Unix stream pair. The first end plays the client; the second is handed to the gate.
std::pair<int, int> Pair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {sv[0], sv[1]};
}

TEST(Gate, RoutesHellosArrivingInPiecesWithoutReadingFurther) {
  Routed r;
  auto gate = Gate::Start(context::Background(), {}, r.Route(), r.Dropped());
  ASSERT_TRUE(gate.has_value());
  auto [client, server] = Pair();
  ASSERT_TRUE((*gate)->Admit(server));
  const std::string hello = HelloFrame("bob");
  // Byte by byte, then the first bytes of what follows in the same write.
  for (size_t i = 0; i + 1 < hello.size(); ++i) ASSERT_EQ(::write(client, &hello[i], 1), 1);
  // Puts the last hello byte and "MORE" in one write. The route still finding "MORE" on the socket
  // shows that the gate read no further than the frame.
  const std::string last = hello.substr(hello.size() - 1) + "MORE";
  ASSERT_EQ(::write(client, last.data(), last.size()), static_cast<ssize_t>(last.size()));
  r.WaitFor([&] { return r.after.size() == 1; });
  EXPECT_EQ(r.got[0].first, "bob");
  EXPECT_EQ(r.got[0].second, hello);
  EXPECT_EQ(r.after[0], "MORE");
  ::close(client);
  WaitUnrouted(**gate, 0);
}

TEST(Gate, RefusesBadNamesAndDropsBadFramesSilently) {
  struct Case {
    const char* name;
    std::string input;
    std::string answer;
  };
  // Only a bad name gets the refusal frame. The other three cases expect an empty answer, meaning
  // the gate closed the socket without writing anything.
  const Case cases[] = {
      {"space in the name", HelloFrame("a b"), RefusalFrame()},
      {"first frame not a hello", Frame(R"({"kind":"auth.result","payload":{"ok":true}})"), ""},
      {"oversized", std::string("\0\0\x23\x28", 4), ""},
      {"ends early", HelloFrame("carol").substr(0, 7), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Routed r;
    auto gate = Gate::Start(context::Background(), {}, r.Route(), r.Dropped());
    ASSERT_TRUE(gate.has_value());
    auto [client, server] = Pair();
    ASSERT_TRUE((*gate)->Admit(server));
    ASSERT_EQ(::write(client, c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::shutdown(client, SHUT_WR);
    EXPECT_EQ(testsupport::ReadFd(client), c.answer);  // ends once the gate closes its side
    ::close(client);
    // Each failure is reported to Dropped exactly once, and the route never runs for it.
    r.WaitFor([&] { return r.dropped.size() == 1; });
    EXPECT_TRUE(r.got.empty());
    WaitUnrouted(**gate, 0);
  }
}

TEST(Gate, SilentClientIsDroppedAtTheDeadline) {
  Routed r;
  GateOptions o;
  // A 50 ms deadline. ReadFd returns empty once the gate closes its end, and the drop text is the
  // exact timeout error.
  o.timeout = std::chrono::milliseconds(50);
  auto gate = Gate::Start(context::Background(), o, r.Route(), r.Dropped());
  ASSERT_TRUE(gate.has_value());
  auto [client, server] = Pair();
  ASSERT_TRUE((*gate)->Admit(server));
  EXPECT_EQ(testsupport::ReadFd(client), "");
  r.WaitFor([&] { return r.dropped.size() == 1; });
  EXPECT_EQ(r.dropped[0], "hello: read auth hello: i/o timeout");
  ::close(client);
}

TEST(Gate, CapsUnroutedConnectionsWithoutAThreadEach) {
  Routed r;
  // Parks both workers inside the route, so routed hellos stay counted as unrouted.
  r.hold = true;
  GateOptions o;
  o.max_unrouted = 100;
  o.max_unrouted_per_uid = 100;
  o.workers = 2;
  auto gate = Gate::Start(context::Background(), o, r.Route(), r.Dropped());
  ASSERT_TRUE(gate.has_value());
  // Taken after Start, so the gate's own watcher and worker threads are already counted.
  const int threads_before = ThreadCount();
  std::vector<int> clients;
  for (int i = 0; i < 100; ++i) {
    auto [client, server] = Pair();
    clients.push_back(client);
    ASSERT_TRUE((*gate)->Admit(server)) << i;
  }
  // The 101st is refused at once and closed.
  auto [extra, extra_server] = Pair();
  EXPECT_FALSE((*gate)->Admit(extra_server));
  EXPECT_EQ(testsupport::ReadFd(extra), "");
  ::close(extra);
  // A hundred waiting connections cost no thread.
  EXPECT_EQ(ThreadCount(), threads_before);
  // Two complete hellos occupy both workers; the rest still wait.
  for (int i = 0; i < 2; ++i) {
    std::string h = HelloFrame("u" + std::to_string(i));
    ASSERT_EQ(::write(clients[static_cast<size_t>(i)], h.data(), h.size()), static_cast<ssize_t>(h.size()));
  }
  r.WaitFor([&] { return r.got.size() == 2; });
  // Still 100: the two routes have started but not returned, and a connection counts until its
  // route returns.
  EXPECT_EQ((*gate)->Unrouted(), 100u);
  {
    std::lock_guard<std::mutex> l(r.mu);
    r.hold = false;
    r.cv.notify_all();
  }
  r.WaitFor([&] { return r.after.size() == 2; });
  // Once both routes return, 98 remain, which is below the cap of 100, so the next Admit succeeds.
  WaitUnrouted(**gate, 98);
  auto [again, again_server] = Pair();
  EXPECT_TRUE((*gate)->Admit(again_server));
  ::close(again);
  for (int c : clients) ::close(c);
}

// A listening socket any account can reach, its connections admitted.
struct OpenListener {
  testsupport::TempDir dir;
  std::string path = dir.Join("s");
  int fd = -1;
  OpenListener() {
    ::chmod(dir.path().c_str(), 0755);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A backlog of 512 leaves room for every dial that is made before any accept.
    EXPECT_EQ(::listen(fd, 512), 0);
    ::chmod(path.c_str(), 0777);
  }
  ~OpenListener() { ::close(fd); }
  // Dials n times; the descriptors, -1 for a failed dial. Safe after fork.
  static void Dial(const char* path, int* out, int n) {
    for (int i = 0; i < n; ++i) {
      out[i] = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::size_t len = 0;
      while (path[len] != 0 && len + 1 < sizeof a.sun_path) {
        a.sun_path[len] = path[len];
        ++len;
      }
      if (::connect(out[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(out[i]);
        out[i] = -1;
      }
    }
  }
  // Accepts n connections into the gate; how many it admitted.
  int AdmitN(Gate& g, int n) {
    int admitted = 0;
    for (int i = 0; i < n; ++i) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      admitted += g.Admit(c) ? 1 : 0;
    }
    return admitted;
  }
};

TEST(Gate, OneUIDFloodingLeavesOtherUIDsTheirShare) {
  if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root to create a throwaway account";
  auto hostile = testsupport::EnsureTestAccount("vmtest-gateflood");
  ASSERT_TRUE(hostile.has_value()) << hostile.error().Text();
  auto lease = testsupport::HoldTestAccount(*hostile);
  ASSERT_TRUE(lease) << lease.error().Text();
  struct Case {
    const char* name;
    std::size_t max_total, per_uid;
    int flood;              // connections the hostile uid opens and never uses
    int want_hostile_held;  // of those, the ones the gate holds
    int others;             // connections of this process's uid that log in
  };
  const Case cases[] = {
      {"a uid past its share", 1024, 16, 40, 16, 8},
      {"the share and the total cap both hold", 20, 16, 40, 16, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenListener l;
    Routed r;
    std::atomic<int> dropped_share{0};
    GateOptions o;
    o.max_unrouted = c.max_total;
    o.max_unrouted_per_uid = c.per_uid;
    auto gate =
        Gate::Start(context::Background(), o, r.Route(), [&](const errors::Error& e, std::optional<std::uint32_t> uid) {
          // Counts only the share-full drops whose uid is the flooding account's.
          if (errors::Is(e, ErrUIDShareFull) && uid == hostile->uid) ++dropped_share;
        });
    ASSERT_TRUE(gate.has_value());
    // The hostile account dials, tells it is done, and holds its sockets
    // until the test lets it go.
    int ready[2], release[2];
    // ready tells the test that the dials are done. release keeps the child, and so its sockets,
    // alive until the test closes its write end.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const std::string path = l.path;
    const int flood = c.flood;
    // Runs the dialling as the throwaway account, so the gate sees those connections under that
    // account's uid.
    std::thread attacker([&] {
      int rc = testsupport::RunAsAccount(*hostile, [&] {
        ::close(release[1]);  // so that the test's close ends the read below
        // The flood count must stay at or below 64, the size of this array.
        int fds[64];
        OpenListener::Dial(path.c_str(), fds, flood);
        char b = 1;
        (void)::write(ready[1], &b, 1);
        (void)::read(release[0], &b, 1);
        return 0;
      });
      EXPECT_EQ(rc, 0);
      ::close(ready[1]);  // a child that never got going ends the wait
    });
    char b;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    // Accepts the flood's connections in order. The gate holds the first per_uid of them and
    // closes the rest, reporting each one as ErrUIDShareFull.
    EXPECT_EQ(l.AdmitN(**gate, c.flood), c.want_hostile_held);
    EXPECT_EQ((*gate)->UnroutedOf(hostile->uid), static_cast<std::size_t>(c.want_hostile_held));
    EXPECT_EQ(dropped_share.load(), c.flood - c.want_hostile_held);
    // This process's uid is still served, every connection of it.
    std::vector<int> mine(static_cast<std::size_t>(c.others));
    OpenListener::Dial(path.c_str(), mine.data(), c.others);
    // This process's uid has its own share, so every one of its dials is admitted even while the
    // flood holds its full share.
    EXPECT_EQ(l.AdmitN(**gate, c.others), c.others);
    for (int i = 0; i < c.others; ++i) {
      std::string h = HelloFrame("u" + std::to_string(i));
      ASSERT_EQ(::write(mine[static_cast<std::size_t>(i)], h.data(), h.size()), static_cast<ssize_t>(h.size()));
    }
    r.WaitFor([&] { return r.after.size() == static_cast<std::size_t>(c.others); });
    for (int fd : mine) ::close(fd);
    ::close(release[1]);
    attacker.join();
    ::close(release[0]);
    ::close(ready[0]);
  }
}

}  // namespace
}  // namespace vormel::hello
