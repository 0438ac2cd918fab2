// The doctor's row model and its small service helpers: one report line per
// check (mark, padded label, detail), the named sections under the rows, the
// consent question asked before a repair, a unix socket probe, and the
// ensure helpers for a per-account service unit. Commands run through
// replaceable function values and are looked up only in the system's own
// program folders.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::doctor {

// The width the label is padded to.
inline constexpr int kLabelWidth = 22;
// The width of a section pair's label.
inline constexpr int kSectionLabelWidth = 20;

inline constexpr std::string_view kMarkOK = "✓";
inline constexpr std::string_view kMarkFail = "✗";
inline constexpr std::string_view kMarkNote = "!";
inline constexpr std::string_view kMarkUnmeasured = "?";

// The result of most checks; a value outside 1..3 reads as passed.
enum Outcome : int { kOutcomeOK = 0, kOutcomeNote = 1, kOutcomeFail = 2, kOutcomeUnmeasured = 3 };

// Text with every control byte written as an escape (\t, \n, \r, \xNN).
std::string Printable(std::string_view text);
// "<mark> <label padded to 22> <detail>", control bytes escaped.
std::string RowText(std::string_view mark, std::string_view label, std::string_view detail);
// The passed or failed form, with a line feed.
std::string Line(bool ok, std::string_view label, std::string_view detail);

// Writes a report's lines: rows, notes, not-measured rows (counted) and
// verbatim blocks, to one sink.
class Rows {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit Rows(Sink sink) : sink_(std::move(sink)) {}
  // A sink appending to a string (which must outlive the rows).
  static Rows Into(std::string& buf);

  void Row(bool ok, std::string_view label, std::string_view detail);
  void Note(std::string_view label, std::string_view detail);
  void Unmeasured(std::string_view label, std::string_view detail);
  void ByOutcome(int outcome, std::string_view label, std::string_view detail);
  // Printed as it stands: no mark, no added line feed.
  void Block(std::string_view text);
  // An empty line and the legend when any "?" row was written.
  void Legend();
  // An empty line, the name, then "    <label padded to 20> <value>" per
  // pair; nothing for no pairs.
  void Section(std::string_view name, const std::vector<std::pair<std::string, std::string>>& pairs);

  int unmeasured() const { return unmeasured_; }

 private:
  Sink sink_;
  int unmeasured_ = 0;
};

// A consent question: yes or no.
using ConsentFn = std::function<bool(std::string_view question)>;
// Writes "<question>? [y/N] " to err and reads one line from in: "y" or
// "yes" in any letter case is yes; anything else, an empty line or end of
// input is no. Every call reads from the same stream, so one run's prompts
// share its buffered input.
bool PromptConsent(std::string_view question, std::FILE* in, std::FILE* err);
ConsentFn PromptOn(std::FILE* in, std::FILE* err);

extern const errors::Error ErrConsentDeclined;      // "doctor: consent declined"
extern const errors::Error ErrUnsupportedPlatform;  // "doctor: unsupported platform"

struct Probe {
  bool ok = false;
  std::string err;  // the dial's error text when not ok
};
// Dials the unix socket with a time-out and closes it at once.
Probe ProbeSocket(std::string_view path, std::chrono::nanoseconds timeout);

using Argv = std::vector<std::string>;
// True when the command exits 0.
extern std::function<bool(const Argv& argv)> probeService;
// Runs the command with standard output and error captured together; a
// failure is "doctor: <command line>: <error>: <trimmed output>" (or
// without the output part when there was none).
extern std::function<errors::Status(const Argv& argv)> runService;
// The folders argv[0] is looked up in, in order.
extern std::vector<std::string> programDirs;  // /usr/bin, /bin, /usr/sbin, /sbin

// Nothing when `launchctl list <label>` succeeds; otherwise asks
// "load launchd agent <plist>" and on yes runs `launchctl load <plist>`, on
// no returns ErrConsentDeclined.
errors::Status EnsureLaunchdAgent(std::string_view label, std::string_view plist, const ConsentFn& consent);
// A per-account systemd unit is not loaded from here: always
// ErrUnsupportedPlatform with the command line to run instead.
errors::Status EnsureSystemdUnit(std::string_view unit, const ConsentFn& consent);

}  // namespace vormel::doctor
