// Hosts against a scripted host in this process (error paths, hand-overs,
// reconciliation, record reads) and against the real `vormeld harness-host`
// run as a throwaway account (starts, reuse, upgrade, a killed host).
#include "daemon/internal/tenant/harness/hosts.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "core/osys/osys.h"
#include "core/protocol/ids.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/acp_discovery/agents_testing.h"
#include "daemon/internal/harness_host/host.h"
#include "daemon/internal/on_disk_ring/ring.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/tenant/harness/fake_host_testing.h"
#include "daemon/internal/tenant/pty/harness_host.h"
#include "daemon/internal/tenant/pty/holders_testing.h"
#include "daemon/internal/tenant/session/listen_testing.h"

namespace vormel::tenant::harness {
namespace {

namespace fs = std::filesystem;
using testing::FakeHost;
using testsupport::TempDir;

// A valid project key; ProjectDir prepares its folder under the scratch home on first use.
constexpr const char* kProject = "2026-12-01-demo";

// Ids whose record folders (the first 16 digits) differ by b.
std::string Hex(std::uint64_t a, std::uint64_t b) { return fmt::format("{:016x}{:016x}", b, a); }

// A harness root in a scratch home; hosts are scripted sockets in it and
// host starts are recorded instead of run.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fs::exists(paths::UserDirsPath())) GTEST_SKIP() << "a user-dirs file moves user roots on this host";
    // UID and GID are the test process's own, so every file written here is the account's without
    // a user switch, and Hosts::Of skips New's check that the process runs as the account.
    user_.Username = "vmtest-scratch";
    user_.UID = ::geteuid();
    user_.GID = ::getegid();
    user_.Home = home_.path();
    hosts_ = Hosts::Of(user_, home_.path());
  }

  std::string ProjectDir(const std::string& project = kProject) {
    // Prepares the folder, or finds it if it already exists; on failure the test is marked failed
    // and "" is returned, so the paths built from it still form.
    auto dir = pty::PrepareHarnessProject(user_.Username, home_.path(), project);
    EXPECT_TRUE(dir) << dir.error().Text();
    return dir.value_or("");
  }
  std::string Sock(const std::string& name, const std::string& project = kProject) {
    return ProjectDir(project) + "/" + name;
  }
  // A record folder with harness.json and meta.json as a host leaves them.
  std::string Put(pty::HarnessRecord rec, const std::string& meta_status = "live", std::int64_t exit_at = 0) {
    // A record defaults to kProject and to "running", so a plain Put leaves a live record that
    // reconciliation acts on when no host answers.
    if (rec.project.empty()) rec.project = kProject;
    if (rec.state.empty()) rec.state = "running";
    // The folder is named by the id's first 16 characters, the form recordDirs accepts.
    std::string dir = ProjectDir(rec.project) + "/" + rec.id.substr(0, 16);
    fs::create_directories(dir);
    EXPECT_OK(pty::saveHarnessRecordFile(dir, rec));
    // meta.json says "live" unless the case says otherwise; exit_at lets a case pretend the host
    // saw the program exit before it died.
    EXPECT_OK(session_metadata::Save(dir + "/meta.json", {.Sid = rec.id, .Status = meta_status, .ExitAt = exit_at}));
    return dir;
  }
  // An ACP harness "agent" started at 10, ended at 11 unless running.
  std::string PutACPAgent(const std::string& id, const std::string& state, const std::string& end_reason) {
    // An ended record gets ended_at 11; a running one keeps 0. The id decides the folder, so
    // reusing an id rewrites the same record.
    return Put({.id = id,
                .name = "agent",
                .state = state,
                .started_at = 10,
                .ended_at = state == "running" ? 0 : 11,
                .transport = "acp",
                .agent = "x",
                .end_reason = end_reason});
  }
  pty::HarnessRecord Load(const std::string& dir) {
    auto r = pty::loadHarnessRecord(dir);
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(pty::HarnessRecord{});
  }
  void HostRecord(const std::string& name, int pid, std::int64_t started_at) {
    // Writes a host record with the given pid and start time; a failed-upgrade note is matched
    // against this pair, so changing either one is what a host restart looks like.
    harness_host::HostRecord rec{.pid = pid, .version = "old", .started_at = started_at, .handoff_protocol = 2};
    testsupport::WriteText(ProjectDir() + "/" + name, *json::Marshal(rec));
  }

  TempDir home_;
  account::ResolvedUser user_;
  Hosts hosts_ = Hosts::Of({}, "");
};

// Host starts as the account would make them: recorded, and served by a
// scripted host where a start function places one.
class Starts {
 public:
  explicit Starts(std::function<errors::Result<pid_t>(std::string_view mode)> start)
      : start_(std::move(start)),
        over_(startSystemHost,
              [this](const account::ResolvedUser&, std::string_view, std::string_view mode) -> errors::Result<pid_t> {
                // Modes are kept in call order: "" for a plain start, "adopt" for an upgrade in
                // place, "next" for a next host.
                modes.push_back(std::string(mode));
                return start_(mode);
              }) {}
  std::vector<std::string> modes;

 private:
  std::function<errors::Result<pid_t>(std::string_view mode)> start_;
  osys::Override<decltype(startSystemHost)> over_;
};

// ---- Ensure ----

TEST_F(Scratch, EnsureRefusesWithoutStartingOnProbeErrors) {
  // Each case makes the probe of host.sock fail without showing that nothing is there: a dial that
  // times out, a host that never answers, a reply that does not decode. Ensure must then refuse,
  // start no host and open no next socket, because a time-out is an error, not evidence that the
  // host is gone.
  struct Case {
    const char* name;
    FakeHost::Mode mode;
    bool dial_timeout;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"dial time-out", FakeHost::Mode::kScript, true, "tenant/harness: probe host "},
      {"silent host", FakeHost::Mode::kSilent, false, " did not answer within 2s (timeout, not evidence it is gone): "},
      {"no reply", FakeHost::Mode::kGarbage, false, "(timeout, not evidence it is gone)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sock = Sock("host.sock");
    FakeHost host(sock, FakeHost::Version("v1"), c.mode);
    ASSERT_TRUE(host.ok());
    Starts starts([](std::string_view) { return errors::Result<pid_t>(4242); });
    std::optional<osys::Override<decltype(osys::DialUnix)>> dial;
    if (c.dial_timeout) {
      // ETIMEDOUT from the dial is not a refused connection or a missing socket file, so the probe
      // reports an error rather than gone.
      dial.emplace(osys::DialUnix, [](std::string_view, const context::Context&) -> errors::Result<int> {
        return errors::Fail(errors::FromErrno(ETIMEDOUT));
      });
    }
    auto got = hosts_.WithBuild("v1").Ensure(kProject);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << got.error().Text();
    // The refusal names the socket it probed.
    EXPECT_NE(got.error().Text().find(sock), std::string::npos) << got.error().Text();
    EXPECT_TRUE(starts.modes.empty());
    EXPECT_FALSE(fs::exists(Sock("host.next.sock")));
  }
}

// The Hosts values are built "v1" (matching), built with no build set, and built ""; differs is
// false for an empty build, so in all three cases the running host serves as it is.
TEST_F(Scratch, EnsureReusesAHostOfThisBuildOrAnyWithoutABuild) {
  FakeHost host(Sock("host.sock"), FakeHost::Version("v1"));
  ASSERT_TRUE(host.ok());
  Starts starts([](std::string_view) { return errors::Result<pid_t>(4242); });
  for (const Hosts& h : {hosts_.WithBuild("v1"), hosts_, hosts_.WithBuild("")}) {
    auto got = h.Ensure(kProject);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, Sock("host.sock"));
  }
  EXPECT_TRUE(starts.modes.empty());
  EXPECT_EQ(host.Count("version"), 3);  // the fast path alone: no lock, no second probe
  EXPECT_EQ(host.Count("handoff"), 0);
}

