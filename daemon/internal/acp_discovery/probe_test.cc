// Probes of stand-in agents as a throwaway account: the agent on the
// published ACP SDK for what a real agent answers, scripts for what the
// SDK never does.
#include "daemon/internal/acp_discovery/probe.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "daemon/internal/acp_discovery/agents_testing.h"
#include "daemon/internal/testsupport/account_fixture.h"

namespace vormel::acp_discovery {
namespace {

using namespace std::chrono_literals;

// Each test runs its probes through RunAs as the fixture's account, so the check at the end of a
// test can look for leftover processes under that account's uid.
class Probes : public testsupport::AccountTest {
 protected:
  void SetUp() override {
    if (!Account("vmtest-acpd", &acct_)) return;
  }
  // The account facts given to Probe and versionFlag: the test account's name, uid and home, plus
  // a fixed search path string.
  acp_discovery::Account Facts() const {
    return acp_discovery::Account{acct_.name, acct_.uid, acct_.home, "/usr/local/bin:/usr/bin:/bin"};
  }
  // Flattens every field of the Probed result into one line, so a case compares with one EXPECT_EQ
  // and a mismatch shows which field differs. Probe gets a background context, so the caller adds
  // no deadline to timeout.
  std::string ProbeText(const std::vector<std::string>& argv, std::chrono::nanoseconds timeout) {
    return testsupport::RunAs(acct_, [&]() -> std::string {
      Probed p = Probe(context::Background(), Facts(), argv, timeout);
      return fmt::format("usable={} reason={} mcp={} pv={} load={} quota={} version={} err={}", p.Usable, p.Reason,
                         p.SupportsMCPServers, p.ProtocolVersion, p.LoadSession, p.Quota, p.Version, p.Err);
    });
  }
  testsupport::TestAccount acct_;
};

TEST_F(Probes, SDKAgent) {
  std::string agent = testing::CopySDKAgent(tmp_.path());
  if (agent.empty()) GTEST_SKIP() << "the ACP SDK is not installed (scripts/bootstrap installs it)";
  // The fields shared by every refused case: no MCP support, protocol version 1, loadSession true,
  // no quota and no version. The case then appends its own error text.
  const std::string rest = " mcp=false pv=1 load=true quota=false version= err=";
  // Worked expectations: the version " 1.2.3\a " comes back as 1.2.3; a quota given as "yes" reads
  // as false; -32000 maps to auth-required and -32602 to no-mcp-servers, except that -32602 after
  // the agent lists auth methods is still auth-required.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::chrono::nanoseconds timeout;
    std::string want;
  } cases[] = {
      {"usable", {}, 10s, "usable=true reason= mcp=true pv=1 load=true quota=false version= err="},
      {"quota true and a dirty version",
       {"--quota=true", "--agent-version= 1.2.3\a "},
       10s,
       "usable=true reason= mcp=true pv=1 load=true quota=true version=1.2.3 err="},
      {"quota as a string",
       {"--quota=yes"},
       10s,
       "usable=true reason= mcp=true pv=1 load=true quota=false version= err="},
      {"-32000",
       {"--session-error=-32000"},
       10s,
       "usable=false reason=auth-required" + rest + "json-rpc error -32000: refused by the test agent"},
      {"-32602",
       {"--session-error=-32602"},
       10s,
       "usable=false reason=no-mcp-servers" + rest + "json-rpc error -32602: refused by the test agent"},
      {"-32602 after auth methods",
       {"--auth", "--session-error=-32602"},
       10s,
       "usable=false reason=auth-required" + rest + "json-rpc error -32602: refused by the test agent"},
      // The limit covers node's start too, which alone can take seconds on a
      // busy machine; the agent must have answered initialize within it.
      {"session/new never answered",
       {"--session-silent"},
       10s,
       "usable=false reason=probe-failed" + rest + "session/new: no answer within the probe timeout (10s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The agent script runs under node at a fixed path, and each case's flags go after the script,
    // so they are arguments to the agent.
    std::vector<std::string> argv = {"/usr/bin/node", agent};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(ProbeText(argv, c.timeout), c.want);
  }
  // node's start alone can pass the 2 s a version run gets when the machine
  // is busy; the mute script shows the limit still ends a silent run.
  osys::Override limit(versionLimit, std::chrono::nanoseconds(10s));
  // Two version runs in one RunAs: the SDK agent, then a script that sleeps for 600 s and prints
  // nothing. Joined with "|", the expected "sdk-agent 0.9.1|" means the mute script gives an empty
  // version once the limit ends it.
  std::string version = testsupport::RunAs(acct_, [&] {
    return versionFlag(context::Background(), Facts(), agent) + "|" +
           versionFlag(context::Background(), Facts(), testing::WriteScript(tmp_.Join("mute"), "sleep 600"));
  });
  EXPECT_EQ(version, "sdk-agent 0.9.1|");
  // Checked after all cases, so a process left by any probe above fails the test, not only one
  // left by the last.
  EXPECT_FALSE(testing::AnyProcessOf(acct_.uid)) << "a probe left a process behind";
}

// The quota ask against the SDK agent: its answer as a row, the agent's
// refusal as the JSON-RPC error, silence up to the caller's deadline; no
// agent outlives an ask.
TEST_F(Probes, AskQuota) {
  // The same skip as in SDKAgent: without the SDK agent there is no agent to ask.
  std::string agent = testing::CopySDKAgent(tmp_.path());
  if (agent.empty()) GTEST_SKIP() << "the ACP SDK is not installed (scripts/bootstrap installs it)";
  // A case passes when the result starts with want or, when or_want is set, equals it exactly.
  // With a 3 s caller deadline, either the ask's own limit or the context may end first, and each
  // gives a different error.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::chrono::nanoseconds within;  // 0: no deadline of the caller's
    std::string want, or_want;        // the caller's deadline and the ask's own end at once
  } cases[] = {
      {"answered",
       {"--quota-answer"},
       0s,
       R"(row {"kind":"acp","transport":"acp","agent":"sdk","auth":"","state":"ok"})"},
      {"not a method of this agent", {}, 0s, "error json-rpc error -32601: \"Method not found\": _vormel/quota"},
      {"never answered",
       {"--quota-silent"},
       3s,
       "error _vormel/quota: no answer within the probe timeout",
       "error context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"/usr/bin/node", agent};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string got = testsupport::RunAs(acct_, [&]() -> std::string {
      context::Context ctx = context::Background();
      std::optional<context::WithCancelResult> limited;
      // A zero within means no caller deadline, and the background context is used as it is.
      if (c.within > 0s) {
        limited.emplace(context::WithTimeout(ctx, c.within));
        ctx = limited->ctx;
      }
      auto row = AskQuota(ctx, Facts(), argv);
      // The timeout context is cancelled as soon as AskQuota returns, whether or not it fired.
      if (limited) limited->cancel();
      // A success renders as "row " plus the marshalled row and a failure as "error " plus its
      // text, so one string check covers both.
      return row ? "row " + *json::Marshal(*row) : "error " + row.error().Text();
    });
    EXPECT_TRUE(got.starts_with(c.want) || (!c.or_want.empty() && got == c.or_want)) << got;
  }
  EXPECT_FALSE(testing::AnyProcessOf(acct_.uid)) << "an ask left a process behind";
}

