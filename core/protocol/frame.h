// Length frames: a 4-byte big-endian payload length, then the payload. Every
// stream of the daemon's protocol is a sequence of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "core/protocol/stream.h"

namespace vormel::protocol {

// The largest payload either side accepts (16 MiB); exactly this many bytes
// is legal.
inline constexpr std::uint32_t MaxFrame = 16u * 1024 * 1024;

// Every oversized frame, on either side, wraps this.
extern const errors::Error ErrFrameTooLarge;  // "protocol: frame exceeds MaxFrame"

// Writes one frame in a single Write call; an oversized payload is refused
// before anything is written.
errors::Status WriteFrame(Writer& w, std::string_view payload);

// Reads one frame whose payload may be at most min(max, MaxFrame) bytes. An
// oversized frame is refused after its head, before anything is allocated or
// read; the stream is then out of step. End of stream before any byte of the
// frame (or of a non-empty payload) is errors::ErrEOF, inside it
// errors::ErrUnexpectedEOF. The payload's room grows as its bytes arrive:
// a peer that announces a large frame and sends little costs little.
errors::Result<std::string> ReadFrameMax(Reader& r, std::uint32_t max);

// Room taken at once for a payload; past it the room at most doubles what
// has arrived.
inline constexpr std::size_t FirstRoom = 64 * 1024;

// Appends exactly n bytes read from r to out, growing out as they arrive
// (FirstRoom at once, then at most double what came). End of stream before
// the first byte is errors::ErrEOF, after it errors::ErrUnexpectedEOF.
errors::Status ReadGrowing(Reader& r, std::string& out, std::size_t n);

}  // namespace vormel::protocol
