/*
 * Writes connection events as JSON lines through a Writer into a Sink; the Sink from OpenDir is a
 * DateFile appending to one file per UTC day in a private folder. Writer stamps and marshals each
 * entry and hands the whole line to the sink under its own lock, switching off on a marshal error,
 * sink error or short write. DateFile has its own lock and switch: it reopens on a new day,
 * rotates a full file before writing, and after any failure reports blocks as written while
 * dropping them.
 */
#include "core/conn_log/conn_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/safe_file/safe_file.h"

namespace vormel::conn_log {

namespace {

std::chrono::system_clock::time_point SystemNow() { return std::chrono::system_clock::now(); }

// Go's os.MkdirAll: an existing directory is success, an existing
// non-directory fails with ENOTDIR.
errors::Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return errors::Ok();
    return errors::Fail(errors::PathError("mkdir", path, ENOTDIR));
  }
  // Trailing slashes are trimmed so "a/b/" recurses into "a", not into "a/b".
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') end--;
  size_t slash = path.rfind('/', end - 1);
  // A slash at position 0 means the parent is the root, which is never created.
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = MkdirAll(path.substr(0, slash), mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int code = errno;
    struct stat again{};
    // A failed mkdir still counts as success when a directory now stands at the path, for instance
    // one another creator made in between; lstat keeps a link to a directory from passing.
    if (::lstat(path.c_str(), &again) == 0 && S_ISDIR(again.st_mode)) return errors::Ok();
    return errors::Fail(errors::PathError("mkdir", path, code));
  }
  return errors::Ok();
}

std::string DayOf(std::chrono::system_clock::time_point tp) {
  // Days are cut in UTC, whatever the local zone.
  auto c = gotime::ToCivil(gotime::Time::FromSystem(tp).UTC());
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

// Opens a day's file for appending without following a link planted at the
// name and refuses anything but a plain file with one link: the log folder
// may be one an account can write, and root must not append to whatever
// file the account points it at.
errors::Result<int> OpenLog(const std::string& path) {
  auto f = safe_file::OpenAppend(path, {.mode = 0600, .hand_to = std::nullopt, .owners = safe_file::Owners::Any()});
  if (!f) return errors::Fail(f.error());
  // The descriptor leaves its owner here; DateFile closes it in its destructor or when replacing
  // it.
  return f->fd.Release();
}

// The dated file behind a Writer.
class DateFile final : public Sink {
 public:
  DateFile(std::string dir, std::string prefix, std::int64_t max_bytes, Clock now)
      : dir_(std::move(dir)), prefix_(std::move(prefix)), max_bytes_(max_bytes), now_(std::move(now)) {}
  ~DateFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  errors::Result<std::size_t> Write(std::string_view block) override {
    std::lock_guard lock(mu_);
    // Once switched off, a block is reported as fully written, so callers see no error after the
    // first one.
    if (disabled_) return block.size();
    std::string day = DayOf(now_());
    // A day change opens the new day's file instead of rotating, so its size is checked only on
    // the next write.
    if (day != day_) {
      if (auto st = OpenToday(day); !st) {
        disabled_ = true;
        return errors::Fail(st.error());
      }
    } else if (size_ >= max_bytes_) {
      if (auto st = Rotate(); !st) {
        disabled_ = true;
        return errors::Fail(st.error());
      }
    }
    std::size_t done = 0;
    while (done < block.size()) {
      // write may be partial; the loop resumes at done and retries on EINTR.
      ssize_t n = ::write(fd_, block.data() + done, block.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        int code = errno;
        // Bytes that reached the file still count toward the size before switching off.
        size_ += std::int64_t(done);
        disabled_ = true;
        return errors::Fail(errors::PathError("write", PathFor(day_), code));
      }
      done += std::size_t(n);
    }
    size_ += std::int64_t(done);
    return done;
  }

  errors::Status OpenToday(const std::string& day) {
    std::string path = PathFor(day);
    auto opened = OpenLog(path);
    if (!opened) return errors::Fail(gofmt::Errorf("conn_log: open %s: %w", path, opened.error()));
    int fd = *opened;
    struct stat st{};
    // An existing file's size counts toward rotation; if fstat fails the file is treated as empty.
    size_ = ::fstat(fd, &st) == 0 ? std::int64_t(st.st_size) : 0;
    // The old descriptor is closed only after the new open succeeds, so a failed open leaves fd_
    // and day_ on the previous file.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    day_ = day;
    return errors::Ok();
  }

  std::chrono::system_clock::time_point Now() { return now_(); }

 private:
  std::string PathFor(const std::string& day) const { return fmt::format("{}/{}-{}.log", dir_, prefix_, day); }

  errors::Status Rotate() {
    std::string path = PathFor(day_);
    ::close(fd_);
    fd_ = -1;
    // The rotated name appends the current time in Unix nanoseconds to the day's file name.
    std::string rotated = fmt::format("{}.{}", path, gotime::Time::FromSystem(now_()).UnixNano());
    if (::rename(path.c_str(), rotated.c_str()) != 0) {
      int code = errno;
      return errors::Fail(
          gofmt::Errorf("conn_log: rotate %s: %w", path,
                        errors::WrapAll(fmt::format("rename {} {}: {}", path, rotated, errors::FromErrno(code).Text()),
                                        {errors::FromErrno(code)})));
    }
    auto opened = OpenLog(path);
    if (!opened) return errors::Fail(gofmt::Errorf("conn_log: reopen %s: %w", path, opened.error()));
    int fd = *opened;
    fd_ = fd;
    size_ = 0;
    return errors::Ok();
  }

  const std::string dir_;
  const std::string prefix_;
  const std::int64_t max_bytes_;
  const Clock now_;
  std::mutex mu_;
  int fd_ = -1;
  std::string day_;
  std::int64_t size_ = 0;
  bool disabled_ = false;
};

}  // namespace

