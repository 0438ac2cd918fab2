// The restart sweep: after the daemon starts, the newest recent interrupted
// run of each harness name is started again in its own record folder, under
// its own id. Every run the sweep decides on gets a restart mark, written
// under the record lock against the record as it then stands.
#include <algorithm>
#include <map>

#include "core/log/log.h"
#include "core/osys/osys.h"
#include "daemon/internal/harness_report/harness_report.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/resume_plan/resume_plan.h"
#include "daemon/internal/resume_record/resume_record.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/tenant/harness/hosts.h"
#include "daemon/internal/tenant/session/session.h"

namespace vormel::tenant::harness {

namespace {

// Whole seconds since the epoch by the osys clock; markRestart stamps this into the restart mark's
// at field.
std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(osys::Now().time_since_epoch()).count();
}

// What the program tiers read of a record folder.
struct RestartInput {
  // A reference into the Found the caller passed, so a RestartInput must not outlive that Found.
  const pty::HarnessRecord& rec;
  holder_state::State state;
  std::optional<harness_report::Report> report;
  std::optional<resume_record::Record> resume;
};

// Each of the three files is optional. For the report and the resume record, a load error and an
// absent file both leave the field empty. A holder state that does not load leaves the default
// State. In every such case the tiers below decline, and chooseProgram falls through to
// LaunchTier.
RestartInput ReadInput(const Found& f) {
  RestartInput in{.rec = f.rec};
  if (auto st = holder_state::Load(f.dir + "/holder.json")) in.state = std::move(*st);
  if (auto r = harness_report::Load(f.dir); r && *r) in.report = std::move(**r);
  if (auto r = resume_record::Load(f.dir); r && *r) in.resume = std::move(**r);
  return in;
}

// The foreground program the terminal last saw, when it had one.
const holder_state::ForegroundProgram* Foreground(const holder_state::State& st) {
  // A missing program and a PID of zero or below both count as no foreground program, so the
  // resume and report tiers both decline.
  if (!st.ForegroundProgram || st.ForegroundProgram->PID <= 0) return nullptr;
  return &*st.ForegroundProgram;
}

// The exact command the program recorded to resume itself.
std::optional<Program> ResumeTier(const RestartInput& in) {
  // The record is trusted only when its PID and its start time both match the foreground program
  // last seen. A record from another process that reused the same PID has a different start time
  // and is ignored.
  const auto* fg = Foreground(in.state);
  if (!in.resume || in.resume->Argv.empty() || fg == nullptr) return std::nullopt;
  if (in.resume->PID != fg->PID || in.resume->Start != fg->Start) return std::nullopt;
  if (in.resume->Cwd.empty()) return std::nullopt;
  // A working directory that does not resolve makes this tier decline. The next tier is tried
  // rather than running the command somewhere else.
  auto cwd = resolveCwd(in.resume->Cwd);
  if (!cwd) return std::nullopt;
  return Program{.argv = in.resume->Argv, .cwd = *cwd};
}

// A resume command built from the harness's own report of its session.
std::optional<Program> ReportTier(const RestartInput& in) {
  const auto* fg = Foreground(in.state);
  // ReceivedAt of 0 means no report arrived. The holder state's bound time, PID and start must all
  // match this report and the current foreground program before the report is used.
  if (!in.report || in.report->ReceivedAt == 0 || fg == nullptr) return std::nullopt;
  if (in.state.ReportBoundAt != in.report->ReceivedAt || in.state.ReportBoundPID != fg->PID ||
      in.state.ReportBoundStart != fg->Start || in.report->StartDir.empty()) {
    return std::nullopt;
  }
  // ResumeArgv derives a resume command from the original argv plus the reported harness and
  // session id. It gives nothing when it cannot, and then this tier declines.
  auto argv = resume_plan::ResumeArgv(in.rec.argv, in.report->Harness, in.report->SessionID);
  if (!argv) return std::nullopt;
  auto cwd = resolveCwd(in.report->StartDir);
  if (!cwd) return std::nullopt;
  return Program{.argv = std::move(*argv), .cwd = *cwd};
}

// This is the last tier, so it never declines: it reruns the original argv in the original
// directory. An unresolvable directory becomes the not-restarted reason "missing_cwd".
Program LaunchTier(const RestartInput& in) {
  auto cwd = resolveCwd(in.rec.cwd);
  if (!cwd) return Program{.reason = "missing_cwd"};
  return Program{.argv = in.rec.argv, .cwd = *cwd};
}

void ConsumeResumeRecord(const std::string& record_dir, std::string_view project) {
  // Reached only after the pending mark is saved, so a failed removal is just logged and the mark
  // stands.
  if (auto st = resume_record::Remove(record_dir); !st) {
    log::Warn("tenant/harness: restart: consume the program resume record",
              {{"project", project}, {"record", record_dir}, {"err", st.error()}});
  }
}

}  // namespace

