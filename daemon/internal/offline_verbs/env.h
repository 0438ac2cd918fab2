// What the offline verbs need from the program around them: the two output
// streams, the clock, and the help tree's services (flag parsing with help
// requests, usage errors carrying a verb's help, a verb group's help, a
// node's argument synopsis). The program fills these from its help tree;
// tests fill them with small stand-ins. Paths are verb paths below the
// program's name ("devices approve").
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/gotime/gotime.h"
#include "daemon/internal/cli_help/flags.h"

namespace vormel::offline_verbs {

struct Env {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  std::function<gotime::Time()> now;  // empty: the system clock

  // Parses args into fs for the verb at path. True when a help request was
  // answered (the verb then ends successfully); a flag error comes back as
  // a usage error with the verb's help and its flag rows.
  std::function<errors::Result<bool>(std::string_view path, cli_help::FlagSet& fs,
                                     const std::vector<std::string>& args)>
      parse_flags;
  // A usage error of the verb at path: the message and the verb's help, with
  // fs's flag rows when fs is given.
  std::function<errors::Error(std::string_view path, const cli_help::FlagSet* fs, std::string message)> usage;
  // Writes the help of the verb (group) at path to out.
  std::function<void(std::string_view path)> print_help;
  // The argument synopsis of the node at path ("<pubkey|@file>").
  std::function<std::string(std::string_view path)> args_synopsis;

  gotime::Time Now() const;
};

// Writes all of text to f and flushes; a closed or failing stream is an error.
errors::Status Write(std::FILE* f, std::string_view text);

// "-h", "--h", "-help" or "--help".
bool IsHelpWord(std::string_view word);

}  // namespace vormel::offline_verbs
