#include "daemon/internal/on_disk_ring/ring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/env.h"
#include "core/testsupport/temp_dir.h"

namespace vormel::on_disk_ring {
namespace {

using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

std::string Golden(const std::string& name) { return ReadText("testdata/" + name); }

std::unique_ptr<Ring> MustOpen(const std::string& path, std::int64_t cap) {
  auto r = Ring::Open(path, cap);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? std::move(*r) : nullptr;
}

TEST(Ring, NewFileIsHeaderPlusZeroedCapacity) {
  TempDir tmp;
  std::string path = tmp.Join("scrollback");
  auto r = MustOpen(path, 64);
  ASSERT_TRUE(r);
  EXPECT_EQ(ReadText(path), Golden("fresh_cap64.ring"));
  EXPECT_EQ(testsupport::PermBits(path), 0600);
  EXPECT_EQ(r->Total(), 0);
  EXPECT_EQ(r->Cap(), 64);
  ASSERT_TRUE(r->Close());
}

struct WrapCase {
  const char* name;
  std::vector<std::string> writes;
  const char* golden;
  std::int64_t since;
  std::string want;
  std::int64_t want_start;
};

TEST(Ring, WritesWrapLikeTheLayout) {
  const WrapCase cases[] = {
      {"one write longer than the capacity", {"0123456789"}, "wrap_cap8_total10.ring", 0, "23456789", 2},
      {"writes that wrap", {"abcde", "abcde", "abcde"}, "three_writes_cap8_total15.ring", 0, "cdeabcde", 7},
      {"snapshot from inside", {"abcde", "abcde", "abcde"}, "three_writes_cap8_total15.ring", 12, "cde", 12},
      {"snapshot past the total", {"abcde", "abcde", "abcde"}, "three_writes_cap8_total15.ring", 99, "", 15},
      {"empty writes change nothing", {"", "0123456789", ""}, "wrap_cap8_total10.ring", 3, "3456789", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string path = tmp.Join("scrollback");
    auto r = MustOpen(path, 8);
    ASSERT_TRUE(r);
    for (const auto& w : c.writes) {
      auto n = r->Write(w);
      ASSERT_TRUE(n) << n.error().Text();
      EXPECT_EQ(*n, w.size());
    }
    EXPECT_EQ(ReadText(path), Golden(c.golden));
    auto snap = r->SnapshotSince(c.since);
    EXPECT_EQ(snap.data, c.want);
    EXPECT_EQ(snap.start, c.want_start);
    ASSERT_TRUE(r->Close());
    // The read-only view of the same file agrees.
    auto ro = Ring::OpenReadOnly(path);
    ASSERT_TRUE(ro) << ro.error().Text();
    auto snap2 = (*ro)->SnapshotSince(c.since);
    EXPECT_EQ(snap2.data, c.want);
    EXPECT_EQ(snap2.start, c.want_start);
  }
}

TEST(Ring, ReopenKeepsTotalAndCapacityWhateverTheEnvironmentSays) {
  TempDir tmp;
  std::string path = tmp.Join("scrollback");
  {
    testsupport::ScopedEnv env("VORMEL_SCROLLBACK_BYTES", "8");
    auto r = MustOpen(path, 0);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->Write("0123456789"));
    ASSERT_TRUE(r->Close());
  }
  testsupport::ScopedEnv env("VORMEL_SCROLLBACK_BYTES", "4096");
  auto r = MustOpen(path, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Total(), 10);
  EXPECT_EQ(r->Cap(), 8);
  EXPECT_EQ(r->SnapshotSince(0).data, "23456789");
  ASSERT_TRUE(r->Write("ab"));
  EXPECT_EQ(r->Total(), 12);
  auto total = ReadTotal(path);
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 12);
  // Reset moves the ring to the capacity the environment asked for.
  ASSERT_TRUE(r->Reset());
  EXPECT_EQ(r->Total(), 0);
  EXPECT_EQ(r->Cap(), 4096);
  EXPECT_EQ(r->SnapshotSince(0).data, "");
  ASSERT_TRUE(r->Close());
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kHeaderSize + 4096);
}

