// Terminal harnesses as a harness host starts them: real record folders of
// a throwaway account, the program on a real terminal through the
// account's login shell, the engine serving the record folder's socket.
#include "daemon/internal/tenant/pty/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/protocol/pty_frame.h"
#include "core/protocol/stream.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/tenant/pty/harness_host.h"
#include "daemon/internal/tenant/pty/holders_testing.h"
#include "daemon/internal/tenant/pty/login.h"

namespace vormel::tenant::pty {
namespace {

namespace fs = std::filesystem;
using testsupport::ListDir;
using testsupport::ReadText;

constexpr std::string_view kProject = "2026-12-10-demo";

// Packs v into eight big-endian bytes, most significant first: byte i holds the bits left after
// shifting right by 56 - 8i. For example, 0 gives eight zero bytes, and 258 gives six zero bytes,
// then 0x01, then 0x02.
std::string BE64(std::int64_t v) {
  std::string s(8, '\0');
  // The cast to an unsigned 64-bit value comes before the shift, so a negative v is shifted as
  // unsigned and no sign bits are copied in.
  for (int i = 0; i < 8; ++i) s[i] = char(std::uint64_t(v) >> (56 - 8 * i));
  return s;
}

// Attaches to a harness socket from offset 0 and reads output until it
// holds want, within a bounded number of frames.
std::string ReplayUntil(const std::string& sock, std::string_view want, std::string_view type = {}) {
  // Each call opens its own connection, so every replay starts a new attachment and reads from the
  // ring's start.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The address is value-initialised and the copy stops one byte short. So sun_path always ends in
  // a zero byte; a path that is too long is cut short and the dial then fails.
  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  // A failed dial returns a marker that holds none of the texts the tests look for, so every find
  // check on it comes out false.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "<dial failed>";
  }
  protocol::FdReader r(fd);
  protocol::FdWriter w(fd);
  std::string out;
  // The attach sequence, in order: an eight-byte offset of 0, then a resize frame whose payload is
  // two two-byte big-endian fields (80 and 24, the same size Spec asks for), then input if any. If
  // any write fails, nothing is read.
  if (w.Write(BE64(0)) && protocol::WritePTYFrame(w, protocol::PTYResize, std::string{0, 80, 0, 24}) &&
      (type.empty() || protocol::WritePTYFrame(w, protocol::PTYInput, type))) {
    // Reads stop as soon as want appears or after 2000 frames, whichever is first. A missing text
    // therefore ends in a result without it rather than an endless loop, unless a single read
    // blocks.
    for (int frames = 0; frames < 2000 && out.find(want) == std::string::npos; ++frames) {
      auto f = protocol::ReadPTYFrame(r);
      if (!f) break;
      // Replay frames carry eight bytes ahead of the output, and only the bytes after them are
      // kept. A replay frame shorter than eight bytes adds nothing.
      if (f->type == protocol::PTYReplay && f->payload.size() >= 8) out += f->payload.substr(8);
      // Live frames are pure output and are appended whole. Any other frame type is read and
      // ignored.
      if (f->type == protocol::PTYLive) out += f->payload;
    }
  }
  ::close(fd);
  return out;
}

// Gives the permission bits of path in octal, including the setuid, setgid and sticky bits (mask
// 07777). A file readable and writable only by its owner gives "600". lstat reports a symlink
// itself rather than its target.
std::string Octal(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  return fmt::format("{:o}", st.st_mode & 07777);
}

// Runs every test body as a throwaway account through the holder test fixture. TearDown kills
// every program whose pid a test reported.
class Harnesses : public HolderAccountTest {
 protected:
  Harnesses() : HolderAccountTest("vmtest-harness") {}
  void SetUp() override {
    HolderAccountTest::SetUp();
    // If the base fixture skipped the test or already failed fatally, no account is there to
    // prepare.
    if (IsSkipped() || HasFatalFailure()) return;
    // Each test begins with no harness tree, so record folders and project files from earlier
    // tests cannot turn up in listings.
    RemoveTree(acct_.home + "/.vormel/harness");
    HoldStandInHost(kProject);
  }
  void TearDown() override {
    // Programs run in sessions of their own: end each whole session.
    for (pid_t p : started_) (void)osys::Kill(-p, SIGKILL);
    HolderAccountTest::TearDown();
  }
  // The project folder for kProject under the account's harness tree. Record folders, the project
  // file and the expected error texts are all checked against this path.
  std::string ProjectDir() { return acct_.home + "/.vormel/harness/075789dc6161"; }
  // Runs fn as the test account after resolving it with RequireOwnUID; if that fails, the only
  // line is "err=...". The output is parsed by Lines into a key-to-value map. Any "pid" or "pid2"
  // value is recorded first, so TearDown kills those programs even when a later assertion fails.
  std::map<std::string, std::string> AsAccount(const std::function<std::string(const account::ResolvedUser&)>& fn) {
    auto out = testsupport::RunAs(acct_, [&]() -> std::string {
      auto user = account::RequireOwnUID(acct_.name);
      if (!user) return "err=" + user.error().Text();
      return fn(*user);
    });
    auto m = Lines(out);
    for (const char* key : {"pid", "pid2"}) {
      if (m.contains(key)) started_.push_back(std::stoi(m[key]));
    }
    return m;
  }
  // All specs share the project, the name "sh" and an 80 by 24 terminal. The harness reference is
  // therefore kProject + "/sh", the value the environment test looks for.
  HarnessSpec Spec(std::vector<std::string> argv) {
    return HarnessSpec{.Project = std::string(kProject),
                       .Name = "sh",
                       .Argv = std::move(argv),
                       .Cols = 80,
                       .Rows = 24,
                       .Term = "xterm-256color",
                       .Lang = "en_US.UTF-8"};
  }
};

// Starts a harness, marks it running, serves it until "hi" replays, then
// stops the engine for a hand-over and ends the program.
TEST_F(Harnesses, StartWritesTheRecordAndServesTheTerminal) {
  auto m = AsAccount([&](const account::ResolvedUser& user) {
    std::string out;
    // The record is made under the account's home, and the program runs as the account through its
    // login shell.
    auto h = StartHarness(user, user.Home, Spec({"/bin/sh", "-c", "echo hi; sleep 5"}));
    if (!h) return "err=" + h.error().Text();
    // The pid is printed first, so the program is killed at TearDown even if a later line of this
    // body throws or returns early.
    out += fmt::format("pid={}\n", h->Cmd);
    out += "id=" + h->ID + "\nfolder=" + h->Folder + "\n";
    out += "listing=" + Join(ListDir(h->Folder)) + "\n";
    std::string json = ReadText(h->Folder + "/harness.json");
    // The record file must end exactly with its closing brace, with no trailing newline; the test
    // checks that last character.
    out += "json_last=" + json.substr(json.size() - 1) + "\n";
    out += "json_mode=" + Octal(h->Folder + "/harness.json") + "\n";
    auto disk = loadHarnessRecord(h->Folder);
    // Before MarkHarnessRunning, the record on disk still says "starting" with program_pid 0,
    // while the in-memory Record already holds the pid. The expectations below check both sides of
    // that split.
    out += "state1=" + (disk ? disk->state : disk.error().Text()) + "\n";
    out += fmt::format("program_pid1={}\n", disk ? disk->program_pid : -1);
    out += fmt::format("host_pid_is_self={}\n", disk && disk->host_pid == ::getpid());
    out += "cwd=" + (disk ? disk->cwd : "") + "\n";
    out += fmt::format("mem_pid_is_cmd={}\n", h->Record.program_pid == h->Cmd);
    out += fmt::format("token_len={}\n", h->ResumeToken().size());
    // Marking writes the running state and the program's pid to disk; the reload below shows both.
    if (auto st = MarkHarnessRunning(*h); !st) out += "mark=" + st.error().Text() + "\n";
    auto after = loadHarnessRecord(h->Folder);
    out += "state2=" + (after ? after->state : "") + "\n";
    out += fmt::format("program_pid2_is_cmd={}\n", after && after->program_pid == h->Cmd);

    // The engine serves on its own thread until stop_ctx is cancelled. Its status is written by
    // that thread and read only after Join, so the two never touch it at the same time.
    auto [stop_ctx, stop] = context::WithCancel(context::Background());
    errors::Status engine = errors::Ok();
    auto t = context::Thread::Start(context::Background(),
                                    [&](const context::Context&) { engine = h->RunEngineUntil(stop_ctx); });
    // The replay runs while the engine thread serves the socket, and it returns once "hi" has
    // arrived.
    std::string replay = ReplayUntil(h->SockPath(), "hi");
    out += fmt::format("replayed_hi={}\n", replay.find("hi") != std::string::npos);
    out += fmt::format("can_hand_off={}\n", h->CanHandOff());
    stop();
    t->Join();
    // A cancelled engine is expected to return an error matching ErrEngineHandoff, not Ok; that
    // error is the hand-over signal.
    out += fmt::format("handoff={}\n", !engine && errors::Is(engine.error(), ErrEngineHandoff));
    (void)osys::Kill(-h->Cmd, SIGKILL);
    // WaitProgram reaps the killed program, so no zombie is left behind for TearDown.
    h->WaitProgram();
    return out;
  });
  ASSERT_FALSE(m.contains("err")) << m["err"];
  ASSERT_FALSE(m.contains("raw")) << m["raw"];
  EXPECT_EQ(ReadText(ProjectDir() + "/project"), kProject);
  // A record folder is named by the first 16 characters of the harness id, inside the project
  // folder.
  EXPECT_EQ(m["folder"], ProjectDir() + "/" + m["id"].substr(0, 16));
  // The record folder must hold exactly these five entries in this order: record, metadata, its
  // lock, scrollback and socket.
  EXPECT_EQ(m["listing"], "harness.json,meta.json,meta.lock,scrollback,sock");
  EXPECT_EQ(m["json_last"], "}");
  EXPECT_EQ(m["json_mode"], "600");
  EXPECT_EQ(m["state1"], "starting");
  EXPECT_EQ(m["program_pid1"], "0");
  EXPECT_EQ(m["host_pid_is_self"], "true");
  EXPECT_EQ(m["cwd"], acct_.home);
  EXPECT_EQ(m["mem_pid_is_cmd"], "true");
  EXPECT_EQ(m["token_len"], "43");
  EXPECT_FALSE(m.contains("mark")) << m["mark"];
  EXPECT_EQ(m["state2"], "running");
  EXPECT_EQ(m["program_pid2_is_cmd"], "true");
  EXPECT_EQ(m["replayed_hi"], "true");
  EXPECT_EQ(m["can_hand_off"], "true");
  EXPECT_EQ(m["handoff"], "true");

  std::string json = ReadText(m["folder"] + "/harness.json");
  std::vector<std::string> keys;
  // Collects the top-level keys in file order. Each is found as a newline, two spaces and a quote,
  // and runs up to the next quote. Keys of nested objects are indented further, so they are
  // skipped.
  for (std::size_t at = json.find("\n  \""); at != std::string::npos; at = json.find("\n  \"", at + 1)) {
    keys.push_back(json.substr(at + 4, json.find('"', at + 4) - at - 4));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "project", "argv", "cwd", "state", "started_at", "host_pid",
                                            "program_pid", "aqua"}));
  // The session metadata is written alongside the record. It uses the harness id as its session id
  // and is marked live.
  auto meta = session_metadata::Load(m["folder"] + "/meta.json");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Sid, m["id"]);
  EXPECT_EQ(meta->Status, "live");
  EXPECT_EQ(meta->Cols, 80);
  EXPECT_EQ(meta->Cwd, acct_.home);
  EXPECT_FALSE(meta->Shell.empty());
}

