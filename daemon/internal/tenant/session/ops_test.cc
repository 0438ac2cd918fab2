// Ending, interrupting, purging and naming sessions in real session folders,
// with holders played by forked processes that serve the session socket.
#include "daemon/internal/tenant/session/ops.h"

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

#include "core/osys/osys.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/harness_report/harness_report.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/resume_record/resume_record.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/spawn/spawn.h"
#include "daemon/internal/tenant/session/listen_testing.h"

namespace vormel::tenant::session {
namespace {

namespace fs = std::filesystem;
using testsupport::ErrText;
using testsupport::TempDir;
using testsupport::WriteText;

// Sids are 32 lowercase hex digits with n offset by 0xb0, so Sid(1) is thirty zeros followed by
// "b1".
std::string Sid(int n) { return fmt::format("{:032x}", n + 0xb0); }

// A process that serves a session socket the way a holder does for the
// steps of ending: it drops a connection that sends no lead, and answers an
// attach lead with one byte (its ring is "on disk"), noting each such flush.
class FakeHolder {
 public:
  // The ready pipe tells the parent whether ListenAt worked ('r' or 'e'), and the note pipe
  // carries one 'F' per answered flush. The child loops until the destructor kills it.
  explicit FakeHolder(const std::string& sock) {
    int ready[2], note[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(note, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ListenAt(sock);
      char r = fd >= 0 ? 'r' : 'e';
      (void)!::write(ready[1], &r, 1);
      for (;;) {
        // Failed accepts are retried. A connection from holderPIDOnSocket sends nothing and
        // closes, so the read returns 0 and the connection is dropped unanswered.
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        char buf[13];
        std::size_t got = 0;
        // The fake waits for 13 bytes, which is its measure of the eight-byte lead plus the empty
        // input frame that flushHolderRing writes. Anything shorter is treated as a bare probe.
        while (got < sizeof buf) {
          ssize_t n = ::read(c, buf + got, sizeof buf - got);
          if (n <= 0) break;
          got += std::size_t(n);
        }
        if (got == sizeof buf) {
          (void)!::write(note[1], "F", 1);  // noted before the answer, which may bring the kill
          (void)!::write(c, "x", 1);
        }
        ::close(c);
      }
    }
    ::close(ready[1]);
    ::close(note[1]);
    // The parent blocks until the child has reported, so the socket exists before the test goes
    // on, and an 'e' fails the test.
    char r = 0;
    EXPECT_EQ(::read(ready[0], &r, 1), 1);
    EXPECT_EQ(r, 'r');
    ::close(ready[0]);
    // Non-blocking, so Flushes returns 0 instead of waiting when nothing was noted.
    note_ = note[0];
    ::fcntl(note_, F_SETFL, O_NONBLOCK);
  }
  // Kills and reaps even a holder that End already killed, since End never reaps it.
  ~FakeHolder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(note_);
  }
  int pid() const { return pid_; }
  // Still running (a killed child not yet reaped has ended too).
  bool Running() {
    // WNOWAIT leaves the child unreaped for the destructor's waitpid. With WNOHANG, si_pid stays 0
    // while the child has not ended.
    siginfo_t info{};
    return ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }
  // Drains up to 16 notes per call, so each call counts only the flushes since the previous one.
  int Flushes() {
    char b[16];
    ssize_t n = ::read(note_, b, sizeof b);
    return n > 0 ? int(n) : 0;
  }

 private:
  pid_t pid_ = -1;
  int note_ = -1;
};

class Ops : public ScratchHomeTest {
 protected:
  // The folder goes under root_, and the record is saved with the sid filled in. Everything else
  // comes from the test.
  std::string Make(const std::string& sid, session_metadata::Meta m) {
    std::string dir = root_ + "/" + sid;
    fs::create_directories(dir);
    m.Sid = sid;
    EXPECT_OK(session_metadata::Save(dir + "/meta.json", m));
    return dir;
  }
  // The record names the fake holder as the session's holder.
  void RecordHolder(const std::string& dir, const FakeHolder& holder) {
    auto m = Load(dir);
    m.HolderPID = holder.pid();
    ASSERT_OK(session_metadata::Save(dir + "/meta.json", m));
  }
  // On a failed load the failure is recorded, and a default Meta is returned so the test can go
  // on.
  session_metadata::Meta Load(const std::string& dir) {
    auto m = session_metadata::Load(dir + "/meta.json");
    EXPECT_TRUE(m) << m.error().Text();
    return m.value_or(session_metadata::Meta{});
  }
  errors::Status End(const std::string& sid, std::uint8_t mode) {
    return endShell(context::Background(), user_, sid, mode);
  }

