// `vormeld doctor` as a built program: the rows, the exit statuses of
// failed rows, declined and failed repairs, and its usage errors.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/context/context.h"
#include "core/testsupport/pty_pair.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/cmd/vormeld/program_testing.h"
#include "daemon/internal/root_serve/options.h"
#include "daemon/internal/root_serve/records.h"
#include "daemon/internal/testsupport/accounts.h"
#include "daemon/internal/testsupport/real_holders/real_holders.h"

namespace vormel::vormeld {
namespace {

using testing::Ran;
using testing::RunOptions;
using testing::RunProgram;
using testsupport::TempDir;
using testsupport::WriteText;

// Matching is by substring, so the row checks below start and end their expected text with "\n" to
// pin a whole report line rather than a fragment of one.
bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// A deployment in a scratch folder: its own etc (VORMEL_SYSTEM_ETC), home,
// data directory and a listening local link. The test build keeps the
// installation's locations (unit folder, canonical programs, the retired
// helper) in the same folder, so no run touches the host's own.
class Deployment {
 public:
  // The order matters: the folders and the listener come first, and env_ is filled only after
  // env_words_ is complete.
  Deployment() {
    // Return values are ignored. "data" exists so the data dir row passes as is, while a deeper
    // path under it, as in the --fix test, does not exist yet.
    for (const char* d : {"etc", "home", "data"}) ::mkdir(tmp_.Join(d).c_str(), 0700);
    // SOCK_CLOEXEC keeps this descriptor from being inherited by the doctor processes the tests
    // exec.
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path is copied bounded by sizeof sun_path, and the zeroed sockaddr_un leaves the rest of
    // the field as zero bytes.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", Sock().c_str());
    // The socket only listens, with a backlog of 8, and never accepts. The "reachable" row in the
    // first test rests on a connect to it succeeding without an accept.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0) {
      // ADD_FAILURE records the failure but lets construction finish, so the test still runs and
      // its row checks show the effect.
      ADD_FAILURE() << "listen " << Sock();
    }
    // PATH is narrowed to /usr/bin:/bin. VORMELD_QUENDRIX_PATH names a path that is never created,
    // which gives the failing transport row the first test expects.
    for (std::string v :
         {"HOME=" + tmp_.Join("home"), "VORMEL_SYSTEM_ETC=" + tmp_.Join("etc"), std::string("PATH=/usr/bin:/bin"),
          "VORMELD_QUENDRIX_PATH=" + tmp_.Join("no-gateway"), "VORMEL_TEST_INSTALL_ROOT=" + tmp_.path()}) {
      env_words_.push_back(v);
    }
    // Pointers are taken only once env_words_ has stopped growing. A later push_back could
    // reallocate the vector and move short strings, which would leave these pointers dangling.
    for (auto& w : env_words_) env_.push_back(w.data());
    // A null entry ends the list, as an execve-style envp requires.
    env_.push_back(nullptr);
  }
  ~Deployment() { ::close(listener_); }

  std::string Join(std::string_view p) const { return tmp_.Join(p); }
  std::string Sock() const { return tmp_.Join("local.sock"); }
  std::string Unit() const { return tmp_.Join("units/vormeld.service"); }
  // Each run is "doctor" followed by the test's own arguments, with env_ as the environment.
  // Standard input defaults to /dev/null, so any consent prompt reads end of input unless a file
  // of answers is passed.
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
  // Points into env_words_, so the two vectors must live and stay unchanged together.
  std::vector<char*> env_;
};

// Without --fix a failed row does not change the exit status. The transport row fails here because
// no gateway program exists, yet the status is 0 and stderr is empty. Each row is a mark, a space,
// a label padded to 22 columns, then the detail.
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

// The data dir is missing at two levels ("new/tree"). --fix --yes creates the whole chain with
// 0700 on the leaf. The boot unit repair then fails because the test build is not the canonical
// program, and that failure alone makes the status 1.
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
  // rfind with position 0 can only match at the start, so this is a prefix test on stderr.
  EXPECT_EQ(r.err.rfind("vormeld: boot unit render: refusing to render a root-scheme boot unit naming ", 0), 0u)
      << r.err;
  // lstat must fail, which shows that no unit file, and no symlink in its place, was left behind.
  struct stat st{};
  EXPECT_NE(::lstat(d.Unit().c_str(), &st), 0);
}

