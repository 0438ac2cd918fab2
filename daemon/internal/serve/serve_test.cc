/*
 * Runs Serve end to end over a socket pair: the test writes an init line and control frames from
 * the client end and reads the replies, while Serve runs against either FakeHub, which records
 * what the serving code asks of the broker, or BrokerHub over a real broker on an in-memory
 * backend. The Serving fixture builds the temporary account, the device store, the recorder and
 * its audit day file. Start reads who_, opts_ and hub_override_, so a test sets them first. The
 * Replay tests drive ReplayStream's hang-up watch directly, and the Devices tests call the device
 * operations and MayApprove without a stream.
 */
#include "daemon/internal/serve/serve.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/protocol/frame.h"
#include "core/protocol/pty_frame.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/serve/broker_hub.h"
#include "daemon/internal/serve/replay.h"
#include "daemon/internal/serve/serve_testing.h"
#include "daemon/internal/tenant_store/tenant_store.h"
#include "daemon/internal/tenant_store/tenant_store_testing.h"
#include "daemon/internal/testsupport/fake_backend.h"

namespace vormel::serve {
namespace {

using tenant_store::testing::EdLine;
using tenant_store::testing::FPOf;
using testsupport::ErrText;
using testsupport::TempDir;

constexpr std::string_view kUser = "alice";
constexpr std::int64_t kNow = 1765368000;  // 2025-12-10T12:00:00Z
// A fingerprint-shaped text of the form "SHA256:" plus 43 characters; it is both the caller's key
// and the name of its audit directory.
const std::string kCallerFP = "SHA256:" + std::string(43, 'C');

// Dereferences the parse result unchecked, so it may only be given valid RFC 3339 text.
gotime::Time At(const char* text) { return *gotime::ParseRFC3339(text); }

// The broker operations, recorded and answered from the test.
class FakeHub final : public Hub {
 public:
  // Each subscription gets a fresh queue from the test's bus, a copy of the backlog as it stands
  // at that moment, and always the id 9, which the watch test later expects to see in CloseWatch.
  errors::Result<Watch> SubscribeWatch(const broker::AttachIdentity&) override {
    auto sub = bus.Subscribe();
    return Watch{sub.queue, sub.cancel, 9, backlog};
  }
  void CloseWatch(std::uint64_t id) override { closed_watches.push_back(id); }
  errors::Result<std::optional<Reach>> ReachSession(const context::Context&, const broker::AttachIdentity&,
                                                    std::string_view sid) override {
    // "gone" stands for a sid with no decision at all; every other sid gets the configured reach.
    if (sid == "gone") return std::optional<Reach>();
    return std::optional<Reach>(reach);
  }
  errors::Result<Party> CallerParty(const broker::AttachIdentity&) override { return party; }
  void RecordRefusal(std::string_view from, std::string_view to, std::string_view verb,
                     std::string_view reason) override {
    // One space-joined line per refusal ("from to verb reason"), so a test can compare whole
    // entries.
    refusals.push_back(std::string(from) + " " + std::string(to) + " " + std::string(verb) + " " + std::string(reason));
  }
  errors::Result<std::optional<std::string>> SessionInputTarget(std::string_view) override {
    // Never names a harness, so session input is never turned away as harness input here.
    return std::optional<std::string>();
  }
  errors::Result<protocol::SessionDeliverResponse> SetDeliver(std::string_view sid, bool on) override {
    // "gone" fails the way the real broker does; any other sid echoes the switch with wake "pty".
    if (sid == "gone") return errors::Fail(errors::New("broker: session not found"));
    return protocol::SessionDeliverResponse{std::string(sid), on ? "on" : "off", "pty"};
  }
  std::optional<std::string> LiveHostedHarnessOfSid(std::string_view) override { return std::nullopt; }
  errors::Result<Reach> ReachHostedHarness(const context::Context&, const broker::AttachIdentity&, std::string_view,
                                           std::string_view) override {
    return reach;
  }
  errors::Status ReportHostedHarness(std::string_view, const protocol::SessionHarnessRequest&) override {
    return errors::Ok();
  }
  errors::Status ReportHarness(std::string_view, const protocol::SessionHarnessRequest&) override {
    return errors::Ok();
  }
  errors::Result<std::vector<protocol::SessionTakeLogEntry>> TakeLog(std::string_view, std::int64_t max) override {
    // Kept so a test can check that the payload's max reaches the hub; -1 means TakeLog was never
    // called.
    last_max = max;
    return std::vector<protocol::SessionTakeLogEntry>{};
  }
  errors::Status RequestJoin(std::string_view, const broker::AttachIdentity&) override { return errors::Ok(); }
  errors::Result<protocol::SessionSearchResponse> Search(const context::Context& ctx, std::string_view,
                                                         const protocol::SessionSearchRequest&) override {
    // Blocks until the verb's context ends, then fails, so a test can show that a hang-up cancels
    // a verb still running.
    if (block_search) {
      ctx.Wait();
      return errors::Fail(errors::New("search cancelled"));
    }
    return protocol::SessionSearchResponse{};
  }
  int CloseForeignConns(std::string_view fp) override {
    // Records each fingerprint and answers foreign_conns, which ends up as the count in the audit
    // line of a role change.
    closed_fps.push_back(std::string(fp));
    return foreign_conns;
  }

