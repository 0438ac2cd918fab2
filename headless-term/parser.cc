/*
 * Turns a byte stream into handler calls: decoded printable characters, C0 controls, and ESC, CSI,
 * OSC, DCS and SOS/PM/APC sequences. Feed runs a fast path for printable ASCII and for the
 * parameter digits of control sequences, and hands every other byte to step, the general state
 * machine; groundByte and utf8Byte decode text. All parse state (state_, the pending UTF-8
 * sequence, parameters, intermediates and the string buffer) lives in members, so input may be cut
 * anywhere between Feed calls. Printable characters collect in print_ and are flushed before any
 * other handler call, except that csiDispatch hands them over together with the sequence.
 */
#include "headless-term/parser.h"

#include <algorithm>

namespace vormel::headlessterm {

namespace {
constexpr std::uint8_t kESC = 0x1B;
// CAN and SUB cancel whatever sequence or control string is in progress, from any state.
constexpr std::uint8_t kCAN = 0x18;
constexpr std::uint8_t kSUB = 0x1A;
constexpr std::uint8_t kBEL = 0x07;
}  // namespace

// Buffered printable characters are discarded, not flushed, and a half-read UTF-8 sequence is
// dropped without a U+FFFD.
void Parser::Reset() {
  printLen_ = 0;
  state_ = State::Ground;
  need_ = 0;
  clear();
  str_.clear();
  strEsc_ = false;
}

// No byte is held back between calls except as parse state: a sequence or UTF-8 character cut at
// the end of one call resumes in the next, and the final flush delivers every printable character
// decoded so far before returning.
void Parser::Feed(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // Taken only with no UTF-8 sequence pending: otherwise an ASCII byte must first pass through
    // groundByte so utf8Abort emits U+FFFD, e.g. E4 B8 'A' gives U+FFFD then 'A'.
    if (state_ == State::Ground && need_ == 0) {
      // Printable ASCII run: the common case. Find its end, then copy it
      // into the print buffer, handing over full buffers.
      const auto* run = p;
      while (p < end && unsigned(*p) - 0x20u < 0x5Fu) p++;
      while (run < p) {
        if (printLen_ == kPrintBuf) flush();
        const std::size_t n = std::min(std::size_t(p - run), kPrintBuf - printLen_);
        char32_t* out = print_ + printLen_;
        if (n == 1)
          out[0] = run[0];  // coloured output: one character between sequences
        else
          for (std::size_t i = 0; i < n; i++) out[i] = run[i];
        printLen_ += n;
        run += n;
      }
      if (p == end) break;
      // ESC [ straight after text, the start of most control sequences:
      // the same steps as the escape and CSI-entry states take for them.
      if (*p == kESC && end - p >= 2 && p[1] == '[') {
        // clear() leaves printLen_ alone, so the run just copied stays buffered and csiDispatch
        // passes it along with the sequence. A lone ESC at the end of the input fails the two-byte
        // test and goes through step instead.
        clear();
        state_ = State::CsiEntry;
        p += 2;
        // A private marker is accepted only straight after ESC [, matching the CsiEntry rule in
        // step.
        if (p < end && *p >= '<' && *p <= '?') {
          prefix_ = *p++;
          state_ = State::CsiParam;
        }
      }
    }
    // Reached from the fast path above, for a sequence carried over from an earlier Feed, or after
    // step has just entered a CSI state.
    if (state_ == State::CsiEntry || state_ == State::CsiParam) {
      // Parameter bytes and the final byte of a control sequence; the
      // parameter state stays in locals for the run of digits.
      std::int32_t cur = cur_;
      int count = params_.count;
      std::uint32_t subMask = params_.subMask;
      bool nextSub = nextSub_;
      bool saw = false;
      while (p < end) {
        const std::uint8_t b = *p;
        const unsigned d = unsigned(b) - '0';
        if (d <= 9) {
          // cur never exceeds kMaxValue, so cur * 10 + 9 stays far inside int32 range;
          // "99999999999" saturates to 65535.
          cur = cur < 0 ? std::int32_t(d) : std::min<std::int32_t>(cur * 10 + std::int32_t(d), Params::kMaxValue);
        } else if (b == ';' || b == ':') {
          // ';' or ':' ends the current parameter.
          if (count < Params::kMax) {
            if (nextSub) subMask |= 1u << count;
            params_.value[count++] = cur;
          }
          cur = -1;
          nextSub = b == ':';
        } else {
          break;
        }
        saw = true;
        p++;
      }
      // Written back before csiDispatch, whose finishParams reads the members, and so a sequence
      // cut at the end of this input resumes correctly on the next Feed.
      cur_ = cur;
      params_.count = count;
      params_.subMask = subMask;
      nextSub_ = nextSub;
      // Only after a parameter byte does the state become CsiParam; with none, CsiEntry stays, so
      // a following '<'..'?' is still taken as the private marker.
      if (saw) {
        sawParam_ = true;
        state_ = State::CsiParam;
      }
      if (p < end && *p >= 0x40 && *p <= 0x7E) csiDispatch(*p++);
      // After a dispatch the loop restarts at the top so the printable fast path resumes; a byte
      // that is neither parameter nor final (control, intermediate, marker) falls through to step.
      if (p == end || state_ == State::Ground) continue;
    }
    step(*p++);
  }
  flush();
}

