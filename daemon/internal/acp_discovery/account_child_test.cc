// Programs run as a throwaway account: the exact environment, the process
// group, the line reader's limits and the login shell's PATH.
#include "daemon/internal/acp_discovery/account_child.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/testsupport/account_fixture.h"

namespace vormel::acp_discovery {
namespace {

// A fixture with a throwaway account; tests run the code as that account through RunAs, except
// where running as root is the point.
class AccountChildren : public testsupport::AccountTest {
 protected:
  void SetUp() override {
    if (!Account("vmtest-acpd", &acct_)) return;
  }
  // A script that the account may run.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = tmp_.Join(name);
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }
  acp_discovery::Account Facts() const {
    // These facts use a fixed PATH and skip LoginAccount, so the tests see exactly what they
    // passed in.
    return acp_discovery::Account{acct_.name, acct_.uid, acct_.home, "/usr/bin:/bin"};
  }
  // Reads every line until the output fails; the failure text comes last.
  static std::string Drain(AccountChild& c) {
    std::string out;
    // Reading stops after 100 lines so a program that never stops printing cannot keep the test
    // looping.
    for (int i = 0; i < 100; i++) {
      auto l = c.ReadLine(context::Background());
      if (!l) return out + "err=" + l.error().Text();
      out += *l + "|";
    }
    return out + "too many lines";
  }
  testsupport::TestAccount acct_;
};

// env prints the whole environment, which must be exactly the four variables in the order
// startChild sets them, followed by the end-of-output failure.
TEST_F(AccountChildren, ProgramGetsExactlyFourVariablesAndItsOwnGroup) {
  std::string got = testsupport::RunAs(acct_, [&]() -> std::string {
    auto c = StartAccountChild(Facts(), "/", {"/usr/bin/env"});
    if (!c) return c.error().Text();
    std::string env = Drain(*c);
    c->Stop();
    auto g =
        StartAccountChild(Facts(), tmp_.path(), {"/bin/sh", "-c", "echo $$ $(cut -d' ' -f5 /proc/$$/stat) $(pwd)"});
    if (!g) return g.error().Text();
    auto l = g->ReadLine(context::Background());
    g->Stop();
    return env + "\n" + (l ? *l : l.error().Text());
  });
  std::istringstream in(got);
  std::string env, group;
  std::getline(in, env);
  std::getline(in, group);
  EXPECT_EQ(env, "HOME=" + acct_.home + "|USER=" + acct_.name + "|LOGNAME=" + acct_.name +
                     "|PATH=/usr/bin:/bin|err=the agent closed its output");
  std::istringstream g(group);
  std::string pid, pgid, dir;
  g >> pid >> pgid >> dir;
  EXPECT_FALSE(pid.empty()) << group;
  EXPECT_EQ(pid, pgid) << group;
  EXPECT_EQ(dir, tmp_.path());
}

// Runs without RunAs, with the test's own uid; the expected error shows this must be root, and the
// missing marker file shows nothing ran.
TEST_F(AccountChildren, RootStartsNothing) {
  std::string marker = tmp_.Join("ran");
  auto c = internal::startChild(Facts(), "/", {"/bin/sh", "-c", "touch " + marker});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "acp_discovery: never started as root");
  EXPECT_TRUE(errors::Is(c.error(), ErrNeverAsRoot));
  auto env = LoginAccount(acct_.name)(context::Background());
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().Text(), "acp_discovery: never started as root");
  struct stat st;
  EXPECT_NE(::stat(marker.c_str(), &st), 0);
}

TEST_F(AccountChildren, OtherAccountsFactsAreRefused) {
  std::string got = testsupport::RunAs(acct_, [&]() -> std::string {
    acp_discovery::Account other = Facts();
    // A uid one above the account's own must be refused before anything starts.
    other.UID = acct_.uid + 1;
    auto c = StartAccountChild(other, "/", {"/bin/true"});
    if (c) return "started";
    return std::string(errors::Is(c.error(), ErrAccountEnvironment) ? "env: " : "") + c.error().Text();
  });
  EXPECT_EQ(got,
            fmt::format("env: acp_discovery: account environment: account \"{}\" is uid {}, this process is euid {}",
                        acct_.name, acct_.uid + 1, acct_.uid));
}

