#include "core/extension/state/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/crypto/crypto.h"
#include "core/extension/name.h"
#include "core/gofmt/gofmt.h"
#include "core/json/json.h"

namespace vormel::extension::state {

const errors::Error ErrNotFound = errors::New("state: not found");
const errors::Error ErrRefused = errors::New("state: refused");
const errors::Error ErrBadParameters = errors::New("state: bad parameters");

namespace {

errors::Error Wrapped(const errors::Error& sentinel, const std::string& text) {
  return errors::WrapAll(sentinel.Text() + ": " + text, {sentinel});
}
errors::Error Sys(const errors::Error& cause) { return errors::Wrap("state", cause); }
errors::Error SysPath(std::string_view op, const std::string& path) { return Sys(errors::PathError(op, path, errno)); }

bool IsKey(std::string_view s) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::vector<std::string> Split(std::string_view p) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string_view seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!seg.empty()) out.emplace_back(seg);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Go's path.Clean for absolute paths.
std::string Clean(std::string_view p) {
  std::vector<std::string> parts;
  for (auto& seg : Split(p)) {
    if (seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (const auto& s : parts) out += "/" + s;
  return out.empty() ? "/" : out;
}

bool IsCleanAbsolute(std::string_view p) { return !p.empty() && p[0] == '/' && Clean(p) == p; }

std::string Join(const std::string& a, std::string_view b) {
  return a == "/" ? "/" + std::string(b) : a + "/" + std::string(b);
}

// True when p is the home or outside it.
bool OutsideHomeOf(const std::string& p, const std::string& h) {
  if (p == h) return true;
  std::string prefix = h == "/" ? "/" : h + "/";
  return !p.starts_with(prefix);
}

bool Within(const std::string& p, const std::string& h) { return p == h || p.starts_with(h == "/" ? "/" : h + "/"); }

errors::Result<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return errors::Fail(errors::PathError("realpath", p, errno));
  return std::string(buf);
}

// The link inside the home that leads out of it, with its stored target,
// found by walking the parent folder element by element; none when the walk
// finds none (or fails, or meets 256 links).
std::pair<std::string, std::string> LinkOutside(const std::string& path, const std::string& home,
                                                const std::string& resolved_home) {
  auto slash = path.rfind('/');
  std::vector<std::string> elems = Split(Clean(path.substr(0, slash == 0 ? 1 : slash)));
  std::string cur = "/";
  int links = 0;
  for (size_t i = 0; i < elems.size(); i++) {
    std::string next = Join(cur, elems[i]);
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) return {};
    if (!S_ISLNK(st.st_mode)) {
      cur = next;
      continue;
    }
    if (++links >= 256) return {};
    char buf[PATH_MAX];
    ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
    if (n < 0) return {};
    std::string target(buf, static_cast<size_t>(n));
    std::string abs = target.starts_with("/") ? target : Join(cur, target);
    std::string clean_abs = Clean(abs);
    bool link_inside = Within(next, home) || Within(next, resolved_home);
    if (link_inside && !Within(clean_abs, home) && !Within(clean_abs, resolved_home)) return {next, target};
    std::vector<std::string> rest = Split(clean_abs);
    rest.insert(rest.end(), elems.begin() + static_cast<std::ptrdiff_t>(i) + 1, elems.end());
    elems = std::move(rest);
    i = static_cast<size_t>(-1);
    cur = "/";
  }
  return {};
}

// A lock held on the keys' lock file until it goes.
class Lock {
 public:
  ~Lock() {
    if (fd_ >= 0) {
      (void)::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  static errors::Result<std::unique_ptr<Lock>> Take(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errors::Fail(SysPath("open", path));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      auto e = Sys(errors::PathError("flock", path, errno));
      ::close(fd);
      return errors::Fail(e);
    }
    auto l = std::make_unique<Lock>();
    l->fd_ = fd;
    return l;
  }

 private:
  int fd_ = -1;
};

errors::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::LastErrno());
    data.remove_prefix(static_cast<size_t>(n));
  }
  return errors::Ok();
}

}  // namespace

errors::Error OutsideHome::ToError() const {
  std::string text = ErrRefused.Text() + ": " + resolved + " is outside HOME";
  if (!link.empty()) text += "; " + link + " links to " + target;
  return errors::WrapAll(std::move(text), {ErrRefused});
}

errors::Result<Store> Store::Open(std::string_view home, std::string_view extension, const channel::Names& names) {
  if (!IsName(extension) || !IsCleanAbsolute(home)) {
    return errors::Fail(
        Wrapped(ErrBadParameters, "home " + gofmt::Quote(home) + ", extension " + gofmt::Quote(extension)));
  }
  Store s;
  s.home_ = std::string(home);
  s.user_root_ = Join(s.home_, names.UserDir);
  s.dir_ = s.user_root_ + "/" + names.UserState + "/" + std::string(extension);
  std::string cur;
  for (const auto& seg : Split(s.dir_)) {
    cur += "/" + seg;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return errors::Fail(SysPath("mkdir", cur));
  }
  if (::chmod(s.dir_.c_str(), 0700) != 0) return errors::Fail(SysPath("chmod", s.dir_));
  return s;
}

