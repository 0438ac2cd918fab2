/*
 * Starts programs on pseudo-terminals as a login does, and keeps cached files of numbered lines
 * for terminal benchmarks.
 */
#include "daemon/internal/testsupport/term_programs.h"

#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

#include "core/osys/osys.h"
#include "core/testsupport/pty_pair.h"

namespace vormel::testsupport {

pid_t StartOnSlave(int slave, std::vector<std::string> argv, std::optional<std::vector<std::string>> env) {
  std::string path = argv.empty() ? std::string() : argv[0];
  // setsid and setctty with ctty 0 make the child lead a new session, with its fd 0 (the slave) as
  // controlling terminal.
  osys::ProcAttr attr{.path = path,
                      .argv = std::move(argv),
                      .env = std::move(env),
                      .files = {slave, slave, slave},
                      .setsid = true,
                      .setctty = true,
                      .ctty = 0};
  pid_t pid = osys::StartProcess(attr).value_or(-1);
  ::close(slave);
  return pid;
}

int StartOnPTY(pid_t* pid, int cols, int rows, std::vector<std::string> argv,
               std::optional<std::vector<std::string>> env) {
  *pid = -1;
  auto p = PtyPair::Open({.cols = cols, .rows = rows});
  if (!p) return -1;
  *pid = StartOnSlave(p->TakeSlave(), std::move(argv), std::move(env));
  return p->TakeMaster();
}

const LinesFile& BigLinesFile(std::size_t at_least) {
  static std::mutex mu;
  static std::map<std::size_t, std::unique_ptr<LinesFile>> files;  // removed at exit
  std::lock_guard lock(mu);
  auto& f = files[at_least];
  if (!f) {
    f = std::make_unique<LinesFile>();
    f->path = f->dir.Join("big.txt");
    std::string text;
    for (int i = 0; text.size() < at_least; ++i, ++f->lines) {
      text += "line " + std::to_string(i) + " of the benchmark output, plain text\n";
    }
    WriteText(f->path, text);
    f->bytes = text.size();
  }
  return *f;
}

}  // namespace vormel::testsupport
