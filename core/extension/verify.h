// Package verification: whether a downloaded package (zip, signed checksum
// list, signature) is one package signed by a trusted key that agrees with
// its catalog entry, decided in memory before anything is written.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/extension/entry.h"
#include "core/extension/manifest.h"
#include "core/extension/minisign/minisign.h"
#include "core/extension/trust.h"
#include "core/extension/zip.h"
#include "core/gotime/gotime.h"
#include "core/json/json.h"
#include "core/json/time.h"

namespace vormel::extension {

inline constexpr std::size_t kMaxEntryBytes = 16 * 1024 * 1024;
// All entries together: a small zip must not unpack into unbounded memory.
inline constexpr std::size_t kMaxUnpackedBytes = 256 * 1024 * 1024;

struct Input {
  Entry entry;
  std::string zip;
  std::string sums;
  std::string sig;
};

// One payload file as it was verified; its body stays in the zip.
struct File {
  std::string path;
  mode_t mode = 0644;  // 0755 when the entry's owner-execute bit is set
  std::string sha256;
  bool macho = false;
  std::uint64_t size = 0;  // the body's length
  ZipPosition entry;       // its entry in the zip
};

struct Evidence {
  std::string component;
  std::string stamp;
  std::string zip_name;
  std::string zip_sha256;
  minisign::KeyID key_id{};
  bool dev = false;
  std::string sums, sig, zip;  // copies of the downloaded files
  // A kept zip that is not held (zip is empty): opens the file it was
  // verified from again, for each body read from it; the caller closes the
  // descriptor.
  std::function<errors::Result<int>()> open_zip;
};

// An installed version's receipt.json: what it was placed from and when.
struct Receipt {
  std::string name;
  std::string version;
  std::string stamp;
  std::string component;
  json::Int api = 0;
  std::string min_vormel;
  std::string min_vormeld;
  std::string zip;
  std::string sha256;
  std::string key_id;
  bool dev = false;
  std::string scope;
  std::string install_root;
  gotime::Time installed_at;
  std::map<std::string, json::Value> options;  // option answers given at install

  VORMEL_JSON(Receipt, "extension.Receipt", json::F(&S::name, "name"), json::F(&S::version, "version"),
              json::F(&S::stamp, "stamp"), json::F(&S::component, "component"),
              json::F(&S::api, "api", json::OmitEmpty), json::F(&S::min_vormel, "min_vormel"),
              json::F(&S::min_vormeld, "min_vormeld", json::OmitEmpty), json::F(&S::zip, "zip"),
              json::F(&S::sha256, "sha256"), json::F(&S::key_id, "key_id"), json::F(&S::dev, "dev"),
              json::F(&S::scope, "scope"), json::F(&S::install_root, "install_root", json::OmitEmpty),
              json::F(&S::installed_at, "installed_at"), json::F(&S::options, "options", json::OmitEmpty));
};

struct Verified {
  Manifest manifest;
  std::string manifest_json;
  std::vector<File> files;  // in payload order
  Evidence evidence;

  // The payload file at path, or null.
  const File* Find(std::string_view path) const;
  // One payload file's body, unpacked again from evidence.zip (or the kept
  // file open_zip opens) entry by entry and handed to sink in pieces,
  // hashed as it goes: a body that is not the one verified (its digest or
  // size) is refused after its pieces, so a sink must drop what it got when
  // this fails.
  [[nodiscard]] errors::Status Read(const File& f, const std::function<errors::Status(std::string_view)>& sink) const;
  // The same, whole.
  [[nodiscard]] errors::Result<std::string> Body(const File& f) const;

  // The receipt of this package placed in a registry of that scope: the
  // manifest's name, version and minimums, the evidence's stamp, component,
  // zip, digest and key; the time in UTC.
  extension::Receipt Receipt(std::string_view scope, std::string_view install_root, const gotime::Time& at,
                             const std::map<std::string, json::Value>& options = {}) const;
};

using VerifyResult = std::expected<Verified, VerifyError>;

[[nodiscard]] VerifyResult Verify(const Trust& trust, const Input& in);
// The same, moving the input's bytes into the evidence on success (the
// input is left as it was when the package is refused).
[[nodiscard]] VerifyResult Verify(const Trust& trust, Input&& in);
// The same chain over an installed version's kept evidence; entry fields
// are reported as "receipt.<key>".
[[nodiscard]] VerifyResult VerifyKept(const Trust& trust, const Evidence& ev, const Receipt& r);
// The same, moving the evidence's bytes into the result instead of copying
// them: a check of a kept copy holds its zip once.
[[nodiscard]] VerifyResult VerifyKept(const Trust& trust, Evidence&& ev, const Receipt& r);

// VerifyKept over a kept zip in an open file of size bytes (path names it
// in errors), read once from its start and never held whole: the zip's
// digest is taken over the very bytes its directory and entries are read
// from. The result holds no zip; its bodies are read again through
// ev.open_zip. A zip whose entries cannot be read in order is read whole
// and held instead.
[[nodiscard]] VerifyResult VerifyKeptFile(const Trust& trust, Evidence&& ev, const Receipt& r, int fd,
                                          std::uint64_t size, std::string_view path);

// The signed part of VerifyKept for a kept zip known by its digest alone:
// the signature over the kept checksum list, its trusted comment, the
// digest the list and the receipt give the zip, and the receipt's key; the
// signer's key. Nothing inside the zip is looked at.
[[nodiscard]] std::expected<minisign::KeyID, VerifyError> VerifyKeptSigned(const Trust& trust, std::string_view sums,
                                                                           std::string_view sig, const Receipt& r,
                                                                           std::string_view zip_sha256);

// A checksum list: lines of 64 lower-case hex digits, a space, a space or
// "*", and a name; each name once; a final line feed and no empty line.
[[nodiscard]] errors::Result<std::map<std::string, std::string, std::less<>>> ParseSums(std::string_view text);

bool IsMachO(std::string_view body);

// The codesign test of one file, or none when the team id (ten of A-Z and
// 0-9) or the path (absolute) may not be put to codesign.
std::vector<std::string> CodesignArgv(std::string_view team, std::string_view path);

extern const errors::Error ErrCodesign;  // "extension: codesign"
// Runs a codesign test; replaceable with osys::Override. This platform has
// no codesign tool, so the default refuses every file it is asked about.
extern std::function<errors::Status(const std::vector<std::string>& argv)> run_codesign;
// The codesign test of one Mach-O payload file through run_codesign.
errors::Status CheckCodesign(std::string_view team, std::string_view path);

}  // namespace vormel::extension
