// Extension registries: the folder trees in which installed versions live,
// each kept beside the evidence it was verified from. A Registry names a
// folder and reads the disk afresh on every call; every path is checked
// (no links, nobody else can write it, the registry's owner) before it is
// read. Writers hold the registry's lock and make each change visible by one
// rename, flushed before and after, so readers take no lock.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/extension/manifest.h"
#include "core/extension/routing.h"
#include "core/extension/trust.h"
#include "core/extension/verify.h"
#include "core/gotime/gotime.h"

namespace vormel::extension {

extern const errors::Error ErrNotInstalled;        // "extension: not installed"
extern const errors::Error ErrUntrustedFile;       // "extension: untrusted file"
extern const errors::Error ErrRegistryLocked;      // "extension: the registry is locked by another writer"
extern const errors::Error ErrOtherPackagePlaced;  // "extension: another package of this version is placed"
extern const errors::Error ErrVersionCurrent;      // "extension: the version is current"
extern const errors::Error ErrNeverAsRoot;         // "extension code never runs as root: run it as the account"

inline constexpr std::string_view kScopeAccount = "account";
inline constexpr std::string_view kScopeMachine = "machine";

// A version folder's name: MAJOR.MINOR.PATCH without leading zeros.
bool IsVersionText(std::string_view v);

struct Registry;

// One extension at one placed version.
struct Installed {
  std::string name;
  std::string version;
  std::string dir;  // the version folder
  Receipt receipt;
  Manifest manifest;

  std::string FilesDir() const { return dir + "/files"; }

  // Re-verifies the whole copy against its kept evidence: the signature,
  // the receipt, the placed manifest's bytes and every placed file with its
  // mode, and nothing else under files.
  [[nodiscard]] errors::Result<Verified> Check(const Trust& trust) const;
  // Check for the copy that was just placed from v, which Verify made from
  // the bytes now kept: the kept signature is verified again and the kept
  // zip must have the digest v was verified under, so its contents are not
  // unpacked a second time; the receipt must describe v, and the placed
  // manifest and files are compared with v's. The zip is hashed as it is
  // read; v's own zip is not read.
  [[nodiscard]] errors::Status CheckPlaced(const Trust& trust, const Verified& v) const;
  // Check, then the signed manifest (the placed one's bytes, just compared
  // with it) as the copy's own: the proof of a copy from GetForCheck.
  [[nodiscard]] errors::Result<Verified> CheckTakingManifest(const Trust& trust);
  // The kept evidence and one payload file (and the folders down to it);
  // its absolute path.
  [[nodiscard]] errors::Result<std::string> CheckFile(const Trust& trust, std::string_view rel) const;
  // The same for a copy whose whole Check just gave v: the file and the
  // folders down to it, without verifying the evidence a second time.
  [[nodiscard]] errors::Result<std::string> CheckFileOf(const Verified& v, std::string_view rel) const;

 private:
  friend struct Registry;
  bool PayloadHas(std::string_view rel) const;
  errors::Result<Verified> VerifyKept(const Trust& trust) const;
  errors::Status CheckEvidenceDir() const;
  errors::Status CheckPlacedTree(const Verified& v) const;
  // lstat_facts: the caller's own lstat of path, when it has one.
  errors::Status CheckPlacedFile(const std::string& path, const File& f,
                                 const struct stat* lstat_facts = nullptr) const;

  const Registry* reg() const { return reg_.get(); }
  std::shared_ptr<const Registry> reg_;
};

struct Registry {
  std::string root;
  std::string scope;  // "machine", or an account registry
  uid_t uid = 0;      // the owner of every folder, file and link read
  // The extra check of every regular file of a machine registry (the
  // root-secure path check); a machine registry without one trusts no file.
  std::function<errors::Status(const std::string& path)> secure;

  bool IsMachine() const { return scope == kScopeMachine; }
  mode_t DirMode() const { return IsMachine() ? 0755 : 0700; }
  std::string NameDir(std::string_view name) const { return root + "/" + std::string(name); }

  // ---- Reading ----

  // Every installed extension at its current version, in byte order of the
  // names; names that are not extension names are skipped, copies without a
  // current version too, and one copy that fails to load fails the listing.
  [[nodiscard]] errors::Result<std::vector<Installed>> List() const;
  // One extension at its current version.
  [[nodiscard]] errors::Result<Installed> Get(std::string_view name) const;
  // Get for a caller that proves the copy at once with
  // Installed::CheckTakingManifest: the receipt read and agreeing with the
  // folder, the placed manifest left to that check, which reads it once and
  // compares it with the signed one. The manifest is empty until then.
  [[nodiscard]] errors::Result<Installed> GetForCheck(std::string_view name) const;
  // The registry's conflict decisions; an empty v1 record without a file.
  [[nodiscard]] errors::Result<extension::Overrides> Overrides() const;

  // The current version named by R/name/current.
  [[nodiscard]] errors::Result<std::string> Current(std::string_view name) const;
  // One placed version, its receipt and manifest agreeing with the folder.
  [[nodiscard]] errors::Result<Installed> Load(std::string_view name, std::string_view version) const;

  // The trust rule: no link, the kind wanted, no group or other write bit,
  // the registry's owner, and for a machine file the secure check.
  [[nodiscard]] errors::Status CheckPath(const std::string& path, bool want_dir) const;
  [[nodiscard]] errors::Status CheckOwner(const std::string& path) const;
  // The trust rule for a file, then its whole content.
  [[nodiscard]] errors::Result<std::string> ReadTrusted(const std::string& path) const;

  // ---- Writing (under Lock) ----

  using Unlock = std::function<void()>;
  // The writers' lock: an exclusive flock on R/.lock, never waited for.
  [[nodiscard]] errors::Result<Unlock> Lock() const;
  // Writes the verified package as the version folder of its manifest's
  // name and version (not made current); the placed copy. The same package
  // placed again gives the copy placed first.
  [[nodiscard]] errors::Result<Installed> Place(const Verified& v, const Receipt& r) const;
  // Place for a caller that holds the placed copy to v with CheckPlaced
  // before anything uses it: each body is written as the verified zip holds
  // it at its entry's place (its CRC-32 and size checked), not hashed on the
  // way, since CheckPlaced hashes every placed file and the kept zip from
  // the disk against the signed digests.
  [[nodiscard]] errors::Result<Installed> PlaceForCheck(const Verified& v, const Receipt& r) const;
  [[nodiscard]] errors::Status SetCurrent(std::string_view name, std::string_view version) const;
  // Removes a version that is not current.
  [[nodiscard]] errors::Status RemoveVersion(std::string_view name, std::string_view version) const;
  // Removes the extension with every version and its current link.
  [[nodiscard]] errors::Status Remove(std::string_view name) const;
  [[nodiscard]] errors::Status WriteOverrides(const extension::Overrides& o) const;

  // ---- Replaceable for tests ----

  // The random source of temporary names.
  static std::function<errors::Status(std::span<std::uint8_t>)> random;

 private:
  errors::Status CheckNameDir(std::string_view name) const;
  errors::Status EnsureDir(const std::string& path) const;
  errors::Result<Installed> LoadReceipt(std::string_view name, std::string_view version) const;
  errors::Result<Installed> PlacedAlready(std::string_view name, std::string_view version, const Receipt& r) const;
  errors::Result<Installed> PlaceFrom(const Verified& v, const Receipt& r, bool hashed) const;
};

// A refusal of the trust rule: {path, "registry", "extension: untrusted
// file: <reason>"}.
errors::Error Untrusted(std::string_view path, std::string_view reason);

}  // namespace vormel::extension