// Shell scripts break the protocol in ways the SDK agent never does. Each non-empty body is
// written as its own script file, and the probe runs it with no arguments.
TEST_F(Probes, ScriptedAgents) {
  // A canned initialize answer with protocol version 1 and no auth methods, used by the scripts
  // that get past initialize.
  const std::string init = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1,"authMethods":[]}})";
  // Cases: a log line is quoted only up to a cut partway through; 2 MiB with no line feed goes
  // past the 1048576-byte line limit; a notification, a request, an answer with unknown id 7 and a
  // blank line are all skipped before the real initialize answer; an agent that stops after
  // initialize fails at session/new.
  struct Case {
    std::string name, body;
    std::chrono::nanoseconds timeout;
    std::string want;
  } cases[] = {
      {"log text first",
       "echo 'starting the agent, please wait while everything loads up and the model is warmed "
       "up for work'\ncat >/dev/null",
       10s,
       R"(usable=false reason=probe-failed mcp=false pv=0 load=false quota=false version= err=not JSON-RPC: "starting the agent, please wait while everything loads up and the model is warme")"},
      {"silence", "exec sleep 600", 10s,
       "usable=false reason=probe-failed mcp=false pv=0 load=false quota=false version= err=initialize: no answer "
       "within the probe timeout (10s)"},
      {"protocolVersion 0", "read l; echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":0}}'; cat",
       10s,
       "usable=false reason=probe-failed mcp=false pv=0 load=false quota=false version= err=initialize answered "
       "protocolVersion 0"},
      {"2 MiB without a line feed", "head -c 2097152 /dev/zero | tr '\\0' x; cat", 10s,
       "usable=false reason=probe-failed mcp=false pv=0 load=false quota=false version= err=initialize: a line over "
       "1048576 bytes"},
      {"notifications and requests skipped",
       "read l\necho '{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{}}'\n"
       "echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"fs/read_text_file\",\"params\":{}}'\n"
       "echo '{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}'\necho\necho '" +
           init + "'\nread l\necho '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"sessionId\":\"x\"}}'\ncat",
       10s, "usable=true reason= mcp=true pv=1 load=false quota=false version= err="},
      {"closes after initialize", "read l; echo '" + init + "'; read l", 10s,
       "usable=false reason=probe-failed mcp=false pv=1 load=false quota=false version= err=session/new: the agent "
       "closed its output"},
      {"not a program", "", 10s, ""},
  };
  // i names the written scripts a0, a1 and so on; it advances only for cases that have a body.
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case with an empty body probes a path that was never written, to show a failure to start.
    std::string path =
        c.body.empty() ? tmp_.Join("missing") : testing::WriteScript(tmp_.Join(fmt::format("a{}", i++)), c.body);
    std::string got = ProbeText({path}, c.timeout);
    if (c.body.empty()) {
      // This expectation is built here because it repeats the path, which is only known after tmp_
      // gives it.
      EXPECT_EQ(got, "usable=false reason=probe-failed mcp=false pv=0 load=false quota=false version= err=start " +
                         path + ": fork/exec " + path + ": no such file or directory");
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  EXPECT_FALSE(testing::AnyProcessOf(acct_.uid)) << "a probe left a process behind";
}

// Worked cases: leading and trailing spaces and the bell byte go (" 1.2.3\a " gives "1.2.3"); an
// inner space stays and a trailing line feed goes; the invalid byte is removed; 70 characters are
// cut to 64; 63 'a' plus a two-byte sequence gives 63 'a', so the sequence is dropped whole rather
// than split at byte 64; in "\t\x1b[0m" only the tab and escape byte go.
TEST(CleanVersion, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" 1.2.3\a ", "1.2.3"},
      {"tool 2.0.1\n", "tool 2.0.1"},
      {"v\xff"
       "1",
       "v1"},
      {std::string(70, 'a'), std::string(64, 'a')},
      {std::string(63, 'a') + "\xc3\xa9", std::string(63, 'a')},
      {"\t\x1b[0m", "[0m"},
  };
  // Streaming c.in shows the raw input when a case fails.
  for (const auto& c : cases) EXPECT_EQ(cleanVersion(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vormel::acp_discovery
