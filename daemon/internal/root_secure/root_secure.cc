/*
 * Decides whether root may trust a file path. Resolve follows every link component by component,
 * as the kernel walk does, to reach the real file. IsRootSecure then requires that file to be
 * regular, owned by uid 0 and without group or other write bits, and checks each directory above
 * it through inspectDir. Last, SymlinksAreRootOwned walks the given path, and every link target
 * reached, upward through inspectLink, requiring each link to be root-owned. RequireRootSecureExec
 * wraps any refusal in operator-facing text.
 */
#include "daemon/internal/root_secure/root_secure.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include <fmt/format.h>

namespace vormel::root_secure {

namespace {

// kMaxResolveLinks caps the total number of links Resolve follows. kMaxLinkDepth caps the nesting
// of target walks in SymlinksAreRootOwned: a chain of 40 links passes and a chain of 41 fails.
constexpr int kMaxResolveLinks = 255;
constexpr int kMaxLinkDepth = 40;

// Empty components are dropped, so "//a/b/" gives {"a", "b"}.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Lexical cleaning of an absolute path.
std::string CleanAbs(std::string_view path) {
  std::vector<std::string> kept;
  for (auto& part : Split(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(part));
  }
  std::string out;
  for (auto& p : kept) out += "/" + p;
  return out.empty() ? "/" : out;
}

// The path made absolute against the working directory. ".." stays: only
// the kernel's walk, after each link is followed, tells what it names, so
// cleaning it away first could approve "trusted/lnk/../x" while the kernel
// reaches x beside lnk's target.
errors::Result<std::string> Abs(std::string_view path) {
  std::string joined;
  if (path.starts_with("/")) {
    joined = std::string(path);
  } else {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return errors::Fail(errors::SyscallError("getwd", errno));
    joined = std::string(buf) + "/" + std::string(path);
  }
  std::string out;
  for (auto& part : Split(joined)) {
    if (part == ".") continue;
    // Empty and "." components are dropped, so "a/./b" under the working directory /w becomes
    // "/w/a/b".
    out += "/" + part;
  }
  return out.empty() ? std::string("/") : out;
}

// Examples: "/a/b" gives "/a", and both "/a" and "/" give "/". Because "/" is its own parent, the
// directory loop in IsRootSecure stops there.
std::string Dir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The directory of the path as the caller wrote it, for messages. Absolute paths are cleaned
// lexically, relative ones are kept, and a bare name gives ".".
std::string DirOfGiven(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string d(path.substr(0, slash));
  return d.empty() ? "/" : (d.starts_with("/") ? CleanAbs(d) : d);
}

// Follows every link in path, at most kMaxResolveLinks in all.
errors::Result<std::string> Resolve(std::string_view given) {
  auto abs = Abs(given);
  if (!abs) return errors::Fail(abs.error());
  // A deque, so that a link target's components can be pushed to the front and walked before the
  // rest of the path.
  std::deque<std::string> todo;
  for (auto& p : Split(*abs)) todo.push_back(std::move(p));
  std::string resolved = "/";
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // ".." is applied to the physical path built so far. So in "bin/lnk/../x", it goes to the
      // parent of lnk's target, not back to bin.
      resolved = Dir(resolved);
      continue;
    }
    std::string next = resolved == "/" ? "/" + part : resolved + "/" + part;
    struct stat st{};
    // Each component is lstat'ed, so a missing one fails here with its errno; the test relies on
    // this for ENOENT.
    if (::lstat(next.c_str(), &st) != 0) return errors::Fail(errors::PathError("lstat", next, errno));
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(next);
      continue;
    }
    if (++links > kMaxResolveLinks) return errors::Fail(errors::New("EvalSymlinks: too many links"));
    char buf[PATH_MAX];
    ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
    if (n < 0) return errors::Fail(errors::PathError("readlink", next, errno));
    // readlink does not add a terminator, so only its n bytes are used.
    std::string_view target(buf, size_t(n));
    auto parts = Split(target);
    todo.insert(todo.begin(), parts.begin(), parts.end());
    // An absolute target restarts from "/". A relative one continues from resolved, which is still
    // the directory holding the link because next was never assigned to it.
    if (target.starts_with("/")) resolved = "/";
  }
  return resolved;
}

// A non-link comes back with is_link false. A relative target is joined to the link's directory
// without cleaning, so any ".." in it is left for the later walk.
errors::Result<LinkInfo> DefaultInspectLink(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return errors::Fail(errors::PathError("lstat", path, errno));
  LinkInfo info;
  if (!S_ISLNK(st.st_mode)) return info;
  info.is_link = true;
  info.owner = st.st_uid;
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return errors::Fail(errors::PathError("readlink", path, errno));
  std::string target(buf, size_t(n));
  info.target = target.starts_with("/") ? target : Dir(path) + "/" + target;
  return info;
}

