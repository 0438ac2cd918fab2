// Drafts, hand-over permits and loop claims of the desk, with a clock the
// test moves and a history in memory.
#include <gtest/gtest.h>

#include "core/testsupport/status.h"
#include "daemon/internal/messages/desk.h"
#include "daemon/internal/messages/desk_testing.h"

namespace vormel::messages {
namespace {

using namespace testing_support;
using testsupport::ErrText;

// kThread tags the drafts and threaded messages below; kThread2 is a second thread id that no
// hand-over in these tests names.
const std::string kThread = "01KCJ3Q7Z8M4N5P6Q7R8S9T0VZ";
const std::string kThread2 = "01KCJ3Q7Z8M4N5P6Q7R8S9T0W0";

// Records every check as "from to kind class" so tests can read which class the desk asked about.
// It refuses only when the target address equals refuse_to, with rule "none", and otherwise allows
// under rule "human".
class AskedPolicy : public Policy {
 public:
  protocol::PolicyCheckResponse Use(const Party& from, const Party& to, std::string_view kind) override {
    std::lock_guard lock(mu);
    asked.push_back(from.Address + " " + to.Address + " " + std::string(kind) + " " + from.Class);
    // The reason given here is the exact error text later tests expect from Confirm and Claim, so
    // the desk passes the policy's reason through unchanged.
    if (refuse_to == to.Address) return {.allowed = false, .rule = "none", .reason = "agent may not reach it"};
    return {.allowed = true, .rule = "human"};
  }
  std::mutex mu;
  std::vector<std::string> asked;
  std::string refuse_to;
};

// A desk built over a fake clock, an in-memory history and the recording policy. Limits are read
// through a lambda over this fixture, and liveness comes from the gone map. Tests change both
// after the desk exists and expect the next call to see the change.
struct Fixture {
  FakeClock clock;
  std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>();
  std::shared_ptr<AskedPolicy> policy = std::make_shared<AskedPolicy>();
  std::map<std::string, errors::Error> gone;
  Limits limits;
  std::unique_ptr<Desk> desk;

