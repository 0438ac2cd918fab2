// The listing, its index and the live count over real session folders with
// real sockets: listening, refusing and missing.
#include "daemon/internal/tenant/session/listing.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/on_disk_ring/ring.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/tenant/session/listen_testing.h"

namespace vormel::tenant::session {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// Formats n + 0xa0 as 32 lower-case hex digits, zero-padded; Sid(1) is thirty zeros then "a1". The
// width is fixed, so name order matches n order and listing rows come back in the order the
// folders were made.
std::string Sid(int n) { return fmt::format("{:032x}", n + 0xa0); }

// Fixture over the scratch home: root_ is the sessions root, user_ the resolved account and home_
// the home folder. Listening sockets made by Serve stay open until TearDown.
class Sessions : public ScratchHomeTest {
 protected:
  // Closing the kept descriptors here means a serving socket never outlives its test.
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }

  // A session folder with meta.json of the given status.
  std::string Make(const std::string& sid, const std::string& status) {
    // Each record gets holder 4242 and CreatedAt 100, so sameHolderAs in
    // RuleNeedsProofAndALiveRecord can be given a different holder. EXPECT is used rather than
    // ASSERT because the helper must return the folder.
    std::string dir = root_ + "/" + sid;
    fs::create_directories(dir);
    session_metadata::Meta m{.Sid = sid, .CreatedAt = 100, .Status = status, .HolderPID = 4242};
    EXPECT_TRUE(session_metadata::Save(dir + "/meta.json", m));
    return dir;
  }
  // A socket that accepts.
  void Serve(const std::string& dir) { fds_.push_back(ListenAt(dir + "/sock")); }
  // A socket file with nobody listening.
  void Refuse(const std::string& dir) { ::close(ListenAt(dir + "/sock")); }
  // A record that fails to load yields a text that matches no status, so a mismatch shows the load
  // error.
  std::string Status(const std::string& dir) {
    auto m = session_metadata::Load(dir + "/meta.json");
    return m ? m->Status : "unreadable: " + m.error().Text();
  }

  std::vector<int> fds_;
};

// Listing a missing root neither fails nor creates it, and the count is zero.
TEST_F(Sessions, NoSessionsFolder) {
  auto rows = listSessions(user_);
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_TRUE(rows->empty());
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_EQ(*countLive(user_, ""), 0);
}

// Even with no sessions the index is written: "[]" with no trailing newline, mode 0600.
TEST_F(Sessions, EmptyFolderWritesAnEmptyIndex) {
  fs::create_directories(root_);
  auto rows = listSessions(user_);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(ReadText(root_ + "/index.json"), "[]");
  EXPECT_EQ(testsupport::PermBits(root_ + "/index.json"), 0600);
}

