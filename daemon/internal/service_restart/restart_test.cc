/*
 * Runs the restart verb end to end on a temporary host and checks its error text, its output, the
 * service-manager calls it made and any elevation it asked for. Host replaces the program folders,
 * effective uid, OS word, systemd folder, HOME, etc folder, build probe, clock, sleep and restart
 * config, and puts scripted systemctl and launchctl into <tmp>/bin that append each call to
 * <tmp>/log. Tests steer those scripts by creating files (system-fails, new-version) before
 * calling Restart. Terminal puts a pseudo-terminal behind the consent question. StartNamed and
 * Reap manage a real process for the SIGTERM fallback. IsVormeldServeArgs and SupervisorAttempts
 * are also checked directly.
 */
#include "daemon/internal/service_restart/restart.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/env.h"
#include "core/testsupport/pty_pair.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/cli_help/shell.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/root_serve/records.h"
#include "daemon/internal/service_unit/boot_unit.h"

// Passed to posix_spawnp so the spawned bash inherits this test's environment.
extern char** environ;

namespace vormel::service_restart {
namespace {

using testsupport::ErrText;
using testsupport::ReadText;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteText;

// Wrapped into every usage error, so Restart can tell a usage failure apart with errors::Is.
const errors::Error kUsage = errors::New("usage");

// A Linux host for one restart: a stand-in systemctl that keeps its calls in
// a log (the per-user domain never answers; the system one restarts unless
// told to fail, and the restarted daemon records the version in
// "new-version"), a boot unit naming <tmp>/prog/vormeld, the installed
// build 2.0 and a running 1.9, and a clock that moves only when the wait
// sleeps.
class Host {
 public:
  // Members initialise in declaration order and tmp_ comes first, so tmp_.Join is usable in every
  // initialiser here. clock returns now_ and sleepFor only adds to it, so any wait in the restart
  // finishes without real time passing. newRestartConfig is routed to Config, so goos, consent and
  // elevated_restart_records set after construction still apply when the verb builds its config.
  explicit Host(uid_t euid)
      : dirs_(elevate::programDirs, {tmp_.Join("bin"), "/usr/bin", "/bin"}),
        euid_(osys::Geteuid, [euid] { return euid; }),
        os_(service_unit::OSName, [] { return std::string("linux"); }),
        units_(service_unit::SystemdSystemDir, tmp_.Join("units")),
        home_("HOME", tmp_.Join("home").c_str()),
        etc_env_("VORMEL_SYSTEM_ETC", tmp_.Join("etc").c_str()),
        probe_(running_build::probeBuildVersion, [](const std::string&) { return std::optional<std::string>("2.0"); }),
        clock_(running_build::clock, [this] { return now_; }),
        sleep_(running_build::sleepFor, [this](std::chrono::nanoseconds d) { now_ += d; }),
        config_(newRestartConfig, [this](const std::string& etc) { return Config(etc); }) {
    // Standard input does not count as a terminal by default, so no consent question is asked
    // unless a Terminal is attached.
    SetTerminal([] { return false; });
    // The mkdir results are not checked; a failed folder only shows up later as a missing file.
    for (const char* d : {"bin", "units", "home", "etc", "prog"}) ::mkdir(tmp_.Join(d).c_str(), 0755);
    // The script logs "$*" with XDG_RUNTIME_DIR. Any call containing --user fails with a bus error
    // and exit 1. Otherwise it fails with exit 1 if system-fails exists. Otherwise it copies
    // new-version over etc/version and exits 0.
    WriteText(tmp_.Join("bin/systemctl"),
              "#!/bin/sh\nprintf '%s XDG_RUNTIME_DIR=%s\\n' \"$*\" \"$XDG_RUNTIME_DIR\" >> " + tmp_.Join("log") +
                  "\ncase \" $* \" in *' --user '*) echo 'Failed to connect to bus' >&2; exit 1;; esac\n"
                  "[ -f " +
                  tmp_.Join("system-fails") +
                  " ] && { echo 'Access denied' >&2; exit 1; }\n"
                  "[ -f " +
                  tmp_.Join("new-version") + " ] && cp " + tmp_.Join("new-version") + " " + Etc() +
                  "/version\nexit 0\n");
    ::chmod(tmp_.Join("bin/systemctl").c_str(), 0755);
    // Every launchctl call is logged and exits 113; the darwin test expects that status in its
    // error.
    WriteText(tmp_.Join("bin/launchctl"), "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + tmp_.Join("log") + "\nexit 113\n");
    ::chmod(tmp_.Join("bin/launchctl").c_str(), 0755);
    // The unit's ExecStart names Own(), so the installed build is looked up for that path. The
    // probe override answers 2.0 for any path.
    WriteText(tmp_.Join("units/vormeld.service"), "[Service]\nExecStart=" + Own() + " serve\n");
    // The running record starts at 1.9, so the build stays stale unless RestartRecords or an
    // elevated run writes 2.0.
    Record("version", "1.9");
  }
  // free(nullptr) does nothing, so this is fine when Restart was never called.
  ~Host() {
    if (out_) std::fclose(out_);
    std::free(buf_);
  }

  std::string Etc() const { return tmp_.Join("etc"); }
  std::string Own() const { return tmp_.Join("prog/vormeld"); }
  // ASSERT_OK inside a void helper returns only from Record; the calling test keeps running.
  void Record(std::string_view name, std::string_view value) {
    ASSERT_OK(root_serve::WriteRunningRecord(Etc(), name, value));
  }
  void SystemFails() { WriteText(tmp_.Join("system-fails"), ""); }
  // Only a successful system-domain systemctl call copies this text into the version record.
  void RestartRecords(const std::string& version) { WriteText(tmp_.Join("new-version"), version); }
  void NoUnit() { ::unlink(tmp_.Join("units/vormeld.service").c_str()); }
  // Tests expect "<unreadable>" here when no script ran, because the log was never created.
  std::string Log() const { return ReadText(tmp_.Join("log")); }

  // The verb with its output; the error's text ("" on success).
  std::string Restart(const Args& args = {}, bool elevated_run = false) {
    // Each call opens a fresh memstream after closing the old one, so Out shows only this call's
    // output.
    if (out_) std::fclose(out_);
    std::free(buf_);
    buf_ = nullptr;
    out_ = ::open_memstream(&buf_, &len_);
    offline_verbs::Env env;
    env.out = out_;
    // A parse error is passed through as a failure. Otherwise this returns false, and the verb
    // goes on with its own argument checks.
    env.parse_flags = [](std::string_view, cli_help::FlagSet& fs, const Args& a) -> errors::Result<bool> {
      if (auto st = fs.Parse(a); !st) return errors::Fail(st.error());
      return false;
    };
    env.usage = [](std::string_view, const cli_help::FlagSet*, std::string m) { return errors::WrapAll(m, {kUsage}); };
    auto st = RunRestart(env, args, elevated_run);
    usage_ = !st && errors::Is(st.error(), kUsage);
    return ErrText(st);
  }
  // open_memstream updates buf_ and len_ only on flush, so the flush must come before they are
  // read.
  std::string Out() {
    std::fflush(out_);
    return std::string(buf_, len_);
  }
  bool usage() const { return usage_; }
  // The old override is destroyed before the new one is built, so two overrides of StdinIsTerminal
  // never coexist.
  void SetTerminal(std::function<bool()> is_terminal) {
    tty_.reset();
    tty_.emplace(cli_help::StdinIsTerminal, std::move(is_terminal));
  }

  // The stand-ins of the elevation and its question.
  std::vector<Args> elevations;
  std::function<bool(std::string_view)> consent;  // empty: the real question on standard input
  bool elevated_restart_records = false;          // the elevated restart brings 2.0 up
  std::string goos = "linux";

 private:
  // Starts from NewRestartConfig(etc), then replaces only the executable, the consent (when a test
  // set one) and elevate_run. The replaced elevate_run records argv, writes one line through the
  // writer, writes the 2.0 version record when asked to, and succeeds.
  RestartConfig Config(const std::string& etc) {
    RestartConfig c = NewRestartConfig(etc);
    c.goos = goos;
    c.executable = [this]() -> errors::Result<std::string> { return Own(); };
    if (consent) c.consent = consent;
    c.elevate_run = [this](const elevate::Writer& w, const Args& argv) {
      elevations.push_back(argv);
      (void)w("vormeld: elevated run started (uid 0)\n");
      if (elevated_restart_records) Record("version", "2.0");
      return errors::Ok();
    };
    return c;
  }

  TempDir tmp_;
  // Starts at the clock's epoch and moves only through the sleepFor override.
  std::chrono::steady_clock::time_point now_{};
  osys::Override<std::vector<std::string>> dirs_;
  osys::Override<std::function<uid_t()>> euid_;
  osys::Override<std::function<std::string()>> os_;
  osys::Override<std::string> units_;
  ScopedEnv home_, etc_env_;
  osys::Override<decltype(running_build::probeBuildVersion)> probe_;
  osys::Override<decltype(running_build::clock)> clock_;
  osys::Override<decltype(running_build::sleepFor)> sleep_;
  osys::Override<decltype(newRestartConfig)> config_;
  // Kept optional so SetTerminal can destroy and rebuild it.
  std::optional<osys::Override<std::function<bool()>>> tty_;
  std::FILE* out_ = nullptr;
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  bool usage_ = false;
};

constexpr const char* kManual = "sudo systemctl restart vormeld.service";

// An account the system domain lets restart (root would not run the
// scratch folder's payload at all).
TEST(Restart, UserDomainFailsSystemRestartsBuildCurrent) {
  // The --user call is made first and fails, so the system call decides. It succeeds and copies
  // 2.0 into the record, so the check prints 2.0 on both sides.
  Host h(1000);
  h.RestartRecords("2.0");
  EXPECT_EQ(h.Restart(), "");
  EXPECT_EQ(h.Out(), "restart: reading the recorded pid from " + h.Etc() +
                         "\nvormeld service restarting\nrestart: 2.0 installed · running 2.0\n");
  // The --user call's XDG_RUNTIME_DIR comes from RestartServiceUID(). The system call keeps this
  // process's own variable, or an empty one when it is unset.
  const std::string uid = std::to_string(RestartServiceUID());
  EXPECT_EQ(h.Log(), "--user --no-ask-password restart vormeld.service XDG_RUNTIME_DIR=/run/user/" + uid +
                         "\n--no-ask-password restart vormeld.service XDG_RUNTIME_DIR=" +
                         std::string(std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "") + "\n");
}

// The system restart succeeds but no new version is written, so 1.9 stays. With no terminal, the
// error names the root command and no elevation happens.
TEST(Restart, StaleBuildNamesTheRootCommand) {
  Host h(1000);
  EXPECT_EQ(h.Restart(), std::string("restart: the service is not running the installed build: 2.0 installed · "
                                     "running 1.9 — the payload is not the installed build; restart it as root: ") +
                             kManual);
  EXPECT_TRUE(h.elevations.empty());
}

// Both fail before any question: the root run is already root, and the uid 1000 run has no
// terminal. Output stops after the pid line because no restart succeeded.
TEST(Restart, FailuresWithoutAQuestion) {
  struct Case {
    const char* name;
    uid_t euid;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"root", 0,
            std::string("restart: exit status 1 (restarting the system service failed as root: ") + kManual + ")"},
           {"account without a terminal", 1000,
            std::string("restart: exit status 1 (restarting the system service needs root: ") + kManual + ")"}}) {
    SCOPED_TRACE(c.name);
    Host h(c.euid);
    h.SystemFails();
    EXPECT_EQ(h.Restart(), c.err);
    EXPECT_EQ(h.Out(), "restart: reading the recorded pid from " + h.Etc() + "\n");
    EXPECT_TRUE(h.elevations.empty());
  }
}

// The question on a real terminal, the answer typed into it.
class Terminal {
 public:
  // in_ and err_ each wrap their own dup of the slave, so closing them leaves pty_'s descriptors
  // open. The answer is written to the master in advance, so Confirm reads it without blocking.
  // The line discipline echoes it back for Screen.
  explicit Terminal(Host& h, const std::string& answer) {
    auto p = testsupport::PtyPair::Open();
    EXPECT_OK(p);
    pty_ = std::move(*p);
    in_ = ::fdopen(::dup(pty_.slave()), "r");
    err_ = ::fdopen(::dup(pty_.slave()), "w");
    int slave = pty_.slave();
    h.SetTerminal([slave] { return ::isatty(slave) == 1; });
    h.consent = [this](std::string_view q) { return cli_help::Confirm(q, in_, err_); };
    EXPECT_EQ(::write(pty_.master(), answer.data(), answer.size()), ssize_t(answer.size()));
  }
  ~Terminal() {
    std::fclose(in_);
    std::fclose(err_);
  }
  // What the terminal shows (the echo of the answer and the questions).
  std::string Screen() {
    std::string s;
    char buf[4096];
    struct pollfd p{pty_.master(), POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      ssize_t n = ::read(pty_.master(), buf, sizeof buf);
      if (n <= 0) break;
      s.append(buf, std::size_t(n));
    }
    return s;
  }

