// The server side of the handshake that opens every client stream: read
// auth.hello, prove possession of one offered key with a signed challenge
// (one round, never more), let a single unknown key knock, and answer with
// exactly one auth.result (none for a foreign local peer that offers no key
// of the account). Every member of the hello but `user` and `pubkeys` is a
// claim: none of them takes part in any decision made here.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/handshake.h"
#include "core/ssh_key/ssh_key.h"
#include "daemon/internal/box_identity/box_identity.h"
#include "daemon/internal/serve/stream.h"

namespace vormel::serve {

// A knock hook returns it when it enrolled the proven key itself.
extern const errors::Error ErrKnockEnrolled;  // "serve: knock enrolled the proven key"
// Wrapped into the refusal of a foreign local peer.
extern const errors::Error ErrPeerNotAccount;  // "serve: the peer is not the account it names"
// Handshake found no free pre-authentication slot.
extern const errors::Error ErrTooManyUnauthenticated;  // "serve: too many connections authenticating"

// The refusal texts a client can see in auth.result.
inline constexpr std::string_view kBadHello = "bad auth hello";
inline constexpr std::string_view kTooManyKeys = "too many offered keys";
inline constexpr std::string_view kAuthFailed = "authentication failed";

// A local peer whose uid is not the account's: it may log in only with one
// of the account's enrolled keys, and it is not told why it may not.
struct ForeignPeer {
  int UID = 0;
  std::string Account;
  std::vector<ssh_key::PublicKey> Keys;  // the keys enrolled for Account

  // "serve: peer uid %d is not account %q"
  std::string Text() const;
};

// What the trust source answers for an account: its enrolled keys (maybe
// none), or that the peer is foreign to it.
struct Trust {
  std::vector<ssh_key::PublicKey> keys;
  std::optional<ForeignPeer> foreign;
};
using TrustSource = std::function<errors::Result<Trust>(std::string_view user)>;

// Called after a proven possession of the single offered key that the
// account does not trust: records a knock (nothing returned), enrolls the
// key (ErrKnockEnrolled) or fails.
using KnockHook =
    std::function<errors::Status(std::string_view user, const ssh_key::PublicKey& key, std::string_view device)>;

// Per account, the name under which the client knows this box.
class BoxNames {
 public:
  virtual ~BoxNames() = default;
  virtual box_identity::Identity Load(std::string_view user) = 0;
  virtual errors::Status Store(std::string_view user, const box_identity::Identity& id) = 0;
};

// A handshake that did not log the client in, for the audit log.
struct Refusal {
  std::string user;    // the hello's account when it passed the name rule, else empty
  std::string key_fp;  // the key that was challenged or knocked, else empty
  std::string answer;  // the auth.result error text; empty when none was sent
  errors::Error err;   // the handshake's error
  // A failed possession proof of a knock, which err does not carry (the
  // refusal stays the trust-list one).
  errors::Error proof_err;
};

struct AuthConfig {
  TrustSource trust;
  std::string instance_id;  // bound into every challenge, hashed into host_fp
  std::string server_version;
  KnockHook knock;  // empty: unknown keys are refused
  std::function<std::string(std::string_view user)> upload_root;
  std::function<std::vector<protocol::ExtensionInfo>(std::string_view user)> advertise;
  std::function<bool(std::string_view user)> aqua_first;
  BoxNames* box_names = nullptr;
  // Where this box's names are read; empty: the system configuration folder.
  std::string config_dir;
  // Told of every refusal, after the answer went out.
  std::function<void(const Refusal&)> refused;
};

struct Authenticated {
  std::string user;
  std::int64_t version = 0;  // the hello's v when at most 1, else 1
  ssh_key::PublicKey key;    // the proven key
  protocol::AuthHello hello;
};

// One handshake on the stream. The caller bounds it in time and closes
// the stream on failure (Handshake below does both).
errors::Result<Authenticated> AuthenticateStream(const context::Context& ctx, Stream& stream, const AuthConfig& cfg);

// The device word of the offered line whose key is `key`: the first word
// of its comment when it is a valid device name; else empty.
std::string OfferedDevice(const ssh_key::PublicKey& key, const protocol::AuthHello& hello);

// An audit hook for AuthConfig::refused: one "auth.refused" line per
// refusal in the data folder's audit log, filed under "unknown" (the
// caller proved no key) with the key concerned and the error.
std::function<void(const Refusal&)> AuditRefusals(std::string data_dir, std::string client_ip);

// Pre-authentication work is bounded: at most this many streams handshake
// at once, each within the time limit.
inline constexpr std::size_t kMaxUnauthenticated = 64;
inline constexpr std::chrono::seconds kHandshakeTimeout{30};

// Counts streams that are still in their handshake.
class PreAuthLimit {
 public:
  explicit PreAuthLimit(std::size_t max = kMaxUnauthenticated) : max_(max) {}
  PreAuthLimit(const PreAuthLimit&) = delete;
  PreAuthLimit& operator=(const PreAuthLimit&) = delete;

  // A held slot; destroying it frees the slot.
  class Slot {
   public:
    Slot(Slot&& o) noexcept : limit_(std::exchange(o.limit_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class PreAuthLimit;
    explicit Slot(PreAuthLimit* l) : limit_(l) {}
    PreAuthLimit* limit_;
  };

  // A slot, or nothing when all are taken.
  std::optional<Slot> TryTake();
  std::size_t InUse() const;

 private:
  mutable std::mutex mu_;
  std::size_t max_;
  std::size_t used_ = 0;
};

// AuthenticateStream bounded: without a free slot the stream is closed
// unanswered (ErrTooManyUnauthenticated); otherwise the stream's deadline
// is now + timeout (or the context's, if earlier) for the whole exchange,
// cleared after a success. Every failure closes the stream.
errors::Result<Authenticated> Handshake(const context::Context& ctx, Stream& stream, PreAuthLimit& limit,
                                        const AuthConfig& cfg, std::chrono::nanoseconds timeout = kHandshakeTimeout);

}  // namespace vormel::serve
