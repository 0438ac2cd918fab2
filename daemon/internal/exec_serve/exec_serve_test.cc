/*
 * Exercises Serve, which runs a requested program for an account and streams its standard output,
 * standard error and one closing end frame back as control frames under id 42. Each test sends a
 * Request through ExecTest, whose resolver maps any name to the test process's own user with a
 * temporary home, and reads the frames back from a Collect writer. Summarise folds those frames
 * into joined output text and a single end string, so table cases compare plain strings. Separate
 * tests cover process-group kills on timeout, cancellation, failing writes, program search and,
 * under root, running as a throwaway account.
 */
#include "daemon/internal/exec_serve/exec_serve.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/protocol/control.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::exec_serve {
namespace {

using tenant::account::ResolvedUser;

// Collects the control frames of an exchange; can cancel a context or fail
// once it has seen a frame.
class Collect final : public protocol::Writer {
 public:
  // The whole call runs under the mutex, so each append and its on_frame_ call form one step. With
  // fail_writes_ set nothing is kept and every write fails, which is how the broken-stream test
  // gets its error back from Serve.
  errors::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (fail_writes_) return errors::Fail(errors::New("broken pipe"));
    bytes_.append(data);
    if (on_frame_) on_frame_();
    return errors::Ok();
  }
  // Re-parses the whole byte buffer on every call and stops at the first read that yields no
  // frame, so a trailing partial frame is dropped. Every frame must carry verb "exec" and the id
  // 42 that Run passes to Serve; its payload is JSON decoded into a Frame.
  std::vector<Frame> Frames() {
    std::lock_guard lock(mu_);
    protocol::StringReader r(bytes_);
    std::vector<Frame> out;
    for (;;) {
      auto f = protocol::ReadControl(r);
      if (!f) return out;
      EXPECT_EQ(f->verb, "exec");
      EXPECT_EQ(f->id, 42u);
      Frame fr;
      EXPECT_OK(json::Unmarshal(f->payload.text, fr));
      out.push_back(fr);
    }
  }
  std::mutex mu_;
  std::string bytes_;
  bool fail_writes_ = false;
  // Runs inside Write while mu_ is held, after the bytes are kept; calling Frames from it would
  // try to take the same non-recursive mutex again.
  std::function<void()> on_frame_;
};

// The output of a run: stdout and stderr joined per kind, then the end.
struct Seen {
  std::string out, err;
  std::string end;  // "exit N" or "code: error"
  // ends counts end frames, so a run that sends two is caught. end_last is recomputed at each end
  // frame and stays true when there is none.
  int ends = 0;
  bool end_last = true;
};
// An end frame with an exit code reads "exit N"; otherwise its code and error are joined, e.g.
// code "timeout" and error "exec: timed out" give "timeout: exec: timed out".
Seen Summarise(const std::vector<Frame>& frames) {
  Seen s;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    std::string data(f.data.begin(), f.data.end());
    if (f.kind == kStdout) s.out += data;
    if (f.kind == kStderr) s.err += data;
    if (f.kind == kEnd) {
      ++s.ends;
      s.end_last = i + 1 == frames.size();
      s.end = f.exit_code ? "exit " + std::to_string(*f.exit_code) : f.code + ": " + f.error;
    }
  }
  return s;
}