 private:
  testsupport::PtyPair pty_;
  std::FILE* in_ = nullptr;
  std::FILE* err_ = nullptr;
};

// launchd knows no such service: root would not help, so it is not offered.
TEST(Restart, MacWithoutALoadedServiceAdvisesTheInstall) {
  Host h(1000);
  h.goos = "darwin";
  h.SetTerminal([] { return true; });
  h.consent = [](std::string_view) -> bool {
    ADD_FAILURE() << "asked";
    return false;
  };
  EXPECT_EQ(h.Restart(),
            "restart: exit status 113 (no vormeld service is loaded to restart: install the boot unit first "
            "(`vormeld doctor --fix`, or re-run the installer))");
  const std::string label = paths::CurrentNames().LaunchdLabel;
  EXPECT_EQ(h.Log(), "kickstart -k gui/" + std::to_string(RestartServiceUID()) + "/" + label +
                         "\nkickstart -k system/" + label + "\n");
  EXPECT_TRUE(h.elevations.empty());
}

// An empty line counts as no. The question appears on the pty, and the earlier failure is printed
// to the output before the decline is returned.
TEST(Restart, AccountIsAskedAndAnEmptyAnswerDeclines) {
  Host h(1000);
  h.SystemFails();
  Terminal t(h, "\n");
  EXPECT_EQ(h.Restart(), "restart: elevation declined");
  EXPECT_NE(t.Screen().find("restart the system service as root? [y/N] "), std::string::npos);
  EXPECT_EQ(h.Out(), "restart: reading the recorded pid from " + h.Etc() +
                         "\nrestart: exit status 1 (restarting the system service needs root: " + kManual + ")\n");
  EXPECT_TRUE(h.elevations.empty());
}

// "yes" leads to exactly one elevation, re-running Own() with "restart". The ordinary restart
// failed, so no "restarting" line appears. The caller's own version check then decides: it passes
// when the elevated run recorded 2.0, and otherwise returns the stale error without asking again.
TEST(Restart, YesRunsTheChainOnceAndTheCallerVerifies) {
  struct Case {
    const char* name;
    bool records;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"current after the elevated restart", true, ""},
           {"still stale: no second elevation", false,
            std::string("restart: the service is not running the installed build: 2.0 installed · running 1.9 — the "
                        "payload is not the installed build; restart it as root: ") +
                kManual}}) {
    SCOPED_TRACE(c.name);
    Host h(1000);
    h.SystemFails();
    h.elevated_restart_records = c.records;
    Terminal t(h, "yes\n");
    EXPECT_EQ(h.Restart(), c.err);
    ASSERT_EQ(h.elevations.size(), 1u);
    EXPECT_EQ(h.elevations[0], (Args{h.Own(), "restart"}));
    EXPECT_EQ(h.Out().find("vormeld service restarting"), std::string::npos) << h.Out();
    if (c.records) {
      EXPECT_TRUE(h.Out().ends_with("restart: 2.0 installed · running 2.0\n")) << h.Out();
    }
  }
}

