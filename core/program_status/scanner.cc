#include <cstring>

#include "core/program_status/program_status.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vormel::program_status {
namespace {

constexpr char kESC = 0x1b;
constexpr char kBEL = 0x07;
constexpr std::string_view kReportPrefix = "\x1b]7501;";

// The first BEL or ESC in [p, end), or end: the only bytes that can end an
// OSC body. One pass over the bytes, sixteen at a time where possible.
const char* FindOSCStop(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i esc = _mm_set1_epi8(kESC);
  const __m128i bel = _mm_set1_epi8(kBEL);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, esc), _mm_cmpeq_epi8(v, bel)));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && *p != kESC && *p != kBEL) ++p;
  return p;
}

}  // namespace

void Scanner::Reset() {
  state_ = stateGround;
  seq_.clear();
  holding_ = false;
  overflow_ = false;
}

void Scanner::Begin() {
  if (seq_.capacity() < kMaxSequence) seq_.reserve(kMaxSequence);
  seq_.clear();
  seq_.push_back(kESC);
  holding_ = mode_ == ModeStrip;
  overflow_ = false;
}

void Scanner::Flush() {
  if (!holding_) return;
  out_->append(seq_);
  holding_ = false;
}

// Collects the bytes [p, end) of an OSC body, none of which is BEL or ESC
// except possibly a final BEL.
void Scanner::Collect(const char* p, const char* end) {
  while (p < end) {
    if (overflow_) {
      if (out_) out_->append(p, end);
      return;
    }
    if (seq_.size() >= kMaxSequence) {
      overflow_ = true;
      Flush();
      if (out_) out_->append(p, end);
      return;
    }
    if (holding_ && seq_.size() < kReportPrefix.size()) {
      // Still deciding whether this is a status report: withhold it only
      // while it can become one.
      seq_.push_back(*p++);
      if (seq_.back() != kReportPrefix[seq_.size() - 1]) Flush();
      continue;
    }
    const std::size_t n = std::min<std::size_t>(end - p, kMaxSequence - seq_.size());
    seq_.append(p, n);
    if (!holding_ && out_) out_->append(p, n);
    p += n;
  }
}

void Scanner::EscapeByte(char b) {
  switch (b) {
    case kESC:
      Flush();
      Begin();
      return;
    case ']':
      seq_.push_back(b);
      state_ = stateOSC;
      return;
    case 'c':
      events_->push_back(Event{.Kind = EventReset});
      Flush();
      state_ = stateGround;
      if (out_) out_->push_back(b);
      return;
    default:
      Flush();
      state_ = stateGround;
      if (out_) out_->push_back(b);
      return;
  }
}

void Scanner::StringTerminator() {
  static constexpr std::string_view kST = "\x1b\\";
  if (!overflow_ && seq_.size() + kST.size() > kMaxSequence) {
    overflow_ = true;
    Flush();
  }
  if (overflow_) {
    state_ = stateGround;
    if (out_) out_->append(kST);
    return;
  }
  seq_.append(kST);
  if (!holding_ && out_) out_->append(kST);
  Finish(kST.size());
}

void Scanner::Finish(std::size_t terminator) {
  state_ = stateGround;
  if (overflow_) {
    Flush();
    return;
  }
  const std::string_view body = std::string_view(seq_).substr(2, seq_.size() - 2 - terminator);
  if (body.size() >= 5 && body.starts_with("7501;")) {
    Dispatch(body.substr(5));
    holding_ = false;  // a withheld report is dropped from the output
    return;
  }
  if (body == "133;A" || body.starts_with("133;A;")) events_->push_back(Event{.Kind = EventPromptStart});
  if (body.starts_with("0;") || body.starts_with("2;"))
    events_->push_back(Event{.Kind = EventTitle, .Title = std::string(body.substr(2))});
  Flush();
}

void Scanner::Dispatch(std::string_view payload) {
  // Parsed in place: a report is the common event and the largest one.
  Event& e = events_->emplace_back();
  if (ParseReportInto(payload, e.Report)) {
    events_->pop_back();
    return;
  }
  e.Kind = e.Report.IsQuery ? EventQuery : !e.Report.State.empty() ? EventReport : EventNotify;
}

FeedResult Scanner::Feed(std::string_view chunk) {
  FeedResult result;
  result.input = chunk;
  events_ = &result.events;
  out_ = nullptr;
  if (mode_ == ModeStrip) {
    result.stripped.emplace();
    result.stripped->reserve(chunk.size());
    out_ = &*result.stripped;
  }
  const char* p = chunk.data();
  const char* const end = p + chunk.size();
  while (p < end) {
    switch (state_) {
      case stateGround: {
        const void* esc = std::memchr(p, kESC, end - p);
        const char* stop = esc ? static_cast<const char*>(esc) : end;
        if (out_) out_->append(p, stop);
        p = stop;
        if (p == end) break;
        // ESC and a byte that starts nothing we look for (a CSI, a charset
        // or keypad escape): both pass as they are, no need to collect.
        if (p + 1 < end && p[1] != ']' && p[1] != 'c' && p[1] != kESC) {
          if (out_) out_->append(p, 2);
          p += 2;
          break;
        }
        ++p;
        Begin();
        state_ = stateEscape;
        break;
      }
      case stateEscape: EscapeByte(*p++); break;
      case stateOSC: {
        const char* stop = FindOSCStop(p, end);
        Collect(p, stop);
        p = stop;
        if (p == end) break;
        if (*p++ == kESC) {
          state_ = stateOSCEscape;  // the ESC is collected once we know what it starts
        } else {
          Collect(p - 1, p);
          Finish(1);
        }
        break;
      }
      case stateOSCEscape:
        if (*p == '\\') {
          ++p;
          StringTerminator();
        } else {
          // Abandon the OSC; this ESC starts a new sequence and the byte is
          // handled as the one after it.
          Flush();
          Begin();
          state_ = stateEscape;
        }
        break;
    }
  }
  events_ = nullptr;
  out_ = nullptr;
  return result;
}

}  // namespace vormel::program_status