  broker::EventBus bus;
  std::vector<protocol::SessionEvent> backlog;
  std::vector<std::uint64_t> closed_watches;
  // Allowed by default; the decision's last field is the refusal text, which becomes the reply's
  // error and the recorded reason when a case sets allowed to false.
  Reach reach{"alice@box/s:1", "alice@box/s:2", {true, "own-session", "", ""}};
  // A local person by default; session.deliver checks klass, and a case switches it to "agent".
  Party party{"alice@box/s:1", "human", false};
  std::vector<std::string> refusals;
  std::vector<std::string> closed_fps;
  int foreign_conns = 0;
  std::int64_t last_max = -1;
  bool block_search = false;
};

using testing::FrameOf;
using testing::Reply;

// Each test gets its own temporary account; Start may run several times in one test, each time
// over a new socket pair.
class Serving : public ::testing::Test {
 protected:
  void SetUp() override {
    // The audit lines of the fixed day go to a file made beforehand (the
    // account view below pretends another uid than the file's owner).
    audit_file_ = tmp_.Join("audit/" + audit::sanitizeFP(kCallerFP) + "/2025-12-10/audit.jsonl");
    // The directories must exist before the file can be written, and the file must exist before
    // Serve runs.
    std::filesystem::create_directories(std::filesystem::path(audit_file_).parent_path());
    testsupport::WriteText(audit_file_, "");
    ::chmod(audit_file_.c_str(), 0600);
    // A person on a session with a canonical From address; tests change Role, Class, FP or
    // ForeignUID before Start.
    who_.FP = kCallerFP;
    who_.Stamp.Class = std::string(broker::kClassHuman);
    who_.Stamp.From = *protocol::ParseCanonicalAddress("alice@box/s:0123456789abcdef0123456789abcdef");
  }
  // Starts Serve on one end of a socket pair; the test speaks on the other.
  void Start() {
    // Copied when Start runs, so later edits to who_ do not reach a serve that is already running.
    opts_.identity = who_;
    // Borrowed: rec_ lives as long as the fixture, which outlives every serve.
    opts_.recorder = &rec_;
    // RealBroker sets hub_override_ to swap its BrokerHub in for the fake.
    Hub* hub = hub_override_ != nullptr ? hub_override_ : &hub_;
    conn_.Start(
        [this, hub](const context::Context& ctx, Stream& s) { return Serve(ctx, hub, &devices_, kUser, s, opts_); });
    // Points into conn_ and changes with each Start.
    client_ = conn_.client.get();
  }
  // Returns Serve's own status, which the tests check for an orderly end or a specific error.
  errors::Status Stop() { return conn_.Stop(); }
  void Send(std::string_view verb, std::uint64_t id, std::string_view payload) { conn_.Send(verb, id, payload); }
  void SendInit(std::string_view json) { conn_.SendInit(json); }
  Reply Next() { return conn_.Next(); }
  Reply Ask(std::string_view verb, std::uint64_t id, std::string_view payload) { return conn_.Ask(verb, id, payload); }
  void HangUp() { conn_.HangUp(); }
  std::vector<std::string> AuditLines() { return testing::FileLines(audit_file_); }

