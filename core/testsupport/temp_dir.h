// A scratch folder per test and the checks that file tests share: the
// file's text, its permission bits, the folder's listing (to see that no
// temporary file was left behind) and the count of open descriptors (to see
// that none leaked).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace vormel::testsupport {

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

// The file's content, or "<unreadable>" when it cannot be read.
std::string ReadText(const std::string& path);
// Writes text to path (created or truncated, mode 0600).
void WriteText(const std::string& path, std::string_view text);
// The permission bits of path (without following a final link), or -1.
int PermBits(const std::string& path);
// Creates path exclusively as a sparse file of the given size (a huge file
// that costs no disk); 0 on success, else the errno. Safe after fork.
int MakeSparseFile(const std::string& path, off_t size);
// The names in a folder, sorted.
std::vector<std::string> ListDir(const std::string& dir);
// Everything readable from fd until end of file or an error.
std::string ReadFd(int fd);
// How many of the descriptors 0..1023 are open.
int OpenFdCount();

}  // namespace vormel::testsupport
