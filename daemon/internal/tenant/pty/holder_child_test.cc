// Holders as real processes: the vormeld program in its holder mode, started
// as a throwaway account, with its login shell on a real terminal and
// clients on its real session socket.
#include "daemon/internal/tenant/pty/holder_child.h"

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
#include "core/protocol/pty_frame.h"
#include "core/protocol/stream.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/on_disk_ring/ring.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/resume_record/resume_record.h"
#include "daemon/internal/session_statistics/session_statistics.h"
#include "daemon/internal/tenant/policy/policy.h"
#include "daemon/internal/tenant/pty/holders_testing.h"
#include "daemon/internal/tenant/pty/resume.h"
#include "daemon/internal/tenant/pty/start.h"
#include "daemon/internal/tenant/session/listing.h"
#include "daemon/internal/tenant_types/file_io.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::tenant::pty {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// Unique per process and call: 8 hex digits of pid, 8 of a counter and 16 of the clock, 32
// characters in all; e.g. pid 0x1a on its first call begins "0000001a00000001".
std::string NewSid() {
  static int n = 0;
  return fmt::format("{:08x}{:08x}{:016x}", ::getpid(), ++n, std::uint64_t(osys::Now().time_since_epoch().count()));
}

// Eight bytes, most significant first; e.g. BE64(1) is seven zero bytes followed by 0x01. Used for
// the client's starting offset and to compare the offset that leads a replay.
std::string BE64(std::int64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = char(std::uint64_t(v) >> (56 - 8 * i));
  return s;
}

// An attached client of a session socket.
struct Client {
  int fd = -1;
  std::unique_ptr<protocol::FdReader> r;
  std::unique_ptr<protocol::FdWriter> w;
  std::string first_replay;
  // Sends the 8-byte offset to replay from, then a resize frame holding 80 and 24 as two 2-byte
  // big-endian values. A failed connect is only an EXPECT, so later steps run on the bad
  // descriptor and fail there.
  Client(const std::string& sock, std::int64_t offset) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << sock;
    r = std::make_unique<protocol::FdReader>(fd);
    w = std::make_unique<protocol::FdWriter>(fd);
    EXPECT_TRUE(w->Write(BE64(offset)));
    EXPECT_TRUE(protocol::WritePTYFrame(*w, protocol::PTYResize, std::string{0, 80, 0, 24}));
  }
  ~Client() { ::close(fd); }
  void Type(std::string_view s) { EXPECT_TRUE(protocol::WritePTYFrame(*w, protocol::PTYInput, s)); }
  // Output (replay and live) until it holds want, at most `frames` frames.
  std::string Until(std::string_view want, int frames = 2000) {
    std::string out;
    // At least the first frame, so the replay's offset is known.
    while (frames-- > 0 && (first_replay.empty() || out.find(want) == std::string::npos)) {
      auto f = protocol::ReadPTYFrame(*r);
      if (!f) break;
      if (f->type == protocol::PTYReplay) {
        if (first_replay.empty()) first_replay = f->payload;
        if (f->payload.size() >= 8) out += f->payload.substr(8);
      }
      if (f->type == protocol::PTYLive) out += f->payload;
    }
    return out;
  }
};

// What a holder run by hand left: the ready bytes, its standard error and
// its exit status (it must exit for this to return).
struct DirectRun {
  std::string ready;
  std::string err;
  int status = -1;
};

// Reads until EOF or an error other than EINTR. EOF comes only once every write end is closed, so
// callers must close their own copies first.
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  return out;
}

// Fixture over the vmtest-pty account. Started remembers every pid it hands out for the tear-down.
class Holders : public HolderAccountTest {
 protected:
  Holders() : HolderAccountTest("vmtest-pty") {}

