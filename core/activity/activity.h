// Activity records that agents report for a session: cleaning, folding of
// paths nested too deep, and capping of long lists by status rank.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json.h"

namespace vormel::activity {

// The session an activity row belongs to. Mirrors the protocol's record of
// the same name member for member, so the two can be merged.
struct ActivitySession {
  std::string Gateway;
  std::string GatewayFP;
  std::string Box;
  std::string User;
  std::string SID;
  std::string Name;

  bool operator==(const ActivitySession&) const = default;

  VORMEL_JSON(ActivitySession, "protocol.ActivitySession", json::F(&S::Gateway, "gateway", json::OmitEmpty),
              json::F(&S::GatewayFP, "gateway_fp", json::OmitEmpty), json::F(&S::Box, "box", json::OmitEmpty),
              json::F(&S::User, "user", json::OmitEmpty), json::F(&S::SID, "sid", json::OmitEmpty),
              json::F(&S::Name, "name", json::OmitEmpty));
};

// One program's activity. Mirrors the protocol's record of the same name.
struct ActivityRecord {
  std::string Path;  // status id of the program
  std::string State;
  std::string Kind;
  std::string App;
  std::string Title;
  std::string Msg;
  std::optional<json::Int> Progress;
  std::int64_t Since = 0;
  ActivitySession Session;

  bool operator==(const ActivityRecord&) const = default;

  VORMEL_JSON(ActivityRecord, "protocol.ActivityRecord", json::F(&S::Path, "path", json::OmitEmpty),
              json::F(&S::State, "state"), json::F(&S::Kind, "kind", json::OmitEmpty),
              json::F(&S::App, "app", json::OmitEmpty), json::F(&S::Title, "title", json::OmitEmpty),
              json::F(&S::Msg, "msg", json::OmitEmpty), json::F(&S::Progress, "progress", json::OmitEmpty),
              json::F(&S::Since, "since"), json::F(&S::Session, "session"));
};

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
