// ACP harnesses in the real `vormeld harness-host`, run as a throwaway
// account: the SDK agent (on the published ACP SDK) and a scripted agent of
// these tests, started exactly as a real agent is.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/gotime/gotime.h"
#include "core/json/json.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/acp_discovery/agents_testing.h"
#include "daemon/internal/acp_transcript/acp_transcript.h"
#include "daemon/internal/harness_host/acp.h"
#include "daemon/internal/harness_host/host.h"
#include "daemon/internal/harness_host/perm_book.h"
#include "daemon/internal/harness_host/wire.h"
#include "daemon/internal/tenant/account/account.h"
#include "daemon/internal/tenant/pty/harness_host.h"
#include "daemon/internal/tenant/pty/harness_record.h"
#include "daemon/internal/tenant/pty/holders_testing.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::harness_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tenant::pty::HarnessRecord;

// The project the host is started for; its directory holds host.sock and the harness folders.
constexpr const char* kProject = "2026-12-02-acp";
// Message ids of prompts; a prompt repeating an id gets the stored reply of that message's turn.
constexpr const char* kMsg1 = "01J00000000000000000000001";
constexpr const char* kMsg2 = "01J00000000000000000000002";

// A file that cannot be opened gives no lines.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Each test runs a real harness host as the throwaway account, with the SDK agent and the scripted
// agent copied into a temporary bin directory the account can read.
class ACPHost : public tenant::pty::HolderAccountTest {
 protected:
  ACPHost() : HolderAccountTest("vmtest-hacp") {}

  void SetUp() override {
    HolderAccountTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ::chmod(bin_.path().c_str(), 0755);
    sdk_ = acp_discovery::testing::CopySDKAgent(bin_.path());
    if (sdk_.empty()) GTEST_SKIP() << "the ACP SDK is not installed (scripts/bootstrap)";
    scripted_ = bin_.Join("scripted_agent.mjs");
    fs::copy_file(SCRIPTED_AGENT, scripted_);
    ::chmod(scripted_.c_str(), 0755);
    logs_ = bin_.Join("logs");
    fs::create_directory(logs_);
    ::chmod(logs_.c_str(), 0777);
    project_dir_ = FreshProjectDir(kProject);
    ASSERT_FALSE(project_dir_.empty());
    host_ = StartHost();
    ASSERT_GT(host_, 0);
  }
  void TearDown() override {
    // SIGTERM, then polls every 20 ms until kill with signal 0 no longer finds the host, so the
    // tree is removed only once the host is gone.
    if (host_ > 0) {
      (void)::kill(host_, SIGTERM);
      while (::kill(host_, 0) == 0) std::this_thread::sleep_for(20ms);
    }
    // A sweep of another test's daemon may add files while the tree goes.
    if (!project_dir_.empty()) tenant::pty::RemoveTree(project_dir_);
    HolderAccountTest::TearDown();
  }

  // The program the host runs, and its second of permission waits in
  // milliseconds (0: the program's own).
  virtual const char* HostProgram() const { return VORMELD_PATH; }
  // 0 leaves VORMEL_TEST_PERM_SECOND_MS unset.
  virtual int PermSecondMs() const { return 0; }

  pid_t StartHost() {
    // The start runs as the account and comes back as one string: "pid:" plus the pid on success,
    // otherwise the error text, which fails the test and yields -1.
    std::string got = RunAsAccount(HostProgram(), [&]() -> std::string {
      if (PermSecondMs() > 0) ::setenv("VORMEL_TEST_PERM_SECOND_MS", std::to_string(PermSecondMs()).c_str(), 1);
      auto user = tenant::account::RequireOwnUID(acct_.name);
      if (!user) return user.error().Text();
      auto pid = tenant::pty::StartHarnessHostMode(*user, kProject, "");
      return pid ? "pid:" + std::to_string(*pid) : pid.error().Text();
    });
    if (!got.starts_with("pid:")) {
      ADD_FAILURE() << got;
      return -1;
    }
    return std::stoi(got.substr(4));
  }

