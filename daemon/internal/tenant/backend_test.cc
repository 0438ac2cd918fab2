// The backend object: its route choice against a fake Aqua host process on a
// real socket, and real holders started, attached, ended and downgraded as
// a throwaway account.
#include "daemon/internal/tenant/backend.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "core/protocol/pty_frame.h"
#include "core/protocol/stream.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/harness_host/host.h"
#include "daemon/internal/harness_host/wire.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/tenant/policy/policy.h"
#include "daemon/internal/tenant/pty/harness_record.h"
#include "daemon/internal/tenant/pty/holders_testing.h"
#include "daemon/internal/tenant/pty/start.h"
#include "daemon/internal/tenant/session/listen_testing.h"
#include "daemon/internal/tenant/session/ops.h"
#include "daemon/internal/tenant/session/session.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::tenant {
namespace {

namespace fs = std::filesystem;
using testsupport::ErrText;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// Thirty-two characters, the length of the sids the Holders tests build from two 16-digit hex
// fields; it differs from the all-'d' sid used below as a session that does not match.
const std::string kSid = std::string(31, 'c') + "1";

// A host process answering every request with one reply (none when empty);
// it appends each connection's bytes to the request file before replying.
class FakeHost {
 public:
  // Forks a child that serves the socket until it is killed; the parent blocks until the child
  // reports through the pipe, so no test connects before the socket exists.
  FakeHost(const std::string& sock, std::string reply, const std::string& request_file) {
    int ready[2];
    // O_CLOEXEC keeps the pipe's ends out of any program exec'd later.
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_ = ::fork();
    // The child never leaves the loop below; only the destructor's SIGKILL ends it.
    if (pid_ == 0) {
      ::signal(SIGPIPE, SIG_IGN);
      // Either byte unblocks the parent, so a failed listen does not hang the test.
      int fd = session::ListenAt(sock);
      (void)!::write(ready[1], fd >= 0 ? "r" : "e", 1);
      // Connections are taken one at a time, and Received relies on that order.
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        // A failed accept is retried.
        if (c < 0) continue;
        std::string got;
        char buf[4096];
        // Reads to end of file, so the reply is written only after the client has shut down its
        // write side or closed.
        for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
        // Opened anew for each connection with O_APPEND, so requests pile up across connections
        // and a connection that sent nothing adds nothing.
        int out = ::open(request_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        (void)!::write(out, got.data(), got.size());
        ::close(out);
        (void)!::write(c, reply.data(), reply.size());
        ::close(c);
      }
    }
    ::close(ready[1]);
    // Blocks until the child has listened or failed.
    char r = 0;
    EXPECT_EQ(::read(ready[0], &r, 1), 1);
    ::close(ready[0]);
  }
  // SIGKILL followed by waitpid ends and reaps the child, so no zombie or listener outlives the
  // fixture.
  ~FakeHost() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // All that the host's clients sent so far. The host takes connections in
  // turn, so once a last one of this call's own is on file, every earlier
  // connection is too.
  static std::string Received(const std::string& sock, const std::string& request_file) {
    // A marker the backend never sends, so its arrival at the end of the file shows this call's
    // connection was handled.
    const std::string mark = "<last>";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most sizeof sun_path - 1 bytes, leaving a terminating zero from the zeroed struct.
    std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << sock;
    EXPECT_EQ(::write(fd, mark.data(), mark.size()), ssize_t(mark.size()));
    ::shutdown(fd, SHUT_WR);
    char b;
    // Drains until the host closes the connection, which it does only after writing to the request
    // file.
    while (::read(fd, &b, 1) > 0) {
    }
    ::close(fd);
    std::string got = ReadText(request_file);
    // Polls for up to 1000 × 5 ms = 5 s.
    for (int i = 0; i < 1000 && !got.ends_with(mark); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      got = ReadText(request_file);
    }
    EXPECT_TRUE(got.ends_with(mark)) << got;
    // Strips the marker, leaving only what the backend's own connections sent.
    return got.ends_with(mark) ? got.substr(0, got.size() - mark.size()) : got;
  }