// The program sees the harness's id, reference and the engine's resume token.
TEST_F(Harnesses, ProgramEnvironmentCarriesTheHarnessAndToken) {
  auto m = AsAccount([&](const account::ResolvedUser& user) {
    std::string out;
    auto h = StartHarness(
        user, user.Home,
        Spec({"/bin/sh", "-c", "echo tok=$OSC7577_TOKEN; echo sid=$VORMEL_SID; echo h=$VORMEL_HARNESS; sleep 5"}));
    if (!h) return "err=" + h.error().Text();
    out += fmt::format("pid={}\n", h->Cmd);
    auto [stop_ctx, stop] = context::WithCancel(context::Background());
    auto t = context::Thread::Start(context::Background(),
                                    [&](const context::Context&) { (void)h->RunEngineUntil(stop_ctx); });
    // Each line is shorter than the terminal, so a repaint keeps it whole.
    std::string got = ReplayUntil(h->SockPath(), "h=2026-12-10-demo/sh");
    // The token must be non-empty: otherwise "tok=" followed by an empty token would match any
    // "tok=" line.
    out += fmt::format("token={}\n",
                       !h->ResumeToken().empty() && got.find("tok=" + h->ResumeToken()) != std::string::npos);
    out += fmt::format("sid={}\n", got.find("sid=" + h->ID) != std::string::npos);
    out += fmt::format("ref={}\n", got.find("h=2026-12-10-demo/sh") != std::string::npos);
    stop();
    t->Join();
    (void)osys::Kill(-h->Cmd, SIGKILL);
    h->WaitProgram();
    return out;
  });
  ASSERT_FALSE(m.contains("err")) << m["err"];
  EXPECT_EQ(m["token"], "true");
  EXPECT_EQ(m["sid"], "true");
  EXPECT_EQ(m["ref"], "true");
}

