// The agent catalog of a throwaway account: stand-in agents on its PATH and
// in its acp-agents file, the cache per program file, and refused files.
#include "daemon/internal/acp_discovery/catalog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "core/osys/osys.h"
#include "daemon/internal/acp_discovery/agents_testing.h"
#include "daemon/internal/acp_discovery/probe.h"
#include "daemon/internal/testsupport/account_fixture.h"

namespace vormel::acp_discovery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An agent that answers the handshake at once, in plain shell.
constexpr std::string_view kQuickAgent =
    "[ \"$1\" = --version ] && exit 0\n"
    "read l; echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":1}}'\n"
    "read l; echo '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"sessionId\":\"s\"}}'\ncat >/dev/null";

// Fixture that runs each test as the account vmtest-acpd, with a bin folder for test agents and a
// runs log that the account can write to.
class Catalogs : public testsupport::AccountTest {
 protected:
  void SetUp() override {
    // When Account cannot supply the account, SetUp returns before creating bin_ and log_, and
    // acct_ stays empty.
    if (!Account("vmtest-acpd", &acct_)) return;
    // Clears any acp-agents file left from an earlier run, so each test starts with no config
    // file.
    fs::remove_all(acct_.home + "/.config/vormel");
    bin_ = tmp_.Join("bin");
    fs::create_directory(bin_);
    ASSERT_EQ(::chown(bin_.c_str(), acct_.uid, acct_.gid), 0);  // the account replaces programs in it
    log_ = tmp_.Join("runs.log");
    // Creates an empty runs log so that Runs counts zero before any agent starts, and gives it to
    // the account so scripts running as that account can append to it.
    std::ofstream(log_) << "";
    ASSERT_EQ(::chown(log_.c_str(), acct_.uid, acct_.gid), 0);
  }
  void TearDown() override {
    // Checks the empty home so nothing is removed when SetUp returned early.
    if (!acct_.home.empty()) fs::remove_all(acct_.home + "/.config/vormel");
  }
  // A stand-in that notes each run in the runs log, then runs body.
  std::string Agent(const std::string& path, const std::string& body) {
    // Every script first appends "$0 $*" to the log, and $0 is the script's own path, so Runs can
    // count the runs of each file by its path.
    return testing::WriteScript(path, "echo \"$0 $*\" >> " + log_ + "\n" + body);
  }
  int Runs(const std::string& path) {
    std::ifstream in(log_);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.starts_with(path + " ");
    return n;
  }
  // Returns an Env that always yields the same account, with PATH set to bin_ ahead of
  // /usr/bin:/bin, so the catalog's PATH scan finds the test agents first.
  Env Fixed() {
    return [a = acp_discovery::Account{acct_.name, acct_.uid, acct_.home, bin_ + ":/usr/bin:/bin"}](
               const context::Context&) -> errors::Result<acp_discovery::Account> { return a; };
  }
  // Writes the account's acp-agents file as the account.
  std::string WriteConfig(const std::string& text, mode_t mode = 0600) {
    // Running as the account makes the account own both the folder and the file. The result is ""
    // on success or an error text, which callers check with ASSERT_EQ.
    return testsupport::RunAs(acct_, [&]() -> std::string {
      std::string dir = acct_.home + "/.config/vormel";
      fs::create_directories(dir);
      std::string path = dir + "/acp-agents";
      std::ofstream(path) << text;
      // chmod runs after the write because ofstream creates the file with default permissions. The
      // mode argument lets a test make the file group-writable, for example 0620.
      return ::chmod(path.c_str(), mode) == 0 ? "" : "chmod failed";
    });
  }
  // Flattens one agent into a single line with its argv words joined by spaces, so a whole listing
  // can be compared as one string.
  static std::string Row(const protocol::ACPAgent& a) {
    std::string argv;
    for (const auto& w : a.argv) argv += (argv.empty() ? "" : " ") + w;
    return fmt::format("{} kind={} usable={} reason={} version={} quota={} source={} argv={}", a.name, a.kind, a.usable,
                       a.reason, a.version, a.quota, a.source, argv);
  }
  testsupport::TestAccount acct_;
  std::string bin_, log_;
};

