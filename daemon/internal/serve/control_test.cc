// A whole control conversation against the real broker and real holders:
// a throwaway account's sessions are started by the tenant backend as the
// `vormeld holder` processes of that account, and everything runs in a
// child process that has become the account, as its per-account child
// would. The child writes down what it saw; the test checks that record.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/base64/base64.h"
#include "core/protocol/pty_frame.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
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

// The verbs a read-only device may not use.
const char* const kViewerRefused[] = {
    "grant.new",           "grant.revoke",        "harness.start",        "harness.end",         "message.send",
    "message.ack",         "message.claim",       "message.confirm",      "message.discard",     "message.handover",
    "notify.post",         "notify.enqueue",      "notify.publish",       "notify.processed",    "session.new",
    "session.close",       "session.detach",      "session.rename",       "session.restart",     "session.purge",
    "session.input",       "session.deliver",     "session.release",      "session.take",        "session.take.accept",
    "session.take.refuse", "session.take.cancel", "session.join.approve", "session.join.refuse", "devices.approve",
    "devices.role",        "devices.label",       "devices.revoke",       "box.name.set",        "activity.report",
};

// Builds a human identity of `account` whose fingerprint is "SHA256:" followed by 43 copies of fp,
// and whose device is "dev-" followed by fp, so callers differ by a single letter. For example, fp
// 'B' gives the fingerprint that is later expected as the new writer. The stamp's From is a
// session address of 32 'a's, and it is left at its default if that address fails to parse.
broker::AttachIdentity Person(const std::string& account, char fp, std::string kind, std::string role = "") {
  broker::AttachIdentity w;
  w.FP = "SHA256:" + std::string(43, fp);
  w.Kind = std::move(kind);
  w.Version = "dev";
  w.Device = std::string("dev-") + fp;
  w.Role = std::move(role);
  w.Stamp.Class = std::string(broker::kClassHuman);
  auto addr = protocol::ParseCanonicalAddress(account + "@box/s:" + std::string(32, 'a'));
  if (addr) w.Stamp.From = *addr;
  return w;
}

// Fixture for tests that need a real throwaway account. It skips without root or when a user-dirs
// file would move the account's roots. It holds a lease on the account for the test's whole run
// and wipes what earlier runs left in the home.
class Control : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root to create a test account";
    if (fs::exists(paths::UserDirsPath())) GTEST_SKIP() << "a user-dirs file moves user roots on this host";
    auto acct = testsupport::EnsureTestAccount("vmtest-control");
    ASSERT_TRUE(acct) << acct.error().Text();
    acct_ = *acct;
    auto lease = testsupport::HoldTestAccount(acct_);  // the test clears and lists all the account's sessions
    ASSERT_TRUE(lease) << lease.error().Text();
    lease_ = std::move(*lease);
    // Removing the old .vormel, data and typed entries makes each test start with no sessions, no
    // history and no marker file.
    fs::remove_all(acct_.home + "/.vormel");
    fs::remove_all(acct_.home + "/data");
    fs::remove(acct_.home + "/typed");
    ::chmod(etc_.path().c_str(), 0755);
  }

  testsupport::TestAccount acct_;
  testsupport::AccountLease lease_;
  // Serves as the policy channel root inside the account; SetUp sets it to 0755 so the account's
  // processes can enter and read it.
  testsupport::TempDir etc_;
};