TEST(Ring, ExplicitCapacityThatDiffersStartsAfreshAndKeepsTheOffsets) {
  TempDir tmp;
  std::string path = tmp.Join("scrollback");
  auto r = MustOpen(path, 8);
  ASSERT_TRUE(r->Write("abc"));
  ASSERT_TRUE(r->Close());
  r = MustOpen(path, 16);
  EXPECT_EQ(r->Total(), 3);
  EXPECT_EQ(r->Cap(), 16);
  EXPECT_EQ(r->SnapshotSince(0).data, "");
  EXPECT_EQ(r->SnapshotSince(0).start, 3);
}

// Files written before the header kept its bookkeeping read as they did:
// the newest min(total, capacity) bytes are held.
TEST(Ring, FilesWithoutBookkeepingReadAsBefore) {
  struct Case {
    const char* golden;
    std::int64_t total;
    std::string held;
  } cases[] = {
      {"legacy_wrap_cap8_total10.ring", 10, "23456789"},
      {"legacy_three_writes_cap8_total15.ring", 15, "cdeabcde"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    TempDir tmp;
    std::string path = tmp.Join("scrollback");
    WriteText(path, Golden(c.golden));
    EXPECT_EQ(*ReadTotal(path), c.total);
    auto ro = Ring::OpenReadOnly(path);
    ASSERT_TRUE(ro) << ro.error().Text();
    EXPECT_EQ((*ro)->SnapshotSince(0).data, c.held);
    EXPECT_EQ((*ro)->SnapshotSince(0).start, c.total - 8);
    auto r = MustOpen(path, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Total(), c.total);
    EXPECT_EQ(r->Cap(), 8);
    EXPECT_EQ(r->SnapshotSince(c.total - 3).data, c.held.substr(5));
    EXPECT_EQ(r->Held().data, c.held);
    ASSERT_TRUE(r->Write("XY"));
    EXPECT_EQ(r->SnapshotSince(0).data, c.held.substr(2) + "XY");
    ASSERT_TRUE(r->Close());
    EXPECT_EQ(MustOpen(path, 0)->SnapshotSince(0).data, c.held.substr(2) + "XY");
  }
}

TEST(Ring, CapacityFromEnvironment) {
  struct Case {
    const char* name;
    const char* value;
    std::int64_t want;
  } cases[] = {
      {"unset", nullptr, kDefaultCapacity},
      {"positive", "1000", 1000},
      {"zero", "0", kDefaultCapacity},
      {"negative", "-5", kDefaultCapacity},
      {"text", "lots", kDefaultCapacity},
      {"trailing text", "10k", kDefaultCapacity},
      {"above the largest", "2147483648", kMaxCapacity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv env("VORMEL_SCROLLBACK_BYTES", c.value);
    EXPECT_EQ(capFromEnv(), c.want);
  }
}

TEST(Ring, ResetEmptiesAndKeepsTheFileShape) {
  TempDir tmp;
  std::string path = tmp.Join("scrollback");
  auto r = MustOpen(path, 64);
  ASSERT_TRUE(r->Write(std::string(100, 'x')));
  ASSERT_TRUE(r->Reset());
  EXPECT_EQ(r->Total(), 0);
  EXPECT_EQ(r->SnapshotSince(0).data, "");
  EXPECT_EQ(ReadText(path), Golden("reset_cap64.ring"));
  ASSERT_TRUE(r->Write("after"));
  EXPECT_EQ(r->SnapshotSince(0).data, "after");
}

// A header built by hand from the layout, with a checksum that may be wrong.
std::string Header(std::int64_t cap, std::int64_t total, bool good_crc) {
  std::string h(kHeaderSize, '\0');
  h.replace(0, 4, "VRNG");
  h[7] = 1;
  for (int i = 0; i < 8; ++i) {
    h[8 + i] = char(std::uint64_t(cap) >> (56 - 8 * i));
    h[16 + i] = char(std::uint64_t(total) >> (56 - 8 * i));
  }
  auto crc = std::uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(h.data()), 24));
  if (!good_crc) crc ^= 1;
  for (int i = 0; i < 4; ++i) h[24 + i] = char(crc >> (24 - 8 * i));
  return h;
}

