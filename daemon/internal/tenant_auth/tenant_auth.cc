/*
 * Proves that a client holds an SSH private key, and reads an account's authorized_keys trust file
 * under owner and mode rules. Authenticate and ProvePossession fetch the oracle's keys through
 * Offered and pass the chosen key to ProveKey. ProveKey signs a fresh nonce-bound challenge with
 * the oracle and verifies the signature locally. LoadAuthorizedKeys opens the parent folder, then
 * the tenant folder without following a link, checks the folder, reads the file with
 * ReadTrustFileAt and parses it with ForEachAuthorizedKey. RandomFill is process-wide state that
 * supplies every nonce.
 */
#include "daemon/internal/tenant_auth/tenant_auth.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/crypto/crypto.h"
#include "core/gofmt/gofmt.h"
#include "core/key_proof/key_proof.h"
#include "core/safe_file/safe_file.h"

namespace vormel::tenant_auth {

// Sentinel errors: callers test for them with errors::Is, and the %w wrapping below adds detail
// while keeping them matchable.
const errors::Error ErrKeyNotTrusted = errors::New("tenant_auth: offered key not in user's trust list");
const errors::Error ErrBadSignature = errors::New("tenant_auth: signature does not verify the challenge");
const errors::Error ErrNoPublicKey = errors::New("tenant_auth: oracle offered no public key");
const errors::Error ErrNoSuchKey = errors::New("tenant_auth: oracle holds no such key");
const errors::Error ErrTrustFile = errors::New("tenant_auth: trust file is not private to its tenant");

// Defaults to crypto::RandomFill; whatever is assigned here is used for every later nonce.
std::function<errors::Status(std::span<std::uint8_t>)> RandomFill = crypto::RandomFill;

// Invalid keys are dropped, so Len counts only valid keys; duplicates are kept.
TrustList::TrustList(const std::vector<ssh_key::PublicKey>& keys) {
  for (const auto& k : keys) {
    if (k.valid()) wires_.push_back(k.Wire());
  }
}

TrustList NewTrustList(const std::vector<ssh_key::PublicKey>& keys) { return TrustList(keys); }

// diff starts at 1 when lengths differ and ORs in every byte XOR of the common prefix, so it is
// zero only on an exact match. For example, "ab" against "abc" starts at 1, and "abc" against
// "abd" gives 'c'^'d' = 7. found collects matches without an early return.
bool TrustList::Contains(const ssh_key::PublicKey& key) const {
  if (!key.valid()) return false;
  const std::string& want = key.Wire();
  unsigned found = 0;
  for (const auto& w : wires_) {
    unsigned diff = w.size() == want.size() ? 0 : 1;
    const std::size_t n = std::min(w.size(), want.size());
    for (std::size_t i = 0; i < n; ++i) diff |= unsigned(std::uint8_t(w[i]) ^ std::uint8_t(want[i]));
    found |= unsigned(diff == 0);
  }
  return found != 0;
}

std::string BindChallenge(std::string_view user, std::string_view nonce, std::string_view instance_id) {
  return key_proof::BindChallenge(user, nonce, instance_id);
}

namespace {

// Each call draws a new nonce, so a signature made for one challenge does not fit another.
errors::Result<ssh_key::PublicKey> ProveKey(const context::Context& ctx, std::string_view user,
                                            std::string_view instance_id, const ssh_key::PublicKey& key,
                                            SignOracle& oracle) {
  std::string nonce(key_proof::kNonceSize, '\0');
  if (auto st = RandomFill(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(nonce.data()), nonce.size())); !st) {
    return errors::Fail(gofmt::Errorf("tenant_auth: mint nonce: %w", st.error()));
  }
  const std::string challenge = BindChallenge(user, nonce, instance_id);
  auto sig = oracle.Sign(ctx, key, challenge);
  if (!sig) return errors::Fail(gofmt::Errorf("tenant_auth: oracle sign: %w", sig.error()));
  // The oracle's answer is checked here against the key, so an oracle that returns any bytes still
  // fails with ErrBadSignature.
  if (!key.Verify(ssh_key::AsBytes(challenge), ssh_key::AsBytes(*sig))) return errors::Fail(ErrBadSignature);
  return key;
}

// Only an oracle failure or an empty list is refused here; invalid keys pass through to the
// callers, which check them.
errors::Result<std::vector<ssh_key::PublicKey>> Offered(const context::Context& ctx, SignOracle& oracle) {
  auto keys = oracle.PublicKeys(ctx);
  if (!keys) return errors::Fail(gofmt::Errorf("tenant_auth: oracle public keys: %w", keys.error()));
  if (keys->empty()) return errors::Fail(ErrNoPublicKey);
  return keys;
}

// Formats the owners for error texts, for example {0, 1000} becomes "[0 1000]".
std::string UidList(const std::vector<uid_t>& owners) {
  std::string out = "[";
  for (std::size_t i = 0; i < owners.size(); ++i) out += (i ? " " : "") + std::to_string(owners[i]);
  return out + "]";
}

}  // namespace

