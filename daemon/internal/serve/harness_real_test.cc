// The harness verbs and streams end to end as a throwaway account, the way
// its per-account child serves them: the real tenant backend starts the
// real `vormeld harness-host`, whose terminal harnesses run real programs
// and whose ACP harness is the SDK agent (on the published ACP SDK), found
// through the account's agent catalog. Stream-protocol clients speak to the
// serve loop over socket pairs. Everything runs in a child process that has
// become the account; it writes down what went wrong, and the test checks
// that record.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/buildinfo/buildinfo.h"
#include "core/osys/osys.h"
#include "core/protocol/pty_frame.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/acp_discovery/agents_testing.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/serve/broker_hub.h"
#include "daemon/internal/serve/harness_acp.h"
#include "daemon/internal/serve/harness_serve.h"
#include "daemon/internal/serve/serve.h"
#include "daemon/internal/serve/serve_testing.h"
#include "daemon/internal/tenant/backend.h"
#include "daemon/internal/tenant/policy/policy.h"
#include "daemon/internal/tenant/pty/start.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::serve {
namespace {

namespace fs = std::filesystem;

// Waits are bounded by tries; the ctest time-out catches a hang.
constexpr int kTries = 1200;
constexpr auto kTry = std::chrono::milliseconds(50);
constexpr const char* kMsg = "01J00000000000000000000001";

void KillAccountProcesses(uid_t uid) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st{};
    if (::stat(e.path().c_str(), &st) == 0 && st.st_uid == uid) ::kill(pid_t(std::stoi(name)), SIGKILL);
  }
}

broker::AttachIdentity Person(const std::string& account, std::string role = "") {
  broker::AttachIdentity w;
  w.FP = "SHA256:" + std::string(43, 'R');
  w.Kind = "cli";
  w.Version = "dev";
  w.Role = std::move(role);
  w.Stamp.Class = std::string(broker::kClassHuman);
  if (auto a = protocol::ParseCanonicalAddress(account + "@box/d:laptop~" + w.FP)) w.Stamp.From = *a;
  return w;
}

// What the account's child saw, one line a failed check; the steps' times
// go to the test's output.
struct Record {
  std::string text;
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  void Step(std::string_view what) {
    const auto s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "harness test: %.1fs %.*s\n", s, int(what.size()), what.data());
  }
  void Check(std::string_view what, bool ok, std::string_view detail = "") {
    if (!ok) text += fmt::format("FAIL {}: {}\n", what, detail);
  }
  void Equal(std::string_view what, const std::string& got, const std::string& want) {
    Check(what, got == want, fmt::format("got {:?}, want {:?}", got, want));
  }
};

std::string ErrorOf(std::string_view payload) {
  protocol::ErrorResponse e;
  if (!json::Unmarshal(payload, e)) return "<not an error: " + std::string(payload) + ">";
  return e.error;
}

// A client that hangs up when it goes, so that its serve loop ends.
struct Conn : testing::Client {
  ~Conn() {
    if (client) HangUp();
  }
};

// The serve loop of the account's child for one connection.
struct Serving {
  BrokerHub& hub;
  audit::Recorder& rec;
  spawn::HarnessTranscripts* transcripts;
  std::string account;

  std::unique_ptr<Conn> Open(const broker::AttachIdentity& who, const std::string& init) {
    auto c = std::make_unique<Conn>();
    c->Start([this, who](const context::Context& ctx, Stream& s) {
      ServeOptions opts;
      opts.identity = who;
      opts.recorder = &rec;
      opts.transcripts = transcripts;
      opts.harness = ServeHarness;
      opts.harness_stream = HarnessStreamLoop;
      return Serve(ctx, &hub, nullptr, account, s, opts);
    });
    c->SendInit(init);
    return c;
  }
};

// The next PTY frame of one of the types, skipping the others; an empty
// frame of type 0 when the stream ends first.
protocol::PTYFrame NextFrame(testing::Client& c, std::initializer_list<std::uint8_t> want) {
  for (;;) {
    auto f = protocol::ReadPTYFrame(*c.client);
    if (!f) return {};
    for (auto t : want) {
      if (f->type == t) return *f;
    }
  }
}

std::int64_t LeadOf(const std::string& payload) {
  std::int64_t v = 0;
  for (char ch : payload.substr(0, 8)) v = (v << 8) | std::uint8_t(ch);
  return v;
}

