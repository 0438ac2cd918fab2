// Which agent runs in a session: the holder names the agents that report
// their status; for agents that only speak through hooks the broker keeps
// harness_hook.json, written at a hook signal while a program (not a shell)
// leads the terminal and dropped once that program run leaves it. A change
// of a session's harness republishes its attention so that clients refresh.
// Agents' reports of their own sessions (harness_session.json) are stored
// here too.
#include <unistd.h>

#include <cerrno>

#include "core/json/json.h"
#include "core/log/log.h"
#include "core/osys/osys.h"
#include "core/protocol/ids.h"
#include "core/shell/shell.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/broker/agent_files.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/harness_report/harness_report.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/session_metadata/session_metadata.h"

namespace vormel::broker {

namespace {

// Name of the hook record inside a session folder; the holder's own holder.json sits beside it.
constexpr std::string_view kHookFile = "harness_hook.json";

// The record kept for an agent that speaks only through hooks. The name is what the session
// reports. The foreground command and the program run tie it to one run of one program, so that a
// later run or a different program finds it stale.
struct HookHarness {
  std::string name;
  std::string foreground;
  std::uint64_t run = 0;
  VORMEL_JSON(HookHarness, "broker.hookHarness", json::F(&S::name, "name"), json::F(&S::foreground, "foreground"),
              json::F(&S::run, "run"));
};

// Absent, unreadable, unparsable and empty-name records all come back as nothing, so callers never
// see a record without a name.
std::optional<HookHarness> ReadHookHarness(const std::string& path) {
  auto text = ReadSmallFile(path);
  if (!text) return std::nullopt;
  HookHarness h;
  if (!json::Unmarshal(*text, h) || h.name.empty()) return std::nullopt;
  return h;
}

// No foreground command means no program. Otherwise shell::Identify must class the command as
// "program", which keeps shells out.
bool IsProgramName(std::string_view cmd) {
  if (cmd.empty()) return false;
  return shell::Identify(cmd, "", false).Kind == "program";
}

// A session counts as live when its status says live and either its process is alive or its holder
// has not gone.
bool LiveRow(const session_metadata::SessionInfo& row) {
  return row.Meta.Status == session_metadata::kStatusLive && (row.Alive || !row.HolderGone);
}

}  // namespace

// Records a hook agent only when holder.json loads, names no harness of its own (an agent that
// reports its status wins) and a program leads the terminal. harness_.mu is held across read,
// compare and write so that this and DropHookHarness's read-then-unlink do not interleave.
void Broker::NoteHookSignal(std::string_view sid, std::string_view dir) {
  auto st = holder_state::Load(InDir(dir, "holder.json"));
  if (!st || !st->Harness.empty() || !IsProgramName(st->ForegroundCmd)) return;
  std::lock_guard lock(harness_.mu);
  const std::string path = InDir(dir, kHookFile);
  // A record already written for this same command and program run is left as it is, so repeated
  // hooks within one run do not rewrite the file.
  if (auto h = ReadHookHarness(path); h && h->foreground == st->ForegroundCmd && h->run == st->ProgramRun) return;
  auto [name, ok] = protocol::HarnessName(st->ForegroundCmd);
  // Only a name that already is canonical counts as the agent's.
  if (!ok || name != st->ForegroundCmd) name = "program";
  auto text = json::Marshal(HookHarness{name, st->ForegroundCmd, st->ProgramRun});
  // A marshal error becomes a failed status so both failures take the one log path. Nothing is
  // retried here, but the next hook signal finds no matching record and writes again.
  errors::Status w = text ? atomic_file::Write(path, *text + "\n", 0600) : errors::Fail(text.error());
  if (!w) log::Warn("broker: hook harness write", {{"sid", sid}, {"err", w.error()}});
}

// Keeps the record and returns its name only while the given foreground and run match those it was
// written for; any mismatch, or an empty foreground, unlinks it and returns "". For example, a
// record for "vim" run 3 met with "vim" run 4 is removed. A file that is already gone is not an
// error.
std::string Broker::DropHookHarness(std::string_view dir, std::string_view foreground, std::uint64_t run) {
  std::lock_guard lock(harness_.mu);
  const std::string path = InDir(dir, kHookFile);
  auto h = ReadHookHarness(path);
  if (!h) return "";
  if (!foreground.empty() && foreground == h->foreground && run == h->run) return h->name;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log::Warn("broker: hook harness clear", {{"dir", dir}, {"err", errors::FromErrno(errno)}});
  }
  return "";
}

