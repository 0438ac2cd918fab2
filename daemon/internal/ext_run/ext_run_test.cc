/*
 * Exercises Run end to end with real signed packages placed in a temporary registry. It covers
 * host API state across runs, the exact environment, group ending on exit and at the limit,
 * refusals before anything starts, and the terminal branch under a pseudo-terminal. Each test
 * places a package whose bin/tool is a shell script, starts from Base, and captures standard
 * output to a file. SetUp forces HasTerminal false so the grouped branch runs unless a test
 * restores the probe. TearDown resets both globals.
 */
#include "daemon/internal/ext_run/ext_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/extension/package_testing.h"
#include "core/testsupport/pty_pair.h"
#include "core/testsupport/temp_dir.h"

namespace vormel::ext_run {
namespace {

using namespace std::chrono_literals;
using extension::testing::PackageMaker;
using extension::testing::PackageOptions;
using testsupport::ReadText;
using testsupport::TempDir;

// The production channel's names, as the daemon passes them to the state store.
channel::Names Production() { return channel::For(*channel::Parse(channel::kProduction)); }

// Gone when kill(pid, 0) fails, or when /proc's stat shows state Z. The last ')' is searched for
// because the command name inside the parentheses may itself contain ')'.
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // Killed but not yet reaped by whoever adopted it.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  auto close = text.rfind(')');
  // The state letter sits two characters after ')', past one space, so ") Z" gives a zombie.
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!extension::testing::HaveTools()) GTEST_SKIP() << "needs zip, sha256sum and minisign (scripts/bootstrap)";
    ASSERT_TRUE(maker_.ok());
    home_ = dir_.Join("home");
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    reg_.root = dir_.Join("extensions");
    reg_.scope = "account";
    reg_.uid = ::geteuid();
    saved_terminal_ = HasTerminal;
    // Without this the grouped branch could not be tested whenever the test runner has a terminal.
    HasTerminal = [] { return false; };
  }
  void TearDown() override {
    HasTerminal = saved_terminal_;
    // Reset to its 2s default because TimeLimitEndsTheGroup shortens it.
    EndGrace = 2s;
  }

  // Places a package whose bin/tool is the given script.
  void Place(const std::string& script, std::vector<extension::testing::PackageFile> more = {}) {
    PackageOptions o;
    // A /bin/sh line and mode 0755 let Execute start the script directly.
    o.files = {{"bin/tool", "#!/bin/sh\n" + script, 0755}};
    for (auto& f : more) o.files.push_back(f);
    // Verified with the maker's trust set, placed with a receipt and made current: the copy that
    // Run checks again.
    auto v = extension::Verify(maker_.TrustSet(), maker_.Make(o));
    ASSERT_TRUE(v) << v.error().Text();
    auto in = reg_.Place(*v, v->Receipt("account", "", gotime::Time::Unix(1767225600)));
    ASSERT_TRUE(in) << in.error().Text();
    ASSERT_TRUE(reg_.SetCurrent(in->name, in->version));
    installed_ = *in;
  }

  // A spec with only PATH and HOME inherited and no host API, hook, timeout or codesign hook, so
  // each test turns on only what it tests.
  Spec Base() {
    Spec s;
    s.installed = installed_;
    s.trust = maker_.TrustSet();
    s.names = Production();
    s.run = {"{dir}/bin/tool"};
    s.home = home_;
    s.uid = ::geteuid();
    s.vormeld_bin = "/usr/bin/vormeld-test";
    s.environ = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home_};
    return s;
  }

  // Runs with standard output into a file, whose text comes back.
  std::pair<Outcome, std::string> RunCapturing(Spec s) {
    // A new file per run, numbered by runs_, so repeated runs in one test keep separate outputs.
    const std::string out = dir_.Join("out." + std::to_string(runs_++));
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    s.stdout_fd = fd;
    // Standard input comes from /dev/null, so a script never reads the test's own input.
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    s.stdin_fd = null;
    Outcome o = ext_run::Run(context::Background(), s);
    ::close(fd);
    ::close(null);
    return {o, ReadText(out)};
  }

  TempDir dir_;
  PackageMaker maker_;
  extension::Registry reg_;
  extension::Installed installed_;
  std::string home_;
  std::function<bool()> saved_terminal_;
  int runs_ = 0;
};