// Lists four agents through the real ACP SDK agent, then replaces one program file and checks that
// only that one is probed again.
TEST_F(Catalogs, ListsProbesOnceAndAgainWhenTheFileChanges) {
  fs::create_directory(tmp_.Join("sdk"));
  std::string sdk = testing::CopySDKAgent(tmp_.Join("sdk"));
  // The test skips itself when the SDK agent cannot be copied in.
  if (sdk.empty()) GTEST_SKIP() << "the ACP SDK is not installed (scripts/bootstrap installs it)";
  std::string node = "exec /usr/bin/node " + sdk;
  // The SDK agent's `--version` runs node; a busy machine can take longer than 2 s to start it.
  osys::Override limit(versionLimit, std::chrono::nanoseconds(std::chrono::seconds(10)));
  // codex-acp is told to fail session/new with code -32000, which Probe reports as auth-required.
  Agent(bin_ + "/claude-code-acp", node + " --agent-version=1.0.0 --quota=true \"$@\"");
  Agent(bin_ + "/codex-acp", node + " --session-error=-32000 \"$@\"");
  Agent(bin_ + "/gemini", node + " \"$@\"");
  fs::create_directory(tmp_.Join("other"));
  // A fourth agent outside PATH, with the same file name as the first. It is reached only through
  // the config file, so it is listed as claude-code-acp-2.
  std::string fourth = Agent(tmp_.Join("other/claude-code-acp"), node + " --agent-version=2.0.0 \"$@\"");
  // The config holds a comment line, a blank line and one entry with an extra argument, --fast,
  // that should appear in its argv.
  ASSERT_EQ(WriteConfig("# mine\n\nclaude " + fourth + " --fast\n"), "");

  std::string got = testsupport::RunAs(acct_, [&]() -> std::string {
    // A fake clock in seconds. The catalog's now reads it by reference, so raising it changes the
    // seen_at of agents probed afterwards.
    std::int64_t clock = 1765400000;
    Catalog cat(Fixed(), {[&](Catalog& c) {
                  c.now = [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(clock)); };
                }});
    std::ostringstream out;
    auto l = cat.List(context::Background(), false);
    if (!l) return l.error().Text();
    for (const auto& a : l->agents) out << Row(a) << " seen=" << a.seen_at << "\n";
    out << "pick=" << l->pick << " scanned=" << l->scanned_at << "\n";
    // Moving the clock on by 60 s gives any agent probed again a seen_at one minute after the
    // cached ones.
    clock += 60;
    // A new file in gemini's place: only it is probed again.
    std::string g = bin_ + "/gemini";
    // The new script is written beside the old one and renamed over it, which puts a different
    // file at the same path, the change the per-file cache must notice.
    std::string body = "#!/bin/sh\necho \"$0 $*\" >> " + log_ + "\n" + node + " --agent-version=3.1 \"$@\"\n";
    std::ofstream(g + ".new") << body;
    ::chmod((g + ".new").c_str(), 0755);
    ::rename((g + ".new").c_str(), g.c_str());
    auto again = cat.List(context::Background(), false);
    if (!again) return again.error().Text();
    for (const auto& a : again->agents) out << a.name << " seen=" << a.seen_at << " version=" << a.version << "\n";
    // Named on a listed but unusable agent fails with the agent's reason and does not return the
    // agent.
    auto named = cat.Named(context::Background(), "codex-acp");
    out << "named codex-acp: " << (named ? named->name : named.error().Text()) << "\n";
    auto absent = cat.Named(context::Background(), "nope");
    out << "named nope: " << (absent ? absent->name : absent.error().Text()) << "\n";
    // codex-acp is unusable, so the expectation below has "codex" resolve to claude-code-acp, the
    // pick.
    auto r1 = cat.Resolve(context::Background(), "codex");
    out << "resolve codex: " << (r1 ? r1->name : r1.error().Text()) << "\n";
    auto r2 = cat.Resolve(context::Background(), "gemini");
    out << "resolve gemini: " << (r2 ? r2->name : r2.error().Text()) << "\n";
    // LookPath searches the Fixed PATH, so it finds gemini in bin_.
    auto lp = cat.LookPath(context::Background(), "gemini");
    out << "lookpath: " << (lp ? *lp : lp.error().Text()) << "\n";
    return out.str();
  });
  std::string c1 = bin_ + "/claude-code-acp", c2 = bin_ + "/codex-acp", g = bin_ + "/gemini";
  // seen1 is the clock's starting value and seen2 is 60 s later. Only gemini, the replaced file,
  // carries seen2 in the second listing.
  std::string seen1 = "2025-12-10T20:53:20Z", seen2 = "2025-12-10T20:54:20Z";
  // The expectations: codex-acp and gemini report no agent version, so their version comes from
  // `--version`; gemini's argv gains --acp; the config entry keeps --fast and has source=config;
  // and the second listing gives gemini its new version 3.1.
  EXPECT_EQ(got, "claude-code-acp kind=claude usable=true reason= version=1.0.0 quota=true source=scan argv=" + c1 +
                     " seen=" + seen1 +
                     "\n"
                     "codex-acp kind=codex usable=false reason=auth-required version=sdk-agent 0.9.1 quota=false "
                     "source=scan argv=" +
                     c2 + " seen=" + seen1 +
                     "\n"
                     "gemini kind=gemini usable=true reason= version=sdk-agent 0.9.1 quota=false source=scan argv=" +
                     g + " --acp seen=" + seen1 +
                     "\n"
                     "claude-code-acp-2 kind=claude usable=true reason= version=2.0.0 quota=false source=config argv=" +
                     fourth + " --fast seen=" + seen1 + "\npick=claude-code-acp scanned=" + seen1 +
                     "\n"
                     "claude-code-acp seen=" +
                     seen1 + " version=1.0.0\ncodex-acp seen=" + seen1 + " version=sdk-agent 0.9.1\ngemini seen=" +
                     seen2 + " version=3.1\nclaude-code-acp-2 seen=" + seen1 +
                     " version=2.0.0\n"
                     "named codex-acp: acp agent unusable: codex-acp: auth-required\n"
                     "named nope: acp agent not found: nope\n"
                     "resolve codex: claude-code-acp\n"
                     "resolve gemini: gemini\n"
                     "lookpath: " +
                     g + "\n");
  EXPECT_EQ(Runs(c1), 1);  // probed once over seven scans
  // codex-acp reports no version in initialize, so `--version` runs once besides the probe.
  EXPECT_EQ(Runs(c2), 2);  // probe and --version
  EXPECT_EQ(Runs(fourth), 1);
  // No process of the account may outlive the probes.
  EXPECT_FALSE(testing::AnyProcessOf(acct_.uid));
}

