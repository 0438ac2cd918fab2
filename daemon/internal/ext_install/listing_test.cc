// The listing of installed extensions over real registries, and its table
// against Go's text/tabwriter.
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/ext_install/installer.h"
#include "daemon/internal/ext_install/installer_testing.h"
#include "daemon/internal/ext_registry/roots_testing.h"

namespace vormel::ext_install {
namespace {

using ext_registry::testing::BoxPackage;
using extension::testing::PackageFile;

// Go's aligner on each text, through the peer program; texts go in and
// come out separated by NUL bytes. Empty when Go is not here.
std::vector<std::string> GoAligned(const std::vector<std::string>& texts) {
  // Returns no texts when no go is on the PATH, and the caller takes an empty result as its cue to
  // skip rather than fail.
  if (::system("command -v go >/dev/null 2>&1") != 0) return {};
  testsupport::TempDir tmp;
  std::string joined;
  // Puts a NUL between texts but none after the last, so {"a","b"} becomes "a\0b". The one-char
  // string is built explicitly because a "\0" literal converted to std::string would stop at the
  // NUL and add nothing.
  for (std::size_t i = 0; i < texts.size(); i++) joined += (i > 0 ? std::string(1, '\0') : "") + texts[i];
  const std::string in = tmp.Join("in");
  testsupport::WriteText(in, joined);
  // The peer runs offline from its one file; its build cache is shared
  // between runs.
  const std::string cmd =
      "cd testdata/tabwriter_peer && GO111MODULE=off GOFLAGS= GOPROXY=off CGO_ENABLED=0 "
      "GOCACHE=/tmp/vormel-gocache go run main.go < '" +
      in + "'";
  // Reads the peer's standard output; a pipe that cannot be opened gives the same empty result as
  // a missing toolchain.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string got;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) got.append(buf, n);
  // A nonzero exit, such as a failed build, discards whatever was read, so the test skips instead
  // of comparing against partial output.
  if (::pclose(p) != 0) return {};
  std::vector<std::string> out;
  // Splits on every NUL and keeps empty pieces, so "x\0\0y" gives {"x","","y"}. This is how the
  // empty input text keeps its slot and the counts still match.
  for (std::size_t start = 0;;) {
    const std::size_t nul = got.find('\0', start);
    out.push_back(got.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  return out;
}

TEST(AlignColumns, AsGoTabwriter) {
  const std::vector<std::string> texts = {
      "NAME\tVERSION\tSCOPE\tSTATE\nhello\t1.2.0\taccount\town copy\nx\t-\tmachine\trefused: a long reason\n",
      "a\tb\tc\nlonger\tb\n\tz\tzz\tzzz\n",  // lines of fewer cells end the blocks they do not reach
      "a\tb\nno tabs here\nccc\td\n",        // a line of one cell splits the table in two
      "ü\tä\nabc\td\n",                      // widths in runes, not bytes
      "\xff\xfe\tbad\nok\tfine\n",           // invalid UTF-8 counts byte by byte
      "x\xff\ta\tb\xff\tc\nxy\td\n",         // escaped tabs are text
      "a\vb\tc\fdd\tee\nf\tg",               // vertical tab and form feed; no final newline
      "\t\t\n\t\tx\n",                       // empty cells and an empty column
      "",                                    //
      "tail without newline\tx",             //
      "name\tv\tscope\tstate\nn\t1\ts\tline one\nline two\tof the state\n",  // a newline inside a cell
  };
  auto want = GoAligned(texts);
  if (want.empty()) GTEST_SKIP() << "needs Go (golang-go) for the peer";
  // Fatal, because the loop below indexes want by the position of each text.
  ASSERT_EQ(want.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); i++) {
    // Prints the input text with any mismatch, since several inputs share one assertion.
    SCOPED_TRACE(texts[i]);
    // Padding 2 is the width WriteRows passes, so this checks the aligner as the table uses it.
    EXPECT_EQ(AlignColumns(texts[i], 2), want[i]);
  }
}

TEST(WriteRows, TheTableAndItsEmptyForm) {
  std::ostringstream none;
  // With no rows, only the sentence is written, with no header line.
  WriteRows(none, {});
  EXPECT_EQ(none.str(), "no box extensions installed\n");

  const std::vector<Row> rows = {
      {"hello", "1.2.0", "account", "own copy", {"/h/Library/LaunchAgents/a.plist"}},
      {"mail-sync", "10.0.11", "machine", "installed, not enabled for alice", {}},
      {"-", "-", "account", "refused: extension: registry: /h/.vormel/extensions: denied", {}},
  };
  std::ostringstream out;
  WriteRows(out, rows);
  // Kept from Go's text/tabwriter on the same rows.
  EXPECT_EQ(out.str(), testsupport::ReadText("testdata/rows.txt"));

  std::ostringstream plain;
  WritePlain(plain, rows, "machine");
  WritePlain(plain, rows, "account");
  // Rows whose version is "-" are dropped. A row with no agents still ends in a tab, because
  // joining an empty list adds nothing after the scope's tab. Output order follows the calls:
  // machine first, then account.
  EXPECT_EQ(plain.str(), "mail-sync\t10.0.11\tmachine\t\nhello\t1.2.0\taccount\t/h/Library/LaunchAgents/a.plist\n");
}

// Builds a minimal launch-agent plist. The expectations below place each agent at its directory
// plus Label plus ".plist", so "dev.alpha" becomes "/Library/LaunchAgents/dev.alpha.plist".
std::string AgentTemplate(const std::string& label) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n<key>Label</key><string>" +
         label +
         "</string>\n<key>ProgramArguments</key><array><string>{{vormel_bin}}</string></array>\n"
         "<key>LimitLoadToSessionType</key><string>Aqua</string>\n</dict>\n</plist>\n";
}

class ListingTest : public testing::InstallerTest {
 protected:
  void SetUp() override {
    InstallerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Machine-scope agents are located under this directory, as the expected machine rows show.
    inst_.machine_agents_dir = "/Library/LaunchAgents";
    inst_.vormeld_bin = "/usr/local/vormel/bin/vormeld";
  }
  extension::Verified Box(const std::string& name, const std::vector<std::string>& labels = {}) {
    std::vector<PackageFile> files = {{"bin/s", "#!/bin/sh\n", 0755}};
    // The files array is left open so each agent template can be appended to it. For labels
    // {"a","b"} the result is
    // "files":["bin/s","agents/0.plist","agents/1.plist"],"launch_agents":["agents/0.plist","agents/1.plist"].
    std::string box = R"("files":["bin/s")", agents;
    for (std::size_t i = 0; i < labels.size(); i++) {
      const std::string f = "agents/" + std::to_string(i) + ".plist";
      files.push_back({f, AgentTemplate(labels[i]), 0644});
      box += ",\"" + f + "\"";
      // Adds a comma before every entry but the first.
      agents += std::string(agents.empty() ? "" : ",") + "\"" + f + "\"";
    }
    box += "]";
    // The launch_agents key appears only when at least one label was given.
    if (!agents.empty()) box += R"(,"launch_agents":[)" + agents + "]";
    return Package(BoxPackage(name, box, "", files));
  }
  std::string Table(const std::vector<Row>& rows) {
    std::ostringstream out;
    WriteRows(out, rows);
    return out.str();
  }
};

TEST_F(ListingTest, NothingInstalled) { EXPECT_EQ(Table(inst_.Rows(account_)), "no box extensions installed\n"); }

TEST_F(ListingTest, TheRootAccountIsOneRefusal) {
  // Uid 0 gives a single account-scope refusal with "-" as name and version. The WritePlain call
  // below therefore prints nothing.
  const std::vector<Row> rows = inst_.Rows({0, "root", "/root"});
  EXPECT_EQ(rows, (std::vector<Row>{
                      {"-", "-", "account", "refused: extension code never runs as root: run it as the account", {}}}));
  std::ostringstream plain;
  WritePlain(plain, rows, "account");
  EXPECT_EQ(plain.str(), "");
}

TEST_F(ListingTest, CopiesOfBothScopesInNameOrder) {
  PlaceAccount(Box("zeta", {"dev.zeta.one", "dev.zeta.two"}));
  PlaceAccount(Box("both"));
  PlaceMachine(Box("both", {"dev.both.m"}));
  PlaceMachine(Box("alpha", {"dev.alpha"}));
  PlaceMachine(Box("mid"));
  // Only alpha is allowed for the account. Mid is therefore listed as installed but not enabled,
  // and the account's own "both" is the one listed, not the machine's.
  WriteAllow("alpha " + std::to_string(acct_.uid) + "\n");
  const std::vector<Row> rows = inst_.Rows(account_);
  const std::string la = home_ + "/Library/LaunchAgents/";
  // Rows come out in name order whatever their scope. The account copy of "both" has no agents,
  // since it was boxed without labels.
  EXPECT_EQ(rows, (std::vector<Row>{
                      {"alpha", "1.0.0", "machine", "enabled", {"/Library/LaunchAgents/dev.alpha.plist"}},
                      {"both", "1.0.0", "account", "own copy", {}},
                      {"mid", "1.0.0", "machine", "installed, not enabled for " + acct_.name, {}},
                      {"zeta", "1.0.0", "account", "own copy", {la + "dev.zeta.one.plist", la + "dev.zeta.two.plist"}},
                  }));
  std::ostringstream plain;
  WritePlain(plain, rows, "machine");
  WritePlain(plain, rows, "account");
  // All machine rows come before all account rows, because that is the order of the WritePlain
  // calls.
  EXPECT_EQ(plain.str(),
            "alpha\t1.0.0\tmachine\t/Library/LaunchAgents/dev.alpha.plist\nmid\t1.0.0\tmachine\t\n"
            "both\t1.0.0\taccount\t\nzeta\t1.0.0\taccount\t" +
                la + "dev.zeta.one.plist\t" + la + "dev.zeta.two.plist\n");
}

TEST_F(ListingTest, AnAlteredCopyIsListedWithItsAgents) {
  PlaceAccount(Box("zeta", {"dev.zeta.one"}));
  const std::string placed = home_ + "/.vormel/extensions/zeta/1.0.0/files/";
  testsupport::WriteText(placed + "bin/s", "#!/bin/sh\nchanged\n");
  // Keeps the altered file owned by the account, so the change is in content only.
  ASSERT_EQ(::chown((placed + "bin/s").c_str(), acct_.uid, acct_.gid), 0);
  // The failed check sends CopyRow to the templates as placed, and the agent is still found from
  // them.
  EXPECT_FALSE(roots_.AccountRegistry(home_, acct_.uid).Get("zeta")->Check(maker_.TrustSet()));
  EXPECT_EQ(inst_.Rows(account_),
            (std::vector<Row>{
                {"zeta", "1.0.0", "account", "own copy", {home_ + "/Library/LaunchAgents/dev.zeta.one.plist"}}}));
  // Templates that are gone leave the agents out, not the row.
  ASSERT_EQ(::unlink((placed + "agents/0.plist").c_str()), 0);
  EXPECT_EQ(inst_.Rows(account_), (std::vector<Row>{{"zeta", "1.0.0", "account", "own copy", {}}}));
}

TEST_F(ListingTest, AnUnreadableRegistryIsARefusalRow) {
  PlaceAccount(Box("zeta"));
  PlaceMachine(Box("mid"));
  WriteAllow("mid " + std::to_string(acct_.uid) + "\n");
  const std::string own = home_ + "/.vormel/extensions";
  // A group-writable own registry is refused as a whole, which gives one account-scope row named
  // "-".
  ASSERT_EQ(::chmod(own.c_str(), 0770), 0);
  const std::vector<Row> rows = inst_.Rows(account_);
  ASSERT_EQ(rows.size(), 2u);
  // "-" sorts before "mid" because '-' is below every letter.
  EXPECT_EQ(rows[0].name, "-");
  EXPECT_EQ(rows[0].version, "-");
  EXPECT_EQ(rows[0].scope, "account");
  EXPECT_EQ(rows[0].state, "refused: " + own + ": registry: extension: untrusted file: group- or other-writable");
  // Mid is boxed without labels, so its enabled row has no agents.
  EXPECT_EQ(rows[1], (Row{"mid", "1.0.0", "machine", "enabled", {}}));
  // The machine's allow file refused: its copies are refusals, still listed.
  ASSERT_EQ(::chmod(roots_.allow_path.c_str(), 0666), 0);
  const std::vector<Row> refused = inst_.Rows(account_);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[1].name, "mid");
  EXPECT_EQ(refused[1].version, "-");
  // Only the prefix is checked, because the rest of the text depends on the allow file's path.
  EXPECT_TRUE(refused[1].state.starts_with("refused: ")) << refused[1].state;
}

}  // namespace
}  // namespace vormel::ext_install