  // The fixed clock starts at 1000 s. Tests move it to tell StoppedAt apart from ExitAt.
  std::int64_t now_ = 1000;
  osys::Override<std::function<std::chrono::system_clock::time_point()>> clock_{
      osys::Now, [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_)); }};
};

// A full close: BeginEnd stamps 1000, the fake notes one flush, the peer pid matches and SIGKILL
// lands, the confirm sees the socket dead, and SaveEnded writes closed and removes both side
// files.
TEST_F(Ops, EndKillsTheHolderAfterFlushingItsRing) {
  std::string dir = Make(Sid(1), {.Status = "live"});
  FakeHolder holder(dir + "/sock");
  RecordHolder(dir, holder);
  ASSERT_OK(harness_report::Save(dir, "claude-code", "/", "conv", "", std::chrono::system_clock::now()));
  ASSERT_OK(resume_record::Save(dir, {"vim"}, "/", 1, 1, 1));

  EXPECT_OK(End(Sid(1), kEndClose));
  EXPECT_FALSE(holder.Running());
  EXPECT_EQ(holder.Flushes(), 1);
  auto after = Load(dir);
  EXPECT_EQ(after.Status, "closed");
  EXPECT_EQ(after.StoppedAt, 1000);
  EXPECT_EQ(after.ExitAt, 1000);
  EXPECT_FALSE(fs::exists(dir + "/harness_session.json"));
  EXPECT_FALSE(fs::exists(dir + "/program_resume.json"));

  // A second close keeps the first stop; a restart is refused for good.
  now_ = 2000;
  EXPECT_OK(End(Sid(1), kEndClose));
  after = Load(dir);
  EXPECT_EQ(after.StoppedAt, 1000);
  EXPECT_EQ(after.ExitAt, 2000);
  // After a close, an exit is refused in BeginEnd before anything is saved, so the record equals
  // the one after the second close.
  auto restart = End(Sid(1), kEndExit);
  ASSERT_FALSE(restart);
  EXPECT_TRUE(errors::Is(restart.error(), spawn::ErrSessionStopped));
  EXPECT_EQ(restart.error().Text(), "tenant/session: " + Sid(1) + ": " + spawn::ErrSessionStopped.Text());
  EXPECT_EQ(Load(dir), after);
}

// None of the three cases may reach a signal: pid 0 skips the flush and endHolder, and the other
// two never get a peer pid from the socket.
TEST_F(Ops, EndWithoutAHolderToKill) {
  struct Case {
    const char* name;
    json::Int holder_pid;
    bool refusing_socket;
  };
  const Case cases[] = {
      {"no pid", 0, false},
      {"socket file gone", 999999, false},
      {"nobody listening", 999999, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sid = Sid(10 + n++);
    std::string dir = Make(sid, {.Status = "live", .HolderPID = c.holder_pid});
    // Listening and closing at once leaves a socket file that nobody accepts on.
    if (c.refusing_socket) ::close(ListenAt(dir + "/sock"));
    int signals = 0;
    osys::Override<std::function<errors::Status(int, int)>> sig(signalProcess, [&](int, int) {
      ++signals;
      return errors::Ok();
    });
    EXPECT_OK(End(sid, kEndExit));
    EXPECT_EQ(signals, 0);
    EXPECT_EQ(Load(dir).Status, "exited");
    // After a restart a close still works.
    EXPECT_OK(End(sid, kEndClose));
    EXPECT_EQ(Load(dir).Status, "closed");
  }
}

TEST_F(Ops, EndRefusals) {
  std::string dir = Make(Sid(2), {.Status = "live"});
  // Modes 0 and 3 fail before the folder is looked up, which leaves the record live.
  for (int mode : {0, 3}) {
    SCOPED_TRACE(mode);
    auto st = End(Sid(2), std::uint8_t(mode));
    EXPECT_EQ(ErrText(st), fmt::format("tenant/session: end: bad mode {}", mode));
  }
  EXPECT_EQ(Load(dir).Status, "live");
  auto missing = End(Sid(3), kEndClose);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrSessionNotFound));
  EXPECT_EQ(missing.error().Text(), "tenant/session: " + Sid(3) + ": session not found");
  // A malformed sid is refused by the folder lookup, before any record is loaded.
  EXPECT_EQ(ErrText(End("NOT-A-SID", kEndClose)), "tenant/session: invalid sid \"NOT-A-SID\"");
}

