// Two small services of the commands that may ask for consent or elevation:
// whether standard input is a terminal (questions and elevation prompts are
// offered only there), and one pasteable shell command line from an argument
// list (the advice naming the command to run instead).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vormel::cli_help {

// True when standard input is a character device; a failed status query is
// false. Replaceable for tests.
extern std::function<bool()> StdinIsTerminal;

// The empty word and any word holding a character other than ASCII letters,
// digits and "_-./:=@,+".
bool NeedsShellQuote(std::string_view word);
// The words joined by blanks, each that needs it in single quotes ("'" as
// "'\''").
std::string ShellCommandLine(const std::vector<std::string>& argv);

// A consent question: writes question and "? [y/N] " to `err`, reads one
// line from `in`; "y" or "yes" in any letter case is yes, anything else or
// end of input is no.
bool Confirm(std::string_view question, std::FILE* in = stdin, std::FILE* err = stderr);

}  // namespace vormel::cli_help