errors::Result<std::map<std::string, std::string>> Store::All() const {
  std::string path = KeysPath();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::map<std::string, std::string>{};
    return errors::Fail(SysPath("lstat", path));
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    return errors::Fail(Wrapped(ErrRefused, path + " is not a regular file only the account reads"));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errors::Fail(SysPath("open", path));
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = SysPath("read", path);
      ::close(fd);
      return errors::Fail(e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::map<std::string, std::string> keys;
  if (auto st2 = json::Unmarshal(text, keys); !st2) {
    return errors::Fail(errors::WrapAll("state: " + path + ": " + st2.error().Text(), {st2.error()}));
  }
  return keys;
}

errors::Result<Store::Found> Store::Get(std::string_view key) const {
  if (!IsKey(key)) return errors::Fail(Wrapped(ErrBadParameters, "key " + gofmt::Quote(key)));
  auto all = All();
  if (!all) return errors::Fail(all.error());
  auto it = all->find(std::string(key));
  if (it == all->end()) return Found{};
  return Found{it->second, true};
}

errors::Status Store::Set(std::string_view key, std::string_view value) const {
  if (!IsKey(key)) return errors::Fail(Wrapped(ErrBadParameters, "key " + gofmt::Quote(key)));
  auto lock = Lock::Take(dir_ + "/.vormel-keys.lock");
  if (!lock) return errors::Fail(lock.error());
  auto all = All();
  if (!all) return errors::Fail(all.error());
  (*all)[std::string(key)] = std::string(value);
  // Go's writer: sorted keys, HTML-safe escapes, two-space indent.
  auto text = json::MarshalIndent(*all);
  if (!text) return errors::Fail(Sys(text.error()));
  std::string data = *text + "\n";
  auto suffix = crypto::RandomBytes(8);
  if (!suffix) return errors::Fail(Sys(suffix.error()));
  std::string tmp = KeysPath() + "." + crypto::Hex(*suffix);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errors::Fail(SysPath("open", tmp));
  // Flushed before the rename and the folder after it: a crash must never
  // leave an empty keys file, which every later Set would fail to read.
  std::vector<errors::Error> faults;
  if (auto w = WriteAll(fd, data); !w) faults.push_back(w.error());
  if (::fchmod(fd, 0600) != 0) faults.push_back(errors::LastErrno());
  if (::fsync(fd) != 0) faults.push_back(errors::LastErrno());
  if (::close(fd) != 0) faults.push_back(errors::LastErrno());
  if (!faults.empty()) {
    ::unlink(tmp.c_str());
    std::string text2;
    for (const auto& f : faults) text2 += (text2.empty() ? "" : "\n") + f.Text();
    return errors::Fail(errors::WrapAll("state: " + text2, faults));
  }
  if (::rename(tmp.c_str(), KeysPath().c_str()) != 0) {
    auto e = SysPath("rename", tmp);
    ::unlink(tmp.c_str());
    return errors::Fail(e);
  }
  int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    if (::fsync(dfd) != 0) {
      auto e = SysPath("fsync", dir_);
      ::close(dfd);
      return errors::Fail(e);
    }
    ::close(dfd);
  }
  return errors::Ok();
}

errors::Error Store::CheckPlace(const std::string& p, const std::string& h) const {
  if (OutsideHomeOf(p, h)) return OutsideHome{p, p, "", ""}.ToError();
  std::string u = Join(h, user_root_.substr(home_.size() + 1));
  std::string s = Join(h, dir_.substr(home_.size() + 1));
  if (p != u && !p.starts_with(u + "/")) return {};
  bool allowed = p.starts_with(s + "/") && p != s + "/.vormel-keys.json" && p != s + "/.vormel-keys.lock" &&
                 p != s + "/retired" && !p.starts_with(s + "/retired/");
  if (allowed) return {};
  return Wrapped(ErrRefused, p + " is under " + user_root_ + " and not the extension's own state");
}

errors::Result<std::string> Store::Retirable(std::string_view path_in) const {
  std::string path(path_in);
  if (!IsCleanAbsolute(path) || path == "/") {
    return errors::Fail(Wrapped(ErrBadParameters, gofmt::Quote(path) + " is not an absolute, clean path"));
  }
  std::string parent = path.substr(0, std::max<size_t>(path.rfind('/'), 1));
  auto rparent = RealPath(parent);
  if (!rparent) {
    if (errors::IsErrno(rparent.error(), ENOENT)) return errors::Fail(Wrapped(ErrNotFound, path));
    return errors::Fail(Sys(rparent.error()));
  }
  auto rhome = RealPath(home_);
  if (!rhome) return errors::Fail(Sys(rhome.error()));
  if (auto e = CheckPlace(path, home_)) return errors::Fail(e);
  std::string resolved = Join(*rparent, path.substr(path.rfind('/') + 1));
  auto e = CheckPlace(resolved, *rhome);
  if (!e) return path.substr(home_.size() + 1);
  if (!OutsideHomeOf(resolved, *rhome)) return errors::Fail(e);
  auto [link, target] = LinkOutside(path, home_, *rhome);
  return errors::Fail(OutsideHome{path, resolved, link, target}.ToError());
}

errors::Result<std::string> Store::Retire(std::string_view path, gotime::Time now) const {
  auto rel = Retirable(path);
  if (!rel) return errors::Fail(rel.error());
  std::string p(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return errors::Fail(Wrapped(ErrNotFound, p));
    return errors::Fail(SysPath("lstat", p));
  }
  auto c = gotime::ToCivil(now.UTC());
  std::string stamp =
      fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
  std::string dest = dir_ + "/retired/" + stamp + "/" + *rel;
  if (::lstat(dest.c_str(), &st) == 0) {
    return errors::Fail(Wrapped(ErrRefused, p + " is already retired at " + dest));
  }
  std::string cur;
  auto parts = Split(dest.substr(0, dest.rfind('/')));
  for (const auto& seg : parts) {
    cur += "/" + seg;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return errors::Fail(SysPath("mkdir", cur));
  }
  if (::rename(p.c_str(), dest.c_str()) != 0) return errors::Fail(SysPath("rename", p));
  return dest;
}

}  // namespace vormel::extension::state
