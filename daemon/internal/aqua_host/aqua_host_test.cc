// The exchange against a fake host process serving a real socket (also one
// run by another account), and the kick-start through fake launchctl
// programs given by path.
#include "daemon/internal/aqua_host/aqua_host.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/tenant/session/listen_testing.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::aqua_host {
namespace {

namespace fs = std::filesystem;
using testsupport::ErrText;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// A sid of 32 lowercase letters that Validate accepts, as the "holder" case shows by expecting no
// error; every holder request in these tests uses it.
const std::string kSid(32, 'a');

// A host process: for each connection it reads the request to its end,
// keeps it in a file and answers with the reply (none when empty; never
// when hang is set).
class FakeHost {
 public:
  // Forks the serving child and blocks until the child writes one byte to the ready pipe, so no
  // test dials before the socket listens: 'r' means the listener came up and 'e' means ListenAt
  // failed. The child never returns from Serve, so only the parent runs the code after the fork.
  FakeHost(const std::string& sock, std::string reply, const std::string& request_file, bool hang = false) {
    int ready[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) Serve(sock, reply, request_file, hang, ready[1]);
    ::close(ready[1]);
    char r = 0;
    EXPECT_EQ(::read(ready[0], &r, 1), 1);
    EXPECT_EQ(r, 'r');
    ::close(ready[0]);
  }
  // SIGKILL followed by waitpid reaps the child, so each case's host has stopped answering before
  // the next case removes and rebinds the same path.
  ~FakeHost() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // The serving loop, in a child process (also one that became another
  // account); never returns.
  static void Serve(const std::string& sock, const std::string& reply, const std::string& request_file, bool hang,
                    int ready) {
    ::signal(SIGPIPE, SIG_IGN);  // a client that left without reading
    // A negative descriptor from ListenAt becomes the 'e' byte that the parent's expectation
    // rejects.
    int fd = tenant::session::ListenAt(sock);
    char r = fd >= 0 ? 'r' : 'e';
    (void)!::write(ready, &r, 1);
    // Serves one connection at a time: the next accept waits until this connection has been
    // recorded and answered.
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      std::string got;
      char buf[4096];
      // Reads until end of stream or an error (n <= 0), so the file holds exactly the bytes the
      // client wrote before closing its side; a client that writes nothing leaves an empty file.
      for (;;) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, std::size_t(n));
      }
      // O_TRUNC keeps only the last connection's request, which the tests read back after each
      // exchange.
      int out = ::open(request_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      (void)!::write(out, got.data(), got.size());
      ::close(out);
      // A hanging host holds the connection open with no reply, so the client can only end its
      // read by cancellation.
      if (hang) {
        ::pause();
      }
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }

 private:
  // Stays -1 until the fork; the destructor signals and reaps this pid.
  pid_t pid_ = -1;
};

// The smallest holder request that passes Validate; its encoding is checked byte for byte, both
// directly and against what the fake host received.
SpawnRequest Holder() {
  return SpawnRequest{.Sid = kSid, .Cols = 80, .Rows = 24, .Term = "xterm-256color", .HolderVersion = "v1"};
}