  TempDir tmp_;
  tenant_store::testing::AccountView view_{tmp_.path()};
  // The fixed clock makes the approval stamps in key lines equal kNow.
  Devices devices_{tmp_.path(), [] { return gotime::Time::Unix(kNow); }};
  // A fixed clock keeps the audit lines in the day file made in SetUp.
  audit::Recorder rec_{tmp_.path(), std::string(kUser), kCallerFP, "", [] { return kNow; }};
  std::string audit_file_;
  FakeHub hub_;
  broker::AttachIdentity who_;
  ServeOptions opts_;
  Hub* hub_override_ = nullptr;
  testing::Client conn_;
  SocketStream* client_ = nullptr;
};

// Each case starts a fresh serve. The prefix of want picks how the client reads: "closed:" means a
// PTY closed frame (substr(7) strips that prefix), any other non-empty want is a raw frame after a
// four-character tag such as "ext:".
TEST_F(Serving, InitLines) {
  struct Case {
    const char* name;
    std::string init;
    std::string want;  // the one frame the client gets, or empty for none
    std::string err;   // the start of Serve's error
  };
  const Case cases[] = {
      {"a harness line with a sid gets a closed frame", R"({"kind":"harness","harness":"p/a","sid":"x"})",
       "closed:protocol: invalid init-line", "protocol: invalid init-line"},
      {"an invalid pty line gets nothing", R"({"kind":"pty"})", "", "protocol: invalid init-line"},
      {"an unknown kind gets nothing", R"({"kind":"bogus"})", "", "protocol: invalid init-line"},
      {"not JSON gets nothing", "{", "", "protocol: invalid init-line"},
      {"an ext stream without a host", R"({"kind":"ext","ext":"notes","op":"call","action":"open"})",
       R"(ext:{"ok":false,"reason":"not installed","error":"this vormeld serves no extensions"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    SendInit(c.init);
    if (c.want.starts_with("closed:")) {
      // A harness stream's error comes back as a PTY closed frame, after which the stream ends.
      auto f = protocol::ReadPTYFrame(*client_);
      ASSERT_TRUE(f) << ErrText(f);
      EXPECT_EQ(f->type, protocol::PTYClosed);
      auto reason = protocol::DecodeClosed(f->payload);
      ASSERT_TRUE(reason);
      EXPECT_TRUE(reason->starts_with(c.want.substr(7))) << *reason;
      EXPECT_TRUE(errors::Is(protocol::ReadPTYFrame(*client_).error(), errors::ErrEOF));
      EXPECT_TRUE(ErrText(Stop()).starts_with(c.err));
      continue;
    }
    auto payload = protocol::ReadFrameMax(*client_, protocol::MaxFrame);
    auto st = Stop();
    if (c.want.empty()) {
      // An empty want means Serve closed the stream without writing a single frame.
      EXPECT_TRUE(!payload && errors::Is(payload.error(), errors::ErrEOF)) << ErrText(payload);
    } else {
      ASSERT_TRUE(payload) << ErrText(payload);
      EXPECT_EQ(*payload, c.want.substr(4));
    }
    EXPECT_TRUE(ErrText(st).starts_with(c.err)) << ErrText(st);
    // Every text starts with the empty string, so an empty err is checked separately and means
    // Serve must succeed.
    if (c.err.empty()) {
      EXPECT_OK(st);
    }
  }
}

TEST_F(Serving, ViewerRefusalsAndUnknownVerbsKeepTheStream) {
  // A viewer role makes the serve refuse some verbs before any handler runs.
  who_.Role = std::string(broker::kRoleViewer);
  Start();
  SendInit(R"({"kind":"control"})");
  // The refusal is a normal reply under the request's verb and id, and the loop goes on.
  auto r = Ask("session.input", 4, R"({"sid":"s1","data":"aGk="})");
  EXPECT_EQ(r.verb, "session.input");
  EXPECT_EQ(r.id, 4u);
  EXPECT_EQ(r.payload, R"({"error":"read-only device"})");
  r = Ask("devices.revoke", 5, R"({"fp":"SHA256:x"})");
  EXPECT_EQ(r.payload, R"({"error":"read-only device"})");
  // An unknown verb is answered the same way and does not end the stream either.
  r = Ask("foo.bar", 7, "{}");
  EXPECT_EQ(r.verb, "foo.bar");
  EXPECT_EQ(r.id, 7u);
  EXPECT_EQ(r.payload, R"({"error":"unknown verb: foo.bar"})");
  // Open to viewers: the next frame is served by its handler.
  r = Ask("devices.list", 8, "");
  EXPECT_EQ(r.id, 8u);
  EXPECT_EQ(r.payload, R"({"ok":true})");
  // Open to viewers; the payload's max of 3 reaches the hub's TakeLog unchanged.
  r = Ask("session.takes", 9, R"({"sid":"s1","max":3})");
  EXPECT_EQ(r.payload, R"({"entries":[]})");
  EXPECT_EQ(hub_.last_max, 3);
  HangUp();
  EXPECT_OK(Stop());
  // No device verb ran, so no connections were closed.
  EXPECT_TRUE(hub_.closed_fps.empty());
}

TEST_F(Serving, WatchSendsOkThenEventsUntilHangUp) {
  // The backlog is sent right after the ok reply, before any live event.
  hub_.backlog = {protocol::SessionEvent{.sid = "s1", .event = "attached"}};
  Start();
  SendInit(R"({"kind":"control"})");
  auto r = Ask("session.watch", 3, "{}");
  EXPECT_EQ(r.verb, "session.watch");
  EXPECT_EQ(r.id, 3u);
  EXPECT_EQ(r.payload, R"({"ok":true})");
  // Pushed events carry id 0, not the id of the request that started the watch.
  r = Next();
  EXPECT_EQ(r.verb, "session.event");
  EXPECT_EQ(r.id, 0u);
  EXPECT_NE(r.payload.find(R"("event":"attached")"), std::string::npos) << r.payload;
  hub_.bus.Emit(protocol::SessionEvent{.sid = "s1", .event = "renamed"});
  r = Next();
  EXPECT_EQ(r.verb, "session.event");
  EXPECT_EQ(r.id, 0u);
  EXPECT_NE(r.payload.find(R"("event":"renamed")"), std::string::npos) << r.payload;
  // Frames after the hand-over are not dispatched, only drained.
  Send("devices.list", 10, "");
  HangUp();
  EXPECT_OK(Stop());
  // When the watch loop ends it closes its subscription once, under the fake's id 9.
  EXPECT_EQ(hub_.closed_watches, (std::vector<std::uint64_t>{9}));
  // The devices.list sent after the hand-over got no reply.
  auto more = protocol::ReadControl(*client_);
  EXPECT_FALSE(more);
}

TEST_F(Serving, DeviceVerbsEditTheKeyFiles) {
  // One enrolled key and two pending ones seen 60 and 30 seconds before kNow, so pending lists in
  // that order with those times.
  ASSERT_OK(tenant_store::AddKey(tmp_.path(), kUser, EdLine(1),
                                 tenant_store::FormatComment("mac", "mac", At("2025-12-01T00:00:00Z"))));
  ASSERT_OK(tenant_store::RecordPending(tmp_.path(), kUser, EdLine(2), "phone", gotime::Time::Unix(kNow - 60)));
  ASSERT_OK(tenant_store::RecordPending(tmp_.path(), kUser, EdLine(3), "tablet", gotime::Time::Unix(kNow - 30)));
  // Shows up as "count":2 in the audit line of the role change.
  hub_.foreign_conns = 2;
  Start();
  SendInit(R"({"kind":"control"})");

  auto r = Ask("devices.list", 1, "");
  EXPECT_EQ(
      r.payload,
      R"({"ok":true,"enrolled":[{"fp":")" + FPOf(EdLine(1)) +
          R"(","label":"mac","device":"mac","added_at":"2025-12-01T00:00:00Z"}],"pending":[{"fp":")" + FPOf(EdLine(2)) +
          R"(","device":"phone","first_seen":"2025-12-10T11:59:00Z","last_seen":"2025-12-10T11:59:00Z","count":1},{"fp":")" +
          FPOf(EdLine(3)) +
          R"(","device":"tablet","first_seen":"2025-12-10T11:59:30Z","last_seen":"2025-12-10T11:59:30Z","count":1}]})");

  // Approval writes the key line with the label, device, role and the caller's From as approver,
  // and drops the pending entry.
  r = Ask("devices.approve", 2, R"({"fp":")" + FPOf(EdLine(2)) + R"(","label":"pocket","role":"viewer"})");
  EXPECT_EQ(r.payload, R"({"ok":true})");
  const std::string keys = testsupport::ReadText(tmp_.Join("tenants/alice/authorized_keys"));
  EXPECT_NE(keys.find(EdLine(2) + " pocket device=phone role=viewer added=2025-12-10T12:00:00Z approved_by=" +
                      who_.Stamp.From.String() + " approved_at=2025-12-10T12:00:00Z"),
            std::string::npos)
      << keys;
  EXPECT_EQ(testsupport::ReadText(tmp_.Join("tenants/alice/pending.json")).find(FPOf(EdLine(2))), std::string::npos);

  // 33 characters is one past the 32 allowed, so the label is refused and nothing changes.
  r = Ask("devices.approve", 3, R"({"fp":")" + FPOf(EdLine(3)) + R"(","label":")" + std::string(33, 'x') + R"("})");
  EXPECT_EQ(r.payload,
            R"({"error":"serve: invalid label \")" + std::string(33, 'x') + R"(\": must match [A-Za-z0-9._-]{0,32}"})");
  // Going to viewer closes this key's connections from other accounts; the change back to owner,
  // next, closes none.
  r = Ask("devices.role", 4, R"({"fp":")" + FPOf(EdLine(1)) + R"(","role":"viewer"})");
  EXPECT_EQ(r.payload, R"({"ok":true})");
  r = Ask("devices.role", 5, R"({"fp":")" + FPOf(EdLine(1)) + R"(","role":"owner"})");
  EXPECT_EQ(r.payload, R"({"ok":true})");
  r = Ask("devices.label", 6, R"({"fp":")" + FPOf(EdLine(1)) + R"(","label":"desk"})");
  EXPECT_EQ(r.payload, R"({"ok":true})");
  // Revoking a key that is only pending still succeeds and still closes that fingerprint's
  // connections.
  r = Ask("devices.revoke", 7, R"({"fp":")" + FPOf(EdLine(3)) + R"("})");  // pending only
  EXPECT_EQ(r.payload, R"({"ok":true})");
  // The store's error text is passed through as the reply.
  r = Ask("devices.revoke", 8, R"({"fp":"SHA256:nothing"})");
  EXPECT_EQ(r.payload, R"({"error":"tenant_store: key not found"})");
  // A payload that is not an object fails to decode, and the verb name goes in front of the
  // decoder's error.
  r = Ask("devices.role", 9, "[1]");
  EXPECT_TRUE(r.payload.starts_with(R"({"error":"bad devices.role payload: )")) << r.payload;
  HangUp();
  EXPECT_OK(Stop());

  auto listed = tenant_store::ListKeys(tmp_.path(), kUser);
  ASSERT_TRUE(listed);
  // Key 1 and the newly approved key 2; key 3 was only ever pending.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Label, "desk");
  EXPECT_NE((*listed)[0].Role, "viewer");
  EXPECT_EQ(testsupport::ReadText(tmp_.Join("tenants/alice/pending.json")).find(FPOf(EdLine(3))), std::string::npos);
  // Closing others' connections: after the change to viewer and the revoke, not for owner.
  EXPECT_EQ(hub_.closed_fps, (std::vector<std::string>{FPOf(EdLine(1)), FPOf(EdLine(3))}));
  // Three audit lines: the approval, the viewer change (with the closed count) and the revoke; the
  // label change, the return to owner and the failures add none.
  const auto lines = AuditLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("ev":"device.approved")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("reason":"role viewer")"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(R"("count":2)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(R"("reason":"revoked")"), std::string::npos) << lines[2];
}

