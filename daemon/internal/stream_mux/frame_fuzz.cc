// Bytes from the gateway cut into frames: however they arrive in pieces,
// the frames (and the point of a protocol fault) are those of the whole
// input read at once, and the frames written back are the input's bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/internal/stream_mux/frame.h"

namespace {

using vormel::stream_mux::Frame;
using vormel::stream_mux::FrameReader;
using vormel::stream_mux::kHeaderSize;

struct Cut {
  std::string wire;  // the frames re-encoded
  bool fault = false;
};

Cut Read(const std::uint8_t* data, std::size_t size, std::size_t chunk) {
  FrameReader r(1);
  Cut out;
  std::size_t off = 0;
  while (off < size && !out.fault) {
    auto space = r.Space();
    if (space.empty()) std::abort();
    std::size_t n = std::min<std::size_t>({chunk, space.size(), size - off});
    std::copy_n(data + off, n, space.data());
    r.Commit(n);
    off += n;
    for (;;) {
      auto f = r.Next();
      if (!f) {
        out.fault = true;
        break;
      }
      if (!*f) break;
      const Frame& fr = **f;
      if (fr.payload.size() != fr.header.length) std::abort();
      std::string h(kHeaderSize, '\0');
      vormel::stream_mux::EncodeHeader(fr.header, std::span<char, kHeaderSize>(h.data(), kHeaderSize));
      out.wire += h;
      out.wire.append(fr.payload);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = 1 + data[0] % 64;
  const Cut whole = Read(data + 1, size - 1, size);
  const Cut pieces = Read(data + 1, size - 1, chunk);
  if (whole.wire != pieces.wire || whole.fault != pieces.fault) std::abort();
  if (whole.wire.size() > size - 1) std::abort();
  if (whole.wire != std::string(reinterpret_cast<const char*>(data + 1), whole.wire.size())) std::abort();
  return 0;
}