std::string ClosedReason(const protocol::PTYFrame& f) {
  if (f.type != protocol::PTYClosed) return fmt::format("<frame type {}>", f.type);
  auto r = protocol::DecodeClosed(f.payload);
  return r ? *r : "<undecodable>";
}

// The chunks of a harness.stream until "end" or "error" (or max of them).
std::vector<protocol::SessionSyncChunk> Chunks(testing::Client& c, std::uint64_t id, std::size_t max, Record& r) {
  std::vector<protocol::SessionSyncChunk> out;
  while (out.size() < max) {
    auto f = protocol::ReadControl(*c.client);
    if (!f) break;
    r.Check("chunk frame", f->verb == "session.sync" && f->id == id, f->verb);
    protocol::SessionSyncChunk ch;
    if (!json::Unmarshal(f->payload.text, ch)) break;
    out.push_back(std::move(ch));
    if (out.back().kind == "end" || out.back().kind == "error") break;
  }
  return out;
}

std::string Text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

class RealHarnesses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root to create a test account";
    if (fs::exists(paths::UserDirsPath())) GTEST_SKIP() << "a user-dirs file moves user roots on this host";
    auto acct = testsupport::EnsureTestAccount("vmtest-hverbs");
    ASSERT_TRUE(acct) << acct.error().Text();
    acct_ = *acct;
    auto lease = testsupport::HoldTestAccount(acct_);  // the test ends every harness the account has
    ASSERT_TRUE(lease) << lease.error().Text();
    lease_ = std::move(*lease);
    KillAccountProcesses(acct_.uid);
    fs::remove_all(acct_.home + "/.vormel");
    fs::remove_all(acct_.home + "/data");
    fs::remove_all(acct_.home + "/.config/vormel");
    for (auto* d : {&etc_, &bin_}) ::chmod(d->path().c_str(), 0755);
    const std::string sdk = acp_discovery::testing::CopySDKAgent(bin_.path());
    if (sdk.empty()) GTEST_SKIP() << "the ACP SDK is not installed (scripts/bootstrap)";
    // The agent's own log of what it was sent, written as the account.
    agent_log_ = acct_.home + "/agent.jsonl";
    fs::remove(agent_log_);
    acp_discovery::testing::WriteScript(bin_.Join("claude-code-acp"),
                                        "exec /usr/bin/node " + sdk + " --log=" + agent_log_ + " \"$@\"");
    acp_discovery::testing::WriteScript(bin_.Join(paths::CurrentNames().Client), "exit 0");
  }
  void TearDown() override {
    if (acct_.uid != 0) KillAccountProcesses(acct_.uid);
  }

  testsupport::TestAccount acct_;
  testsupport::AccountLease lease_;
  testsupport::TempDir etc_, bin_;
  std::string agent_log_;
};

