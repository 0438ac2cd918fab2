/*
 * Gives each test a private scratch folder under /tmp and small file helpers built on plain POSIX
 * calls. TempDir makes the folder when constructed and deletes the whole tree when destroyed, so
 * paths from Join hold only while it lives. The helpers report failure as values and never throw.
 */
#include "core/testsupport/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace vormel::testsupport {

TempDir::TempDir() {
  char tmpl[] = "/tmp/vormel-test.XXXXXX";
  // mkdtemp rewrites the XXXXXX in tmpl in place and returns a pointer into that local array, so
  // it must be copied into path_ before the constructor returns.
  const char* made = ::mkdtemp(tmpl);
  if (made == nullptr) {
    // Never fall back to a shared folder: tests chmod and fill their
    // scratch folder, and as root that would change /tmp itself.
    std::fprintf(stderr, "testsupport: no scratch folder under /tmp: %s\n", std::strerror(errno));
    std::abort();
  }
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

int MakeSparseFile(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  // errno is taken before close, which could overwrite it.
  int rc = ::ftruncate(fd, size) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

std::string TempDir::Join(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string ReadText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<unreadable>";
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An error after some data was read still gives the marker, never a partial text.
      out = "<unreadable>";
      break;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

void WriteText(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  ::close(fd);
}

int PermBits(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  // 07777 keeps the setuid, setgid and sticky bits along with rwx, and drops the file type.
  return int(st.st_mode & 07777);
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error_code overload, a missing folder yields an empty list instead of an exception.
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string ReadFd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  return out;
}

int OpenFdCount() {
  int n = 0;
  // F_GETFD succeeds only on an open descriptor; the comparison adds 1 or 0.
  for (int fd = 0; fd < 1024; ++fd) n += ::fcntl(fd, F_GETFD) >= 0;
  return n;
}

}  // namespace vormel::testsupport