  // One exchange as the account; a refusal comes back as its reply.
  Reply Ask(const Request& req) {
    std::string sock = project_dir_ + "/host.sock";
    // The call runs as the account on a thread and its result crosses back as JSON text. A failed
    // call becomes a reply with code "client", overwritten by the code of a known error it
    // matches; the last match in the list wins.
    std::string got = testsupport::RunAsOnThread(acct_, [&]() -> std::string {
      auto r = CallHeld(sock, 30s, req);
      if (!r) {
        Reply failed{.error = r.error().Text(), .code = "client"};
        for (const auto* s : {&ErrHarnessExists, &ErrNotRunning, &ErrTurnBusy, &ErrNoTurn, &ErrNotACP, &ErrQuotaSilent,
                              &ErrQuotaRefused, &ErrNoSuchPermission, &ErrPermissionClosed, &ErrPermissionAnswered,
                              &ErrOptionNotOffered}) {
          if (errors::Is(r.error(), *s)) failed.code = codeOf(*s);
        }
        return *json::Marshal(failed);
      }
      return *json::Marshal(*r);
    });
    Reply out;
    if (auto st = json::Unmarshal(got, out); !st) ADD_FAILURE() << got;
    return out;
  }

  std::string Log(const std::string& name) { return logs_ + "/" + name + ".jsonl"; }

  // tokens become the request's context_tokens; the agent logs what it receives into Log(name).
  Reply StartSDK(const std::string& name, std::vector<std::string> flags = {}, std::int64_t tokens = 0,
                 std::optional<protocol::EndpointRef> by = std::nullopt) {
    std::vector<std::string> argv{sdk_, "--log=" + Log(name)};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return Ask(Request{.op = "start",
                       .name = name,
                       .started_by = by,
                       .transport = "acp",
                       .agent = "sdk",
                       .agent_argv = argv,
                       .mcp_command = "/bin/true",
                       .context_tokens = tokens});
  }
  // then selects how the scripted agent ends after its start.
  Reply StartScripted(const std::string& name, const std::string& then) {
    return Ask(Request{.op = "start",
                       .name = name,
                       .transport = "acp",
                       .agent = "scripted",
                       .agent_argv = {scripted_, "--then=" + then},
                       .mcp_command = "/bin/true"});
  }
  Reply Prompt(const std::string& name, const std::string& msg, const std::string& text) {
    return Ask(Request{.op = "prompt", .name = name, .message = msg, .text = text});
  }

  std::string Folder(const std::string& id) { return project_dir_ + "/" + id.substr(0, 16); }
  HarnessRecord Record(const std::string& id) {
    auto r = tenant::pty::loadHarnessRecord(Folder(id));
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(HarnessRecord{});
  }
  // Polls every 20 ms with no limit until the record says exited.
  HarnessRecord Ended(const std::string& id) {
    for (;;) {
      HarnessRecord r = Record(id);
      if (r.state == "exited") return r;
      std::this_thread::sleep_for(20ms);
    }
  }
  // What the agent logged it got, one JSON object a line.
  std::vector<json::Value> Got(const std::string& name) {
    std::vector<json::Value> out;
    // Lines that are not valid JSON are skipped.
    for (const auto& l : Lines(Log(name))) {
      json::Value v;
      if (json::Unmarshal(l, v)) out.push_back(v);
    }
    return out;
  }
  int Count(const std::string& name, const std::string& what) {
    int n = 0;
    // Each line counts at most once, when it contains "got":"<what>".
    for (const auto& l : Lines(Log(name))) n += l.find("\"got\":\"" + what + "\"") != std::string::npos;
    return n;
  }
  void WaitFor(const std::string& name, const std::string& what) {
    while (Count(name, what) == 0) std::this_thread::sleep_for(20ms);
  }

  // Until the agent has the prompt: the held call's child is forked before
  // the next exchange's pipe exists, so it cannot hold that pipe open.
  void AwaitPrompt(const std::string& name, const std::string& text) {
    // Polls the agent's log every 20 ms until it holds the prompt text.
    while (testsupport::ReadText(Log(name)).find("\"text\":\"" + text + "\"") == std::string::npos) {
      std::this_thread::sleep_for(20ms);
    }
  }
  // One permissions poll: the snapshot once its version differs from after.
  PermissionSnapshot Poll(const std::string& name, std::uint64_t after, std::int64_t deadline_s = 0) {
    Reply r = Ask(Request{.op = "permissions", .name = name, .after = after, .deadline_s = deadline_s});
    EXPECT_TRUE(r.ok) << r.error;
    PermissionSnapshot snap;
    EXPECT_TRUE(json::Unmarshal(r.permissions.text, snap)) << r.permissions.text;
    return snap;
  }
  // Polls until n entries are in the given state.
  PermissionSnapshot AwaitEntries(const std::string& name, std::size_t n, const std::string& state = "open") {
    std::uint64_t after = 0;
    // Each poll passes the last version seen, so the host answers only once something changed; the
    // first snapshot with at least n entries in state is returned.
    for (;;) {
      PermissionSnapshot snap = Poll(name, after);
      if (std::size_t(std::count_if(snap.entries.begin(), snap.entries.end(),
                                    [&](const PermissionEntry& e) { return e.state == state; })) >= n) {
        return snap;
      }
      after = snap.version;
    }
  }
  // The permission answers the agent logged, in its order.
  std::vector<std::string> Answers(const std::string& name) {
    struct line {
      std::string got;
      int call = -1;
      json::Raw answer;
      VORMEL_JSON(line, "t.line", json::F(&S::got, "got"), json::F(&S::call, "call"), json::F(&S::answer, "answer"));
    };
    std::vector<std::string> out;
    // Only the agent's permission lines are kept, each as the raw text of the answer it got.
    for (const auto& l : Lines(Log(name))) {
      line v;
      if (l.find(R"("got":"permission")") != std::string::npos && json::Unmarshal(l, v)) out.push_back(v.answer.text);
    }
    return out;
  }

