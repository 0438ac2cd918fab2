/*
 * Deletes stale paste, part and staging files from an account tree under root. Sweeper::Run
 * performs three passes in order: dated folders under .tmp, old .part files and their .json
 * records under .parts, and old .part staging folders under uploads. Every folder is opened
 * relative to its parent's descriptor with O_NOFOLLOW, and entries are examined with lstat-style
 * calls, so links are removed but never followed. A failing pass or entry does not stop the rest;
 * the first error seen is returned.
 */
#include "daemon/internal/paste_sweep/paste_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <vector>

#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "core/safe_file/safe_file.h"
#include "daemon/internal/paste_dest/paste_dest.h"

namespace vormel::paste_sweep {

namespace {

using Clock = std::chrono::system_clock;
// Files and staging folders count as old when their mtime is more than 24 hours before now.
constexpr auto kOld = std::chrono::hours(24);
// A date-named folder is stale when its date lies more than 30 whole days before today.
constexpr long long kStaleDays = 30;
// Deeper trees than this are left for a later pass rather than holding a
// descriptor per level.
constexpr int kMaxDepth = 64;

using Dir = safe_file::Fd;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// When the open fails because name is a link (O_NOFOLLOW gives ELOOP, and O_DIRECTORY may give
// ENOTDIR), the error says so. Any other failure keeps its errno, so ENOENT can still be tested by
// callers.
errors::Result<Dir> OpenDir(int at, const std::string& name, std::string_view shown) {
  int fd = ::openat(at, name.c_str(), kDirFlags);
  if (fd >= 0) return Dir(fd);
  const int e = errno;
  struct stat st{};
  if ((e == ENOTDIR || e == ELOOP) && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return errors::Fail(
        gofmt::Errorf("paste_sweep: open %s without following a link: %w", shown, errors::PathError("open", shown, e)));
  }
  return errors::Fail(errors::PathError("open", shown, e));
}

// stat_ok is false when fstatat failed, for example because the entry vanished. IsDir and
// IsRegular then return false.
struct Entry {
  std::string name;
  struct stat st;
  bool stat_ok;
};

// The entries of an open folder, with their own (not followed) facts.
errors::Result<std::vector<Entry>> List(int dirfd, std::string_view shown) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is used
  // and the caller's dirfd stays open.
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return errors::Fail(errors::PathError("readdirent", shown, errno));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int e = errno;
    ::close(dup);
    return errors::Fail(errors::PathError("readdirent", shown, e));
  }
  ::rewinddir(d);
  std::vector<Entry> out;
  for (;;) {
    // Cleared so that a null readdir can tell the end of the folder from a read error.
    errno = 0;
    dirent* de = ::readdir(d);
    if (de == nullptr) {
      int e = errno;
      ::closedir(d);
      if (e != 0) return errors::Fail(errors::PathError("readdirent", shown, e));
      return out;
    }
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    Entry en{name, {}, false};
    en.stat_ok = ::fstatat(dirfd, name.c_str(), &en.st, AT_SYMLINK_NOFOLLOW) == 0;
    out.push_back(std::move(en));
  }
}

bool IsDir(const Entry& e) { return e.stat_ok && S_ISDIR(e.st.st_mode); }
bool IsRegular(const Entry& e) { return e.stat_ok && S_ISREG(e.st.st_mode); }

Clock::time_point MTime(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Removes name below dirfd with everything in it; a missing entry is no
// error. Links are removed, never followed.
errors::Status RemoveAllAt(int dirfd, const std::string& name, std::string_view shown, int depth = 0) {
  struct stat st{};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return errors::Ok();
    return errors::Fail(errors::PathError("unlinkat", shown, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return errors::Fail(errors::PathError("unlinkat", shown, errno));
    }
    return errors::Ok();
  }
  // A removal nested 64 levels deep fails with ENAMETOOLONG for that subtree.
  if (depth >= kMaxDepth) return errors::Fail(errors::PathError("unlinkat", shown, ENAMETOOLONG));
  auto dir = OpenDir(dirfd, name, shown);
  if (!dir) {
    if (errors::IsErrno(dir.error(), ENOENT)) return errors::Ok();
    return errors::Fail(dir.error());
  }
  auto entries = List(dir->get(), shown);
  if (!entries) return errors::Fail(entries.error());
  errors::Error first;
  // Every child is tried even after a failure; only the first error is kept.
  for (const auto& e : *entries) {
    auto st2 = RemoveAllAt(dir->get(), e.name, std::string(shown) + "/" + e.name, depth + 1);
    if (!st2 && !first) first = st2.error();
  }
  // The folder itself is removed last. This fails if a child could not be removed, but the child's
  // error takes precedence.
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    if (!first) first = errors::PathError("unlinkat", shown, errno);
  }
  if (first) return errors::Fail(first);
  return errors::Ok();
}

class Sweeper {
 public:
  Sweeper(std::string_view root, Clock::time_point now) : root_(root), now_(now) {
    // Today as a whole day count since the clock's epoch, floored so it compares directly with
    // ParseDate's result.
    today_ = std::chrono::floor<std::chrono::days>(now).time_since_epoch().count();
  }