TEST_F(Sessions, RowsAndIndex) {
  std::string alive = Make(Sid(1), "live");
  Serve(alive);
  // With no socket file at all, the holder counts as provably gone, like a refused socket.
  std::string gone = Make(Sid(2), "live");  // no socket file at all
  std::string refused = Make(Sid(3), "exited");
  Refuse(refused);
  {
    // A 4096-byte ring holding "hello" gives OutputBytes 5. DiskBytes adds the header, the ring
    // capacity, transcript (3) and transcript.idx (8). transcript.times is not counted.
    auto ring = on_disk_ring::Ring::Open(alive + "/scrollback", 4096);
    ASSERT_TRUE(ring);
    ASSERT_TRUE((*ring)->Write("hello"));
  }
  WriteText(alive + "/transcript", "abc");
  WriteText(alive + "/transcript.idx", "12345678");
  WriteText(alive + "/transcript.times", "not counted");
  fs::create_directories(home_.path() + "/.vormel/stats");
  WriteText(
      home_.path() + "/.vormel/stats/" + Sid(1) + ".json",
      R"({"sid":")" + Sid(1) +
          R"(","created_at":1,"updated_at":2,"reestablish_count":3,"shell_exits":0,"last_exit_code":-1,"bytes_total":0})");
  // An unparsable statistics file leaves Stats empty for that row; it does not fail the listing.
  WriteText(home_.path() + "/.vormel/stats/" + Sid(2) + ".json", "{broken");
  // Left out: no meta.json, an upper-case name, a plain file, a link.
  fs::create_directories(root_ + "/" + Sid(4));
  Make("0123456789ABCDEF0123456789ABCDEF", "live");
  WriteText(root_ + "/" + Sid(5), "file");
  fs::create_directory_symlink(alive, root_ + "/" + Sid(6));

  auto rows = listSessions(user_);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 3u);
  const auto& a = (*rows)[0];
  EXPECT_EQ(a.Meta.Sid, Sid(1));
  EXPECT_TRUE(a.Alive);
  EXPECT_FALSE(a.HolderGone);
  EXPECT_EQ(a.OutputBytes, 5);
  // For example, with a header size H this is H + 4096 + 3 + 8.
  EXPECT_EQ(a.DiskBytes, on_disk_ring::kHeaderSize + 4096 + 3 + 8);
  EXPECT_GT(a.LastOutputAt, 0);
  ASSERT_TRUE(a.Stats);
  EXPECT_EQ(a.Stats->ReestablishCount, 3);
  EXPECT_EQ(a.Dir, alive);
  const auto& g = (*rows)[1];
  EXPECT_FALSE(g.Alive);
  EXPECT_TRUE(g.HolderGone);
  EXPECT_EQ(g.OutputBytes, 0);
  EXPECT_EQ(g.DiskBytes, 0);
  EXPECT_EQ(g.LastOutputAt, 0);
  EXPECT_FALSE(g.Stats);
  // The exited, refusing session is also reported gone, though its status is not live.
  EXPECT_TRUE((*rows)[2].HolderGone);

  std::string index = ReadText(root_ + "/index.json");
  // The index is exactly the pretty JSON of the returned rows. The rows' Dir must not appear in
  // the file, and holder_gone appears only when true.
  auto back = json::MarshalIndent(*rows);
  EXPECT_EQ(index, *back);
  EXPECT_NE(index.find("\n  {\n    \"meta\": {\n      \"sid\": \"" + Sid(1)), std::string::npos) << index;
  // holder_gone only where true, stats only where loaded, no folder path.
  EXPECT_EQ(index.find("holder_gone\": false"), std::string::npos);
  EXPECT_NE(index.find("\"holder_gone\": true"), std::string::npos);
  EXPECT_EQ(index.find(alive), std::string::npos);
  // No trailing newline: the index text is the encoder's output as it stands.
  EXPECT_NE(index.back(), '\n');
  // Each write goes through a temporary file renamed over the index, so none may be left behind.
  for (const auto& name : testsupport::ListDir(root_)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

// Forty listings race from four threads. Each rename replaces the index with a complete text, so
// the final file equals a single listing's output.
TEST_F(Sessions, ConcurrentListingsEachWriteAWholeIndex) {
  for (int i = 0; i < 6; ++i) Make(Sid(i), "exited");
  auto one = json::MarshalIndent(*listSessions(user_));
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 10; ++k) EXPECT_TRUE(listSessions(user_));
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ReadText(root_ + "/index.json"), *one);
  for (const auto& name : testsupport::ListDir(root_)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST_F(Sessions, AListingOfUnchangedSessionsLeavesTheIndexAsItIs) {
  std::string dir = Make(Sid(1), "exited");
  Refuse(dir);
  ASSERT_TRUE(listSessions(user_));
  const std::string index = root_ + "/index.json";
  struct stat first{};
  // The inode is recorded so the second listing can be shown not to have renamed a new file over
  // it.
  ASSERT_EQ(::stat(index.c_str(), &first), 0);
  ASSERT_TRUE(listSessions(user_));
  struct stat again{};
  ASSERT_EQ(::stat(index.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, first.st_ino);  // not replaced

  // A changed row, an index removed or rewritten by someone else: written.
  Make(Sid(2), "live");
  auto rows = listSessions(user_);
  ASSERT_TRUE(rows);
  // A changed set of rows rewrites the index; so does a removed index, and one whose text someone
  // else replaced with "[]".
  EXPECT_EQ(ReadText(index), *json::MarshalIndent(*rows));
  ASSERT_EQ(::unlink(index.c_str()), 0);
  ASSERT_TRUE(listSessions(user_));
  EXPECT_EQ(ReadText(index), *json::MarshalIndent(*rows));
  WriteText(index, "[]");
  ASSERT_TRUE(listSessions(user_));
  EXPECT_EQ(ReadText(index), *json::MarshalIndent(*rows));
  EXPECT_EQ(testsupport::PermBits(index), 0600);
}

TEST_F(Sessions, AnEndedSessionProvenGoneIsNotProbedAgain) {
  std::string ended = Make(Sid(1), "exited");
  Refuse(ended);
  std::string missing = Make(Sid(2), "closed");  // no socket file
  std::string live = Make(Sid(3), "live");
  Serve(live);
  std::map<std::string, int> probes;
  // The override swaps holderProbe for this scope and counts probes per session folder: the socket
  // path cut at its last '/'. The real probe still answers.
  osys::Override<std::function<Probe(std::string_view)>> counted(holderProbe, [&](std::string_view p) {
    ++probes[std::string(p.substr(0, p.rfind('/')))];
    return probeHolder(p);
  });
  for (int i = 0; i < 3; ++i) {
    auto rows = listSessions(user_);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_TRUE((*rows)[0].HolderGone);
    EXPECT_TRUE((*rows)[1].HolderGone);
    EXPECT_TRUE((*rows)[2].Alive);
  }
  // ended and missing were probed by the first listing only. The later two reused its reading
  // because the record, ring, statistics and socket files were unchanged.
  EXPECT_EQ(probes[ended], 1);
  EXPECT_EQ(probes[missing], 1);
  EXPECT_EQ(probes[live], 3);  // a live record is always asked
  EXPECT_TRUE(knownEnded(ended));
  EXPECT_FALSE(knownEnded(live));

  // A record or statistics file replaced shows at once.
  session_metadata::Meta renamed{.Sid = Sid(1), .Name = "work", .CreatedAt = 100, .Status = "exited"};
  ASSERT_TRUE(session_metadata::Save(ended + "/meta.json", renamed));
  EXPECT_FALSE(knownEnded(ended));  // a new record is read again
  // Replacing missing's statistics file also invalidates its earlier reading, so the listing below
  // probes it a second time.
  fs::create_directories(home_.path() + "/.vormel/stats");
  WriteText(
      home_.path() + "/.vormel/stats/" + Sid(2) + ".json",
      R"({"sid":")" + Sid(2) +
          R"(","created_at":1,"updated_at":2,"reestablish_count":7,"shell_exits":0,"last_exit_code":-1,"bytes_total":0})");
  {
    auto rows = listSessions(user_);
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)[0].Meta.Name, "work");
    ASSERT_TRUE((*rows)[1].Stats);
    EXPECT_EQ((*rows)[1].Stats->ReestablishCount, 7);
  }

  // A new socket file, one that appears, or a record live again: asked again.
  ASSERT_EQ(::unlink((ended + "/sock").c_str()), 0);
  Serve(ended);
  Serve(missing);
  auto rows = listSessions(user_);
  ASSERT_TRUE(rows);
  EXPECT_TRUE((*rows)[0].Alive);
  EXPECT_TRUE((*rows)[1].Alive);
  // 1 from the first listings, 1 after the record or statistics change, 1 for the new socket.
  EXPECT_EQ(probes[ended], 3);  // asked again after the new record, and for the new socket
  EXPECT_EQ(probes[missing], 3);
  // Probed once while interrupted, then again once its record says live: 2.
  std::string back = Make(Sid(4), "interrupted");
  Refuse(back);
  ASSERT_TRUE(listSessions(user_));
  session_metadata::Meta m{.Sid = Sid(4), .CreatedAt = 100, .Status = "live", .HolderPID = 4243};
  ASSERT_TRUE(session_metadata::Save(back + "/meta.json", m));
  ASSERT_TRUE(listSessions(user_));
  EXPECT_EQ(probes[back], 2);
}

