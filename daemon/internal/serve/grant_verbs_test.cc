// The grant, policy, draft, hand-over and message verbs and the message
// watch over a real control stream, served by a real broker over the
// in-memory backend, with the audit log on disk and the message history in
// memory.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/gotime/gotime.h"
#include "core/json/json.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/messages/desk_testing.h"
#include "daemon/internal/serve/broker_hub.h"
#include "daemon/internal/serve/serve.h"
#include "daemon/internal/serve/serve_testing.h"
#include "daemon/internal/tenant_store/keys.h"
#include "daemon/internal/tenant_store/tenant_store_testing.h"
#include "daemon/internal/testsupport/fake_backend.h"

namespace vormel::serve {
namespace {

namespace fs = std::filesystem;

// The account behind every address here (alice@box/...), the backend, the broker and each
// recorder.
const std::string kUser = "alice";
// The project name inside the h:, l: and project: addresses the tests build.
const std::string kDemo = "2026-12-10-demo";

// Fingerprints are "SHA256:" plus 43 copies of fp, so each letter gives a distinct device. from is
// dereferenced unchecked and must parse, and klass becomes the stamp's class, human or agent.
broker::AttachIdentity Stamped(char fp, const std::string& from, std::string_view klass) {
  broker::AttachIdentity w;
  w.FP = "SHA256:" + std::string(43, fp);
  w.Kind = "cli";
  w.Stamp.Class = std::string(klass);
  w.Stamp.From = *protocol::ParseCanonicalAddress(from);
  return w;
}

// The audit log and device keys live under data, and session files under sessions. The history is
// shared so it outlives broker restarts, and recs keeps every connection's recorder.
struct GrantFixture {
  testsupport::TempDir data;
  testsupport::TempDir sessions;
  testsupport::FakeBackend hb{kUser};
  std::shared_ptr<messages::testing_support::FakeHistory> history =
      std::make_shared<messages::testing_support::FakeHistory>();
  std::unique_ptr<broker::Broker> b;
  std::unique_ptr<BrokerHub> hub;
  std::unique_ptr<Devices> devices;
  std::vector<std::shared_ptr<audit::Recorder>> recs;
  std::uint64_t id = 0;

  // Devices is made after the first broker starts, over the same data folder the recorders write
  // to.
  GrantFixture() {
    // The session root is set before the first broker starts over it.
    hb.SetSessionRoot(sessions.path());
    Start();
    devices = std::make_unique<Devices>(data.path());
  }
  // A fresh broker over the same sessions and history, as after the
  // child's restart; every client must have hung up.
  void Start() {
    // The hub goes first, because it was built over *b.
    hub.reset();
    b.reset();
    messages::Config cfg;
    cfg.History = history;
    // The limits sit well above the 70 sends of the largest test, so no send is refused for rate.
    cfg.Limits = [] { return messages::Limits{.PerMinute = 1000, .PerHour = 10000}; };
    b = broker::Broker::New(&hb, kUser, {broker::WithMessageStore(cfg)});
    hub = std::make_unique<BrokerHub>(*b);
  }
  // Without a hub the verbs answer that there is no broker.
  void Serve(testing::Client& c, const broker::AttachIdentity& who, bool with_hub = true) {
    // Each connection gets one recorder, kept in recs and also handed to the connection as its
    // owner.
    auto rec = recs.emplace_back(std::make_shared<audit::Recorder>(data.path(), kUser, who.FP, ""));
    // The handler captures rec by value, so the connection still holds its recorder after recs is
    // cleared.
    c.Start([this, rec, who, with_hub](const context::Context& ctx, Stream& s) {
      ServeOptions opts;
      opts.identity = who;
      opts.recorder = rec.get();
      opts.recorder_owner = rec;
      opts.message_watch = MessageWatchLoop;
      // When with_hub is false the hub is null, and every verb answers through NoHub.
      return serve::Serve(ctx, with_hub ? hub.get() : nullptr, devices.get(), kUser, s, opts);
    });
    // The init frame makes the stream a control stream before any verb is sent.
    c.SendInit(R"({"kind":"control"})");
  }
  std::string Ask(testing::Client& c, std::string_view verb, std::string_view payload) {
    // Each ask takes the next id, and the reply must echo both the verb and the id.
    auto r = c.Ask(verb, ++id, payload);
    EXPECT_EQ(r.verb, verb);
    EXPECT_EQ(r.id, id);
    return r.payload;
  }
  // The "ev" of every audit line, in order per key folder.
  std::vector<std::string> AuditEvents() {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overload yields nothing when the audit folder does not exist yet.
    for (const auto& e : fs::recursive_directory_iterator(data.Join("audit"), ec)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) {
        audit::Event ev;
        EXPECT_TRUE(json::Unmarshal(line, ev)) << line;
        out.push_back(ev.ev);
      }
    }
    // The result is sorted, so tests compare event names with their counts, whatever file or order
    // they came from.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Decodes a grant.new reply. An error reply fails the test and yields a default grant.
protocol::Grant GrantIn(const std::string& reply) {
  protocol::GrantNewResponse r;
  EXPECT_TRUE(json::Unmarshal(reply, r)) << reply;
  return r.grant;
}

TEST(GrantVerbs, PersonsGrantAgentsAndAnyoneAsksThePolicy) {
  GrantFixture f;
  // One session to grant on; its sid feeds the expected addresses.
  auto sid = f.b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "agent");
  ASSERT_TRUE(sid) << testsupport::ErrText(sid);
  // Renamed so the grant below can name the session as s:build.
  ASSERT_OK(f.b->Rename(context::Background(), *sid, "build"));
  const auto person = Stamped('P', "alice@box/d:laptop~SHA256:" + std::string(43, 'P'), "human");
  // A harness in the demo project, which the wildcard grant below matches.
  const auto agent = Stamped('G', "alice@box/h:" + kDemo + "/claude", "agent");
  testing::Client pc, ac;
  f.Serve(pc, person);
  f.Serve(ac, agent);

