/*
 * Implements the record-file helpers. ReadFile passes the path to safe_file with any owner allowed
 * and the record size cap. MkdirAll recurses through ParentDir up to the first existing ancestor,
 * then creates each missing folder on the way back down.
 */
#include "daemon/internal/tenant_types/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/safe_file/safe_file.h"

namespace vormel::tenant_types {

errors::Result<std::string> ReadFile(std::string_view path) {
  return safe_file::ReadFile(path, {safe_file::Owners::Any(), safe_file::kRecordMax});
}

errors::Status MkdirAll(std::string_view path, mode_t mode) {
  std::string p(path);
  struct stat st{};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return errors::Ok();
    return errors::Fail(errors::PathError("mkdir", p, ENOTDIR));
  }
  std::string parent = ParentDir(p);
  // Recursion stops at ".", "/" or a path that is its own parent: "a" yields "." and "/a" yields
  // "/".
  if (parent != p && parent != "." && parent != "/") {
    if (auto up = MkdirAll(parent, mode); !up) return up;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int code = errno;
    // If mkdir fails but a directory now stands at the path (for instance one made meanwhile by
    // someone else), that counts as success. Otherwise the errno saved before lstat is reported.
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