// A start that lost the socket to another starter's host (one that held the
// lock of the project's folder before the folder was made anew) fails; a
// host of this build answering there by then serves, any other does not.
TEST_F(Scratch, AFailedStartUsesAHostOfThisBuildThatWonTheSocket) {
  // Each case starts from a fresh project folder. The start always fails with the holder's error,
  // but before failing it may place another starter's host on c.sock; Ensure then serves that
  // socket only when a host of its own build answers there.
  struct Case {
    const char* name;
    const char* old_host;  // the protocol-1 host already serving host.sock, or null
    const char* sock;      // where the other starter's host appears
    const char* winner;    // its build, or null: none appears
    bool want_ok;
  };
  const std::vector<Case> cases = {
      {"this build won", nullptr, "host.sock", "v1", true},
      {"another build won", nullptr, "host.sock", "v0", false},
      {"nobody answers", nullptr, "host.sock", nullptr, false},
      {"this build won the next host's socket", "old", "host.next.sock", "v1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears host records, sockets and notes left by the case before.
    fs::remove_all(ProjectDir());
    std::unique_ptr<FakeHost> old;
    if (c.old_host != nullptr) old = std::make_unique<FakeHost>(Sock("host.sock"), FakeHost::Version(c.old_host, 1));
    std::unique_ptr<FakeHost> winner;
    Starts starts([&](std::string_view) -> errors::Result<pid_t> {
      if (c.winner != nullptr) winner = std::make_unique<FakeHost>(Sock(c.sock), FakeHost::Version(c.winner));
      return errors::Fail(errors::New("tenant/pty: holder child not ready: EOF"));
    });
    auto got = hosts_.WithBuild("v1").Ensure(kProject);
    EXPECT_EQ(starts.modes.size(), 1u);
    if (c.want_ok) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, Sock(c.sock));
    } else {
      ASSERT_FALSE(got);
      // When no host of this build took the socket, the start's own error comes back unchanged.
      EXPECT_EQ(got.error().Text(), "tenant/pty: holder child not ready: EOF");
    }
  }
}

TEST_F(Scratch, AnotherProtocolGetsANextHostAndTheInfoLine) {
  // A host of another handoff protocol cannot be upgraded in place: Ensure starts a next host
  // beside it in mode "next" and sends it no handoff.
  FakeHost host(Sock("host.sock"), FakeHost::Version("old", 1));
  std::unique_ptr<FakeHost> next;
  Starts starts([&](std::string_view mode) -> errors::Result<pid_t> {
    if (mode == "next") next = std::make_unique<FakeHost>(Sock("host.next.sock"), FakeHost::Version("v2"));
    return 4343;
  });
  log::Capture logs;
  auto got = hosts_.WithBuild("v2").Ensure(kProject);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, Sock("host.next.sock"));
  EXPECT_EQ(starts.modes, std::vector<std::string>{"next"});
  EXPECT_EQ(host.Count("handoff"), 0);
  const std::string text = logs.Text();
  EXPECT_NE(text.find("tenant/harness: the project's host is not upgraded; new harnesses go to a next host"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("host_protocol=1"), std::string::npos) << text;
  EXPECT_NE(text.find("protocol=2"), std::string::npos) << text;
  // The next host of this build is reused.
  auto again = hosts_.WithBuild("v2").Ensure(kProject);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, Sock("host.next.sock"));
  EXPECT_EQ(starts.modes.size(), 1u);
}

TEST_F(Scratch, AFailedUpgradeIsRememberedForThatHostLifetime) {
  // Protocol 2 allows an upgrade in place, but the start of the adopting host fails; Ensure
  // records the host's lifetime from host.json in upgrade.failed, warns, and falls back to a next
  // host.
  FakeHost host(Sock("host.sock"), FakeHost::Version("old", 2));
  HostRecord("host.json", 777, 1700000000);
  std::unique_ptr<FakeHost> next;
  Starts starts([&](std::string_view mode) -> errors::Result<pid_t> {
    if (mode == "adopt") return errors::Fail(errors::New("adopt refused"));
    if (!next) next = std::make_unique<FakeHost>(Sock("host.next.sock"), FakeHost::Version("new"));
    return 4444;
  });
  log::Capture logs;
  auto got = hosts_.WithBuild("new").Ensure(kProject);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, Sock("host.next.sock"));
  EXPECT_EQ(starts.modes, (std::vector<std::string>{"adopt", "next"}));
  // The note holds the pid and started_at of host.json's record: 777 and 1700000000 here.
  EXPECT_EQ(testsupport::ReadText(ProjectDir() + "/upgrade.failed"), R"({"pid":777,"started_at":1700000000})");
  EXPECT_EQ(testsupport::PermBits(ProjectDir() + "/upgrade.failed"), 0600);
  EXPECT_NE(logs.Text().find("tenant/harness: host upgrade failed; the old host keeps serving"), std::string::npos);

  // No second attempt for the same host.
  auto again = hosts_.WithBuild("new").Ensure(kProject);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, Sock("host.next.sock"));
  EXPECT_EQ(starts.modes.size(), 2u);

  // A note that does not decode, or one of another host lifetime, reads as
  // no failure: the upgrade is tried again.
  struct Case {
    const char* name;
    std::string note;
    int pid;
    std::int64_t started_at;
  };
  const std::vector<Case> cases = {
      {"undecodable note", "{not json", 777, 1700000000},
      {"restarted host, new pid", R"({"pid":777,"started_at":1700000000})", 778, 1700000000},
      {"restarted host, new start", R"({"pid":777,"started_at":1700000000})", 777, 1700000001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteText(ProjectDir() + "/upgrade.failed", c.note);
    HostRecord("host.json", c.pid, c.started_at);
    std::size_t before = starts.modes.size();
    auto r = hosts_.WithBuild("new").Ensure(kProject);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_GT(starts.modes.size(), before);
    EXPECT_EQ(starts.modes[before], "adopt");
  }
}

TEST_F(Scratch, AnUpgradeHandsOverOnce) {
  // The fake host runs its handler on its own thread, hence the atomic counter.
  std::atomic<int> handoffs = 0;  // counted on the host's thread
  FakeHost host(Sock("host.sock"), [&](const harness_host::Request& r) {
    if (r.op == "handoff") ++handoffs;
    return FakeHost::Version("old", 2)(r);
  });
  // Every start succeeds: the adopting host takes over host.sock, so Ensure returns the same
  // socket after exactly one handoff and writes no note.
  Starts starts([](std::string_view) { return errors::Result<pid_t>(4545); });
  auto got = hosts_.WithBuild("new").Ensure(kProject);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, Sock("host.sock"));
  EXPECT_EQ(starts.modes, std::vector<std::string>{"adopt"});
  EXPECT_EQ(handoffs, 1);
  EXPECT_FALSE(fs::exists(ProjectDir() + "/upgrade.failed"));
}

TEST_F(Scratch, GoneHostWithAServingNextHostUsesTheNextHost) {
  // No host on host.sock, but a next host answers: it serves whatever its build, and nothing is
  // started.
  FakeHost next(Sock("host.next.sock"), FakeHost::Version("any-build"));
  Starts starts([](std::string_view) { return errors::Result<pid_t>(1); });
  auto got = hosts_.WithBuild("v9").Ensure(kProject);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, Sock("host.next.sock"));
  EXPECT_TRUE(starts.modes.empty());
}

TEST_F(Scratch, AquaWithoutARouteFailsBeforeTheProjectFolder) {
  // hosts_ was given no aqua start, so EnsureIn refuses with ErrAquaUnsupported before it creates
  // the harness root.
  auto got = hosts_.EnsureIn(kProject, kAqua);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), spawn::ErrAquaUnsupported));
  EXPECT_FALSE(fs::exists(home_.path() + "/.vormel/harness"));
}

