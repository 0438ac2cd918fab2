/*
 * Builds the text that tells the operator how to put a folder on PATH, and finds the shell to
 * write it for. Advice maps the shell name to a startup file through AdviceProfile and
 * PermanentFile. It then quotes the folder for that shell and writes the line for now and the
 * permanent line. It falls back to naming the folder alone when the name holds quoting or control
 * characters. ForSelf decides whether any advice is due at all. OperatorShell finds the shell in
 * three stages: a walk up the process tree through ProcessParent (/proc where present, else ps),
 * then the account's login shell, then SHELL. operator_shell and os_word are replaceable hooks so
 * tests can fix the shell and the platform.
 */
#include "daemon/internal/path_advice/path_advice.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "core/shell/shell.h"
#include "daemon/internal/login_shell/login_shell.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/paths.h"

// Passed to posix_spawnp so ps runs with this process's environment.
extern char** environ;

namespace vormel::path_advice {

// Default to the real lookups; tests swap them through osys::Override.
std::function<std::string()> operator_shell = OperatorShell;
std::function<std::string_view()> os_word = paths::OSWord;

namespace {

// An unset variable and an empty one both give "".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// These characters start expansion or end or escape a quote inside shell text. Any of them in the
// folder or home stops a pasteable line from being offered.
bool HasUnsafe(std::string_view s) { return s.find_first_of("'\"$`\\") != std::string_view::npos; }

// Bytes are read as unsigned, so bytes of 0x80 and above, as in UTF-8 names, are not treated as
// control characters.
bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Trailing slashes are dropped first, so "/bin/zsh/" gives "zsh". A lone "/" stays "/", and a name
// without a slash is returned as it is.
std::string Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (auto slash = path.rfind('/'); slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace

// Compares cleaned forms, so "/usr/local//vormel/bin/" matches "/usr/local/vormel/bin". Each
// element before a colon is checked, then the one after the last colon. Empty elements are skipped
// rather than read as ".".
bool DirOnPath(std::string_view folder, std::string_view path_value) {
  if (folder.empty()) return false;
  const std::string want = paths::Clean(folder);
  while (true) {
    const std::size_t colon = path_value.find(':');
    std::string_view el = path_value.substr(0, colon);
    if (!el.empty() && paths::Clean(el) == want) return true;
    if (colon == std::string_view::npos) return false;
    path_value.remove_prefix(colon + 1);
  }
}

// A leading '-' marks a login shell, as in "-bash", and is removed before the lookup. An unknown
// name gives an empty Profile, so it can never match "fish" in Advice.
Profile AdviceProfile(std::string_view shell_path) {
  std::string name = Base(shell_path);
  if (name.starts_with('-')) name.erase(0, 1);
  if (auto startup = shell::StartupOf(name)) return Profile{name, *startup};
  return Profile{};
}

// Bash uses .bash_profile only on darwin and .profile elsewhere. Any kind without a case gives "".
std::string PermanentFile(std::string_view home, std::string_view platform, const Profile& profile) {
  switch (profile.startup) {
    case shell::kStartupBashProfile: return paths::Join({home, platform == "darwin" ? ".bash_profile" : ".profile"});
    case shell::kStartupZprofile: return paths::Join({home, ".zprofile"});
    case shell::kStartupFishConfig: return paths::Join({home, ".config", "fish", "config.fish"});
    default: return "";
  }
}

// Quotes without escaping anything inside. Advice only calls it after HasUnsafe has rejected
// quotes, '$', '`' and '\', so a space is the kind of character that triggers quoting, as in
// "/opt/my tools".
std::string FishWord(std::string_view text) {
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("/._+,:%=-").find(char(c)) != std::string_view::npos;
    if (!plain) return "\"" + std::string(text) + "\"";
  }
  return std::string(text);
}

std::string Advice(std::string_view folder, std::string_view shell_path, std::string_view home,
                   std::string_view platform) {
  const Profile profile = AdviceProfile(shell_path);
  const bool fish = profile.name == "fish";
  const std::string f(folder);
  const std::string daemon = paths::CurrentNames().Daemon;
  std::string out = daemon + "'s commands are in " + f + ". Put it on your PATH if it is not there yet:\n";
  // A folder whose name a shell would read as code or quoting, or that holds
  // control characters, gets no line to paste: only its name.
  if (HasUnsafe(f) || HasControl(f)) {
    return daemon + "'s commands are in " + gofmt::Quote(f) +
           ". Its name holds characters a shell would read as code\n"
           "or quoting, so no line to paste is offered: add it to your PATH by hand.\n";
  }
  // gofmt::Quote wraps folder plus ":$PATH" in double quotes, so $PATH still expands when pasted.
  // For example, /usr/local/vormel/bin gives export PATH="/usr/local/vormel/bin:$PATH".
  const std::string now = fish ? "set -gx PATH " + FishWord(f) + " $PATH" : "export PATH=" + gofmt::Quote(f + ":$PATH");
  std::string file;
  // A home holding quoting or control characters gets no file, so the generic closing line is used
  // instead.
  if (!home.empty() && !HasUnsafe(home) && !HasControl(home)) file = PermanentFile(home, platform, profile);
  std::string permanent = now, prefix;
  // For fish the permanent line is fish_add_path rather than a copy of the set line. The mkdir
  // prefix creates ~/.config/fish, which the echo needs before appending.
  if (fish && !file.empty()) {
    permanent = "fish_add_path --global " + FishWord(f);
    prefix = "mkdir -p \"" + paths::Dir(file) + "\" && ";
  }
  out += "\n  Add it to this shell now:\n";
  out += "    " + now + "\n\n";
  if (!file.empty()) {
    out += "  Make it permanent:\n";
    // The permanent line is echoed inside single quotes. The folder can hold no single quote here,
    // since HasUnsafe rejected it, so the echo argument stays whole.
    out += "    " + prefix + "echo '" + permanent + "' >> \"" + file + "\"\n\n";
    out += "  Skip that if the line is already in " + file + " — >> appends,\n";
    out += "  so running it a second time writes the entry twice.\n";
    if (fish) {
      out += "\n  fish reads that file when a shell starts, so open a new fish to pick\n";
      out += "  it up — or, in this one:  source \"" + file + "\"\n";
    }
  } else {
    out += "  Make it permanent by adding the line above to your shell's startup file.\n";
  }
  return out;
}

// The checks run in order, and any one ends with "". A bare name like "vormeld" has folder "." and
// gets nothing. A folder already on PATH gets nothing. A non-empty SUDO_USER or DOAS_USER gets
// nothing.
std::string ForSelf(std::string_view program_path) {
  const std::string folder = paths::Dir(program_path);
  if (folder.empty() || folder == ".") return "";
  if (DirOnPath(folder, Env("PATH"))) return "";
  if (!Env("SUDO_USER").empty() || !Env("DOAS_USER").empty()) return "";
  return Advice(folder, operator_shell(), Env("HOME"), os_word());
}

// Trailing newlines are trimmed first so the block always ends with exactly one empty line. Empty
// lines are not indented, so "one\n\ntwo\n\n" becomes "  one\n\n  two\n\n".
std::string IndentBlock(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  std::string out;
  while (true) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty()) out += "  ";
    out += std::string(line) + "\n";
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out + "\n";
}

namespace {

// Linux keeps the parent and the command name in /proc/<pid>/stat, which is
// one read instead of a `ps` run per step up the process tree. The name sits
// between the first '(' and the last ')', since it may hold either.
std::optional<Parent> ParentFromProc(pid_t pid) {
  // O_NOFOLLOW stops a link in place of the stat file from being opened.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) {
      // No such process where /proc exists; elsewhere the caller asks `ps`.
      struct stat st{};
      // An empty Parent has ok false and stops the caller from falling back to ps. std::nullopt is
      // what sends it to ps.
      if (::stat("/proc/self/stat", &st) == 0) return Parent{};
    }
    return std::nullopt;
  }
  char buf[1024];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  // Only one read of up to 1024 bytes is made. A failed or empty read gives a Parent with ok
  // false.
  if (n <= 0) return Parent{};
  std::string_view text(buf, std::size_t(n));
  // For "123 (a) 7 (b) S 45 ..." the name is "a) 7 (b" and the text after the last ')' is " S 45
  // ...", so the parent pid parsed is 45.
  const std::size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return Parent{};
  std::string_view rest = text.substr(close + 1);
  // " <state> <ppid> ..."
  std::size_t i = rest.find_first_not_of(' ');
  if (i == std::string_view::npos) return Parent{};
  i = rest.find(' ', i);
  if (i == std::string_view::npos) return Parent{};
  rest.remove_prefix(i + 1);
  long long ppid = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
  if (ec != std::errc() || ptr == rest.data()) return Parent{};
  Parent p;
  p.ppid = pid_t(ppid);
  p.command = std::string(text.substr(open + 1, close - open - 1));
  if (p.command.starts_with('-')) p.command.erase(0, 1);
  // A stat line with an empty name counts as a failed lookup.
  p.ok = !p.command.empty();
  return p;
}

}  // namespace