  // As the account, with the holder program built beside the tests.
  std::string AsAccount(const std::function<std::string()>& fn) {
    // VMTEST_STARTER_ONLY is set only in the starter; the first test checks it never reaches the
    // shell's output.
    return RunAsAccount(VORMELD_PATH, [&] {
      ::setenv("VMTEST_STARTER_ONLY", "1", 1);
      return fn();
    });
  }
  // A start's pid, remembered for the tear-down; 0 and the failure text.
  pid_t Started(const std::string& out, std::string* err = nullptr) {
    // A start reports "pid:<n>"; any other text is a failure, copied to *err, and the result is 0.
    if (out.starts_with("pid:")) {
      pid_t p = std::stoi(out.substr(4));
      started_.push_back(p);
      return p;
    }
    if (err) *err = out;
    return 0;
  }
  std::string Result(const errors::Result<pid_t>& r) { return r ? "pid:" + std::to_string(*r) : r.error().Text(); }
  // Spawns at 80x24 with version v-test and opened kind cli; the first test reads these back from
  // meta.json.
  pid_t Spawn(const std::string& sid, std::string* err = nullptr) {
    return Started(AsAccount([&] {
                     return Result(PersistSpawn(acct_.name, sid, {80, 24}, "v-test",
                                                {"xterm-256color", "truecolor", "en_US.UTF-8"}, {}, "", "cli", ""));
                   }),
                   err);
  }
  pid_t Reestablish(const std::string& sid, std::string* err = nullptr) {
    return Started(
        AsAccount([&] {
          // Re-establishes at 80x24 with an empty COLORTERM value.
          return Result(pty::Reestablish(acct_.name, sid, {80, 24}, "v-test", {"xterm-256color", "", "en_US.UTF-8"}));
        }),
        err);
  }
  // The program in holder mode with the account's ids, a readiness pipe
  // and its standard error kept; for runs that end by themselves.
  DirectRun Direct(const std::vector<std::string>& args) {
    // Standard input and output go to /dev/null, standard error to a pipe, and descriptor 3 to the
    // readiness pipe, matching kReadyFd. The parent closes its write ends so each Drain ends when
    // the child closes or exits. Ready bytes are read first, then standard error, then the child
    // is waited for.
    int ready[2], err[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const std::string vormeld = testsupport::ProgramForAccounts(VORMELD_PATH);
    std::vector<std::string> argv = {vormeld, "holder"};
    argv.insert(argv.end(), args.begin(), args.end());
    osys::ProcAttr attr{.path = vormeld,
                        .argv = argv,
                        .files = {null, null, err[1], ready[1]},
                        .close_others = true,
                        .cred = osys::Credential{.uid = acct_.uid, .gid = acct_.gid},
                        .setsid = true};
    auto pid = osys::StartProcess(attr);
    ::close(ready[1]);
    ::close(err[1]);
    ::close(null);
    DirectRun run;
    EXPECT_TRUE(pid) << pid.error().Text();
    if (pid) {
      run.ready = Drain(ready[0]);
      run.err = Drain(err[0]);
      int st = 0;
      ::waitpid(*pid, &st, 0);
      run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    ::close(ready[0]);
    ::close(err[0]);
    return run;
  }
  // Polls up to 500 times at 10 ms, about five seconds, until the probe calls the socket gone.
  void WaitGone(const std::string& sid) {
    for (int i = 0; i < 500 && !session::probeHolder(Dir(sid) + "/sock").gone; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(session::probeHolder(Dir(sid) + "/sock").gone);
  }
};

TEST_F(Holders, SpawnRefusalsAndReestablishAfterKill) {
  std::string sid = NewSid();
  pid_t pid = Spawn(sid);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0);

  // The folder and its files, owned by the account, private.
  std::string dir = Dir(sid);
  struct Want {
    std::string path;
    int mode;
    bool socket;
  };
  // Every path is private and owned by the account. lstat is used so the socket file itself is
  // checked, not what it leads to.
  const Want files[] = {{dir, 0700, false},
                        {dir + "/meta.json", 0600, false},
                        {dir + "/meta.lock", 0600, false},
                        {dir + "/scrollback", 0600, false},
                        {dir + "/sock", 0600, true},
                        {acct_.home + "/.vormel/stats/" + sid + ".json", 0600, false}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    struct stat st{};
    ASSERT_EQ(::lstat(f.path.c_str(), &st), 0);
    EXPECT_EQ(int(st.st_mode & 07777), f.mode);
    EXPECT_EQ(S_ISSOCK(st.st_mode), f.socket);
    EXPECT_EQ(st.st_uid, acct_.uid);
  }
  auto meta = Meta(sid);
  EXPECT_EQ(meta.Status, "live");
  EXPECT_EQ(meta.HolderPID, pid);
  // Set by recordLeaderPID once the shell was running.
  EXPECT_GT(meta.LeaderPID, 0);
  EXPECT_GT(meta.CreatedAt, 0);
  // Ready, the holder no longer writes its standard error where its
  // starter kept it.
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/2", int(pid))), "/dev/null");
  EXPECT_EQ(meta.Cwd, acct_.home);
  EXPECT_EQ(meta.Shell, "/bin/bash");
  EXPECT_EQ(meta.ShellName, "bash");
  EXPECT_EQ(meta.OpenedKind, "cli");
  EXPECT_EQ(meta.HolderVersion, "v-test");
  EXPECT_EQ(meta.Lang, "en_US.UTF-8");
  auto stats = session_statistics::Load(acct_.home + "/.vormel/stats/" + sid + ".json");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->ReestablishCount, 0);
  // A fresh spawn has no re-establish yet, and the exit code stays -1 until the shell exits.
  EXPECT_EQ(stats->LastExitCode, -1);

  // The shell's environment is exactly the fixed one, nothing of the
  // starter's or the holder's.
  std::string environ = ReadText(fmt::format("/proc/{}/environ", int(meta.LeaderPID)));
  std::vector<std::string> env;
  // Splits on NUL. The final terminator sets `at` to the size, so no empty entry follows.
  for (std::size_t at = 0; at < environ.size();) {
    auto end = environ.find('\0', at);
    env.push_back(environ.substr(at, end - at));
    at = end == std::string::npos ? environ.size() : end + 1;
  }
  // Ten fixed entries in this order, then the resume token as the last one.
  ASSERT_EQ(env.size(), 11u) << environ;
  std::vector<std::string> want = {"HOME=" + acct_.home,
                                   "USER=vmtest-pty",
                                   "LOGNAME=vmtest-pty",
                                   "SHELL=/bin/bash",
                                   "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                                   "TERM=xterm-256color",
                                   "LANG=en_US.UTF-8",
                                   "TMPDIR=/tmp",
                                   "COLORTERM=truecolor",
                                   "VORMEL_SID=" + sid};
  EXPECT_EQ(std::vector<std::string>(env.begin(), env.begin() + 10), want);
  EXPECT_TRUE(env[10].starts_with("OSC7577_TOKEN="));
  EXPECT_EQ(env[10].size(), std::string("OSC7577_TOKEN=").size() + 43);

  std::int64_t total = 0;
  {
    Client c(dir + "/sock", 0);
    // The arithmetic makes "env-done-2 mark-42" appear only in the shell's output, never in the
    // echoed input line.
    c.Type("env; echo env-done-$((1+1)) mark-$((6*7))\n");
    std::string out = c.Until("env-done-2 mark-42");
    EXPECT_NE(out.find("VORMEL_SID=" + sid), std::string::npos) << out;
    EXPECT_EQ(out.find("VMTEST_STARTER_ONLY"), std::string::npos);
    // The scrollback total after this output; it is used later as a replay offset.
    total = *on_disk_ring::ReadTotal(dir + "/scrollback");
    EXPECT_GT(total, 0);
  }

  // A second spawn of the same session never gets as far as a ready byte.
  DirectRun again = Direct({"--sid", sid});
  EXPECT_EQ(again.ready, "");
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.err.find("tenant/pty: create session dir: mkdir " + dir + ": file exists"), std::string::npos)
      << again.err;
  std::string err;
  EXPECT_EQ(Spawn(sid, &err), 0);
  // The holder's own failure text comes with it.
  EXPECT_EQ(err,
            "tenant/pty: holder child not ready: EOF; its standard error: \"vormeld: holder: tenant/pty: create "
            "session dir: mkdir " +
                dir + ": file exists\"");
  // Nor does a re-establish while the holder lives.
  DirectRun re = Direct({"--sid", sid, "--mode", "reestablish"});
  // The re-establish gets as far as genesis and is refused by the probe. The unchanged HolderPID
  // shows meta.json was not rewritten.
  EXPECT_EQ(re.ready, "");
  EXPECT_NE(
      re.err.find("tenant/pty: reestablish: session " + sid + " already has a live holder; refusing to replace it"),
      std::string::npos)
      << re.err;
  EXPECT_EQ(Meta(sid).HolderPID, pid);

