// The account's enrolled device keys: `authorized_keys` in its tenant
// folder, in the OpenSSH form, with label, device, role, time added and
// approval carried as tokens in each key's comment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/gotime/gotime.h"
#include "core/ssh_key/ssh_key.h"

namespace vormel::tenant_store {

extern const errors::Error ErrKeyNotFound;  // "tenant_store: key not found"
extern const errors::Error ErrKeyType;      // "tenant_store: key type not accepted"
extern const errors::Error ErrApprover;     // "tenant_store: an approver must be a canonical address"
// A comment that would break out of its key's line.
extern const errors::Error ErrBadComment;  // "tenant_store: a key comment must be one line"

// The RSA floor of the key policy, in bits.
inline constexpr int kRSAFloorBits = 2048;

struct Approval {
  std::string By;                  // the approver's canonical endpoint address
  std::optional<gotime::Time> At;  // empty: the zero time

  errors::Status Validate() const;
  // " approved_by=<By> approved_at=<At>", or "" without an approver.
  std::string tokens() const;
};

struct KeyInfo {
  std::string FP;      // "SHA256:..."
  std::string Pubkey;  // type, blank, base64
  std::string Label;
  std::string Device;
  std::optional<gotime::Time> AddedAt;
  std::string Role;  // empty: owner
  Approval approval;

  bool IsApproved() const { return !approval.By.empty(); }
};

// A parsed key comment.
struct keyComment {
  std::string label, device, role;
  std::optional<gotime::Time> added;
  std::string approver;
  std::optional<gotime::Time> approved;
};
keyComment parseKeyComment(std::string_view comment);
bool validApprover(std::string_view text);

std::string FormatComment(std::string_view label, std::string_view device, gotime::Time added);
std::string FormatCommentAdmitted(std::string_view label, std::string_view device, std::string_view role,
                                  gotime::Time added, const Approval& approval);

// Which keys may be enrolled: Ed25519, ECDSA P-256/384/521 and RSA of at
// least kRSAFloorBits bits; no certificates, no security-key types.
errors::Status checkKeyPolicy(const ssh_key::PublicKey& key);

errors::Status AddKey(std::string_view data_dir, std::string_view name, std::string_view key_text,
                      std::string_view comment);
errors::Result<std::vector<KeyInfo>> ListKeys(std::string_view data_dir, std::string_view name);
errors::Status RemoveKey(std::string_view data_dir, std::string_view name, std::string_view fp);
// True when this call approved the key; the first approval stands.
errors::Result<bool> ApproveKey(std::string_view data_dir, std::string_view name, std::string_view fp, gotime::Time now,
                                const Approval& approval);
errors::Status SetKeyRole(std::string_view data_dir, std::string_view name, std::string_view fp, std::string_view role,
                          gotime::Time now);
errors::Status SetKeyLabel(std::string_view data_dir, std::string_view name, std::string_view fp,
                           std::string_view label, gotime::Time now);
// Every key of the file, whatever its role or approval (the handshake's
// trust list); a missing folder or file stays ErrNotExist through the wrap.
errors::Result<std::vector<ssh_key::PublicKey>> LoadTrustKeys(std::string_view data_dir, std::string_view name);

}  // namespace vormel::tenant_store
