/*
 * Tests for the running-build check, run on a scratch host. Host redirects HOME, the OS name, the
 * systemd unit folder and the effective uid for its lifetime, and writes the one unit file. Tests
 * write running records through root_serve::WriteRunningRecord and take the installed guard's
 * digest with FileDigest, so expected details are built from the same digest the check reads.
 * Overrides of probeBuildVersion and readExecutableLink stand in for the installed daemon and
 * /proc, and FakeClock swaps clock and sleepFor so the bounded waits finish with no real time
 * passing.
 */
#include "daemon/internal/running_build/running_build.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/env.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/root_serve/records.h"
#include "daemon/internal/service_unit/boot_unit.h"

namespace vormel::running_build {
namespace {

using testsupport::ErrText;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteText;

// A host with a systemd boot unit naming `program` (under the scratch
// folder's "bin"), the configuration directory "etc" and a HOME of its own.
class Host {
 public:
  // Members are built in declaration order, so tmp_ exists before home_ and units_ take paths from
  // it.
  Host()
      : home_("HOME", tmp_.Join("home").c_str()),
        os_(service_unit::OSName, [] { return std::string("linux"); }),
        units_(service_unit::SystemdSystemDir, tmp_.Join("units")),
        euid_(osys::Geteuid, [] { return uid_t{1000}; }) {
    // The scratch folders the unit, the program and the records are written to.
    for (const char* d : {"home", "units", "bin", "etc"}) ::mkdir(tmp_.Join(d).c_str(), 0755);
  }
  // Each call rewrites the single unit file, so one Host can switch which program the unit names.
  void Unit(const std::string& exec_start) {
    WriteText(tmp_.Join("units/vormeld.service"), "[Service]\nExecStart=" + exec_start + "\n");
  }
  std::string Bin(const std::string& name) const { return tmp_.Join("bin/" + name); }
  std::string Etc() const { return tmp_.Join("etc"); }
  void Record(std::string_view name, std::string_view value) {
    ASSERT_OK(root_serve::WriteRunningRecord(Etc(), name, value));
  }

