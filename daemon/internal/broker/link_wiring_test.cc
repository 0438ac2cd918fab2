// The broker's link wiring over its real book, desk and roles, with a fake
// clock and a store in memory.
#include <thread>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/protocol/address.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/messages/desk_testing.h"
#include "daemon/internal/testsupport/fake_backend.h"

namespace vormel::broker {
namespace {

const std::string kUser = "alice";
// The box every own address in these tests uses, and the fixture's default host fingerprint.
const std::string kBox = "0123456789abcdef";
// The caller's key fingerprint, also part of kPerson's device address.
const std::string kFP = "SHA256:" + std::string(43, 'A');

// Counts saves and keeps the last one.
class MemStore final : public link_book::Store {
 public:
  // Returns whatever the last Save stored, or what a test put in saved directly.
  errors::Result<std::vector<link_book::Saved>> Load() override {
    std::lock_guard lock(mu);
    return saved;
  }
  errors::Status Save(const std::vector<link_book::Saved>& entries) override {
    std::lock_guard lock(mu);
    saved = entries;
    saves++;
    return errors::Ok();
  }
  int Saves() {
    std::lock_guard lock(mu);
    return saves;
  }
  std::mutex mu;
  std::vector<link_book::Saved> saved;
  int saves = 0;
};

// Example: Own("s", "x") gives "alice@0123456789abcdef/s:x".
std::string Own(std::string_view tag, std::string_view name, const std::string& box = kBox) {
  return kUser + "@" + box + "/" + std::string(tag) + ":" + std::string(name);
}

// Builds an attach identity stamped from address. The parse result is dereferenced unchecked, so
// address must be canonical. The class "human" gets kind "tui" and any other class gets "agent".
AttachIdentity Caller(const std::string& address, const std::string& klass) {
  AttachIdentity w;
  w.FP = kFP;
  w.Kind = klass == "human" ? "tui" : "agent";
  w.Device = "laptop";
  w.Stamp.Class = klass;
  w.Stamp.From = *protocol::ParseCanonicalAddress(address);
  return w;
}

// A device address of this account on kBox; used as the person caller and as the creator or
// follower in several tests.
const std::string kPerson = kUser + "@" + kBox + "/d:laptop~" + kFP;

struct LinkFixture {
  testsupport::TempDir dir;
  testsupport::FakeBackend hb{kUser};
  std::shared_ptr<MemStore> store = std::make_shared<MemStore>();
  // Fixed start of the fake clock, in the seconds Now() returns.
  std::atomic<std::int64_t> now{1'800'000'000};
  std::unique_ptr<Broker> b;

  // An empty host_fp leaves the broker to learn its box from own addresses it sees.
  explicit LinkFixture(std::string host_fp = kBox) {
    hb.SetSessionRoot(dir.path());
    messages::Config cfg;
    cfg.History = std::make_shared<messages::testing_support::FakeHistory>();
    b = Broker::New(&hb, kUser,
                    {WithMessageStore(cfg), WithClock([this] { return now.load(); }), WithHostFP(std::move(host_fp)),
                     WithLinkStore(store)});
  }
  // Returns an empty sid after recording a failure, so the test goes on and fails on later
  // expectations.
  std::string NewSession() {
    auto sid = b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "tui");
    EXPECT_TRUE(sid) << sid.error().Text();
    return sid ? *sid : std::string();
  }
  std::vector<protocol::Link> All() { return b->Links().List({}); }
  std::vector<protocol::Link> Of(std::string_view kind) {
    auto all = All();
    std::erase_if(all, [&](const protocol::Link& l) { return l.kind != kind; });
    return all;
  }
  // The attach sync runs on its own task: waits until pred holds of the
  // attached links (the test's time-out catches a sync that never comes).
  std::vector<protocol::Link> AwaitAttached(const std::function<bool(const std::vector<protocol::Link>&)>& pred) {
    for (;;) {
      auto got = Of("attached");
      if (pred(got)) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

// A link is open while it has no end time.
bool Open(const protocol::Link& l) { return l.ended_at.empty(); }

// Two identical messages fold into one messaged link with count 2 and last kind "text". A notice
// entry records nothing, and a grant recorded through the desk becomes a granted link.
TEST(LinkWiring, HistoryEntriesBecomeMessagedAndGrantedLinks) {
  LinkFixture f;
  protocol::HistoryEntry msg{.type = "message"};
  msg.message = protocol::Message{.kind = "text"};
  msg.message->from.address = Own("s", std::string(32, 'a'));
  msg.message->to.address = Own("s", std::string(32, 'b'));
  f.b->ObserveHistory(msg);
  f.b->ObserveHistory(msg);
  f.b->ObserveHistory(protocol::HistoryEntry{.type = "notice"});  // ignored
  auto m = f.Of("messaged");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].from.address, Own("s", std::string(32, 'a')));
  EXPECT_EQ(m[0].count, 2);
  EXPECT_EQ(m[0].last_kind, "text");

  // A grant recorded by the desk reaches the book through its history hook.
  protocol::Grant g;
  g.id = "01J00000000000000000000000";
  g.agent = Own("s", std::string(32, 'a'));
  g.target = Own("s", std::string(32, 'c'));
  g.kinds = {"read"};
  g.at = "2027-01-15T08:00:00Z";
  f.b->Messages().RecordGrant(g);
  EXPECT_EQ(f.Of("granted").size(), 1u);
}

// With a host fingerprint the created link targets the own session. Without one, another account's
// or an unparseable creator records nothing until an own address teaches the box. After that a
// started link uses it too, and a missing starter records nothing.
TEST(LinkWiring, CreatedLinksNeedABox) {
  const std::string sid(32, 'e');
  {
    LinkFixture f;
    f.b->NoteCreated(kPerson, sid);
    auto c = f.Of("created");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].to.address, Own("s", sid));
  }
  {
    LinkFixture f("");
    f.b->NoteCreated("bob@" + kBox + "/d:laptop~" + kFP, sid);  // another account teaches nothing
    f.b->NoteCreated("not an address", sid);
    EXPECT_TRUE(f.Of("created").empty());
    f.b->NoteCreated(kPerson, sid);  // an own address: its box is learned
    f.b->NoteStarted(protocol::EndpointRef{kPerson, ""}, "2026-01-02-demo/coder");
    f.b->NoteStarted(std::nullopt, "2026-01-02-demo/coder");
    EXPECT_EQ(f.Of("created").size(), 1u);
    auto s = f.Of("started");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].to.address, Own("h", "2026-01-02-demo/coder"));
  }
}

