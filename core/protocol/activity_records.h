// What a session asks of its user (its attention) and the program activity
// rows agents report for it. Kept apart from the session records so the
// status and activity packages can use them without the whole verb set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"

namespace vormel::protocol {

// Attention kinds, also the kinds a session.signal may carry.
inline constexpr std::string_view AttentionNone = "none";
inline constexpr std::string_view AttentionIdle = "idle";
inline constexpr std::string_view AttentionDone = "done";
inline constexpr std::string_view AttentionError = "error";
inline constexpr std::string_view AttentionWorking = "working";
inline constexpr std::string_view AttentionWaiting = "waiting";
inline constexpr std::string_view AttentionQuestion = "question";
inline constexpr std::string_view AttentionPermission = "permission";

bool IsAttentionKind(std::string_view kind);

struct Attention {
  std::string kind;
  std::string text;
  std::int64_t since = 0;
  std::string source;
  std::string app;
  std::optional<json::Int> progress;  // percent done

  bool operator==(const Attention&) const = default;

  // The source, or where an attention without one came from: "heuristic"
  // for waiting, else "hook".
  std::string EffectiveSource() const;

  VORMEL_JSON(Attention, "protocol.Attention", json::F(&S::kind, "kind"), json::F(&S::text, "text", json::OmitEmpty),
              json::F(&S::since, "since", json::OmitEmpty), json::F(&S::source, "source", json::OmitEmpty),
              json::F(&S::app, "app", json::OmitEmpty), json::F(&S::progress, "progress", json::OmitEmpty));
};

// ---------------------------------------------------------------------------
// Activity.

struct ActivitySession {
  std::string gateway;
  std::string gateway_fp;
  std::string box;
  std::string user;
  std::string sid;
  std::string name;

  bool operator==(const ActivitySession&) const = default;

  VORMEL_JSON(ActivitySession, "protocol.ActivitySession", json::F(&S::gateway, "gateway", json::OmitEmpty),
              json::F(&S::gateway_fp, "gateway_fp", json::OmitEmpty), json::F(&S::box, "box", json::OmitEmpty),
              json::F(&S::user, "user", json::OmitEmpty), json::F(&S::sid, "sid", json::OmitEmpty),
              json::F(&S::name, "name", json::OmitEmpty));
};

struct ActivityRecord {
  std::string path;  // status identity of the program
  std::string state;
  std::string kind;
  std::string app;
  std::string title;
  std::string msg;
  std::optional<json::Int> progress;
  std::int64_t since = 0;
  ActivitySession session;

  bool operator==(const ActivityRecord&) const = default;

  VORMEL_JSON(ActivityRecord, "protocol.ActivityRecord", json::F(&S::path, "path", json::OmitEmpty),
              json::F(&S::state, "state"), json::F(&S::kind, "kind", json::OmitEmpty),
              json::F(&S::app, "app", json::OmitEmpty), json::F(&S::title, "title", json::OmitEmpty),
              json::F(&S::msg, "msg", json::OmitEmpty), json::F(&S::progress, "progress", json::OmitEmpty),
              json::F(&S::since, "since"), json::F(&S::session, "session"));
};

}  // namespace vormel::protocol
