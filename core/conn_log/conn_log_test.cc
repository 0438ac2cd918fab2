/*
 * Exercises the log end to end against real files in a temporary folder, steering the day and the
 * rotation names with a shared fake clock. It covers the exact JSON of an entry, folder and file
 * modes, rotation before a full write, day changes, switching off after open, rotate or write
 * failures, refusal of names planted by another account, and lines from several threads that must
 * not interleave.
 */
#include "core/conn_log/conn_log.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::conn_log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// 2026-12-14T23:59:59.5Z, adjustable by tests.
struct FakeClock {
  // The count sits in a shared atomic, so every clock made by fn reads whatever a test stores
  // later, from any thread.
  std::shared_ptr<std::atomic<std::int64_t>> nanos =
      std::make_shared<std::atomic<std::int64_t>>(1797292799'500000000LL);
  Clock fn() const {
    auto n = nanos;
    return [n] {
      return system_clock::time_point(
          std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(n->load())));
    };
  }
};

TEST(Entry, MinimalEntryWritesEveryAlwaysMember) {
  testsupport::TempDir tmp;
  FakeClock clock;
  // The sink and the writer get the same fake clock, so the file's day and the line's timestamp
  // agree.
  auto sink = OpenDir(tmp.path() + "/logs", "vormeld", 10485760, clock.fn());
  ASSERT_TRUE(sink) << sink.error().Text();
  auto w = New(*sink, clock.fn());
  Entry e;
  // Write must replace this with the clock's time.
  e.TS = "caller value";
  e.Comp = "broker";
  e.Event = "attach";
  w->Write(e);
  // Only members without OmitEmpty appear, zero or not, in declaration order.
  EXPECT_EQ(testsupport::ReadText(tmp.path() + "/logs/vormeld-2026-12-14.log"),
            "{\"ts\":\"2026-12-14T23:59:59.5Z\",\"comp\":\"broker\",\"event\":\"attach\",\"idle_ms\":0,\"n\":0,"
            "\"waited_ms\":0,\"fresh_carrier\":false,\"open_ms\":0,\"auth_ms\":0,\"init_ms\":0,\"ok\":false,"
            "\"total_ms\":0,\"replay_bytes\":0,\"first_frame_ms\":0,\"from_offset\":0,\"serve_ms\":0}\n");
  EXPECT_FALSE(w->Disabled());
}

TEST(Entry, SetMembersKeepTheirOrder) {
  Entry e;
  e.TS = "t";
  e.Comp = "c";
  e.Trace = "tr";
  e.SID = "s";
  e.Event = "e";
  e.Cause = "why";
  e.DaemonVer = "1.2";
  e.Watchdog = "w";
  e.Plan = "p";
  e.ReattachInfoMillis = 1;
  e.RoleMillis = 2;
  e.ReplayReadMillis = 3;
  e.ReplayRenderedMillis = 4;
  // Marshalling directly checks order and OmitEmpty without touching a file.
  auto text = json::Marshal(e);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      "{\"ts\":\"t\",\"comp\":\"c\",\"trace\":\"tr\",\"sid\":\"s\",\"event\":\"e\",\"cause\":\"why\",\"idle_ms\":0,"
      "\"daemon_ver\":\"1.2\",\"watchdog\":\"w\",\"n\":0,\"waited_ms\":0,\"fresh_carrier\":false,\"open_ms\":0,"
      "\"auth_ms\":0,\"init_ms\":0,\"ok\":false,\"total_ms\":0,\"plan\":\"p\",\"replay_bytes\":0,"
      "\"first_frame_ms\":0,\"from_offset\":0,\"serve_ms\":0,\"reattach_info_ms\":1,\"role_ms\":2,"
      "\"replay_read_ms\":3,\"replay_rendered_ms\":4}");
}

