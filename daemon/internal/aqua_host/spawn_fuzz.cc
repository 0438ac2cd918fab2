// libFuzzer entry for the exchange with an account's host: first byte even,
// the input is the host's reply to a spawn request, read from a socket pair;
// odd, it is a spawn request as the host decodes it. Oracles: a spawn
// succeeds only on a reply that says ok with a real pid and no error, and
// returns that pid; a request that decodes and validates encodes to JSON
// that decodes to the same request; the host's strict decoder accepts only
// what validates.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/json/json.h"
#include "core/osys/osys.h"
#include "daemon/internal/aqua_host/aqua_host.h"
#include "daemon/internal/aqua_host/server.h"

using namespace vormel;

namespace {

void Reply(std::string_view reply) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  if (::write(sv[1], reply.data(), reply.size()) != ssize_t(reply.size())) std::abort();
  ::shutdown(sv[1], SHUT_WR);
  osys::Override<decltype(osys::DialUnix)> dial(
      osys::DialUnix, [&](std::string_view, const context::Context&) -> errors::Result<int> { return sv[0]; });
  aqua_host::Client client{.SocketPath = "/host.sock", .UID = 501, .peerUID = [](int) { return uid_t(501); }};
  const aqua_host::SpawnRequest req{.Sid = std::string(32, 'a'), .Cols = 80, .Rows = 24, .HolderVersion = "v1"};
  aqua_host::Failure why;
  auto pid = client.Spawn(context::Background(), req, &why);
  ::close(sv[1]);
  if (!pid) {
    if (why.host && why.host->Text.empty()) std::abort();
    return;
  }
  aqua_host::SpawnReply r;
  if (reply.size() > aqua_host::kMaxReply || !json::Unmarshal(reply, r)) std::abort();
  if (!r.OK || !r.Error.empty() || r.Pid != *pid || *pid <= 1) std::abort();
}

void Request(std::string_view text) {
  // The host's strict decoder: what it accepts validates and is what the
  // lenient reading of the same bytes gives; what it refuses leaves nothing.
  aqua_host::SpawnRequest strict;
  if (aqua_host::DecodeSpawnRequest(text, strict)) {
    aqua_host::SpawnRequest lenient;
    if (!strict.Validate() || !json::Unmarshal(text, lenient) || !(lenient == strict)) std::abort();
  } else if (!(strict == aqua_host::SpawnRequest{})) {
    std::abort();
  }
  aqua_host::SpawnRequest req;
  if (!json::Unmarshal(text, req) || !req.Validate()) return;
  auto bytes = aqua_host::EncodeSpawnRequest(req);
  if (!bytes) std::abort();
  aqua_host::SpawnRequest back;
  if (!json::Unmarshal(*bytes, back) || !(back == req) || !back.Validate()) std::abort();
  (void)req.HolderArgv();  // only their survival is checked
  (void)req.HarnessHostArgv();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    Reply(in);
  } else {
    Request(in);
  }
  return 0;
}