TEST_F(Scratch, AquaDomainUsesItsOwnNames) {
  std::unique_ptr<FakeHost> host;
  std::vector<std::string> modes;
  // The aqua start gets mode "" and places its host on host-aqua.sock; the system-domain start
  // must not be called, and the lock taken is the aqua domain's own lock file.
  Hosts h = hosts_.WithAqua([&](const account::ResolvedUser&, std::string_view, std::string_view,
                                std::string_view mode) -> errors::Result<pid_t> {
    modes.push_back(std::string(mode));
    host = std::make_unique<FakeHost>(Sock("host-aqua.sock"), FakeHost::Version("a"));
    return 99;
  });
  Starts system([](std::string_view) { return errors::Result<pid_t>(1); });
  auto got = h.EnsureIn(kProject, kAqua);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, Sock("host-aqua.sock"));
  EXPECT_EQ(modes, std::vector<std::string>{""});
  EXPECT_TRUE(system.modes.empty());
  EXPECT_TRUE(fs::exists(ProjectDir() + "/host-aqua.lock"));
}

TEST_F(Scratch, AwaitGoneAndAwaitHost) {
  const std::string sock = Sock("host.sock");
  // With no socket, the first probe already finds it gone, so the one-hour limit is never waited
  // out.
  awaitGone(sock, std::chrono::hours(1));  // already gone: one probe
  FakeHost host(sock, FakeHost::Version("v"));
  // With a host answering, awaitGone keeps probing until its 100 ms limit and returns without an
  // error.
  awaitGone(sock, std::chrono::milliseconds(100));
  EXPECT_GE(host.Count("version"), 1);
  EXPECT_OK(awaitHost(sock, std::chrono::seconds(1)));
  host.Stop();
  // After Stop nothing answers, so awaitHost gives up at its limit, and the limit appears in the
  // message.
  auto st = awaitHost(sock, std::chrono::milliseconds(50));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "tenant/harness: started host at " + sock + " did not answer within 50ms");
}

// ---- Reconciliation ----

TEST_F(Scratch, RecordsOfAGoneHostAreSettled) {
  // No system-domain host runs. Four running records: one with an interrupt reason becomes
  // interrupted and keeps the reason; one whose meta.json says exited at 1234 becomes exited with
  // an unknown exit code; one whose own socket listens stays running and is logged; the aqua one
  // stays because its domain's host answers.
  const std::string live_sock_id = Hex(1, 3);
  std::string interrupted = Put({.id = Hex(1, 1), .name = "a", .started_at = 10, .interrupt_reason = "kept"});
  std::string exited = Put({.id = Hex(1, 2), .name = "b", .exit_code = 0, .started_at = 10}, "exited", 1234);
  std::string answering = Put({.id = live_sock_id, .name = "c", .started_at = 10});
  // A listener on the record's own sock makes that harness answer, so settling refuses to mark it
  // interrupted.
  int listener = session::ListenAt(answering + "/sock");
  ASSERT_GE(listener, 0);
  std::string aqua = Put({.id = Hex(1, 4), .name = "d", .started_at = 10, .aqua = true});
  // The aqua domain's host answers: its record stays.
  FakeHost aqua_host(Sock("host-aqua.sock"), FakeHost::Version("a"));

  log::Capture logs;
  auto list = hosts_.List("");
  ASSERT_TRUE(list) << list.error().Text();
  ::close(listener);

  auto a = Load(interrupted);
  EXPECT_EQ(a.state, "interrupted");
  EXPECT_GT(a.ended_at, 0);
  EXPECT_EQ(a.interrupt_reason, "kept");
  auto meta = session_metadata::Load(interrupted + "/meta.json");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Status, "interrupted");
  EXPECT_GT(meta->InterruptedAt, 0);

  auto b = Load(exited);
  EXPECT_EQ(b.state, "exited");
  // The record's exit code 0 was written while the harness was live; since the host died before
  // recording the exit, it is dropped and a reason is given instead.
  EXPECT_FALSE(b.exit_code.has_value());
  EXPECT_EQ(b.exit_code_unknown_reason, "the host ended before it recorded the exit code");
  EXPECT_EQ(b.ended_at, 1234);

  EXPECT_EQ(Load(answering).state, "running");
  EXPECT_NE(logs.Text().find("tenant/harness: host gone but record not interrupted"), std::string::npos);
  EXPECT_NE(logs.Text().find("refusing to mark a live session interrupted"), std::string::npos);
  EXPECT_EQ(Load(aqua).state, "running");
}

TEST_F(Scratch, ANextHostThatServesKeepsItsACPRecordsRunning) {
  // A next host keeps the domain from counting as gone whether it answers or stays silent, since a
  // silent host times out and a time-out is not proof it is gone.
  struct Case {
    const char* name;
    FakeHost::Mode next;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"next host answers", FakeHost::Mode::kScript, "running"},
      {"next host silent", FakeHost::Mode::kSilent, "running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = Put({.id = Hex(2, 1), .name = "acp", .started_at = 10, .transport = "acp", .agent = "x"});
    // Removes any per-record socket, so only the hosts can keep the record running.
    fs::remove(dir + "/sock");
    FakeHost next(Sock("host.next.sock"), FakeHost::Version("n"), c.next);
    auto r = hosts_.Record(std::string(kProject) + "/acp");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Info.state, c.want);
  }
  // Both hosts gone: settled.
  auto r = hosts_.Record(std::string(kProject) + "/acp");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Info.state, "interrupted");
}

TEST_F(Scratch, AHostThatAnswersSlowlyIsNeverReconciled) {
  // The silent host makes the probe time out; reconciliation acts only when nothing is there, so
  // the record stays running.
  std::string dir = Put({.id = Hex(3, 1), .name = "slow", .started_at = 10});
  FakeHost host(Sock("host.sock"), FakeHost::Version("v"), FakeHost::Mode::kSilent);
  auto list = hosts_.List(kProject);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(Load(dir).state, "running");
}

TEST_F(Scratch, OnlyRecordFoldersCount) {
  const std::string project_dir = ProjectDir();
  // 15 digits, 17 digits and upper-case digits are not record folders, and neither is a file with
  // a valid name; only the 16-lower-case-hex folder is kept.
  for (const char* name : {"0123456789abcde", "0123456789abcdef0", "0123456789ABCDEF"}) {
    fs::create_directories(project_dir + "/" + name);
  }
  testsupport::WriteText(project_dir + "/0123456789abcdee", "a file");
  fs::create_directories(project_dir + "/0123456789abcdef");
  auto dirs = recordDirs(project_dir);
  EXPECT_EQ(dirs, std::vector<std::string>{project_dir + "/0123456789abcdef"});
}

// ---- Listing and reads ----

TEST_F(Scratch, ListOrdersAndHidesForeignRecords) {
  // The listing goes in project key order ("2026-01-01-alpha" before kProject), then by name, then
  // newest start first; that gives beta, alpha@9, alpha@5, zeta@5.
  const std::string other = "2026-01-01-alpha";
  Put({.id = Hex(4, 1), .name = "zeta", .state = "exited", .started_at = 5, .ended_at = 6});
  Put({.id = Hex(4, 2), .name = "alpha", .state = "exited", .started_at = 5, .ended_at = 6});
  Put({.id = Hex(4, 3), .name = "alpha", .state = "exited", .started_at = 9, .ended_at = 10});
  Put({.id = Hex(4, 4), .name = "beta", .project = other, .state = "exited", .started_at = 1, .ended_at = 2});
  // Invisible: a folder that is not the id's, a record naming another project.
  std::string moved = Put({.id = Hex(4, 5), .name = "moved", .state = "exited", .started_at = 1, .ended_at = 2});
  // After the rename, the folder no longer matches the id's first 16 digits, so the record is
  // hidden from List and RefOfID.
  fs::rename(moved, ProjectDir() + "/" + Hex(4, 6).substr(0, 16));
  std::string foreign = Put({.id = Hex(4, 7), .name = "foreign", .state = "exited", .started_at = 1, .ended_at = 2});
  auto rec = Load(foreign);
  rec.project = other;
  ASSERT_OK(pty::saveHarnessRecordFile(foreign, rec));
  // A copy of a project folder under another name is not the project's.
  fs::copy(ProjectDir(other), ProjectDir(other) + "-copy", fs::copy_options::recursive);

  auto list = hosts_.List("");
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> got;
  for (const auto& i : *list) got.push_back(i.harness + "@" + std::to_string(i.started_at));
  EXPECT_EQ(got, (std::vector<std::string>{other + "/beta@1", std::string(kProject) + "/alpha@9",
                                           std::string(kProject) + "/alpha@5", std::string(kProject) + "/zeta@5"}));
  auto only = hosts_.List(other);
  ASSERT_TRUE(only);
  EXPECT_EQ(only->size(), 1u);
  auto none = hosts_.List("2026-02-02-nothing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A key that is not a valid project name is an error, while a valid key with no folder lists
  // nothing.
  EXPECT_FALSE(hosts_.List("Not-A-Project"));
  EXPECT_FALSE(hosts_.RefOfID(Hex(4, 5)));
  EXPECT_FALSE(hosts_.RefOfID(Hex(4, 7)));
  EXPECT_EQ(hosts_.RefOfID(Hex(4, 3)).value_or(""), std::string(kProject) + "/alpha");
  auto by_id = hosts_.RecordOfID(Hex(4, 2));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->Info.started_at, 5);
}

