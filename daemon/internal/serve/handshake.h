// The server side of the handshake that opens every client stream: read
// auth.hello, prove possession of one offered key with a signed challenge
// (one round, never more), let a single unknown key knock, and answer with
// exactly one auth.result (none for a foreign local peer that offers no key
// of the account). Every member of the hello but `user` and `pubkeys` is a
// claim: none of them takes part in any decision made here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/handshake.h"
#include "core/ssh_key/ssh_key.h"
#include "daemon/internal/audit/audit.h"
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
// caller proved no key) with the key concerned, the error and the peer's
// uid; with a limit, only the lines it admits, and its skipped counts.
std::function<void(const Refusal&)> AuditRefusals(std::string data_dir, std::string client_ip,
                                                  std::optional<std::uint32_t> peer_uid = std::nullopt,
                                                  audit::RefusalLimit* limit = nullptr);

// Pre-authentication work is bounded: at most `max` streams handshake at
// once in a process, each within the time limit. They are shared out by
// source (a local peer's uid, or for a stream with no peer uid, such as one
// relayed by the gateway, the account its hello names): one source holds
// at most `per_source` of the slots, and the process's own uid (the account
// a per-account child serves) has `reserved` of them that no other source
// may take. A stream without a free slot waits for one up to `wait`, then
// gets a refusal it can read and retry on; it is never closed unanswered.
inline constexpr std::size_t kMaxUnauthenticated = 64;
inline constexpr std::chrono::seconds kHandshakeTimeout{30};
// The refusal text of a stream that found no free slot in time.
inline constexpr std::string_view kBusy = "server busy: too many connections authenticating; retry";

struct PreAuthOptions {
  std::size_t max = kMaxUnauthenticated;
  std::size_t reserved = 16;    // of max, for the process's own uid only
  std::size_t per_source = 16;  // of the others, for any one source
  std::size_t max_waiting = 1024;
  std::size_t max_waiting_per_source = 512;
  std::chrono::nanoseconds wait = std::chrono::seconds(10);
};

// Where a stream comes from, as the limit shares slots out.
struct PreAuthSource {
  std::string key;     // "uid 1000", "account alice"
  bool owner = false;  // the process's own uid: it may use the reserved slots
  static PreAuthSource ForUID(std::uint32_t uid, bool owner);
  static PreAuthSource ForAccount(std::string_view account);
};

// Counts streams that are still in their handshake.
class PreAuthLimit {
 public:
  explicit PreAuthLimit(PreAuthOptions opts = {}) : opts_(opts) {}
  PreAuthLimit(const PreAuthLimit&) = delete;
  PreAuthLimit& operator=(const PreAuthLimit&) = delete;

  // A held slot; destroying it frees the slot.
  class Slot {
   public:
    Slot(Slot&& o) noexcept
        : limit_(std::exchange(o.limit_, nullptr)), key_(std::move(o.key_)), reserved_(o.reserved_) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class PreAuthLimit;
    Slot(PreAuthLimit* l, std::string key, bool reserved) : limit_(l), key_(std::move(key)), reserved_(reserved) {}
    PreAuthLimit* limit_;
    std::string key_;  // empty for a reserved slot
    bool reserved_;
  };

  // A slot at once, or nothing.
  std::optional<Slot> TryTake(const PreAuthSource& from);
  // A slot, waiting for one until the earlier of `until` and the limit's
  // wait; nothing when none came free, too many wait already, or ctx ended.
  std::optional<Slot> Take(const context::Context& ctx, const PreAuthSource& from, context::Clock::time_point until);
  std::size_t InUse() const;
  std::size_t InUseBy(const PreAuthSource& from) const;
  std::size_t Waiting() const;
  const PreAuthOptions& options() const { return opts_; }

 private:
  std::optional<Slot> TryTakeLocked(const PreAuthSource& from);
  void Release(const std::string& key, bool reserved);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  PreAuthOptions opts_;
  std::size_t shared_used_ = 0, reserved_used_ = 0, waiting_ = 0;
  std::unordered_map<std::string, std::size_t> by_source_;  // shared slots held
  std::unordered_map<std::string, std::size_t> waiting_by_source_;
};

// AuthenticateStream bounded. The stream's deadline is now + timeout (or
// the context's, if earlier) for the whole exchange, cleared after a
// success. With a peer uid the slot is taken before the hello is read;
// without one, once the hello named its account. A stream that gets no slot
// is answered kBusy and fails with ErrTooManyUnauthenticated. Every failure
// closes the stream.
errors::Result<Authenticated> Handshake(const context::Context& ctx, Stream& stream, PreAuthLimit& limit,
                                        const AuthConfig& cfg, std::chrono::nanoseconds timeout = kHandshakeTimeout,
                                        std::optional<std::uint32_t> peer_uid = std::nullopt);

}  // namespace vormel::serve
