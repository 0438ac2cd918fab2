/*
 * Lexical path helpers: Clean normalizes a path without touching the file system, and Join, Dir
 * and Abs build on it. ModeString renders a file mode as short text.
 */
#include "daemon/internal/paths/filepath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vormel::paths {

// A ".." that follows a kept name removes that name. At the front of a relative path it is kept,
// and at the root it is dropped. For example, "a/../../b" gives "../b" and "/.." gives "/".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(seg);
      }
      continue;
    }
    kept.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '/';
    out += kept[k];
  }
  if (out.empty()) return ".";
  return out;
}

// Empty parts are skipped. When every part is empty the result is "", not ".".
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (any) joined += '/';
    joined += p;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

// Keeps everything up to the last slash, then cleans it. "/usr/bin/x" gives "/usr/bin", "/x" gives
// "/", and a name without a slash gives ".".
std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return Clean(path.substr(0, slash + 1));
}

errors::Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  std::vector<char> buf(4096);
  // The buffer doubles from 4096 bytes while getcwd reports ERANGE; any other errno is returned as
  // an error.
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return errors::Fail(errors::SyscallError("getwd", errno));
    buf.resize(buf.size() * 2);
  }
  return Join({buf.data(), path});
}

// Builds a type letter, then letters for setuid, setgid, character device and sticky, using "-"
// when there are none, then nine rwx letters. Block and character devices both give 'D', with 'c'
// added for character devices. A character device at 0620 gives "Dcrw--w----".
std::string ModeString(mode_t mode) {
  std::string out;
  switch (mode & S_IFMT) {
    case S_IFDIR: out += 'd'; break;
    case S_IFLNK: out += 'L'; break;
    case S_IFBLK: out += 'D'; break;
    case S_IFCHR: out += 'D'; break;
    case S_IFIFO: out += 'p'; break;
    case S_IFSOCK: out += 'S'; break;
    default: break;
  }
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if ((mode & S_IFMT) == S_IFCHR) out += 'c';
  if (mode & S_ISVTX) out += 't';
  if (out.empty()) out = "-";
  static constexpr char kRWX[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (0400 >> i)) ? kRWX[i] : '-';
  return out;
}

}  // namespace vormel::paths
