/*
 * Turns a stream of length-prefixed protocol frames into readable text. Dump first discards
 * opt.skip bytes through a fixed scratch buffer. It then loops over frames, reading an optional
 * type byte before each one, and appends a header line plus a body formatted by Body. End of
 * stream at a frame boundary returns success. Text for frames read before an error stays in out.
 */
#include "tools/framedump/framedump.h"

#include <array>

#include <fmt/core.h>

#include "core/gofmt/gofmt.h"
#include "core/json/json.h"
#include "core/protocol/frame.h"

namespace vormel::framedump {

namespace {

// Empty payloads skip the JSON check. Payloads that fail validation or indenting are appended
// Go-quoted instead.
void Body(std::string_view payload, std::string& out) {
  if (!payload.empty() && json::Valid(payload)) {
    if (auto pretty = json::Indent(payload)) {
      out += *pretty;
      out += '\n';
      return;
    }
  }
  out += gofmt::Quote(payload);
  out += '\n';
}

}  // namespace

errors::Status Dump(protocol::Reader& r, const Options& opt, std::string& out) {
  std::array<char, 4096> scratch{};
  for (std::uint64_t left = opt.skip; left > 0;) {
    // Each read is min(left, 4096) bytes, so skip=10000 reads 4096, 4096, then 1808.
    std::size_t n = left < scratch.size() ? std::size_t(left) : scratch.size();
    if (auto st = protocol::ReadFull(r, std::span<char>(scratch.data(), n)); !st) return st;
    left -= n;
  }
  for (std::uint64_t index = 0;; ++index) {
    int type = -1;
    if (opt.typed) {
      char t = 0;
      auto st = protocol::ReadFull(r, std::span<char>(&t, 1));
      if (!st) {
        // End of stream before a type byte is the normal end between frames.
        if (errors::Is(st.error(), errors::ErrEOF)) return errors::Ok();
        return st;
      }
      type = static_cast<unsigned char>(t);
    }
    auto frame = protocol::ReadFrameMax(r, protocol::MaxFrame);
    if (!frame) {
      if (!opt.typed && errors::Is(frame.error(), errors::ErrEOF)) return errors::Ok();
      // In typed mode the type byte was already consumed, so end of stream here means the frame
      // was cut off.
      if (opt.typed && errors::Is(frame.error(), errors::ErrEOF)) return errors::Fail(errors::ErrUnexpectedEOF);
      return errors::Fail(frame.error());
    }
    if (type >= 0) {
      out += fmt::format("#{} type={} len={}\n", index, type, frame->size());
    } else {
      out += fmt::format("#{} len={}\n", index, frame->size());
    }
    Body(*frame, out);
  }
}

}  // namespace vormel::framedump
