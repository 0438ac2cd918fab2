// A message to an ACP harness end to end, as a throwaway account: the
// account's broker over the child's tenant backend, the real
// `vormeld harness-host` started by it, and the SDK agent (on the published
// ACP SDK) as the harness's agent. The agent's own log shows the prompt it
// got; the desk shows the receipts and the notice board the turn.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/acp_discovery/agents_testing.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/messages/desk_testing.h"
#include "daemon/internal/tenant/backend.h"
#include "daemon/internal/tenant/pty/harness_host.h"
#include "daemon/internal/tenant/pty/holders_testing.h"

namespace vormel::broker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Names the project whose "agent" harness the test starts; FreshProjectDir gives that project's
// directory, and TearDown clears it.
constexpr const char* kProject = "2026-12-17-turns";
const std::string kBox = "0123456789abcdef";
// The same fingerprint goes into the person's address and into the attach identity's FP, so the
// sender's stamp and the identity agree.
const std::string kFP = "SHA256:" + std::string(43, 'A');

// Matches one content block of a logged session/prompt call; only its type and text are read.
struct promptBlock {
  std::string type, text;
  VORMEL_JSON(promptBlock, "t.promptBlock", json::F(&S::type, "type"), json::F(&S::text, "text"));
};
struct promptParams {
  std::string sessionId;
  std::vector<promptBlock> prompt;
  VORMEL_JSON(promptParams, "t.promptParams", json::F(&S::sessionId, "sessionId"), json::F(&S::prompt, "prompt"));
};
// One line of the agent's JSONL log: the method it got, under "got", and that call's params.
struct promptLine {
  std::string got;
  promptParams params;
  VORMEL_JSON(promptLine, "t.promptLine", json::F(&S::got, "got"), json::F(&S::params, "params"));
};

// The prompts the agent logged, in order.
std::vector<std::string> PromptsIn(const std::string& log) {
  // A log that cannot be opened yields no prompts. Lines without the session/prompt marker are
  // skipped before any JSON parse, lines that fail to unmarshal are dropped, and the texts of all
  // blocks of one prompt are joined into one string.
  std::ifstream in(log);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.find(R"("got":"session/prompt")") == std::string::npos) continue;
    promptLine p;
    if (!json::Unmarshal(line, p)) continue;
    std::string text;
    for (const auto& b : p.params.prompt) text += b.text;
    out.push_back(text);
  }
  return out;
}

