// libFuzzer entry for the server handshake: the input is everything a client
// sends on a new stream (hello, signature answer, anything after). The
// account trusts two fixed keys, so an input that offers them gets as far as
// the signature check, and any other single key may knock. Oracles: the
// handshake never logs the client in and never lets a key knock, since the
// challenge holds a fresh nonce that no input can have signed; it answers
// with whole handshake frames, at most one of them a result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/protocol/handshake.h"
#include "core/protocol/stream.h"
#include "core/ssh_key/ssh_key.h"
#include "daemon/internal/serve/handshake.h"
#include "daemon/internal/serve/stream.h"

using namespace vormel;

namespace {

// A client stream over fixed bytes.
class BytesStream final : public serve::Stream {
 public:
  explicit BytesStream(std::string_view in) : in_(std::string(in)) {}
  errors::Result<std::size_t> Read(std::span<char> buf) override { return in_.Read(buf); }
  errors::Status Write(std::string_view data) override {
    if (out_.Data().size() + data.size() > (1u << 20)) std::abort();  // the handshake answers in a few frames
    return out_.Write(data);
  }
  void Close() override {}
  void SetDeadline(std::optional<context::Clock::time_point>) override {}
  const std::string& Out() { return out_.Data(); }

 private:
  protocol::StringReader in_;
  protocol::StringWriter out_;
};

std::vector<ssh_key::PublicKey> Trusted() {
  static const auto keys = [] {
    std::vector<ssh_key::PublicKey> k;
    for (const char* line :
         {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDvME76pSUXKHJX/zcikr2ZIojwkymccvuY6oZh8I2nF",
          "ecdsa-sha2-nistp256 "
          "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBGaRZxfg0b2KJepU7Oe32eYh/mWIexoylmAZAQFOvoWSPxgnk/"
          "wiZpAXcgbWY2glUNnKfwCm5rsCeA743zQ9ZK8="}) {
      auto parsed = ssh_key::ParseAuthorizedKey(line);
      if (!parsed) std::abort();
      k.push_back(parsed->key);
    }
    return k;
  }();
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BytesStream stream(std::string_view(reinterpret_cast<const char*>(data), size));
  serve::AuthConfig cfg;
  cfg.trust = [](std::string_view) -> errors::Result<serve::Trust> { return serve::Trust{Trusted(), std::nullopt}; };
  cfg.instance_id = "fuzz-instance";
  cfg.server_version = "dev";
  cfg.knock = [](std::string_view, const ssh_key::PublicKey&, std::string_view) -> errors::Status { std::abort(); };
  cfg.config_dir = "/nonexistent";
  auto got = serve::AuthenticateStream(context::Background(), stream, cfg);
  if (got) std::abort();
  protocol::StringReader answers(stream.Out());
  int results = 0;
  while (!answers.Rest().empty()) {
    auto f = protocol::ReadAuth(answers);
    if (!f) std::abort();
    if (f->kind == protocol::KindResult) results++;
  }
  if (results > 1) std::abort();
  return 0;
}
