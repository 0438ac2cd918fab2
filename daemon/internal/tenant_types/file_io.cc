#include "daemon/internal/tenant_types/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vormel::tenant_types {

errors::Result<std::string> ReadFile(std::string_view path) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::PathError("open", p, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return errors::Fail(errors::PathError("read", p, code));
    }
    if (n == 0) break;
    out.append(buf, std::size_t(n));
  }
  ::close(fd);
  return out;
}

errors::Status MkdirAll(std::string_view path, mode_t mode) {
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return errors::Ok();
    return errors::Fail(errors::PathError("mkdir", p, ENOTDIR));
  }
  std::string parent = ParentDir(p);
  if (parent != p && parent != "." && parent != "/") {
    if (auto up = MkdirAll(parent, mode); !up) return up;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int code = errno;
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return errors::Ok();
    return errors::Fail(errors::PathError("mkdir", p, code));
  }
  return errors::Ok();
}

std::string ParentDir(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir);
}

}  // namespace vormel::tenant_types