class ExecTest : public ::testing::Test {
 protected:
  // Uses the process's own effective uid and gid, so Serve's check against a foreign uid passes
  // without root. Home is the temporary directory that the "home by default" and "environment"
  // cases expect to see.
  ResolvedUser Me() const {
    ResolvedUser u;
    u.Username = "alice";
    u.UID = ::geteuid();
    u.GID = ::getegid();
    u.Home = home_.path();
    u.Shell = "/bin/sh";
    return u;
  }
  UserResolver Resolver() const {
    // Ignores the name it is given; refusing another account is left to Serve, which compares the
    // request's user with the account passed in Run.
    return [this](std::string_view) -> errors::Result<ResolvedUser> { return Me(); };
  }
  Outcome Run(const Request& req, Collect& w, const context::Context& ctx = context::Background()) {
    return Serve(ctx, w, 42, "alice", Resolver(), req);
  }
  // Asserts what every finished run must show: no returned error, exactly one end frame, that
  // frame last, and the Outcome carrying it. Refusal cases also go through here, so refusals must
  // arrive as end frames rather than as errors.
  Seen RunSeen(const Request& req) {
    Collect w;
    Outcome o = Run(req, w);
    EXPECT_EQ(testsupport::ErrText(o.err), "");
    Seen s = Summarise(w.Frames());
    EXPECT_EQ(s.ends, 1);
    EXPECT_TRUE(s.end_last);
    EXPECT_TRUE(o.end.has_value());
    return s;
  }
  testsupport::TempDir home_;
};

// Whether the process is still running (a zombie nobody reaped counts as
// gone: it runs nothing).
bool Running(pid_t pid);

// A killed process dies once the kernel schedules it: waits for that (a
// process that was never killed keeps the test until its time-out).
bool Gone(pid_t pid) {
  while (Running(pid)) ::usleep(1000);
  // Only ever returns true; the real check is that the loop ends at all.
  return true;
}