TEST_F(Serving, ApprovalNeedsAPerson) {
  ASSERT_OK(tenant_store::AddKey(tmp_.path(), kUser, EdLine(1),
                                 tenant_store::FormatComment("mac", "mac", At("2025-12-01T00:00:00Z"))));
  ASSERT_OK(tenant_store::RecordPending(tmp_.path(), kUser, EdLine(2), "phone", gotime::Time::Unix(kNow)));
  const std::string keys_before = testsupport::ReadText(tmp_.Join("tenants/alice/authorized_keys"));
  // An agent-class caller, neither a person's terminal nor an approved device.
  who_.Stamp.Class = std::string(broker::kClassAgent);
  Start();
  SendInit(R"({"kind":"control"})");
  auto r = Ask("devices.approve", 1, R"({"fp":")" + FPOf(EdLine(2)) + R"("})");
  EXPECT_EQ(r.payload,
            R"({"error":"devices approve: refused: approval needs a person's Vormel terminal or an approved device"})");
  // Nor may it change or revoke keys: the owner's key stays as it is.
  struct Case {
    const char* verb;
    std::string payload;
    std::string op;
  };
  const Case cases[] = {
      {"devices.role", R"({"fp":")" + FPOf(EdLine(1)) + R"(","role":"viewer"})", "role"},
      {"devices.label", R"({"fp":")" + FPOf(EdLine(1)) + R"(","label":"gone"})", "label"},
      {"devices.revoke", R"({"fp":")" + FPOf(EdLine(1)) + R"("})", "revoke"},
  };
  // Each change is refused, naming its own operation.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    EXPECT_EQ(Ask(c.verb, 2, c.payload).payload,
              R"({"error":"devices )" + c.op +
                  R"(: refused: changing a device key needs a person's Vormel terminal or an approved device"})");
  }
  HangUp();
  EXPECT_OK(Stop());
  // The key file is byte for byte as it was before the serve started.
  EXPECT_EQ(testsupport::ReadText(tmp_.Join("tenants/alice/authorized_keys")), keys_before);
  const auto lines = AuditLines();
  // One refused approval and three refused changes, all audited under the same event.
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& l : lines) EXPECT_NE(l.find(R"("ev":"device.approve_refused")"), std::string::npos) << l;
}