  Fixture() { desk = Make(); }
  // Builds a new desk over the same history, clock and policy, which is how the restart test
  // reloads state. The lambda captures this, so the fixture must outlive every desk it makes.
  std::unique_ptr<Desk> Make() {
    Config cfg = FakeConfig(history, clock);
    cfg.Policy = policy;
    cfg.Limits = [this] { return limits; };
    cfg.Liveness = GoneIn(gone);
    return std::make_unique<Desk>(std::move(cfg));
  }
  // A human-class session with client ui and a box fingerprint. Tests expect its sends to become
  // drafts rather than queued messages, and expect the fingerprint to appear in the draft's from.
  Sender Person() {
    Sender s = From(P(kSess, "human"));
    s.Client = "ui";
    s.BoxFP = "0123456789abcdef";
    return s;
  }
  // The device endpoint classed human: the only party these tests let list, confirm, discard or
  // hand over.
  Sender Device() { return From(P(kDevice, "human")); }
  errors::Result<protocol::MessageSendResponse> Draft(const std::string& body = "hi", const std::string& thread = "") {
    return desk->Send(Person(), P(kHarness), {.to = kHarness, .body = body, .thread = thread});
  }
  // Gives "state reason" for each receipt of one id, in history order, so tests can compare the
  // whole trail or its last step.
  std::vector<std::string> Receipts(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : history->Of("receipt")) {
      if (e.receipt->id == id) out.push_back(e.receipt->state + " " + e.receipt->reason);
    }
    return out;
  }
  std::vector<protocol::Refusal> Refusals() {
    std::vector<protocol::Refusal> out;
    for (const auto& e : history->Of("refusal")) out.push_back(*e.refusal);
    return out;
  }
};

// A person's send is held as a draft until a human device confirms it. Only then does a message
// reach the history, with class human, client mcp and the device as confirmer.
TEST(Drafts, APersonsSendWaitsForADeviceToConfirmIt) {
  Fixture f;
  std::vector<std::string> decided;
  Sender person = f.Person();
  // Records the opening sender's decision hook; it is checked only after the confirm, where it
  // must hold exactly one entry with rule human.
  person.Decided = [&](std::string_view from, std::string_view, std::string_view, const auto& d) {
    decided.push_back(std::string(from) + " " + d.rule);
  };
  // The listing and the final message both expect "run it", so the control byte is dropped before
  // the body is kept.
  auto draft = f.desk->Send(person, P(kHarness), {.to = kHarness, .body = "run \x01it", .thread = kThread});
  ASSERT_TRUE(draft) << ErrText(draft);
  EXPECT_EQ(draft->state, "draft");
  // While the draft is open the history holds only its "draft" receipt and no message entry.
  EXPECT_TRUE(f.history->Of("message").empty());
  EXPECT_EQ(f.Receipts(draft->id), std::vector<std::string>{"draft draft for " + kHarness});

  auto list = f.desk->Drafts(P(kDevice, "human"));
  ASSERT_TRUE(list) << ErrText(list);
  ASSERT_EQ(list->drafts->size(), 1u);
  const auto& v = (*list->drafts)[0];
  EXPECT_EQ(v.id, draft->id);
  EXPECT_EQ(v.from, (protocol::EndpointRef{kSess, "0123456789abcdef"}));
  EXPECT_EQ(v.to, (protocol::EndpointRef{kHarness, ""}));
  EXPECT_EQ(v.body, "run it");
  EXPECT_EQ(v.thread, kThread);
  // created_at is the fake clock's start and expires_at is ten minutes later; the lapse test
  // relies on this window.
  EXPECT_EQ(v.created_at, "2026-03-05T10:00:00Z");
  EXPECT_EQ(v.expires_at, "2026-03-05T10:10:00Z");

  // A session or a device classed agent may not see or confirm it.
  for (const Party& p : {P(kOther, "agent"), P(kDevice, "agent"), P(kSess, "human")}) {
    EXPECT_EQ(ErrText(f.desk->Drafts(p)),
              "only a person at their own device may confirm, discard or hand over a draft");
  }
  // A foreign device is refused as well; only the failure is checked here, not its text.
  Party foreign = P("bob@box/d:x~" + kFP, "human");
  foreign.Foreign = true;
  EXPECT_FALSE(f.desk->Drafts(foreign));

  // The status of the open draft: its sender and persons see it.
  auto st = f.desk->Status(P(kSess, "human"), draft->id);
  ASSERT_TRUE(st) << ErrText(st);
  EXPECT_EQ(st->state, "draft");
  EXPECT_EQ(ErrText(f.desk->Status(P(kOther, "agent"), draft->id)), "message not found");

  auto sent = f.desk->Confirm(f.Device(), {.id = draft->id, .as = "human"});
  ASSERT_TRUE(sent) << ErrText(sent);
  EXPECT_EQ(sent->state, "queued");
  const auto msgs = f.history->Of("message");
  ASSERT_EQ(msgs.size(), 1u);
  const protocol::Message m = *msgs[0].message;
  EXPECT_EQ(m.id, sent->id);
  EXPECT_EQ(m.class_, "human");
  EXPECT_EQ(m.client, "mcp");  // a ui draft goes out as mcp
  EXPECT_EQ(m.confirmed_by, (protocol::EndpointRef{kDevice, ""}));
  EXPECT_EQ(m.body, "run it");
  EXPECT_EQ(m.thread, kThread);
  EXPECT_EQ(decided, std::vector<std::string>{kSess + " human"});  // the opening connection's hook
  EXPECT_EQ(f.Receipts(draft->id), (std::vector<std::string>{"draft draft for " + kHarness,
                                                             "acked draft confirmed as human: message " + sent->id}));
  // The draft id now answers the message's status; a second confirm finds nothing.
  st = f.desk->Status(P(kSess, "human"), draft->id);
  ASSERT_TRUE(st) << ErrText(st);
  EXPECT_EQ(st->id, sent->id);
  EXPECT_EQ(st->state, "queued");
  // After a confirm the draft is gone, so a second confirm fails. That failure is the only refusal
  // logged, with kind message.confirm and the draft id as its target.
  EXPECT_EQ(ErrText(f.desk->Confirm(f.Device(), {.id = draft->id, .as = "human"})), "draft not found");
  auto refusals = f.Refusals();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].kind, "message.confirm");
  EXPECT_EQ(refusals[0].to, draft->id);
}