 private:
  TempDir tmp_;
  ScopedEnv home_;
  osys::Override<std::function<std::string()>> os_;
  osys::Override<std::string> units_;
  // Uid 1000 by default; root tests override it again inside their own scope.
  osys::Override<std::function<uid_t()>> euid_;  // an account's run unless a test says root
};

// A well-formed digest that matches no installed guard; a detail shows its first 12 characters.
const std::string kDigestA(64, 'a');

TEST(CheckRunningBuild, ComparesRecordsWithTheInstalledBuild) {
  struct Case {
    const char* name;
    bool guard_unit;              // the unit runs vormeld-guard (else vormeld itself)
    const char* version;          // the version record, nullptr: none
    bool guard_record_installed;  // the guard record holds the installed digest (else kDigestA)
    bool guard_record = true;
    std::string detail;
    bool payload_stale, guard_stale, unmeasured;
  };
  Host h;
  WriteText(h.Bin("vormeld-guard"), "guard build\n");
  // The digest the check computes for the guard; details show its first 12 characters.
  const std::string installed = *root_serve::FileDigest(h.Bin("vormeld-guard"));
  // Appended to every detail of a build that is not current, and to none that is.
  const std::string hint = "; run `vormeld restart`";
  // "both stale" joins the payload and guard findings with "; ". In "unit runs the daemon", the
  // unit names vormeld, so the kDigestA guard record is never compared.
  const std::vector<Case> cases = {
      {"current", true, "1.2.3", true, true, "1.2.3 installed · running 1.2.3", false, false, false},
      {"version not recorded", true, nullptr, true, true,
       "1.2.3 installed · running not recorded — the payload's running version is not recorded" + hint, false, false,
       true},
      {"both stale", true, "1.2.2", false, true,
       "1.2.3 installed · running 1.2.2 — the payload is not the installed build; the guard is not the installed "
       "build (running sha256 aaaaaaaaaaaa, installed " +
           installed.substr(0, 12) + ")" + hint,
       true, true, false},
      {"guard digest not recorded", true, "1.2.3", true, false,
       "1.2.3 installed · running 1.2.3 — the guard's running digest is not recorded" + hint, false, false, true},
      {"unit runs the daemon", false, "1.2.2", false, true,
       "1.2.3 installed · running 1.2.2 — the payload is not the installed build" + hint, true, false, false},
  };
  // Both records are removed at the start of each case, so one case's record cannot leak into the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.Unit(h.Bin(c.guard_unit ? "vormeld-guard" : "vormeld") + " serve");
    ::unlink((h.Etc() + "/version").c_str());
    ::unlink((h.Etc() + "/guard-version").c_str());
    if (c.version) h.Record("version", c.version);
    if (c.guard_record) h.Record("guard-version", c.guard_record_installed ? installed : kDigestA);
    // running is true, so the records are read.
    RunningBuild b = CheckRunningBuild(h.Etc(), "1.2.3", true);
    EXPECT_EQ(b.detail, c.detail);
    EXPECT_EQ(b.payload_stale, c.payload_stale);
    EXPECT_EQ(b.guard_stale, c.guard_stale);
    EXPECT_EQ(b.unmeasured, c.unmeasured);
  }
}

// With running false the missing guard file is never touched, and the result counts as current.
TEST(CheckRunningBuild, NotRunningReadsNoRecord) {
  Host h;
  h.Unit(h.Bin("vormeld-guard") + " serve");  // no guard file: it would be unmeasured if read
  RunningBuild b = CheckRunningBuild(h.Etc(), "1.2.3", false);
  EXPECT_EQ(b.detail, "1.2.3 installed · daemon not running");
  EXPECT_TRUE(b.Current());
}

// The guard file is never written, so opening it fails and the detail carries that open error and
// path.
TEST(CheckRunningBuild, UnreadableGuardIsUnmeasured) {
  Host h;
  h.Unit(h.Bin("vormeld-guard") + " serve");
  h.Record("version", "1.2.3");
  h.Record("guard-version", kDigestA);
  RunningBuild b = CheckRunningBuild(h.Etc(), "1.2.3", true);
  EXPECT_TRUE(b.unmeasured);
  EXPECT_NE(b.detail.find("cannot read the installed guard (open " + h.Bin("vormeld-guard")), std::string::npos)
      << b.detail;
}

// As root, a guard in an account-writable place is never opened: a FIFO
// there would stall the check.
TEST(CheckRunningBuild, RootReadsOnlyATrustedGuard) {
  // A FIFO at the guard path: if it were opened for reading, the check would block.
  Host h;
  h.Unit(h.Bin("vormeld-guard") + " serve");
  ASSERT_EQ(::mkfifo(h.Bin("vormeld-guard").c_str(), 0644), 0);
  h.Record("version", "1.2.3");
  h.Record("guard-version", kDigestA);
  osys::Override<std::function<uid_t()>> root(osys::Geteuid, [] { return uid_t{0}; });
  RunningBuild b = CheckRunningBuild(h.Etc(), "1.2.3", true);
  EXPECT_TRUE(b.unmeasured);
  // An unread guard is unmeasured, never stale.
  EXPECT_FALSE(b.guard_stale);
  EXPECT_NE(b.detail.find("cannot read the installed guard ("), std::string::npos) << b.detail;
}

// The &amp; entity is unescaped. A plist without a ProgramArguments key and an unterminated string
// both give "". An empty ExecStart= is skipped and quotes are dropped.
TEST(BootUnitReaders, FindTheProgram) {
  EXPECT_EQ(VormeldFromPlist("<dict><key>Label</key><string>x</string><key>ProgramArguments</key><array>"
                             "<string>/opt/a&amp;b/vormeld-guard</string><string>serve</string></array>"),
            "/opt/a&b/vormeld-guard");
  EXPECT_EQ(VormeldFromPlist("<string>/usr/bin/x</string>"), "");
  EXPECT_EQ(FirstXMLString("<string>unterminated"), "");
  EXPECT_EQ(VormeldFromExecStart("[Service]\nExecStart=\nExecStart=\"/opt/v/vormeld\" serve\n"), "/opt/v/vormeld");
  EXPECT_EQ(VormeldFromExecStart("[Service]\nType=simple\n"), "");

  // "bin/vormeld-guard" is relative, so no guard path is given, and so no installed version
  // either.
  Host h;
  h.Unit("bin/vormeld-guard serve");
  EXPECT_FALSE(ServiceGuardPath());
  EXPECT_FALSE(InstalledBuildVersion());
}

TEST(InstalledBuildVersion, RunsTheDaemonBesideTheUnitsProgram) {
  Host h;
  h.Unit(h.Bin("vormeld-guard") + " serve");
  // The script answers only the "version" argument; the test expects just the word after the
  // program name.
  WriteText(h.Bin("vormeld"), "#!/bin/sh\n[ \"$1\" = version ] && echo 'vormeld 4.5.6 (installed 2026-12-01)'\n");
  ::chmod(h.Bin("vormeld").c_str(), 0755);
  EXPECT_EQ(InstalledBuildVersion().value_or("none"), "4.5.6");
}

// As root the daemon beside an account-writable unit program is not run.
TEST(InstalledBuildVersion, RootRunsOnlyARootSecurePayload) {
  Host h;
  h.Unit(h.Bin("vormeld-guard") + " serve");
  // Counts probes, to show that as root no daemon is run at all.
  int probes = 0;
  osys::Override<std::function<uid_t()>> root(osys::Geteuid, [] { return uid_t{0}; });
  osys::Override<decltype(probeBuildVersion)> probe(probeBuildVersion, [&](const std::string&) {
    probes++;
    return std::optional<std::string>("1.2.3");
  });
  EXPECT_FALSE(InstalledBuildVersion());
  EXPECT_EQ(probes, 0);
  // measured is true because the unit names an absolute program; the error comes from the
  // unreadable version.
  ServiceBuild s = AwaitServiceBuild(h.Etc(), std::chrono::seconds(10), std::chrono::milliseconds(500));
  EXPECT_TRUE(s.measured);
  EXPECT_EQ(ErrText(s.err),
            "cannot read the installed build from the binary the boot unit names; run `vormeld doctor`");
}

// A clock that moves only when the wait sleeps; the hook at each sleep can
// change the records.
class FakeClock {
 public:
  // now_ moves only by each requested sleep, and the hook sees the sleep's number, starting from
  // 1.
  explicit FakeClock(std::function<void(int)> at_sleep)
      : clock_(clock, [this] { return now_; }), sleep_(sleepFor, [this, at_sleep](std::chrono::nanoseconds d) {
          now_ += d;
          at_sleep(++sleeps_);
        }) {}
  int sleeps() const { return sleeps_; }

