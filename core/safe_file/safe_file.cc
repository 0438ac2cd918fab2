#include "core/safe_file/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/core.h>

#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"

namespace vormel::safe_file {

const errors::Error ErrSymlink = errors::New("safe_file: refusing a symbolic link");
const errors::Error ErrNotRegular = errors::New("safe_file: not a regular file");
const errors::Error ErrNotDirectory = errors::New("safe_file: not a directory");
const errors::Error ErrLinked = errors::New("safe_file: file has more than one link");
const errors::Error ErrOwner = errors::New("safe_file: unexpected owner");
const errors::Error ErrTooLarge = errors::New("safe_file: file is too large");
const errors::Error ErrBadName = errors::New("safe_file: path element leaves its folder");

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    Reset();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

int Fd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Owners::Allows(uid_t uid) const {
  if (uids.empty()) return true;
  for (uid_t u : uids) {
    if (u == uid) return true;
  }
  return false;
}

namespace {

errors::Error Refusal(const errors::Error& sentinel, std::string text) {
  return errors::WrapAll(std::move(text), {sentinel});
}

std::string OwnersText(const Owners& owners) {
  std::string out;
  for (std::size_t i = 0; i < owners.uids.size(); ++i) {
    if (i > 0) out += i + 1 == owners.uids.size() ? " or " : ", ";
    out += fmt::format("{}", owners.uids[i]);
  }
  return out;
}

errors::Error OwnerRefusal(std::string_view name, uid_t got, const Owners& owners) {
  return Refusal(ErrOwner, fmt::format("safe_file: {} is owned by uid {}, want uid {}", name, got, OwnersText(owners)));
}

std::string KindText(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  return "not a regular file";
}

// Why opening name in dir failed: a link or another kind of file where one
// was not expected gets its own refusal, anything else the errno.
errors::Error OpenFailure(int dir, const std::string& name, std::string_view shown, int code, bool want_dir) {
  struct stat st{};
  if (code != ENOENT && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return Refusal(ErrSymlink, fmt::format("safe_file: {} is a symbolic link", shown));
    }
    if (want_dir && !S_ISDIR(st.st_mode)) {
      return Refusal(ErrNotDirectory, fmt::format("safe_file: {} is not a directory", shown));
    }
    if (!want_dir && !S_ISREG(st.st_mode)) {
      return Refusal(ErrNotRegular, fmt::format("safe_file: {} is {}", shown, KindText(st.st_mode)));
    }
  }
  return errors::PathError("open", shown, code);
}

int OpenAtRetry(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// One folder element below dir, not following a link. Falls back to a
// path-only descriptor when the folder may be passed but not listed.
errors::Result<Fd> OpenDirElement(int dir, const std::string& name, std::string_view shown) {
  int fd = OpenAtRetry(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
#ifdef O_PATH
  if (fd < 0 && errno == EACCES) fd = OpenAtRetry(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
#endif
  if (fd < 0) return errors::Fail(OpenFailure(dir, name, shown, errno, true));
  return Fd(fd);
}

errors::Status CheckDir(int fd, std::string_view shown, const Owners& owners) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return errors::Fail(errors::PathError("stat", shown, errno));
  if (!S_ISDIR(st.st_mode))
    return errors::Fail(Refusal(ErrNotDirectory, fmt::format("safe_file: {} is not a directory", shown)));
  if (!owners.Allows(st.st_uid)) return errors::Fail(OwnerRefusal(shown, st.st_uid, owners));
  return errors::Ok();
}

bool IsRoot() { return osys::Geteuid() == 0; }

// Sets the exact mode of something this call created and hands it over.
errors::Status Finish(int fd, std::string_view shown, const CreateOptions& opts) {
  if (::fchmod(fd, opts.mode) != 0) return errors::Fail(errors::PathError("chmod", shown, errno));
  if (opts.hand_to && IsRoot()) {
    if (::fchown(fd, opts.hand_to->uid, opts.hand_to->gid) != 0) {
      return errors::Fail(errors::PathError("chown", shown, errno));
    }
  }
  return errors::Ok();
}

void ClearNonblock(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK)) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

// Walks every element of rel but the last; the last is returned for the
// caller to open.
struct Walked {
  Fd dir;
  std::string last;
};

errors::Result<Walked> WalkToParent(int dir, std::string_view rel) {
  auto parts = SplitRelative(rel);
  if (!parts) return errors::Fail(parts.error());
  if (parts->empty()) return errors::Fail(Refusal(ErrBadName, "safe_file: " + gofmt::Quote(rel) + " names no file"));
  std::string_view parent = rel.substr(0, rel.size() - parts->back().size());
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  auto d = OpenDirAt(dir, parent);
  if (!d) return errors::Fail(d.error());
  return Walked{std::move(*d), std::string(parts->back())};
}

}  // namespace

errors::Status CheckName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return errors::Fail(Refusal(ErrBadName, "safe_file: " + gofmt::Quote(name) + " is not a name inside its folder"));
  }
  return errors::Ok();
}