// Only the serving session counts. Refusing and socketless live records become interrupted with
// InterruptedAt set. An exited record is neither counted nor touched.
TEST_F(Sessions, CountMarksProvablyGoneHoldersInterrupted) {
  std::string serving = Make(Sid(1), "live");
  Serve(serving);
  std::string refused = Make(Sid(2), "live");
  Refuse(refused);
  std::string missing = Make(Sid(3), "live");
  std::string exited = Make(Sid(4), "exited");
  Refuse(exited);
  auto n = countLive(user_, "");
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Status(serving), "live");
  EXPECT_EQ(Status(refused), "interrupted");
  EXPECT_GT(session_metadata::Load(refused + "/meta.json")->InterruptedAt, 0);
  EXPECT_EQ(Status(missing), "interrupted");
  EXPECT_EQ(Status(exited), "exited");
  EXPECT_EQ(session_metadata::Load(exited + "/meta.json")->InterruptedAt, 0);
}

// The excluded id is left out; an empty exclude leaves nothing out.
TEST_F(Sessions, CountLeavesOutTheExcludedSession) {
  Serve(Make(Sid(1), "live"));
  Serve(Make(Sid(2), "live"));
  EXPECT_EQ(*countLive(user_, Sid(1)), 1);
  EXPECT_EQ(*countLive(user_, ""), 2);
}

