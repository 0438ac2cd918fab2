// Harness start admission: the account's start lock, then process headroom,
// memory, disk and the live-harness ceiling. Admission fails closed: a limit
// that cannot be measured refuses the start and says so.
#include <errno.h>
#include <sys/stat.h>

#include "core/gofmt/gofmt.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/tenant/harness/hosts.h"
#include "daemon/internal/tenant/policy/policy.h"

namespace vormel::tenant::harness {

const errors::Error ErrHarnessLimit = errors::New("harness limit");

std::function<errors::Result<os_metrics::ProcLimit>()> processLimit = [] { return os_metrics::ProcessLimit(); };
std::function<errors::Result<std::uint64_t>(int)> accountTasks = [](int uid) { return os_metrics::AccountTasks(uid); };
std::function<errors::Result<std::uint64_t>()> availableMemory = [] { return os_metrics::AvailableMemory(); };
std::function<errors::Result<std::uint64_t>(const std::string&)> availableDisk = [](const std::string& path) {
  return os_metrics::AvailableDisk(path);
};

namespace {

// The folder and its missing parents, each made with mode 0700.
errors::Status MkdirAll(const std::string& path) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return errors::Fail(gofmt::Errorf("tenant/harness: mkdir %s: %w", path, errors::PathError("mkdir", part, errno)));
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return errors::Fail(gofmt::Errorf("tenant/harness: mkdir %s: %w", path, errors::PathError("mkdir", path, ENOTDIR)));
  }
  return errors::Ok();
}

std::string Threshold(std::uint64_t n) { return std::to_string(n); }

// Nothing at the path: the host there is gone, as a dial would find (a
// domain that was never started has no socket files at all).
bool NoSocketFile(const std::string& sock) {
  struct stat st{};
  return ::lstat(sock.c_str(), &st) != 0 && errno == ENOENT;
}

std::int64_t LiveIn(const std::vector<Found>& recs, Domain d) {
  std::int64_t n = 0;
  for (const auto& f : recs) n += isLive(f.rec) && f.rec.aqua == d.aqua;
  return n;
}

}  // namespace

// ---- Refusals ----

std::string mib(std::uint64_t bytes) { return gofmt::Sprintf("%d MiB", bytes / 1048576); }

errors::Error reached(std::string_view name, std::string_view measured, std::string_view threshold) {
  return gofmt::Errorf("%w reached: %s %s, threshold %s", ErrHarnessLimit, name, measured, threshold);
}

errors::Error unmeasured(std::string_view name, std::string_view threshold, const errors::Error& cause) {
  return gofmt::Errorf("%w: %s unmeasured, refusing (fail closed), threshold %s: %w", ErrHarnessLimit, name, threshold,
                       cause);
}

// ---- The lock and the order of checks ----

errors::Result<Unlock> Hosts::CheckHarnessStart() const {
  auto lock = lockAccountStart();
  if (!lock) return errors::Fail(lock.error());
  if (auto st = admit(); !st) return errors::Fail(st.error());  // the lock goes with it
  return std::move(*lock);
}

errors::Result<Unlock> Hosts::lockAccountStart() const {
  auto root = paths::UserPathFor(user_.Username, home_, {"harness"});
  if (!root) return errors::Fail(root.error());
  // The root is there on every start but the first: open the lock at once
  // and make the folders only when that finds them missing.
  const std::string path = *root + "/start.lock";
  auto lock = lockFile(path);
  if (lock || !errors::Is(lock.error(), errors::ErrNotExist)) return lock;
  if (auto st = MkdirAll(*root); !st) return errors::Fail(st.error());
  return lockFile(path);
}

errors::Status Hosts::admit() const {
  if (auto st = checkProcesses(int(user_.UID)); !st) return st;
  if (auto st = checkFloor("available memory", kMemoryFloor, [] { return availableMemory(); }); !st) return st;
  if (auto st = checkDisk(); !st) return st;
  return checkCeiling();
}

errors::Status checkProcesses(int uid) {
  const std::string threshold = Threshold(kProcessHeadroom);
  auto limit = processLimit();
  if (!limit) return errors::Fail(unmeasured("process headroom", threshold, limit.error()));
  if (limit->unlimited) return errors::Ok();
  auto used = accountTasks(uid);
  if (!used) return errors::Fail(unmeasured("process headroom", threshold, used.error()));
  std::uint64_t free = *used < limit->limit ? limit->limit - *used : 0;
  if (free >= kProcessHeadroom) return errors::Ok();
  return errors::Fail(reached("process headroom",
                              gofmt::Sprintf("%d (RLIMIT_NPROC %d, %d in use)", free, limit->limit, *used), threshold));
}