  std::string listed = AsAccount([&] {
    auto rows = session::ListSessions(acct_.name);
    if (!rows) return rows.error().Text();
    return fmt::format("{} alive={} gone={}", rows->size(), rows->at(0).Alive, rows->at(0).HolderGone);
  });
  EXPECT_EQ(listed, "1 alive=true gone=false");

  // Killed: the listing proves it gone, a re-establish brings it back with
  // the output ring as it was.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // SIGKILL leaves the socket file behind, yet the probe reports it gone because nothing listens
  // on it any more.
  WaitGone(sid);
  listed = AsAccount([&] {
    auto rows = session::ListSessions(acct_.name);
    if (!rows) return rows.error().Text();
    return fmt::format("{} alive={} gone={}", rows->size(), rows->at(0).Alive, rows->at(0).HolderGone);
  });
  EXPECT_EQ(listed, "1 alive=false gone=true");
  std::string index = ReadText(acct_.home + "/.vormel/sessions/index.json");
  EXPECT_NE(index.find("\"holder_gone\": true"), std::string::npos) << index;
  EXPECT_EQ(testsupport::PermBits(acct_.home + "/.vormel/sessions/index.json"), 0600);

  // The new holder keeps CreatedAt and OpenedKind from the record, starts a new shell and counts
  // one re-establish.
  pid_t pid2 = Reestablish(sid, &err);
  ASSERT_GT(pid2, 0) << err;
  auto back = Meta(sid);
  EXPECT_EQ(back.Status, "live");
  EXPECT_EQ(back.HolderPID, pid2);
  EXPECT_EQ(back.CreatedAt, meta.CreatedAt);
  EXPECT_NE(back.LeaderPID, meta.LeaderPID);
  EXPECT_EQ(back.OpenedKind, "cli");
  stats = session_statistics::Load(acct_.home + "/.vormel/stats/" + sid + ".json");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->ReestablishCount, 1);
  // The ring keeps everything written before the kill, so its total can only have grown.
  EXPECT_GE(*on_disk_ring::ReadTotal(dir + "/scrollback"), total);
  {
    // Asked to replay from the old total, the first replay frame begins with exactly that offset.
    Client c(dir + "/sock", total);
    c.Until("");
    ASSERT_GE(c.first_replay.size(), 8u);
    EXPECT_EQ(c.first_replay.substr(0, 8), BE64(total));
  }
  {
    // From offset 0, output written before the kill is replayed by the new holder.
    Client c(dir + "/sock", 0);
    EXPECT_NE(c.Until("mark-42").find("env-done-2 mark-42"), std::string::npos);
    // The shell's exit ends the holder and is counted.
    c.Type("exit 3\n");
    c.Until("\xff\xfe");  // reads until the holder closes the connection
  }
  WaitGone(sid);
  // The statistics are saved only after the engine returns, so they are polled for up to about
  // five seconds.
  for (int i = 0; i < 500; ++i) {
    stats = session_statistics::Load(acct_.home + "/.vormel/stats/" + sid + ".json");
    if (stats && stats->ShellExits == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->ShellExits, 1);
  // The shell's "exit 3" reaches the statistics through ShellStatus.
  EXPECT_EQ(stats->LastExitCode, 3);
  EXPECT_EQ(Meta(sid).Status, "exited");
  // A holder that ended in order takes its socket file with it (one killed
  // above could not, and the probe still told it gone).
  for (int i = 0; i < 500 && fs::exists(dir + "/sock"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(dir + "/sock"));
}

// A limit file with "default 1" allows one live session. The second start is refused before any
// folder exists for its sid.
TEST_F(Holders, SessionLimitRefusesTheSecondSession) {
  testsupport::WriteText(etc_.Join("session-limit"), "# one each\ndefault 1\n");
  ::chmod(etc_.Join("session-limit").c_str(), 0644);
  std::string first = NewSid(), second = NewSid();
  ASSERT_GT(Spawn(first), 0);
  std::string err;
  EXPECT_EQ(Spawn(second, &err), 0);
  EXPECT_EQ(err, fmt::format("tenant/pty: live session ceiling reached: 1 live sessions, limit 1 (default line); "
                             "to change it, as root set '{} <n>' in {} (0 = no limit)",
                             acct_.uid, etc_.Join("session-limit")));
  EXPECT_FALSE(fs::exists(Dir(second)));
}

// Plants an interrupted aqua record owned by the account. A plain re-establish is refused with
// ErrNoAquaHost before any holder starts. A downgraded one starts and leaves both Aqua and
// AquaDowngraded set, as HolderMeta sets them.
TEST_F(Holders, AquaSessionIsNotReestablishedHere) {
  std::string sid = NewSid();
  fs::create_directories(Dir(sid));
  session_metadata::Meta m{.Sid = sid, .Status = "interrupted", .Aqua = true};
  ASSERT_TRUE(session_metadata::Save(Dir(sid) + "/meta.json", m));
  ::chown((acct_.home + "/.vormel").c_str(), acct_.uid, acct_.gid);
  for (const auto& p : {acct_.home + "/.vormel/sessions", Dir(sid), Dir(sid) + "/meta.json"}) {
    ::chown(p.c_str(), acct_.uid, acct_.gid);
  }
  std::string out = AsAccount([&] {
    auto r = pty::Reestablish(acct_.name, sid, {80, 24}, "", {});
    if (r) return std::string("started");
    return std::string(errors::Is(r.error(), spawn::ErrNoAquaHost) ? "no-aqua-host: " : "") + r.error().Text();
  });
  EXPECT_EQ(out, "no-aqua-host: tenant/pty: re-establish: session " + sid +
                     " is an aqua session; refusing to start it in System: " + spawn::ErrNoAquaHost.Text());
  std::string err;
  pid_t pid =
      Started(AsAccount([&] { return Result(ReestablishDowngraded(acct_.name, sid, {80, 24}, "", {})); }), &err);
  ASSERT_GT(pid, 0) << err;
  auto meta = Meta(sid);
  EXPECT_TRUE(meta.Aqua);
  EXPECT_TRUE(meta.AquaDowngraded);
  EXPECT_EQ(meta.Status, "live");
}

// Four socket states as ConnectHolder sees them. No file, and a bound socket that does not listen,
// both count as no holder; a listening socket connects; a socket with mode 0 is some other error.
TEST_F(Holders, ConnectHolderTellsAbsentFromUnreachable) {
  std::string sid = NewSid();
  std::string out = AsAccount([&] {
    std::string res;
    auto dir = session::OwnSessionDir(acct_.name, sid);
    if (!dir) return dir.error().Text();
    fs::create_directories(*dir);
    auto note = [&](const char* what) {
      auto c = ConnectHolder(acct_.name, sid);
      res += fmt::format("{}={} ", what,
                         c                                           ? "connected"
                         : errors::Is(c.error(), spawn::ErrNoHolder) ? "noholder"
                                                                     : "other");
    };
    note("missing");
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, (*dir + "/sock").c_str(), sizeof a.sun_path - 1);
    (void)!::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    note("refused");
    (void)!::listen(fd, 4);
    note("listening");
    ::chmod((*dir + "/sock").c_str(), 0);
    note("denied");
    ::close(fd);
    return res;
  });
  EXPECT_EQ(out, "missing=noholder refused=noholder listening=connected denied=other ");
}

