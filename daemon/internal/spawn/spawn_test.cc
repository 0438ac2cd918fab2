/*
 * Tests the spawn helpers (cwd shape checks, the cwd carried by a request context, cancellation
 * errors and capability casts) and drives FakeBackend through session and harness lifecycles. Each
 * fake test calls in order: a session is persisted before it is connected, ended or purged, and a
 * harness is started before it is prompted or asked about permissions. kSid and kRef name that
 * session and that harness in every test. Errors are checked both by text and by errors::Is
 * against the package's sentinel errors.
 */
#include "daemon/internal/spawn/spawn.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "daemon/internal/testsupport/fake_backend.h"

namespace vormel::spawn {
namespace {

using testsupport::FakeBackend;
using testsupport::FakeHolderBackend;

// Session id passed to every FakeBackend session call; 32 hex characters.
constexpr const char* kSid = "0123456789abcdef0123456789abcdef";
// Harness ref; the harness test expects the part before the slash to become the started record's
// project.
constexpr const char* kRef = "2025-01-02-web/claude";

// An empty cwd passes, meaning no cwd is set. A relative path fails, and so does any path that
// differs from its cleaned form, with the cleaned form quoted in the error; for example "/a/./b"
// cleans to "/a/b".
TEST(ValidateCwdShape, Cases) {
  struct Case {
    std::string cwd, err;
  } cases[] = {
      {"", ""},
      {"/", ""},
      {"/home/alice/src", ""},
      {"src", "cwd \"src\": not an absolute path"},
      {"/home/alice/", "cwd \"/home/alice/\": not a clean path (want \"/home/alice\")"},
      {"/home//alice", "cwd \"/home//alice\": not a clean path (want \"/home/alice\")"},
      {"/home/alice/../bob", "cwd \"/home/alice/../bob\": not a clean path (want \"/home/bob\")"},
      {"/a/./b", "cwd \"/a/./b\": not a clean path (want \"/a/b\")"},
  };
  for (const auto& c : cases) {
    auto st = ValidateCwdShape(c.cwd);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.cwd;
    } else {
      // ASSERT stops the case before error() is read from a status that succeeded.
      ASSERT_FALSE(st) << c.cwd;
      EXPECT_EQ(st.error().Text(), c.err);
    }
  }
}

// ContextWithCwd returns a new RequestContext; setting a cwd again replaces the earlier one rather
// than failing.
TEST(Cwd, CarriedByTheRequestContext) {
  context::Context plain;
  EXPECT_FALSE(CwdFromContext(plain).has_value());
  RequestContext with = ContextWithCwd(plain, "/srv");
  EXPECT_EQ(CwdFromContext(with), "/srv");
  EXPECT_EQ(CwdFromContext(ContextWithCwd(with, "/tmp")), "/tmp");
  // The cwd rides on the RequestContext wrapper: the context inside is still the plain one, not a
  // derived child.
  EXPECT_TRUE(with.ctx().SameAs(plain));
}

// Once cancelled, the error text carries the "spawn: " prefix and the operation name, yet
// errors::Is still finds context::Canceled underneath.
TEST(CheckContext, CancelledContextNamesTheOperation) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  EXPECT_TRUE(CheckContext(ctx, "persist spawn"));
  cancel();
  auto st = CheckContext(ctx, "persist spawn");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "spawn: persist spawn: context canceled");
  EXPECT_TRUE(errors::Is(st.error(), context::Canceled));
}

// As<T> gives nullptr for a face the backend lacks, and the Lookup helpers give an empty optional
// instead of failing. The full fake has the harness, turns and blob faces but neither the archive
// face nor the ACP ancestry face.
TEST(Capabilities, MissingOnesDegrade) {
  FakeHolderBackend only_holder("alice");
  HolderBackend* b = &only_holder;
  EXPECT_EQ(As<HarnessBackend>(b), nullptr);
  EXPECT_EQ(As<TerminalBackend>(b), nullptr);
  EXPECT_FALSE(LookupTerminal(b, "alice", 1001).has_value());
  EXPECT_FALSE(LookupACPHarness(b, "alice", 1001).has_value());

  FakeBackend full("alice");
  b = &full;
  EXPECT_NE(As<HarnessBackend>(b), nullptr);
  EXPECT_NE(As<HarnessTurns>(b), nullptr);
  EXPECT_NE(As<BlobBackend>(b), nullptr);
  EXPECT_EQ(As<ArchiveBackend>(b), nullptr);
  EXPECT_EQ(As<ACPAncestryBackend>(b), nullptr);
}