  testsupport::TempDir bin_;
  std::string sdk_, scripted_, logs_, project_dir_;
  pid_t host_ = -1;
};

TEST_F(ACPHost, StartGivesARunningHarnessWithItsSessionAndExactEnvironment) {
  // 200000 context tokens reach the agent as CLAUDE_CODE_AUTO_COMPACT_WINDOW.
  Reply r = StartSDK("c", {}, 200000);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(r.harness);
  EXPECT_EQ(r.harness->state, "running");
  const std::string id = r.harness->id;
  // acp.json holds exactly these three fields with two-space indent and no final newline; turns is
  // absent because it is 0 and omitted when empty.
  EXPECT_EQ(testsupport::ReadText(Folder(id) + "/acp.json"),
            "{\n  \"session_id\": \"s-1\",\n  \"load_session\": true,\n  \"mcp_command\": \"/bin/true\"\n}");
  EXPECT_EQ(testsupport::PermBits(Folder(id) + "/acp.json"), 0600);

  auto lines = Lines(Log("c"));
  ASSERT_GE(lines.size(), 3u);
  // The environment: exactly the login facts, the window, and the starter's two.
  struct envLine {
    std::map<std::string, std::string> env;
    VORMEL_JSON(envLine, "t.envLine", json::F(&S::env, "env"));
  } first;
  ASSERT_TRUE(json::Unmarshal(lines[0], first));
  std::set<std::string> keys;
  for (const auto& [k, v] : first.env) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"HOME", "USER", "LOGNAME", "PATH", "CLAUDE_CODE_AUTO_COMPACT_WINDOW",
                                         "VORMEL_SID", "VORMEL_HARNESS"}));
  EXPECT_EQ(first.env["CLAUDE_CODE_AUTO_COMPACT_WINDOW"], "200000");
  EXPECT_EQ(first.env["HOME"], acct_.home);
  EXPECT_EQ(first.env["USER"], acct_.name);
  EXPECT_EQ(first.env["VORMEL_SID"], id);
  EXPECT_EQ(first.env["VORMEL_HARNESS"], std::string(kProject) + "/c");
  std::string session_new;
  // The last session/new line must hand the agent the MCP command with the harness id as
  // VORMEL_SID.
  for (const auto& l : lines) {
    if (l.find(R"("got":"session/new")") != std::string::npos) session_new = l;
  }
  EXPECT_NE(session_new.find(R"("mcpServers":[{"name":"vormel","command":"/bin/true","args":["mcp"],)"
                             R"("env":[{"name":"VORMEL_SID","value":")" +
                             id + "\"}]}]"),
            std::string::npos)
      << session_new;
}