// A session folder left by an earlier holder, owned by the account.
void PlantSession(const testsupport::TestAccount& acct, const std::string& dir,
                  const std::optional<session_metadata::Meta>& meta) {
  fs::create_directories(dir);
  if (meta) {
    ASSERT_TRUE(session_metadata::Save(dir + "/meta.json", *meta));
  }
  // Chowns dir and each parent up to, but not including, the home; e.g.
  // home/.vormel/sessions/<sid>, then home/.vormel/sessions, then home/.vormel.
  for (std::string p = dir; p.size() > acct.home.size(); p = tenant_types::ParentDir(p)) {
    ::chown(p.c_str(), acct.uid, acct.gid);
  }
  if (meta) ::chown((dir + "/meta.json").c_str(), acct.uid, acct.gid);
}

TEST_F(Holders, ReestablishKeepsTheRecord) {
  std::string gone_cwd = acct_.home + "/was-here";
  struct Case {
    const char* name;
    std::optional<session_metadata::Meta> meta;
    std::string want_cwd;
  };
  // Each case plants a different record and checks where the shell starts. No record, a removed
  // folder and a symlinked folder all fall back to home, while /tmp is kept. CreatedAt, exit data
  // and OpenedKind carry over from the record, or stay zero when there is none.
  const Case cases[] = {
      {"no meta.json", std::nullopt, acct_.home},
      {"exited, its folder removed",
       session_metadata::Meta{
           .CreatedAt = 77, .Cwd = gone_cwd, .Status = "exited", .ExitCode = 5, .ExitAt = 88, .OpenedKind = "tui"},
       acct_.home},
      {"folder is a link", session_metadata::Meta{.CreatedAt = 77, .Cwd = acct_.home + "/link", .Status = "live"},
       acct_.home},
      {"usable folder", session_metadata::Meta{.CreatedAt = 77, .Cwd = "/tmp", .Status = "interrupted"}, "/tmp"},
  };
  fs::remove(acct_.home + "/link");  // left by an earlier run that stopped halfway
  fs::create_directory_symlink("/tmp", acct_.home + "/link");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sid = NewSid();
    PlantSession(acct_, Dir(sid), c.meta);
    std::string err;
    pid_t pid = Reestablish(sid, &err);
    ASSERT_GT(pid, 0) << err;
    auto m = Meta(sid);
    EXPECT_EQ(m.Status, "live");
    EXPECT_EQ(m.HolderPID, pid);
    EXPECT_EQ(m.Cwd, c.want_cwd);
    EXPECT_EQ(m.CreatedAt, c.meta ? c.meta->CreatedAt : 0);
    EXPECT_EQ(m.ExitCode, c.meta ? c.meta->ExitCode : 0);
    EXPECT_EQ(m.ExitAt, c.meta ? c.meta->ExitAt : 0);
    EXPECT_EQ(m.OpenedKind, c.meta ? c.meta->OpenedKind : "");
    // The leader's /proc cwd shows the shell really started in that folder, not just that
    // meta.json names it.
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/cwd", int(m.LeaderPID))), c.want_cwd);
    (void)osys::Kill(pid, SIGKILL);
  }
  fs::remove(acct_.home + "/link");
}

