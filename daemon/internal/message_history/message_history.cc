/*
 * Keeps message history entries as JSON lines in one file per month, at <dir>/<YYYY>/<MM>.jsonl,
 * where dir comes from a DirFunc evaluated on each call. Append picks the month from the entry's
 * UTC time and keeps the last month file open while its name still leads to that same single-link
 * regular file. Entries lists the month files, sorts them by End and reads those ending after
 * since; Sweep hands each month ending at or before the cutoff to an archive hook and deletes it
 * if the hook succeeds. All three hold mu_, and Sweep closes the held file first.
 */
#include "daemon/internal/message_history/message_history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/json/json.h"
#include "core/osys/osys.h"
#include "core/safe_file/safe_file.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/paths.h"

namespace vormel::message_history {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

// A single static error, so callers can match it with errors::Is.
const errors::Error& ErrNoFolder() {
  static const errors::Error e = errors::New("message_history: the account's history folder is not available");
  return e;
}

// Go's bufio.Scanner message for a line past the buffer's bound.
const errors::Error& ErrTokenTooLong() {
  static const errors::Error e = errors::New("bufio.Scanner: token too long");
  return e;
}

// "a/b/c" gives "c"; a path with no slash comes back whole.
std::string Base(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A folder and its missing parents, each made 0700 (os.MkdirAll).
errors::Status MkdirAll(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return errors::Ok();
    return errors::Fail(errors::PathError("mkdir", path, ENOTDIR));
  }
  // The parent is cut at the last slash before any trailing slashes: "/a/b/" gives 2 and parent
  // "/a". A slash at 0 ends the recursion at the root, and an all-slash path gives npos.
  const auto slash =
      path.find_last_not_of('/') == std::string::npos ? std::string::npos : path.rfind('/', path.find_last_not_of('/'));
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = MkdirAll(path.substr(0, slash)); !st2) return st2;
  }
  // The 0700 mode is still reduced by the process umask.
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int e = errno;
    // A racing creator or an existing folder is success, as in Go.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return errors::Ok();
    return errors::Fail(errors::PathError("mkdir", path, e));
  }
  return errors::Ok();
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct DirEntry {
  std::string name;
  unsigned char type;
};

// The entries of a folder, or the errno of opening or reading it.
errors::Result<std::vector<DirEntry>> List(const std::string& path, bool& missing) {
  // missing is set only when opendir fails with ENOENT, so a caller can treat an absent folder as
  // empty rather than as an error.
  missing = false;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    const int e = errno;
    if (e == ENOENT) missing = true;
    return errors::Fail(errors::PathError("open", path, e));
  }
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on an error, so errno is cleared before each call and
  // read after the loop to tell them apart.
  errno = 0;
  while (dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    unsigned char type = de->d_type;
    // Some filesystems leave d_type unknown; fstatat without following links fills it in, so a
    // symlink stays DT_LNK and callers skip it.
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
    }
    out.push_back({std::string(n), type});
    errno = 0;
  }
  // Saved before closedir, which may itself change errno.
  const int e = errno;
  ::closedir(d);
  if (e != 0) return errors::Fail(errors::PathError("readdirent", path, e));
  return out;
}

// The month files under the history folder, earliest End first.
errors::Result<std::vector<Month>> MonthsUnder(const std::string& dir) {
  bool missing = false;
  auto years = List(dir, missing);
  if (!years) {
    if (missing) return std::vector<Month>{};
    return errors::Fail(errors::Wrap("message_history: list", years.error()));
  }
  std::vector<Month> out;
  for (const DirEntry& y : *years) {
    // Only real folders named by exactly four digits count as years.
    if (y.type != DT_DIR || y.name.size() != 4 || !AllDigits(y.name)) continue;
    const int year = std::stoi(y.name);
    const std::string ydir = paths::Join({dir, y.name});
    bool ymissing = false;
    auto files = List(ydir, ymissing);
    if (!files) continue;  // an unreadable year contributes nothing
    for (const DirEntry& f : *files) {
      // Eight characters is two digits plus ".jsonl", as in "03.jsonl"; "00" and "13" pass the
      // digit check but fail the month range.
      if (f.type != DT_REG || f.name.size() != 8 || !f.name.ends_with(".jsonl")) continue;
      const std::string mm = f.name.substr(0, 2);
      if (!AllDigits(mm)) continue;
      const int month = std::stoi(mm);
      if (month < 1 || month > 12) continue;
      out.push_back(Month{year, month, paths::Join({ydir, f.name})});
    }
  }
  // End is the start of the next month, so December 2025 sorts with End 2026-01-01.
  std::stable_sort(out.begin(), out.end(), [](const Month& a, const Month& b) { return a.End() < b.End(); });
  return out;
}

