// Message delivery to an ACP harness against its floor, in one run, as a
// throwaway account (needs root, the built program and the ACP SDK): the
// account's broker over the tenant backend, the real `vormeld harness-host`
// and the SDK agent. Each round times a message from `message.send` until
// the message is acked (the agent's session/prompt answered), and a
// direct `prompt` op on the same harness through the same backend. Rounds
// alternate so that both see the same machine. Reported: p50 and p99 of
// each, in microseconds, and the ratio at p50.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/acp_discovery/agents_testing.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/harness_host/host.h"
#include "daemon/internal/messages/desk_testing.h"
#include "daemon/internal/tenant/backend.h"
#include "daemon/internal/tenant/policy/policy.h"
#include "daemon/internal/tenant/pty/harness_host.h"
#include "daemon/internal/tenant/pty/start.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::broker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kProject = "2026-12-17-bench";
constexpr int kRounds = 200;
const std::string kBox = "0123456789abcdef";
const std::string kFP = "SHA256:" + std::string(43, 'A');

using Clock = std::chrono::steady_clock;

std::int64_t Micros(Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

// The rounds, run as the account: "send=<us>,..." and "direct=<us>,...".
std::string Rounds(const testsupport::TestAccount& acct, const std::string& sdk) {
  const std::string ref = std::string(kProject) + "/agent";
  tenant::Backend backend(std::nullopt);
  messages::Config cfg;
  cfg.History = std::make_shared<messages::testing_support::FakeHistory>();
  cfg.Limits = messages::testing_support::Roomy;  // more rounds than a sender's 30 a minute
  auto b = Broker::New(&backend, acct.name, {WithMessageStore(cfg), WithHostFP(kBox), WithHarnessBackend(&backend)});
  b->Messages().Start();
  const std::string person = acct.name + "@" + kBox + "/d:laptop~" + kFP;
  std::string out;
  auto done = [&](std::string more) {
    (void)b->EndHostedHarness(ref, std::nullopt);
    (void)b->StopACPWork(30s);
    b->Messages().Stop();
    return out + more;
  };
  spawn::HarnessStart s;
  s.Ref = ref;
  s.Transport = "acp";
  s.Agent = "sdk";
  s.AgentArgv = {sdk};
  s.MCPCommand = "/bin/true";
  s.StartedBy = protocol::EndpointRef{person, kBox};
  if (auto st = b->StartHostedHarness(s); !st) return done("err=start: " + st.error().Text() + "\n");
  AttachIdentity who;
  who.FP = kFP;
  who.Kind = "tui";
  who.Stamp.From = *protocol::ParseCanonicalAddress(person);
  who.Stamp.Class = "human";
  auto sender = b->MessageSender(context::Background(), who);
  auto to = b->MessageTarget(context::Background(), who, "h:" + ref);
  if (!to) return done("err=target: " + to.error().Text() + "\n");
  // Until the message is acked, as message.wait answers it (turn notices
  // of one publisher are rate limited, newer replacing older).
  access_policy::Party me = access_policy::FromStamp(person, "human", acct.name, nullptr);
  auto await_done = [&](const std::string& id) {
    auto w = b->Messages().Wait(context::Background(), me, {.id = id, .until = "acked", .timeout_ms = 60000});
    return w.status.state == "acked";
  };
  std::string why;
  auto send = [&]() -> std::optional<Clock::duration> {
    auto t0 = Clock::now();
    auto sent = b->Messages().Send(sender, *to, {.to = "h:" + ref, .body = "please look"});
    if (!sent) {
      why = sent.error().Text();
      return std::nullopt;
    }
    if (!await_done(sent->id)) {
      why = "not acked: " + sent->id;
      return std::nullopt;
    }
    return Clock::now() - t0;
  };
  // The first message starts the permission watcher: not timed.
  if (!send()) return done("err=warm-up: " + why + "\n");
  std::string sends, directs;
  for (int i = 0; i < kRounds; ++i) {
    auto d = send();
    if (!d) return done(fmt::format("err=send {}: {}\n", i, why));
    sends += std::to_string(Micros(*d)) + ",";
    const std::string id = fmt::format("01K{:023d}", i);
    auto t0 = Clock::now();
    auto r = backend.HarnessPrompt(acct.name, ref, id, "vormel message " + id + " from x (human, text)\n\nplease look");
    if (!r || r->State != "done") return done("err=prompt\n");
    directs += std::to_string(Micros(Clock::now() - t0)) + ",";
  }
  return done("send=" + sends + "\ndirect=" + directs + "\n");
}

// The key=value lines of the rounds' text.
std::map<std::string, std::string> Lines(const std::string& text) {
  std::map<std::string, std::string> m;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = text.substr(at, nl - at);
    if (auto eq = line.find('='); eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

std::vector<std::int64_t> Parse(const std::string& csv) {
  std::vector<std::int64_t> v;
  std::size_t at = 0;
  for (std::size_t c; (c = csv.find(',', at)) != std::string::npos; at = c + 1)
    v.push_back(std::stoll(csv.substr(at, c - at)));
  std::sort(v.begin(), v.end());
  return v;
}

double At(const std::vector<std::int64_t>& sorted, double q) {
  return double(sorted[std::min(sorted.size() - 1, std::size_t(q * double(sorted.size())))]);
}

void BM_ACPMessageDelivery(benchmark::State& state) {
  if (!testsupport::CanCreateAccounts()) return state.SkipWithError("needs root to create a test account");
  auto acct = testsupport::EnsureTestAccount("vmtest-bbench");
  if (!acct) return state.SkipWithError(acct.error().Text().c_str());
  auto lease = testsupport::HoldTestAccount(*acct);
  if (!lease) return state.SkipWithError(lease.error().Text().c_str());
  testsupport::TempDir bin, etc;
  ::chmod(bin.path().c_str(), 0755);
  ::chmod(etc.path().c_str(), 0755);
  std::string sdk = acp_discovery::testing::CopySDKAgent(bin.path());
  if (sdk.empty()) return state.SkipWithError("the ACP SDK is not installed (scripts/bootstrap)");
  testsupport::WriteText(etc.Join("harness-limit"), "default 0\n");
  auto paths = tenant::pty::harnessPathsFor(acct->name, acct->home, kProject, "");
  if (!paths) return state.SkipWithError(paths.error().Text().c_str());
  fs::remove_all(paths->project_dir);
  const std::string copy = testsupport::ProgramForAccounts(VORMELD_PATH);
  std::string out;
  for (auto _ : state) {
    auto t0 = Clock::now();
    out = testsupport::RunAs(*acct, [&] {
      tenant::policy::SetChannelRoot(etc.path());
      tenant::pty::selfPath = [copy] { return errors::Result<std::string>(copy); };
      return Rounds(*acct, sdk);
    });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  auto rec = harness_host::LoadHostRecordFile(paths->project_dir, "host.json");
  if (rec && rec->pid > 1 && rec->state == "running") (void)::kill(pid_t(rec->pid), SIGKILL);
  fs::remove_all(paths->project_dir);
  auto m = Lines(out);
  if (!m["err"].empty() || m["send"].empty()) return state.SkipWithError(("rounds: " + out).c_str());
  auto sends = Parse(m["send"]), directs = Parse(m["direct"]);
  state.counters["send_p50_us"] = At(sends, 0.50);
  state.counters["send_p99_us"] = At(sends, 0.99);
  state.counters["prompt_p50_us"] = At(directs, 0.50);
  state.counters["prompt_p99_us"] = At(directs, 0.99);
  state.counters["ratio_p50"] = At(sends, 0.50) / At(directs, 0.50);
}
BENCHMARK(BM_ACPMessageDelivery)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vormel::broker