// The record names the bystander, but the serving fake answers the socket. endHolder refuses to
// signal, and SaveEnded still writes closed.
TEST_F(Ops, EndNeverSignalsARecycledPid) {
  std::string dir = Make(Sid(4), {.Status = "live"});
  FakeHolder serving(dir + "/sock");
  FakeHolder bystander(root_ + "/other.sock");  // the pid the record names
  auto m = Load(dir);
  m.HolderPID = bystander.pid();
  ASSERT_OK(session_metadata::Save(dir + "/meta.json", m));
  auto st = End(Sid(4), kEndClose);
  EXPECT_EQ(ErrText(st), fmt::format("tenant/session: session {} records holder pid {} but its socket is served by "
                                     "pid {}; refusing to signal a recycled pid \u2014 the shell may still be running",
                                     Sid(4), bystander.pid(), serving.pid()));
  EXPECT_TRUE(serving.Running());
  EXPECT_TRUE(bystander.Running());
  EXPECT_EQ(Load(dir).Status, "closed");  // recorded all the same
}

TEST_F(Ops, EndWhenTheHolderOutlivesItsKill) {
  std::string dir = Make(Sid(5), {.Status = "live"});
  FakeHolder holder(dir + "/sock");
  RecordHolder(dir, holder);
  // The signal becomes a no-op, so the holder keeps answering with its own pid until
  // ConfirmHolderGone runs out of tries.
  osys::Override<std::function<errors::Status(int, int)>> sig(signalProcess, [](int, int) { return errors::Ok(); });
  auto st = End(Sid(5), kEndClose);
  EXPECT_EQ(ErrText(st),
            fmt::format("tenant/session: holder pid {0} was signalled but is still there after 3s: pid {0} "
                        "is still serving the socket \u2014 the shell may still be running",
                        holder.pid()));
  EXPECT_EQ(Load(dir).Status, "closed");
}

TEST_F(Ops, EndLosesToAReestablish) {
  std::string dir = Make(Sid(6), {.Status = "live"});
  FakeHolder holder(dir + "/sock");
  RecordHolder(dir, holder);
  // While the old holder is being killed, a new one takes the session.
  osys::Override<std::function<errors::Status(int, int)>> sig(signalProcess, [&](int pid, int s) {
    auto lock = LockRecord(dir);
    EXPECT_TRUE(lock);
    auto now = Load(dir);
    now.Status = "live";
    now.HolderPID = 424242;
    EXPECT_OK(session_metadata::Save(dir + "/meta.json", now));
    return osys::Kill(pid, s);
  });
  auto st = End(Sid(6), kEndClose);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrReestablishedWhileClosing));
  EXPECT_EQ(st.error().Text(),
            ErrReestablishedWhileClosing.Text() +
                fmt::format(" (session {}, holder pid 424242 replaced pid {})", Sid(6), holder.pid()));
  auto after = Load(dir);
  EXPECT_EQ(after.Status, "live");
  EXPECT_EQ(after.HolderPID, 424242);
}

// With 1.4 s left, the budget is 1.4 s minus 1.5 s, which is -100 ms, so no flush is tried.
// endHolder's 3 s limit is cut to what the tight context still has.
TEST_F(Ops, RingFlushBudget) {
  // The holder first: the tight deadline below is for the end alone.
  std::string dir = Make(Sid(7), {.Status = "live"});
  FakeHolder holder(dir + "/sock");
  RecordHolder(dir, holder);
  EXPECT_EQ(flushProbeBudget(context::Background()), kRingFlushMax);
  auto [roomy, c1] = context::WithTimeout(context::Background(), std::chrono::seconds(60));
  EXPECT_EQ(flushProbeBudget(roomy), kRingFlushMax);
  auto [tight, c2] = context::WithTimeout(context::Background(), std::chrono::milliseconds(1400));
  EXPECT_LE(flushProbeBudget(tight).count(), 0);
  // No flush is tried with too little time left; the end still goes on.
  EXPECT_OK(endShell(tight, user_, Sid(7), kEndClose));
  EXPECT_EQ(holder.Flushes(), 0);
  EXPECT_EQ(Load(dir).Status, "closed");
}

