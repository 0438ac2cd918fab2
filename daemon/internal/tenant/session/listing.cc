#include "daemon/internal/tenant/session/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/context/context.h"
#include "core/gofmt/gofmt.h"
#include "core/json/json.h"
#include "core/osys/osys.h"
#include "daemon/internal/on_disk_ring/ring.h"
#include "daemon/internal/session_statistics/session_statistics.h"

namespace vormel::tenant::session {

namespace {

std::string Join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(osys::Now().time_since_epoch()).count();
}

// The entries of a folder that are folders (not links) with a session id as
// name, sorted by name. Missing folder: nothing, and `missing` set.
errors::Result<std::vector<std::string>> SessionEntries(const std::string& root, bool& missing) {
  missing = false;
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) {
    int code = errno;
    if (code == ENOENT) {
      missing = true;
      return std::vector<std::string>{};
    }
    return errors::Fail(gofmt::Errorf("tenant/session: read sessions dir: %w", errors::PathError("open", root, code)));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string name = e->d_name;
    if (!ValidateSid(name)) continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    names.push_back(std::move(name));
  }
  int code = errno;
  ::closedir(d);
  if (code != 0) {
    return errors::Fail(
        gofmt::Errorf("tenant/session: read sessions dir: %w", errors::PathError("readdirent", root, code)));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<session_metadata::SessionInfo> SessionInfoAt(std::string_view name, std::string_view home,
                                                           const std::string& root, const std::string& sid) {
  std::string dir = Join(root, sid);
  auto meta = session_metadata::Load(Join(dir, "meta.json"));
  if (!meta) return std::nullopt;
  session_metadata::SessionInfo info;
  info.Meta = std::move(*meta);
  struct stat st{};
  std::string ring = Join(dir, "scrollback");
  if (::stat(ring.c_str(), &st) == 0) {
    info.DiskBytes += st.st_size;
    info.LastOutputAt = st.st_mtim.tv_sec;
  }
  for (const char* f : {"transcript", "transcript.idx"}) {
    if (::stat(Join(dir, f).c_str(), &st) == 0) info.DiskBytes += st.st_size;
  }
  info.OutputBytes = on_disk_ring::ReadTotal(ring).value_or(0);
  Probe p = holderProbe(Join(dir, "sock"));
  info.Alive = p.alive;
  info.HolderGone = !p.alive && p.gone;
  if (auto sp = StatsPath(name, home, sid)) {
    if (auto stats = session_statistics::Load(*sp)) info.Stats = std::move(*stats);
  }
  info.Dir = std::move(dir);
  return info;
}

// Waits for the tasks of counts that outlived their budget; the group joins
// them at process exit (each ends within one probe and one record write).
context::Group& LingeringProbes() {
  static context::Group g;
  return g;
}

}  // namespace

std::function<Probe(std::string_view)> holderProbe = [](std::string_view p) { return probeHolder(p); };

staleCheck currentStaleCheck() {
  return staleCheck{
      .probe = [](std::string_view p) { return holderProbe(p); },
      .beforeRecheck = [](std::string_view) {},
      .beforeSave = [](std::string_view) {},
  };
}

errors::Result<std::string> SessionsRoot(const account::ResolvedUser& user) {
  auto home = account::TenantHome(user);
  if (!home) return errors::Fail(home.error());
  return SessionsRoot(user.Username, *home);
}

errors::Result<std::vector<session_metadata::SessionInfo>> ListSessions(std::string_view account) {
  auto user = account::RequireOwnUID(account);
  if (!user) return errors::Fail(user.error());
  return listSessions(*user);
}

errors::Result<std::vector<session_metadata::SessionInfo>> listSessions(const account::ResolvedUser& user) {
  auto root = SessionsRoot(user);
  if (!root) return errors::Fail(root.error());
  bool missing = false;
  auto names = SessionEntries(*root, missing);
  if (!names) return errors::Fail(names.error());
  std::vector<session_metadata::SessionInfo> rows;
  if (missing) return rows;
  for (const auto& sid : *names) {
    if (auto row = SessionInfoAt(user.Username, user.Home, *root, sid)) rows.push_back(std::move(*row));
  }
  (void)writeSessionIndex(Join(*root, "index.json"), rows);  // the listing stands without its index
  return rows;
}

errors::Result<int> CountLive(std::string_view account, std::string_view exclude) {
  auto user = account::RequireOwnUID(account);
  if (!user) return errors::Fail(user.error());
  return countLive(*user, exclude);
}

errors::Result<int> countLive(const account::ResolvedUser& user, std::string_view exclude) {
  auto root = SessionsRoot(user);
  if (!root) return errors::Fail(root.error());
  bool missing = false;
  auto names = SessionEntries(*root, missing);
  if (!names) return errors::Fail(names.error());
  std::vector<std::string> folders;
  for (const auto& sid : *names) {
    if (sid == exclude) continue;
    std::string dir = Join(*root, sid);
    auto meta = session_metadata::Load(Join(dir, "meta.json"));
    if (meta && meta->Status == session_metadata::kStatusLive) folders.push_back(std::move(dir));
  }
  if (folders.empty()) return 0;
  return countRunning(folders, currentStaleCheck(), kCountBudget);
}

errors::Result<std::string> OwnSessionDir(std::string_view account, std::string_view sid) {
  auto user = account::RequireOwnUID(account);
  if (!user) return errors::Fail(user.error());
  return ownSessionDir(*user, sid);
}

RecordFilter sameHolderAs(const session_metadata::Meta& first) {
  return [pid = first.HolderPID, at = first.LastAttachedAt](const session_metadata::Meta& m) {
    return m.HolderPID == pid && m.LastAttachedAt == at;
  };
}

RecordFilter anyHolder() {
  return [](const session_metadata::Meta&) { return true; };
}

Marked interruptGoneHolder(std::string_view folder, const staleCheck& check, const RecordFilter& filter) {
  Probe p = check.probe(Join(folder, "sock"));
  if (p.alive) return {false, errors::New("tenant/session: refusing to mark a live session interrupted")};
  if (!p.gone) {
    return {false, errors::New("tenant/session: no hard evidence the holder is gone; not marking interrupted")};
  }
  std::string path = Join(folder, "meta.json");
  auto meta = session_metadata::Load(path);
  if (!meta) return {false, gofmt::Errorf("tenant/session: mark interrupted: %w", meta.error())};
  if (meta->Status != session_metadata::kStatusLive || !filter(*meta)) return {false, {}};
  check.beforeSave(folder);
  meta->Status = session_metadata::kStatusInterrupted;
  meta->InterruptedAt = NowUnix();
  auto st = session_metadata::Save(path, *meta);
  return {true, st ? errors::Error() : st.error()};
}

bool holdsLiveSlot(std::string_view folder, const staleCheck& check) {
  auto lock = tryLockRecord(folder);
  if (!lock || lock->busy) return true;
  auto meta = session_metadata::Load(Join(folder, "meta.json"));
  if (!meta || meta->Status != session_metadata::kStatusLive) return false;
  Probe p = check.probe(Join(folder, "sock"));
  if (p.alive || !p.gone) return true;
  check.beforeRecheck(folder);
  return !interruptGoneHolder(folder, check, sameHolderAs(*meta)).marked;
}

int countRunning(const std::vector<std::string>& folders, const staleCheck& check, std::chrono::nanoseconds budget) {
  // Room for every answer, so a task that outlives the budget never waits.
  struct Answers {
    std::mutex mu;
    std::condition_variable cv;
    int answered = 0;
    int counted = 0;
  };
  auto answers = std::make_shared<Answers>();
  auto tasks = std::make_shared<context::Group>();
  int started = 0;
  for (const auto& folder : folders) {
    auto st = tasks->Go([answers, folder, check](const context::Context&) {
      bool counts = holdsLiveSlot(folder, check);
      std::lock_guard l(answers->mu);
      ++answers->answered;
      if (counts) ++answers->counted;
      answers->cv.notify_all();
    });
    if (st) ++started;
  }
  int unstarted = int(folders.size()) - started;  // a check that could not run counts as live
  std::unique_lock l(answers->mu);
  bool all = answers->cv.wait_for(l, budget, [&] { return answers->answered == started; });
  int n = answers->counted + (started - answers->answered) + unstarted;
  l.unlock();
  if (all) {
    tasks->Wait();  // every task has answered: this joins at once
  } else if (!LingeringProbes().Go([tasks](const context::Context&) { tasks->Wait(); })) {
    tasks->Wait();  // nobody can wait for them later: wait now
  }
  return n;
}

void WaitLingeringCounts() { LingeringProbes().Wait(); }

errors::Status writeSessionIndex(std::string_view index_path, const std::vector<session_metadata::SessionInfo>& rows) {
  // An empty listing is an empty array, never null.
  auto text = rows.empty() ? errors::Result<std::string>(std::string("[]")) : json::MarshalIndent(rows);
  if (!text) return errors::Fail(gofmt::Errorf("tenant/session: marshal session index: %w", text.error()));
  std::string dir = std::string(index_path.substr(0, index_path.rfind('/') + 1));
  std::string tmp = dir + ".index-" + std::to_string(::getpid()) + ".tmp";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Another listing of this process holds that name: a unique one.
    tmp = dir + ".index-XXXXXX.tmp";
    fd = ::mkostemps(tmp.data(), 4, O_CLOEXEC);
    if (fd < 0)
      return errors::Fail(gofmt::Errorf("tenant/session: index temp: %w", errors::PathError("open", tmp, errno)));
    if (::fchmod(fd, 0600) != 0) {
      int code = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return errors::Fail(gofmt::Errorf("tenant/session: index chmod: %w", errors::PathError("chmod", tmp, code)));
    }
  }
  auto fail = [&](std::string_view what, errors::Error e) -> errors::Status {
    ::unlink(tmp.c_str());
    return errors::Fail(gofmt::Errorf("tenant/session: index %s: %w", what, e));
  };
  std::string_view left = *text;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int code = n < 0 ? errno : EIO;
      ::close(fd);
      return fail("write", errors::PathError("write", tmp, code));
    }
    left.remove_prefix(std::size_t(n));
  }
  if (::fsync(fd) != 0) {
    int code = errno;
    ::close(fd);
    return fail("sync", errors::PathError("sync", tmp, code));
  }
  if (::close(fd) != 0) return fail("close", errors::PathError("close", tmp, errno));
  if (::rename(tmp.c_str(), std::string(index_path).c_str()) != 0) {
    return fail("rename", errors::PathError("rename", tmp, errno));
  }
  return errors::Ok();
}

}  // namespace vormel::tenant::session
