// `vormeld doctor` as a built program: the rows, the exit statuses of
// failed rows, declined and failed repairs, and its usage errors.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/cmd/vormeld/program_testing.h"
#include "daemon/internal/root_serve/options.h"
#include "daemon/internal/root_serve/records.h"

namespace vormel::vormeld {
namespace {

using testing::Ran;
using testing::RunOptions;
using testing::RunProgram;
using testsupport::TempDir;
using testsupport::WriteText;

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// A deployment in a scratch folder: its own etc (VORMEL_SYSTEM_ETC), home,
// data directory and a listening local link. The test build keeps the
// installation's locations (unit folder, canonical programs, the retired
// helper) in the same folder, so no run touches the host's own.
class Deployment {
 public:
  Deployment() {
    for (const char* d : {"etc", "home", "data"}) ::mkdir(tmp_.Join(d).c_str(), 0700);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", Sock().c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0) {
      ADD_FAILURE() << "listen " << Sock();
    }
    for (std::string v :
         {"HOME=" + tmp_.Join("home"), "VORMEL_SYSTEM_ETC=" + tmp_.Join("etc"), std::string("PATH=/usr/bin:/bin"),
          "VORMELD_QUENDRIX_PATH=" + tmp_.Join("no-gateway"), "VORMEL_TEST_INSTALL_ROOT=" + tmp_.path()}) {
      env_words_.push_back(v);
    }
    for (auto& w : env_words_) env_.push_back(w.data());
    env_.push_back(nullptr);
  }
  ~Deployment() { ::close(listener_); }

  std::string Join(std::string_view p) const { return tmp_.Join(p); }
  std::string Sock() const { return tmp_.Join("local.sock"); }
  std::string Unit() const { return tmp_.Join("units/vormeld.service"); }
  Ran Doctor(std::vector<std::string> args, const std::string& stdin_path = "/dev/null") {
    RunOptions o;
    o.env = env_.data();
    o.stdin_path = stdin_path;
    std::vector<std::string> words = {"doctor"};
    words.insert(words.end(), args.begin(), args.end());
    return RunProgram(VORMELD_INSTALL_PATH, words, o);
  }