// stat follows links. The write bits are those of group or others (0022). A failure goes into
// stat_err instead of failing the call, and owner_err is left unset.
DirInfo DefaultInspectDir(const std::string& path) {
  DirInfo info;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    info.stat_err = errors::PathError("stat", path, errno);
    return info;
  }
  info.is_dir = S_ISDIR(st.st_mode);
  info.writable = (st.st_mode & 0022) != 0;
  info.owner = st.st_uid;
  return info;
}

// Walks from walk itself up to "/", examining each element with inspectLink. Each root-owned
// link's target gets the same walk one level deeper, while report stays the caller's path for
// messages. Example: the link chain points to "acct-link", which resolves beside it, and that
// element, owned by 501, is the one named.
errors::Status SymlinksAreRootOwned(const std::string& report, const std::string& walk, int depth) {
  if (depth > kMaxLinkDepth) {
    return errors::Fail(errors::New(fmt::format("{}: too many levels of symbolic links", report)));
  }
  auto abs = Abs(walk);
  if (!abs) return errors::Fail(abs.error());
  std::string elem = *abs;
  for (;;) {
    auto info = inspectLink(elem);
    if (!info) return errors::Fail(info.error());
    if (info->is_link) {
      if (info->owner != 0) {
        return errors::Fail(errors::New(
            fmt::format("{} in path to {} is a symlink owned by uid {}, not root", elem, report, info->owner)));
      }
      if (auto st = SymlinksAreRootOwned(report, info->target, depth + 1); !st) return st;
    }
    if (elem == "/") return errors::Ok();
    elem = Dir(elem);
  }
}

}  // namespace

std::function<errors::Result<LinkInfo>(const std::string&)> inspectLink = DefaultInspectLink;
std::function<DirInfo(const std::string&)> inspectDir = DefaultInspectDir;

// The order is: resolve, check the file, check its directories, check the links. A path with a
// link owned by an account therefore fails only after the real file and its folders pass.
errors::Status IsRootSecure(std::string_view path) {
  auto real = Resolve(path);
  if (!real) return errors::Fail(real.error());
  struct stat st{};
  if (::stat(real->c_str(), &st) != 0) return errors::Fail(errors::PathError("stat", *real, errno));
  if (!S_ISREG(st.st_mode)) return errors::Fail(errors::New(fmt::format("{} is not a regular file", path)));
  // Any group or other write bit refuses the file, so mode 0775 fails and the message shows "775".
  if (st.st_mode & 0022) {
    return errors::Fail(
        errors::New(fmt::format("{} is group- or world-writable (mode {:o})", *real, st.st_mode & 0777)));
  }
  if (st.st_uid != 0) {
    return errors::Fail(errors::New(fmt::format("{} is owned by uid {}, not root", *real, st.st_uid)));
  }

  // The sticky bit earns no exception: a world-writable folder lets anyone
  // add names beside the file.
  std::string dir = Dir(*real);
  for (;;) {
    DirInfo info = inspectDir(dir);
    if (info.stat_err) return errors::Fail(info.stat_err);
    if (!info.is_dir) {
      return errors::Fail(errors::New(fmt::format("{} in path to {} is not a directory", dir, *real)));
    }
    auto insecure = [&] {
      return errors::Fail(errors::New(fmt::format(
          "insecure directory {} in path to {}: must be root-owned and not writable by non-root", dir, *real)));
    };
    // Write bits are checked before owner_err, so a writable directory is reported as insecure
    // even when its owner could not be read.
    if (info.writable) return insecure();
    if (info.owner_err) return errors::Fail(info.owner_err);
    if (info.owner != 0) return insecure();
    std::string parent = Dir(dir);
    // Ends after "/" has been checked, because Dir("/") is "/".
    if (parent == dir) break;
    dir = std::move(parent);
  }

  // The link walk uses the path as given, since the links to check are in that path, not in the
  // resolved one.
  std::string given(path);
  return SymlinksAreRootOwned(given, given, 0);
}

// On success the status is returned as is. On failure the underlying error's text is embedded and
// the error is wrapped, so errors::Is still matches it.
errors::Status RequireRootSecureExec(std::string_view what, std::string_view path) {
  auto st = IsRootSecure(path);
  if (st) return st;
  std::string text = fmt::format(
      "refusing to trust {} ({}) for a root-run service: it is not root-owned all the way to / ({}).\n"
      "A path an unprivileged user can rewrite, named by a service that runs as root, is a permanent root grant "
      "to that user.\n"
      "Check the ownership and modes of {} and every directory above it (a package manager such as Homebrew can "
      "leave /usr/local group- or user-owned on Intel macOS).",
      what, path, st.error().Text(), DirOfGiven(path));
  return errors::Fail(errors::WrapAll(std::move(text), {st.error()}));
}

}  // namespace vormel::root_secure