TEST_F(Serving, LapsedForeignKeyGetsOneAnswerAndTheEnd) {
  // The caller's key is admitted with the viewer role, and the Devices test shows a viewer role
  // counts as a lapse.
  ASSERT_OK(tenant_store::AddKey(
      tmp_.path(), kUser, EdLine(1),
      tenant_store::FormatCommentAdmitted("mac", "", "viewer", gotime::Time::Unix(kNow),
                                          {"alice@box/s:0123456789abcdef0123456789abcdef", gotime::Time::Unix(kNow)})));
  who_.FP = FPOf(EdLine(1));
  // The lapse is checked for connections from another local account.
  who_.Stamp.ForeignUID = true;
  Start();
  SendInit(R"({"kind":"control"})");
  // The first verb, whatever it is, gets the lapse text instead of its own answer.
  auto r = Ask("devices.list", 2, "");
  EXPECT_EQ(r.payload,
            R"({"error":"this device's key is no longer approved on this account; the connection is closed"})");
  auto st = Stop();
  // Serve then ends with ErrForeignKeyLapsed instead of waiting for more frames.
  EXPECT_TRUE(!st && errors::Is(st.error(), ErrForeignKeyLapsed)) << ErrText(st);
  EXPECT_FALSE(protocol::ReadControl(*client_));
}

TEST_F(Serving, SessionVerbsDecideAndValidate) {
  Start();
  SendInit(R"({"kind":"control"})");
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string verb, payload, want_prefix;
  };
  // All cases run on one stream and their setups change hub_ for good: the agent case sets klass,
  // the next one restores it, and the policy case leaves reach refused.
  const Case cases[] = {
      {"deliver: validated first", [] {}, "session.deliver", R"({"sid":"s1","deliver":"yes"})", R"({"error":")"},
      {"deliver: switched", [] {}, "session.deliver", R"({"sid":"s1","deliver":"on"})",
       R"({"sid":"s1","deliver":"on","wake":"pty"})"},
      {"deliver: an agent may not", [this] { hub_.party.klass = "agent"; }, "session.deliver",
       R"({"sid":"s1","deliver":"on"})", R"({"error":"session.deliver: only a person may switch delivery"})"},
      {"deliver: no session, no decision, the broker's answer", [this] { hub_.party.klass = "human"; },
       "session.deliver", R"({"sid":"gone","deliver":"off"})", R"({"error":"broker: session not found"})"},
      {"deliver: refused by the policy", [this] { hub_.reach.decision = {false, "owner-only", "", "not yours"}; },
       "session.deliver", R"({"sid":"s1","deliver":"on"})", R"({"error":"not yours"})"},
      {"takes: bad payload", [] {}, "session.takes", "[]", R"({"error":"bad session.takes payload: )"},
      {"search: too many matches", [] {}, "session.search", R"({"sid":"s1","query":"x","max_matches":201})",
       R"({"error":"proto: session.search: max_matches outside 1-200"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    // Every case uses id 11; replies are matched by prefix because decode errors carry the
    // decoder's text.
    auto r = Ask(c.verb, 11, c.payload);
    EXPECT_EQ(r.verb, c.verb);
    EXPECT_EQ(r.id, 11u);
    EXPECT_TRUE(r.payload.starts_with(c.want_prefix)) << r.payload;
  }
  HangUp();
  EXPECT_OK(Stop());
  // Only the policy refusal reaches the message desk, with the reach's two addresses.
  EXPECT_EQ(hub_.refusals, (std::vector<std::string>{"alice@box/s:1 alice@box/s:2 session.deliver not yours"}));
  const auto lines = AuditLines();
  ASSERT_EQ(lines.size(), 2u);  // the allowed decision and the refusal
  EXPECT_NE(lines[0].find(R"("ev":"session.deliver")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("allowed":false)"), std::string::npos) << lines[1];
}

TEST_F(Serving, HangUpDuringAWatchedSearchEndsIt) {
  hub_.block_search = true;
  Start();
  SendInit(R"({"kind":"control"})");
  // Sent without waiting, because the reply comes only after the hang-up.
  Send("session.search", 5, R"({"sid":"s1","query":"x"})");
  HangUp();  // the search's context ends with the client's side
  // The client only closes its write side, so it can still read the cancelled search's reply.
  auto r = Next();
  EXPECT_EQ(r.id, 5u);
  EXPECT_EQ(r.payload, R"({"error":"search cancelled"})");
  EXPECT_OK(Stop());
}

TEST_F(Serving, StreamVerbsAndKindsGoToTheirSlots) {
  // The slot replies under the request itself, echoing the payload, and returns Ok, so the loop's
  // end becomes the serve's end.
  opts_.link_watch = [](const VerbCall& c) {
    return protocol::WriteControl(c.stream, c.frame.verb, c.frame.id,
                                  protocol::ErrorResponse{"followed " + c.frame.payload.text});
  };
  Start();
  SendInit(R"({"kind":"control"})");
  // An empty slot answers and the stream stays a control stream.
  auto r = Ask("exec", 2, R"({"sid":"s1"})");
  EXPECT_EQ(r.verb, "exec");
  EXPECT_EQ(r.id, 2u);
  EXPECT_EQ(r.payload, R"({"error":"serve: exec streams are not served by this build"})");
  // The slot got the request's own frame, as the echoed payload shows.
  r = Ask("link.watch", 3, R"({"sid":"s1"})");
  EXPECT_EQ(r.id, 3u);
  EXPECT_EQ(r.payload, R"({"error":"followed {\"sid\":\"s1\"}"})");
  EXPECT_OK(Stop());  // the loop's end is the stream's

  std::string seen;
  // Records what the kind handler is given: the init line's kind and sid and the caller's
  // fingerprint.
  opts_.harness = [&seen](const KindCall& c) {
    seen = c.init.kind + " " + c.init.sid + " " + c.who.FP;
    return errors::Ok();
  };
  Start();
  SendInit(R"({"kind":"harness","harness":"2026-01-02-web/claude"})");
  EXPECT_OK(Stop());
  // Two spaces because the init line has no sid.
  EXPECT_EQ(seen, "harness  " + kCallerFP);

  // An empty upload slot ends the stream with the error and writes nothing.
  Start();
  // With no upload handler the stream's status is the error itself.
  SendInit(R"({"kind":"upload"})");
  EXPECT_EQ(ErrText(Stop()), "serve: upload streams are not served by this build");
  EXPECT_TRUE(errors::Is(protocol::ReadFrameMax(*client_, protocol::MaxFrame).error(), errors::ErrEOF));
}

// The same loop over the real broker (with an in-memory backend).
class RealBroker : public Serving {
 protected:
  void SetUp() override {
    Serving::SetUp();
    // The in-memory backend keeps session files under the temporary directory, where tests read
    // them.
    std::filesystem::create_directories(tmp_.Join("sessions"));
    backend_.SetSessionRoot(tmp_.Join("sessions"));
    b_ = broker::Broker::New(&backend_, std::string(kUser));
    // BrokerHub answers the Hub calls from this broker, which TearDown must outlive.
    real_ = std::make_unique<BrokerHub>(*b_);
    hub_override_ = real_.get();
  }
  void TearDown() override { (void)Stop(); }  // before the broker goes
  // Returns an empty sid on failure, after the failure is already recorded in the test.
  std::string NewSession() {
    auto sid = b_->Create(context::Background(), {80, 24}, {}, {}, false, "", "tui");
    EXPECT_TRUE(sid) << ErrText(sid);
    return sid.value_or("");
  }

  testsupport::FakeBackend backend_{std::string(kUser)};
  std::unique_ptr<broker::Broker> b_;
  std::unique_ptr<BrokerHub> real_;
};

TEST_F(RealBroker, WatchSeesTheBusAndIsListedWhileItRuns) {
  const std::string sid = NewSession();
  // A client inside a session: its watch is a notification watch, listed
  // for every session.
  who_.OriginSID = "0123456789abcdef0123456789abcdef";
  Start();
  SendInit(R"({"kind":"control"})");
  EXPECT_EQ(Ask("session.watch", 4, "{}").payload, R"({"ok":true})");
  // The running watch is listed as a viewer connection of the session, under the caller's
  // fingerprint.
  auto conns = b_->Connections(sid);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].kind, "watch");
  EXPECT_EQ(conns[0].role, "viewer");
  EXPECT_EQ(conns[0].fp, kCallerFP);
  b_->Events().Emit(protocol::SessionEvent{.sid = sid, .event = "renamed"});
  auto r = Next();
  EXPECT_EQ(r.verb, "session.event");
  EXPECT_EQ(r.id, 0u);
  EXPECT_NE(r.payload.find(R"("event":"renamed")"), std::string::npos) << r.payload;
  HangUp();
  EXPECT_OK(Stop());
  // Once the client hangs up, the broker stops listing the watch.
  EXPECT_TRUE(b_->WatchConnections().empty());
}