 private:
  // -1 until fork sets it.
  pid_t pid_ = -1;
};

// A backend whose route reaches a fake host in a scratch folder; the
// account checks and the System starts are replaced, so nothing here runs
// a real holder.
class Route : public ::testing::Test {
 protected:
  // The fixture stubs everything around the route, so only the choice between Aqua and System and
  // the host exchange run for real.
  void SetUp() override {
    // Such a file would move the user roots, and the session folder paths computed below would no
    // longer match.
    if (fs::exists(paths::UserDirsPath())) GTEST_SKIP() << "a user-dirs file moves user roots on this host";
    user_.Username = "nobody-here";
    user_.UID = 4321;  // a gui domain is refused for root; the host's peer uid is answered to match
    user_.Home = home_.path();
    // The host socket, the request log and the session folder all sit in one temporary home, so
    // each test starts empty.
    sock_ = home_.path() + "/aqua.sock";
    request_ = home_.path() + "/request";
    folder_ = *session::SessionDir(user_.Username, user_.Home, kSid);
    // /bin/true stands in for launchctl, settleWait shortens the lost-reply wait to 300 ms, and
    // ensure counts its calls and, when ensure_fails_ is set, fails with a not-available error as
    // if the kickstart had failed.
    aquaRoute route{.launchctl = "/bin/true",
                    .label = [] { return std::string("com.example.vormeld-aqua"); },
                    .socket = [this](std::string_view, std::string_view) { return errors::Result<std::string>(sock_); },
                    .peerUID = [](int) { return std::optional<uid_t>(4321); },
                    .settleWait = std::chrono::milliseconds(300),
                    .ensure = [this](const context::Context& ctx, const aqua_host::Starter& s,
                                     aqua_host::Failure* why) -> errors::Status {
                      ++ensures_;
                      if (ensure_fails_) {
                        // The code and the messages are sample values; only that the error is of
                        // the not-available kind matters to the tests.
                        aqua_host::NotAvailableError e{3, "no gui", "launchctl kickstart gui/1/x failed"};
                        if (why) why->not_available = e;
                        return errors::Fail(e.AsError());
                      }
                      (void)ctx;
                      (void)s;
                      return errors::Ok();
                    }};
    // Both the test hooks and the version are set before any call, matching SetVersion's rule that
    // it runs before the object is shared.
    backend_ = std::make_unique<Backend>(std::move(route));
    backend_->SetVersion("v-test");
    // Skips the account check and always resolves to the fixture's made-up user.
    backend_->genesis = [this](std::string_view, std::string_view) {
      return errors::Result<account::ResolvedUser>(user_);
    };
    // The trailing auto&&... lets one lambda fit both the nine-parameter start signature and the
    // five-parameter re-establish signature; each call logs "<how> <term> <version>" and returns
    // 777.
    auto record = [this](const char* how) {
      return [this, how](std::string_view, std::string_view, tenant_types::WinSize, std::string_view version,
                         const tenant_types::TermEnv& env, auto&&...) -> errors::Result<int> {
        started_.push_back(std::string(how) + " " + env.Term + " " + std::string(version));
        return 777;
      };
    };
    backend_->localSpawn = record("local");
    backend_->downgradedSpawn = record("downgraded");
    backend_->downgradedReestablish = record("downgraded-reestablish");
  }

  // An 80 × 24 start with empty terminal settings and colours, no shell and opened kind "cli".
  errors::Result<int> Spawn(bool aqua, const spawn::RequestContext& ctx = context::Background()) {
    return backend_->PersistSpawn(ctx, "nobody-here", kSid, {80, 24}, {}, {}, aqua, "", "cli");
  }
  // A record and socket as an Aqua holder leaves them.
  int ServeAquaHolder() {
    // Writes a live Aqua record with holder pid 4242 and listens on the session socket, so the
    // session looks like one a host just started; the caller closes the returned fd.
    fs::create_directories(folder_);
    EXPECT_OK(session_metadata::Save(folder_ + "/meta.json",
                                     {.Sid = kSid, .Status = "live", .HolderPID = 4242, .Aqua = true}));
    return session::ListenAt(folder_ + "/sock");
  }

  TempDir home_;
  account::ResolvedUser user_;
  std::string sock_, request_, folder_;
  int ensures_ = 0;
  bool ensure_fails_ = false;
  std::vector<std::string> started_;
  std::unique_ptr<Backend> backend_;
};

// The working folder comes from the context ("/tmp", then empty without one), and an empty Term
// becomes xterm-256color while vt100 is kept.
TEST_F(Route, DirectStartWithDefaults) {
  auto ctx = spawn::ContextWithCwd(context::Background(), "/tmp");
  std::string cwd;
  backend_->localSpawn = [&](std::string_view, std::string_view, tenant_types::WinSize, std::string_view,
                             const tenant_types::TermEnv& env, const tenant_types::TermColors&, std::string_view,
                             std::string_view, std::string_view dir) -> errors::Result<int> {
    cwd = std::string(dir);
    started_.push_back(env.Term);
    return 5;
  };
  EXPECT_EQ(*Spawn(false, ctx), 5);
  EXPECT_EQ(cwd, "/tmp");
  EXPECT_EQ(*Spawn(false), 5);
  EXPECT_EQ(cwd, "");
  EXPECT_OK(backend_->PersistSpawn(context::Background(), "nobody-here", kSid, {80, 24}, {"vt100", "", ""}, {}, false,
                                   "", "cli"));
  EXPECT_EQ(started_, (std::vector<std::string>{"xterm-256color", "xterm-256color", "vt100"}));
}

// Every entry point checks the context first: nothing is started and ensure is never called.
TEST_F(Route, EndedContextStartsNothing) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  EXPECT_EQ(ErrText(Spawn(false, ctx)), "spawn: persist spawn: context canceled");
  EXPECT_EQ(ErrText(Spawn(true, ctx)), "spawn: persist spawn: context canceled");
  EXPECT_EQ(ErrText(backend_->Reestablish(ctx, "nobody-here", kSid, {80, 24}, {}, true)),
            "spawn: re-establish: context canceled");
  EXPECT_EQ(ErrText(backend_->ConnectHolder(ctx, "nobody-here", kSid)), "spawn: connect holder: context canceled");
  // A 1 ns deadline followed by a 5 ms sleep guarantees the deadline has passed.
  auto [late, c2] = context::WithTimeout(context::Background(), std::chrono::nanoseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ErrText(Spawn(false, late)), "spawn: persist spawn: context deadline exceeded");
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(ensures_, 0);
}