TEST_F(ACPHost, APromptRunsOneTurnIntoTheTranscriptAndARepeatGetsTheStoredReply) {
  Reply r = StartSDK("c");
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id = r.harness->id;
  Reply t = Prompt("c", kMsg1, "hello");
  EXPECT_EQ(*json::Marshal(t), R"({"ok":true,"turn_state":"done","stop_reason":"end_turn"})");
  // The repeat gets the stored reply without a second session/prompt reaching the agent.
  Reply again = Prompt("c", kMsg1, "hello");
  EXPECT_EQ(*json::Marshal(again), *json::Marshal(t));
  EXPECT_EQ(Count("c", "session/prompt"), 1);

  // Four records: turn-start, the agent's two chunks "one" and "two", and turn-end. The chunks are
  // checked by line ending because the update is written as the agent sent it.
  auto lines = Lines(Folder(id) + "/transcript");
  ASSERT_EQ(lines.size(), 4u);
  std::vector<acp_transcript::Record> recs(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_TRUE(json::Unmarshal(lines[i], recs[i])) << lines[i];
  EXPECT_EQ(recs[0].kind, "turn-start");
  EXPECT_EQ(recs[0].turn, 1);
  EXPECT_EQ(recs[0].prompt, "hello");
  EXPECT_EQ(recs[0].message, kMsg1);
  for (int i : {1, 2}) {
    std::string text = i == 1 ? "one" : "two";
    EXPECT_TRUE(lines[std::size_t(i)].ends_with(
        R"("kind":"update","update":{"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk",)"
        R"("content":{"type":"text","text":")" +
        text + "\"}}}}"))
        << lines[std::size_t(i)];
  }
  EXPECT_EQ(recs[3].kind, "turn-end");
  EXPECT_EQ(recs[3].state, "done");
  EXPECT_EQ(recs[3].stop_reason, "end_turn");

  // The agent's own error answer fails the turn only; the next message is turn 2.
  Reply refused = Prompt("c", kMsg2, "refuse");
  EXPECT_EQ(*json::Marshal(refused), R"({"ok":true,"turn_state":"failed","turn_reason":"refused by the agent"})");
  EXPECT_EQ(Ask(Request{.op = "cancel", .name = "c"}).ok, true);  // nothing runs: nothing is sent
  EXPECT_EQ(Count("c", "session/cancel"), 0);
}

TEST_F(ACPHost, TwoPromptsOfOneMessageAtOnceRunOneTurn) {
  ASSERT_TRUE(StartSDK("c").ok);
  // Both prompts carry the same message, so one runs the turn and the other waits for it; both get
  // the same reply and the agent sees one session/prompt.
  auto a = std::async(std::launch::async, [&] { return Prompt("c", kMsg1, "hello"); });
  auto b = std::async(std::launch::async, [&] { return Prompt("c", kMsg1, "hello"); });
  Reply ra = a.get(), rb = b.get();
  EXPECT_EQ(*json::Marshal(ra), R"({"ok":true,"turn_state":"done","stop_reason":"end_turn"})");
  EXPECT_EQ(*json::Marshal(rb), *json::Marshal(ra));
  EXPECT_EQ(Count("c", "session/prompt"), 1);
}

TEST_F(ACPHost, AClientEndDuringATurnCancelsItAsEndedByTheClient) {
  Reply r = StartSDK("c");
  ASSERT_TRUE(r.ok) << r.error;
  // "hold" keeps the turn running until it is cancelled, so the second message is refused as
  // turn_busy.
  auto turn = std::async(std::launch::async, [&] { return Prompt("c", kMsg1, "hold"); });
  WaitFor("c", "session/prompt");
  Reply busy = Prompt("c", kMsg2, "other");
  EXPECT_EQ(busy.code, "turn_busy");
  // Ending the harness cancels the running turn: the agent gets one session/cancel and the turn
  // reply names who ended it.
  Reply end = Ask(Request{.op = "end", .name = "c", .ended_by = protocol::EndpointRef{.address = "alice@mac/s:build"}});
  EXPECT_TRUE(end.ok) << end.error;
  Reply t = turn.get();
  EXPECT_EQ(
      *json::Marshal(t),
      R"({"ok":true,"turn_state":"cancelled","turn_reason":"harness-ended","turn_ended":"ended-by alice@mac/s:build"})");
  EXPECT_EQ(Count("c", "session/cancel"), 1);
  HarnessRecord rec = Ended(r.harness->id);
  EXPECT_EQ(rec.end_reason, "ended-by alice@mac/s:build");
  EXPECT_EQ(Prompt("c", kMsg2, "again").code, "not_running");
}

TEST_F(ACPHost, TheHostsOwnEndCancelsARunningTurnAsHostEnded) {
  Reply r = StartSDK("c");
  ASSERT_TRUE(r.ok) << r.error;
  auto turn = std::async(std::launch::async, [&] { return Prompt("c", kMsg1, "hold"); });
  WaitFor("c", "session/prompt");
  // SIGTERM to the host ends its harnesses as host-ended; the agent exits with 0 and the
  // transcript's last record is the turn-end of the cancelled turn.
  ASSERT_EQ(::kill(host_, SIGTERM), 0);
  Reply t = turn.get();
  EXPECT_EQ(*json::Marshal(t),
            R"({"ok":true,"turn_state":"cancelled","turn_reason":"harness-ended","turn_ended":"host-ended"})");
  HarnessRecord rec = Ended(r.harness->id);
  EXPECT_EQ(rec.end_reason, "host-ended");
  EXPECT_EQ(rec.exit_code, 0);
  auto lines = Lines(Folder(r.harness->id) + "/transcript");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(R"("kind":"turn-end")"), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find(R"("reason":"harness-ended")"), std::string::npos) << lines.back();
}

