/*
 * Frames a payload as a 4-byte big-endian length followed by its bytes. WriteFrame sends head and
 * payload as one buffer in a single Write call. ReadFrameMax checks the head against the smaller
 * of max and MaxFrame, then hands the payload to ReadGrowing, which lets out grow only as bytes
 * arrive.
 */
#include "core/protocol/frame.h"

#include <algorithm>

#include <fmt/format.h>

namespace vormel::protocol {

const errors::Error ErrFrameTooLarge = errors::New("protocol: frame exceeds MaxFrame");

errors::Status WriteFrame(Writer& w, std::string_view payload) {
  // Checked before any buffer is built: exactly MaxFrame bytes passes, and one byte more writes
  // nothing.
  if (payload.size() > MaxFrame) {
    return errors::Fail(errors::WrapSuffix(ErrFrameTooLarge, fmt::format("{} bytes", payload.size())));
  }
  std::string buf;
  buf.resize(4 + payload.size());
  auto n = std::uint32_t(payload.size());
  buf[0] = char(n >> 24);
  buf[1] = char(n >> 16);
  buf[2] = char(n >> 8);
  buf[3] = char(n);
  std::copy(payload.begin(), payload.end(), buf.begin() + 4);
  return w.Write(buf);
}

errors::Result<std::string> ReadFrameMax(Reader& r, std::uint32_t max) {
  unsigned char head[4];
  if (auto st = ReadFull(r, std::span<char>(reinterpret_cast<char*>(head), 4)); !st) {
    return errors::Fail(st.error());
  }
  std::uint32_t n = std::uint32_t(head[0]) << 24 | std::uint32_t(head[1]) << 16 | std::uint32_t(head[2]) << 8 | head[3];
  // A caller's max can only lower the limit: a max of 0xFFFFFFFF still allows only MaxFrame.
  std::uint32_t limit = std::min(max, MaxFrame);
  if (n > limit) {
    return errors::Fail(errors::WrapSuffix(ErrFrameTooLarge, fmt::format("{} bytes (max {})", n, limit)));
  }
  std::string payload;
  // An empty payload needs no read, so a stream may end right after a zero head without an error.
  if (n == 0) return payload;
  if (auto st = ReadGrowing(r, payload, n); !st) return errors::Fail(st.error());
  return payload;
}

errors::Status ReadGrowing(Reader& r, std::string& out, std::size_t n) {
  const std::size_t base = out.size();
  std::size_t got = 0;
  std::size_t end = base;  // reads may fill up to here
  while (got < n) {
    // Once the room is filled, add min(bytes left, max(FirstRoom, got)). For an n of 200 KiB the
    // room goes 64, then 128, then 200 KiB.
    if (base + got == end) end = base + got + std::min(n - got, std::max(FirstRoom, got));
    // Nothing is filled before the read writes it: on fresh memory that
    // pass costs about as much as the read itself.
    errors::Result<std::size_t> k = std::size_t(0);
    // The returned length keeps only the bytes the read wrote, so a short or failed read trims out
    // back to base + got.
    out.resize_and_overwrite(end, [&](char* p, std::size_t) {
      k = r.Read(std::span<char>(p + base + got, end - base - got));
      return base + got + (k ? *k : 0);
    });
    // End of stream becomes ErrEOF if no byte of this call came, else ErrUnexpectedEOF. Bytes
    // already appended stay in out.
    if (!k) {
      if (errors::Is(k.error(), errors::ErrEOF))
        return errors::Fail(got == 0 ? errors::ErrEOF : errors::ErrUnexpectedEOF);
      return errors::Fail(k.error());
    }
    got += *k;
  }
  return errors::Ok();
}

}  // namespace vormel::protocol
