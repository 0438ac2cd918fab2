// libFuzzer entry for reading length frames and control frames from a byte
// stream. Oracles: a frame never passes its limit, only the documented errors
// end a stream, and a control frame that was read writes back as one that
// reads the same (and writes the same bytes a second time). Built and run by
// `make fuzz`.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "core/protocol/control.h"
#include "core/protocol/frame.h"
#include "core/protocol/stream.h"

namespace errors = vormel::errors;
namespace protocol = vormel::protocol;

namespace {

// Small, so that the oversized path is reached as often as the normal one.
constexpr std::uint32_t kMax = 4096;

bool EndOfStream(const errors::Error& e) {
  return errors::Is(e, errors::ErrEOF) || errors::Is(e, errors::ErrUnexpectedEOF);
}

void Frames(std::string_view in) {
  protocol::StringReader r{std::string(in)};
  for (;;) {
    const std::size_t before = r.Rest().size();
    auto f = protocol::ReadFrameMax(r, kMax);
    if (!f) {
      if (!EndOfStream(f.error()) && !errors::Is(f.error(), protocol::ErrFrameTooLarge)) std::abort();
      return;
    }
    if (f->size() > kMax || before - r.Rest().size() != 4 + f->size()) std::abort();
    protocol::StringWriter w;
    if (!protocol::WriteFrame(w, *f) || w.Calls() != 1) std::abort();
    protocol::StringReader again(w.Data());
    auto back = protocol::ReadFrameMax(again, kMax);
    if (!back || *back != *f || !again.Rest().empty()) std::abort();
  }
}

// Writes the frame and reads it back.
protocol::ControlFrame RoundTrip(const protocol::ControlFrame& f, std::string& wire) {
  protocol::StringWriter w;
  if (!protocol::WriteControlEncoded(w, f.verb, f.id, f.payload)) std::abort();
  wire = w.Data();
  protocol::StringReader r(wire);
  auto back = protocol::ReadControl(r);
  if (!back || !r.Rest().empty()) std::abort();
  return *back;
}

// The frames whose declared length the input holds: a control stream may
// declare up to MaxFrame, and reading that much for every input would make
// the entry crawl without reaching new code.
std::string_view WholeFrames(std::string_view in) {
  std::size_t at = 0;
  while (in.size() - at >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data() + at);
    const std::size_t n = std::size_t(p[0]) << 24 | std::size_t(p[1]) << 16 | std::size_t(p[2]) << 8 | p[3];
    if (n > in.size() - at - 4) break;
    at += 4 + n;
  }
  return in.substr(0, std::min(in.size(), at + 3));  // and a cut head, for the end-of-stream path
}

void Controls(std::string_view in) {
  protocol::StringReader r{std::string(WholeFrames(in))};
  for (int i = 0; i < 64; i++) {
    auto f = protocol::ReadControl(r);
    if (!f) {
      // A refused frame (empty verb, bad JSON) was consumed: read on.
      if (EndOfStream(f.error())) return;
      continue;
    }
    if (f->verb.empty()) std::abort();
    std::string first, second;
    const protocol::ControlFrame once = RoundTrip(*f, first);
    if (once.verb != f->verb || once.id != f->id) std::abort();
    const protocol::ControlFrame twice = RoundTrip(once, second);
    if (first != second || twice.payload.text != once.payload.text) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Frames(in);
  Controls(in);
  return 0;
}
