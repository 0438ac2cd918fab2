/*
 * Tests Update in three cases. A missing file starts a record from the sid and writes the exact
 * indented JSON with modes 0600 and 0700. A damaged file is left untouched and the parse error is
 * returned. Concurrent updates of one path each take effect.
 */
#include "daemon/internal/session_transfer/session_transfer.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"

namespace vormel::session_transfer {
namespace {

using std::chrono::system_clock;
using testsupport::TempDir;

constexpr const char* kSid = "0123456789abcdef0123456789abcdef";

system_clock::time_point At(std::int64_t s) { return system_clock::time_point(std::chrono::seconds(s)); }

TEST(Update, MissingFileStartsFromTheSid) {
  TempDir tmp;
  std::string path = tmp.Join("xfer/") + kSid + ".json";
  ASSERT_TRUE(Update(path, kSid, At(100), [](Xfer& x) {
    x.UploadCount++;
    x.UploadBytes += 2048;
    x.BytesIn += 2100;
  }));
  EXPECT_EQ(testsupport::ReadText(path),
            "{\n  \"sid\": \"0123456789abcdef0123456789abcdef\",\n  \"updated_at\": 100,\n  \"bytes_in\": 2100,\n"
            "  \"bytes_out\": 0,\n  \"upload_count\": 1,\n  \"upload_bytes\": 2048,\n  \"download_count\": 0,\n"
            "  \"download_bytes\": 0\n}");
  EXPECT_EQ(testsupport::PermBits(path), 0600);
  EXPECT_EQ(testsupport::PermBits(tmp.Join("xfer")), 0700);
  EXPECT_EQ(testsupport::ListDir(tmp.Join("xfer")), std::vector<std::string>{std::string(kSid) + ".json"});
  // The file exists now, so the sid argument is not used and the stored sid stays. Only the
  // download count rises, and updated_at moves to 200.
  ASSERT_TRUE(Update(path, "ignored", At(200), [](Xfer& x) { x.DownloadCount++; }));
  auto x = Load(path);
  ASSERT_TRUE(x);
  EXPECT_EQ(
      *x,
      (Xfer{
          .SID = kSid, .UpdatedAt = 200, .BytesIn = 2100, .UploadCount = 1, .UploadBytes = 2048, .DownloadCount = 1}));
}

TEST(Update, DamagedFileIsNotOverwritten) {
  TempDir tmp;
  std::string path = tmp.Join("x.json");
  testsupport::WriteText(path, "garbage");
  auto st = Update(path, kSid, At(1), [](Xfer& x) { x.BytesOut = 1; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("session_transfer: parse " + path + ": ", 0), 0u) << st.error().Text();
  // Update failed at the load step, so the garbage text is still the whole file.
  EXPECT_EQ(testsupport::ReadText(path), "garbage");
}

// Four threads each make ten increments, so 4 × 10 = 40 is expected. Without the per-path lock,
// two read-change-write cycles could interleave and lose an increment.
TEST(Update, ConcurrentUpdatesOfOnePathAllCount) {
  TempDir tmp;
  std::string path = tmp.Join("x.json");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; i++) ASSERT_TRUE(Update(path, kSid, At(1), [](Xfer& x) { x.BytesOut++; }));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Load(path)->BytesOut, 40);
}

}  // namespace
}  // namespace vormel::session_transfer
