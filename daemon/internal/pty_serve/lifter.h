// The notice lifter: a byte-level follower of a session's output that finds
// the notifications programs raise through the terminal (the bell, OSC 9,
// 99, 777 and the program status report OSC 7501) without changing the
// output. An away client is told about them as away notices. It follows
// every byte of live output, so sequences split across payloads are found.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vormel::pty_serve {

class NoticeLifter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // kind, raw bytes, time (RFC 3339 UTC with milliseconds)
  using Report = std::function<void(std::string_view kind, std::string_view raw, std::string_view at)>;

  // An OSC longer than this (lead and terminator included) reports nothing.
  static constexpr std::size_t kMaxOSC = 4096;

  explicit NoticeLifter(Clock now = {}) : now_(std::move(now)) {}

  void Step(std::uint8_t b, const Report& report);
  void Feed(std::string_view bytes, const Report& report) {
    for (char c : bytes) Step(std::uint8_t(c), report);
  }
  // Back to the ground state with nothing collected (at every wake).
  void Reset();

 private:
  enum class State : std::uint8_t { kGround, kEscape, kCSI, kOSC, kOSCEscape, kString, kStringEscape };
  void Escape(std::uint8_t b);
  void Append(std::uint8_t b);
  void EndOSC(std::uint8_t terminator, const Report& report);
  std::string Now() const;

  State state_ = State::kGround;
  std::string osc_;
  bool overflow_ = false;
  Clock now_;
};

// The notice kind of a collected OSC (beginning with ESC ]), or empty.
std::string_view OSCNoticeKind(std::string_view osc);

}  // namespace vormel::pty_serve