// The first run stores count=5 through the socket. The last run, without a host API, sees that
// value expanded from its template as "--since=5", so the state persisted in the account's store
// between runs.
TEST_F(RunTest, HostAPIStateReachesTheNextRunsTemplate) {
  ASSERT_NO_FATAL_FAILURE(
      Place("for a in \"$@\"; do echo \"arg=$a\"; done\n"
            "[ -n \"$SEND\" ] || exit 0\n"
            "printf '%s\\n' \"$SEND\" | socat - UNIX-CONNECT:\"$VORMEL_API\"\n"));
  Spec s = Base();
  s.host_api = true;
  s.permissions = {"state.set", "boxes.list"};
  // Each request runs a fresh copy of the spec with SEND added; the script pipes it to the socket
  // with socat and prints the reply.
  auto send = [&](const std::string& req) {
    Spec t = s;
    t.environ->push_back("SEND=" + req);
    return RunCapturing(t);
  };
  auto [o1, out1] = send(R"({"id":1,"method":"state.set","params":{"key":"count","value":"5"}})");
  EXPECT_EQ(o1.code, 0) << o1.err.Text();
  EXPECT_EQ(out1, "{\"id\":1,\"ok\":true,\"result\":{}}\n");
  // The account's key file must hold the new value with mode 0600.
  const std::string keys = home_ + "/.vormel/state/hello/.vormel-keys.json";
  EXPECT_EQ(ReadText(keys), "{\n  \"count\": \"5\"\n}\n");
  struct stat st{};
  ASSERT_EQ(::stat(keys.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(
      send(R"({"id":2,"method":"files.retire","params":{"path":"/x"}})").second,
      R"({"id":2,"ok":false,"error":{"code":"refused","message":"files.retire is not in the declared permissions"}})"
      "\n");
  // Declared but unserved, so Run's stub answers.
  EXPECT_EQ(send(R"({"id":3,"method":"boxes.list","params":{}})").second,
            R"({"id":3,"ok":false,"error":{"code":"failed","message":"boxes.list is not served by vormeld"}})"
            "\n");
  // An unknown top-level field makes the request bad params.
  EXPECT_EQ(send(R"({"id":4,"method":"state.set","params":{},"extra":1})").second,
            R"({"id":4,"ok":false,"error":{"code":"bad_params","message":"not a request object with a method"}})"
            "\n");
  // The served uid is the account's only: anyone else is refused.
  Spec other = s;
  // Serving a uid other than the test's own turns the connecting script, which runs as geteuid(),
  // into an outsider.
  other.uid = ::geteuid() + 4242;
  other.environ->push_back(R"(SEND={"id":5,"method":"state.set","params":{"key":"count","value":"6"}})");
  EXPECT_EQ(RunCapturing(other).second,
            R"({"id":null,"ok":false,"error":{"code":"refused","message":"the peer is not uid )" +
                std::to_string(::geteuid() + 4242) + "\"}}\n");
  Spec next = Base();
  // "{state.count}" expands from the store into the word "--since=5".
  next.run = {"{dir}/bin/tool", "--since={state.count}"};
  auto [o2, out2] = RunCapturing(next);
  EXPECT_EQ(o2.code, 0) << o2.err.Text();
  EXPECT_EQ(out2, "arg=--since=5\n");
}

TEST_F(RunTest, EnvironmentIsTheContract) {
  // grep keeps VORMEL and VORMELD entries, and sort makes the expected text independent of Env's
  // order.
  ASSERT_NO_FATAL_FAILURE(Place("env | grep -E '^(VORMEL|VORMELD)' | sort\n"));
  Spec s = Base();
  // Host values for contract names must be replaced, while VORMELD_BIN_OLD and VORMEL_EXTRAS must
  // pass through untouched.
  s.environ->insert(s.environ->end(),
                    {"VORMEL_EXT_STATE=/outer", "VORMEL_API=/outer/api.sock", "VORMEL_BIN=/outer/v",
                     "VORMELD_BIN=/outer/d", "VORMEL_API_VERSION=9", "VORMELD_BIN_OLD=/old", "VORMEL_EXTRAS=kept"});
  auto [o, out] = RunCapturing(s);
  EXPECT_EQ(o.code, 0) << o.err.Text();
  const std::string files = installed_.dir + "/files";
  EXPECT_EQ(out,
            "VORMELD_BIN=/usr/bin/vormeld-test\n"
            "VORMELD_BIN_OLD=/old\n"
            "VORMEL_API_VERSION=1\n"
            "VORMEL_EXTRAS=kept\n"
            "VORMEL_EXT_DIR=" +
                files +
                "\n"
                "VORMEL_EXT_NAME=hello\n"
                "VORMEL_EXT_OPTIONS={}\n"
                "VORMEL_EXT_STATE=" +
                home_ + "/.vormel/state/hello\n");
  // With a host API, options, arguments and a hook, each has its variable.
  s.host_api = true;
  s.permissions = {"log"};
  s.options = {{"b", json::Value::Str("<x>")}, {"a", json::Value::NumberText("1")}};
  s.args = R"({"to":"bob"})";
  s.vormel_bin = "/usr/bin/vormel-test";
  auto env = Env("/state", "/tmp/api.sock", s);
  // The last eight entries follow Env's push order after NAME. The hook is empty, so
  // VORMEL_EXT_HOOK is absent, and the options map's key order puts a before b.
  const std::vector<std::string> tail(env.end() - 8, env.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"VORMEL_EXT_DIR=" + files, "VORMEL_EXT_STATE=/state",
                                            R"(VORMEL_EXT_OPTIONS={"a":1,"b":"\u003cx\u003e"})", "VORMEL_API_VERSION=1",
                                            "VORMELD_BIN=/usr/bin/vormeld-test", "VORMEL_API=/tmp/api.sock",
                                            R"(VORMEL_EXT_ARGS={"to":"bob"})", "VORMEL_BIN=/usr/bin/vormel-test"}));
}