// The ordinary restart succeeds but leaves 1.9 running. Root is offered once, the empty answer
// declines it, and " (elevation declined)" is appended to the stale error.
TEST(Restart, StaleAfterAnOrdinaryRestartOffersRootOnce) {
  Host h(1000);  // the system restart works for this account, the build stays stale
  Terminal t(h, "\n");
  EXPECT_EQ(h.Restart(), std::string("restart: the service is not running the installed build: 2.0 installed · "
                                     "running 1.9 — the payload is not the installed build; restart it as root: ") +
                             kManual + " (elevation declined)");
  EXPECT_NE(h.Out().find("vormeld service restarting\nrestart: the service is not running"), std::string::npos)
      << h.Out();
  EXPECT_TRUE(h.elevations.empty());
}

// Four cases. With no boot unit, the restart succeeds with no version line. With a probe that
// finds nothing, the error advises doctor. An extra argument is a usage error and runs no
// systemctl. An elevated re-run skips the version check.
TEST(Restart, VerificationEdges) {
  {
    Host h(0);
    h.NoUnit();
    EXPECT_EQ(h.Restart(), "");
    EXPECT_EQ(h.Out(), "restart: reading the recorded pid from " + h.Etc() + "\nvormeld service restarting\n");
  }
  {
    Host h(0);
    // Declared after h, so for this block it replaces Host's probe_ override and is destroyed
    // first.
    osys::Override<decltype(running_build::probeBuildVersion)> none(
        running_build::probeBuildVersion, [](const std::string&) { return std::optional<std::string>(); });
    EXPECT_EQ(h.Restart(),
              "restart: cannot read the installed build from the binary the boot unit names; run `vormeld doctor`");
  }
  {
    Host h(0);
    EXPECT_EQ(h.Restart({"now"}), "restart: unexpected argument \"now\" (restart takes none)");
    EXPECT_TRUE(h.usage());
    EXPECT_EQ(h.Log(), "<unreadable>");
  }
  {
    Host h(0);
    h.Restart({}, true);  // an elevated re-run restarts and leaves the check to its caller
    EXPECT_EQ(h.Out(), "restart: reading the recorded pid from " + h.Etc() + "\nvormeld service restarting\n");
  }
}

