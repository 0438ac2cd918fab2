// A writer process is killed with SIGKILL at random points while it appends
// to an output ring and a transcript (trims included); after each kill the
// files must open cleanly, keep everything the writer had acknowledged and
// hold no byte or line twice.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/on_disk_ring/ring.h"
#include "daemon/internal/transcript/transcript.h"

namespace vormel::transcript {
namespace {

constexpr std::int64_t kRingCap = 4096;
constexpr std::int64_t kMaxChunk = 3000;

// The ring's content is a function of the offset, so a resumed writer
// continues the same stream and a duplicate or a gap shows as a mismatch.
char StreamByte(std::int64_t o) { return char((o * 131 + o / 251) & 0xff); }
std::string Record(std::int64_t line) { return fmt::format("rec-{:08}-{}", line, std::string(line % 37, 'x')); }

struct Ack {
  std::int64_t lines;
  std::int64_t total;
};

[[noreturn]] void RunWriter(const std::string& dir, int ack_fd, unsigned seed, bool in_place) {
  // Half the rounds trim in place (punching the dropped lines), half by
  // rewriting the files.
  trimLimits = {.above = 16 << 10, .keep = 8 << 10, .rewrite_below = in_place ? 0 : std::int64_t{1} << 40};
  auto ring = on_disk_ring::Ring::Open(dir + "/scrollback", kRingCap);
  auto w = Writer::Create(dir + "/transcript");
  if (!ring || !w) _exit(3);
  std::mt19937 rng(seed);
  for (;;) {
    std::int64_t total = (*ring)->Total();
    std::string chunk(std::size_t(rng() % kMaxChunk + 1), '\0');
    for (std::size_t k = 0; k < chunk.size(); ++k) chunk[k] = StreamByte(total + std::int64_t(k));
    if (!(*ring)->Write(chunk)) _exit(4);
    if (!(*w)->AppendRecord(Record((*w)->Lines() + (*w)->Origin()))) _exit(5);
    if (!(*w)->Flush()) _exit(6);
    if (!(*w)->Trim()) _exit(7);
    Ack a{(*w)->Origin() + (*w)->Lines(), (*ring)->Total()};
    if (::write(ack_fd, &a, sizeof a) != sizeof a) _exit(8);
  }
}

// Checks the files and returns what they hold.
Ack Verify(const std::string& dir) {
  Ack got{};
  {
    auto ring = on_disk_ring::Ring::OpenReadOnly(dir + "/scrollback");
    EXPECT_TRUE(ring);
    if (!ring) return got;
    // Every byte the ring serves is the one written at its offset, the
    // oldest too, wherever the kill cut a write.
    auto snap = (*ring)->SnapshotSince(0);
    for (std::size_t k = 0; k < snap.data.size(); ++k) {
      if (snap.data[k] != StreamByte(snap.start + std::int64_t(k))) {
        ADD_FAILURE() << "ring byte at offset " << snap.start + std::int64_t(k) << " is wrong";
        break;
      }
    }
    got.total = (*ring)->Total();
  }
  const std::string path = dir + "/transcript";
  std::string lines = testsupport::ReadText(path);
  std::string index = testsupport::ReadText(IndexPath(path));
  EXPECT_GE(index.size(), 8u);
  if (index.size() < 8) return got;
  auto be = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(index[at + i]);
    return v;
  };
  std::int64_t origin = std::int64_t(be(0));
  std::int64_t n = 0;
  for (std::size_t at = 8; at + 8 <= index.size(); at += 8, ++n) {
    std::uint64_t off = be(at);
    if (off >= lines.size()) break;
    std::string rec = lines.substr(off, lines.find('\n', off) - off);
    std::int64_t line = origin + n;
    if (IsDiscontinuityLine(rec)) {
      EXPECT_EQ(n, 0) << "a discontinuity record only opens a trimmed transcript";
      continue;
    }
    if (rec != Record(line)) {
      ADD_FAILURE() << "line " << line << " holds " << rec;
      break;
    }
  }
  got.lines = origin + n;
  return got;
}

TEST(CrashSafety, SigkillAtRandomPointsLosesAndDuplicatesNothing) {
  testsupport::TempDir tmp;
  std::mt19937 rng(20261215);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(p[0]);
      RunWriter(tmp.path(), p[1], unsigned(rng()), round % 2 == 1);
    }
    ::close(p[1]);
    Ack last{-1, -1};
    const int kill_after = int(rng() % 300) + 1;
    for (int k = 0; k < kill_after; ++k) {
      Ack a;
      if (::read(p[0], &a, sizeof a) != sizeof a) break;
      last = a;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with status " << WEXITSTATUS(status);
    // Acknowledgements already in the pipe count too.
    Ack a;
    while (::read(p[0], &a, sizeof a) == sizeof a) last = a;
    ::close(p[0]);
    ASSERT_GE(last.lines, 0) << "the writer acknowledged nothing";
    Ack got = Verify(tmp.path());
    EXPECT_GE(got.total, last.total);
    EXPECT_LE(got.total, last.total + kMaxChunk);
    EXPECT_GE(got.lines, last.lines);
    EXPECT_LE(got.lines, last.lines + 1);
    // The files open for writing again.
    auto ring = on_disk_ring::Ring::Open(tmp.Join("scrollback"), kRingCap);
    ASSERT_TRUE(ring) << ring.error().Text();
    EXPECT_EQ((*ring)->Total(), got.total);
    auto w = Writer::Create(tmp.Join("transcript"));
    ASSERT_TRUE(w) << w.error().Text();
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace vormel::transcript