// Feeds every line of a month file to `line` (without its line feed and a
// trailing carriage return), as Go's line scanner cuts them.
errors::Status ReadMonth(const Month& m, std::vector<protocol::HistoryEntry>& out) {
  // Every complete line is decoded into out; lines that do not decode are skipped, and the file is
  // read in 64 KiB chunks.
  const std::string base = Base(m.Path);
  safe_file::ReadOptions opts;
  // The size cap is lifted: a month file is bounded only by the per-line limit.
  opts.max_size = SIZE_MAX;
  auto fd = safe_file::OpenFile(m.Path, opts);
  if (!fd) return errors::Fail(errors::Wrap(fmt::format("message_history: open {}", base), fd.error()));
  std::string buf;
  std::size_t start = 0;  // first byte of the current line in buf
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    protocol::HistoryEntry e;
    if (json::Unmarshal(line, e)) out.push_back(std::move(e));  // a line that does not decode is skipped
  };
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd->get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(
          errors::Wrap(fmt::format("message_history: read {}", base), errors::PathError("read", m.Path, errno)));
    }
    if (n == 0) break;
    // Bytes before scan_from held no line feed after start, so the search starts at the new bytes.
    const std::size_t scan_from = buf.size();
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t pos = scan_from;
    for (;;) {
      const auto nl = buf.find('\n', pos);
      if (nl == std::string::npos) break;
      // A line of kMaxLine bytes or more before its line feed stops the scan with start left at
      // it, so the check below fails the read.
      if (nl - start >= kMaxLine) break;
      take(std::string_view(buf).substr(start, nl - start));
      start = pos = nl + 1;
    }
    if (buf.size() - start >= kMaxLine) {
      return errors::Fail(errors::Wrap(fmt::format("message_history: read {}", base), ErrTokenTooLong()));
    }
    // The consumed prefix is dropped only once it is at least half the buffer, so each byte is
    // moved a bounded number of times.
    if (start > 0 && start >= buf.size() / 2) {
      buf.erase(0, start);
      start = 0;
    }
  }
  // Bytes after the last line feed form a final line; a file ending in a line feed adds nothing
  // here.
  if (start < buf.size()) take(std::string_view(buf).substr(start));
  return errors::Ok();
}

// Append lets errors matching this through unwrapped.
const errors::Error& ErrMkdir() {
  static const errors::Error e = errors::New("message_history: mkdir");
  return e;
}

// The month file for one append: opened without following a link in its
// place and without blocking on a FIFO, and only a regular file with one
// link is written. The common case is one open of an existing file; a
// missing one is made (with its folders) and set to 0600.
errors::Result<safe_file::Fd> OpenMonthForAppend(const std::string& ydir, const std::string& path, struct stat& st) {
  // O_NOFOLLOW refuses a symlink at the path and O_NONBLOCK keeps a FIFO there from blocking the
  // open.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags);
  bool made = false;
  // ENOTDIR covers a year path that is not a folder; MkdirAll then reports that.
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    if (auto st = MkdirAll(ydir); !st) {
      return errors::Fail(errors::WrapAll(ErrMkdir().Text() + ": " + st.error().Text(), {ErrMkdir(), st.error()}));
    }
    // O_EXCL makes only one creator see made; one that loses the race gets EEXIST and opens the
    // existing file.
    fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    made = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), kFlags);  // made meanwhile
  }
  if (fd < 0) return errors::Fail(errors::PathError("open", path, errno));
  // Owned before the checks, so every early return below closes the descriptor.
  safe_file::Fd owned(fd);
  if (::fstat(fd, &st) != 0) return errors::Fail(errors::PathError("open", path, errno));
  if (!S_ISREG(st.st_mode)) return errors::Fail(errors::PathError("open", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  // A hard-linked file is refused, so an append cannot land in a file reached through another
  // name.
  if (st.st_nlink != 1) return errors::Fail(errors::PathError("open", path, EMLINK));
  // The mode passed to open is reduced by the umask, so a new file is set to 0600 explicitly.
  if (made && ::fchmod(fd, 0600) != 0) return errors::Fail(errors::PathError("chmod", path, errno));
  return owned;
}
}  // namespace