// One U+FFFD stands for the whole unfinished sequence, however many bytes of it were read.
void Parser::utf8Abort() {
  if (need_ > 0) {
    need_ = 0;
    emit(0xFFFD);
  }
}

void Parser::utf8Byte(std::uint8_t b) {
  if (need_ == 0) {
    if (b >= 0xC2 && b <= 0xDF) {
      need_ = 1;
      cp_ = b & 0x1F;
      lo_ = 0x80, hi_ = 0xBF;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need_ = 2;
      cp_ = b & 0x0F;
      // The first continuation byte gets a narrower range for some leads: after E0 only A0..BF (no
      // overlongs), after ED only 80..9F (no surrogates), after F0 only 90..BF, after F4 only
      // 80..8F (nothing above U+10FFFF). C0, C1 and F5..FF never start a sequence.
      lo_ = b == 0xE0 ? 0xA0 : 0x80;
      hi_ = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need_ = 3;
      cp_ = b & 0x07;
      lo_ = b == 0xF0 ? 0x90 : 0x80;
      hi_ = b == 0xF4 ? 0x8F : 0xBF;
    } else {
      emit(0xFFFD);  // stray continuation byte or a byte that never starts a sequence
    }
    return;
  }
  // Example ED A0 80: A0 exceeds hi_ 9F, so U+FFFD; A0 is reread as a stray continuation (U+FFFD)
  // and so is 80, three in all.
  if (b < lo_ || b > hi_) {
    // The sequence so far is one malformed unit; the byte starts afresh.
    need_ = 0;
    emit(0xFFFD);
    // The recursion is at most one level deep, since need_ is already zero.
    utf8Byte(b);
    return;
  }
  // Each continuation adds six bits: E4 B8 80 gives 0x4, then 0x4 << 6 | 0x38 = 0x138, then 0x138
  // << 6 | 0 = 0x4E00.
  cp_ = (cp_ << 6) | (b & 0x3F);
  lo_ = 0x80, hi_ = 0xBF;
  if (--need_ == 0) emit(cp_);
}

// Resets only per-sequence fields; the print buffer, the state and the string buffer are
// untouched.
void Parser::clear() {
  params_.count = 0;
  params_.subMask = 0;
  cur_ = -1;
  sawParam_ = false;
  nextSub_ = false;
  prefix_ = 0;
  interLen_ = 0;
  interOverflow_ = false;
}

// At most two intermediates are kept; a third sets interOverflow_, which makes csiDispatch and
// escDispatch drop the sequence and sends a DCS to DcsIgnore.
void Parser::collect(std::uint8_t b) {
  if (interLen_ < 2)
    inter_[interLen_++] = char(b);
  else
    interOverflow_ = true;
}

// Byte-at-a-time form of the digit loop in Feed, with the same saturation, kMax and sub-parameter
// rules.
inline void Parser::paramByte(std::uint8_t b) {
  sawParam_ = true;
  if (b >= '0' && b <= '9') {
    std::int32_t d = b - '0';
    cur_ = cur_ < 0 ? d : std::min<std::int32_t>(cur_ * 10 + d, Params::kMaxValue);
    return;
  }
  // ';' or ':' ends the current parameter.
  if (params_.count < Params::kMax) {
    if (nextSub_) params_.subMask |= 1u << params_.count;
    params_.value[params_.count++] = cur_;
  }
  cur_ = -1;
  nextSub_ = b == ':';
}

// The last parameter is stored only if some parameter byte was seen, so ESC [ m has count 0 while
// ESC [ ; m has two missing values.
inline void Parser::finishParams() {
  if (sawParam_ && params_.count < Params::kMax) {
    if (nextSub_) params_.subMask |= 1u << params_.count;
    params_.value[params_.count++] = cur_;
  }
  sawParam_ = false;
  cur_ = -1;
}

