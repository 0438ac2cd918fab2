// File-mode text as Go's fs.FileMode prints it.
#include <sys/stat.h>

#include "core/gofmt/gofmt.h"

namespace vormel::gofmt {
namespace {

// fs.FileMode type bits, highest first, matching the letters "dalTLDpSugct?".
constexpr std::uint32_t kModeDir = 1u << 31;
constexpr std::uint32_t kModeSymlink = 1u << 27;
constexpr std::uint32_t kModeDevice = 1u << 26;
constexpr std::uint32_t kModeNamedPipe = 1u << 25;
constexpr std::uint32_t kModeSocket = 1u << 24;
constexpr std::uint32_t kModeSetuid = 1u << 23;
constexpr std::uint32_t kModeSetgid = 1u << 22;
constexpr std::uint32_t kModeCharDevice = 1u << 21;
constexpr std::uint32_t kModeSticky = 1u << 20;

}  // namespace

// Keeps only the nine permission bits of st_mode. It moves the file type and the setuid, setgid
// and sticky bits to the high bits above. A regular file, or an unknown type, adds no type bit.
std::uint32_t GoFileMode(mode_t mode) {
  std::uint32_t m = mode & 0777;
  switch (mode & S_IFMT) {
    case S_IFBLK: m |= kModeDevice; break;
    case S_IFCHR: m |= kModeDevice | kModeCharDevice; break;
    case S_IFDIR: m |= kModeDir; break;
    case S_IFIFO: m |= kModeNamedPipe; break;
    case S_IFLNK: m |= kModeSymlink; break;
    case S_IFSOCK: m |= kModeSocket; break;
    default: break;
  }
  if (mode & S_ISGID) m |= kModeSetgid;
  if (mode & S_ISUID) m |= kModeSetuid;
  if (mode & S_ISVTX) m |= kModeSticky;
  return m;
}

std::string FileModeString(mode_t mode) {
  static constexpr char kTypes[] = "dalTLDpSugct?";
  static constexpr char kRwx[] = "rwxrwxrwx";
  std::uint32_t m = GoFileMode(mode);
  std::string out;
  // Walks the letters up to the string's NUL, testing bit 31 down to bit 19, so S_IFDIR with
  // S_ISVTX gives "dt".
  for (int i = 0; kTypes[i]; ++i) {
    if (m & (1u << (31 - i))) out.push_back(kTypes[i]);
  }
  if (out.empty()) out.push_back('-');
  // Bit 8-i is the permission at place i, from owner read (0400) down to other execute (01), so
  // 0750 gives "rwxr-x---".
  for (int i = 0; i < 9; ++i) out.push_back(m & (1u << (8 - i)) ? kRwx[i] : '-');
  return out;
}

}  // namespace vormel::gofmt