// A walk reads every record into what the one before it left: each record
// is taken whole and alone, whatever the sizes around it, and a record
// folder without a record adds nothing.
TEST_F(Scratch, OneWalkReadsRecordsOfEverySize) {
  // Record sizes range from an empty cwd to 20000 bytes, with one folder that holds no record, so
  // one read's leftover bytes can never bleed into the next record.
  struct Case {
    std::uint64_t folder;  // folders are read in this order
    std::size_t cwd;       // the record's size, or npos for no record
  };
  const Case cases[] = {{1, 6000}, {2, 1}, {3, std::string::npos}, {4, 300}, {5, 20000}, {6, 0}, {7, 40}};
  std::map<std::string, std::string> want;  // name -> cwd
  for (const auto& c : cases) {
    const std::string id = Hex(0, c.folder);
    if (c.cwd == std::string::npos) {
      fs::create_directories(ProjectDir() + "/" + id.substr(0, 16));
      continue;
    }
    const std::string name = "r" + std::to_string(c.folder);
    // The cwd is "/" followed by cwd copies of one letter per folder: folder 2 with size 1 gives
    // "/c", and folder 6 with size 0 gives "/".
    want[name] = "/" + std::string(c.cwd, 'a' + char(c.folder));
    Put({.id = id, .name = name, .cwd = want[name], .state = "exited", .started_at = 5, .ended_at = 6});
  }
  auto list = hosts_.List(kProject);
  ASSERT_TRUE(list) << list.error().Text();
  std::map<std::string, std::string> got;
  for (const auto& i : *list) got[i.name] = i.cwd;
  EXPECT_EQ(got, want);
  auto recs = hosts_.Records(kProject);
  ASSERT_TRUE(recs) << recs.error().Text();
  ASSERT_EQ(recs->size(), want.size());
  for (const auto& r : *recs) {
    EXPECT_EQ(r.Info.cwd, want[r.Info.name]);
    // Records gives each record's folder as well; it must be the one named by the id.
    EXPECT_EQ(r.Dir, ProjectDir() + "/" + r.ID.substr(0, 16));
  }
}

// A listing of more projects than it keeps open reads every one, in id
// order, settles a gone host's records in a folder it opened again, and
// sees no project through a link.
TEST_F(Scratch, AListingOfManyProjectsReadsEachOnce) {
  // Every seventh project (p = 0, 7, …, 77, twelve in all) has a running record and no host, so
  // the listing settles it as interrupted; the rest are exited.
  constexpr int kProjects = 80;  // past the folders a listing holds open
  std::vector<std::string> want;
  std::string last_dir;
  for (int p = 0; p < kProjects; ++p) {
    const std::string project = fmt::format("2026-03-01-p{:03d}", p);
    // Live records where no host runs are settled as they are listed.
    const std::string state = p % 7 == 0 ? "running" : "exited";
    last_dir = Put({.id = Hex(std::uint64_t(p), 1), .name = "h", .project = project, .state = state, .started_at = 3});
    // The listing must come back in this project order, with settled states already applied.
    want.push_back(project + "/h:" + (state == "running" ? "interrupted" : "exited"));
  }
  // A link named for a project's key, to a copy of that project's folder
  // outside the root, is not the project.
  const std::string hidden = "2026-03-02-linked";
  const std::string real = ProjectDir(hidden);
  Put({.id = Hex(99, 1), .name = "h", .project = hidden, .state = "exited", .started_at = 3});
  const std::string outside = home_.Join("elsewhere");
  // The real folder moves outside the root and a directory symlink takes its name; the listing
  // must not follow it, so the linked project shows nothing, not even under its own key.
  fs::rename(real, outside);
  fs::create_directory_symlink(outside, real);

  auto list = hosts_.List("");
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> got;
  for (const auto& i : *list) got.push_back(i.harness + ":" + i.state);
  EXPECT_EQ(got, want);
  auto recs = hosts_.Records("");
  ASSERT_TRUE(recs) << recs.error().Text();
  ASSERT_EQ(recs->size(), std::size_t(kProjects));
  // Records, too, reaches the last project, with its real folder.
  EXPECT_EQ(recs->back().Dir, last_dir);
  auto one = hosts_.List(fmt::format("2026-03-01-p{:03d}", kProjects - 1));
  ASSERT_TRUE(one) << one.error().Text();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().harness, fmt::format("2026-03-01-p{:03d}/h", kProjects - 1));
  auto linked = hosts_.List(hidden);
  ASSERT_TRUE(linked) << linked.error().Text();
  EXPECT_TRUE(linked->empty());
}

TEST_F(Scratch, NoHarnessRootYet) {
  // A missing harness root lists nothing rather than failing, and a reference into it is not
  // found, with the reference in the message.
  auto list = hosts_.List("");
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_TRUE(list->empty());
  auto rec = hosts_.Record(std::string(kProject) + "/x");
  ASSERT_FALSE(rec);
  EXPECT_TRUE(errors::Is(rec.error(), spawn::ErrHarnessNotFound));
  EXPECT_EQ(rec.error().Text(), "harness not found: " + std::string(kProject) + "/x");
  EXPECT_FALSE(hosts_.LeaderOf(1));
  EXPECT_FALSE(hosts_.RefOfID(Hex(9, 9)));
}

TEST_F(Scratch, NewestRunAndTheLiveRefusal) {
  // Two runs share the name "run": the exited one started at 5, the running one at 7. The
  // reference resolves to the newest run, and a live run's output must be read through its host.
  const std::string ref = std::string(kProject) + "/run";
  Put({.id = Hex(5, 1), .name = "run", .state = "exited", .started_at = 5, .ended_at = 6});
  std::string live = Put({.id = Hex(5, 2), .name = "run", .started_at = 7});
  FakeHost host(Sock("host.sock"), FakeHost::Version("v"));
  auto rec = hosts_.Record(ref);
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->ID, Hex(5, 2));
  EXPECT_EQ(rec->Dir, live);
  auto out = hosts_.Output(ref, 0);
  ASSERT_FALSE(out);
  EXPECT_TRUE(errors::Is(out.error(), ErrLiveHarness));
  EXPECT_TRUE(out.error().Text().ends_with(ref + " is running")) << out.error().Text();

  // Equal start times: the unended run is the newest.
  std::vector<Found> v = {{"a", {.id = "1", .name = "n", .started_at = 3, .ended_at = 4}},
                          {"b", {.id = "2", .name = "n", .started_at = 3}}};
  sortNewestFirst(v);
  EXPECT_EQ(v[0].dir, "b");
}

TEST_F(Scratch, HistoryOfAnEndedHarnessIsAtMostEightMiB) {
  std::string dir = Put({.id = Hex(6, 1), .name = "big", .state = "exited", .started_at = 5, .ended_at = 6});
  {
    // The ring holds 16 MiB and takes 9 MiB of writes, so nothing wraps.
    auto ring = on_disk_ring::Ring::Open(dir + "/scrollback", 16 << 20);
    ASSERT_TRUE(ring) << ring.error().Text();
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 9; ++i) ASSERT_TRUE((*ring)->Write(chunk));
  }
  auto page = hosts_.History(std::string(kProject) + "/big", 0, std::nullopt);
  ASSERT_TRUE(page) << page.error().Text();
  // A history read with no count stops at 8 MiB, while Read reports the full 9 MiB total.
  EXPECT_EQ(page->Raw.size(), std::size_t(8 << 20));
  auto read = hosts_.Read(std::string(kProject) + "/big");
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->Total, 9 << 20);
}

