// Shared by the fuzz entries: cutting one input into the parts an entry
// needs (a choice byte, numbers, pieces with a two-byte length), and a
// scratch folder for the entries that read files, so each input is the
// contents of real files read by the real code.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace vormel::testsupport {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  // One byte, 0 once the input is used up.
  std::uint8_t Byte() {
    if (rest_.empty()) return 0;
    const auto b = std::uint8_t(rest_[0]);
    rest_.remove_prefix(1);
    return b;
  }
  // n bytes big-endian (n <= 8), short when the input ends.
  std::uint64_t Number(int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | Byte();
    return v;
  }
  // A piece: a two-byte big-endian length, then that many bytes (fewer
  // when the input ends).
  std::string_view Part() {
    const std::size_t n = std::size_t(Number(2));
    const std::string_view p = rest_.substr(0, n);
    rest_.remove_prefix(p.size());
    return p;
  }
  std::string_view Rest() {
    const std::string_view p = rest_;
    rest_ = {};
    return p;
  }

 private:
  std::string_view rest_;
};

// One scratch folder for the whole run, in memory where the machine has
// /dev/shm (a folder's fsync on disk would make an entry crawl); Fresh
// empties a subfolder of it for the next input.
class FuzzFolder {
 public:
  FuzzFolder() {
    std::string tmpl = (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/vormel-fuzz-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~FuzzFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  FuzzFolder(const FuzzFolder&) = delete;
  FuzzFolder& operator=(const FuzzFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string Fresh(std::string_view name = "in") {
    const std::string p = path_ + "/" + std::string(name);
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
    std::filesystem::create_directories(p, ec);
    if (ec) std::abort();
    return p;
  }

 private:
  std::string path_;
};

// Writes data to path whole (created or truncated, mode 0600); aborts on a
// failure, which is the scratch folder's fault and not the input's.
inline void PutFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n <= 0) std::abort();
    at += std::size_t(n);
  }
  ::close(fd);
}

}  // namespace vormel::testsupport
