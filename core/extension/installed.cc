// Installed-copy checks: a placed copy is trusted only as far as it can be
// proved again from the evidence its registry kept, never from the catalog.
// Read only; no lock, nothing repaired.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <set>

#include "core/crypto/crypto.h"
#include "core/extension/registry.h"
#include "core/extension/registry_internal.h"
#include "core/gofmt/gofmt.h"

namespace vormel::extension {

using namespace registry_detail;

namespace {

// The names in a folder, sorted. The folder is opened without following a
// link and read through a buffer on the stack: a check touches no heap for
// it.
errors::Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errors::Fail(Sys("open", dir));
  std::vector<std::string> names;
  alignas(8) char buf[8192];
  while (true) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = Sys("readdirent", dir);
      ::close(fd);
      return errors::Fail(e);
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
      const std::string_view name = d->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      at += d->d_reclen;
    }
  }
  ::close(fd);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

bool Installed::PayloadHas(std::string_view rel) const {
  const auto p = manifest.Payload();
  return std::find(p.begin(), p.end(), rel) != p.end();
}

errors::Status Installed::CheckEvidenceDir() const {
  const std::string ed = dir + "/evidence";
  if (auto s = reg()->CheckPath(ed, true); !s) return s;
  auto names = SortedNames(ed);
  if (!names) return errors::Fail(names.error());
  for (const auto& n : *names) {
    if (n != "SHA256SUMS.txt" && n != "SHA256SUMS.txt.minisig" && n != receipt.zip) {
      return errors::Fail(Untrusted(ed + "/" + n, "not kept evidence"));
    }
  }
  return {};
}

errors::Result<Verified> Installed::VerifyKept(const Trust& trust) const {
  if (!IsSafePath(receipt.zip) || receipt.zip.find('/') != std::string::npos) {
    return errors::Fail(Untrusted(dir + "/receipt.json", "names an unsafe zip"));
  }
  const std::string ed = dir + "/evidence";
  if (auto s = CheckEvidenceDir(); !s) return errors::Fail(s.error());
  Evidence ev;
  ev.component = receipt.component;
  ev.stamp = receipt.stamp;
  ev.zip_name = receipt.zip;
  ev.zip_sha256 = receipt.sha256;
  auto sums = reg()->ReadTrusted(ed + "/SHA256SUMS.txt");
  if (!sums) return errors::Fail(sums.error());
  ev.sums = std::move(*sums);
  auto sig = reg()->ReadTrusted(ed + "/SHA256SUMS.txt.minisig");
  if (!sig) return errors::Fail(sig.error());
  ev.sig = std::move(*sig);
  // The kept zip is read from its file as it is verified, never held
  // whole; a body wanted later is read from the file again, under the same
  // trust rule, and held to its verified digest.
  const std::string zp = ed + "/" + receipt.zip;
  struct stat st{};
  auto fd = OpenChecked(*reg(), zp, &st);
  if (!fd) return errors::Fail(fd.error());
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{*fd};
  if (st.st_size < 0 || std::uint64_t(st.st_size) > kMaxKeptBytes) {
    return errors::Fail(At(zp, "registry", errors::New(fmt::format("larger than {} bytes", kMaxKeptBytes))));
  }
  ev.open_zip = [reg = reg_, zp]() -> errors::Result<int> { return OpenChecked(*reg, zp); };
  auto v = extension::VerifyKeptFile(trust, std::move(ev), receipt, *fd, std::uint64_t(st.st_size), zp);
  if (!v) return errors::Fail(v.error().ToError());
  return std::move(*v);
}

namespace {

// The SHA-256 of what is left to read on fd, hashed as it is read; fd is
// closed. More than cap bytes is refused.
errors::Result<std::string> HashAndClose(int fd, const std::string& path, std::size_t cap) {
  crypto::Hasher h;
  std::size_t total = 0;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = Sys("read", path);
      ::close(fd);
      return errors::Fail(e);
    }
    if (n == 0) break;
    total += std::size_t(n);
    if (total > cap) {
      ::close(fd);
      return errors::Fail(At(path, "registry", errors::New("larger than " + std::to_string(cap) + " bytes")));
    }
    h.Write(std::string_view(buf, std::size_t(n)));
  }
  ::close(fd);
  return crypto::Hex(h.Sum());
}

}  // namespace