// ---- Cut-offs and candidates ----

cutoff readCutoff(const std::string& project_dir, Domain d) {
  // hasHost and hasNext record which of the two host record files loaded. A missing file leaves
  // that half default-built and flagged absent.
  cutoff c;
  if (auto h = harness_host::LoadHostRecordFile(project_dir, d.hostRecordFile())) {
    c.host = std::move(*h);
    c.hasHost = true;
  }
  if (auto n = harness_host::LoadHostRecordFile(project_dir, d.nextRecordFile())) {
    c.next = std::move(*n);
    c.hasNext = true;
  }
  return c;
}

// The cut-off is read before settling, so records the settling ends are
// judged against the hosts they ran under. A next host that does not answer
// in time may still own its runs: only a gone one lets the domain settle.
cutoff reconcileForSweep(const std::string& project_dir, std::string_view project, Domain d) {
  auto lock = lockHostStart(project_dir, d);
  // Without the host-start lock the cut-off is still read and returned, but nothing is settled.
  if (!lock) return readCutoff(project_dir, d);
  cutoff c = readCutoff(project_dir, d);
  const auto socks = sockets(project_dir, d);
  // Settling runs only when a live record exists and both the host socket and the next-host socket
  // probe as gone.
  if (hasLiveRecord(project_dir, d) && probeHost(socks[0]).gone && probeHost(socks[1]).gone) {
    reconcile(project_dir, project, d);
  }
  return c;
}

bool isRestartEligible(const pty::HarnessRecord& rec) {
  // Only interrupted runs qualify, and an unmarked one always does. A run marked "pending" or
  // "not" is never picked again, so each run is decided once.
  if (rec.state != pty::kHarnessInterrupted) return false;
  if (!rec.restart) return true;
  // A restarted run that really started and was interrupted again.
  return rec.restart->state == "started" && rec.restart->of != rec.started_at;
}

bool isPendingRestart(const pty::HarnessRecord& rec) { return rec.restart && rec.restart->state == "pending"; }

bool isStale(const pty::HarnessRecord& rec, const cutoff& cut, std::int64_t since) {
  std::int64_t host_start = 0;
  // The next host's start is used only when that host's pid is the one this run ran under;
  // otherwise the current host's start is used. With no host record at all, nothing is stale.
  if (cut.hasNext && cut.next.pid == rec.host_pid) {
    host_start = cut.next.started_at;
  } else if (cut.hasHost) {
    host_start = cut.host.started_at;
  } else {
    return false;
  }
  // Both bounds must hold. With the host started at 1000 and since at 1200, ended_at 900 is stale,
  // and ended_at 1100 is not.
  return rec.ended_at < host_start && rec.ended_at < since;
}

namespace {

std::vector<sweepCandidate> NameCandidates(std::vector<Found> group, const cutoff (&cuts)[2], std::int64_t since) {
  // j counts every record of the name, eligible or not. If the newest record is not eligible, each
  // older interrupted one still gets "superseded".
  sortNewestFirst(group);
  bool live = std::any_of(group.begin(), group.end(), [](const Found& f) { return isLive(f.rec); });
  std::vector<sweepCandidate> out;
  for (std::size_t j = 0; j < group.size(); ++j) {
    const auto& rec = group[j].rec;
    if (!isRestartEligible(rec)) continue;
    Domain d{rec.aqua};
    std::string reason;
    // The reasons take precedence in this order: acp, then superseded (any live record, or not
    // newest), then stale. An empty reason means the run may be restarted. cuts index 1 is the
    // aqua domain.
    if (rec.transport == "acp") {
      reason = "acp";
    } else if (live || j > 0) {
      reason = "superseded";
    } else if (isStale(rec, cuts[rec.aqua ? 1 : 0], since)) {
      reason = "stale";
    }
    out.push_back(sweepCandidate{std::move(group[j]), d, std::move(reason)});
  }
  return out;
}

}  // namespace

