// harness_session.json in a session folder: an agent's report of its own
// session (which agent, where it started, its own session id and
// transcript).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "core/json/json.h"

namespace vormel::harness_report {

struct Report {
  std::string Harness;
  std::string StartDir;
  std::string SessionID;
  std::string Transcript;
  std::int64_t ReceivedAt = 0;  // nanoseconds since the Unix epoch

  bool operator==(const Report&) const = default;

  VORMEL_JSON(Report, "harness_report.Report", json::F(&S::Harness, "harness"), json::F(&S::StartDir, "start_dir"),
              json::F(&S::SessionID, "session_id"), json::F(&S::Transcript, "transcript", json::OmitEmpty),
              json::F(&S::ReceivedAt, "received_at"));
};

std::string Path(std::string_view folder);
errors::Status Save(std::string_view folder, std::string_view harness, std::string_view start_dir,
                    std::string_view session_id, std::string_view transcript,
                    std::chrono::system_clock::time_point received_at);
// Nothing (and no error) when the folder has no report.
errors::Result<std::optional<Report>> Load(std::string_view folder);
// Removing a missing report is no error.
errors::Status Remove(std::string_view folder);

}  // namespace vormel::harness_report