errors::Status Installed::CheckPlacedFile(const std::string& path, const File& f,
                                          const struct stat* lstat_facts) const {
  // The trust rule and an open of the very file it passed.
  struct stat st{};
  auto fd = lstat_facts != nullptr ? OpenCheckedFrom(*reg(), path, *lstat_facts, &st) : OpenChecked(*reg(), path, &st);
  if (!fd) return errors::Fail(fd.error());
  if ((st.st_mode & 0777) != f.mode) {
    ::close(*fd);
    return errors::Fail(Untrusted(path, "mode " + gofmt::FileModeString(st.st_mode & (S_IFMT | 0777)) +
                                            ", the package says " + gofmt::FileModeString(S_IFREG | f.mode)));
  }
  // Hashed as it is read: a placed file costs a buffer, not its size.
  auto sum = HashAndClose(*fd, path, std::numeric_limits<std::size_t>::max());
  if (!sum) return errors::Fail(sum.error());
  if (*sum != f.sha256) return errors::Fail(Untrusted(path, "checksum mismatch with the signed package"));
  return {};
}

errors::Status Installed::CheckPlacedTree(const Verified& v) const {
  // Views of v's paths: the walk copies no name it already has.
  std::map<std::string_view, const File*> byPath;
  for (const auto& f : v.files) byPath.emplace(f.path, &f);
  std::set<std::string_view> seen;
  const std::string top = FilesDir();
  // Depth first in lexical order, the folder itself first.
  std::function<errors::Status(const std::string&, const std::string&)> walk =
      [&](const std::string& path, const std::string& rel) -> errors::Status {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return errors::Fail(Sys("lstat", path));
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
      if (auto s = CheckStat(*reg(), path, st, true); !s) return s;
      auto names = SortedNames(path);
      if (!names) return errors::Fail(names.error());
      for (const auto& n : *names) {
        if (auto s = walk(path + "/" + n, rel.empty() ? n : rel + "/" + n); !s) return s;
      }
      return {};
    }
    auto it = byPath.find(rel);
    if (rel.empty() || it == byPath.end()) return errors::Fail(Untrusted(path, "not a file of the package"));
    seen.insert(it->first);
    return CheckPlacedFile(path, *it->second, &st);
  };
  if (auto s = walk(top, ""); !s) return s;
  for (const auto& f : v.files) {
    if (!seen.contains(f.path)) return errors::Fail(Untrusted(top + "/" + f.path, "missing"));
  }
  return {};
}

errors::Result<Verified> Installed::Check(const Trust& trust) const {
  if (!reg()) return errors::Fail(Wrapped(ErrRegistry, "a copy not loaded from a registry"));
  if (auto s = reg()->CheckPath(dir, true); !s) return errors::Fail(s.error());
  if (auto s = reg()->CheckPath(dir + "/receipt.json", false); !s) return errors::Fail(s.error());
  auto v = VerifyKept(trust);
  if (!v) return errors::Fail(v.error());
  const std::string mp = dir + "/extension.json";
  auto placed = reg()->ReadTrusted(mp);
  if (!placed) return errors::Fail(placed.error());
  if (*placed != v->manifest_json) return errors::Fail(Untrusted(mp, "differs from the signed extension.json"));
  if (auto s = CheckPlacedTree(*v); !s) return errors::Fail(s.error());
  return v;
}

namespace {

// The SHA-256 of a file that passed the trust rule, hashed as it is read.
errors::Result<std::string> HashTrusted(const Registry& reg, const std::string& path) {
  auto fd = OpenChecked(reg, path);
  if (!fd) return errors::Fail(fd.error());
  return HashAndClose(*fd, path, kMaxKeptBytes);
}

}  // namespace