TEST_F(Holders, RefusalsBeforeTheReadyByte) {
  std::string stopped = NewSid(), plain = NewSid(), aqua = NewSid();
  PlantSession(acct_, Dir(stopped), session_metadata::Meta{.Sid = stopped, .Status = "closed", .StoppedAt = 9});
  PlantSession(acct_, Dir(plain), session_metadata::Meta{.Sid = plain, .Status = "interrupted"});
  PlantSession(acct_, Dir(aqua), session_metadata::Meta{.Sid = aqua, .Status = "interrupted", .Aqua = true});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
    std::string untouched;  // a session whose meta.json must stay as it was
  };
  // Every refusal must leave no ready byte, a nonzero exit and the expected text on standard
  // error. The missing-folder case matches only a prefix, because its sid is made inline, and has
  // no record to keep unchanged.
  const Case cases[] = {
      {"user stop is final",
       {"--sid", stopped, "--mode", "reestablish"},
       "tenant/pty: reestablish: session " + stopped + ": " + spawn::ErrSessionStopped.Text(),
       stopped},
      {"downgrade of a plain session",
       {"--sid", plain, "--mode", "reestablish", "--aqua-downgrade", "true"},
       "tenant/pty: reestablish: session " + plain + " is not an aqua session; refusing to downgrade it",
       plain},
      {"aqua session without --aqua",
       {"--sid", aqua, "--mode", "reestablish"},
       "tenant/pty: reestablish: session " + aqua + " is an aqua session; refusing to re-establish it without --aqua",
       aqua},
      {"both aqua flags",
       {"--sid", plain, "--aqua", "true", "--aqua-downgrade", "true"},
       "tenant/pty: holder --aqua and --aqua-downgrade exclude each other; refusing to downgrade session " + plain,
       plain},
      {"missing folder", {"--sid", NewSid(), "--mode", "reestablish"}, "tenant/pty: reestablish: session ", ""},
      {"bad argument", {"--sid", plain, "--cols", "x"}, "tenant/pty: holder bad cols \"x\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = c.untouched.empty() ? "" : ReadText(Dir(c.untouched) + "/meta.json");
    DirectRun run = Direct(c.args);
    EXPECT_EQ(run.ready, "");
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    if (!c.untouched.empty()) {
      EXPECT_EQ(ReadText(Dir(c.untouched) + "/meta.json"), before);
      // Builder refusals happen before the socket is bound, and the other refusals happen before
      // genesis starts, so no socket file may appear.
      EXPECT_FALSE(fs::exists(Dir(c.untouched) + "/sock"));
    }
  }
}