errors::Result<ssh_key::PublicKey> Authenticate(const context::Context& ctx, std::string_view user,
                                                std::string_view instance_id, const TrustList& trust,
                                                SignOracle& oracle) {
  auto keys = Offered(ctx, oracle);
  if (!keys) return errors::Fail(keys.error());
  // Invalid keys are skipped before the trust check. Returning ProveKey's result directly ends the
  // search at the first trusted key.
  for (const auto& k : *keys) {
    if (k.valid() && trust.Contains(k)) return ProveKey(ctx, user, instance_id, k, oracle);
  }
  return errors::Fail(ErrKeyNotTrusted);
}

errors::Result<ssh_key::PublicKey> ProvePossession(const context::Context& ctx, std::string_view user,
                                                   std::string_view instance_id, SignOracle& oracle) {
  auto keys = Offered(ctx, oracle);
  if (!keys) return errors::Fail(keys.error());
  // front() relies on Offered having refused an empty list. An invalid first key fails here, and
  // later keys are not tried.
  if (!keys->front().valid()) return errors::Fail(ErrNoPublicKey);
  return ProveKey(ctx, user, instance_id, keys->front(), oracle);
}

errors::Status ValidateTrustPerms(const struct stat& st, std::string_view name, const std::vector<uid_t>& owners) {
  (void)name;  // the owner is always known from a stat record
  // An empty owners list fails every file.
  if (std::find(owners.begin(), owners.end(), st.st_uid) == owners.end()) {
    return errors::Fail(
        gofmt::Errorf("%w: owner uid %d is not root or the tenant %s", ErrTrustFile, st.st_uid, UidList(owners)));
  }
  // 022 picks the group and other write bits: 0644 passes, while 0664 fails with 0664 & 022 = 020
  // and the text "mode 0664".
  if ((st.st_mode & 022) != 0) {
    return errors::Fail(
        gofmt::Errorf("%w: mode %s is group/world-writable", ErrTrustFile, fmt::format("{:04o}", st.st_mode & 0777)));
  }
  return errors::Ok();
}

errors::Result<std::string> ReadTrustFileAt(int dir, std::string_view name, std::string_view path,
                                            const std::vector<uid_t>& owners) {
  // Owner and mode are judged below with the trust file's own texts; the
  // shared reader refuses links, FIFOs, hard links and oversized files.
  safe_file::ReadOptions opts{safe_file::Owners::Any(), kTrustFileMax};
  auto fd = safe_file::OpenFileAt(dir, name, opts);
  if (!fd) return errors::Fail(gofmt::Errorf("tenant_auth: open %s: %w", name, fd.error()));
  struct stat st{};
  // The open descriptor is stat'ed, so the file whose permissions are checked is the one that is
  // then read.
  if (::fstat(fd->get(), &st) != 0) {
    return errors::Fail(gofmt::Errorf("tenant_auth: stat %s: %w", name, errors::LastErrno()));
  }
  if (auto v = ValidateTrustPerms(st, name, owners); !v) {
    return errors::Fail(gofmt::Errorf("tenant_auth: %s: %w", path, v.error()));
  }
  auto data = safe_file::ReadAll(fd->get(), path, kTrustFileMax);
  if (!data) return errors::Fail(gofmt::Errorf("tenant_auth: read %s: %w", name, data.error()));
  return data;
}

errors::Result<std::string> ReadTrustFile(std::string_view path, const std::vector<uid_t>& owners) {
  auto [folder, name] = safe_file::SplitPath(path);
  auto dir = safe_file::OpenTrustedDir(folder);
  if (!dir) return errors::Fail(gofmt::Errorf("tenant_auth: open authorized_keys: %w", dir.error()));
  return ReadTrustFileAt(dir->get(), name, path, owners);
}

