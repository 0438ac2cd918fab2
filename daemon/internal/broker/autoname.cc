// Automatic session names: a session an agent works in takes the terminal
// title its program set, never over a name a user gave it, and at most
// once every 5 s.
#include "core/log/log.h"
#include "daemon/internal/broker/agent_files.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/session_metadata/session_metadata.h"

namespace vormel::broker {

namespace {

// Compared with the broker clock's Now(), in seconds.
constexpr std::int64_t kAutoNameSpacing = 5;  // seconds of the broker clock

}  // namespace

// Does nothing unless the backend is an AutoRenamer; a session missing from dirs gets an empty
// folder, which AutoNameDue turns down.
void Broker::AutoNamePass(const std::vector<session_metadata::SessionInfo>& rows, const SessionDirMap& dirs) {
  auto* renamer = spawn::As<spawn::AutoRenamer>(hb_);
  if (renamer == nullptr) return;
  for (const auto& row : rows) {
    auto it = dirs.find(row.Meta.Sid);
    const std::string dir = it == dirs.end() ? std::string() : it->second;
    if (auto name = AutoNameDue(dir, row)) ApplyAutoName(*renamer, row.Meta.Sid, *name);
  }
}

// Due only for a live session not named by its user, opened as an agent or with a harness known,
// whose title is new, from the current program run and not already applied. Attempts are spaced: a
// last attempt at 100 gives none at 104 and is due at 105.
std::optional<std::string> Broker::AutoNameDue(std::string_view dir, const session_metadata::SessionInfo& row) {
  const auto& m = row.Meta;
  if (dir.empty()) return std::nullopt;
  if (m.Status != session_metadata::kStatusLive || (!row.Alive && row.HolderGone)) return std::nullopt;
  if (m.EffectiveNameSource() == "user") return std::nullopt;
  auto st = LoadHolder(dir);
  if (!st || st->Title.empty() || st->Title == m.Name) return std::nullopt;
  // A title left from an earlier program run is not this program's.
  if (st->TitleRun != st->ProgramRun) return std::nullopt;
  if (m.OpenedKind != "agent" && st->Harness.empty()) return std::nullopt;
  std::lock_guard lock(autoname_.mu);
  if (auto n = autoname_.last_name.find(m.Sid); n != autoname_.last_name.end() && n->second == st->Title) {
    return std::nullopt;
  }
  if (auto l = autoname_.last.find(m.Sid); l != autoname_.last.end() && Now() - l->second < kAutoNameSpacing) {
    return std::nullopt;
  }
  return st->Title;
}

// The attempt time is recorded even on failure, so a failing rename waits out the spacing too;
// last_name changes only on a rename.
void Broker::ApplyAutoName(spawn::AutoRenamer& renamer, std::string_view sid, std::string_view name) {
  auto r = renamer.AutoRenameSession(context::Background(), user_, sid, name);
  {
    std::lock_guard lock(autoname_.mu);
    autoname_.last[std::string(sid)] = Now();
    if (r.renamed) autoname_.last_name[std::string(sid)] = std::string(name);
  }
  if (r.err) {
    log::Warn("broker: auto name", {{"sid", sid}, {"err", r.err}});
    return;
  }
  if (r.renamed) events_.Emit(protocol::SessionEvent{.sid = std::string(sid), .event = "renamed"});
}

// With both records gone, the next differing title is due at once.
void Broker::ForgetAutoName(std::string_view sid) {
  std::lock_guard lock(autoname_.mu);
  if (auto it = autoname_.last.find(sid); it != autoname_.last.end()) autoname_.last.erase(it);
  if (auto it = autoname_.last_name.find(sid); it != autoname_.last_name.end()) autoname_.last_name.erase(it);
}

}  // namespace vormel::broker
