// Running one outside program for the commands that need root: found only
// in the system's own program folders (never through the caller's PATH, so
// what runs cannot be redirected), its standard output handed to a writer,
// its exit status kept in the error for the caller to read back.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::elevate {

using Args = std::vector<std::string>;
// A sink for bytes; an error stops nothing, it is reported at the end.
using Writer = std::function<errors::Status(std::string_view)>;

// Writers for this process's standard streams (flushed on each write).
Writer StdoutWriter();
Writer StderrWriter();

// The folders programs are looked up in, in order.
extern std::vector<std::string> programDirs;  // /usr/bin, /bin, /usr/sbin, /sbin
// The first executable regular file of that name in programDirs.
errors::Result<std::string> FindProgram(std::string_view name);

// "exit status N" of a process that ran and exited non-zero; ExitCodeOf finds
// N through the wrap chain, -1 when there is none.
errors::Error ExitError(int code);
int ExitCodeOf(const errors::Error& err);
// Wrapped by the failure of a command its time limit ended.
extern const errors::Error ErrTimedOut;

struct Command {
  std::string program;  // a name found with FindProgram
  Args args;
  Writer out;                                       // standard output; empty: discarded
  Writer err_tee;                                   // when set, standard error also goes here (besides this process's)
  bool quiet_err = false;                           // standard error discarded instead of passed on
  std::optional<std::chrono::nanoseconds> timeout;  // the process is killed when it runs longer
  Args set_env;  // NAME=VALUE words set in its environment over this process's, as env(1) sets them
};
// Runs the command with this process's standard input and waits for it.
errors::Status RunCommand(const Command& c);

}  // namespace vormel::elevate