  errors::Status Run() {
    errors::Error first;
    // All three passes run in this order whether or not an earlier one failed.
    for (auto step : {&Sweeper::PasteDates, &Sweeper::Parts, &Sweeper::Staging}) {
      auto st = (this->*step)();
      if (!st && !first) first = st.error();
    }
    if (first) return errors::Fail(first);
    return errors::Ok();
  }

 private:
  bool Old(const struct stat& st) const { return now_ - MTime(st) > kOld; }
  // Names that are not real dates are never stale. For example, a folder named for a day 31 days
  // before today is stale, while one 30 days before is kept, and a future date gives a negative
  // difference.
  bool StaleDate(std::string_view name) const {
    long long days = 0;
    return ParseDate(name, &days) && today_ - days > kStaleDays;
  }
  std::string Shown(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  // The named top folder of the tree; none (and no error) when missing.
  errors::Result<std::optional<Dir>> Top(const std::string& name) {
    int rfd = ::open(root_.c_str(), kDirFlags);
    if (rfd < 0) {
      if (errno == ENOENT) return std::optional<Dir>();
      return errors::Fail(errors::PathError("open", root_, errno));
    }
    Dir root(rfd);
    auto d = OpenDir(root.get(), name, Shown(name));
    if (!d) {
      if (errors::IsErrno(d.error(), ENOENT)) return std::optional<Dir>();
      return errors::Fail(d.error());
    }
    return std::optional<Dir>(std::move(*d));
  }

  // Under .tmp, a stale date folder is removed whole, and a folder-named directory is searched for
  // stale dates. Date names begin with a digit and folder names with a letter, so the two branches
  // never overlap; all other entries are left alone.
  errors::Status PasteDates() {
    auto tmp = Top(".tmp");
    if (!tmp) return errors::Fail(tmp.error());
    if (!*tmp) return errors::Ok();
    auto entries = List((*tmp)->get(), Shown(".tmp"));
    if (!entries) return errors::Fail(entries.error());
    errors::Error first;
    auto note = [&](const errors::Status& st) {
      if (!st && !first) first = st.error();
    };
    for (const auto& e : *entries) {
      if (!IsDir(e)) continue;
      const std::string shown = Shown(".tmp/" + e.name);
      if (StaleDate(e.name)) {
        note(RemoveAllAt((*tmp)->get(), e.name, shown));
      } else if (paste_dest::IsFolderName(e.name)) {
        note(NamedDates((*tmp)->get(), e.name, shown));
      }
    }
    if (first) return errors::Fail(first);
    return errors::Ok();
  }

  // Removes only the stale date folders inside one named folder.
  errors::Status NamedDates(int tmpfd, const std::string& name, const std::string& shown) {
    auto dir = OpenDir(tmpfd, name, shown);
    if (!dir) return errors::Fail(dir.error());
    auto entries = List(dir->get(), shown);
    if (!entries) return errors::Fail(entries.error());
    errors::Error first;
    bool removed = false;
    for (const auto& e : *entries) {
      if (!IsDir(e) || !StaleDate(e.name)) continue;
      auto st = RemoveAllAt(dir->get(), e.name, shown + "/" + e.name);
      if (st) {
        removed = true;
      } else if (!first) {
        first = st.error();
      }
    }
    // The rmdir error is ignored: it fails while anything is left, so only a folder emptied by
    // this pass goes.
    if (removed) (void)::unlinkat(tmpfd, name.c_str(), AT_REMOVEDIR);  // only an emptied folder goes
    if (first) return errors::Fail(first);
    return errors::Ok();
  }

  errors::Status Parts() {
    auto parts = Top(".parts");
    if (!parts) return errors::Fail(parts.error());
    if (!*parts) return errors::Ok();
    auto entries = List((*parts)->get(), Shown(".parts"));
    if (!entries) return errors::Fail(entries.error());
    errors::Error first;
    std::set<std::string> removed;
    for (const auto& e : *entries) {
      // Only regular files ending in ".part" and more than 24 hours old are removed.
      if (!IsRegular(e) || !e.name.ends_with(".part") || !Old(e.st)) continue;
      if (::unlinkat((*parts)->get(), e.name.c_str(), 0) != 0 && errno != ENOENT) {
        if (!first) first = errors::PathError("remove", Shown(".parts/" + e.name), errno);
        continue;
      }
      // Drops the 5-byte ".part" suffix, so "abc.part" records the id "abc" for PartRecords.
      removed.insert(e.name.substr(0, e.name.size() - 5));
    }
    auto st = PartRecords(removed);
    if (!st && !first) first = st.error();
    if (first) return errors::Fail(first);
    return errors::Ok();
  }

  // Ids must be non-empty ASCII letters and digits.
  static bool RecordID(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
  }

  // Records are left alone by a root pass: root reads nothing in the
  // account's tree on a guess.
  errors::Status PartRecords(const std::set<std::string>& removed) {
    if (osys::Geteuid() == 0) return errors::Ok();
    int rfd = ::open(root_.c_str(), kDirFlags);
    if (rfd < 0) {
      if (errno == ENOENT) return errors::Ok();
      return errors::Fail(gofmt::Errorf("paste_sweep: open %s without following a link: %w", root_,
                                        errors::PathError("open", root_, errno)));
    }
    Dir root(rfd);
    int pfd = ::openat(root.get(), ".parts", kDirFlags);
    if (pfd < 0) {
      if (errno == ENOENT) return errors::Ok();
      return errors::Fail(gofmt::Errorf("paste_sweep: open %s without following a link: %w", ".parts",
                                        errors::PathError("openat", ".parts", errno)));
    }
    Dir parts(pfd);
    auto entries = List(parts.get(), ".parts");
    if (!entries) return errors::Fail(gofmt::Errorf("paste_sweep: list %s: %w", ".parts", entries.error()));
    errors::Error first;
    for (const auto& e : *entries) {
      if (!e.name.ends_with(".json")) continue;
      // Removes the 5-byte ".json" suffix.
      const std::string id = e.name.substr(0, e.name.size() - 5);
      if (!RecordID(id) || !IsRegular(e)) continue;
      struct stat part{};
      // The record is kept while its .part file exists, and also when that check fails for any
      // reason other than ENOENT.
      if (::fstatat(parts.get(), (id + ".part").c_str(), &part, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) continue;
      // An orphaned record goes if its part was removed in this pass, or if the record itself is
      // more than 24 hours old. For example, "abc.json" with no "abc.part" and a two-day-old mtime
      // is removed.
      if (!removed.contains(id) && !Old(e.st)) continue;
      if (::unlinkat(parts.get(), e.name.c_str(), 0) != 0 && errno != ENOENT && !first) {
        first = gofmt::Errorf("paste_sweep: remove part record %s: %w", e.name,
                              errors::PathError("unlinkat", e.name, errno));
      }
    }
    if (first) return errors::Fail(first);
    return errors::Ok();
  }

  errors::Status OldStaging(int dirfd, const Entry& e, const std::string& shown) {
    // An entry that could not be stat'ed is reported as an lstat error instead of being skipped.
    if (!e.stat_ok) return errors::Fail(errors::PathError("lstat", shown, ENOENT));
    if (!Old(e.st)) return errors::Ok();
    return RemoveAllAt(dirfd, e.name, shown);
  }

  errors::Status Staging() {
    auto up = Top("uploads");
    if (!up) return errors::Fail(up.error());
    if (!*up) return errors::Ok();
    auto entries = List((*up)->get(), Shown("uploads"));
    if (!entries) return errors::Fail(entries.error());
    errors::Error first;
    auto note = [&](const errors::Status& st) {
      if (!st && !first) first = st.error();
    };
    for (const auto& e : *entries) {
      // Only hidden directories under uploads are considered.
      if (!IsDir(e) || !e.name.starts_with(".")) continue;
      const std::string shown = Shown("uploads/" + e.name);
      // A ".<name>.part" staging folder needs at least two bytes before ".part": ".a.part" (7
      // bytes) qualifies, but "..part" (6 bytes) does not.
      if (e.name.ends_with(".part") && e.name.size() > 6) {
        note(OldStaging((*up)->get(), e, shown));
        continue;
      }
      // A dated staging folder is "." plus a date. Its shape alone is checked; its age comes from
      // its .part folders' mtimes, not from the date.
      if (!paste_dest::IsDate(std::string_view(e.name).substr(1))) continue;
      auto dated = OpenDir((*up)->get(), e.name, shown);
      if (!dated) {
        note(errors::Status(errors::Fail(dated.error())));
        continue;
      }
      auto inner = List(dated->get(), shown);
      if (!inner) {
        note(errors::Status(errors::Fail(inner.error())));
        continue;
      }
      for (const auto& s : *inner) {
        if (IsDir(s) && s.name.ends_with(".part")) note(OldStaging(dated->get(), s, shown + "/" + s.name));
      }
      (void)::unlinkat((*up)->get(), e.name.c_str(), AT_REMOVEDIR);  // only an empty folder goes
    }
    if (first) return errors::Fail(first);
    return errors::Ok();
  }

  std::string root_;
  Clock::time_point now_;
  long long today_ = 0;
};

}  // namespace

// Accepts only a YYYY-MM-DD shape that names a real calendar day, and stores its day count since
// the clock's epoch. For example, month 99 passes IsDate but fails ok().
bool ParseDate(std::string_view s, long long* days) {
  if (!paste_dest::IsDate(s)) return false;
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const int y = num(0, 4), m = num(5, 2), d = num(8, 2);
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{unsigned(m)},
                                        std::chrono::day{unsigned(d)}};
  if (!ymd.ok()) return false;
  *days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  return true;
}

// Each call builds a fresh Sweeper, so no state is carried between sweeps.
errors::Status Sweep(std::string_view root, std::chrono::system_clock::time_point now) {
  return Sweeper(root, now).Run();
}

}  // namespace vormel::paste_sweep
