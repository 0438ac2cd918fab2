// Creator and project records, the session-id filter, history searches
// and last-active watches.
#include <condition_variable>
#include <thread>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/broker/broker_testing.h"
#include "daemon/internal/session_metadata/session_metadata.h"

namespace vormel::broker {
namespace {

// Each case uses a fresh fixture. RecordCreator writes created_by.json with mode 0600, keeps the
// kind for tui and agent but not for cli, and adds the gateway fields and origin sid for an
// identity coming from another box.
TEST(Creator, RecordsWhoCreatedTheSessionOnce) {
  struct Case {
    std::string name;
    AttachIdentity who;
    std::string want;
  };
  AttachIdentity remote = Who("SHA256:k", "agent");
  remote.OriginGateway = "gw";
  remote.OriginGatewayFP = "SHA256:gw";
  remote.OriginSID = "0123456789abcdef0123456789abcdef";
  const std::vector<Case> cases = {
      {"terminal client on this box", Who("SHA256:k", "tui"), R"({"user":"alice","kind":"tui"})"},
      {"command line keeps no kind", Who("SHA256:k", "cli"), R"({"user":"alice"})"},
      {"agent from another box's session", remote,
       R"({"gateway":"gw","gateway_fp":"SHA256:gw","user":"alice","sid":"0123456789abcdef0123456789abcdef","kind":"agent"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerFixture f;
    std::string sid = f.NewSession();
    f.b->RecordCreator(sid, kUser, c.who);
    std::string path = f.dir.Join(sid) + "/created_by.json";
    EXPECT_EQ(testsupport::ReadText(path), c.want);
    EXPECT_EQ(testsupport::PermBits(path), 0600);
    // A second record leaves the first alone.
    f.b->RecordCreator(sid, "mallory", Who("SHA256:other", "app"));
    EXPECT_EQ(testsupport::ReadText(path), c.want);
    // Get reads the record back into the row, with the user the first call gave.
    auto row = f.b->Get(context::Background(), sid);
    ASSERT_TRUE(row);
    ASSERT_TRUE(row->created_by);
    EXPECT_EQ(row->created_by->user, kUser);
  }
}

// CreatorOf gives none for a missing file, an empty folder path and unparsable JSON; Get then
// leaves created_by empty rather than failing.
TEST(Creator, UnreadableOrMissingRecordsGiveNone) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  EXPECT_FALSE(f.b->CreatorOf(sid, f.dir.Join(sid)));
  EXPECT_FALSE(f.b->CreatorOf(sid, ""));
  testsupport::WriteText(f.dir.Join(sid) + "/created_by.json", "{not json");
  EXPECT_FALSE(f.b->CreatorOf(sid, f.dir.Join(sid)));
  auto row = f.b->Get(context::Background(), sid);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->created_by);
}

// Unlike the identity helper in the other test file, this one takes the kind and an already built
// address, with a fixed key.
AttachIdentity Stamped(std::string kind, protocol::Address from, std::string klass) {
  AttachIdentity w = Who("SHA256:k", std::move(kind));
  w.Stamp.From = std::move(from);
  w.Stamp.Class = std::move(klass);
  return w;
}

// A project is recorded only for an agent-class caller of this account whose address is either a
// harness named under the project or a session that has its own project file; a human, another
// account or a loop address records nothing.
TEST(Project, OnlyAnAgentOfThisAccountWorkingForAProjectRecordsOne) {
  const std::string project = "2026-03-01-tidy-up";
  BrokerFixture f;
  // An agent in a session of the project, found through the session's own
  // project file.
  std::string origin = f.NewSession("agent");
  // This project file is what lets the "s:" address of origin resolve to the project.
  ASSERT_TRUE(session_metadata::WriteProject(f.dir.Join(origin), project));
  struct Case {
    std::string name;
    AttachIdentity who;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"harness of the project", Stamped("agent", {"alice", "box", "h", project + "/claude", ""}, "agent"), project},
      {"agent in a project session", Stamped("agent", {"alice", "box", "s", origin, ""}, "agent"), project},
      {"human names no project", Stamped("tui", {"alice", "box", "h", project + "/claude", ""}, "human"), ""},
      {"another account's agent", Stamped("agent", {"bob", "box", "h", project + "/claude", ""}, "agent"), ""},
      {"a loop's name is no project id", Stamped("agent", {"alice", "box", "l", "loop", ""}, "agent"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own new session, so a record from an earlier case cannot satisfy a later
    // one.
    std::string sid = f.NewSession("agent");
    f.b->RecordProject(context::Background(), sid, c.who);
    EXPECT_EQ(f.b->ProjectOf(sid, f.dir.Join(sid)), c.want);
    // When nothing is recorded the folder holds only meta.json, so RecordProject leaves no empty
    // project file behind.
    if (c.want.empty()) {
      EXPECT_EQ(testsupport::ListDir(f.dir.Join(sid)), std::vector<std::string>{"meta.json"});
    } else {
      EXPECT_EQ(testsupport::ReadText(f.dir.Join(sid) + "/project"), c.want + "\n");
    }
  }
}

// ProjectOf reads the project file back strictly and returns an empty string for any file it
// rejects.
TEST(Project, MalformedFilesReadAsNone) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  std::string path = f.dir.Join(sid) + "/project";
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"well formed", "2026-03-01-tidy-up\n", "2026-03-01-tidy-up"},
      {"no final newline", "2026-03-01-tidy-up", ""},
      {"257 bytes", "2026-03-01-" + std::string(245, 'a') + "\n", ""},
      {"not a project id", "Tidy Up\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteText(path, c.text);
    EXPECT_EQ(f.b->ProjectOf(sid, f.dir.Join(sid)), c.want);
  }
  // An empty folder path reads as no project.
  EXPECT_EQ(f.b->ProjectOf(sid, ""), "");
}