// The first instant of the following month in UTC: 2026/12 gives 2027-01-01T00:00:00Z.
TimePoint Month::End() const {
  using namespace std::chrono;
  int y = Year, m = Month + 1;
  if (m > 12) {
    m = 1;
    ++y;
  }
  const sys_days d{year{y} / month{static_cast<unsigned>(m)} / day{1}};
  return TimePoint(d.time_since_epoch());
}

errors::Status NoArchive(const Month&) { return errors::Ok(); }

// A count of days outside 1..365, such as 0 or a negative one, becomes 365.
TimePoint Cutoff(TimePoint now, int d) {
  if (d < 1 || d > 365) d = 365;
  return now - days(d);
}

std::string Stamp(TimePoint t) { return gotime::UTCStamp(t); }

// With no DirFunc the plain folder error is returned; a DirFunc failure keeps that error's text
// and adds its cause.
errors::Result<std::string> Store::Dir() const {
  if (!dir_) return errors::Fail(ErrNoFolder());
  auto dir = dir_();
  if (!dir) return errors::Fail(errors::WrapAll(ErrNoFolder().Text() + ": " + dir.error().Text(), {dir.error()}));
  return dir;
}

// The stamp is parsed and the line built before the lock is taken, so a bad entry fails without
// touching any file.
errors::Status Store::Append(const protocol::HistoryEntry& entry) {
  auto parsed = gotime::ParseRFC3339(entry.at);
  if (!parsed) {
    return errors::Fail(
        errors::Wrap(fmt::format("message_history: entry at {}", gofmt::Quote(entry.at)), parsed.error()));
  }
  const gotime::Time at = *parsed;
  auto line = json::Marshal(entry);
  if (!line) return errors::Fail(errors::Wrap("message_history: marshal", line.error()));
  line->push_back('\n');

  std::lock_guard lock(mu_);
  auto dir = Dir();
  if (!dir) return errors::Fail(dir.error());
  // The month comes from the UTC time: an entry at 2026-03-31T23:30:00-02:00 is April 1 in UTC and
  // goes to 2026/04.jsonl.
  const gotime::Civil c = gotime::ToCivil(at.UTC());
  const std::string ydir = fmt::format("{}/{:04d}", *dir, c.year);
  const std::string name = fmt::format("{:02d}.jsonl", c.month);
  const std::string path = fmt::format("{}/{}", ydir, name);
  // Appends come in runs to one month file: the one held open still takes
  // them while the name leads to it and nothing else (one lstat instead of
  // an open, a check and a close each time).
  if (month_fd_.valid()) {
    // Any rename, replacement or extra hard link changes the lstat result or its device and inode,
    // and the file is opened afresh.
    struct stat now{};
    const bool same = month_path_ == path && ::lstat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
                      now.st_nlink == 1 && now.st_dev == month_dev_ && now.st_ino == month_ino_;
    if (!same) month_fd_.Reset();
  }
  if (!month_fd_.valid()) {
    struct stat st{};
    auto file = OpenMonthForAppend(ydir, path, st);
    if (!file) {
      // Folder errors already carry their own message and are returned unwrapped.
      if (errors::Is(file.error(), ErrMkdir())) return errors::Fail(file.error());
      return errors::Fail(errors::Wrap(fmt::format("message_history: open {}", name), file.error()));
    }
    month_fd_ = std::move(*file);
    month_path_ = path;
    month_dev_ = st.st_dev;
    month_ino_ = st.st_ino;
  }
  // O_APPEND puts each write at the current end; a short write counts as EIO.
  const ssize_t n = ::write(month_fd_.get(), line->data(), line->size());
  if (n < 0 || static_cast<std::size_t>(n) != line->size()) {
    const int e = n < 0 ? errno : EIO;
    month_fd_.Reset();  // the next append opens the file afresh
    return errors::Fail(errors::Wrap("message_history: write", errors::PathError("write", path, e)));
  }
  return errors::Ok();
}

