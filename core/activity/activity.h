// Activity records that agents report for a session: cleaning, folding of
// paths nested too deep, and capping of long lists by status rank.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "core/protocol/activity_records.h"

namespace vormel::activity {

// The protocol's records, prepared here before the broker stores them.
using ActivitySession = protocol::ActivitySession;
using ActivityRecord = protocol::ActivityRecord;

inline constexpr std::size_t kMaxRecords = 256;
inline constexpr std::size_t kMaxDepth = 7;

// Strips controls, bidirectional controls and invalid UTF-8 from the shown
// texts and cuts them to their limits; empties an app that is no app name.
// False (and the record unchanged) when the path is no status id.
std::pair<ActivityRecord, bool> Clean(ActivityRecord record);

// Removes records nested deeper than 7 levels and notes on their 7-level
// ancestor, when present, how many were removed.
std::vector<ActivityRecord> Fold(const std::vector<ActivityRecord>& records);

// Keeps the 256 highest-ranked records of a longer list, in list order.
std::vector<ActivityRecord> Cap(const std::vector<ActivityRecord>& records);

}  // namespace vormel::activity