TEST_F(Holders, DowngradedSpawnIsMarked) {
  std::string sid = NewSid();
  // A downgraded spawn at 120x40 marks the record both aqua and downgraded and keeps the requested
  // size.
  pid_t pid = Started(
      AsAccount([&] { return Result(PersistSpawnDowngraded(acct_.name, sid, {120, 40}, "", {}, {}, "", "app", "")); }));
  ASSERT_GT(pid, 0);
  auto m = Meta(sid);
  EXPECT_TRUE(m.Aqua);
  EXPECT_TRUE(m.AquaDowngraded);
  EXPECT_EQ(m.Cols, 120);
  EXPECT_EQ(m.Rows, 40);
}

// Prints a resume report signed with the session's token, then stays in
// the foreground. (No exec: a process caught in the middle of one shows no
// folder, and a record without one is never resumed.)
constexpr std::string_view kReportScript = R"sh(t=$(date +%s)
a=$(printf %s /bin/sh | base64 -w0),$(printf %s -c | base64 -w0),$(printf %s 'echo resumed-$((6*7))' | base64 -w0)
msg="pid=$$:time=$t:argv=$a"
mac=$(printf '%s:%s' "$msg" "$OSC7577_TOKEN" | sha256sum | cut -c1-64)
printf '\033]7577;%s:mac=%s\007' "$msg" "$mac"
echo reported
sleep 1000
)sh";

// Arguments as /proc shows them, each followed by a NUL.
std::string Cmdline(pid_t pid) { return ReadText(fmt::format("/proc/{}/cmdline", int(pid))); }