// The terminal harness: start, exists, read, waits, the stream kind's roles
// and refusals, harness.stream's seed and live chunks, the end, and the
// replay and transcript pages of ended harnesses.
void TerminalHarnesses(Serving& s, const std::string& account, const std::string& home, Record& r) {
  const auto me = Person(account);
  auto ctl = s.Open(me, R"({"kind":"control"})");
  std::uint64_t id = 0;
  auto ask = [&](std::string_view verb, const std::string& payload) { return ctl->Ask(verb, ++id, payload).payload; };
  const std::string ref = "2026-12-10-demo/echo";
  const std::string start = R"({"harness":")" + ref + R"(","argv":["/bin/sh","-c","echo hello; sleep 30"]})";

  protocol::HarnessStartResponse started;
  const std::string first = ask("harness.start", start);
  r.Check("start", bool(json::Unmarshal(first, started)), first);
  r.Equal("start kind", started.harness.kind, "sh");
  r.Equal("start state", started.harness.state, "running");
  r.Equal("start again", ErrorOf(ask("harness.start", start)), "harness exists");
  const std::string listed = ask("harness.ls", "{}");
  r.Check("listed", listed.starts_with(R"({"harnesses":[{)") && listed.find(ref) != std::string::npos, listed);

  r.Step("started");
  // Refused before any host: no project folder appears for them.
  auto root = paths::UserPathFor(account, home, {"harness"});
  auto entries = [&] {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(*root, ec)) out.insert(e.path().filename().string());
    return out;
  };
  const auto before = entries();
  const std::string inv = "protocol: invalid harness request: ";
  r.Equal("empty first word", ErrorOf(ask("harness.start", R"({"harness":"2026-12-11-none/x","argv":["","x"]})")),
          inv + "harness.start needs a program to run");
  r.Equal("unknown agent",
          ErrorOf(ask("harness.start", R"({"harness":"2026-12-11-none/a","transport":"acp","agent":"nope"})")),
          "acp agent not found");
  const std::string bad_ref = ErrorOf(ask("harness.start", R"({"harness":"2026-12-11-none","argv":["/bin/true"]})"));
  r.Check("bad reference", bad_ref.starts_with(inv + "harness.start: "), bad_ref);
  r.Equal("negative lines", ErrorOf(ask("harness.read", R"({"harness":")" + ref + R"(","lines":-1})")),
          inv + "harness.read lines -1 is outside 0..10000");
  r.Check("no host touched", entries() == before, fmt::format("{} entries, were {}", entries().size(), before.size()));

  r.Step("refusals");
  // Its output, rendered at 80x24.
  std::vector<std::string> lines;
  for (int i = 0; i < kTries; i++) {
    protocol::HarnessReadResponse read;
    if (json::Unmarshal(ask("harness.read", R"({"harness":")" + ref + R"("})"), read)) {
      lines.clear();
      for (const auto& l : read.lines) {
        if (!l.empty()) lines.push_back(Text(l));
      }
      if (std::find(lines.begin(), lines.end(), "hello") != lines.end()) break;
    }
    std::this_thread::sleep_for(kTry);
  }
  r.Check("read hello", lines.size() == 1 && lines[0] == "hello", fmt::format("{}", fmt::join(lines, "|")));
  r.Equal("read 10001", ErrorOf(ask("harness.read", R"({"harness":")" + ref + R"(","lines":10001})")),
          inv + "harness.read lines 10001 is outside 0..10000");
  r.Equal("wait 0", ErrorOf(ask("harness.wait", R"({"harness":")" + ref + R"(","timeout_ms":0})")), "timeout");
  r.Equal("wait 3600001", ErrorOf(ask("harness.wait", R"({"harness":")" + ref + R"(","timeout_ms":3600001})")),
          inv + "harness.wait timeout 1h0m0.001s is outside 0..1h0m0s");
  r.Equal("wait max", ErrorOf(ask("harness.wait", R"({"harness":")" + ref + R"(","timeout_ms":9223372036854775807})")),
          inv + "harness.wait timeout 2562047788015h12m55.807s is outside 0..1h0m0s");

  r.Step("read and waits");
  // The first stream without view writes, the second watches, a read-only
  // device is refused.
  const std::string init = R"({"kind":"harness","harness":")" + ref + R"(","cols":80,"rows":24})";
  auto writer = s.Open(me, init);
  auto role = NextFrame(*writer, {protocol::PTYRole, protocol::PTYClosed});
  r.Check("writer role", role.type == protocol::PTYRole && role.payload == std::string(1, '\1'), ClosedReason(role));
  auto watcher = s.Open(me, init);
  role = NextFrame(*watcher, {protocol::PTYRole, protocol::PTYClosed});
  r.Check("watcher role", role.type == protocol::PTYRole && role.payload == std::string(1, '\0'), ClosedReason(role));
  auto viewer = s.Open(Person(account, "viewer"), init);
  r.Equal("viewer device", ClosedReason(NextFrame(*viewer, {protocol::PTYClosed, protocol::PTYRole})),
          "read-only device");
  viewer->HangUp();

  // harness.stream on the running harness: the seed, then what is typed
  // (the terminal echoes it) as live chunks; the first frame is session.sync.
  auto sync = s.Open(me, R"({"kind":"control"})");
  sync->Send("harness.stream", 5, R"({"harness":")" + ref + R"("})");
  auto seed = Chunks(*sync, 5, 1, r);
  r.Check("stream seed", !seed.empty() && seed[0].kind == protocol::SyncSeed,
          seed.empty() ? "nothing" : seed[0].kind + " " + seed[0].error);
  r.Check("seed holds the output", !seed.empty() && Text(seed[0].payload).find("hello") != std::string::npos);
  if (!protocol::WritePTYFrame(*writer->client, protocol::PTYInput, "typed-abc")) r.Check("type", false);
  bool echoed = false;
  for (int i = 0; i < 50 && !echoed; i++) {
    auto c = Chunks(*sync, 5, 1, r);
    if (c.empty() || c[0].kind == "end" || c[0].kind == "error") break;
    r.Check("live chunk", c[0].kind == protocol::SyncLive || c[0].kind == protocol::SyncResize, c[0].kind);
    echoed = Text(c[0].payload).find("typed-abc") != std::string::npos;
  }
  r.Check("typed echoed through harness.stream", echoed);

  r.Step("streams");
  r.Equal("end", ask("harness.end", R"({"harness":")" + ref + R"("})"), R"({"ok":true})");
  r.Equal("end again", ErrorOf(ask("harness.end", R"({"harness":")" + ref + R"("})")), "harness not live");
  for (auto* c : {writer.get(), watcher.get(), sync.get()}) c->HangUp();
  for (auto* c : {writer.get(), watcher.get(), sync.get(), viewer.get()}) (void)c->Stop();  // they ended with it

  r.Step("ended");
  // The ended harness replays its output from the offset asked for.
  const std::string waited =
      ask("harness.wait", R"({"harness":")" + ref + R"(","states":["exited"],"timeout_ms":60000})");
  r.Check("ended", waited.find(R"("state":"exited")") != std::string::npos, waited);
  auto replay = [&](std::int64_t from, std::int64_t& lead) {
    auto c = s.Open(me, R"({"kind":"harness","harness":")" + ref + R"(","from_offset":)" + std::to_string(from) + "}");
    std::string data;
    lead = -1;
    for (;;) {
      auto f = NextFrame(*c, {protocol::PTYReplay, protocol::PTYClosed});
      if (f.type == protocol::PTYReplay) {
        if (lead < 0) {
          lead = LeadOf(f.payload);
          data += f.payload.substr(8);
        } else {
          data += f.payload;
        }
        continue;
      }
      r.Equal("replay closed", ClosedReason(f), "closed");
      break;
    }
    c->HangUp();
    (void)c->Stop();  // a replay ends by itself
    return data;
  };
  std::int64_t lead0 = 0, lead2 = 0;
  const std::string all = replay(0, lead0);
  const std::string from2 = replay(2, lead2);
  r.Check("replay holds hello", all.find("hello") != std::string::npos, all);
  r.Check("replay from 2", lead2 == lead0 + 2 && from2 == all.substr(2), fmt::format("{} {:?}", lead2, from2));

  r.Step("replays");
  // An ended harness with over 120000 transcript lines (the rows left on
  // its screen are not among them): its last 50000, newest page first,
  // then "end"; with no_transcript only "end".
  const std::string seq = "2026-12-10-demo/seq";
  const std::string seq_start =
      ask("harness.start", R"({"harness":")" + seq + R"(","argv":["/usr/bin/seq","120100"]})");
  r.Check("seq start", seq_start.find(R"("harness":{)") != std::string::npos, seq_start);
  const std::string seq_end =
      ask("harness.wait", R"({"harness":")" + seq + R"(","states":["exited"],"timeout_ms":600000})");
  r.Check("seq ended", seq_end.find(R"("state":"exited")") != std::string::npos, seq_end);
  std::vector<protocol::SessionSyncChunk> pages;
  for (int i = 0; i < 100; i++) {
    auto c = s.Open(me, R"({"kind":"control"})");
    c->Send("harness.stream", 8, R"({"harness":")" + seq + R"("})");
    pages = Chunks(*c, 8, 100, r);
    c->HangUp();
    (void)c->Stop();
    // The transcript is complete once its host has written it all out.
    if (pages.size() > 1 && pages[0].total_lines >= 120000) break;
    std::this_thread::sleep_for(kTry);
  }
  r.Check("pages", pages.size() == 26 && pages.back().kind == "end", fmt::format("{} chunks", pages.size()));
  if (pages.size() == 26) {
    const std::int64_t total = pages[0].total_lines;
    for (std::size_t i = 0; i < 25; i++) {
      r.Check("page",
              pages[i].kind == "transcript" && pages[i].first_line == total - 2000 * std::int64_t(i + 1) &&
                  pages[i].lines.size() == 2000,
              fmt::format("{}: {} from {} of {}", i, pages[i].lines.size(), pages[i].first_line, total));
    }
    bool newest = false;
    for (const auto& l : pages[0].lines) newest = newest || Text(l).find("120000") != std::string::npos;
    r.Check("newest page first", newest, Text(pages[0].lines.back()));
  }
  r.Step("pages");
  auto none = s.Open(me, R"({"kind":"control"})");
  none->Send("harness.stream", 9, R"({"harness":")" + seq + R"(","no_transcript":true})");
  auto only = Chunks(*none, 9, 100, r);
  r.Check("no_transcript", only.size() == 1 && only[0].kind == "end", fmt::format("{} chunks", only.size()));
  none->HangUp();
  (void)none->Stop();
  ctl->HangUp();
  (void)ctl->Stop();
}

