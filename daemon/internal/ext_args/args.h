// The words an operator types after an extension's box command: bound to the
// command's declared flags and arguments by the command line's one flag
// parser, handed to the run as JSON, and the usage text shown on a help
// request and beside every usage error.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/errors/errors.h"
#include "core/extension/manifest.h"

namespace vormel::ext_args {

// "extension: flag: help requested", wrapping the flag parser's help error.
extern const errors::Error ErrHelpRequested;
// Matched by every usage error; the error's text is the message alone.
extern const errors::Error ErrUsage;

using FlagValue = std::variant<bool, std::string, std::int64_t>;
using ArgValue = std::variant<std::string, std::vector<std::string>>;

struct Parsed {
  std::map<std::string, FlagValue> flags;  // every declared flag, given or its default
  std::map<std::string, ArgValue> args;    // the arguments that received words

  // {"flags":{...},"args":{...}}, keys sorted, strings as Go's encoder
  // writes them (HTML-safe escapes).
  errors::Result<std::string> JSON() const;
};

errors::Result<Parsed> ParseArgs(const std::vector<std::string>& words, const extension::Command& cmd);

// The usage line, the summary, the help and the flag listing; ends with a
// line feed.
std::string Usage(std::string_view program, const extension::Command& cmd);

}  // namespace vormel::ext_args