// Flushing first keeps the order: text printed before the control reaches the handler before it.
void Parser::execute(std::uint8_t b) {
  flush();
  handler_->Execute(b);
}

// The printable run before an escape stays buffered until the next handler
// call: a control sequence can then reach the handler together with it.
void Parser::enterEscape() {
  clear();
  state_ = State::Escape;
}

// printLen_ is zeroed before the call, so the handler gets the run exactly once. A sequence with
// too many intermediates is dropped with its run still buffered, to go out at the next flush.
[[gnu::always_inline]] inline void Parser::csiDispatch(std::uint8_t final) {
  finishParams();
  state_ = State::Ground;
  if (interOverflow_) return;
  std::span<const char32_t> run(print_, printLen_);
  printLen_ = 0;
  handler_->PrintThenCsiDispatch(run, params_, prefix_, std::string_view(inter_, std::size_t(interLen_)), final);
}

void Parser::escDispatch(std::uint8_t final) {
  state_ = State::Ground;
  if (interOverflow_) return;
  flush();
  handler_->EscDispatch(std::string_view(inter_, std::size_t(interLen_)), final);
}

// params_, prefix_ and inter_ are left as they are, so the DCS header collected before the string
// is still there for DcsDispatch at its end.
void Parser::startString(StringKind kind, State state) {
  flush();
  strKind_ = kind;
  state_ = state;
  str_.clear();
  strOverflow_ = false;
  strEsc_ = false;
  switch (kind) {
    case StringKind::OSC: strCap_ = kMaxOSC; break;
    case StringKind::DCS: strCap_ = kMaxDCS; break;
    case StringKind::APC: strCap_ = kMaxAPC; break;
    case StringKind::PM: strCap_ = kMaxPM; break;
    case StringKind::SOS: strCap_ = kMaxSOS; break;
  }
}

// Bytes past the cap are dropped but the string keeps running to its terminator; the handler then
// sees overflowed set.
void Parser::putString(std::uint8_t b) {
  if (str_.size() < strCap_)
    str_.push_back(char(b));
  else
    strOverflow_ = true;
}

// The state returns to Ground before dispatch. A DcsIgnore string dispatches nothing. Buffers up
// to 64 KiB are moved back into str_ for reuse; a larger one is freed with data.
void Parser::endString(std::string_view terminator) {
  flush();
  State was = state_;
  state_ = State::Ground;
  std::string data = std::move(str_);
  str_.clear();
  if (was == State::DcsIgnore) return;
  switch (strKind_) {
    case StringKind::OSC: handler_->OscDispatch(data, terminator, strOverflow_); break;
    case StringKind::DCS:
      handler_->DcsDispatch(params_, prefix_, std::string_view(inter_, std::size_t(interLen_)), dcsFinal_, data,
                            strOverflow_);
      break;
    default: handler_->StringDispatch(strKind_, data, strOverflow_); break;
  }
  // Keep the allocation small after a huge string.
  if (data.capacity() <= (64u << 10)) {
    data.clear();
    str_ = std::move(data);
  }
}