errors::Result<std::vector<std::string_view>> SplitRelative(std::string_view rel) {
  std::vector<std::string_view> out;
  if (rel.empty()) return out;
  if (rel.front() == '/') {
    return errors::Fail(Refusal(ErrBadName, "safe_file: " + gofmt::Quote(rel) + " is not a relative path"));
  }
  std::string_view rest = rel;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (auto st = CheckName(part); !st) {
      return errors::Fail(
          Refusal(ErrBadName, "safe_file: " + gofmt::Quote(rel) + " has an element that leaves its folder"));
    }
    out.push_back(part);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
    if (rest.empty()) break;  // one trailing slash names the folder itself
  }
  return out;
}

errors::Result<Fd> OpenTrustedDir(std::string_view path) {
  std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
#ifdef O_PATH
  if (fd < 0 && errno == EACCES) fd = ::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
  if (fd < 0) return errors::Fail(errors::PathError("open", p, errno));
  return Fd(fd);
}

errors::Result<Fd> OpenDirAt(int dir, std::string_view rel, const Owners& owners) {
  auto parts = SplitRelative(rel);
  if (!parts) return errors::Fail(parts.error());
  Fd cur;
  if (parts->empty()) {
    auto self = OpenDirElement(dir, ".", ".");
    if (!self) return errors::Fail(self.error());
    cur = std::move(*self);
  }
  std::string shown;
  for (auto part : *parts) {
    if (!shown.empty()) shown += '/';
    shown += part;
    auto next = OpenDirElement(cur.valid() ? cur.get() : dir, std::string(part), shown);
    if (!next) return errors::Fail(next.error());
    cur = std::move(*next);
  }
  if (auto st = CheckDir(cur.get(), shown.empty() ? "." : shown, owners); !st) return errors::Fail(st.error());
  return cur;
}

errors::Result<Created> EnsureDirAt(int dir, std::string_view name, const CreateOptions& opts) {
  if (auto st = CheckName(name); !st) return errors::Fail(st.error());
  std::string n(name);
  bool created = ::mkdirat(dir, n.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) return errors::Fail(errors::PathError("mkdir", n, errno));
  auto fd = OpenDirElement(dir, n, n);
  if (!fd) return errors::Fail(fd.error());
  if (created) {
    // Between mkdir and open another process could have put its own folder
    // at the name; only a folder that is still ours is handed over.
    if (auto st = CheckDir(fd->get(), n, Owners::Of({osys::Geteuid()})); !st) return errors::Fail(st.error());
    if (auto st = Finish(fd->get(), n, opts); !st) return errors::Fail(st.error());
  } else if (auto st = CheckDir(fd->get(), n, opts.owners); !st) {
    return errors::Fail(st.error());
  }
  return Created{std::move(*fd), created};
}

errors::Status CheckOpenFile(int fd, std::string_view name, const ReadOptions& opts) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return errors::Fail(errors::PathError("stat", name, errno));
  if (!S_ISREG(st.st_mode)) {
    return errors::Fail(Refusal(ErrNotRegular, fmt::format("safe_file: {} is {}", name, KindText(st.st_mode))));
  }
  if (st.st_nlink != 1) {
    return errors::Fail(Refusal(ErrLinked, fmt::format("safe_file: {} has {} links, want 1", name, st.st_nlink)));
  }
  if (!opts.owners.Allows(st.st_uid)) return errors::Fail(OwnerRefusal(name, st.st_uid, opts.owners));
  if (st.st_size < 0 || std::uint64_t(st.st_size) > opts.max_size) {
    return errors::Fail(Refusal(
        ErrTooLarge,
        fmt::format("safe_file: {} is {} bytes, more than the {} a record may hold", name, st.st_size, opts.max_size)));
  }
  return errors::Ok();
}

namespace {

// A file with no link left was renamed over (an atomic rewrite) or removed
// between the open and the check: the name now holds another file or none,
// so it is opened again. A hard link shows two or more and is refused.
constexpr int kReopens = 16;

errors::Result<Fd> OpenReadIn(int dir, const std::string& name, std::string_view shown, const ReadOptions& opts) {
  for (int reopens = 0;; ++reopens) {
    int fd = OpenAtRetry(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errors::Fail(OpenFailure(dir, name, shown, errno, false));
    Fd out(fd);
    if (auto st = CheckOpenFile(fd, shown, opts); !st) {
      struct stat now{};
      if (reopens < kReopens && errors::Is(st.error(), ErrLinked) && ::fstat(fd, &now) == 0 && now.st_nlink == 0) {
        continue;
      }
      return errors::Fail(st.error());
    }
    ClearNonblock(fd);
    return out;
  }
}

}  // namespace

errors::Result<Fd> OpenFileAt(int dir, std::string_view rel, const ReadOptions& opts) {
  auto w = WalkToParent(dir, rel);
  if (!w) return errors::Fail(w.error());
  return OpenReadIn(w->dir.get(), w->last, rel, opts);
}

errors::Result<Fd> OpenFile(std::string_view path, const ReadOptions& opts) {
  auto [folder, base] = SplitPath(path);
  if (auto st = CheckName(base); !st) return errors::Fail(st.error());
  auto d = OpenTrustedDir(folder);
  if (!d) return errors::Fail(d.error());
  return OpenReadIn(d->get(), base, path, opts);
}

errors::Result<std::string> ReadAll(int fd, std::string_view name, std::size_t max_size) {
  std::string out;
  char buf[16384];
  for (;;) {
    std::size_t room = max_size - out.size() + 1;  // one byte past the cap tells a longer file
    ssize_t n = ::read(fd, buf, room < sizeof buf ? room : sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::PathError("read", name, errno));
    }
    if (n == 0) break;
    out.append(buf, std::size_t(n));
    if (out.size() > max_size) {
      return errors::Fail(Refusal(
          ErrTooLarge, fmt::format("safe_file: {} holds more than the {} bytes a record may hold", name, max_size)));
    }
  }
  return out;
}