errors::Result<std::vector<ssh_key::PublicKey>> LoadAuthorizedKeysAt(int dir, std::string_view dir_path,
                                                                     std::string_view name,
                                                                     const std::vector<uid_t>& owners) {
  struct stat st{};
  // The tenant folder must pass the same owner and mode rule as the file, because whoever can
  // write to it could replace the file.
  if (::fstat(dir, &st) != 0) {
    return errors::Fail(gofmt::Errorf("tenant_auth: stat tenant dir: %w", errors::LastErrno()));
  }
  if (!S_ISDIR(st.st_mode)) return errors::Fail(gofmt::Errorf("%w: %s is not a directory", ErrTrustFile, dir_path));
  if (auto v = ValidateTrustPerms(st, dir_path, owners); !v) {
    return errors::Fail(gofmt::Errorf("tenant_auth: tenant dir %s: %w", dir_path, v.error()));
  }
  // The joined path is used by the reader and in error texts only; the file itself is opened
  // relative to dir.
  const std::string path = std::string(dir_path) + "/" + std::string(name);
  auto text = ReadTrustFileAt(dir, name, path, owners);
  if (!text) return errors::Fail(text.error());
  std::vector<ssh_key::PublicKey> keys;
  auto walked = ForEachAuthorizedKey(*text, [&](const ssh_key::PublicKey& k, std::string_view) {
    keys.push_back(k);
    return errors::Ok();
  });
  if (!walked) return errors::Fail(gofmt::Errorf("tenant_auth: %s: %w", path, walked.error()));
  return keys;
}

errors::Result<std::vector<ssh_key::PublicKey>> LoadAuthorizedKeys(std::string_view path,
                                                                   const std::vector<uid_t>& owners) {
  // For "/home/u/.ssh/authorized_keys" the first split gives the folder "/home/u/.ssh" and the
  // name "authorized_keys", and the second gives the parent "/home/u" and the leaf ".ssh".
  auto [folder, name] = safe_file::SplitPath(path);
  auto [parent, leaf] = safe_file::SplitPath(folder);
  auto up = safe_file::OpenTrustedDir(parent);
  if (!up) return errors::Fail(gofmt::Errorf("tenant_auth: stat tenant dir: %w", up.error()));
  // The tenant folder itself is opened without following a link.
  auto dir = safe_file::OpenDirAt(up->get(), leaf);
  if (!dir) {
    // A symlinked or non-directory leaf is reported as ErrTrustFile; other open failures keep
    // their own cause.
    if (errors::Is(dir.error(), safe_file::ErrSymlink) || errors::Is(dir.error(), safe_file::ErrNotDirectory)) {
      return errors::Fail(gofmt::Errorf("%w: %s is not a directory", ErrTrustFile, folder));
    }
    return errors::Fail(gofmt::Errorf("tenant_auth: stat tenant dir: %w", dir.error()));
  }
  return LoadAuthorizedKeysAt(dir->get(), folder, name, owners);
}

namespace {

// True when some line, cut at its first '\r', has a first non-blank character other than '#'. Text
// holding only comments and blank lines gives false, which ends the walk.
bool HasKeyLine(std::string_view text) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (std::size_t cr = line.find('\r'); cr != std::string_view::npos) line = line.substr(0, cr);
    std::size_t b = line.find_first_not_of(" \t\n\v\f\r");
    if (b != std::string_view::npos && line[b] != '#') return true;
  }
  return false;
}

}  // namespace

errors::Status ForEachAuthorizedKey(
    std::string_view text, const std::function<errors::Status(const ssh_key::PublicKey&, std::string_view)>& visit) {
  // HasKeyLine is checked before each parse, so trailing comments or blank lines end the walk
  // without a parser error.
  while (HasKeyLine(text)) {
    auto got = ssh_key::ParseAuthorizedKey(text);
    if (!got) {
      // The parser's ErrNoKey is taken as the normal end of the keys.
      if (errors::Is(got.error(), ssh_key::ErrNoKey)) return errors::Ok();
      return errors::Fail(got.error());
    }
    // rest must be strictly shorter than text; otherwise the loop would parse the same text
    // forever.
    if (got->rest.size() >= text.size()) return errors::Fail(errors::New("authorized_keys parser made no progress"));
    text = got->rest;
    // A visitor error is returned as it is, without wrapping.
    if (auto st = visit(got->key, got->comment); !st) return st;
  }
  return errors::Ok();
}

}  // namespace vormel::tenant_auth