// A process whose command line reads "<own> <word> 30".
pid_t StartNamed(const std::string& own, const std::string& word) {
  std::string script = "exec -a \"$0 " + word + "\" sleep 30";
  std::vector<std::string> words = {"bash", "-c", script, own};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawnp(&pid, "bash", nullptr, nullptr, argv.data(), environ), 0);
  for (int i = 0; i < 200; i++) {  // until exec -a has happened
    if (ProcessArgs(pid).value_or("").starts_with(own)) break;
    ::usleep(10000);
  }
  return pid;
}

// Returns the terminating signal, or -1 for a normal exit. kill_first is for processes the restart
// was expected to leave running.
int Reap(pid_t pid, bool kill_first) {
  if (kill_first) ::kill(pid, SIGKILL);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return WIFSIGNALED(ws) ? WTERMSIG(ws) : -1;
}

// Runs as root with no unit and a failing systemctl, so only the pid fallback can restart. Only
// the plain own "serve" process gets SIGTERM. A recorded guard-version, or the word "servex",
// leaves the process running until Reap kills it.
TEST(Restart, SigtermFallbackOnlyForThisInstallationsServe) {
  struct Case {
    const char* name;
    std::string word;
    bool guard_recorded;
    bool signalled;
  };
  for (const Case& c : std::vector<Case>{{"own serve", "serve", false, true},
                                         {"guard recorded", "serve", true, false},
                                         {"servex", "servex", false, false}}) {
    SCOPED_TRACE(c.name);
    Host h(0);
    h.NoUnit();
    h.SystemFails();
    pid_t pid = StartNamed(h.Own(), c.word);
    h.Record("pid", std::to_string(pid));
    if (c.guard_recorded) h.Record("guard-version", std::string(64, 'a'));
    std::string err = h.Restart();
    if (c.signalled) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(Reap(pid, false), SIGTERM);
    } else {
      EXPECT_NE(err, "");
      EXPECT_EQ(Reap(pid, true), SIGKILL);  // still running until now
    }
  }
}