TEST_F(ACPHost, AnAgentExitDuringATurnFailsTheTurnWithItsStatus) {
  Reply r = StartSDK("c");
  ASSERT_TRUE(r.ok) << r.error;
  // "exit 1" makes the agent exit mid-turn; the turn fails with the exit status, which is also the
  // harness's end reason and exit code.
  Reply t = Prompt("c", kMsg1, "exit 1");
  EXPECT_EQ(*json::Marshal(t),
            R"({"ok":true,"turn_state":"failed","turn_reason":"agent-exited 1","turn_ended":"agent-exited 1"})");
  HarnessRecord rec = Ended(r.harness->id);
  EXPECT_EQ(rec.end_reason, "agent-exited 1");
  EXPECT_EQ(rec.exit_code, 1);
  auto lines = Lines(Folder(r.harness->id) + "/transcript");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(R"("kind":"turn-end")"), std::string::npos);
  EXPECT_NE(lines.back().find(R"("state":"failed")"), std::string::npos);
}

TEST_F(ACPHost, QuotaAnswersRefusalsAndSilence) {
  ASSERT_TRUE(StartSDK("plain").ok);
  ASSERT_TRUE(StartSDK("answers", {"--quota-answer"}).ok);
  ASSERT_TRUE(StartSDK("silent", {"--quota-silent"}).ok);
  // The silent harness is asked first on its own thread, since its reply comes only once the host
  // gives up waiting.
  auto silent = std::async(std::launch::async, [&] { return Ask(Request{.op = "quota", .name = "silent"}); });
  Reply plain = Ask(Request{.op = "quota", .name = "plain"});
  EXPECT_EQ(plain.code, "quota_refused") << plain.error;
  Reply answers = Ask(Request{.op = "quota", .name = "answers"});
  ASSERT_TRUE(answers.ok) << answers.error;
  ASSERT_TRUE(answers.quota);
  EXPECT_EQ(answers.quota->kind, "acp");
  Reply s = silent.get();
  EXPECT_EQ(s.code, "quota_silent") << s.error;
  // None of it touched the harnesses.
  EXPECT_EQ(*json::Marshal(Prompt("silent", kMsg1, "hello")),
            R"({"ok":true,"turn_state":"done","stop_reason":"end_turn"})");
}

TEST_F(ACPHost, EndReasonsComeFromHowTheAgentEnded) {
  Reply exits = StartScripted("exits", "exit:3");
  ASSERT_TRUE(exits.ok) << exits.error;
  Reply closes = StartScripted("closes", "close-output");
  ASSERT_TRUE(closes.ok) << closes.error;
  Reply bad = StartScripted("bad", "bad-line");
  ASSERT_TRUE(bad.ok) << bad.error;
  Reply killed = StartSDK("killed");
  ASSERT_TRUE(killed.ok) << killed.error;
  // killed is ended from outside the host, by SIGTERM to its program pid.
  ASSERT_EQ(::kill(pid_t(killed.harness->program_pid), SIGTERM), 0);
  struct tc {
    Reply* r;
    std::string reason;
    int code;
  };
  for (const tc& c : {tc{&exits, "agent-exited 3", 3}, tc{&closes, "agent-protocol-error", 137},
                      tc{&bad, "agent-protocol-error", 137}, tc{&killed, "agent-killed SIGTERM", 143}}) {
    SCOPED_TRACE(c.reason);
    HarnessRecord rec = Ended(c.r->harness->id);
    EXPECT_EQ(rec.end_reason, c.reason);
    EXPECT_EQ(rec.exit_code, c.code);
  }
}

TEST_F(ACPHost, AnAgentThatDiesBeforeItsSessionLeavesNoTrace) {
  // /bin/false exits before answering initialize: the start fails, no harness folder is left, and
  // the name can be started again.
  Reply r = Ask(Request{.op = "start",
                        .name = "c",
                        .transport = "acp",
                        .agent = "none",
                        .agent_argv = {"/bin/false"},
                        .mcp_command = "/bin/true"});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.starts_with("harness_host: acp initialize: acp_client: the agent connection is closed"))
      << r.error;
  std::vector<std::string> left;
  for (const auto& d : fs::directory_iterator(project_dir_)) {
    if (d.is_directory()) left.push_back(d.path().filename());
  }
  EXPECT_TRUE(left.empty());
  EXPECT_TRUE(StartSDK("c").ok);
}

