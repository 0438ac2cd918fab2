// Harness records and project folders on a real file system: names, modes,
// the claim race between processes, and the refusals of planted files.
#include "daemon/internal/tenant/pty/harness_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::tenant::pty {
namespace {

namespace fs = std::filesystem;
using testsupport::ErrText;
using testsupport::ListDir;
using testsupport::PermBits;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

constexpr std::string_view kProject = "2026-12-10-demo";

class HarnessRecordTest : public ::testing::Test {
 protected:
  // Skipped where a user-dirs file exists, because the expected paths below assume the harness
  // root sits at home/.vormel/harness.
  void SetUp() override {
    if (fs::exists(paths::UserDirsPath())) GTEST_SKIP() << "a user-dirs file moves user roots on this host";
  }
  std::string Home() { return home_.path(); }
  // The key of kProject, as NamesAndPaths checks.
  std::string ProjectDir() { return Home() + "/.vormel/harness/075789dc6161"; }
  TempDir home_;
};

TEST_F(HarnessRecordTest, NamesAndPaths) {
  EXPECT_EQ(harnessProjectKey(kProject), "075789dc6161");
  auto p = harnessPathsFor("someone", Home(), kProject, "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(p) << ErrText(p);
  EXPECT_EQ(p->root, Home() + "/.vormel/harness");
  EXPECT_EQ(p->project_dir, ProjectDir());
  EXPECT_EQ(p->host_sock, ProjectDir() + "/host.sock");
  EXPECT_EQ(p->record_dir, ProjectDir() + "/0123456789abcdef");
  EXPECT_EQ(p->record_sock, ProjectDir() + "/0123456789abcdef/sock");

  auto id = newHarnessID();
  ASSERT_TRUE(id);
  EXPECT_OK(validateHarnessID(*id));
  // Refused in turn: empty, an upper-case digit, 31 digits, 33 digits, and a path piece of the
  // right length.
  for (std::string bad : {"", "0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde",
                          "0123456789abcdef0123456789abcdef0", "../3456789abcdef0123456789abcdef"}) {
    auto st = validateHarnessID(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Text(), "tenant/pty: invalid harness id \"" + bad + "\"");
  }
}

TEST_F(HarnessRecordTest, SocketPathLimit) {
  // 1 + 102 = 103 bytes, exactly kMaxSocketPath, so it passes; over is 104 bytes.
  std::string at_limit = "/" + std::string(102, 'a');
  EXPECT_OK(refuseLongSocketPaths({at_limit}));
  std::string over = "/" + std::string(103, 'b');
  // Only over is named, because the loop stops at the first failure and never reaches the 105-byte
  // path. The expected text names linux, so this expectation matches a linux build only.
  auto st = refuseLongSocketPaths({at_limit, over, over + "c"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrSocketPathTooLong));
  EXPECT_EQ(st.error().Text(), "tenant/pty: unix socket path too long: " + over +
                                   " is 104 bytes, over the 103 a socket path can hold on linux");
}

TEST_F(HarnessRecordTest, PrepareMakesExactModesAndClaims) {
  ::umask(022);
  auto dir = PrepareHarnessProject("someone", Home(), kProject);
  ASSERT_TRUE(dir) << ErrText(dir);
  EXPECT_EQ(*dir, ProjectDir());
  EXPECT_EQ(ReadText(*dir + "/project"), kProject);
  EXPECT_EQ(PermBits(*dir), 0700);
  EXPECT_EQ(PermBits(Home() + "/.vormel/harness"), 0700);
  EXPECT_EQ(PermBits(*dir + "/project"), 0600);
  // Only project remains, because the temporary claim name is unlinked after the link.
  EXPECT_EQ(ListDir(*dir), std::vector<std::string>{"project"});
  // A second prepare only checks.
  auto again = PrepareHarnessProject("someone", Home(), kProject);
  ASSERT_TRUE(again) << ErrText(again);
  auto resolved = harnessProjectDir("someone", Home(), kProject);
  ASSERT_TRUE(resolved) << ErrText(resolved);
  EXPECT_EQ(*resolved, ProjectDir());
  auto read = ReadHarnessProject(*dir);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, kProject);
}

TEST_F(HarnessRecordTest, ConcurrentPreparesLeaveOneClaim) {
  std::string home = Home();
  // Eight processes race to claim the same folder. Each exits 0 only if its prepare succeeded, so
  // every loser must also pass its check of the winner's claim.
  ASSERT_TRUE(testsupport::RunChildren(8, [&](int) {
    auto dir = PrepareHarnessProject("someone", home, kProject);
    return dir ? 0 : 1;
  }));
  // No temporary .project- file survives any of the racers.
  EXPECT_EQ(ListDir(ProjectDir()), std::vector<std::string>{"project"});
  EXPECT_EQ(ReadText(ProjectDir() + "/project"), kProject);
}

TEST_F(HarnessRecordTest, BadInputCreatesNothing) {
  // The upper-case D is refused by project validation before any folder is made.
  auto bad = PrepareHarnessProject("someone", Home(), "2026-12-10-Demo");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(fs::exists(Home() + "/.vormel"));
  // A folder that was never prepared fails on reading its project file, and the resolve does not
  // create it.
  auto never = harnessProjectDir("someone", Home(), kProject);
  ASSERT_FALSE(never);
  EXPECT_TRUE(ErrText(never).starts_with("tenant/pty: read " + ProjectDir() + "/project: ")) << ErrText(never);
  EXPECT_FALSE(fs::exists(Home() + "/.vormel"));

  // A home so deep that host.sock would not fit.
  std::string deep = Home() + "/" + std::string(60, 'd');
  // host.sock would be Home plus 100 bytes: 61 for the deep part, 16 for /.vormel/harness, 13 for
  // the key folder and 10 for /host.sock. That is over 103 for any home of four bytes or more, and
  // the check fails before deep is created.
  auto too_long = PrepareHarnessProject("someone", deep, kProject);
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(errors::Is(too_long.error(), ErrSocketPathTooLong)) << ErrText(too_long);
  EXPECT_FALSE(fs::exists(deep));
}

TEST_F(HarnessRecordTest, ProjectFileOfAnotherProjectFailsEveryOperation) {
  struct Case {
    std::string name;
    std::string content;
  };
  // Both contents fail; the second fails because the compare is byte-exact and the trailing
  // newline counts.
  for (const Case& c : {Case{"other id", "2026-12-10-other"}, Case{"id and newline", std::string(kProject) + "\n"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Home() + "/.vormel");
    fs::create_directories(ProjectDir());
    WriteText(ProjectDir() + "/project", c.content);
    auto prep = PrepareHarnessProject("someone", Home(), kProject);
    ASSERT_FALSE(prep);
    EXPECT_TRUE(errors::Is(prep.error(), ErrHarnessProjectMismatch)) << ErrText(prep);
    auto dir = harnessProjectDir("someone", Home(), kProject);
    ASSERT_FALSE(dir);
    EXPECT_TRUE(errors::Is(dir.error(), ErrHarnessProjectMismatch));
    auto rec = harnessRecordDir("someone", Home(), kProject, "0123456789abcdef0123456789abcdef");
    ASSERT_FALSE(rec);
    EXPECT_TRUE(errors::Is(rec.error(), ErrHarnessProjectMismatch));
    auto p = harnessPathsFor("someone", Home(), kProject, "0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(p);
    // The mismatch is found before the record folder is made, so none appears.
    auto made = makeHarnessFolders(kProject, *p);
    ASSERT_FALSE(made);
    EXPECT_TRUE(errors::Is(made.error(), ErrHarnessProjectMismatch));
    EXPECT_FALSE(fs::exists(p->record_dir));
  }
  // The folder still holds the newline case's content from the last loop pass, hence the quoted
  // \n.
  EXPECT_EQ(ErrText(harnessProjectDir("someone", Home(), kProject)),
            "tenant/pty: harness project folder names another project: " + ProjectDir() +
                "/project holds \"2026-12-10-demo\\n\", not \"2026-12-10-demo\"");
}

TEST_F(HarnessRecordTest, ProjectFileLinkIsRefused) {
  fs::create_directories(ProjectDir());
  WriteText(Home() + "/elsewhere", kProject);
  // A link to a file with the right content is still refused by both prepare and resolve.
  fs::create_symlink(Home() + "/elsewhere", ProjectDir() + "/project");
  EXPECT_FALSE(PrepareHarnessProject("someone", Home(), kProject));
  EXPECT_FALSE(harnessProjectDir("someone", Home(), kProject));
}

TEST_F(HarnessRecordTest, SaveWritesKeysInOrderAndLoadIsLenient) {
  ::umask(022);
  auto p = harnessPathsFor("someone", Home(), kProject, "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(p);
  ASSERT_OK(makeHarnessFolders(kProject, *p));
  EXPECT_EQ(PermBits(p->record_dir), 0700);
  // The record folder now exists, so a second create fails instead of reusing it.
  auto again = makeHarnessFolders(kProject, *p);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "tenant/pty: harness record folder already exists: " + p->record_dir);

  HarnessRecord rec{.id = "0123456789abcdef0123456789abcdef",
                    .name = "sh",
                    .project = std::string(kProject),
                    .argv = {"/bin/sh"},
                    .cwd = "/tmp",
                    .state = std::string(kHarnessStarting),
                    .started_at = 1765324800,
                    .host_pid = 42};
  ASSERT_OK(saveHarnessRecord(p->record_dir, rec));
  // OmitEmpty keys with zero values are absent, while program_pid and aqua are written even at
  // zero. Keys follow the declaration order.
  EXPECT_EQ(ReadText(p->record_dir + "/harness.json"),
            "{\n"
            "  \"id\": \"0123456789abcdef0123456789abcdef\",\n"
            "  \"name\": \"sh\",\n"
            "  \"project\": \"2026-12-10-demo\",\n"
            "  \"argv\": [\n"
            "    \"/bin/sh\"\n"
            "  ],\n"
            "  \"cwd\": \"/tmp\",\n"
            "  \"state\": \"starting\",\n"
            "  \"started_at\": 1765324800,\n"
            "  \"host_pid\": 42,\n"
            "  \"program_pid\": 0,\n"
            "  \"aqua\": false\n"
            "}");
  EXPECT_EQ(PermBits(p->record_dir + "/harness.json"), 0600);
  auto dir = harnessRecordDir("someone", Home(), kProject, rec.id);
  ASSERT_TRUE(dir) << ErrText(dir);
  EXPECT_EQ(*dir, p->record_dir);

  // An engaged exit_code of 0 is written, while restart omits its zero of and its empty not.
  rec.exit_code = 0;
  rec.restart = HarnessRestart{.at = 7, .state = std::string(kRestartPending)};
  ASSERT_OK(saveHarnessRecord(p->record_dir, rec));
  std::string text = ReadText(p->record_dir + "/harness.json");
  EXPECT_NE(text.find("\"exit_code\": 0,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"restart\": {\n    \"at\": 7,\n    \"state\": \"pending\"\n  }\n}"), std::string::npos) << text;
  auto back = loadHarnessRecord(p->record_dir);
  ASSERT_TRUE(back) << ErrText(back);
  EXPECT_EQ(*back, rec);

  // Unknown keys are ignored; another id fails the resolve.
  WriteText(p->record_dir + "/harness.json",
            "{\"id\":\"0123456789abcdef9999999999999999\",\"later\":{\"x\":1},\"state\":\"running\"}");
  // The stored id shares its first 16 digits with rec.id, so it sits in the same folder, and only
  // the full-id compare in harnessRecordDir tells the two apart.
  auto lenient = loadHarnessRecord(p->record_dir);
  ASSERT_TRUE(lenient) << ErrText(lenient);
  EXPECT_EQ(lenient->state, "running");
  auto other = harnessRecordDir("someone", Home(), kProject, rec.id);
  ASSERT_FALSE(other);
  EXPECT_TRUE(errors::Is(other.error(), ErrHarnessRecordOtherID)) << ErrText(other);
}

TEST_F(HarnessRecordTest, PlantedRecordFilesFailTheirRead) {
  std::string dir = home_.path() + "/rec";
  fs::create_directories(dir);
  auto missing = loadHarnessRecord(dir);
  ASSERT_FALSE(missing);
  // The not-exist cause survives the wrapping.
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist)) << ErrText(missing);

  WriteText(home_.path() + "/target.json", "{\"id\":\"x\"}");
  fs::create_symlink(home_.path() + "/target.json", dir + "/harness.json");
  // A link at harness.json fails on read even though its target exists.
  auto link = loadHarnessRecord(dir);
  ASSERT_FALSE(link);
  EXPECT_TRUE(ErrText(link).starts_with("tenant/pty: read harness.json: ")) << ErrText(link);

  fs::remove(dir + "/harness.json");
  ASSERT_EQ(::mkfifo((dir + "/harness.json").c_str(), 0600), 0);
  auto fifo = loadHarnessRecord(dir);  // must not wait for a writer
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(ErrText(fifo).starts_with("tenant/pty: read harness.json: ")) << ErrText(fifo);

  fs::remove(dir + "/harness.json");
  // Content that is not JSON fails at the parse step, after a successful read.
  WriteText(dir + "/harness.json", "{not json");
  auto parse = loadHarnessRecord(dir);
  ASSERT_FALSE(parse);
  EXPECT_TRUE(ErrText(parse).starts_with("tenant/pty: parse harness.json: ")) << ErrText(parse);
}

}  // namespace
}  // namespace vormel::tenant::pty
