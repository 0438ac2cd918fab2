/*
 * Helpers for interactive commands: a replaceable check that standard input is a character device,
 * an argument vector quoted for display as one shell line, and a y/N question read from a stream.
 */
#include "daemon/internal/cli_help/shell.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vormel::cli_help {

// Any character device counts, /dev/null included. If fstat fails, as on a closed descriptor 0,
// the answer is false.
std::function<bool()> StdinIsTerminal = [] {
  struct stat st{};
  if (::fstat(STDIN_FILENO, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
};

bool NeedsShellQuote(std::string_view word) {
  if (word.empty()) return true;
  for (char c : word) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Any other byte forces quoting, including each byte of a multi-byte character.
    if (!plain && std::string_view("_-./:=@,+").find(c) == std::string_view::npos) return true;
  }
  return false;
}

std::string ShellCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (std::size_t i = 0; i < argv.size(); i++) {
    if (i > 0) out += ' ';
    const std::string& w = argv[i];
    if (!NeedsShellQuote(w)) {
      out += w;
      continue;
    }
    out += '\'';
    for (char c : w) {
      if (c == '\'') {
        // Inside single quotes only the quote itself is special, so it closes, adds an escaped
        // quote and reopens: it's becomes 'it'\''s'.
        out += "'\\''";
      } else {
        out += c;
      }
    }
    out += '\'';
  }
  return out;
}

bool Confirm(std::string_view question, std::FILE* in, std::FILE* err) {
  std::fprintf(err, "%.*s? [y/N] ", int(question.size()), question.data());
  std::fflush(err);
  // Only the first line counts; a longer one is read to its end and is no.
  std::string line;
  bool long_line = false;
  // Reads to the line feed or end of input, keeping at most 64 bytes and draining the rest, so the
  // next read starts after this line.
  for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) {
    if (line.size() < 64) {
      line += char(c);
    } else {
      long_line = true;
    }
  }
  if (long_line) return false;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  std::size_t start = line.find_first_not_of(" \t");
  line = start == std::string::npos ? "" : line.substr(start);
  // ASCII upper-case letters become lower case by adding 32, so "YES" compares as "yes".
  for (auto& c : line) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return line == "y" || line == "yes";
}

}  // namespace vormel::cli_help
