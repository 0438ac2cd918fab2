// Advice for putting the running program's folder on the operator's PATH:
// the line for this shell now and the line that makes it permanent in the
// shell's startup file (sh, bash, zsh or fish). The doctor's host rows and
// `vormeld update` print it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace vormel::path_advice {

// A shell as the advice knows it: its name and startup-file kind
// (shell::Startup: 0 none, 1 .bash_profile/.profile, 2 .zprofile, 3 fish).
struct Profile {
  std::string name;
  int startup = 0;
};

// The advice for the program at this path; "" when its folder is "." or
// empty, already on PATH, or when running under sudo or doas (the PATH seen
// then is not the operator's).
std::string ForSelf(std::string_view program_path);

// The advice block for folder F, the operator's shell, the home folder and
// an operating-system word ("darwin", "linux", ...).
std::string Advice(std::string_view folder, std::string_view shell, std::string_view home, std::string_view platform);

// Whether the cleaned folder is one of the cleaned non-empty PATH elements.
bool DirOnPath(std::string_view folder, std::string_view path_value);
Profile AdviceProfile(std::string_view shell);
// The startup file under home; "" when the shell has none.
std::string PermanentFile(std::string_view home, std::string_view platform, const Profile& profile);
// The text as one fish word: unchanged when it holds only letters, digits
// and "/._+,:%=-", else in double quotes.
std::string FishWord(std::string_view text);
// Indents a block under a report row: two spaces before each non-empty
// line, each line ended, and one empty line after.
std::string IndentBlock(std::string_view text);

struct Parent {
  pid_t ppid = 0;
  std::string command;  // without a leading "-"
  bool ok = false;
};
// One process's parent and command name, from ps.
Parent ProcessParent(pid_t pid);
// The first bash, zsh or fish found walking up from pid (at most 8 steps);
// "" when none.
std::string ParentShell(pid_t pid, const std::function<Parent(pid_t)>& lookup);
// The shell the operator types in: an ancestor shell, else the account's
// login shell, else SHELL.
std::string OperatorShell();

// Replaceable: the operator's shell and the operating-system word ForSelf uses.
extern std::function<std::string()> operator_shell;
extern std::function<std::string_view()> os_word;

}  // namespace vormel::path_advice
