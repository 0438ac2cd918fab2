/*
 * Pins the JSON of the device records: which empty members are left out, and that a listing
 * survives a round trip.
 */
#include "core/protocol/device_records.h"

#include <gtest/gtest.h>

namespace vormel::protocol {
namespace {

TEST(DeviceRecordsTest, JSONShapes) {
  // A default response keeps only ok.
  EXPECT_EQ(*json::Marshal(DevicesListResponse{}), R"({"ok":false})");
  DevicesListResponse list;
  list.ok = true;
  // The empty label in both entries is left out of the text below.
  list.enrolled.push_back({"SHA256:abc", "", "laptop", "2026-12-10T08:30:00Z", "owner"});
  list.pending.push_back({"SHA256:def", "", "2026-12-10T08:00:00Z", "2026-12-10T08:05:00Z", 3});
  auto text = json::Marshal(list);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"ok":true,"enrolled":[{"fp":"SHA256:abc","device":"laptop","added_at":"2026-12-10T08:30:00Z",)"
                   R"("role":"owner"}],"pending":[{"fp":"SHA256:def","first_seen":"2026-12-10T08:00:00Z",)"
                   R"("last_seen":"2026-12-10T08:05:00Z","count":3}]})");
  DevicesListResponse back;
  ASSERT_TRUE(json::Unmarshal(*text, back));
  ASSERT_EQ(back.pending.size(), 1u);
  EXPECT_EQ(back.pending[0].count, 3);
  EXPECT_EQ(*json::Marshal(DevicesApproveRequest{"fp", "", ""}), R"({"fp":"fp"})");
  // role and label are written even when empty, since they carry no OmitEmpty.
  EXPECT_EQ(*json::Marshal(DevicesRoleRequest{"fp", ""}), R"({"fp":"fp","role":""})");
  EXPECT_EQ(*json::Marshal(DevicesLabelRequest{"fp", ""}), R"({"fp":"fp","label":""})");
}

}  // namespace
}  // namespace vormel::protocol
