// The offline verbs through the built program: `service` as root, and
// `auth`, `tenant` and `devices` as a throwaway account, on real files and
// with keys made by ssh-keygen.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/cmd/vormeld/program_testing.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/testsupport/accounts.h"
#include "daemon/internal/testsupport/ssh_agent.h"

// Spawn's default environment, so each program runs with the test's own variables unless a caller
// passes its own.
extern char** environ;

namespace {

using vormel::testsupport::ReadText;
using vormel::testsupport::TempDir;
using vormel::testsupport::WriteText;

using vormel::vormeld::testing::Ran;

// The program in `dir` with `env`, both outputs into files of a scratch
// folder the caller can read.
Ran Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& scratch,
          const std::string& dir = "", char** env = environ) {
  // Designated initializers fill RunOptions: scratch holds the output files, and dir is the
  // working directory, empty unless given.
  return vormel::vormeld::testing::RunProgram(program, args, {.scratch = scratch, .dir = dir, .env = env});
}

// The scratch folder lasts only for this call, so everything the caller reads must already be in
// the returned Ran.
Ran Vormeld(const std::vector<std::string>& args) {
  TempDir scratch;
  return Spawn(VORMELD_PATH, args, scratch.path());
}

// A shell line's exit status and its output, for the real peers.
Ran Shell(const std::string& cmd) {
  TempDir scratch;
  return Spawn("/bin/sh", {"-c", cmd}, scratch.path());
}

// Besides the exact unit text, the second run checks that '%' in --home is doubled and '$' is left
// alone: "/h/a%b$c" becomes "/h/a%%b$c". The last part is skipped without systemd-analyze; it
// requires that verify print nothing at all for a unit that runs the built program.
TEST(ServiceVerb, SystemdUnitForTheGuard) {
  Ran r = Vormeld({"service", "print", "--kind", "systemd", "--vormeld", "/usr/local/vormel/bin/vormeld-guard",
                   "--home", "/root", "--root-scheme"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "[Unit]\nDescription=Vormel PTY daemon (vormeld)\nAfter=network.target\n\n[Service]\n"
            "Environment=\"HOME=/root\"\nExecStart=\"/usr/local/vormel/bin/vormeld-guard\" \"serve\"\n"
            "Restart=always\nRestartSec=2\nTimeoutStopSec=330\nKillMode=process\n\n[Install]\n"
            "WantedBy=multi-user.target\n");
  Ran home =
      Vormeld({"service", "print", "--kind", "systemd", "--vormeld", "/g", "--home", "/h/a%b$c", "--root-scheme"});
  EXPECT_NE(home.out.find("\nEnvironment=\"HOME=/h/a%%b$c\"\n"), std::string::npos) << home.out;

  if (Shell("command -v systemd-analyze").status != 0) GTEST_SKIP() << "systemd-analyze not installed";
  TempDir dir;
  std::string unit = dir.Join("vormeld.service");
  Ran real =
      Vormeld({"service", "print", "--kind", "systemd", "--vormeld", VORMELD_PATH, "--home", "/root", "--root-scheme"});
  ASSERT_EQ(real.status, 0);
  WriteText(unit, real.out);
  Ran verify = Shell("systemd-analyze verify '" + unit + "'");
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_EQ(verify.out + verify.err, "");
}

// Checks the ProgramArguments order, UserName with InitGroups, and that no GroupName appears.
// These checks run even when xmllint is missing, since only the lint skips. --nonet keeps xmllint
// from fetching anything.
TEST(ServiceVerb, LaunchdListsPassXmllint) {
  Ran daemon = Vormeld({"service", "print", "--kind", "launchd", "--vormeld", "/usr/local/vormel/bin/vormeld-guard",
                        "--user", "svc", "--home", "/Users/svc", "--register-socket", "/var/run/q.sock"});
  ASSERT_EQ(daemon.status, 0) << daemon.err;
  EXPECT_NE(daemon.out.find("  <array>\n    <string>/usr/local/vormel/bin/vormeld-guard</string>\n"
                            "    <string>serve</string>\n    <string>--register-socket</string>\n"
                            "    <string>/var/run/q.sock</string>\n  </array>\n"
                            "  <key>UserName</key><string>svc</string>\n  <key>InitGroups</key><true/>\n"),
            std::string::npos)
      << daemon.out;
  EXPECT_EQ(daemon.out.find("GroupName"), std::string::npos);
  Ran aqua = Vormeld({"service", "print-aqua", "--host", "/usr/local/vormel/bin/vormeld-aqua"});
  ASSERT_EQ(aqua.status, 0) << aqua.err;
  if (Shell("command -v xmllint").status != 0) GTEST_SKIP() << "xmllint not installed";
  TempDir dir;
  for (const std::string& text : {daemon.out, aqua.out}) {
    WriteText(dir.Join("u.plist"), text);
    Ran lint = Shell("xmllint --noout --nonet '" + dir.Join("u.plist") + "'");
    EXPECT_EQ(lint.status, 0) << lint.err;
    EXPECT_EQ(lint.out + lint.err, "");
  }
}

// Every usage error must exit 64 with empty stdout and stderr shaped as "vormeld: <message>", a
// blank line, the whole `service print` help, then one more newline. The help is captured first so
// the expected text follows it.
TEST(ServiceVerb, UsageErrors) {
  std::string print_help = Vormeld({"service", "print", "--help"}).out;
  ASSERT_TRUE(print_help.starts_with("vormeld service print — render the boot unit")) << print_help;
  EXPECT_NE(print_help.find("[--root-scheme]"), std::string::npos);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"service", "print", "--kind", "Systemd", "--vormeld", "/g", "--home", "/h", "--root-scheme"},
       "service print: unknown --kind \"Systemd\" (want launchd|systemd)"},
      {{"service", "print", "--kind", "systemd", "--vormeld", "/g", "--home", "/h", "--root-scheme", "--socket", "/s",
        "--no-local"},
       "service print: nothing to serve: --socket names the local link and --no-local disables it, and an explicit "
       "--socket means no register link is resolved either; drop one of the two"},
      {{"service", "print", "--kind", "systemd", "--vormeld", "/g", "--home", "/h\n", "--root-scheme"},
       "service print: --home value contains a newline or carriage return"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Ran r = Vormeld(c.args);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vormeld: " + c.message + "\n\n" + print_help + "\n");
  }
  Ran aqua = Vormeld({"service", "print-aqua", "--host", "rel"});
  EXPECT_EQ(aqua.status, 64);
  EXPECT_TRUE(aqua.err.starts_with("vormeld: service print-aqua: --host \"rel\" is not an absolute path\n\n"))
      << aqua.err;
  // An unknown subcommand is a usage error, but the bare group prints its own help and exits 0.
  Ran unknown = Vormeld({"service", "install"});
  EXPECT_EQ(unknown.status, 64);
  EXPECT_TRUE(unknown.err.starts_with("vormeld: service: unknown subcommand \"install\" (want print|print-aqua)\n\n"));
  Ran group = Vormeld({"service"});
  EXPECT_EQ(group.status, 0);
  EXPECT_TRUE(group.out.starts_with("vormeld service — the vormeld system service (boot unit)\n")) << group.out;
}

