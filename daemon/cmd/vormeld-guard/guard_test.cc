// The guard's own parts against real files: the identity records, the swap
// marker, the restore of a rejected payload, the swap around a stand-in
// replacer and the self-move check. Payloads are real programs in a
// root-owned folder under /run (below /tmp nothing is root-secure).
#include "daemon/cmd/vormeld-guard/guard.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/cmd/vormeld-guard/guard_testing.h"
#include "daemon/internal/root_serve/records.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormeld_guard {
namespace {

namespace fs = std::filesystem;
using testing::Lines;
using testing::RootTree;
using vormel::testsupport::ErrText;
using vormel::testsupport::ReadText;
using vormel::testsupport::TempDir;
using vormel::testsupport::WriteText;

// Forks a child that exits at once and reaps it, so the returned pid names no live process until
// the kernel hands it out again.
pid_t ExitedPid() {
  pid_t pid = ::fork();
  // The child leaves through _exit, which skips the atexit handlers and stdio flushing it
  // inherited from the test process.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Checks the marker and its holder across every shape of marker: absent, a dangling link, an empty
// directory, and a directory whose pid file holds good, malformed or exited pids.
TEST(SwapMarker, PresenceAndHolder) {
  TempDir etc;
  const std::string m = etc.path() + "/payload-swap";
  EXPECT_FALSE(IsSwapMarked(etc.path()));
  EXPECT_EQ(ErrText(RequireLiveSwapHolder(etc.path())),
            "no payload swap is in progress (" + m + " is absent); SIGHUP ignored");
  // The marker is judged by the entry itself and not by its target, so a link into nothing still
  // marks a swap.
  ASSERT_EQ(::symlink("/nonexistent", m.c_str()), 0);
  EXPECT_TRUE(IsSwapMarked(etc.path())) << "a dangling link counts as a marker";
  ::unlink(m.c_str());
  ASSERT_EQ(::mkdir(m.c_str(), 0755), 0);
  EXPECT_TRUE(IsSwapMarked(etc.path()));
  // A marker directory with no pid file in it gets the same "is absent" text as no marker at all.
  EXPECT_EQ(ErrText(RequireLiveSwapHolder(etc.path())),
            "no payload swap is in progress (" + m + " is absent); SIGHUP ignored");
  const pid_t exited = ExitedPid();
  // Each case pairs the pid file's text with the expected error, where empty means a live holder.
  // Surrounding blanks and a newline around the test's own pid are accepted. Zero, a negative
  // number, trailing junk and an empty file are each rejected, with the raw text quoted and
  // escaped.
  struct Case {
    std::string pid_file, err;
  } cases[] = {
      {" " + std::to_string(::getpid()) + " \n", ""},
      {"0", "the payload swap marker " + m + " names no pid (\"0\")"},
      {"-4\n", "the payload swap marker " + m + " names no pid (\"-4\\n\")"},
      {"4x2", "the payload swap marker " + m + " names no pid (\"4x2\")"},
      {"", "the payload swap marker " + m + " names no pid (\"\")"},
      {std::to_string(exited), "the payload swap marker " + m + " is held by pid " + std::to_string(exited) +
                                   ", which has exited; left for the operator"},
  };
  // All cases rewrite the same pid file in turn, so each result depends only on that case's text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid_file);
    WriteText(m + "/pid", c.pid_file);
    EXPECT_EQ(ErrText(RequireLiveSwapHolder(etc.path())), c.err);
  }
}

// Runs the holder check as a throwaway account against pid 1, which exists but which that account
// may not signal.
TEST(SwapMarker, AProcessOfAnotherAccountCountsAsLive) {
  if (!vormel::testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root to make a throwaway account";
  auto acct = vormel::testsupport::EnsureTestAccount("vmtest-guard");
  ASSERT_TRUE(acct) << acct.error().Text();
  auto lease = vormel::testsupport::HoldTestAccount(*acct);
  ASSERT_TRUE(lease) << lease.error().Text();
  // The directory and the pid file get world-readable modes below so the other account can reach
  // the marker at all.
  TempDir etc;
  ::chmod(etc.path().c_str(), 0755);
  ASSERT_EQ(::mkdir((etc.path() + "/payload-swap").c_str(), 0755), 0);
  WriteText(etc.path() + "/payload-swap/pid", "1\n");
  ::chmod((etc.path() + "/payload-swap/pid").c_str(), 0644);
  // The account may not signal pid 1: refused for permission, so live.
  auto got = vormel::testsupport::RunAs(*acct, [&] { return ErrText(RequireLiveSwapHolder(etc.path())); });
  EXPECT_EQ(got, "");
}

// The restore renames .bak onto the payload and moves the current bytes to .bad, replacing an
// older .bad; afterwards no .bak is left.
TEST(RestorePayload, PutsThePreviousBytesBackAndKeepsTheRejected) {
  TempDir d;
  const std::string p = d.path() + "/vormeld";
  WriteText(p, "new");
  WriteText(p + ".bak", "old");
  WriteText(p + ".bad", "older rejection");
  // Lines captures every log line written while it lives, so Has can look for the expected
  // messages.
  Lines logs;
  EXPECT_TRUE(RestorePayload(p));
  EXPECT_EQ(ReadText(p), "old");
  EXPECT_EQ(ReadText(p + ".bad"), "new");
  EXPECT_FALSE(fs::exists(p + ".bak"));
  EXPECT_TRUE(logs.Has("serve: previous payload restored; the rejected bytes are kept"));

  // Without a slot the rejected payload stays.
  EXPECT_FALSE(RestorePayload(p));
  // The failed second restore leaves both the payload and .bad exactly as the first restore left
  // them.
  EXPECT_EQ(ReadText(p), "old");
  EXPECT_EQ(ReadText(p + ".bad"), "new");
  EXPECT_TRUE(logs.Has("serve: no restore slot; the rejected payload stays in place for the next spawn"));
}

// Records how often the swap asks for live children to be replaced and answers with a preset
// status, so tests can see whether any child would have moved.
struct FakeReplacer final : LiveReplacer {
  vormel::errors::Status result = vormel::errors::Ok();
  int calls = 0;
  vormel::errors::Status ReplaceLive(const vormel::context::Context&) override {
    ++calls;
    return result;
  }
};

// The real daemon is copied into a root-owned folder under /run so that it passes the root-secure
// check and can answer its version.
TEST(SwapPayload, SuccessRewritesTheVersionAndFailureRestores) {
  if (::geteuid() != 0) GTEST_SKIP() << "a root-secure payload needs root";
  RootTree tree;
  const std::string payload = tree.Copy(VORMELD_PATH, "vormeld");
  // This .bak is the slot that a failed swap restores from.
  WriteText(payload + ".bak", "previous bytes");
  TempDir etc;
  ASSERT_EQ(::mkdir((etc.path() + "/payload-swap").c_str(), 0755), 0);
  // The marker is held by the test's own pid, so the holder check sees a live process.
  WriteText(etc.path() + "/payload-swap/pid", std::to_string(::getpid()));

  FakeReplacer ok;
  Lines logs;
  // A good swap replaces the children once, writes the version record from the payload's probe and
  // leaves .bak in place.
  ASSERT_OK(SwapPayload(vormel::context::Background(), etc.path(), ok, payload));
  EXPECT_EQ(ok.calls, 1);
  auto version = vormel::root_serve::ReadRunningVersion(etc.path());
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->starts_with("v")) << *version;
  EXPECT_TRUE(logs.Has("serve: every live child now runs the new payload"));
  EXPECT_TRUE(fs::exists(payload + ".bak")) << "a good swap leaves the slot to the installer";

  // These bytes are kept so the rollback below can be checked to move them to .bad.
  const std::string payload_bytes = ReadText(payload);
  FakeReplacer bad;
  bad.result = vormel::errors::Fail(vormel::errors::New("childproc: replace \"a\": the new child failed its doctor"));
  // When the replacer fails, the swap restores .bak, keeps the rejected bytes as .bad and leaves
  // the version record unchanged.
  EXPECT_FALSE(SwapPayload(vormel::context::Background(), etc.path(), bad, payload));
  EXPECT_EQ(ReadText(payload), "previous bytes");
  EXPECT_EQ(ReadText(payload + ".bad"), payload_bytes);
  EXPECT_FALSE(fs::exists(payload + ".bak"));
  EXPECT_EQ(vormel::root_serve::ReadRunningVersion(etc.path()), version) << "a restore leaves version alone";

  // A marker whose holder has gone changes nothing and replaces nobody.
  WriteText(etc.path() + "/payload-swap/pid", std::to_string(ExitedPid()));
  FakeReplacer untouched;
  EXPECT_FALSE(SwapPayload(vormel::context::Background(), etc.path(), untouched, payload));
  EXPECT_EQ(untouched.calls, 0);
  EXPECT_EQ(ReadText(payload), "previous bytes");
  EXPECT_TRUE(logs.Has("serve: payload swap refused"));
}

// With nothing to replace, the version probe is the new payload's only run:
// one that fails it is rolled back, never reported as swapped.
TEST(SwapPayload, APayloadThatCannotSayItsBuildIsRolledBackBeforeAnyChildMoves) {
  if (::geteuid() != 0) GTEST_SKIP() << "a root-secure payload needs root";
  struct Case {
    std::string name, bytes;
    mode_t mode;
    // The cases cover output that is no build line, another program's stamp, a nonzero exit and a
    // group-writable mode that fails the root-secure check; the last case has no .bak to restore
    // from.
    bool slot;  // a .bak to restore from
  } cases[] = {
      {"garbage for its version", "#!/bin/sh\necho 'not a build line'\n", 0755, true},
      {"a stamp of another program", "#!/bin/sh\necho 'vormelx v1.2 (installed)'\n", 0755, true},
      {"fails to start", "#!/bin/sh\nexit 3\n", 0755, true},
      {"not root-secure", "#!/bin/sh\necho 'vormeld v9 (installed)'\n", 0775, true},
      {"garbage and no slot", "#!/bin/sh\necho 'not a build line'\n", 0755, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RootTree tree;
    const std::string payload = tree.dir() + "/vormeld";
    WriteText(payload, c.bytes);
    ASSERT_EQ(::chmod(payload.c_str(), c.mode), 0);
    if (c.slot) WriteText(payload + ".bak", "previous bytes");
    TempDir etc;
    ASSERT_EQ(::mkdir((etc.path() + "/payload-swap").c_str(), 0755), 0);
    WriteText(etc.path() + "/payload-swap/pid", std::to_string(::getpid()));
    // A version is set in advance so each case can show whether it is kept or removed.
    WriteText(etc.path() + "/version", "v-previous");

    FakeReplacer reg;
    Lines logs;
    EXPECT_FALSE(SwapPayload(vormel::context::Background(), etc.path(), reg, payload));
    EXPECT_EQ(reg.calls, 0) << "no child may move to a payload that failed its probe";
    EXPECT_FALSE(logs.Has("serve: every live child now runs the new payload"));
    EXPECT_TRUE(logs.Has("serve: the new payload failed its doctor before any child was moved"));
    // With a slot, the previous bytes come back and the version record stands. Without one, the
    // rejected bytes stay in place and the version record is removed, since the build in place is
    // unknown.
    if (c.slot) {
      EXPECT_EQ(ReadText(payload), "previous bytes");
      EXPECT_EQ(ReadText(payload + ".bad"), c.bytes);
      EXPECT_FALSE(fs::exists(payload + ".bak"));
      EXPECT_EQ(ReadText(etc.path() + "/version"), "v-previous") << "the restored payload's build stands";
    } else {
      EXPECT_EQ(ReadText(payload), c.bytes);
      EXPECT_FALSE(fs::exists(etc.path() + "/version")) << "the build in place is not known";
    }
  }
}

TEST(Identity, RecordsOfAServeStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "a root-secure payload needs root";
  RootTree tree;
  const std::string guard = tree.Copy(VORMELD_GUARD_PATH, "vormeld-guard");
  const std::string payload = tree.Copy(VORMELD_PATH, "vormeld");
  TempDir etc;
  WriteText(etc.path() + "/guard-version", std::string(64, 'f'));
  // The records go into a directory that does not exist yet; the checks below find them there.
  auto digest = PersistGuardIdentity(etc.path() + "/new", guard, payload);
  const std::string dir = etc.path() + "/new";
  EXPECT_EQ(digest, *vormel::root_serve::FileDigest(guard));
  // Each of these records must hold exactly this text and have mode 0644.
  struct Want {
    std::string name, content;
  } want[] = {
      {"pid", std::to_string(::getpid())},
      {"guard-version", digest},
      {"guard-self-move", "1"},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(ReadText(dir + "/" + w.name), w.content);
    struct stat st{};
    ASSERT_EQ(::stat((dir + "/" + w.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  // The payload's build is one line, starting with "v".
  auto version = ReadText(dir + "/version");
  EXPECT_TRUE(version.starts_with("v") && version.find('\n') == std::string::npos) << version;

  // An unreadable guard file and a payload that is not root-secure: their
  // records go, and the payload never runs.
  const std::string ran = tree.dir() + "/ran";
  // This payload is a script that would leave a "ran" file if it were run. Its mode 0775 makes it
  // fail the root-secure check, so the payload is never probed.
  WriteText(payload, "#!/bin/sh\necho ran > " + ran + "\necho 'vormeld v9 (installed)'\n");
  ASSERT_EQ(::chmod(payload.c_str(), 0775), 0);
  Lines logs;
  // With the guard file missing, the digest comes back empty and the stale guard-version and
  // version records are removed. The self-move mark is still written.
  EXPECT_EQ(PersistGuardIdentity(dir, tree.dir() + "/missing-guard", payload), "");
  EXPECT_FALSE(fs::exists(dir + "/guard-version"));
  EXPECT_FALSE(fs::exists(dir + "/version"));
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_EQ(ReadText(dir + "/guard-self-move"), "1");
  EXPECT_TRUE(logs.Has("serve: payload build not recorded"));
  EXPECT_TRUE(logs.Has("serve: guard digest not recorded"));
}

// stop is the cancel function of ctx, so ctx.Done shows whether ExitIfReplaced ended the serve.
TEST(SelfMove, EndsTheServeOnlyWhenTheGuardFileChanged) {
  TempDir d;
  const std::string self = d.path() + "/vormeld-guard";
  WriteText(self, "build one");
  auto [ctx, cancel] = vormel::context::WithCancel(vormel::context::Background());
  SelfMove m;
  m.self = self;
  m.stop = cancel;
  Lines logs;

  m.ExitIfReplaced();  // no digest at start: never exits
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(logs.Has("serve: no guard digest was recorded at start; cannot tell whether the guard binary changed"));

  // With the recorded digest matching the file on disk, the serve goes on.
  m.SetStarted(*vormel::root_serve::FileDigest(self));
  m.ExitIfReplaced();
  EXPECT_FALSE(ctx.Done());

  ::unlink(self.c_str());
  // A guard file that cannot be read keeps the running guard; it is not taken as a change.
  m.ExitIfReplaced();
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(logs.Has("serve: guard binary unreadable; keeping the running guard"));

  WriteText(self, "build two");
  // New content gives a different digest than the one recorded at start, so stop is called.
  m.ExitIfReplaced();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(logs.Has("serve: guard binary changed; exiting for the supervisor to start the installed build"));
}

}  // namespace
}  // namespace vormeld_guard