// Permissions the agent asks mid-turn wait in the host for the starter's
// answer; each request is answered once, with an option it offered.
TEST_F(ACPHost, PermissionsAskedMidTurnWaitForTheirAnswer) {
  const protocol::EndpointRef starter{.address = "alice@mac/s:starter"};
  ASSERT_TRUE(StartSDK("c", {}, 0, starter).ok);
  auto turn = std::async(std::launch::async, [&] { return Prompt("c", kMsg1, "ask 2"); });
  AwaitPrompt("c", "ask 2");
  PermissionSnapshot snap = AwaitEntries("c", 2);
  ASSERT_EQ(snap.entries.size(), 2u);
  for (const auto& e : snap.entries) {
    EXPECT_EQ(e.state, "open");
    ASSERT_TRUE(e.request);
    EXPECT_EQ(e.request->type, "permission_request");
    EXPECT_EQ(e.request->turn, kMsg1);
  }
  const std::string first = snap.entries[0].id, second = snap.entries[1].id;
  auto answer = [&](const std::string& id, const std::string& option, bool refused = false) {
    return Ask(Request{.op = "answer",
                       .name = "c",
                       .permission = id,
                       .option = option,
                       .refused = refused,
                       .answered_by = protocol::EndpointRef{.address = "alice@mac/s:starter"}});
  };
  // An option the request did not offer is refused and leaves the entry open.
  Reply bogus = answer(first, "sometimes");
  EXPECT_EQ(bogus.code, "perm_no_option") << bogus.error;
  PermissionSnapshot still = Poll("c", 0);
  EXPECT_EQ(still.entries[0].state, "open");
  Reply ok = answer(first, "allow");
  EXPECT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(answer(first, "allow").code, "perm_answered");
  // A refusal without an option is answered with the request's deny option.
  EXPECT_TRUE(answer(second, "", true).ok);
  Reply done = turn.get();
  EXPECT_EQ(done.turn_state, "done") << done.error;
  // Which request got which call number is the agent's order; the answers are the host's.
  std::vector<std::string> got = Answers("c");
  ASSERT_EQ(got.size(), 2u);
  // Compared as a multiset because the agent numbers the calls in its own order.
  std::multiset<std::string> answers{got[0], got[1]};
  EXPECT_EQ(answers, (std::multiset<std::string>{R"({"outcome":{"outcome":"selected","optionId":"allow"}})",
                                                 R"({"outcome":{"outcome":"selected","optionId":"deny"}})"}));
  // The turn's end closed nothing more: both were answered.
  PermissionSnapshot after = Poll("c", 0);
  for (const auto& e : after.entries) EXPECT_EQ(e.state, "answered") << e.id;
}

// Requests the host answers at once, without an entry: a fourth open one,
// one without a starter to ask, one outside any turn; and a turn's end
// closes the open ones.
TEST_F(ACPHost, PermissionsRefusedAtOnceOrClosedWithTheTurn) {
  Reply c = StartSDK("c", {}, 0, protocol::EndpointRef{.address = "alice@mac/s:starter"});
  ASSERT_TRUE(c.ok) << c.error;
  // The reasons of the answers given at once, from the transcript.
  auto reasons = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const auto& l : Lines(Folder(id) + "/transcript")) {
      acp_transcript::Record r;
      if (json::Unmarshal(l, r) && r.kind == "permission-answer") out.push_back(r.reason);
    }
    return out;
  };
  const std::string deny = R"({"outcome":{"outcome":"selected","optionId":"deny"}})";
  const std::string cancelled = R"({"outcome":{"outcome":"cancelled"}})";
  // "ask 4" makes four requests; three open entries and the fourth is refused at once with deny,
  // reason too-many-open.
  auto turn = std::async(std::launch::async, [&] { return Prompt("c", kMsg1, "ask 4"); });
  AwaitPrompt("c", "ask 4");
  PermissionSnapshot snap = AwaitEntries("c", 3);
  EXPECT_EQ(snap.entries.size(), 3u);
  while (Answers("c").empty()) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Answers("c"), (std::vector<std::string>{deny}));
  EXPECT_EQ(reasons(c.harness->id), (std::vector<std::string>{"too-many-open"}));
  // The turn ends: its open requests close.
  EXPECT_TRUE(Ask(Request{.op = "cancel", .name = "c"}).ok);
  (void)turn.get();
  PermissionSnapshot closed = AwaitEntries("c", 3, "closed");
  for (const auto& e : closed.entries) {
    EXPECT_EQ(e.reason, "turn-ended") << e.id;
    EXPECT_FALSE(e.request);
  }
  // Cancelling the turn closed the three open requests, each answered cancelled after the earlier
  // deny.
  EXPECT_EQ(Answers("c"), (std::vector<std::string>{deny, cancelled, cancelled, cancelled}));

  // No turn: cancelled at once.
  Reply later = Prompt("c", kMsg2, "ask later");
  EXPECT_EQ(later.turn_state, "done") << later.error;
  while (Answers("c").size() < 5) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Answers("c").back(), cancelled);
  EXPECT_EQ(reasons(c.harness->id).back(), "no-turn");

  // Nobody to ask: its first reject_once option.
  Reply d = StartSDK("d");
  ASSERT_TRUE(d.ok) << d.error;
  Reply t = Prompt("d", kMsg1, "ask 1");
  EXPECT_EQ(t.turn_state, "done") << t.error;
  EXPECT_EQ(Answers("d"), (std::vector<std::string>{deny}));
  EXPECT_EQ(reasons(d.harness->id), (std::vector<std::string>{"no-starter"}));
  EXPECT_TRUE(Poll("d", 0).entries.empty());
}

