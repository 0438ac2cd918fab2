// holder.json: the holder's own record beside meta.json (foreground
// program, bound status report, geometry, waiting, program status table,
// title). The holder alone writes it; others read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/program_status/table.h"

namespace vormel::holder_state {

// Matched through the chain by Load's failure for a record that exists but
// does not decode; the holder then rewrites it from its own values.
extern const errors::Error ErrUnparseable;  // "holder_state: unparseable record"

// One process: pid and start stamp together.
struct ForegroundProgram {
  std::vector<std::string> Argv;
  std::string Dir;
  json::Int PID = 0;
  std::int64_t Start = 0;

  bool operator==(const ForegroundProgram&) const = default;

  VORMEL_JSON(ForegroundProgram, "holder_state.ForegroundProgram", json::F(&S::Argv, "fg_argv", json::OmitEmpty),
              json::F(&S::Dir, "fg_dir", json::OmitEmpty), json::F(&S::PID, "fg_pid", json::OmitEmpty),
              json::F(&S::Start, "fg_start", json::OmitEmpty));
};

struct State {
  std::string ForegroundCmd;
  std::optional<holder_state::ForegroundProgram> ForegroundProgram;  // embedded
  std::int64_t ReportBoundAt = 0;
  json::Int ReportBoundPID = 0;
  std::int64_t ReportBoundStart = 0;
  std::uint16_t Cols = 0;
  std::uint16_t Rows = 0;
  std::int64_t LastResizeOffset = 0;
  std::int64_t TranscriptOffset = 0;
  std::int64_t LastAttachedAt = 0;
  std::int64_t LastDetachedAt = 0;
  bool Waiting = false;
  std::int64_t WaitingSince = 0;
  std::optional<program_status::Table> ProgramStatus;
  std::optional<program_status::Attention> ProgramAttention;
  std::uint64_t ProgramGeneration = 0;
  std::int64_t ProgramLiveEndedAt = 0;
  std::string Harness;
  std::uint64_t ProgramRun = 0;
  std::string Title;
  std::int64_t TitleAt = 0;
  std::uint64_t TitleRun = 0;

  // (pid, start stamp) of the foreground program, (0, 0) without one.
  std::pair<json::Int, std::int64_t> ForegroundIdentity() const;
  // Whether the report bound at bind_at still belongs to the foreground
  // program.
  bool ReportInForce(std::int64_t bind_at) const;
  bool ProgramIsLive() const;

  bool operator==(const State&) const = default;

  VORMEL_JSON(State, "holder_state.State", json::F(&S::ForegroundCmd, "foreground_cmd", json::OmitEmpty),
              json::Embed(&S::ForegroundProgram), json::F(&S::ReportBoundAt, "report_bound_at", json::OmitEmpty),
              json::F(&S::ReportBoundPID, "report_bound_pid", json::OmitEmpty),
              json::F(&S::ReportBoundStart, "report_bound_start", json::OmitEmpty),
              json::F(&S::Cols, "cols", json::OmitEmpty), json::F(&S::Rows, "rows", json::OmitEmpty),
              json::F(&S::LastResizeOffset, "last_resize_offset", json::OmitEmpty),
              json::F(&S::TranscriptOffset, "transcript_offset", json::OmitEmpty),
              json::F(&S::LastAttachedAt, "last_attached_at", json::OmitEmpty),
              json::F(&S::LastDetachedAt, "last_detached_at", json::OmitEmpty),
              json::F(&S::Waiting, "waiting", json::OmitEmpty),
              json::F(&S::WaitingSince, "waiting_since", json::OmitEmpty),
              json::F(&S::ProgramStatus, "program_status", json::OmitEmpty),
              json::F(&S::ProgramAttention, "program_attention", json::OmitEmpty),
              json::F(&S::ProgramGeneration, "program_generation", json::OmitEmpty),
              json::F(&S::ProgramLiveEndedAt, "program_live_ended_at", json::OmitEmpty),
              json::F(&S::Harness, "harness", json::OmitEmpty), json::F(&S::ProgramRun, "program_run", json::OmitEmpty),
              json::F(&S::Title, "title", json::OmitEmpty), json::F(&S::TitleAt, "title_at", json::OmitEmpty),
              json::F(&S::TitleRun, "title_run", json::OmitEmpty));
};

// Indented JSON through the atomic write, mode 0600.
errors::Status Save(std::string_view path, const State& state);
// A missing file is the empty record without error; a damaged one fails
// with ErrUnparseable in the chain (never an empty record that would lose
// the session's state).
errors::Result<State> Load(std::string_view path);

}  // namespace vormel::holder_state