TEST_F(Scratch, InfoForms) {
  // An ACP record keeps its transport, agent and context tokens, and its harness reference is
  // project/name.
  auto acp = infoOf({.id = Hex(7, 1),
                     .name = "n",
                     .project = kProject,
                     .argv = {"/x/agent"},
                     .transport = "acp",
                     .agent = "claude",
                     .context_tokens = 200000});
  EXPECT_EQ(acp.transport, "acp");
  EXPECT_EQ(acp.agent, "claude");
  EXPECT_EQ(acp.context_tokens, 200000);
  EXPECT_EQ(acp.harness, std::string(kProject) + "/n");
  // A record that is not ACP shows no transport or agent even when one was set; its kind comes
  // from the program name, here "Claude" as "claude", and a name such as "my prog" yields no kind.
  auto pty = infoOf({.argv = {"/Applications/Claude"}, .agent = "ignored"});
  EXPECT_EQ(pty.kind, "claude");
  EXPECT_EQ(pty.transport, "");
  EXPECT_EQ(pty.agent, "");
  EXPECT_EQ(infoOf({.argv = {"/bin/my prog"}}).kind, "");
}

TEST_F(Scratch, BadInputDialsNothing) {
  int dials = 0;
  // Every dial is counted and refused; the references below must fail before any host is dialled.
  osys::Override<decltype(osys::DialUnix)> dial(osys::DialUnix,
                                                [&](std::string_view, const context::Context&) -> errors::Result<int> {
                                                  ++dials;
                                                  return errors::Fail(errors::FromErrno(ENOENT));
                                                });
  struct Case {
    const char* name;
    std::string ref;
    const errors::Error* want;
  };
  const std::vector<Case> cases = {
      {"two slashes", "a/b/c", &protocol::ErrHarnessRefSlashes},
      {"dot dot", std::string(kProject) + "/..", nullptr},
      {"unknown project", "2026-03-03-unknown/x", &spawn::ErrHarnessNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = hosts_.Record(c.ref);
    ASSERT_FALSE(rec);
    if (c.want) {
      EXPECT_TRUE(errors::Is(rec.error(), *c.want)) << rec.error().Text();
    }
    auto prompt = hosts_.Prompt(c.ref, "01HZZZZZZZZZZZZZZZZZZZZZZZ", "hi");
    ASSERT_FALSE(prompt);
    // Prompt fails with the same error Record gives for the same reference.
    EXPECT_EQ(prompt.error().Text(), rec.error().Text());
  }
  EXPECT_EQ(dials, 0);
  // An invalid project key is refused before Ensure dials anything.
  EXPECT_FALSE(hosts_.Ensure("Bad Project"));
  EXPECT_EQ(dials, 0);
}

// ---- ACP operations ----

TEST_F(Scratch, PromptsThroughTheHostThatHoldsTheHarness) {
  // host.sock is handing over: it answers version probes but refuses every operation with
  // ErrNotRunning. Prompt then tries the next host, where the turn completes, so each host sees
  // exactly one prompt.
  const std::string ref = std::string(kProject) + "/agent";
  Put({.id = Hex(8, 1), .name = "agent", .started_at = 10, .transport = "acp", .agent = "x"});
  // The current host is handing over: it no longer holds the harness.
  FakeHost host(Sock("host.sock"), [](const harness_host::Request& r) {
    if (r.op == "version") return FakeHost::Version("v")(r);
    return harness_host::errorReply(errors::Wrap("harness_host: agent", harness_host::ErrNotRunning));
  });
  FakeHost next(Sock("host.next.sock"), [](const harness_host::Request& r) {
    harness_host::Reply rep = FakeHost::Version("v")(r);
    if (r.op == "prompt")
      rep = {.ok = true, .turn_state = "done", .turn_reason = "r", .stop_reason = "end_turn", .turn_ended = ""};
    return rep;
  });
  auto got = hosts_.Prompt(ref, "01HZZZZZZZZZZZZZZZZZZZZZZZ", "hello");
  ASSERT_TRUE(got) << got.error().Text();
  // The reply's turn_ended is empty, so Ended stays empty in the result.
  EXPECT_EQ(*got, (spawn::TurnResult{.State = "done", .StopReason = "end_turn", .Reason = "r"}));
  EXPECT_EQ(host.Count("prompt"), 1);
  ASSERT_EQ(next.Count("prompt"), 1);
  auto seen = next.Seen();
  auto it = std::find_if(seen.begin(), seen.end(), [](const auto& r) { return r.op == "prompt"; });
  EXPECT_EQ(it->name, "agent");
  EXPECT_EQ(it->text, "hello");
}

TEST_F(Scratch, PromptOutcomes) {
  // Each case rewrites the same record. Ended records answer from disk without a host; a running
  // record refused with ErrNotRunning, ErrTurnBusy or ErrNoTurn yields spawn::ErrNoTurn; any other
  // host error passes through.
  const std::string ref = std::string(kProject) + "/agent";
  struct Case {
    const char* name;
    std::string state;
    std::string end_reason;
    std::function<harness_host::Reply(const harness_host::Request&)> host;  // empty: no host at all
    std::string want;                                                       // a result or an error text
  };
  auto refuse = [](const errors::Error& e) {
    return [e](const harness_host::Request& r) {
      return r.op == "version" ? FakeHost::Version("v")(r) : harness_host::errorReply(e);
    };
  };
  const std::vector<Case> cases = {
      {"ended by a client", "exited", "ended-by h:x", nullptr, "cancelled/harness-ended/ended-by h:x"},
      {"ended without a reason", "interrupted", "", nullptr, "failed/host-lost/host-lost"},
      {"no host has it, record running", "running", "", refuse(harness_host::ErrNotRunning),
       "err:" + spawn::ErrNoTurn.Text()},
      {"turn busy", "running", "", refuse(harness_host::ErrTurnBusy), "err:" + spawn::ErrNoTurn.Text()},
      {"host says it takes no turn", "running", "", refuse(harness_host::ErrNoTurn), "err:" + spawn::ErrNoTurn.Text()},
      {"other error", "running", "", refuse(errors::New("boom")), "err:boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutACPAgent(Hex(8, 2), c.state, c.end_reason);
    std::optional<FakeHost> host;
    if (c.host) host.emplace(Sock("host.sock"), c.host);
    auto got = hosts_.Prompt(ref, "01HZZZZZZZZZZZZZZZZZZZZZZZ", "hello");
    std::string text = got ? got->State + "/" + got->Reason + "/" + got->Ended : "err:" + got.error().Text();
    EXPECT_EQ(text, c.want);
    if (!c.host) {
      // With no host, the record alone says the turn ended.
      auto ended = hosts_.TurnEnded(ref);
      EXPECT_TRUE(ended.second);
    }
  }
}

TEST_F(Scratch, ATurnStartsOnOneLookUpAndAHostGoneBeforeItsPromptEndsIt) {
  // BeginTurn reads and settles the record once. When the record is ended, or the host is gone
  // before the turn, start is never called; when start returns false, nothing is sent; when the
  // host goes during start, the prompt finds it gone and the record is settled as interrupted.
  const std::string ref = std::string(kProject) + "/agent";
  struct Case {
    const char* name;
    std::string state, end_reason;  // the record's
    bool host;                      // a host serves when the turn starts
    bool gone_at_start;             // the host goes while the turn is told it starts
    bool start_ok;                  // what the start answers
    std::string want;               // a result or an error text
    int starts, prompts;
    std::string after;  // the record's state afterwards
  };
  const std::vector<Case> cases = {
      {"served", "running", "", true, false, true, "done/r/", 1, 1, "running"},
      {"ended", "exited", "ended-by h:x", false, false, true, "cancelled/harness-ended/ended-by h:x", 0, 0, "exited"},
      {"the host gone before the turn", "running", "", false, false, true, "failed/host-lost/host-lost", 0, 0,
       "interrupted"},
      {"the host gone between the start and the prompt", "running", "", true, true, true, "failed/host-lost/host-lost",
       1, 0, "interrupted"},
      {"given up at the start", "running", "", true, false, false, "err:" + spawn::ErrNoTurn.Text(), 1, 0, "running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = PutACPAgent(Hex(8, 10), c.state, c.end_reason);
    std::optional<FakeHost> host;
    if (c.host) {
      host.emplace(Sock("host.sock"), [](const harness_host::Request& r) {
        harness_host::Reply rep = FakeHost::Version("v")(r);
        if (r.op == "prompt") rep = {.ok = true, .turn_state = "done", .turn_reason = "r", .stop_reason = "end_turn"};
        return rep;
      });
    }
    int starts = 0;
    auto got = hosts_.BeginTurn(ref, "01HZZZZZZZZZZZZZZZZZZZZZZZ", "hello", [&] {
      ++starts;
      // Stopping the host inside start leaves both sockets empty when the prompt is sent.
      if (c.gone_at_start) host->Stop();
      return c.start_ok;
    });
    std::string text = got ? got->State + "/" + got->Reason + "/" + got->Ended : "err:" + got.error().Text();
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(host ? host->Count("prompt") : 0, c.prompts);
    EXPECT_EQ(Load(dir).state, c.after);
  }
}

TEST_F(Scratch, AHostLostDuringATurnSettlesTheTurn) {
  // A reply that does not decode during a prompt ends the turn as failed with "host-lost" rather
  // than failing the call.
  const std::string ref = std::string(kProject) + "/agent";
  Put({.id = Hex(8, 6), .name = "agent", .started_at = 10, .transport = "acp", .agent = "x"});
  FakeHost host(Sock("host.sock"), FakeHost::Version("v"), FakeHost::Mode::kGarbage);
  auto got = hosts_.Prompt(ref, "01HZZZZZZZZZZZZZZZZZZZZZZZ", "hello");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (spawn::TurnResult{.State = "failed", .Reason = "host-lost", .Ended = "host-lost"}));
}

TEST_F(Scratch, QuotaAsksTheNewestLiveHarnessOfTheAgents) {
  // Three live ACP records: two for claude started at 10 and 20, one for grok. A quota for claude
  // is asked only of the newest claude harness; a reply without a quota gives ErrNoQuota, and a
  // refusal is returned as sent.
  struct Case {
    const char* name;
    std::function<harness_host::Reply(const harness_host::Request&)> host;
    std::string want;
  };
  auto with = [](std::function<void(harness_host::Reply&)> f) {
    return [f](const harness_host::Request& r) {
      harness_host::Reply rep = FakeHost::Version("v")(r);
      if (r.op == "quota") f(rep);
      return rep;
    };
  };
  const std::vector<Case> cases = {
      {"a row", with([](harness_host::Reply& r) { r.quota = protocol::HarnessQuota{}; }), "row newest"},
      {"no row", with([](harness_host::Reply&) {}), "err:" + ErrNoQuota.Text()},
      {"refused", with([](harness_host::Reply& r) { r = harness_host::errorReply(harness_host::ErrQuotaRefused); }),
       "err:" + harness_host::ErrQuotaRefused.Text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put({.id = Hex(8, 7), .name = "older", .started_at = 10, .transport = "acp", .agent = "claude"});
    Put({.id = Hex(8, 8), .name = "newest", .started_at = 20, .transport = "acp", .agent = "claude"});
    Put({.id = Hex(8, 9), .name = "other", .started_at = 30, .transport = "acp", .agent = "grok"});
    FakeHost host(Sock("host.sock"), c.host);
    auto got = hosts_.Quota({"claude"});
    std::string text = got ? (got->has_value() ? "row" : "none") : "err:" + got.error().Text();
    std::vector<std::string> asked;
    for (const auto& r : host.Seen()) {
      if (r.op == "quota") asked.push_back(r.name);
    }
    // The first quota request names the harness that was asked; the expected text requires it to
    // be "newest".
    if (got && got->has_value()) text += " " + asked.at(0);
    EXPECT_TRUE(text.starts_with(c.want)) << text;
  }
}

TEST_F(Scratch, APromptToANonACPHarnessIsRefused) {
  // A record without transport "acp" is refused before anything is sent to the host.
  Put({.id = Hex(8, 3), .name = "term", .started_at = 10});
  FakeHost host(Sock("host.sock"), FakeHost::Version("v"));
  auto got = hosts_.Prompt(std::string(kProject) + "/term", "01HZZZZZZZZZZZZZZZZZZZZZZZ", "hello");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), spawn::ErrHarnessNotACP));
  EXPECT_EQ(got.error().Text(), "harness not acp: " + std::string(kProject) + "/term");
  EXPECT_EQ(host.Count("prompt"), 0);
}

