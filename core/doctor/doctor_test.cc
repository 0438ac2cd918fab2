/*
 * Tests the report rows' exact text, control-byte escaping, the consent prompt reading from and
 * writing to files, socket probing against live, absent and stale listeners, and the ensure
 * helpers and runService. The launchd tests put a shell script named launchctl in a temporary
 * folder and make that folder the only entry in programDirs. programDirs is a process-wide value,
 * so every test that swaps it restores it afterwards.
 */
#include "core/doctor/doctor.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"

namespace vormel::doctor {
namespace {

using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

TEST(RowsTest, MarksPaddingLegendAndSections) {
  std::string out;
  Rows rows = Rows::Into(out);
  rows.Row(true, "data dir", "/srv/x");
  // This 30-character label is past the width of 22, so it gets no padding and its detail follows
  // after one space.
  rows.Row(false, "a label longer than twenty-two", "d");
  rows.ByOutcome(kOutcomeNote, "transport", "n");
  rows.ByOutcome(kOutcomeUnmeasured, "local link", "u");
  // 7 is no Outcome value and prints with the passed mark.
  rows.ByOutcome(7, "odd", "any other value passes");
  rows.Block("  block\n");
  rows.Legend();
  // A section with no pairs writes nothing, not even its blank line.
  rows.Section("operational", {});
  // "ünïcode" is 9 bytes but 7 characters, so it gets the same 13 spaces as "vormeld".
  rows.Section("versions", {{"vormeld", "0.4.1"}, {"ünïcode", "x"}});
  EXPECT_EQ(rows.unmeasured(), 1);
  EXPECT_EQ(out,
            "✓ data dir               /srv/x\n"
            "✗ a label longer than twenty-two d\n"
            "! transport              n\n"
            "? local link             u\n"
            "✓ odd                    any other value passes\n"
            "  block\n"
            "\n? = not measured — this run could not read the input; not a fault\n"
            "\nversions\n"
            "    vormeld              0.4.1\n"
            "    ünïcode              x\n");
}

// Names from the disk reach rows and sections; none of their bytes may act
// on the terminal.
TEST(RowsTest, ControlBytesInRowsAndSectionsAreEscaped) {
  std::string out;
  Rows rows = Rows::Into(out);
  // The explicit length of 19 keeps the embedded NUL, which constructing from a C string would cut
  // off.
  rows.Row(false, "sessions", std::string("odd\tname\n\x1b[2J\x7f\r\0end", 19));
  rows.Section("versions", {{"a\nb", "v\x1b"}});
  // The fail mark is spelt as its UTF-8 bytes. "sessions" has 8 characters, so 14 spaces reach 22,
  // and the escaped "a\nb" has 4, so 16 spaces reach 20.
  EXPECT_EQ(out, "\xe2\x9c\x97 sessions" + std::string(14, ' ') +
                     " odd\\tname\\n\\x1b[2J\\x7f\\r\\x00end\n\nversions\n    a\\nb" + std::string(16, ' ') +
                     " v\\x1b\n");
  // Bytes of 0x80 and above pass untouched.
  EXPECT_EQ(Printable("caf\xc3\xa9 ok"), "caf\xc3\xa9 ok");
}

TEST(RowsTest, NoLegendWithoutUnmeasuredRows) {
  std::string out;
  Rows rows = Rows::Into(out);
  rows.Row(true, "x", "y");
  rows.Legend();
  EXPECT_EQ(out, "✓ x                      y\n");
}

TEST(PromptConsentTest, Answers) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<bool> want;
  } cases[] = {
      {"yes words", "y\nYES\n  Yes  \n", {true, true, true}},
      {"other words", "no\n\nyess\n", {false, false, false}},
      {"end of input", "", {false, false}},
      {"last line without newline", "y", {true, false}},
      {"a yes with more than an answer's length after it", "y" + std::string(64, ' ') + "no\ny\n", {false, true}},
  };
  // Each case asks several questions over one open stream, as one run would; want has one entry
  // per question, and every question is echoed to err whatever the answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteText(dir.Join("in"), c.input);
    std::FILE* in = std::fopen(dir.Join("in").c_str(), "r");
    std::FILE* err = std::fopen(dir.Join("err").c_str(), "w");
    ASSERT_TRUE(in && err);
    ConsentFn ask = PromptOn(in, err);
    std::string want_err;
    for (bool w : c.want) {
      EXPECT_EQ(ask("fix: do it"), w);
      want_err += "fix: do it? [y/N] ";
    }
    std::fclose(in);
    std::fclose(err);
    EXPECT_EQ(ReadText(dir.Join("err")), want_err);
  }
}

