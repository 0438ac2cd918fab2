// Reach decisions, input targets, creators and watchers against the
// in-memory backend with real session folders.
#include <gtest/gtest.h>

#include "core/testsupport/status.h"
#include "daemon/internal/broker/broker_testing.h"

namespace vormel::broker {
namespace {

using testsupport::ErrText;

AttachIdentity Stamped(std::string_view from, std::string_view klass) {
  AttachIdentity w = Who("SHA256:" + std::string(43, 'A'));
  auto addr = protocol::ParseCanonicalAddress(from);
  EXPECT_TRUE(addr) << ErrText(addr);
  w.Stamp.From = addr.value_or(protocol::Address{});
  w.Stamp.Class = std::string(klass);
  return w;
}

// Walks DecideOnSession's order: an own caller whose address equals the target is allowed as
// "self" before any creator lookup, then a recorded creator matching the caller's address is
// allowed as "creator", and everything else falls to the class rules, which here allow an agent
// into a person's session as "to-human".
TEST(Serving, ReachFollowsSelfCreatorAndTheClassRules) {
  BrokerFixture f;
  const std::string human = f.NewSession("tui");
  const std::string agent = f.NewSession("agent");
  const std::string other = f.NewSession("agent");
  // me is stamped with the human session's own address, so reaching that session takes the self
  // shortcut.
  const AttachIdentity me = Stamped("alice@box/s:" + human, "human");
  const AttachIdentity bot = Stamped("alice@box/s:" + agent, "agent");
  const AttachIdentity stranger = Stamped("bob@box/s:" + agent, "agent");

  struct Case {
    const char* name;
    const AttachIdentity* who;
    std::string sid;
    bool allowed;
    std::string rule;
  };
  // Every sid checked here exists, so the reach must resolve; the target address is the session's
  // address under the caller's account and box, and the decision's reason is printed when allowed
  // differs.
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    auto r = f.b->ReachSession(context::Background(), *c.who, c.sid);
    ASSERT_TRUE(r) << ErrText(r);
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->To.Address, "alice@box/s:" + c.sid);
    EXPECT_EQ((*r)->Decision.allowed, c.allowed) << (*r)->Decision.reason;
    EXPECT_EQ((*r)->Decision.rule, c.rule);
  };
  check({"a session reaching itself", &me, human, true, "self"});
  check({"an agent typing to a person's session", &bot, human, true, "to-human"});
  // With no creator record yet, no rule lets one agent session reach another; recording bot as
  // creator on the next line turns the same check into "creator".
  check({"an agent reaching another agent's session", &bot, other, false, "none"});
  f.b->RecordStampedCreator(context::Background(), other, bot);
  check({"the creator reaches its session", &bot, other, true, "creator"});
  f.b->RecordStampedCreator(context::Background(), human, stranger);  // another account records nothing
  // ReadCreator succeeds with an empty string when nothing was written, and DecideOnSession treats
  // an empty creator as none.
  auto creator = session_metadata::ReadCreator(f.dir.Join(human));
  ASSERT_TRUE(creator);
  EXPECT_EQ(*creator, "");

  // A well-formed sid that names no session gives ErrSessionNotFound from SessionMeta, which
  // ReachSession turns into an empty optional, not an error.
  auto none = f.b->ReachSession(context::Background(), me, std::string(32, 'e'));
  ASSERT_TRUE(none) << ErrText(none);
  EXPECT_FALSE(none->has_value());
  // RefuseQuotaTarget refuses a q: address as an error before any session lookup.
  EXPECT_EQ(ErrText(f.b->ReachSession(context::Background(), me, "q:claude")),
            "protocol: a q: address names a quota, not an endpoint: \"q:claude\"");
}

