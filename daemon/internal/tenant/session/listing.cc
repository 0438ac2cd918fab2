#include "daemon/internal/tenant/session/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "core/context/context.h"
#include "core/gofmt/gofmt.h"
#include "core/json/json.h"
#include "core/osys/osys.h"
#include "daemon/internal/on_disk_ring/ring.h"
#include "daemon/internal/paths/paths.h"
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

// A file as lstat saw it: a file replaced, rewritten or touched differs.
struct FileId {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};  // a new file under a reused inode number has a new one
  bool operator==(const FileId& o) const {
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return present == o.present && dev == o.dev && ino == o.ino && size == o.size && same(mtime, o.mtime) &&
           same(ctime, o.ctime);
  }
};

// Nothing when lstat failed other than for a missing file.
std::optional<FileId> FileIdOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    return FileId{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  if (errno == ENOENT) return FileId{};
  return std::nullopt;
}

// What an earlier listing of this process read of an ended session (one not
// recorded live), with the files it read it from as they were then. No
// holder writes an ended session's files, and every writer of its records
// replaces them whole, so while meta.json, the ring and the statistics file
// are the same files the row's reads would read the same; its sizes, times
// and probe are taken afresh. A bound socket file that refused keeps
// refusing until it is replaced (a new holder binds a new file), except in
// the moment between a holder's bind and its listen, and a starting
// holder's session is recorded live: so the socket is not dialled again
// either while it is the same file, or still missing.
struct EndedRow {
  FileId meta, ring, stats;
  session_metadata::Meta m;
  std::int64_t output_bytes = 0;
  std::optional<session_statistics::Stats> stats_rec;
  std::optional<FileId> gone_sock;  // the socket as it was when proven gone
};
using EndedRows = std::map<std::string, EndedRow, std::less<>>;

std::mutex ended_mu;
EndedRows ended_rows;  // by session folder

}  // namespace

bool knownEnded(std::string_view folder) {
  auto id = FileIdOf(Join(folder, "meta.json"));
  if (!id || !id->present) return false;
  std::lock_guard l(ended_mu);
  auto it = ended_rows.find(folder);
  return it != ended_rows.end() && it->second.meta == *id;
}