errors::Status checkFloor(std::string_view name, std::uint64_t floor,
                          const std::function<errors::Result<std::uint64_t>()>& measure) {
  auto got = measure();
  if (!got) return errors::Fail(unmeasured(name, mib(floor), got.error()));
  if (*got >= floor) return errors::Ok();
  return errors::Fail(reached(name, mib(*got), mib(floor)));
}

errors::Status Hosts::checkDisk() const {
  auto root = paths::ReadyUserRoot(user_.Username, home_);
  if (!root) return errors::Fail(unmeasured("available disk", mib(kDiskFloor), root.error()));
  return checkFloor("available disk", kDiskFloor, [&] { return availableDisk(root->root); });
}

errors::Status Hosts::checkCeiling() const {
  auto answer = policy::HarnessLimitFor(std::int64_t(user_.UID));
  if (answer.limit == 0) return errors::Ok();
  auto count = runningHarnesses();
  if (!count) {
    return errors::Fail(
        gofmt::Errorf("%w: running harnesses uncounted, refusing (fail closed): %w", ErrHarnessLimit, count.error()));
  }
  if (*count < answer.limit) return errors::Ok();
  auto refusal = gofmt::Errorf(
      "%w reached: ceiling %d running harnesses, threshold %d (%s); to change it, as root set '%d <n>' in %s (0 = no "
      "ceiling)",
      ErrHarnessLimit, *count, answer.limit, answer.source, std::int64_t(user_.UID), answer.path);
  if (answer.err) refusal = gofmt::Errorf("%w; %s ignored: %v", refusal, answer.path, answer.err);
  return errors::Fail(refusal);
}

// ---- Counting live harnesses ----

errors::Result<std::int64_t> Hosts::runningHarnesses() const {
  auto dirs = projectDirs();
  if (!dirs) return errors::Fail(dirs.error());
  std::int64_t n = 0;
  for (const auto& [project, dir] : *dirs) {
    auto c = projectRunning(dir, project);
    if (!c) return errors::Fail(c.error());
    n += *c;
  }
  return n;
}

errors::Result<std::int64_t> Hosts::projectRunning(const std::string& project_dir, std::string_view project) const {
  std::int64_t n = 0;
  for (Domain d : kDomains) {
    auto c = projectRunningIn(project_dir, project, d);
    if (!c) return errors::Fail(c.error());
    n += *c;
  }
  return n;
}

errors::Result<std::int64_t> Hosts::projectRunningIn(const std::string& project_dir, std::string_view project,
                                                     Domain d) const {
  const auto socks = sockets(project_dir, d);
  auto next = nextHostRunning(socks[1]);
  if (!next) return errors::Fail(next.error());
  if (!NoSocketFile(socks[0])) {
    if (auto host = liveOnHost(socks[0])) return next->count + *host;
  }
  // The records cover the harnesses of both hosts of the domain; they are
  // settled first when neither host is there to own them. One walk serves
  // both the check for live records and the count when nothing is settled.
  auto recs = readRecords(project_dir, project);
  if (!next->answered && LiveIn(recs, d) > 0 && settleIfGone(project_dir, project, d)) {
    recs = readRecords(project_dir, project);
  }
  return LiveIn(recs, d);
}

errors::Result<NextCount> nextHostRunning(const std::string& sock) {
  if (NoSocketFile(sock)) return NextCount{};  // gone, without a dial
  auto n = liveOnHost(sock);
  if (n) return NextCount{*n, true};
  if (probeHost(sock).gone) return NextCount{};
  return errors::Fail(gofmt::Errorf("tenant/harness: next host %s did not answer list: %w", sock, n.error()));
}

errors::Result<std::int64_t> liveOnHost(const std::string& sock) {
  auto entries = listHostEntries(sock);
  if (!entries) return errors::Fail(entries.error());
  std::int64_t n = 0;
  for (const auto& e : *entries) n += e.state == pty::kHarnessStarting || e.state == pty::kHarnessRunning;
  return n;
}

std::int64_t liveRecords(const std::string& project_dir, std::string_view project, Domain d) {
  return LiveIn(readRecords(project_dir, project), d);
}

}  // namespace vormel::tenant::harness