// An empty err means Validate must succeed; any other text must match the error exactly.
TEST(Request, Validate) {
  struct Case {
    const char* name;
    SpawnRequest req;
    std::string err;
  };
  // Holder cases need a sid and may not set project or mode. Harness-host cases must leave sid,
  // size, term and cwd empty, and may set DataDir only to a clean absolute path: no "..", no
  // trailing slash and not relative.
  const Case cases[] = {
      {"holder", Holder(), ""},
      {"holder with project", SpawnRequest{.Sid = kSid, .Project = "p"},
       "aqua_host: a holder request carries no project or mode"},
      {"holder with mode", SpawnRequest{.Sid = kSid, .Mode = "next"},
       "aqua_host: a holder request carries no project or mode"},
      {"bad sid", SpawnRequest{.Sid = "ABC"}, "tenant/session: invalid sid \"ABC\""},
      {"relative cwd", SpawnRequest{.Sid = kSid, .Cwd = "tmp"}, "cwd \"tmp\": not an absolute path"},
      {"harness host", SpawnRequest{.Kind = "harness_host", .Project = "2024-01-02-demo"}, ""},
      {"harness host with sid", SpawnRequest{.Sid = kSid, .Kind = "harness_host", .Project = "2024-01-02-demo"},
       ErrHarnessHostFields.Text()},
      {"harness host with size", SpawnRequest{.Cols = 80, .Kind = "harness_host", .Project = "2024-01-02-demo"},
       ErrHarnessHostFields.Text()},
      {"harness host with a term", SpawnRequest{.Term = "x", .Kind = "harness_host", .Project = "2024-01-02-demo"},
       ErrHarnessHostFields.Text()},
      {"harness host with cwd", SpawnRequest{.Cwd = "/", .Kind = "harness_host", .Project = "2024-01-02-demo"},
       ErrHarnessHostFields.Text()},
      {"dot dot data dir", SpawnRequest{.DataDir = "/var/../etc", .Kind = "harness_host", .Project = "2024-01-02-demo"},
       "aqua_host: data dir \"/var/../etc\" is not a clean absolute path"},
      {"relative data dir", SpawnRequest{.DataDir = "var", .Kind = "harness_host", .Project = "2024-01-02-demo"},
       "aqua_host: data dir \"var\" is not a clean absolute path"},
      {"trailing slash", SpawnRequest{.DataDir = "/var/", .Kind = "harness_host", .Project = "2024-01-02-demo"},
       "aqua_host: data dir \"/var/\" is not a clean absolute path"},
      {"bad mode", SpawnRequest{.Kind = "harness_host", .Project = "2024-01-02-demo", .Mode = "later"},
       "tenant/pty: harness-host: unknown mode \"later\""},
      {"bad project", SpawnRequest{.Kind = "harness_host", .Project = "Demo"}, ""},
      {"other kind", SpawnRequest{.Sid = kSid, .Kind = "holder"}, "aqua_host: unknown request kind \"holder\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = ErrText(c.req.Validate());
    // For "bad project" only the prefix of the error text is pinned, because the text after it is
    // not fixed here; that case's err field is not compared.
    if (std::string_view(c.name) == "bad project") {
      EXPECT_TRUE(got.starts_with("tenant/pty: harness-host: protocol: ")) << got;
    } else {
      EXPECT_EQ(got, c.err);
    }
  }
}

// Sid, cols and rows carry no OmitEmpty, so they are always encoded: the harness-host JSON still
// has "sid":"" and two zeros, while empty optional fields drop out.
TEST(Request, ArgvAndEncoding) {
  SpawnRequest h{.Kind = "harness_host", .Project = "2024-01-02-demo", .Mode = "next"};
  EXPECT_EQ(h.HarnessHostArgv(), (std::vector<std::string>{"harness-host", "--project", "2024-01-02-demo", "--mode",
                                                           "next", "--domain", "aqua"}));
  EXPECT_EQ(*EncodeSpawnRequest(h),
            R"({"sid":"","cols":0,"rows":0,"kind":"harness_host","project":"2024-01-02-demo","mode":"next"})");
  // Once a data dir is set, "--data-dir" takes index 3, right after the project pair and before
  // the mode pair.
  h.DataDir = "/var/data";
  EXPECT_EQ(h.HarnessHostArgv()[3], "--data-dir");

  // For a holder, the data-dir pair forms the last two arguments, and "--aqua" must be followed by
  // "true".
  SpawnRequest r = Holder();
  r.DataDir = "/var/data";
  auto argv = r.HolderArgv();
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ(argv[0], "holder");
  EXPECT_EQ(argv[argv.size() - 2], "--data-dir");
  EXPECT_EQ(argv.back(), "/var/data");
  auto aqua = std::find(argv.begin(), argv.end(), "--aqua");
  ASSERT_NE(aqua, argv.end());
  EXPECT_EQ(*(aqua + 1), "true");
  // Keys appear in VORMEL_JSON declaration order; Reestablish=false and the empty strings are
  // omitted.
  EXPECT_EQ(*EncodeSpawnRequest(Holder()),
            R"({"sid":")" + kSid + R"(","cols":80,"rows":24,"term":"xterm-256color","holder_version":"v1"})");
}

// Each case starts a fresh fake host on the same path. It checks the returned pid, the error text
// and that the host received exactly the encoded request. It also checks that only a refusal fills
// Failure::host.
TEST(Client, Replies) {
  TempDir dir;
  const std::string sock = dir.path() + "/aqua.sock", req = dir.path() + "/request";
  struct Case {
    const char* name;
    std::string reply;
    int pid;
    std::string err;
  };
  // An "ok" reply with pid 1, with no pid, or with a pid past the pid range is malformed. An error
  // text is a refusal even when ok and a pid are present. The 5000-byte reply exceeds kMaxReply
  // (4096), so only a cut-off prefix is parsed and the result is "unexpected end of JSON input".
  const Case cases[] = {
      {"ok", "{\"ok\":true,\"pid\":4242,\"build\":\"b1\"}\n", 4242, ""},
      {"pid 1", "{\"ok\":true,\"pid\":1}\n", 0,
       "aqua_host: no valid reply from the aqua host: malformed reply \"{\\\"ok\\\":true,\\\"pid\\\":1}\\n\""},
      // A pid no process can have would be cut to some other process's.
      {"pid past the pid range", "{\"ok\":true,\"pid\":4294971538}", 0,
       "aqua_host: no valid reply from the aqua host: malformed reply \"{\\\"ok\\\":true,\\\"pid\\\":4294971538}\""},
      {"no pid", "{\"ok\":true}", 0,
       "aqua_host: no valid reply from the aqua host: malformed reply \"{\\\"ok\\\":true}\""},
      {"refused", "{\"ok\":true,\"pid\":4242,\"error\":\"x\"}\n", 0, "aqua_host: host refused the spawn: x"},
      {"nothing", "", 0,
       "aqua_host: no valid reply from the aqua host: the host closed the connection without a reply"},
      {"too long", "{\"error\":\"" + std::string(5000, 'e') + "\"}", 0,
       "aqua_host: no valid reply from the aqua host: malformed reply: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's socket file so the new host's bind does not meet an existing
    // path.
    fs::remove(sock);
    FakeHost host(sock, c.reply, req);
    Client client{.SocketPath = sock, .UID = ::geteuid()};
    Failure why;
    auto got = client.Spawn(context::Background(), Holder(), &why);
    EXPECT_EQ(ErrText(got), c.err);
    if (got) EXPECT_EQ(*got, c.pid);
    // The host receives the full request even when the reply is then malformed or refused.
    EXPECT_EQ(ReadText(req), *EncodeSpawnRequest(Holder()));
    EXPECT_EQ(why.host.has_value(), std::string_view(c.name) == "refused");
    if (!got && why.host) {
      EXPECT_TRUE(errors::Is(got.error(), ErrHostRefused));
      EXPECT_EQ(why.host->Text, "x");
    }
  }
}

// Three peers get no byte of the request. The first is a path where nothing listens, giving
// ErrNoHostAnswering wrapped around the dial error. The second is a peer whose uid cannot be
// obtained. The third is a peer whose uid differs from Client::UID.
TEST(Client, NothingSentWithoutTheRightPeer) {
  TempDir dir;
  const std::string sock = dir.path() + "/aqua.sock", req = dir.path() + "/request";
  Client client{.SocketPath = sock, .UID = ::geteuid()};
  auto none = client.Spawn(context::Background(), Holder());
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrNoHostAnswering));
  EXPECT_TRUE(ErrText(none).starts_with("aqua_host: no aqua host answering at " + sock + ": dial unix "))
      << ErrText(none);

  FakeHost host(sock, "{\"ok\":true,\"pid\":4242}", req);
  Client unsure = client;
  // An empty optional from peerUID means no uid was reported; the message then shows uid 0 with
  // reported=false.
  unsure.peerUID = [](int) { return std::optional<uid_t>(); };
  auto got = unsure.Spawn(context::Background(), Holder());
  EXPECT_EQ(ErrText(got), fmt::format("aqua_host: the host socket is served by another uid: the host at {} runs as uid "
                                      "0 (reported=false), not {}: not sending the request",
                                      sock, ::geteuid()));
  Client other = client;
  // The fake host runs as this process, so raising the expected UID by one makes the real peer uid
  // mismatch.
  other.UID = ::geteuid() + 1;
  auto wrong = other.Spawn(context::Background(), Holder());
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(errors::Is(wrong.error(), ErrHostOtherUID));
  // The pause lets the host finish recording the last connection before the file is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ReadText(req), "");  // each connection got no byte
  // A request that fails Validate also makes Spawn fail.
  EXPECT_FALSE(client.Spawn(context::Background(), SpawnRequest{.Sid = "bad"}));
}

