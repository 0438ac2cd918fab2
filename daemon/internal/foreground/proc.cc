/*
 * Reads a terminal's foreground process group and, from /proc, a process's executable, argument
 * list, working folder and start time. The three exported slots start out bound to the native
 * functions. native::ForegroundCommand calls back through the ForegroundGroup slot, so replacing
 * the group lookup also steers it. ReadProcess reads stat first and returns the zero record if no
 * start time can be derived from it. Only then does it read cmdline, and it reads the working
 * folder only when the argument list parsed. Start times add BootMicros, which is read once per
 * process, so repeated reads of one process agree.
 */
#include "daemon/internal/foreground/proc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <mutex>

namespace vormel::foreground {

std::function<int(int fd)> ForegroundGroup = native::ForegroundGroup;
std::function<std::string(int fd)> ForegroundCommand = native::ForegroundCommand;
std::function<Process(int pid)> ReadProcess = native::ReadProcess;

namespace {

// Example: procPath(42, "stat") gives "/proc/42/stat".
std::string procPath(int pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

// Up to max bytes of a /proc file; none when it cannot be opened or read.
std::optional<std::string> readProc(const std::string& path, std::size_t max) {
  // O_NOFOLLOW makes the open fail when the last path component is a symlink, and the caller then
  // gets none.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    // The cap bounds the total, so a longer file comes back cut to max bytes. ReadProcess passes
    // kMaxArgvBytes + 1 for cmdline, so an overlong list arrives one byte too long and
    // ArgvFromCmdline rejects it.
    if (out.size() >= max) break;
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
    // A read interrupted by a signal is retried rather than treated as failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    // End of file: an empty file yields an empty string, not none.
    if (n == 0) break;
    out.append(buf, std::size_t(n));
  }
  ::close(fd);
  return out;
}

std::string readLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // A failed or zero-length read gives empty. So does a target that fills the whole buffer, since
  // it may have been cut (readlink adds no terminating NUL).
  if (n <= 0 || std::size_t(n) >= sizeof buf) return {};
  return std::string(buf, std::size_t(n));
}

template <class T>
bool parseNum(std::string_view s, T& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole view must be a number: "12x" fails because p stops short of the end, and an empty
  // view fails with an error code.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string CommandPathForPID(int pid) {
  if (pid <= 0) return {};
  std::string p = readLink(procPath(pid, "exe"));
  // Only an absolute target counts; a link that cannot be read also ends up empty here.
  if (p.empty() || p[0] != '/') return {};
  return p;
}

std::optional<std::vector<std::string>> ArgvFromCmdline(std::string_view data) {
  // The last byte must be NUL, so every string ends with one. That guarantees find below always
  // hits a NUL and that at lands exactly on data.size(). Example: "a\0\0b\0" splits into "a", ""
  // and "b".
  if (data.empty() || data.size() > kMaxArgvBytes || data.back() != '\0') return std::nullopt;
  std::vector<std::string> argv;
  std::size_t at = 0;
  while (at < data.size()) {
    std::size_t nul = data.find('\0', at);
    argv.emplace_back(data.substr(at, nul - at));
    at = nul + 1;
  }
  return argv;
}

std::optional<std::int64_t> StartFromStat(std::string_view stat, int pid, std::int64_t boot_micros,
                                          long ticks_per_second) {
  // The first " (" and the last ")" bracket the name, so a name such as "a) (b c" stays inside it.
  std::size_t open = stat.find(" (");
  std::size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  int got = 0;
  // The text before the name must be exactly the pid asked for; a record for another pid gives
  // none.
  if (!parseNum(stat.substr(0, open), got) || got != pid) return std::nullopt;
  // After ")": state is field 3, starttime field 22.
  std::string_view rest = stat.substr(close + 1);
  // Field 1 is the pid and field 2 the name, so the first token after ")" is counted as field 3,
  // the state.
  int field = 2;
  std::size_t at = 0;
  while (at < rest.size()) {
    while (at < rest.size() && rest[at] == ' ') ++at;
    std::size_t end = rest.find(' ', at);
    if (end == std::string_view::npos) end = rest.size();
    // Only spaces were left, so there is no further token.
    if (end == at) break;
    if (++field == 22) {
      std::string_view tok = rest.substr(at, end - at);
      while (!tok.empty() && (tok.back() == '\n')) tok.remove_suffix(1);
      std::uint64_t ticks = 0;
      // A positive tick rate is required by the division and remainder below.
      if (!parseNum(tok, ticks) || ticks_per_second <= 0) return std::nullopt;
      // Whole seconds and leftover ticks are converted separately, so the full tick count is never
      // multiplied by a million. Example: at 100 ticks per second, 250 ticks give 2 s plus 50 *
      // 1000000 / 100 = 500000 µs, that is boot + 2500000.
      return boot_micros + std::int64_t(ticks / std::uint64_t(ticks_per_second)) * 1'000'000 +
             std::int64_t(ticks % std::uint64_t(ticks_per_second)) * 1'000'000 / ticks_per_second;
    }
    at = end;
  }
  // Fewer than 22 fields: the record is cut short.
  return std::nullopt;
}

std::int64_t BootMicros() {
  // call_once has the first caller do the read, and every later caller on any thread sees the same
  // value.
  static std::once_flag once;
  static std::int64_t boot = 0;
  std::call_once(once, [] {
    auto text = readProc("/proc/stat", 1 << 20);
    // If /proc/stat is unreadable or has no btime line, boot stays 0 for the life of the process;
    // call_once does not retry a lambda that returned normally.
    if (!text) return;
    std::string_view s = *text;
    // The leading newline anchors the key to a line start. The 7 skipped below is the length of
    // "\nbtime ".
    std::size_t at = s.find("\nbtime ");
    if (at == std::string_view::npos) return;
    at += 7;
    // With no newline after the value, end is npos and substr takes the rest.
    std::size_t end = s.find('\n', at);
    std::int64_t sec = 0;
    if (parseNum(s.substr(at, end - at), sec)) boot = sec * 1'000'000;
  });
  return boot;
}

namespace native {

int ForegroundGroup(int fd) {
  if (fd < 0) return 0;
  // tcgetpgrp returns -1 on failure, which is folded to 0 like any non-positive group.
  pid_t g = ::tcgetpgrp(fd);
  return g > 0 ? int(g) : 0;
}

std::string ForegroundCommand(int fd) {
  // This goes through the slot rather than native::ForegroundGroup, so a replaced group lookup
  // applies here too. The group id is then used as the pid of the group's leader.
  int g = foreground::ForegroundGroup(fd);
  if (g <= 0) return {};
  return CommandPathForPID(g);
}

Process ReadProcess(int pid) {
  if (pid <= 0) return {};
  auto stat = readProc(procPath(pid, "stat"), 4096);
  if (!stat) return {};
  // sysconf returns -1 on failure, which StartFromStat rejects as a non-positive tick rate.
  auto start = StartFromStat(*stat, pid, BootMicros(), ::sysconf(_SC_CLK_TCK));
  if (!start) return {};
  Process p{.PID = pid, .Start = *start};
  // The argument list and folder are extras. A process whose cmdline is unreadable, empty or over
  // the cap still returns with PID and Start set.
  if (auto raw = readProc(procPath(pid, "cmdline"), kMaxArgvBytes + 1)) {
    if (auto argv = ArgvFromCmdline(*raw)) {
      p.Argv = std::move(*argv);
      // Dir is read only after a valid argument list, and it can still be empty if the link cannot
      // be read.
      p.Dir = readLink(procPath(pid, "cwd"));
    }
  }
  return p;
}

}  // namespace native

}  // namespace vormel::foreground
