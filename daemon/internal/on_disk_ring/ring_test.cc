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

TEST(Ring, ExplicitCapacityThatDiffersStartsAfresh) {
  TempDir tmp;
  std::string path = tmp.Join("scrollback");
  auto r = MustOpen(path, 8);
  ASSERT_TRUE(r->Write("abc"));
  ASSERT_TRUE(r->Close());
  r = MustOpen(path, 16);
  EXPECT_EQ(r->Total(), 0);
  EXPECT_EQ(r->Cap(), 16);
}

TEST(Ring, CapacityFromEnvironment) {
  struct Case {
    const char* name;
    const char* value;
    std::int64_t want;
  } cases[] = {
      {"unset", nullptr, kDefaultCapacity}, {"positive", "1000", 1000},
      {"zero", "0", kDefaultCapacity},      {"negative", "-5", kDefaultCapacity},
      {"text", "lots", kDefaultCapacity},   {"trailing text", "10k", kDefaultCapacity},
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
  EXPECT_EQ(ReadText(path), Golden("fresh_cap64.ring"));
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

TEST(Ring, FailedDataWriteKeepsTheTotal) {
  TempDir tmp;
  auto r = MustOpen(tmp.Join("scrollback"), 64);
  ASSERT_TRUE(r->Write("abc"));
  osys::Override fail(writeAt, [](int, std::string_view, std::int64_t) { return ENOSPC; });
  auto w = r->Write("def");
  ASSERT_FALSE(w);
  EXPECT_TRUE(errors::IsErrno(w.error(), ENOSPC));
  EXPECT_TRUE(w.error().Text().starts_with("on_disk_ring: write data: write ")) << w.error().Text();
  EXPECT_EQ(r->Total(), 3);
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
      if (r->Total() != 0) EXPECT_EQ(snap.data, std::string("ABCDEFGH").substr(std::size_t(snap.start)));
    }
  }
}

}  // namespace
}  // namespace vormel::on_disk_ring