// Each stand-in answers only once all four have started: probed one after
// another, the first would wait out its time-out for the others.
TEST_F(Catalogs, TheProbesOfAScanRunSideBySide) {
  // The marks folder belongs to the account so the agents, running as it, can create files in it.
  const std::string marks = tmp_.Join("marks");
  fs::create_directory(marks);
  ASSERT_EQ(::chown(marks.c_str(), acct_.uid, acct_.gid), 0);
  // Each agent marks itself with its PID, then waits for four marks, polling at most 200 × 0.05 s
  // = 10 s. That is longer than the 3 s probe timeout, so probes run one after another would time
  // out.
  const std::string body =
      "[ \"$1\" = --version ] && exit 0\n"
      "touch " +
      marks +
      "/$$\n"
      "i=0; while [ $(ls " +
      marks + " | wc -l) -lt 4 ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n" + std::string(kQuickAgent);
  Agent(bin_ + "/claude-code-acp", body);
  Agent(bin_ + "/codex-acp", body);
  Agent(bin_ + "/gemini", body);
  fs::create_directory(tmp_.Join("other"));
  // Reached only through the config with kind codex. It is listed under its file name, "agent".
  std::string fourth = Agent(tmp_.Join("other/agent"), body);
  ASSERT_EQ(WriteConfig("codex " + fourth + "\n"), "");

  std::string got = testsupport::RunAs(acct_, [&]() -> std::string {
    Catalog cat(Fixed(), {[](Catalog& c) { c.timeout = std::chrono::seconds(3); }});
    auto l = cat.List(context::Background(), false);
    if (!l) return l.error().Text();
    std::string out;
    for (const auto& a : l->agents) out += fmt::format("{} usable={} reason={}\n", a.name, a.usable, a.reason);
    return out;
  });
  EXPECT_EQ(got,
            "claude-code-acp usable=true reason=\ncodex-acp usable=true reason=\ngemini usable=true reason=\n"
            "agent usable=true reason=\n");
  EXPECT_FALSE(testing::AnyProcessOf(acct_.uid));
}