// The host's ok reply is taken as is: its pid 4343 is returned and no System start happens.
TEST_F(Route, HostStartsTheHolder) {
  FakeHost host(sock_, "{\"ok\":true,\"pid\":4343}\n", request_);
  backend_->SetDataDir("/var/lib/vormel-test");
  auto pid = Spawn(true);
  // The data folder is process-wide; it is reset before the assertions so that a failure cannot
  // leave it set for later tests.
  pty::SetProcessDataDir("");
  ASSERT_OK(pid);
  EXPECT_EQ(*pid, 4343);
  // The request file holds exactly one request, in a fixed key order, with no shell or colours for
  // empty values, and the data folder set above.
  EXPECT_EQ(ReadText(request_), R"({"sid":")" + kSid +
                                    R"(","cols":80,"rows":24,"term":"xterm-256color","holder_version":"v-test",)"
                                    R"("opened_kind":"cli","data_dir":"/var/lib/vormel-test"})");
  EXPECT_TRUE(started_.empty());
}

// A refusal returns an error with no System start, and so does a host socket served by another
// uid, even though that error is marked ErrNoAquaHost.
TEST_F(Route, RefusalsDoNotFallBack) {
  {
    // An error reply; it also carries a build field.
    FakeHost host(sock_, "{\"error\":\"no such shell\",\"build\":\"b7\"}\n", request_);
    log::Capture logs;
    auto pid = Spawn(true);
    EXPECT_EQ(ErrText(pid),
              "tenant: aqua genesis for session " + kSid + ": aqua_host: host refused the spawn: no such shell");
    EXPECT_NE(logs.Text().find("aqua: the aqua host refused the request"), std::string::npos);
  }
  // Removes the old socket file so the next FakeHost can bind the same path.
  fs::remove(sock_);
  {
    FakeHost host(sock_, "{\"ok\":true,\"pid\":4343}\n", request_);
    // Starts the request log empty so that Received shows only this backend's traffic.
    fs::remove(request_);
    // A route whose peer-uid check answers 12345, not the user's 4321, and whose ensure is left
    // unset.
    aquaRoute other =
        aquaRoute{.launchctl = "/bin/true",
                  .label = [] { return std::string("com.example.vormeld-aqua"); },
                  .socket = [this](std::string_view, std::string_view) { return errors::Result<std::string>(sock_); },
                  .peerUID = [](int) { return std::optional<uid_t>(12345); }};
    Backend b(std::move(other));
    b.genesis = backend_->genesis;
    b.downgradedSpawn = backend_->downgradedSpawn;
    log::Capture logs;
    auto pid = b.PersistSpawn(context::Background(), "nobody-here", kSid, {80, 24}, {}, {}, true, "", "");
    ASSERT_FALSE(pid);
    EXPECT_TRUE(errors::Is(pid.error(), spawn::ErrNoAquaHost));
    EXPECT_TRUE(errors::Is(pid.error(), aqua_host::ErrHostOtherUID));
    EXPECT_NE(logs.Text().find("aqua: SECURITY: the aqua host socket is served by another uid; nothing was sent"),
              std::string::npos);
    // Neither the probe nor the refused connection wrote any bytes to the host.
    EXPECT_EQ(FakeHost::Received(sock_, request_), "");  // the probe and the refused connection sent nothing
  }
  // No route at all.
  Backend none(std::nullopt);
  // Only genesis is copied; with no route the start fails before any fall-back could run.
  none.genesis = backend_->genesis;
  EXPECT_TRUE(
      errors::Is(none.PersistSpawn(context::Background(), "nobody-here", kSid, {80, 24}, {}, {}, true, "", "").error(),
                 spawn::ErrAquaUnsupported));
  EXPECT_TRUE(started_.empty());
}