// A forked child holds the record lock. Pipes order the steps: ready says the lock is held,
// release lets the child exit.
TEST_F(Sessions, ALockedSessionCountsWhateverItsSocketSays) {
  std::string dir = Make(Sid(1), "live");  // no socket: provably gone
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = LockRecord(dir);
    char b = 1;
    (void)!::write(ready[1], &b, 1);
    (void)!::read(release[0], &b, 1);
    ::_exit(lock ? 0 : 1);
  }
  char b;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  // While the lock is held, the gone holder still counts and the record stays live.
  EXPECT_EQ(*countLive(user_, ""), 1);
  EXPECT_EQ(Status(dir), "live");
  ASSERT_EQ(::write(release[1], &b, 1), 1);
  int st = 0;
  ::waitpid(pid, &st, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  // Once the child has exited and its lock is gone, the same count proves the holder gone and
  // marks it.
  EXPECT_EQ(*countLive(user_, ""), 0);
  EXPECT_EQ(Status(dir), "interrupted");
}

TEST_F(Sessions, UnprovenOrSlowChecksCount) {
  std::string dir = Make(Sid(1), "live");
  {
    // A probe that neither reached a holder nor proved it gone.
    osys::Override<std::function<Probe(std::string_view)>> p(holderProbe, [](std::string_view) { return Probe{}; });
    EXPECT_EQ(*countLive(user_, ""), 1);
  }
  EXPECT_EQ(Status(dir), "live");
  // A check that has not answered within the budget counts; it still
  // finishes its work afterwards.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  staleCheck slow = currentStaleCheck();
  // The probe blocks until released, so the 20 ms budget runs out first and the unanswered folder
  // counts as 1.
  slow.probe = [release](std::string_view path) {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return probeHolder(path);
  };
  // beforeSave fires just before the write, so the loop also waits for the status itself. It gives
  // up after 400 × 10 ms.
  slow.beforeSave = [done](std::string_view) { *done = true; };
  EXPECT_EQ(countRunning({dir}, slow, std::chrono::milliseconds(20)), 1);
  *release = true;
  for (int i = 0; i < 400 && !(*done && Status(dir) == "interrupted"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Joins the task that outlived its budget, so nothing of it runs after the test.
  WaitLingeringCounts();
  EXPECT_TRUE(*done);
  EXPECT_EQ(Status(dir), "interrupted");
}

TEST_F(Sessions, RuleNeedsProofAndALiveRecord) {
  struct Case {
    const char* name;
    const char* status;
    // 0 leaves no socket file, 1 serves, 2 refuses.
    int socket;  // 0 none, 1 serving, 2 refusing
    Probe forced;
    bool use_forced;
    bool marked;
    const char* err;
  };
  const Case cases[] = {
      {"serving", "live", 1, {}, false, false, "tenant/session: refusing to mark a live session interrupted"},
      {"unproven",
       "live",
       0,
       {},
       true,
       false,
       "tenant/session: no hard evidence the holder is gone; not marking interrupted"},
      {"gone", "live", 2, {}, false, true, ""},
      {"exited", "exited", 2, {}, false, false, ""},
      {"closed", "closed", 0, {}, false, false, ""},
      {"interrupted", "interrupted", 0, {}, false, false, ""},
  };
  int n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = Make(Sid(n++), c.status);
    if (c.socket == 1) Serve(dir);
    if (c.socket == 2) Refuse(dir);
    staleCheck check = currentStaleCheck();
    // Only the unproven case replaces the probe, with the empty Probe from its row.
    if (c.use_forced) check.probe = [&](std::string_view) { return c.forced; };
    auto before = ReadText(dir + "/meta.json");
    Marked m = interruptGoneHolder(dir, check, anyHolder());
    EXPECT_EQ(m.marked, c.marked);
    EXPECT_EQ(m.err ? m.err.Text() : "", c.err);
    // Whenever the rule does not mark, meta.json stays byte for byte as it was, whether the rule
    // refused with an error or the status was not live.
    if (!c.marked) {
      EXPECT_EQ(ReadText(dir + "/meta.json"), before);
    }
  }
  // A record that changed holder since the first read is left alone.
  std::string dir = Make(Sid(n++), "live");
  // Holder 1 differs from Make's 4242, so the filter rejects the loaded record and the rule writes
  // nothing.
  session_metadata::Meta other{.HolderPID = 1};
  EXPECT_FALSE(interruptGoneHolder(dir, currentStaleCheck(), sameHolderAs(other)).marked);
  EXPECT_EQ(Status(dir), "live");
}

}  // namespace
}  // namespace vormel::tenant::session
