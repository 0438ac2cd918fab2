/*
 * Follows session output one byte at a time through a small escape-sequence state machine. It
 * reports each bare BEL, and each OSC whose numeric code is one of four notice codes, with a UTC
 * timestamp taken from the injected clock or the system clock. OSC bytes are collected into osc_
 * up to kMaxOSC; an overflowed OSC is still followed to its terminator but reports nothing. CSI
 * sequences and DCS, SOS, PM and APC strings are skipped, so a BEL ending one of those is not a
 * bell.
 */
#include "daemon/internal/pty_serve/lifter.h"

#include <ctime>

#include <fmt/core.h>

#include "core/osys/osys.h"

namespace vormel::pty_serve {

namespace {
constexpr std::uint8_t kBEL = 0x07;
constexpr std::uint8_t kESC = 0x1B;
}  // namespace

std::string_view OSCNoticeKind(std::string_view osc) {
  if (osc.starts_with("\x1b]")) osc.remove_prefix(2);
  // The code is the text before the first ';', BEL or ESC: "\x1b]99;i=1;x\x07" gives "99", while
  // "\x1b]0;title\x07" gives "0" and no kind.
  std::string_view code = osc.substr(0, osc.find_first_of(";\x07\x1b"));
  if (code == "9") return "osc9";
  if (code == "99") return "osc99";
  if (code == "777") return "osc777";
  if (code == "7501") return "osc7501";
  return {};
}

void NoticeLifter::Reset() {
  state_ = State::kGround;
  osc_.clear();
  overflow_ = false;
}

std::string NoticeLifter::Now() const {
  auto t = now_ ? now_() : osys::Now();
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, (ms - secs).count());
}

void NoticeLifter::Append(std::uint8_t b) {
  // The cap counts the lead and the terminator. An OSC of exactly 4096 bytes is still reported;
  // one byte more sets overflow_.
  if (osc_.size() < kMaxOSC) {
    osc_.push_back(char(b));
  } else {
    overflow_ = true;
  }
}

void NoticeLifter::EndOSC(std::uint8_t terminator, const Report& report) {
  Append(terminator);
  std::string_view kind = OSCNoticeKind(osc_);
  if (!kind.empty() && !overflow_ && report) report(kind, osc_, Now());
  osc_.clear();
  overflow_ = false;
}

void NoticeLifter::Escape(std::uint8_t b) {
  switch (b) {
    case kESC: state_ = State::kEscape; return;
    case 'P':
    case 'X':
    case '^':
    case '_': state_ = State::kString; return;
    case '[': state_ = State::kCSI; return;
    case ']':
      state_ = State::kOSC;
      osc_ = "\x1b]";
      overflow_ = false;
      return;
    default: state_ = State::kGround; return;
  }
}

void NoticeLifter::Step(std::uint8_t b, const Report& report) {
  switch (state_) {
    case State::kGround:
      if (b == kBEL) {
        if (report) report("bel", std::string_view("\x07", 1), Now());
      } else if (b == kESC) {
        state_ = State::kEscape;
      }
      return;
    case State::kEscape: Escape(b); return;
    case State::kCSI:
      if (b >= 0x40 && b <= 0x7E) state_ = State::kGround;
      return;
    case State::kOSC:
      if (b == kBEL) {
        state_ = State::kGround;
        EndOSC(kBEL, report);
      } else if (b == kESC) {
        state_ = State::kOSCEscape;
      } else {
        Append(b);
      }
      return;
    case State::kOSCEscape:
      if (b == '\\') {
        state_ = State::kGround;
        // The ESC of the ST terminator is stored too, so raw holds the whole sequence as it
        // arrived.
        Append(kESC);
        EndOSC('\\', report);
        return;
      }
      // An ESC not followed by a backslash abandons the collected OSC and treats this byte as the
      // start of a new escape. If it is ']', collection restarts from scratch.
      osc_.clear();
      overflow_ = false;
      Escape(b);
      return;
    case State::kString:
      if (b == kBEL) {
        state_ = State::kGround;
      } else if (b == kESC) {
        state_ = State::kStringEscape;
      }
      return;
    case State::kStringEscape:
      if (b == '\\') {
        state_ = State::kGround;
        return;
      }
      Escape(b);
      return;
  }
}

}  // namespace vormel::pty_serve