namespace {

// stats_dir: the account's statistics folder, resolved once for a listing
// (empty when it does not resolve). What the row read of an ended session
// goes into seen.
std::optional<session_metadata::SessionInfo> SessionInfoAt(const std::string& stats_dir, const std::string& root,
                                                           const std::string& sid, EndedRows& seen) {
  std::string dir = Join(root, sid);
  const std::string meta_path = Join(dir, "meta.json");
  const std::string ring = Join(dir, "scrollback");
  const std::string sock = Join(dir, "sock");
  const std::string stats_path = stats_dir.empty() ? std::string() : Join(stats_dir, sid + ".json");
  auto meta_id = FileIdOf(meta_path);
  auto ring_id = FileIdOf(ring);
  auto stats_id = stats_path.empty() ? std::optional<FileId>(FileId{}) : FileIdOf(stats_path);
  std::optional<EndedRow> known;
  if (meta_id && ring_id && stats_id) {
    std::lock_guard l(ended_mu);
    auto it = ended_rows.find(dir);
    if (it != ended_rows.end() && it->second.meta == *meta_id && it->second.ring == *ring_id &&
        it->second.stats == *stats_id) {
      known = it->second;
    }
  }

  session_metadata::SessionInfo info;
  if (known) {
    info.Meta = known->m;
  } else {
    auto meta = session_metadata::Load(meta_path);
    if (!meta) return std::nullopt;
    info.Meta = std::move(*meta);
  }
  struct stat st{};
  if (::stat(ring.c_str(), &st) == 0) {
    info.DiskBytes += st.st_size;
    info.LastOutputAt = st.st_mtim.tv_sec;
  }
  for (const char* f : {"transcript", "transcript.idx"}) {
    // A transcript trimmed in place has a hole before its kept lines: it
    // takes the blocks it has, not its size.
    if (::stat(Join(dir, f).c_str(), &st) == 0) {
      info.DiskBytes += std::min<std::int64_t>(st.st_size, std::int64_t(st.st_blocks) * 512);
    }
  }
  info.OutputBytes = known ? known->output_bytes : on_disk_ring::ReadTotal(ring).value_or(0);

  const bool recorded_live = info.Meta.Status == session_metadata::kStatusLive;
  std::optional<FileId> sock_id = recorded_live ? std::nullopt : FileIdOf(sock);
  Probe p;
  if (known && known->gone_sock && sock_id && *known->gone_sock == *sock_id) {
    p = Probe{false, true};
  } else {
    p = holderProbe(sock);
  }
  info.Alive = p.alive;
  info.HolderGone = !p.alive && p.gone;
  if (known) {
    info.Stats = known->stats_rec;
  } else if (!stats_path.empty()) {
    if (auto stats = session_statistics::Load(stats_path)) info.Stats = std::move(*stats);
  }
  if (!recorded_live && meta_id && ring_id && stats_id) {
    seen.emplace(dir, EndedRow{*meta_id, *ring_id, *stats_id, info.Meta, info.OutputBytes, info.Stats,
                               p.gone ? sock_id : std::nullopt});
  }
  info.Dir = std::move(dir);
  return info;
}

// The index this process last wrote at a path and the file it left there.
struct WrittenIndex {
  std::string text;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
};
std::mutex written_mu;
std::map<std::string, WrittenIndex, std::less<>> written_indexes;

bool SameFile(const WrittenIndex& w, const struct stat& st) {
  return w.dev == st.st_dev && w.ino == st.st_ino && w.size == st.st_size && w.mtime.tv_sec == st.st_mtim.tv_sec &&
         w.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// A listing is a read: it writes the index only when its text differs from
// the one this process left there, or that file is no longer there as left.
errors::Status WriteIndexIfChanged(const std::string& path, const std::vector<session_metadata::SessionInfo>& rows) {
  auto text = encodeSessionIndex(rows);
  if (!text) return errors::Fail(text.error());
  struct stat st{};
  {
    std::lock_guard l(written_mu);
    auto it = written_indexes.find(path);
    if (it != written_indexes.end() && it->second.text == *text && ::lstat(path.c_str(), &st) == 0 &&
        SameFile(it->second, st)) {
      return errors::Ok();
    }
  }
  if (auto w = writeIndexText(path, *text); !w) return w;
  std::lock_guard l(written_mu);
  if (::lstat(path.c_str(), &st) != 0) {
    written_indexes.erase(path);
    return errors::Ok();
  }
  written_indexes[path] = WrittenIndex{std::move(*text), st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  return errors::Ok();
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
  EndedRows seen;
  const std::string stats_dir = paths::UserPathFor(user.Username, user.Home, {"stats"}).value_or("");
  for (const auto& sid : *names) {
    if (auto row = SessionInfoAt(stats_dir, *root, sid, seen)) rows.push_back(std::move(*row));
  }
  {
    // What this listing read replaces what the last one of the folder did.
    std::lock_guard l(ended_mu);
    const std::string prefix = Join(*root, "");
    for (auto it = ended_rows.lower_bound(prefix); it != ended_rows.end() && it->first.starts_with(prefix);) {
      it = ended_rows.erase(it);
    }
    ended_rows.merge(seen);
  }
  (void)WriteIndexIfChanged(Join(*root, "index.json"), rows);  // the listing stands without its index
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

errors::Result<std::string> encodeSessionIndex(const std::vector<session_metadata::SessionInfo>& rows) {
  // An empty listing is an empty array, never null.
  auto text = rows.empty() ? errors::Result<std::string>(std::string("[]")) : json::MarshalIndent(rows);
  if (!text) return errors::Fail(gofmt::Errorf("tenant/session: marshal session index: %w", text.error()));
  return text;
}

errors::Status writeSessionIndex(std::string_view index_path, const std::vector<session_metadata::SessionInfo>& rows) {
  auto text = encodeSessionIndex(rows);
  if (!text) return errors::Fail(text.error());
  return writeIndexText(index_path, *text);
}

errors::Status writeIndexText(std::string_view index_path, std::string_view text) {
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
  std::string_view left = text;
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
  // Not flushed: the system never reads the index, and a listing is a read
  // that must not wait for the disk; the rename still shows old or new.
  if (::close(fd) != 0) return fail("close", errors::PathError("close", tmp, errno));
  if (::rename(tmp.c_str(), std::string(index_path).c_str()) != 0) {
    return fail("rename", errors::PathError("rename", tmp, errno));
  }
  return errors::Ok();
}

}  // namespace vormel::tenant::session
