// libFuzzer entry for unpacking a gzip tar stream into a scratch folder. The
// oracles are the guards themselves: every member name is clean and stays
// inside the target, no more members than the limit come through, a file
// past its limit fails the unpacking, and what was written lies under the
// scratch folder. Built and run by `make fuzz`.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/archive/archive.h"
#include "core/errors/errors.h"
#include "core/protocol/stream.h"

namespace archive = vormel::archive;
namespace errors = vormel::errors;
namespace fs = std::filesystem;

namespace {

// Small limits, so the fuzzer reaches them with small inputs.
constexpr archive::Limits kLimits{.entries = 32, .file_bytes = 64 << 10, .expanded_bytes = 4 << 20};

const std::string& Scratch() {
  static const std::string path = [] {
    std::string tmpl = (fs::temp_directory_path() / "unpack-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return path;
}

bool Inside(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.front() != '/' && !name.starts_with("../") &&
         archive::CleanPath(name) == name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& root = Scratch();
  int members = 0;
  bool oversized = false;
  archive::MemberFunc member = [&](std::string_view name, std::uint32_t perm, bool is_dir,
                                   vormel::protocol::Reader* content) -> errors::Status {
    if (!Inside(name) || perm > 0777 || is_dir != (content == nullptr) || ++members > kLimits.entries) std::abort();
    const fs::path target = fs::path(root) / std::string(name);
    std::error_code ec;
    if (is_dir) {
      fs::create_directories(target, ec);
      return ec ? errors::Fail(errors::New("mkdir " + ec.message())) : errors::Ok();
    }
    fs::create_directories(target.parent_path(), ec);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errors::Fail(errors::LastErrno());
    std::int64_t total = 0;
    char buf[4096];
    errors::Status st = errors::Ok();
    for (;;) {
      auto n = content->Read(buf);
      if (!n) {
        if (!errors::Is(n.error(), errors::ErrEOF)) st = errors::Fail(n.error());
        break;
      }
      total += std::int64_t(*n);
      // One byte past the limit may come through, so that Unpack sees it
      // and fails; more may not.
      if (total > kLimits.file_bytes + 1) std::abort();
      oversized = oversized || total > kLimits.file_bytes;
      if (::write(fd, buf, *n) != ssize_t(*n)) std::abort();
    }
    ::close(fd);
    return st;
  };
  vormel::protocol::StringReader source{std::string(reinterpret_cast<const char*>(data), size)};
  auto st = archive::Unpack(source, member, kLimits);
  if (st && oversized) std::abort();
  // Nothing may have been written outside the scratch folder, and it is
  // emptied for the next input.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_symlink()) std::abort();
  }
  for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
  return 0;
}
