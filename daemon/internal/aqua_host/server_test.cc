// The host's strict request decoder and the refusals of a socket place the
// host must not serve from (the serving itself is exercised by the built
// program as a real account).
#include "daemon/internal/aqua_host/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/osys/osys.h"

#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/paths/paths.h"

namespace vormel::aqua_host {
namespace {

using testsupport::ErrText;

// The two size cases pad the same request with spaces: exact reaches kMaxRequest (8192) bytes and
// still decodes, because trailing white space is allowed; over reaches 8193 and is refused with a
// message quoting both numbers.
TEST(DecodeSpawnRequest, Cases) {
  const std::string harness = R"({"kind":"harness_host","project":"2026-01-02-webapp"})";
  std::string exact = harness;
  exact.resize(kMaxRequest, ' ');
  std::string over = harness;
  over.resize(kMaxRequest + 1, ' ');
  struct Case {
    std::string name, in, err;
  } cases[] = {
      {"plain", harness, ""},
      {"exactly the limit", exact, ""},
      {"trailing white space", harness + " \n\t", ""},
      {"one byte over", over, "aqua_host: request is 8193 bytes, limit 8192"},
      {"two objects", harness + "{}", "aqua_host: bad request: trailing data after the request"},
      {"unknown key", R"({"kind":"harness_host","project":"2026-01-02-webapp","x":1})",
       R"(aqua_host: bad request: json: unknown field "x")"},
      {"not json", "hello", "aqua_host: bad request: invalid character 'h' looking for beginning of value"},
      {"cut short", R"({"kind":)", "aqua_host: bad request: unexpected EOF"},
      {"holder with a project", R"({"sid":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","project":"p"})",
       "aqua_host: a holder request carries no project or mode"},
      {"relative data dir", R"({"kind":"harness_host","project":"2026-01-02-webapp","data_dir":"d"})",
       R"(aqua_host: data dir "d" is not a clean absolute path)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnRequest out;
    // Putting a value in Sid before decoding lets the failure branch show that a refusal resets
    // out to an empty SpawnRequest instead of leaving it as it was.
    out.Sid = "left over";
    auto st = DecodeSpawnRequest(c.in, out);
    // An empty err marks a case that must succeed; every such input is a harness request, so Kind
    // is checked against kKindHarnessHost.
    if (c.err.empty()) {
      EXPECT_OK(st);
      EXPECT_EQ(out.Kind, kKindHarnessHost);
    } else {
      // Messages are compared word for word, so any change to their wording or their "aqua_host:"
      // prefix must be made here too.
      EXPECT_EQ(ErrText(st), c.err);
      EXPECT_EQ(out, SpawnRequest{});
    }
  }
}

// Every case must fail before serving starts; a Config that got past the checks would serve on the
// background context until its 20 s default idle grace ran out.
TEST(Serve, RefusesPlacesItMustNotServeFrom) {
  testsupport::TempDir home;
  ASSERT_EQ(::mkdir((home.path() + "/real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real", (home.path() + "/link").c_str()), 0);
  // The test creates this folder itself, so it is owned by the test's own uid; the expected
  // message takes that uid from getuid().
  ASSERT_EQ(::mkdir((home.path() + "/root-owned").c_str(), 0700), 0);
  const std::string h = home.path();
  struct Case {
    std::string name;
    // The cases build Config by position: Home, Root, SocketPath, HolderBin, Version, UID.
    Config cfg;
    std::string err;
  } cases[] = {
      {"relative program",
       {h, "", h + "/s", "vormeld", "v", 4242},
       R"(aqua_host: holder binary "vormeld" is not an absolute path)"},
      {"root",
       {h, "", h + "/s", "/bin/true", "v", 0},
       "aqua_host: refusing to serve uid 0: the host runs as an ordinary user"},
      {"relative home",
       {"home", "", h + "/s", "/bin/true", "v", 4242},
       R"(aqua_host: home "home" is not an absolute path)"},
      {"outside home",
       {h, "", "/elsewhere/s", "/bin/true", "v", 4242},
       "aqua_host: socket \"/elsewhere/s\" is not under home \"" + h + "\""},
      {"outside root and home",
       {h, "/vol/u", "/elsewhere/s", "/bin/true", "v", 4242},
       "aqua_host: socket \"/elsewhere/s\" is under neither the user root \"/vol/u\" nor home \"" + h + "\""},
      {"root's volume missing", {h, "/nonexistent-volume/u", "/nonexistent-volume/u/s", "/bin/true", "v", 4242}, ""},
      {"linked folder",
       {h, "", h + "/link/s", "/bin/true", "v", 4242},
       "aqua_host: refusing socket directory: " + h + "/link is a symlink"},
      {"another owner's folder",
       {h, "", h + "/root-owned/s", "/bin/true", "v", 4242},
       "aqua_host: refusing socket directory: " + h + "/root-owned is owned by uid " + std::to_string(::getuid()) +
           ", not 4242"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Serve(context::Background(), c.cfg);
    ASSERT_FALSE(st);
    // The only case without a message puts Root on a volume that does not exist, and must fail
    // with paths::ErrVolumeNotMounted.
    if (c.err.empty()) {
      EXPECT_TRUE(errors::Is(st.error(), paths::ErrVolumeNotMounted)) << st.error().Text();
    } else {
      EXPECT_EQ(st.error().Text(), c.err);
    }
  }
}

// One exchange: the request, a half-close, the reply.
std::string Exchange(const std::string& sock, const std::string& request) {
  // The 5 s timeout bounds only the dial; cancel right after it means the write and read below
  // wait as long as the host takes.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(5));
  auto fd = osys::DialUnix(sock, ctx);
  cancel();
  // This placeholder is not JSON, so the caller's Unmarshal fails and reports the lost connection
  // as an ordinary test failure.
  if (!fd) return "<no connection>";
  (void)::write(*fd, request.data(), request.size());
  ::shutdown(*fd, SHUT_WR);
  std::string reply;
  char buf[1024];
  // Reads until end of file, so the reply is everything the host wrote before closing; a read
  // error just ends the reply early.
  for (ssize_t n; (n = ::read(*fd, buf, sizeof buf)) > 0;) reply.append(buf, std::size_t(n));
  ::close(*fd);
  return reply;
}

// In this process, as a made-up uid whose folder the test hands over: many
// requests at once, each answered from its own start, then the end of the
// context.
TEST(Serve, AnswersConcurrentRequestsAndEndsWithItsContext) {
  // Handing the folder to uid 4242 needs chown, which needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "the socket folder is handed to another uid";
  testsupport::TempDir home;
  const std::int64_t uid = 4242;
  ASSERT_EQ(::mkdir((home.path() + "/.vormel").c_str(), 0700), 0);
  // The socket folder is created 0700 and given to the served uid, the ownership the previous test
  // shows Serve demands.
  ASSERT_EQ(::chown((home.path() + "/.vormel").c_str(), uid_t(uid), gid_t(uid)), 0);
  std::mutex mu;
  std::vector<std::string> lines;
  // Each fake start takes the next number from 1000 up, so the 16 replies carry 16 different pids
  // only if every request had its own start call.
  std::atomic<int> next{1000};
  Config cfg{home.path(), "", home.path() + "/.vormel/aqua.sock", "/usr/lib/vormel/vormeld", "v1.2.3", uid};
  cfg.Logf = [&](const std::string& line) {
    // The mutex keeps the vector consistent if the host logs from more than one thread.
    std::lock_guard<std::mutex> l(mu);
    lines.push_back(line);
  };
  cfg.peerUID = [&](int) { return std::optional<uid_t>(uid_t(uid)); };
  cfg.start = [&](std::string_view program, const std::vector<std::string>& args,
                  std::chrono::nanoseconds) -> errors::Result<pid_t> {
    // Anything but the configured holder program with "harness-host" as the first argument gets an
    // error, which would show as a reply with OK false.
    if (program != "/usr/lib/vormel/vormeld" || args.empty() || args[0] != "harness-host") {
      return errors::Fail(errors::New("unexpected start"));
    }
    return pid_t(next++);
  };
  auto [ctx, cancel] = context::WithCancel(context::Background());
  errors::Status served = errors::Ok();
  std::thread host([&] { served = Serve(ctx, cfg); });
  // Waits up to 500 × 10 ms, about 5 s, for the socket to appear; if it never does, the clients
  // get "<no connection>" and the checks fail.
  for (int i = 0; i < 500; ++i) {
    struct stat st{};
    if (::lstat(cfg.SocketPath.c_str(), &st) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  constexpr int kClients = 16;
  std::vector<std::string> replies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(
        [&, i] { replies[i] = Exchange(cfg.SocketPath, R"({"kind":"harness_host","project":"2026-01-02-webapp"})"); });
  }
  for (auto& c : clients) c.join();
  std::set<json::Int> pids;
  for (const auto& r : replies) {
    SpawnReply got;
    ASSERT_OK(json::Unmarshal(r, got));
    EXPECT_TRUE(got.OK) << r;
    EXPECT_EQ(got.Build, "v1.2.3");
    pids.insert(got.Pid);
  }
  // Distinct pids equal to the client count show that no reply was repeated or shared.
  EXPECT_EQ(pids.size(), std::size_t(kClients));
  cancel();
  host.join();
  // Ending through the context counts as a clean return, and Serve removes its socket before it
  // returns.
  EXPECT_OK(served);
  struct stat st{};
  EXPECT_NE(::lstat(cfg.SocketPath.c_str(), &st), 0) << "the socket outlived the host";
}

TEST(Serve, AnIdleHostEndsAfterItsGrace) {
  if (::geteuid() != 0) GTEST_SKIP() << "the socket folder is handed to another uid";
  testsupport::TempDir home;
  // The socket sits directly in home here, so home itself is given to the served uid.
  ASSERT_EQ(::chown(home.path().c_str(), 4242, 4242), 0);
  std::vector<std::string> lines;
  Config cfg{home.path(), "", home.path() + "/aqua.sock", "/bin/true", "v", 4242};
  cfg.IdleGrace = std::chrono::milliseconds(50);
  // No clients connect, so there is no lock; the host can only return through its idle path, and
  // its last log line states the 50 ms grace.
  cfg.Logf = [&](const std::string& line) { lines.push_back(line); };
  EXPECT_OK(Serve(context::Background(), cfg));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "aqua host: idle for 50ms, exiting");
}

}  // namespace
}  // namespace vormel::aqua_host
