// Program status reports: the in-band escape sequences (OSC 7501) with which
// programs in a session say what they are doing, the byte-stream scanner that
// finds them (and prompt starts, titles and full resets) in a session's
// output, and the title cleaner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::program_status {

// A well-formed report that says nothing usable.
extern const errors::Error ErrReportIgnored;
// A report that breaks a limit or an encoding rule.
extern const errors::Error ErrReportRejected;

struct Report {
  std::string State;  // "working", "blocked", "done", "idle", "error", "clear"; empty in queries
  std::string Kind;   // with "blocked": "permission", "question" or "auth"
  std::string App;
  std::string ID;  // status id; empty names the session's main program
  std::string Msg;
  std::string Title;
  std::optional<int> Progress;
  bool IsQuery = false;
  bool HasNotify = false;
  std::string Code;     // a known notification code
  std::string Ref;      // a notification reference
  std::string RawCode;  // an unknown notify value, cut to 64 bytes
  std::string RawRef;   // a ref that is no notification reference, cut to 160 bytes

  // Whether the notification part is unusable: none without a notify key,
  // else notify::ErrInvalidCode for an unknown code, else
  // notify::ErrInvalidRef for a malformed ref.
  errors::Error NotifyErr() const;

  bool operator==(const Report&) const = default;
};

// Parses the payload of a report (the bytes between "7501;" and the
// terminator). On error the report is empty.
errors::Result<Report> ParseReport(std::string_view payload);

// ParseReport into a caller's empty report; on error the report may hold
// parts of the payload and is to be discarded.
errors::Error ParseReportInto(std::string_view payload, Report& report);

// Checks a status id: up to 8 "/"-joined segments of name bytes, each 1 to
// 32 bytes, 128 bytes at most in all; the empty id is valid. Returns the
// empty Error when valid.
errors::Error ParseID(std::string_view id);

// Whether s is a notification reference: a project id, optionally followed
// by "/", two digits, "-" and a slug.
bool IsNotifyRef(std::string_view s);

// Turns a raw window title into a short display text of at most max bytes:
// invalid UTF-8 and controls dropped, leading status glyphs (symbols, white
// space, non-spacing and enclosing marks, format characters) removed,
// trimmed.
std::string CleanTitle(std::string_view title, int max);

enum Mode : int {
  ModeObserve = 0,  // Feed returns the chunk itself
  ModeStrip = 1,    // Feed returns the chunk without its complete status reports
};

enum EventKind : int {
  EventReport = 1,
  EventQuery = 2,
  EventReset = 3,
  EventPromptStart = 4,
  EventNotify = 5,
  EventTitle = 6,
};

struct Event {
  EventKind Kind{};
  program_status::Report Report;
  std::string Title;  // raw title text, not cleaned

  bool operator==(const Event&) const = default;
};

struct FeedResult {
  std::string_view input;
  std::optional<std::string> stripped;  // set in ModeStrip
  std::vector<Event> events;

  // The chunk itself in ModeObserve, the stripped copy in ModeStrip.
  std::string_view Output() const { return stripped ? std::string_view(*stripped) : input; }
};

// Finds status reports, prompt starts, titles and full resets in an output
// stream fed chunk by chunk; sequences may be split across chunks at any
// byte. Not safe for concurrent use.
class Scanner {
 public:
  // Longest sequence, from its ESC to the end of its terminator, that is
  // still dispatched.
  static constexpr std::size_t kMaxSequence = 4096;

  Scanner() = default;
  explicit Scanner(Mode mode) : mode_(mode) {}

  FeedResult Feed(std::string_view chunk);

  // Forgets any sequence in progress (withheld bytes included) and returns
  // to plain text; the mode stays.
  void Reset();

  Mode mode() const { return mode_; }

 private:
  enum scanState : int { stateGround = 0, stateEscape = 1, stateOSC = 2, stateOSCEscape = 3 };

  void Begin();
  void Flush();
  void Collect(const char* p, const char* end);
  void EscapeByte(char b);
  void StringTerminator();
  void Finish(std::size_t terminator);
  void Dispatch(std::string_view payload);

  Mode mode_ = ModeObserve;
  scanState state_ = stateGround;
  std::string seq_;
  bool holding_ = false;
  bool overflow_ = false;
  // Valid during Feed only.
  std::vector<Event>* events_ = nullptr;
  std::string* out_ = nullptr;
};

}  // namespace vormel::program_status