// Expects true for the own path or the own path plus "-guard", followed by the exact word "serve",
// even after leading whitespace or a tab. Expects false for a bare path, a different folder or an
// empty own path.
TEST(IsVormeldServeArgs, OwnPathOrGuardThenServe) {
  struct Case {
    std::string cmdline, own;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"/opt/v/vormeld serve --socket x", "/opt/v/vormeld", true},
                                         {"/opt/v/vormeld-guard serve", "/opt/v/vormeld", true},
                                         {"  /opt/v/vormeld\tserve", "/opt/v/vormeld", true},
                                         {"/opt/v/vormeld servex", "/opt/v/vormeld", false},
                                         {"/opt/v/vormeld", "/opt/v/vormeld", false},
                                         {"/tmp/vormeld serve", "/opt/v/vormeld", false},
                                         {"/opt/v/vormeld serve", "", false}}) {
    SCOPED_TRACE(c.cmdline);
    EXPECT_EQ(IsVormeldServeArgs(c.cmdline, c.own), c.want);
  }
}

// On darwin the per-user gui/<uid>/<label> attempt comes before system/<label>.
TEST(SupervisorAttempts, PerHost) {
  const std::string label = paths::CurrentNames().LaunchdLabel;
  EXPECT_EQ(SupervisorAttempts("darwin", 501),
            (std::vector<Args>{{"launchctl", "kickstart", "-k", "gui/501/" + label},
                               {"launchctl", "kickstart", "-k", "system/" + label}}));
}

}  // namespace
}  // namespace vormel::service_restart