// The old host stops its engine and hands terminal and listener over; the
// new one adopts them and serves the same program, which never noticed.
TEST_F(Harnesses, HandOverKeepsTheProgramAndItsSocket) {
  auto m = AsAccount([&](const account::ResolvedUser& user) {
    std::string out;
    auto old_host =
        StartHarness(user, user.Home, Spec({"/bin/sh", "-c", "echo before; read x; echo after-$x; sleep 5"}));
    if (!old_host) return "err=" + old_host.error().Text();
    out += fmt::format("pid={}\n", old_host->Cmd);
    (void)MarkHarnessRunning(*old_host);
    {
      auto [stop_ctx, stop] = context::WithCancel(context::Background());
      auto t = context::Thread::Start(context::Background(),
                                      [&](const context::Context&) { (void)old_host->RunEngineUntil(stop_ctx); });
      // The program prints "before" and then blocks in read. It is still alive, waiting for input,
      // when the first engine stops.
      out += fmt::format("old_served={}\n",
                         ReplayUntil(old_host->SockPath(), "before").find("before") != std::string::npos);
      stop();
      t->Join();
    }
    // The old host yields its terminal master and its socket listener, but only after its engine
    // has stopped.
    auto files = old_host->HandoffFiles();
    if (!files) return out + "err=" + files.error().Text();
    // What the hand-over socket carries: copies of both descriptors.
    int master = ::fcntl(files->master, F_DUPFD_CLOEXEC, 0);
    std::string project_dir = ProjectDir();
    // The new host is built from the project folder, the duplicated master, the listener and the
    // old record, with no new program started.
    auto adopted = AdoptHarness(project_dir, master, files->listener, old_host->Record);
    if (!adopted) return out + "err=" + adopted.error().Text();
    // The new host keeps the old resume token, so clients holding it can still resume.
    adopted->UseResumeToken(old_host->ResumeToken());
    pid_t program = old_host->Cmd;
    // After Abandon, the checks below expect the socket file still in place and the program still
    // alive. kill with signal 0 only tests whether the process exists.
    old_host->Abandon();
    out += fmt::format("sock_kept={}\n", fs::exists(adopted->SockPath()));
    out += fmt::format("program_alive={}\n", ::kill(program, 0) == 0);
    out += fmt::format("token_kept={}\n",
                       !adopted->ResumeToken().empty() && adopted->ResumeToken() == old_host->ResumeToken());
    auto [stop_ctx, stop] = context::WithCancel(context::Background());
    auto t = context::Thread::Start(context::Background(),
                                    [&](const context::Context&) { (void)adopted->RunEngineUntil(stop_ctx); });
    // Sends "go" and a carriage return as input, so read x takes "go" and the program prints
    // "after-go". The replay must also hold "before", which shows the ring outlived the hand-over.
    std::string replay = ReplayUntil(adopted->SockPath(), "after-go", "go\r");
    out += fmt::format("new_served={}\n",
                       replay.find("before") != std::string::npos && replay.find("after-go") != std::string::npos);
    stop();
    t->Join();
    (void)osys::Kill(-program, SIGKILL);
    // The program is still reaped through old_host, which started it.
    old_host->WaitProgram();
    return out;
  });
  ASSERT_FALSE(m.contains("err")) << m["err"];
  EXPECT_EQ(m["old_served"], "true");
  EXPECT_EQ(m["sock_kept"], "true");
  EXPECT_EQ(m["program_alive"], "true");
  EXPECT_EQ(m["token_kept"], "true");
  EXPECT_EQ(m["new_served"], "true");
}