TEST_F(Catalogs, RefusedFilesStillScanTheBuiltInAgents) {
  // A built-in agent that must stay usable whatever happens to the config file.
  Agent(bin_ + "/claude-code-acp", std::string(kQuickAgent));
  std::string marker = tmp_.Join("ran");
  std::string plain = tmp_.Join("plain");
  // A script without execute permission that leaves a marker file if it ever runs. It is the link
  // target in one case and a configured program at the end.
  std::ofstream(plain) << "#!/bin/sh\ntouch " << marker << "\n";
  ::chmod(plain.c_str(), 0644);
  std::string cfg = acct_.home + "/.config/vormel/acp-agents";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string want_err;  // after the file's path and ": "
  } cases[] = {
      {"relative program", [&] { ASSERT_EQ(WriteConfig("claude ./claude-code-acp\n"), ""); },
       "is not a clean absolute path"},
      {"too big", [&] { ASSERT_EQ(WriteConfig(std::string(16385, '#')), ""); }, "?"},
      {"group-writable", [&] { ASSERT_EQ(WriteConfig("claude /bin/true\n", 0620), ""); }, "?"},
      {"a link",
       [&] {
         // The file is written first to create its folder as the account, then replaced by a
         // symlink to plain.
         ASSERT_EQ(WriteConfig(""), "");
         fs::remove(cfg);
         fs::create_symlink(plain, cfg);
       },
       "?"},
      {"another account's",
       [&] {
         // The file is written as the account, then handed to root, so another account owns it.
         ASSERT_EQ(WriteConfig("claude /bin/true\n"), "");
         ASSERT_EQ(::chown(cfg.c_str(), 0, 0), 0);
       },
       "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    std::string got = testsupport::RunAs(acct_, [&]() -> std::string {
      std::vector<std::string> logged;
      // Captures log lines in logged. The previous sink is put back before returning.
      auto prev = log::SetSink([&](std::string_view line) { logged.emplace_back(line); });
      Catalog cat(Fixed());
      std::string out;
      // Two Lists per case; the expectation of logged=1 checks that the refusal is logged once
      // rather than on every scan.
      for (int i = 0; i < 2; i++) {
        auto l = cat.List(context::Background(), false);
        if (!l) return l.error().Text();
        for (const auto& a : l->agents) out += a.name + (a.usable ? " usable;" : " unusable;");
      }
      log::SetSink(prev);
      out += fmt::format(" logged={}", logged.size());
      for (const auto& l : logged) out += " | " + l;
      return out;
    });
    EXPECT_TRUE(got.starts_with("claude-code-acp usable;claude-code-acp usable; logged=1 | ")) << got;
    EXPECT_NE(got.find("acp_discovery: acp-agents file ignored; table entries still scanned"), std::string::npos)
        << got;
    EXPECT_NE(got.find("acp_discovery: acp-agents file refused: " + cfg + ": "), std::string::npos) << got;
    if (c.want_err != "?") {
      EXPECT_NE(got.find(c.want_err), std::string::npos) << got;
    }
    // Clears the config so the next case starts from no file.
    fs::remove_all(acct_.home + "/.config/vormel");
  }
  // A configured program that is not executable is listed, never started.
  ASSERT_EQ(WriteConfig("mine " + plain + "\n"), "");
  std::string got = testsupport::RunAs(acct_, [&]() -> std::string {
    Catalog cat(Fixed());
    // Scan returns each entry's agent together with the probe error text, which List does not
    // show.
    auto s = cat.Scan(context::Background(), false);
    if (!s) return s.error().Text();
    std::string out;
    for (const auto& e : *s) out += Row(e.Agent) + " err=" + e.Err + "\n";
    return out;
  });
  // The configured program is listed as unusable with reason probe-failed. The built-in agent's
  // version is empty because its script sends no agentInfo and prints nothing for `--version`.
  EXPECT_EQ(got, "claude-code-acp kind=claude usable=true reason= version= quota=false source=scan argv=" + bin_ +
                     "/claude-code-acp err=\nplain kind=mine usable=false reason=probe-failed version= quota=false "
                     "source=config argv=" +
                     plain + " err=" + plain + " is not an executable file\n");
  struct stat st;
  // The missing marker shows that plain was never started.
  EXPECT_NE(::stat(marker.c_str(), &st), 0);
}