// A cli sender's draft confirmed as agent goes out with class agent and no confirmer. It keeps
// client cli, because only ui becomes mcp, and takes the new body with the DEL byte removed.
TEST(Drafts, ConfirmedAsAnAgentWithANewBody) {
  Fixture f;
  Sender cli = f.Person();
  cli.Client = "cli";
  auto draft = f.desk->Send(cli, P(kHarness), {.to = kHarness, .body = "old"});
  ASSERT_TRUE(draft);
  auto sent = f.desk->Confirm(f.Device(), {.id = draft->id, .as = "agent", .body = "new\x7f body"});
  ASSERT_TRUE(sent) << ErrText(sent);
  const protocol::Message m = *f.history->Of("message")[0].message;
  EXPECT_EQ(m.class_, "agent");
  EXPECT_FALSE(m.confirmed_by);
  EXPECT_EQ(m.client, "cli");
  EXPECT_EQ(m.body, "new body");
  // The policy's last record shows the confirmed send was checked as kind text under class agent.
  EXPECT_EQ(f.policy->asked.back(), kSess + " " + kHarness + " text agent");
  // This id was already confirmed, yet the error is the protocol check on as and not "draft not
  // found", so as is validated before the draft is looked up.
  EXPECT_EQ(ErrText(f.desk->Confirm(f.Device(), {.id = draft->id, .as = "robot"})),
            "protocol: message.confirm: as must be human or agent, not \"robot\"");
}

// At most three drafts may be open per sender, and the fourth is refused and logged with kind
// draft. Discarding one frees a slot, and its status then reads as an error carrying the discard
// reason.
TEST(Drafts, AtMostThreeOpenPerSenderAndTheyCountAsSends) {
  Fixture f;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto d = f.Draft();
    ASSERT_TRUE(d) << ErrText(d);
    ids.push_back(d->id);
  }
  EXPECT_EQ(ErrText(f.Draft()), "too many unconfirmed drafts");
  auto refusals = f.Refusals();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].kind, "draft");
  EXPECT_EQ(refusals[0].from.address, kSess);
  EXPECT_EQ(refusals[0].to, kHarness);
  ASSERT_OK(f.desk->Discard(P(kDevice, "human"), ids[0]));
  EXPECT_EQ(f.Receipts(ids[0]).back(), "refused not sent: dropped by the user");
  EXPECT_EQ(ErrText(f.desk->Status(P(kDevice, "human"), ids[0])), "not sent: dropped by the user");
  EXPECT_TRUE(f.Draft());

  // Drafts count against the rate; a confirm does not count again.
  f.limits.PerMinute = 5;
  EXPECT_TRUE(f.desk->Confirm(f.Device(), {.id = ids[1], .as = "human"}));
  EXPECT_TRUE(f.desk->Confirm(f.Device(), {.id = ids[2], .as = "human"}));
  EXPECT_TRUE(f.Draft());  // the fifth send of the minute
  EXPECT_EQ(ErrText(f.Draft()), "message rate limit");
}