TEST_F(Harnesses, FailedStartsLeaveNoRecordFolder) {
  struct Case {
    std::string name;
    HarnessSpec spec;
    std::string want;  // the error's beginning
    // Only the bad working folder gets as far as making the project folder. Every other case is
    // refused by validation before anything is written.
    bool project_made;
  };
  std::vector<Case> cases = {
      {"invalid project", {.Project = "2026-12-10-Demo", .Name = "sh", .Argv = {"/bin/true"}}, "protocol: ", false},
      {"name of 65",
       {.Project = std::string(kProject), .Name = std::string(65, 'n'), .Argv = {"/bin/true"}},
       "protocol: harness name is too long: 65 bytes exceeds 64",
       false},
      {"name with slash",
       {.Project = std::string(kProject), .Name = "a/b", .Argv = {"/bin/true"}},
       "protocol: harness reference needs exactly one /",
       false},
      {"no program",
       {.Project = std::string(kProject), .Name = "sh"},
       "tenant/pty: a harness needs a program to run",
       false},
      {"bad id",
       {.ID = "XYZ", .Project = std::string(kProject), .Name = "sh", .Argv = {"/bin/true"}},
       "tenant/pty: invalid harness id \"XYZ\"",
       false},
      {"missing working folder",
       {.Project = std::string(kProject), .Name = "sh", .Argv = {"/bin/true"}, .Cwd = "/nonexistent-harness-cwd"},
       "tenant/pty: start harness program as ",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree is cleared for each case, so a project folder left by one case cannot satisfy or
    // break the next.
    RemoveTree(acct_.home + "/.vormel/harness");
    auto m = AsAccount([&](const account::ResolvedUser& user) {
      auto h = StartHarness(user, user.Home, c.spec);
      // A harness that starts against expectation reports its pid, so TearDown still kills it.
      if (h) return fmt::format("pid={}\nstarted=1\n", h->Cmd);
      return "err=" + h.error().Text();
    });
    EXPECT_FALSE(m.contains("started"));
    // Only the error's beginning is compared. Texts ending in paths or the account name vary from
    // run to run.
    EXPECT_TRUE(m["err"].starts_with(c.want)) << m["err"];
    if (c.project_made) {
      // The project's name and no record folder: lock files a sweep of
      // the account may leave are no record.
      std::vector<std::string> left;
      // Keeps only the project file and any folders. Loose lock files are not records, so they are
      // left out of the comparison.
      for (auto& n : ListDir(ProjectDir())) {
        if (n == "project" || fs::is_directory(ProjectDir() + "/" + n)) left.push_back(n);
      }
      EXPECT_EQ(left, std::vector<std::string>{"project"});
    } else {
      EXPECT_FALSE(fs::exists(acct_.home + "/.vormel/harness/075789dc6161"));
    }
  }
}

TEST_F(Harnesses, GivenIDWhoseFolderExistsIsRefused) {
  auto m = AsAccount([&](const account::ResolvedUser& user) {
    HarnessSpec s = Spec({"/bin/true"});
    // A valid 32-character id, which gives the record folder "0123456789abcdef".
    s.ID = "0123456789abcdef0123456789abcdef";
    auto p = harnessPathsFor(user.Username, user.Home, kProject, s.ID);
    // The folders are made ahead of time and a file is put in the record folder, so StartHarness
    // finds an occupied folder.
    if (!p || !makeHarnessFolders(kProject, *p)) return std::string("err=setup");
    testsupport::WriteText(p->record_dir + "/keep", "x");
    auto h = StartHarness(user, user.Home, s);
    return h ? fmt::format("pid={}\n", h->Cmd) : "refused=" + h.error().Text();
  });
  EXPECT_EQ(m["refused"],
            "tenant/pty: a record folder for that harness id already exists: 0123456789abcdef0123456789abcdef");
  // A refused start leaves the existing folder exactly as it was, holding only the file written
  // above.
  EXPECT_EQ(ListDir(ProjectDir() + "/0123456789abcdef"), std::vector<std::string>{"keep"});
}

TEST_F(Harnesses, FreshIDsThatCollideAreDrawnAgainFourTimes) {
  auto m = AsAccount([&](const account::ResolvedUser& user) {
    std::string out;
    int draws = 0;
    // For this scope, every id drawn is the same fixed id, and the count of draws is kept.
    osys::Override ids(harnessIDSource, [&]() -> errors::Result<std::string> {
      ++draws;
      return std::string("0123456789abcdef0123456789abcdef");
    });
    // The first genesis takes the fixed id's folder. Closing it leaves the folder in place, so
    // every later draw collides with it.
    auto first = harnessGenesis(user, user.Home, Spec({"/bin/true"}));
    if (!first) return "err=" + first.error().Text();
    closeHarnessGenesis(*first);
    // The count is reset so that only the second genesis's draws are counted: 4 in all, after
    // which it fails with the colliding folder in the error.
    draws = 0;
    auto second = harnessGenesis(user, user.Home, Spec({"/bin/true"}));
    out += fmt::format("draws={}\n", draws);
    out += "second=" + (second ? std::string("made") : second.error().Text()) + "\n";
    return out;
  });
  EXPECT_EQ(m["draws"], "4");
  EXPECT_EQ(m["second"], "tenant/pty: harness record folder already exists: " + ProjectDir() + "/0123456789abcdef");
}

TEST_F(Harnesses, ResumeRestartsAnInterruptedRecordInPlace) {
  auto m = AsAccount([&](const account::ResolvedUser& user) {
    std::string out;
    auto h = StartHarness(user, user.Home, Spec({"/bin/sh", "-c", "echo first; sleep 5"}));
    if (!h) return "err=" + h.error().Text();
    out += fmt::format("pid={}\n", h->Cmd);
    {
      // The first run's output reaches the ring.
      auto [stop_ctx, stop] = context::WithCancel(context::Background());
      auto t = context::Thread::Start(context::Background(),
                                      [&](const context::Context&) { (void)h->RunEngineUntil(stop_ctx); });
      out += fmt::format("first_replayed={}\n", ReplayUntil(h->SockPath(), "first").find("first") != std::string::npos);
      stop();
      t->Join();
    }
    (void)osys::Kill(-h->Cmd, SIGKILL);
    h->WaitProgram();
    std::string id = h->ID, folder = h->Folder;
    // A default Meta stands in if loading fails. The creation time must survive the resume
    // unchanged.
    std::int64_t created = session_metadata::Load(folder + "/meta.json").value_or(session_metadata::Meta{}).CreatedAt;
    *h = Harness{};  // the old host is gone, leaving a stale socket file

    HarnessSpec s = Spec({"/bin/sh", "-c", "echo second; sleep 5"});
    s.ID = id;
    // Not interrupted (still starting): refused, nothing changed.
    auto early = ResumeHarness(user, user.Home, s);
    out += "starting=" + (early ? std::string("resumed") : early.error().Text()) + "\n";

    // The record as a gone host leaves it, with a start in the future, a
    // pending restart mark and fields a resume drops.
    auto rec = loadHarnessRecord(folder);
    rec->state = std::string(kHarnessInterrupted);
    // The stored start is pushed 1000 ahead. The resumed start comes out as that value plus 1, so
    // started_at_step is expected to be 1.
    rec->started_at += 1000;
    rec->transport = "acp";
    rec->context_tokens = 200000;
    // A pending restart mark at 5. After the mark is moved on disk below, MarkHarnessRunning must
    // report it as started at the disk's value.
    rec->restart = HarnessRestart{.at = 5, .of = rec->started_at, .state = std::string(kRestartPending)};
    (void)saveHarnessRecord(folder, *rec);
    std::int64_t old_start = rec->started_at;

    // Asking for aqua=true against a record made with aqua=false is refused, and the error names
    // the record's reference and aqua value.
    HarnessSpec aqua = s;
    aqua.Aqua = true;
    auto other = ResumeHarness(user, user.Home, aqua);
    out += "aqua=" + (other ? std::string("resumed") : other.error().Text()) + "\n";

    auto r = ResumeHarness(user, user.Home, s);
    if (!r) return out + "err=" + r.error().Text();
    out += fmt::format("pid2={}\n", r->Cmd);
    auto disk = loadHarnessRecord(folder);
    out += fmt::format("same_id={}\nsame_folder={}\n", r->ID == id, r->Folder == folder);
    out += "state=" + disk->state + "\n";
    out += fmt::format("started_at_step={}\n", disk->started_at - old_start);
    // A resume clears transport and context_tokens, leaving an empty string and 0.
    out += "transport=" + disk->transport + "\n";
    out += fmt::format("context_tokens={}\n", disk->context_tokens);
    // The resumed record takes the new spec's argv; its last element is the shell's -c script.
    out += "argv2=" + disk->argv.back() + "\n";
    out += fmt::format(
        "created_kept={}\n",
        session_metadata::Load(folder + "/meta.json").value_or(session_metadata::Meta{}).CreatedAt == created);
    // The in-memory record was read before the sweep's mark moved; the mark
    // on disk is what MarkHarnessRunning turns "started".
    auto marked = loadHarnessRecord(folder);
    // The mark on disk is moved to 9 after r read its copy. The expected restart_at of 9 shows
    // that MarkHarnessRunning goes by the disk record, not its own copy.
    marked->restart->at = 9;
    (void)saveHarnessRecord(folder, *marked);
    if (auto st = MarkHarnessRunning(*r); !st) out += "mark=" + st.error().Text() + "\n";
    auto running = loadHarnessRecord(folder);
    out += "state_after_mark=" + running->state + "\n";
    out += "restart_state=" + running->restart->state + "\n";
    out += fmt::format("restart_at={}\n", running->restart->at);

    auto [stop_ctx, stop] = context::WithCancel(context::Background());
    auto t = context::Thread::Start(context::Background(),
                                    [&](const context::Context&) { (void)r->RunEngineUntil(stop_ctx); });
    // The replay must show both runs' output, so the scrollback from the first run is kept when
    // the record is reused.
    std::string replay = ReplayUntil(r->SockPath(), "second");
    out += fmt::format("replay_has_both={}\n",
                       replay.find("first") != std::string::npos && replay.find("second") != std::string::npos);
    stop();
    t->Join();
    (void)osys::Kill(-r->Cmd, SIGKILL);
    r->WaitProgram();

    // An exited record is not reused.
    auto ex = loadHarnessRecord(folder);
    // An exited record is refused just like a starting one; only interrupted records can be
    // resumed.
    ex->state = std::string(kHarnessExited);
    (void)saveHarnessRecord(folder, *ex);
    auto exited = ResumeHarness(user, user.Home, s);
    out += "exited=" + (exited ? std::string("resumed") : exited.error().Text()) + "\n";
    return out;
  });
  ASSERT_FALSE(m.contains("err")) << m["err"];
  std::string id = "";
  EXPECT_TRUE(m["starting"].starts_with("tenant/pty: only an interrupted harness record can be reused: "))
      << m["starting"];
  EXPECT_TRUE(m["starting"].ends_with(" is starting")) << m["starting"];
  EXPECT_TRUE(m["aqua"].starts_with("tenant/pty: the reused record names another harness: ")) << m["aqua"];
  EXPECT_TRUE(m["aqua"].ends_with(" is 2026-12-10-demo/sh aqua=false")) << m["aqua"];
  EXPECT_EQ(m["same_id"], "true");
  EXPECT_EQ(m["same_folder"], "true");
  EXPECT_EQ(m["state"], "starting");
  EXPECT_EQ(m["started_at_step"], "1");
  EXPECT_EQ(m["transport"], "");
  EXPECT_EQ(m["context_tokens"], "0");
  EXPECT_EQ(m["argv2"], "echo second; sleep 5");
  EXPECT_EQ(m["created_kept"], "true");
  EXPECT_FALSE(m.contains("mark")) << m["mark"];
  EXPECT_EQ(m["state_after_mark"], "running");
  EXPECT_EQ(m["restart_state"], "started");
  EXPECT_EQ(m["restart_at"], "9");
  EXPECT_EQ(m["first_replayed"], "true");
  EXPECT_EQ(m["replay_has_both"], "true");
  EXPECT_TRUE(m["exited"].starts_with("tenant/pty: only an interrupted harness record can be reused: ")) << m["exited"];
  EXPECT_TRUE(m["exited"].ends_with(" is exited")) << m["exited"];
}

TEST_F(Harnesses, FailedResumePutsTheRecordBackToInterrupted) {
  auto m = AsAccount([&](const account::ResolvedUser& user) {
    std::string out;
    // Makes a record folder without starting any program, and then hand-edits the record into an
    // interrupted state.
    auto g = harnessGenesis(user, user.Home, Spec({"/bin/true"}));
    if (!g) return "err=" + g.error().Text();
    closeHarnessGenesis(*g);
    auto rec = loadHarnessRecord(g->folder);
    rec->state = std::string(kHarnessInterrupted);
    // host_pid is set to 1 so the check below can show that the failed resume rewrote it to this
    // process.
    rec->host_pid = 1;
    (void)saveHarnessRecord(g->folder, *rec);
    HarnessSpec s = Spec({"/bin/true"});
    s.ID = g->id;
    // A working folder that does not exist makes the program start fail after the record was
    // reused.
    s.Cwd = "/nonexistent-harness-cwd";
    auto r = ResumeHarness(user, user.Home, s);
    out += "resume=" + (r ? std::string("resumed") : r.error().Text()) + "\n";
    auto after = loadHarnessRecord(g->folder);
    // After the failure, the record is back to "interrupted" with an end time set. harness.json is
    // kept and the socket file is removed.
    out += "state=" + after->state + "\n";
    out += fmt::format("ended_set={}\n", after->ended_at > 0);
    out += fmt::format("host_is_self={}\n", after->host_pid == ::getpid());
    out += fmt::format("folder_kept={}\n", fs::exists(g->folder + "/harness.json"));
    out += fmt::format("sock_gone={}\n", !fs::exists(g->folder + "/sock"));
    return out;
  });
  ASSERT_FALSE(m.contains("err")) << m["err"];
  EXPECT_TRUE(m["resume"].starts_with("tenant/pty: start harness program as ")) << m["resume"];
  EXPECT_EQ(m["state"], "interrupted");
  EXPECT_EQ(m["ended_set"], "true");
  EXPECT_EQ(m["host_is_self"], "true");
  EXPECT_EQ(m["folder_kept"], "true");
  EXPECT_EQ(m["sock_gone"], "true");
}

// The quoting for each login shell, identified by running it.
TEST(HarnessProgram, CommandLineFollowsTheLoginShell) {
  struct Case {
    std::string shell;
    std::string want;  // the line, or the error
  };
  const std::vector<std::string> argv = {"ls", "-l", "a\\b"};
  // bash and dash quote each argument in single quotes after exec, and zsh puts "command" after
  // exec. fish refuses any backslash, and the error gives the argument's zero-based index: "a\\b"
  // is argv[2].
  for (const Case& c : std::vector<Case>{
           {"/bin/bash", "exec 'ls' '-l' 'a\\b'"},
           {"/bin/dash", "exec 'ls' '-l' 'a\\b'"},
           {"/usr/bin/zsh", "exec command 'ls' '-l' 'a\\b'"},
           {"/usr/bin/fish",
            "tenant/pty: a program argument holds a backslash, which this login shell's quoting does not keep: "
            "/usr/bin/fish, argument 2"},
       }) {
    SCOPED_TRACE(c.shell);
    // GTEST_SKIP returns from the whole test, so a missing shell also skips the remaining cases
    // and the checks after this loop.
    if (!fs::exists(c.shell)) GTEST_SKIP() << c.shell << " is not installed";
    auto line = programCommandLine(c.shell, argv);
    EXPECT_EQ(line ? *line : line.error().Text(), c.want);
  }
  auto quote = programCommandLine("/bin/bash", {"it's"});
  ASSERT_TRUE(quote);
  // A single quote is written by closing the quote, adding an escaped quote and reopening: it's
  // becomes 'it'\''s'.
  EXPECT_EQ(*quote, "exec 'it'\\''s'");
  auto empty = programCommandLine("/bin/bash", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "tenant/pty: a harness needs a program to run");
}

TEST(HarnessProgram, EnvironmentIsExactlyTheList) {
  account::ResolvedUser user{
      .Username = "alice", .UID = 1000, .GID = 1000, .Home = "/home/alice", .Shell = "/bin/bash"};
  launchValues l{.account = "alice",
                 .term = "xterm-256color",
                 .color_term = "truecolor",
                 .lang = "en_US.UTF-8",
                 .sid = "0123456789abcdef0123456789abcdef",
                 .harness = "2026-12-10-demo/sh"};
  // The environment is exactly this list in this order. PATH and TMPDIR are fixed values, and the
  // token comes last.
  EXPECT_EQ(programEnv(user, "tok", l),
            (std::vector<std::string>{"HOME=/home/alice", "USER=alice", "LOGNAME=alice", "SHELL=/bin/bash",
                                      "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "TERM=xterm-256color",
                                      "LANG=en_US.UTF-8", "TMPDIR=/tmp", "COLORTERM=truecolor",
                                      "VORMEL_SID=0123456789abcdef0123456789abcdef",
                                      "VORMEL_HARNESS=2026-12-10-demo/sh", "OSC7577_TOKEN=tok"}));
  // Without a token (the root account) and an invalid colour term.
  l.color_term = "bogus";
  auto env = programEnv(user, "", l);
  EXPECT_EQ(env.back(), "VORMEL_HARNESS=2026-12-10-demo/sh");
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("COLORTERM="); }), 0);
}

