// A shell on a real pseudo-terminal for tests: the shell leads its own
// session with the terminal as its controlling terminal, so job control
// moves the programs it runs into the terminal's foreground as a real
// login shell would.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vormel::testsupport {

class PtyShell {
 public:
  // Starts `shell` (an interactive POSIX shell) in `dir` with a plain
  // environment and the prompt "$ ".
  explicit PtyShell(const std::string& dir, const std::string& shell = "/bin/sh");
  ~PtyShell();
  PtyShell(const PtyShell&) = delete;
  PtyShell& operator=(const PtyShell&) = delete;

  // The master descriptor (owned; -1 when the start failed) and the shell.
  int master() const { return master_; }
  pid_t pid() const { return pid_; }
  // Gives up ownership of the master (for a PTY object that closes it).
  int TakeMaster();

  // Types text into the terminal.
  void Type(std::string_view text);
  // Reads and discards what the terminal printed so far (so a full output
  // buffer never blocks the shell); returns it.
  std::string Drain();
  // Polls until pred holds, draining output meanwhile; false after
  // `limit` (a generous bound against hangs, not a timing check).
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool owns_master_ = true;
};

}  // namespace vormel::testsupport