// Two ways of having no host: a failing ensure (one call) and a socket with no listener (two
// calls, because the dial failure is retried once after bringing the host up again); each case
// ends in a System start.
TEST_F(Route, NoHostFallsBackToSystem) {
  struct Case {
    const char* name;
    bool ensure_fails;
    std::vector<std::string> logs;
    int ensures;
  };
  // The log lines of each case must appear in this order.
  const Case cases[] = {
      {"launchctl failed",
       true,
       {"aqua: no aqua host for this user", "aqua: no aqua host; starting the session in System"},
       1},
      {"socket never accepts",
       false,
       {"aqua: the aqua host went away between the probe and the dial; starting it again",
        "aqua: the aqua host socket did not accept the request; nothing was sent",
        "aqua: no aqua host; starting the session in System"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ensure_fails_ = c.ensure_fails;
    ensures_ = 0;
    started_.clear();
    log::Capture logs;
    auto pid = Spawn(true);
    ASSERT_OK(pid);
    EXPECT_EQ(*pid, 777);
    EXPECT_EQ(started_, (std::vector<std::string>{"downgraded xterm-256color v-test"}));
    EXPECT_EQ(ensures_, c.ensures);
    std::string text = logs.Text();
    std::size_t at = 0;
    for (const auto& line : c.logs) {
      auto found = text.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << "\n" << text;
      // The next line is searched for from this match onward, which enforces the order; a missing
      // line does not move the search position.
      at = found == std::string::npos ? at : found;
    }
  }
  // A re-establish falls back the same way.
  ensure_fails_ = true;
  // With ensure failing, the re-establish falls back through downgradedReestablish.
  started_.clear();
  EXPECT_OK(backend_->Reestablish(context::Background(), "nobody-here", kSid, {80, 24}, {}, true));
  EXPECT_EQ(started_, (std::vector<std::string>{"downgraded-reestablish xterm-256color v-test"}));
}

// The host takes each request and closes without replying; the backend then waits settleWait for a
// holder to appear.
TEST_F(Route, LostReplies) {
  FakeHost host(sock_, "", request_);  // takes the request, answers nothing
  // The holder the host started answers: it is adopted.
  int fd = ServeAquaHolder();
  log::Capture logs;
  auto pid = Spawn(true);
  ASSERT_OK(pid);
  EXPECT_EQ(*pid, 4242);
  EXPECT_NE(logs.Text().find("aqua: no reply from the aqua host, but it started the holder; adopting it"),
            std::string::npos);
  EXPECT_TRUE(started_.empty());
  ::close(fd);

  // A record that is not adoptable: wrong sid, not Aqua, pid 1.
  const session_metadata::Meta unadoptable[] = {
      {.Sid = std::string(32, 'd'), .Status = "live", .HolderPID = 4242, .Aqua = true},
      {.Sid = kSid, .Status = "live", .HolderPID = 4242},
      {.Sid = kSid, .Status = "live", .HolderPID = 1, .Aqua = true},
  };
  // Each record answers on its socket but fails one adoption condition (sid, Aqua flag, pid above
  // 1), so the start falls back to System and the folder is kept.
  for (const auto& m : unadoptable) {
    // Clears the previous socket file before listening again on the same path.
    fs::remove(folder_ + "/sock");
    fd = session::ListenAt(folder_ + "/sock");
    ASSERT_OK(session_metadata::Save(folder_ + "/meta.json", m));
    started_.clear();
    EXPECT_OK(Spawn(true));
    EXPECT_EQ(started_, (std::vector<std::string>{"downgraded xterm-256color v-test"}));
    EXPECT_TRUE(fs::exists(folder_));  // the socket answered: nothing removed
    ::close(fd);
  }

  // Nothing answers: a new session's folder and statistics go, a
  // re-established one's stay.
  fs::remove(folder_ + "/sock");
  // A statistics file is created so the test can check whether the clean-up removes it.
  std::string stats = *session::StatsPath(user_.Username, user_.Home, kSid);
  fs::create_directories(fs::path(stats).parent_path());
  WriteText(stats, "{}");
  started_.clear();
  // With no socket answering, a re-establish falls back but leaves the existing record and
  // statistics in place.
  EXPECT_OK(backend_->Reestablish(context::Background(), "nobody-here", kSid, {80, 24}, {}, true));
  EXPECT_TRUE(fs::exists(folder_ + "/meta.json"));
  EXPECT_TRUE(fs::exists(stats));
  // A new start in the same state removes the session folder and its statistics before falling
  // back.
  EXPECT_OK(Spawn(true));
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_FALSE(fs::exists(stats));
  // Both fell back: one re-establish and one start.
  EXPECT_EQ(started_.size(), 2u);
}

// The cancel comes after 50 ms, well inside the 300 ms settle window, so it ends either the reply
// wait or the settle loop.
TEST_F(Route, CancelledDuringTheExchange) {
  FakeHost host(sock_, "", request_);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  // The host takes the request and answers nothing: the cancel lands in the
  // reply wait or in the settle loop, and nothing falls back.
  auto pid = Spawn(true, ctx);
  canceller.join();
  // A cancel is returned as is under the aqua genesis prefix; it never triggers the fall-back.
  EXPECT_EQ(ErrText(pid), "tenant: aqua genesis for session " + kSid + ": context canceled");
  EXPECT_TRUE(started_.empty());
}

// Real holders of a throwaway account, through the backend the way its
// per-account child uses it.
class Holders : public pty::HolderAccountTest {
 protected:
  // The fixture provides a throwaway account under this name.
  Holders() : HolderAccountTest("vmtest-backend") {}
  // Runs fn inside the daemon binary as the account, with a backend built the way a per-account
  // child builds it; only the returned text comes back to the test.
  std::string AsAccount(const std::function<std::string(Backend&)>& fn) {
    return RunAsAccount(VORMELD_PATH, [&] {
      auto b = NewBackend("v-backend");
      return fn(*b);
    });
  }
};

TEST_F(Holders, SpawnAttachEndAndNoRestart) {
  // Two 16-digit hex fields, the test's pid and a constant, give a 32-character sid that differs
  // between test processes.
  const std::string sid = fmt::format("{:016x}{:016x}", ::getpid(), 0xbac1);
  std::string out = AsAccount([&](Backend& b) -> std::string {
    auto pid = b.PersistSpawn(context::Background(), acct_.name, sid, {80, 24}, {}, {}, false, "", "cli");
    if (!pid) return "spawn: " + pid.error().Text();
    std::string text = "pid:" + std::to_string(*pid) + "\n";
    // The session attaches: a replay arrives for an attach lead.
    auto conn = b.ConnectHolder(context::Background(), acct_.name, sid);
    if (!conn) return text + "connect: " + conn.error().Text();
    protocol::FdWriter w(conn->fd());
    protocol::FdReader r(conn->fd());
    (void)w.Write(std::string(8, '\0'));
    (void)protocol::WritePTYFrame(w, protocol::PTYResize, std::string{0, 80, 0, 24});
    auto f = protocol::ReadPTYFrame(r);
    text += f ? "frame:" + std::to_string(f->type) + "\n" : "no frame\n";
    conn->Close();
    // The shell leads the session; its holder does not.
    auto meta = session_metadata::Load(acct_.home + "/.vormel/sessions/" + sid + "/meta.json");
    // The shell's pid (LeaderPID) is recognised as session terminal "s <sid>", not as an agent.
    auto term = meta ? b.TerminalOf(acct_.name, int(meta->LeaderPID)) : std::nullopt;
    text += term ? "terminal:" + term->Tag + " " + term->Name + " " + (term->Agent ? "agent" : "plain") + "\n"
                 : "terminal: none\n";
    // The holder's own pid is not a session terminal.
    text += b.TerminalOf(acct_.name, *pid) ? "holder leads\n" : "";
    // kEndClose stops the session, so the Reestablish that follows fails with ErrSessionStopped,
    // which is the "no restart" that the test name refers to.
    auto end = b.EndShell(context::Background(), acct_.name, sid, session::kEndClose);
    text += "end:" + (end ? std::string("ok") : end.error().Text()) + "\n";
    auto again = b.Reestablish(context::Background(), acct_.name, sid, {80, 24}, {}, false);
    text += "restart:" + (again ? std::string("started") : again.error().Text()) + "\n";
    // Ending with kEndExit a session that is already stopped fails with the stopped error,
    // prefixed "tenant/session: <sid>: ".
    auto restart = b.EndShell(context::Background(), acct_.name, sid, session::kEndExit);
    text += "exit:" + (restart ? std::string("ok") : restart.error().Text()) + "\n";
    auto purge = b.PurgeSession(context::Background(), acct_.name, sid);
    text += "purge:" + (purge ? std::string("ok") : purge.error().Text()) + "\n";
    return text;
  });
  // The text starts with the pid only when the spawn succeeded.
  ASSERT_TRUE(out.starts_with("pid:")) << out;
  pid_t pid = std::stoi(out.substr(4));
  started_.push_back(pid);
  EXPECT_NE(out.find("\nframe:"), std::string::npos) << out;
  EXPECT_NE(out.find("\nterminal:s " + sid + " plain\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("holder leads"), std::string::npos) << out;
  EXPECT_NE(out.find("\nend:ok\n"), std::string::npos) << out;
  EXPECT_NE(out.find(spawn::ErrSessionStopped.Text()), std::string::npos) << out;
  EXPECT_NE(out.find("exit:tenant/session: " + sid + ": " + spawn::ErrSessionStopped.Text()), std::string::npos) << out;
  EXPECT_NE(out.find("\npurge:ok\n"), std::string::npos) << out;
  // The holder was killed and is reaped by its starter's reaper or init.
  bool gone = false;
  // Waits up to 300 × 10 ms = 3 s; a pid counts as gone once signal 0 fails or its /proc stat
  // shows the zombie state "Z".
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0 || ReadText(fmt::format("/proc/{}/stat", pid)).find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

// With the real route and no graphical session available, an Aqua start falls back to System, and
// the record keeps Aqua set and marks AquaDowngraded.
TEST_F(Holders, AquaOnThisHostStartsInSystem) {
  const std::string sid = fmt::format("{:016x}{:016x}", ::getpid(), 0xa9a);
  std::string out = AsAccount([&](Backend& b) -> std::string {
    log::Capture logs;
    auto pid = b.PersistSpawn(context::Background(), acct_.name, sid, {100, 30}, {}, {}, true, "", "cli");
    std::string text = pid ? "pid:" + std::to_string(*pid) + "\n" : "spawn: " + pid.error().Text() + "\n";
    return text + logs.Text();
  });
  ASSERT_TRUE(out.starts_with("pid:")) << out;
  started_.push_back(std::stoi(out.substr(4)));
  EXPECT_NE(out.find("aqua: no aqua host for this user"), std::string::npos) << out;
  EXPECT_NE(out.find("aqua: no aqua host; starting the session in System"), std::string::npos) << out;
  auto meta = Meta(sid);
  EXPECT_EQ(meta.Status, "live");
  EXPECT_TRUE(meta.Aqua);
  EXPECT_TRUE(meta.AquaDowngraded);
  EXPECT_EQ(meta.Term, "xterm-256color");
}

// A real harness through the backend: its project's host found and
// started, the harness listed, read by id and by its program's pid, ended
// on the host, then read as an ended harness.
TEST_F(Holders, AHarnessStartedListedAndEnded) {
  // The project name sent to the backend and to the host.
  const std::string project = "2026-12-02-backend";
  testsupport::TempDir bin;
  ::chmod(bin.path().c_str(), 0755);
  // The script prints one line and then execs sleep, so the harness stays running until it is
  // ended.
  std::string prog = bin.Join("talker");
  testsupport::WriteText(prog, "#!/bin/sh\necho hello-from-the-harness\nexec sleep 600\n");
  ::chmod(prog.c_str(), 0755);
  prog = testsupport::ProgramForAccounts(prog);
  // Removes any project folder left over from an earlier run, so the host and the records start
  // fresh.
  if (auto dir = pty::harnessPathsFor(acct_.name, acct_.home, project, "")) fs::remove_all(dir->project_dir);
  std::string out = AsAccount([&](Backend& b) -> std::string {
    // Finds or starts the project's harness host and returns its socket path; the start below goes
    // to the host directly, not through the backend.
    auto sock = b.HarnessHost(acct_.name, project);
    if (!sock) return "host: " + sock.error().Text();
    auto started = harness_host::Call(*sock, std::chrono::seconds(30),
                                      harness_host::Request{.op = "start", .name = "talk", .argv = {prog}});
    if (!started || !started->harness) return "start: " + (started ? std::string("no record") : started.error().Text());
    // Harness refs take the form "<project>/<name>".
    const std::string ref = project + "/talk";
    const std::string id = started->harness->id;
    std::string text;
    auto list = b.HarnessList(acct_.name, project);
    text += "list=" + (list && list->size() == 1 ? (*list)[0].harness + " " + (*list)[0].state : "failed") + "\n";
    auto by_id = b.HarnessRecordOfID(acct_.name, id);
    text += "by_id=" + (by_id ? by_id->Info.harness : "none") + "\n";
    text += "ref=" + b.HarnessRefOf(acct_.name, id).value_or("none") + "\n";
    // A harness's program pid is a terminal tagged "h", with the ref as its name and marked as an
    // agent.
    auto term = b.TerminalOf(acct_.name, int(started->harness->program_pid));
    text += "terminal=" + (term ? term->Tag + " " + term->Name + (term->Agent ? " agent" : "") : "none") + "\n";
    // While the harness runs, reading its history through the backend is refused; it must be read
    // through its host.
    auto live_read = b.HarnessHistory(acct_.name, ref, 0, std::nullopt);
    text += "live_history=" + (live_read ? std::string("read") : live_read.error().Text()) + "\n";
    auto prompt = b.HarnessPrompt(acct_.name, ref, "01HZZZZZZZZZZZZZZZZZZZZZZZ", "hi");
    text += "prompt=" + (prompt ? std::string("taken") : prompt.error().Text()) + "\n";
    auto ended =
        harness_host::Call(*sock, std::chrono::seconds(30), harness_host::Request{.op = "end", .name = "talk"});
    text += "end=" + (ended ? std::string("ok") : ended.error().Text()) + "\n";
    // Waits up to 500 × 20 ms = 10 s for the harness to leave the running and starting states.
    for (int i = 0; i < 500; ++i) {
      auto rec = b.HarnessRecord(acct_.name, ref);
      if (rec && rec->Info.state != "running" && rec->Info.state != "starting") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto rec = b.HarnessRecord(acct_.name, ref);
    text += "after=" + (rec ? rec->Info.state : rec.error().Text()) + "\n";
    auto history = b.HarnessHistory(acct_.name, ref, 0, std::nullopt);
    std::string raw = history ? std::string(history->Raw.begin(), history->Raw.end()) : "";
    text +=
        std::string("history=") + (raw.find("hello-from-the-harness") != std::string::npos ? "has output" : "?") + "\n";
    // Once the harness has exited, its record folder is no longer live.
    text += std::string("live=") + (rec && b.HarnessRecordLive(rec->Dir) ? "yes" : "no") + "\n";
    return text;
  });
  auto m = pty::Lines(out);
  EXPECT_EQ(m["list"], project + "/talk running") << out;
  EXPECT_EQ(m["by_id"], project + "/talk") << out;
  EXPECT_EQ(m["ref"], project + "/talk") << out;
  EXPECT_EQ(m["terminal"], "h " + project + "/talk agent") << out;
  EXPECT_EQ(m["live_history"],
            "tenant/harness: the harness is live; read it through its host: " + project + "/talk is running")
      << out;
  EXPECT_EQ(m["prompt"], "harness not acp: " + project + "/talk") << out;
  EXPECT_EQ(m["end"], "ok") << out;
  EXPECT_EQ(m["after"], "exited") << out;
  EXPECT_EQ(m["history"], "has output") << out;
  EXPECT_EQ(m["live"], "no") << out;
  // The host ends by itself after its last harness; make sure of it.
  if (auto dir = pty::harnessPathsFor(acct_.name, acct_.home, project, "")) {
    // The host's pid, when recorded and above 1, is handed to the fixture in case the host has not
    // yet exited on its own.
    if (auto host = harness_host::LoadHostRecordFile(dir->project_dir, "host.json"); host && host->pid > 1)
      started_.push_back(pid_t(host->pid));
  }
}

// Start and end through the backend on the project's real host: the start
// is admitted and answered with the host's record, a second start of the
// running name is refused, and ends go to the host.
TEST_F(Holders, AHarnessStartedAndEndedThroughTheBackend) {
  // The second project is never started; it is used to check that ending it creates nothing.
  const std::string project = "2026-12-06-startend";
  const std::string never = "2026-12-06-never";
  testsupport::TempDir bin;
  ::chmod(bin.path().c_str(), 0755);
  std::string prog = bin.Join("talker");
  testsupport::WriteText(prog, "#!/bin/sh\necho started-through-the-backend\nexec sleep 600\n");
  ::chmod(prog.c_str(), 0755);
  prog = testsupport::ProgramForAccounts(prog);
  // Clears both project folders so that neither a record nor a host from an earlier run affects
  // this one.
  for (const auto& p : {project, never}) {
    if (auto dir = pty::harnessPathsFor(acct_.name, acct_.home, p, "")) fs::remove_all(dir->project_dir);
  }
  const std::string ref = project + "/talk";
  std::string out = AsAccount([&](Backend& b) -> std::string {
    // The backend's own start is admitted and answers with the host's record for the new harness.
    auto started =
        b.HarnessStart(acct_.name, {.Ref = ref, .Cwd = acct_.home, .Argv = {prog}, .Size = {.Cols = 100, .Rows = 30}});
    if (!started) return "start: " + started.error().Text();
    std::string text = "state=" + started->Info.state + "\n";
    text += "cwd=" + started->Info.cwd + "\n";
    text += std::string("output_at=") + (started->Info.last_output_at != 0 ? "set" : "zero") + "\n";
    // The same ref started again while it runs is refused.
    auto again = b.HarnessStart(acct_.name, {.Ref = ref, .Argv = {prog}});
    text += "again=" + (again ? std::string("started") : again.error().Text()) + "\n";
    auto ended = b.HarnessEnd(acct_.name, ref, protocol::EndpointRef{.address = "s:ender"});
    text += "end=" + (ended ? std::string("ok") : ended.error().Text()) + "\n";
    for (int i = 0; i < 500; ++i) {
      auto rec = b.HarnessRecord(acct_.name, ref);
      if (rec && rec->Info.state != "running" && rec->Info.state != "starting") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto rec = b.HarnessRecord(acct_.name, ref);
    text += "after=" + (rec ? rec->Info.state : rec.error().Text()) + "\n";
    // Ending an exited harness again is refused with its state.
    auto twice = b.HarnessEnd(acct_.name, ref, std::nullopt);
    text += "twice=" + (twice ? std::string("ok") : twice.error().Text()) + "\n";
    // Ending a whole project whose only harness has already exited still succeeds.
    auto all = b.HarnessEndProject(acct_.name, project);
    text += "end_project=" + (all ? std::string("ok") : all.error().Text()) + "\n";
    auto none = b.HarnessEndProject(acct_.name, never);
    text += "end_never=" + (none ? std::string("ok") : none.error().Text()) + "\n";
    return text;
  });
  auto m = pty::Lines(out);
  EXPECT_EQ(m["state"], "running") << out;
  // The record stores the working folder in canonical form, so it is compared against the
  // canonical home.
  EXPECT_EQ(m["cwd"], fs::canonical(acct_.home).string()) << out;
  EXPECT_EQ(m["output_at"], "set") << out;
  EXPECT_EQ(m["again"], "harness exists: " + ref) << out;
  EXPECT_EQ(m["end"], "ok") << out;
  EXPECT_EQ(m["after"], "exited") << out;
  EXPECT_EQ(m["twice"], "harness not live: " + ref + " is exited") << out;
  EXPECT_EQ(m["end_project"], "ok") << out;
  EXPECT_EQ(m["end_never"], "ok") << out;
  if (auto dir = pty::harnessPathsFor(acct_.name, acct_.home, never, "")) {
    EXPECT_FALSE(fs::exists(dir->project_dir)) << "ending a project never started creates nothing";
  }
  if (auto dir = pty::harnessPathsFor(acct_.name, acct_.home, project, "")) {
    if (auto host = harness_host::LoadHostRecordFile(dir->project_dir, "host.json"); host && host->pid > 1)
      started_.push_back(pid_t(host->pid));
  }
}

// Stat's two-part answer, harness requests refused for bad input or another account, the sweep,
// and lookups that must find nothing.
TEST_F(Holders, StatRefusalAndHarnessAnswers) {
  std::string out = AsAccount([&](Backend& b) -> std::string {
    const std::string missing = acct_.home + "/missing";
    auto refused = b.Stat(context::Background(), acct_.name, missing);
    std::string text = "err:" + refused.result.Err + "\n" + "error:" + refused.err.Text() + "\n";
    auto clean = b.Stat(context::Background(), acct_.name, acct_.home);
    text += "clean:" + clean.result.Kind + " " + clean.err.Text() + "\n";
    // A start with every field empty is invalid.
    auto start = b.HarnessStart(acct_.name, {});
    text += "start:" + (errors::Is(start.error(), protocol::ErrInvalidHarnessRequest) ? std::string("invalid") : "?") +
            "\n";
    // A child serves only its own user; root (uid 0) is refused.
    auto other = b.HarnessStart("root", {});
    text += "other:" + other.error().Text() + "\n";
    text += "sweep:" + std::string(b.HarnessSweep(context::Background(), acct_.name, 1) ? "ok" : "failed") + "\n";
    // Pids 0 and 1 never count as terminals.
    text += b.TerminalOf(acct_.name, 0) || b.TerminalOf(acct_.name, 1) ? "found low pid\n" : "";
    // The calling process is not an ACP harness.
    text += b.ACPHarnessOf(acct_.name, ::getpid()) ? "found acp\n" : "";
    return text;
  });
  const std::string missing = acct_.home + "/missing";
  EXPECT_NE(out.find("err:stat: lstat " + missing + ": no such file or directory\n"), std::string::npos) << out;
  EXPECT_NE(out.find("error:spawn: stat rejected: stat: lstat " + missing + ": no such file or directory\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("clean:dir \n"), std::string::npos) << out;
  EXPECT_NE(out.find("start:invalid\n"), std::string::npos) << out;
  EXPECT_NE(out.find("other:tenant/account: \"root\" is uid 0, not this child's user"), std::string::npos) << out;
  EXPECT_NE(out.find("sweep:ok\n"), std::string::npos) << out;
  // None of the "found" lines may appear.
  EXPECT_EQ(out.find("found"), std::string::npos) << out;
}

}  // namespace
}  // namespace vormel::tenant
