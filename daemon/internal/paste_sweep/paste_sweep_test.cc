/*
 * Checks the paste sweep against a temporary tree built fresh for each test. The fixture creates
 * folders and files by relative path and backdates their modification times against a fixed clock.
 * It then runs one sweep and checks which entries survive, using lstat. The paste-date, parts and
 * staging tests each place entries on both sides of their age limit, including one exactly at the
 * limit, and list the expected survivals in a table. Two tests plant symbolic links to a second
 * temporary folder and check that its files are untouched. The date parser is checked on its own
 * with valid, impossible and malformed dates.
 */
#include "daemon/internal/paste_sweep/paste_sweep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"

namespace vormel::paste_sweep {
namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// 2026-12-13 10:00:00 UTC.
const Clock::time_point kNow = Clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 12 / 13)) + 10h;

class SweepTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) const { return tmp_.Join(rel); }
  // Creates every prefix of rel in turn, like mkdir -p. For "a/b" it makes "a" and then "a/b", and
  // the loop ends when i reaches 4, past the size of 3. mkdir failures are ignored, so levels that
  // already exist are fine.
  void Dir(const std::string& rel) {
    std::string cur;
    for (std::size_t i = 0; i <= rel.size();) {
      auto j = rel.find('/', i);
      if (j == std::string::npos) j = rel.size();
      cur = rel.substr(0, j);
      ::mkdir(P(cur).c_str(), 0700);
      i = j + 1;
    }
  }
  // Parent folders are made first, so a file can be placed at any depth with one call.
  void File(const std::string& rel, const std::string& text = "x") {
    auto slash = rel.rfind('/');
    if (slash != std::string::npos) Dir(rel.substr(0, slash));
    testsupport::WriteText(P(rel), text);
  }
  // Sets the entry's modification time to kNow minus age.
  void Age(const std::string& rel, Clock::duration age) {
    auto t = kNow - age;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // Access and modification times are set to the same instant. AT_SYMLINK_NOFOLLOW makes a link
    // itself aged rather than its target.
    timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, P(rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
  // Uses lstat, so a link counts as present even when its target is gone.
  bool Exists(const std::string& rel) const {
    struct stat st{};
    return ::lstat(P(rel).c_str(), &st) == 0;
  }
  // Maps success to "" and failure to the error text, so a whole result can be compared as one
  // string.
  std::string Sweep() {
    auto st = paste_sweep::Sweep(tmp_.path(), kNow);
    return st ? "" : st.error().Text();
  }

  testsupport::TempDir tmp_;
};

// A root that does not exist yields success, not an error.
TEST_F(SweepTest, EmptyTreeAndMissingTree) {
  EXPECT_EQ(Sweep(), "");
  EXPECT_OK(paste_sweep::Sweep(tmp_.Join("nothing-here"), kNow));
}

// kNow is 2026-12-13, so 2026-11-12 is 31 days old and goes, while 2026-11-13 is exactly 30 days
// old and stays. The expectations also show four other rules. A lowercase folder emptied by the
// sweep goes with its dated child. A folder that still holds a newer date stays. Names with
// capitals or underscores are left whole. An empty folder that held nothing is kept.
TEST_F(SweepTest, PasteDates) {
  File(".tmp/2026-11-12/paste-a.txt");
  File(".tmp/2026-11-13/paste-b.txt");
  File(".tmp/2026-02-30/paste-c.txt");  // not a calendar date
  File(".tmp/notes/2026-01-01/f.txt");
  File(".tmp/keep/2026-01-01/f.txt");
  File(".tmp/keep/2026-12-01/f.txt");
  File(".tmp/Notes/2026-01-01/f.txt");
  File(".tmp/my_notes/2026-01-01/f.txt");
  Dir(".tmp/empty");
  File(".tmp/2026-01-01");            // a file, not a folder
  Age(".tmp/2026-11-13", 24 * 400h);  // folders go by their name's date, not their age
  EXPECT_EQ(Sweep(), "");
  struct Case {
    std::string rel;
    bool kept;
  };
  for (const auto& c : std::vector<Case>{{".tmp/2026-11-12", false},
                                         {".tmp/2026-11-13/paste-b.txt", true},
                                         {".tmp/2026-02-30", true},
                                         {".tmp/notes", false},
                                         {".tmp/keep/2026-01-01", false},
                                         {".tmp/keep/2026-12-01/f.txt", true},
                                         {".tmp/Notes/2026-01-01/f.txt", true},
                                         {".tmp/my_notes/2026-01-01/f.txt", true},
                                         {".tmp/empty", true},
                                         {".tmp/2026-01-01", true}}) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(Exists(c.rel), c.kept);
  }
}

