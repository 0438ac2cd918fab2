// libFuzzer entry for the first frames a client sends: the init line and the
// auth hello. The input is one frame's payload. Oracles: a refused init line
// leaves the record all zero; an accepted one encodes to a line that is
// accepted again and decodes to the same record; a hello that reads writes
// back to the same record. Built and run by `make fuzz`.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/protocol/frame.h"
#include "core/protocol/handshake.h"
#include "core/protocol/init_line.h"
#include "core/protocol/stream.h"

namespace json = vormel::json;
namespace protocol = vormel::protocol;

namespace {

std::string Framed(std::string_view payload) {
  protocol::StringWriter w;
  if (!protocol::WriteFrame(w, payload)) std::abort();
  return w.Data();
}

void InitLine(std::string_view payload) {
  protocol::StringReader r(Framed(payload));
  protocol::InitLine line;
  if (!protocol::DecodeInitLine(r, &line)) {
    if (!(line == protocol::InitLine{})) std::abort();
    return;
  }
  auto text = json::Marshal(line);
  if (!text) std::abort();
  protocol::StringReader again(Framed(*text));
  protocol::InitLine back;
  if (!protocol::DecodeInitLine(again, &back)) std::abort();
  // An empty argument list is left out when written, as in Go.
  if (line.args && line.args->empty()) line.args.reset();
  if (!(back == line)) std::abort();
}

void Hello(std::string_view payload) {
  protocol::StringReader r(Framed(payload));
  protocol::AuthHello hello;
  if (!protocol::ReadAuthExpect(r, protocol::KindHello, &hello)) return;
  (void)hello.ValidateClientSource();  // only its survival is checked
  auto first = json::Marshal(hello);
  if (!first) std::abort();
  protocol::StringWriter w;
  // Escaping may push a full frame past the auth limit; then nothing to check.
  if (!protocol::WriteAuth(w, protocol::KindHello, hello)) return;
  protocol::StringReader again(w.Data());
  protocol::AuthHello back;
  if (!protocol::ReadAuthExpect(again, protocol::KindHello, &back)) std::abort();
  auto second = json::Marshal(back);
  if (!second || *second != *first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  InitLine(in);
  Hello(in);
  return 0;
}