int Listen(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // snprintf cuts a path longer than sun_path rather than writing past it.
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ProbeSocketTest, ListeningMissingAndStale) {
  TempDir dir;
  int l = Listen(dir.Join("live.sock"));
  ASSERT_GE(l, 0);
  // The pending connection sits in the listen backlog without accept being called, so the probe
  // succeeds.
  EXPECT_TRUE(ProbeSocket(dir.Join("live.sock"), std::chrono::seconds(1)).ok);
  ::close(l);

  Probe missing = ProbeSocket(dir.Join("none.sock"), std::chrono::seconds(1));
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.err.find("no such file or directory"), std::string::npos) << missing.err;

  // A socket file whose listener is gone refuses the dial.
  int s = Listen(dir.Join("stale.sock"));
  ASSERT_GE(s, 0);
  ::close(s);
  // Closing the listener leaves its socket file in place, so the dial finds the path but is
  // refused.
  Probe stale = ProbeSocket(dir.Join("stale.sock"), std::chrono::seconds(1));
  EXPECT_FALSE(stale.ok);
  EXPECT_NE(stale.err.find("connection refused"), std::string::npos) << stale.err;
}

// A stand-in launchctl in its own program folder: it logs its arguments and
// answers "list" with the status in the file "list-status".
struct FakeLaunchctl {
  TempDir dir;
  std::vector<std::string> saved = programDirs;
  FakeLaunchctl(int list_status) {
    WriteText(dir.Join("list-status"), std::to_string(list_status));
    WriteText(dir.Join("launchctl"), "#!/bin/sh\necho \"$@\" >> '" + dir.Join("log") +
                                         "'\n"
                                         "case \"$1\" in list) exit $(cat '" +
                                         dir.Join("list-status") +
                                         "');; load) echo 'Load failed: 5' >&2; exit 3;; esac\n");
    ::chmod(dir.Join("launchctl").c_str(), 0755);
    // Only the temporary folder is searched, so no installed launchctl is reached; the destructor
    // puts the saved folders back.
    programDirs = {dir.path()};
  }
  ~FakeLaunchctl() { programDirs = saved; }
  std::string Log() { return ReadText(dir.Join("log")); }
};

TEST(EnsureLaunchdAgentTest, LoadedAgentAsksNothing) {
  FakeLaunchctl fake(0);
  int asked = 0;
  // The comma expression counts the call and still answers yes.
  EXPECT_OK(EnsureLaunchdAgent("com.example.agent", "/p.plist", [&](std::string_view) { return ++asked, true; }));
  EXPECT_EQ(asked, 0);
  // The log shows that only the list probe ran.
  EXPECT_EQ(fake.Log(), "list com.example.agent\n");
}

TEST(EnsureLaunchdAgentTest, DeclinedAndFailedLoad) {
  FakeLaunchctl fake(1);
  std::string question;
  // The refusing callback records the question it was asked, and no load runs.
  auto declined = EnsureLaunchdAgent("l", "/p.plist", [&](std::string_view q) { return question = q, false; });
  ASSERT_FALSE(declined);
  EXPECT_TRUE(errors::Is(declined.error(), ErrConsentDeclined));
  EXPECT_EQ(question, "load launchd agent /p.plist");
  EXPECT_EQ(fake.Log(), "list l\n");

  auto failed = EnsureLaunchdAgent("l", "/p.plist", [](std::string_view) { return true; });
  ASSERT_FALSE(failed);
  // The script's error output reaches the capture because both streams share one pipe; the trimmed
  // text follows the exit status.
  EXPECT_EQ(failed.error().Text(), "doctor: launchctl load /p.plist: exit status 3: Load failed: 5");
  // Each call probes again, and only the second, consented call runs load.
  EXPECT_EQ(fake.Log(), "list l\nlist l\nload /p.plist\n");
}

TEST(RunServiceTest, MissingProgramIsAnErrorWithoutOutput) {
  std::vector<std::string> saved = programDirs;
  TempDir dir;
  programDirs = {dir.path()};
  // The lookup fails in an empty folder before anything starts, so the error has no output part
  // and carries the lookup's "exec:" text.
  auto st = runService({"launchctl", "list"});
  programDirs = saved;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("doctor: launchctl list: exec: \"launchctl\"", 0), 0u) << st.error().Text();
  // A name with a slash skips the search, and the start of a path that does not exist makes the
  // probe false.
  EXPECT_FALSE(probeService({"/nonexistent/prog"}));
}

TEST(EnsureSystemdUnitTest, AlwaysUnsupportedNamingTheCommand) {
  bool asked = false;
  // The assignment answers yes, but the flag shows the callback never ran.
  auto st = EnsureSystemdUnit("vormeld.service", [&](std::string_view) { return asked = true; });
  ASSERT_FALSE(st);
  EXPECT_FALSE(asked);
  EXPECT_TRUE(errors::Is(st.error(), ErrUnsupportedPlatform));
  EXPECT_EQ(st.error().Text(),
            "doctor: unsupported platform: on the Linux host run: systemctl --user enable --now vormeld.service");
}

}  // namespace
}  // namespace vormel::doctor