// A repeat claim by the driver keeps one open drives link. When c takes over, a's link ends and
// c's opens, leaving two.
TEST(LinkWiring, ClaimsMoveTheDrivesLink) {
  LinkFixture f;
  const std::string loop = Own("l", "2026-01-02-demo"), a = Own("s", std::string(32, 'a')),
                    c = Own("s", std::string(32, 'c'));
  f.b->NoteClaim(a, "", loop);
  f.b->NoteClaim(a, a, loop);  // the driver again: nothing ends
  auto d = f.Of("drives");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_TRUE(Open(d[0]));
  f.b->NoteClaim(c, a, loop);
  d = f.Of("drives");
  ASSERT_EQ(d.size(), 2u);
  for (const auto& l : d) EXPECT_EQ(Open(l), l.from.address == c) << l.from.address;
}

TEST(LinkWiring, FollowHoldsShareOneLink) {
  LinkFixture f;
  const std::string sid = f.NewSession();
  const auto who = Caller(kPerson, "human");
  // Only the session ref yields a pair: "x.*" as a topic, kPerson as the caller itself and the
  // project wildcard are all skipped.
  auto first = f.b->Follow(context::Background(), who, {Own("s", sid), "x.*", kPerson, "project:2026-01-02-demo"});
  auto second = f.b->Follow(context::Background(), who, {"s:" + sid});  // a short form of the same session
  auto links = f.Of("follows");
  ASSERT_EQ(links.size(), 1u) << "own address, topic and project record nothing";
  EXPECT_EQ(links[0].from.address, kPerson);
  EXPECT_EQ(links[0].to.address, Own("s", sid));
  // The first release drops one of two holds, so the link stays open. The second call of the same
  // closure does nothing, and only the second follower's release ends the link.
  first();
  first();  // gives its hold back once
  EXPECT_TRUE(Open(f.Of("follows")[0]));
  second();
  EXPECT_FALSE(Open(f.Of("follows")[0]));
}

