// The smux version-1 wire: each frame is an 8-byte header (version, command,
// little-endian payload length and stream id) followed by its payload.
// FrameReader cuts frames out of bytes as they arrive from the connection
// and refuses what the protocol does not allow, before any stream sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::stream_mux {

enum class Cmd : std::uint8_t {
  kSyn = 0,  // opens a stream
  kFin = 1,  // ends the sender's half of a stream
  kPsh = 2,  // carries data
  kNop = 3,  // keepalive
  kUpd = 4,  // window update: version 2 only
};

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMaxPayload = 0xffff;

// Every protocol fault of a peer wraps this.
extern const errors::Error ErrInvalidProtocol;  // "stream_mux: invalid protocol"

struct Header {
  std::uint8_t version = 1;
  Cmd cmd = Cmd::kNop;
  std::uint16_t length = 0;
  std::uint32_t sid = 0;
};

void EncodeHeader(const Header& h, std::span<char, kHeaderSize> out);
Header DecodeHeader(std::span<const char, kHeaderSize> in);

// Ok when a session speaking `version` may receive this header.
errors::Status CheckHeader(const Header& h, std::uint8_t version);

struct Frame {
  Header header;
  std::string_view payload;  // valid until the reader's next Space or Commit
};

class FrameReader {
 public:
  explicit FrameReader(std::uint8_t version);

  // Where the next bytes from the connection go; never empty.
  std::span<char> Space();
  void Commit(std::size_t n);
  // The next whole frame, none while one is still incomplete, or the
  // protocol error (which then sticks: the stream is out of step).
  errors::Result<std::optional<Frame>> Next();
  // Bytes held that no frame has taken yet.
  std::size_t Pending() const { return end_ - start_; }

 private:
  std::uint8_t version_;
  std::vector<char> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  errors::Error err_;
};

}  // namespace vormel::stream_mux
