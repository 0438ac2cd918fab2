// ACP harness start requests as a throwaway account prepares them: stand-in
// agents and client programs on its PATH, the session listing, refusals.
#include "daemon/internal/serve/harness_acp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/testsupport/account_fixture.h"

namespace vormel::serve {
namespace {

namespace fs = std::filesystem;

// Writes an executable sh script at path. The script exits 0 for --version and answers the first
// line it reads with an initialize result of id 1. It answers the second line with id 2, splicing
// in session_reply, which is either a result or an error object. It then reads stdin until it
// closes, so the process stays up.
std::string Agent(const std::string& path, const std::string& session_reply) {
  std::ofstream(path) << "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\n"
                      << "read l; echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":1}}'\n"
                      << "read l; echo '{\"jsonrpc\":\"2.0\",\"id\":2," << session_reply << "}'\ncat >/dev/null\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

class ACPStarts : public testsupport::AccountTest {
 protected:
  void SetUp() override {
    // When Account fails, SetUp returns before creating any directory or script.
    if (!Account("vmtest-acpd", &acct_)) return;
    // Clears the account's vormel configuration before each test.
    fs::remove_all(acct_.home + "/.config/vormel");
    bin_ = tmp_.Join("bin");
    fs::create_directory(bin_);
    // claude-code-acp and codex-acp accept session creation. gemini answers it with an error,
    // which the "named unusable" case expects as "acp agent unusable".
    Agent(bin_ + "/claude-code-acp", R"("result":{"sessionId":"s"})");
    Agent(bin_ + "/codex-acp", R"("result":{"sessionId":"s"})");
    Agent(bin_ + "/gemini", R"("error":{"code":-32000,"message":"log in first"})");
  }
  // Runs fn as the account with a catalog over the stand-ins.
  std::string As(bool vormel_on_path, std::string daemon_bin,
                 const std::function<std::string(const SessionLister&)>& fn) {
    // Either puts an executable client script into bin_ or removes it, so vormelBinaryFor either
    // finds it on the account's PATH or falls back to daemon_bin.
    if (vormel_on_path) {
      std::ofstream(bin_ + "/" + paths::CurrentNames().Client) << "#!/bin/sh\n";
      ::chmod((bin_ + "/" + paths::CurrentNames().Client).c_str(), 0755);
    } else {
      fs::remove(bin_ + "/" + paths::CurrentNames().Client);
    }
    return testsupport::RunAs(acct_, [&]() -> std::string {
      // The resolver always returns the test account with bin_ first on PATH, so agent discovery
      // and LookPath see these scripts ahead of /usr/bin and /bin.
      auto cat = std::make_shared<acp_discovery::Catalog>(
          [a = acp_discovery::Account{acct_.name, acct_.uid, acct_.home, bin_ + ":/usr/bin:/bin"}](
              const context::Context&) -> errors::Result<acp_discovery::Account> { return a; });
      // The overrides replace the global hooks only for this scope; cat and daemon_bin are
      // captured by reference and outlive every call made inside fn.
      osys::Override catalogs(acpCatalogFor, [&](const std::string&) { return cat; });
      osys::Override own(daemonVormelBin, [&] { return daemon_bin; });
      // sid-plain is listed first and carries no harness; sid-codex reports "codex".
      SessionLister lister = [](const context::Context&) -> errors::Result<std::vector<protocol::SessionInfo>> {
        protocol::SessionInfo codex, plain;
        codex.sid = "sid-codex";
        codex.harness = "codex";
        plain.sid = "sid-plain";
        return std::vector<protocol::SessionInfo>{plain, codex};
      };
      return fn(lister);
    });
  }
  static broker::AttachIdentity Caller(std::string user, std::string tag, std::string name) {
    broker::AttachIdentity id;
    // With no user, the box is empty too, leaving an address of only tag and name.
    std::string box = user.empty() ? "" : "box";
    id.Stamp.From = protocol::Address{std::move(user), std::move(box), std::move(tag), std::move(name), ""};
    return id;
  }
  static std::string Text(const errors::Result<spawn::HarnessStart>& s) {
    // Refusals go through acpRefusalText, the same text a reply would carry.
    if (!s) return "refused: " + acpRefusalText(s.error());
    std::string argv;
    for (const auto& w : s->AgentArgv) argv += (argv.empty() ? "" : " ") + w;
    // plain is true only when the start has no terminal argv and no TERM.
    return fmt::format("ref={} cwd={} transport={} agent={} argv={} mcp={} tokens={} by={} plain={}", s->Ref, s->Cwd,
                       s->Transport, s->Agent, argv, s->MCPCommand, s->ContextTokens,
                       s->StartedBy ? s->StartedBy->address : "-", s->Argv.empty() && s->Env.Term.empty());
  }
  testsupport::TestAccount acct_;
  std::string bin_;
};

TEST_F(ACPStarts, Requests) {
  // Every accepted case expects the client script in bin_ as its MCP command.
  const std::string vormel = bin_ + "/" + paths::CurrentNames().Client;
  struct Case {
    std::string name;
    broker::AttachIdentity caller;
    protocol::HarnessStartRequest req;
    std::string want;
  } cases[] = {
      {"a codex session names no agent",
       Caller("alice", "s", "sid-codex"),
       {.harness = "p/h", .cwd = "/w"},
       "ref=p/h cwd=/w transport=acp agent=codex-acp argv=" + bin_ + "/codex-acp mcp=" + vormel +
           " tokens=0 by=" + Caller("alice", "s", "sid-codex").Stamp.From.String() + " plain=true"},
      {"a plain session gets the first usable",
       Caller("alice", "s", "sid-plain"),
       {.harness = "p/h"},
       "ref=p/h cwd= transport=acp agent=claude-code-acp argv=" + bin_ + "/claude-code-acp mcp=" + vormel +
           " tokens=0 by=" + Caller("alice", "s", "sid-plain").Stamp.From.String() + " plain=true"},
      {"no valid caller reference",
       Caller("", "d", "phone"),
       {.harness = "p/h", .context_tokens = 200000},
       "ref=p/h cwd= transport=acp agent=claude-code-acp argv=" + bin_ + "/claude-code-acp mcp=" + vormel +
           " tokens=200000 by=- plain=true"},
      {"context window for codex",
       Caller("alice", "s", "sid-plain"),
       {.harness = "p/h", .agent = "codex-acp", .context_tokens = 200000},
       "refused: harness.start: context window is for the claude agent only, not codex"},
      {"named unusable",
       Caller("alice", "s", "sid-plain"),
       {.harness = "p/h", .agent = "gemini"},
       "refused: acp agent unusable"},
      {"named absent",
       Caller("alice", "s", "sid-plain"),
       {.harness = "p/h", .agent = "nope"},
       "refused: acp agent not found"},
  };
  // All cases run in one As call, with the client on PATH and an empty daemon binary.
  std::string got = As(true, "", [&](const SessionLister& lister) {
    std::string out;
    for (const auto& c : cases)
      out += Text(acpStartFor(context::Background(), lister, acct_.name, c.caller, c.req)) + "\n";
    return out;
  });
  std::string want;
  // The results are compared as one joined string, so a failure shows every case at once.
  for (const auto& c : cases) want += c.want + "\n";
  EXPECT_EQ(got, want);
}

TEST_F(ACPStarts, TheClientProgram) {
  protocol::HarnessStartRequest req{.harness = "p/h"};
  auto caller = Caller("alice", "s", "sid-plain");
  // Without a client on PATH, the daemon's binary becomes the MCP command.
  std::string daemons = As(false, "/opt/vormel/bin/vormel", [&](const SessionLister& lister) {
    auto s = acpStartFor(context::Background(), lister, acct_.name, caller, req);
    return s ? s->MCPCommand : s.error().Text();
  });
  EXPECT_EQ(daemons, "/opt/vormel/bin/vormel");
  // With neither binary available, the start fails, and acpRefusalText falls back to the error's
  // full text.
  std::string none = As(false, "", [&](const SessionLister& lister) {
    auto s = acpStartFor(context::Background(), lister, acct_.name, caller, req);
    return s ? s->MCPCommand : acpRefusalText(s.error());
  });
  EXPECT_EQ(none, "harness.start: no vormel binary for the acp agent's mcp server");
}

TEST(ACPRefusal, Texts) {
  // Sentinels drop both their suffix and any outer wrapping.
  EXPECT_EQ(acpRefusalText(errors::WrapSuffix(acp_discovery::ErrAgentNotFound, "no usable ACP agent")),
            "acp agent not found");
  EXPECT_EQ(acpRefusalText(errors::Wrap("x", errors::WrapSuffix(acp_discovery::ErrAgentUnusable, "g: auth-required"))),
            "acp agent unusable");
  // Any other error keeps its wrap prefix, giving "acp_discovery: boom".
  EXPECT_EQ(acpRefusalText(errors::Wrap("acp_discovery", errors::New("boom"))), "acp_discovery: boom");
  protocol::ACPAgent noKind;
  noKind.name = "mine";
  // An agent with an empty kind is named by its name in the refusal.
  EXPECT_EQ(checkContextAgent(100000, noKind).error().Text(),
            "harness.start: context window is for the claude agent only, not mine");
  protocol::ACPAgent claude;
  claude.kind = "claude";
  EXPECT_TRUE(checkContextAgent(100000, claude));
}

}  // namespace
}  // namespace vormel::serve