// The host of a program build whose permission books' second lasts 20 ms:
// a 60 s deadline passes in 1.2 s, the 30 s poll wait in 0.6 s. Stamps keep
// whole seconds.
class ACPHostShortSecond : public ACPHost {
 protected:
  // A host build whose permission books count 20 ms as a second.
  const char* HostProgram() const override { return VORMELD_PERM_CLOCK_PATH; }
  int PermSecondMs() const override { return 20; }

  // The permission-request records of a harness's transcript.
  std::vector<acp_transcript::Record> Requests(const std::string& id) {
    std::vector<acp_transcript::Record> out;
    for (const auto& l : Lines(Folder(id) + "/transcript")) {
      acp_transcript::Record r;
      if (json::Unmarshal(l, r) && r.kind == "permission-request") out.push_back(r);
    }
    return out;
  }
  // Floored to whole seconds before adding d, because the stamps keep whole seconds; two calls
  // bracket the deadline a request was given.
  static std::string StampIn(std::chrono::seconds d) {
    return gotime::UTCStamp(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + d);
  }
};

// A request opened before a poll with deadline_s 60 keeps the book's first
// deadline (600 s); one opened after it expires at 60 s, refused with its
// reject_once option, and its turn goes on.
TEST_F(ACPHostShortSecond, APollsDeadlineExpiresTheRequestsOpenedAfterIt) {
  Reply c = StartSDK("c", {}, 0, protocol::EndpointRef{.address = "alice@mac/s:starter"});
  ASSERT_TRUE(c.ok) << c.error;
  const std::string id = c.harness->id;
  const std::string allow = R"({"outcome":{"outcome":"selected","optionId":"allow"}})";
  const std::string deny = R"({"outcome":{"outcome":"selected","optionId":"deny"}})";

  // The first request opens before the poll that sets 60 s, so it keeps the 600 s deadline.
  const std::string before_first = StampIn(600s);
  auto first = std::async(std::launch::async, [&] { return Prompt("c", kMsg1, "ask 1"); });
  AwaitPrompt("c", "ask 1");
  PermissionSnapshot open = AwaitEntries("c", 1);
  const std::string after_first = StampIn(600s);
  ASSERT_EQ(open.entries.size(), 1u);
  (void)Poll("c", 0, 60);
  ASSERT_TRUE(Ask(Request{.op = "answer",
                          .name = "c",
                          .permission = open.entries[0].id,
                          .option = "allow",
                          .answered_by = protocol::EndpointRef{.address = "alice@mac/s:starter"}})
                  .ok);
  EXPECT_EQ(first.get().turn_state, "done");

  const std::string before_second = StampIn(60s);
  // The second request opens after that poll: 60 s of book time, about 1.2 s here, then it closes
  // with deny, reason deadline, by nobody, and the turn goes on.
  Reply second = Prompt("c", kMsg2, "ask 1");  // returns once its request expired
  const std::string after_second = StampIn(60s);
  EXPECT_EQ(second.turn_state, "done") << second.error;
  EXPECT_EQ(Answers("c"), (std::vector<std::string>{allow, deny}));

  PermissionSnapshot snap = Poll("c", 0);
  ASSERT_EQ(snap.entries.size(), 2u);
  EXPECT_EQ(snap.entries[0].state, "answered");
  const PermissionEntry& expired = snap.entries[1];
  EXPECT_EQ(expired.state, "closed");
  EXPECT_EQ(expired.reason, "deadline");
  EXPECT_EQ(expired.outcome, "selected");
  EXPECT_EQ(expired.option, "deny");
  EXPECT_EQ(expired.by, "");
  EXPECT_FALSE(expired.request);

  // The deadlines the requests were given: 600 s, then 60 s from their opening.
  std::vector<acp_transcript::Record> reqs = Requests(id);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_GE(reqs[0].deadline_at, before_first);
  EXPECT_LE(reqs[0].deadline_at, after_first);
  EXPECT_GE(reqs[1].deadline_at, before_second);
  EXPECT_LE(reqs[1].deadline_at, after_second);
  EXPECT_EQ(reqs[1].message, kMsg2);
}