TEST(OpenDir, CreatesPrivateFolderAndFile) {
  testsupport::TempDir tmp;
  std::string dir = tmp.path() + "/a/b/daemon";
  // A three-level path checks that every missing parent is made with mode 0700, not only the last
  // folder.
  auto sink = OpenDir(dir, "vormeld", 100, FakeClock().fn());
  ASSERT_TRUE(sink) << sink.error().Text();
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp.path() + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/vormeld-2026-12-14.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(OpenDir, FolderThatIsAFileFails) {
  testsupport::TempDir tmp;
  std::string dir = tmp.path() + "/file";
  std::ofstream(dir) << "x";
  // No clock is passed, so the system clock is used; the test fails before any date matters.
  auto sink = OpenDir(dir, "vormeld", 100);
  ASSERT_FALSE(sink);
  // The text wraps MkdirAll's path error, hence "mkdir" appears twice.
  EXPECT_EQ(sink.error().Text(), "conn_log: mkdir " + dir + ": mkdir " + dir + ": not a directory");
}

TEST(DateFile, RotatesBeforeTheWriteThatFindsItFull) {
  testsupport::TempDir tmp;
  FakeClock clock;
  auto sink = OpenDir(tmp.path(), "p", 100, clock.fn());
  ASSERT_TRUE(sink);
  // Each line is 60 bytes: 59 letters and a newline.
  std::string line(59, 'x');
  line += '\n';
  ASSERT_TRUE((*sink)->Write(line));
  ASSERT_TRUE((*sink)->Write(line));  // size was 60: still the first file
  EXPECT_EQ(testsupport::ListDir(tmp.path()), std::vector<std::string>{"p-2026-12-14.log"});
  ASSERT_TRUE((*sink)->Write(line));  // size 120 >= 100: rotate first
  EXPECT_EQ(testsupport::ListDir(tmp.path()),
            (std::vector<std::string>{"p-2026-12-14.log", "p-2026-12-14.log.1797292799500000000"}));
  // The rotated file keeps both earlier lines, and its suffix is the fake clock's time in
  // nanoseconds.
  EXPECT_EQ(testsupport::ReadText(tmp.path() + "/p-2026-12-14.log.1797292799500000000").size(), 120u);
  // The third line opens the fresh file.
  EXPECT_EQ(testsupport::ReadText(tmp.path() + "/p-2026-12-14.log"), line);
}

TEST(DateFile, ExistingFileSizeCountsTowardsRotation) {
  testsupport::TempDir tmp;
  FakeClock clock;
  // A leftover file already at the limit is measured when OpenDir opens it.
  std::ofstream(tmp.path() + "/p-2026-12-14.log") << std::string(100, 'y');
  auto sink = OpenDir(tmp.path(), "p", 100, clock.fn());
  ASSERT_TRUE(sink);
  // Size 100 >= 100, so this first write rotates the old content away and lands alone in a new
  // file.
  ASSERT_TRUE((*sink)->Write("z\n"));
  EXPECT_EQ(testsupport::ListDir(tmp.path()).size(), 2u);
  EXPECT_EQ(testsupport::ReadText(tmp.path() + "/p-2026-12-14.log"), "z\n");
}

TEST(DateFile, NextDayOpensItsOwnFile) {
  testsupport::TempDir tmp;
  FakeClock clock;
  auto sink = OpenDir(tmp.path(), "vormeld", 1 << 20, clock.fn());
  ASSERT_TRUE(sink);
  auto w = New(*sink, clock.fn());
  w->Write(Entry{.Comp = "a", .Event = "one"});
  clock.nanos->store(1797292800'000001000LL);  // just after midnight UTC
  w->Write(Entry{.Comp = "a", .Event = "two"});
  EXPECT_EQ(testsupport::ListDir(tmp.path()),
            (std::vector<std::string>{"vormeld-2026-12-14.log", "vormeld-2026-12-15.log"}));
  EXPECT_NE(testsupport::ReadText(tmp.path() + "/vormeld-2026-12-14.log").find("\"one\""), std::string::npos);
  std::string second = testsupport::ReadText(tmp.path() + "/vormeld-2026-12-15.log");
  // The second line's timestamp follows the clock too, and its file name follows the same UTC day.
  EXPECT_EQ(second.rfind("{\"ts\":\"2026-12-15T00:00:00.000001Z\"", 0), 0u) << second;
  EXPECT_FALSE(w->Disabled());
}

TEST(DateFile, FailedRotationSwitchesOffAndKeepsTheFile) {
  testsupport::TempDir tmp;
  FakeClock clock;
  auto sink = OpenDir(tmp.path(), "p", 10, clock.fn());
  ASSERT_TRUE(sink);
  auto w = New(*sink, clock.fn());
  // One encoded entry is well over 10 bytes, so the next write must rotate.
  w->Write(Entry{.Comp = "c", .Event = "first"});
  // A non-empty folder at the rotated name makes the rename fail.
  std::string blocker = tmp.path() + "/p-2026-12-14.log.1797292799500000000";
  fs::create_directories(blocker + "/x");
  std::string before = testsupport::ReadText(tmp.path() + "/p-2026-12-14.log");
  w->Write(Entry{.Comp = "c", .Event = "second"});
  EXPECT_TRUE(w->Disabled());
  // The failed rename left the day's file in place and untouched.
  EXPECT_EQ(testsupport::ReadText(tmp.path() + "/p-2026-12-14.log"), before);
  auto again = (*sink)->Write("dropped\n");  // switched off: dropped silently
  ASSERT_TRUE(again);
  // 8 is the length of "dropped\n", reported as written although nothing was.
  EXPECT_EQ(*again, 8u);
  EXPECT_EQ(testsupport::ReadText(tmp.path() + "/p-2026-12-14.log"), before);
}

TEST(DateFile, RotationErrorText) {
  testsupport::TempDir tmp;
  FakeClock clock;
  // With max_bytes 1, the 2-byte first write leaves the file full, so the second write rotates.
  auto sink = OpenDir(tmp.path(), "p", 1, clock.fn());
  ASSERT_TRUE(sink);
  ASSERT_TRUE((*sink)->Write("a\n"));
  std::string path = tmp.path() + "/p-2026-12-14.log";
  fs::create_directories(path + ".1797292799500000000/x");
  auto res = (*sink)->Write("b\n");
  ASSERT_FALSE(res);
  // Only the prefix is checked, since the rename error's wording comes from the platform.
  EXPECT_EQ(res.error().Text().rfind("conn_log: rotate " + path + ": rename ", 0), 0u) << res.error().Text();
}

TEST(Writer, WriteFailureSwitchesOffWithoutFailingTheCaller) {
  testsupport::TempDir tmp;
  FakeClock clock;
  // A child whose file-size limit is 0: opening works, every write fails.
  pid_t pid = ::fork();
  // The lowered limit stays in the forked child; the test process keeps its own.
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ was ignored just before, so a write past the limit returns an error instead of
    // killing the child.
    struct rlimit none{0, 0};
    // Each step has its own exit code, so a failing status shows where the child stopped.
    if (::setrlimit(RLIMIT_FSIZE, &none) != 0) _exit(10);
    auto sink = OpenDir(tmp.path(), "p", 1 << 20, clock.fn());
    if (!sink) _exit(11);
    auto w = New(*sink, clock.fn());
    // Opening only creates an empty file, which a zero size limit allows.
    if (w->Disabled()) _exit(12);
    w->Write(Entry{.Comp = "c", .Event = "e"});
    if (!w->Disabled()) _exit(13);
    w->Write(Entry{.Comp = "c", .Event = "e"});  // nothing happens
    _exit(w->Disabled() ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A log folder an account can write: whatever it plants at today's name,
// root neither follows it nor appends to another file through it.
TEST(DateFile, RefusesWhatAnAccountPlantsAtTodaysName) {
  // Planting needs a second account, which only root can create.
  if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root to create a throwaway account";
  auto acct = testsupport::EnsureTestAccount("vmtest-connlog");
  ASSERT_TRUE(acct) << acct.error().Text();
  auto lease = testsupport::HoldTestAccount(*acct);
  ASSERT_TRUE(lease) << lease.error().Text();
  testsupport::TempDir tmp;
  std::string dir = testsupport::MakeAccountFolder(tmp.path(), *acct, "logs");
  ASSERT_FALSE(dir.empty());
  std::string secret = tmp.path() + "/secret";
  std::ofstream(secret) << "root only\n";
  std::string today = dir + "/p-2026-12-14.log";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  // Plants run as the account, so the folder's owner rather than root makes them; a non-zero
  // result fails the test.
  auto as_account = [&](const std::function<int()>& fn) { ASSERT_EQ(testsupport::RunAsAccount(*acct, fn), 0); };
  const Case cases[] = {
      {"a link to a root file", [&] { as_account([&] { return ::symlink(secret.c_str(), today.c_str()); }); }},
      {"a link to a file not there yet",
       [&] { as_account([&] { return ::symlink((tmp.path() + "/created").c_str(), today.c_str()); }); }},
      {"a FIFO", [&] { as_account([&] { return ::mkfifo(today.c_str(), 0600); }); }},
      // Planted as root: this host protects hard links, others do not.
      {"a hard link to a root file", [&] { ASSERT_EQ(::link(secret.c_str(), today.c_str()), 0); }},
  };
  FakeClock clock;
  for (const auto& c : cases) {
    // Each case first clears today's name; the unlink result is ignored because the first pass
    // finds nothing there.
    SCOPED_TRACE(c.name);
    (void)::unlink(today.c_str());
    c.plant();
    auto sink = OpenDir(dir, "p", 1 << 20, clock.fn());
    ASSERT_FALSE(sink);
    // Only the prefix is checked; the reason after it differs by case.
    EXPECT_EQ(sink.error().Text().rfind("conn_log: open " + today + ": ", 0), 0u) << sink.error().Text();
    // Neither the root file nor the link target may have been changed or created by the attempt.
    EXPECT_EQ(testsupport::ReadText(secret), "root only\n");
    EXPECT_FALSE(fs::exists(tmp.path() + "/created"));
  }
}

TEST(Writer, OpenFailureOfTheNextDaySwitchesOff) {
  testsupport::TempDir tmp;
  FakeClock clock;
  auto sink = OpenDir(tmp.path(), "p", 1 << 20, clock.fn());
  ASSERT_TRUE(sink);
  // A directory at the next day's name cannot be opened as a log file.
  fs::create_directory(tmp.path() + "/p-2026-12-15.log");
  auto w = New(*sink, clock.fn());
  // Midnight exactly is already the next UTC day.
  clock.nanos->store(1797292800'000000000LL);
  w->Write(Entry{.Comp = "c", .Event = "e"});
  EXPECT_TRUE(w->Disabled());
}

TEST(Writer, MissingSinkOrWriterIsSwitchedOff) {
  // New(nullptr) still returns a writer, one that is off from the start.
  auto w = New(nullptr);
  EXPECT_TRUE(w->Disabled());
  w->Write(Entry{.Comp = "c"});
  // The free functions treat a null writer as switched off and do nothing.
  EXPECT_TRUE(Disabled(nullptr));
  Write(nullptr, Entry{});
  EXPECT_TRUE(Disabled(w.get()));
}

TEST(Writer, ConcurrentLinesDoNotInterleave) {
  testsupport::TempDir tmp;
  // The limit is high enough that no rotation happens, though the check reads every file in the
  // folder anyway.
  auto sink = OpenDir(tmp.path(), "p", 1 << 30);
  ASSERT_TRUE(sink);
  auto w = New(*sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      // Each thread's SID is 200 copies of its own letter.
      for (int i = 0; i < 200; i++) w->Write(Entry{.Comp = "c", .SID = std::string(200, char('a' + t)), .Event = "e"});
    });
  }
  for (auto& t : threads) t.join();
  auto names = testsupport::ListDir(tmp.path());
  size_t lines = 0;
  for (const auto& n : names) {
    std::ifstream in(tmp.path() + "/" + n);
    for (std::string line; std::getline(in, line);) {
      Entry e;
      ASSERT_TRUE(json::Unmarshal(line, e)) << line;
      EXPECT_EQ(e.SID.size(), 200u);
      // A line mixing two threads' writes would either fail to parse or hold mixed letters.
      EXPECT_EQ(e.SID.find_first_not_of(e.SID[0]), std::string::npos);
      lines++;
    }
  }
  // 4 threads times 200 writes: no line may be lost.
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace vormel::conn_log