// KeepIf(IsSid, text) returns the text when IsSid holds and "" otherwise; only exactly 32
// characters of 0-9 and lowercase a-f pass, so uppercase, 31 or 33 characters, a leading space, a
// trailing newline and the empty string are all dropped.
TEST(KeepIf, KeepsOnlySessionIds) {
  const std::string sid = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    bool kept;
  };
  const std::vector<Case> cases = {
      {sid, true},
      {"0123456789ABCDEF0123456789ABCDEF", false},
      {sid.substr(1), false},
      {sid + "0", false},
      {" " + sid, false},
      {sid + "\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KeepIf(IsSid, c.text), c.kept ? c.text : "");
  }
}

// A searcher whose "slow" queries wait for their context, "late" ones
// answer anyway once it ended, and others answer at once.
class Searching final : public testsupport::FakeBackend, public spawn::HistorySearcher {
 public:
  using FakeBackend::FakeBackend;
  // Counts the call and wakes waiters before deciding, so WaitStarted knows the search is inside
  // the searcher; "late" returns a result after its context ended, which Broker::Search must throw
  // away.
  errors::Result<protocol::SessionSearchResponse> SearchHistory(const spawn::RequestContext& ctx, std::string_view,
                                                                std::string_view,
                                                                const protocol::SessionSearchRequest& req) override {
    {
      std::lock_guard lock(mu_);
      ++started_;
      cv_.notify_all();
    }
    protocol::SessionSearchResponse res{.scanned_lines = 7, .total_lines = 7};
    if (req.query == "fast") return res;
    ctx.ctx().Wait();
    if (req.query == "late") return res;
    return errors::Fail(spawn::ErrSearchCancelled);
  }
  // Blocks until at least n searches have entered SearchHistory.
  void WaitStarted(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
};

TEST(Search, ASecondSearchCancelsTheFirst) {
  Searching hb(kUser);
  auto b = Broker::New(&hb, kUser);
  const std::string sid = "0123456789abcdef0123456789abcdef";
  errors::Result<protocol::SessionSearchResponse> first;
  std::thread t([&] { first = b->Search(context::Background(), sid, {.sid = sid, .query = "slow"}); });
  // Start registers the run before SearchHistory is called, so once the first search has started,
  // the second search's Start is sure to replace and cancel it.
  hb.WaitStarted(1);
  auto second = b->Search(context::Background(), sid, {.sid = sid, .query = "fast"});
  t.join();
  ASSERT_FALSE(first);
  EXPECT_TRUE(errors::Is(first.error(), spawn::ErrSearchCancelled));
  EXPECT_EQ(first.error().Text(), "search cancelled");
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->scanned_lines, 7);

  // Searches of another session run on.
  auto other = b->Search(context::Background(), std::string(32, 'a'), {.query = "fast"});
  EXPECT_TRUE(other);
}

// The searcher hands back a response after its context ended; Search checks ctx.Done() after the
// call and fails with ErrSearchCancelled anyway.
TEST(Search, TheCallerGoingAwayCancelsEvenAFinishedSearch) {
  Searching hb(kUser);
  auto b = Broker::New(&hb, kUser);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // The ender waits until the search is inside the searcher, so the cancel reaches it while it
  // waits on its context.
  std::thread ender([&, cancel = cancel] {
    hb.WaitStarted(1);
    cancel();
  });
  auto res = b->Search(ctx, std::string(32, 'b'), {.query = "late"});
  ender.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(errors::Is(res.error(), spawn::ErrSearchCancelled));
}