errors::Status Installed::CheckPlaced(const Trust& trust, const Verified& v) const {
  if (!reg()) return errors::Fail(Wrapped(ErrRegistry, "a copy not loaded from a registry"));
  if (auto s = reg()->CheckPath(dir, true); !s) return s;
  const std::string rp = dir + "/receipt.json";
  if (auto s = reg()->CheckPath(rp, false); !s) return s;
  if (!IsSafePath(receipt.zip) || receipt.zip.find('/') != std::string::npos) {
    return errors::Fail(Untrusted(rp, "names an unsafe zip"));
  }
  if (auto s = CheckEvidenceDir(); !s) return s;
  const std::string ed = dir + "/evidence";
  auto sums = reg()->ReadTrusted(ed + "/SHA256SUMS.txt");
  if (!sums) return errors::Fail(sums.error());
  auto sig = reg()->ReadTrusted(ed + "/SHA256SUMS.txt.minisig");
  if (!sig) return errors::Fail(sig.error());
  auto digest = HashTrusted(*reg(), ed + "/" + receipt.zip);
  if (!digest) return errors::Fail(digest.error());
  auto key = VerifyKeptSigned(trust, *sums, *sig, receipt, *digest);
  if (!key) return errors::Fail(key.error().ToError());
  // The kept zip has the digest v was verified under, so what it holds is
  // what v says; v must also be the package the receipt names.
  const Evidence& ev = v.evidence;
  const Manifest& m = v.manifest;
  if (*digest != ev.zip_sha256 || receipt.zip != ev.zip_name || receipt.component != ev.component ||
      receipt.stamp != ev.stamp || *key != ev.key_id || receipt.name != m.name || receipt.version != m.version ||
      receipt.api != m.api || receipt.min_vormel != m.min_vormel || receipt.min_vormeld != m.min_vormeld) {
    return errors::Fail(Untrusted(rp, "describes another package than the verified one"));
  }
  const std::string mp = dir + "/extension.json";
  auto placed = reg()->ReadTrusted(mp);
  if (!placed) return errors::Fail(placed.error());
  if (*placed != v.manifest_json) return errors::Fail(Untrusted(mp, "differs from the signed extension.json"));
  return CheckPlacedTree(v);
}

errors::Result<Verified> Installed::CheckTakingManifest(const Trust& trust) {
  auto v = Check(trust);
  if (v) manifest = v->manifest;
  return v;
}

errors::Result<std::string> Installed::CheckFile(const Trust& trust, std::string_view rel) const {
  if (!reg()) return errors::Fail(Wrapped(ErrRegistry, "a copy not loaded from a registry"));
  if (!IsSafePath(rel) || !PayloadHas(rel)) return errors::Fail(Untrusted(rel, "not a file of the package"));
  auto v = VerifyKept(trust);
  if (!v) return errors::Fail(v.error());
  return CheckFileOf(*v, rel);
}

errors::Result<std::string> Installed::CheckFileOf(const Verified& v, std::string_view rel) const {
  if (!reg()) return errors::Fail(Wrapped(ErrRegistry, "a copy not loaded from a registry"));
  if (!IsSafePath(rel) || !PayloadHas(rel)) return errors::Fail(Untrusted(rel, "not a file of the package"));
  auto f = std::find_if(v.files.begin(), v.files.end(), [&](const File& x) { return x.path == rel; });
  if (f == v.files.end()) return errors::Fail(Untrusted(rel, "not a file of the signed package"));
  std::string d = dir;
  if (auto s = reg()->CheckPath(d, true); !s) return errors::Fail(s.error());
  d += "/files";
  if (auto s = reg()->CheckPath(d, true); !s) return errors::Fail(s.error());
  std::string_view rest = rel;
  for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    d += "/" + std::string(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    if (auto s = reg()->CheckPath(d, true); !s) return errors::Fail(s.error());
  }
  const std::string path = FilesDir() + "/" + std::string(rel);
  if (auto s = CheckPlacedFile(path, *f); !s) return errors::Fail(s.error());
  return path;
}

}  // namespace vormel::extension