std::vector<sweepCandidate> sweepCandidates(std::vector<Found> records, const cutoff (&cuts)[2], std::int64_t since) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<Found>> groups;
  // The records are moved into per-name groups. order keeps the names in first-seen input order,
  // because the map alone would sort them.
  for (auto& f : records) {
    auto& g = groups[f.rec.name];
    if (g.empty()) order.push_back(f.rec.name);
    g.push_back(std::move(f));
  }
  std::vector<sweepCandidate> out;
  for (const auto& name : order) {
    auto c = NameCandidates(std::move(groups[name]), cuts, since);
    std::move(c.begin(), c.end(), std::back_inserter(out));
  }
  return out;
}

// ---- The program and the request ----

Program chooseProgram(const Found& f) {
  // The tiers are tried from most to least exact. The first that yields a program wins.
  RestartInput in = ReadInput(f);
  if (auto p = ResumeTier(in)) return *p;
  if (auto p = ReportTier(in)) return *p;
  return LaunchTier(in);
}

std::pair<std::string, harness_host::Request> restartRequest(const Found& f) {
  Program p = chooseProgram(f);
  // A non-empty reason comes with an empty request, which callers must not send.
  if (!p.reason.empty()) return {p.reason, {}};
  session_metadata::Meta meta;
  // Without session metadata, the terminal size and environment fields keep Meta's defaults.
  if (auto m = session_metadata::Load(f.dir + "/meta.json")) meta = std::move(*m);
  return {"", harness_host::Request{.op = "start",
                                    .name = f.rec.name,
                                    .argv = std::move(p.argv),
                                    .cwd = std::move(p.cwd),
                                    .cols = meta.Cols,
                                    .rows = meta.Rows,
                                    .term = meta.Term,
                                    .color_term = meta.ColorTerm,
                                    .lang = meta.Lang,
                                    .started_by = f.rec.started_by}};
}

// ---- Marks ----

bool markRestart(const std::string& record_dir, std::string_view project,
                 const std::function<bool(const pty::HarnessRecord&)>& guard, std::string_view state,
                 std::string_view reason) {
  // The record is reloaded under the lock and the guard is judged against what is on disk now. The
  // result is false when the lock fails, the load fails, the guard refuses, or the save fails.
  auto lock = session::LockRecord(record_dir);
  if (!lock) {
    log::Warn("tenant/harness: restart: lock record",
              {{"project", project}, {"record", record_dir}, {"err", lock.error()}});
    return false;
  }
  auto rec = pty::loadHarnessRecord(record_dir);
  if (!rec || !guard(*rec)) return false;
  rec->restart = pty::HarnessRestart{
      .at = NowUnix(), .of = rec->started_at, .state = std::string(state), .not_reason = std::string(reason)};
  if (auto st = pty::saveHarnessRecord(record_dir, *rec); !st) {
    log::Warn("tenant/harness: restart: rewrite harness.json",
              {{"project", project}, {"record", record_dir}, {"err", st.error()}});
    return false;
  }
  // A later restart must not run the same resume command again.
  if (state == "pending") ConsumeResumeRecord(record_dir, project);
  return true;
}

void markNotRestarted(const std::string& record_dir, std::string_view project, std::string_view reason) {
  // The isRestartEligible guard means a run already marked is left alone, and nothing is logged
  // for it.
  if (markRestart(record_dir, project, isRestartEligible, "not", reason)) {
    log::Info("tenant/harness: interrupted harness not restarted",
              {{"project", project}, {"record", record_dir}, {"reason", reason}});
  }
}

// ---- The sweep ----

void Hosts::Sweep(const context::Context& ctx, std::int64_t since) const {
  auto dirs = projectDirs();
  if (!dirs) {
    log::Warn("tenant/harness: restart sweep: list projects", {{"err", dirs.error()}});
    return;
  }
  for (const auto& [project, dir] : *dirs) {
    // Cancellation is checked between projects here, and between candidates inside sweepProject.
    if (ctx.Done()) return;
    sweepProject(ctx, since, project, dir);
  }
}

