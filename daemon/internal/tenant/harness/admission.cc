// Harness start admission: the account's start lock, then process headroom,
// memory, disk and the live-harness ceiling. Admission fails closed: a limit
// that cannot be measured refuses the start and says so.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "core/gofmt/gofmt.h"
#include "core/protocol/ids.h"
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

// A project folder's name: the first 12 hex digits of its id's SHA-256.
bool IsProjectKey(std::string_view name) {
  return name.size() == 12 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Closes a descriptor when the scope ends.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { ::close(fd); }
};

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
  // The user root is resolved once: the lock, the disk and the count all
  // stand on it.
  auto root = paths::ReadyUserRoot(user_.Username, home_);
  if (!root) return errors::Fail(root.error());
  const std::string harness_root = paths::UserPathUnder(root->root, {"harness"});
  auto lock = lockAccountStart(harness_root);
  if (!lock) return errors::Fail(lock.error());
  if (auto st = admit(root->root, harness_root); !st) return errors::Fail(st.error());  // the lock goes with it
  return std::move(*lock);
}

errors::Result<Unlock> Hosts::lockAccountStart(const std::string& harness_root) const {
  // The root is there on every start but the first: open the lock at once
  // and make the folders only when that finds them missing.
  const std::string path = harness_root + "/start.lock";
  auto lock = lockFile(path);
  if (lock || !errors::Is(lock.error(), errors::ErrNotExist)) return lock;
  if (auto st = MkdirAll(harness_root); !st) return errors::Fail(st.error());
  return lockFile(path);
}

errors::Status Hosts::admit(const std::string& user_root, const std::string& harness_root) const {
  if (auto st = checkProcesses(int(user_.UID)); !st) return st;
  if (auto st = checkFloor("available memory", kMemoryFloor, [] { return availableMemory(); }); !st) return st;
  if (auto st = checkFloor("available disk", kDiskFloor, [&] { return availableDisk(user_root); }); !st) return st;
  return checkCeiling(harness_root);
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

errors::Status Hosts::checkCeiling(const std::string& harness_root) const {
  auto answer = policy::HarnessLimitFor(std::int64_t(user_.UID));
  if (answer.limit == 0) return errors::Ok();
  auto count = runningHarnesses(harness_root);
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

// Each project folder is opened once and listed once: the listing says
// which host sockets are there (no socket file, no host: nothing to dial)
// and names the record folders, which are read through the open folder.
errors::Result<std::int64_t> Hosts::runningHarnesses(const std::string& harness_root) const {
  int root_fd;
  do {
    root_fd = ::open(harness_root.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
  } while (root_fd < 0 && errno == EINTR);
  if (root_fd < 0) {
    const int code = errno;
    if (code == ENOENT) return 0;
    return errors::Fail(
        gofmt::Errorf("tenant/harness: list %s: %w", harness_root, errors::PathError("open", harness_root, code)));
  }
  Fd root(root_fd);
  std::vector<FolderEntry> entries;
  if (!folderEntries(root_fd, entries)) {
    const int code = errno;
    return errors::Fail(
        gofmt::Errorf("tenant/harness: list %s: %w", harness_root, errors::PathError("read", harness_root, code)));
  }
  // Only a folder named by a project id's key can hold that project; the
  // rest are not read. Sorted, so that of two failing projects the same one
  // is named every time.
  std::vector<std::string> keys;
  for (auto& e : entries) {
    if (!IsProjectKey(e.name)) continue;
    if (e.type != DT_DIR) {
      struct stat st{};
      if (e.type != DT_UNKNOWN || ::fstatat(root_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(st.st_mode))
        continue;
    }
    keys.push_back(std::move(e.name));
  }
  std::sort(keys.begin(), keys.end());
  std::int64_t n = 0;
  for (const auto& key : keys) {
    auto c = projectRunningAt(root_fd, harness_root, key);
    if (!c) return errors::Fail(c.error());
    n += *c;
  }
  return n;
}

errors::Result<std::int64_t> Hosts::projectRunningAt(int root_fd, const std::string& harness_root,
                                                     const std::string& key) const {
  int project_fd;
  do {
    project_fd = ::openat(root_fd, key.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (project_fd < 0 && errno == EINTR);
  if (project_fd < 0) return 0;  // gone, or no folder any more: no project
  Fd folder(project_fd);
  const std::string dir = harness_root + "/" + key;
  // A folder counts when the project id it holds is valid and names it.
  auto project = pty::ReadHarnessProjectAt(project_fd, dir);
  if (!project || !protocol::ValidateHarnessProject(*project) || pty::harnessProjectKey(*project) != key) return 0;
  std::vector<FolderEntry> entries;
  if (!folderEntries(project_fd, entries)) {
    const int code = errno;
    return errors::Fail(gofmt::Errorf("tenant/harness: list %s: %w", dir, errors::PathError("read", dir, code)));
  }
  // Whatever is there under a socket's name is dialled, as before a
  // listing: only a name that is missing means no host.
  bool listed[2][2] = {};  // [aqua][next]
  for (const auto& e : entries) {
    if (!e.name.starts_with("host")) continue;  // most are record folders
    for (Domain d : kDomains) {
      if (e.name == d.hostSock()) listed[d.aqua][0] = true;
      if (e.name == d.nextSock()) listed[d.aqua][1] = true;
    }
  }
  // The records cover the harnesses of both hosts of a domain; they are
  // read at most once, when a domain's host does not answer, and settled
  // first when neither host is there to own them.
  std::optional<std::vector<Found>> recs;
  std::int64_t n = 0;
  for (Domain d : kDomains) {
    NextCount next;
    if (listed[d.aqua][1]) {
      auto got = nextHostRunning(dir + "/" + d.nextSock());
      if (!got) return errors::Fail(got.error());
      next = *got;
    }
    if (listed[d.aqua][0]) {
      if (auto host = liveOnHost(dir + "/" + d.hostSock())) {
        n += next.count + *host;
        continue;
      }
    }
    if (!recs) recs = readRecordsAt(project_fd, dir, recordNames(project_fd, entries), *project);
    if (!next.answered && LiveIn(*recs, d) > 0 && settleIfGone(dir, *project, d)) recs = readRecords(dir, *project);
    n += LiveIn(*recs, d);
  }
  return n;
}

errors::Result<NextCount> nextHostRunning(const std::string& sock) {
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

}  // namespace vormel::tenant::harness
