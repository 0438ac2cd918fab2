// Per-session counters kept under the user root ("stats/<sid>.json"): how
// often a holder was started again, how often the shell exited, and the
// last exit. Written by the tenant backend, read by its session listing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "core/json/json.h"

namespace vormel::session_statistics {

struct Stats {
  std::string SID;
  std::int64_t CreatedAt = 0;  // Unix seconds
  std::int64_t UpdatedAt = 0;
  json::Int ReestablishCount = 0;
  json::Int ShellExits = 0;
  json::Int LastExitCode = -1;  // -1 until the shell exited once
  std::int64_t BytesTotal = 0;  // output bytes as of the last exit

  void BumpReestablish(std::chrono::system_clock::time_point now);
  void BumpShellExit(std::chrono::system_clock::time_point now, json::Int exit_code, std::int64_t output_bytes);

  bool operator==(const Stats&) const = default;

  VORMEL_JSON(Stats, "session_statistics.Stats", json::F(&S::SID, "sid"), json::F(&S::CreatedAt, "created_at"),
              json::F(&S::UpdatedAt, "updated_at"), json::F(&S::ReestablishCount, "reestablish_count"),
              json::F(&S::ShellExits, "shell_exits"), json::F(&S::LastExitCode, "last_exit_code"),
              json::F(&S::BytesTotal, "bytes_total"));
};

errors::Result<Stats> Load(std::string_view path);
// The stored record, or a fresh one when it cannot be loaded (a damaged
// file is logged at WARN; a missing one is not).
Stats LoadOrNew(std::string_view path, std::string_view sid, std::chrono::system_clock::time_point now);
// Indented JSON, mode 0600; the parent folder is made (0700) when missing.
errors::Status Save(std::string_view path, const Stats& stats);

}  // namespace vormel::session_statistics