TEST_F(Catalogs, AScanEndedByItsContextLeavesTheCache) {
  const std::string agent = Agent(bin_ + "/claude-code-acp", std::string(kQuickAgent));
  std::string got = testsupport::RunAs(acct_, [&]() -> std::string {
    Catalog cat(Fixed());
    // The first scan fills the cache with a usable entry.
    auto first = cat.Scan(context::Background(), false);
    if (!first || first->size() != 1) return "first scan failed";
    // The context is canceled before the scan starts.
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel();
    // Its probe fails at once; had the failed entry replaced the cache, the
    // next scan would reuse it and answer unusable.
    auto ended = cat.Scan(ctx, true);
    // The ended scan's probe may or may not have started the agent before
    // it was killed; the third scan starts none.
    const int before = Runs(agent);
    auto again = cat.Scan(context::Background(), false);
    if (!again || again->size() != 1) return "third scan failed";
    return (ended ? std::string("no error") : ended.error().Text()) +
           " usable=" + ((*again)[0].Agent.usable ? "true" : "false") +
           " probed_again=" + (Runs(agent) != before ? "true" : "false");
  });
  // The ended scan reports the context's own error, and the third scan answers from the cache
  // without a new run.
  EXPECT_EQ(got, "context canceled usable=true probed_again=false");
}

// With no agents in bin_, the expectation is an empty list and no pick.
TEST_F(Catalogs, NothingInstalled) {
  std::string got = testsupport::RunAs(acct_, [&]() -> std::string {
    Catalog cat(Fixed());
    auto l = cat.List(context::Background(), true);
    if (!l) return l.error().Text();
    // An empty name asks for any usable agent. The error wraps ErrAgentNotFound, so errors::Is
    // matches it.
    auto r = cat.Resolve(context::Background(), "");
    return fmt::format("agents={} pick={} resolve={} notfound={}", l->agents.size(), l->pick,
                       r ? "found" : r.error().Text(), !r && errors::Is(r.error(), ErrAgentNotFound));
  });
  EXPECT_EQ(got, "agents=0 pick= resolve=acp agent not found: no usable ACP agent notfound=true");
}

