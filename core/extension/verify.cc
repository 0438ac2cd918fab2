/*
 * Verifies extension packages made of a signed checksum list, its minisign signature, a catalog
 * entry or a kept receipt, and the package zip. The chain first checks the signature over the
 * outer list and its trusted comment, then the zip's digest against both the list and the entry.
 * Only after that does it read the zip's entries and hold each one to the inner SHA256SUMS and the
 * manifest's payload list. Verify starts from fresh input, while VerifyKept and VerifyKeptFile
 * check again what was kept with a receipt and report entry.* files as receipt.*. Verified then
 * reads single files again by their recorded zip position and holds each body to the verified size
 * and digest.
 */
#include "core/extension/verify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <set>
#include <unordered_map>

#include "core/crypto/crypto.h"
#include "core/extension/verify_internal.h"
#include "core/extension/zip.h"
#include "core/gofmt/gofmt.h"

namespace vormel::extension {

const errors::Error ErrCodesign = errors::New("extension: codesign");

// Left as it is, this fails every call with an error that wraps ErrCodesign. It is a variable, so
// it can be replaced with a runner that actually calls the tool.
std::function<errors::Status(const std::vector<std::string>& argv)> run_codesign =
    [](const std::vector<std::string>&) -> errors::Status {
  return errors::Fail(errors::WrapAll(ErrCodesign.Text() + ": no codesign tool on this platform", {ErrCodesign}));
};

namespace {

// The outer list and its signature travel beside the zip. The inner list and the manifest are
// entries inside it.
constexpr std::string_view kSumsTxt = "SHA256SUMS.txt";
constexpr std::string_view kSigFile = "SHA256SUMS.txt.minisig";
constexpr std::string_view kInnerSums = "SHA256SUMS";
constexpr std::string_view kManifestFile = "extension.json";

using verify_detail::PackageZip;
using verify_detail::Sums;
using verify_detail::ZipItem;

// The second overload turns plain text into the error.
std::unexpected<VerifyError> Refuse(std::string_view file, std::string_view step, errors::Error err) {
  return std::unexpected(VerifyError{std::string(file), std::string(step), std::move(err)});
}
std::unexpected<VerifyError> Refuse(std::string_view file, std::string_view step, std::string text) {
  return Refuse(file, step, errors::New(std::move(text)));
}

std::string DigestHex(std::string_view data) { return crypto::Hex(crypto::SHA256(data)); }

// The text behind the last "/", trailing "/" ignored.
std::string_view LastElement(std::string_view key) {
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  // Example: "dl/tool.zip/" loses its trailing slash and gives "tool.zip". A key with no slash is
  // returned whole.
  std::size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

bool IsZipName(std::string_view n) { return n.size() >= 4 && n.ends_with(".zip"); }

// The comment must read exactly "vormel <component> <stamp>". On a mismatch the blame is placed: a
// matching component points at entry.stamp, and a matching stamp at entry.component. Example:
// "vormel tool 2" against component tool and stamp 1 gives entry.stamp. Anything else blames the
// signature file.
std::optional<VerifyError> CheckComment(const std::string& comment, const Entry& e) {
  const std::string want = "vormel " + e.component + " " + e.stamp;
  if (comment == want) return std::nullopt;
  std::string_view file = kSigFile;
  std::size_t s1 = comment.find(' ');
  std::size_t s2 = s1 == std::string::npos ? s1 : comment.find(' ', s1 + 1);
  // s2 is found only if s1 was found, so both substrings stay in range.
  if (s2 != std::string::npos && comment.compare(0, s1, "vormel") == 0) {
    if (std::string_view(comment).substr(s1 + 1, s2 - s1 - 1) == e.component) {
      file = "entry.stamp";
    } else if (std::string_view(comment).substr(s2 + 1) == e.stamp) {
      file = "entry.component";
    }
  }
  return VerifyError{std::string(file), "trusted comment",
                     errors::New("signed for " + gofmt::Quote(comment) + ", the entry names " + gofmt::Quote(want))};
}

}  // namespace

namespace verify_detail {

std::expected<PackageZip, VerifyError> ReadPackageZip(std::string_view zip_name, std::string_view zip) {
  auto r = ZipReader::Open(std::span(reinterpret_cast<const std::uint8_t*>(zip.data()), zip.size()));
  if (!r) return Refuse(zip_name, "zip", r.error());
  return ReadPackageZip(zip_name, *r);
}

// Reads every entry once, in zip order, and records its position, header, first 8 bytes, size and
// SHA-256. For the manifest and the inner list it also keeps the whole body. A body that fails is
// stored in body_err instead of refused, so VerifyEntries reports it in its own order.
std::expected<PackageZip, VerifyError> ReadPackageZip(std::string_view zip_name, ZipReader& reader) {
  ZipReader* r = &reader;
  PackageZip out;
  std::size_t total = 0;
  errors::Error over_total;
  crypto::Hasher hasher;
  while (true) {
    const ZipPosition at = r->Position();
    // The item is added before Next fills its header, and it is popped again when Next reports the
    // end.
    ZipItem& item = out.items.emplace_back();
    auto more = r->Next(item.header);
    if (!more) return Refuse(zip_name, "zip", more.error());
    if (!*more) {
      out.items.pop_back();
      break;
    }
    item.entry = at;
    const std::string& name = item.header.name;
    // by_name maps each name to its item, so a second entry with the same name is refused at once.
    if (!out.by_name.emplace(name, &item).second) return Refuse(name, "zip", "in the zip twice");
    if (item.header.type != S_IFREG) return Refuse(name, "zip", "not a regular file");
    // The two own files are matched by exact name, so only the other entries must pass IsSafePath.
    const bool own = name == kManifestFile || name == kInnerSums;
    if (!own && !IsSafePath(name)) return Refuse(name, "zip", "not a safe relative path");
    // Once the total limit has been crossed, later entries are not read. Each one carries the same
    // error.
    if (over_total) {
      item.body_err = over_total;
      continue;
    }
    hasher.Reset();
    std::string body;
    // Stream caps each entry at kMaxEntryBytes. head keeps only the first 8 bytes: parts of 3 and
    // then 10 bytes add 3, then 5.
    auto size = r->Stream(kMaxEntryBytes, [&](std::string_view part) -> errors::Status {
      hasher.Write(part);
      if (item.head.size() < 8) item.head.append(part.substr(0, 8 - item.head.size()));
      if (own) body.append(part);
      return {};
    });
    // A body that failed keeps no head, so IsMachO never sees part of a refused entry.
    if (!size) {
      item.body_err = size.error();
      item.head.clear();
      continue;
    }
    // total adds up the bytes of every entry read so far. The entry that pushes it past
    // kMaxUnpackedBytes is marked, and so is every entry after it.
    total += *size;
    if (total > kMaxUnpackedBytes) {
      over_total = errors::New("the entries hold more than " + std::to_string(kMaxUnpackedBytes) + " bytes in all");
      item.body_err = over_total;
      item.head.clear();
      continue;
    }
    item.size = *size;
    item.body = std::move(body);
    item.sha256 = hasher.Sum();
  }
  return out;
}

// Walks the payload in the manifest's order. Each path must be in the zip, listed in the inner
// sums, read without error and equal to its listed digest, and the first failure refuses the whole
// list.
std::expected<std::vector<File>, VerifyError> PayloadFiles(const std::vector<std::string>& payload,
                                                           const PackageZip& pkg, const Sums& inner) {
  std::vector<File> files;
  files.reserve(payload.size());
  for (const auto& p : payload) {
    auto it = pkg.by_name.find(p);
    if (it == pkg.by_name.end()) return Refuse(p, "zip", "listed in extension.json, missing from the zip");
    // Every entry of the zip but the list itself was matched with the list
    // before; a payload that names the list is refused here rather than
    // trusted.
    auto want = inner.find(p);
    if (want == inner.end()) return Refuse(p, "inner sums", "listed in extension.json, not in SHA256SUMS");
    const ZipItem& item = *it->second;
    if (item.body_err) return Refuse(p, "zip", item.body_err);
    if (crypto::Hex(item.sha256) != want->second) return Refuse(p, "inner sums", "checksum mismatch");
    File f;
    f.path = p;
    // Only the owner's execute bit counts: perm 0744 gives 0755, and 0640 gives 0644.
    f.mode = (item.header.perm & 0100) ? 0755 : 0644;
    f.sha256 = want->second;
    f.macho = IsMachO(item.head);
    f.size = item.size;
    // The entry's position is kept so that Verified::Read can seek straight back to it.
    f.entry = item.entry;
    files.push_back(std::move(f));
  }
  return files;
}

}  // namespace verify_detail

namespace {

// The signed part of the chain: the signature over the checksum list, its
// trusted comment, and the zip's digest as the list and the entry give it.
// The zip itself is known here by its digest alone.
std::expected<minisign::Result, VerifyError> VerifySigned(const Trust& trust, std::string_view zip_name,
                                                          std::string_view sums, const Entry& entry,
                                                          std::string_view sig, std::string_view zip_digest) {
  // Checks the signature with the first key whose id matches the signer.
  auto signed_by = trust.Verify(sums, sig);
  if (!signed_by) {
    // A signature that does not match the data blames the checksum list. Any other failure, such
    // as no trusted key or a malformed signature, blames the signature file.
    const bool data = errors::Is(signed_by.error(), minisign::ErrSignature);
    return Refuse(data ? kSumsTxt : kSigFile, "signature", signed_by.error());
  }
  if (auto e = CheckComment(signed_by->comment, entry)) return std::unexpected(*e);

  // The outer list is parsed only once the signature over it holds.
  auto outer = ParseSums(sums);
  if (!outer) return Refuse(kSumsTxt, "zip", outer.error());
  auto listed = outer->find(zip_name);
  if (listed == outer->end()) {
    return Refuse("entry.zip", "zip", std::string(zip_name) + " is not in the signed " + std::string(kSumsTxt));
  }
  if (zip_digest != listed->second) {
    return Refuse(zip_name, "zip", "checksum mismatch with the signed " + std::string(kSumsTxt));
  }
  // The zip's digest must equal both the signed list's value and the entry's sha256, so an entry
  // cannot point at another signed zip.
  if (zip_digest != entry.sha256)
    return Refuse("entry.sha256", "zip", "the entry's digest differs from the signed one");
  return std::move(*signed_by);
}

// The chain past the signature, over the zip's entries as they were read.
std::expected<Verified, VerifyError> VerifyEntries(std::string_view zip_name, const Entry& entry,
                                                   std::string zip_digest, const minisign::Result& signed_by,
                                                   PackageZip& pkg) {
  const auto& items = pkg.items;
  auto& by_name = pkg.by_name;

  // The inner list has to exist and read cleanly before any entry can be compared with it.
  auto inner_item = by_name.find(kInnerSums);
  if (inner_item == by_name.end()) return Refuse(kInnerSums, "inner sums", "missing from the zip");
  if (inner_item->second->body_err) return Refuse(kInnerSums, "zip", inner_item->second->body_err);
  auto inner = ParseSums(inner_item->second->body);
  if (!inner) return Refuse(kInnerSums, "inner sums", inner.error());
  // Every entry except the list itself, the manifest included, must be listed and match its
  // digest. Any body_err left from reading shows up here.
  for (const auto& it : items) {
    const std::string& name = it.header.name;
    if (name == kInnerSums) continue;
    auto want = inner->find(name);
    if (want == inner->end()) return Refuse(name, "inner sums", "in the zip, not in SHA256SUMS");
    if (it.body_err) return Refuse(name, "zip", it.body_err);
    if (crypto::Hex(it.sha256) != want->second) return Refuse(name, "inner sums", "checksum mismatch");
  }
  // The converse check: no listed name may be absent from the zip.
  for (const auto& [name, digest] : *inner) {  // ascending byte order
    if (!by_name.contains(name)) return Refuse(name, "inner sums", "listed in SHA256SUMS, missing from the zip");
  }

  // The manifest's body read cleanly, because the loop above refused any entry with a body_err.
  auto manifest_item = by_name.find(kManifestFile);
  if (manifest_item == by_name.end()) return Refuse(kManifestFile, "manifest", "missing from the zip");
  auto manifest = Parse(manifest_item->second->body);
  if (!manifest) return Refuse(kManifestFile, "manifest", manifest.error().ToError());

  const std::vector<std::string> payload = manifest->Payload();
  auto files = verify_detail::PayloadFiles(payload, pkg, *inner);
  if (!files) return std::unexpected(files.error());
  const std::set<std::string_view> on_list(payload.begin(), payload.end());
  // The converse of PayloadFiles: any entry other than the two own files that the payload does not
  // name is refused.
  for (const auto& it : items) {
    const std::string& name = it.header.name;
    if (name == kManifestFile || name == kInnerSums) continue;
    if (!on_list.contains(name)) return Refuse(name, "zip", "in the zip, not listed in extension.json");
  }

  // api is compared as decimal text, so all five fields are quoted alike. A manifest version
  // "1.2.0" against the entry's "1.2.1" is refused as entry.version at step agreement.
  const std::pair<std::string_view, std::pair<std::string, std::string>> pairs[] = {
      {"name", {manifest->name, entry.name}},
      {"version", {manifest->version, entry.version}},
      {"api", {std::to_string(manifest->api), std::to_string(entry.api)}},
      {"min_vormel", {manifest->min_vormel, entry.min_vormel}},
      {"min_vormeld", {manifest->min_vormeld, entry.min_vormeld}},
  };
  for (const auto& [key, values] : pairs) {
    if (values.first != values.second) {
      return Refuse("entry." + std::string(key), "agreement",
                    "extension.json says " + gofmt::Quote(values.first) + ", the entry " + gofmt::Quote(values.second));
    }
  }
  if (auto e = entry.CheckComponent()) return std::unexpected(*e);

  Verified v;
  v.manifest_json = std::move(manifest_item->second->body);
  v.manifest = std::move(*manifest);
  v.files = std::move(*files);
  v.evidence.component = entry.component;
  v.evidence.stamp = entry.stamp;
  v.evidence.zip_name = std::string(zip_name);
  v.evidence.zip_sha256 = std::move(zip_digest);
  v.evidence.key_id = signed_by.key_id;
  // dev is true for every signer that is not the release key, which includes every signer when the
  // build names no release key.
  v.evidence.dev = !Trust::IsRelease(signed_by.key_id);
  return v;  // the caller gives the evidence its bytes
}

std::expected<Verified, VerifyError> VerifyChain(const Trust& trust, std::string_view zip_name, std::string_view sums,
                                                 const Entry& entry, std::string_view sig, std::string_view zip) {
  // The digest covers the zip bytes exactly as given, before anything in them is parsed.
  std::string zip_digest = DigestHex(zip);
  auto signed_by = VerifySigned(trust, zip_name, sums, entry, sig, zip_digest);
  if (!signed_by) return std::unexpected(signed_by.error());
  // Nothing inside the zip is looked at before its signature holds.
  auto pkg = verify_detail::ReadPackageZip(zip_name, zip);
  if (!pkg) return std::unexpected(pkg.error());
  return VerifyEntries(zip_name, entry, std::move(zip_digest), *signed_by, *pkg);
}

// "entry.stamp" becomes "receipt.stamp". Other file names pass through unchanged.
VerifyError AsReceiptError(VerifyError e) {
  if (e.file.starts_with("entry.")) e.file = "receipt." + e.file.substr(6);
  return e;
}

// Reads bytes 4 to 7 as one 32-bit word, high byte first when big is true. The caller must have
// checked that b holds at least 8 bytes.
std::uint32_t Word(std::string_view b, bool big) {
  auto u = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(b[i])); };
  return big ? (u(4) << 24 | u(5) << 16 | u(6) << 8 | u(7)) : (u(7) << 24 | u(6) << 16 | u(5) << 8 | u(4));
}

}  // namespace

