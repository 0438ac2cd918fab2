// Reading the process that leads a terminal's foreground: its process
// group, executable, argument list, working folder and start time. On
// Linux the terminal master answers tcgetpgrp for its slave side, and the
// rest comes from /proc. Every query is a replaceable operation slot so
// tests can stand in for the kernel; callers always go through the slots.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vormel::foreground {

// The argument list with its terminating NULs may take at most this many
// bytes; a longer one is not read at all (never cut).
inline constexpr std::size_t kMaxArgvBytes = 65536;

// What one read of a process yields. A process that cannot be read gives
// the zero record.
struct Process {
  std::vector<std::string> Argv;
  std::string Dir;
  int PID = 0;
  std::int64_t Start = 0;  // microseconds since the Unix epoch

  bool Identified() const { return PID > 0; }
  bool operator==(const Process&) const = default;
};

// The terminal's foreground process group id; 0 or less is none.
extern std::function<int(int fd)> ForegroundGroup;
// The executable path of the foreground group's leader; empty is none.
extern std::function<std::string(int fd)> ForegroundCommand;
// One process, or the zero record.
extern std::function<Process(int pid)> ReadProcess;

// The executable path of a process: absolute, else empty.
std::string CommandPathForPID(int pid);

// The argument list from the bytes of /proc/<pid>/cmdline: NUL-terminated
// strings, at least one, kMaxArgvBytes at most; anything else is none.
std::optional<std::vector<std::string>> ArgvFromCmdline(std::string_view data);

// The start time in /proc/<pid>/stat, given as clock ticks after boot,
// turned into microseconds since the epoch. The fields are counted after
// the last ")" since the command name may hold spaces and parentheses.
// None when the record names another pid or is malformed.
std::optional<std::int64_t> StartFromStat(std::string_view stat, int pid, std::int64_t boot_micros,
                                          long ticks_per_second);

// The boot time in microseconds since the epoch, read once per process so
// that start times compare equal between reads.
std::int64_t BootMicros();

namespace native {
int ForegroundGroup(int fd);
std::string ForegroundCommand(int fd);
Process ReadProcess(int pid);
}  // namespace native

}  // namespace vormel::foreground