// One second before the ten-minute mark the draft is still listed, and at the mark itself Tick
// lapses it. The lapse is recorded with the same reason as a discard. For the next hour Confirm
// says "draft expired", and after that the id is forgotten entirely.
TEST(Drafts, LapseAfterTenMinutesAndAreForgottenAnHourLater) {
  Fixture f;
  auto d = f.Draft();
  ASSERT_TRUE(d);
  f.clock.Set("2026-03-05T10:09:59Z");
  EXPECT_EQ(f.desk->Drafts(P(kDevice, "human"))->drafts->size(), 1u);
  f.clock.Set("2026-03-05T10:10:00Z");
  f.desk->Tick();
  EXPECT_EQ(f.Receipts(d->id).back(), "expired not sent: dropped by the user");
  EXPECT_TRUE(f.desk->Drafts(P(kDevice, "human"))->drafts->empty());
  EXPECT_EQ(ErrText(f.desk->Confirm(f.Device(), {.id = d->id, .as = "human"})), "draft expired");
  EXPECT_EQ(ErrText(f.desk->Status(P(kSess, "human"), d->id)), "not sent: dropped by the user");
  f.clock.Set("2026-03-05T11:10:01Z");
  EXPECT_EQ(ErrText(f.desk->Confirm(f.Device(), {.id = d->id, .as = "human"})), "draft not found");
  EXPECT_EQ(ErrText(f.desk->Status(P(kSess, "human"), d->id)), "message not found");
}

// After the 30 seconds the liveness map reports the harness gone. The confirm fails, is logged as
// a refusal of kind text from the session, and the draft stays listed with its original expiry.
TEST(Drafts, AFailedConfirmPutsTheDraftBack) {
  Fixture f;
  auto d = f.Draft();
  ASSERT_TRUE(d);
  // Keyed by address; the desk's liveness check reads this map through GoneIn.
  f.gone[kHarness] = ErrNotLive;
  f.clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(ErrText(f.desk->Confirm(f.Device(), {.id = d->id, .as = "human"})), "not live");
  auto refusals = f.Refusals();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].kind, "text");
  EXPECT_EQ(refusals[0].from.address, kSess);
  auto list = f.desk->Drafts(P(kDevice, "human"));
  ASSERT_EQ(list->drafts->size(), 1u);
  EXPECT_EQ((*list->drafts)[0].expires_at, "2026-03-05T10:10:00Z");
  f.gone.clear();
  // A policy refusal on confirm also leaves the draft open, with the policy's reason as the error.
  f.policy->refuse_to = kHarness;
  EXPECT_EQ(ErrText(f.desk->Confirm(f.Device(), {.id = d->id, .as = "human"})), "agent may not reach it");
  EXPECT_EQ(f.desk->Drafts(P(kDevice, "human"))->drafts->size(), 1u);
}

// Loading a new desk over the same history lapses the still-open draft with one "expired" receipt.
// The discarded draft keeps its two receipts, and a third load adds none, so each lapse is written
// only once.
TEST(Drafts, ARestartLapsesOpenDraftsOnce) {
  Fixture f;
  auto open = f.Draft("a");
  auto done = f.Draft("b");
  ASSERT_TRUE(open && done);
  ASSERT_OK(f.desk->Discard(P(kDevice, "human"), done->id));
  const std::size_t before = f.Receipts(open->id).size();

  auto again = f.Make();
  ASSERT_OK(again->Load());
  EXPECT_EQ(f.Receipts(open->id).size(), before + 1);
  EXPECT_EQ(f.Receipts(open->id).back(), "expired not sent: dropped by the user");
  EXPECT_EQ(f.Receipts(done->id).size(), 2u);
  EXPECT_EQ(ErrText(again->Confirm(f.Device(), {.id = open->id, .as = "human"})), "draft expired");

  auto third = f.Make();
  ASSERT_OK(third->Load());
  EXPECT_EQ(f.Receipts(open->id).size(), before + 1);
}

// When the history refuses the draft's opening entry, the send fails and no draft remains in
// memory.
TEST(Drafts, AnOpeningTheHistoryRefusesIsNotKept) {
  Fixture f;
  f.history->fail_append = true;
  EXPECT_EQ(ErrText(f.Draft()), "message not sent: disk full");
  f.history->fail_append = false;
  EXPECT_TRUE(f.desk->Drafts(P(kDevice, "human"))->drafts->empty());
}