// The text must end in a newline. Each line holds a 64-character digest checked by IsDigestText, a
// space, a space or '*', and a name of at least one byte, which makes 67 bytes at least. Empty
// text, a lone "\n" and blank lines inside are all refused.
errors::Result<Sums> ParseSums(std::string_view text) {
  const auto malformed = [] {
    return errors::Fail(errors::New("not lines of a lower-case SHA-256 digest, two spaces and a name"));
  };
  if (text.empty() || text.back() != '\n') return malformed();
  text.remove_suffix(1);
  Sums out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    if (line.size() < 67 || !IsDigestText(line.substr(0, 64)) || line[64] != ' ' ||
        (line[65] != ' ' && line[65] != '*')) {
      return malformed();
    }
    std::string_view name = line.substr(66);
    // The view has length 2, so the NUL byte is really searched for along with the carriage
    // return.
    if (name.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) return malformed();
    // A name listed twice is refused even when both digests agree.
    if (!out.emplace(std::string(name), std::string(line.substr(0, 64))).second) {
      return errors::Fail(errors::New(std::string(name) + " listed twice"));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Judges only the first 8 bytes. Four magic values are accepted on their own. Four more, two in
// each byte order, also need at least 8 bytes and a word at bytes 4 to 7, read in the order the
// magic gives, that lies between 1 and 19.
bool IsMachO(std::string_view b) {
  if (b.size() < 4) return false;
  const std::string_view magic = b.substr(0, 4);
  for (std::string_view thin : {"\xFE\xED\xFA\xCE", "\xFE\xED\xFA\xCF", "\xCE\xFA\xED\xFE", "\xCF\xFA\xED\xFE"}) {
    if (magic == thin) return true;
  }
  bool big = magic == "\xCA\xFE\xBA\xBE" || magic == "\xCA\xFE\xBA\xBF";
  bool little = magic == "\xBE\xBA\xFE\xCA" || magic == "\xBF\xBA\xFE\xCA";
  if ((!big && !little) || b.size() < 8) return false;
  std::uint32_t count = Word(b, big);
  return count >= 1 && count <= 19;
}

namespace {

// Verify without the evidence's bytes in the result.
VerifyResult InputChain(const Trust& trust, const Input& in) {
  if (auto e = in.entry.CheckFields()) return std::unexpected(*e);
  if (auto e = in.entry.CheckKeys()) return std::unexpected(*e);
  // Only the last path element names the zip, so "dl/tool-1.zip" is looked up as "tool-1.zip" in
  // the signed list.
  std::string_view zip_name = LastElement(in.entry.zip);
  if (!IsZipName(zip_name)) return Refuse("entry.zip", "entry", gofmt::Quote(in.entry.zip) + " does not name a .zip");
  return VerifyChain(trust, zip_name, in.sums, in.entry, in.sig, in.zip);
}

}  // namespace

VerifyResult Verify(const Trust& trust, const Input& in) {
  auto v = InputChain(trust, in);
  if (v) {
    v->evidence.sums = in.sums;
    v->evidence.sig = in.sig;
    v->evidence.zip = in.zip;
  }
  return v;
}

// InputChain reads in through a reference, so moving the bytes out afterwards is fine. They move
// only on success.
VerifyResult Verify(const Trust& trust, Input&& in) {
  auto v = InputChain(trust, in);
  if (v) {
    v->evidence.sums = std::move(in.sums);
    v->evidence.sig = std::move(in.sig);
    v->evidence.zip = std::move(in.zip);
  }
  return v;
}

namespace {

// The catalog entry a receipt stands for, checked as an entry.
std::expected<Entry, VerifyError> ReceiptEntry(const Receipt& r) {
  if (LastElement(r.zip) != r.zip || !IsZipName(r.zip)) {
    return Refuse("receipt.zip", "receipt", gofmt::Quote(r.zip) + " is not a .zip name");
  }
  Entry e;
  e.name = r.name;
  e.component = r.component;
  e.version = r.version;
  e.stamp = r.stamp;
  e.api = r.api;
  e.min_vormel = r.min_vormel;
  e.min_vormeld = r.min_vormeld;
  e.zip = r.zip;
  e.sha256 = r.sha256;
  if (auto err = e.CheckFields()) return std::unexpected(AsReceiptError(*err));
  return e;
}

// The receipt's hex key id must equal the signer's id, and its dev flag must match whether that
// signer is the release key. A receipt with dev false that was signed by another key is refused.
std::optional<VerifyError> CheckReceiptKey(const Receipt& r, const minisign::KeyID& key) {
  if (r.key_id != minisign::KeyIDHex(key) || r.dev != !Trust::IsRelease(key)) {
    return VerifyError{"receipt.json", "receipt", errors::New("the receipt's key differs from the signature's")};
  }
  return std::nullopt;
}

// VerifyKept without the evidence's bytes in the result.
VerifyResult KeptChain(const Trust& trust, const Evidence& ev, const Receipt& r) {
  // The receipt and the evidence must agree on these four fields before the chain runs over the
  // evidence's bytes.
  if (r.component != ev.component || r.stamp != ev.stamp || r.zip != ev.zip_name || r.sha256 != ev.zip_sha256) {
    return Refuse("receipt.json", "receipt", "the receipt and the kept evidence disagree");
  }
  auto e = ReceiptEntry(r);
  if (!e) return std::unexpected(e.error());
  auto v = VerifyChain(trust, r.zip, ev.sums, *e, ev.sig, ev.zip);
  if (!v) return std::unexpected(AsReceiptError(v.error()));
  if (auto k = CheckReceiptKey(r, v->evidence.key_id)) return std::unexpected(*k);
  return v;
}

}  // namespace

VerifyResult VerifyKept(const Trust& trust, const Evidence& ev, const Receipt& r) {
  auto v = KeptChain(trust, ev, r);
  if (v) {
    v->evidence.sums = ev.sums;
    v->evidence.sig = ev.sig;
    v->evidence.zip = ev.zip;
  }
  return v;
}

VerifyResult VerifyKept(const Trust& trust, Evidence&& ev, const Receipt& r) {
  auto v = KeptChain(trust, ev, r);
  if (v) {
    v->evidence.sums = std::move(ev.sums);
    v->evidence.sig = std::move(ev.sig);
    v->evidence.zip = std::move(ev.zip);
  }
  return v;
}

namespace {

// The whole file of size bytes, and not a byte more.
errors::Result<std::string> ReadWhole(int fd, std::uint64_t size) {
  const auto changed = [] { return errors::Fail(errors::New("changed while it was read")); };
  std::string out;
  errors::Status failed;
  // The count returned from the lambda becomes the string's length.
  out.resize_and_overwrite(std::size_t(size), [&](char* p, std::size_t n) {
    std::size_t have = 0;
    while (have < n) {
      const ssize_t got = ::pread(fd, p + have, n - have, static_cast<off_t>(have));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        failed = errors::Fail(errors::SyscallError("read", errno));
        break;
      }
      if (got == 0) break;
      have += std::size_t(got);
    }
    return have;
  });
  if (!failed) return errors::Fail(failed.error());
  if (out.size() != size) return changed();
  char more;
  ssize_t got;
  // One more byte is asked for at offset size. A file of 100 bytes that has grown to 120 returns 1
  // here and is refused as changed.
  do {
    got = ::pread(fd, &more, 1, static_cast<off_t>(size));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errors::Fail(errors::SyscallError("read", errno));
  if (got != 0) return changed();
  return out;
}

}  // namespace

// Streams the kept zip from fd and hashes each byte as it is read. open_zip moves into the result
// while evidence.zip stays empty, and that tells Verified::Read to open the file again.
VerifyResult VerifyKeptFile(const Trust& trust, Evidence&& ev, const Receipt& r, int fd, std::uint64_t size,
                            std::string_view path) {
  if (r.component != ev.component || r.stamp != ev.stamp || r.zip != ev.zip_name || r.sha256 != ev.zip_sha256) {
    return Refuse("receipt.json", "receipt", "the receipt and the kept evidence disagree");
  }
  auto e = ReceiptEntry(r);
  if (!e) return std::unexpected(e.error());
  const auto unread = [&](errors::Error err) { return Refuse(path, "registry", std::move(err)); };
  // Every byte the entries come from is hashed as it is read: the digest
  // the signature is held against is the digest of what was unpacked.
  crypto::Hasher zip_hash;
  auto reader = ZipReader::OpenFile(fd, size, [&](std::string_view b) { zip_hash.Write(b); });
  if (reader) {
    auto pkg = verify_detail::ReadPackageZip(r.zip, *reader);
    // If the reader went out of order, the running hash is not the digest of the file from front
    // to back, so the whole file is read instead.
    if (!reader->Unordered()) {
      // Finish must succeed before the digest is taken.
      if (auto s = reader->Finish(); !s) return unread(s.error());
      std::string digest = crypto::Hex(zip_hash.Sum());
      // The signature's verdict first, as for a zip in memory.
      auto signed_by = VerifySigned(trust, r.zip, ev.sums, *e, ev.sig, digest);
      if (!signed_by) return std::unexpected(AsReceiptError(signed_by.error()));
      // Zip faults are reported only after the signature holds, the same order as VerifyChain.
      if (!pkg) return std::unexpected(AsReceiptError(pkg.error()));
      auto v = VerifyEntries(r.zip, *e, std::move(digest), *signed_by, *pkg);
      if (!v) return std::unexpected(AsReceiptError(v.error()));
      if (auto k = CheckReceiptKey(r, v->evidence.key_id)) return std::unexpected(*k);
      v->evidence.sums = std::move(ev.sums);
      v->evidence.sig = std::move(ev.sig);
      v->evidence.open_zip = std::move(ev.open_zip);
      return v;
    }
  }
  // A zip that is not read front to back (or not a zip at all): whole, and
  // checked as one in memory.
  auto whole = ReadWhole(fd, size);
  if (!whole) return unread(whole.error());
  ev.zip = std::move(*whole);
  return VerifyKept(trust, std::move(ev), r);
}

// Checks only the signed part, against a digest the caller supplies. No zip is read, and the
// result is the signer's key id.
std::expected<minisign::KeyID, VerifyError> VerifyKeptSigned(const Trust& trust, std::string_view sums,
                                                             std::string_view sig, const Receipt& r,
                                                             std::string_view zip_sha256) {
  auto e = ReceiptEntry(r);
  if (!e) return std::unexpected(e.error());
  auto signed_by = VerifySigned(trust, r.zip, sums, *e, sig, zip_sha256);
  if (!signed_by) return std::unexpected(AsReceiptError(signed_by.error()));
  if (auto k = CheckReceiptKey(r, signed_by->key_id)) return std::unexpected(*k);
  return signed_by->key_id;
}

// A linear search that returns the first file with this path, or nullptr.
const File* Verified::Find(std::string_view path) const {
  for (const auto& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

// When evidence.zip is empty and open_zip is set, the file is opened again and sized by fstat.
// Otherwise the reader works on the bytes in memory. The Close guard closes any opened descriptor
// on every return.
errors::Status Verified::Read(const File& f, const std::function<errors::Status(std::string_view)>& sink) const {
  const auto refuse = [&](std::string text) {
    return errors::Fail(Refuse(f.path, "zip", std::move(text)).error().ToError());
  };
  const std::string& zip = evidence.zip;
  // A kept file is opened again and read by entry place; its body is held
  // to the verified digest like any other.
  int fd = -1;
  struct Close {
    int& fd;
    ~Close() {
      if (fd >= 0) ::close(fd);
    }
  } close_fd{fd};
  errors::Result<ZipReader> r = errors::Fail(errors::New("no zip"));
  if (zip.empty() && evidence.open_zip) {
    auto opened = evidence.open_zip();
    if (!opened) return errors::Fail(opened.error());
    fd = *opened;
    struct stat st{};
    if (::fstat(fd, &st) != 0)
      return errors::Fail(Refuse(f.path, "zip", errors::SyscallError("fstat", errno)).error().ToError());
    r = ZipReader::OpenFile(fd, std::uint64_t(st.st_size));
  } else {
    r = ZipReader::Open(std::span(reinterpret_cast<const std::uint8_t*>(zip.data()), zip.size()));
  }
  if (!r) return errors::Fail(Refuse(f.path, "zip", r.error()).error().ToError());
  // The verified zip has this entry at this place; a zip without it there
  // is not the verified one.
  ZipHeader h;
  // Seeks to the recorded position, and the header found there must carry this file's path.
  const auto there = [&] {
    if (!r->Seek(f.entry)) return false;
    auto more = r->Next(h);
    return more && *more && h.name == f.path;
  };
  if (!there()) return refuse("differs from the verified package");
  crypto::Hasher hasher;
  errors::Status sunk;
  // The sink receives each part before the size and digest are known to match. After a failure, a
  // caller must throw away what it was given.
  auto size = r->Stream(kMaxEntryBytes, [&](std::string_view part) -> errors::Status {
    hasher.Write(part);
    sunk = sink(part);
    return sunk;
  });
  if (!sunk) return sunk;  // the sink's own failure, as it gave it
  if (!size) return errors::Fail(Refuse(f.path, "zip", size.error()).error().ToError());
  // Size and digest are compared only after the whole entry has streamed through.
  if (*size != f.size || crypto::Hex(hasher.Sum()) != f.sha256) return refuse("differs from the verified package");
  return {};
}

errors::Result<std::string> Verified::Body(const File& f) const {
  std::string body;
  // Space is reserved only when the recorded size is within the entry limit.
  if (f.size <= kMaxEntryBytes) body.reserve(std::size_t(f.size));
  auto st = Read(f, [&](std::string_view part) -> errors::Status {
    body.append(part);
    return {};
  });
  if (!st) return errors::Fail(st.error());
  return body;
}

// Returns an empty argv unless team is exactly 10 characters of A to Z or 0 to 9 and path is
// absolute. "AB12CD34EF" passes, and lower case does not. The requirement text ends by requiring
// the leaf certificate's subject.OU to equal the team.
std::vector<std::string> CodesignArgv(std::string_view team, std::string_view path) {
  if (team.size() != 10 || path.empty() || path.front() != '/') return {};
  for (char c : team) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return {};
  }
  std::string req =
      "=anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
      "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"" +
      std::string(team) + "\"";
  return {"/usr/bin/codesign",  "--verify",     "--strict",       "--check-notarization",
          "--test-requirement", std::move(req), std::string(path)};
}

// An argv that cannot be built fails with ErrCodesign without running anything.
errors::Status CheckCodesign(std::string_view team, std::string_view path) {
  auto argv = CodesignArgv(team, path);
  if (argv.empty()) {
    return errors::Fail(
        errors::WrapAll(ErrCodesign.Text() + ": " + gofmt::Quote(path) + " cannot be put to codesign", {ErrCodesign}));
  }
  return run_codesign(argv);
}

}  // namespace vormel::extension
