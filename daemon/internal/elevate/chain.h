// The elevation chain: a command that needs root, run by an ordinary
// account, re-runs this program as root with the same words behind the
// hidden first argument --elevated-run. The chain tries fixed ways (rungs:
// sudo without a prompt, the graphical dialog, sudo, su) one at a time until
// one runs the command. The elevated process prints its start line at once,
// so output from a rung means the command ran: a later failure is the
// command's own and no other rung may run it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "daemon/internal/elevate/command.h"

namespace vormel::elevate {

// A rung failure wrapping this means the elevated command itself ran.
extern const errors::Error ErrElevatedChildRan;  // "the elevated child ran"
// "no elevation rung authorized it"
extern const errors::Error ErrNoRung;

// Forwards to w and remembers whether any byte went through.
class ReportingWriter {
 public:
  explicit ReportingWriter(Writer w) : w_(std::move(w)) {}
  errors::Status Write(std::string_view bytes);
  bool wrote() const { return wrote_; }
  // A Writer over this object (which must outlive it).
  Writer AsWriter() {
    return [this](std::string_view b) { return Write(b); };
  }

 private:
  Writer w_;
  bool wrote_ = false;
};

// Keeps the first and the last limit bytes of everything written.
class CappedBuffer {
 public:
  explicit CappedBuffer(std::size_t limit) : limit_(limit) {}
  void Write(std::string_view bytes);
  // head alone when no more than limit bytes came, else head, "\n…\n", tail.
  std::string Text() const;

 private:
  std::size_t limit_;
  std::string head_, tail_;
  std::size_t written_ = 0;
};

struct Rung {
  std::string name;
  std::function<errors::Status(const Writer& out, const Args& argv)> run;
  bool no_tty = false;  // the elevated command gets no terminal
  std::string note;     // shown before the rung is tried
};

// The rungs for an operating-system word; dialog says whether a graphical
// authorization dialog can be shown.
std::vector<Rung> ElevationRungs(std::string_view goos, bool dialog);
// The rungs to try for these words: with "--fix" and without "--yes" the
// rungs without a terminal are left out, each with a line on progress.
std::vector<Rung> RungsForArgv(const Writer& progress, const std::vector<Rung>& rungs, const Args& argv);

struct ChainResult {
  std::string rung;  // the rung that decided; empty when none did
  errors::Error err;
};
ChainResult RunElevationChain(const Writer& progress, const Writer& out, const std::vector<Rung>& rungs,
                              const Args& argv);

// Runs argv (an absolute program path and its words) as root. The program
// must be one root may trust. Progress goes to standard error, the elevated
// command's output to out.
errors::Status ChainElevateRun(const Writer& out, const Args& argv);

// Every word in single quotes ("'" as "'\''"), joined by blanks.
std::string QuotedCommandLine(const Args& argv);
// The su words: "-c" and the command line; for an admin, the admin, "-c"
// and "sudo " before it.
Args SuArgs(std::string_view user, const Args& argv);
std::string AppleScriptQuote(std::string_view text);
std::string OsascriptCommandLine(const Args& argv);
// How an osascript failure decides the chain (the captured standard error
// text tells a refused dialog from a command that ran and failed).
errors::Status ClassifyOsascriptFailure(const errors::Error& err, std::string_view captured);
std::optional<std::int64_t> OsascriptErrorNumber(std::string_view text);
bool OsascriptDeclined(std::string_view line);
std::string FirstLine(std::string_view text);
// Asks on standard error which administrator authorizes the change.
errors::Result<std::string> PromptAdminUser(std::FILE* in = stdin, std::FILE* err = stderr);

// How long the macOS authorization dialog may stay unanswered.
extern std::chrono::nanoseconds osascriptTimeout;

// Replaceable for tests (osys::Override): every way the chain reaches out.
extern std::function<std::vector<Rung>(std::string_view goos, bool dialog)> rungsFor;
extern std::function<ChainResult(const Writer& progress, const Writer& out, const std::vector<Rung>& rungs,
                                 const Args& argv)>
    runChain;
extern std::function<errors::Status(const Command& c)> rungCommand;
extern std::function<errors::Result<std::string>()> promptAdmin;
extern std::function<std::string()> sessionManagerName;
// The check that root may trust the program it is about to run.
extern std::function<errors::Status(std::string_view path)> requireSecureProgram;
extern std::function<std::string()> osName;
extern std::function<Writer()> progressWriter;  // standard error

}  // namespace vormel::elevate
