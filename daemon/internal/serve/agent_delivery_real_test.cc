// Messages typed into an agent's terminal, end to end as a throwaway
// account: the real tenant backend starts the session's `vormeld holder`,
// whose shell runs a small agent of this test's own, named `claude`, that
// puts its terminal in raw mode and logs every byte it reads. The agent's
// hooks (its harness report and its attention signals) and a person's
// message.send go over control streams of the serve loop, as the account's
// child serves them. Everything runs in a child process that has become
// the account; it writes down what went wrong, and the test checks that.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/base64/base64.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/harness_report/harness_report.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/message_history/message_history.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/serve/broker_hub.h"
#include "daemon/internal/serve/serve.h"
#include "daemon/internal/serve/serve_testing.h"
#include "daemon/internal/tenant/backend.h"
#include "daemon/internal/tenant/policy/policy.h"
#include "daemon/internal/tenant/pty/start.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::serve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits are bounded by tries; the ctest time-out catches a hang.
constexpr int kTries = 3000;
constexpr auto kTry = 20ms;
const std::string kBox = "0123456789abcdef";
constexpr std::string_view kReleased = "pty submit not confirmed; left for the pull paths";

void KillAccountProcesses(uid_t uid) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st{};
    if (::stat(e.path().c_str(), &st) == 0 && st.st_uid == uid) ::kill(pid_t(std::stoi(name)), SIGKILL);
  }
}

broker::AttachIdentity CallerAs(const std::string& address, std::string kind, std::string_view cls, char fp) {
  broker::AttachIdentity w;
  w.FP = "SHA256:" + std::string(43, fp);
  w.Kind = std::move(kind);
  w.Version = "dev";
  w.Device = std::string("dev-") + fp;
  w.Stamp.Class = std::string(cls);
  if (auto a = protocol::ParseCanonicalAddress(address)) w.Stamp.From = *a;
  return w;
}

// Escapes and line ends shown, for messages about terminal bytes.
std::string Shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == 0x1b) {
      out += "\\e";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += char(c);
    }
  }
  return out;
}

struct Record {
  std::string text;
  void Check(std::string_view what, bool ok, std::string_view detail = "") {
    if (!ok) text += fmt::format("FAIL {}: {}\n", what, detail);
  }
};

template <class F>
bool Within(F&& done) {
  for (int i = 0; i < kTries; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(kTry);
  }
  return done();
}

// What the account's child serves: the real tenant backend and the
// account's broker with its message desk, notify loop and prompt folder,
// and the serve loop of each control-stream connection.
struct Account {
  std::string name, home, data;
  std::unique_ptr<tenant::Backend> backend;
  std::unique_ptr<broker::Broker> b;
  std::unique_ptr<BrokerHub> hub;
  std::unique_ptr<Devices> devices;
  std::unique_ptr<audit::Recorder> rec;
  std::vector<std::unique_ptr<testing::Client>> clients;
  std::uint64_t id = 0;

  Account(std::string account, std::string home_dir, const std::string& prompts)
      : name(std::move(account)), home(std::move(home_dir)), data(home + "/data") {
    ::mkdir(data.c_str(), 0700);
    backend = tenant::NewBackend("dev");
    messages::Config cfg;
    cfg.History = messages::StoreHistory(std::make_shared<message_history::Store>(
        [dir = data + "/history"]() -> errors::Result<std::string> { return dir; }));
    b = broker::Broker::New(backend.get(), name,
                            {broker::WithMessageStore(cfg), broker::WithHostFP(kBox),
                             broker::WithPTYPromptDir([prompts]() -> std::optional<std::string> { return prompts; })});
    b->Messages().Start();
    b->StartNotify();
    hub = std::make_unique<BrokerHub>(*b);
    devices = std::make_unique<Devices>(data);
    rec = std::make_unique<audit::Recorder>(data, name, "SHA256:" + std::string(43, 'P'), "");
  }
  ~Account() {
    b->StopNotify();
    b->StopPTY();
    b->Messages().Stop();
    for (auto& c : clients) c->HangUp();
    for (auto& c : clients) (void)c->Stop();  // the replies the test read are what counts
  }
  testing::Client& Open(const broker::AttachIdentity& who) {
    auto& c = *clients.emplace_back(std::make_unique<testing::Client>());
    c.Start([this, who](const context::Context& ctx, Stream& st) {
      ServeOptions opts;
      opts.identity = who;
      opts.recorder = rec.get();
      return Serve(ctx, hub.get(), devices.get(), name, st, opts);
    });
    c.SendInit(R"({"kind":"control"})");
    return c;
  }
  std::string Ask(testing::Client& c, std::string_view verb, const std::string& payload) {
    return c.Ask(verb, ++id, payload).payload;
  }
  std::string PersonAddress() const { return name + "@box/d:laptop~SHA256:" + std::string(43, 'P'); }
  broker::AttachIdentity Person() const { return CallerAs(PersonAddress(), "tui", broker::kClassHuman, 'P'); }
  // An agent whose hooks run inside the session.
  broker::AttachIdentity AgentIn(const std::string& sid) const {
    auto w = CallerAs(name + "@box/s:" + sid, "cli", broker::kClassAgent, 'A');
    w.OriginSID = sid;
    return w;
  }
};

class AgentDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root to create a test account";
    if (fs::exists(paths::UserDirsPath())) GTEST_SKIP() << "a user-dirs file moves user roots on this host";
    auto acct = testsupport::EnsureTestAccount("vmtest-ptydel");
    ASSERT_TRUE(acct) << acct.error().Text();
    acct_ = *acct;
    auto lease = testsupport::HoldTestAccount(acct_);  // the test ends every process the account has
    ASSERT_TRUE(lease) << lease.error().Text();
    lease_ = std::move(*lease);
    KillAccountProcesses(acct_.uid);
    fs::remove_all(acct_.home + "/.vormel");
    fs::remove_all(acct_.home + "/data");
    for (const char* f : {"agent.log", "agent.ready"}) fs::remove(acct_.home + "/" + f);
    for (auto* d : {&etc_, &bin_}) ::chmod(d->path().c_str(), 0755);
    // The program in the foreground is what the holder names: a shell
    // script's process is its interpreter, so the interpreter is a copy of
    // dash named `claude`, and the script (also `claude`) runs on it.
    const std::string interp = bin_.Join("interp");
    fs::create_directory(interp);
    ::chmod(interp.c_str(), 0755);
    std::error_code ec;
    fs::copy_file("/bin/dash", interp + "/claude", ec);
    ASSERT_FALSE(ec) << ec.message();
    ::chmod((interp + "/claude").c_str(), 0755);
    agent_ = bin_.Join("claude");
    testsupport::WriteText(agent_, "#!" + interp + "/claude\n" +
                                       "printf 'claude is up\\r\\n\\033]0;claude\\007\\033]2;claude: ready\\007'\n"
                                       "stty raw -echo\n"
                                       ": > \"$HOME/agent.log\"\n"
                                       "echo ready > \"$HOME/agent.ready\"\n"
                                       "cat >> \"$HOME/agent.log\"\n");
    ::chmod(agent_.c_str(), 0755);
  }
  void TearDown() override {
    if (acct_.uid != 0) KillAccountProcesses(acct_.uid);
  }

  testsupport::TestAccount acct_;
  testsupport::AccountLease lease_;
  testsupport::TempDir etc_, bin_;
  std::string agent_;
};