// Holds one control conversation inside the account and writes each answer as a "key payload"
// line. The checks after RunAs search for those lines, so the order of steps here is also the
// order of the record.
TEST_F(Control, FullConversationWithRealHolders) {
  const std::string vormeld = testsupport::ProgramForAccounts(VORMELD_PATH);
  const std::string account = acct_.name;
  const std::string home = acct_.home;
  const std::string etc = etc_.path();
  // Only the returned text comes back from RunAs, so the lambda records what it sees instead of
  // asserting.
  const std::string out = testsupport::RunAs(acct_, [&]() -> std::string {
    // These must be set before any session starts: the policy root becomes the fixture's etc
    // folder, and holders are launched from the vormeld program given to the test.
    tenant::policy::SetChannelRoot(etc);
    tenant::pty::selfPath = [vormeld] { return errors::Result<std::string>(vormeld); };
    const std::string data = home + "/data";
    ::mkdir(data.c_str(), 0700);
    auto backend = tenant::NewBackend("dev");
    // A still clock: the writer's input stays recent, so a take waits for
    // its answer.
    auto b = broker::Broker::New(backend.get(), account, {broker::WithClock([] { return std::int64_t{1765368000}; })});
    BrokerHub hub(*b);
    Devices devices(data);
    std::string log;
    const auto me = Person(account, 'A', "tui");
    const auto other = Person(account, 'B', "app");
    const auto viewer = Person(account, 'V', "tui", "viewer");
    audit::Recorder rec_me(data, account, me.FP, "");
    audit::Recorder rec_other(data, account, other.FP, "");
    audit::Recorder rec_viewer(data, account, viewer.FP, "");

    // Starts a served connection for `who` and sends its init frame. `who` is captured by value
    // because the loop runs on the client's thread after this call returns. hub, devices and rec
    // are captured by reference and outlive every client.
    auto serve_as = [&](testing::Client& c, const broker::AttachIdentity& who, audit::Recorder& rec,
                        std::string_view init) {
      c.Start([&, who](const context::Context& ctx, Stream& s) {
        ServeOptions opts;
        opts.identity = who;
        opts.recorder = &rec;
        return Serve(ctx, &hub, &devices, account, s, opts);
      });
      c.SendInit(init);
    };
    // One counter shared by all clients, so every request in the conversation carries a distinct
    // id.
    std::uint64_t id = 0;
    // Each reply must echo the verb and id that were asked; any other reply adds a MISMATCH line,
    // which the first check after RunAs forbids.
    auto ask = [&](testing::Client& c, std::string_view verb, const std::string& payload) {
      const std::uint64_t want = ++id;
      auto r = c.Ask(verb, want, payload);
      if (r.verb != verb || r.id != want) log += fmt::format("MISMATCH {} {} for {} {}\n", r.verb, r.id, verb, want);
      return r.payload;
    };
    auto note = [&](std::string_view what, const std::string& text) { log += fmt::format("{} {}\n", what, text); };

    testing::Client watch, ctl, taker, ro;
    serve_as(watch, me, rec_me, R"({"kind":"control"})");
    // The watcher subscribes before the session exists, so it also receives the session's opened
    // event.
    note("watch", ask(watch, "session.watch", "{}"));
    serve_as(ctl, me, rec_me, R"({"kind":"control"})");

    // Zero columns and rows with the phone preset. The list check below expects 80 by 30, so that
    // size comes from the preset.
    const std::string created = ask(ctl, "session.new", R"({"cols":0,"rows":0,"preset":"phone"})");
    // `{"sid":"` is exactly 8 characters, so the logged line is `new {"sid":"`, which the later
    // check matches together with its newline.
    note("new", created.substr(0, 8));
    protocol::SessionNewResponse made;
    // Without a sid the rest cannot run, so the log so far is returned along with the reply.
    if (!json::Unmarshal(created, made)) return "no sid: " + created + "\n" + log;
    const std::string sid = made.sid;
    const std::string list = ask(ctl, "session.list", "");
    note("list-has-sid", list.find(R"("sid":")" + sid) != std::string::npos ? "yes" : list);
    note("list-phone-size", list.find(R"("cols":80,"rows":30)") != std::string::npos ? "yes" : list);
    note("rename", ask(ctl, "session.rename", R"({"sid":")" + sid + R"(","name":"work"})"));
    note("list-has-name", ask(ctl, "session.list", "").find(R"("name":"work")") != std::string::npos ? "yes" : "no");

    // Typed into the shell: it runs the line.
    const std::string line = "printf typed > \"$HOME/typed\"\n";
    // The line is sent as base64 bytes. The shell runs it and writes "typed" into $HOME/typed,
    // which shows that the input reached the holder.
    const std::string typed =
        ask(ctl, "session.input", R"({"sid":")" + sid + R"(","bytes":")" + base64::StdEncoding.Encode(line) + R"("})");
    note("input", typed);
    // The redirection makes the file before printf fills it: wait for its text.
    for (int i = 0; i < 3000 && testsupport::ReadText(home + "/typed") != "typed"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // After up to 3000 polls of 10 ms each, about 30 s, the file's text is logged whether or not
    // it has arrived; the check then expects "typed".
    note("typed-file", testsupport::ReadText(home + "/typed"));

    // A writer attached through a PTY stream; another device asks to take
    // and the writer accepts.
    testing::Client pty;
    // A PTY stream of the same person on the session at 80 by 30. Attaching it makes 'A' the
    // writer, which the next line polls for.
    serve_as(pty, me, rec_me, R"({"kind":"pty","sid":")" + sid + R"(","cols":80,"rows":30})");
    for (int i = 0; i < 3000 && !b->Writer(sid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    note("writer", b->Writer(sid) ? b->Writer(sid)->fp : "none");
    // The latch is taken before the keystroke, so the mode change that the input causes cannot be
    // missed. Waiting on it ensures the broker has seen the writer type before the take request
    // arrives.
    auto typed_by_writer = b->ModeChanges(sid);
    (void)protocol::WritePTYFrame(*pty.client, protocol::PTYInput, " ");  // checked below through the latch
    (void)typed_by_writer->Wait(context::Background());
    serve_as(taker, other, rec_other, R"({"kind":"control"})");
    // Sent with a fixed id of 500 and not read yet: the take stays pending until the writer
    // answers, so its reply is read only after the accept.
    taker.Send("session.take", 500, R"({"sid":")" + sid + R"("})");
    // Polled until the broker records the pending take, because an accept sent earlier would find
    // nothing to accept.
    for (int i = 0; i < 3000 && !b->PendingTake(sid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    note("pending-take", b->PendingTake(sid) ? b->PendingTake(sid)->fp : "none");
    note("accept", ask(ctl, "session.take.accept", R"({"sid":")" + sid + R"(","fp":")" + other.FP + R"("})"));
    // The take's reply arrives only now, under id 500, and the writer has moved from 'A' to 'B'.
    auto took = taker.Next();
    note("take", fmt::format("{} {}", took.id, took.payload));
    note("writer-after", b->Writer(sid) ? b->Writer(sid)->fp : "none");
    note("release", ask(taker, "session.release", R"({"sid":")" + sid + R"("})"));
    // After the first release this device is no longer the writer, so a second release is refused.
    note("release-again", ask(taker, "session.release", R"({"sid":")" + sid + R"("})"));
    // Closing the PTY client ends its serve loop, so Stop can join it.
    pty.client->Close();
    (void)pty.Stop();

    // The order is restart, close, restart, purge. A restart after a user close is refused as
    // final, and purge then removes the closed session from the list.
    note("restart", ask(ctl, "session.restart", R"({"sid":")" + sid + R"("})"));
    note("close", ask(ctl, "session.close", R"({"sid":")" + sid + R"("})"));
    note("restart-closed", ask(ctl, "session.restart", R"({"sid":")" + sid + R"("})"));
    note("purge", ask(ctl, "session.purge", R"({"sid":")" + sid + R"("})"));
    note("list-after-purge", ask(ctl, "session.list", "").find(sid) == std::string::npos ? "gone" : "still there");
    // An unknown verb gets an error reply under its own id, and ctl keeps serving the requests
    // that follow.
    note("unknown", ask(ctl, "x", "{}"));
    // No names have been set, so every field of the reply is empty, as the check expects.
    const std::string names = ask(ctl, "box.names", "");
    note("box-names", names);
    note("devices-list", ask(ctl, "devices.list", ""));

    // The viewer device must get exactly the read-only error for each of the 35 verbs in
    // kViewerRefused, and the count is compared with 35. session.list is still served, and it is
    // empty because the only session was purged.
    serve_as(ro, viewer, rec_viewer, R"({"kind":"control"})");
    int refused = 0;
    for (const char* verb : kViewerRefused) {
      if (ask(ro, verb, "{}") == R"({"error":"read-only device"})") ++refused;
    }
    note("viewer-refused", std::to_string(refused));
    const std::string viewer_list = ask(ro, "session.list", "");
    note("viewer-list", viewer_list == R"({"sessions":[]})" ? "served" : viewer_list);

    // The events the watcher saw, up to the purge's "closed" (the second).
    std::string events;
    // Two closed events are expected for the sid, one from session.close and one from
    // session.purge. Events of other sessions and other kinds are skipped. An empty verb means the
    // watch stream ended, which also ends the loop.
    for (int closed = 0; closed < 2;) {
      auto ev = watch.Next();
      if (ev.verb.empty()) break;
      protocol::SessionEvent e;
      if (!json::Unmarshal(ev.payload, e) || e.sid != sid) continue;
      if (e.event == "opened" || e.event == "renamed" || e.event == "restarted" || e.event == "closed") {
        events += e.event + " ";
      }
      if (e.event == "closed") ++closed;
    }
    note("events", events);
    // Every client hangs up before any is stopped, so each loop sees its stream end. A Stop error
    // is logged as a "stop" line, which the last check forbids.
    for (auto* c : {&watch, &ctl, &taker, &ro}) c->HangUp();
    for (auto* c : {&watch, &ctl, &taker, &ro}) {
      auto st = c->Stop();
      if (!st) note("stop", st.error().Text());
    }
    return log;
  });

  // Each expected line must appear whole, including its newline, so a longer payload under the
  // same key does not match.
  auto has = [&](const std::string& line) {
    EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n" << out;
  };
  EXPECT_EQ(out.find("MISMATCH"), std::string::npos) << out;
  has(R"(watch {"ok":true})");
  has(R"(new {"sid":")");
  has("list-has-sid yes");
  has("list-phone-size yes");
  has(R"(rename {"ok":true})");
  has("list-has-name yes");
  has(R"(input {"ok":true})");
  has("typed-file typed");
  has("writer SHA256:" + std::string(43, 'A'));
  has("pending-take SHA256:" + std::string(43, 'B'));
  has(R"(accept {"ok":true})");
  has(R"(take 500 {"ok":true})");
  has("writer-after SHA256:" + std::string(43, 'B'));
  has(R"(release {"ok":true})");
  has(R"(release-again {"error":"not the writer"})");
  has(R"(restart {"ok":true})");
  has(R"(close {"ok":true})");
  has(R"(restart-closed {"error":"session stopped: a user stop is final; it is never re-established or restarted"})");
  has(R"(purge {"ok":true})");
  has("list-after-purge gone");
  has(R"(unknown {"error":"unknown verb: x"})");
  has(R"(box-names {"box_fp":"","default_name":"","short_name":"","broadcast_name":"","aliases":null})");
  has(R"(devices-list {"ok":true})");
  has("viewer-refused 35");
  has("viewer-list served");
  has("events opened renamed restarted closed closed ");
  EXPECT_EQ(out.find("\nstop "), std::string::npos) << out;  // every stream ended cleanly
}

// Every process of the account: the test started them all.
void KillAccountProcesses(uid_t uid) {
  // Walks the numeric entries of /proc and sends SIGKILL to each process whose entry is owned by
  // uid; non-numeric entries are skipped. Holders outlive the account's child, so each test that
  // starts sessions calls this after RunAs.
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st{};
    if (::stat(e.path().c_str(), &st) == 0 && st.st_uid == uid) ::kill(pid_t(std::stoi(name)), SIGKILL);
  }
}

// Many session.new requests at once, each on its own connection, against
// the account's limit from the policy file: exactly the limit's worth of
// holders start, every other request is refused with the limit's text.
TEST_F(Control, TheLiveSessionLimitHoldsUnderConcurrentStarts) {
  // With a limit of 6 and 20 requests, the expected record is made 6, refused 14, live 6.
  constexpr int kLimit = 6;
  constexpr int kStarts = 20;
  // One line holding the account's uid and its limit; the chmod to 0644 lets the account read it.
  testsupport::WriteText(etc_.Join("session-limit"), fmt::format("{} {}\n", acct_.uid, kLimit));
  ::chmod(etc_.Join("session-limit").c_str(), 0644);
  const std::string vormeld = testsupport::ProgramForAccounts(VORMELD_PATH);
  const std::string account = acct_.name;
  const std::string home = acct_.home;
  const std::string etc = etc_.path();
  const std::string out = testsupport::RunAs(acct_, [&]() -> std::string {
    tenant::policy::SetChannelRoot(etc);
    tenant::pty::selfPath = [vormeld] { return errors::Result<std::string>(vormeld); };
    const std::string data = home + "/data";
    ::mkdir(data.c_str(), 0700);
    auto backend = tenant::NewBackend("dev");
    auto b = broker::Broker::New(backend.get(), account);
    BrokerHub hub(*b);
    Devices devices(data);
    const auto me = Person(account, 'A', "tui");
    audit::Recorder rec(data, account, me.FP, "");
    std::vector<std::unique_ptr<testing::Client>> clients;
    // Every client connects and sends its init before any request goes out, so the twenty
    // session.new requests reach the broker close together.
    for (int i = 0; i < kStarts; ++i) {
      auto& c = *clients.emplace_back(std::make_unique<testing::Client>());
      c.Start([&](const context::Context& ctx, Stream& st) {
        ServeOptions opts;
        opts.identity = me;
        opts.recorder = &rec;
        return Serve(ctx, &hub, &devices, account, st, opts);
      });
      c.SendInit(R"({"kind":"control"})");
    }
    // Each client has its own connection, so giving every request id 1 cannot confuse the replies.
    for (auto& c : clients) c->Send("session.new", 1, R"({"cols":80,"rows":24})");
    int made = 0, refused = 0;
    std::string log;
    for (auto& c : clients) {
      const std::string reply = c->Next().payload;
      // A reply counts as made when it starts with a sid, and as refused when it carries the
      // ceiling text with 6 as both the live count and the limit. Any other reply is logged and
      // breaks the exact comparison.
      if (reply.starts_with(R"({"sid":")")) {
        ++made;
      } else if (reply.find("tenant/pty: live session ceiling reached: " + std::to_string(kLimit) +
                            " live sessions, limit " + std::to_string(kLimit)) != std::string::npos) {
        ++refused;
      } else {
        log += "other reply: " + reply + "\n";
      }
    }
    // The live count comes from the broker's own list, so it checks the limit separately from what
    // the replies claimed.
    int live = 0;
    if (auto rows = b->List(context::Background())) {
      for (const auto& r : *rows) live += r.alive ? 1 : 0;
    }
    for (auto& c : clients) c->HangUp();
    for (auto& c : clients) (void)c->Stop();  // the replies above are what counts
    return fmt::format("made {} refused {} live {}\n", made, refused, live) + log;
  });
  // The holders still run as the account after RunAs returns; killing them leaves the account free
  // for the next test.
  KillAccountProcesses(acct_.uid);
  EXPECT_EQ(out, fmt::format("made {} refused {} live {}\n", kLimit, kStarts - kLimit, kLimit));
}

// What the account's own child serves, built inside the account: the
// tenant backend, whose holders are the account's `vormeld holder`
// processes and outlive this process; a broker whose message history is
// kept in month files under the account's data folder; control clients of
// that broker over the real handshake. Another one made later over the
// same home is the child after a restart.
class AccountServing {
 public:
  // Sets the process-wide policy root and holder program before building the backend. It then
  // builds a broker whose message history lives under data/history, so a second AccountServing
  // over the same home reads what the first one wrote.
  AccountServing(const std::string& account, const std::string& home, const std::string& etc,
                 const std::string& vormeld)
      : account_(account), data_(home + "/data") {
    tenant::policy::SetChannelRoot(etc);
    tenant::pty::selfPath = [vormeld] { return errors::Result<std::string>(vormeld); };
    ::mkdir(data_.c_str(), 0700);
    backend_ = tenant::NewBackend("dev");
    messages::Config cfg;
    cfg.History = messages::StoreHistory(std::make_shared<message_history::Store>(
        [dir = data_ + "/history"]() -> errors::Result<std::string> { return dir; }));
    broker_ = broker::Broker::New(backend_.get(), account, {broker::WithMessageStore(cfg)});
    hub_ = std::make_unique<BrokerHub>(*broker_);
    devices_ = std::make_unique<Devices>(data_);
  }
  // Every client hangs up before any is stopped. clients_ is the last member declared, so it is
  // destroyed before the broker, hub and devices that its loops use.
  ~AccountServing() {
    for (auto& c : clients_) c->HangUp();
    for (auto& c : clients_) (void)c->Stop();  // the replies are what the tests check
  }

  // Each served client gets its own audit recorder, which lives in recs_ as long as this object.
  // The returned reference stays valid as more clients are added, because both vectors hold
  // unique_ptrs.
  testing::Client& Serve(const broker::AttachIdentity& who) {
    auto& rec = *recs_.emplace_back(std::make_unique<audit::Recorder>(data_, account_, who.FP, ""));
    auto& c = *clients_.emplace_back(std::make_unique<testing::Client>());
    c.Start([this, &rec, who](const context::Context& ctx, Stream& st) {
      ServeOptions opts;
      opts.identity = who;
      opts.recorder = &rec;
      return serve::Serve(ctx, hub_.get(), devices_.get(), account_, st, opts);
    });
    c.SendInit(R"({"kind":"control"})");
    return c;
  }
  // The reply's payload; a reply to another request is marked in it.
  std::string Ask(testing::Client& c, std::string_view verb, const std::string& payload) {
    // The id counter is shared by all of this object's clients, so ids are unique across them. A
    // mismatched reply comes back as MISMATCH text, which the tests' exact comparisons then
    // reject.
    const std::uint64_t want = ++id_;
    auto r = c.Ask(verb, want, payload);
    if (r.verb != verb || r.id != want) return fmt::format("MISMATCH {} {}: {}", r.verb, r.id, r.payload);
    return r.payload;
  }
  // A new session of the account, started by the person `by`; empty with
  // the reply in `log` when it fails.
  std::string NewSession(testing::Client& by, std::string& log) {
    protocol::SessionNewResponse made;
    const std::string created = Ask(by, "session.new", R"({"cols":80,"rows":24})");
    // On failure made.sid stays empty, which callers take as the signal to stop.
    if (!json::Unmarshal(created, made)) log += "no sid: " + created + "\n";
    return made.sid;
  }
  // A command line in one of the account's sessions: an agent there.
  broker::AttachIdentity InSession(broker::AttachIdentity who, const std::string& sid) const {
    // Keeps the fingerprint but stamps the caller as an agent from <account>@box/s:<sid>, so
    // whatever it sends comes from that session.
    who.Stamp.Class = std::string(broker::kClassAgent);
    who.Stamp.From = *protocol::ParseCanonicalAddress(account_ + "@box/s:" + sid);
    return who;
  }

 private:
  std::string account_, data_;
  std::unique_ptr<tenant::Backend> backend_;
  std::unique_ptr<broker::Broker> broker_;
  std::unique_ptr<BrokerHub> hub_;
  std::unique_ptr<Devices> devices_;
  std::vector<std::unique_ptr<audit::Recorder>> recs_;
  std::vector<std::unique_ptr<testing::Client>> clients_;
  std::uint64_t id_ = 0;
};

// The text after "key " on the line of a child's record that starts so.
std::string LineOf(const std::string& log, const std::string& key) {
  // Only the first line with that key counts, and a missing key gives "". For example, with the
  // log "id X\nsent Y\n" and the key "sent", the result is "Y". A last line without a newline is
  // read to the end of the log.
  const std::string head = key + " ";
  for (std::size_t at = 0; at < log.size();) {
    const auto nl = log.find('\n', at);
    const std::string line = log.substr(at, nl - at);
    if (line.starts_with(head)) return line.substr(head.size());
    at = nl == std::string::npos ? log.size() : nl + 1;
  }
  return "";
}

// Messages between two real sessions of the account, kept in the month
// files under the account's home, and read back by message.history with
// the endpoint named as the callers name it.
TEST_F(Control, MessageHistoryOverRealSessions) {
  const std::string vormeld = testsupport::ProgramForAccounts(VORMELD_PATH);
  const std::string out = testsupport::RunAs(acct_, [&]() -> std::string {
    AccountServing served(acct_.name, acct_.home, etc_.path(), vormeld);
    std::string log;
    const auto me = Person(acct_.name, 'A', "tui");
    auto& ctl = served.Serve(me);
    // Two sessions: the first sends, and the second is renamed "inbox" so the message can be
    // addressed by name.
    std::string sids[2];
    for (auto& sid : sids) {
      sid = served.NewSession(ctl, log);
      if (sid.empty()) return log;
    }
    log += "rename " + served.Ask(ctl, "session.rename", R"({"sid":")" + sids[1] + R"(","name":"inbox"})") + "\n";
    auto& ac = served.Serve(served.InSession(me, sids[0]));
    // Sent from a client stamped as session one to s:inbox; only the queued state of the reply is
    // logged.
    const std::string sent = served.Ask(ac, "message.send", R"({"to":"s:inbox","body":"hi"})");
    log += "sent " + std::string(sent.find(R"("state":"queued")") != std::string::npos ? "queued" : sent) + "\n";
    // The receiver is named three ways (by name, by sid and by full address), and the sender's own
    // endpoint is added; each should find the single "hi" message.
    const std::pair<const char*, std::string> asks[] = {
        {"by-name", R"({"endpoint":"s:inbox"})"},
        {"by-sid", R"({"endpoint":"s:)" + sids[1] + R"("})"},
        {"in-full", R"({"endpoint":")" + acct_.name + R"(@box/s:)" + sids[1] + R"("})"},
        {"the-sender", R"({"endpoint":"s:)" + sids[0] + R"("})"},
    };
    // The person asks first, then the agent in session one, so the expected record lists the four
    // counts twice.
    for (auto* c : {&ctl, &ac}) {
      for (const auto& [name, payload] : asks) {
        protocol::MessageHistoryResponse r;
        const std::string reply = served.Ask(*c, "message.history", payload);
        if (!json::Unmarshal(reply, r)) {
          log += fmt::format("{} {}\n", name, reply);
          continue;
        }
        int hi = 0;
        // Counts entries whose message body is "hi"; an entry with no message adds nothing.
        for (const auto& e : r.entries) hi += e.message && e.message->body == "hi";
        log += fmt::format("{} {}\n", name, hi);
      }
    }
    for (const auto& sid : sids) (void)served.Ask(ctl, "session.close", R"({"sid":")" + sid + R"("})");
    return log;
  });
  KillAccountProcesses(acct_.uid);
  // The person, then the sender: each finds the message once by each name.
  EXPECT_EQ(out, R"(rename {"ok":true}
sent queued
by-name 1
by-sid 1
in-full 1
the-sender 1
by-name 1
by-sid 1
in-full 1
the-sender 1
)");
}

// A message from a command line in one real session to another, read from
// the second session's inbox and acknowledged there; the sender's status
// shows each receipt, and a new serving process over the same home, as
// after the child's restart, answers the same status.
TEST_F(Control, AMessageBetweenTwoRealSessionsKeepsItsReceiptsAcrossARestart) {
  const std::string vormeld = testsupport::ProgramForAccounts(VORMELD_PATH);
  // The same person is used in both runs, so the second process serves session a's agent with the
  // same fingerprint.
  const auto me = Person(acct_.name, 'P', "tui");
  // The first serving process sends from session a to session b, lists b's inbox and acks the
  // message there. It records the sids, the message id and a's status of the message.
  const std::string first = testsupport::RunAs(acct_, [&]() -> std::string {
    AccountServing served(acct_.name, acct_.home, etc_.path(), vormeld);
    std::string log;
    auto& ctl = served.Serve(me);
    const std::string a = served.NewSession(ctl, log), b = served.NewSession(ctl, log);
    if (a.empty() || b.empty()) return log;
    log += "sids " + a + " " + b + "\n";
    auto& ac = served.Serve(served.InSession(me, a));
    auto& bc = served.Serve(served.InSession(me, b));
    const std::string sent = served.Ask(ac, "message.send", R"({"to":"s:)" + b + R"(","body":"hi"})");
    protocol::MessageSendResponse made;
    if (!json::Unmarshal(sent, made)) return log + "sent " + sent + "\n";
    log += "id " + made.id + "\n";
    log += "sent " + sent + "\n";
    protocol::MessageInboxResponse inbox;
    const std::string listed = served.Ask(bc, "message.inbox", "{}");
    if (!json::Unmarshal(listed, inbox)) return log + "inbox " + listed + "\n";
    // Each inbox row is logged as its id, body and state; the check expects the row to show as
    // read by this listing.
    for (const auto& m : inbox.messages) log += fmt::format("inbox {} {} {}\n", m.message.id, m.message.body, m.state);
    log += "ack " + served.Ask(bc, "message.ack", R"({"id":")" + made.id + R"("})") + "\n";
    const std::string status = served.Ask(ac, "message.status", R"({"id":")" + made.id + R"("})");
    log += "status " + status + "\n";
    protocol::MessageStatusResponse st;
    if (json::Unmarshal(status, st)) {
      log += "receipts";
      // Each receipt is logged as state/via, so an empty via prints as, for example, "queued/".
      for (const auto& r : st.receipts) log += " " + r.state + "/" + r.via;
      log += "\n";
    }
    return log;
  });
  const std::string id = LineOf(first, "id");
  const std::string sids = LineOf(first, "sids");
  // The message id must be 26 characters before it is reused in the second run.
  ASSERT_EQ(id.size(), 26u) << first;
  // The sids line holds two sids separated by one space, and they are split at that space.
  const std::string a = sids.substr(0, sids.find(' ')), b = sids.substr(sids.find(' ') + 1);
  EXPECT_EQ(LineOf(first, "sent"), R"({"id":")" + id + R"(","state":"queued"})");
  EXPECT_EQ(LineOf(first, "inbox"), id + " hi read");
  EXPECT_EQ(LineOf(first, "ack"), R"({"ok":true})");
  // Three receipts in order: queued with no via, read by pull through the inbox listing, and acked
  // with no via.
  EXPECT_EQ(LineOf(first, "receipts"), "queued/ read/pull acked/") << first;
  const std::string status = LineOf(first, "status");

  // A fresh AccountServing over the same home, as after a restart. Its new broker reads the
  // history the first run left under data, and it must answer a's status request with the same
  // text.
  const std::string second = testsupport::RunAs(acct_, [&]() -> std::string {
    AccountServing served(acct_.name, acct_.home, etc_.path(), vormeld);
    auto& ac = served.Serve(served.InSession(me, a));
    std::string log = "status " + served.Ask(ac, "message.status", R"({"id":")" + id + R"("})") + "\n";
    // The person closes both sessions only after the status has been read.
    auto& ctl = served.Serve(me);
    for (const auto& sid : {a, b}) (void)served.Ask(ctl, "session.close", R"({"sid":")" + sid + R"("})");
    return log;
  });
  KillAccountProcesses(acct_.uid);
  EXPECT_EQ(second, "status " + status + "\n");
}

}  // namespace
}  // namespace vormel::serve