// ---- Hand-over permits ----

struct HandoverFixture : Fixture {
  // The id of a harness message to the person's session, also used as the thread id of replies; it
  // is empty if that send failed.
  std::string to_session;  // a message from the harness to the person's session
  HandoverFixture() {
    auto m = desk->Send(From(P(kHarness)), P(kSess), {.to = kSess, .body = "may I?"});
    EXPECT_TRUE(m) << ErrText(m);
    to_session = m ? m->id : "";
  }
  // A human session with client ui replying "yes". The defaults give the session-to-harness pair,
  // and the parameters let tests vary the sender and the target.
  errors::Result<protocol::MessageSendResponse> Reply(const std::string& thread, const std::string& from = kSess,
                                                      const std::string& to = kHarness) {
    Sender s = From(P(from, "human"));
    s.Client = "ui";
    return desk->Send(s, P(to), {.to = to, .body = "yes", .thread = thread});
  }
};

// One hand-over lets exactly one reply from the session to the harness on that thread pass as the
// person, confirmed by the device. The next reply is a draft again.
TEST(Handover, OneReplyPassesAsThePerson) {
  HandoverFixture f;
  ASSERT_OK(f.desk->Handover(P(kDevice, "human"), f.to_session));
  auto r = f.Reply(f.to_session);
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_EQ(r->state, "queued");
  const protocol::Message m = *f.history->Of("message").back().message;
  EXPECT_EQ(m.class_, "human");
  EXPECT_EQ(m.client, "mcp");
  EXPECT_EQ(m.confirmed_by, (protocol::EndpointRef{kDevice, ""}));
  auto next = f.Reply(f.to_session);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->state, "draft");
}

// A reply uses the permit only with the same session, the same endpoint and that thread, and only
// before ten minutes have passed; exactly ten minutes is already too late.
TEST(Handover, OnlyTheRightPairAndThreadWithinTenMinutes) {
  HandoverFixture f;
  ASSERT_OK(f.desk->Handover(P(kDevice, "human"), f.to_session));
  EXPECT_EQ(f.Reply("").value().state, "draft");                          // no thread
  EXPECT_EQ(f.Reply(kThread2).value().state, "draft");                    // another thread
  EXPECT_EQ(f.Reply(f.to_session, kOther).value().state, "draft");        // another session
  EXPECT_EQ(f.Reply(f.to_session, kSess, kLoop).value().state, "draft");  // another endpoint
  f.clock.Advance(std::chrono::minutes(10));
  EXPECT_EQ(f.Reply(f.to_session).value().state, "draft");  // too late
  // A second hand-over restarts the time and names the new person.
  const std::string phone = "ann@box/d:phone~" + kFP;
  // The first hand-over here comes at the ten-minute point, the phone's nine minutes later, and
  // the reply nine minutes after that. That is eighteen minutes after the first hand-over but nine
  // after the phone's, so the later hand-over replaced both the time and the confirmer.
  ASSERT_OK(f.desk->Handover(P(kDevice, "human"), f.to_session));
  f.clock.Advance(std::chrono::minutes(9));
  ASSERT_OK(f.desk->Handover(P(phone, "human"), f.to_session));
  f.clock.Advance(std::chrono::minutes(9));
  EXPECT_EQ(f.Reply(f.to_session).value().state, "queued");
  EXPECT_EQ(f.history->Of("message").back().message->confirmed_by, (protocol::EndpointRef{phone, ""}));
}

// A reply passes whether it names the message's own thread or the message id. Each pass hands over
// again, because each permit covers a single reply.
TEST(Handover, AThreadedMessageTakesItsThreadOrItsId) {
  Fixture f;
  auto m = f.desk->Send(From(P(kHarness)), P(kSess), {.to = kSess, .body = "q", .thread = kThread});
  ASSERT_TRUE(m);
  for (const std::string& thread : std::vector<std::string>{kThread, m->id}) {
    ASSERT_OK(f.desk->Handover(P(kDevice, "human"), m->id));
    auto r = f.desk->Send(From(P(kSess, "human")), P(kHarness), {.to = kHarness, .body = "a", .thread = thread});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, "queued") << thread;
  }
}