// A live record whose fake answers is refused. A live record with no socket becomes interrupted at
// the clock's 1000. An exited record stays as it is. A default Probe counts as no proof.
TEST_F(Ops, MarkInterrupted) {
  std::string live = Make(Sid(20), {.Status = "live"});
  FakeHolder holder(live + "/sock");
  EXPECT_EQ(ErrText(markInterrupted(user_, Sid(20))), "tenant/session: refusing to mark a live session interrupted");
  std::string gone = Make(Sid(21), {.Status = "live"});
  EXPECT_OK(markInterrupted(user_, Sid(21)));
  EXPECT_EQ(Load(gone).Status, "interrupted");
  EXPECT_EQ(Load(gone).InterruptedAt, 1000);
  std::string exited = Make(Sid(22), {.Status = "exited"});
  EXPECT_OK(markInterrupted(user_, Sid(22)));
  EXPECT_EQ(Load(exited).Status, "exited");
  {
    osys::Override<std::function<Probe(std::string_view)>> unsure(holderProbe,
                                                                  [](std::string_view) { return Probe{}; });
    std::string timed_out = Make(Sid(23), {.Status = "live"});
    EXPECT_EQ(ErrText(markInterrupted(user_, Sid(23))),
              "tenant/session: no hard evidence the holder is gone; not marking interrupted");
    EXPECT_EQ(Load(timed_out).Status, "live");
  }
  // InterruptGoneHolder takes no lock, so the test holds it, as a caller must. An interrupted
  // record is left unmarked without an error.
  auto lock = LockRecord(gone);
  ASSERT_TRUE(lock);
  auto again = InterruptGoneHolder(gone);
  EXPECT_FALSE(again.marked);  // already interrupted
  EXPECT_FALSE(again.err);
}

