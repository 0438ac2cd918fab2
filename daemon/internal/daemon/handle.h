// The front door of a serving process: one client connection from its
// first byte to its end. The handshake (with the manager's trust and knock
// hooks), the account's broker, who the caller is (identity and stamp),
// the register of connections by key, then the protocol server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/handshake.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/daemon/manager.h"
#include "daemon/internal/serve/handshake.h"
#include "daemon/internal/serve/serve.h"
#include "daemon/internal/serve/stream.h"

namespace vormel::daemon {

// A stream that carries what the root parent learnt of the process that
// connected to it (a handed-over connection). Such a stream's socket is not
// asked again.
class PeerKnown {
 public:
  virtual ~PeerKnown() = default;
  virtual std::optional<std::uint32_t> PeerUID() const = 0;
  virtual std::optional<std::uint32_t> PeerPID() const = 0;
};

// A stream relayed by the gateway, with the client's address as the
// gateway reported it (non-empty: the caller is relayed).
class Relayed {
 public:
  virtual ~Relayed() = default;
  virtual std::string ClientIP() const = 0;
};

// The peer's credentials: the stream's own when it carries them, else a
// unix socket's peer credentials, else none.
PeerCreds PeerOf(serve::Stream& stream);

// The one bound on pre-authentication work of this process.
serve::PreAuthLimit& ProcessPreAuthLimit();

// Replaceable: the serving view of an account's broker (none: the verbs
// that need a broker answer that this process has none).
extern std::function<std::unique_ptr<serve::Hub>(broker::Broker& b)> NewHub;
// Replaceable: called after every authentication with the broker, the
// account and the key fingerprint; does nothing by default.
extern std::function<void(broker::Broker& b, std::string_view account, std::string_view fp)> afterAuth;

// The caller's identity from the handshake's facts. key_infos is the
// account's key list (none: it could not be read).
struct IdentityFacts {
  std::string fp;
  const protocol::AuthHello* hello = nullptr;
  std::string offered_device;
  std::string client_ip;
  std::optional<std::vector<tenant_store::KeyInfo>> keys;
};
broker::AttachIdentity BuildIdentity(const IdentityFacts& facts, std::string_view account);
// "SHA256:" dropped, cut to 12 characters.
std::string ShortFP(std::string_view fp);

class Daemon {
 public:
  // only_account: the account this process serves; a hello for any other
  // is refused (a per-account child). Empty: any account.
  explicit Daemon(Manager* m, std::string only_account = {}) : m_(m), only_account_(std::move(only_account)) {}

  // Serves the connection until its stream ends; the stream is closed.
  errors::Status Handle(const context::Context& ctx, serve::Stream& stream);

  Manager* manager() const { return m_; }

 private:
  errors::Status HandleInner(const context::Context& ctx, serve::Stream& stream);

  Manager* m_;
  std::string only_account_;
};

}  // namespace vormel::daemon
