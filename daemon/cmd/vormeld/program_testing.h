// Test support: the built program run to its end with its outputs in files.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/testsupport/temp_dir.h"

extern char** environ;

namespace vormel::vormeld::testing {

struct Ran {
  int status = -1;
  std::string out, err;
};

struct RunOptions {
  std::string stdin_path = "/dev/null";
  // Standard output into this file, which is then not read back.
  std::string stdout_path;
  // Where the output files go; empty: a scratch folder of the call's own.
  std::string scratch;
  std::string dir;  // the program's folder; empty: this one
  char** env = environ;
};

inline Ran RunProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& o = {}) {
  vormel::testsupport::TempDir own;
  const std::string folder = o.scratch.empty() ? own.path() : o.scratch;
  std::string out = o.stdout_path.empty() ? folder + "/out" : o.stdout_path, err = folder + "/err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, o.stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!o.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.dir.c_str());
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  Ran r;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), o.env);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.out = o.stdout_path.empty() ? vormel::testsupport::ReadText(out) : "";
  r.err = vormel::testsupport::ReadText(err);
  return r;
}

}  // namespace vormel::vormeld::testing