// With --fix but no --yes, the answer "no" from the file declines the repair. A declined repair
// leaves the row ✗ but the exit status 0, unlike a failed repair. stderr holds exactly the prompt,
// with no newline, because the answer is read rather than echoed.
TEST(Doctor, DeclinedRepairLeavesExitZero) {
  Deployment d;
  WriteText(d.Join("answers"), "no\n");
  Ran r = d.Doctor({"--data-dir", d.Join("data"), "--socket", d.Sock(), "--fix"}, d.Join("answers"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "\n✗ boot unit              consent declined for installing " + d.Unit() + "\n"))
      << r.out;
  EXPECT_EQ(r.err, "fix: install boot unit " + d.Unit() + "? [y/N] ");
}

// Every case must exit 64, write nothing to stdout, and start stderr with its expected text. In
// the second case all three service flags are present, yet a uid of -1 still yields the "must be
// given together" message.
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
    // Labels any failure with the case's first argument.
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
  // The root sits beside the test executable, found through /proc/self/exe, with the pid appended
  // so concurrent runs do not share a tree. The empty entry creates the root itself before its
  // children.
  Installed() {
    std::error_code ec;
    root_ = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string() + "/doctor_install." +
            std::to_string(::getpid());
    for (const char* d : {"", "/units", "/sys", "/sys/bin", "/bin", "/etc", "/home", "/data"}) {
      ::mkdir((root_ + d).c_str(), 0755);
    }
    // A hard link makes the canonical path the very same build file. If linking fails, for example
    // across filesystems, a copy is made instead, and copy errors are ignored.
    if (::link(VORMELD_INSTALL_PATH, Canonical().c_str()) != 0) {
      std::filesystem::copy_file(VORMELD_INSTALL_PATH, Canonical(), ec);
    }
    // The guard is a copy of /bin/true, an executable that exits 0. Its digest is recorded as the
    // running guard-version further down.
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
    // Writing the running records from the build and the guard makes the version rows agree from
    // the start. A failed probe or write leaves the record absent, and the (void) casts discard
    // the write results.
    if (auto v = root_serve::ProbeBuildVersion(Canonical())) {
      (void)root_serve::WriteRunningRecord(root_ + "/etc", "version", *v);  // checked by the version row
    }
    if (auto d = root_serve::FileDigest(Guard())) {
      (void)root_serve::WriteRunningRecord(root_ + "/etc", "guard-version", *d);  // likewise
    }
    // Unlike Deployment, no VORMELD_QUENDRIX_PATH is set here.
    for (std::string v : {"HOME=" + root_ + "/home", "VORMEL_SYSTEM_ETC=" + root_ + "/etc",
                          "VORMEL_TEST_INSTALL_ROOT=" + root_, std::string("PATH=/usr/bin:/bin")}) {
      env_words_.push_back(v);
    }
    for (auto& w : env_words_) env_.push_back(w.data());
    env_.push_back(nullptr);
  }
  // Closes the register socket, then removes the whole tree, ignoring errors.
  ~Installed() {
    ::close(register_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string Join(std::string_view p) const { return root_ + "/" + std::string(p); }
  std::string Root() const { return root_; }
  std::string Canonical() const { return root_ + "/sys/bin/vormeld"; }
  std::string Guard() const { return root_ + "/sys/bin/vormeld-guard"; }
  std::string Register() const { return root_ + "/register.sock"; }
  std::string Unit() const { return root_ + "/units/vormeld.service"; }
  // Holds every systemctl call the doctor made, one line per call, in the order they ran.
  std::string Log() const { return testsupport::ReadText(root_ + "/log"); }

  // The data dir and the register socket are always passed ahead of the test's arguments. The
  // program argument chooses between the canonical link and the build's own path.
  Ran Doctor(const std::string& program, std::vector<std::string> args) {
    std::vector<std::string> words = {"doctor", "--data-dir", Join("data"), "--register-socket", Register()};
    words.insert(words.end(), args.begin(), args.end());
    return Verb(program, words);
  }
  // Any verb of program in this installation's environment.
  Ran Verb(const std::string& program, const std::vector<std::string>& words) {
    // Only the environment is set, so nothing here chooses standard input.
    RunOptions o;
    o.env = env_.data();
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
  // std::system returns the shell's wait status. A 0 means systemd-analyze accepted the rendered
  // unit, and its output lands in verify.out for the failure message.
  int rc = std::system(("systemd-analyze verify " + in.Unit() + " > " + in.Join("verify.out") + " 2>&1").c_str());
  EXPECT_EQ(rc, 0) << testsupport::ReadText(in.Join("verify.out"));
}

// The build path holds the same program as the canonical link, but a root-scheme unit may only
// name Canonical(). So --fix fails with status 1, no unit file appears, and systemctl is never
// asked to enable anything.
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

namespace vormel::vormeld {
namespace {

// getline drops the empty piece after a final newline, so "a\nb\n" yields {"a", "b"}.
std::vector<std::string> LinesOf(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The installed build's `version` against the running record the service
// manager vouches for (the stand-in systemctl answers is-active once the
// unit was started).
TEST(VersionInstalled, RunningRecordForms) {
  // This test is not gated on root. With no root/active file the service is not running, so the
  // output is the installed line and "daemon not running".
  Installed in;
  Ran idle = in.Verb(in.Canonical(), {"version"});
  EXPECT_EQ(idle.status, 0) << idle.err;
  auto idle_lines = LinesOf(idle.out);
  ASSERT_EQ(idle_lines.size(), 2u) << idle.out;
  EXPECT_TRUE(idle_lines[0].ends_with(" (installed)")) << idle.out;
  EXPECT_EQ(idle_lines[1], "daemon not running");

  // Creating root/active makes is-active succeed, and the output shrinks to one line. Dropping the
  // final ")" and appending "; running)" turns "vormeld vX (installed)" into "vormeld vX
  // (installed; running)".
  WriteText(in.Join("active"), "");
  Ran same = in.Verb(in.Canonical(), {"version"});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, idle_lines[0].substr(0, idle_lines[0].size() - 1) + "; running)\n");

  // A running record that differs from the installed build adds a running line and the restart
  // advice. The --version spelling must print the same three lines.
  ASSERT_TRUE(root_serve::WriteRunningRecord(in.Join("etc"), "version", "v0.0.1-other"));
  Ran other = in.Verb(in.Canonical(), {"version"});
  EXPECT_EQ(other.status, 0) << other.err;
  auto lines = LinesOf(other.out);
  ASSERT_EQ(lines.size(), 3u) << other.out;
  EXPECT_EQ(lines[0], idle_lines[0]);
  EXPECT_EQ(lines[1], "vormeld v0.0.1-other (running)");
  EXPECT_EQ(lines[2], "restart the service to run the installed version");
  EXPECT_EQ(in.Verb(in.Canonical(), {"--version"}).out, other.out);
  // status reads the same record: a failing version row, the record in the
  // versions list, and still exit 0.
  Ran status = in.Verb(in.Canonical(), {"status", "--data-dir", in.Join("data"), "--register-socket", in.Register()});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(Contains(status.out, "\n✗ version                ")) << status.out;
  // Eight characters skip "vormeld ", and the substr ends at the next space. For "vormeld v1.2
  // (installed)" this extracts "v1.2".
  EXPECT_TRUE(Contains(status.out, "\nversions\n    vormeld              " +
                                       idle_lines[0].substr(8, idle_lines[0].find(' ', 8) - 8) +
                                       " installed\n    running              v0.0.1-other\n"))
      << status.out;
  // An extra argument to version is a usage error: exit 64, and the message followed by an empty
  // line.
  Ran extra = in.Verb(in.Canonical(), {"version", "x"});
  EXPECT_EQ(extra.status, 64);
  EXPECT_TRUE(extra.err.starts_with("vormeld: version: unexpected argument(s): x\n\n")) << extra.err;
  EXPECT_EQ(extra.out, "");
}

// The doctor and status of an ordinary account whose policy files only
// root may read: the note names the root re-read, a terminal gets the
// offer, and the stand-in sudo shows what the root run would be handed.
class AccountRun : public ::testing::Test {
 protected:
  // Skips before anything is made unless it runs as root and accounts can be created. The lease is
  // kept in lease_ for the fixture's life. in_ is emplaced only after the skip checks, so a
  // skipped run creates no installation tree.
  void SetUp() override {
    if (::geteuid() != 0 || !testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root to make accounts";
    auto a = testsupport::EnsureTestAccount("vmtest-doctor");
    ASSERT_TRUE(a) << a.error().Text();
    acct_ = *a;
    auto lease = testsupport::HoldTestAccount(acct_);
    ASSERT_TRUE(lease) << lease.error().Text();
    lease_ = std::move(*lease);
    in_.emplace();
    program_ = testsupport::ProgramForAccounts(VORMELD_INSTALL_PATH);
    // Both policy files list the account's uid but are written by root with mode 0600. The account
    // cannot read them, and that produces the ? rows and the re-read offer.
    for (const char* f : {"spawn-allow", "spawn-allow-system-uids"}) {
      WriteText(in_->Join(std::string("etc/") + f), std::to_string(acct_.uid) + "\n");
      ::chmod(in_->Join(std::string("etc/") + f).c_str(), 0600);
    }
    data_ = testsupport::MakeAccountFolder(in_->Root(), acct_, "acct-data");
    out_dir_ = testsupport::MakeAccountFolder(in_->Root(), acct_, "acct-out");
    ASSERT_FALSE(data_.empty());
    ASSERT_FALSE(out_dir_.empty());
    // The account's own tenant folder and one whose name carries control
    // characters: its sessions are not the account's to read, so the
    // verdict names it.
    for (std::string t : {std::string(), acct_.name, std::string("odd\tname\n")}) {
      std::string p = data_ + "/tenants" + (t.empty() ? "" : "/" + t);
      ::mkdir(p.c_str(), 0700);
      ASSERT_EQ(::chown(p.c_str(), acct_.uid, acct_.gid), 0) << p;
    }
    ::chmod((data_ + "/tenants").c_str(), 0755);
    // Two sessions of the account with real holders, one of which crashed:
    // its record still says live, its socket no longer answers.
    std::error_code ec;
    // The old sessions root is cleared first. create_directories returns true only when it created
    // something, which the fresh tree guarantees.
    std::filesystem::remove_all(SessionsRoot(), ec);
    ASSERT_TRUE(std::filesystem::create_directories(SessionsRoot(), ec)) << ec.message();
    holders_ = std::make_unique<testsupport::real_holders::Backend>(SessionsRoot());
    for (int i : {1, 2}) {
      // The session id is two 16-digit hex fields, the pid and a fixed offset plus i, giving ids
      // distinct per run and per i.
      std::string sid = fmt::format("{:016x}{:016x}", ::getpid(), 0xd0c0 + i);
      // Both sessions persist as live. Crashing the second one leaves two live records but only
      // one holder alive. That is the "meta live=2 but holders alive=1" verdict the tests expect.
      auto pid = holders_->PersistSpawn(context::Background(), acct_.name, sid, {80, 24}, {}, {}, false, "", "cli");
      ASSERT_TRUE(pid) << pid.error().Text();
      if (i == 2) holders_->Crash(sid);
    }
    // The holders were created by root inside the account's home. lchown hands every entry to the
    // account without following symlinks, and the .vormel folder itself follows.
    for (const auto& e : std::filesystem::recursive_directory_iterator(acct_.home + "/.vormel")) {
      ASSERT_EQ(::lchown(e.path().c_str(), acct_.uid, acct_.gid), 0) << e.path();
    }
    ASSERT_EQ(::lchown((acct_.home + "/.vormel").c_str(), acct_.uid, acct_.gid), 0);
    WriteText(in_->Join("bin/sudo"),
              "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + out_dir_ + "/sudo.args\necho 'stand-in root run'\n");
    ::chmod(in_->Join("bin/sudo").c_str(), 0755);
    for (std::string v :
         {"HOME=" + acct_.home, "VORMEL_SYSTEM_ETC=" + in_->Join("etc"), "VORMEL_TEST_INSTALL_ROOT=" + in_->Root(),
          std::string("PATH=/usr/bin:/bin"), "VORMELD_QUENDRIX_PATH=" + in_->Join("no-gateway")}) {
      env_words_.push_back(v);
    }
    for (auto& w : env_words_) env_.push_back(w.data());
    env_.push_back(nullptr);
  }

  // The program as the account; stdin_fd -1 reads /dev/null.
  Ran Run(std::vector<std::string> words, int stdin_fd = -1, bool deployment = true) {
    // setup runs with deployment false, so it gets neither --data-dir nor --socket.
    if (deployment) words.insert(words.end(), {"--data-dir", data_, "--socket", in_->Join("local.sock")});
    std::string out = in_->Join("run.out"), err = in_->Join("run.err");
    // Only a descriptor opened here is closed afterwards. A caller's descriptor, such as the pty
    // end, stays the caller's.
    int in_fd = stdin_fd >= 0 ? stdin_fd : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Root opens the output files before the switch to the account. The child writes through the
    // inherited descriptors, so the account needs no write access to root_.
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> argv_words = {program_};
    argv_words.insert(argv_words.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& w : argv_words) argv.push_back(w.data());
    argv.push_back(nullptr);
    char** envp = env_.data();
    Ran r;
    // dup2 clears close-on-exec on descriptors 0 to 2, while the originals close at exec. execve
    // returns only on failure, so 120 and 121 tell a redirection failure from an exec failure.
    r.status = testsupport::RunAsAccount(acct_, [&]() -> int {
      if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) return 120;
      ::execve(argv[0], argv.data(), envp);
      return 121;
    });
    if (stdin_fd < 0) ::close(in_fd);
    ::close(out_fd);
    ::close(err_fd);
    r.out = testsupport::ReadText(out);
    r.err = testsupport::ReadText(err);
    return r;
  }
  // The program on a terminal whose typed line is answer.
  Ran RunOnTerminal(std::vector<std::string> words, const std::string& answer) {
    // The answer is written to the master before the run, so it waits in the terminal's input when
    // the program asks. Only standard input is the terminal, since the output still goes to files.
    auto pty = testsupport::PtyPair::Open();
    if (!pty) {
      ADD_FAILURE() << pty.error().Text();
      // An empty Ran makes the caller's checks fail rather than crash.
      return {};
    }
    if (::write(pty->master(), answer.data(), answer.size()) != ssize_t(answer.size())) ADD_FAILURE() << "typing";
    return Run(std::move(words), pty->slave());
  }
  // The holders go first, before their sessions folder is removed. An empty home means SetUp
  // skipped before the account was set, so there is nothing to remove.
  void TearDown() override {
    holders_.reset();
    if (!acct_.home.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(SessionsRoot(), ec);
    }
  }
  std::string SessionsRoot() const { return acct_.home + "/.vormel/sessions"; }
  std::string SudoArgs() const { return testsupport::ReadText(out_dir_ + "/sudo.args"); }
  bool SudoRan() const { return ::access((out_dir_ + "/sudo.args").c_str(), F_OK) == 0; }
  std::string Etc(std::string_view f) const { return in_->Join("etc/" + std::string(f)); }

  // lease_ keeps the account held. in_ is optional so its construction can wait until after the
  // skip checks.
  testsupport::TestAccount acct_;
  testsupport::AccountLease lease_;
  std::optional<Installed> in_;
  std::unique_ptr<testsupport::real_holders::Backend> holders_;
  std::string program_, data_, out_dir_;
  std::vector<std::string> env_words_;
  std::vector<char*> env_;
};

// On /dev/null neither verb runs sudo; the report ends with the note and the sudo command as its
// last line. The verdict argument is single-quoted, and the tenant name carrying a tab and a
// newline appears as "odd name".
TEST_F(AccountRun, RefusedPolicyFilesEndInTheSudoCommand) {
  struct Case {
    std::string verb;
  } cases[] = {{"doctor"}, {"status"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    Ran r = Run({c.verb});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "\n? tenant account         ")) << r.out;
    EXPECT_TRUE(Contains(r.out, "\n\n? = not measured — this run could not read the input; not a fault\n")) << r.out;
    EXPECT_TRUE(Contains(r.out,
                         " path(s) could not be read as this user, so the rows above are marked ? rather "
                         "than stating a state:\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "\n  " + Etc("spawn-allow") + "\n")) << r.out;
    auto lines = LinesOf(r.out);
    ASSERT_GE(lines.size(), 2u);
    // The second-to-last line introduces the command and the last line is the command itself.
    EXPECT_EQ(lines[lines.size() - 2], "re-read them as root with:") << r.out;
    const std::string& sudo = lines.back();
    EXPECT_TRUE(sudo.starts_with("    sudo " + program_ + " doctor --data-dir " + data_)) << sudo;
    EXPECT_TRUE(Contains(sudo, " --service-uid " + std::to_string(acct_.uid) + " --service-user " + acct_.name))
        << sudo;
    // The control characters of a tenant's name do not reach the terminal
    // as such: the command line quotes the squeezed verdict.
    EXPECT_TRUE(Contains(sudo, " --sessions-verdict 'warn:meta live=2 but holders alive=1 (reported only")) << sudo;
    EXPECT_TRUE(Contains(sudo, "odd name'")) << sudo;
    EXPECT_FALSE(SudoRan());
  }
}

// For status, the unreadable-path note comes first, then the report's title line "vormeld" with
// its version.
TEST_F(AccountRun, StatusRowsComeInTheReportsOrder) {
  Ran r = Run({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Standard input from /dev/null is a character device: the re-read is
  // offered, end of input declines it, and the held-back report follows.
  EXPECT_TRUE(
      r.out.starts_with("1 path(s) could not be read as this user, so the rows that report on them cannot "
                        "state a result:\n  " +
                        Etc("spawn-allow") + "\nvormeld                  v"))
      << r.out;
  EXPECT_TRUE(Contains(r.err, "re-read them as root? [y/N] ")) << r.err;
  EXPECT_FALSE(SudoRan());
  std::size_t at = r.out.find("\nvormeld                  v");
  ASSERT_NE(at, std::string::npos) << r.out;
  // The text from the newline that ends the title line must begin with "\n\n", which is the empty
  // line after the title.
  EXPECT_EQ(r.out.substr(r.out.find('\n', at + 1), 2), "\n\n") << "the title is followed by an empty line";
  for (std::string label : {"vormeld", "data dir", "user root", "spawn helper", "tenant account", "register socket",
                            "transport", "aqua first", "local link", "shared uploads", "boot unit", "daemon scheme",
                            "version", "tenants", "sessions", "registered"}) {
    // Pads to the 22-column label field, so "version" becomes "version" plus 15 spaces, and a
    // label cannot match a longer one that starts the same way.
    label.resize(22, ' ');
    std::size_t found = std::string::npos;
    // Any of the four marks may lead the row. The earliest match after `at` wins, and moving `at`
    // past it forces each next label to appear later, which checks the order.
    for (const char* mark : {"✓ ", "✗ ", "! ", "? "}) {
      std::size_t p = r.out.find("\n" + std::string(mark) + label + " ", at);
      if (p != std::string::npos && (found == std::string::npos || p < found)) found = p;
    }
    ASSERT_NE(found, std::string::npos) << "row " << label << " after " << at << "\n" << r.out;
    at = found + 1;
  }
  // A missing section gives npos, the largest value, so the ordering checks also fail when a
  // section is absent.
  std::size_t legend = r.out.find("\n? = not measured", at);
  std::size_t operational = r.out.find("\noperational\n", at);
  std::size_t versions = r.out.find("\nversions\n", at);
  EXPECT_LT(legend, operational) << r.out;
  EXPECT_LT(operational, versions) << r.out;
  EXPECT_NE(r.out.find("\n    service ", operational), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n    metrics ", operational), std::string::npos) << r.out;
}

TEST_F(AccountRun, TerminalOfferDeclinedOrTakenByTheStandInSudo) {
  Ran no = RunOnTerminal({"doctor"}, "n\n");
  EXPECT_EQ(no.status, 0) << no.err;
  EXPECT_TRUE(Contains(no.err, "re-read them as root? [y/N] ")) << no.err;
  EXPECT_FALSE(SudoRan());
  // Declined: the buffered report, then the note.
  EXPECT_TRUE(Contains(no.out, "\n? tenant account         ")) << no.out;
  EXPECT_TRUE(Contains(no.out,
                       "could not be read as this user, so the rows that report on them cannot state a "
                       "result:\n"))
      << no.out;
  EXPECT_TRUE(Contains(no.out, "\nre-read them as root with:\n    sudo ")) << no.out;

  Ran yes = RunOnTerminal({"doctor"}, "y\n");
  EXPECT_EQ(yes.status, 0) << yes.err;
  ASSERT_TRUE(SudoRan()) << yes.err;
  // The root run's report stands in for this one.
  EXPECT_TRUE(Contains(yes.out, "stand-in root run\n")) << yes.out;
  EXPECT_FALSE(Contains(yes.out, "tenant account")) << yes.out;
  auto args = LinesOf(SudoArgs());
  ASSERT_GE(args.size(), 4u) << SudoArgs();
  EXPECT_EQ(args[0], "-n");
  EXPECT_EQ(args[1], program_);
  EXPECT_EQ(args[2], "--elevated-run");
  EXPECT_EQ(args[3], "doctor");
  auto verdict = std::find(args.begin(), args.end(), "--sessions-verdict");
  ASSERT_NE(verdict, args.end()) << SudoArgs();
  ASSERT_NE(verdict + 1, args.end());
  EXPECT_TRUE(
      verdict[1].starts_with("warn:meta live=2 but holders alive=1 (reported only — reconciled on next client "
                             "contact (list/attach)); 1 other tenant(s) not verifiable"))
      << verdict[1];
  EXPECT_TRUE(verdict[1].ends_with(": odd name")) << verdict[1];
  EXPECT_EQ(std::find(args.begin(), args.end(), "--fix"), args.end());
}

// --yes answers the doctor's own repairs but not the question of finishing as root. The typed "n"
// declines it, so sudo never runs and the dependent fixes are reported as not attempted.
TEST_F(AccountRun, YesNeverAnswersTheRootFixReRun) {
  Ran r = RunOnTerminal({"doctor", "--fix", "--yes"}, "n\n");
  EXPECT_FALSE(SudoRan()) << r.err;
  EXPECT_TRUE(Contains(r.err, "fix: finish as root — re-run with fixes for " + acct_.name + " (uid " +
                                  std::to_string(acct_.uid) + ") on the "))
      << r.err;
  EXPECT_TRUE(Contains(r.err, " path(s) this user could not read? [y/N] ")) << r.err;
  EXPECT_TRUE(Contains(r.out,
                       "could not be read as this user, so the fixes that depend on them were not "
                       "attempted:\n"))
      << r.out;
}

// A readable allow list without the account: the repair is root's, and
// --yes does not answer its elevation either.
TEST_F(AccountRun, YesNeverAnswersTheAllowUIDElevation) {
  // The allow list is now readable but holds only uid 1. spawn-allow-system-uids stays unreadable
  // at 0600.
  WriteText(Etc("spawn-allow"), "1\n");
  ::chmod(Etc("spawn-allow").c_str(), 0644);
  const std::string question = "fix: permit uid " + std::to_string(acct_.uid) +
                               " to host PTY sessions by adding it to " + Etc("spawn-allow") +
                               ", as root through an elevation prompt? [y/N] ";
  Ran no = RunOnTerminal({"doctor", "--fix", "--yes"}, "n\n");
  EXPECT_TRUE(Contains(no.err, question)) << no.err;
  EXPECT_FALSE(SudoRan());
  EXPECT_TRUE(Contains(no.out, "\n✗ tenant account         ")) << no.out;
  EXPECT_TRUE(Contains(no.out, "consent declined for the elevated write to " + Etc("spawn-allow"))) << no.out;

  Ran yes = RunOnTerminal({"doctor", "--fix", "--yes"}, "y\n");
  ASSERT_TRUE(SudoRan()) << yes.err;
  EXPECT_EQ(SudoArgs(), "-n\n" + program_ + "\n--elevated-run\npolicy\nallow-uid\n" + std::to_string(acct_.uid) + "\n");
  // The stand-in wrote nothing, and the row says so.
  EXPECT_TRUE(Contains(yes.out, "reported success, but uid " + std::to_string(acct_.uid) + " is still not permitted"))
      << yes.out;
  EXPECT_EQ(testsupport::ReadText(Etc("spawn-allow")), "1\n");
}

// setup gets no deployment flags. Its output must hold the report title before the bootstrap
// message for the tenant with no enrolled keys, and end with the enrollment hint. An extra
// argument makes setup exit 64.
TEST_F(AccountRun, SetupRunsTheFixesThenTheBootstrap) {
  Ran r = Run({"setup"}, -1, false);
  EXPECT_EQ(r.status, 0) << r.err;
  std::size_t title = r.out.find("vormeld                  v");
  std::size_t bootstrap =
      r.out.find("\ntenant \"" + acct_.name +
                 "\" has no enrolled keys — knock from a vormel client and approve it here:\n"
                 "  vormeld devices approve\nor enroll one directly: vormeld tenant add --data-dir ");
  ASSERT_NE(title, std::string::npos) << r.out;
  ASSERT_NE(bootstrap, std::string::npos) << r.out;
  EXPECT_LT(title, bootstrap);
  EXPECT_TRUE(r.out.ends_with(" <pubkey|@file>\n")) << r.out;
  EXPECT_EQ(Run({"setup", "now"}, -1, false).status, 64);
}

}  // namespace
}  // namespace vormel::vormeld