// The record socket would be 104 bytes: refused before anything is made.
TEST(HarnessProgram, LongRecordSocketIsRefusedBeforeAnyFolder) {
  testsupport::TempDir base;
  // The length of the part of the socket path that follows the home folder.
  std::size_t fixed = std::string("/.vormel/harness/075789dc6161/0123456789abcdef/sock").size();
  // The home is padded with 'h' so the full path is exactly 104 bytes: base, plus 1 for the slash,
  // plus (104 - fixed - base - 1), plus fixed, adds up to 104.
  std::string home = base.path() + "/" + std::string(104 - fixed - base.path().size() - 1, 'h');
  account::ResolvedUser user{.Username = "someone", .Home = home, .Shell = "/bin/sh"};
  HarnessSpec spec{
      .ID = "0123456789abcdef0123456789abcdef", .Project = std::string(kProject), .Name = "sh", .Argv = {"/bin/true"}};
  // The length check comes before any folder is made, so the padded home is never created.
  auto h = StartHarness(user, home, spec);
  ASSERT_FALSE(h);
  EXPECT_TRUE(errors::Is(h.error(), ErrSocketPathTooLong)) << h.error().Text();
  EXPECT_TRUE(h.error().Text().ends_with("/sock is 104 bytes, over the 103 a socket path can hold on linux"))
      << h.error().Text();
  EXPECT_FALSE(fs::exists(home));
}

TEST(HarnessProgram, ResumeTokenShape) {
  Harness h;
  // 22 characters is accepted as a valid token.
  const std::string good(22, 'a');
  h.UseResumeToken(good);
  EXPECT_EQ(h.ResumeToken(), good);
  // Each of these is ignored and the previous token stays in place: 21 characters is too short, 65
  // is too long, + and / are outside the accepted characters, and an empty string is refused.
  for (const std::string& bad : {std::string(21, 'b'), std::string(65, 'c'), std::string(30, 'd') + "+",
                                 std::string(30, 'e') + "/", std::string()}) {
    h.UseResumeToken(bad);
    EXPECT_EQ(h.ResumeToken(), good) << bad;
  }
  // 64 characters is still accepted.
  h.UseResumeToken(std::string(64, 'Z') + "");
  EXPECT_EQ(h.ResumeToken(), std::string(64, 'Z'));
  // Letters of both cases, digits, - and _ are all accepted.
  h.UseResumeToken("Az09-_Az09-_Az09-_Az09-_");
  EXPECT_EQ(h.ResumeToken(), "Az09-_Az09-_Az09-_Az09-_");
}

}  // namespace
}  // namespace vormel::tenant::pty
