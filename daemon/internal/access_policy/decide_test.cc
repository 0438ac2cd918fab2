/*
 * Table tests for the access policy, checking its decisions, grant liveness, party resolution,
 * stamp parsing and grant agent projects. Every test runs as account user "alice" on box "box1",
 * with a fixed session lookup and a fixed clock. Callers are built with FromStamp and targets with
 * Resolve, as the broker would build them. Each case then compares every field of the result, so a
 * changed rule name, grant id or refusal sentence fails the test just as a changed verdict does.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/gotime/gotime.h"
#include "daemon/internal/access_policy/access_policy.h"

namespace vormel::access_policy {
namespace {

using protocol::Grant;

// A fixed fingerprint that follows "~" in device addresses. The FromStamp table shows that a
// device stamp without it is taken as foreign.
const std::string kFP = "SHA256:abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123+/Q";
// Four session ids, each 32 hex characters long. Lookup answers for either a session's name or its
// id.
const std::string kWorkSid = "0123456789abcdef0123456789abcdef";
const std::string kBotSid = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kPairSid = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kOpsSid = "cccccccccccccccccccccccccccccccc";
// Two project ids. The bot and pair sessions belong to kDemo, and ops belongs to kOther.
const std::string kDemo = "2026-12-10-demo";
const std::string kOther = "2026-12-11-other";
// The separator that joins a refusal's subject to its reason in every expected reason text.
const std::string kDash = " \u2014 ";

// The stub SessionLookup. work is a human session with no project, bot is an agent in kDemo, pair
// is a human session in kDemo, and ops is an agent in kOther. Any other name yields nullopt, so
// the party resolves without facts.
std::optional<SessionFacts> Lookup(std::string_view name) {
  if (name == "work" || name == kWorkSid) return SessionFacts{kWorkSid, false, ""};
  if (name == "bot" || name == kBotSid) return SessionFacts{kBotSid, true, kDemo};
  if (name == "pair" || name == kPairSid) return SessionFacts{kPairSid, false, kDemo};
  if (name == "ops" || name == kOpsSid) return SessionFacts{kOpsSid, true, kOther};
  return std::nullopt;
}

// Parses the caller's stamp with "alice" as the account user. Any other user in the stamp makes
// the caller foreign.
Party Caller(const std::string& from, const std::string& klass) { return FromStamp(from, klass, "alice", Lookup); }
// Resolves a target as alice on box1. If resolution fails, the test is marked failed and an empty
// Party is returned, so the rest of the table still runs.
Party Target(const std::string& text) {
  auto p = Resolve(text, "alice", "box1", Lookup);
  EXPECT_TRUE(p) << text << ": " << p.error().Text();
  return p ? *p : Party{};
}

// A fixed instant, so the until stamps built from it are exact. IsLive treats until as exclusive:
// kNow is not live, and kNow plus one second is.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1797000000));

// Builds a grant. The default until "project-end" is live, and standing=false makes the grant an
// issued one rather than a line from the grants file.
Grant G(std::string id, std::string agent, std::string target, std::vector<std::string> kinds,
        std::string until = "project-end", bool standing = false) {
  Grant g;
  g.id = std::move(id);
  g.agent = std::move(agent);
  g.target = std::move(target);
  g.kinds = std::move(kinds);
  g.until = std::move(until);
  g.standing = standing;
  return g;
}

TEST(Decide, Table) {
  // Callers, one of each class.
  Party person = Caller("alice@box1/d:laptop~" + kFP, "human");
  // Both harnesses are agents: harness_a is in kDemo and harness_c is in kOther.
  Party harness_a = Caller("alice@box1/h:" + kDemo + "/claude", "agent");
  Party harness_c = Caller("alice@box1/h:" + kOther + "/c", "agent");
  // A session caller whose project, kOther, comes only from Lookup and not from its address.
  Party ops_session = Caller("alice@box1/s:" + kOpsSid, "agent");
  // A device of this account stamped as an agent: a device outside a session.
  Party device = Caller("alice@box1/d:phone~" + kFP, "agent");
  Party foreign = Caller("bob@box2/h:" + kDemo + "/x", "agent");
  // Another user on the same box. FromStamp makes it a foreign agent even though the class given
  // is "human".
  Party foreign_human = Caller("bob@box1/d:x~" + kFP, "human");
  // Has the same stamp as harness_c, but the broker has flagged the connection as coming from
  // another local account.
  Party other_account = harness_c;
  other_account.ForeignUID = true;
  Party approved_device = device;
  approved_device.ForeignUID = true;
  approved_device.Approved = true;
  Party viewer = approved_device;
  viewer.Role = "viewer";
  Party unapproved_device = device;
  unapproved_device.ForeignUID = true;
  // Approved without ForeignUID. The table still expects approved-device-notify for it.
  Party approved_here = device;
  approved_here.Approved = true;

  // Targets.
  Party work = Target("s:work");
  Party bot = Target("s:bot");
  Party pair = Target("s:pair");
  Party harness_b = Target("h:" + kDemo + "/b");
  Party harness_c_t = Target("h:" + kOther + "/c");
  Party site = Target("site.news");
  Party x_news = Target("x.news");
  Party health = Target("box.health");
  Party foreign_session = Target("bob@box2/s:zzz");

  // The short forms that refusal sentences use for these callers.
  const std::string a_local = "h:" + kDemo + "/claude";
  const std::string c_local = "h:" + kOther + "/c";
  const std::string dev_local = "d:phone~" + kFP;
  const std::string foreign_local = "bob@box2/h:" + kDemo + "/x";
  // When the target is a harness of kDemo, the refusal names "project:<kDemo>" rather than the
  // harness, and the sentence speaks of text. The "notify" refusal case reuses this string.
  const std::string needs_project_text = protocol::PolicyRefusalText(c_local, "project:" + kDemo, "text");

  Grant read_b = G("01HREADB0000000000000000AA", c_local, "h:" + kDemo + "/b", {"read"});
  // Its until equals kNow, so it expired at exactly the instant of the decision.
  Grant expired = G("01HEXPIRED00000000000000AA", c_local, "h:" + kDemo + "/b", {"read"}, gotime::UTCStamp(kNow));
  Grant revoked = read_b;
  revoked.revoked_at = "2026-12-01T00:00:00Z";
  // The until "soon" does not parse, so IsLive counts the grant as expired.
  Grant garbled = G("01HGARBLED00000000000000AA", c_local, "h:" + kDemo + "/b", {"read"}, "soon");
  Grant wildcard = G("01HWILD000000000000000000A", "h:" + kOther + "/*", "h:" + kDemo + "/b", {"start"});
  // A "project:" target covers every party of kDemo. For example, it covers the human session pair
  // but not work, which has no project.
  Grant project = G("01HPROJECT00000000000000AA", c_local, "project:" + kDemo, {"read"});
  // Its agent is the foreign caller's full address, but the grant is issued, not standing. The
  // table expects no issued grant to match a foreign caller.
  Grant issued_foreign = G("01HISSUEDF00000000000000AA", foreign_local, "h:" + kDemo + "/b", {"text"});
  // A standing grant with user and box in its agent does match a foreign caller.
  Grant standing_foreign =
      G("01HSTANDF000000000000000AA", foreign_local, "h:" + kDemo + "/b", {"text"}, "project-end", true);
  // The same grant without the user@box prefix does not match the foreign caller bob@box2.
  Grant standing_short =
      G("01HSTANDS000000000000000AA", "h:" + kDemo + "/x", "h:" + kDemo + "/b", {"text"}, "project-end", true);
  // read_b made standing under a new id. Paired with read_b, it shows that the first live grant
  // that matches sets both the rule and the grant id.
  Grant standing_read_b = read_b;
  standing_read_b.id = "01HSTANDR000000000000000AA";
  standing_read_b.standing = true;

  // grant holds the id of the grant that allowed the action, or empty. reason is empty when the
  // action is allowed.
  struct Case {
    std::string name;
    std::string kind;
    Party from;
    Party to;
    std::vector<Grant> grants;
    bool allowed;
    std::string rule;
    std::string grant;
    std::string reason;
  };
  // Refusals of foreign parties and of devices read "may not reach project" and add the suggested
  // line for the grants file. Refusals that involve topics or a kind that no grant carries end in
  // "no grant allows it". Refusals of callers from another account give their own reason instead.
  std::vector<Case> cases = {
      // Persons.
      {"a person may publish", "publish", person, x_news, {}, true, "human", "", ""},
      {"a person may read an agent session", "read", person, bot, {}, true, "human", "", ""},
      {"a person may notify", "notify", person, harness_b, {}, true, "human", "", ""},
      {"a foreign human is no person",
       "read",
       foreign_human,
       harness_b,
       {},
       false,
       "none",
       "",
       "agent bob@box1/d:x~" + kFP + " may not reach project " + kDemo + kDash +
           "needs a standing grant line in ~/.config/vormel/grants: bob@box1/d:x~" + kFP + " project:" + kDemo +
           " --kinds read"},
      // Topics.
      {"see a site topic", "see", harness_a, site, {}, true, "public-topic", "", ""},
      {"see box.health", "see", harness_a, health, {}, true, "public-topic", "", ""},
      {"see another topic",
       "see",
       harness_a,
       x_news,
       {},
       false,
       "none",
       "",
       "agent " + a_local + " may not see x.news" + kDash + "no grant allows it"},
      {"read a site topic",
       "read",
       harness_a,
       site,
       {},
       false,
       "none",
       "",
       "agent " + a_local + " may not read site.news" + kDash + "no grant allows it"},
      {"a topic is no human target",
       "text",
       harness_a,
       x_news,
       {},
       false,
       "none",
       "",
       "agent " + a_local + " may not text x.news" + kDash + "no grant allows it"},
      // Humans and projects.
      {"text to a human session", "text", harness_a, work, {}, true, "to-human", "", ""},
      {"text to a human session from a foreign agent", "text", foreign, work, {}, true, "to-human", "", ""},
      {"read of a human session",
       "read",
       harness_a,
       work,
       {},
       false,
       "none",
       "",
       protocol::PolicyRefusalText(a_local, "s:" + kWorkSid, "read")},
      {"text to a foreign session",
       "text",
       harness_a,
       foreign_session,
       {},
       false,
       "none",
       "",
       protocol::PolicyRefusalText(a_local, "bob@box2/s:zzz", "text")},
      {"own project harness", "start", harness_a, harness_b, {}, true, "own-project", "", ""},
      {"own project session", "end", harness_a, bot, {}, true, "own-project", "", ""},
      {"a foreign party of the same project name",
       "text",
       foreign,
       harness_b,
       {},
       false,
       "none",
       "",
       "agent " + foreign_local + " may not reach project " + kDemo + kDash +
           "needs a standing grant line in ~/.config/vormel/grants: " + foreign_local + " project:" + kDemo +
           " --kinds text"},
      // Issued grants.
      {"an issued grant", "read", harness_c, harness_b, {read_b}, true, "grant", read_b.id, ""},
      {"see through a read grant", "see", harness_c, harness_b, {read_b}, true, "grant", read_b.id, ""},
      {"a kind the grant lacks", "text", harness_c, harness_b, {read_b}, false, "none", "", needs_project_text},
      {"a grant expiring right now",
       "read",
       harness_c,
       harness_b,
       {expired},
       false,
       "none",
       "",
       protocol::PolicyRefusalText(c_local, "project:" + kDemo, "read")},
      {"a revoked grant",
       "read",
       harness_c,
       harness_b,
       {revoked},
       false,
       "none",
       "",
       protocol::PolicyRefusalText(c_local, "project:" + kDemo, "read")},
      {"an until that does not parse",
       "read",
       harness_c,
       harness_b,
       {garbled},
       false,
       "none",
       "",
       protocol::PolicyRefusalText(c_local, "project:" + kDemo, "read")},
      {"the harness wildcard", "start", harness_c, harness_b, {wildcard}, true, "grant", wildcard.id, ""},
      {"the wildcard names no session of the project",
       "start",
       ops_session,
       harness_b,
       {wildcard},
       false,
       "none",
       "",
       protocol::PolicyRefusalText("s:" + kOpsSid, "project:" + kDemo, "start")},
      {"a project target reaches a human session of it",
       "read",
       harness_c,
       pair,
       {project},
       true,
       "grant",
       project.id,
       ""},
      {"a project target reaches no other project",
       "read",
       harness_c,
       work,
       {project},
       false,
       "none",
       "",
       protocol::PolicyRefusalText(c_local, "s:" + kWorkSid, "read")},
      {"an issued grant never matches a foreign caller",
       "text",
       foreign,
       harness_b,
       {issued_foreign},
       false,
       "none",
       "",
       "agent " + foreign_local + " may not reach project " + kDemo + kDash +
           "needs a standing grant line in ~/.config/vormel/grants: " + foreign_local + " project:" + kDemo +
           " --kinds text"},
      {"a standing grant naming user and box matches a foreign caller",
       "text",
       foreign,
       harness_b,
       {standing_foreign},
       true,
       "standing-grant",
       standing_foreign.id,
       ""},
      {"a standing grant without user and box does not",
       "text",
       foreign,
       harness_b,
       {standing_short},
       false,
       "none",
       "",
       "agent " + foreign_local + " may not reach project " + kDemo + kDash +
           "needs a standing grant line in ~/.config/vormel/grants: " + foreign_local + " project:" + kDemo +
           " --kinds text"},
      {"the first matching grant names the rule",
       "read",
       harness_c,
       harness_b,
       {read_b, standing_read_b},
       true,
       "grant",
       read_b.id,
       ""},
      {"a standing grant first",
       "read",
       harness_c,
       harness_b,
       {standing_read_b, read_b},
       true,
       "standing-grant",
       standing_read_b.id,
       ""},
      // Callers from another local account.
      {"another account is refused even with a grant",
       "read",
       other_account,
       harness_b,
       {read_b},
       false,
       "none",
       "",
       "agent " + c_local + " from another account may not read h:" + kDemo + "/b" + kDash +
           "from another account only a notify to a session of this account is allowed"},
      {"another account may still see a public topic", "see", other_account, site, {}, true, "public-topic", "", ""},
      // Notify.
      {"an approved device key from another account",
       "notify",
       approved_device,
       work,
       {},
       true,
       "approved-device-notify",
       "",
       ""},
      {"an approved device key of this account",
       "notify",
       approved_here,
       bot,
       {},
       true,
       "approved-device-notify",
       "",
       ""},
      {"a viewer key",
       "notify",
       viewer,
       work,
       {},
       false,
       "none",
       "",
       "agent " + dev_local + " from another account may not notify s:" + kWorkSid + kDash +
           "its key has the viewer role on this account"},
      {"an unapproved key",
       "notify",
       unapproved_device,
       work,
       {},
       false,
       "none",
       "",
       "agent " + dev_local + " from another account may not notify s:" + kWorkSid + kDash +
           "its key is not approved on this account"},
      {"an approved key to no session",
       "notify",
       approved_device,
       harness_b,
       {},
       false,
       "none",
       "",
       "agent " + dev_local + " from another account may not notify h:" + kDemo + "/b" + kDash +
           "from another account only a notify to a session of this account is allowed"},
      {"notify is text for agents", "notify", harness_a, work, {}, true, "to-human", "", ""},
      {"a notify refusal speaks of text", "notify", harness_c, harness_b, {}, false, "none", "", needs_project_text},
      // Devices and kinds no grant carries.
      {"a device outside a session",
       "read",
       device,
       harness_b,
       {},
       false,
       "none",
       "",
       "agent " + dev_local + " may not reach project " + kDemo + kDash +
           "a device outside a Vormel session is an agent, and no grant can name it: run the command inside a Vormel "
           "session"},
      {"a kind no grant carries",
       "publish",
       harness_a,
       harness_c_t,
       {},
       false,
       "none",
       "",
       "agent " + a_local + " may not publish " + c_local + kDash + "no grant allows it"},
  };
  // SCOPED_TRACE puts the case name on any failure, since the cases share one loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decision d = Decide(c.kind, c.grants, kNow, c.from, c.to);
    EXPECT_EQ(d.allowed, c.allowed);
    EXPECT_EQ(d.rule, c.rule);
    EXPECT_EQ(d.grant, c.grant);
    EXPECT_EQ(d.reason, c.reason);
  }
}

// An empty until and "project-end" never expire. A stamp is live only while it is after now. A
// stamp with an offset and a duration such as "90m" are expected not to be live, and revoked_at
// makes even a "project-end" grant not live.
TEST(IsLive, Untils) {
  struct Case {
    std::string until;
    std::string revoked;
    bool live;
  };
  std::vector<Case> cases = {
      {"", "", true},
      {"project-end", "", true},
      {gotime::UTCStamp(kNow + std::chrono::seconds(1)), "", true},
      {gotime::UTCStamp(kNow), "", false},
      {"2026-12-10T00:00:00+01:00", "", false},
      {"90m", "", false},
      {"project-end", "2026-12-01T00:00:00Z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.until + "|" + c.revoked);
    // Only until and revoked_at vary between these cases. The agent, target and kinds stay fixed.
    Grant g = G("X", "h:a/b", "s:x", {"text"}, c.until);
    g.revoked_at = c.revoked;
    EXPECT_EQ(IsLive(g, kNow), c.live);
  }
}

// A project or topic keeps its text as both Address and Local and gets no class. A session name
// becomes its id, its class comes from Lookup, and an unknown session counts as an agent. An
// address with another box or another user is foreign. Alice's own full address is shortened to
// its local part.
TEST(Parties, Resolve) {
  struct Case {
    std::string text;
    std::string address;  // "error: ..." for a refusal
    std::string local;
    std::string klass;
    std::string project;
    bool foreign;
    bool topic;
  };
  std::vector<Case> cases = {
      {"project:" + kDemo, "project:" + kDemo, "project:" + kDemo, "", kDemo, false, false},
      {"site.*", "site.*", "site.*", "", "", false, true},
      {"x.*", "x.*", "x.*", "", "", false, true},
      {"session.conn", "session.conn", "session.conn", "", "", false, true},
      {"s:work", "alice@box1/s:" + kWorkSid, "s:" + kWorkSid, "human", "", false, false},
      {"s:bot", "alice@box1/s:" + kBotSid, "s:" + kBotSid, "agent", kDemo, false, false},
      {"s:nobody", "alice@box1/s:nobody", "s:nobody", "agent", "", false, false},
      {"h:" + kDemo + "/b", "alice@box1/h:" + kDemo + "/b", "h:" + kDemo + "/b", "agent", kDemo, false, false},
      {"l:" + kDemo, "alice@box1/l:" + kDemo, "l:" + kDemo, "agent", kDemo, false, false},
      {"d:phone~" + kFP, "alice@box1/d:phone~" + kFP, "d:phone~" + kFP, "human", "", false, false},
      {"box2/s:x", "box2/s:x", "box2/s:x", "agent", "", true, false},
      {"bob@box1/s:x", "bob@box1/s:x", "bob@box1/s:x", "agent", "", true, false},
      {"alice@box1/s:work", "alice@box1/s:" + kWorkSid, "s:" + kWorkSid, "human", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = Resolve(c.text, "alice", "box1", Lookup);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->Address, c.address);
    EXPECT_EQ(p->Local, c.local);
    EXPECT_EQ(p->Class, c.klass);
    EXPECT_EQ(p->Project, c.project);
    EXPECT_EQ(p->Foreign, c.foreign);
    EXPECT_EQ(p->Topic, c.topic);
  }
  // Each of these texts must fail to resolve: a bare or empty project prefix, an unknown project
  // id, and free text.
  for (std::string bad : {"project:", "project:Nope", "project", "no such thing"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Resolve(bad, "alice", "box1", Lookup));
  }
  // Without a lookup sessions resolve without facts.
  auto p = Resolve("s:work", "alice", "box1", nullptr);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Local, "s:work");
  EXPECT_EQ(p->Class, "agent");
}

// The class must be exactly "human" for a caller to be human, so "Human" gives an agent. A stamp
// from alice on another box is still of this account. A stamp from another user, a bare local
// part, or a device with no fingerprint makes a foreign agent, whatever class it claims.
TEST(Parties, FromStamp) {
  struct Case {
    std::string from;
    std::string klass;
    std::string address;
    std::string want_class;
    bool foreign;
    bool person;
  };
  std::vector<Case> cases = {
      {"alice@box1/d:laptop~" + kFP, "human", "alice@box1/d:laptop~" + kFP, "human", false, true},
      {"alice@box9/s:bot", "human", "alice@box9/s:" + kBotSid, "human", false, true},
      {"alice@box1/s:work", "agent", "alice@box1/s:" + kWorkSid, "agent", false, false},
      {"alice@box1/h:" + kDemo + "/a", "Human", "alice@box1/h:" + kDemo + "/a", "agent", false, false},
      {"bob@box1/d:x~" + kFP, "human", "bob@box1/d:x~" + kFP, "agent", true, false},
      {"s:work", "human", "s:work", "agent", true, false},
      {"alice@box1/d:phone", "human", "alice@box1/d:phone", "agent", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    Party p = FromStamp(c.from, c.klass, "alice", Lookup);
    EXPECT_EQ(p.Address, c.address);
    EXPECT_EQ(p.Class, c.want_class);
    EXPECT_EQ(p.Foreign, c.foreign);
    EXPECT_EQ(p.IsPerson(), c.person);
  }
  // The session's project comes from Lookup, while SelfOf takes the box from the stamp, which here
  // is box9 and not box1.
  Party local = FromStamp("alice@box9/s:bot", "agent", "alice", Lookup);
  EXPECT_EQ(local.Project, kDemo);
  EXPECT_EQ(local.SelfOf().Box, "box9");
}

TEST(AgentProject, OfEachKind) {
  EXPECT_EQ(AgentProject("h:" + kDemo + "/a"), kDemo);
  EXPECT_EQ(AgentProject("h:" + kDemo + "/*"), kDemo);
  EXPECT_EQ(AgentProject("l:" + kDemo), kDemo);
  EXPECT_EQ(AgentProject("s:" + kBotSid), "");
  EXPECT_EQ(AgentProject("h:nonsense"), "");
  EXPECT_EQ(AgentProject("???"), "");
}

}  // namespace
}  // namespace vormel::access_policy
