/*
 * Encodes and decodes the 8-byte smux header and cuts whole frames from bytes that a caller writes
 * into Space, confirms with Commit and drains with Next. FrameReader keeps its unread bytes in
 * [start_, end_) of one fixed buffer. Next checks each header before waiting for the payload, so a
 * bad header fails as soon as its 8 bytes are in. Space moves leftover bytes to the front when the
 * tail has too little room.
 */
#include "daemon/internal/stream_mux/frame.h"

#include <cstring>

#include <fmt/core.h>

namespace vormel::stream_mux {

// Every fault is this sentinel with detail added by WrapSuffix, so callers match it with
// errors::Is.
const errors::Error ErrInvalidProtocol = errors::New("stream_mux: invalid protocol");

namespace {

// Room for two of the largest frames, so a whole frame always fits after
// the bytes of the previous one are moved down.
constexpr std::size_t kBufSize = 2 * (kHeaderSize + kMaxPayload) + 2;

}  // namespace

// The layout is version, command, length low byte then high byte, and stream id from low byte to
// high; for example, length 0x1234 is written as 0x34, 0x12.
void EncodeHeader(const Header& h, std::span<char, kHeaderSize> out) {
  out[0] = static_cast<char>(h.version);
  out[1] = static_cast<char>(h.cmd);
  out[2] = static_cast<char>(h.length & 0xff);
  out[3] = static_cast<char>(h.length >> 8);
  for (int i = 0; i < 4; i++) out[4 + i] = static_cast<char>((h.sid >> (8 * i)) & 0xff);
}

Header DecodeHeader(std::span<const char, kHeaderSize> in) {
  // Each byte goes through unsigned char first, so 0x80 and above do not sign-extend where char is
  // signed.
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])); };
  Header h;
  h.version = static_cast<std::uint8_t>(b(0));
  // The command byte is cast without a range check; CheckHeader refuses values past kNop.
  h.cmd = static_cast<Cmd>(b(1));
  h.length = static_cast<std::uint16_t>(b(2) | (b(3) << 8));
  h.sid = b(4) | (b(5) << 8) | (b(6) << 16) | (b(7) << 24);
  return h;
}

errors::Status CheckHeader(const Header& h, std::uint8_t version) {
  if (h.version != version) {
    return errors::Fail(errors::WrapSuffix(ErrInvalidProtocol, fmt::format("version {}", h.version)));
  }
  const auto cmd = static_cast<std::uint8_t>(h.cmd);
  // Version 1 has no window updates; anything past them is unknown anyway.
  if (cmd > static_cast<std::uint8_t>(Cmd::kNop)) {
    return errors::Fail(errors::WrapSuffix(ErrInvalidProtocol, fmt::format("command {}", cmd)));
  }
  // Only kPsh may carry a payload; a nonzero length on any other command is a fault.
  if (h.cmd != Cmd::kPsh && h.length != 0) {
    return errors::Fail(
        errors::WrapSuffix(ErrInvalidProtocol, fmt::format("{} payload bytes on command {}", h.length, cmd)));
  }
  return errors::Ok();
}

FrameReader::FrameReader(std::uint8_t version) : version_(version), buf_(kBufSize) {}

std::span<char> FrameReader::Space() {
  // Compacts when the buffer is full, or when consumed bytes sit at the front and less than one
  // largest frame of room is left. For example, with start_ 65543 and end_ 131080 of 131088, 65537
  // bytes move down and 65551 bytes of room open up.
  if (end_ == buf_.size() || (start_ > 0 && buf_.size() - end_ < kHeaderSize + kMaxPayload)) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return std::span<char>(buf_.data() + end_, buf_.size() - end_);
}

void FrameReader::Commit(std::size_t n) { end_ += n; }

errors::Result<std::optional<Frame>> FrameReader::Next() {
  // The first protocol error is returned from every later call, with no further decoding.
  if (err_) return errors::Fail(err_);
  if (end_ - start_ < kHeaderSize) return std::nullopt;
  Header h = DecodeHeader(std::span<const char, kHeaderSize>(buf_.data() + start_, kHeaderSize));
  if (auto st = CheckHeader(h, version_); !st) {
    err_ = st.error();
    return errors::Fail(err_);
  }
  // A valid header whose payload is not all here yet waits for more bytes, and start_ stays put.
  if (end_ - start_ < kHeaderSize + h.length) return std::nullopt;
  // The payload points into buf_, so the next Space may move or overwrite it.
  Frame f{h, std::string_view(buf_.data() + start_ + kHeaderSize, h.length)};
  start_ += kHeaderSize + h.length;
  // When every byte is consumed both ends go back to zero, so the next Space needs no memmove.
  if (start_ == end_) start_ = end_ = 0;
  return f;
}

}  // namespace vormel::stream_mux