  // Only a person grants; even a request the validator would refuse gets
  // the person text.
  EXPECT_EQ(f.Ask(ac, "grant.new", R"({"agent":"q:claude","target":"s:x"})"), R"({"error":"only a person can grant"})");
  // The request fails validation, so CanonicalRef is skipped, yet Issue answers with the caller
  // refusal. The refusal is kept with the target exactly as given.
  ASSERT_EQ(f.history->Of("refusal").size(), 1u);
  EXPECT_EQ(f.history->Of("refusal")[0].refusal->to, "s:x");
  EXPECT_EQ(f.history->Of("refusal")[0].refusal->kind, "grant.new");

  // A session by name becomes its full address with the sid; kinds default
  // to text and read.
  auto g = GrantIn(f.Ask(pc, "grant.new", R"({"agent":"s:build","target":"h:)" + kDemo + R"(/b"})"));
  // CanonicalRef resolved the name to the session's full address with its sid. The target keeps
  // its text but gains the user and box.
  EXPECT_EQ(g.agent, "alice@box/s:" + *sid);
  EXPECT_EQ(g.target, "alice@box/h:" + kDemo + "/b");
  EXPECT_EQ(g.kinds, (std::vector<std::string>{"text", "read"}));
  // No until was given, so the grant lasts until the project's end.
  EXPECT_EQ(g.until, "project-end");
  ASSERT_EQ(f.history->Of("grant").size(), 1u);