// A message to a harness cannot be handed over, an id no message carries is not found, and a
// session is refused even when it is classed human.
TEST(Handover, Refusals) {
  Fixture f;
  auto to_harness = f.desk->Send(From(P(kSess)), P(kHarness), {.to = kHarness, .body = "x"});
  ASSERT_TRUE(to_harness);
  EXPECT_EQ(ErrText(f.desk->Handover(P(kDevice, "human"), to_harness->id)),
            "message.handover: only a message to a session can be handed to its harness");
  EXPECT_EQ(ErrText(f.desk->Handover(P(kDevice, "human"), "01KCJ3Q7Z8M4N5P6Q7R8S9T0VZ")), "message not found");
  EXPECT_EQ(ErrText(f.desk->Handover(P(kSess, "human"), to_harness->id)),
            "only a person at their own device may confirm, discard or hand over a draft");
}

// ---- Loop claims ----

TEST(Claims, ALaterClaimTakesTheLoopWithItsInbox) {
  // A second claim takes the loop from the first and reports the previous claimant. The message
  // already waiting for the loop then belongs to the new claimant's watch and inbox and leaves the
  // old one's.
  Fixture f;
  auto m = f.desk->Send(From(P(kHarness)), P(kLoop), {.to = kLoop, .body = "to the loop"});
  ASSERT_TRUE(m);
  auto first = f.desk->Claim(P(kSess), P(kLoop));
  ASSERT_TRUE(first) << ErrText(first);
  EXPECT_EQ(first->Loop, kLoop);
  EXPECT_EQ(first->Previous, "");
  // The watch is opened before the takeover so the waiting message shows up as an event; a zero
  // wait reads only what is already queued.
  auto w = DeskPeer::Watch(*f.desk, kOther, true);
  auto second = f.desk->Claim(P(kOther), P(kLoop));
  ASSERT_TRUE(second) << ErrText(second);
  EXPECT_EQ(second->Previous, kSess);
  EXPECT_EQ(f.desk->Claimant(kLoop), kOther);
  // The waiting message is offered to the new claimant's watch.
  auto ev = w->Next(std::chrono::seconds(0));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->message->id, m->id);

  EXPECT_TRUE(f.desk->Inbox(P(kSess), {}).messages.empty());
  EXPECT_EQ(ErrText(f.desk->Ack(P(kSess), m->id)), "message not found");
  EXPECT_EQ(f.desk->Inbox(P(kOther), {}).messages.size(), 1u);
  ASSERT_OK(f.desk->Ack(P(kOther), m->id));
  // The policy's last record is the claim, checked as a text from the claimant to the loop; a P
  // without a class is recorded as agent.
  EXPECT_EQ(f.policy->asked.back(), kOther + " " + kLoop + " text agent");
}

// Only a local loop endpoint can be claimed. A policy refusal is logged with kind claim and leaves
// the loop without a claimant.
TEST(Claims, OnlyALocalLoopThePolicyAllows) {
  Fixture f;
  Party foreign = P("bob@box/l:2026-03-01-demo");
  foreign.Foreign = true;
  for (const Party& p : {P(kSess), P(kHarness), foreign}) {
    EXPECT_EQ(ErrText(f.desk->Claim(P(kOther), p)), "message.claim: only a loop endpoint l:<project> can be claimed");
  }
  f.policy->refuse_to = kLoop;
  EXPECT_EQ(ErrText(f.desk->Claim(P(kOther), P(kLoop))), "agent may not reach it");
  auto refusals = f.Refusals();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].kind, "claim");
  EXPECT_EQ(f.desk->Claimant(kLoop), "");
}

}  // namespace
}  // namespace vormel::messages