// With the agent's prompt style and its bound harness report, a message to
// its session is pasted between bracketed-paste marks, then the submit key;
// the agent's "working" confirms it delivered via pty. A second message
// the agent never takes up gets the submit key once more and goes back to
// the pull paths.
TEST_F(AgentDelivery, AMessageIsPastedConfirmedByTheTurnOrReleased) {
  const std::string vormeld = testsupport::ProgramForAccounts(VORMELD_PATH);
  const std::string account = acct_.name, home = acct_.home, etc = etc_.path(), agent = agent_;
  const std::string out = testsupport::RunAs(acct_, [&]() -> std::string {
    Record r;
    tenant::policy::SetChannelRoot(etc);
    tenant::pty::selfPath = [vormeld] { return errors::Result<std::string>(vormeld); };
    // The prompt style, where the account's serving process looks for it.
    auto prompts = paths::UserPathFor(account, home, {"pty-prompt"});
    if (!prompts) return "FAIL prompt folder: " + prompts.error().Text() + "\n";
    fs::create_directories(*prompts);
    ::chmod(fs::path(*prompts).parent_path().c_str(), 0700);
    ::chmod(prompts->c_str(), 0700);
    testsupport::WriteText(*prompts + "/claude.json", R"({"paste":"bracketed","submit":"enter"})");

    Account acc(account, home, *prompts);
    auto ask = [&](testing::Client& c, std::string_view verb, const std::string& payload) {
      return acc.Ask(c, verb, payload);
    };
    auto finish = [&](std::string more) { return r.text + more; };

    const std::string person_addr = acc.PersonAddress();
    auto& person = acc.Open(acc.Person());
    // An agent on a device opens the session, so text messages may be
    // pasted into it.
    auto& opener =
        acc.Open(CallerAs(account + "@box/d:mcp~SHA256:" + std::string(43, 'M'), "mcp", broker::kClassAgent, 'M'));
    protocol::SessionNewResponse made;
    const std::string created = ask(opener, "session.new", R"({"cols":80,"rows":24})");
    if (!json::Unmarshal(created, made)) return finish("FAIL session.new: " + created + "\n");
    const std::string sid = made.sid;
    const std::string sdir = home + "/.vormel/sessions/" + sid;
    const std::string line = agent + "\n";
    r.Check("start the agent", ask(person, "session.input",
                                   R"({"sid":")" + sid + R"(","bytes":")" + base64::StdEncoding.Encode(line) +
                                       R"("})") == R"({"ok":true})");
    r.Check("agent ready", Within([&] { return testsupport::ReadText(home + "/agent.ready") == "ready\n"; }));
    holder_state::State st;
    r.Check("claude in the foreground", Within([&] {
              auto s = holder_state::Load(sdir + "/holder.json");
              if (s) st = *s;
              return s && s->ForegroundCmd == "claude" && s->ForegroundIdentity().first > 0;
            }),
            st.ForegroundCmd);
    if (!r.text.empty()) return finish("");

    // The agent's hooks, from inside its session.
    auto& hooks = acc.Open(acc.AgentIn(sid));
    r.Check("harness report", ask(hooks, "session.harness",
                                  R"({"sid":")" + sid + R"(","harness":"claude","session_id":"e2e-1","start_dir":")" +
                                      home + R"("})") == R"({"ok":true})");
    // The holder binds the report to the program in front on a sample.
    std::int64_t received = 0;
    r.Check("report bound", Within([&] {
              auto rep = harness_report::Load(sdir);
              auto s = holder_state::Load(sdir + "/holder.json");
              if (!rep || !*rep || !s) return false;
              received = (*rep)->ReceivedAt;
              return s->ReportBoundAt == received && s->ReportBoundPID == s->ForegroundIdentity().first;
            }));
    if (!r.text.empty()) return finish("");
    auto signal = [&](std::string_view kind) {
      const std::string got =
          ask(hooks, "session.signal", R"({"sid":")" + sid + R"(","kind":")" + std::string(kind) + R"("})");
      r.Check(fmt::format("signal {}", kind), got == R"({"ok":true})", got);
    };
    signal("idle");

    auto log = [&] {
      const std::string t = testsupport::ReadText(home + "/agent.log");
      return t == "<unreadable>" ? std::string() : t;
    };
    auto send = [&](const std::string& body) {
      protocol::MessageSendResponse sent;
      protocol::MessageSendRequest req;
      req.to = "s:" + sid;
      req.body = body;
      const std::string got = ask(person, "message.send", json::Marshal(req).value_or(""));
      r.Check("send", json::Unmarshal(got, sent) && sent.state == "queued", got);
      return sent.id;
    };
    auto receipts = [&](const std::string& msg) {
      protocol::MessageStatusResponse s;
      const std::string got = ask(person, "message.status", R"({"id":")" + msg + R"("})");
      if (!json::Unmarshal(got, s)) return got;
      std::string text = s.state + ":";
      for (const auto& rc : s.receipts)
        text += " " + rc.state + "/" + rc.via + (rc.reason.empty() ? "" : "/" + rc.reason);
      return text;
    };
    // The paste of a message: header, body with a space before its leading
    // slash and without its escape and carriage return, end mark, submit.
    auto paste = [&](const std::string& msg, const std::string& body) {
      return "\x1b[200~[vormel message " + msg + " from " + person_addr + "]\n" + body + "\x1b[201~\r";
    };

    // The first message: pasted, taken up by the agent's turn.
    const std::string first = send("/look at\x1b[31m this\r\nplease");
    const std::string want1 = paste(first, " /look at[31m this\nplease");
    r.Check("first pasted", Within([&] { return log().size() >= want1.size(); }), Shown(log()));
    r.Check("first paste bytes", log() == want1, Shown(log()) + " want " + Shown(want1));
    // The paste clears the hook attention; the agent's "working" follows.
    r.Check("attention cleared", Within([&] { return !fs::exists(sdir + "/attention.json"); }));
    signal("working");
    std::string got1;
    r.Check("first delivered via pty", Within([&] {
              got1 = receipts(first);
              return got1.starts_with("delivered:");
            }),
            got1);
    r.Check("first receipts", got1 == "delivered: queued/ delivered/pty", got1);

    // The second: ready again, pasted, never taken up.
    signal("idle");
    const std::string second = send("are you there?");
    const std::string want2 = want1 + paste(second, "are you there?");
    r.Check("second pasted", Within([&] { return log().size() >= want2.size(); }), Shown(log()));
    r.Check("second paste bytes", log() == want2, Shown(log()) + " want " + Shown(want2));
    std::string got2;
    r.Check("second released", Within([&] {
              got2 = receipts(second);
              return got2.find(kReleased) != std::string::npos;
            }),
            got2);
    r.Check("second receipts", got2 == fmt::format("queued: queued/ queued/pull/{}", kReleased), got2);
    // One more submit key, and nothing else, went before the release.
    r.Check("submitted once more", log() == want2 + "\r", Shown(log()) + " want " + Shown(want2 + "\r"));
    // Left for the pull paths: the agent's inbox still has it.
    const std::string inbox = ask(hooks, "message.inbox", "{}");
    r.Check("in the inbox", inbox.find(second) != std::string::npos, inbox);

    (void)ask(person, "session.close", R"({"sid":")" + sid + R"("})");
    return finish("DONE\n");
  });
  KillAccountProcesses(acct_.uid);
  EXPECT_EQ(out, "DONE\n");
}

