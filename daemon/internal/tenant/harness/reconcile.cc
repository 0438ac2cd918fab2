// Records of gone hosts: a record says "starting" or "running" only while a
// host owns the run; when the host died without settling it, the record is
// settled here, lazily, before anything reads or counts the project.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/log/log.h"
#include "core/osys/osys.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/tenant/harness/hosts.h"
#include "daemon/internal/tenant/session/ops.h"
#include "daemon/internal/tenant/session/session.h"

namespace vormel::tenant::harness {

namespace {

// Accepts only names of exactly 16 lowercase hex characters: "0123456789abcdef" passes, while
// "0123456789ABCDEF", ".", ".." and longer names are skipped.
bool IsRecordDirName(std::string_view name) {
  if (name.size() != 16) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whole seconds since the epoch from osys::Now; it serves as ended_at when no recorded end time
// exists.
std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(osys::Now().time_since_epoch()).count();
}

}  // namespace

// Only these two states count as owned by a host, so interrupted, exited and any other state are
// never settled again.
bool isLive(const pty::HarnessRecord& rec) {
  return rec.state == pty::kHarnessStarting || rec.state == pty::kHarnessRunning;
}

// Returns full paths, sorted so that each walk visits records in the same order. A project folder
// that cannot be opened gives an empty list.
std::vector<std::string> recordDirs(const std::string& project_dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(project_dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!IsRecordDirName(name)) continue;
    std::string path = project_dir + "/" + std::string(name);
    // An unknown entry type gets an lstat, which does not follow links, so a link to a folder is
    // skipped like a file.
    if (e->d_type != DT_DIR) {
      struct stat st{};
      if (e->d_type != DT_UNKNOWN || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    }
    out.push_back(std::move(path));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Records that fail to load are ignored, and records of the other domain's aqua never count.
bool hasLiveRecord(const std::string& project_dir, Domain d) {
  for (const auto& dir : recordDirs(project_dir)) {
    auto rec = pty::loadHarnessRecord(dir);
    if (rec && isLive(*rec) && rec->aqua == d.aqua) return true;
  }
  return false;
}

// Each domain of kDomains is checked and settled on its own, so a dead host in one domain leaves
// the other domain's records alone.
void Hosts::reconcileIfHostGone(const std::string& project_dir, std::string_view project) const {
  for (Domain d : kDomains) reconcileDomainIfHostGone(project_dir, project, d);
}

// A domain is settled only when both of its hosts are gone: a next host
// that still serves owns its ACP harnesses, which have no terminal socket of
// their own to prove them alive.
void Hosts::reconcileDomainIfHostGone(const std::string& project_dir, std::string_view project, Domain d) const {
  // The sockets are looked at only when a live record exists, and the result is dropped.
  if (hasLiveRecord(project_dir, d)) (void)settleIfGone(project_dir, project, d);  // nothing to report
}

// Both sockets are checked, the host-start lock is taken, and both are checked again. Without the
// second check, a host started between the first check and the lock would have its fresh records
// interrupted. The result is true only when reconcile ran.
bool Hosts::settleIfGone(const std::string& project_dir, std::string_view project, Domain d) const {
  const auto socks = sockets(project_dir, d);
  auto bothGone = [&] { return hostGone(socks[0]) && hostGone(socks[1]); };
  if (!bothGone()) return false;
  auto lock = lockHostStart(project_dir, d);
  if (!lock) {
    log::Warn("tenant/harness: reconcile", {{"project", project}, {"aqua", d.aqua}, {"err", lock.error()}});
    return false;
  }
  if (!bothGone()) return false;
  reconcile(project_dir, project, d);
  return true;
}

std::vector<Found> Hosts::readSettled(const std::string& project_dir, std::string_view project) const {
  return settled(project_dir, project, readRecords(project_dir, project));
}

std::vector<Found> Hosts::settled(const std::string& project_dir, std::string_view project,
                                  std::vector<Found> recs) const {
  bool any = false;
  for (Domain d : kDomains) {
    bool live =
        std::any_of(recs.begin(), recs.end(), [&](const Found& f) { return isLive(f.rec) && f.rec.aqua == d.aqua; });
    // settleIfGone is the left operand so that it still runs for the second domain after the first
    // one has set any.
    if (live) any = settleIfGone(project_dir, project, d) || any;
  }
  // Settling rewrote records on disk, so they are read again; with nothing settled, the given
  // records come back unchanged.
  if (any) recs = readRecords(project_dir, project);
  return recs;
}

// This interrupts every live record of domain d; the caller must already have found both of the
// domain's hosts gone.
void reconcile(const std::string& project_dir, std::string_view project, Domain d) {
  for (const auto& dir : recordDirs(project_dir)) {
    auto rec = pty::loadHarnessRecord(dir);
    if (rec && isLive(*rec) && rec->aqua == d.aqua) interruptRecord(dir, project);
  }
}

void interruptRecord(const std::string& record_dir, std::string_view project) {
  auto lock = session::LockRecord(record_dir);
  if (!lock) {
    log::Warn("tenant/harness: lock record", {{"project", project}, {"record", record_dir}, {"err", lock.error()}});
    return;
  }
  if (auto m = session::InterruptGoneHolder(record_dir); m.err) {
    log::Warn("tenant/harness: host gone but record not interrupted",
              {{"project", project}, {"record", record_dir}, {"err", m.err}});
    return;
  }
  // The record is read again after InterruptGoneHolder, which may have changed it. A record that
  // is no longer live is left as it is.
  auto rec = pty::loadHarnessRecord(record_dir);
  if (!rec || !isLive(*rec)) return;
  endGoneRecord(record_dir, *rec);
  if (auto st = pty::saveHarnessRecord(record_dir, *rec); !st) {
    log::Warn("tenant/harness: rewrite harness.json",
              {{"project", project}, {"record", record_dir}, {"err", st.error()}});
  }
}

// When meta.json says the program exited, the record becomes exited with no exit code and ended_at
// set to ExitAt; an ExitAt of 0 falls back to now. A missing or unreadable meta, or any other
// status, makes the record interrupted, ending now.
void endGoneRecord(const std::string& record_dir, pty::HarnessRecord& rec) {
  auto meta = session_metadata::Load(record_dir + "/meta.json");
  if (!meta || meta->Status != "exited") {
    rec.state = std::string(pty::kHarnessInterrupted);
    rec.ended_at = NowUnix();
    return;
  }
  rec.state = std::string(pty::kHarnessExited);
  rec.exit_code.reset();
  rec.exit_code_unknown_reason = "the host ended before it recorded the exit code";
  rec.ended_at = meta->ExitAt != 0 ? meta->ExitAt : NowUnix();
}

}  // namespace vormel::tenant::harness