TEST(Ring, DamagedHeaders) {
  struct Case {
    const char* name;
    std::string content;
    bool readonly_ok;
    std::int64_t read_total;
  } cases[] = {
      {"checksum mismatch", Header(8, 5, false) + std::string(8, 'z'), false, 0},
      {"capacity zero with a good checksum", Header(0, 5, true), false, 5},
      {"negative total", Header(8, -1, true) + std::string(8, 'z'), false, 0},
      {"short file", "VRNG", false, 0},
      {"foreign file", std::string(200, 'q'), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string path = tmp.Join("scrollback");
    WriteText(path, c.content);
    auto total = ReadTotal(path);
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, c.read_total);
    auto ro = Ring::OpenReadOnly(path);
    ASSERT_FALSE(ro);
    EXPECT_EQ(ro.error().Text(), "on_disk_ring: open-readonly " + path + ": missing or corrupt header");
    auto r = MustOpen(path, 8);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Total(), 0);
    EXPECT_EQ(r->SnapshotSince(0).data, "");
    ASSERT_TRUE(r->Close());
    EXPECT_EQ(ReadText(path).size(), std::size_t(kHeaderSize + 8));
  }
}

// Headers that a session's own processes could have left: the ring never
// sizes a read or an allocation by what a header claims beyond the file,
// and never takes a total that leaves no room to grow.
TEST(Ring, HeadersThatClaimMoreThanTheFileHolds) {
  struct Case {
    const char* name;
    std::string content;
    std::string readonly_error;  // after the path
    std::int64_t total;          // a valid header's offsets go on
  } cases[] = {
      {"capacity and total of 2^40 in a 64-byte file", Golden("session-folder/scrollback-huge-capacity"),
       ": missing or corrupt header", 0},
      {"a capacity the file does not hold", Header(1 << 20, 1 << 20, true),
       ": the header's capacity 1048576 does not match the file's 64 bytes", 1 << 20},
      {"total 2^63 - 5", Golden("session-folder/scrollback-total-near-overflow"), ": missing or corrupt header", 0},
      {"a file cut short", Header(64, 10, true) + std::string(10, 'a'),
       ": the header's capacity 64 does not match the file's 74 bytes", 10},
      {"a file longer than its capacity", Header(8, 3, true) + std::string(9, 'a'),
       ": the header's capacity 8 does not match the file's 73 bytes", 3},
      {"capacity above the largest taken", Header(kMaxCapacity + 1, 0, true), ": missing or corrupt header", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string path = tmp.Join("scrollback");
    WriteText(path, c.content);
    auto ro = Ring::OpenReadOnly(path);
    ASSERT_FALSE(ro);
    EXPECT_EQ(ro.error().Text(), "on_disk_ring: open-readonly " + path + c.readonly_error);
    testsupport::ScopedEnv env("VORMEL_SCROLLBACK_BYTES", "32");
    auto r = MustOpen(path, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Total(), c.total);
    EXPECT_EQ(r->Cap(), 32);
    EXPECT_EQ(r->SnapshotSince(0).data, "");
    auto w = r->Write("0123456789");
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_EQ(r->Total(), c.total + 10);
    EXPECT_EQ(r->SnapshotSince(0).data, "0123456789");
    EXPECT_EQ(r->SnapshotSince(0).start, c.total);
    ASSERT_TRUE(r->Close());
    EXPECT_EQ(ReadText(path).size(), std::size_t(kHeaderSize + 32));
  }
}

TEST(Ring, WritesThatWouldPassTheLargestTotalAreRefused) {
  TempDir tmp;
  std::string path = tmp.Join("scrollback");
  WriteText(path, Header(8, kMaxTotal - 4, true) + std::string(8, 'z'));
  auto r = MustOpen(path, 8);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Total(), kMaxTotal - 4);
  ASSERT_TRUE(r->Write("abcd"));
  auto w = r->Write("e");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "on_disk_ring: write data: the offset space is used up");
  EXPECT_EQ(r->Total(), kMaxTotal);
  EXPECT_EQ(r->SnapshotSince(0).data, "zzzzabcd");
}

TEST(Ring, ReadTotalOfMissingFileIsZero) {
  TempDir tmp;
  auto total = ReadTotal(tmp.Join("none"));
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 0);
  auto ro = Ring::OpenReadOnly(tmp.Join("none"));
  ASSERT_FALSE(ro);
  EXPECT_TRUE(errors::Is(ro.error(), errors::ErrNotExist));
}