// An agent's report of a child it started shows in its session's listing
// and reaches watchers; once the session is closed, its activity is gone
// and no push brings it back.
TEST_F(AgentDelivery, ActivityOfARealSessionGoesWithIt) {
  const std::string vormeld = testsupport::ProgramForAccounts(VORMELD_PATH);
  const std::string account = acct_.name, home = acct_.home, etc = etc_.path();
  const std::string out = testsupport::RunAs(acct_, [&]() -> std::string {
    Record r;
    tenant::policy::SetChannelRoot(etc);
    tenant::pty::selfPath = [vormeld] { return errors::Result<std::string>(vormeld); };
    Account acc(account, home, home + "/.vormel/pty-prompt");
    auto& person = acc.Open(acc.Person());
    auto& watch = acc.Open(acc.Person());
    r.Check("watch", acc.Ask(watch, "session.watch", "{}") == R"({"ok":true})");
    protocol::SessionNewResponse made;
    const std::string created = acc.Ask(person, "session.new", R"({"cols":80,"rows":24})");
    if (!json::Unmarshal(created, made)) return "FAIL session.new: " + created + "\n";
    const std::string sid = made.sid;
    const std::string child = "0123456789ab" + std::string(20, 'c');
    auto& agent = acc.Open(acc.AgentIn(sid));
    const std::string report = R"({"origin_sid":")" + sid + R"(","child":{"sid":")" + child +
                               R"("},"child_created_by":")" + sid +
                               R"(","records":[{"state":"working","title":"building"}]})";
    r.Check("report", acc.Ask(agent, "activity.report", report) == R"({"ok":true})");

    // The events up to the first one that `stop` accepts.
    auto events_until = [&](const std::function<bool(const protocol::SessionEvent&)>& stop) {
      std::vector<protocol::SessionEvent> seen;
      for (;;) {
        auto f = watch.Next();
        protocol::SessionEvent e;
        if (f.verb.empty()) break;
        if (!json::Unmarshal(f.payload, e)) continue;
        seen.push_back(e);
        if (stop(e)) break;
      }
      return seen;
    };
    auto rows_of = [](const std::vector<protocol::ActivityRecord>& t) {
      std::string out;
      for (const auto& row : t) out += (row.path.empty() ? "own" : row.path) + "=" + row.state + " ";
      return out;
    };
    auto pushed = events_until([&](const protocol::SessionEvent& e) { return e.sid == sid && e.event == "activity"; });
    r.Check("pushed", !pushed.empty() && rows_of(pushed.back().activity) == "own=idle 0123456789ab=working ",
            pushed.empty() ? "no event" : rows_of(pushed.back().activity));
    const std::string listed = acc.Ask(person, "session.list", "");
    r.Check("listed", listed.find(R"("path":"0123456789ab")") != std::string::npos, listed);

    r.Check("close", acc.Ask(person, "session.close", R"({"sid":")" + sid + R"("})") == R"({"ok":true})");
    r.Check("late report refused",
            acc.Ask(agent, "activity.report", report) == R"({"error":"broker: activity report refused"})");
    // Past the push spacing, a new session's opening marks the end of what
    // the watcher is shown for the closed one.
    std::this_thread::sleep_for(1500ms);
    const std::string next = acc.Ask(person, "session.new", R"({"cols":80,"rows":24})");
    protocol::SessionNewResponse made2;
    if (!json::Unmarshal(next, made2)) return r.text + "FAIL session.new: " + next + "\n";
    auto after =
        events_until([&](const protocol::SessionEvent& e) { return e.sid == made2.sid && e.event == "opened"; });
    std::string kinds;
    for (const auto& e : after) {
      if (e.sid == sid) kinds += e.event + " ";
    }
    r.Check("nothing pushed after the close", kinds.find("activity") == std::string::npos, kinds);
    r.Check("not in the listing",
            acc.Ask(person, "session.list", "").find(R"("path":"0123456789ab")") == std::string::npos);
    for (const auto& s : {sid, made2.sid}) (void)acc.Ask(person, "session.close", R"({"sid":")" + s + R"("})");
    return r.text + "DONE\n";
  });
  KillAccountProcesses(acct_.uid);
  EXPECT_EQ(out, "DONE\n");
}

}  // namespace
}  // namespace vormel::serve