TEST_F(RealBroker, DeliveryReportsTakesAndDecisions) {
  const std::string sid = NewSession();
  const std::string dir = tmp_.Join("sessions/" + sid);
  // Shaped like a session id but naming no session.
  const std::string gone(32, 'e');
  Start();
  SendInit(R"({"kind":"control"})");
  struct Case {
    const char* name;
    std::string verb, payload, want;
  };
  const Case cases[] = {
      {"delivery off", "session.deliver", R"({"sid":")" + sid + R"(","deliver":"off"})",
       R"({"sid":")" + sid + R"(","deliver":"off","wake":"pull"})"},
      {"no such session: no decision, the broker's answer", "session.deliver",
       R"({"sid":")" + gone + R"(","deliver":"on"})", R"({"error":"broker: session not found"})"},
      {"a quota address is no session", "session.deliver", R"({"sid":"q:claude","deliver":"on"})",
       R"({"error":"protocol: a q: address names a quota, not an endpoint: \"q:claude\""})"},
      {"harness report", "session.harness",
       R"({"sid":")" + sid + R"(","harness":"claude-code","session_id":"conv-1","start_dir":"/srv"})",
       R"({"ok":true})"},
      {"empty take log", "session.takes", R"({"sid":")" + sid + R"("})", R"({"entries":[]})"},
      {"take log of no session", "session.takes", R"({"sid":")" + gone + R"("})",
       R"({"error":"broker: session not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Ask(c.verb, 6, c.payload);
    EXPECT_EQ(r.id, 6u);
    EXPECT_EQ(r.payload, c.want);
  }
  // The switch and the harness report are written as files in the session's directory.
  EXPECT_NE(testsupport::ReadText(dir + "/pty_deliver.json").find(R"("deliver":"off")"), std::string::npos);
  EXPECT_NE(testsupport::ReadText(dir + "/harness_session.json").find("conv-1"), std::string::npos);
  // clear removes the file the earlier report wrote.
  EXPECT_EQ(Ask("session.harness", 7, R"({"sid":")" + sid + R"(","harness":"claude-code","clear":true})").payload,
            R"({"ok":true})");
  EXPECT_FALSE(std::filesystem::exists(dir + "/harness_session.json"));
  HangUp();
  EXPECT_OK(Stop());
  // Every decision on the live session was audited, allowed by the person rule.
  const auto lines = AuditLines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) {
    EXPECT_NE(l.find(R"("allowed":true)"), std::string::npos) << l;
    EXPECT_NE(l.find(R"("rule":"human")"), std::string::npos) << l;
  }
}

