/*
 * Pins the exact bytes of the session notices and the helpers behind them. It checks narrow dim
 * lines against full-width bands, how fitNotice shares a band's body between items and right text,
 * the marker texts and their quoting per shell, the text cap, row counting with the screen lift,
 * and the down-time wording. Expected strings are built from the band's two styles and counted
 * widths, so each case traces the column arithmetic. downSince is checked against a real file
 * whose modification time is set on purpose.
 */
#include "daemon/internal/tenant/pty/markers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"
#include "core/unicode/utf8.h"

namespace vormel::tenant::pty {
namespace {

using namespace std::chrono_literals;
using resume_plan::Kind;

// The opening styles of the re-establish band's label and body as render emits them; the expected
// strings below are assembled from them.
constexpr std::string_view kLabel = "\x1b[1;48;2;154;163;178;38;2;30;34;40m";
constexpr std::string_view kBody = "\x1b[0;48;2;58;63;74;38;2;214;218;226m";

// Counts code points, the unit the notices measure width in, so glyphs such as ⇄ and … count as
// one column each.
int Chars(std::string_view s) { return int(unicode::RuneCount(s)); }

TEST(Markers, NarrowTerminalsGetADimLine) {
  // Twenty columns is still narrow: the dim line carries the whole text uncut, even though it is
  // wider than the terminal.
  EXPECT_EQ(reestablishMarkerIn(resume_plan::KindRestart, {"vim", "a b"}, "", "bash", 20, 24, 3, 5s),
            "\r\n\x1b[2m── session re-established · restarted: vim 'a b' ──\x1b[0m\r\n");
  EXPECT_EQ(reestablishMarkerIn(resume_plan::KindNone, {}, "", "bash", 20, 24, 3, 5s),
            "\r\n\x1b[2m── session re-established ──\x1b[0m\r\n");
  // At 21 columns the band appears; with 3 used rows the lift moves to row 24 and prints 3 + 2 = 5
  // newlines before homing and clearing.
  std::string band = reestablishMarkerIn(resume_plan::KindNone, {}, "", "bash", 21, 24, 3, 5s);
  EXPECT_TRUE(band.starts_with("\x1b[24;1H\n\n\n\n\n\x1b[1;1H\x1b[J")) << band;
  EXPECT_NE(band.find(kLabel), std::string::npos);
}

TEST(Markers, APlainBandAtEightyColumns) {
  // The label segment ' ⇄ re-established  ' is 19 characters; the body is one space, 47 fill,
  // 'after 1h 30m' (12) and one space, 61 in all, so 19 + 61 = 80 and the body's room is 61 - 2 =
  // 59. Five used rows give seven newlines.
  std::string want = "\x1b[24;1H" + std::string(7, '\n') + "\x1b[1;1H\x1b[J" + std::string(kLabel) +
                     " ⇄ re-established  " + std::string(kBody) + " " + std::string(59 - 12, ' ') + "after 1h 30m" +
                     " \x1b[0m\r\n\r\n";
  EXPECT_EQ(reestablishMarkerIn(resume_plan::KindNone, {}, "", "bash", 80, 24, 5, 90min), want);
}

TEST(Markers, BandsFillTheWidth) {
  const std::string forty(40, 'a'), seventeen(17, 'r'), eighteen(18, 'r');
  struct Case {
    std::string name;
    std::vector<std::string> items;
    std::string right;
    int room;
    std::pair<std::string, std::string> want;
  };
  // With room 59, 40 + 17 fits and 40 + 18 does not, so the right text needs at least two columns
  // between it and the left. A cut item keeps 58 characters plus '…' to fill 59. Items join with '
  // · ', so two forties (83) keep only the first.
  std::vector<Case> cases = {
      {"both fit", {forty}, seventeen, 59, {forty, seventeen}},
      {"right dropped", {forty}, eighteen, 59, {forty, ""}},
      {"one long item cut", {std::string(70, 'x')}, "", 59, {std::string(58, 'x') + "…", ""}},
      {"second item goes first", {forty, forty}, "", 59, {forty, ""}},
      {"both items fit", {"ab", "cd"}, "", 59, {"ab · cd", ""}},
      {"no room", {forty}, "", 0, {"", ""}},
      {"no items", {}, "after 2h", 59, {"", "after 2h"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fitNotice(c.items, c.right, c.room), c.want);
  }
  // At 21 and 40 columns the forty-character item cannot fit whole, and at 200 the body needs
  // fill, so cut bands and padded bands both have to come out exactly width wide.
  for (int width : {21, 40, 80, 200}) {
    SCOPED_TRACE(width);
    noticeBand b{.body_style = "B", .label_style = "L", .label = "⇄ re-established", .items = {forty}, .right = "r"};
    std::string out = b.render(width);
    // Everything but the two styles and the closing reset is visible.
    EXPECT_EQ(Chars(out) - 2 - 4, width) << out;
  }
}

TEST(Markers, Texts) {
  struct Case {
    std::string name;
    Kind kind;
    std::vector<std::string> argv;
    std::string text, shell, want;
  };
  // Plain words go unquoted and other words get the shell's quoting: POSIX writes it's as
  // 'it'\''s', fish as 'it\'s'. A shell without a resume shim turns a restart into 'not restarted
  // on …', and text such as the tab is escaped as capMarkerText does.
  std::vector<Case> cases = {
      {"resumed", resume_plan::KindResume, {"claude", "--resume", "C-1"}, "", "zsh", "resumed: claude --resume C-1"},
      {"restarted", resume_plan::KindRestart, {"vim", "it's"}, "", "bash", "restarted: vim 'it'\\''s'"},
      {"fish quoting", resume_plan::KindRestart, {"vim", "it's"}, "", "fish", "restarted: vim 'it\\'s'"},
      {"folder missing",
       resume_plan::KindRestartFolderMissing,
       {"claude"},
       "",
       "bash",
       "restarted: claude · conversation folder missing"},
      {"other shell", resume_plan::KindRestart, {"vim"}, "", "tcsh", "not restarted on tcsh: vim"},
      {"was running", resume_plan::KindWasRunning, {}, "top", "bash", "was running: top, not restarted"},
      {"none", resume_plan::KindNone, {"vim"}, "x", "bash", ""},
      {"tab", resume_plan::KindWasRunning, {}, "a\tb", "bash", "was running: a\\x09b, not restarted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reestablishText(c.kind, c.argv, c.text, c.shell), c.want);
  }
}

TEST(Markers, CappedText) {
  struct Case {
    std::string name, in, want;
  };
  // An escape is never split: 118 characters plus \x09 are kept, at 122 characters, when nothing
  // follows the tab, while one more character after it cuts the text back to 118 characters and
  // '…'.
  std::vector<Case> cases = {
      {"120 plain", std::string(120, 'a'), std::string(120, 'a')},
      {"121 plain", std::string(121, 'a'), std::string(119, 'a') + "…"},
      {"200 plain", std::string(200, 'a'), std::string(119, 'a') + "…"},
      {"controls", "a\tb\x7f\x1b", "a\\x09b\\x7f\\x1b"},
      {"bad utf-8", "a\xff", "a\\xff"},
      {"wide text kept", "ü→✓", "ü→✓"},
      {"last piece always", std::string(118, 'a') + "\t", std::string(118, 'a') + "\\x09"},
      {"piece beyond the cap", std::string(118, 'a') + "\tb", std::string(118, 'a') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(capMarkerText(c.in), c.want);
  }
}

TEST(Markers, UsedRowsAndLift) {
  // Cursor in row 5, column 0; the last non-blank line in row 3.
  EXPECT_EQ(usedRows("l0\r\nl1\r\nl2\r\nl3\r\n\r\n", 80, 24), 5);
  EXPECT_EQ(usedRows("l0\r\nl1\r\n\x1b[10;1Hlate\x1b[3;1H", 80, 24), 10);  // text below the cursor
  EXPECT_EQ(usedRows("abc", 80, 24), 1);
  EXPECT_EQ(usedRows("", 80, 24), 0);
  // A one-row screen or zero columns gives -1, and bandLift then falls back to three plain CRLFs
  // with no cursor moves or clear.
  EXPECT_EQ(usedRows("x", 80, 1), -1);
  EXPECT_EQ(usedRows("x", 0, 24), -1);
  // The reset's final cursor move to the bottom does not count.
  EXPECT_EQ(usedRows("l0\r\nl1\r\n\x1b[999;1H", 80, 24), 2);
  // Used 5 gives 5 + 2 = 7 newlines at the bottom row, scrolling the used rows off the top before
  // homing and clearing.
  EXPECT_EQ(bandLift(24, 5), "\x1b[24;1H" + std::string(7, '\n') + "\x1b[1;1H\x1b[J");
  EXPECT_EQ(bandLift(1, -1), "\r\n\r\n\r\n");
  EXPECT_EQ(bandLift(24, -1), "\r\n\r\n\r\n");
}

TEST(Markers, DownTime) {
  struct Case {
    std::chrono::seconds d;
    std::string want;
  };
  // Only the two largest units are shown, and a zero second unit is dropped: 26h 10m is 1d 2h, and
  // 2h 30s is just 2h. Zero and negative lengths give no text.
  const Case cases[] = {{0s, ""},
                        {-5s, ""},
                        {45s, "after 45s"},
                        {90s, "after 1m 30s"},
                        {90min, "after 1h 30m"},
                        {26h + 10min, "after 1d 2h"},
                        {2h, "after 2h"},
                        {2h + 30s, "after 2h"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(downText(c.d), c.want);
  }
  // An empty folder has no ring file, so downSince returns 0.
  testsupport::TempDir dir;
  EXPECT_EQ(downSince(dir.path(), 1000), 0s);
  testsupport::WriteText(dir.Join("scrollback"), "x");
  std::int64_t now = std::time(nullptr);
  // utimensat takes the access time, then the modification time; only the modification time is set
  // back by 3 days 5 hours, and passing the same now makes the result exact.
  timespec times[2] = {{now, 0}, {now - (3 * 86400 + 5 * 3600), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.Join("scrollback").c_str(), times, 0), 0);
  EXPECT_EQ(downText(downSince(dir.path(), now)), "after 3d 5h");
}

TEST(Markers, Downgrade) {
  // Narrow, the whole sentence appears as one dim line; the band instead splits it into items and
  // a right text.
  EXPECT_EQ(downgradeMarker("ann", 20),
            "\r\n\x1b[2m── no desktop session for ann: running as a plain login shell (no Keychain / GUI tools) — "
            "re-attach after desktop login to restore ──\x1b[0m\r\n");
  std::string wide = downgradeMarker("ann", 120);
  // The label ' ⚠ system shell    ' is 19 characters, leaving 101 for the body and 99 of room: the
  // 52-character left, the 40-character right and 7 fill. At 80 columns the room is 59, too small
  // for 52 + 40, so fitNotice drops the right text.
  EXPECT_EQ(wide,
            "\x1b[1;48;2;229;192;123;38;2;42;33;16m ⚠ system shell    \x1b[0;48;2;74;63;38;38;2;243;230;200m "
            "no desktop session for ann · no Keychain / GUI tools" +
                std::string(99 - 52 - 40, ' ') + "re-attach after desktop login to restore \x1b[0m\r\n\r\n");
  // At 80 columns the right text gives way.
  EXPECT_EQ(downgradeMarker("ann", 80).find("re-attach"), std::string::npos);
}

}  // namespace
}  // namespace vormel::tenant::pty