errors::Result<std::shared_ptr<Sink>> OpenDir(std::string_view dir, std::string_view prefix, std::int64_t max_bytes,
                                              Clock now) {
  std::string d(dir);
  if (auto st = MkdirAll(d, 0700); !st) {
    return errors::Fail(gofmt::Errorf("conn_log: mkdir %s: %w", d, st.error()));
  }
  if (!now) now = SystemNow;
  auto file = std::make_shared<DateFile>(d, std::string(prefix), max_bytes, now);
  // Today's file is opened at once, so a refused or unwritable name fails OpenDir rather than the
  // first write.
  if (auto st = file->OpenToday(DayOf(file->Now())); !st) return errors::Fail(st.error());
  return std::shared_ptr<Sink>(std::move(file));
}

std::shared_ptr<Writer> New(std::shared_ptr<Sink> sink, Clock now) {
  auto w = std::make_shared<Writer>();
  w->w_ = std::move(sink);
  w->now_ = now ? std::move(now) : Clock(SystemNow);
  // A null sink yields a writer that is switched off from the start.
  w->disabled_ = w->w_ == nullptr;
  return w;
}

void Writer::Write(Entry entry) {
  std::lock_guard lock(mu_);
  if (disabled_) return;
  // The timestamp always comes from the writer's clock, overwriting any value the caller set.
  entry.TS = gotime::FormatRFC3339Nano(gotime::Time::FromSystem(now_()).UTC());
  std::string line;
  if (auto st = json::AppendMarshal(line, entry); !st) {
    disabled_ = true;
    return;
  }
  line.push_back('\n');
  auto n = w_->Write(line);
  // A short count disables too, since a partial line would break the one-line-per-event format.
  if (!n || *n != line.size()) disabled_ = true;
}

bool Writer::Disabled() {
  std::lock_guard lock(mu_);
  return disabled_;
}

}  // namespace vormel::conn_log