 private:
  std::chrono::steady_clock::time_point now_{};
  int sleeps_ = 0;
  // Declared after now_ and sleeps_, so these overrides are destroyed first and nothing reads the
  // fields after they are gone.
  osys::Override<decltype(clock)> clock_;
  osys::Override<decltype(sleepFor)> sleep_;
};

// Polls at 0, 0.5 and 1.0 s see 1.9. The third sleep's hook records 2.0, so the fourth poll is
// current after 3 sleeps.
TEST(AwaitServiceBuild, ReturnsAtTheFirstCurrentPoll) {
  Host h;
  h.Unit(h.Bin("vormeld") + " serve");
  // The probe answers 2.0, so no real program is run for the installed version.
  osys::Override<decltype(probeBuildVersion)> probe(
      probeBuildVersion, [](const std::string&) { return std::optional<std::string>("2.0"); });
  h.Record("version", "1.9");
  FakeClock fake([&](int n) {
    if (n == 3) h.Record("version", "2.0");
  });
  ServiceBuild s = AwaitServiceBuild(h.Etc(), std::chrono::seconds(10), std::chrono::milliseconds(500));
  EXPECT_FALSE(s.err) << ErrText(s.err);
  EXPECT_TRUE(s.measured);
  EXPECT_TRUE(s.build.Current());
  EXPECT_EQ(s.build.detail, "2.0 installed · running 2.0");
  EXPECT_EQ(fake.sleeps(), 3);
}

// Never current: every poll sees 1.9 against 2.0 until the deadline.
TEST(AwaitServiceBuild, StaleAfterTheDeadline) {
  Host h;
  h.Unit(h.Bin("vormeld") + " serve");
  osys::Override<decltype(probeBuildVersion)> probe(
      probeBuildVersion, [](const std::string&) { return std::optional<std::string>("2.0"); });
  h.Record("version", "1.9");
  FakeClock fake([](int) {});
  ServiceBuild s = AwaitServiceBuild(h.Etc(), std::chrono::seconds(10), std::chrono::milliseconds(500));
  EXPECT_TRUE(errors::Is(s.err, ErrStaleBuild));
  EXPECT_EQ(ErrText(s.err),
            "the service is not running the installed build: 2.0 installed · running 1.9 — the "
            "payload is not the installed build; run `vormeld restart`");
  EXPECT_TRUE(s.build.payload_stale);
  // Ten seconds at 500 ms gives 20 sleeps, plus the first poll at 0, which makes 21 measurements.
  EXPECT_EQ(fake.sleeps() + 1, 21);  // measurements within 10 s at 500 ms
}

// No Unit call, so there is no unit file: nothing is compared and there is no error.
TEST(AwaitServiceBuild, NothingToCompareWithoutAUnit) {
  Host h;
  ServiceBuild s = AwaitServiceBuild(h.Etc(), std::chrono::seconds(10), std::chrono::milliseconds(500));
  EXPECT_FALSE(s.measured);
  EXPECT_FALSE(s.err);
}

// The real link for the test binary: absolute and executable.
TEST(SelfPath, CleansWhatTheSystemReports) {
  auto real = SelfPath();
  ASSERT_OK(real);
  EXPECT_TRUE(real->starts_with("/"));
  EXPECT_EQ(::access(real->c_str(), X_OK), 0);

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    std::string raw, want;
  };
  // " (deleted)" is stripped, a relative path is joined to the working directory, and an absolute
  // path is kept.
  for (const Case& c : std::vector<Case>{{"/opt/v/vormeld (deleted)", "/opt/v/vormeld"},
                                         {"./bin/vormeld", std::string(cwd) + "/bin/vormeld"},
                                         {"/opt/v/vormeld", "/opt/v/vormeld"}}) {
    SCOPED_TRACE(c.raw);
    osys::Override<decltype(readExecutableLink)> link(readExecutableLink,
                                                      [&]() -> errors::Result<std::string> { return c.raw; });
    EXPECT_EQ(SelfPath().value_or("error"), c.want);
  }
  // Empty link text is reported as an error, never as an empty path.
  osys::Override<decltype(readExecutableLink)> none(readExecutableLink,
                                                    []() -> errors::Result<std::string> { return std::string(); });
  EXPECT_EQ(ErrText(SelfPath()), "cannot find this program's path");
}

}  // namespace
}  // namespace vormel::running_build