TEST(Ring, ReadOnlyRingRefusesChanges) {
  TempDir tmp;
  std::string path = tmp.Join("scrollback");
  MustOpen(path, 8)->Write("abc").value();
  auto ro = Ring::OpenReadOnly(path);
  ASSERT_TRUE(ro);
  auto w = (*ro)->Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "on_disk_ring: write on read-only ring");
  EXPECT_EQ((*ro)->Reset().error().Text(), "on_disk_ring: reset on read-only ring");
  EXPECT_EQ((*ro)->Sync().error().Text(), "on_disk_ring: sync on read-only ring");
  EXPECT_TRUE((*ro)->Close());
  EXPECT_TRUE((*ro)->Close());
}

// The bytes of a failed write may already be in a client's hands (the
// holder sends before it stores), so their offsets count; nothing is then
// served across them.
TEST(Ring, FailedDataWriteStillCountsItsOffsets) {
  TempDir tmp;
  std::string path = tmp.Join("scrollback");
  auto r = MustOpen(path, 64);
  ASSERT_TRUE(r->Write("abc"));
  {
    osys::Override fail(writeAt, [](int, std::string_view, std::int64_t off) { return off == 0 ? 0 : ENOSPC; });
    auto w = r->Write("def");
    ASSERT_FALSE(w);
    EXPECT_TRUE(errors::IsErrno(w.error(), ENOSPC));
    EXPECT_TRUE(w.error().Text().starts_with("on_disk_ring: write data: write ")) << w.error().Text();
  }
  EXPECT_EQ(r->Total(), 6);
  EXPECT_EQ(r->SnapshotSince(0).data, "");
  EXPECT_EQ(r->SnapshotSince(0).start, 6);
  ASSERT_TRUE(r->Write("ghi"));
  EXPECT_EQ(r->SnapshotSince(0).data, "ghi");
  EXPECT_EQ(r->SnapshotSince(0).start, 6);
  ASSERT_TRUE(r->Close());
  r = MustOpen(path, 64);
  EXPECT_EQ(r->Total(), 9);
  EXPECT_EQ(r->SnapshotSince(3).data, "ghi");
  EXPECT_EQ(r->SnapshotSince(3).start, 6);
}

TEST(Ring, FailedHeaderRewriteStillReportsTheBytesAndSyncRepublishes) {
  TempDir tmp;
  std::string path = tmp.Join("scrollback");
  auto r = MustOpen(path, 64);
  {
    // Data writes land, header writes (at position 0) fail.
    auto real = writeAt;
    osys::Override fail(
        writeAt, [real](int fd, std::string_view d, std::int64_t off) { return off == 0 ? EIO : real(fd, d, off); });
    auto w = r->Write("hello");
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_EQ(*w, 5u);
    EXPECT_EQ(r->Total(), 5);
    EXPECT_EQ(r->SnapshotSince(0).data, "hello");
    EXPECT_EQ(*ReadTotal(path), 0);  // the header on disk lags
  }
  ASSERT_TRUE(r->Sync());
  EXPECT_EQ(*ReadTotal(path), 5);
}

TEST(Ring, SyncOnlyWhenDirtyAndRetriesAfterAFailure) {
  TempDir tmp;
  auto r = MustOpen(tmp.Join("scrollback"), 64);
  int syncs = 0;
  bool fail = false;
  osys::Override count(syncFile, [&](int) -> errors::Status {
    ++syncs;
    if (fail) return errors::Fail(errors::FromErrno(EIO));
    return errors::Ok();
  });
  ASSERT_TRUE(r->Sync());
  EXPECT_EQ(syncs, 0);  // nothing written since the open
  ASSERT_TRUE(r->Write("x"));
  fail = true;
  auto st = r->Sync();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "on_disk_ring: sync: input/output error");
  fail = false;
  ASSERT_TRUE(r->Sync());
  ASSERT_TRUE(r->Sync());
  EXPECT_EQ(syncs, 2);
  ASSERT_TRUE(r->Close());
  EXPECT_EQ(syncs, 2);  // the close had nothing left to flush
}

