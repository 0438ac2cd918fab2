#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "core/testsupport/env.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/cli_help/shell.h"
#include "daemon/internal/doctor_checks/config.h"
#include "daemon/internal/elevate/command.h"
#include "daemon/internal/ext_registry/roots_testing.h"
#include "daemon/internal/root_policy/root_policy.h"
#include "daemon/internal/root_secure/root_secure.h"
#include "daemon/internal/root_serve/records.h"
#include "daemon/internal/running_build/running_build.h"
#include "daemon/internal/testsupport/accounts.h"

#include <fmt/format.h>

namespace vormel::doctor_checks {
namespace {

using ext_registry::testing::BoxPackage;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// Effective uid 0; every test that chowns, or needs files root owns, skips when this is false.
bool Root() { return ::geteuid() == 0; }

// Substring test, used wherever a test pins only part of a detail rather than the whole text.
bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Binds and listens on a Unix stream socket, returning -1 on any failure instead of aborting, so
// callers can ASSERT_GE on the result; snprintf cuts a path longer than sun_path to fit.
int Listen(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  // On a failed bind or listen the descriptor is closed here, so a -1 result leaves nothing open.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One Linux host in a test root: a stand-in systemctl in the first program
// folder (is-active answers from the file "active"; enable --now and
// restart make the service active and copy "on-restart/*" into etc, as a
// restarted daemon writes its records), the unit folder, the canonical bin
// folder with the daemon and guard (copies of /bin/true, so systemd-analyze
// finds real programs), the data directory and etc.
class Host {
 public:
  Host() : dirs_(elevate::programDirs, {tmp_.Join("bin"), "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    for (const char* d : {"bin", "units", "sys", "sys/bin", "etc", "data", "home", "on-restart"}) {
      ::mkdir(tmp_.Join(d).c_str(), 0755);
    }
    WriteText(tmp_.Join("bin/systemctl"), "#!/bin/sh\necho \"$*\" >> " + tmp_.Join("log") +
                                              "\ncase \" $* \" in *' --user '*) exit 1;; esac\n"
                                              "case \" $* \" in\n"
                                              "  *' is-active '*) [ -f " +
                                              tmp_.Join("active") +
                                              " ];;\n"
                                              "  *' enable '*|*' restart '*) [ -f " +
                                              tmp_.Join("fails") + " ] && exit 1; touch " + tmp_.Join("active") +
                                              "; cp " + tmp_.Join("on-restart") + "/* " + tmp_.Join("etc") +
                                              "/ 2>/dev/null; exit 0;;\n"
                                              "esac\n");
    ::chmod(tmp_.Join("bin/systemctl").c_str(), 0755);
    // Both programs are byte copies of /bin/true, so a rendered ExecStart names a real executable
    // that systemd-analyze can check.
    for (const char* p : {"sys/bin/vormeld", "sys/bin/vormeld-guard"}) {
      WriteText(tmp_.Join(p), ReadText("/bin/true"));
      ::chmod(tmp_.Join(p).c_str(), 0755);
    }
    // Starts from SystemConfig() and then repoints each path the checks touch into the test root,
    // so no check reads or writes the real host.
    c = SystemConfig();
    c.goos = "linux";
    // The production channel's names, which the unit name and the launchd label in later details
    // are taken from.
    c.names = channel::For("production");
    c.system_unit_dir = tmp_.Join("units");
    c.canonical_bin = tmp_.Join("sys/bin/vormeld");
    c.canonical_guard_bin = tmp_.Join("sys/bin/vormeld-guard");
    c.identity_dir = tmp_.Join("etc");
    c.data_dir = tmp_.Join("data");
    c.home = tmp_.Join("home");
    c.uid = ::getuid();
    c.spawn_helper = tmp_.Join("vormel-spawn");
    c.system_local_socket = tmp_.Join("local.sock");
    // Returns the current exe, read at call time through this, so a test that reassigns h.exe
    // after construction changes what the checks think is running.
    c.executable = [this]() -> errors::Result<std::string> { return exe; };
    // The test root lies under /tmp, which root may not trust; the real
    // check is exercised on its own below.
    c.require_root_secure_exec = [](std::string_view, std::string_view) { return errors::Ok(); };
    // A short probe interval and timeout, so the tests that wait for a restarted daemon's record
    // stay fast and fail quickly when no new record comes.
    c.restart_probe_interval = std::chrono::milliseconds(5);
    c.restart_probe_timeout = std::chrono::milliseconds(300);
    // By default the process appears to be the installed canonical daemon; tests reassign exe to
    // simulate a copy run from elsewhere.
    exe = c.canonical_bin;
    // Runs after every field above is set; ReportOn calls it again after replacing
    // service_identity.
    c.ResolveServiceUser();
  }
  // A path under the test root.
  std::string Join(std::string_view p) const { return tmp_.Join(p); }
  std::string Log() const { return ReadText(tmp_.Join("log")); }
  // Where the system-scope boot unit is expected to live, and where the fix writes it.
  std::string Unit() const { return tmp_.Join("units/vormeld.service"); }

  // The Config under test; each test mutates its fields directly before calling a check.
  Config c;
  // The path the executable seam reports as this process's own program.
  std::string exe;

 private:
  // Removed with its contents when the Host goes away, after dirs_ has restored programDirs, since
  // members are destroyed in reverse order.
  TempDir tmp_;
  // Holds elevate::programDirs replaced for the Host's lifetime and puts the previous value back
  // when it is destroyed.
  osys::Override<std::vector<std::string>> dirs_;
};

// With not_installed set and no unit at either path, the boot row fails and points at --data-dir.
// The scheme row stays ok, since there is nothing yet to classify.
TEST(BootUnitTest, NoUnitAnywhere) {
  Host h;
  h.c.not_installed = true;
  Verdict boot = h.c.CheckBootUnit();
  EXPECT_FALSE(boot.ok);
  // The detail names both places it looked: the canonical unit path and LegacyUnitPath.
  EXPECT_EQ(boot.detail, "no boot unit found (checked " + h.Unit() + " + " + h.c.LegacyUnitPath() +
                             "); pass --data-dir <dir> to inspect a specific deployment");
  Verdict scheme = h.c.CheckDaemonScheme();
  EXPECT_TRUE(scheme.ok);
  EXPECT_EQ(scheme.detail, "no boot unit at " + h.Unit() + " yet");
  // Only diagnosis was asked for, so no repair error is recorded.
  EXPECT_FALSE(h.c.fix_err);
}

// fix with yes renders the root-scheme unit, writes it 0644 as a regular file and enables it
// through systemctl. The test checks the unit's contents, that no temporary file is left, and that
// systemd-analyze accepts the result.
TEST(BootUnitTest, FixWritesTheRootSchemeUnitAndLoadsIt) {
  Host h;
  h.c.fix = h.c.yes = true;
  h.c.register_socket = h.Join("register.sock");
  Verdict v = h.c.CheckBootUnit();
  EXPECT_TRUE(v.ok) << v.detail;
  EXPECT_EQ(v.detail, "installed + loaded (fixed: " + h.Unit() + "; systemd system)");
  EXPECT_FALSE(h.c.fix_err);
  struct stat st{};
  ASSERT_EQ(::lstat(h.Unit().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Masking with 07777 also catches setuid, setgid and sticky bits, so any bit beyond 0644 fails.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::string text = ReadText(h.Unit());
  // The guard, not the daemon, is what the unit starts, with serve as its argument.
  EXPECT_TRUE(Contains(text, "ExecStart=\"" + h.c.canonical_guard_bin + "\" \"serve\"")) << text;
  EXPECT_TRUE(Contains(text, "KillMode=process")) << text;
  // No User= line means systemd starts the service as root, which is what the root scheme
  // requires.
  EXPECT_FALSE(Contains(text, "User=")) << text;
  EXPECT_TRUE(Contains(h.Log(), "enable --now vormeld.service\n")) << h.Log();
  // No temporary file is left beside the unit.
  EXPECT_EQ(testsupport::ListDir(h.Join("units")), std::vector<std::string>{"vormeld.service"});
  // systemd-analyze verify must accept the rendered file; its output is captured so that a failure
  // shows why.
  int rc = std::system(("systemd-analyze verify " + h.Unit() + " > " + h.Join("verify.out") + " 2>&1").c_str());
  EXPECT_EQ(rc, 0) << ReadText(h.Join("verify.out"));
  // The scheme row now sees the root scheme.
  EXPECT_EQ(h.c.CheckDaemonScheme().detail, "root-scheme (" + h.Unit() + ")");
}

// With the guard removed, the fix still writes and loads the unit, but ExecStart names the daemon
// itself and the detail says that no guard was found.
TEST(BootUnitTest, FixWithoutAGuardNamesTheDaemonAndSaysSo) {
  Host h;
  h.c.fix = h.c.yes = true;
  ::unlink(h.c.canonical_guard_bin.c_str());
  Verdict v = h.c.CheckBootUnit();
  EXPECT_EQ(v.detail, "installed + loaded (fixed: " + h.Unit() +
                          "; systemd system) — the unit execs vormeld: no "
                          "vormeld-guard at " +
                          h.c.canonical_guard_bin);
  EXPECT_TRUE(Contains(ReadText(h.Unit()), "ExecStart=\"" + h.c.canonical_bin + "\" \"serve\""));
}

// Three ways rendering is refused. In each, the row fails with the expected prefix and fix_err
// starts with "boot unit render: ". No file appears at the unit path and systemctl is never asked
// to enable.
TEST(BootUnitTest, RenderRefusals) {
  struct Case {
    const char* name;
    std::function<void(Host&)> setup;
    std::string want_prefix;
  } cases[] = {
      {"copy elsewhere", [](Host& h) { h.exe = h.Join("bin/vormeld"); },
       "render failed: refusing to render a root-scheme boot unit naming "},
      {"guard root may not trust", [](Host& h) { h.c.require_root_secure_exec = root_secure::RequireRootSecureExec; },
       "render failed: "},
      {"newline in a socket", [](Host& h) { h.c.register_socket = "/run/x\nExecStartPre=/bin/evil"; },
       "render failed: refusing to render the unit: --register-socket value contains a newline"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Host h;
    h.c.fix = h.c.yes = true;
    cs.setup(h);
    Verdict v = h.c.CheckBootUnit();
    EXPECT_FALSE(v.ok);
    // rfind(prefix, 0) == 0 is a starts-with test: the search may only match at position 0.
    EXPECT_EQ(v.detail.rfind(cs.want_prefix, 0), 0u) << v.detail;
    ASSERT_TRUE(h.c.fix_err);
    EXPECT_EQ(h.c.fix_err.Text().rfind("boot unit render: ", 0), 0u);
    struct stat st{};
    // lstat failing means nothing exists at the unit path, not even a dangling link.
    EXPECT_NE(::lstat(h.Unit().c_str(), &st), 0);
    EXPECT_FALSE(Contains(h.Log(), "enable"));
  }
}

// The data directory is flagged as fabricated and owned by a uid other than the runner's (root).
// With no --data-dir and no installed unit to read one from, the fix refuses to write a unit for
// that tree.
TEST(BootUnitTest, FabricatedTreeOfAnotherAccountIsRefused) {
  if (!Root()) GTEST_SKIP() << "needs root to chown";
  Host h;
  h.c.fix = h.c.yes = true;
  h.c.data_dir_fabricated = true;
  ASSERT_EQ(::chown(h.c.data_dir.c_str(), 65534, 65534), 0);
  Verdict v = h.c.CheckBootUnit();
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.detail.rfind("refusing to fabricate a boot unit: no --data-dir was given, no unit is installed to read "
                           "one from, and the tree " +
                               h.c.data_dir +
                               " is owned by uid 65534, not by the account "
                               "running this (uid 0)",
                           0),
            0u)
      << v.detail;
  ASSERT_TRUE(h.c.fix_err);
  // The render error carried in fix_err is the row's detail with the "boot unit render: " prefix
  // added.
  EXPECT_EQ(h.c.fix_err.Text(), "boot unit render: " + v.detail);
}

// A symbolic link at the unit path fails both the boot row and the scheme row with the same
// detail. The link's target keeps its content, and nothing is enabled.
TEST(BootUnitTest, LinkAtTheUnitIsNeitherReadNorWrittenThrough) {
  Host h;
  h.c.fix = h.c.yes = true;
  WriteText(h.Join("elsewhere"), "precious\n");
  ASSERT_EQ(::symlink(h.Join("elsewhere").c_str(), h.Unit().c_str()), 0);
  // Both verdicts are computed before the loop starts, and both see the same link.
  for (const Verdict& v : {h.c.CheckBootUnit(), h.c.CheckDaemonScheme()}) {
    EXPECT_FALSE(v.ok);
    EXPECT_EQ(v.detail, h.Unit() +
                            " is a symbolic link — a boot unit must be a regular file; it is neither read nor "
                            "written through");
  }
  EXPECT_EQ(ReadText(h.Join("elsewhere")), "precious\n");
  EXPECT_FALSE(Contains(h.Log(), "enable"));
}

// A unit file is present but the service is not loaded. fix without yes asks the loading question,
// and a declined answer becomes the row's detail but not a run error. Without fix, the row only
// reports the state.
TEST(BootUnitTest, UnloadedUnitAsksBeforeLoading) {
  Host h;
  h.c.fix = true;
  WriteText(h.Unit(), "[Service]\nExecStart=/x serve\n");
  std::string asked;
  // The comma expression records the question and then answers no.
  h.c.consent = [&](std::string_view q) { return asked = q, false; };
  Verdict v = h.c.CheckBootUnit();
  EXPECT_EQ(asked, "fix: load system unit " + h.Unit());
  EXPECT_EQ(v.detail, "load failed: doctor: consent declined: load system unit " + h.Unit());
  EXPECT_FALSE(h.c.fix_err);
  h.c.fix = false;
  EXPECT_EQ(h.c.CheckBootUnit().detail, "unit file present but service not loaded");
}

// An unmatched quote in ExecStart yields exactly one problem, located as file:2 (the second line
// of the unit), which says the serve flags were not taken from it.
TEST(BootUnitTest, UnreadableExecStartIsReported) {
  Host h;
  WriteText(h.Unit(), "[Service]\nExecStart=\"/usr/bin/vormeld serve\n");
  auto problems = h.c.BootUnitExecStartProblems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].rfind(h.Unit() + ":2: ExecStart= cannot be read (", 0), 0u) << problems[0];
  EXPECT_TRUE(Contains(problems[0], ") — its serve flags were not taken from this unit; re-render it"));
}

// With fix off, a missing data directory is only reported, with the fix it would apply. With fix
// on, every missing level ("deep" and "tree" under the existing data) is created, and the leaf
// ends up 0700. Later runs report just the path, a plain file as not a directory, and an empty
// data_dir as unmeasured.
TEST(DataDirTest, MissingAndCreated) {
  Host h;
  h.c.data_dir = h.Join("data/deep/tree");
  EXPECT_EQ(h.c.CheckDataDir().detail, "missing " + h.c.data_dir + " (fix: create 0700)");
  h.c.fix = true;
  Coded c = h.c.CheckDataDir();
  EXPECT_EQ(c.code, doctor::kOutcomeOK) << c.detail;
  EXPECT_EQ(c.detail, "created 0700 " + h.c.data_dir);
  EXPECT_EQ(testsupport::PermBits(h.c.data_dir), 0700);
  EXPECT_EQ(h.c.CheckDataDir().detail, h.c.data_dir);
  WriteText(h.Join("file"), "");
  h.c.data_dir = h.Join("file");
  EXPECT_EQ(h.c.CheckDataDir().detail, h.Join("file") + " is not a directory");
  h.c.data_dir.clear();
  EXPECT_EQ(h.c.CheckDataDir().code, doctor::kOutcomeUnmeasured);
}

// As root with a different service uid, each folder the fix creates (here "a" and "b") is handed
// to uid 65534 with mode 0700, while the existing "data" keeps root as owner.
TEST(DataDirTest, RootCreatesForTheServiceUserOnlyWhatItCreated) {
  if (!Root()) GTEST_SKIP() << "needs root";
  Host h;
  h.c.fix = true;
  h.c.uid = 0;
  h.c.service_uid = 65534;
  h.c.data_dir = h.Join("data/a/b");
  // The owner seam is replaced with a plain stat, so the check sees the real owners.
  h.c.owner_uid = [](const std::string& p) -> errors::Result<int> {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return errors::Fail(errors::LastErrno());
    return int(st.st_uid);
  };
  Coded c = h.c.CheckDataDir();
  EXPECT_EQ(c.detail, "created 0700 " + h.c.data_dir);
  struct stat st{};
  ASSERT_EQ(::stat(h.Join("data/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(h.Join("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "an existing parent keeps its owner";
}

// As root, a symbolic link anywhere on the path to a missing data directory stops the creation.
// The check fails, fix_err repeats the reason, and nothing new appears in the link's target, which
// stays root's.
TEST(DataDirTest, RootRefusesALinkAnywhereOnThePath) {
  if (!Root()) GTEST_SKIP() << "needs root";
  // The link sits above the first missing folder too: the account owns
  // "data" and points "data/x" at a folder of root's.
  for (const char* rel : {"data/x/new", "data/x/y/new"}) {
    SCOPED_TRACE(rel);
    Host h;
    h.c.fix = true;
    h.c.uid = 0;
    h.c.service_uid = 65534;
    ::mkdir(h.Join("target").c_str(), 0755);
    // In the deeper case target/y already exists, so data/x/y resolves through the link and the
    // first missing folder lies below it rather than at it.
    if (std::string_view(rel) == "data/x/y/new") ::mkdir(h.Join("target/y").c_str(), 0755);
    // data is owned by the service account, as if that account had planted the link inside it.
    ASSERT_EQ(::chown(h.Join("data").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::symlink(h.Join("target").c_str(), h.Join("data/x").c_str()), 0);
    h.c.data_dir = h.Join(rel);
    Coded c = h.c.CheckDataDir();
    EXPECT_EQ(c.code, doctor::kOutcomeFail);
    EXPECT_EQ(c.detail, "missing; create failed: " + h.Join("data/x") + " is a symlink; refusing to create " +
                            h.c.data_dir + " through it as root");
    ASSERT_TRUE(h.c.fix_err);
    EXPECT_EQ(h.c.fix_err.Text(), "data dir: " + h.Join("data/x") + " is a symlink; refusing to create " +
                                      h.c.data_dir + " through it as root");
    // The target ends up holding only what the test made itself: nothing, or the pre-made "y".
    std::vector<std::string> want = {};
    if (std::string_view(rel) == "data/x/y/new") want = {"y"};
    EXPECT_EQ(testsupport::ListDir(h.Join("target")), want);
    struct stat st{};
    ASSERT_EQ(::stat(h.Join("target").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
}

// For a setuid and a plain mode, an absent helper is fine and a present one fails with wording
// that depends on its mode. fix without yes is declined, and fix with yes removes the file and
// reports that.
TEST(SpawnHelperTest, ModesWordingAndRemoval) {
  struct Case {
    const char* name;
    mode_t mode;
    std::string want;
  } cases[] = {
      {"setuid", 04755, "mode 4755 — a setuid entry point nothing runs any more"},
      {"plain", 0755, "mode 0755 — a retired binary nothing runs any more"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Host h;
    EXPECT_EQ(h.c.CheckSpawnHelper().detail, "absent (the setuid helper is retired)");
    WriteText(h.c.spawn_helper, "x");
    ASSERT_EQ(::chmod(h.c.spawn_helper.c_str(), cs.mode), 0);
    Verdict v = h.c.CheckSpawnHelper();
    EXPECT_FALSE(v.ok);
    EXPECT_EQ(v.detail, "still present at " + h.c.spawn_helper + ", " + cs.want);
    h.c.fix = true;
    // Host sets no consent seam, so with yes off the Config's default consent declines and the
    // detail gains "; consent declined".
    EXPECT_EQ(h.c.CheckSpawnHelper().detail, v.detail + "; consent declined");
    h.c.yes = true;
    Verdict fixed = h.c.CheckSpawnHelper();
    EXPECT_TRUE(fixed.ok);
    EXPECT_EQ(fixed.detail, "removed by --fix (the setuid helper is retired)");
    struct stat st{};
    EXPECT_NE(::lstat(h.c.spawn_helper.c_str(), &st), 0);
  }
  // Shell quoting inside single quotes: each ' in the path becomes '\'' , so /a/it's turns into
  // '/a/it'\''s'.
  EXPECT_EQ(RemoveRetiredHelperBlock("/a/it's"),
            "  privileged repair — vormeld can request it, or run this yourself as an administrator:\n\n"
            "    # the setuid helper is retired; nothing forks it any more.\n"
            "    sudo rm -f '/a/it'\\''s'\n\n");
}

// A live serve process of this installation: a real child whose command
// line the process seam reports as "<own path> serve".
struct LiveServe {
  // Pid of the forked child, which register records can name to look live.
  pid_t pid = -1;
  // The child only pauses. The process_cmd seam answers "<exe> serve" for that pid and an error
  // for any other, so only a record naming this pid is seen as a live serve of this install.
  explicit LiveServe(Host& h) {
    pid = ::fork();
    // The child branch: pause blocks until a signal arrives, and _exit leaves without running the
    // parent's exit handlers or the test framework's teardown in the copy.
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    // Captures this and h by reference, so both the LiveServe and the Host must outlive any check
    // that calls this seam.
    h.c.process_cmd = [this, &h](pid_t p) -> errors::Result<std::string> {
      if (p != pid) return errors::Fail(errors::New("no such process"));
      return h.exe + " serve";
    };
  }
  // SIGKILL ends the paused child, and waitpid reaps it, so no zombie outlives the test.
  ~LiveServe() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// Builds a register record as JSON: the state, last_error and pid vary, while since, socket,
// source and an attempts count of 3 are fixed. The doubled braces are fmt's escape for literal {
// and }.
std::string Record(std::string_view state, pid_t pid, std::string_view extra = "") {
  return fmt::format(R"({{"state":"{}","since":"2026-12-16T10:00:00Z","socket":"/r.sock","source":"register-info",)"
                     R"("attempts":3,"last_error":"{}","pid":{}}})",
                     state, extra, pid);
}

// For a record naming the live child, registered is ok. local-only and retrying fail with a remedy
// that restarts through systemctl on linux and through launchctl kickstart of the channel's
// launchd label on darwin. The retrying detail also carries last_error and the count of 3
// attempts.
TEST(RegisteredTest, LiveRecordVerdicts) {
  Host h;
  LiveServe serve(h);
  struct Case {
    const char* name;
    std::string state, last_error, goos;
    bool ok;
    std::string want;
  } cases[] = {
      {"registered", "registered", "", "linux", true,
       "registered with the gateway since 2026-12-16T10:00:00Z (socket /r.sock)"},
      {"local-only", "local-only", "", "linux", false,
       "serving the local link only since 2026-12-16T10:00:00Z — remedy: restart vormeld on this box (`vormeld "
       "restart` or `sudo systemctl restart vormeld.service`) and check `quendrix gateway register info`"},
      {"retrying", "retrying", "dial: refused", "darwin", false,
       "serving the local link only since 2026-12-16T10:00:00Z: dial: refused (3 attempts, still retrying) — remedy: "
       "restart vormeld on this box (`vormeld restart` or `sudo launchctl kickstart -k system/" +
           channel::For("production").LaunchdLabel + "`) and check `quendrix gateway register info`"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    h.c.goos = cs.goos;
    // The record goes into etc, which is the identity_dir the Host set up.
    WriteText(h.Join("etc/register"), Record(cs.state, serve.pid, cs.last_error));
    RegisterView view = h.c.RegisteredView();
    ASSERT_TRUE(view.record);
    EXPECT_TRUE(view.live);
    // The check judges the view read just before, with both flags false.
    Verdict v = h.c.CheckRegistered(false, false, view);
    EXPECT_EQ(v.ok, cs.ok);
    EXPECT_EQ(v.detail, cs.want);
  }
}

// A record naming pid+100000 does not match the child, so process_cmd fails and the view is not
// live. The detail is marked inferred, and once socket_path is set it speaks of the dev transport
// instead.
TEST(RegisteredTest, RecordOfAnotherProcessIsInferred) {
  Host h;
  LiveServe serve(h);
  WriteText(h.Join("etc/register"), Record("registered", serve.pid + 100000));
  RegisterView view = h.c.RegisteredView();
  EXPECT_FALSE(view.live);
  Verdict v = h.c.CheckRegistered(true, false, view);
  EXPECT_EQ(v.detail, "register socket unreachable (inferred: the running daemon records no register state)");
  h.c.socket_path = h.Join("local.sock");
  EXPECT_EQ(h.c.CheckRegistered(false, false, view).detail,
            "dev transport (--socket) — gateway registration not in play (inferred: the running daemon records no "
            "register state)");
}

TEST(RegisteredTest, LocalOnlyWithFixRestartsAndWaitsForTheNewRecord) {
  Host h;
  LiveServe serve(h);
  h.c.fix = h.c.yes = true;
  WriteText(h.Join("etc/register"), Record("local-only", serve.pid));
  WriteText(h.Join("on-restart/register"), Record("registered", serve.pid));
  Verdict v = h.c.CheckRegistered(true, true, h.c.RegisteredView());
  EXPECT_TRUE(v.ok) << v.detail;
  EXPECT_EQ(v.detail, "registered with the gateway since 2026-12-16T10:00:00Z (socket /r.sock) (after restart)");
  EXPECT_TRUE(Contains(h.Log(), "restart vormeld.service")) << h.Log();
  EXPECT_FALSE(h.c.fix_err);
}

// If the restarted daemon still records local-only, the row fails with that newer record's
// last_error.
TEST(RegisteredTest, RestartThatKeepsLocalOnlyFailsWithTheNewestDetail) {
  Host h;
  LiveServe serve(h);
  h.c.fix = h.c.yes = true;
  WriteText(h.Join("etc/register"), Record("local-only", serve.pid));
  WriteText(h.Join("on-restart/register"), Record("local-only", serve.pid, "gateway said no"));
  Verdict v = h.c.CheckRegistered(true, true, h.c.RegisteredView());
  EXPECT_FALSE(v.ok);
  EXPECT_TRUE(Contains(v.detail, ": gateway said no — remedy:")) << v.detail;
  // " (after restart)" is exactly 16 characters, so this compares the detail's tail.
  EXPECT_EQ(v.detail.substr(v.detail.size() - 16), " (after restart)");
}

TEST(RegisteredTest, FailedRestartIsTheRunsError) {
  Host h;
  LiveServe serve(h);
  h.c.fix = h.c.yes = true;
  WriteText(h.Join("fails"), "");
  h.c.signal = [](pid_t, int) { return errors::Status(errors::Fail(errors::FromErrno(EPERM))); };
  WriteText(h.Join("etc/register"), Record("local-only", serve.pid));
  Verdict v = h.c.CheckRegistered(true, true, h.c.RegisteredView());
  EXPECT_FALSE(v.ok);
  EXPECT_TRUE(Contains(v.detail, "; restart failed: ")) << v.detail;
  ASSERT_TRUE(h.c.fix_err);
  EXPECT_EQ(h.c.fix_err.Text().rfind("restart service: ", 0), 0u);
}

TEST(StaleVersionTest, FixRestartsUntilTheInstalledVersionRuns) {
  Host h;
  h.c.fix = h.c.yes = true;
  ASSERT_OK(root_serve::WriteRunningRecord(h.Join("etc"), "version", "1.9"));
  WriteText(h.Join("on-restart/version"), "2.0\n");
  Verdict v = h.c.FixStaleRunningVersion("running 1.9, installed 2.0", "2.0");
  EXPECT_TRUE(Contains(h.Log(), "restart vormeld.service")) << h.Log();
  EXPECT_EQ(v.detail.substr(v.detail.size() - 16), " (after restart)") << v.detail;
  h.c.yes = false;
  EXPECT_EQ(h.c.FixStaleRunningVersion("d", "2.0").detail, "d; consent declined for restart");
}

// Register socket rows. A listening socket is reachable and remembered in probed_register_socket.
// Once closed it fails as refused, with a hint. With no register socket given, the resolver seam
// supplies the socket or a not-found error that fills register_socket_block. With --socket set the
// row is not in play.
TEST(SocketsTest, RegisterSocketRows) {
  Host h;
  std::string live = h.Join("register.sock");
  int l = Listen(live);
  ASSERT_GE(l, 0);
  h.c.register_socket = live;
  EXPECT_EQ(h.c.CheckRegisterSocket().detail, live + " reachable");
  EXPECT_EQ(h.c.probed_register_socket, live);
  ::close(l);
  Coded stale = h.c.CheckRegisterSocket();
  EXPECT_EQ(stale.code, doctor::kOutcomeFail);
  EXPECT_TRUE(Contains(stale.detail, "connection refused (hint: quendrix gateway doctor)")) << stale.detail;

  h.c.register_socket.clear();
  h.c.resolve_register_socket = [&]() -> errors::Result<gateway_probe::Resolved> {
    return gateway_probe::Resolved{live, "register-info", false};
  };
  // The resolver's source and its false third field show up in the bracket as "register-info,
  // gateway self-reported unreachable".
  Coded resolved = h.c.CheckRegisterSocket();
  EXPECT_EQ(resolved.detail.rfind("quendrix gateway: registration not established at " + live +
                                      " [register-info, gateway self-reported unreachable] — dial: ",
                                  0),
            0u)
      << resolved.detail;
  h.c.resolve_register_socket = []() -> errors::Result<gateway_probe::Resolved> {
    return errors::Fail(gateway_probe::NotFoundError{{{"/usr/local/bin/quendrix", "missing"}}}.ToError());
  };
  Coded missing = h.c.CheckRegisterSocket();
  EXPECT_TRUE(Contains(missing.detail, "quendrix gateway not reachable: ")) << missing.detail;
  EXPECT_TRUE(Contains(missing.detail, " (see the block below)"));
  EXPECT_EQ(h.c.register_socket_block.rfind("  quendrix was not found — how to point vormeld at it:\n\n", 0), 0u);

  // Only --socket is set, since register_socket was cleared above.
  h.c.socket_path = h.Join("local.sock");
  EXPECT_EQ(h.c.CheckRegisterSocket().detail,
            "not in play — --socket names the local link and no --register-socket was given");
}

TEST(SocketsTest, LocalLinkRows) {
  Host h;
  h.c.socket_path = h.Join("l.sock");
  // The leading "v" still counts as an older version; the VersionOlder table below covers the same
  // pair.
  ASSERT_OK(root_serve::WriteRunningRecord(h.Join("etc"), "version", "v0.2.19"));
  EXPECT_EQ(h.c.CheckLocalLink().detail,
            h.c.socket_path +
                ": not bound — the running daemon (v0.2.19) predates the local link; restart the "
                "service to pick up the installed build (vormeld restart)");
  ASSERT_OK(root_serve::WriteRunningRecord(h.Join("etc"), "version", "0.2.20"));
  EXPECT_TRUE(Contains(h.c.CheckLocalLink().detail, ": not bound — no local client on this host can connect"));
  int l = Listen(h.c.socket_path);
  ASSERT_GE(l, 0);
  EXPECT_EQ(h.c.CheckLocalLink().detail, h.c.socket_path + " reachable");
  ::close(l);
  EXPECT_TRUE(Contains(h.c.CheckLocalLink().detail, " exists but refuses connections (a stale socket"));
  h.c.no_local_marker = true;
  EXPECT_EQ(h.c.CheckLocalLink().detail,
            "not served — deliberately disabled by " + h.Join("etc/no-local") + " (`vormeld local on` re-enables it)");
}

// An ordinary account's doctor against root's 0600 sockets: "?" rows that
// say root is needed, the register socket noted for a root re-read, and no
// source bracket when the gateway itself reported the socket unreachable.
TEST(SocketsTest, AccountRunAgainstRootOnlySockets) {
  // Needs root plus account creation; the account is made or reused under a fixed name.
  if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root and useradd";
  auto acct = testsupport::EnsureTestAccount("vmtest-doctor");
  ASSERT_TRUE(acct) << acct.error().Text();
  // The lease keeps the account reserved for as long as the test holds it.
  auto lease = testsupport::HoldTestAccount(*acct);
  ASSERT_TRUE(lease) << lease.error().Text();
  Host h;
  ::chmod(h.Join("").c_str(), 0711);
  std::string reg = h.Join("register.sock"), local = h.Join("local.sock");
  int lr = Listen(reg), ll = Listen(local);
  ASSERT_GE(lr, 0);
  ASSERT_GE(ll, 0);
  ::chmod(reg.c_str(), 0600);
  ::chmod(local.c_str(), 0600);
  // Root itself gets through.
  h.c.register_socket = reg;
  // Root itself dials the 0600 socket successfully.
  EXPECT_EQ(h.c.CheckRegisterSocket().detail, reg + " reachable");
  h.c.register_socket.clear();
  h.c.resolve_register_socket = [&]() -> errors::Result<gateway_probe::Resolved> {
    return gateway_probe::Resolved{reg, "register-info", false};
  };
  h.c.local_socket = local;
  // The Config now speaks for the account, so the row wording is the one an ordinary account's run
  // would produce.
  h.c.uid = acct->uid;
  // Each distinct nonzero return value names the step that failed, because the lambda runs as the
  // account and reports back only this number.
  int rc = testsupport::RunAsAccount(*acct, [&] {
    Coded r = h.c.CheckRegisterSocket();
    if (r.code != doctor::kOutcomeNote) return 1;
    if (r.detail != reg + ": needs root to read (0600 root-owned by design) — not a fault; re-run as root to confirm")
      return 2;
    // The refused register socket is recorded once, for the root re-read note.
    if (h.c.refused != std::vector<std::string>{reg}) return 3;
    Coded l = h.c.CheckLocalLink();
    // The local link's row is unmeasured, while the register socket's is a note.
    if (l.code != doctor::kOutcomeUnmeasured) return 4;
    if (l.detail != local + ": needs root to read (a per-user daemon's local link is 0600 by design) — not a fault")
      return 5;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  ::close(lr);
  ::close(ll);
}

// The transport row names the channel and the resolver's dispatcher. An unrecognised value in
// etc/config becomes a note that falls back to production and names the file and the accepted
// values.
TEST(SocketsTest, TransportRows) {
  Host h;
  h.c.resolved_exec = []() -> errors::Result<std::string> { return std::string("/opt/quendrix"); };
  EXPECT_EQ(h.c.CheckTransport().detail, "transport production, dispatcher /opt/quendrix");
  WriteText(h.Join("etc/config"), "transport = nightly\n");
  Coded c = h.c.CheckTransport();
  EXPECT_EQ(c.code, doctor::kOutcomeNote);
  EXPECT_EQ(c.detail,
            "transport \"nightly\" not recognised — using production, dispatcher /opt/quendrix (set "
            "transport=production|beta|auto in " +
                h.Join("etc/config") + ")");
}

// Off macOS no Aqua row is rendered at all, and the check reports off even when the config says
// aqua_first=yes. On darwin the value "yes" is reported as not on|off.
TEST(AquaTest, RowsFollowTheHostOS) {
  Host h;
  std::string out;
  // The rendered rows are appended to out, so an empty out means no row was written.
  doctor::Rows rows = doctor::Rows::Into(out);
  h.c.RenderAquaRow(rows);
  EXPECT_EQ(out, "") << "no Aqua row off macOS";
  EXPECT_EQ(h.c.CheckAquaFirst().detail, "off — no Aqua session on linux");
  WriteText(h.Join("etc/config"), "aqua_first = yes\n");
  EXPECT_EQ(h.c.CheckAquaFirst().detail,
            "off — no Aqua session on linux (aqua_first=yes in " + h.Join("etc/config") + " ignored)");
  h.c.goos = "darwin";
  Coded note = h.c.CheckAquaFirst();
  EXPECT_EQ(note.code, doctor::kOutcomeNote);
  EXPECT_EQ(note.detail, "on — aqua_first=yes in " + h.Join("etc/config") + " is not on|off");
}

// On darwin, with the console seam returning uid 0 and so no desktop login: a missing plist is a
// note, and mode 0664 is called out as group- or other-writable. Root-owned 0644 passes with a
// wait-for-login note, and a plist owned by uid 65534 fails.
TEST(AquaTest, AgentPlistChecks) {
  if (!Root()) GTEST_SKIP() << "the plist must be root's";
  Host h;
  h.c.goos = "darwin";
  h.c.aqua_agent_plist = h.Join("agent.plist");
  h.c.console_uid = []() -> errors::Result<int> { return 0; };
  EXPECT_EQ(h.c.CheckAquaAgent().code, doctor::kOutcomeNote);
  WriteText(h.c.aqua_agent_plist, "<plist/>");
  ::chmod(h.c.aqua_agent_plist.c_str(), 0664);
  EXPECT_EQ(h.c.CheckAquaAgent().detail,
            h.c.aqua_agent_plist + " is mode 0664, writable by group or others; want 0644");
  ::chmod(h.c.aqua_agent_plist.c_str(), 0644);
  EXPECT_EQ(h.c.CheckAquaAgent().detail, h.c.aqua_agent_plist +
                                             " (root, 0644); no desktop login right now — the agent loads at the next "
                                             "login");
  ASSERT_EQ(::chown(h.c.aqua_agent_plist.c_str(), 65534, 0), 0);
  EXPECT_EQ(h.c.CheckAquaAgent().code, doctor::kOutcomeFail);
}

// ---- account rows ----

// The host with a reported account other than the runner's: the account
// row then predicts the root daemon's decision for that uid.
void ReportOn(Host& h, std::int64_t uid, const std::string& name) {
  // Replaces the reported account and resolves the service user again, so the derived fields
  // follow the new uid and name.
  h.c.service_identity = ServiceIdentity{uid, name, h.Join("home")};
  h.c.ResolveServiceUser();
}

// uid 1000 clears the tenant floor while no spawn-allow exists, and uid 999 fails as a system
// account. The repair block shell-quotes a policy folder whose name contains an apostrophe.
TEST(TenantAccountTest, FloorIsTheDaemonsOwnAndTheBlockQuotesPaths) {
  if (!Root()) GTEST_SKIP() << "needs root-owned policy files";
  Host h;
  ::mkdir(h.Join("etc/it's").c_str(), 0755);
  h.c.allowlist = h.Join("etc/spawn-allow");
  h.c.system_uid_allowlist = h.Join("etc/it's/spawn-allow-system-uids");
  ReportOn(h, 1000, "carol");
  AccountVerdict ok = h.c.CheckTenantAccount();
  EXPECT_EQ(ok.code, doctor::kOutcomeOK) << ok.detail;
  EXPECT_EQ(ok.detail,
            "uid 1000 (carol) may have a child: clears the uid 1000 tenant floor; spawn-allow absent, so no uid "
            "restriction is in force");
  // uid 999 is a Debian system account: the daemon refuses it, so must the row.
  ReportOn(h, 999, "svc");
  AccountVerdict v = h.c.CheckTenantAccount();
  EXPECT_EQ(v.code, doctor::kOutcomeFail);
  EXPECT_EQ(v.detail,
            "uid 999 (svc) may not have a child: it is a system account (uid < 1000), so every session it "
            "opens is refused until that uid is listed in " +
                h.c.system_uid_allowlist);
  // The system-uid list path as the block must print it: single-quoted, with the apostrophe
  // escaped.
  const std::string q = "'" + h.Join("etc/it'\\''s/spawn-allow-system-uids") + "'";
  EXPECT_EQ(v.block,
            "  privileged repair — vormeld can request it, or run this yourself as an administrator:\n\n"
            "    # permits svc (uid 999) to host PTY sessions on THIS host.\n"
            "    # a vormeld compromise here would then reach that account.\n"
            "    sudo mkdir -p '" +
                h.Join("etc/it'\\''s") + "'\n    echo 999 | sudo tee -a " + q + "\n    sudo chown root " + q +
                " && sudo chmod 0644 " + q + "\n\n");
}

// A group-writable (0664) opt-in file fails even though it lists the uid. fix rewrites it whole as
// 0644 through a rename. Once the file belongs to another uid, a newly written opt-in keeps that
// owner, stays refused and sets fix_err.
TEST(TenantAccountTest, GroupWritableOptInFailsAndFixRewritesItWhole) {
  if (!Root()) GTEST_SKIP() << "needs root-owned policy files";
  Host h;
  // Points the system etc at the test root for this scope and puts the old value back at scope
  // exit.
  testsupport::ScopedEnv etc("VORMEL_SYSTEM_ETC", h.Join("etc").c_str());
  h.c.allowlist = h.Join("etc/spawn-allow");
  h.c.system_uid_allowlist = h.Join("etc/spawn-allow-system-uids");
  WriteText(h.c.system_uid_allowlist, "# opt-ins\n999");
  ::chmod(h.c.system_uid_allowlist.c_str(), 0664);
  ReportOn(h, 999, "svc");
  AccountVerdict v = h.c.CheckTenantAccount();
  EXPECT_EQ(v.code, doctor::kOutcomeFail) << v.detail;
  EXPECT_FALSE(v.block.empty());
  h.c.fix = h.c.yes = true;
  v = h.c.CheckTenantAccount();
  EXPECT_EQ(v.code, doctor::kOutcomeOK) << v.detail;
  EXPECT_TRUE(Contains(v.detail, "system account permitted by " + h.c.system_uid_allowlist + " (written by --fix)"))
      << v.detail;
  // The original's last line "999" had no newline; the rewrite ends every line with one and
  // appends 999 again, giving "# opt-ins\n999\n999\n".
  EXPECT_EQ(ReadText(h.c.system_uid_allowlist), "# opt-ins\n999\n999\n");
  EXPECT_EQ(testsupport::PermBits(h.c.system_uid_allowlist), 0644);
  EXPECT_FALSE(h.c.fix_err);
  // The rewrite was a rename: no temporary file is left beside it.
  for (const auto& n : testsupport::ListDir(h.Join("etc"))) EXPECT_FALSE(n.starts_with(".")) << n;

  // An opt-in of another account keeps its owner, so it stays refused and
  // the run's error says so.
  ASSERT_EQ(::chown(h.c.system_uid_allowlist.c_str(), 65534, 65534), 0);
  ReportOn(h, 998, "svc2");
  v = h.c.CheckTenantAccount();
  EXPECT_EQ(v.code, doctor::kOutcomeFail);
  EXPECT_EQ(v.detail, "opt-in written to " + h.c.system_uid_allowlist +
                          ", but the daemon still refuses it (owner/mode/contents) — see the block below");
  struct stat st{};
  ASSERT_EQ(::stat(h.c.system_uid_allowlist.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_TRUE(h.c.fix_err);
}

// A missing spawn-allow in etc means no restriction. A missing one inside a group-writable folder
// is not read as permission, and the block suggests appending the uid. A present list without the
// uid fails, and fix with yes as root appends the uid.
TEST(TenantAccountTest, AbsentSpawnAllowFollowsItsFolder) {
  if (!Root()) GTEST_SKIP() << "needs root-owned policy folders";
  Host h;
  ::mkdir(h.Join("etc/open").c_str(), 0755);
  ::chmod(h.Join("etc/open").c_str(), 0775);
  ReportOn(h, 1001, "dave");
  h.c.allowlist = h.Join("etc/spawn-allow");
  AccountVerdict v = h.c.CheckTenantAccount();
  EXPECT_EQ(v.code, doctor::kOutcomeOK) << v.detail;
  EXPECT_TRUE(Contains(v.detail, "; spawn-allow absent, so no uid restriction is in force")) << v.detail;
  h.c.allowlist = h.Join("etc/open/spawn-allow");
  v = h.c.CheckTenantAccount();
  EXPECT_EQ(v.code, doctor::kOutcomeFail);
  EXPECT_TRUE(Contains(v.detail, h.c.allowlist + " is absent, and the daemon does not read absence as permission "
                                                 "there ("))
      << v.detail;
  EXPECT_TRUE(Contains(v.block, "echo 1001 | sudo tee -a '" + h.c.allowlist + "'")) << v.block;
  // A list without the uid, repaired as root with consent.
  h.c.allowlist = h.Join("etc/spawn-allow");
  WriteText(h.c.allowlist, "1002\n");
  ::chmod(h.c.allowlist.c_str(), 0644);
  v = h.c.CheckTenantAccount();
  EXPECT_EQ(v.detail,
            "uid 1001 (dave) may not have a child: " + h.c.allowlist + " is present and does not list uid 1001");
  testsupport::ScopedEnv etc("VORMEL_SYSTEM_ETC", h.Join("etc").c_str());
  h.c.fix = h.c.yes = true;
  v = h.c.CheckTenantAccount();
  EXPECT_EQ(v.code, doctor::kOutcomeOK) << v.detail;
  EXPECT_TRUE(Contains(v.detail, "uid 1001 added to " + h.c.allowlist + " (written by --fix, as root)")) << v.detail;
  // The uid is appended after the existing entry: "1002\n" becomes "1002\n1001\n".
  EXPECT_EQ(ReadText(h.c.allowlist), "1002\n1001\n");
}

// Seen from an ordinary account, a root-owned 0600 list is accepted by its metadata, but its
// contents cannot be read. Once it is group-writable (0620) the row reports that instead. The
// numeric code is compared as the first word of the text.
TEST(TenantAccountTest, AnAccountSeesRootOnlyListsAsUnmeasuredOrUnsafe) {
  if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root and useradd";
  auto acct = testsupport::EnsureTestAccount("vmtest-doc97");
  ASSERT_TRUE(acct.has_value()) << acct.error().Text();
  auto lease = testsupport::HoldTestAccount(*acct);
  ASSERT_TRUE(lease.has_value());
  Host h;
  ::chmod(h.Join("").c_str(), 0755);
  h.c.allowlist = h.Join("etc/spawn-allow");
  WriteText(h.c.allowlist, std::to_string(acct->uid) + "\n");
  auto row = [&] {
    return testsupport::RunAs(*acct, [&] {
      // A copy of the Config with the account's own uid and no reported identity, so the row is
      // computed for the account running it.
      Config c = h.c;
      c.uid = ::getuid();
      c.service_identity.reset();
      AccountVerdict v = c.CheckTenantAccount();
      return std::to_string(v.code) + " " + v.detail;
    });
  };
  ::chmod(h.c.allowlist.c_str(), 0600);
  std::string got = row();
  EXPECT_TRUE(got.starts_with("3 uid " + std::to_string(acct->uid))) << got;
  EXPECT_TRUE(Contains(got, h.c.allowlist + " is root-owned and not group/world-writable, so the daemon accepts the "
                                            "file — but its CONTENTS are not readable from here ("))
      << got;
  ::chmod(h.c.allowlist.c_str(), 0620);
  got = row();
  EXPECT_TRUE(got.starts_with("2 uid ")) << got;
  EXPECT_TRUE(Contains(got, "is group/world-writable")) << got;
}

// An ordinary account's run with fix and yes still asks before elevating, and a no means
// elevate_run never runs. A yes runs `policy allow-uid 1001`, but the list stays unchanged, so the
// row fails despite the reported success. A list other than the host's own is never elevated for.
TEST(TenantAccountTest, YesNeverAnswersTheElevation) {
  Host h;
  testsupport::ScopedEnv etc("VORMEL_SYSTEM_ETC", h.Join("etc").c_str());
  h.c.allowlist = h.Join("etc/spawn-allow");
  WriteText(h.c.allowlist, "1002\n");
  ::chmod(h.c.allowlist.c_str(), 0644);
  // Neither root nor the reported account, so the write can only happen through elevation.
  h.c.uid = 4242;  // an ordinary account's run
  h.c.service_identity = ServiceIdentity{1001, "dave", h.Join("home")};
  h.c.fix = h.c.yes = true;
  std::vector<std::string> asked;
  int runs = 0;
  h.c.consent = [&](std::string_view q) {
    asked.emplace_back(q);
    return false;
  };
  h.c.may_elevate = [] { return true; };
  h.c.elevate_run = [&](const elevate::Writer&, const Args&) {
    ++runs;
    return errors::Ok();
  };
  // The skip comes after setup; the ScopedEnv destructor still puts the environment back on the
  // way out.
  if (!Root()) GTEST_SKIP() << "needs a root-owned list";
  AccountVerdict v = h.c.SpawnAllowVerdict(1001);
  EXPECT_EQ(runs, 0);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "fix: permit uid 1001 to host PTY sessions by adding it to " + h.c.allowlist +
                          ", as root through an elevation prompt");
  EXPECT_EQ(v.detail, h.c.allowlist +
                          " is present and does not list uid 1001 — consent declined for the elevated "
                          "write to " +
                          h.c.allowlist);
  // With a yes the elevated `policy allow-uid` runs.
  h.c.consent = [](std::string_view) { return true; };
  Args seen;
  h.c.elevate_run = [&](const elevate::Writer& w, const Args& argv) {
    seen = argv;
    (void)w("uid 1001 added\n");
    return errors::Ok();
  };
  v = h.c.SpawnAllowVerdict(1001);
  // The elevated command is this program's own path followed by the policy subcommand and the uid.
  EXPECT_EQ(seen, (Args{h.exe, "policy", "allow-uid", "1001"}));
  EXPECT_EQ(v.code, doctor::kOutcomeFail);
  EXPECT_TRUE(Contains(v.detail, "reported success, but uid 1001 is still not permitted")) << v.detail;
  // Another list than the host's own is never elevated for.
  h.c.allowlist = h.Join("spawn-allow");
  WriteText(h.c.allowlist, "1002\n");
  ::chmod(h.c.allowlist.c_str(), 0644);
  v = h.c.SpawnAllowVerdict(1001);
  EXPECT_TRUE(Contains(v.detail, "the elevated repair writes only the host's own")) << v.detail;
}

// Tenants: the lookup seam maps three names to uids. No tenants folder gives an enrolment note. A
// 0711 folder with three enrolled trees, each owned by its uid, is ok. A 0700 folder plus one tree
// owned by the wrong uid fails, and the repair block chmods and chowns with quoted names.
TEST(TenantsTest, OwnershipProblemsAndTheirBlock) {
  if (!Root()) GTEST_SKIP() << "needs chown";
  Host h;
  std::map<std::string, std::int64_t> uids = {{"alice", 5001}, {"bob", 5002}, {"o'neil", 5003}};
  h.c.lookup_tenant_uid = [&](const std::string& n) -> errors::Result<std::int64_t> {
    auto it = uids.find(n);
    if (it == uids.end()) return errors::Fail(errors::New("unknown user"));
    return it->second;
  };
  Coded none = h.c.CheckTenants();
  EXPECT_EQ(none.code, doctor::kOutcomeNote);
  EXPECT_EQ(none.detail, "no tenants enrolled yet — each user runs: vormeld tenant add --data-dir " + h.c.data_dir +
                             " <pubkey|@file>");
  const std::string t = h.Join("data/tenants");
  ::mkdir(t.c_str(), 0711);
  // A tree counts as enrolled through its authorized_keys file; each is 0700 and chowned to its
  // tenant's uid.
  for (const auto& [n, u] : uids) {
    ::mkdir((t + "/" + n).c_str(), 0700);
    WriteText(t + "/" + n + "/authorized_keys", "");
    ASSERT_EQ(::chown((t + "/" + n).c_str(), uid_t(u), 0), 0);
  }
  ::mkdir((t + "/nokeys").c_str(), 0700);  // not enrolled: neither counted nor checked
  Coded ok = h.c.CheckTenants();
  EXPECT_EQ(ok.code, doctor::kOutcomeOK) << ok.detail;
  EXPECT_EQ(ok.detail, "3 tenant(s), 0 pending knock(s)");
  ::chmod(t.c_str(), 0700);
  // o'neil's tree is given alice's uid 5001, instead of 5003, to produce the wrong-owner case.
  ASSERT_EQ(::chown((t + "/o'neil").c_str(), 5001, 0), 0);
  Coded bad = h.c.CheckTenants();
  EXPECT_EQ(bad.code, doctor::kOutcomeFail);
  EXPECT_EQ(bad.detail, "3 tenant(s), 0 pending knock(s) — " + t +
                            " not traversable — alice, bob, o'neil cannot reach their own tree through it; wrong "
                            "owner: o'neil (uid 5001, want 5003) (see repair block below)");
  // The same problems the row found, split into the folder that cannot be traversed and the trees
  // with the wrong owner, which feed the block text.
  auto [shut, mism] = h.c.TenantOwnershipProblems();
  EXPECT_EQ(TenantOwnershipBlock(h.c.data_dir, shut, mism),
            "  privileged repair — vormeld can request it, or run this yourself as an administrator:\n\n"
            "    # lets every tenant traverse INTO their own already-0700 subtree.\n"
            "    sudo chmod 0711 '" +
                t +
                "'\n\n"
                "    # hands o'neil's own tree back to them.\n"
                "    sudo chown -R 'o'\\''neil' '" +
                t + "/o'\\''neil'\n\n");
}

// The session tally for the service user compares metadata status with whether a holder is alive.
// Entries with true name tenants: any other than the service user are listed as not verifiable,
// and the entry with false is left out. A failed listing fails the row.
TEST(SessionsTest, TallyAgainstHolders) {
  Host h;
  h.c.service_user = "carol";
  auto info = [](std::string_view status, bool alive) {
    session_metadata::SessionInfo s;
    s.Meta.Status = std::string(status);
    s.Alive = alive;
    return s;
  };
  std::vector<session_metadata::SessionInfo> list = {info("live", true), info("live", false),
                                                     info("interrupted", false)};
  h.c.list_sessions = [&](const std::string& n) -> errors::Result<std::vector<session_metadata::SessionInfo>> {
    if (n != "carol") return errors::Fail(errors::New("not this account"));
    return list;
  };
  // No tenant entries were passed in here, so there is nothing to compare.
  EXPECT_EQ(h.c.CheckSessions().detail, "no tenants — nothing to check");
  struct Case {
    std::vector<std::pair<std::string, bool>> entries;
    int code;
    std::string detail;
  } cases[] = {
      {{{"carol", true}},
       doctor::kOutcomeNote,
       "meta live=2 but holders alive=1, 1 interrupted (reported only — reconciled on next client contact "
       "(list/attach))"},
      {{{"dave", true}, {"file", false}},
       doctor::kOutcomeNote,
       "1 other tenant(s) not verifiable from an operator process — a tenant's sessions are readable only as that "
       "tenant: dave"},
  };
  for (const auto& c : cases) {
    // With the first list, two sessions have Status live but only one is Alive, and one is
    // interrupted, so the tally gives a note rather than ok.
    Coded v = h.c.SessionsVerdict(h.c.TallySessions(c.entries));
    EXPECT_EQ(v.code, c.code);
    EXPECT_EQ(v.detail, c.detail);
  }
  // One live session whose holder is alive, plus one exited session: the counts agree.
  list = {info("live", true), info("exited", false)};
  Coded v = h.c.SessionsVerdict(h.c.TallySessions({{"carol", true}, {"dave", true}}));
  EXPECT_EQ(v.detail,
            "carol: 2 session(s), meta live=1, holders alive=1; 1 other tenant(s) not verifiable from an operator "
            "process — a tenant's sessions are readable only as that tenant: dave");
  v = h.c.SessionsVerdict(h.c.TallySessions({{"carol", true}}));
  EXPECT_EQ(v.code, doctor::kOutcomeOK);
  EXPECT_EQ(v.detail, "2 session(s): meta live=1, holders alive=1");
  h.c.service_user = "erin";
  h.c.list_sessions = [](const std::string&) -> errors::Result<std::vector<session_metadata::SessionInfo>> {
    return errors::Fail(errors::New("refused"));
  };
  v = h.c.SessionsVerdict(h.c.TallySessions({{"erin", true}}));
  EXPECT_EQ(v.code, doctor::kOutcomeFail);
  EXPECT_EQ(v.detail, "introspection failed for erin (refused)");
}

// Shared uploads depend on the marker. Absent means off. A marker naming a missing root fails.
// Inside the root, a stray file and a folder with no matching account are flagged, while
// ".staging" is not counted as a user sub-tree. A 0666 marker fails.
TEST(SharedUploadsTest, VerdictsFollowTheMarker) {
  if (!Root()) GTEST_SKIP() << "needs a root-owned shared root";
  Host h;
  h.c.lookup_tenant_uid = [](const std::string& n) -> errors::Result<std::int64_t> {
    if (n == "alice") return 5001;
    return errors::Fail(errors::New("unknown user"));
  };
  const std::string marker = h.Join("etc/shared-uploads");
  EXPECT_EQ(h.c.CheckSharedUploads().detail,
            "off — no " + marker + " (each tenant's uploads stay under their own home)");
  const std::string root = h.Join("shared");
  WriteText(marker, root + "\n");
  ::chmod(marker.c_str(), 0644);
  Coded v = h.c.CheckSharedUploads();
  EXPECT_EQ(v.code, doctor::kOutcomeFail);
  EXPECT_EQ(v.detail, "on — " + root + " does not exist; re-run `sudo vormeld shared-uploads on` to create it");
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/alice").c_str(), 0755);
  ASSERT_EQ(::chown((root + "/alice").c_str(), 5001, 0), 0);
  ::mkdir((root + "/.staging").c_str(), 0700);
  WriteText(root + "/stray", "");
  v = h.c.CheckSharedUploads();
  EXPECT_EQ(v.code, doctor::kOutcomeFail);
  EXPECT_EQ(v.detail, "on — " + root +
                          " (root-owned, 0755), 1 user sub-tree(s), marker 0644; 1 with the wrong owner or mode — the "
                          "daemon refuses their uploads: stray (not a directory)");
  ::unlink((root + "/stray").c_str());
  v = h.c.CheckSharedUploads();
  EXPECT_EQ(v.code, doctor::kOutcomeOK) << v.detail;
  ::mkdir((root + "/ghost").c_str(), 0755);
  // A folder whose name no account owns is reported as a problem.
  EXPECT_TRUE(Contains(h.c.CheckSharedUploads().detail, "ghost (no such account)"));
  ::chmod(marker.c_str(), 0666);
  EXPECT_EQ(h.c.CheckSharedUploads().detail,
            "on — " + root + ", but " + marker + " is mode 0666 (writable by group or others; want 0644, root-owned)");
}

// The user root defaults to .vormel under the service home. Without a resolved home, the row says
// so.
TEST(UserRootTest, DefaultAndLeftBehindData) {
  Host h;
  h.c.service_home = h.Join("home");
  h.c.service_user = "carol";
  Coded v = h.c.CheckUserRoot();
  EXPECT_EQ(v.code, doctor::kOutcomeOK) << v.detail;
  EXPECT_EQ(v.detail, h.Join("home/.vormel") + " (default)");
  h.c.service_home.clear();
  EXPECT_EQ(h.c.CheckUserRoot().detail, "no home resolved for the service user");
}

// ---- extension rows ----

class ExtensionRowsTest : public ext_registry::testing::RootsTest {
 protected:
  // The report's extension rows for the fixture's account.
  std::string Rows(Config& c) {
    // Points the Config at the fixture's account and its registry roots, then renders only the
    // extension rows into a string.
    c.service_uid = account_.uid;
    c.service_user = account_.name;
    c.service_home = account_.home;
    c.ext_roots = [this] { return roots_; };
    c.box_parts = [this](const ext_registry::Account& a) { return roots_.Enabled(a); };
    std::string out;
    doctor::Rows rows = doctor::Rows::Into(out);
    c.RenderExtensionRows(rows);
    return out;
  }
  // A fresh system Config for the production channel, with the fixture account's home.
  Config Fresh() {
    Config c = SystemConfig();
    c.names = channel::For("production");
    c.home = account_.home;
    return c;
  }
};

// The account's own copy of alpha shadows the machine copy, so alpha is listed once. beta is
// installed but not enabled, which gives a note. As root with fix and consent, "beta <uid>" is
// written to the machine allow file, and the next render shows the enabled machine copy with its
// version.
TEST_F(ExtensionRowsTest, OwnCopyShadowsMachineCopyAndNotEnabledIsANote) {
  PlaceMachine(Package(BoxPackage("alpha", R"("files":["bin/s"])")));
  PlaceMachine(Package(BoxPackage("beta", R"("files":["bin/s"])")));
  PlaceAccount(Package(BoxPackage("alpha", R"("files":["bin/s"])")));
  Config c = Fresh();
  std::string out = Rows(c);
  EXPECT_TRUE(Contains(out, "✓ extension alpha        1.0.0: own copy\n")) << out;
  // Searching again from just past the first match must find nothing, which proves alpha has a
  // single row.
  EXPECT_EQ(out.find("extension alpha", out.find("extension alpha") + 1), std::string::npos) << out;
  EXPECT_TRUE(Contains(out, "! extension beta         installed, not enabled for " + account_.name +
                                " (vormeld extension enable beta --user " + account_.name + ")\n"))
      << out;
  // As root with --fix and consent the line is written under the lock.
  osys::Override<std::function<std::string()>> etc(root_policy::configRoot, [this] { return base_ + "/etc"; });
  c.fix = true;
  std::vector<std::string> asked;
  c.consent = [&](std::string_view q) {
    asked.emplace_back(q);
    return true;
  };
  out = Rows(c);
  EXPECT_TRUE(Contains(out, "✓ extension beta         enabled machine copy (written by --fix)\n")) << out;
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], gofmt::Sprintf("fix: enable beta for %s (uid %d) by adding 'beta %d' to %s", account_.name,
                                     account_.uid, account_.uid, roots_.allow_path));
  EXPECT_EQ(ReadText(roots_.allow_path), "beta " + std::to_string(account_.uid) + "\n");
  out = Rows(c);
  EXPECT_TRUE(Contains(out, "✓ extension beta         1.0.0: enabled machine copy\n")) << out;
}

// With fix and yes but consent answering no, the enable is declined. While another writer holds
// the machine registry lock, nothing is written. An account that cannot elevate is told so, and
// the note stays.
TEST_F(ExtensionRowsTest, RepairsThatCannotHappenLeaveTheNote) {
  PlaceMachine(Package(BoxPackage("beta", R"("files":["bin/s"])")));
  Config c = Fresh();
  c.fix = c.yes = true;
  // --yes answers no enable: the prompt is still asked, and a no declines.
  c.consent = [](std::string_view) { return false; };
  std::string out = Rows(c);
  EXPECT_TRUE(
      Contains(out, "! extension beta         installed, not enabled for " + account_.name + " — consent declined\n"))
      << out;
  // Another writer holds the machine registry: nothing is written.
  c.consent = [](std::string_view) { return true; };
  // Lock returns an unlock callable, which is invoked after the render that has to meet the held
  // lock.
  auto unlock = roots_.Machine().Lock();
  ASSERT_TRUE(unlock.has_value());
  out = Rows(c);
  (*unlock)();
  EXPECT_TRUE(Contains(out, "another writer holds the machine registry's lock")) << out;
  struct stat st{};
  // The allow file was never created.
  EXPECT_NE(::stat(roots_.allow_path.c_str(), &st), 0);
  // An ordinary account without a terminal cannot ask for root.
  std::string got = testsupport::RunAs(acct_, [&] {
    Config a = c;
    a.may_elevate = [] { return false; };
    return Rows(a);
  });
  EXPECT_TRUE(Contains(got, "enabling it needs root, and this run cannot ask for it (no terminal, or already root)"))
      << got;
}

TEST_F(ExtensionRowsTest, AnAccountElevatesTheEnable) {
  PlaceMachine(Package(BoxPackage("beta", R"("files":["bin/s"])")));
  Config c = Fresh();
  c.fix = true;
  c.executable = []() -> errors::Result<std::string> { return std::string("/usr/local/bin/vormeld"); };
  const std::string allow = roots_.allow_path;
  const std::string line = "beta " + std::to_string(account_.uid) + "\n";
  // The stand-in elevation writes what the root run would, as root: the
  // account's run reads it back afterwards.
  testsupport::WriteText(allow, "");
  ::chmod(allow.c_str(), 0644);
  std::string got = testsupport::RunAs(acct_, [&] {
    Config a = c;
    a.may_elevate = [] { return true; };
    std::string q;
    a.consent = [&](std::string_view question) {
      q = std::string(question);
      return true;
    };
    Args seen;
    a.elevate_run = [&](const elevate::Writer&, const Args& argv) {
      seen = argv;
      return errors::Fail(errors::New("no rung"));
    };
    std::string out = Rows(a);
    std::string words;
    for (const auto& w : seen) words += w + " ";
    // The question, the elevated argv and the rendered rows are joined into one string for the
    // assertions below.
    return q + "\n" + words + "\n" + out;
  });
  EXPECT_TRUE(Contains(got, ", as root through an elevation prompt\n")) << got;
  EXPECT_TRUE(
      Contains(got, "/usr/local/bin/vormeld extension enable beta --uid " + std::to_string(account_.uid) + " \n"))
      << got;
  EXPECT_TRUE(Contains(got, "— the elevated enable failed (no rung)\n")) << got;
}

// A root service account gets no extension rows. A world-writable machine root adds one failing
// row that refuses machine box parts, while the account's own copy is still listed.
TEST_F(ExtensionRowsTest, RootHasNoRowsAndAnUnsafeMachineRootOneFailingRow) {
  Config c = Fresh();
  c.box_parts = [this](const ext_registry::Account& a) { return roots_.Enabled(a); };
  std::string out;
  doctor::Rows rows = doctor::Rows::Into(out);
  c.service_uid = 0;
  c.service_user = "root";
  c.service_home = "/root";
  c.RenderExtensionRows(rows);
  EXPECT_EQ(out, "");
  PlaceAccount(Package(BoxPackage("alpha", R"("files":["bin/s"])")));
  // The chmod follows the mkdir because the umask can strip bits from mkdir's mode.
  ASSERT_EQ(::mkdir(roots_.machine_root.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(roots_.machine_root.c_str(), 0777), 0);
  out = Rows(c);
  EXPECT_TRUE(Contains(out, "✓ extension alpha        1.0.0: own copy\n")) << out;
  EXPECT_TRUE(Contains(out, "✗ extensions             " + roots_.machine_root + " is not root-secure (")) << out;
  EXPECT_TRUE(Contains(out, ") — machine box parts are refused; --user-only still works\n")) << out;
}

// ---- root re-runs ----

TEST(ElevationTest, SessionsVerdictOnTheCommandLine) {
  // Control characters become word breaks: "a\tb\n\nc" encodes as "ok:a b c", runs collapsing to
  // one space, and a leading control is dropped. Only ok and note verdicts can be encoded; a fail
  // or no verdict gives nullopt.
  EXPECT_EQ(EncodeSessionsVerdict(Coded{doctor::kOutcomeOK, "a\tb\n\nc"}), "ok:a b c");
  EXPECT_EQ(EncodeSessionsVerdict(Coded{doctor::kOutcomeNote, "\x01live"}), "warn:live");
  EXPECT_EQ(EncodeSessionsVerdict(Coded{doctor::kOutcomeFail, "x"}), std::nullopt);
  EXPECT_EQ(EncodeSessionsVerdict(std::nullopt), std::nullopt);
  auto only_controls = EncodeSessionsVerdict(Coded{doctor::kOutcomeOK, "\t\n"});
  ASSERT_TRUE(only_controls.has_value());
  EXPECT_EQ(*only_controls, "ok:");
  // A verdict whose detail was only control characters encodes as "ok:", which decoding rejects
  // for carrying no detail.
  EXPECT_EQ(DecodeSessionsVerdict(*only_controls).error().Text(),
            "doctor: --sessions-verdict \"ok:\" carries no detail");
  // Only the first colon separates the outcome, so the detail keeps its own colon: "x:y".
  auto warn = DecodeSessionsVerdict("warn:x:y");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ((*warn)->code, doctor::kOutcomeNote);
  EXPECT_EQ((*warn)->detail, "x:y");
  EXPECT_EQ(DecodeSessionsVerdict("fail:x").error().Text(),
            "doctor: --sessions-verdict outcome \"fail\": want ok or warn");
  EXPECT_EQ(DecodeSessionsVerdict("ok").error().Text(), "doctor: --sessions-verdict \"ok\": want <ok|warn>:<detail>");
  // An empty value decodes successfully to no verdict.
  auto none = DecodeSessionsVerdict("");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// ElevatedArgv carries the deployment: data dir, both allowlists, service identity, socket, the
// encoded sessions verdict and --fix. The register socket does not appear in it. The note stays
// empty until a path is refused, counts a repeated path once, and without a data dir explains why
// no root command is offered.
TEST(ElevationTest, ReRunCarriesTheDeploymentAndTheNoteNamesIt) {
  Host h;
  h.c.service_uid = 1001;
  h.c.service_user = "dave";
  h.c.service_home = "/home/it's";
  h.c.socket_path = h.Join("local.sock");
  h.c.register_socket = h.Join("register.sock");
  // The newline in the detail is carried as a space, giving "warn:meta live=1 but".
  h.c.measured_sessions = Coded{doctor::kOutcomeNote, "meta live=1\nbut"};
  h.c.fix = true;
  auto argv = h.c.ElevatedArgv();
  ASSERT_TRUE(argv.has_value());
  EXPECT_EQ(*argv,
            (Args{h.exe, "doctor", "--data-dir", h.c.data_dir, "--allowlist", h.c.allowlist, "--system-uid-allowlist",
                  h.c.system_uid_allowlist, "--service-uid", "1001", "--service-user", "dave", "--service-home",
                  "/home/it's", "--socket", h.c.socket_path, "--sessions-verdict", "warn:meta live=1 but", "--fix"}));
  std::string out;
  elevate::Writer w = [&](std::string_view s) {
    out.append(s);
    return errors::Ok();
  };
  h.c.WriteElevationNote(w);
  EXPECT_EQ(out, "");
  h.c.NoteRefused("/etc/x");
  // The same path noted twice is still listed once.
  h.c.NoteRefused("/etc/x");
  h.c.WriteElevationNote(w);
  EXPECT_EQ(out,
            "\n1 path(s) could not be read as this user, so the rows above are marked ? rather than stating a "
            "state:\n  /etc/x\nre-read them as root with:\n    sudo " +
                cli_help::ShellCommandLine(*argv) + "\n");
  // The service home's apostrophe is shell-quoted in the printed command.
  EXPECT_TRUE(Contains(out, "--service-home '/home/it'\\''s'")) << out;
  h.c.data_dir.clear();
  out.clear();
  h.c.WriteElevationNote(w);
  EXPECT_TRUE(Contains(out,
                       "re-read them as root by re-running this command as root against this deployment's "
                       "--data-dir (no --data-dir resolved: a root re-read would diagnose root's own tree, not "
                       "this deployment).\n"))
      << out;
}

// yes does not answer the re-read offer, so the question is still asked. Declining lists the
// unread paths without running anything. An elevation that fails before the child prints falls
// back to this user's view. A child that prints counts as done whatever its exit. With fix, only
// the fix re-run asks.
TEST(ElevationTest, OffersAskWithoutYesAndAFailedChainReportsWhatThisUserSees) {
  Host h;
  h.c.NoteRefused("/etc/secret");
  h.c.yes = true;
  h.c.may_elevate = [] { return true; };
  std::vector<std::string> asked;
  bool answer = false;
  h.c.consent = [&](std::string_view q) {
    asked.emplace_back(q);
    return answer;
  };
  int runs = 0;
  bool child_prints = false;
  h.c.elevate_run = [&](const elevate::Writer& w, const Args&) -> errors::Status {
    ++runs;
    if (child_prints) {
      (void)w("vormeld (elevated)\n");
      return errors::Fail(errors::New("exit status 1"));
    }
    return errors::Fail(errors::New("no elevation rung authorized it"));
  };
  std::string out;
  elevate::Writer w = [&](std::string_view s) {
    out.append(s);
    return errors::Ok();
  };
  EXPECT_FALSE(h.c.OfferRootReRead(w));
  EXPECT_EQ(asked, std::vector<std::string>{"re-read them as root"});
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(Contains(out,
                       "1 path(s) could not be read as this user, so the rows that report on them cannot state a "
                       "result:\n  /etc/secret\n"))
      << out;
  answer = true;
  out.clear();
  EXPECT_FALSE(h.c.OfferRootReRead(w));
  EXPECT_TRUE(Contains(out,
                       "could not re-read as root (no elevation rung authorized it) — reporting what this user "
                       "can see\n"))
      << out;
  // The elevated program ran: its report stands, whatever its exit.
  child_prints = true;
  // The elevated program wrote output, so its report stands and the offer returns true despite the
  // failed exit.
  EXPECT_TRUE(h.c.OfferRootReRead(w));
  EXPECT_FALSE(h.c.OfferRootFixReRun(w));  // without --fix no fix re-run
  h.c.fix = true;
  asked.clear();
  // With fix set, the plain re-read neither asks nor runs; the single question recorded below
  // comes from the fix re-run.
  EXPECT_FALSE(h.c.OfferRootReRead(w));
  EXPECT_TRUE(h.c.OfferRootFixReRun(w));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "fix: finish as root — re-run with fixes for " + h.c.service_user +
                          gofmt::Sprintf(" (uid %d) on the 1 path(s) this user could not read", h.c.service_uid));
  // No terminal: no offer at all.
  h.c.may_elevate = [] { return false; };
  EXPECT_FALSE(h.c.OfferRootFixReRun(w));
}

// Whether the first version is older than the second: a leading "v" is ignored, equal versions are
// not older, and "dev" is never older. Components compare as numbers, so 0.10.0 is newer than
// 0.9.9, and a longer version whose first parts are 0.4.22 is older than 0.4.23.
TEST(VersionOlderTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool older;
  } cases[] = {
      {"v0.2.19", "0.2.20", true},
      {"0.2.20", "0.2.20", false},
      {"dev", "0.2.20", false},
      {"0.10.0", "0.9.9", false},
      {"0.4.22.2026.12.10.32c5a9c6", "0.4.23", true},
      {"1.2", "1.3.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(VersionOlder(c.a, c.b), c.older);
  }
}

}  // namespace
}  // namespace vormel::doctor_checks
