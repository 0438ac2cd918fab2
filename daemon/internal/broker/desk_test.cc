// Parties, read scopes, grant ends and the message desk as the broker wires
// it, over the in-memory backend with real session folders.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "core/testsupport/status.h"
#include "daemon/internal/access_policy/grants_file.h"
#include "daemon/internal/access_policy/store.h"
#include "daemon/internal/broker/broker_testing.h"
#include "daemon/internal/messages/desk_testing.h"
#include "daemon/internal/session_metadata/session_metadata.h"

namespace vormel::broker {
namespace {

using testsupport::ErrText;

// A whole fingerprint: "SHA256:" and 43 characters. EndpointLive accepts a device address only
// with a full fingerprint, so the liveness test passes this key and fails a shorter prefix of it.
const std::string kFP = "SHA256:" + std::string(43, 'A');
// The project every agent session and harness here belongs to; "2026-12-11-other" stands for a
// project the caller is not in.
const std::string kDemo = "2026-12-10-demo";

// A parse failure fails the test but goes on with an empty address, so the later expectations
// still run and show what an unstamped caller gets.
AttachIdentity Stamped(std::string_view from, std::string_view klass) {
  AttachIdentity w = Who(kFP);
  auto addr = protocol::ParseCanonicalAddress(from);
  EXPECT_TRUE(addr) << ErrText(addr);
  w.Stamp.From = addr.value_or(protocol::Address{});
  w.Stamp.Class = std::string(klass);
  return w;
}

// The in-memory backend with a harness listing.
class ListingBackend final : public testsupport::FakeBackend, public spawn::HarnessLister {
 public:
  using FakeBackend::FakeBackend;
  // The user argument is ignored. An empty project lists every harness, otherwise only that
  // project's; HarnessLive passes the project parsed from the reference.
  errors::Result<std::vector<protocol::HarnessInfo>> HarnessList(std::string_view, std::string_view project) override {
    std::vector<protocol::HarnessInfo> out;
    for (const auto& h : harnesses) {
      if (project.empty() || h.project == project) out.push_back(h);
    }
    return out;
  }
  // Filled by a test before it asks about liveness.
  std::vector<protocol::HarnessInfo> harnesses;
};

// Sessions get real folders under a temporary root, and the fake history is shared so a test can
// read back the entries the desk wrote.
struct DeskFixture {
  testsupport::TempDir dir;
  ListingBackend hb{kUser};
  std::shared_ptr<messages::testing_support::FakeHistory> history =
      std::make_shared<messages::testing_support::FakeHistory>();
  std::unique_ptr<Broker> b;