// A clear stopped part way (the holder killed, the machine down) leaves the
// old bytes or an empty ring, never zeros where output was: for each point
// at which the disk stops taking writes, truncations and syncs, the next
// open finds what was there or nothing.
TEST(Ring, ResetStoppedAtAnyPointLeavesTheOldBytesOrNone) {
  struct Case {
    const char* name;
    const char* env_cap;  // the capacity the reset moves to
    std::int64_t open_cap;
    std::int64_t reopen_cap;  // the next holder's
  } cases[] = {
      {"same capacity", nullptr, 8, 8},
      {"a new capacity", "16", 0, 0},
      // The open itself starts afresh; the next holder sizes the ring from
      // the environment (the default), so it keeps whatever header is there.
      {"opened at another capacity", nullptr, 16, 0},
  };
  for (const auto& c : cases) {
    for (int stop = 0; stop <= 8; ++stop) {
      SCOPED_TRACE(std::string(c.name) + ", stopped after " + std::to_string(stop) + " disk steps");
      TempDir tmp;
      const std::string path = tmp.Join("scrollback");
      {
        auto r = MustOpen(path, 8);
        ASSERT_TRUE(r->Write("ABCDEFGH"));
        ASSERT_TRUE(r->Close());
      }
      testsupport::ScopedEnv env("VORMEL_SCROLLBACK_BYTES", c.env_cap);
      {
        int steps = 0;
        auto dead = [&] { return ++steps > stop; };
        auto real_write = writeAt;
        auto real_truncate = truncateTo;
        auto real_sync = syncFile;
        osys::Override w(writeAt, [&](int fd, std::string_view d, std::int64_t off) {
          return dead() ? EIO : real_write(fd, d, off);
        });
        osys::Override t(truncateTo, [&](int fd, std::int64_t size) { return dead() ? EIO : real_truncate(fd, size); });
        osys::Override y(syncFile, [&](int fd) -> errors::Status {
          return dead() ? errors::Status(errors::Fail(errors::FromErrno(EIO))) : real_sync(fd);
        });
        if (auto r = Ring::Open(path, c.open_cap)) {  // stopped in the open, it fails
          (void)(*r)->Reset();
          (void)(*r)->Close();
        }
      }
      auto r = MustOpen(path, c.reopen_cap);
      ASSERT_NE(r, nullptr);
      auto snap = r->SnapshotSince(0);
      EXPECT_EQ(snap.data.find('\0'), std::string::npos)
          << "total " << r->Total() << ": " << testing::PrintToString(snap.data);
      if (r->Total() != 0) {
        EXPECT_EQ(snap.data, std::string("ABCDEFGH").substr(std::size_t(snap.start)));
      }
    }
  }
}

// The bytes written at each offset are a function of the offset, so a
// byte served at any other offset, a zero from a hole in the file or a
// byte of an overwritten lap shows as a mismatch.
char StreamByte(std::int64_t o) { return char('!' + (o * 7 + o / 13) % 90); }
std::string Chunk(std::int64_t at, std::int64_t n) {
  std::string out(std::size_t(n), '\0');
  for (std::int64_t i = 0; i < n; ++i) out[std::size_t(i)] = StreamByte(at + i);
  return out;
}

// Every byte a snapshot serves is the byte written at its offset, and the
// snapshot runs to the total.
void ExpectTrueSnapshot(const Snapshot& s, std::int64_t total, const std::string& what) {
  EXPECT_EQ(s.start + std::int64_t(s.data.size()), total) << what;
  for (std::size_t i = 0; i < s.data.size(); ++i) {
    if (s.data[i] != StreamByte(s.start + std::int64_t(i))) {
      ADD_FAILURE() << what << ": offset " << s.start + std::int64_t(i) << " serves a byte written elsewhere";
      return;
    }
  }
}

// The same for the held bytes, which leave out the hole: a byte older than
// it was written hole.length before where it appears.
void ExpectTrueHeld(const Ring& r, const std::string& what) {
  Snapshot s = r.Held();
  Hole hole = r.LastHole();
  EXPECT_EQ(s.start + std::int64_t(s.data.size()), r.Total()) << what;
  for (std::size_t i = 0; i < s.data.size(); ++i) {
    std::int64_t at = s.start + std::int64_t(i);
    if (hole.length > 0 && at < hole.end) at -= hole.length;
    if (s.data[i] != StreamByte(at)) {
      ADD_FAILURE() << what << ": held byte " << i << " is not the one written at " << at;
      return;
    }
  }
}