// The ACP harness: started through the catalog, viewed through the stream
// kind (role 0, a replay from its start line, live records, keys that never
// reach it, "shell exited"), read, and the 65th open stream refused.
void ACPHarness(Serving& s, spawn::HarnessTurns& turns, const std::string& account, const std::string& agent_log,
                Record& r) {
  const auto me = Person(account);
  auto ctl = s.Open(me, R"({"kind":"control"})");
  std::uint64_t id = 0;
  auto ask = [&](std::string_view verb, const std::string& payload) { return ctl->Ask(verb, ++id, payload).payload; };
  const std::string ref = "2026-12-10-demo/agent";
  const std::string started =
      ask("harness.start", R"({"harness":")" + ref + R"(","transport":"acp","agent":"claude-code-acp"})");
  r.Check("acp start", started.find(R"("transport":"acp")") != std::string::npos, started);
  if (started.find(R"("transport":"acp")") == std::string::npos) return;

  r.Step("acp started");
  const std::string init = R"({"kind":"harness","harness":")" + ref + R"("})";
  auto view = s.Open(me, init);
  auto role = NextFrame(*view, {protocol::PTYRole, protocol::PTYClosed});
  r.Check("acp role 0", role.type == protocol::PTYRole && role.payload == std::string(1, '\0'), ClosedReason(role));
  auto first = NextFrame(*view, {protocol::PTYReplay, protocol::PTYClosed});
  r.Check("acp replay", first.type == protocol::PTYReplay && first.payload.size() >= 8, ClosedReason(first));
  const std::int64_t start_line = first.type == protocol::PTYReplay ? LeadOf(first.payload) : -1;

  // A turn's records arrive live.
  auto turn = turns.HarnessPrompt(account, ref, kMsg, "hello");
  r.Check("prompt", bool(turn), turn ? "" : turn.error().Text());
  std::string live;
  for (int i = 0; i < 100 && live.find("turn-end") == std::string::npos; i++) {
    auto f = NextFrame(*view, {protocol::PTYLive, protocol::PTYClosed});
    if (f.type != protocol::PTYLive) break;
    live += f.payload;
  }
  r.Check("live records", live.find("turn-start") != std::string::npos && live.find("turn-end") != std::string::npos,
          live);
  // Keys are a refused take: role 0 again, nothing reaches the agent.
  if (!protocol::WritePTYFrame(*view->client, protocol::PTYInput, "typed\r")) r.Check("type", false);
  role = NextFrame(*view, {protocol::PTYRole, protocol::PTYClosed});
  r.Check("keys refused", role.type == protocol::PTYRole && role.payload == std::string(1, '\0'), ClosedReason(role));

  protocol::HarnessReadResponse read;
  const std::string read_reply = ask("harness.read", R"({"harness":")" + ref + R"("})");
  r.Check("acp read", json::Unmarshal(read_reply, read) && read.lines.size() >= 2, read_reply);
  r.Check("acp read from the start line", start_line == 0, std::to_string(start_line));
  const std::string raw = ask("harness.read", R"({"harness":")" + ref + R"(","raw":true})");
  protocol::HarnessReadResponse raw_read;
  r.Check("acp raw", json::Unmarshal(raw, raw_read) && !raw_read.raw.empty() && raw_read.raw.back() == '\n', raw);

  r.Step("acp read");
  // 64 open harness streams fill the built-in session limit: the 65th is
  // refused, and a place given back is taken again.
  std::vector<std::unique_ptr<Conn>> more;
  std::string refusal;
  for (int i = 0; i < 70 && refusal.empty(); i++) {
    auto c = s.Open(me, R"({"kind":"harness","harness":")" + ref + R"(","view":true})");
    auto f = NextFrame(*c, {protocol::PTYReplay, protocol::PTYClosed});
    if (f.type == protocol::PTYClosed) refusal = ClosedReason(f);
    more.push_back(std::move(c));
  }
  r.Check("65th refused",
          more.size() == 64 && refusal.find("access limit reached") != std::string::npos &&
              refusal.find("64 open harness attaches, limit 64") != std::string::npos,
          fmt::format("{} opened, {:?}", more.size(), refusal));
  // The refused one, then one that was served, go.
  for (int i = 0; i < 2 && !more.empty(); i++) {
    more.back()->HangUp();
    (void)more.back()->Stop();
    more.pop_back();
  }
  auto again = s.Open(me, R"({"kind":"harness","harness":")" + ref + R"(","view":true})");
  r.Check("a place given back",
          NextFrame(*again, {protocol::PTYReplay, protocol::PTYClosed}).type == protocol::PTYReplay);
  more.push_back(std::move(again));

  r.Step("65 streams");
  // Ending the agent ends every view with "shell exited".
  r.Equal("acp end", ask("harness.end", R"({"harness":")" + ref + R"("})"), R"({"ok":true})");
  r.Equal("acp shell exited", ClosedReason(NextFrame(*view, {protocol::PTYClosed})), "shell exited");
  for (auto& c : more) r.Equal("acp view ended", ClosedReason(NextFrame(*c, {protocol::PTYClosed})), "shell exited");
  view->HangUp();
  (void)view->Stop();
  for (auto& c : more) {
    c->HangUp();
    (void)c->Stop();
  }
  std::ifstream in(agent_log);
  int prompts = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(R"("got":"session/prompt")") != std::string::npos) prompts++;
  }
  r.Check("only the turn reached the agent", prompts == 1, std::to_string(prompts));
  ctl->HangUp();
  (void)ctl->Stop();
}