  explicit DeskFixture(std::vector<Option> options = {}) {
    hb.SetSessionRoot(dir.path());
    messages::Config cfg;
    cfg.History = history;
    // The message store option goes in front of any option the test passes, such as WithReach.
    options.insert(options.begin(), WithMessageStore(cfg));
    b = Broker::New(&hb, kUser, std::move(options));
  }
  std::string NewSession(std::string_view kind) {
    // An 80 by 24 terminal running /bin/sh, opened with the given kind. On failure the expectation
    // records it and the empty string is returned.
    auto sid = b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", kind);
    EXPECT_TRUE(sid) << ErrText(sid);
    return sid.value_or("");
  }
};

// Checks CallerParty and ReadScopeOf for six kinds of caller, then how PartyOf, a scope's Resolve
// and CanRead treat targets relative to each caller.
TEST(Desk, PartiesAndReadScopesOfEveryKindOfCaller) {
  DeskFixture f;
  const std::string person_sid = f.NewSession("tui");
  const std::string agent_sid = f.NewSession("agent");
  // With a project in its folder, FactsIn reports the agent session's project, so the agent
  // caller's Project becomes kDemo. The person's session has none.
  ASSERT_OK(session_metadata::WriteProject(f.dir.Join(agent_sid), kDemo));

  AttachIdentity person = Stamped("alice@box/d:laptop~" + kFP, "human");
  person.Approved = true;
  const AttachIdentity agent = Stamped("alice@box/s:" + agent_sid, "agent");
  AttachIdentity approved = Stamped("alice@box/d:phone~" + kFP, "agent");
  approved.Approved = true;
  const AttachIdentity unapproved = Stamped("alice@box/d:phone~" + kFP, "agent");
  AttachIdentity viewer = Stamped("alice@box/d:tablet~" + kFP, "human");
  viewer.Approved = true;
  viewer.Role = "viewer";
  // Another user stamped with this account's session: the party is expected to be foreign and to
  // carry no project.
  const AttachIdentity other_user = Stamped("bob@box/s:" + agent_sid, "agent");
  // A process of another account whose key is enrolled here, not approved.
  AttachIdentity foreign_uid = Stamped("alice@box/d:laptop~" + kFP, "agent");
  // CallerParty copies this flag from the stamp, and the expectations below look for it on the
  // party.
  foreign_uid.Stamp.ForeignUID = true;

  // The caller parties first.
  struct CallerCase {
    const char* name;
    const AttachIdentity* who;
    std::string address, klass, project;
    bool foreign, foreign_uid;
  };
  // Each row gives the address, class, project and the two foreign flags CallerParty is expected
  // to give. Approval and role are compared against the identity itself.
  const CallerCase callers[] = {
      {"person", &person, "alice@box/d:laptop~" + kFP, "human", "", false, false},
      {"session agent", &agent, "alice@box/s:" + agent_sid, "agent", kDemo, false, false},
      {"approved device", &approved, "alice@box/d:phone~" + kFP, "agent", "", false, false},
      {"viewer", &viewer, "alice@box/d:tablet~" + kFP, "human", "", false, false},
      {"another user", &other_user, "bob@box/s:" + agent_sid, "agent", "", true, false},
      {"another uid", &foreign_uid, "alice@box/d:laptop~" + kFP, "agent", "", false, true},
  };
  for (const auto& c : callers) {
    SCOPED_TRACE(c.name);
    const auto p = f.b->CallerParty(context::Background(), *c.who);
    EXPECT_EQ(p.Address, c.address);
    EXPECT_EQ(p.Class, c.klass);
    EXPECT_EQ(p.Project, c.project);
    EXPECT_EQ(p.Foreign, c.foreign);
    EXPECT_EQ(p.ForeignUID, c.foreign_uid);
    EXPECT_EQ(p.Approved, c.who->Approved);
    EXPECT_EQ(p.Role, c.who->Role);
    const auto scope = f.b->ReadScopeOf(context::Background(), *c.who);
    EXPECT_EQ(scope.Caller.Address, p.Address);
    EXPECT_EQ(scope.Caller.ForeignUID, p.ForeignUID);  // the mended rule: it reaches every decision
  }

  // Targets, relative to each caller.
  struct TargetCase {
    const char* name;
    const AttachIdentity* who;
    std::string target;
    std::string address;  // the party's Address
    std::string klass;
    bool foreign;
    bool can_read;
  };
  // A harness, a loop and a project address, all for kDemo.
  const std::string h = "h:" + kDemo + "/claude", l = "l:" + kDemo, proj = "project:" + kDemo;
  // Relative targets take the caller's user and box, and "site.news" stays unqualified with no
  // class. The agent reads only its own project's harness, loop and project. Approved and
  // unapproved devices can't read a harness, while a viewer can. Another user's relative session
  // resolves to a bare "s:" address and is not readable.
  const TargetCase targets[] = {
      {"person, relative session", &person, "s:" + person_sid, "alice@box/s:" + person_sid, "human", false, true},
      {"person, full session", &person, "alice@box/s:" + agent_sid, "alice@box/s:" + agent_sid, "agent", false, true},
      {"person, harness", &person, h, "alice@box/" + h, "agent", false, true},
      {"person, topic", &person, "site.news", "site.news", "", false, true},
      {"agent, its project's harness", &agent, h, "alice@box/" + h, "agent", false, true},
      {"agent, its project's loop", &agent, l, "alice@box/" + l, "agent", false, true},
      {"agent, its project", &agent, proj, proj, "", false, true},
      {"agent, a person's session", &agent, "s:" + person_sid, "alice@box/s:" + person_sid, "human", false, false},
      {"agent, a device", &agent, "d:phone~" + kFP, "alice@box/d:phone~" + kFP, "human", false, false},
      {"agent, another project's loop", &agent, "l:2026-12-11-other", "alice@box/l:2026-12-11-other", "agent", false,
       false},
      {"approved device, a harness", &approved, h, "alice@box/" + h, "agent", false, false},
      {"unapproved device, a harness", &unapproved, h, "alice@box/" + h, "agent", false, false},
      {"viewer, a harness", &viewer, h, "alice@box/" + h, "agent", false, true},
      {"another user, relative session", &other_user, "s:" + agent_sid, "s:" + agent_sid, "agent", false, false},
      {"another user, full address", &other_user, "alice@box/" + h, "alice@box/" + h, "agent", true, false},
      {"another uid, a harness", &foreign_uid, h, "alice@box/" + h, "agent", false, false},
      {"another uid, a person's session", &foreign_uid, "s:" + person_sid, "alice@box/s:" + person_sid, "human", false,
       false},
  };
  for (const auto& c : targets) {
    SCOPED_TRACE(c.name);
    // PartyOf and a fresh scope's Resolve must agree on the address. CanRead then gives the read
    // decision for that caller.
    auto p = f.b->PartyOf(context::Background(), *c.who, c.target);
    ASSERT_TRUE(p) << ErrText(p);
    EXPECT_EQ(p->Address, c.address);
    EXPECT_EQ(p->Class, c.klass);
    EXPECT_EQ(p->Foreign, c.foreign);
    auto scope = f.b->ReadScopeOf(context::Background(), *c.who);
    auto same = scope.Resolve(c.target);
    ASSERT_TRUE(same) << ErrText(same);
    EXPECT_EQ(same->Address, c.address);
    EXPECT_EQ(scope.CanRead(c.target), c.can_read);
  }
  // A tag outside s, h, d, l and q fails to resolve, and this is the error text.
  EXPECT_EQ(ErrText(f.b->PartyOf(context::Background(), person, "x:y")),
            "protocol: address has no known tag: \"x\" (want s, h, d, l or q)");
}

// Grants as a standing source holds them, whatever their agent.
struct FixedGrants final : access_policy::Standing {
  std::vector<protocol::Grant> grants;
  // Hands back the list as it stands on each call, so a grant set after the store was built is
  // still seen.
  std::vector<protocol::Grant> Grants() override { return grants; }
};

// No grant can name a device, but should one ever name the address a key
// gives, it lets the account's own process with that key read and never a
// process of another account holding the same key.
TEST(Desk, AGrantNamingAForeignUidsAddressLeavesItsReadScopeBlind) {
  auto standing = std::make_shared<FixedGrants>();
  DeskFixture f({WithReach(std::make_shared<access_policy::Store>(standing, nullptr, nullptr))});
  const std::string sid = f.NewSession("tui");
  const std::string device = "alice@box/d:laptop~" + kFP, target = "alice@box/s:" + sid;
  const AttachIdentity own = Stamped(device, "agent");
  // Before any grant exists, the account's own process with this key can't read the session.
  EXPECT_FALSE(f.b->ReadScopeOf(context::Background(), own).CanRead(target)) << "readable without the grant";

  protocol::Grant g;
  // A standing read grant whose agent is the key's device address and whose target is the session.
  g.id = "01JGRANT000000000000000000";
  g.standing = true;
  g.agent = device;
  g.target = target;
  g.kinds = {"read"};
  standing->grants = {g};
  AttachIdentity foreign_uid = Stamped(device, "agent");
  foreign_uid.Stamp.ForeignUID = true;
  // Same foreign-uid caller, now also approved.
  AttachIdentity foreign_approved = foreign_uid;
  foreign_approved.Approved = true;
  const struct {
    const char* name;
    const AttachIdentity* who;
    bool can_read;
  } cases[] = {
      {"the account's own process", &own, true},
      {"another uid, key not approved", &foreign_uid, false},
      {"another uid, approved key, not at a terminal", &foreign_approved, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scope for each caller, so no memo carries an answer over from an earlier scope.
    auto scope = f.b->ReadScopeOf(context::Background(), *c.who);
    // The relative and the full form of the target must get the same answer.
    EXPECT_EQ(scope.CanRead("s:" + sid), c.can_read);
    EXPECT_EQ(scope.CanRead(target), c.can_read);
  }
}

// Checks that a read scope lists sessions at most once and that the listing it took is kept,
// failure included.
TEST(Desk, AReadScopeListsOnceAndDecidesEachAddressOnce) {
  DeskFixture f;
  const std::string sid = f.NewSession("agent");
  ASSERT_OK(session_metadata::WriteProject(f.dir.Join(sid), kDemo));
  const AttachIdentity agent = Stamped("alice@box/s:" + sid, "agent");
  // Counted from here, so the NewSession calls above don't count.
  const int before = f.hb.Calls("ListSessions");
  auto scope = f.b->ReadScopeOf(context::Background(), agent);
  // Three rounds over the same three addresses. "not an address" fails to resolve and reads false,
  // and the other project's harness is refused.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(scope.CanRead("h:" + kDemo + "/x"));  // its own project
    EXPECT_FALSE(scope.CanRead("not an address"));
    EXPECT_FALSE(scope.CanRead("h:2026-12-11-other/x"));
  }
  // The first lookup lists, and every later one uses the kept snapshot.
  EXPECT_EQ(f.hb.Calls("ListSessions") - before, 1);

  // A session made after the scope is not seen by it.
  const std::string later = f.NewSession("agent");
  // Resolving the session made later does not list again; the count below is still one.
  auto before_later = scope.Resolve("s:" + later);
  ASSERT_TRUE(before_later);
  EXPECT_EQ(before_later->Project, "");
  EXPECT_EQ(f.hb.Calls("ListSessions") - before, 1);

  // A scope made while the listing fails resolves sessions without facts.
  f.hb.SetFailure("ListSessions", errors::New("volume not mounted"));
  // This scope's snapshot stays empty, so FactsIn finds no session. The address still resolves,
  // with class agent, and the caller's address still comes from its stamp.
  auto blind = f.b->ReadScopeOf(context::Background(), agent);
  auto p = blind.Resolve("s:" + sid);
  ASSERT_TRUE(p) << ErrText(p);
  EXPECT_EQ(p->Class, "agent");
  EXPECT_EQ(blind.Caller.Address, "alice@box/s:" + sid);
}

// Grants as FixedGrants holds them, counting how often a decision asks.
struct CountedGrants final : access_policy::Standing {
  // Atomic, in case a decision asks from another thread.
  std::atomic<int> asked{0};
  std::vector<protocol::Grant> Grants() override {
    ++asked;
    // No grants, so every answer comes from the class rules alone.
    return {};
  }
};

// Far more distinct addresses than a memo starts with, asked in an order
// that revisits each after many others: every answer stays the decision
// made for that address, and no address is decided twice.
TEST(Desk, AReadScopeKeepsEveryAnswerAcrossManyAddresses) {
  auto standing = std::make_shared<CountedGrants>();
  DeskFixture f({WithReach(std::make_shared<access_policy::Store>(standing, nullptr, nullptr))});
  const std::string sid = f.NewSession("agent");
  ASSERT_OK(session_metadata::WriteProject(f.dir.Join(sid), kDemo));
  auto scope = f.b->ReadScopeOf(context::Background(), Stamped("alice@box/s:" + sid, "agent"));
  // More than the memo's first 64 slots. The memo grows whenever it would pass half full, so 500
  // entries take it through 128, 256 and 512 to 1024 slots; growth happens at the 500th insert,
  // since 500 × 2 = 1000 > 512.
  constexpr int kDistinct = 500;
  std::vector<std::pair<std::string, bool>> addresses;
  for (int i = 0; i < kDistinct; ++i) {
    // Even indices are harnesses of the caller's own project and readable; odd ones belong to
    // another project.
    const bool own = i % 2 == 0;  // a harness of its own project, or of another's
    addresses.emplace_back("h:" + (own ? kDemo : std::string("2026-12-11-other")) + "/agent-" + std::to_string(i), own);
  }
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < kDistinct; ++k) {
      // 37 shares no factor with 500, so each round visits every address once, in a shifted order.
      // In round 1, k = 0 gives 11 and k = 1 gives 48.
      const auto& [address, readable] = addresses[(k * 37 + round * 11) % kDistinct];
      ASSERT_EQ(scope.CanRead(address), readable) << address << " in round " << round;
    }
  }
  // One Grants call per decision, so 500 calls across 1500 checks means each address was decided
  // once and then answered from the memo.
  EXPECT_EQ(standing->asked.load(), kDistinct);
}

