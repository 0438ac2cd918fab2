// What program resume learned about a session, in its folder (or a
// harness's folder): program_resume.json, the one command that resumes the
// program last accepted as resumable, and program_resume_last.json, the
// replay guard (newest accepted report time per reporting process). Both
// are compact JSON written whole and atomically with mode 0600.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "daemon/internal/holder_state/holder_state.h"

namespace vormel::resume_record {

struct Record {
  std::vector<std::string> Argv;
  std::string Cwd;
  json::Int PID = 0;
  std::int64_t Start = 0;  // microseconds since the Unix epoch
  std::int64_t Time = 0;   // Unix seconds of the accepted report

  // The record describes the foreground program the holder saw.
  bool InForce(const holder_state::State& state) const;
  bool operator==(const Record&) const = default;

  VORMEL_JSON(Record, "resume_record.Record", json::F(&S::Argv, "argv"), json::F(&S::Cwd, "cwd"),
              json::F(&S::PID, "pid"), json::F(&S::Start, "start"), json::F(&S::Time, "time"));
};

struct Owner {
  json::Int PID = 0;
  std::int64_t Start = 0;
  std::int64_t Time = 0;
  bool operator==(const Owner&) const = default;

  VORMEL_JSON(Owner, "resume_record.Owner", json::F(&S::PID, "pid"), json::F(&S::Start, "start"),
              json::F(&S::Time, "time"));
};

// A missing file is none and no error.
errors::Result<std::optional<Record>> Load(std::string_view dir);
errors::Status Save(std::string_view dir, const std::vector<std::string>& argv, std::string_view cwd, json::Int pid,
                    std::int64_t start, std::int64_t time);
// A missing file is no error.
errors::Status Remove(std::string_view dir);

// A missing file is the empty list.
errors::Result<std::vector<Owner>> LoadLast(std::string_view dir);
errors::Status SaveLast(std::string_view dir, const std::vector<Owner>& owners);

}  // namespace vormel::resume_record