TEST_F(SweepTest, PartsAndRecordsAsTheAccount) {
  // Geteuid is replaced so the sweep behaves as a non-root account whoever runs the test. The root
  // case below is the contrast.
  osys::Override<std::function<uid_t()>> euid(osys::Geteuid, [] { return uid_t{1234}; });
  File(".parts/aaa.part");
  File(".parts/aaa.json");
  Age(".parts/aaa.part", 25h);  // old part: goes, and its new record with it
  File(".parts/bbb.json");
  Age(".parts/bbb.json", 25h);  // old record without a part
  File(".parts/ccc.json");      // new record without a part
  File(".parts/ddd.part");
  File(".parts/ddd.json");
  Age(".parts/ddd.json", 100h);  // record beside a live part
  File(".parts/e-f.json");
  Age(".parts/e-f.json", 100h);  // not an upload id
  File(".parts/ggg.part");
  Age(".parts/ggg.part", 24h);  // exactly 24 hours: not old yet
  EXPECT_EQ(Sweep(), "");
  struct Case {
    std::string rel;
    bool kept;
  };
  for (const auto& c : std::vector<Case>{{".parts/aaa.part", false},
                                         {".parts/aaa.json", false},
                                         {".parts/bbb.json", false},
                                         {".parts/ccc.json", true},
                                         {".parts/ddd.part", true},
                                         {".parts/ddd.json", true},
                                         {".parts/e-f.json", true},
                                         {".parts/ggg.part", true}}) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(Exists(c.rel), c.kept);
  }
}

TEST_F(SweepTest, RootSweepsPartsButNotRecords) {
  // With euid 0 the old part still goes, but neither record is removed, including one whose part
  // was just swept.
  osys::Override<std::function<uid_t()>> euid(osys::Geteuid, [] { return uid_t{0}; });
  File(".parts/aaa.part");
  File(".parts/aaa.json");
  Age(".parts/aaa.part", 25h);
  File(".parts/bbb.json");
  Age(".parts/bbb.json", 25h);
  EXPECT_EQ(Sweep(), "");
  EXPECT_FALSE(Exists(".parts/aaa.part"));
  EXPECT_TRUE(Exists(".parts/aaa.json"));
  EXPECT_TRUE(Exists(".parts/bbb.json"));
}

// Both .parts and uploads point at another folder. Only the .parts error is reported, because the
// first error in step order wins. The victim files must still exist afterwards.
TEST_F(SweepTest, LinkedPartsFolderIsNotEntered) {
  osys::Override<std::function<uid_t()>> euid(osys::Geteuid, [] { return uid_t{1234}; });
  testsupport::TempDir elsewhere;
  testsupport::WriteText(elsewhere.Join("victim.part"), "x");
  testsupport::WriteText(elsewhere.Join("victim.json"), "x");
  // A null times array sets the victim part's time to the current clock rather than to an age
  // relative to kNow.
  ASSERT_EQ(::utimensat(AT_FDCWD, elsewhere.Join("victim.part").c_str(), nullptr, 0), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), P(".parts").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), P("uploads").c_str()), 0);
  const std::string err = Sweep();
  EXPECT_EQ(
      err, "paste_sweep: open " + P(".parts") + " without following a link: open " + P(".parts") + ": not a directory");
  struct stat st{};
  EXPECT_EQ(::lstat(elsewhere.Join("victim.part").c_str(), &st), 0);
  EXPECT_EQ(::lstat(elsewhere.Join("victim.json").c_str(), &st), 0);
}

