/*
 * Writes the register record as a JSON frame and reads stream headers. ReadStreamHeader limits the
 * frame to MaxStreamHeader and passes the payload to DecodeStreamHeader, which writes *out only
 * once the header names a stream or a control stream.
 */
#include "core/protocol/gateway.h"

#include "core/protocol/frame.h"

namespace vormel::protocol {

const errors::Error ErrEmptyStreamHeader = errors::New("protocol: stream header: empty name");

errors::Status WriteRegister(Writer& w, std::string_view name, bool e2e_required, bool want_identity) {
  auto text = json::Marshal(Register{std::string(name), e2e_required, want_identity});
  if (!text) return errors::Fail(text.error());
  return WriteFrame(w, *text);
}

errors::Status ReadStreamHeader(Reader& r, StreamHeader* out) {
  *out = StreamHeader{};
  auto payload = ReadFrameMax(r, MaxStreamHeader);
  if (!payload) return errors::Fail(payload.error());
  return DecodeStreamHeader(*payload, out);
}

errors::Status DecodeStreamHeader(std::string_view payload, StreamHeader* out) {
  *out = StreamHeader{};
  StreamHeader h;
  // Decoded into a local, so bad JSON leaves *out empty.
  if (auto st = json::Unmarshal(payload, h); !st) return st;
  if (h.name.empty() && h.control.empty()) return errors::Fail(ErrEmptyStreamHeader);
  *out = std::move(h);
  return errors::Ok();
}

}  // namespace vormel::protocol