// The key verbs as a throwaway account, with its own HOME.
class AsAccount : public ::testing::Test {
 protected:
  // Skips unless running as root on a host that can create accounts. tmp_ is set to 0711 so the
  // account can pass through it into its own work folder without listing it. data_ and home_ are
  // only paths here, and the tests create what they need.
  void SetUp() override {
    if (::geteuid() != 0 || !vormel::testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root and useradd";
    auto acct = vormel::testsupport::EnsureTestAccount("vmtest-units");
    ASSERT_TRUE(acct) << acct.error().Text();
    acct_ = *acct;
    auto lease = vormel::testsupport::HoldTestAccount(acct_);
    ASSERT_TRUE(lease) << lease.error().Text();
    lease_ = std::move(*lease);
    program_ = vormel::testsupport::ProgramForAccounts(VORMELD_PATH);
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);
    work_ = vormel::testsupport::MakeAccountFolder(tmp_.path(), acct_, "work");
    ASSERT_FALSE(work_.empty());
    data_ = work_ + "/d";
    home_ = work_ + "/home";
  }

  // The lambda gets copies of the members, so it holds its own strings rather than reaching
  // through this. The child sees only HOME and PATH and starts in work_. Its result comes back as
  // one string: status, stdout and stderr joined by 0x1f. If either separator is missing, the
  // whole string is returned as err and status keeps its default.
  Ran As(const std::vector<std::string>& args) {
    std::string program = program_, work = work_, home = home_;
    std::string encoded = vormel::testsupport::RunAs(acct_, [=] {
      std::string home_env = "HOME=" + home, path_env = "PATH=/usr/bin:/bin";
      std::vector<char*> env = {home_env.data(), path_env.data(), nullptr};
      TempDir scratch;
      Ran r = Spawn(program, args, scratch.path(), work, env.data());
      return std::to_string(r.status) + "\x1f" + r.out + "\x1f" + r.err;
    });
    Ran r;
    std::size_t a = encoded.find('\x1f'), b = encoded.find('\x1f', a + 1);
    if (a == std::string::npos || b == std::string::npos) {
      r.err = encoded;
      return r;
    }
    r.status = std::stoi(encoded.substr(0, a));
    r.out = encoded.substr(a + 1, b - a - 1);
    r.err = encoded.substr(b + 1);
    return r;
  }

