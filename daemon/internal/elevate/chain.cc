/*
 * Runs a command as root by trying a fixed list of elevation methods (rungs) one after another.
 * ChainElevateRun checks that the program path is absolute, that the process is not already root
 * and that root may trust the program. It then picks rungs for the OS word and for whether a
 * graphical dialog can show, and re-runs the program with --elevated-run through
 * RunElevationChain. Each rung's output passes through a ReportingWriter, so the chain can tell a
 * refusal (no output: try the next rung) from a command that ran and failed (stop). The process
 * runner, the admin prompt, the session probe, the trust check, the OS word and the progress sink
 * are replaceable std::function globals.
 */
#include "daemon/internal/elevate/chain.h"

#include <unistd.h>

#include <cstdlib>

#include "core/gotime/gotime.h"
#include "core/osys/osys.h"
#include "daemon/internal/cli_help/shell.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/root_secure/root_secure.h"

namespace vormel::elevate {

const errors::Error ErrElevatedChildRan = errors::New("the elevated child ran");
const errors::Error ErrNoRung = errors::New("no elevation rung authorized it");

// Not const, so tests can shorten it; it is read on each osascript attempt, both as the limit and
// in the timeout message.
std::chrono::nanoseconds osascriptTimeout = std::chrono::seconds(120);

namespace {

// The classifier reads the first line from the head and the trailing parenthesised number from the
// tail, so this many bytes are kept from each end.
constexpr std::size_t kOsascriptCapture = 16384;

const char* const kSudoNote =
    "a \"password is required\" line here is routine — it just means this host needs an interactive rung";
const char* const kSudoInteractiveNote =
    "asks for YOUR password, once (sudo's own prompt); an account that is not an administrator is refused and the "
    "next rung asks for one";
const char* const kSuAdminMacNote =
    "asks for the admin password TWICE — once for su, once more for the sudo it runs internally (macOS disables "
    "direct root login). Expected, not a mistyped password.";

// Phrases and parenthesised codes in osascript's first line that mark a refused dialog rather than
// a failed command. They are matched as plain, case-sensitive substrings, which is why both
// spellings of "canceled" are listed.
const char* const kDeclined[] = {
    "(-128)",   "User canceled",          "user canceled",         "(-60005)",      "(-60006)", "(-60007)",
    "(-60008)", "password was incorrect", "user name or password", "not authorized"};

std::string TrimSpace(std::string_view s) {
  // The six ASCII whitespace bytes; any other byte, including those of multibyte characters, is
  // never trimmed.
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

Args Prefixed(std::initializer_list<std::string> head, const Args& argv) {
  Args a(head);
  a.insert(a.end(), argv.begin(), argv.end());
  return a;
}

errors::Status SudoNonInteractive(const Writer& out, const Args& argv) {
  // With -n, sudo fails instead of prompting, so this rung succeeds only where no password is
  // needed.
  return rungCommand({.program = "sudo", .args = Prefixed({"-n"}, argv), .out = out});
}
errors::Status SudoInteractive(const Writer& out, const Args& argv) {
  return rungCommand({.program = "sudo", .args = argv, .out = out});
}
errors::Status PkexecRun(const Writer& out, const Args& argv) {
  return rungCommand({.program = "pkexec", .args = argv, .out = out});
}
errors::Status SuRoot(const Writer& out, const Args& argv) {
  // An empty user means su to root, which asks for the root password, with the whole quoted line
  // as its single -c word.
  return rungCommand({.program = "su", .args = SuArgs("", argv), .out = out});
}

// A name typed at the prompt becomes an argument of su: it must be an
// account name, never an option or anything su would read as more words.
errors::Status CheckAdminName(std::string_view name) {
  // The leading '-' test keeps su from reading the name as an option, and the loop admits only
  // letters, digits, '.', '_', '-' and '@'. No blank or shell character can reach su. Example:
  // "--session-command=x" fails on its first byte.
  bool ok = !name.empty() && name.front() != '-';
  for (char c : name) {
    bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                c == '-' || c == '@';
    ok = ok && fine;
  }
  if (ok) return errors::Ok();
  return errors::Fail(errors::New("admin username " + std::string(name) + " is not an account name"));
}

errors::Status SuAdmin(const Writer& out, const Args& argv) {
  // Any prompt failure (no terminal, EOF, empty answer) becomes this rung's refusal with no
  // output, so the chain moves on.
  auto user = promptAdmin();
  if (!user) return errors::Fail(user.error());
  if (auto st = CheckAdminName(*user); !st) return st;
  // su switches to the admin, whose shell runs sudo, so the admin's password is asked once by su
  // and once more by sudo.
  return rungCommand({.program = "su", .args = SuArgs(*user, argv), .out = out});
}

errors::Status OsascriptAdmin(const Writer& out, const Args& argv) {
  CappedBuffer captured(kOsascriptCapture);
  // Standard error is also teed into captured, which is the only text the classifier sees.
  auto st = rungCommand({.program = "osascript",
                         .args = {"-e", OsascriptCommandLine(argv)},
                         .out = out,
                         .err_tee =
                             [&](std::string_view b) {
                               captured.Write(b);
                               return errors::Ok();
                             },
                         .timeout = osascriptTimeout});
  // A timeout gets its own message and does not wrap ErrElevatedChildRan, so without output the
  // chain goes on to the next rung.
  if (!st && errors::Is(st.error(), ErrTimedOut)) {
    return errors::Fail(errors::New("the authorization dialog went unanswered for " +
                                    gotime::DurationString(osascriptTimeout) +
                                    " (it may have rendered on the Mac's physical console, not this session)"));
  }
  // On success an empty Error is passed, which the classifier turns back into Ok.
  return ClassifyOsascriptFailure(st ? errors::Error() : st.error(), captured.Text());
}

std::string LaunchctlManagerName() {
  std::string out;
  auto st = RunCommand({.program = "launchctl",
                        .args = {"managername"},
                        .out =
                            [&](std::string_view b) {
                              // Chunks stop being appended once 4096 bytes are held.
                              if (out.size() < 4096) out.append(b);
                              return errors::Ok();
                            },
                        .quiet_err = true,
                        .timeout = std::chrono::seconds(5)});
  // Any failure gives "", even when the program printed a name before exiting nonzero, so a failed
  // probe never enables the dialog.
  return st ? TrimSpace(out) : "";
}

bool SshSession() {
  // Any one of these set to a non-empty value marks an SSH session; an empty value counts as
  // unset.
  for (const char* v : {"SSH_CONNECTION", "SSH_TTY", "SSH_CLIENT"}) {
    const char* s = std::getenv(v);
    if (s && *s) return true;
  }
  return false;
}

}  // namespace

// Default wiring of the hooks declared in the header; tests swap each one with osys::Override.
std::function<std::vector<Rung>(std::string_view, bool)> rungsFor = ElevationRungs;
std::function<ChainResult(const Writer&, const Writer&, const std::vector<Rung>&, const Args&)> runChain =
    RunElevationChain;
std::function<errors::Status(const Command&)> rungCommand = RunCommand;
std::function<errors::Result<std::string>()> promptAdmin = [] { return PromptAdminUser(); };
std::function<std::string()> sessionManagerName = LaunchctlManagerName;
std::function<errors::Status(std::string_view)> requireSecureProgram = [](std::string_view path) {
  return root_secure::RequireRootSecureExec("the program to run as root", path);
};
std::function<std::string()> osName = [] { return std::string(paths::OSWord()); };
std::function<Writer()> progressWriter = StderrWriter;

errors::Status ReportingWriter::Write(std::string_view bytes) {
  // Only a non-empty write counts as output, so an empty write cannot make the chain stop.
  if (!bytes.empty()) wrote_ = true;
  // With no wrapped writer the bytes are dropped but still counted.
  return w_ ? w_(bytes) : errors::Ok();
}

void CappedBuffer::Write(std::string_view bytes) {
  // written_ counts every byte, so Text can tell whether anything fell between head and tail.
  written_ += bytes.size();
  // The head fills up to limit bytes and is not changed after that.
  if (head_.size() < limit_) head_.append(bytes.substr(0, limit_ - head_.size()));
  tail_.append(bytes);
  // The tail keeps only the last limit bytes. Example with limit 4 and writes "ab", "cdef", "gh":
  // head "abcd", tail trimmed from "cdefgh" to "efgh".
  if (tail_.size() > limit_) tail_.erase(0, tail_.size() - limit_);
}

std::string CappedBuffer::Text() const {
  if (written_ <= limit_) return head_;
  return head_ + "\n…\n" + tail_;
}

std::vector<Rung> ElevationRungs(std::string_view goos, bool dialog) {
  std::vector<Rung> r;
  // sudo -n comes first on every OS because it never prompts.
  r.push_back({"sudo -n", SudoNonInteractive, false, kSudoNote});
  if (goos == "darwin") {
    // The dialog runs the command without a terminal, so this is the only rung built with no_tty
    // set.
    if (dialog) r.push_back({"osascript", OsascriptAdmin, true, ""});
    r.push_back({"sudo", SudoInteractive, false, kSudoInteractiveNote});
    // On darwin there is no su to root, only su to an admin whose sudo does the rest.
    r.push_back({"su <admin>", SuAdmin, false, kSuAdminMacNote});
    return r;
  }
  if (dialog) r.push_back({"pkexec", PkexecRun, false, ""});
  r.push_back({"sudo", SudoInteractive, false, kSudoInteractiveNote});
  // su to root comes before su <admin>: the first needs the root password, the second an admin's
  // name and password.
  r.push_back({"su", SuRoot, false, ""});
  r.push_back({"su <admin>", SuAdmin, false, ""});
  return r;
}

std::vector<Rung> RungsForArgv(const Writer& progress, const std::vector<Rung>& rungs, const Args& argv) {
  bool fix = false, yes = false;
  for (const auto& a : argv) {
    // Only exact words match, so "--fix=true" sets neither flag and nothing is skipped.
    fix = fix || a == "--fix";
    yes = yes || a == "--yes";
  }
  // Only --fix without --yes filters the list; every other argv keeps all rungs in their order.
  if (!fix || yes) return rungs;
  std::vector<Rung> kept;
  for (const Rung& r : rungs) {
    if (!r.no_tty) {
      kept.push_back(r);
      continue;
    }
    (void)progress("  skipping: " + r.name +
                   " — it gives the elevated command no terminal, and this run still has questions to ask (no "
                   "--yes)\n");
  }
  return kept;
}

ChainResult RunElevationChain(const Writer& progress, const Writer& out, const std::vector<Rung>& rungs,
                              const Args& argv) {
  for (const Rung& r : RungsForArgv(progress, rungs, argv)) {
    (void)progress("  trying: " + r.name + "\n");  // progress lines are best effort
    if (!r.note.empty()) (void)progress("    note: " + r.note + "\n");
    // Each rung gets a fresh ReportingWriter, so output from an earlier rung never counts for this
    // one.
    ReportingWriter rw(out);
    auto st = r.run(rw.AsWriter(), argv);
    if (st) return {r.name, {}};
    // Output, or an error wrapping ErrElevatedChildRan, means the command started. Its error is
    // returned as it is, and no later rung may run the command a second time.
    if (rw.wrote() || errors::Is(st.error(), ErrElevatedChildRan)) return {r.name, st.error()};
    (void)progress("  " + r.name + " did not authorize it (" + st.error().Text() + ")\n");
  }
  // Reached when every kept rung refused, or when none was kept.
  return {"", ErrNoRung};
}

errors::Status ChainElevateRun(const Writer& out, const Args& argv) {
  // An empty argv or a relative program path fails before any other check or rung runs.
  if (argv.empty() || !paths::IsAbs(argv.front()))
    return errors::Fail(errors::New("elevation needs the absolute path of the program to run"));
  // A root run never elevates again: the chain runs a command at most once.
  if (osys::Geteuid() == 0) return errors::Fail(errors::New("already running as root; nothing to elevate"));
  // An administrator's consent must not run as root a program the account
  // (or anything running as it) could have replaced.
  if (auto st = requireSecureProgram(argv.front()); !st) {
    const auto& names = paths::CurrentNames();
    // The message keeps the trust check's reason and points at the installed daemon; the original
    // error stays wrapped for errors::Is.
    return errors::Fail(errors::WrapAll(
        st.error().Text() + "\nrun the installed " + paths::Join({names.SystemBin(), names.Daemon}) + " instead",
        {st.error()}));
  }
  // The dialog is offered only outside SSH and when launchctl reports an Aqua session; a failed
  // probe gives "" and so no dialog.
  bool dialog = !SshSession() && sessionManagerName() == "Aqua";
  std::vector<Rung> rungs = rungsFor(osName(), dialog);
  // The program stays first and --elevated-run becomes its first argument. Example: {"/p",
  // "restart"} becomes {"/p", "--elevated-run", "restart"}.
  Args rerun = {argv.front(), "--elevated-run"};
  rerun.insert(rerun.end(), argv.begin() + 1, argv.end());
  Writer progress = progressWriter();
  ChainResult res = runChain(progress, out, rungs, rerun);
  // res.err is either ErrNoRung or the error of the rung that decided.
  if (res.err) return errors::Fail(res.err);
  (void)progress("  elevated via " + res.rung + "\n");
  return errors::Ok();
}

// Example: {"/p", "it's"} gives '/p' 'it'\''s', and an empty word gives ''.
std::string QuotedCommandLine(const Args& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += '\'';
    for (char c : a) {
      if (c == '\'') {
        s += "'\\''";
      } else {
        s += c;
      }
    }
    s += '\'';
  }
  return s;
}

Args SuArgs(std::string_view user, const Args& argv) {
  std::string line = QuotedCommandLine(argv);
  if (user.empty()) return {"-c", line};
  // The admin form puts sudo inside su's command, so the admin's su shell runs sudo and sudo runs
  // the program.
  return {std::string(user), "-c", "sudo " + line};
}

// Only backslash and double quote are escaped, the characters special inside an AppleScript string
// literal, so the shell quoting inside is carried through unchanged.
std::string AppleScriptQuote(std::string_view text) {
  std::string s = "\"";
  for (char c : text) {
    if (c == '\\') {
      s += "\\\\";
    } else if (c == '"') {
      s += "\\\"";
    } else {
      s += c;
    }
  }
  return s + "\"";
}

std::string OsascriptCommandLine(const Args& argv) {
  // Two layers: shell single quotes first, then AppleScript quoting. Example: {"/p", "it's"} gives
  // do shell script "'/p' 'it'\\''s'" with administrator privileges.
  return "do shell script " + AppleScriptQuote(QuotedCommandLine(argv)) + " with administrator privileges";
}

std::string FirstLine(std::string_view text) {
  // Trimming before the cut keeps a leading blank line from making the first line empty.
  std::string t = TrimSpace(text);
  auto nl = t.find('\n');
  if (nl != std::string::npos) t.resize(nl);
  return TrimSpace(t);
}

std::optional<std::int64_t> OsascriptErrorNumber(std::string_view text) {
  std::string t = TrimSpace(text);
  // Only a parenthesised number at the very end of the trimmed text counts; "(12) later" gives
  // none.
  if (t.empty() || t.back() != ')') return std::nullopt;
  // rfind takes the last '(' so that earlier parentheses in the message are ignored.
  auto open = t.rfind('(');
  if (open == std::string::npos) return std::nullopt;
  // The text strictly between that '(' and the final ')', trimmed.
  std::string inner = TrimSpace(std::string_view(t).substr(open + 1, t.size() - open - 2));
  if (inner.empty()) return std::nullopt;
  std::size_t i = 0;
  bool neg = false;
  if (inner[0] == '-' || inner[0] == '+') {
    neg = inner[0] == '-';
    i = 1;
  }
  if (i == inner.size()) return std::nullopt;
  std::int64_t n = 0;
  for (; i < inner.size(); i++) {
    if (inner[i] < '0' || inner[i] > '9') return std::nullopt;
    // Stops before n * 10 + 9 could overflow; an over-long number counts as no number.
    if (n > (INT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + (inner[i] - '0');
  }
  // Examples: "failed (12)\n" gives 12, "(-60007)" gives -60007, "(x1)" and "()" give none.
  return neg ? -n : n;
}

bool OsascriptDeclined(std::string_view line) {
  for (const char* p : kDeclined) {
    // A plain substring test; the caller passes only the first line.
    if (line.find(p) != std::string_view::npos) return true;
  }
  return false;
}

errors::Status ClassifyOsascriptFailure(const errors::Error& err, std::string_view captured) {
  // No error means osascript and the command both succeeded.
  if (!err) return errors::Ok();
  // An error without a positive exit code, such as osascript not starting, passes unchanged, so
  // the chain goes on.
  if (ExitCodeOf(err) <= 0) return errors::Fail(err);
  std::string first = FirstLine(captured);
  errors::Error ran = errors::WrapAll(ErrElevatedChildRan.Text() + ": " + first, {ErrElevatedChildRan});
  auto number = OsascriptErrorNumber(captured);
  // A negative trailing number is taken as the dialog's refusal, and a positive one as the
  // command's own status, so the child ran.
  if (number && *number < 0) return errors::Fail(err);
  if (number && *number > 0) return errors::Fail(ran);
  // With no number, or zero, the first line's phrases decide. Anything unrecognised counts as the
  // child having run, so an unclear failure never leads to a second run.
  if (OsascriptDeclined(first)) return errors::Fail(err);
  return errors::Fail(ran);
}

errors::Result<std::string> PromptAdminUser(std::FILE* in, std::FILE* err) {
  // With no terminal on standard input nobody can answer, so the rung refuses at once.
  if (!cli_help::StdinIsTerminal())
    return errors::Fail(errors::New("no terminal to ask which admin should authorize this"));
  std::fputs("admin username to authorize this change: ", err);
  std::fflush(err);
  std::string line;
  for (;;) {
    int c = std::fgetc(in);
    if (c == EOF) {
      if (std::ferror(in)) return errors::Fail(errors::LastErrno());
      return errors::Fail(errors::ErrEOF);  // a line cut short is no answer
    }
    if (c == '\n') break;
    // Bytes past 4096 are read but dropped, so the whole line is consumed without growing the
    // string.
    if (line.size() < 4096) line += char(c);
  }
  // Example: " admin " gives "admin"; a line of blanks ends up empty and fails below.
  std::string name = TrimSpace(line);
  if (name.empty()) return errors::Fail(errors::New("no admin username given"));
  return name;
}

}  // namespace vormel::elevate