// A month is read when its End is after since, and every line of it that decodes is returned, even
// lines stamped before since.
errors::Result<std::vector<protocol::HistoryEntry>> Store::Entries(TimePoint since) {
  std::lock_guard lock(mu_);
  auto dir = Dir();
  if (!dir) return errors::Fail(dir.error());
  auto months = MonthsUnder(*dir);
  if (!months) return errors::Fail(months.error());
  std::vector<protocol::HistoryEntry> out;
  for (const Month& m : *months) {
    // A month ending exactly at since is skipped: since 2026-03-01T00:00:00Z leaves out February.
    if (!(m.End() > since)) continue;
    if (auto st = ReadMonth(m, out); !st) return errors::Fail(st.error());
  }
  return out;
}

// A month is removed only when its End is at or before the cutoff, so it lies wholly before it.
SweepResult Store::Sweep(TimePoint now, int days, const Archive& archive) {
  const TimePoint cutoff = Cutoff(now, days);
  const Archive& hook = archive ? archive : Archive(NoArchive);
  SweepResult res;
  std::lock_guard lock(mu_);
  // The held month file is closed first, so no later append keeps writing to a file this sweep
  // unlinks.
  month_fd_.Reset();
  auto dir = Dir();
  if (!dir) {
    res.err = dir.error();
    return res;
  }
  auto months = MonthsUnder(*dir);
  if (!months) {
    res.err = months.error();
    return res;
  }
  std::vector<errors::Error> failed;
  for (const Month& m : *months) {
    if (m.End() > cutoff) continue;
    // A failed archive keeps its month and the sweep goes on to the next one.
    if (auto st = hook(m); !st) {
      failed.push_back(
          errors::Wrap(fmt::format("message_history: archive {}-{:02d} kept", m.Year, m.Month), st.error()));
      continue;
    }
    // A month already gone counts as removed.
    if (::unlink(m.Path.c_str()) != 0 && errno != ENOENT) {
      failed.push_back(errors::Wrap(fmt::format("message_history: drop {}-{:02d}", m.Year, m.Month),
                                    errors::PathError("remove", m.Path, errno)));
      continue;
    }
    res.removed.push_back(m);
  }
  // All failures are joined one per line into one error, while removed still lists the months that
  // did go.
  if (!failed.empty()) {
    std::string text;
    for (const auto& e : failed) {
      if (!text.empty()) text += '\n';
      text += e.Text();
    }
    res.err = errors::WrapAll(std::move(text), std::move(failed));
  }
  return res;
}

// Each call looks the account up again; it must be the effective uid of this process and have an
// absolute home before the history path under that home is built.
DirFunc AccountDir(std::string name) {
  return [name = std::move(name)]() -> errors::Result<std::string> {
    auto user = osys::LookupUser(name);
    if (!user) {
      return errors::Fail(
          errors::Wrap(fmt::format("tenant/account: lookup user {}", gofmt::Quote(name)), user.error()));
    }
    const auto euid = static_cast<std::int64_t>(::geteuid());
    if (static_cast<std::int64_t>(user->uid) != euid) {
      return errors::Fail(errors::New(fmt::format("tenant/account: {} is uid {}, not this child's user (euid {})",
                                                  gofmt::Quote(name), user->uid, euid)));
    }
    if (user->home.empty() || user->home[0] != '/') {
      return errors::Fail(errors::New(fmt::format("tenant/account: uid {} has no absolute home", user->uid)));
    }
    return paths::UserPathFor(name, user->home, {"message", "history"});
  };
}

}  // namespace vormel::message_history