// Runs the fake host as a separate account, in a folder that account owns. The socket is then
// really served by another uid, and the kernel reports that uid (reported=true).
TEST(Client, AHostOfAnotherAccountGetsNoRequest) {
  if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root to create a test account";
  auto acct = testsupport::EnsureTestAccount("vmtest-aqua");
  ASSERT_TRUE(acct) << acct.error().Text();
  auto lease = testsupport::HoldTestAccount(*acct);
  ASSERT_TRUE(lease) << lease.error().Text();
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::string folder = testsupport::MakeAccountFolder(dir.path(), *acct, "host");
  ASSERT_FALSE(folder.empty());
  const std::string sock = folder + "/aqua.sock", req = folder + "/request";
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    // Drops supplementary groups, then the gid, then the uid; setuid must come last because
    // afterwards the gid can no longer be changed. Any failed step exits with 1.
    if (::setgroups(0, nullptr) != 0 || ::setgid(acct->gid) != 0 || ::setuid(acct->uid) != 0) ::_exit(1);
    // Serve never returns, so the child never reaches the parent's code below.
    FakeHost::Serve(sock, "{\"ok\":true,\"pid\":4242}", req, false, ready[1]);
  }
  ::close(ready[1]);
  // If the child exited without serving, its pipe end closes and this read returns 0, failing the
  // expectation instead of blocking.
  char r = 0;
  EXPECT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);
  Client client{.SocketPath = sock, .UID = ::geteuid()};
  auto got = client.Spawn(context::Background(), Holder());
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrHostOtherUID));
  EXPECT_NE(ErrText(got).find(fmt::format("runs as uid {} (reported=true)", acct->uid)), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ReadText(req), "");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The host reads the request and then pauses forever, so only the cancel ends Spawn. The expected