void Parser::step(std::uint8_t b) {
  // Control strings first: everything but their terminators is data.
  if (state_ == State::OscString || state_ == State::SosPmApcString || state_ == State::DcsPassthrough ||
      state_ == State::DcsIgnore) {
    if (strEsc_) {
      strEsc_ = false;
      if (b == '\\') {
        endString("\x1b\\");
        return;
      }
      // Any other byte after ESC ends the string and begins a new sequence.
      endString("\x1b\\");
      enterEscape();
      step(b);
      return;
    }
    if (b == kESC) {
      strEsc_ = true;
      return;
    }
    // The string is abandoned with no dispatch, and unlike in other states CAN and SUB are not
    // executed.
    if (b == kCAN || b == kSUB) {
      state_ = State::Ground;
      str_.clear();
      return;
    }
    if (b == kBEL && state_ == State::OscString) {
      endString("\a");
      return;
    }
    // In DCS and SOS/PM/APC bodies, C0 bytes other than ESC, CAN and SUB are kept as data.
    if (b < 0x20 && state_ == State::OscString) return;  // other controls are ignored inside OSC
    if (b == 0x7F && state_ != State::SosPmApcString) return;
    if (state_ == State::DcsIgnore) return;
    putString(b);
    return;
  }

  // Anywhere transitions.
  if (b == kESC) {
    // Aborting UTF-8 first puts U+FFFD ahead of the escape: E4 B8 ESC [ m X prints U+FFFD then X.
    utf8Abort();
    enterEscape();
    return;
  }
  if (b == kCAN || b == kSUB) {
    utf8Abort();
    state_ = State::Ground;
    execute(b);
    return;
  }

  switch (state_) {
    case State::Ground: groundByte(b); return;

    case State::Escape:
      // A C0 control inside an escape runs at once and leaves the escape in progress.
      if (b < 0x20) {
        execute(b);
      } else if (b <= 0x2F) {
        collect(b);
        state_ = State::EscapeIntermediate;
      } else if (b == '[') {
        state_ = State::CsiEntry;
      } else if (b == ']') {
        startString(StringKind::OSC, State::OscString);
      } else if (b == 'P') {
        state_ = State::DcsEntry;
      } else if (b == 'X') {
        startString(StringKind::SOS, State::SosPmApcString);
      } else if (b == '^') {
        startString(StringKind::PM, State::SosPmApcString);
      } else if (b == '_') {
        startString(StringKind::APC, State::SosPmApcString);
      } else if (b <= 0x7E) {
        escDispatch(b);
      } else {
        state_ = State::Ground;  // DEL and 8-bit bytes end a broken escape
      }
      return;

    case State::EscapeIntermediate:
      if (b < 0x20) {
        execute(b);
      } else if (b <= 0x2F) {
        collect(b);
      } else if (b <= 0x7E) {
        escDispatch(b);
      } else {
        state_ = State::Ground;
      }
      return;

    case State::CsiEntry:
    case State::CsiParam:
      if (b < 0x20) {
        execute(b);
      } else if (b <= 0x2F) {
        collect(b);
        state_ = State::CsiIntermediate;
      } else if ((b >= '0' && b <= '9') || b == ';' || b == ':') {
        paramByte(b);
        state_ = State::CsiParam;
      } else if (b <= 0x3F) {
        // A private marker is only valid first.
        if (state_ == State::CsiEntry) {
          prefix_ = b;
          state_ = State::CsiParam;
        } else {
          state_ = State::CsiIgnore;
        }
      } else if (b <= 0x7E) {
        csiDispatch(b);
      }  // DEL and 8-bit bytes are ignored inside a sequence
      return;

    case State::CsiIntermediate:
      if (b < 0x20) {
        execute(b);
      } else if (b <= 0x2F) {
        collect(b);
      } else if (b <= 0x3F) {
        state_ = State::CsiIgnore;
      } else if (b <= 0x7E) {
        csiDispatch(b);
      }
      return;

    // Swallows the rest of a malformed sequence up to its final byte; controls inside still
    // execute.
    case State::CsiIgnore:
      if (b < 0x20) {
        execute(b);
      } else if (b >= 0x40 && b <= 0x7E) {
        state_ = State::Ground;
      }
      return;

    case State::DcsEntry:
    case State::DcsParam:
      // In a DCS header, C0 controls are dropped rather than executed.
      if (b < 0x20) return;
      if (b <= 0x2F) {
        collect(b);
        state_ = State::DcsIntermediate;
      } else if ((b >= '0' && b <= '9') || b == ';' || b == ':') {
        paramByte(b);
        state_ = State::DcsParam;
      } else if (b <= 0x3F) {
        if (state_ == State::DcsEntry) {
          prefix_ = b;
          state_ = State::DcsParam;
        } else {
          // A malformed DCS header still swallows its whole body through DcsIgnore, up to the
          // terminator.
          startString(StringKind::DCS, State::DcsIgnore);
        }
      } else if (b <= 0x7E) {
        // The parameters are completed now because they must survive the body unchanged until
        // DcsDispatch.
        finishParams();
        dcsFinal_ = b;
        startString(StringKind::DCS, interOverflow_ ? State::DcsIgnore : State::DcsPassthrough);
      }
      return;

    case State::DcsIntermediate:
      if (b < 0x20) return;
      if (b <= 0x2F) {
        collect(b);
      } else if (b <= 0x3F) {
        startString(StringKind::DCS, State::DcsIgnore);
      } else if (b <= 0x7E) {
        finishParams();
        dcsFinal_ = b;
        startString(StringKind::DCS, interOverflow_ ? State::DcsIgnore : State::DcsPassthrough);
      }
      return;

    default: return;
  }
}

void Parser::groundByte(std::uint8_t b) {
  // Every byte of 0x80 and up goes to the decoder, so 8-bit C1 codes are never controls; C2 9B
  // prints U+009B.
  if (b >= 0x80) {
    utf8Byte(b);
    return;
  }
  utf8Abort();
  if (b < 0x20) {
    execute(b);
  } else if (b < 0x7F) {
    emit(b);
  }  // DEL is ignored
}

}  // namespace vormel::headlessterm
