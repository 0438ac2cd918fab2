// Proof that a client holds the private half of an SSH key (a signed,
// fresh challenge bound to the account, a nonce and this installation), and
// the safe reading of an account's trust file `authorized_keys`.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/ssh_key/ssh_key.h"

namespace vormel::tenant_auth {

extern const errors::Error ErrKeyNotTrusted;  // "tenant_auth: offered key not in user's trust list"
extern const errors::Error ErrBadSignature;   // "tenant_auth: signature does not verify the challenge"
extern const errors::Error ErrNoPublicKey;    // "tenant_auth: oracle offered no public key"
extern const errors::Error ErrNoSuchKey;      // "tenant_auth: oracle holds no such key"
extern const errors::Error ErrTrustFile;      // "tenant_auth: trust file is not private to its tenant"

// The largest trust file read: thousands of keys of any type.
inline constexpr std::size_t kTrustFileMax = std::size_t(1) << 20;

// The trusted keys of one account, as wire blobs; read-only once built.
class TrustList {
 public:
  TrustList() = default;
  explicit TrustList(const std::vector<ssh_key::PublicKey>& keys);
  std::size_t Len() const { return wires_.size(); }
  // Scans every entry, comparing every byte, whatever matches: the time
  // does not tell where (or whether) the key is in the list.
  bool Contains(const ssh_key::PublicKey& key) const;

 private:
  std::vector<std::string> wires_;
};
TrustList NewTrustList(const std::vector<ssh_key::PublicKey>& keys);

// The client's side of the proof. An absent (default) key in PublicKeys is
// passed over.
class SignOracle {
 public:
  virtual ~SignOracle() = default;
  virtual errors::Result<std::vector<ssh_key::PublicKey>> PublicKeys(const context::Context& ctx) = 0;
  // An SSH signature in wire form of data with key; ErrNoSuchKey for a key
  // the oracle did not offer.
  virtual errors::Result<std::string> Sign(const context::Context& ctx, const ssh_key::PublicKey& key,
                                           std::string_view data) = 0;
};

// The challenge: label, user, nonce and instance id, each length-prefixed.
std::string BindChallenge(std::string_view user, std::string_view nonce, std::string_view instance_id);

// The random source of nonces (replaceable for tests).
extern std::function<errors::Status(std::span<std::uint8_t>)> RandomFill;

// The first offered key that the trust list holds, proven. Later trusted
// keys are not tried when that proof fails.
errors::Result<ssh_key::PublicKey> Authenticate(const context::Context& ctx, std::string_view user,
                                                std::string_view instance_id, const TrustList& trust,
                                                SignOracle& oracle);
// The first offered key, proven, with no trust list (a knock).
errors::Result<ssh_key::PublicKey> ProvePossession(const context::Context& ctx, std::string_view user,
                                                   std::string_view instance_id, SignOracle& oracle);

// Owner in owners and no group or other write bit; `name` goes into the texts.
errors::Status ValidateTrustPerms(const struct stat& st, std::string_view name, const std::vector<uid_t>& owners);

// The trust file `name` in the open folder dir: opened without following a
// link and without blocking, a regular file with one link whose owner and
// mode pass ValidateTrustPerms, at most kTrustFileMax bytes.
errors::Result<std::string> ReadTrustFileAt(int dir, std::string_view name, std::string_view path,
                                            const std::vector<uid_t>& owners);
// The same for a path; its folder is trusted.
errors::Result<std::string> ReadTrustFile(std::string_view path, const std::vector<uid_t>& owners);

// Every key of the trust file `name` in the open tenant folder dir (whose
// own owner and mode are checked first), in file order.
errors::Result<std::vector<ssh_key::PublicKey>> LoadAuthorizedKeysAt(int dir, std::string_view dir_path,
                                                                     std::string_view name,
                                                                     const std::vector<uid_t>& owners);
// The same for a path: its folder must be a real folder (not a link).
errors::Result<std::vector<ssh_key::PublicKey>> LoadAuthorizedKeys(std::string_view path,
                                                                   const std::vector<uid_t>& owners);

// Visits every key line of authorized_keys text in order with its key and
// comment; a visitor error ends the walk and is returned.
errors::Status ForEachAuthorizedKey(
    std::string_view text, const std::function<errors::Status(const ssh_key::PublicKey&, std::string_view)>& visit);

}  // namespace vormel::tenant_auth