// Overlapping matches count too, since each search resumes one past the previous match; e.g. "aa"
// occurs twice in "aaa".
std::size_t Count(const std::string& s, std::string_view what) {
  std::size_t n = 0;
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// A program reported with the session's token is restarted once by the next holder after a kill,
// and not again after a second kill.
TEST_F(Holders, ProgramResumesOnceAfterTheHolderIsKilled) {
  std::string sid = NewSid();
  pid_t pid = Spawn(sid);
  ASSERT_GT(pid, 0);
  std::string dir = Dir(sid);
  WriteText(acct_.home + "/report.sh", kReportScript);
  ::chown((acct_.home + "/report.sh").c_str(), acct_.uid, acct_.gid);
  // A killed holder can leave reserved offsets it never stored, so bytes are
  // read by offset (what came after `since`) or as all that is held, never
  // by slicing the held bytes at a total.
  auto ring_since = [&](std::int64_t since) {
    auto r = on_disk_ring::Ring::OpenReadOnly(dir + "/scrollback");
    return r ? (*r)->SnapshotSince(since).data : std::string();
  };
  auto ring_held = [&] {
    auto r = on_disk_ring::Ring::OpenReadOnly(dir + "/scrollback");
    return r ? (*r)->Held().data : std::string();
  };
  std::optional<resume_record::Record> rec;
  {
    Client c(dir + "/sock", 0);
    c.Type("sh ~/report.sh\n");
    EXPECT_NE(c.Until("reported").find("reported"), std::string::npos);
    // The record, and the sampler's view of the same process in holder.json.
    for (int i = 0; i < 3000; ++i) {
      rec = resume_record::Load(dir).value_or(std::nullopt);
      auto st = holder_state::Load(dir + "/holder.json");
      if (rec && st && rec->InForce(*st)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Argv, (std::vector<std::string>{"/bin/sh", "-c", "echo resumed-$((6*7))"}));
    EXPECT_TRUE(rec->InForce(holder_state::Load(dir + "/holder.json").value()));
  }
  // The report sequence itself is never stored in the scrollback.
  EXPECT_EQ(ring_held().find("7577;"), std::string::npos);

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  WaitGone(sid);
  std::int64_t before = *on_disk_ring::ReadTotal(dir + "/scrollback");
  std::string err;
  pid_t pid2 = Reestablish(sid, &err);
  ASSERT_GT(pid2, 0) << err;
  auto meta = Meta(sid);
  EXPECT_EQ(meta.ResumedFG, (session_metadata::ResumedFG{.PID = rec->PID, .Start = rec->Start}));
  // The re-established leader runs bash with the resume shim's rc file instead of as a plain login
  // shell.
  EXPECT_EQ(Cmdline(pid_t(meta.LeaderPID)),
            std::string("bash\0--rcfile\0", 14) + dir + "/resume_shim/rc" + std::string("\0-i\0", 4));
  std::string added = ring_since(before);
  // The bytes added since the kill begin with the terminal reset.
  EXPECT_TRUE(added.starts_with(kTerminalReset));
  EXPECT_NE(added.find("\x1b[1;48;2;154;163;178;38;2;30;34;40m ⇄ re-established  "), std::string::npos) << added;
  EXPECT_NE(added.find("resumed: /bin/sh -c 'echo resumed-$((6*7))'"), std::string::npos) << added;
  {
    Client c(dir + "/sock", 0);
    EXPECT_NE(c.Until("resumed-42").find("resumed-42"), std::string::npos);
  }
  // The shim's line file is gone once it has been used.
  EXPECT_FALSE(fs::exists(dir + "/resume_shim/line"));
  // Should the sampler have caught the short resumed command in the
  // foreground, it would be restarted like any other; wait until the
  // record names the resumed program or nothing.
  for (int i = 0; i < 3000; ++i) {
    auto st = holder_state::Load(dir + "/holder.json");
    if (st && (!st->ForegroundProgram ||
               (st->ForegroundProgram->PID == rec->PID && st->ForegroundProgram->Start == rec->Start))) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Lost again: the same program is not run a second time.
  ASSERT_EQ(::kill(pid2, SIGKILL), 0);
  WaitGone(sid);
  before = *on_disk_ring::ReadTotal(dir + "/scrollback");
  pid_t pid3 = Reestablish(sid, &err);
  ASSERT_GT(pid3, 0) << err;
  // The third leader is a plain login bash, so the program was not resumed twice, and "resumed-42"
  // occurs exactly once in everything the ring holds.
  EXPECT_EQ(Cmdline(pid_t(Meta(sid).LeaderPID)), std::string("-bash\0", 6));
  added = ring_since(before);
  EXPECT_NE(added.find("re-established"), std::string::npos);
  EXPECT_EQ(added.find("resumed:"), std::string::npos) << added;
  EXPECT_EQ(Count(ring_held(), "resumed-42"), 1u);
}

// A plain file at the path is replaced by a 0600 socket. A symlink is refused, and neither the
// link nor its target is touched.
TEST(HolderSocket, ReplacesAFileRefusesALink) {
  TempDir d;
  testsupport::WriteText(d.Join("sock"), "stale");
  auto ln = listenHolderSock(d.Join("sock"));
  ASSERT_TRUE(ln) << ln.error().Text();
  struct stat st{};
  ASSERT_EQ(::lstat(d.Join("sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::create_symlink(d.Join("elsewhere"), d.Join("link"));
  auto refused = listenHolderSock(d.Join("link"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "tenant/session: refusing to use symlinked session path " + d.Join("link"));
  EXPECT_TRUE(fs::is_symlink(d.Join("link")));
  EXPECT_FALSE(fs::exists(d.Join("elsewhere")));
}

// Covers three probe outcomes. An answering listener returns the caller's error unwrapped, never
// runs the builder and creates no ring. A listener with a full backlog gets the wrapped text. A
// socket file with no listener lets genesis run the builder once and save a live record.
TEST(Genesis, RefusesWhileTheSocketAnswersOrProvesNothing) {
  TempDir d;
  auto first = listenHolderSock(d.Join("sock"));
  ASSERT_TRUE(first);
  errors::Error live = errors::New("live holder");
  int built = 0;
  auto build = [&](on_disk_ring::Ring&, std::int64_t now) -> errors::Result<builtRecord> {
    ++built;
    return builtRecord{session_metadata::Meta{.Sid = "x", .CreatedAt = now, .Status = "live"}, "/"};
  };
  auto g = terminalGenesis(d.path(), live, build);
  ASSERT_FALSE(g);
  EXPECT_TRUE(errors::Is(g.error(), live));
  EXPECT_EQ(built, 0);
  EXPECT_FALSE(fs::exists(d.Join("scrollback")));
  (*first)->Close();
  first->reset();
  // A listener whose backlog is full neither answers nor proves anything.
  {
    int stuck = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, d.Join("sock").c_str(), sizeof a.sun_path - 1);
    ::unlink(a.sun_path);
    ASSERT_EQ(::bind(stuck, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(stuck, 0), 0);
    std::vector<int> fillers;
    // With backlog 0, non-blocking connects queue up until one fails, for at most 16 tries.
    for (int i = 0; i < 16; i++) {
      int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      fillers.push_back(c);
      if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
    }
    g = terminalGenesis(d.path(), live, build);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().Text(), "live holder (the session socket neither answered nor is provably free)");
    EXPECT_EQ(built, 0);
    for (int c : fillers) ::close(c);
    ::close(stuck);
  }
  // The socket file is left with nobody listening: provably gone.
  g = terminalGenesis(d.path(), live, build);
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(built, 1);
  EXPECT_EQ(g->text, "/");
  EXPECT_EQ(session_metadata::Load(d.Join("meta.json"))->Status, "live");
  EXPECT_EQ(testsupport::PermBits(d.Join("scrollback")), 0600);
}

// startDetachedHolder waits for a byte on descriptor 3. An exiting child gives EOF, one byte means
// ready, a silent child is killed at the deadline, and a missing program fails at the start.
TEST(DetachedStart, ReadyByteOrNot) {
  auto r = startDetachedHolder(osys::ProcAttr{.path = "/bin/true"}, std::chrono::seconds(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "tenant/pty: holder child not ready: EOF");
  // Any one byte will do; the child keeps running afterwards.
  r = startDetachedHolder(osys::ProcAttr{.path = "/bin/sh", .argv = {"sh", "-c", "printf z >&3; exec sleep 60"}},
                          std::chrono::seconds(10));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(::kill(*r, 0), 0);
  (void)osys::Kill(*r, SIGKILL);
  // A silent child is killed at the deadline.
  r = startDetachedHolder(osys::ProcAttr{.path = "/bin/sleep", .argv = {"sleep", "60"}}, std::chrono::milliseconds(50));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "tenant/pty: holder child not ready: read holder-ready: i/o timeout");
  r = startDetachedHolder(osys::ProcAttr{.path = "/no/such/program"}, std::chrono::seconds(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "tenant/pty: start holder child: fork/exec /no/such/program: no such file or directory");
}

// Given only two files, the child's standard error is kept until it is
// ready: a failure carries what it said there (quoted, at most 4096 bytes),
// and a ready child can still write on it.
TEST(DetachedStart, AFailureToGetReadyCarriesWhatTheChildSaid) {
  struct Case {
    std::string name;
    std::string script;
    std::chrono::milliseconds wait;
    std::string want;  // the error text, or "ready"
  };
  // 5004 bytes, so the error keeps only the first 4096.
  const std::string big = "head" + std::string(5000, 'x');
  const std::vector<Case> cases = {
      {"silent exit", "exit 1", std::chrono::seconds(10), "tenant/pty: holder child not ready: EOF"},
      {"its failure text", "echo 'vormeld: harness_host: no project' >&2; exit 1", std::chrono::seconds(10),
       "tenant/pty: holder child not ready: EOF; its standard error: \"vormeld: harness_host: no project\""},
      {"control bytes quoted", "printf 'a\\033[2Jb\\n' >&2; exit 1", std::chrono::seconds(10),
       "tenant/pty: holder child not ready: EOF; its standard error: \"a\\x1b[2Jb\""},
      {"a timeout", "echo stuck >&2; exec sleep 60", std::chrono::milliseconds(100),
       "tenant/pty: holder child not ready: read holder-ready: i/o timeout; its standard error: \"stuck\""},
      {"bounded", "printf '%s' '" + big + "' >&2; exit 1", std::chrono::seconds(10),
       "tenant/pty: holder child not ready: EOF; its standard error: \"" + big.substr(0, 4096) + "\""},
      {"ready after words", "echo early >&2; printf z >&3; echo late >&2 && exec sleep 60", std::chrono::seconds(10),
       "ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(null, 0);
    auto r = startDetachedHolder(
        osys::ProcAttr{.path = "/bin/sh", .argv = {"sh", "-c", c.script}, .files = {null, null}}, c.wait);
    ::close(null);
    if (c.want == "ready") {
      ASSERT_TRUE(r) << r.error().Text();
      // The shell lived past its second write, so that write did not fail.
      const std::string comm = fmt::format("/proc/{}/comm", int(*r));
      // Polls comm up to 2000 times at 5 ms until the exec has replaced sh with sleep.
      for (int i = 0; i < 2000 && ReadText(comm) == "sh\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(ReadText(comm), "sleep\n");
      (void)osys::Kill(*r, SIGKILL);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(SelfCommand, RunsTheProgramAgain) {
  // selfCmd names this test binary by absolute path and puts the verb and its arguments after it
  // in argv.
  auto c = selfCmd("holder", {"--sid", "x"});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(c->path.starts_with("/"));
  EXPECT_TRUE(c->path.ends_with("daemon_internal_tenant_pty_test")) << c->path;
  EXPECT_EQ(c->argv, (std::vector<std::string>{c->path, "holder", "--sid", "x"}));
}

}  // namespace
}  // namespace vormel::tenant::pty
