// Program resume reports: the private escape sequence (OSC 7577) with which
// a program in a session says how to start it again after the session's
// holder is lost. The Scanner takes every such sequence out of a program's
// output and hands back the bodies of the complete ones; Check verifies and
// judges one body (authentication code keyed by the holder's token, time
// window, replay guard, grammar and rules); NewToken makes the per-holder
// token that the session's programs receive as OSC7577_TOKEN.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::program_resume {

// Limits of the wire form, in bytes.
inline constexpr std::size_t kMaxSequence = 2048;
inline constexpr std::size_t kMaxBody = 2040;
inline constexpr std::size_t kMaxArgv = 64;
inline constexpr std::int64_t kTimeWindow = 60;  // seconds either way

// Whether a token may key reports: 22 to 64 characters of the unpadded
// URL-safe base64 alphabet.
bool ValidToken(std::string_view token);

// A fresh token: 32 random bytes as unpadded URL-safe base64 (43 characters).
errors::Result<std::string> NewToken();

enum Outcome : int {
  Ignored = 0,   // not trustworthy: leaves no trace
  Accepted = 1,  // a resume or a clear request
  Rejected = 2,  // trustworthy but malformed: drops what the process reported
};

// What an accepted report asks for.
struct Program {
  std::int64_t PID = 0;
  std::int64_t Time = 0;          // Unix seconds
  std::vector<std::string> Argv;  // empty for a clear request
  std::string Cwd;                // empty when the report named none
  bool Clear = false;

  bool operator==(const Program&) const = default;
};

struct Verdict {
  program_resume::Outcome Outcome = Ignored;
  program_resume::Program Program;  // only for Accepted
  std::int64_t PID = 0;             // the reporter, for Accepted and Rejected

  bool operator==(const Verdict&) const = default;
};

// Verifies and judges one body. now is the receiver's clock in Unix seconds;
// last is the time of the newest report already accepted from the same
// process, or 0. Pure.
Verdict Check(std::string_view body, std::string_view token, std::int64_t now, std::int64_t last);

// The code a report carries: the SHA-256 of the message, ":" and the token,
// as 64 lower-case hexadecimal digits.
std::string MAC(std::string_view message, std::string_view token);

// A byte-stream filter for one output stream: removes every resume sequence
// and collects the bodies of the complete ones. It keeps its state between
// calls, so a sequence split across chunks is still found; bytes that might
// start one are held back until a later byte decides.
class Scanner {
 public:
  struct Result {
    std::string out;
    std::vector<std::string> bodies;
  };
  Result Feed(std::string_view chunk);

 private:
  enum scanState : std::uint8_t { inGround, inPrefix, inBody, afterBodyEscape, inDiscard, afterDiscardEscape };
  void step(char c, Result& r);
  void complete(Result& r);
  void flushPrefix(Result& r);

  scanState state_ = inGround;
  std::size_t prefix_ = 0;  // introducer bytes matched
  std::string body_;
};

}  // namespace vormel::program_resume