// text shows the cancel surfacing as the read-reply failure inside the no-valid-reply error.
TEST(Client, CancelDuringTheExchange) {
  TempDir dir;
  const std::string sock = dir.path() + "/aqua.sock";
  FakeHost host(sock, "", dir.path() + "/request", true);
  // cancel is copied into the thread, which fires it after 100 ms.
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread t([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  Client client{.SocketPath = sock, .UID = ::geteuid()};
  auto got = client.Spawn(ctx, Holder());
  t.join();
  EXPECT_EQ(ErrText(got), "aqua_host: no valid reply from the aqua host: read reply: context canceled");
}

// Writes an executable /bin/sh script with the given body and returns its path, for use as
// Starter::Launchctl.
std::string Script(const TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.path() + "/" + name;
  WriteText(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Each case changes one field of an otherwise valid Starter and expects that field's own error
// text.
TEST(Starter, Settings) {
  struct Case {
    const char* name;
    Starter s;
    std::string err;
  };
  const Starter ok{.Launchctl = "/bin/false", .UID = 501, .Label = "com.example.host", .SocketPath = "/x"};
  // Copies the valid base and applies a single change to the copy.
  auto with = [&](auto f) {
    Starter s = ok;
    f(s);
    return s;
  };
  const Case cases[] = {
      {"relative launchctl", with([](Starter& s) { s.Launchctl = "launchctl"; }),
       "aqua_host: launchctl \"launchctl\" is not an absolute path"},
      {"uid 0", with([](Starter& s) { s.UID = 0; }), "aqua_host: refusing gui domain for uid 0"},
      {"label dot", with([](Starter& s) { s.Label = ".hidden"; }), "aqua_host: refusing launchd label \".hidden\""},
      {"label dash", with([](Starter& s) { s.Label = "-x"; }), "aqua_host: refusing launchd label \"-x\""},
      {"label slash", with([](Starter& s) { s.Label = "a/b"; }), "aqua_host: refusing launchd label \"a/b\""},
      {"no socket", with([](Starter& s) { s.SocketPath = ""; }), "aqua_host: no host socket path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrText(c.s.Ensure(context::Background())), c.err);
  }
}

TEST(Starter, KickStart) {
  TempDir dir;
  const std::string sock = dir.path() + "/aqua.sock", ran = dir.path() + "/ran";
  struct Case {
    const char* name;
    std::string body;
    std::string err;
  };
  // The launchctl target has the form gui/<uid>/<label>.
  const std::string target = fmt::format("gui/{}/com.example.host", 501);
  // The script receives "kickstart" and the target as its first two arguments. Error output is
  // trimmed into the message, and a silent failure shows only the exit code. A script still
  // running after Wait is reported with exit -1. Exit 0 with no listener fails after Wait passes
  // without an answer on the socket.
  const Case cases[] = {
      {"fails with output", "echo \"$1 $2\" > '" + ran + "'\necho '  Bad request. ' >&2\nexit 3\n",
       "aqua_host: launchctl kickstart " + target + " failed (launchctl exit 3: Bad request.)"},
      {"fails silently", "exit 5\n", "aqua_host: launchctl kickstart " + target + " failed (launchctl exit 5)"},
      {"hangs", "exec sleep 30\n",
       "aqua_host: launchctl kickstart " + target + " did not finish within 300ms (launchctl exit -1)"},
      {"accepted, no host", "exit 0\n",
       "aqua_host: kickstart accepted but no host answered on " + sock + " within 300ms (launchctl exit 0)"},
  };
  // Every failure must match ErrNoHostAvailable and fill Failure::not_available.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Starter s{.Launchctl = Script(dir, "launchctl", c.body),
              .UID = 501,
              .Label = "com.example.host",
              .SocketPath = sock,
              .Wait = std::chrono::milliseconds(300)};
    Failure why;
    auto st = s.Ensure(context::Background(), &why);
    EXPECT_EQ(ErrText(st), c.err);
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrNoHostAvailable));
    ASSERT_TRUE(why.not_available);
  }
  // Only the first case's script writes this file, so it shows the arguments launchctl received.
  EXPECT_EQ(ReadText(ran), "kickstart " + target + "\n");

  // A host that answers needs no kick-start; one that comes up is seen.
  fs::remove(ran);
  // With a listener already on the socket, Ensure returns without running the script, so the ran
  // file is never created.
  int fd = tenant::session::ListenAt(sock);
  Starter up{.Launchctl = Script(dir, "launchctl", "touch '" + ran + "'\n"),
             .UID = 501,
             .Label = "com.example.host",
             .SocketPath = sock};
  EXPECT_OK(up.Ensure(context::Background()));
  EXPECT_FALSE(fs::exists(ran));
  ::close(fd);
  // With the socket gone, the next Ensure must kick-start. The thread starts listening 200 ms
  // later, inside the default 5 s wait, so Ensure sees the host come up and succeeds after running
  // the script.
  fs::remove(sock);
  up.Launchctl = Script(dir, "launchctl", "touch '" + ran + "'\n");
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fd = tenant::session::ListenAt(sock);
  });
  auto st = up.Ensure(context::Background());
  later.join();
  EXPECT_OK(st);
  EXPECT_TRUE(fs::exists(ran));
  ::close(fd);
}

}  // namespace
}  // namespace vormel::aqua_host