TEST_F(Scratch, PermissionsAndAnswersOnTheWire) {
  // The wait goes on the wire in whole seconds as deadline_s. An answer carries answered_by only
  // when it names who answered, and the host's ErrPermissionAnswered reaches the caller as
  // spawn::ErrPermissionAnswered.
  const std::string ref = std::string(kProject) + "/agent";
  Put({.id = Hex(8, 4), .name = "agent", .started_at = 10, .transport = "acp", .agent = "x"});
  FakeHost host(Sock("host.sock"), [](const harness_host::Request& r) {
    harness_host::Reply rep = FakeHost::Version("v")(r);
    if (r.op == "permissions")
      rep.permissions.text = R"({"version":3,"entries":[{"id":"p1","state":"open","by":"h:y","reason":"why"}]})";
    if (r.op == "answer" && r.permission == "gone")
      return harness_host::errorReply(errors::Wrap("x", harness_host::ErrPermissionAnswered));
    return rep;
  });
  auto snap = hosts_.Permissions(ref, 2, std::chrono::seconds(600));
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_EQ(snap->Version, 3u);
  ASSERT_EQ(snap->Entries.size(), 1u);
  EXPECT_EQ(snap->Entries[0].ID, "p1");
  EXPECT_EQ(snap->Entries[0].By, "h:y");
  EXPECT_EQ(snap->Entries[0].Reason, "why");
  EXPECT_OK(hosts_.Answer(ref, {.ID = "p1", .Option = "allow"}));
  EXPECT_OK(hosts_.Answer(ref, {.ID = "p1", .Refused = true, .By = "h:z", .Reason = "no"}));
  auto answered = hosts_.Answer(ref, {.ID = "gone", .Option = "allow"});
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().Text(), spawn::ErrPermissionAnswered.Text());

  std::vector<std::string> raw;
  for (const auto& r : host.SeenRaw()) {
    // Requests that carry a version field are dropped, leaving the permissions request and the
    // three answers in order.
    if (r.find("\"version\"") == std::string::npos) raw.push_back(r);
  }
  ASSERT_EQ(raw.size(), 4u);
  EXPECT_NE(raw[0].find(R"("after":2,"deadline_s":600)"), std::string::npos) << raw[0];
  EXPECT_EQ(raw[1].find("answered_by"), std::string::npos) << raw[1];
  EXPECT_NE(raw[2].find(R"("answered_by":{"address":"h:z")"), std::string::npos) << raw[2];
}

TEST_F(Scratch, ClosedHarnessesAnswerWithoutAHost) {
  // An exited ACP harness needs no host: permissions report it not live, answers are closed, a
  // cancel succeeds, and a quota for an agent no harness runs comes back empty.
  const std::string ref = std::string(kProject) + "/agent";
  Put({.id = Hex(8, 5), .name = "agent", .state = "exited", .started_at = 10, .ended_at = 11, .transport = "acp"});
  auto perms = hosts_.Permissions(ref, 0, std::chrono::seconds(1));
  ASSERT_FALSE(perms);
  EXPECT_TRUE(errors::Is(perms.error(), spawn::ErrHarnessNotLive));
  auto answer = hosts_.Answer(ref, {.ID = "p", .Option = "o"});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(errors::Is(answer.error(), spawn::ErrPermissionClosed));
  EXPECT_OK(hosts_.Cancel(ref));
  auto quota = hosts_.Quota({"nobody-runs-this"});
  ASSERT_TRUE(quota) << quota.error().Text();
  EXPECT_FALSE(quota->has_value());
}