TEST_F(AccountChildren, LinesAndTheirLimits) {
  // The third case prints 1048576 x's and then CRLF, and the carriage-return slack lets it through
  // at exactly kMaxLine; 2 MiB without a line feed fails once partial passes kMaxLine + 1.
  struct Case {
    std::string name, script, want;
  } cases[] = {
      {"crlf and a final line", "printf 'a\\r\\nb'", "a|b|err=the agent closed its output"},
      {"2 MiB without a line feed", "head -c 2097152 /dev/zero | tr '\\0' x", "err=a line over 1048576 bytes"},
      {"a line of exactly the limit", "head -c 1048576 /dev/zero | tr '\\0' x; printf '\\r\\nok\\n'",
       "<1048576>|ok|err=the agent closed its output"},
      {"start failure", "", "start /nonexistent/agent: fork/exec /nonexistent/agent: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string prog = c.script.empty() ? "/nonexistent/agent" : Script("prog", c.script);
    std::string got = testsupport::RunAs(acct_, [&]() -> std::string {
      auto ch = StartAccountChild(Facts(), "/", {prog});
      if (!ch) return ch.error().Text();
      std::string out;
      for (int i = 0; i < 10; i++) {
        auto l = ch->ReadLine(context::Background());
        if (!l) {
          out += "err=" + l.error().Text();
          break;
        }
        // Lines over 100 bytes are shown by their length, as in <1048576>.
        out += (l->size() > 100 ? fmt::format("<{}>", l->size()) : *l) + "|";
      }
      ch->Stop();
      return out;
    });
    EXPECT_EQ(got, c.want);
  }
}

// True while a process of that id exists and is not a zombie.
bool Alive(pid_t pid) {
  // The state letter follows the last ')' and a space, since the command name in parentheses may
  // itself hold spaces or parentheses.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST_F(AccountChildren, StopKillsTheWholeGroup) {
  std::string got = testsupport::RunAs(acct_, [&]() -> std::string {
    // The background sleep's pid is printed first; killing only the group leader would leave that
    // sleep running.
    auto c = StartAccountChild(Facts(), "/", {"/bin/sh", "-c", "sleep 600 & echo $!; exec sleep 600"});
    if (!c) return c.error().Text();
    auto l = c->ReadLine(context::Background());
    c->Stop();  // never reads the rest: the reader must still end
    return l ? *l : l.error().Text();
  });
  pid_t bg = std::atoi(got.c_str());
  ASSERT_GT(bg, 0) << got;
  // Polls up to 500 times at 10 ms, about five seconds, for the kill to land.
  for (int i = 0; i < 500 && Alive(bg); i++) ::usleep(10000);
  EXPECT_FALSE(Alive(bg));
}

TEST_F(AccountChildren, WritingToAGoneProgramFailsWithoutEndingThisProcess) {
  std::string got = testsupport::RunAs(acct_, [&]() -> std::string {
    auto c = internal::startChild(Facts(), "/", {"/bin/true"});
    if (!c) return c.error().Text();
    // Waits for the end of output so the write below comes after /bin/true has closed its side.
    auto l = (*c)->Next(context::Background());  // the output ends once it exited
    std::string big(1 << 20, 'x');
    auto st = (*c)->Write(big);
    (*c)->Stop();
    return (l ? "line" : l.error().Text()) + "|" + (st ? "written" : st.error().Text());
  });
  // A broken-pipe error returned while this process lives on shows the SIGPIPE was held and taken
  // back.
  EXPECT_EQ(got, "the agent closed its output|write |1: broken pipe");
}

TEST_F(AccountChildren, ReadLineEndsWithItsContext) {
  std::string got = testsupport::RunAs(acct_, [&]() -> std::string {
    auto c = StartAccountChild(Facts(), "/", {"/bin/sleep", "600"});
    if (!c) return c.error().Text();
    auto [ctx, cancel] = context::WithCancel(context::Background());
    // Cancelled before reading, so Next finds the queue empty and returns the context's error
    // instead of waiting 600 s.
    cancel();
    auto l = c->ReadLine(ctx);
    c->Stop();
    return l ? "line" : l.error().Text();
  });
  EXPECT_EQ(got, "context canceled");
}

TEST_F(AccountChildren, LoginShellPath) {
  std::string pidfile = tmp_.Join("hang.pid");
  {
    std::ofstream(pidfile) << "";
    // The pid file belongs to the account, so the hanging script, running as that account, can
    // write its background pid into it.
    ASSERT_EQ(::chown(pidfile.c_str(), acct_.uid, acct_.gid), 0);
  }
  // In the profile case PATH=/x is printed before env prints PATH=/y, so the last PATH line must
  // win; 1000 lines of 69 z's plus line feeds come to 70,000 bytes.
  struct Case {
    std::string name, shell, want;
  } cases[] = {
      {"env's PATH over the profile's", Script("profile", "echo PATH=/x\nPATH=/y exec /usr/bin/env"), "/y"},
      {"no PATH line", Script("nopath", "echo HOME=/"), "err=printed no PATH"},
      {"empty PATH", Script("emptypath", "echo PATH="), "err=printed no PATH"},
      {"70,000 bytes",
       Script("big", "i=0; while [ $i -lt 1000 ]; do echo " + std::string(69, 'z') + "; i=$((i+1)); done"),
       "err=output over 65536 bytes"},
      {"relative shell", "zsh", "err=no absolute login shell"},
      {"hanging shell", Script("hang", "sleep 600 & echo $! > " + pidfile + "\nwait"), "err=no answer within 5s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = testsupport::RunAs(acct_, [&]() -> std::string {
      // Replaces the account database lookup so LoginAccount launches this case's shell.
      osys::Override shell(accountShell, [&](std::int64_t) { return c.shell; });
      auto a = LoginAccount(acct_.name)(context::Background());
      if (!a) {
        // Strips LoginAccount's fixed wrapping so only loginPath's own message is compared.
        std::string prefix = "acp_discovery: account environment: login shell " + c.shell + ": ";
        if (!errors::Is(a.error(), ErrAccountEnvironment) || !a.error().Text().starts_with(prefix)) {
          return "bad=" + a.error().Text();
        }
        return "err=" + a.error().Text().substr(prefix.size());
      }
      if (a->Name != acct_.name || a->UID != acct_.uid || a->Home != acct_.home) return "bad facts";
      return a->Path;
    });
    EXPECT_EQ(got, c.want);
  }
  // After all cases the hanging shell's background sleep must have died with its group, which only
  // Stop's group kill brings about.
  std::ifstream in(pidfile);
  pid_t bg = 0;
  in >> bg;
  ASSERT_GT(bg, 0);
  for (int i = 0; i < 500 && Alive(bg); i++) ::usleep(10000);
  EXPECT_FALSE(Alive(bg)) << "the hanging shell's group was not killed";
}

TEST_F(AccountChildren, TheAccountsOwnLoginShell) {
  std::string got = testsupport::RunAs(acct_, [&]() -> std::string {
    auto a = LoginAccount(acct_.name)(context::Background());
    if (!a) return a.error().Text();
    return a->Path;
  });
  // Uses the account's real login shell, so the check is loose: some /bin entry and no error text.
  EXPECT_NE(got.find("/bin"), std::string::npos) << got;
  EXPECT_EQ(got.find("acp_discovery"), std::string::npos) << got;
}

}  // namespace
}  // namespace vormel::acp_discovery