// One line per value: text with its line feeds escaped.
std::string Escaped(std::string_view s) {
  std::string out;
  // Keeps a failed comparison's output on one line, for example "a\nb" becomes the five characters
  // a, backslash, n, b.
  for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// Runs the harness as the fixture's account. SetUp copies the SDK agent and prepares a log
// directory and a fresh project directory. TearDown kills any host left running and removes the
// project tree.
class RealACPTurns : public tenant::pty::HolderAccountTest {
 protected:
  RealACPTurns() : HolderAccountTest("vmtest-bturn") {}
  void SetUp() override {
    HolderAccountTest::SetUp();
    // A skip or fatal failure in the base SetUp leaves nothing more to prepare.
    if (IsSkipped() || HasFatalFailure()) return;
    ::chmod(bin_.path().c_str(), 0755);
    sdk_ = acp_discovery::testing::CopySDKAgent(bin_.path());
    // Without the SDK agent there is nothing to run, so the test is skipped rather than failed.
    if (sdk_.empty()) GTEST_SKIP() << "the ACP SDK is not installed (scripts/bootstrap)";
    logs_ = bin_.Join("logs");
    fs::create_directory(logs_);
    ::chmod(logs_.c_str(), 0777);
    // An empty path means the directory could not be prepared. The assertion stops SetUp there.
    project_dir_ = FreshProjectDir(kProject);
    ASSERT_FALSE(project_dir_.empty());
    // Written before any harness starts.
    testsupport::WriteText(etc_.Join("harness-limit"), "default 0\n");
  }
  void TearDown() override {
    // Checks both record files, so a host left by a failed run is killed. The pid > 1 check keeps
    // kill from being sent to pid 0, which is the caller's process group, or to pid 1.
    for (const char* name : {"host.json", "host.next.json"}) {
      auto rec = harness_host::LoadHostRecordFile(project_dir_, name);
      if (rec && rec->pid > 1 && rec->state == "running") (void)::kill(pid_t(rec->pid), SIGKILL);
    }
    // Only removed when SetUp got as far as choosing the directory.
    if (!project_dir_.empty()) tenant::pty::RemoveTree(project_dir_);
    HolderAccountTest::TearDown();
  }
  testsupport::TempDir bin_;
  std::string sdk_, logs_, project_dir_;
};

TEST_F(RealACPTurns, AMessageReachesTheAgentAsOnePromptAndIsAcked) {
  const std::string ref = std::string(kProject) + "/agent";
  const std::string log = logs_ + "/agent.jsonl";
  // The lambda's result comes back as text of key=value lines, which tenant::pty::Lines splits for
  // the checks below.
  std::string out = RunAsAccount(VORMELD_PATH, [&]() -> std::string {
    tenant::Backend backend(std::nullopt);
    messages::Config cfg;
    cfg.History = std::make_shared<messages::testing_support::FakeHistory>();
    auto b = Broker::New(&backend, acct_.name, {WithMessageStore(cfg), WithHostFP(kBox), WithHarnessBackend(&backend)});
    b->Messages().Start();
    // Subscribed before the harness starts, so both the running and the done notice of the turn
    // are queued on it.
    auto [sub, initial] = b->Notices().Subscribe({.Topics = {"harness.turn"}}, nullptr, "");
    const std::string person = acct_.name + "@" + kBox + "/d:laptop~" + kFP;
    std::string text;
    // Every exit path ends the harness, stops ACP work and the message store, then returns the
    // lines so far plus the failing step's line.
    auto done = [&](std::string more) {
      (void)b->EndHostedHarness(ref, std::nullopt);  // the host and its agent go with it
      (void)b->StopACPWork(30s);
      b->Messages().Stop();
      return text + more;
    };

    spawn::HarnessStart s;
    s.Ref = ref;
    s.Transport = "acp";
    s.Agent = "sdk";
    // Points the agent's log at the shared directory; PromptsIn reads that log after the lambda
    // returns.
    s.AgentArgv = {sdk_, "--log=" + log};
    s.MCPCommand = "/bin/true";
    s.StartedBy = protocol::EndpointRef{person, kBox};
    auto started = b->StartHostedHarness(s);
    if (!started) return done("start=" + started.error().Text() + "\n");
    text += "started=" + started->state + "\n";

    AttachIdentity who;
    who.FP = kFP;
    who.Kind = "tui";
    who.Stamp.From = *protocol::ParseCanonicalAddress(person);
    who.Stamp.Class = "human";
    auto sender = b->MessageSender(context::Background(), who);
    auto to = b->MessageTarget(context::Background(), who, "h:" + ref);
    if (!to) return done("target=" + to.error().Text() + "\n");
    // The body holds a line feed, which must reach the agent's prompt unchanged.
    auto sent = b->Messages().Send(sender, *to, {.to = "h:" + ref, .body = "please look\nat this"});
    if (!sent) return done("send=" + sent.error().Text() + "\n");
    text += "id=" + sent->id + "\n";

    access_policy::Party me = access_policy::FromStamp(person, "human", acct_.name, nullptr);
    protocol::MessageStatusResponse st;
    // Polls the status every 20 ms for up to 60 s until it is acked or refused. If the time runs
    // out, the last state seen is reported.
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      auto got = b->Messages().Status(me, sent->id);
      if (!got) return done("status=" + got.error().Text() + "\n");
      st = *got;
      if (st.state == "acked" || st.state == "refused") break;
      std::this_thread::sleep_for(20ms);
    }
    text += "state=" + st.state + "\n";
    std::string receipts;
    for (const auto& r : st.receipts)
      receipts += r.state + "/" + r.via + (r.reason.empty() ? "" : ":" + r.reason) + " ";
    text += "receipts=" + receipts + "\n";
    std::string states;
    // Waits, with no time limit, for two frames that carry a notice. Frames without one are not
    // counted.
    for (int n = 0; n < 2;) {
      protocol::NoticeFrame f;
      if (sub.Frames().TryNext(f) != notice_board::FrameQueue::Pop::kFrame) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (!f.notice) continue;
      ++n;
      // Each notice is written as state@ttl, for example "running@604800 ".
      states += f.notice->fields.at("state").text() + "@" + std::to_string(f.notice->ttl_s) + " ";
    }
    text += "notices=" + states + "\n";
    auto info = b->HostedHarnessStatus(ref);
    // When the status call fails, its error text stands in for the turn, so the check below shows
    // it.
    text += "turn=" + (info ? info->turn : info.error().Text()) + "\n";
    // Reported so the check can rebuild the prompt header, which names the sender's full address.
    text += "person=" + person + "\n";
    return done("");
  });
  auto m = tenant::pty::Lines(out);
  ASSERT_EQ(m["started"], "running") << out;
  ASSERT_FALSE(m["id"].empty()) << out;
  EXPECT_EQ(m["state"], "acked") << out;
  // Receipts are state/via: the queued and acked receipts have an empty via, and the delivered one
  // has "acp". Each ends in a space.
  EXPECT_EQ(m["receipts"], "queued/ delivered/acp acked/ ") << out;
  // 604800 s is seven days, the time to live both turn notices carry.
  EXPECT_EQ(m["notices"], "running@604800 done@604800 ") << out;
  EXPECT_EQ(m["turn"], "done") << out;
  auto prompts = PromptsIn(log);
  // The agent must have got the message as exactly one session/prompt, not split and not repeated.
  ASSERT_EQ(prompts.size(), 1u) << out;
  EXPECT_EQ(Escaped(prompts[0]),
            Escaped("vormel message " + m["id"] + " from " + m["person"] + " (human, text)\n\nplease look\nat this"));
}

}  // namespace
}  // namespace vormel::broker
