/*
 * Formats the doctor's report rows and sections, escaping control bytes and padding labels by
 * character count. It also runs service commands: it looks the program up in programDirs and
 * starts it with input from /dev/null and both output streams on one pipe. It then reads that pipe
 * to its end and reaps the child. probeService and runService are replaceable function values
 * built on that runner, and the ensure helpers call them. EnsureLaunchdAgent asks for consent only
 * when the list probe fails, and PromptConsent reads one line per question from a shared stream.
 */
#include "core/doctor/doctor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/context/context.h"
#include "core/osys/osys.h"

namespace vormel::doctor {
namespace {

// Go's width counts characters, not bytes.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "ünïcode", at 9 bytes,
  // counts as 7 and is padded like any 7-letter label.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string Pad(std::string_view s, int width) {
  std::string out(s);
  // A label already at or past the width gets no padding at all; the caller's single space is then
  // the only gap before the detail.
  for (std::size_t n = RuneCount(s); n < std::size_t(width); ++n) out += ' ';
  return out;
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string Join(const Argv& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

errors::Result<std::string> Find(std::string_view name) {
  // A name containing a slash skips the folder search and is passed on unchecked.
  if (name.find('/') != std::string_view::npos) return std::string(name);
  for (const auto& dir : programDirs) {
    std::string p = dir + "/" + std::string(name);
    struct stat st{};
    // Only a regular file with execute access counts, and the first folder in programDirs order
    // that has one wins.
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return errors::Fail(errors::New(fmt::format("exec: \"{}\": executable file not found in system folders", name)));
}

struct Ran {
  errors::Error err;  // start failure or "exit status N"
  std::string output;
};

Ran RunCaptured(const Argv& argv) {
  Ran r;
  if (argv.empty()) {
    r.err = errors::New("doctor: empty command");
    return r;
  }
  auto path = Find(argv[0]);
  if (!path) {
    r.err = path.error();
    return r;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    r.err = errors::LastErrno();
    return r;
  }
  // The child's input is /dev/null, so it reads end of input at once instead of sharing the
  // doctor's input; if the open fails, -1 is passed as it stands.
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  osys::ProcAttr attr;
  attr.path = *path;
  attr.argv = argv;
  // Output and error share the pipe's write end, so their text interleaves in one capture.
  attr.files = {null_fd, p[1], p[1]};
  auto pid = osys::StartProcess(attr);
  ::close(p[1]);
  if (null_fd >= 0) ::close(null_fd);
  if (!pid) {
    ::close(p[0]);
    r.err = pid.error();
    return r;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n > 0) {
      // Only a bounded tail of the output is worth showing.
      if (r.output.size() < (64u << 10)) r.output.append(buf, std::size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 (end of file) or any error other than EINTR ends the loop.
    break;
  }
  ::close(p[0]);
  int status = 0;
  // Retries the wait only on EINTR; the child is reaped only after its output pipe has reached end
  // of file.
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A zero exit leaves err empty. A nonzero exit becomes "exit status N", for example "exit status
  // 3", and death by a signal names the signal.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    r.err = errors::New(fmt::format("exit status {}", WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    r.err = errors::New(fmt::format("signal: {}", ::strsignal(WTERMSIG(status))));
  }
  return r;
}

}  // namespace

const errors::Error ErrConsentDeclined = errors::New("doctor: consent declined");
const errors::Error ErrUnsupportedPlatform = errors::New("doctor: unsupported platform");

std::vector<std::string> programDirs = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};

// Any failure, whether lookup, start, nonzero exit or signal, reads as false.
std::function<bool(const Argv& argv)> probeService = [](const Argv& argv) { return !RunCaptured(argv).err; };

std::function<errors::Status(const Argv& argv)> runService = [](const Argv& argv) -> errors::Status {
  Ran r = RunCaptured(argv);
  if (!r.err) return errors::Ok();
  std::string out = Trim(r.output);
  std::string prefix = fmt::format("doctor: {}", Join(argv));
  // Without output the text is "doctor: <argv>: <cause>". With output, the trimmed output follows
  // the cause's text, for example "doctor: launchctl load /p.plist: exit status 3: Load failed:
  // 5". Either way r.err stays a cause, so Is still finds it.
  if (out.empty()) return errors::Fail(errors::Wrap(prefix, r.err));
  return errors::Fail(errors::WrapAll(fmt::format("{}: {}: {}", prefix, r.err.Text(), out), {r.err}));
};

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Bytes from 0x20 up, except DEL, pass through; every byte of a multibyte UTF-8 sequence is
    // 0x80 or above, so UTF-8 text stays intact.
    if (c >= 0x20 && c != 0x7f) {
      out += char(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      // Remaining control bytes become two lower-case hex digits, for example ESC as \x1b and NUL
      // as \x00.
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

// A row is one line: names from the disk (tenant folders, paths) may hold
// any byte, and none of them may move the cursor or start an escape.
std::string RowText(std::string_view mark, std::string_view label, std::string_view detail) {
  // The label is escaped before padding, so escapes count toward the width: "a\nb" becomes 4
  // characters and gets 4 fewer spaces.
  return fmt::format("{} {} {}", mark, Pad(Printable(label), kLabelWidth), Printable(detail));
}

std::string Line(bool ok, std::string_view label, std::string_view detail) {
  return RowText(ok ? kMarkOK : kMarkFail, label, detail) + "\n";
}

Rows Rows::Into(std::string& buf) {
  return Rows([&buf](std::string_view s) { buf.append(s); });
}

void Rows::Row(bool ok, std::string_view label, std::string_view detail) { sink_(Line(ok, label, detail)); }

void Rows::Note(std::string_view label, std::string_view detail) { sink_(RowText(kMarkNote, label, detail) + "\n"); }

void Rows::Unmeasured(std::string_view label, std::string_view detail) {
  // The count is what Legend checks, so unmeasured rows must be written before Legend is called.
  ++unmeasured_;
  sink_(RowText(kMarkUnmeasured, label, detail) + "\n");
}

void Rows::ByOutcome(int outcome, std::string_view label, std::string_view detail) {
  switch (outcome) {
    case kOutcomeNote: Note(label, detail); return;
    case kOutcomeFail: Row(false, label, detail); return;
    case kOutcomeUnmeasured: Unmeasured(label, detail); return;
    // Every value other than 1, 2 and 3, including 0 and 7, prints as passed.
    default: Row(true, label, detail);
  }
}

void Rows::Block(std::string_view text) {
  if (!text.empty()) sink_(text);
}

void Rows::Legend() {
  if (unmeasured_ > 0) sink_("\n? = not measured — this run could not read the input; not a fault\n");
}

void Rows::Section(std::string_view name, const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) return;
  std::string out = fmt::format("\n{}\n", name);
  for (const auto& [label, value] : pairs) {
    out += fmt::format("    {} {}\n", Pad(Printable(label), kSectionLabelWidth), Printable(value));
  }
  sink_(out);
}

bool PromptConsent(std::string_view question, std::FILE* in, std::FILE* err) {
  std::fprintf(err, "%.*s? [y/N] ", int(question.size()), question.data());
  std::fflush(err);
  std::string line;
  bool any = false, over = false;
  // Consumes exactly one line, through its newline, so the next call on the same stream starts at
  // the following line.
  for (int c; (c = std::fgetc(in)) != EOF;) {
    // any separates a bare newline (an empty answer, so no) from immediate end of input; both give
    // no.
    any = true;
    if (c == '\n') break;
    // A line longer than any answer is no answer, whatever its start says;
    // keep reading to its end.
    if (line.size() < 64) {
      line += char(c);
    } else {
      over = true;
    }
  }
  // For example, "y" followed by 64 spaces and "no" fills line with 64 bytes and sets over, so the
  // answer is no, and the next call reads the "y" on the following line.
  if (!any || over) return false;
  std::string a = Trim(line);
  for (char& c : a) c = char(std::tolower(static_cast<unsigned char>(c)));
  return a == "y" || a == "yes";
}

ConsentFn PromptOn(std::FILE* in, std::FILE* err) {
  return [in, err](std::string_view q) { return PromptConsent(q, in, err); };
}

Probe ProbeSocket(std::string_view path, std::chrono::nanoseconds timeout) {
  // The dial runs under a context that ends after timeout; cancel ends it as soon as the dial
  // returns, whichever way it went.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), timeout);
  auto fd = osys::DialUnix(path, ctx);
  cancel();
  // The detail is the dial's own error text, such as one containing "no such file or directory" or
  // "connection refused".
  if (!fd) return Probe{false, fd.error().Text()};
  ::close(*fd);
  return Probe{true, {}};
}

errors::Status EnsureLaunchdAgent(std::string_view label, std::string_view plist, const ConsentFn& consent) {
  // An agent that already lists returns here, before any question is asked or any load is run.
  if (probeService({"launchctl", "list", std::string(label)})) return errors::Ok();
  // A null ConsentFn counts as a refusal.
  if (!consent || !consent(fmt::format("load launchd agent {}", plist))) return errors::Fail(ErrConsentDeclined);
  return runService({"launchctl", "load", std::string(plist)});
}

errors::Status EnsureSystemdUnit(std::string_view unit, const ConsentFn&) {
  // The consent function and the unit name's command are never run; the unit only appears in the
  // suggested command line.
  return errors::Fail(errors::WrapSuffix(
      ErrUnsupportedPlatform,
      fmt::format("on the Linux host run: {}", Join({"systemctl", "--user", "enable", "--now", std::string(unit)}))));
}

}  // namespace vormel::doctor