// A process of another uid that holds one of the account's keys is stamped
// with the account's own device address; it still reaches no session as the
// account's own agent would.
TEST(Serving, AnotherUidWithTheAccountsKeyIsForeignToEveryShortcut) {
  BrokerFixture f;
  const std::string human = f.NewSession("tui");
  const std::string made = f.NewSession("agent");
  // The device address carries the same key fingerprint that Stamped puts on the identity, so own
  // and foreign callers share one address and differ only in ForeignUID.
  const std::string device = "alice@box/d:laptop~SHA256:" + std::string(43, 'A');
  const AttachIdentity own_agent = Stamped(device, "agent");
  AttachIdentity foreign_agent = Stamped(device, "agent");
  foreign_agent.Stamp.ForeignUID = true;
  AttachIdentity foreign_person = Stamped(device, "human");
  foreign_person.Stamp.ForeignUID = true;
  // Approved is copied into the party, and the class rules let an approved person of another uid
  // in under "human" even though every own-account shortcut is closed to it.
  foreign_person.Approved = true;
  // Although foreign_self carries the human session's own address, ForeignUID makes own false, so
  // the self shortcut is skipped.
  AttachIdentity foreign_self = Stamped("alice@box/s:" + human, "agent");
  foreign_self.Stamp.ForeignUID = true;
  // Recorded by the own agent, so the creator of made is the shared device address.
  f.b->RecordStampedCreator(context::Background(), made, own_agent);

  struct Case {
    const char* name;
    const AttachIdentity* who;
    std::string sid;
    bool allowed;
    std::string rule;
  };
  const Case cases[] = {
      {"own agent typing to a person's session", &own_agent, human, true, "to-human"},
      {"own agent reaching the session it made", &own_agent, made, true, "creator"},
      {"another uid typing to a person's session", &foreign_agent, human, false, "none"},
      {"another uid with the creator's address", &foreign_agent, made, false, "none"},
      {"another uid stamped with the session's address", &foreign_self, human, false, "none"},
      {"an approved person of another uid", &foreign_person, human, true, "human"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.b->ReachSession(context::Background(), *c.who, c.sid);
    ASSERT_TRUE(r) << ErrText(r);
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->Decision.allowed, c.allowed) << (*r)->Decision.reason;
    EXPECT_EQ((*r)->Decision.rule, c.rule);
    // ReachSession copies ForeignUID from the stamp into the party, and that flag is what closes
    // the self and creator shortcuts.
    EXPECT_EQ((*r)->From.ForeignUID, c.who->Stamp.ForeignUID);
  }

  // Nor does it leave a creator record that would let its address in later.
  const std::string later = f.NewSession("agent");
  // RecordStampedCreator returns before NoteCreated and before writing when the caller is Foreign
  // or ForeignUID.
  f.b->RecordStampedCreator(context::Background(), later, foreign_agent);
  auto creator = session_metadata::ReadCreator(f.dir.Join(later));
  ASSERT_TRUE(creator);
  EXPECT_EQ(*creator, "");
}

TEST(Serving, InputTargets) {
  BrokerFixture f;
  const std::string sid = f.NewSession();
  struct Case {
    const char* name;
    std::string target;
    std::string ref;  // the harness named, if any
    std::string err;
  };
  // SessionInputTarget checks in this order: quota refusal, a bare harness reference, an h:
  // address (its name is returned), the session's metadata, and, only on not found, the backend's
  // harness id resolver.
  const Case cases[] = {
      {"a live session", sid, "", ""},
      {"a quota", "q:claude", "", "protocol: a q: address names a quota, not an endpoint: \"q:claude\""},
      {"a harness reference", "2026-01-02-web/claude", "2026-01-02-web/claude", ""},
      {"a harness address", "h:2026-01-02-web/claude", "2026-01-02-web/claude", ""},
      {"no such session", std::string(32, 'e'), "", "broker: session not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.b->SessionInputTarget(context::Background(), c.target);
    if (!c.err.empty()) {
      EXPECT_EQ(ErrText(r), c.err);
      continue;
    }
    ASSERT_TRUE(r) << ErrText(r);
    EXPECT_EQ(r->value_or(""), c.ref);
  }
  // HarnessTargetError puts the sentinel's text before the send hint and wraps the sentinel, so
  // errors::Is still matches it.
  const errors::Error refusal = HarnessTargetError("2026-01-02-web/claude");
  EXPECT_EQ(refusal.Text(), "harnesses take messages: vormel message send h:2026-01-02-web/claude");
  EXPECT_TRUE(errors::Is(refusal, ErrHarnessTarget));
}

TEST(Serving, WatchersAreListedUntilClosed) {
  BrokerFixture f;
  const std::string sid = f.NewSession();
  AttachIdentity w = Who("SHA256:" + std::string(43, 'W'), "tui", "mac");
  // The watch's origin is the account followed by the first eight characters of OriginSID:
  // "0123456789abcdef…" gives "/01234567".
  w.OriginSID = "0123456789abcdef0123456789abcdef";
  auto sub = f.b->SubscribeWatch(w);
  auto conns = f.b->Connections(sid);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].kind, "watch");
  EXPECT_EQ(conns[0].stream, "watch");
  EXPECT_EQ(conns[0].origin, kUser + "/01234567");
  // An event emitted after SubscribeWatch reaches the watch's queue.
  f.b->Events().Emit(protocol::SessionEvent{.sid = sid, .event = "renamed"});
  protocol::SessionEvent ev;
  EXPECT_EQ(sub.events->Next(ev, std::chrono::seconds(0)), EventQueue::Pop::kEvent);
  // CloseWatch erases the watcher and runs its cancel outside watch_mu_; the second call finds no
  // entry and returns at once.
  f.b->CloseWatch(sub.id);
  f.b->CloseWatch(sub.id);  // harmless
  EXPECT_TRUE(f.b->Connections(sid).empty());
  // The only event was already taken, so once the watch is closed Next reports kClosed instead of
  // waiting.
  EXPECT_EQ(sub.events->Next(ev, std::chrono::seconds(0)), EventQueue::Pop::kClosed);
}

}  // namespace
}  // namespace vormel::broker