// First the refusals: an answering holder (whatever the status), status live, and no folder. Then
// interrupted, closed and unreadable records are purged with nested files and their stats files.
TEST_F(Ops, Purge) {
  std::string answering = Make(Sid(30), {.Status = "exited"});
  FakeHolder holder(answering + "/sock");
  EXPECT_EQ(ErrText(purgeSession(user_, Sid(30))), "tenant/session: refusing to purge a live session; close it first");
  std::string live = Make(Sid(31), {.Status = "live"});
  EXPECT_EQ(ErrText(purgeSession(user_, Sid(31))),
            "tenant/session: refusing to purge a re-establishable (status=live) session");
  EXPECT_TRUE(fs::exists(live));
  EXPECT_EQ(ErrText(purgeSession(user_, Sid(32))), "tenant/session: no session " + Sid(32) + " to purge");

  std::string stats = home_.path() + "/.vormel/stats";
  fs::create_directories(stats);
  struct Case {
    const char* name;
    int n;
    std::string status;  // empty: an unreadable meta.json
  };
  const Case cases[] = {{"interrupted", 33, "interrupted"}, {"closed", 34, "closed"}, {"unreadable", 35, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = Make(Sid(c.n), {.Status = c.status});
    if (c.status.empty()) WriteText(dir + "/meta.json", "{broken");
    fs::create_directories(dir + "/deep/er");
    WriteText(dir + "/deep/er/file", "x");
    WriteText(stats + "/" + Sid(c.n) + ".json", "{}");
    EXPECT_OK(purgeSession(user_, Sid(c.n)));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(fs::exists(stats + "/" + Sid(c.n) + ".json"));
  }

  // A link at the session's name goes; what it points at stays.
  TempDir elsewhere;
  WriteText(elsewhere.path() + "/keep", "k");
  // Only the link at the session's name is removed, because lstat finds no folder and remove_all
  // does not follow links.
  fs::create_directory_symlink(elsewhere.path(), root_ + "/" + Sid(36));
  EXPECT_OK(purgeSession(user_, Sid(36)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/" + Sid(36))));
  EXPECT_TRUE(fs::exists(elsewhere.path() + "/keep"));
}

TEST_F(Ops, PurgeWaitsForTheRecordLock) {
  // A re-establish holds the lock and brings the session back: the purge
  // that came in meanwhile must see it live, never delete it.
  std::string dir = Make(Sid(40), {.Status = "interrupted"});
  // The test holds the lock first, so the purge thread blocks in LockRecord. The 200 ms sleep
  // gives it time to get there but does not guarantee it.
  auto lock = LockRecord(dir);
  ASSERT_TRUE(lock);
  errors::Status purged = errors::Ok();
  std::thread t([&] { purged = purgeSession(user_, Sid(40)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(fs::exists(dir + "/meta.json"));
  auto m = Load(dir);
  m.Status = "live";
  // The record is made live before the lock is released, so the purge must load the new status and
  // refuse.
  ASSERT_OK(session_metadata::Save(dir + "/meta.json", m));
  lock->Release();
  t.join();
  EXPECT_EQ(ErrText(purged), "tenant/session: refusing to purge a re-establishable (status=live) session");
  EXPECT_TRUE(fs::exists(dir + "/meta.json"));
}

TEST_F(Ops, Rename) {
  std::string dir = Make(Sid(50), {.Status = "live"});
  struct Case {
    const char* name;
    std::string text;
    std::string err;
  };
  // Both functions run ValidateName first, so they report the same messages and write nothing.
  const Case refused[] = {
      {"65 bytes", std::string(65, 'n'), "tenant_types: name length must be <=64, got 65"},
      {"invalid utf-8", "a\xff", "tenant_types: name is not valid UTF-8"},
      {"tab", "a\tb", "tenant_types: name has a control character at byte offset 1"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrText(renameSession(user_, Sid(50), c.text)), c.err);
    EXPECT_EQ(autoRenameSession(user_, Sid(50), c.text).err.Text(), c.err);
  }
  EXPECT_TRUE(Load(dir).Name.empty());

  // Automatic names fill an unnamed session and follow themselves.
  auto r = autoRenameSession(user_, Sid(50), "build");
  EXPECT_TRUE(r.changed);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(Load(dir).NameSource, "auto");
  EXPECT_FALSE(autoRenameSession(user_, Sid(50), "build").changed);
  EXPECT_TRUE(autoRenameSession(user_, Sid(50), "test").changed);
  // An empty automatic name leaves the current one untouched.
  EXPECT_FALSE(autoRenameSession(user_, Sid(50), "").changed);
  EXPECT_EQ(Load(dir).Name, "test");

  // The user's name wins, also one from a record without its source.
  EXPECT_OK(renameSession(user_, Sid(50), "mine"));
  EXPECT_EQ(Load(dir).NameSource, "user");
  EXPECT_FALSE(autoRenameSession(user_, Sid(50), "auto name").changed);
  // A named record with no source counts as the user's, so the automatic name is still refused.
  auto m = Load(dir);
  m.NameSource.clear();
  ASSERT_OK(session_metadata::Save(dir + "/meta.json", m));
  EXPECT_FALSE(autoRenameSession(user_, Sid(50), "auto name").changed);
  EXPECT_EQ(Load(dir).Name, "mine");

  // An empty user rename clears the name and its source.
  EXPECT_OK(renameSession(user_, Sid(50), ""));
  EXPECT_TRUE(Load(dir).Name.empty());
  EXPECT_TRUE(Load(dir).NameSource.empty());
  // A folder without its record, and no folder at all.
  fs::create_directories(root_ + "/" + Sid(51));
  // A folder without meta.json fails at the load. A missing folder already fails at the record
  // lock.
  EXPECT_TRUE(ErrText(renameSession(user_, Sid(51), "x")).starts_with("tenant/session: rename load meta: "));
  EXPECT_TRUE(ErrText(renameSession(user_, Sid(52), "x")).starts_with("tenant/session: rename: "));
}

TEST_F(Ops, EntryCheckRefusesAnotherAccount) {
  // Skipped when running as uid 65534, where "nobody" would be this process's own account.
  if (::geteuid() == 65534) GTEST_SKIP() << "runs as nobody";
  auto st = EndShell(context::Background(), "nobody", Sid(1), kEndClose);
  EXPECT_NE(ErrText(st).find("tenant/account: \"nobody\" is uid 65534, not this child's user"), std::string::npos)
      << ErrText(st);
  EXPECT_FALSE(PurgeSession("nobody", Sid(1)));
  EXPECT_FALSE(AutoRenameSession("nobody", Sid(1), "x").err.ok());
}

}  // namespace
}  // namespace vormel::tenant::session
