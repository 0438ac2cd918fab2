// Shutdown marks: which harnesses a client ended, and the records of those
// the host's own end took, marked interrupted so they start again.
#include <dirent.h>
#include <unistd.h>

#include <signal.h>
#include <algorithm>

#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "daemon/internal/harness_host/server.h"
#include "daemon/internal/resume_record/resume_record.h"
#include "daemon/internal/tenant/session/session.h"

namespace vormel::harness_host {

namespace {

// Accepts exactly 16 lowercase hex digits, the shape of a record folder name; uppercase letters or
// any other length are rejected.
bool IsRecordFolderName(std::string_view name) {
  return name.size() == 16 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

void server::endForShutdown() {
  {
    std::lock_guard lk(mu_);
    // The flag is set before endAll, so dropResumeIfEnded keeps the resume records of harnesses
    // ended during shutdown unless a client ended them.
    shuttingDown_ = true;
  }
  endAll();
  // The window opens five seconds before now, so exits stamped shortly before this call still
  // count; an earlier ended_at is left alone.
  const std::int64_t since =
      std::chrono::duration_cast<std::chrono::seconds>(osys::Now().time_since_epoch()).count() - 5;
  markShutdownExits(since);
}

bool server::isShuttingDown() {
  std::lock_guard lk(mu_);
  return shuttingDown_;
}

void server::noteClientEnd(const std::shared_ptr<harness>& e) {
  // Blocks until the harness has settled, then records its id under mu_; an empty id records
  // nothing.
  e->settled.Wait();
  std::lock_guard lk(mu_);
  if (!e->id.empty()) clientEnded_.insert(e->id);
}

void server::noteClientEndAll() {
  std::vector<std::shared_ptr<harness>> all;
  {
    std::lock_guard lk(mu_);
    // Pointers are copied under the lock and waited on outside it, because noteClientEnd blocks on
    // settled and takes mu_ itself.
    for (auto& [name, e] : harnesses_) all.push_back(e);
  }
  for (auto& e : all) noteClientEnd(e);
}

bool server::endedByClient(const std::string& id) {
  std::lock_guard lk(mu_);
  return clientEnded_.contains(id);
}

void server::markShutdownExits(std::int64_t since) {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) {
    logf(gofmt::Sprintf("harness host: shutdown: list %s: %v", dir_, errors::PathError("open", dir_, errno)));
    return;
  }
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    // Only real folders: a link named like one is skipped.
    if (ent->d_type == DT_DIR && IsRecordFolderName(ent->d_name)) names.emplace_back(ent->d_name);
  }
  ::closedir(d);
  // readdir gives no set order; sorting makes the folders be marked in name order.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) markShutdownExit(dir_ + "/" + n, since);
}

void server::markShutdownExit(const std::string& folder, std::int64_t since) {
  // The record lock stays held from this load through the save below.
  auto lock = tenant::session::LockRecord(folder);
  if (!lock) {
    logf(gofmt::Sprintf("harness host: shutdown: lock %s: %v", folder, lock.error()));
    return;
  }
  auto rec = tenant::pty::loadHarnessRecord(folder);
  // A record that fails to load, or one not lost to shutdown, is left untouched.
  if (!rec || !lostToShutdown(since, *rec)) return;
  rec->state = std::string(tenant::pty::kHarnessInterrupted);
  rec->interrupt_reason = "host_shutdown";
  // Clearing the exit code and its unknown reason keeps the record from reading as a normal exit.
  rec->exit_code.reset();
  rec->exit_code_unknown_reason.clear();
  if (auto st = tenant::pty::saveHarnessRecord(folder, *rec); !st) {
    logf(gofmt::Sprintf("harness host: shutdown: %s: %v", rec->name, st.error()));
    return;
  }
  logf(gofmt::Sprintf("harness host: %s was lost to the host's shutdown; recorded interrupted", rec->name));
}

bool server::lostToShutdown(std::int64_t since, const tenant::pty::HarnessRecord& rec) {
  // Only exited records stamped with this process's pid, and whose aqua flag matches this host's
  // domain, can count.
  if (rec.state != tenant::pty::kHarnessExited || rec.host_pid != ::getpid()) return false;
  if (rec.aqua != (cfg_.Domain == "aqua")) return false;
  if (rec.ended_at < since || !rec.exit_code) return false;
  bool shutdown_code = false;
  // A signal death reads as 128 plus the signal number: SIGTERM (15) gives 143, SIGKILL (9) gives
  // 137.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) shutdown_code = shutdown_code || *rec.exit_code == 128 + sig;
  return shutdown_code && !endedByClient(rec.id);
}

void server::dropResumeIfEnded(const std::shared_ptr<harness>& e, const tenant::pty::Harness& h) {
  // While shutting down, a harness no client ended keeps its resume record; otherwise the record
  // is removed and a failure is only logged.
  if (isShuttingDown() && !endedByClient(h.ID)) return;
  if (auto st = resume_record::Remove(h.Folder); !st) logf(gofmt::Sprintf("harness host: %s: %v", e->name, st.error()));
}

}  // namespace vormel::harness_host
