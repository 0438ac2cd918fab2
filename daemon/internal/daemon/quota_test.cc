// The quota asks of an account's child as the daemon wires them: the live
// ask through the account's broker over the real tenant backend, and, when
// no running harness answers it, the SDK test agent started as the account
// and asked for its quota.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "daemon/internal/acp_discovery/agents_testing.h"
#include "daemon/internal/acp_discovery/probe.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/daemon/manager.h"
#include "daemon/internal/harness_host/wire.h"
#include "daemon/internal/harness_quota/updater.h"
#include "daemon/internal/tenant/backend.h"
#include "daemon/internal/tenant/harness/hosts.h"
#include "daemon/internal/testsupport/account_fixture.h"
#include "daemon/internal/testsupport/fake_backend.h"

namespace vormel::daemon {
namespace {

// A backend whose hosts answer the quota ask as the test says.
class AskedBackend final : public testsupport::FakeBackend, public spawn::HarnessQuotaAsker {
 public:
  using FakeBackend::FakeBackend;
  errors::Result<std::optional<protocol::HarnessQuota>> HarnessQuota(std::string_view,
                                                                     const std::vector<std::string>&) override {
    return answer;
  }
  errors::Result<std::optional<protocol::HarnessQuota>> answer = std::optional<protocol::HarnessQuota>();
};

// Found means a live harness was asked: its row, its refusal or its host's
// empty answer stand; a failure that asked none is no answer, so the reading
// goes on to start an agent.
TEST(LiveQuotaOf, FoundOnlyWhenALiveHarnessWasAsked) {
  protocol::HarnessQuota row;
  row.state = "ok";
  struct Case {
    std::string name;
    errors::Result<std::optional<protocol::HarnessQuota>> answer;
    bool found;
    std::string err, state;
  };
  const Case cases[] = {
      {"no live harness", std::optional<protocol::HarnessQuota>(), false, "", ""},
      {"a live harness answered", std::optional<protocol::HarnessQuota>(row), true, "", "ok"},
      {"the harness refused", errors::Fail(errors::Wrap("p/x", harness_host::ErrQuotaRefused)), true,
       "p/x: " + harness_host::ErrQuotaRefused.Text(), ""},
      {"the host answered no quota", errors::Fail(tenant::harness::ErrNoQuota), true,
       tenant::harness::ErrNoQuota.Text(), ""},
      {"the harnesses could not be listed", errors::Fail(errors::New("tenant/harness: list: permission denied")), false,
       "tenant/harness: list: permission denied", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AskedBackend hb("alice");
    hb.answer = c.answer;
    auto b = broker::Broker::New(&hb, "alice");
    auto got = LiveQuotaOf(b.get())(context::Background(), {"gemini"});
    EXPECT_EQ(got.found, c.found);
    EXPECT_EQ(got.err.Text(), c.err);
    EXPECT_EQ(got.row.state, c.state);
  }
}

class QuotaAsks : public testsupport::AccountTest {
 protected:
  void SetUp() override {
    if (!Account("vmtest-quota", &acct_)) return;
    agent_ = acp_discovery::testing::CopySDKAgent(tmp_.path());
    if (agent_.empty()) GTEST_SKIP() << "the ACP SDK is not installed (scripts/bootstrap installs it)";
    logs_ = OwnedDir("logs", acct_, 0700);
  }
  // The updater's reading of one ACP kind whose only agent is the SDK agent
  // run with args, as the account: the row and the methods the agent was
  // asked, one line.
  std::string Reading(const std::vector<std::string>& args, const std::string& log) {
    return testsupport::RunAs(acct_, [&]() -> std::string {
      tenant::Backend tb(std::nullopt);
      auto b = broker::Broker::New(&tb, acct_.name, {broker::WithHarnessBackend(&tb)});
      harness_quota::Config c;
      c.Env = [this](const context::Context&) -> errors::Result<harness_quota::Account> {
        return harness_quota::Account{acct_.name, acct_.uid, acct_.home, "/usr/local/bin:/usr/bin:/bin"};
      };
      std::vector<std::string> argv = {"/usr/bin/node", agent_, "--log=" + log};
      argv.insert(argv.end(), args.begin(), args.end());
      c.Agents = [argv](const context::Context&) -> errors::Result<std::vector<protocol::ACPAgent>> {
        protocol::ACPAgent a;
        a.name = "sdk-agent";
        a.kind = "gemini";
        a.argv = argv;
        a.usable = true;
        a.quota = true;
        return std::vector<protocol::ACPAgent>{a};
      };
      // As the account's child asks: its broker first, then a started agent.
      c.Live = LiveQuotaOf(b.get());
      c.Ask = acp_discovery::AskQuota;
      harness_quota::Updater u(c);
      if (auto st = u.Update(context::Background(), {"gemini"}); !st) return "update: " + st.error().Text();
      for (const auto& r : u.Rows()) {
        if (r.kind != "gemini") continue;
        return "source=" + r.source + " agent=" + r.agent + " state=" + r.state + " reason=" + r.reason;
      }
      return "no gemini row";
    });
  }
  // The methods the agent logged, in order.
  static std::vector<std::string> Asked(const std::string& log) {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      json::Value v;
      if (!json::Unmarshal(line, v)) continue;
      const json::Value* got = v.Find("got");
      if (got != nullptr && got->kind() == json::Value::Kind::String) out.push_back(got->text());
    }
    return out;
  }
  testsupport::TestAccount acct_;
  std::string agent_, logs_;
};

TEST_F(QuotaAsks, WithNoRunningHarnessTheUpdaterAsksAStartedAgent) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;  // the reading's start
    std::vector<std::string> asked;
  } cases[] = {
      {"the agent answers",
       {"--quota-answer"},
       "source=acp agent=sdk-agent state=ok reason=",
       {"initialize", "_vormel/quota"}},
      // The SDK answers a method it does not know with "Method not found".
      {"the agent knows no quota",
       {},
       R"(source=acp agent=sdk-agent state=failed reason=json-rpc error -32601: "Method not found": _vormel/quota)",
       {"initialize"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = logs_ + "/agent-" + std::to_string(n++) + ".jsonl";
    const std::string got = Reading(c.args, log);
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    EXPECT_EQ(Asked(log), c.asked);
  }
  EXPECT_FALSE(acp_discovery::testing::AnyProcessOf(acct_.uid)) << "an asked agent outlived its ask";
}

}  // namespace
}  // namespace vormel::daemon