void Hosts::sweepProject(const context::Context& ctx, std::int64_t since, std::string_view project,
                         const std::string& project_dir) const {
  cutoff cuts[2];
  // Cut-offs are taken per domain before the records are read, and they are stored at the same
  // indices NameCandidates uses.
  for (Domain d : kDomains) cuts[d.aqua ? 1 : 0] = reconcileForSweep(project_dir, project, d);
  for (const auto& c : sweepCandidates(readRecords(project_dir, project), cuts, since)) {
    if (ctx.Done()) return;
    // When the daemon's user is uid 0, every candidate is marked "root", including those with no
    // reason. Nothing is restarted.
    if (user_.UID == 0) {
      markNotRestarted(c.f.dir, project, "root");
    } else {
      sweepOne(project, c);
    }
  }
}

void Hosts::sweepOne(std::string_view project, const sweepCandidate& c) const {
  // The checks run cheapest-first. Each failure writes its own not-restarted reason, except an
  // aqua host that is unavailable (see hostUnavailable).
  if (!c.reason.empty()) {
    markNotRestarted(c.f.dir, project, c.reason);
    return;
  }
  auto [reason, req] = restartRequest(c.f);
  if (!reason.empty()) {
    markNotRestarted(c.f.dir, project, reason);
    return;
  }
  if (auto host = EnsureIn(project, c.d); !host) {
    hostUnavailable(project, c, host.error());
    return;
  }
  auto lock = CheckHarnessStart();
  if (!lock) {
    markNotRestarted(c.f.dir, project, errors::Is(lock.error(), ErrHarnessLimit) ? "limit" : "start_failed");
    return;
  }
  // This rechecks for a live run of the same name now, since one may have started after the
  // candidates were computed.
  if (hasLiveNamed(project, c.f.rec.name)) {
    markNotRestarted(c.f.dir, project, "superseded");
    return;
  }
  restartInPlace(project, c, std::move(req));
}

void Hosts::restartInPlace(std::string_view project, const sweepCandidate& c, harness_host::Request req) const {
  // The pending mark is written before the start request, so any later sweep finds this run
  // ineligible. It also consumes the resume record.
  if (!markRestart(c.f.dir, project, isRestartEligible, "pending", "")) return;
  req.id = c.f.rec.id;
  // The request carries the run's own id with reuse set, so the host starts it in the existing
  // record folder.
  req.reuse = true;
  auto started = startOnHost(project, c.d, req);
  if (started) {
    log::Info("tenant/harness: interrupted harness restarted as itself",
              {{"project", project}, {"name", c.f.rec.name}, {"record", c.f.rec.id}, {"cwd", req.cwd}});
    return;
  }
  auto warn = [&](std::string_view msg) {
    log::Warn(msg, {{"project", project}, {"name", c.f.rec.name}, {"record", c.f.rec.id}, {"err", started.error()}});
  };
  // The pending mark is turned into "not" only if the record is still pending. If something else
  // has already rewritten the mark, it is kept.
  if (markRestart(c.f.dir, project, isPendingRestart, "not", "start_failed")) {
    warn("tenant/harness: restart of an interrupted harness failed; not retried");
  } else {
    warn("tenant/harness: the restart's reply was lost but the host took the record; its mark is kept");
  }
}

void Hosts::hostUnavailable(std::string_view project, const sweepCandidate& c, const errors::Error& err) const {
  // For aqua runs with no usable host, no mark is written. The record stays eligible and a later
  // sweep tries again.
  if (c.d.aqua && (errors::Is(err, spawn::ErrAquaUnsupported) || errors::Is(err, spawn::ErrNoAquaHost))) {
    log::Info("tenant/harness: no aqua host can start now; the interrupted aqua harness waits for a later start",
              {{"project", project}, {"name", c.f.rec.name}, {"record", c.f.rec.id}, {"err", err}});
    return;
  }
  log::Warn("tenant/harness: restart: the host did not start; not retried",
            {{"project", project}, {"name", c.f.rec.name}, {"err", err}});
  markNotRestarted(c.f.dir, project, "start_failed");
}

}  // namespace vormel::tenant::harness