// A viewer attach opens a viewer link, which becomes writer once that attach claims the writer. An
// agent viewer adds a second link. When all leave, both links end but remain listed.
TEST(LinkWiring, AttachedLinksFollowTheAttachments) {
  LinkFixture f;
  const std::string sid = f.NewSession();
  const auto viewer = Caller(kPerson, "human");
  const auto agent = Caller(Own("s", std::string(32, 'f')), "agent");
  const auto a1 = f.b->RegisterAttach(sid, viewer, [] {});
  auto got = f.AwaitAttached([](const auto& l) { return l.size() == 1 && Open(l[0]); });
  EXPECT_EQ(got[0].from.address, kPerson);
  EXPECT_EQ(got[0].to.address, Own("s", sid));
  EXPECT_EQ(got[0].role, "viewer");

  ASSERT_TRUE(f.b->ClaimWriter(context::Background(), sid, a1, nullptr, nullptr, viewer));
  f.AwaitAttached([](const auto& l) { return l.size() == 1 && l[0].role == "writer"; });

  const auto v2 = f.b->RegisterViewer(sid, agent, "screen");
  f.AwaitAttached([](const auto& l) { return std::ranges::count_if(l, Open) == 2; });
  f.b->UnregisterViewer(sid, v2);
  ASSERT_TRUE(f.b->Release(sid, viewer));
  f.b->UnregisterAttach(sid, a1);
  // The last viewer gone: every attached link of the session ends.
  f.AwaitAttached([](const auto& l) { return l.size() == 2 && std::ranges::none_of(l, Open); });
}

TEST(LinkWiring, StatePassesEndOnlyOwnGoneEndpoints) {
  LinkFixture f;
  const std::string live(32, '1'), gone(32, '2'), absent(32, '3');
  const std::string h_run = "2026-01-02-demo/run", h_int = "2026-01-02-demo/int", h_dup = "2026-01-02-demo/dup";
  struct Case {
    std::string to;
    bool ends;
  };
  // Own session endpoints end when gone or absent. Another box's address is kept because the host
  // fingerprint is set, and another account's is kept too. Harness endpoints end when interrupted
  // or absent, and a duplicate is judged by its first entry.
  const std::vector<Case> cases = {
      {Own("s", live), false},
      {Own("s", gone), true},
      {Own("s", absent), true},
      {Own("s", gone, "fedcba9876543210"), false},  // another box
      {"bob@" + kBox + "/s:" + gone, false},        // another account
      {Own("h", h_run), false},
      {Own("h", h_int), true},
      {Own("h", h_dup), false},  // its first entry decides
      {Own("h", "2026-01-02-demo/absent"), true},
  };
  // Opens one follows link from the person to each case's target.
  for (const auto& c : cases) f.b->Links().Open("follows", kPerson, c.to, "");
  session_metadata::SessionInfo l, g;
  l.Meta.Sid = live;
  l.Meta.Status = "live";
  g.Meta.Sid = gone;
  g.Meta.Status = "exited";
  f.b->EndSessionLinks({l, g});
  f.b->EndHarnessLinks({{.harness = h_run, .state = "running"},
                        {.harness = h_int, .state = "interrupted"},
                        {.harness = h_dup, .state = "running"},
                        {.harness = h_dup, .state = "exited"}});
  std::map<std::string, bool> ended;
  // Keyed by target, so each case's target maps to whether its link ended.
  for (const auto& link : f.All()) ended[link.to.address] = !Open(link);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    EXPECT_EQ(ended.at(c.to), c.ends);
  }
}

