// What a client attaching to a real holder shows, once it has drawn the
// repaint it is sent and the output after it, in libvterm as its terminal:
// the same screen the program's raw output gives.
#include <vterm.h>

#include "core/protocol/pty_frame.h"
#include "daemon/internal/broker/broker_testing.h"
#include "daemon/internal/testsupport/real_holders/real_holders.h"

namespace vormel::broker {
namespace {

using RealHolders = testsupport::real_holders::Backend;

std::string resizeOf(int cols, int rows) {
  return std::string{char(cols >> 8), char(cols & 0xff), char(rows >> 8), char(rows & 0xff)};
}

// Starts an attach from the first byte at cols x rows.
void startAttach(Stream& s, int cols, int rows) {
  ASSERT_TRUE(s.Write(std::string(8, '\0')));
  ASSERT_TRUE(protocol::WritePTYFrame(s, protocol::PTYResize, resizeOf(cols, rows)));
}

// Reads replay, repaint and live frames until the output holds want; false
// when the stream ends first.
bool readUntil(Stream& s, std::string& out, std::string_view want) {
  while (out.find(want) == std::string::npos) {
    auto f = protocol::ReadPTYFrame(s);
    if (!f) return false;
    if (f->type == protocol::PTYLive || f->type == protocol::PTYReplay || f->type == protocol::PTYRepaint)
      out += f->payload;
  }
  return true;
}

// The rows libvterm shows for bytes, trailing blanks dropped.
std::vector<std::string> shown(int cols, int rows, const std::string& bytes) {
  std::unique_ptr<VTerm, void (*)(VTerm*)> vt(vterm_new(rows, cols), vterm_free);
  vterm_set_utf8(vt.get(), 1);
  VTermScreen* screen = vterm_obtain_screen(vt.get());
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
  vterm_input_write(vt.get(), bytes.data(), bytes.size());
  std::vector<std::string> out;
  for (int r = 0; r < rows; r++) {
    std::string line;
    for (int c = 0; c < cols; c++) {
      VTermScreenCell cell;
      vterm_screen_get_cell(screen, VTermPos{r, c}, &cell);
      line.push_back(cell.chars[0] > ' ' && cell.chars[0] < 0x7F ? char(cell.chars[0]) : ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// A program that filled a row to its last column has its next character
// wrap to the next row on a client that attached in between, as on the
// terminal it ran on: the repaint leaves the client waiting to wrap.
TEST(RealHolderRepaint, PendingWrapSurvivesAnAttach) {
  struct Case {
    const char* name;
    int cols, rows;
    std::string fill;     // printf's format: fills the first row to its last column
    std::string printed;  // the bytes it prints
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"ten columns", 10, 3, "abcdefghij", "abcdefghij", {"abcdefghij", "XY"}},
      {"a wide character in the last two columns",
       10,
       3,
       "abcdefgh\\344\\270\\255",
       "abcdefgh\xe4\xb8\xad",
       {"abcdefgh", "XY"}},
      {"a coloured last cell",
       12,
       4,
       "abcdefghijk\\033[41ml\\033[0m",
       "abcdefghijk\x1b[41ml\x1b[0m",
       {"abcdefghijkl", "XY"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    RealHolders hb(dir.path());
    auto b = Broker::New(&hb, kUser, {});
    auto sid = b->Create(context::Background(), {c.cols, c.rows}, {}, {}, false, "/bin/sh", "tui");
    ASSERT_TRUE(sid) << sid.error().Text();
    {
      // The first client starts the program, which stops at the last column
      // and waits for a line.
      auto s = b->Attach(context::Background(), *sid, {c.cols, c.rows});
      ASSERT_TRUE(s) << s.error().Text();
      startAttach(**s, c.cols, c.rows);
      ASSERT_TRUE(protocol::WritePTYFrame(
          **s, protocol::PTYInput,
          "stty -echo; PS1=''; printf '\\033[H\\033[2J" + c.fill + "'; read x; printf 'XY#'; read y\n"));
      std::string out;
      // The terminal echoes the typed escapes as ^[, so only the program
      // writes them.
      ASSERT_TRUE(readUntil(**s, out, "\x1b[H\x1b[2J" + c.printed));
    }
    // A second client attaches from the first byte: too far back for the
    // bytes alone, it is sent a repaint.
    auto s = b->Attach(context::Background(), *sid, {c.cols, c.rows});
    ASSERT_TRUE(s) << s.error().Text();
    startAttach(**s, c.cols, c.rows);
    std::string out;
    ASSERT_TRUE(readUntil(**s, out, "\x1b[?25h"));
    ASSERT_TRUE(protocol::WritePTYFrame(**s, protocol::PTYInput, "\n"));
    ASSERT_TRUE(readUntil(**s, out, "XY#"));
    std::vector<std::string> want = c.want;
    want[1] += "#";
    want.resize(std::size_t(c.rows));
    EXPECT_EQ(shown(c.cols, c.rows, out), want) << testing::PrintToString(out);
  }
}

}  // namespace
}  // namespace vormel::broker
