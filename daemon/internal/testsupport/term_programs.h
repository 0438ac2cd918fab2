// Pieces terminal tests and benchmarks share: a program started on a terminal's
// slave end as a login would start it, and a large file of plain lines to
// print with what a terminal shows for it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/testsupport/temp_dir.h"

namespace vormel::testsupport {

// Starts argv (argv[0] a full path) leading its own session with the slave
// as its controlling terminal and standard streams, and closes this side's
// copy of the slave. -1 when the start failed.
pid_t StartOnSlave(int slave, std::vector<std::string> argv,
                   std::optional<std::vector<std::string>> env = std::nullopt);

// Starts argv as StartOnSlave does on a fresh terminal of the given size;
// returns the master (-1 when no terminal could be opened) and sets *pid.
int StartOnPTY(pid_t* pid, int cols, int rows, std::vector<std::string> argv,
               std::optional<std::vector<std::string>> env = std::nullopt);

// Numbered lines of plain text, at least the size asked for.
struct LinesFile {
  TempDir dir;
  std::string path;
  std::size_t bytes = 0;
  std::size_t lines = 0;
  // What the terminal prints for it: every newline becomes CR LF.
  std::size_t Printed() const { return bytes + lines; }
};

// The file for at_least bytes, written once and kept for the whole run.
const LinesFile& BigLinesFile(std::size_t at_least);

}  // namespace vormel::testsupport