// Reads the audit events of a recorder's key folder.
std::vector<std::string> AuditLines(const std::string& data_dir) {
  std::vector<std::string> out;
  const std::string root = data_dir + "/audit";
  // The layout is audit/<key>/<day>/audit.jsonl. directory_iterator throws if the audit folder was
  // never made.
  for (const auto& key : std::filesystem::directory_iterator(root)) {
    for (const auto& day : std::filesystem::directory_iterator(key.path())) {
      std::ifstream in(day.path() / "audit.jsonl");
      for (std::string line; std::getline(in, line);) out.push_back(line);
    }
  }
  return out;
}

TEST(Desk, RevokingAnUnknownGrantIsAuditedAndRecordedOnce) {
  DeskFixture f;
  testsupport::TempDir data;
  // A recorder writing under its own temporary data folder, for this account and key.
  audit::Recorder rec(data.path(), kUser, kFP, "");
  AttachIdentity person = Stamped("alice@box/d:laptop~" + kFP, "human");
  const auto caller = f.b->CallerParty(context::Background(), person);
  // An unknown id gives ErrGrantNotFound, which RevokeGrant reports as a refusal both to the audit
  // and to the message history.
  EXPECT_EQ(ErrText(f.b->RevokeGrant(rec, caller, "01JNOPE0000000000000000000")), "grant not found");
  auto lines = AuditLines(data.path());
  // Exactly one audit line: the refusal, with the operation it refused.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"ev\":\"grant.refused\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"op\":\"grant.revoke\""), std::string::npos) << lines[0];
  auto refusals = f.history->Of("refusal");
  ASSERT_EQ(refusals.size(), 1u);
  // The refusal names the grant id as what it was addressed to.
  EXPECT_EQ(refusals[0].refusal->to, "01JNOPE0000000000000000000");
  EXPECT_EQ(refusals[0].refusal->kind, "grant.revoke");
  EXPECT_EQ(refusals[0].refusal->reason, "grant not found");

  // A real grant ends with one "grant.revoke" event and a grant entry.
  protocol::GrantNewRequest req;
  // A grant from the person for the kDemo harness to reach the session "s:work".
  req.agent = "h:" + kDemo + "/claude";
  req.target = "s:work";
  auto g = f.b->Reach().Issue(caller, req);
  ASSERT_TRUE(g) << ErrText(g);
  ASSERT_OK(f.b->RevokeGrant(rec, caller, g->id));
  lines = AuditLines(data.path());
  // The revoke adds one audit event of its own.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("\"ev\":\"grant.revoke\""), std::string::npos) << lines[1];
  // RecordGrantEnds writes the ended grant into the history, carrying the time it was revoked.
  auto grants = f.history->Of("grant");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_FALSE(grants[0].grant->revoked_at.empty());

  // Ending a project without grants ends nothing and writes nothing.
  auto none = f.b->EndProjectGrants(&rec, caller.Address, kDemo);
  ASSERT_TRUE(none) << ErrText(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(AuditLines(data.path()).size(), 2u);
}

TEST(Desk, LivenessOfEveryKindOfTarget) {
  DeskFixture f;
  const std::string sid = f.NewSession("tui");
  // One running and one exited harness in kDemo.
  f.hb.harnesses = {
      {.harness = kDemo + "/claude", .project = kDemo, .name = "claude", .state = "running"},
      {.harness = kDemo + "/old", .project = kDemo, .name = "old", .state = "exited"},
  };
  auto party = [&](std::string address) {
    access_policy::Party p;
    p.Address = std::move(address);
    return p;
  };
  struct Case {
    const char* name;
    std::string address;
    std::string err;
  };
  // Sessions count only when listed, and harnesses only when listed and not exited. A loop is live
  // by the default branch. A device needs its whole key. "project:" is not an address at all.
  const Case cases[] = {
      {"a session", "alice@box/s:" + sid, ""},
      {"an unknown session", "alice@box/s:" + std::string(32, 'e'), "no such endpoint"},
      {"a running harness", "alice@box/h:" + kDemo + "/claude", ""},
      {"an exited harness", "alice@box/h:" + kDemo + "/old", "not live"},
      {"an unlisted harness", "alice@box/h:" + kDemo + "/gone", "no such endpoint"},
      {"a loop", "alice@box/l:" + kDemo, ""},
      {"a device by its whole key", "alice@box/d:phone~" + kFP, ""},
      {"a device by a key prefix", "alice@box/d:phone~SHA256:AAAAAAAA", "no such endpoint"},
      {"a device without a key", "alice@box/d:phone", "no such endpoint"},
      {"no address", "project:" + kDemo, "no such endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = f.b->EndpointLive(party(c.address));
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.err);
  }
  // With the listing failing, even an existing session is not found.
  f.hb.SetFailure("ListSessions", errors::New("volume not mounted"));
  EXPECT_EQ(ErrText(f.b->EndpointLive(party("alice@box/s:" + sid))), "no such endpoint");

  // Through the desk: a refused send leaves its refusal in the history.
  AttachIdentity person = Stamped("alice@box/d:laptop~" + kFP, "human");
  auto sender = f.b->MessageSender(context::Background(), person);
  auto to = f.b->MessageTarget(context::Background(), person, "h:" + kDemo + "/old");
  ASSERT_TRUE(to) << ErrText(to);
  // The desk's liveness hook refuses the send to the exited harness with "not live", and that
  // refusal goes into the history.
  EXPECT_EQ(ErrText(f.b->Messages().Send(sender, *to, {.to = "h:" + kDemo + "/old", .body = "hi"})), "not live");
  auto loop = f.b->MessageTarget(context::Background(), person, "l:" + kDemo);
  ASSERT_TRUE(loop);
  // A send to a loop is accepted and left queued.
  auto sent = f.b->Messages().Send(sender, *loop, {.to = "l:" + kDemo, .body = "hi"});
  ASSERT_TRUE(sent) << ErrText(sent);
  EXPECT_EQ(sent->state, "queued");
  // Only the refused send left a refusal.
  ASSERT_EQ(f.history->Of("refusal").size(), 1u);
}

TEST(Desk, WithoutAHarnessListingEveryHarnessIsLive) {
  BrokerFixture f;
  access_policy::Party p;
  p.Address = "alice@box/h:" + kDemo + "/anything";
  // EndpointLive is expected to succeed for any harness name here, as HarnessLive does when the
  // backend offers no harness listing.
  EXPECT_OK(f.b->EndpointLive(p));
}

TEST(Desk, SendersByConnectionKind) {
  DeskFixture f;
  struct Case {
    std::string kind, client;
  };
  // tui and app map to "ui" and mcp to "mcp"; every other kind, the empty one included, maps to
  // "cli".
  const Case cases[] = {{"tui", "ui"}, {"app", "ui"}, {"mcp", "mcp"}, {"cli", "cli"}, {"agent", "cli"}, {"", "cli"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    AttachIdentity who = Stamped("alice@box/d:laptop~" + kFP, "human");
    who.Kind = c.kind;
    who.Approved = true;
    auto s = f.b->MessageSender(context::Background(), who);
    EXPECT_EQ(s.Client, c.client);
    EXPECT_EQ(s.FP, kFP);
    EXPECT_TRUE(s.Approved);
    // The box of the sender's parsed address, "box" for alice@box.
    EXPECT_EQ(s.BoxFP, "box");
    // No origin session, so no claimed endpoint.
    EXPECT_FALSE(s.Claimed);
  }
  AttachIdentity inside = Stamped("alice@box/s:" + std::string(32, 'a'), "agent");
  // With an origin session the sender claims the bare "s:" address of that session.
  inside.OriginSID = std::string(32, 'a');
  auto s = f.b->MessageSender(context::Background(), inside);
  ASSERT_TRUE(s.Claimed);
  EXPECT_EQ(s.Claimed->address, "s:" + std::string(32, 'a'));
}

TEST(Desk, AFailedLoadIsLoggedOncePerRunOfFailures) {
  DeskFixture f;
  // The fake history is set to fail its loads before they later succeed.
  f.history->fail_entries = 3;
  log::Capture logs;
  // Messages loads on every call. compare_exchange logs only on a change of state, so a run of
  // failures warns once and the first success logs once.
  for (int i = 0; i < 4; ++i) f.b->Messages();
  int warns = 0, infos = 0, turns = 0;
  for (const auto& l : logs.Lines()) {
    warns += l.find("message history not loaded; retried on the next message verb") != std::string::npos;
    infos += l.find("message history loaded after an earlier failure") != std::string::npos;
    turns += l.find("message history not loaded; acp turns go ahead without the rebuild") != std::string::npos;
  }
  EXPECT_EQ(warns, 1);
  EXPECT_EQ(infos, 1);
  // The turns held for the rebuild are released once across the failing calls.
  EXPECT_EQ(turns, 1) << "the held ACP deliveries are released once";
  f.b->Messages();
  // A further call after the recovery adds no line: three in all.
  EXPECT_EQ(logs.Lines().size(), 3u);
}

TEST(Desk, TheCreatorIsWrittenOnceAndPrivately) {
  DeskFixture f;
  const std::string sid = f.NewSession("agent");
  const AttachIdentity first = Stamped("alice@box/s:" + std::string(32, 'a'), "agent");
  const AttachIdentity second = Stamped("alice@box/s:" + std::string(32, 'b'), "agent");
  // The first creator is recorded before the log capture starts, so only the second call's lines
  // are counted.
  f.b->RecordStampedCreator(context::Background(), sid, first);
  log::Capture logs;
  f.b->RecordStampedCreator(context::Background(), sid, second);
  // The record still names the first creator: the second write did not replace it.
  auto creator = session_metadata::ReadCreator(f.dir.Join(sid));
  ASSERT_TRUE(creator);
  EXPECT_EQ(*creator, "alice@box/s:" + std::string(32, 'a'));
  struct stat st{};
  ASSERT_EQ(::stat((f.dir.Join(sid) + "/creator").c_str(), &st), 0);
  // The creator file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The refused second write logs exactly one line.
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_NE(logs.Text().find("broker: session creator not recorded; only the class rules reach it"), std::string::npos);
  auto reach = f.b->ReachSession(context::Background(), first, sid);
  ASSERT_TRUE(reach && reach->has_value());
  // Reaching the session as its creator is decided by the "creator" rule.
  EXPECT_EQ((*reach)->Decision.rule, "creator");
}

}  // namespace
}  // namespace vormel::broker
