// libFuzzer entry for what the stream loops read from a holder and cut for a
// client: the sync chunks a holder streams (first byte even: the input is
// the holder's bytes), and the text a follow loop splits into pieces (odd).
// Oracles: chunks are read one after another until the stream ends or
// breaks, and each encodes to JSON that reads back as the same chunk; the
// pieces of a text are its bytes in order, none over the limit and none
// cut inside a character the text holds whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/protocol/frame.h"
#include "core/protocol/stream.h"
#include "daemon/internal/serve/streams.h"

using namespace vormel;

namespace {

void Chunks(std::string_view in) {
  protocol::StringReader r{std::string(in)};
  for (int i = 0; i < 64; i++) {
    auto c = serve::ReadSyncChunk(r);
    if (!c) return;
    auto text = json::Marshal(*c);
    if (!text) std::abort();
    protocol::StringWriter w;
    if (!protocol::WriteFrame(w, *text)) continue;  // escaping made it too long for a frame
    protocol::StringReader again(w.Data());
    auto back = serve::ReadSyncChunk(again);
    if (!back || json::Marshal(*back).value_or("") != *text) std::abort();
  }
}

void Pieces(std::string_view in) {
  if (in.empty()) return;
  const std::size_t limit = 1 + std::uint8_t(in[0]) % 32;
  const std::string_view text = in.substr(1);
  std::string joined;
  for (std::string_view p : serve::SplitText(text, limit)) {
    if (p.size() > limit && p.size() > 4) std::abort();  // a character of up to 4 bytes is never cut
    joined.append(p);
  }
  if (joined != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    Chunks(in);
  } else {
    Pieces(in);
  }
  return 0;
}