// Expected outcomes by folder name. ".part" and "..part" stay whatever their age. The limit is
// strict: 24h stays and 24h+1s goes. A dated staging folder goes once its only old entry is swept.
// It stays when a new entry remains, and goes at once when empty. Other hidden or plain folders
// are never removed.
TEST_F(SweepTest, Staging) {
  Dir("uploads/.x.part/sub");
  File("uploads/.x.part/sub/f");
  Age("uploads/.x.part", 25h);
  Dir("uploads/.part");
  Age("uploads/.part", 25h);
  Dir("uploads/..part");
  Age("uploads/..part", 25h);
  Dir("uploads/.new.part");
  Age("uploads/.new.part", 24h);
  Dir("uploads/.old.part");
  Age("uploads/.old.part", 24h + 1s);
  Dir("uploads/.2026-12-01/a.part");
  Age("uploads/.2026-12-01/a.part", 25h);
  Dir("uploads/.2026-12-02/b.part");  // new: it and its folder stay
  Dir("uploads/.2026-12-03");         // empty: goes on every sweep
  Dir("uploads/.hidden");
  Age("uploads/.hidden", 100h);
  Dir("uploads/proj");
  Age("uploads/proj", 100h);
  EXPECT_EQ(Sweep(), "");
  struct Case {
    std::string rel;
    bool kept;
  };
  for (const auto& c : std::vector<Case>{{"uploads/.x.part", false},
                                         {"uploads/.part", true},
                                         {"uploads/..part", true},
                                         {"uploads/.new.part", true},
                                         {"uploads/.old.part", false},
                                         {"uploads/.2026-12-01", false},
                                         {"uploads/.2026-12-02/b.part", true},
                                         {"uploads/.2026-12-03", false},
                                         {"uploads/.hidden", true},
                                         {"uploads/proj", true}}) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(Exists(c.rel), c.kept);
  }
}

// The link inside an old staging folder is removed as an entry, and the file it points to keeps
// its contents.
TEST_F(SweepTest, LinksInsideStagingAreRemovedNotFollowed) {
  testsupport::TempDir elsewhere;
  testsupport::WriteText(elsewhere.Join("precious"), "keep me");
  Dir("uploads/.evil.part");
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), P("uploads/.evil.part/link").c_str()), 0);
  Age("uploads/.evil.part", 25h);
  EXPECT_EQ(Sweep(), "");
  EXPECT_FALSE(Exists("uploads/.evil.part"));
  EXPECT_EQ(testsupport::ReadText(elsewhere.Join("precious")), "keep me");
}

// Worked values: 2026-12-13 is 20454 days to 2026-01-01 plus 346 days into the year, giving 20800.
// 2024-02-29 is 19723 plus 59, giving 19782.
TEST(SweepDates, Parse) {
  struct Case {
    std::string s;
    bool ok;
    long long days;
  };
  for (const auto& c : std::vector<Case>{{"1970-01-01", true, 0},
                                         {"2026-12-13", true, 20800},
                                         {"2024-02-29", true, 19782},
                                         {"2023-02-29", false, 0},
                                         {"2026-13-01", false, 0},
                                         {"2026-00-10", false, 0},
                                         {"2026-1-01", false, 0},
                                         {"abcd-ef-gh", false, 0}}) {
    SCOPED_TRACE(c.s);
    // Starting at -1 makes an unset output visible, though days are only compared for accepted
    // dates.
    long long days = -1;
    EXPECT_EQ(ParseDate(c.s, &days), c.ok);
    if (c.ok) EXPECT_EQ(days, c.days);
  }
}

}  // namespace
}  // namespace vormel::paste_sweep