  // Wildcards and projects stay as given; repeated kinds are folded; a
  // duration is counted from the issue time.
  auto w = GrantIn(f.Ask(pc, "grant.new",
                         R"({"agent":"h:)" + kDemo + R"(/*","target":"project:)" + kDemo +
                             R"(","kinds":["read","read","text"],"until":"2h"})"));
  // Wildcards and project: refs bypass CanonicalRef and are stored as given.
  EXPECT_EQ(w.agent, "h:" + kDemo + "/*");
  EXPECT_EQ(w.target, "project:" + kDemo);
  // read, read, text folds to read, text.
  EXPECT_EQ(w.kinds, (std::vector<std::string>{"read", "text"}));
  auto at = gotime::ParseRFC3339(w.at), until = gotime::ParseRFC3339(w.until);
  ASSERT_TRUE(at && until) << w.at << " " << w.until;
  // until lies two hours after the grant's at; both are RFC 3339 times.
  EXPECT_EQ(until->ToSystem() - at->ToSystem(), std::chrono::hours(2));
  // A past until is the second grant.new refusal in the audit list below.
  EXPECT_EQ(f.Ask(pc, "grant.new", R"({"agent":"h:)" + kDemo + R"(/x","target":"s:x","until":"2020-01-01T00:00:00Z"})"),
            R"({"error":"grant until is not in the future: 2020-01-01T00:00:00Z"})");

  // The agent lists only what names it; an agent without grants gets [].
  protocol::GrantListResponse listed;
  ASSERT_TRUE(json::Unmarshal(f.Ask(ac, "grant.list", "{}"), listed));
  ASSERT_TRUE(listed.grants);
  ASSERT_EQ(listed.grants->size(), 1u);
  // Only w names the agent, through its h: wildcard; g names the session as its agent and h:…/b as
  // its target.
  EXPECT_EQ((*listed.grants)[0].id, w.id);
  const auto lonely = Stamped('L', "alice@box/h:2026-12-11-other/x", "agent");
  testing::Client lc;
  // An agent in another project, with no grant naming it.
  f.Serve(lc, lonely);
  // A null payload is accepted, and an empty list still encodes as an array.
  EXPECT_EQ(f.Ask(lc, "grant.list", "null"), R"({"grants":[]})");

  // Policy checks decide and grant nothing.
  EXPECT_EQ(
      f.Ask(ac, "policy.check", R"({"from":"h:)" + kDemo + R"(/claude","to":"s:)" + *sid + R"(","kind":"notify"})"),
      R"({"error":"protocol: invalid grant: policy.check kind \"notify\""})");
  // The notify ask above fails Validate and records no event. A person's device is allowed by the
  // human rule.
  EXPECT_EQ(
      f.Ask(ac, "policy.check",
            R"({"from":"d:laptop~SHA256:)" + std::string(43, 'P') + R"(","to":"h:)" + kDemo + R"(/z","kind":"end"})"),
      R"({"allowed":true,"rule":"human"})");
  // The refusal names the grant command that would allow the reach.
  EXPECT_EQ(f.Ask(ac, "policy.check", R"({"from":"h:)" + kDemo + R"(/claude","to":"s:)" + *sid + R"(","kind":"read"})"),
            R"({"allowed":false,"rule":"none","reason":"agent h:)" + kDemo + "/claude may not reach s:" + *sid +
                R"( — needs: vormel grant h:)" + kDemo + "/claude s:" + *sid + R"( --kinds read"})");

  // Revoking: the person's own grant ends; an unknown id is refused.
  EXPECT_EQ(f.Ask(pc, "grant.revoke", R"({"id":")" + g.id + R"("})"), R"({"ok":true})");
  // The id is unknown after one revoke. Of the three grant.refused events below, two come from
  // grant.new; the third can only be this ask, since RevokeGrant is the other call handed the
  // recorder.
  EXPECT_EQ(f.Ask(pc, "grant.revoke", R"({"id":")" + g.id + R"("})"), R"({"error":"grant not found"})");

  // Bad payloads answer the verb's error and the stream serves on.
  EXPECT_EQ(f.Ask(pc, "grant.new", "[1]").rfind(R"({"error":"bad grant.new payload: )", 0), 0u);
  // rfind(prefix, 0) == 0 tests that the reply starts with prefix.
  EXPECT_EQ(f.Ask(pc, "grant.revoke", "7").rfind(R"({"error":"bad grant.revoke payload: )", 0), 0u);
  EXPECT_EQ(f.Ask(pc, "policy.check", R"("x")").rfind(R"({"error":"bad policy.check payload: )", 0), 0u);
  // Validation failures, like bad payloads, record no audit event.
  EXPECT_EQ(f.Ask(pc, "policy.check", R"({"from":"x","to":"s:y","kind":"text"})")
                .rfind(R"({"error":"protocol: invalid grant: policy.check from: )", 0),
            0u);
  // The stream still answers after all the errors above.
  EXPECT_EQ(f.Ask(pc, "grant.list", "{}").rfind(R"({"grants":[)", 0), 0u);

  pc.HangUp();
  ac.HangUp();
  lc.HangUp();
  EXPECT_OK(pc.Stop());
  EXPECT_OK(ac.Stop());
  EXPECT_OK(lc.Stop());
  // The audit is read only after every connection has stopped.
  EXPECT_EQ(f.AuditEvents(),
            (std::vector<std::string>{"grant.new", "grant.new", "grant.refused", "grant.refused", "grant.refused",
                                      "grant.revoke", "policy.check", "policy.check"}));
}

TEST(DraftVerbs, APersonListsConfirmsAndDiscardsAndAViewerOnlyLooks) {
  GrantFixture f;
  auto sid = f.b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "tui");
  ASSERT_TRUE(sid);
  const std::string fp(43, 'P');
  const auto person = Stamped('P', "alice@box/d:laptop~SHA256:" + fp, "human");
  auto viewer = Stamped('V', "alice@box/d:tablet~SHA256:" + std::string(43, 'V'), "human");
  // A viewer role, even when approved, makes the device read-only for confirm and discard but not
  // for listing.
  viewer.Role = "viewer";
  viewer.Approved = true;
  // A human at the session's own address; its sends to a harness come back as drafts.
  const auto at_session = Stamped('S', "alice@box/s:" + *sid, "human");
  testing::Client pc, vc;
  f.Serve(pc, person);
  f.Serve(vc, viewer);
  // Before any draft exists, the list is an empty array, not null.
  EXPECT_EQ(f.Ask(pc, "message.drafts", "{}"), R"({"drafts":[]})");

  // Sends through the broker's desk directly rather than over a stream, and returns the draft's
  // id.
  auto draft = [&](const std::string& body) {
    auto to = f.b->MessageTarget(context::Background(), at_session, "h:" + kDemo + "/x");
    EXPECT_TRUE(to);
    auto d = f.b->Messages().Send(f.b->MessageSender(context::Background(), at_session), *to,
                                  {.to = "h:" + kDemo + "/x", .body = body});
    EXPECT_TRUE(d) << testsupport::ErrText(d);
    EXPECT_EQ(d->state, "draft");
    return d->id;
  };
  const std::string first = draft("one");
  // The viewer is refused, so first is still a draft when listed below.
  EXPECT_EQ(f.Ask(vc, "message.confirm", R"({"id":")" + first + R"(","as":"human"})"),
            R"({"error":"read-only device"})");
  EXPECT_EQ(f.Ask(vc, "message.discard", R"({"id":")" + first + R"("})"), R"({"error":"read-only device"})");
  protocol::MessageDraftsResponse listed;
  ASSERT_TRUE(json::Unmarshal(f.Ask(vc, "message.drafts", "{}"), listed));
  ASSERT_TRUE(listed.drafts);
  ASSERT_EQ(listed.drafts->size(), 1u);
  EXPECT_EQ(f.Ask(pc, "message.confirm", "[1]").rfind(R"({"error":"bad message.confirm payload: )", 0), 0u);
  EXPECT_EQ(f.Ask(pc, "message.confirm", R"({"id":")" + first + R"(","as":"robot"})"),
            R"({"error":"protocol: message.confirm: as must be human or agent, not \"robot\""})");
  protocol::MessageSendResponse sent;
  ASSERT_TRUE(json::Unmarshal(f.Ask(pc, "message.confirm", R"({"id":")" + first + R"(","as":"human"})"), sent));
  // Confirming turns the draft into a queued message.
  EXPECT_EQ(sent.state, "queued");
  const std::string second = draft("two");
  EXPECT_EQ(f.Ask(pc, "message.discard", R"({"id":")" + second + R"("})"), R"({"ok":true})");
  // A discarded draft is gone, so discarding it again is refused.
  EXPECT_EQ(f.Ask(pc, "message.discard", R"({"id":")" + second + R"("})"), R"({"error":"draft not found"})");

  // Hand-over: only of a message the desk holds, sent to a session.
  EXPECT_EQ(f.Ask(pc, "message.handover", R"({"id":"nonsense"})"), R"({"error":"message not found"})");
  // sent went to a harness, not a session, so it cannot be handed over.
  EXPECT_EQ(f.Ask(pc, "message.handover", R"({"id":")" + sent.id + R"("})"),
            R"({"error":"message.handover: only a message to a session can be handed to its harness"})");
  const auto harness = Stamped('H', "alice@box/h:" + kDemo + "/x", "agent");
  // The target is dereferenced unchecked, so s:sid must resolve for the harness.
  auto to_session = f.b->Messages().Send(f.b->MessageSender(context::Background(), harness),
                                         *f.b->MessageTarget(context::Background(), harness, "s:" + *sid),
                                         {.to = "s:" + *sid, .body = "may I?"});
  ASSERT_TRUE(to_session) << testsupport::ErrText(to_session);
  // The harness's message to the session can be handed over.
  EXPECT_EQ(f.Ask(pc, "message.handover", R"({"id":")" + to_session->id + R"("})"), R"({"ok":true})");
  // None of the confirmed, discarded or handed-over messages is left among the drafts.
  EXPECT_EQ(f.Ask(pc, "message.drafts", "{}"), R"({"drafts":[]})");
  pc.HangUp();
  vc.HangUp();
  EXPECT_OK(pc.Stop());
  EXPECT_OK(vc.Stop());
}

TEST(MessageVerbs, InboxAckStatusAndWait) {
  GrantFixture f;
  auto sid = f.b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "tui");
  ASSERT_TRUE(sid);
  const auto harness = Stamped('H', "alice@box/h:" + kDemo + "/x", "agent");
  const auto session = Stamped('S', "alice@box/s:" + *sid, "human");
  auto to = f.b->MessageTarget(context::Background(), harness, "s:" + *sid);
  ASSERT_TRUE(to);
  auto sent =
      f.b->Messages().Send(f.b->MessageSender(context::Background(), harness), *to, {.to = "s:" + *sid, .body = "hi"});
  ASSERT_TRUE(sent) << testsupport::ErrText(sent);
  testing::Client hc, sc;
  f.Serve(hc, harness);
  f.Serve(sc, session);
  const std::string ref = R"({"id":")" + sent->id + R"("})";
  // With a 50 ms timeout, wait returns the current state, still queued because the session has not
  // pulled the message.
  EXPECT_EQ(f.Ask(hc, "message.wait", R"({"id":")" + sent->id + R"(","until":"read","timeout_ms":50})")
                .rfind(R"({"id":")" + sent->id + R"(","state":"queued")", 0),
            0u);
  protocol::MessageInboxResponse inbox;
  ASSERT_TRUE(json::Unmarshal(f.Ask(sc, "message.inbox", "{}"), inbox));
  ASSERT_EQ(inbox.messages.size(), 1u);
  // Pulling the inbox marks the message read.
  EXPECT_EQ(inbox.messages[0].state, "read");
  // The harness has sent but has received nothing.
  EXPECT_EQ(f.Ask(hc, "message.inbox", "{}"), R"({"messages":[]})");             // an empty inbox is a list, not null
  // Only the recipient may ack; the sender gets not found.
  EXPECT_EQ(f.Ask(hc, "message.ack", ref), R"({"error":"message not found"})");  // not the harness's to settle
  EXPECT_EQ(f.Ask(sc, "message.ack", ref), R"({"ok":true})");
  protocol::MessageStatusResponse st;
  ASSERT_TRUE(json::Unmarshal(f.Ask(hc, "message.status", ref), st));
  EXPECT_EQ(st.state, "acked");
  std::vector<std::string> states;
  for (const auto& r : st.receipts) states.push_back(r.state + "/" + r.via);
  // The receipts come in order, and only the pull carries a via.
  EXPECT_EQ(states, (std::vector<std::string>{"queued/", "read/pull", "acked/"}));
  // Without a timeout, wait answers at once, since acked is already past read.
  EXPECT_EQ(f.Ask(hc, "message.wait", R"({"id":")" + sent->id + R"(","until":"read"})")
                .rfind(R"({"id":")" + sent->id + R"(","state":"acked")", 0),
            0u);
  // Ids are validated, and x is refused.
  EXPECT_EQ(f.Ask(hc, "message.wait", R"({"id":"x","until":"read"})"),
            R"({"error":"protocol: invalid message: message.wait: id \"x\""})");
  EXPECT_EQ(f.Ask(hc, "message.status", "[]").rfind(R"({"error":"bad message.status payload: )", 0), 0u);
  hc.HangUp();
  sc.HangUp();
  EXPECT_OK(hc.Stop());
  EXPECT_OK(sc.Stop());
}

// A session's own command line: an agent at that session.
broker::AttachIdentity InSession(char fp, const std::string& sid) { return Stamped(fp, "alice@box/s:" + sid, "agent"); }

// Any key other than id reads the state.
std::string Field(const std::string& reply, const char* key) {
  protocol::MessageSendResponse r;
  EXPECT_TRUE(json::Unmarshal(reply, r)) << reply;
  return std::string(key) == "id" ? r.id : r.state;
}

TEST(MessageVerbs, SendFromOneSessionToAnotherSurvivesARestart) {
  GrantFixture f;
  auto a = f.b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "tui");
  auto bsid = f.b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "tui");
  ASSERT_TRUE(a && bsid);
  testing::Client ac, bc;
  f.Serve(ac, InSession('A', *a));
  f.Serve(bc, InSession('B', *bsid));

  // A send from session to session queues at once; its id is 26 characters.
  const std::string sent = f.Ask(ac, "message.send", R"({"to":"s:)" + *bsid + R"(","body":"hi"})");
  const std::string id = Field(sent, "id");
  EXPECT_EQ(sent, R"({"id":")" + id + R"(","state":"queued"})");
  EXPECT_EQ(id.size(), 26u);
  protocol::MessageInboxResponse inbox;
  ASSERT_TRUE(json::Unmarshal(f.Ask(bc, "message.inbox", "{}"), inbox));
  ASSERT_EQ(inbox.messages.size(), 1u);
  // The inbox carries the sender's id and body unchanged.
  EXPECT_EQ(inbox.messages[0].message.id, id);
  EXPECT_EQ(inbox.messages[0].message.body, "hi");
  EXPECT_EQ(inbox.messages[0].state, "read");
  EXPECT_EQ(f.Ask(bc, "message.ack", R"({"id":")" + id + R"("})"), R"({"ok":true})");
  const std::string status = f.Ask(ac, "message.status", R"({"id":")" + id + R"("})");
  protocol::MessageStatusResponse st;
  ASSERT_TRUE(json::Unmarshal(status, st)) << status;
  std::vector<std::string> states;
  for (const auto& r : st.receipts) states.push_back(r.state + "/" + r.via);
  EXPECT_EQ(states, (std::vector<std::string>{"queued/", "read/pull", "acked/"}));
  ac.HangUp();
  bc.HangUp();
  EXPECT_OK(ac.Stop());
  EXPECT_OK(bc.Stop());
  // Every send's policy decision is audited.
  const auto events = f.AuditEvents();
  // One send made one decision; inbox, ack and status added none.
  EXPECT_EQ(std::count(events.begin(), events.end(), "policy.decide"), 1);

  // All clients have hung up, as Start requires, and the history survives because the fixture
  // holds it.
  f.Start();
  testing::Client again;
  f.Serve(again, InSession('A', *a));
  // The restarted broker gives byte for byte the same status.
  EXPECT_EQ(f.Ask(again, "message.status", R"({"id":")" + id + R"("})"), status);
  again.HangUp();
  EXPECT_OK(again.Stop());
}

// A device's key changes on disk while its connection stays open: every
// send is judged by the approval and role the key has at that send.
TEST(MessageVerbs, EachSendReadsTheDeviceKeyAgain) {
  GrantFixture f;
  tenant_store::testing::AccountView view(f.data.path());
  auto b = f.b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "agent");
  ASSERT_TRUE(b);
  const std::string key = tenant_store::testing::EdLine(1);
  const std::string fp = tenant_store::testing::FPOf(key);
  ASSERT_OK(tenant_store::AddKey(f.data.path(), kUser, key, "laptop"));  // enrolled, not approved
  // A command run on the device outside any session: an agent.
  broker::AttachIdentity dev;
  dev.FP = fp;
  dev.Kind = "cli";
  dev.Stamp.Class = "agent";
  // A device address: d:, the device's name and the key's fingerprint.
  auto from = protocol::ParseCanonicalAddress("alice@box/d:laptop~" + fp);
  ASSERT_TRUE(from) << testsupport::ErrText(from);
  dev.Stamp.From = *from;
  testing::Client dc;
  f.Serve(dc, dev);

  const std::string not_approved =
      R"({"error":"only an automation or approved-device sender may send this message kind"})";
  const std::string approver = "alice@box/s:" + std::string(32, 'a');
  struct Step {
    std::string name;
    std::function<errors::Status()> change;
    std::string want;  // "queued", or the reply
  };
  // The steps run in order over one open connection, each change on top of the last. notify needs
  // an approved-device or automation sender, while a viewer passes that check and fails the policy
  // instead.
  const std::vector<Step> steps = {
      {"enrolled", [] { return errors::Ok(); }, not_approved},
      {"approved",
       [&] {
         auto r = f.devices->ApproveBy(kUser, fp, "", "", approver);
         // Turns ApproveBy's result into the Status each change returns.
         return r ? errors::Ok() : errors::Status(errors::Fail(r.error()));
       },
       "queued"},
      {"demoted to viewer", [&] { return f.devices->Role(kUser, fp, "viewer"); },
       R"({"error":"agent d:laptop~)" + fp + " may not reach s:" + *b +
           " — a device outside a Vormel session is an agent, and no grant can name it: run the command inside a "
           R"(Vormel session"})"},
      {"owner again", [&] { return f.devices->Role(kUser, fp, "owner"); }, "queued"},
      {"revoked", [&] { return f.devices->Revoke(kUser, fp); }, not_approved},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_OK(s.change());
    // Every step makes the same notify send, so only the key's state differs.
    const std::string reply =
        f.Ask(dc, "message.send", R"({"to":"s:)" + *b + R"(","body":"build done","kind":"notify"})");
    if (s.want == "queued") {
      EXPECT_EQ(Field(reply, "state"), "queued") << reply;
    } else {
      EXPECT_EQ(reply, s.want);
    }
  }
  // Only the approved and owner-again steps produced messages.
  EXPECT_EQ(f.history->Of("message").size(), 2u);
  dc.HangUp();
  EXPECT_OK(dc.Stop());
}

TEST(MessageVerbs, SendRefusalsAndBadInputLeaveTheStreamServing) {
  GrantFixture f;
  auto a = f.b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "tui");
  ASSERT_TRUE(a);
  testing::Client ac;
  f.Serve(ac, InSession('A', *a));
  struct Case {
    std::string payload, want_prefix;
    std::size_t refusals;  // recorded in the history by this send
  };
  // Decode errors and an address that does not parse record no refusal. Only an address that
  // parses but names no endpoint records one.
  const Case cases[] = {
      {R"("hi")", R"({"error":"bad message.send payload: )", 0},
      {"[1]", R"({"error":"bad message.send payload: )", 0},
      {R"({"to":"s:","body":"hi"})", R"({"error":")", 0},  // the address does not parse
      {R"({"to":"s:nosuchsession","body":"hi"})", R"({"error":"no such endpoint"})", 1},
  };
  std::size_t refusals = 0;
  for (const auto& c : cases) {
    const std::string reply = f.Ask(ac, "message.send", c.payload);
    EXPECT_EQ(reply.rfind(c.want_prefix, 0), 0u) << c.payload << " -> " << reply;
    refusals += c.refusals;
    // The count is cumulative, so each case must add exactly its own refusals.
    EXPECT_EQ(f.history->Of("refusal").size(), refusals) << c.payload;
  }
  EXPECT_TRUE(f.history->Of("message").empty());
  EXPECT_EQ(f.Ask(ac, "message.inbox", "{}"), R"({"messages":[]})");  // still serving
  ac.HangUp();
  EXPECT_OK(ac.Stop());
}

TEST(MessageVerbs, ADraftConfirmedAfterItsSessionLeftIsStillAudited) {
  GrantFixture f;
  auto a = f.b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "tui");
  ASSERT_TRUE(a);
  const auto person = Stamped('P', "alice@box/d:laptop~SHA256:" + std::string(43, 'P'), "human");
  testing::Client sc;
  f.Serve(sc, Stamped('S', "alice@box/s:" + *a, "human"));
  // A human at a session sending to a harness makes a draft.
  const std::string draft = f.Ask(sc, "message.send", R"({"to":"h:)" + kDemo + R"(/x","body":"go"})");
  EXPECT_EQ(Field(draft, "state"), "draft");
  sc.HangUp();
  EXPECT_OK(sc.Stop());
  f.recs.clear();  // the connection's own hold on its recorder is gone

  testing::Client pc;
  f.Serve(pc, person);
  EXPECT_EQ(Field(f.Ask(pc, "message.confirm", R"({"id":")" + Field(draft, "id") + R"(","as":"human"})"), "state"),
            "queued");
  pc.HangUp();
  EXPECT_OK(pc.Stop());
  const auto events = f.AuditEvents();
  // The whole log holds one decision, although the draft's connection and its recorder were gone
  // before the confirm.
  EXPECT_EQ(std::count(events.begin(), events.end(), "policy.decide"), 1);
}

// Reads frames until one whose verb is `verb`, at most `max` of them.
testing::Reply NextOf(testing::Client& c, std::string_view verb, int max = 8) {
  // An empty verb stops the search early; after max frames of other verbs, the result is an empty
  // reply.
  for (int i = 0; i < max; ++i) {
    auto r = c.Next();
    if (r.verb == verb || r.verb.empty()) return r;
  }
  return {};
}

TEST(MessageWatch, PushesMessagesAndReceiptsAndRefusesOthersEndpoints) {
  GrantFixture f;
  auto a = f.b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "tui");
  auto bsid = f.b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "tui");
  ASSERT_TRUE(a && bsid);
  // aw and bw watch, while ac and bc send and ack for the same two sessions.
  testing::Client aw, bw, ac, bc;
  f.Serve(aw, InSession('A', *a));
  f.Serve(bw, InSession('B', *bsid));
  f.Serve(ac, InSession('A', *a));
  f.Serve(bc, InSession('B', *bsid));

  // Bad opens answer the verb's error; the stream stays a control stream.
  EXPECT_EQ(f.Ask(bw, "message.watch", "[1]").rfind(R"({"error":"bad message.watch payload: )", 0), 0u);
  // A session may watch only its own endpoint; another session's endpoint is answered as unknown.
  EXPECT_EQ(f.Ask(bw, "message.watch", R"({"endpoint":"s:)" + *a + R"("})"), R"({"error":"no such endpoint"})");
  EXPECT_EQ(f.Ask(bw, "message.watch", R"({"endpoint":"s:"})").rfind(R"({"error":")", 0), 0u);
  EXPECT_EQ(f.Ask(aw, "message.watch", "{}"), R"({"ok":true})");
  EXPECT_EQ(f.Ask(bw, "message.watch", "{}"), R"({"ok":true})");

  const std::string id = Field(f.Ask(ac, "message.send", R"({"to":"s:)" + *bsid + R"(","body":"hi"})"), "id");
  auto pushed = bw.Next();
  EXPECT_EQ(pushed.verb, "message");
  // Pushed frames carry id 0 and answer no ask.
  EXPECT_EQ(pushed.id, 0u);
  protocol::MessageWatchEvent ev;
  ASSERT_TRUE(json::Unmarshal(pushed.payload, ev)) << pushed.payload;
  EXPECT_EQ(ev.kind, "message");
  ASSERT_TRUE(ev.message);
  // The message reaches b's watch without b asking for it.
  EXPECT_EQ(ev.message->id, id);

  EXPECT_EQ(f.Ask(bc, "message.ack", R"({"id":")" + id + R"("})"), R"({"ok":true})");
  bool acked = false;
  // Earlier receipts may arrive first, so up to four state frames are read until the acked one.
  for (int i = 0; i < 4 && !acked; ++i) {
    auto r = NextOf(aw, "message.state");
    ASSERT_EQ(r.verb, "message.state");
    EXPECT_EQ(r.id, 0u);
    protocol::MessageWatchEvent got;
    ASSERT_TRUE(json::Unmarshal(r.payload, got)) << r.payload;
    ASSERT_TRUE(got.receipt);
    EXPECT_EQ(got.receipt->id, id);
    acked = got.receipt->state == "acked";
  }
  EXPECT_TRUE(acked);

  for (auto* c : {&aw, &bw, &ac, &bc}) c->HangUp();
  // All four clients hang up before any of them is stopped.
  for (auto* c : {&aw, &bw, &ac, &bc}) EXPECT_OK(c->Stop());
}

TEST(MessageWatch, AWatchThatCannotTakeItsReplayIsDropped) {
  GrantFixture f;
  auto bsid = f.b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "tui");
  ASSERT_TRUE(bsid);
  const auto person = Stamped('P', "alice@box/d:laptop~SHA256:" + std::string(43, 'P'), "human");
  auto to = f.b->MessageTarget(context::Background(), person, "s:" + *bsid);
  ASSERT_TRUE(to);
  // Seventy messages wait for b before its watch opens.
  for (int i = 0; i < 70; ++i) {
    auto sent = f.b->Messages().Send(f.b->MessageSender(context::Background(), person), *to,
                                     {.to = "s:" + *bsid, .body = "n" + std::to_string(i)});
    ASSERT_TRUE(sent) << i << ": " << testsupport::ErrText(sent);
  }
  testing::Client bw;
  f.Serve(bw, InSession('B', *bsid));
  // The open itself is answered before any pushed frame.
  EXPECT_EQ(f.Ask(bw, "message.watch", "{}"), R"({"ok":true})");
  int frames = 0;
  for (;;) {
    // This f is the frame, and it shadows the fixture for the rest of the loop.
    auto f = protocol::ReadControl(*bw.client);
    if (!f) {
      EXPECT_TRUE(errors::Is(f.error(), errors::ErrEOF)) << testsupport::ErrText(f);
      break;
    }
    EXPECT_EQ(f->verb, "message");
    ++frames;
  }
  // Only 64 frames arrive before the stream ends with EOF, so the watch is dropped rather than
  // served.
  EXPECT_EQ(frames, 64);
  EXPECT_OK(bw.Stop());
}

TEST(MessageVerbs, ClaimTakesALoopOnly) {
  GrantFixture f;
  auto a = f.b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "tui");
  ASSERT_TRUE(a);
  const auto harness = Stamped('H', "alice@box/h:" + kDemo + "/x", "agent");
  auto viewer = Stamped('V', "alice@box/d:tablet~SHA256:" + std::string(43, 'V'), "human");
  viewer.Role = "viewer";
  testing::Client hc, vc;
  f.Serve(hc, harness);
  f.Serve(vc, viewer);
  // A session address is not a loop endpoint, an empty l: is invalid, and 7 is not a payload
  // object.
  EXPECT_EQ(f.Ask(hc, "message.claim", R"({"loop":"s:)" + *a + R"("})"),
            R"({"error":"protocol: invalid message: message.claim: \"s:)" + *a + R"(\" is not a loop endpoint"})");
  EXPECT_EQ(f.Ask(hc, "message.claim", R"({"loop":"l:"})")
                .rfind(R"({"error":"protocol: invalid message: message.claim: )", 0),
            0u);
  EXPECT_EQ(f.Ask(hc, "message.claim", "7").rfind(R"({"error":"bad message.claim payload: )", 0), 0u);
  // The device is read-only by role, with no approval set.
  EXPECT_EQ(f.Ask(vc, "message.claim", R"({"loop":"l:)" + kDemo + R"("})"), R"({"error":"read-only device"})");
  // The refused claims leave the loop unclaimed.
  EXPECT_EQ(f.b->Messages().Claimant("alice@box/l:" + kDemo), "");
  EXPECT_EQ(f.Ask(hc, "message.claim", R"({"loop":"l:)" + kDemo + R"("})"), R"({"ok":true})");
  // The claimant is the harness's full address.
  EXPECT_EQ(f.b->Messages().Claimant("alice@box/l:" + kDemo), "alice@box/h:" + kDemo + "/x");
  hc.HangUp();
  vc.HangUp();
  EXPECT_OK(hc.Stop());
  EXPECT_OK(vc.Stop());
}

TEST(MessageVerbs, WithoutABrokerEveryVerbAnswersAnError) {
  GrantFixture f;
  const auto person = Stamped('P', "alice@box/d:laptop~SHA256:" + std::string(43, 'P'), "human");
  testing::Client c;
  f.Serve(c, person, /*with_hub=*/false);
  // A well-formed id, so each payload decodes and any validation passes.
  const std::string id = R"({"id":"01JF0000000000000000000000"})";
  const std::pair<std::string, std::string> asks[] = {
      {"message.send", R"({"to":"s:x","body":"hi"})"},
      {"message.inbox", "{}"},
      {"message.ack", id},
      {"message.status", id},
      {"message.wait", R"({"id":"01JF0000000000000000000000","until":"read"})"},
      {"message.claim", R"({"loop":"l:)" + kDemo + R"("})"},
      {"message.history", R"({"endpoint":"s:x"})"},
      {"message.drafts", "{}"},
      {"message.confirm", R"({"id":"01JF0000000000000000000000","as":"human"})"},
      {"message.discard", id},
      {"message.handover", id},
      {"message.watch", "{}"},
      {"grant.new", R"({"agent":"h:p/x","target":"s:x"})"},
      {"grant.list", "{}"},
      {"grant.revoke", id},
      {"policy.check", R"({"from":"s:x","to":"s:y","kind":"text"})"},
  };
  // Every verb checks for the hub after decoding. policy.check validates first, so its payload
  // here must be valid.
  for (const auto& [verb, payload] : asks) {
    EXPECT_EQ(f.Ask(c, verb, payload), R"({"error":"serve: this process has no session broker"})") << verb;
  }
  c.HangUp();
  EXPECT_OK(c.Stop());
}

}  // namespace
}  // namespace vormel::serve