errors::Result<std::string> ReadFileAt(int dir, std::string_view rel, const ReadOptions& opts) {
  auto fd = OpenFileAt(dir, rel, opts);
  if (!fd) return errors::Fail(fd.error());
  return ReadAll(fd->get(), rel, opts.max_size);
}

errors::Result<std::string> ReadFile(std::string_view path, const ReadOptions& opts) {
  auto fd = OpenFile(path, opts);
  if (!fd) return errors::Fail(fd.error());
  return ReadAll(fd->get(), path, opts.max_size);
}

namespace {

errors::Result<Fd> CreateIn(int dir, const std::string& name, std::string_view shown, int access,
                            const CreateOptions& opts) {
  int fd = OpenAtRetry(dir, name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, opts.mode);
  if (fd < 0) {
    int code = errno;
    if (code == EEXIST) return errors::Fail(errors::PathError("open", shown, code));
    return errors::Fail(OpenFailure(dir, name, shown, code, false));
  }
  Fd out(fd);
  if (auto st = Finish(fd, shown, opts); !st) {
    (void)::unlinkat(dir, name.c_str(), 0);
    return errors::Fail(st.error());
  }
  return out;
}

errors::Result<Created> OpenOrCreateIn(int dir, const std::string& name, std::string_view shown, int access,
                                       const CreateOptions& opts) {
  // A file removed between the two opens is created on the next round; the
  // bound only stops a process that keeps swapping it.
  for (int round = 0; round < 8; ++round) {
    auto made = CreateIn(dir, name, shown, access, opts);
    if (made) return Created{std::move(*made), true};
    if (!errors::IsErrno(made.error(), EEXIST)) return errors::Fail(made.error());
    int fd = OpenAtRetry(dir, name.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return errors::Fail(OpenFailure(dir, name, shown, errno, false));
    }
    Fd out(fd);
    ReadOptions check{opts.owners, std::numeric_limits<std::size_t>::max()};
    if (auto st = CheckOpenFile(fd, shown, check); !st) return errors::Fail(st.error());
    ClearNonblock(fd);
    return Created{std::move(out), false};
  }
  return errors::Fail(errors::PathError("open", shown, EAGAIN));
}

}  // namespace

errors::Result<Fd> CreateFileAt(int dir, std::string_view name, int access, const CreateOptions& opts) {
  if (auto st = CheckName(name); !st) return errors::Fail(st.error());
  return CreateIn(dir, std::string(name), name, access, opts);
}

errors::Result<Created> OpenOrCreateFileAt(int dir, std::string_view name, int access, const CreateOptions& opts) {
  if (auto st = CheckName(name); !st) return errors::Fail(st.error());
  return OpenOrCreateIn(dir, std::string(name), name, access, opts);
}

errors::Result<Created> OpenAppendAt(int dir, std::string_view name, const CreateOptions& opts) {
  return OpenOrCreateFileAt(dir, name, O_WRONLY | O_APPEND, opts);
}

errors::Result<Created> OpenAppend(std::string_view path, const CreateOptions& opts) {
  auto [folder, base] = SplitPath(path);
  if (auto st = CheckName(base); !st) return errors::Fail(st.error());
  auto d = OpenTrustedDir(folder);
  if (!d) return errors::Fail(d.error());
  return OpenOrCreateIn(d->get(), base, path, O_WRONLY | O_APPEND, opts);
}

errors::Status WriteLine(int fd, std::string_view line, std::string_view name) {
  std::string buf;
  std::string_view out = line;
  if (line.empty() || line.back() != '\n') {
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf.push_back('\n');
    out = buf;
  }
  while (!out.empty()) {
    ssize_t n = ::write(fd, out.data(), out.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::PathError("write", name, errno));
    }
    // A short write (a full disk, a signal mid-way) leaves the rest for the
    // next call; finishing the line keeps the file's later lines whole.
    out.remove_prefix(std::size_t(n));
  }
  return errors::Ok();
}

errors::Status AppendLine(std::string_view path, std::string_view line, const CreateOptions& opts) {
  auto f = OpenAppend(path, opts);
  if (!f) return errors::Fail(f.error());
  return WriteLine(f->fd.get(), line, path);
}

std::pair<std::string, std::string> SplitPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) dir = "/";
  return {std::string(dir), std::string(path.substr(slash + 1))};
}

}  // namespace vormel::safe_file
