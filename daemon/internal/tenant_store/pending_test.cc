/*
 * Drives the knock queue through RecordPending and its readers, with times given in offset form to
 * show that pending.json keeps them as given. It covers counting and the clamp on the last-seen
 * time, expiry, the 32-entry limit, list order, take and remove, a damaged file, and, as root,
 * files planted at the queue's path. Each test works in its own temporary data directory watched
 * by an AccountView.
 */
#include "daemon/internal/tenant_store/pending.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/tenant_store/keys.h"
#include "daemon/internal/tenant_store/tenant_store.h"
#include "daemon/internal/tenant_store/tenant_store_testing.h"

namespace vormel::tenant_store {
namespace {

using testing::AccountView;
using testing::EdLine;
using testing::FPOf;
using testsupport::TempDir;

// Unchecked dereference; only well-formed literal times belong here.
gotime::Time At(const char* text) { return *gotime::ParseRFC3339(text); }

class Knocks : public ::testing::Test {
 protected:
  std::string File() { return testsupport::ReadText(tmp_.Join("tenants/alice/pending.json")); }
  // Knock records EdLine(key) for alice at a literal time. List fails the test on an error and
  // then returns an empty list, so later checks still run.
  errors::Status Knock(int key, const char* when, const std::string& device = "") {
    return RecordPending(tmp_.path(), "alice", EdLine(key), device, At(when));
  }
  std::vector<Pending> List(const char* when) {
    auto got = ListPending(tmp_.path(), "alice", At(when));
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : std::vector<Pending>{};
  }
  TempDir tmp_;
  AccountView view_{tmp_.path()};
};

TEST_F(Knocks, CountsAndTimes) {
  ASSERT_TRUE(Knock(1, "2026-12-10T10:00:00+01:00", "mac"));
  // Two-space indentation, fields in declaration order, and times kept with their +01:00 offset
  // rather than turned into UTC.
  EXPECT_EQ(File(), "{\n  \"entries\": [\n    {\n      \"fp\": \"" + FPOf(EdLine(1)) + "\",\n      \"pubkey\": \"" +
                        EdLine(1) +
                        "\",\n      \"device\": \"mac\",\n      \"first_seen\": \"2026-12-10T10:00:00+01:00\",\n"
                        "      \"last_seen\": \"2026-12-10T10:00:00+01:00\",\n      \"count\": 1\n    }\n  ]\n}");
  EXPECT_EQ(testsupport::PermBits(tmp_.Join("tenants/alice/pending.json")), 0600);
  // The fractional second is stored and read back unchanged.
  ASSERT_TRUE(Knock(1, "2026-12-10T10:01:00.25+01:00", "mac"));
  auto got = List("2026-12-10T10:02:00+01:00");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Count, 2);
  EXPECT_EQ(got[0].FirstSeen, At("2026-12-10T10:00:00+01:00"));
  EXPECT_EQ(got[0].LastSeen, At("2026-12-10T10:01:00.25+01:00"));
  EXPECT_EQ(got[0].Device, "mac");

  // 30 hours after the first knock, while the entry still lives.
  ASSERT_TRUE(Knock(1, "2026-12-11T06:00:00+01:00", "mac"));
  ASSERT_TRUE(Knock(1, "2026-12-11T16:00:00+01:00"));
  got = List("2026-12-11T16:00:00+01:00");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].LastSeen, At("2026-12-11T10:00:00+01:00"));
  EXPECT_EQ(got[0].Count, 4);
  // The device field is omitted when empty, so the key disappears from the JSON.
  EXPECT_EQ(got[0].Device, "");  // a knock without a device clears it
  EXPECT_EQ(File().find("\"device\""), std::string::npos);

  // Past a day after its last sighting the entry is gone; a new knock starts over.
  EXPECT_TRUE(List("2026-12-12T10:00:01+01:00").empty());
  ASSERT_TRUE(Knock(1, "2026-12-12T12:00:00+01:00"));
  got = List("2026-12-12T12:00:00+01:00");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Count, 1);
  EXPECT_EQ(got[0].FirstSeen, At("2026-12-12T12:00:00+01:00"));
}

