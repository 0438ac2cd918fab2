// Point readings of what the calling process may use: free disk under a
// path, the process limit, the processes of a uid and available memory.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <limits>

#include "core/gofmt/gofmt.h"
#include "daemon/internal/os_metrics/os_metrics.h"

namespace vormel::os_metrics {

const errors::Error ErrNoReading = errors::New("os_metrics: no reading");

// Block counts are in units of f_frsize, so that size is used; f_bsize counts only when f_frsize
// is reported as zero.
std::function<errors::Result<FsCounts>(const std::string&)> statFs =
    [](const std::string& path) -> errors::Result<FsCounts> {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return errors::Fail(errors::LastErrno());
  return FsCounts{st.f_blocks, st.f_bavail, st.f_frsize ? st.f_frsize : st.f_bsize};
};

// FsReadingOf turns the counts into bytes and its free figure is returned; by the test cases
// {1000, 250, 4096} gives 1024000, free blocks beyond the total count only up to the total, and
// zero blocks, a zero size or a product past 64 bits fail.
errors::Result<std::uint64_t> AvailableDisk(const std::string& path) {
  auto c = statFs(path);
  // %w keeps the underlying errno error, so callers can still match it, as the test does with
  // ErrNotExist.
  if (!c) return errors::Fail(gofmt::Errorf("os_metrics: statfs %s: %w", path, c.error()));
  auto r = FsReadingOf(c->blocks, c->avail, c->bsize);
  if (!r) {
    return errors::Fail(
        gofmt::Errorf("os_metrics: statfs %s: no usable size (blocks %d, block size %d)", path, c->blocks, c->bsize));
  }
  return std::uint64_t(r->free);
}

std::function<errors::Result<std::uint64_t>()> nprocLimit = []() -> errors::Result<std::uint64_t> {
  struct rlimit rl{};
  if (::getrlimit(RLIMIT_NPROC, &rl) != 0) return errors::Fail(errors::LastErrno());
  return std::uint64_t(rl.rlim_cur);
};

errors::Result<ProcLimit> ProcessLimit() {
  auto cur = nprocLimit();
  if (!cur) return errors::Fail(gofmt::Errorf("os_metrics: getrlimit RLIMIT_NPROC: %w", cur.error()));
  // A real limit of 0 comes back as {0, false}, so callers must test the flag, not the number.
  if (*cur == std::uint64_t(RLIM_INFINITY)) return ProcLimit{0, true};
  return ProcLimit{*cur, false};
}

namespace {

// The effective uid of a /proc/<pid>/status text.
std::optional<long long> EffectiveUID(const std::string& status) {
  // The first line that starts with "Uid:" decides; a text without such a line gives none.
  for (std::size_t at = 0; at < status.size();) {
    std::size_t nl = status.find('\n', at);
    std::string_view line(status.data() + at, (nl == std::string::npos ? status.size() : nl) - at);
    at = nl == std::string::npos ? status.size() : nl + 1;
    if (line.substr(0, 4) != "Uid:") continue;
    line.remove_prefix(4);
    // real, effective, saved, file system
    for (int field = 0; field < 2; ++field) {
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
      std::size_t end = 0;
      while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
      // Field 0 skips the real uid and field 1 parses the effective one: "Uid:\t0\t1000\t0\t1000"
      // gives 1000. An empty, non-numeric or partly numeric field gives none.
      if (field == 1) {
        long long v = 0;
        auto r = std::from_chars(line.data(), line.data() + end, v);
        if (r.ec != std::errc() || r.ptr != line.data() + end) return std::nullopt;
        return v;
      }
      line.remove_prefix(end);
    }
  }
  return std::nullopt;
}

}  // namespace

errors::Result<std::uint64_t> AccountTasks(int uid) {
  DIR* d = ::opendir(sources.proc.c_str());
  if (d == nullptr) {
    return errors::Fail(gofmt::Errorf("os_metrics: list processes of uid %d: %w", uid, errors::LastErrno()));
  }
  std::uint64_t n = 0;
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // Names that are not all digits, such as "self", are not processes and are skipped.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::ifstream in(sources.proc + "/" + std::string(name) + "/status");
    if (!in) continue;  // ended meanwhile
    // At most 8192 bytes are read and the buffer is trimmed to what arrived, so a Uid line beyond
    // that point is not seen.
    std::string text(8192, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(std::size_t(in.gcount()));
    if (auto euid = EffectiveUID(text); euid && *euid == uid) ++n;
  }
  ::closedir(d);
  return n;
}

errors::Result<std::uint64_t> AvailableMemory() {
  // With no reading this fails with ErrNoReading; otherwise total minus used, so {used 300, total
  // 1000} gives 700.
  auto m = readMemory();
  if (!m) return errors::Fail(gofmt::Errorf("%w: memory counters", ErrNoReading));
  return std::uint64_t(m->total - m->used);
}

}  // namespace vormel::os_metrics