TEST_F(Scratch, ACPAncestorWithinSixtyFourAncestors) {
  // A chain 1000 -> 1001 -> ... : the parent of n is n + 1.
  osys::Override<decltype(parentOf)> parents(parentOf, [](pid_t p) -> errors::Result<pid_t> { return p + 1; });
  struct Case {
    const char* name;
    int program_pid;
    bool listed;
    bool want;
  };
  const std::vector<Case> cases = {
      {"parent", 1001, true, true},
      {"64th ancestor", 1064, true, true},
      {"65th ancestor", 1065, true, false},
      {"not listed by its host", 1002, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = Hex(9, 1);
    Put({.id = id, .name = "agent", .started_at = 10, .program_pid = c.program_pid, .transport = "acp"});
    FakeHost host(Sock("host.sock"), [&](const harness_host::Request& r) {
      harness_host::Reply rep = FakeHost::Version("v")(r);
      // The match counts only when the record's host lists the harness with that program pid.
      if (r.op == "list" && c.listed)
        rep.harnesses = {{.id = id, .name = "agent", .state = "running", .program_pid = c.program_pid}};
      return rep;
    });
    auto got = hosts_.ACPAncestorOf(1000);
    EXPECT_EQ(got.has_value(), c.want);
    if (c.want) {
      EXPECT_EQ(*got, std::string(kProject) + "/agent");
    }
  }
}

// ---- The real host ----

class RealHosts : public pty::HolderAccountTest {
 protected:
  // The account the real hosts run as, prepared by the holder account test.
  RealHosts() : HolderAccountTest("vmtest-hosts") {}
  void SetUp() override {
    HolderAccountTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Each test starts from a fresh project folder for kProject.
    project_dir_ = FreshProjectDir(kProject);
    ASSERT_FALSE(project_dir_.empty());
  }
  void TearDown() override {
    // Kills any host or next host whose record is still running, so none outlives the test.
    for (const char* name : {"host.json", "host.next.json"}) {
      auto rec = harness_host::LoadHostRecordFile(project_dir_, name);
      if (rec && rec->pid > 1 && rec->state == "running") (void)::kill(pid_t(rec->pid), SIGKILL);
    }
    HolderAccountTest::TearDown();
  }
  // Runs fn as the account with its Hosts.
  std::string AsAccount(const std::function<std::string(const Hosts&)>& fn) {
    // Hosts::New needs the process to run as the account, so it is built inside the run; results
    // come back as key=value lines that pty::Lines parses.
    return RunAsAccount(VORMELD_PATH, [&]() -> std::string {
      auto h = Hosts::New(acct_.name);
      if (!h) return "new: " + h.error().Text();
      return fn(*h);
    });
  }
  std::string project_dir_;
};

// A daemon of another build finds this build's host and hands it over to a
// new host in place: the same socket, a new host process, no next host and
// no failure note. (A failed hand-over is the fake host's case.)
TEST_F(RealHosts, EnsureStartsOneHostReusesItAndUpgradesItInPlace) {
  // One host is started, reused by its own build with the same pid, then upgraded by another build
  // in place: the same socket, a new pid, and no next host, failure note or warning.
  std::string out = AsAccount([&](const Hosts& h) -> std::string {
    std::string text;
    auto first = h.Ensure(kProject);
    if (!first) return "ensure: " + first.error().Text();
    auto rec = harness_host::LoadHostRecordFile(project_dir_, "host.json");
    if (!rec) return "record: " + rec.error().Text();
    text += "first=" + *first + "\npid1=" + std::to_string(rec->pid) + "\n";
    // The build is set to the version the host reports, so the second Ensure takes the reuse path.
    auto again = h.WithBuild(rec->version).Ensure(kProject);
    auto rec2 = harness_host::LoadHostRecordFile(project_dir_, "host.json");
    text += "again=" + again.value_or("failed") + "\npid2=" + std::to_string(rec2 ? rec2->pid : 0) + "\n";
    log::Capture logs;
    auto up = h.WithBuild("another-build").Ensure(kProject);
    text += "up=" + (up ? *up : up.error().Text()) + "\n";
    auto rec3 = harness_host::LoadHostRecordFile(project_dir_, "host.json");
    text += "pid3=" + std::to_string(rec3 ? rec3->pid : 0) + "\n";
    text += "next=" + std::string(fs::exists(project_dir_ + "/host.next.json") ? "yes" : "no") + "\n";
    text += "note=" + std::string(fs::exists(project_dir_ + "/upgrade.failed") ? "yes" : "no") + "\n";
    for (const auto& line : logs.Lines()) {
      if (line.find("host upgrade failed") != std::string::npos) text += "warned\n";
    }
    return text;
  });
  auto m = pty::Lines(out);
  ASSERT_EQ(m["first"], project_dir_ + "/host.sock") << out;
  EXPECT_EQ(m["again"], m["first"]) << out;
  EXPECT_EQ(m["pid2"], m["pid1"]) << out;
  EXPECT_EQ(m["up"], m["first"]) << out;
  EXPECT_NE(m["pid3"], m["pid1"]) << out;
  EXPECT_NE(m["pid3"], "0") << out;
  EXPECT_EQ(m["next"], "no") << out;
  EXPECT_EQ(m["note"], "no") << out;
  EXPECT_EQ(out.find("warned\n"), std::string::npos) << out;
}

TEST_F(RealHosts, AKilledHostsRecordsAreInterrupted) {
  testsupport::TempDir bin;
  ::chmod(bin.path().c_str(), 0755);
  std::string prog = bin.Join("sleeper");
  // The harness sleeps 600 seconds, so it is still live when its host is killed.
  testsupport::WriteText(prog, "#!/bin/sh\nexec sleep 600\n");
  ::chmod(prog.c_str(), 0755);
  prog = testsupport::ProgramForAccounts(prog);
  std::string out = AsAccount([&](const Hosts& h) -> std::string {
    auto sock = h.Ensure(kProject);
    if (!sock) return "ensure: " + sock.error().Text();
    // The start goes straight to the host over the wire, bypassing Hosts' own start path.
    auto started = harness_host::Call(*sock, std::chrono::seconds(30),
                                      harness_host::Request{.op = "start", .name = "sleepy", .argv = {prog}});
    if (!started) return "start: " + started.error().Text();
    auto before = h.List(kProject);
    if (!before || before->size() != 1) return "list before failed";
    std::string text = "before=" + (*before)[0].state + "\n";
    auto rec = harness_host::LoadHostRecordFile(project_dir_, "host.json");
    if (!rec) return "record: " + rec.error().Text();
    (void)::kill(pid_t(rec->pid), SIGKILL);
    while (::kill(pid_t(rec->pid), 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto after = h.List(kProject);
    if (!after || after->size() != 1) return text + "list after failed";
    text += "after=" + (*after)[0].state + "\nended=" + std::to_string((*after)[0].ended_at) + "\n";
    // Only the restart sweep marks a record; a root daemon of another test
    // may sweep this account between the kill and the listing.
    for (const auto& dir : recordDirs(project_dir_)) {
      auto r = pty::loadHarnessRecord(dir);
      if (r && r->restart) text += "swept=" + r->restart->state + "\n";
    }
    // Its sweep may also have started a host of its own before marking.
    if (auto now = harness_host::LoadHostRecordFile(project_dir_, "host.json"); now && now->pid != rec->pid) {
      text += "swept=host\n";
    }
    return text;
  });
  auto m = pty::Lines(out);
  EXPECT_EQ(m["before"], "running") << out;
  // A sweep by another daemon may have marked or restarted the record first; then the state checks
  // below do not apply.
  if (!m["swept"].empty()) {
    // The sweep settled the record as interrupted before it restarted it.
    GTEST_LOG_(INFO) << "another daemon's restart sweep got there first: " << out;
    return;
  }
  EXPECT_EQ(m["after"], "interrupted") << out;
  EXPECT_NE(m["ended"], "0") << out;
}

// A next host that took an ACP harness after the project's host could not
// be upgraded keeps it when that host dies: the harness stays "running",
// Ensure finds the next host without starting another, and a prompt
// reaches the agent through it.
TEST_F(RealHosts, ANextHostKeepsItsACPHarnessWhenTheHostDies) {
  // A failure note for the current host's lifetime makes another build skip the upgrade and start
  // the harness on a next host. Killing the old host must then leave the harness running, Ensure
  // must return the next host's socket without starting another, and a prompt must reach the
  // agent.
  testsupport::TempDir bin;
  ::chmod(bin.path().c_str(), 0755);
  const std::string sdk = acp_discovery::testing::CopySDKAgent(bin.path());
  if (sdk.empty()) GTEST_SKIP() << "the ACP SDK is not installed (scripts/bootstrap)";
  const std::string log = bin.Join("agent.jsonl");
  testsupport::WriteText(log, "");
  ::chmod(log.c_str(), 0666);
  const std::string ref = std::string(kProject) + "/agent";
  std::string out = AsAccount([&](const Hosts& h) -> std::string {
    auto first = h.Ensure(kProject);
    if (!first) return "ensure: " + first.error().Text();
    auto host = harness_host::LoadHostRecordFile(project_dir_, "host.json");
    if (!host) return "record: " + host.error().Text();
    // The host's hand-over failed in this lifetime: a daemon of another
    // build sends new harnesses to a next host.
    testsupport::WriteText(project_dir_ + "/upgrade.failed",
                           fmt::format("{{\"pid\":{},\"started_at\":{}}}", host->pid, host->started_at));
    const Hosts other = h.WithBuild("another-build");
    auto started = other.Start({.Ref = ref,
                                .Transport = "acp",
                                .Agent = "sdk",
                                .AgentArgv = {sdk, "--log=" + log},
                                .MCPCommand = "/bin/true"});
    if (!started) return "start: " + started.error().Text();
    auto next = harness_host::LoadHostRecordFile(project_dir_, "host.next.json");
    if (!next) return "next record: " + next.error().Text();
    // The started harness's host pid must be the next host's, while the old host still runs.
    std::string text = "on_next=" + std::string(started->Info.host_pid == next->pid ? "yes" : "no") + "\n";
    text += "host_still=" + std::string(::kill(pid_t(host->pid), 0) == 0 ? "yes" : "no") + "\n";
    (void)::kill(pid_t(host->pid), SIGKILL);
    while (::kill(pid_t(host->pid), 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto listed = other.List(kProject);
    if (!listed || listed->size() != 1) return text + "list failed";
    text += "listed=" + (*listed)[0].state + "\n";
    auto found = other.Ensure(kProject);
    text += "ensure=" + (found ? *found : found.error().Text()) + "\n";
    auto still = harness_host::LoadHostRecordFile(project_dir_, "host.next.json");
    text += "same_next=" + std::string(still && still->pid == next->pid ? "yes" : "no") + "\n";
    auto turn = other.Prompt(ref, "01J00000000000000000000001", "hello");
    text += "turn=" + (turn ? turn->State + "/" + turn->StopReason : turn.error().Text()) + "\n";
    auto rec = other.Record(ref);
    text += "after=" + (rec ? rec->Info.state : rec.error().Text()) + "\n";
    text += "ended=" + std::string(other.End(ref, std::nullopt) ? "yes" : "no") + "\n";
    return text;
  });
  auto m = pty::Lines(out);
  EXPECT_EQ(m["on_next"], "yes") << out;
  EXPECT_EQ(m["host_still"], "yes") << out;
  EXPECT_EQ(m["listed"], "running") << out;
  EXPECT_EQ(m["ensure"], project_dir_ + "/host.next.sock") << out;
  EXPECT_EQ(m["same_next"], "yes") << out;
  EXPECT_EQ(m["turn"], "done/end_turn") << out;
  EXPECT_EQ(m["after"], "running") << out;
  EXPECT_EQ(m["ended"], "yes") << out;
  EXPECT_NE(testsupport::ReadText(log).find("\"text\":\"hello\""), std::string::npos) << out;
}

// A daemon of another build upgrades the project's host in place with an
// ACP harness running: the new host process takes the harness over, it is
// listed running under that host and a prompt reaches its agent.
TEST_F(RealHosts, AnUpgradeInPlaceKeepsARunningACPHarnessReachable) {
  // Another build's Ensure upgrades the host while an ACP harness runs. The new host process must
  // take the harness over, reload the agent's session and accept a second prompt, and no next host
  // must appear.
  testsupport::TempDir bin;
  ::chmod(bin.path().c_str(), 0755);
  const std::string sdk = acp_discovery::testing::CopySDKAgent(bin.path());
  if (sdk.empty()) GTEST_SKIP() << "the ACP SDK is not installed (scripts/bootstrap)";
  const std::string log = bin.Join("agent.jsonl");
  testsupport::WriteText(log, "");
  ::chmod(log.c_str(), 0666);
  const std::string ref = std::string(kProject) + "/agent";
  std::string out = AsAccount([&](const Hosts& h) -> std::string {
    auto started = h.Start({.Ref = ref,
                            .Transport = "acp",
                            .Agent = "sdk",
                            .AgentArgv = {sdk, "--log=" + log},
                            .MCPCommand = "/bin/true"});
    if (!started) return "start: " + started.error().Text();
    auto first = h.Prompt(ref, "01J00000000000000000000001", "hello");
    std::string text = "first=" + (first ? first->State : first.error().Text()) + "\n";
    auto old = harness_host::LoadHostRecordFile(project_dir_, "host.json");
    if (!old) return text + "record: " + old.error().Text();
    const Hosts other = h.WithBuild("another-build");
    auto up = other.Ensure(kProject);
    text += "up=" + (up ? *up : up.error().Text()) + "\n";
    auto now = harness_host::LoadHostRecordFile(project_dir_, "host.json");
    if (!now) return text + "record after: " + now.error().Text();
    text += "new_host=" + std::string(now->pid != old->pid ? "yes" : "no") + "\n";
    // The agent starts again under the new host and reloads its session.
    pty::HarnessRecord rec;
    // Polls until the new host marks the record restored; the loop also ends if the record stops
    // being live.
    for (;;) {
      auto r = pty::loadHarnessRecord(started->Dir);
      if (!r) return text + "load: " + r.error().Text();
      rec = *r;
      if (rec.restored_at > 0 || !isLive(rec)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    text += "state=" + rec.state + "\n";
    // The restored record names the new host process as its host.
    text += "under_new=" + std::string(rec.host_pid == now->pid ? "yes" : "no") + "\n";
    auto listed = other.Record(ref);
    text += "listed=" + (listed ? listed->Info.state : listed.error().Text()) + "\n";
    auto again = other.Prompt(ref, "01J00000000000000000000002", "again");
    text += "again=" + (again ? again->State + "/" + again->StopReason : again.error().Text()) + "\n";
    text += "next=" + std::string(fs::exists(project_dir_ + "/host.next.json") ? "yes" : "no") + "\n";
    return text;
  });
  auto m = pty::Lines(out);
  EXPECT_EQ(m["first"], "done") << out;
  EXPECT_EQ(m["up"], project_dir_ + "/host.sock") << out;
  EXPECT_EQ(m["new_host"], "yes") << out;
  EXPECT_EQ(m["state"], "running") << out;
  EXPECT_EQ(m["under_new"], "yes") << out;
  EXPECT_EQ(m["listed"], "running") << out;
  EXPECT_EQ(m["again"], "done/end_turn") << out;
  EXPECT_EQ(m["next"], "no") << out;
  EXPECT_NE(testsupport::ReadText(log).find("\"got\":\"session/load\""), std::string::npos) << out;
  EXPECT_NE(testsupport::ReadText(log).find("\"text\":\"again\""), std::string::npos) << out;
}

}  // namespace
}  // namespace vormel::tenant::harness