// The replay stream over a socket pair, driven directly.
class Replay : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the server end is wrapped in a ReplayStream; the client writes raw bytes to it.
    auto pair = fdpass::SocketpairCloexec();
    ASSERT_TRUE(pair);
    server_ = std::make_unique<SocketStream>(fdpass::File(pair->first, "s"));
    client_ = std::make_unique<SocketStream>(fdpass::File(pair->second, "c"));
    rs_ = std::make_unique<ReplayStream>(*server_);
  }
  // Reads at most 64 bytes; an error is returned as "err:" plus its text so it can be compared.
  std::string ReadSome() {
    char buf[64];
    auto n = rs_->Read(buf);
    return n ? std::string(buf, *n) : "err:" + n.error().Text();
  }
  std::unique_ptr<SocketStream> server_, client_;
  std::unique_ptr<ReplayStream> rs_;
};

TEST_F(Replay, BytesBeforeTheHangUpComeFirstThenTheEndForGood) {
  // The watch ends its context when the client half-closes.
  auto watch = rs_->WatchHangup(context::Background());
  ASSERT_OK(client_->Write("frame-bytes"));
  ::shutdown(client_->fd(), SHUT_WR);
  watch.ctx.Wait();  // the blocked call would end here
  EXPECT_TRUE(errors::Is(watch.ctx.Err(), context::Canceled));
  watch.disarm();
  std::string got;
  // A read may return fewer bytes than were written, so it loops until all 11 have arrived.
  while (got.size() < 11) {
    std::string part = ReadSome();
    ASSERT_FALSE(part.starts_with("err:")) << part;
    got += part;
  }
  EXPECT_EQ(got, "frame-bytes");
  // After the replayed bytes the stream reports EOF, and keeps reporting it.
  EXPECT_EQ(ReadSome(), "err:EOF");
  EXPECT_EQ(ReadSome(), "err:EOF");
  // A later watch is over at once.
  auto later = rs_->WatchHangup(context::Background());
  EXPECT_TRUE(later.ctx.Done());
}

TEST_F(Replay, DisarmWhileSilentReadsTheNextBytesOnce) {
  // Three rounds show that a repeated watch and disarm neither loses nor repeats the next bytes.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto watch = rs_->WatchHangup(context::Background());
    watch.disarm();  // the call returned; the client said nothing
    // Disarming without data must not end the watch as if by deadline.
    EXPECT_FALSE(watch.ctx.Err() && errors::Is(watch.ctx.Err(), context::DeadlineExceeded));
    const std::string msg = "next-" + std::to_string(round);
    ASSERT_OK(client_->Write(msg));
    std::string got;
    while (got.size() < msg.size()) got += ReadSome();
    EXPECT_EQ(got, msg);
  }
}