TEST(FakeBackend, SpawnConnectEnd) {
  FakeBackend fake("alice");
  HolderBackend& b = fake;
  // With this set to false, the spawned session's meta records a downgrade and the term falls back
  // to xterm-256color.
  fake.SetAquaHost(false);
  RequestContext ctx = ContextWithCwd(context::Background(), "/home/alice/web");
  // The cwd is not passed as an argument here; it comes from ctx and lands in the meta, as the
  // next checks show.
  auto pid = b.PersistSpawn(ctx, "alice", kSid, {80, 24}, {}, {.FG = "#fff"}, true, "/bin/zsh", "agent");
  ASSERT_TRUE(pid) << pid.error().Text();
  auto meta = fake.MetaOf(kSid);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Cwd, "/home/alice/web");
  EXPECT_EQ(meta->Term, "xterm-256color");
  EXPECT_TRUE(meta->AquaDowngraded);
  EXPECT_EQ(meta->Status, "live");

  // The shell's process is found as an agent's session.
  auto term = LookupTerminal(&b, "alice", int(meta->LeaderPID));
  ASSERT_TRUE(term);
  EXPECT_EQ(*term, (tenant_types::Terminal{"s", kSid, true}));

  auto conn = b.ConnectHolder(context::Background(), "alice", kSid);
  ASSERT_TRUE(conn);
  // TakeHolderPeer hands over the other end of the holder connection. The one-byte round trip
  // shows that the two fds are joined.
  int peer = fake.TakeHolderPeer(kSid);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(::write(conn->fd(), "x", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(peer, &c, 1), 1);
  EXPECT_EQ(c, 'x');
  ::close(peer);

  // Modes 0 and 3 are refused and leave the session live; mode 1, further down, closes it.
  for (std::uint8_t mode : {0, 3}) {
    auto st = b.EndShell(context::Background(), "alice", kSid, mode);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "tenant/session: end: bad mode " + std::to_string(mode));
    EXPECT_EQ(fake.MetaOf(kSid)->Status, "live");
  }
  ASSERT_TRUE(b.EndShell(context::Background(), "alice", kSid, 1));
  EXPECT_EQ(fake.MetaOf(kSid)->Status, "closed");
  // A closed session has no holder, so connecting fails with ErrNoHolder.
  auto gone = b.ConnectHolder(context::Background(), "alice", kSid);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errors::Is(gone.error(), ErrNoHolder));
  // Purging removes the closed session from ListSessions entirely.
  ASSERT_TRUE(b.PurgeSession(context::Background(), "alice", kSid));
  EXPECT_TRUE(b.ListSessions(context::Background(), "alice")->empty());
}

// The fake serves one account, so a spawn for any other account fails. A cancelled context fails
// before any work, with the operation's name in the error.
TEST(FakeBackend, RefusesOtherAccountsAndCancelledContexts) {
  FakeBackend fake("alice");
  EXPECT_FALSE(fake.PersistSpawn(context::Background(), "bob", kSid, {}, {}, {}, false, "", ""));
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  auto r = fake.Reestablish(ctx, "alice", kSid, {}, {}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "spawn: re-establish: context canceled");
  auto c = fake.ConnectHolder(ctx, "alice", kSid);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "spawn: connect holder: context canceled");
}

TEST(FakeBackend, InterruptedSessionIsReestablished) {
  FakeBackend fake("alice");
  ASSERT_TRUE(fake.PersistSpawn(context::Background(), "alice", kSid, {80, 24}, {}, {}, false, "", ""));
  // MarkInterrupted fails while the holder still answers; only after SetHolderAlive(false) does it
  // succeed.
  EXPECT_FALSE(fake.MarkInterrupted(context::Background(), "alice", kSid));  // holder answers
  fake.SetHolderAlive(kSid, false);
  ASSERT_TRUE(fake.MarkInterrupted(context::Background(), "alice", kSid));
  EXPECT_EQ(fake.MetaOf(kSid)->Status, "interrupted");
  // Reestablish starts a second holder, so HolderStarts counts the first spawn and this one as 2,
  // and it applies the new size and term.
  ASSERT_TRUE(fake.Reestablish(context::Background(), "alice", kSid, {100, 30}, {.Term = "vt100"}, false));
  EXPECT_EQ(fake.MetaOf(kSid)->Status, "live");
  EXPECT_EQ(fake.MetaOf(kSid)->Term, "vt100");
  EXPECT_EQ(fake.HolderStarts(), 2);
  auto meta = fake.SessionMeta(context::Background(), "alice", kSid);
  ASSERT_TRUE(meta);
  // SessionMeta reports the re-established size of 100 by 30, not the first 80 by 24.
  EXPECT_EQ(*meta, (tenant_types::SessionMeta{"fake", true, 100, 30}));
}

TEST(FakeBackend, RenameAndHistory) {
  FakeBackend fake("alice");
  ASSERT_TRUE(fake.PersistSpawn(context::Background(), "alice", kSid, {}, {}, {}, false, "", ""));
  // The tab sits at byte offset 1 of "a\tb", and the error names that offset.
  auto bad = fake.RenameSession(context::Background(), "alice", kSid, "a\tb");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "tenant_types: name has a control character at byte offset 1");
  ASSERT_TRUE(fake.RenameSession(context::Background(), "alice", kSid, "build"));
  EXPECT_EQ(fake.MetaOf(kSid)->NameSource, "user");
  // An empty name clears NameSource, which a user rename had set to "user".
  ASSERT_TRUE(fake.RenameSession(context::Background(), "alice", kSid, ""));
  EXPECT_EQ(fake.MetaOf(kSid)->NameSource, "");

  fake.SetHistory(kSid, {"one", "two", "three"});
  auto page = fake.ReadHistory(context::Background(), "alice", kSid, 1, 1);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->TotalLines, 3);
  EXPECT_EQ(page->FirstLine, 1);
  ASSERT_EQ(page->Lines.size(), 1u);
  EXPECT_EQ(std::string(page->Lines[0].begin(), page->Lines[0].end()), "two");
  fake.SetScrollback(kSid, "hello world");
  // "hello world" is 11 bytes; from offset 6 the snapshot holds "world", with Baseline 6 and Total
  // 11.
  auto snap = fake.SnapshotOutput(context::Background(), "alice", kSid, 6);
  ASSERT_TRUE(snap);
  EXPECT_EQ(std::string(snap->Data.begin(), snap->Data.end()), "world");
  EXPECT_EQ(snap->Baseline, 6);
  EXPECT_EQ(snap->Total, 11);
}