 private:
  TempDir tmp_;
  int listener_ = -1;
  std::vector<std::string> env_words_;
  std::vector<char*> env_;
};

TEST(Doctor, RowsOfADevDeploymentAndExitZeroWithFailedRows) {
  Deployment d;
  Ran r = d.Doctor({"--data-dir", d.Join("data"), "--socket", d.Sock()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "\n✓ data dir               " + d.Join("data") + "\n")) << r.out;
  EXPECT_TRUE(Contains(r.out,
                       "\n✓ register socket        not in play — --socket names the local link and no "
                       "--register-socket was given\n"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "\n✓ local link             " + d.Sock() + " reachable\n")) << r.out;
  EXPECT_TRUE(Contains(r.out,
                       "\n✓ registered             dev transport (--socket) — gateway registration not in "
                       "play (inferred: the running daemon records no register state)\n"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "\n✓ aqua first             off — no Aqua session on linux\n")) << r.out;
  // The transport row fails (no gateway program), and the run still exits 0.
  EXPECT_TRUE(Contains(r.out, "\n✗ transport              transport production: no quendrix dispatcher resolved"))
      << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(Doctor, FixCreatesTheDataDirAndTheFirstFailedRepairIsTheError) {
  Deployment d;
  std::string data = d.Join("data/new/tree");
  Ran r = d.Doctor({"--data-dir", data, "--socket", d.Sock(), "--fix", "--yes"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(Contains(r.out, "\n✓ data dir               created 0700 " + data + "\n")) << r.out;
  EXPECT_EQ(testsupport::PermBits(data), 0700);
  // The test build does not run from the canonical folder: the unit is
  // never rendered.
  EXPECT_TRUE(Contains(r.out,
                       "\n✗ boot unit              render failed: refusing to render a root-scheme boot unit "
                       "naming " VORMELD_INSTALL_PATH))
      << r.out;
  EXPECT_EQ(r.err.rfind("vormeld: boot unit render: refusing to render a root-scheme boot unit naming ", 0), 0u)
      << r.err;
  struct stat st{};
  EXPECT_NE(::lstat(d.Unit().c_str(), &st), 0);
}

TEST(Doctor, DeclinedRepairLeavesExitZero) {
  Deployment d;
  WriteText(d.Join("answers"), "no\n");
  Ran r = d.Doctor({"--data-dir", d.Join("data"), "--socket", d.Sock(), "--fix"}, d.Join("answers"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "\n✗ boot unit              consent declined for installing " + d.Unit() + "\n"))
      << r.out;
  EXPECT_EQ(r.err, "fix: install boot unit " + d.Unit() + "? [y/N] ");
}

TEST(Doctor, UsageErrors) {
  Deployment d;
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--service-uid", "501"},
       "vormeld: doctor: --service-uid, --service-user and --service-home must be given "
       "together: a partial set describes no deployment\n"},
      {{"--service-uid", "-1", "--service-user", "u", "--service-home", "/h"},
       "vormeld: doctor: --service-uid, --service-user and --service-home must be given together"},
      {{"extra"}, "vormeld: doctor: unexpected argument \"extra\" (doctor takes none)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Ran r = d.Doctor(c.args);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err.rfind(c.want, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace vormel::vormeld

namespace vormel::vormeld {
namespace {

// A whole installation in a test root that root may trust (beside the test
// program, so no folder on the way is writable by others): the canonical
// program (a link to the test build that reads its locations from
// VORMEL_TEST_INSTALL_ROOT), a guard, a stand-in systemctl, the unit
// folder, etc with the running records of the installed build, and a
// listening register socket.
class Installed {
 public:
  Installed() {
    std::error_code ec;
    root_ = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string() + "/doctor_install." +
            std::to_string(::getpid());
    for (const char* d : {"", "/units", "/sys", "/sys/bin", "/bin", "/etc", "/home", "/data"}) {
      ::mkdir((root_ + d).c_str(), 0755);
    }
    if (::link(VORMELD_INSTALL_PATH, Canonical().c_str()) != 0) {
      std::filesystem::copy_file(VORMELD_INSTALL_PATH, Canonical(), ec);
    }
    std::filesystem::copy_file("/bin/true", Guard(), ec);
    ::chmod(Guard().c_str(), 0755);
    WriteText(root_ + "/bin/systemctl", "#!/bin/sh\necho \"$*\" >> " + root_ +
                                            "/log\ncase \" $* \" in *' --user '*) exit 1;;\n"
                                            "  *' is-active '*) [ -f " +
                                            root_ + "/active ];;\n  *' enable '*|*' restart '*) touch " + root_ +
                                            "/active;;\nesac\n");
    ::chmod((root_ + "/bin/systemctl").c_str(), 0755);
    register_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", Register().c_str());
    if (::bind(register_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(register_, 8) != 0) {
      ADD_FAILURE() << "listen " << Register();
    }
    if (auto v = root_serve::ProbeBuildVersion(Canonical())) {
      (void)root_serve::WriteRunningRecord(root_ + "/etc", "version", *v);  // checked by the version row
    }
    if (auto d = root_serve::FileDigest(Guard())) {
      (void)root_serve::WriteRunningRecord(root_ + "/etc", "guard-version", *d);  // likewise
    }
    for (std::string v : {"HOME=" + root_ + "/home", "VORMEL_SYSTEM_ETC=" + root_ + "/etc",
                          "VORMEL_TEST_INSTALL_ROOT=" + root_, std::string("PATH=/usr/bin:/bin")}) {
      env_words_.push_back(v);
    }
    for (auto& w : env_words_) env_.push_back(w.data());
    env_.push_back(nullptr);
  }
  ~Installed() {
    ::close(register_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string Join(std::string_view p) const { return root_ + "/" + std::string(p); }
  std::string Canonical() const { return root_ + "/sys/bin/vormeld"; }
  std::string Guard() const { return root_ + "/sys/bin/vormeld-guard"; }
  std::string Register() const { return root_ + "/register.sock"; }
  std::string Unit() const { return root_ + "/units/vormeld.service"; }
  std::string Log() const { return testsupport::ReadText(root_ + "/log"); }

  Ran Doctor(const std::string& program, std::vector<std::string> args) {
    RunOptions o;
    o.env = env_.data();
    std::vector<std::string> words = {"doctor", "--data-dir", Join("data"), "--register-socket", Register()};
    words.insert(words.end(), args.begin(), args.end());
    return RunProgram(program, words, o);
  }

 private:
  std::string root_;
  int register_ = -1;
  std::vector<std::string> env_words_;
  std::vector<char*> env_;
};

TEST(DoctorInstalled, FixRendersAndLoadsTheUnitAndRemovesTheHelper) {
  if (::geteuid() != 0) GTEST_SKIP() << "the root scheme is root's";
  Installed in;
  WriteText(in.Join("vormel-spawn"), "x");
  ::chmod(in.Join("vormel-spawn").c_str(), 04755);

  Ran look = in.Doctor(in.Canonical(), {});
  EXPECT_EQ(look.status, 0) << look.err;
  EXPECT_TRUE(
      Contains(look.out, "\n✗ boot unit              unit file missing (" + in.Unit() + ") and service not loaded\n"))
      << look.out;
  EXPECT_TRUE(Contains(look.out, "\n✗ spawn helper           still present at " + in.Join("vormel-spawn") +
                                     ", mode 4755 — a setuid entry point nothing runs any more\n  privileged repair"))
      << look.out;
  EXPECT_TRUE(Contains(look.out, "\n✓ daemon scheme          no boot unit at " + in.Unit() + " yet\n")) << look.out;

  Ran fix = in.Doctor(in.Canonical(), {"--fix", "--yes"});
  EXPECT_EQ(fix.status, 0) << fix.err << fix.out;
  EXPECT_TRUE(
      Contains(fix.out, "\n✓ boot unit              installed + loaded (fixed: " + in.Unit() + "; systemd system)\n"))
      << fix.out;
  EXPECT_TRUE(Contains(fix.out, "\n✓ spawn helper           removed by --fix (the setuid helper is retired)\n"))
      << fix.out;
  EXPECT_TRUE(Contains(fix.out, "\n✓ registered             service loaded + register socket reachable")) << fix.out;
  EXPECT_TRUE(Contains(in.Log(), "enable --now vormeld.service\n")) << in.Log();
  EXPECT_EQ(testsupport::PermBits(in.Unit()), 0644);
  std::string unit = testsupport::ReadText(in.Unit());
  EXPECT_TRUE(Contains(unit, "ExecStart=\"" + in.Guard() + "\" \"serve\" \"--register-socket\"")) << unit;
  EXPECT_TRUE(Contains(unit, "KillMode=process")) << unit;
  int rc = std::system(("systemd-analyze verify " + in.Unit() + " > " + in.Join("verify.out") + " 2>&1").c_str());
  EXPECT_EQ(rc, 0) << testsupport::ReadText(in.Join("verify.out"));
}

TEST(DoctorInstalled, CopyElsewhereRefusesToRender) {
  if (::geteuid() != 0) GTEST_SKIP() << "the root scheme is root's";
  Installed in;
  Ran r = in.Doctor(VORMELD_INSTALL_PATH, {"--fix", "--yes"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(Contains(r.out,
                       "\n✗ boot unit              render failed: refusing to render a root-scheme boot unit "
                       "naming " VORMELD_INSTALL_PATH ": a root-scheme unit may only ever name " +
                           in.Canonical()))
      << r.out;
  EXPECT_EQ(r.err.rfind("vormeld: boot unit render: refusing to render", 0), 0u) << r.err;
  struct stat st{};
  EXPECT_NE(::lstat(in.Unit().c_str(), &st), 0);
  EXPECT_FALSE(Contains(in.Log(), "enable"));
}

}  // namespace
}  // namespace vormel::vormeld