// Kinds are lowercased and aliases mapped, as Codex-ACP becomes codex. '#' starts a comment only
// at the start of a line. Line numbers start at 1 and count blank lines.
TEST(ParseConfig, Lines) {
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"comments and blanks", "# x\n\n  # y\n", ""},
      {"alias", "Codex-ACP /opt/bin/codex-acp --x", "codex:/opt/bin/codex-acp --x"},
      {"unknown kind kept", "mine /opt/a # not a comment", "mine:/opt/a # not a comment"},
      {"one word", "claude", "line 1: want <kind> <absolute-argv0> [args…]"},
      {"bad kind", "\n-x /a", "line 2: kind \"-x\" does not match ^[a-z0-9][a-z0-9._-]{0,31}$"},
      {"relative", "claude ./claude-code-acp", "line 1: argv0 \"./claude-code-acp\" is not a clean absolute path"},
      {"unclean", "claude /opt//x", "line 1: argv0 \"/opt//x\" is not a clean absolute path"},
      {"control byte", "claude /opt/x a\x7f", "line 1: word \"a\\x7f\" holds a control byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseConfig(c.in);
    std::string text;
    if (!got) {
      text = got.error().Text();
    } else {
      for (const auto& cand : *got) {
        text += cand.Kind + ":";
        for (std::size_t i = 0; i < cand.Argv.size(); i++) text += (i ? " " : "") + cand.Argv[i];
        // Every parsed candidate is marked as coming from the config.
        EXPECT_EQ(cand.Source, "config");
      }
    }
    EXPECT_EQ(text, c.want);
  }
}

TEST(NamedCandidates, UniqueNames) {
  std::string long32(32, 'a');
  // The table's built-in agents are named first, then the config entries by argv0's base name. A
  // repeated name gains -2, with the 32-byte name cut to 30 bytes to make room. "Bad Name!" is not
  // a valid name, so the entry takes its kind, mine.
  auto named = internal::namedCandidates(Catalog(nullptr).table, {{"codex", {"/opt/bin/codex-acp", "--x"}, "config"},
                                                                  {"claude", {"/opt/x/claude-code-acp"}, "config"},
                                                                  {"mine", {"/opt/" + long32}, "config"},
                                                                  {"mine", {"/opt/" + long32}, "config"},
                                                                  {"mine", {"/opt/Bad Name!"}, "config"}});
  std::string got;
  for (const auto& [c, name] : named) got += name + ",";
  EXPECT_EQ(got, "claude-code-acp,codex-acp,gemini,codex-acp-2,claude-code-acp-2," + long32 + "," +
                     std::string(30, 'a') + "-2,mine,");
}

TEST(LookPath, SkipsRelativeElements) {
  testsupport::TempDir tmp;
  testing::WriteScript(tmp.Join("tool"), "true");
  std::ofstream(tmp.Join("data")) << "x";
  fs::create_directory(tmp.Join("dir"));
  // "bin" is relative and the empty element is skipped. The trailing slash on tmp still gives the
  // plain path tmp/tool.
  auto found = internal::lookPath("tool", "bin::" + tmp.path() + "/");
  EXPECT_EQ(found ? *found : found.error().Text(), tmp.Join("tool"));
  ::chdir(tmp.path().c_str());
  EXPECT_EQ(internal::lookPath("tool", ".:bin").error().Text(), "not on the account's PATH");
  // A file without execute permission and a folder are both reported as not found.
  EXPECT_EQ(internal::lookPath("data", tmp.path()).error().Text(), "not on the account's PATH");
  EXPECT_EQ(internal::lookPath("dir", tmp.path()).error().Text(), "not on the account's PATH");
  EXPECT_EQ(internal::lookPath("a/tool", tmp.path()).error().Text(), "\"a/tool\" is not a bare name");
  // KindOf maps aliases without regard to case and gives nullopt for unknown names.
  EXPECT_EQ(KindOf("Codex-ACP"), std::optional<std::string>("codex"));
  EXPECT_EQ(KindOf("mine"), std::nullopt);
}

}  // namespace
}  // namespace vormel::acp_discovery