// The script backgrounds a sleep, records its pid and exits 3; the group kill after that exit must
// end the sleep too.
TEST_F(RunTest, TheGroupEndsWithTheProgram) {
  const std::string pidfile = dir_.Join("bg.pid");
  ASSERT_NO_FATAL_FAILURE(Place("sleep 1000 &\necho $! > " + pidfile + "\nexit 3\n"));
  auto [o, out] = RunCapturing(Base());
  EXPECT_EQ(o.code, 3);
  EXPECT_FALSE(o.err) << o.err.Text();
  pid_t bg = std::stoi(ReadText(pidfile));
  bool gone = false;
  // Up to 200 checks 10ms apart, about two seconds, because whoever adopted the killed sleep reaps
  // it, not Run.
  for (int i = 0; i < 200 && !gone; i++) {
    gone = Gone(bg);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the background child outlived the command";
}

TEST_F(RunTest, TimeLimitEndsTheGroup) {
  EndGrace = 100ms;
  // A hook that ignores TERM dies of the SIGKILL after the 100ms grace (128+9=137). A command that
  // execs sleep dies of SIGTERM (128+15=143). Both errors name their subject and must not count as
  // refusals.
  struct Case {
    std::string script, hook;
    int code;
    std::string subject;
  } cases[] = {
      {"trap '' TERM\nsleep 30\n", "install", 137, "hook install"},
      {"exec sleep 30\n", "", 143, "command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    // runs_ differs per case because each RunCapturing call increments it.
    reg_.root = dir_.Join("extensions-" + std::to_string(runs_));  // one version per registry
    ASSERT_NO_FATAL_FAILURE(Place(c.script));
    Spec s = Base();
    s.hook = c.hook;
    s.timeout = 300ms;
    auto [o, out] = RunCapturing(s);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.err.Text(),
              "ext_run: hello " + c.subject + " did not finish within 300ms; its process group was ended");
    EXPECT_FALSE(errors::Is(o.err, ErrRefused));
  }
}

TEST_F(RunTest, RefusedBeforeAnythingRan) {
  const std::string marker = dir_.Join("ran");
  ASSERT_NO_FATAL_FAILURE(
      Place("touch " + marker + "\n", {{"bin/macho", std::string("\xCF\xFA\xED\xFE", 4) + "body", 0755}}));
  struct Case {
    std::string name;
    std::function<void(Spec&)> bend;
    std::string err;
  };
  const std::string files = installed_.dir + "/files";
  // Each case bends the base spec so Run must refuse. The script would create the marker, so its
  // absence proves nothing started.
  const Case cases[] = {
      {"state key not set", [](Spec& s) { s.run = {"{dir}/bin/tool", "{state.count}"}; },
       "ext_run: refused before anything ran: hello: the run template: extension: state key not set: count"},
      {"Mach-O without a check", [](Spec& s) { s.run = {"{dir}/bin/tool", "{dir}/bin/macho"}; },
       "ext_run: refused before anything ran: " + files + "/bin/macho is a Mach-O and no signature check is wired"},
      {"Mach-O failing its check",
       [](Spec& s) {
         s.run = {"{dir}/bin/tool", "{dir}/bin/macho"};
         s.codesign = [](const context::Context&, const std::string& path, const std::string& team) {
           return errors::Status(errors::Fail(errors::New("codesign: " + path + " not signed by " + team)));
         };
         s.team = "ABCDE12345";
       },
       "ext_run: refused before anything ran: codesign: " + files + "/bin/macho not signed by ABCDE12345"},
      {"a file the run names that is not the package's", [](Spec& s) { s.run = {"{dir}/bin/tool", "{dir}/bin/other"}; },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spec s = Base();
    c.bend(s);
    auto [o, out] = RunCapturing(s);
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(errors::Is(o.err, ErrRefused)) << o.err.Text();
    // The last case checks only that the error is a refusal, not its text.
    if (!c.err.empty()) EXPECT_EQ(o.err.Text(), c.err);
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the program ran";
  }
  // A placed file changed after the install refuses the run as a whole.
  std::ofstream(files + "/bin/tool", std::ios::app) << "echo tampered\n";
  auto [o, out] = RunCapturing(Base());
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.Text().starts_with("ext_run: refused before anything ran: hello: ")) << o.err.Text();
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the program ran";
}

// At a terminal the program shares the caller's process group: Ctrl-C
// reaches it, and the runner lives on to report its code.
TEST_F(RunTest, AtATerminalCtrlCReachesTheProgram) {
  const std::string ready = dir_.Join("ready");
  ASSERT_NO_FATAL_FAILURE(Place("touch " + ready + "\nexec sleep 30\n"));
  auto pty = testsupport::PtyPair::Open();
  ASSERT_TRUE(pty) << pty.error().Text();
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  Spec s = Base();
  HasTerminal = saved_terminal_;
  // The forked child becomes a session leader with the pty slave as its controlling terminal.
  // HasTerminal, restored to the real probe, then returns true and Run takes the terminal branch.
  pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    int slave = pty->slave();
    // Exit code 90 marks a child that could not take the terminal.
    if (::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(90);
    s.stdin_fd = s.stdout_fd = s.stderr_fd = slave;
    Outcome o = ext_run::Run(context::Background(), s);
    // -1 when Run reported an error, so the parent can tell an error apart from a code.
    int code = o.err ? -1 : o.code;
    (void)!::write(pipefd[1], &code, sizeof code);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  // Waits up to about ten seconds for the script's marker.
  for (int i = 0; i < 1000 && ::access(ready.c_str(), F_OK) != 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(::access(ready.c_str(), F_OK), 0) << "the program never started";
  // The shell execs sleep right after the marker; give it the moment.
  std::this_thread::sleep_for(100ms);
  // This write is the Ctrl-C of the test's comment. The terminal turns it into SIGINT for its
  // foreground group, which holds both the runner and the program.
  ASSERT_EQ(::write(pty->master(), "\x03", 1), 1);
  int code = -2;
  ASSERT_EQ(::read(pipefd[0], &code, sizeof code), ssize_t(sizeof code));
  ::close(pipefd[0]);
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  // 130 is 128 plus SIGINT's 2 under ExitCode: the program died of the signal, and the runner
  // caught it and reported the code.
  EXPECT_EQ(code, 130);
}

}  // namespace
}  // namespace vormel::ext_run