void ExpectTrueRing(const std::string& path, Ring& r, const std::string& what) {
  for (std::int64_t since = std::max<std::int64_t>(0, r.Total() - 3 * r.Cap()); since <= r.Total(); ++since) {
    ExpectTrueSnapshot(r.SnapshotSince(since), r.Total(), what + ", since " + std::to_string(since));
  }
  ExpectTrueHeld(r, what + ", held");
  auto ro = Ring::OpenReadOnly(path);
  ASSERT_TRUE(ro) << what << ": " << ro.error().Text();
  ExpectTrueSnapshot((*ro)->SnapshotSince(0), r.Total(), what + ", read-only view");
}

// Fails every write, truncation and sync of the ring's file after the
// first `steps`, as a writer killed at that point leaves the file.
class StopAfter {
 public:
  explicit StopAfter(int steps)
      : steps_(steps),
        real_write_(writeAt),
        real_truncate_(truncateTo),
        real_sync_(syncFile),
        w_(writeAt,
           [this](int fd, std::string_view d, std::int64_t off) { return Dead() ? EIO : real_write_(fd, d, off); }),
        t_(truncateTo, [this](int fd, std::int64_t size) { return Dead() ? EIO : real_truncate_(fd, size); }),
        y_(syncFile, [this](int fd) -> errors::Status {
          return Dead() ? errors::Status(errors::Fail(errors::FromErrno(EIO))) : real_sync_(fd);
        }) {}
  int taken() const { return taken_; }
  bool dead() const { return taken_ > steps_; }

 private:
  bool Dead() { return ++taken_ > steps_; }
  int steps_;
  int taken_ = 0;
  decltype(writeAt) real_write_;
  decltype(truncateTo) real_truncate_;
  decltype(syncFile) real_sync_;
  osys::Override<decltype(writeAt)> w_;
  osys::Override<decltype(truncateTo)> t_;
  osys::Override<decltype(syncFile)> y_;
};

// A writer that hands each chunk out before it stores it (as the holder
// sends to its client first) is stopped at every step of its disk work;
// the next writer then finds every byte it serves at its true offset, and
// never hands an offset out again.
TEST(Ring, StoppedAtAnyWriteStepServesOnlyTrueBytes) {
  constexpr std::int64_t kCap = 16;
  const std::int64_t sizes[] = {5, 7, 16, 3, 20, 9, 1, 15, 4, 11};
  struct Case {
    const char* name;
    bool reserve;  // hands each chunk out (reserving it) before the write
    bool closed_before;
  } cases[] = {
      {"chunks handed out first", true, false},
      {"plain appends", false, false},
      {"over a ring closed cleanly", true, true},
  };
  for (const auto& c : cases) {
    for (int stop = 0;; ++stop) {
      SCOPED_TRACE(std::string(c.name) + ", stopped after " + std::to_string(stop) + " disk steps");
      TempDir tmp;
      const std::string path = tmp.Join("scrollback");
      if (c.closed_before) {
        auto r = MustOpen(path, kCap);
        ASSERT_TRUE(r->Write(Chunk(0, 21)));
        ASSERT_TRUE(r->Close());
      }
      std::int64_t handed = 0;
      bool finished;
      {
        StopAfter crash(stop);
        if (auto opened = Ring::Open(path, kCap)) {
          auto& r = **opened;
          handed = r.Total();
          int i = 0;
          // The writer dies at the first step that fails: what it handed
          // out before that is in a client's hands.
          for (std::int64_t n : sizes) {
            const std::int64_t at = r.Total();
            if (c.reserve) {
              (void)r.Reserve(n);  // the outcome is what the next open finds
              if (crash.dead()) break;
              handed = std::max(handed, at + n);
            }
            (void)r.Write(Chunk(at, n));
            if (crash.dead()) break;
            handed = std::max(handed, at + n);
            if (++i == 4) (void)r.Sync();
            if (crash.dead()) break;
          }
          if (!crash.dead()) (void)r.Close();
        }
        finished = crash.taken() <= stop;
      }
      auto r = MustOpen(path, kCap);
      ASSERT_TRUE(r);
      EXPECT_GE(r->Total(), handed) << "an offset handed out would be handed out again";
      ExpectTrueRing(path, *r, "reopened");
      if (finished) {
        EXPECT_EQ(r->SnapshotSince(0).data.size(), std::size_t(kCap)) << "a clean run keeps a full ring";
      }
      // Appends go on from there, every byte in its place.
      for (std::int64_t n : {6, 13}) ASSERT_TRUE(r->Write(Chunk(r->Total(), n)));
      ExpectTrueRing(path, *r, "after more output");
      ASSERT_TRUE(r->Close());
      auto again = MustOpen(path, kCap);
      ExpectTrueRing(path, *again, "reopened again");
      if (finished) break;
    }
  }
}