// Reads /proc first. Only when that gives nothing does it run "ps -o ppid=,comm= -p pid", with
// stdin and stderr on /dev/null and stdout into the pipe.
Parent ProcessParent(pid_t pid) {
  if (auto from_proc = ParentFromProc(pid)) return *from_proc;
  Parent p;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return p;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string pid_text = std::to_string(pid);
  std::string words[] = {"ps", "-o", "ppid=,comm=", "-p", pid_text};
  char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), words[4].data(), nullptr};
  pid_t child = -1;
  const int rc = ::posix_spawnp(&child, "ps", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    // Reading stops once 65536 bytes or more have been gathered, so the output kept can exceed
    // that by at most one read.
    while (out.size() < 65536) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, std::size_t(n));
    }
  }
  ::close(fds[0]);
  if (rc != 0) return p;
  int ws = 0;
  // The child is reaped even after a spawn that succeeded. ps exiting non-zero, as for a pid with
  // no process, gives a Parent with ok false.
  while (::waitpid(child, &ws, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) return p;
  // Two fields at least: the parent pid, then the command name.
  std::vector<std::string_view> fields;
  std::string_view rest = out;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t\n\r\v\f");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \t\n\r\v\f");
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (fields.size() < 2) return p;
  long long ppid = 0;
  auto [ptr, ec] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), ppid);
  // The whole first field must be digits; a partly numeric field is rejected.
  if (ec != std::errc() || ptr != fields[0].data() + fields[0].size()) return p;
  p.ppid = pid_t(ppid);
  p.command = std::string(fields[1]);
  if (p.command.starts_with('-')) p.command.erase(0, 1);
  p.ok = true;
  return p;
}

// Makes at most 8 lookups and stops at pid 1 or below. A failed lookup ends the walk with "".
// Shells without a startup kind, such as dash, are passed over rather than returned.
std::string ParentShell(pid_t pid, const std::function<Parent(pid_t)>& lookup) {
  for (int step = 0; step < 8 && pid > 1; step++) {
    const Parent p = lookup(pid);
    if (!p.ok) return "";
    const std::string name = Base(p.command);
    if (AdviceProfile(name).startup != shell::kStartupNone) return name;
    pid = p.ppid;
  }
  return "";
}

std::string OperatorShell() {
  // Starts from the parent of this process, since the daemon itself is never the shell.
  if (std::string s = ParentShell(::getppid(), ProcessParent); !s.empty()) return s;
  if (auto u = osys::LookupUserId(::getuid())) {
    if (std::string s = login_shell::Of(u->name); !s.empty()) return s;
  }
  return Env("SHELL");
}

}  // namespace vormel::path_advice