TEST_F(Knocks, QueueLimit) {
  // Sixteen keys at 08:00 and sixteen at 20:00 fill all 32 slots.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(Knock(i, i < 16 ? "2026-12-10T08:00:00Z" : "2026-12-10T20:00:00Z"));
  // At 07:00 the next morning every entry is still within its day, so a new key is refused.
  auto full = Knock(99, "2026-12-11T07:00:00Z");
  ASSERT_FALSE(full);
  EXPECT_TRUE(errors::Is(full.error(), ErrPendingFull));
  EXPECT_EQ(full.error().Text(), "tenant_store: pending knock queue full");
  // Key 5 is refreshed to 07:00 the next morning, so it outlives the rest of the first half.
  ASSERT_TRUE(Knock(5, "2026-12-11T07:00:00Z"));  // a queued key still counts
  // Once the first half is more than a day old, the new key gets in.
  auto fp99 = FPOf(EdLine(99));
  // At 08:00:01 the fifteen remaining 08:00 entries are expired and no longer count. Key 99 is
  // still absent before it knocks.
  EXPECT_FALSE(FindPending(tmp_.path(), "alice", fp99, At("2026-12-11T08:00:01Z")));
  ASSERT_TRUE(Knock(99, "2026-12-11T08:00:01Z"));
  auto got = FindPending(tmp_.path(), "alice", fp99, At("2026-12-11T08:00:01Z"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Count, 1);
  EXPECT_EQ(List("2026-12-11T08:00:01Z").size(), 18u);  // 16 late ones, key 5, key 99
}

TEST_F(Knocks, ListOrderTakeAndRemove) {
  ASSERT_TRUE(Knock(1, "2026-12-10T10:00:00Z"));
  ASSERT_TRUE(Knock(2, "2026-12-10T12:00:00Z"));
  ASSERT_TRUE(Knock(3, "2026-12-10T11:00:00Z"));
  // Ordered by last knock: 12:00, then 11:00, then 10:00.
  auto got = List("2026-12-10T12:00:00Z");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].FP, FPOf(EdLine(2)));
  EXPECT_EQ(got[1].FP, FPOf(EdLine(3)));
  EXPECT_EQ(got[2].FP, FPOf(EdLine(1)));

  // Taking an unknown key rewrites nothing, expired entries included.
  const std::string before = File();
  // At this time every entry has expired and the key is unknown. The call fails without a save, so
  // the bytes stay the same.
  auto none = TakePending(tmp_.path(), "alice", FPOf(EdLine(9)), At("2026-12-11T11:30:00Z"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrKeyNotFound));
  EXPECT_EQ(File(), before);

  auto taken = TakePending(tmp_.path(), "alice", FPOf(EdLine(2)), At("2026-12-10T12:00:00Z"));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Pubkey, EdLine(2));
  ASSERT_TRUE(RemovePending(tmp_.path(), "alice", FPOf(EdLine(1)), At("2026-12-10T12:00:00Z")));
  ASSERT_TRUE(RemovePending(tmp_.path(), "alice", FPOf(EdLine(3)), At("2026-12-10T12:00:00Z")));
  // The emptied queue is written as null rather than as an empty array.
  EXPECT_EQ(File(), "{\n  \"entries\": null\n}");
  EXPECT_TRUE(List("2026-12-10T12:00:00Z").empty());

  TempDir other;
  AccountView view(other.path());
  // In a fresh data directory, TakePending reports not-found and creates no folder.
  auto missing = TakePending(other.path(), "alice", FPOf(EdLine(1)), At("2026-12-10T12:00:00Z"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrKeyNotFound));
  EXPECT_TRUE(testsupport::ListDir(other.path()).empty());
}

TEST_F(Knocks, DamagedFileFailsEveryRead) {
  ASSERT_TRUE(Knock(1, "2026-12-10T10:00:00Z"));
  // A truncated JSON file is an error for writers and readers alike, not an empty queue.
  testsupport::WriteText(tmp_.Join("tenants/alice/pending.json"), "{\"entries\": [");
  auto st = Knock(2, "2026-12-10T10:00:00Z");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("tenant_store: parse pending.json: ")) << st.error().Text();
  EXPECT_FALSE(ListPending(tmp_.path(), "alice", At("2026-12-10T10:00:00Z")));
}

using RootKnocks = testing::AccountHome;

TEST_F(RootKnocks, PlantedQueueFilesAreRefused) {
  const gotime::Time now = At("2026-12-10T10:00:00Z");
  // The queue file created as root belongs to the account and has mode 0600.
  ASSERT_TRUE(RecordPending(data_, acct_.name, EdLine(1), "mac", now));
  const std::string file = dir_ + "/pending.json";
  EXPECT_EQ(Stat(file).st_uid, acct_.uid);
  EXPECT_EQ(Stat(file).st_mode & 07777, 0600u);
  const auto cases = Plants(file);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(file.c_str());
    ASSERT_EQ(Put(c), 0);
    auto st = RecordPending(data_, acct_.name, EdLine(2), "", now);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("tenant_store: read pending.json: ")) << st.error().Text();
    EXPECT_FALSE(ListPending(data_, acct_.name, now));
    EXPECT_FALSE(TakePending(data_, acct_.name, FPOf(EdLine(1)), now));
    (void)::unlink(file.c_str());
    SecretUntouched();
  }
}

}  // namespace
}  // namespace vormel::tenant_store