// A plain FakeBackend is no HistorySearcher, so Search fails with ErrNoHistorySearch before any
// run is registered.
TEST(Search, WithoutASearcher) {
  testsupport::FakeBackend hb(kUser);
  auto b = Broker::New(&hb, kUser);
  auto res = b->Search(context::Background(), std::string(32, 'c'), {.query = "x"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "broker: this backend cannot search history");
}

TEST(SearchRegistry, KeepsOnlyTheNewestRunAndForgetsFinishedOnes) {
  SearchRegistry reg;
  auto a = reg.Start("s", context::Background());
  auto b = reg.Start("s", context::Background());
  // Starting b sets a's cause under the lock, then cancels a's context outside it.
  EXPECT_TRUE(a->ctx.Done());
  EXPECT_EQ(a->cause, "broker: a newer search on this session replaced this one");
  EXPECT_FALSE(b->ctx.Done());
  // Finish erases nothing while the slot holds b, but it still cancels a's context.
  reg.Finish("s", a);  // no longer the session's: b stays
  EXPECT_TRUE(reg.Running("s"));
  reg.Finish("s", b);
  EXPECT_FALSE(reg.Running("s"));
  // Finish always ends the run's context, even when the run ends normally; cause stays empty
  // because only a replacement sets it.
  EXPECT_TRUE(b->ctx.Done());
  EXPECT_TRUE(b->cause.empty());
}

// Records what each watch was told.
struct Told {
  std::mutex mu;
  std::vector<std::string> seen;
  LastActiveTable::Send For(std::string name) {
    return [this, name](bool last) {
      std::lock_guard lock(mu);
      seen.push_back(name + (last ? "=1" : "=0"));
    };
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
};

TEST(LastActive, TellsTheSessionsOfAViewWhenTheLastActiveChanges) {
  BrokerFixture f;
  std::string a = f.NewSession(), b = f.NewSession(), c = f.NewSession();
  Told told;
  // Activity before anybody watched anything is not remembered.
  f.b->NoteLastActive("v", a);
  auto wa = f.b->WatchLastActive("v", a, told.For("a"));
  auto wb = f.b->WatchLastActive("v", b, told.For("b"));
  auto wc = f.b->WatchLastActive("v", c, told.For("c"));
  auto other = f.b->WatchLastActive("w", a, told.For("a@w"));
  // Each new watch is told its current answer at once; the note made before the first watch was
  // dropped, so all say 0, and view "w" is kept apart from view "v".
  EXPECT_EQ(told.Take(), (std::vector<std::string>{"a=0", "b=0", "c=0", "a@w=0"}));

  f.b->NoteLastActive("v", a);
  EXPECT_EQ(told.Take(), std::vector<std::string>{"a=1"});
  // Moving from a to b tells the old session 0 and the new one 1, in no fixed order, hence the
  // sort.
  f.b->NoteLastActive("v", b);
  auto seen = told.Take();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a=0", "b=1"}));
  // Noting the session that is already last changes nothing, so no one is called.
  f.b->NoteLastActive("v", b);
  EXPECT_TRUE(told.Take().empty());

  // A new watch of the last active session is told so at once.
  auto wb2 = f.b->WatchLastActive("v", b, told.For("b2"));
  EXPECT_EQ(told.Take(), std::vector<std::string>{"b2=1"});
  wb2();
  wb2();

  // b ends: the view forgets it, and the next activity tells only the new
  // session's watchers.
  ASSERT_TRUE(f.b->EndShell(context::Background(), b, 1));
  f.b->NoteLastActive("v", c);
  EXPECT_EQ(told.Take(), std::vector<std::string>{"c=1"});

  wa();
  wb();
  wc();
  // With every watch of view "v" cancelled nobody is told, and the "w" watch of a is in another
  // view.
  f.b->NoteLastActive("v", a);
  EXPECT_TRUE(told.Take().empty());
  other();
}

// send is called without the table's lock held, so a callback may call Note again: seen gets false
// when the watch opens, true when a becomes last, and false again when the callback makes b last.
TEST(LastActive, AWatcherMayCallBackIntoTheTable) {
  BrokerFixture f;
  std::string a = f.NewSession(), b = f.NewSession();
  std::vector<bool> seen;
  std::function<void()> cancel;
  cancel = f.b->WatchLastActive("v", a, [&](bool last) {
    seen.push_back(last);
    if (last) f.b->NoteLastActive("v", b);  // re-enters from the callback
  });
  f.b->NoteLastActive("v", a);
  EXPECT_EQ(seen, (std::vector<bool>{false, true, false}));
  cancel();
}

}  // namespace
}  // namespace vormel::broker