  // A key made by ssh-keygen in the account's work folder.
  std::string Key(const std::string& name, const std::string& comment) {
    // An ed25519 key with the given comment, made in work_. The public file is chowned to the
    // account. On failure a test failure is recorded and an empty line is returned.
    auto k = vormel::testsupport::MakeSshKey(work_, name, "ed25519", 0, comment);
    EXPECT_TRUE(k) << (k ? "" : k.error().Text());
    if (!k) return "";
    EXPECT_EQ(::chown((work_ + "/" + name + ".pub").c_str(), acct_.uid, acct_.gid), 0);
    return k->public_line;
  }

  vormel::testsupport::TestAccount acct_;
  vormel::testsupport::AccountLease lease_;  // the account is this test's alone until tmp_ is gone
  TempDir tmp_;
  std::string program_, work_, data_, home_;
};

// "@k.pub" resolves against work_, the child's working directory. The ends_with check copies the
// 20 characters that follow "  laptop  " back into the expected text, so it requires exactly 20
// characters between the comment and "  first-use".
TEST_F(AsAccount, AuthThenDevices) {
  Key("k", "laptop");
  Ran auth = As({"auth", "--data-dir", data_, "@k.pub"});
  ASSERT_EQ(auth.status, 0) << auth.err;
  EXPECT_EQ(auth.out, "auth: using data dir " + data_ + " (from flag)\nenrolled key for \"" + acct_.name + "\" under " +
                          data_ + "\n");
  Ran list = As({"devices", "list", "--data-dir", data_});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(list.out.starts_with("APPROVED\nSHA256:")) << list.out;
  EXPECT_TRUE(
      list.out.ends_with("  laptop  " + list.out.substr(list.out.rfind("  laptop  ") + 10, 20) + "  first-use\n"))
      << list.out;
  EXPECT_EQ(list.err, "devices: tenant " + acct_.name + ", data dir " + data_ + " (from flag)\n");

  // The bad role is refused with 64, and the "devices: tenant" line is missing from stderr, which
  // shows the refusal came before any data dir was reported.
  Ran role = As({"devices", "role", "--data-dir", data_, "SHA256:x", "admin"});
  EXPECT_EQ(role.status, 64);
  EXPECT_TRUE(role.err.starts_with("vormeld: devices role: protocol: invalid device role: \"admin\"")) << role.err;
  EXPECT_EQ(role.err.find("devices: tenant"), std::string::npos);  // refused before anything was read
}

// First an empty data dir: list explains how to pair, and approve fails with 1. Then the account's
// user unit names the data dir, and auth without --data-dir must report it "(from boot unit)".
TEST_F(AsAccount, EmptyFolderAndTheBootUnitsDataDir) {
  Ran empty = As({"devices", "list", "--data-dir", data_});
  ASSERT_EQ(empty.status, 0) << empty.err;
  const std::string& d = vormel::paths::CurrentNames().Daemon;
  EXPECT_EQ(empty.out, "no devices approved or pending\npair one: " + d +
                           " auth <pubkey|@file>   (a device that tries to connect shows here as PENDING; approve it "
                           "with `" +
                           d + " devices approve`)\n");
  Ran approve = As({"devices", "approve", "--data-dir", data_});
  EXPECT_EQ(approve.status, 1);
  EXPECT_TRUE(approve.err.ends_with("vormeld: devices approve: no pending devices\n")) << approve.err;

  // A user unit that passes --data-dir names the folder.
  std::string unit_dir = home_ + "/.config/systemd/user";
  // Made as the account, so it owns its HOME chain. Each level is created in turn because mkdir is
  // not recursive, and the first empty part makes home_ itself. An existing folder is accepted.
  std::string made = vormel::testsupport::RunAs(acct_, [=] {
    std::string p;
    for (std::string part : {"", "/.config", "/.config/systemd", "/.config/systemd/user"}) {
      p = home_ + part;
      if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return std::string("mkdir failed");
    }
    return std::string("ok");
  });
  ASSERT_EQ(made, "ok");
  std::string unit = unit_dir + "/" + vormel::paths::CurrentNames().SystemdUnit;
  // Written as root; 0644 lets the account read it when auth looks for the boot unit.
  WriteText(unit, "[Service]\nExecStart=\"/g\" \"serve\" \"--data-dir\" \"" + data_ + "\"\n");
  ASSERT_EQ(::chmod(unit.c_str(), 0644), 0);
  Key("k2", "phone");
  Ran auth = As({"auth", "@k2.pub"});
  ASSERT_EQ(auth.status, 0) << auth.err;
  EXPECT_TRUE(auth.out.starts_with("auth: using data dir " + data_ + " (from boot unit)\n")) << auth.out;
}

}  // namespace