TEST(FakeBackend, HarnessTurnsAndPermissions) {
  FakeBackend fake("alice");
  auto rec = fake.HarnessStart("alice", HarnessStart{.Ref = kRef, .Transport = "acp", .Agent = "claude"});
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->Info.project, "2025-01-02-web");
  EXPECT_EQ(fake.HarnessRecordOfID("alice", rec->ID)->Info.harness, kRef);

  // Before any end the harness reports not ended and a default TurnResult.
  auto [result, ended] = fake.HarnessTurnEnded("alice", kRef);
  EXPECT_FALSE(ended);
  EXPECT_EQ(result, TurnResult{});
  ASSERT_TRUE(fake.HarnessPrompt("alice", kRef, "m1", "hello"));

  protocol::PermissionRequest req;
  req.id = "p1";
  req.harness = kRef;
  req.title = "run ls";
  req.options = {{"allow", "Allow", "allow_once"}};
  fake.AddPermissionRequest(kRef, req);
  // Version 0 with a zero wait returns the current snapshot at once; its Version becomes the mark
  // for the waiting query.
  auto snap = fake.HarnessPermissions("alice", kRef, 0, std::chrono::seconds(0));
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->Entries.size(), 1u);
  const std::uint64_t seen = snap->Version;

  // A waiting query returns once the answer changes the version.
  std::thread answer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fake.HarnessAnswer("alice", kRef, {.ID = "p1", .Option = "allow", .By = "alice"}));
  });
  // A long limit: the query returns as soon as the answer lands.
  auto next = fake.HarnessPermissions("alice", kRef, seen, std::chrono::seconds(300));
  answer.join();
  ASSERT_TRUE(next);
  EXPECT_GT(next->Version, seen);
  EXPECT_EQ(next->Entries[0].Outcome, "selected");

  // A second answer to p1 fails with ErrPermissionAnswered, and an id that was never added fails
  // with ErrNoSuchPermission.
  EXPECT_TRUE(
      errors::Is(fake.HarnessAnswer("alice", kRef, {.ID = "p1", .Option = "allow"}).error(), ErrPermissionAnswered));
  EXPECT_TRUE(errors::Is(fake.HarnessAnswer("alice", kRef, {.ID = "nope"}).error(), ErrNoSuchPermission));
  req.id = "p2";
  fake.AddPermissionRequest(kRef, req);
  // p2 offers only "allow", so "deny" is refused. After ClosePermissionRequest even a refusal
  // fails with ErrPermissionClosed.
  EXPECT_TRUE(
      errors::Is(fake.HarnessAnswer("alice", kRef, {.ID = "p2", .Option = "deny"}).error(), ErrOptionNotOffered));
  fake.ClosePermissionRequest(kRef, "p2");
  EXPECT_TRUE(
      errors::Is(fake.HarnessAnswer("alice", kRef, {.ID = "p2", .Refused = true}).error(), ErrPermissionClosed));

  // Ending with an empty reason reports "host-lost". After that, prompts fail with ErrNoTurn and
  // permission queries fail with "harness not live".
  fake.EndHarnessWith(kRef, "");
  auto [end, done] = fake.HarnessTurnEnded("alice", kRef);
  EXPECT_TRUE(done);
  EXPECT_EQ(end.Ended, "host-lost");
  EXPECT_TRUE(errors::Is(fake.HarnessPrompt("alice", kRef, "m2", "again").error(), ErrNoTurn));
  auto not_live = fake.HarnessPermissions("alice", kRef, 0, std::chrono::seconds(0));
  ASSERT_FALSE(not_live);
  EXPECT_EQ(not_live.error().Text(), "harness not live");
}

// HarnessAdmitStream compares the counter's value with the session limit: 0 open of 2 is admitted,
// while 2 open of 2 is refused.
TEST(FakeBackend, AdmitStreamConsultsTheCounter) {
  FakeBackend fake("alice");
  int open = 0;
  fake.HarnessStreamsCountedBy([&] { return open; });
  fake.SetSessionLimit(2);
  EXPECT_TRUE(fake.HarnessAdmitStream("alice"));
  open = 2;
  EXPECT_FALSE(fake.HarnessAdmitStream("alice"));
}

}  // namespace
}  // namespace vormel::spawn