// An empty folder has no harness. A session that is not live passes an empty foreground, which
// always deletes the hook record. A holder that fails to load counts as an empty state, and its
// empty foreground drops the record too.
std::string Broker::HarnessOf(std::string_view dir, bool live) {
  if (dir.empty()) return "";
  if (!live) return DropHookHarness(dir, "", 0);
  auto st = LoadHolder(dir);
  holder_state::State s = st ? std::move(*st) : holder_state::State{};
  if (!s.Harness.empty()) return s.Harness;
  return DropHookHarness(dir, s.ForegroundCmd, s.ProgramRun);
}

// Stores harness as the sid's last seen value and reports whether it differed. The first call for
// a sid compares against an empty string, so an empty harness is no change there but any name is.
bool Broker::HarnessChanged(std::string_view sid, std::string_view harness) {
  std::lock_guard lock(harness_.mu);
  auto& prev = harness_.last[std::string(sid)];
  const bool changed = prev != harness;
  prev = std::string(harness);
  return changed;
}

// Remembered so that passes which are not fresh reuse the liveness decided by the last fresh pass
// or by LiveSignals.
void Broker::NoteLiveness(std::string_view sid, bool live) {
  std::lock_guard lock(harness_.mu);
  harness_.live[std::string(sid)] = live;
}

// A fresh pass computes and stores the liveness. Otherwise the stored value wins, and the computed
// one is used only for a sid never noted.
bool Broker::PassLive(bool fresh, const session_metadata::SessionInfo& row) {
  const bool computed = LiveRow(row);
  if (fresh) {
    NoteLiveness(row.Meta.Sid, computed);
    return computed;
  }
  std::lock_guard lock(harness_.mu);
  if (auto it = harness_.live.find(row.Meta.Sid); it != harness_.live.end()) return it->second;
  return computed;
}

// AttentionFor also says whether it already published. Attention is republished for a harness
// change only when it did not, so one change yields one publish. A missing attention is sent as
// AttentionNone so that clients still get an event.
std::pair<std::optional<protocol::Attention>, std::string> Broker::LiveSignals(
    bool live, const session_metadata::SessionInfo& row) {
  const std::string& sid = row.Meta.Sid;
  auto [attention, published] = AttentionFor(sid, row.Dir, row.LastOutputAt);
  NoteLiveness(sid, live);
  std::string h = HarnessOf(row.Dir, live);
  if (HarnessChanged(sid, h) && !published) {
    PublishAttention(sid, attention ? *attention : protocol::Attention{.kind = std::string(protocol::AttentionNone)});
  }
  return {attention, h};
}

// A row whose sid has no folder in dirs gets an empty folder, hence an empty harness and an
// AttentionNone publish if that is a change. Only sessions whose harness changed publish anything.
void Broker::HarnessPass(const std::vector<session_metadata::SessionInfo>& rows, const SessionDirMap& dirs,
                         bool fresh) {
  for (const auto& row : rows) {
    const std::string& sid = row.Meta.Sid;
    auto it = dirs.find(sid);
    const std::string dir = it == dirs.end() ? std::string() : it->second;
    const bool live = PassLive(fresh, row);
    std::string h = HarnessOf(dir, live);
    if (!HarnessChanged(sid, h)) continue;
    std::optional<protocol::Attention> a;
    if (!dir.empty()) a = DerivedAttention(sid, dir, row.LastOutputAt);
    PublishAttention(sid, a ? *a : protocol::Attention{.kind = std::string(protocol::AttentionNone)});
  }
}

// Validates first, then requires the session to be visible to ctx and to have an attention folder.
// Only then does it save the report, or remove it when clear is set. Errors from the lookups are
// returned as they are; a store failure is wrapped.
errors::Status Broker::ReportHarness(const spawn::RequestContext& ctx, std::string_view sid, std::string_view harness,
                                     std::string_view session_id, std::string_view start_dir,
                                     std::string_view transcript, bool clear) {
  protocol::SessionHarnessRequest req;
  req.sid = std::string(sid);
  req.harness = std::string(harness);
  req.session_id = std::string(session_id);
  req.start_dir = std::string(start_dir);
  req.transcript = std::string(transcript);
  req.clear = clear;
  if (auto st = req.Validate(); !st) return st;
  if (auto meta = SessionMeta(ctx, sid); !meta) return errors::Fail(meta.error());
  auto dir = AttentionDir(sid);
  if (!dir) return errors::Fail(dir.error());
  errors::Status st = errors::Ok();
  {
    // The per-session lock orders this write against other holders of the same sid's lock;
    // ReportHostedHarness takes the same one.
    auto mu = SidLock(sid);
    std::lock_guard lock(*mu);
    st = clear ? harness_report::Remove(*dir)
               : harness_report::Save(*dir, harness, start_dir, session_id, transcript, osys::Now());
  }
  if (!st) return errors::Fail(errors::Wrap("broker: harness report", st.error()));
  return errors::Ok();
}

}  // namespace vormel::broker
