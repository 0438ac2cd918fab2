/*
 * Keeps an account's authorized_keys file in its tenant folder: it checks keys against a type
 * policy, then adds, lists, removes and re-comments them, and the comments carry a label plus
 * device, role, added and approval tokens. Every rewrite takes the account's trust mutex, then the
 * tenant lock on the folder descriptor. It then reads the whole file, rebuilds it line by line
 * through ForEachAuthorizedKey and writes it back by that same descriptor. FormatCommentAdmitted
 * writes the comment format and parseKeyComment reads it back. ListKeys and LoadTrustKeys only
 * open an existing folder, create nothing and take no lock.
 */
#include "daemon/internal/tenant_store/keys.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/gofmt/gofmt.h"
#include "core/protocol/address.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/tenant_auth/tenant_auth.h"
#include "daemon/internal/tenant_store/folders.h"
#include "daemon/internal/tenant_store/store_files.h"
#include "daemon/internal/tenant_store/tenant_store.h"

namespace vormel::tenant_store {

// Callers match these with errors::Is, since most paths wrap or return them as they are.
const errors::Error ErrKeyNotFound = errors::New("tenant_store: key not found");
const errors::Error ErrKeyType = errors::New("tenant_store: key type not accepted");
const errors::Error ErrApprover = errors::New("tenant_store: an approver must be a canonical address");
const errors::Error ErrBadComment = errors::New("tenant_store: a key comment must be one line");

namespace {

constexpr std::string_view kKeyFile = "authorized_keys";

// An unreadable stamp gives no value, so parseKeyComment leaves the field unset instead of failing
// the whole comment.
std::optional<gotime::Time> ParseStamp(std::string_view text) {
  auto t = gotime::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return t->UTC();
}

// A comment goes into the file after its key: a line break (or a NUL)
// inside it would start a line of the writer's choosing.
errors::Status CheckComment(std::string_view comment) {
  // The view is built with an explicit length of 3 so the NUL is part of the set; a plain literal
  // would end at the NUL and check only CR and LF.
  if (comment.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return errors::Fail(ErrBadComment);
  }
  return errors::Ok();
}

// Every rebuilt line ends in a line feed, and the space goes in only for a non-empty comment, so a
// key without a comment gets no trailing blank.
std::string KeyLine(const ssh_key::PublicKey& key, std::string_view comment) {
  std::string line = key.AuthorizedForm();
  if (!comment.empty()) line += " " + std::string(comment);
  return line + "\n";
}

// True for the empty string too, so AddKey treats an empty file and a whitespace-only file alike.
bool OnlySpace(std::string_view s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

struct Place {
  std::string path;  // the key file
  std::string dir;   // the tenant folder
};

// dir is the parent of the key file, which is the tenant folder later opened, locked and written
// through.
errors::Result<Place> KeyPlace(std::string_view data_dir, std::string_view name) {
  auto path = TenantPath(data_dir, name, {kKeyFile});
  if (!path) return errors::Fail(path.error());
  return Place{*path, paths::Dir(*path)};
}

// The file's text, "" when it is missing.
errors::Result<std::string> ReadKeys(int dir, const Place& place, std::string_view name, bool* missing = nullptr) {
  auto text = internal::ReadTenantFile(dir, place.dir, kKeyFile, name);
  if (!text) {
    if (errors::Is(text.error(), errors::ErrNotExist)) {
      if (missing) *missing = true;
      return std::string();
    }
    return errors::Fail(gofmt::Errorf("tenant_store: read authorized_keys: %w", text.error()));
  }
  return text;
}

// Opens the existing folder (ErrKeyNotFound when there is none), then makes
// sure of it and takes the tenant lock, for a rewrite of the file.
struct Locked {
  safe_file::Fd dir;
  TenantLock lock;
};
// The probe runs first so that a removal or edit on an absent folder fails with ErrKeyNotFound
// instead of ensureTenantDirFd creating the folder. A probe error other than not-exist is not
// returned here. The lock is taken through the descriptor that was checked, not by a fresh path
// lookup.
errors::Result<Locked> LockExisting(const Place& place, std::string_view name) {
  if (auto probe = openTenantDir(place.dir, name); !probe) {
    if (errors::Is(probe.error(), errors::ErrNotExist)) return errors::Fail(ErrKeyNotFound);
  }
  auto dir = ensureTenantDirFd(place.dir, name);
  if (!dir) return errors::Fail(dir.error());
  auto lock = lockTenantAt(dir->get(), place.dir, name);
  if (!lock) return errors::Fail(lock.error());
  return Locked{std::move(*dir), std::move(*lock)};
}

using Mutation = std::function<void(keyComment&)>;

// The read-modify-write of an existing key file: under the account's mutex
// and the tenant lock, `change` gets the folder and the file's text.
using Change = std::function<errors::Status(const Place&, Locked&, const std::string& text)>;
// Both the mutex and the lock live until change returns, so the read and the write happen under
// the same locks. A folder without the file also ends in ErrKeyNotFound, so change always sees a
// file that exists.
errors::Status Rewrite(std::string_view data_dir, std::string_view name, const Change& change) {
  auto place = KeyPlace(data_dir, name);
  if (!place) return errors::Fail(place.error());
  std::lock_guard mu(internal::AccountMutex(internal::Table::kTrust, name));
  auto locked = LockExisting(*place, name);
  if (!locked) return errors::Fail(locked.error());
  bool missing = false;
  auto text = ReadKeys(locked->dir.get(), *place, name, &missing);
  if (!text) return errors::Fail(text.error());
  if (missing) return errors::Fail(ErrKeyNotFound);
  return change(*place, *locked, *text);
}

errors::Status RewriteComments(const Place& place, Locked& locked, const std::string& text, std::string_view name,
                               std::string_view fp, gotime::Time now, const Mutation& mutate);

errors::Status SetKeyComment(std::string_view data_dir, std::string_view name, std::string_view fp, gotime::Time now,
                             const Mutation& mutate) {
  return Rewrite(data_dir, name, [&](const Place& place, Locked& locked, const std::string& text) {
    return RewriteComments(place, locked, text, name, fp, now, mutate);
  });
}

// Lines for other fingerprints are copied with their comments as they were. Every line whose
// fingerprint matches is parsed, changed and formatted again, which drops tokens that
// parseKeyComment does not keep. A bad comment is recorded, not returned, inside the callback, and
// then the file is not written at all.
errors::Status RewriteComments(const Place& place, Locked& locked, const std::string& text, std::string_view name,
                               std::string_view fp, gotime::Time now, const Mutation& mutate) {
  std::string out;
  bool matched = false;
  errors::Status bad_comment = errors::Ok();
  auto walked = tenant_auth::ForEachAuthorizedKey(text, [&](const ssh_key::PublicKey& key, std::string_view comment) {
    if (key.Fingerprint() != fp) {
      out += KeyLine(key, comment);
      return errors::Ok();
    }
    matched = true;
    keyComment c = parseKeyComment(comment);
    // For a legacy comment such as "laptop" with no added= token, the rewrite stamps it with now,
    // which gives "laptop added=<now>".
    if (!c.added) c.added = now;
    mutate(c);
    Approval a{c.approver, c.approved};
    std::string next = FormatCommentAdmitted(c.label, c.device, c.role, *c.added, a);
    // Parsed values cannot hold line breaks, because tokens split on whitespace, but mutate can
    // set a label or role that contains one.
    if (auto st = CheckComment(next); !st) bad_comment = st;
    out += KeyLine(key, next);
    return errors::Ok();
  });
  if (!walked) return errors::Fail(gofmt::Errorf("tenant_store: %w", walked.error()));
  if (!matched) return errors::Fail(ErrKeyNotFound);
  if (!bad_comment) return bad_comment;
  if (auto st = internal::WriteTenantFile(locked.dir.get(), place.dir, kKeyFile, out, name); !st) {
    return errors::Fail(gofmt::Errorf("tenant_store: write authorized_keys: %w", st.error()));
  }
  return errors::Ok();
}

}  // namespace

// The whitespace test matters because comments are split on whitespace: an approver with a blank
// in it would not come back in one token.
bool validApprover(std::string_view text) {
  if (text.empty() || text.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  return bool(protocol::ParseCanonicalAddress(text));
}

// Both parts are required, an address that parses as canonical and a set time, and the error
// quotes the rejected By.
errors::Status Approval::Validate() const {
  if (!validApprover(By) || !At) return errors::Fail(gofmt::Errorf("%w: %q", ErrApprover, By));
  return errors::Ok();
}

// The tokens start with a space because they are appended right after added=; an approver with no
// time would be stamped with a zero Time.
std::string Approval::tokens() const {
  if (By.empty()) return {};
  return " approved_by=" + By + " approved_at=" + gotime::UTCStamp(At.value_or(gotime::Time{}));
}

// Token order is label, device=, role=, added=, then approval. The role "owner" is left out, so it
// reads back as an empty role. For example ("laptop", "d1", "owner") gives "laptop device=d1
// added=<stamp>".
std::string FormatCommentAdmitted(std::string_view label, std::string_view device, std::string_view role,
                                  gotime::Time added, const Approval& approval) {
  std::string out;
  auto add = [&](std::string_view token) {
    if (!out.empty()) out += " ";
    out += token;
  };
  // A label that contains a space reads back as its first word only, and one that starts with a
  // known prefix reads back as that field.
  if (!label.empty()) add(label);
  if (!device.empty()) add("device=" + std::string(device));
  if (!role.empty() && role != "owner") add("role=" + std::string(role));
  add("added=" + gotime::UTCStamp(added));
  out += approval.tokens();
  return out;
}

std::string FormatComment(std::string_view label, std::string_view device, gotime::Time added) {
  return FormatCommentAdmitted(label, device, "", added, Approval{});
}

// The text is split on whitespace. The first token is the label only if it carries no known
// prefix, and other unprefixed tokens are ignored. The first occurrence of each prefix wins. For
// "phone added=X added=Y approved_by=a" the label is phone and the added time comes from X;
// approved_by is then cleared because there is no approved_at.
keyComment parseKeyComment(std::string_view comment) {
  static constexpr std::array<std::string_view, 5> kPrefixes = {
      "added=", "device=", "role=", "approved_by=", "approved_at="};
  std::vector<std::string_view> tokens;
  std::size_t at = 0;
  while (true) {
    at = comment.find_first_not_of(" \t\n\v\f\r", at);
    if (at == std::string_view::npos) break;
    std::size_t end = comment.find_first_of(" \t\n\v\f\r", at);
    tokens.push_back(comment.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end;
  }
  keyComment c;
  std::array<bool, 5> seen{};
  auto prefix_of = [&](std::string_view tok) -> int {
    for (std::size_t i = 0; i < kPrefixes.size(); ++i)
      if (tok.starts_with(kPrefixes[i])) return int(i);
    return -1;
  };
  std::size_t first = 0;
  if (!tokens.empty() && prefix_of(tokens[0]) < 0) {
    c.label = std::string(tokens[0]);
    first = 1;
  }
  for (std::size_t i = first; i < tokens.size(); ++i) {
    int p = prefix_of(tokens[i]);
    if (p < 0 || seen[std::size_t(p)]) continue;
    seen[std::size_t(p)] = true;
    std::string_view value = tokens[i].substr(kPrefixes[std::size_t(p)].size());
    switch (p) {
      case 0: c.added = ParseStamp(value); break;
      case 1: c.device = std::string(value); break;
      case 2: c.role = std::string(value); break;
      case 3: c.approver = std::string(value); break;
      case 4: c.approved = ParseStamp(value); break;
    }
  }
  // Approval is all or nothing: an approver without a parsable time, or a time without a valid
  // approver, leaves both empty.
  if (!validApprover(c.approver) || !c.approved) {
    c.approver.clear();
    c.approved.reset();
  }
  return c;
}

// Certificates are refused whether the parser flags them or the type name holds "-cert-". RSA must
// expose a modulus of at least kRSAFloorBits. Three ECDSA curves and ed25519 pass, and every other
// type, such as ssh-dss, is refused.
errors::Status checkKeyPolicy(const ssh_key::PublicKey& key) {
  const std::string& type = key.Type();
  if (key.IsCertificate() || type.find("-cert-") != std::string::npos) {
    return errors::Fail(gofmt::Errorf("%w: %s is a certificate, enroll the bare key", ErrKeyType, type));
  }
  if (type == "ssh-rsa") {
    auto bits = key.RSABits();
    if (!bits) return errors::Fail(gofmt::Errorf("%w: %s exposes no modulus to measure", ErrKeyType, type));
    if (*bits < kRSAFloorBits) {
      return errors::Fail(gofmt::Errorf("%w: %d-bit RSA is below the %d-bit floor", ErrKeyType, *bits, kRSAFloorBits));
    }
    return errors::Ok();
  }
  if (type == "ecdsa-sha2-nistp256" || type == "ecdsa-sha2-nistp384" || type == "ecdsa-sha2-nistp521" ||
      type == "ssh-ed25519") {
    return errors::Ok();
  }
  return errors::Fail(gofmt::Errorf("%w: %s", ErrKeyType, type));
}

// Parsing, the key policy and the comment check all run before any lock, so a bad request never
// touches the folder. Unlike the rewrite paths, this call creates the tenant folder when it is
// missing. Existing lines are kept byte for byte, not formatted again.
errors::Status AddKey(std::string_view data_dir, std::string_view name, std::string_view key_text,
                      std::string_view comment) {
  auto place = KeyPlace(data_dir, name);
  if (!place) return errors::Fail(place.error());
  auto parsed = ssh_key::ParseAuthorizedKey(key_text);
  if (!parsed) return errors::Fail(gofmt::Errorf("tenant_store: parse public key: %w", parsed.error()));
  if (auto st = checkKeyPolicy(parsed->key); !st) return st;
  if (auto st = CheckComment(comment); !st) return st;
  std::lock_guard mu(internal::AccountMutex(internal::Table::kTrust, name));
  auto dir = ensureTenantDirFd(place->dir, name);
  if (!dir) return errors::Fail(dir.error());
  auto lock = lockTenantAt(dir->get(), place->dir, name);
  if (!lock) return errors::Fail(lock.error());
  auto text = ReadKeys(dir->get(), *place, name);
  if (!text) return errors::Fail(text.error());
  bool present = false;
  auto scanned = tenant_auth::ForEachAuthorizedKey(*text, [&](const ssh_key::PublicKey& key, std::string_view) {
    // A duplicate is found by the key's wire bytes, so the same key under another comment still
    // counts as present.
    present = present || key.Wire() == parsed->key.Wire();
    return errors::Ok();
  });
  if (!scanned) return errors::Fail(gofmt::Errorf("tenant_store: scan authorized_keys: %w", scanned.error()));
  if (present) return errors::Ok();  // the existing line and its comment stay
  std::string out;
  // A file holding only blanks is replaced, not kept, so the new key becomes the first line.
  if (!OnlySpace(*text)) {
    out = *text;
    // A hand-edited file may end without a line feed: keep its last key
    // on a line of its own.
    if (out.back() != '\n') out += "\n";
  }
  out += KeyLine(parsed->key, comment);
  if (auto st = internal::WriteTenantFile(dir->get(), place->dir, kKeyFile, out, name); !st) {
    return errors::Fail(gofmt::Errorf("tenant_store: write authorized_keys: %w", st.error()));
  }
  return errors::Ok();
}

// A missing folder or file gives an empty list and no error; approval fields come only from
// parseKeyComment, so invalid pairs show as unset.
errors::Result<std::vector<KeyInfo>> ListKeys(std::string_view data_dir, std::string_view name) {
  auto place = KeyPlace(data_dir, name);
  if (!place) return errors::Fail(place.error());
  std::vector<KeyInfo> out;
  auto dir = openTenantDir(place->dir, name);
  if (!dir) {
    if (errors::Is(dir.error(), errors::ErrNotExist)) return out;
    return errors::Fail(gofmt::Errorf("tenant_store: read authorized_keys: %w", dir.error()));
  }
  auto text = ReadKeys(dir->get(), *place, name);
  if (!text) return errors::Fail(text.error());
  auto walked = tenant_auth::ForEachAuthorizedKey(*text, [&](const ssh_key::PublicKey& key, std::string_view comment) {
    keyComment c = parseKeyComment(comment);
    out.push_back(KeyInfo{key.Fingerprint(), key.AuthorizedForm(), c.label, c.device, c.added, c.role,
                          Approval{c.approver, c.approved}});
    return errors::Ok();
  });
  if (!walked) return errors::Fail(gofmt::Errorf("tenant_store: %w", walked.error()));
  return out;
}

namespace {

// Every line with the fingerprint is dropped. When no key remains, the file is deleted rather than
// left empty, and a file already gone counts as success.
errors::Status RemoveFrom(const Place& place, Locked& locked, const std::string& text, std::string_view name,
                          std::string_view fp) {
  std::string out;
  bool removed = false;
  auto walked = tenant_auth::ForEachAuthorizedKey(text, [&](const ssh_key::PublicKey& key, std::string_view comment) {
    if (key.Fingerprint() == fp) {
      removed = true;
    } else {
      out += KeyLine(key, comment);
    }
    return errors::Ok();
  });
  if (!walked) return errors::Fail(gofmt::Errorf("tenant_store: %w", walked.error()));
  if (!removed) return errors::Fail(ErrKeyNotFound);
  if (!out.empty()) {
    if (auto st = internal::WriteTenantFile(locked.dir.get(), place.dir, kKeyFile, out, name); !st) {
      return errors::Fail(gofmt::Errorf("tenant_store: write authorized_keys: %w", st.error()));
    }
    return errors::Ok();
  }
  // The unlink goes through the locked folder descriptor, so it removes the file from the folder
  // that was checked.
  if (::unlinkat(locked.dir.get(), std::string(kKeyFile).c_str(), 0) != 0 && errno != ENOENT) {
    return errors::Fail(gofmt::Errorf("tenant_store: remove authorized_keys: %w", errors::LastErrno()));
  }
  return errors::Ok();
}

}  // namespace

// Removing from a missing folder or missing file gives ErrKeyNotFound through Rewrite.
errors::Status RemoveKey(std::string_view data_dir, std::string_view name, std::string_view fp) {
  return Rewrite(data_dir, name, [&](const Place& place, Locked& locked, const std::string& text) {
    return RemoveFrom(place, locked, text, name, fp);
  });
}

// Returns true only when this call set the approver. A key that is already approved keeps its
// first approval and gives false, but the file is still rewritten, so a missing added= gets
// stamped.
errors::Result<bool> ApproveKey(std::string_view data_dir, std::string_view name, std::string_view fp, gotime::Time now,
                                const Approval& approval) {
  if (auto st = approval.Validate(); !st) return errors::Fail(st.error());
  bool fresh = false;
  auto st = SetKeyComment(data_dir, name, fp, now, [&](keyComment& c) {
    if (!c.approver.empty()) return;  // the first approval stands
    c.approver = approval.By;
    // At is known to be set here because Validate refused an approval without it.
    c.approved = approval.At->UTC();
    fresh = true;
  });
  if (!st) return errors::Fail(st.error());
  return fresh;
}

// The role is not checked here; a role containing a line break is caught by the CheckComment call
// in RewriteComments.
errors::Status SetKeyRole(std::string_view data_dir, std::string_view name, std::string_view fp, std::string_view role,
                          gotime::Time now) {
  return SetKeyComment(data_dir, name, fp, now, [&](keyComment& c) { c.role = std::string(role); });
}

errors::Status SetKeyLabel(std::string_view data_dir, std::string_view name, std::string_view fp,
                           std::string_view label, gotime::Time now) {
  return SetKeyComment(data_dir, name, fp, now, [&](keyComment& c) { c.label = std::string(label); });
}

// Unlike ListKeys, a missing tenant folder is an error here. The loader is given the trustedOwners
// list, which holds root, the effective uid and the account's uid when it exists.
errors::Result<std::vector<ssh_key::PublicKey>> LoadTrustKeys(std::string_view data_dir, std::string_view name) {
  auto place = KeyPlace(data_dir, name);
  if (!place) return errors::Fail(place.error());
  auto dir = openTenantDir(place->dir, name);
  if (!dir) return errors::Fail(gofmt::Errorf("tenant_store: %w", dir.error()));
  auto keys = tenant_auth::LoadAuthorizedKeysAt(dir->get(), place->dir, kKeyFile, trustedOwners(name));
  if (!keys) return errors::Fail(gofmt::Errorf("tenant_store: %w", keys.error()));
  return keys;
}

}  // namespace vormel::tenant_store