TEST(Devices, Operations) {
  TempDir tmp;
  tenant_store::testing::AccountView view(tmp.path());
  gotime::Time now = At("2025-12-10T12:00:00Z");
  // The clock reads now by reference, so the reassignment further down changes later stamps.
  Devices d(tmp.path(), [&] { return now; });
  const std::string approver = "alice@box/s:0123456789abcdef0123456789abcdef";

  auto empty = d.List(kUser);
  EXPECT_TRUE(empty.ok);
  EXPECT_TRUE(empty.enrolled.empty() && empty.pending.empty());

  // "bad device!" is not a valid device name, so the enrolled key later has an empty device.
  ASSERT_OK(tenant_store::RecordPending(tmp.path(), kUser, EdLine(1), "bad device!", now));
  ASSERT_OK(tenant_store::RecordPending(tmp.path(), kUser, EdLine(2), "", now));
  // Only owner and viewer are accepted as roles; the error carries the store's message.
  EXPECT_EQ(ErrText(d.Approve(kUser, FPOf(EdLine(1)), "", "admin")),
            "serve: protocol: invalid device role: \"admin\" (want \"owner\" or \"viewer\")");
  // Approve without an approver enrolls the key as owner, yet KeyLapse still reports it as not
  // approved.
  ASSERT_OK(d.Approve(kUser, FPOf(EdLine(1)), "", ""));  // enrolled as owner, not approved
  EXPECT_EQ(d.KeyLapse(kUser, FPOf(EdLine(1))), "not approved");
  // true means this call made the first approval.
  auto fresh = d.ApproveBy(kUser, FPOf(EdLine(1)), "work", "", approver);
  ASSERT_TRUE(fresh) << ErrText(fresh);
  EXPECT_TRUE(*fresh);
  EXPECT_EQ(d.KeyLapse(kUser, FPOf(EdLine(1))), "");
  now = At("2025-12-11T12:00:00Z");
  // A day later a second approver changes only the label; the result is false and the admission
  // keeps the first approver.
  auto again = d.ApproveBy(kUser, FPOf(EdLine(1)), "desk", "", "alice@box/s:ffffffffffffffffffffffffffffffff");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);  // the first approval stands; the label still changes
  auto adm = d.Admissions(kUser);
  ASSERT_TRUE(adm);
  ASSERT_EQ(adm->size(), 1u);
  EXPECT_EQ(adm->at(FPOf(EdLine(1))).By, approver);
  EXPECT_EQ(d.List(kUser).enrolled[0].label, "desk");
  EXPECT_EQ(d.List(kUser).enrolled[0].device, "");  // the pending device name was not valid
  // A viewer role alone is a lapse.
  ASSERT_OK(d.Role(kUser, FPOf(EdLine(1)), "viewer"));
  EXPECT_EQ(d.KeyLapse(kUser, FPOf(EdLine(1))), "role viewer");
  // After a revoke the key reads as not approved again.
  ASSERT_OK(d.Revoke(kUser, FPOf(EdLine(1))));
  EXPECT_EQ(d.KeyLapse(kUser, FPOf(EdLine(1))), "not approved");
  auto none = d.ApproveBy(kUser, "SHA256:nothing", "", "", approver);
  EXPECT_EQ(ErrText(none), "tenant_store: key not found");
  // The approver is checked as a canonical address before anything is written.
  EXPECT_EQ(ErrText(d.ApproveBy(kUser, FPOf(EdLine(2)), "", "", "not an address")),
            "tenant_store: an approver must be a canonical address: \"not an address\"");
  // A pending-only key can be revoked; it leaves the pending list.
  ASSERT_OK(d.Revoke(kUser, FPOf(EdLine(2))));  // pending only
  EXPECT_TRUE(d.List(kUser).pending.empty());
}

TEST(Devices, MayApprove) {
  struct Case {
    const char* name;
    std::string klass, from;
    bool approved;
    bool want;
  };
  const std::string dev = "alice@box/d:phone~SHA256:" + std::string(43, 'A');
  // A person's session address may approve without a flag; a device address needs Approved; an
  // agent may not either way.
  const Case cases[] = {
      {"a person's terminal session", "human", "alice@box/s:0123456789abcdef0123456789abcdef", false, true},
      {"an approved device", "human", dev, true, true},
      {"a device not approved", "human", dev, false, false},
      {"an agent session", "agent", "alice@box/s:0123456789abcdef0123456789abcdef", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    broker::AttachIdentity who;
    who.Stamp.Class = c.klass;
    auto addr = protocol::ParseCanonicalAddress(c.from);
    ASSERT_TRUE(addr) << ErrText(addr);
    who.Stamp.From = *addr;
    who.Approved = c.approved;
    EXPECT_EQ(MayApprove(who), c.want);
  }
  // An identity with no class and no address may not approve.
  EXPECT_FALSE(MayApprove(broker::AttachIdentity{}));  // no address at all
}

}  // namespace
}  // namespace vormel::serve