TEST(LinkWiring, VisibilityFollowsTheCaller) {
  LinkFixture f;
  const std::string mine = Own("s", std::string(32, 'a')), other = Own("s", std::string(32, 'b'));
  protocol::Link to_me{.kind = "messaged"}, elsewhere{.kind = "messaged"};
  to_me.from.address = other;
  to_me.to.address = mine;
  elsewhere.from.address = other;
  elsewhere.to.address = Own("s", std::string(32, 'c'));

  // A person of this account gets null predicates from both paths, meaning every link is visible.
  const auto person = Caller(kPerson, "human");
  EXPECT_FALSE(f.b->LinkVisibility(f.b->ReadScopeOf(context::Background(), person)));
  EXPECT_FALSE(f.b->LiveLinkVisibility(person));

  // Another local account's process holding one of this account's keys:
  // both verbs decide as for anyone but a person of this account.
  auto foreign = person;
  foreign.Stamp.ForeignUID = true;
  const auto agent = Caller(mine, "agent");
  auto foreign_agent = agent;
  foreign_agent.Stamp.ForeignUID = true;
  // For a foreign-uid person, an own agent and a foreign-uid agent, both predicates must agree on
  // each link.
  for (const AttachIdentity* who : std::initializer_list<const AttachIdentity*>{&foreign, &agent, &foreign_agent}) {
    auto listed = f.b->LinkVisibility(f.b->ReadScopeOf(context::Background(), *who));
    auto live = f.b->LiveLinkVisibility(*who);
    ASSERT_TRUE(listed);
    ASSERT_TRUE(live);
    for (const auto* l : {&elsewhere, &to_me}) EXPECT_EQ(listed(*l), live(*l)) << l->to.address;
  }
  // The agent is an end of to_me but of neither end of elsewhere.
  EXPECT_FALSE(f.b->LiveLinkVisibility(agent)(elsewhere));
  EXPECT_FALSE(f.b->LiveLinkVisibility(foreign_agent)(elsewhere));
  EXPECT_TRUE(f.b->LiveLinkVisibility(agent)(to_me)) << "one end is its own";
}

TEST(LinkWiring, TicksLoadSaveAndTheLoopSavesOnStop) {
  LinkFixture f;
  f.store->saved = {link_book::Saved{.link = {.kind = "follows", .at = "2027-01-15T08:00:00Z"}}};
  f.store->saved[0].link.from.address = kPerson;
  f.store->saved[0].link.to.address = Own("s", std::string(32, 'a'));
  // The first tick loads the store, and a link saved open comes back ended.
  f.b->LinkTick();  // the first tick loads: the open follows link loads ended
  auto loaded = f.Of("follows");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_FALSE(Open(loaded[0]));
  // Dirties the book so the fifth tick has something to save; ticks 6 to 10 find nothing changed.
  f.b->NoteCreated(kPerson, std::string(32, 'b'));
  for (int t = 2; t <= 4; t++) f.b->LinkTick();
  EXPECT_EQ(f.store->Saves(), 0);
  f.b->LinkTick();
  EXPECT_EQ(f.store->Saves(), 1) << "the fifth tick saves";
  for (int t = 6; t <= 10; t++) f.b->LinkTick();
  EXPECT_EQ(f.store->Saves(), 1) << "nothing changed";

  // A one-hour tick keeps the loop from ticking within the test, so the save checked below comes
  // from stopping.
  osys::Override tick_every(NoticeTickEvery, std::chrono::hours(1));
  f.b->StartNotify();
  f.b->NoteCreated(kPerson, std::string(32, 'c'));
  f.b->StopNotify();
  EXPECT_EQ(f.store->Saves(), 2) << "the loop's end saves what changed";
  // A second stop saves nothing more.
  f.b->StopNotify();
  EXPECT_EQ(f.store->Saves(), 2);
}

}  // namespace
}  // namespace vormel::broker