TEST_F(RealHarnesses, VerbsAndStreamsAsTheAccount) {
  const std::string vormeld = testsupport::ProgramForAccounts(VORMELD_PATH);
  const std::string account = acct_.name, home = acct_.home, etc = etc_.path(), bin = bin_.path();
  const std::string log = agent_log_;
  const std::string out = testsupport::RunAs(acct_, [&]() -> std::string {
    tenant::policy::SetChannelRoot(etc);
    tenant::pty::selfPath = [vormeld] { return errors::Result<std::string>(vormeld); };
    auto cat = std::make_shared<acp_discovery::Catalog>(
        [a = acp_discovery::Account{account, ::getuid(), home, bin + ":/usr/bin:/bin"}](
            const context::Context&) -> errors::Result<acp_discovery::Account> { return a; });
    osys::Override catalogs(acpCatalogFor, [&](const std::string&) { return cat; });
    const std::string data = home + "/data";
    ::mkdir(data.c_str(), 0700);
    auto backend = tenant::NewBackend(buildinfo::Version());  // the hosts it starts are this build
    auto* hb = spawn::As<spawn::HarnessBackend>(backend.get());
    auto* turns = spawn::As<spawn::HarnessTurns>(backend.get());
    if (hb == nullptr || turns == nullptr) return std::string("FAIL the backend has no harness faces\n");
    auto b = broker::Broker::New(backend.get(), account, {broker::WithHarnessBackend(hb)});
    BrokerHub hub(*b);
    audit::Recorder rec(data, account, Person(account).FP, "");
    Serving s{hub, rec, spawn::As<spawn::HarnessTranscripts>(backend.get()), account};
    Record r;
    TerminalHarnesses(s, account, home, r);
    ACPHarness(s, *turns, account, log, r);
    // Decisions are audited under their verbs.
    std::string audit;
    for (const auto& e : fs::recursive_directory_iterator(data)) {
      if (e.is_regular_file()) audit += testsupport::ReadText(e.path().string());
    }
    for (const char* ev : {"harness.start", "harness.read", "harness.wait", "harness.end", "harness.attach",
                           "harness.stream", "harness.ls"}) {
      r.Check("audited", audit.find(fmt::format(R"("ev":"{}")", ev)) != std::string::npos, ev);
    }
    return r.text + "DONE\n";
  });
  EXPECT_EQ(out, "DONE\n");
}

}  // namespace
}  // namespace vormel::serve
