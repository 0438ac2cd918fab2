// Seeded random mutation of image, prompt-mark and erase sequences fed
// through the terminal: the in-CI form of terminal_images_fuzz.cc. A fixed
// seed keeps failures reproducible; a time budget keeps the run short.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "headless-term/image_store.h"
#include "headless-term/snapshot.h"
#include "headless-term/terminal.h"

namespace vormel::headlessterm {
namespace {

// Each run mutates one of these 13 seeds, taken in turn by run index, so every seed is the base of
// about 230 of the 3000 runs. Between them they cover kitty transmit, chunked transmit, placement,
// compressed and PNG payloads, deletes and queries, sixel DCS strings, OSC 133 prompt marks, erase
// and alternate-screen CSI sequences, scroll regions and wide UTF-8 text.
const std::vector<std::string> kSeeds = {
    "\x1b_Ga=T,f=24,s=2,v=2;AAECAwQFBgcICQoL\x1b\\",
    "\x1b_Ga=t,i=7,f=32,s=1,v=1,m=1;AAEC\x1b\\\x1b_Gm=1;Aw==\x1b\\\x1b_Gm=0;\x1b\\",
    "\x1b_Ga=p,i=7,c=4294967295,r=3,x=5,y=4294967295,X=3,Y=9,z=-2147483648\x1b\\",
    "\x1b_Ga=T,i=3,f=100;iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
    "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==\x1b\\",
    "\x1b_Ga=T,i=4,f=24,o=z,s=1,v=1;eJxjYGBgAAAABAAB\x1b\\",
    "\x1b_Ga=d,d=A\x1b\\\x1b_Ga=d,d=c\x1b\\\x1b_Ga=d,d=I,i=7\x1b\\\x1b_Ga=d,d=z,z=-2\x1b\\",
    "\x1b_Ga=q,i=1,q=1\x1b\\",
    "\x1bP0;1q\"1;1;10;10#1;2;100;0;0!20~-#2;1;120;50;100~~$!3@\x1b\\",
    "\x1bPq#0;2;0;0;0!1000000000~-!999~\x1b\\",
    "\x1b]133;A\x07ls\x1b]133;B\x07\x1b]133;C\x07out\r\n\x1b]133;D;0\x07",
    "\x1b[2J\x1b[0J\x1b[1J\x1b[?1049h\x1b[?1049l\x1b"
    "c",
    "\x1b[5;20r\x1b[20;1H\x1b[S\x1b[3L\x1b[H",
    "line\r\nline\r\nline\r\n\xe4\xb8\x80\xe4\xb8\x80",
};

// Boundary numbers, separators and sequence starts and ends, spliced in whole so that mutations
// land on parser edges.
const std::vector<std::string> kTokens = {
    "4294967295", "2147483647", "-1",  "0",      "1000000000", ";",     ",", "=", "m=1", "m=0", "a=p", "a=T", "i=0",
    "f=100",      "f=24",       "o=z", "\x1b\\", "\x07",       "\x1b[", "!", "#", "-",   "$",   "~",   "?",   "\r\n",
};

// Applies 1 to 6 random edits at positions in [0, size]: overwrite a byte, insert a token, erase
// up to 8 bytes, insert a whole seed, or repeat a byte. A position equal to the size appends on
// insert; overwrite and erase skip it.
std::string Mutate(std::mt19937& rng, std::string s) {
  // Uniform in [0, n-1]; every caller passes n of at least 1.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const int steps = 1 + int(pick(6));
  for (int i = 0; i < steps; i++) {
    const std::size_t at = s.empty() ? 0 : pick(s.size() + 1);
    switch (pick(5)) {
      case 0:
        if (!s.empty() && at < s.size()) s[at] = char(rng());
        break;
      case 1: s.insert(at, kTokens[pick(kTokens.size())]); break;
      case 2:
        if (!s.empty() && at < s.size()) s.erase(at, 1 + pick(8));
        break;
      case 3: s.insert(at, kSeeds[pick(kSeeds.size())]); break;
      // Repeats a random byte of the string 1 to 4 times, or 'x' when the string is empty.
      default: s.insert(at, std::string(1 + pick(4), s.empty() ? 'x' : s[pick(s.size())])); break;
    }
  }
  return s;
}

TEST(ImageMutation, SeededRandomInputKeepsTheTerminalSound) {
  // A fixed seed makes every run's input the same on each execution, so a failing run number can
  // be replayed.
  std::mt19937 rng(20261215);
  auto sb = std::make_shared<MemoryScrollback>(50);
  auto t = Terminal::New({WithSize(12, 40), WithScrollback(sb), WithReflow(true)});
  t->SetImageMaxMemory(4 << 20);
  std::size_t replies = 0;
  // Counts replies to the PTY; queries and status reports among the mutations must produce at
  // least one.
  t->SetPTYWriter([&](std::string_view) { replies++; });
  for (int runs = 0; runs < 3000; runs++) {
    const std::string& seed = kSeeds[std::size_t(runs) % kSeeds.size()];
    t->Write(Mutate(rng, seed));
    // Resizes on run 0 and every 97th run after it, to 1 to 30 rows and 1 to 100 columns.
    if (runs % 97 == 0) t->Resize(1 + int(rng() % 30), 1 + int(rng() % 100));
    auto [row, col] = t->CursorPos();
    // The column may equal Cols(), one past the last column, and the assertion allows that.
    ASSERT_TRUE(row >= 0 && row < t->Rows() && col >= 0 && col <= t->Cols()) << "run " << runs;
    ASSERT_LE(sb->Len(), 50);
    // Every 50 runs the full snapshot must match the current grid exactly, in rows and in cells
    // per row.
    if (runs % 50 == 0) {
      auto snap = t->Snapshot(SnapshotDetailFull);
      ASSERT_EQ(int(snap.Lines.size()), t->Rows());
      for (const auto& l : snap.Lines) ASSERT_EQ(int(l.Cells.size()), t->Cols());
      (void)t->GetLastCommandOutput();
    }
  }
  EXPECT_GT(replies, 0u);
  EXPECT_GT(t->PromptMarkCount(), 0);
  // Without placements, a store leaves the memory within the cap.
  t->Write("\x1b_Ga=d,d=a\x1b\\\x1b_Ga=t,f=24,s=1,v=1,q=2;AQID\x1b\\");
  EXPECT_LE(t->ImageUsedMemory(), 4 << 20);
}

}  // namespace
}  // namespace vormel::headlessterm