// A writer stopped with output handed out but not stored: the offsets go
// on past it, replays start after it (a client that saw the lost bytes
// gets a repaint), and the bytes held before it still rebuild a screen.
TEST(Ring, StopWithOutputHandedOutLeavesAHoleNoReplayCrosses) {
  TempDir tmp;
  const std::string path = tmp.Join("scrollback");
  {
    auto r = MustOpen(path, 16);
    ASSERT_TRUE(r->Write(Chunk(0, 10)));
    ASSERT_TRUE(r->Reserve(4));  // sent to the client, then the writer dies
    osys::Override dead(writeAt, [](int, std::string_view, std::int64_t) { return EIO; });
    osys::Override dead_sync(syncFile, [](int) -> errors::Status { return errors::Fail(errors::FromErrno(EIO)); });
    (void)r->Close();
  }
  auto r = MustOpen(path, 16);
  EXPECT_EQ(r->Total(), 26);  // past the 4 handed out, by a whole capacity
  EXPECT_EQ(r->SnapshotSince(5).data, "");
  EXPECT_EQ(r->SnapshotSince(5).start, 26);
  EXPECT_EQ(r->Held().data, Chunk(0, 10));
  EXPECT_EQ(r->LastHole().end, 26);
  EXPECT_EQ(r->LastHole().length, 16);
  ASSERT_TRUE(r->Write(Chunk(26, 3)));
  EXPECT_EQ(r->SnapshotSince(0).data, Chunk(26, 3));
  EXPECT_EQ(r->Held().data, Chunk(0, 10) + Chunk(26, 3));
  ASSERT_TRUE(r->Write(Chunk(29, 12)));
  EXPECT_EQ(r->Held().data, Chunk(9, 1) + Chunk(26, 15)) << "the oldest held bytes go first";
  ExpectTrueRing(path, *r, "after the hole");
  // A clean close and open keep the hole as it was.
  ASSERT_TRUE(r->Close());
  r = MustOpen(path, 16);
  EXPECT_EQ(r->Total(), 41);
  ExpectTrueRing(path, *r, "reopened");
}

// A read-only view opened while a writer in another process appends: the
// writer runs between each of the view's reads, and every byte the view
// serves is still the one of its offset.
TEST(Ring, ReadOnlyViewOfALiveRingNeverMixesLaps) {
  constexpr std::int64_t kCap = 16;
  struct Case {
    const char* name;
    std::int64_t chunk;  // what the writer appends between two reads
    bool reset;          // the writer clears the ring instead
  } cases[] = {
      {"a short append", 3, false},
      {"an append that wraps over the oldest bytes", 9, false},
      {"an append of a whole capacity", 16, false},
      {"an append longer than the capacity", 40, false},
      {"a reset", 0, true},
  };
  for (const auto& c : cases) {
    for (int at = 0; at < 6; ++at) {
      SCOPED_TRACE(std::string(c.name) + " before read " + std::to_string(at));
      TempDir tmp;
      const std::string path = tmp.Join("scrollback");
      auto w = MustOpen(path, kCap);
      ASSERT_TRUE(w->Write(Chunk(0, 20)));
      auto ro = Ring::OpenReadOnly(path);
      ASSERT_TRUE(ro);
      int reads = 0;
      auto real = readAt;
      osys::Override between(readAt, [&](int fd, char* p, std::size_t n, std::int64_t off) -> std::int64_t {
        if (reads++ == at) {
          if (c.reset) {
            EXPECT_TRUE(w->Reset());
          } else {
            EXPECT_TRUE(w->Write(Chunk(w->Total(), c.chunk)));
          }
        }
        return real(fd, p, n, off);
      });
      Snapshot s = (*ro)->SnapshotSince(0);
      ExpectTrueSnapshot(s, (*ro)->Total(), "view");
      if (!c.reset) {
        EXPECT_FALSE(s.data.empty()) << "a writer that paused once leaves the view something to serve";
      }
    }
  }
}

}  // namespace
}  // namespace vormel::on_disk_ring
