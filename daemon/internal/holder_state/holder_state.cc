/*
 * Implements the holder.json record: queries over the foreground program and its report binding,
 * and whole-record save and load as JSON. Save marshals indented JSON and writes it atomically
 * with mode 0600. Load tells a damaged file apart from an absent one through ErrUnparseable.
 */
#include "daemon/internal/holder_state/holder_state.h"

#include "core/gofmt/gofmt.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/tenant_types/file_io.h"

namespace vormel::holder_state {

const errors::Error ErrUnparseable = errors::New("holder_state: unparseable record");

std::pair<json::Int, std::int64_t> State::ForegroundIdentity() const {
  if (!ForegroundProgram) return {0, 0};
  return {ForegroundProgram->PID, ForegroundProgram->Start};
}

bool State::ReportInForce(std::int64_t bind_at) const {
  // A zero bind_at or a non-positive pid never counts. Otherwise pid and start stamp must both
  // match, so a reused pid with another start stamp does not keep the report.
  if (bind_at == 0 || !ForegroundProgram || ForegroundProgram->PID <= 0) return false;
  return bind_at == ReportBoundAt && ReportBoundPID == ForegroundProgram->PID &&
         ReportBoundStart == ForegroundProgram->Start;
}

bool State::ProgramIsLive() const {
  // Both fields must be present; without attention the program is not live.
  if (!ProgramStatus || !ProgramAttention) return false;
  return ProgramStatus->IsLive();
}

errors::Status Save(std::string_view path, const State& state) {
  auto text = json::MarshalIndent(state);
  if (!text) return errors::Fail(gofmt::Errorf("holder_state: marshal: %w", text.error()));
  if (auto st = atomic_file::Write(path, *text, 0600); !st) {
    return errors::Fail(gofmt::Errorf("holder_state: save: %w", st.error()));
  }
  return errors::Ok();
}

errors::Result<State> Load(std::string_view path) {
  auto data = tenant_types::ReadFile(path);
  if (!data) {
    if (errors::Is(data.error(), errors::ErrNotExist)) return State{};
    return errors::Fail(gofmt::Errorf("holder_state: read %s: %w", path, data.error()));
  }
  State s;
  if (auto st = json::Unmarshal(*data, s); !st) {
    return errors::Fail(gofmt::Errorf("holder_state: parse %s: %w: %w", path, ErrUnparseable, st.error()));
  }
  return s;
}

}  // namespace vormel::holder_state