// A poll at the current version with nothing changing returns after its
// wait with that version and the book as it was, open request included.
TEST_F(ACPHostShortSecond, APollWithNoChangeReturnsTheSameVersionAfterItsWait) {
  ASSERT_TRUE(StartSDK("c", {}, 0, protocol::EndpointRef{.address = "alice@mac/s:starter"}).ok);
  PermissionSnapshot empty = Poll("c", 0);
  // With nothing changing, the poll waits its 30 s of book time (about 0.6 s) and returns the same
  // version.
  PermissionSnapshot again = Poll("c", empty.version);
  EXPECT_EQ(again.version, empty.version);
  EXPECT_FALSE(again.ended);
  EXPECT_TRUE(again.entries.empty());

  auto turn = std::async(std::launch::async, [&] { return Prompt("c", kMsg1, "ask 1"); });
  AwaitPrompt("c", "ask 1");
  PermissionSnapshot open = AwaitEntries("c", 1);
  PermissionSnapshot still = Poll("c", open.version);
  EXPECT_EQ(still.version, open.version);
  ASSERT_EQ(still.entries.size(), 1u);
  EXPECT_EQ(still.entries[0].state, "open");
  ASSERT_TRUE(still.entries[0].request);
  EXPECT_EQ(still.entries[0].request->id, open.entries[0].id);
  EXPECT_TRUE(Ask(Request{.op = "cancel", .name = "c"}).ok);
  (void)turn.get();
}

// 33 requests closed (each at a 1 s deadline): the next poll keeps the
// newest 32; the oldest is gone for answers too.
TEST_F(ACPHostShortSecond, ThirtyThreeClosedRequestsPruneToTheNewest32) {
  ASSERT_TRUE(StartSDK("c", {}, 0, protocol::EndpointRef{.address = "alice@mac/s:starter"}).ok);
  (void)Poll("c", 0, 1);
  std::vector<std::string> ids;
  for (int turn = 0; turn < 11; ++turn) {
    char msg[27];
    // Ids ending 0010 to 0020, apart from kMsg1 and kMsg2; 22 fixed characters plus four digits
    // and the terminator fill 27.
    std::snprintf(msg, sizeof msg, "01J0000000000000000000%04d", turn + 10);
    Reply t = Prompt("c", msg, "ask 3");
    ASSERT_EQ(t.turn_state, "done") << t.error;
    if (turn == 0) {
      PermissionSnapshot s = Poll("c", 0);
      ASSERT_EQ(s.entries.size(), 3u);
      for (const auto& e : s.entries) ids.push_back(e.id);
    }
  }
  EXPECT_EQ(Answers("c").size(), 33u);
  PermissionSnapshot s = Poll("c", 0);
  // Of 33 closed entries the newest 32 stay: ids[0] is gone and ids[1] is now first.
  ASSERT_EQ(s.entries.size(), 32u);
  EXPECT_EQ(s.entries[0].id, ids[1]);
  EXPECT_EQ(s.entries[1].id, ids[2]);
  for (const auto& e : s.entries) {
    EXPECT_NE(e.id, ids[0]);
    EXPECT_EQ(e.state, "closed");
    EXPECT_EQ(e.reason, "deadline");
  }
  Reply gone = Ask(Request{.op = "answer",
                           .name = "c",
                           .permission = ids[0],
                           .option = "allow",
                           .answered_by = protocol::EndpointRef{.address = "alice@mac/s:starter"}});
  // A pruned request is unknown to answers too.
  EXPECT_EQ(gone.code, "perm_unknown") << gone.error;
}

}  // namespace
}  // namespace vormel::harness_host