// The state letter sits two characters after the closing parenthesis of the command name, e.g.
// "123 (sleep) S ..." gives 'S'. Searching from the last ')' copes with names that contain
// parentheses. A missing stat file, as for a reaped process, reads as not running.
bool Running(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST_F(ExecTest, Outcomes) {
  // Gives the "cwd is a file" case a real path that is not a directory.
  testsupport::WriteText(home_.Join("file"), "x");
  struct Case {
    std::string name;
    Request req;
    std::string out, err, end;
  };
  const std::string me = "alice";
  // An unknown name found by search exits 127 with a message on stderr, while a missing absolute
  // path is a spawn failure with no exit code.
  std::vector<Case> cases = {
      {"echo", {me, {"echo", "hi"}}, "hi\n", "", "exit 0"},
      {"exit status", {me, {"sh", "-c", "exit 3"}}, "", "", "exit 3"},
      {"stderr", {me, {"/bin/sh", "-c", "echo oops >&2; exit 1"}}, "", "oops\n", "exit 1"},
      {"killed by a signal", {me, {"sh", "-c", "kill -TERM $$"}}, "", "", "killed: exec: signal: terminated"},
      {"not found", {me, {"no-such-program-here"}}, "", "exec: no-such-program-here: command not found\n", "exit 127"},
      {"spawn fails",
       {me, {"/nonexistent/prog"}},
       "",
       "",
       "spawn_failed: fork/exec /nonexistent/prog: no such file or directory"},
      {"empty argv", {me, {}}, "", "", "empty_argv: exec: argv is empty"},
      {"empty program", {me, {""}}, "", "", "empty_argv: exec: argv is empty"},
      {"another account",
       {"bob", {"echo"}},
       "",
       "",
       "user_not_served: exec: user \"bob\" is not served on this connection"},
      {"no account", {"", {"echo"}}, "", "", "user_not_served: exec: user \"\" is not served on this connection"},
      {"negative timeout", {me, {"echo"}, "", -1}, "", "", "bad_request: exec: timeout_ms must be >= 0, got -1"},
      {"relative cwd", {me, {"echo"}, "tmp"}, "", "", "bad_request: exec: cwd \"tmp\" is not absolute"},
      {"cwd is a file",
       {me, {"echo"}, home_.Join("file")},
       "",
       "",
       "bad_request: exec: cwd \"" + home_.Join("file") + "\" is not a directory"},
      {"cwd", {me, {"pwd"}, "/"}, "/\n", "", "exit 0"},
      {"home by default", {me, {"pwd"}}, home_.path() + "\n", "", "exit 0"},
      {"huge timeout is no limit",
       {me, {"echo", "ok"}, "", std::numeric_limits<std::int64_t>::max()},
       "ok\n",
       "",
       "exit 0"},
      {"argv0 as written", {me, {"sh", "-c", "echo $0"}}, "sh\n", "", "exit 0"},
      {"environment",
       {me, {"env"}},
       "HOME=" + home_.path() + "\nUSER=alice\nLOGNAME=alice\nSHELL=/bin/sh\nPATH=" + std::string(kPath) +
           "\nLANG=C.UTF-8\nTMPDIR=/tmp\n",
       "",
       "exit 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen s = RunSeen(c.req);
    EXPECT_EQ(s.out, c.out);
    EXPECT_EQ(s.err, c.err);
    EXPECT_EQ(s.end, c.end);
  }
}

// A resolver error becomes an end frame with code unknown_user and the resolver's text; then a
// resolved uid other than the process's own must be refused.
TEST_F(ExecTest, UnknownUserAndForeignUid) {
  Collect w;
  Outcome o = Serve(
      context::Background(), w, 42, "alice",
      [](std::string_view) -> errors::Result<ResolvedUser> {
        return errors::Fail(errors::New("user: unknown user alice"));
      },
      Request{"alice", {"echo"}});
  EXPECT_EQ(Summarise(w.Frames()).end, "unknown_user: user: unknown user alice");
  ASSERT_TRUE(o.end.has_value());
  EXPECT_EQ(o.end->code, "unknown_user");
  // Root may switch to any uid, so the foreign-uid refusal is only expected for an unprivileged
  // run.
  if (::geteuid() == 0) return;  // root may run as anyone
  Collect w2;
  ResolvedUser other = Me();
  other.UID = ::geteuid() + 1;
  (void)Serve(
      context::Background(), w2, 42, "alice", [&](std::string_view) -> errors::Result<ResolvedUser> { return other; },
      Request{"alice", {"echo"}});
  // 16 is the length of "user_not_served:", so only the code is compared.
  EXPECT_EQ(Summarise(w2.Frames()).end.substr(0, 16), "user_not_served:");
}

// 300000 bytes need at least five frames of at most 65536 bytes each; the sizes must add up
// exactly, so nothing is lost or repeated between chunks.
TEST_F(ExecTest, LargeOutputArrivesWholeInBoundedChunks) {
  Collect w;
  Outcome o = Run(Request{"alice", {"head", "-c", "300000", "/dev/zero"}}, w);
  auto frames = w.Frames();
  std::size_t total = 0;
  for (const auto& f : frames) {
    if (f.kind == kStdout) {
      EXPECT_LE(f.data.size(), 65536u);
      total += f.data.size();
    }
  }
  EXPECT_EQ(total, 300000u);
  EXPECT_EQ(Summarise(frames).end, "exit 0");
  EXPECT_FALSE(o.err);
}

TEST_F(ExecTest, TimeoutKillsTheWholeGroup) {
  // The shell prints the background sleep's pid and waits; the 200 ms limit ends the run as a
  // timeout, and the sleep, which shares the shell's group, must die as well.
  Seen s = RunSeen(Request{"alice", {"sh", "-c", "sleep 60 & echo $!; wait"}, "", 200});
  EXPECT_EQ(s.end, "timeout: exec: timed out");
  ASSERT_FALSE(s.out.empty());
  EXPECT_TRUE(Gone(std::stoi(s.out)));
}

TEST_F(ExecTest, ChildOutsideTheGroupHoldingStdoutDoesNotHoldTheRun) {
  // The escapee writes its pid once it has left the group, so the run's
  // group kill cannot catch it first.
  const std::string mark = home_.Join("escaped");
  // The escapee leaves the group with setsid but keeps standard output open, so the run must end
  // when the shell exits instead of waiting for end of file. Writing to a .tmp name and renaming
  // makes the mark appear only with the whole pid in it.
  Seen s = RunSeen(Request{"alice",
                           {"sh", "-c",
                            "setsid sh -c 'echo $$ > " + mark + ".tmp; mv " + mark + ".tmp " + mark +
                                "; exec sleep 60' & while [ ! -e " + mark + " ]; do sleep 0.01; done; cat " + mark}});
  EXPECT_EQ(s.end, "exit 0");
  ASSERT_FALSE(s.out.empty());
  const pid_t escaped = std::stoi(s.out);
  // The kill below keeps the escaped sleep from outliving the test.
  EXPECT_TRUE(Running(escaped));  // outside the group: not the run's to kill
  ::kill(escaped, SIGKILL);
}

// Cancelling on the first frame, the shell's pid line, acts as a departed client: Serve must
// return with neither an end frame nor an error, and the program must still be killed.
TEST_F(ExecTest, ClientGoneStopsTheProgramWithoutAnEndFrame) {
  auto wc = context::WithCancel(context::Background());
  Collect w;
  w.on_frame_ = [&] { wc.cancel(); };
  Outcome o = Run(Request{"alice", {"sh", "-c", "echo $$; exec sleep 60"}}, w, wc.ctx);
  EXPECT_FALSE(o.end.has_value());
  EXPECT_FALSE(o.err);
  Seen s = Summarise(w.Frames());
  EXPECT_EQ(s.ends, 0);
  ASSERT_FALSE(s.out.empty());
  EXPECT_TRUE(Gone(std::stoi(s.out)));
}

// Every write fails, so the writer's own "broken pipe" must come back as the Outcome error, with
// no end.
TEST_F(ExecTest, BrokenStreamIsReturnedAndStopsTheProgram) {
  Collect w;
  w.fail_writes_ = true;
  Outcome o = Run(Request{"alice", {"sh", "-c", "echo x; exec sleep 60"}}, w);
  EXPECT_EQ(testsupport::ErrText(o.err), "broken pipe");
  EXPECT_FALSE(o.end.has_value());
}

// The first folder holds a non-executable tool and a directory named dir; search must skip both
// and pick the second folder's tool, and find nothing for a directory.
TEST_F(ExecTest, SearchSkipsFilesThatCannotRun) {
  testsupport::TempDir first, second;
  testsupport::WriteText(first.Join("tool"), "#!/bin/sh\necho first\n");  // 0600: not a program
  testsupport::WriteText(second.Join("tool"), "#!/bin/sh\necho second\n");
  ASSERT_EQ(::chmod(second.Join("tool").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(second.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(first.Join("dir").c_str(), 0755), 0);
  osys::Override<std::vector<std::string>> dirs(searchDirs, {first.path(), second.path()});
  EXPECT_EQ(FindProgram("tool"), second.Join("tool"));
  EXPECT_EQ(FindProgram("dir"), "");
  Seen s = RunSeen(Request{"alice", {"tool"}});
  EXPECT_EQ(s.out, "second\n");
}

// Needs root to create and hold an account; the program must report that account's uid, only its
// primary gid, and "/" as its working directory.
TEST(ExecAccount, RootRunsTheProgramAsTheAccount) {
  if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root to run as a throwaway account";
  auto acct = testsupport::EnsureTestAccount("vmtest-exec");
  ASSERT_OK(acct);
  auto lease = testsupport::HoldTestAccount(*acct);
  ASSERT_OK(lease);
  ResolvedUser u;
  u.Username = acct->name;
  u.UID = acct->uid;
  u.GID = acct->gid;
  u.Home = acct->home;
  u.Shell = "/bin/sh";
  Collect w;
  (void)Serve(
      context::Background(), w, 42, acct->name, [&](std::string_view) -> errors::Result<ResolvedUser> { return u; },
      Request{acct->name, {"sh", "-c", "id -u; id -G; pwd"}, "/"});
  Seen s = Summarise(w.Frames());
  // id -G lists every group, so a single gid means the child gets no supplementary groups.
  EXPECT_EQ(s.out, std::to_string(acct->uid) + "\n" + std::to_string(acct->gid) + "\n/\n");
  EXPECT_EQ(s.end, "exit 0");
}

}  // namespace
}  // namespace vormel::exec_serve
