/*
 * Implements the read side of extension registries and the trust rule that every read passes.
 * CheckStat judges lstat facts: no link, the wanted kind, no group or other write bit, the
 * registry's uid, and for machine-scope files the secure callback. OpenCheckedFrom then opens
 * without following links and requires the same device and inode, so a file swapped after the
 * check is refused. Get resolves R/name/current through Current, then Load reads receipt.json and
 * extension.json, which must both name that folder. Errors go through At as {file, step, error},
 * and Wrapped and Joined keep sentinels matchable with errors::Is.
 */
#include "core/extension/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include "core/crypto/crypto.h"
#include "core/extension/name.h"
#include "core/extension/registry_internal.h"
#include "core/gofmt/gofmt.h"
#include "core/json/time.h"

namespace vormel::extension {

// Sentinels are matched with errors::Is; Wrapped and Joined add detail to the text while keeping
// them in the chain.
const errors::Error ErrNotInstalled = errors::New("extension: not installed");
const errors::Error ErrUntrustedFile = errors::New("extension: untrusted file");
const errors::Error ErrRegistryLocked = errors::New("extension: the registry is locked by another writer");
const errors::Error ErrOtherPackagePlaced = errors::New("extension: another package of this version is placed");
const errors::Error ErrVersionCurrent = errors::New("extension: the version is current");
const errors::Error ErrNeverAsRoot = errors::New("extension code never runs as root: run it as the account");

// This is the default random source for temporary names and tests may replace it; RandomHex turns
// a failure into an ErrRegistry error.
std::function<errors::Status(std::span<std::uint8_t>)> Registry::random = [](std::span<std::uint8_t> out) {
  return crypto::RandomFill(out);
};

namespace registry_detail {

// Gives a registry failure the same {path, step, error} shape that verification errors have.
errors::Error At(std::string_view file, std::string_view step, errors::Error err) {
  return VerifyError{std::string(file), std::string(step), std::move(err)}.ToError();
}

errors::Error Sys(std::string_view op, const std::string& path) {
  // errno is copied before any other call can overwrite it.
  const int code = errno;
  return At(path, "registry", errors::PathError(op, path, code));
}

// The text becomes "<sentinel>: rest", e.g. ErrNotInstalled with "notes" gives "extension: not
// installed: notes", and errors::Is still finds ErrNotInstalled.
errors::Error Wrapped(const errors::Error& sentinel, std::string_view rest) {
  return errors::WrapAll(sentinel.Text() + ": " + std::string(rest), {sentinel});
}

errors::Error Joined(const errors::Error& sentinel, const errors::Error& cause) {
  // Both the sentinel and the cause are wrapped, so errors::Is matches either one.
  return errors::WrapAll(sentinel.Text() + ": " + cause.Text(), {sentinel, cause});
}

errors::Status FsyncDir(const std::string& path) {
  // Opening a folder and fsyncing it flushes the entries made or renamed in it; O_NOFOLLOW refuses
  // a link standing where the folder should be.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errors::Fail(Sys("open", path));
  errors::Status st;
  if (::fsync(fd) != 0) st = errors::Fail(Sys("fsync", path));
  ::close(fd);
  return st;
}

// Removes name in the open folder dir with everything in it, never
// following a link: a link is removed as itself.
errors::Status RemoveAllAt(int dir, const std::string& name, const std::string& shown) {
  // Tries a plain unlink first, and a missing entry counts as removed. A folder fails with EISDIR
  // on Linux and may fail with EPERM elsewhere under POSIX, so both errors lead to the recursive
  // path.
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return errors::Fail(errors::PathError("unlinkat", shown, errno));
  // With O_NOFOLLOW, a link that appears after the unlink attempt fails to open and is not
  // descended into.
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::PathError("open", shown, errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int code = errno;
    ::close(fd);
    return errors::Fail(errors::PathError("fdopendir", shown, code));
  }
  // All names are collected before anything is removed, because POSIX leaves it unspecified
  // whether readdir reports entries removed during the walk.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  errors::Status st;
  for (const auto& n : names) {
    // Children are removed relative to this folder's descriptor, so renaming an ancestor does not
    // redirect the removal; the first failure stops the walk.
    st = RemoveAllAt(::dirfd(d), n, shown + "/" + n);
    if (!st) break;
  }
  ::closedir(d);
  if (!st) return st;
  // The folder is empty by now; ENOENT means it is already gone.
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return errors::Fail(errors::PathError("unlinkat", shown, errno));
  }
  return {};
}

errors::Status RemoveAll(const std::string& path) {
  // Splits at the last slash: "a/b/c" gives "a/b" and "c", "/x" gives "/" and "x", and a bare "x"
  // uses ".".
  auto [parent, base] = [&] {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return std::pair<std::string, std::string>(".", path);
    return std::pair<std::string, std::string>(slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1));
  }();
  // Only the parent path may pass through links; RemoveAllAt handles the last name without
  // following it.
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::PathError("open", parent, errno));
  auto st = RemoveAllAt(fd, base, path);
  ::close(fd);
  return st;
}

errors::Result<std::string> RandomHex() {
  // Eight random bytes become sixteen hex characters.
  std::uint8_t b[8];
  if (auto st = Registry::random(b); !st) return errors::Fail(Joined(ErrRegistry, st.error()));
  return crypto::Hex(std::span<const std::uint8_t>(b));
}

}  // namespace registry_detail

using namespace registry_detail;

errors::Error Untrusted(std::string_view path, std::string_view reason) {
  return At(path, "registry", Wrapped(ErrUntrustedFile, reason));
}

bool IsVersionText(std::string_view v) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') i++;
    // i == start is tested first, so v[start] is never read past the end, as with "" or "1.".
    if (i == start || (v[start] == '0' && i - start > 1)) return false;
    parts++;
    if (i == v.size()) return parts == 3;
    if (v[i] != '.' || parts == 3) return false;
    i++;
  }
}

namespace {

// Receipts record this text, so Load and LoadReceipt refuse a receipt that names the other scope.
std::string ScopeText(const Registry& r) { return std::string(r.IsMachine() ? kScopeMachine : kScopeAccount); }

}  // namespace

// ---- The trust rule ----

errors::Status Registry::CheckPath(const std::string& path, bool want_dir) const {
  // lstat judges a link as a link, and CheckStat then refuses it.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return errors::Fail(Sys("lstat", path));
  return CheckStat(*this, path, st, want_dir);
}

// The order of the tests decides which reason is reported: kind, then write bits, then owner. Mask
// 022 holds the group and other write bits, so 0664 fails and 0644 passes.
errors::Status CheckStat(const Registry& reg, const std::string& path, const struct stat& st, bool want_dir) {
  if (S_ISLNK(st.st_mode)) return errors::Fail(Untrusted(path, "a symlink"));
  if (want_dir && !S_ISDIR(st.st_mode)) return errors::Fail(Untrusted(path, "not a directory"));
  if (!want_dir && !S_ISREG(st.st_mode)) return errors::Fail(Untrusted(path, "not a regular file"));
  if (st.st_mode & 022) return errors::Fail(Untrusted(path, "group- or other-writable"));
  if (st.st_uid != reg.uid) {
    return errors::Fail(Untrusted(path, fmt::format("owned by uid {}, not {}", st.st_uid, reg.uid)));
  }
  // Only regular files of a machine registry get the secure check, and without a callback every
  // such file is refused.
  if (!want_dir && reg.IsMachine()) {
    if (!reg.secure) return errors::Fail(Untrusted(path, "no secure check for a machine registry"));
    if (auto s = reg.secure(path); !s) return errors::Fail(At(path, "registry", Joined(ErrUntrustedFile, s.error())));
  }
  return {};
}

// Used for the current link, which CheckStat would refuse for being a link, so the link is held
// only to the owner rule.
errors::Status Registry::CheckOwner(const std::string& path) const {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return errors::Fail(Sys("lstat", path));
  if (st.st_uid != uid) return errors::Fail(Untrusted(path, fmt::format("owned by uid {}, not {}", st.st_uid, uid)));
  return {};
}

errors::Result<int> OpenChecked(const Registry& reg, const std::string& path, struct stat* opened) {
  struct stat before{};
  if (::lstat(path.c_str(), &before) != 0) return errors::Fail(Sys("lstat", path));
  return OpenCheckedFrom(reg, path, before, opened);
}

// Callers that already hold lstat facts pass them in, and the check runs on those facts before
// anything is opened.
errors::Result<int> OpenCheckedFrom(const Registry& reg, const std::string& path, const struct stat& before,
                                    struct stat* opened) {
  if (auto st = CheckStat(reg, path, before, false); !st) return errors::Fail(st.error());
  // Not following a link, not blocking on a FIFO, and the very file checked.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errors::Fail(Sys("open", path));
  struct stat now{};
  // A different device or inode means the path now names another file, so that descriptor is
  // closed unused.
  if (::fstat(fd, &now) != 0 || now.st_dev != before.st_dev || now.st_ino != before.st_ino) {
    ::close(fd);
    return errors::Fail(Untrusted(path, "replaced while it was read"));
  }
  // The fstat of the opened file is returned, and ReadTrusted uses its size.
  if (opened != nullptr) *opened = now;
  return fd;
}

errors::Result<std::string> Registry::ReadTrusted(const std::string& path) const {
  struct stat st{};
  auto fd = OpenChecked(*this, path, &st);
  if (!fd) return errors::Fail(fd.error());
  std::string out;
  // The size is used only to reserve memory, and only up to the cap: a 2048-byte file reserves
  // 2048 bytes, while an oversized one reserves nothing and fails in the loop.
  if (st.st_size > 0 && std::size_t(st.st_size) <= kMaxKeptBytes) out.reserve(std::size_t(st.st_size));
  char buf[65536];
  // Reads until end of file instead of trusting st_size, so a file that grows during the read is
  // still held to kMaxKeptBytes.
  while (true) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = Sys("read", path);
      ::close(*fd);
      return errors::Fail(e);
    }
    if (n == 0) break;
    // The total is tested before appending, so out never grows past kMaxKeptBytes.
    if (out.size() + std::size_t(n) > kMaxKeptBytes) {
      ::close(*fd);
      return errors::Fail(At(path, "registry", errors::New(fmt::format("larger than {} bytes", kMaxKeptBytes))));
    }
    out.append(buf, std::size_t(n));
  }
  ::close(*fd);
  return out;
}

// ---- Reading ----

errors::Result<std::string> Registry::Current(std::string_view name) const {
  const std::string nd = NameDir(name);
  // One lstat of the name's folder tells an absent extension and, once the
  // root passed, whether the folder is trusted.
  struct stat st{};
  if (::lstat(nd.c_str(), &st) != 0) {
    if (errno == ENOENT) return errors::Fail(Wrapped(ErrNotInstalled, name));
    const errors::Error err = Sys("lstat", nd);
    // An untrusted root is reported ahead of the name folder's own lstat error.
    if (auto s = CheckPath(root, true); !s) return errors::Fail(s.error());
    return errors::Fail(err);
  }
  if (auto s = CheckPath(root, true); !s) return errors::Fail(s.error());
  if (auto s = CheckStat(*this, nd, st, true); !s) return errors::Fail(s.error());
  const std::string link = nd + "/current";
  // One byte more than PATH_MAX: a result that fills the buffer may be cut short, and it is
  // refused below.
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0 && errno == ENOENT) {
    return errors::Fail(Wrapped(ErrNotInstalled, std::string(name) + " has no current version"));
  }
  if (n < 0) return errors::Fail(Sys("readlink", link));
  if (auto s = CheckOwner(link); !s) return errors::Fail(s.error());
  std::string target(buf, std::size_t(n));
  // The target must be a bare version such as "1.2.3", so it cannot lead out of the name folder;
  // "../other/1.0.0" or "/tmp/x" is refused.
  if (std::size_t(n) == sizeof buf || !IsVersionText(target)) {
    return errors::Fail(
        At(link, "registry", Wrapped(ErrUntrustedFile, "points at " + gofmt::Quote(target) + ", not a version")));
  }
  return target;
}

errors::Result<Installed> Registry::Load(std::string_view name, std::string_view version) const {
  // The receipt is read first, then the manifest. Both must name this name and version, and the
  // receipt also this registry's scope, so a folder copied under another name is refused.
  const std::string vd = NameDir(name) + "/" + std::string(version);
  if (auto s = CheckPath(vd, true); !s) return errors::Fail(s.error());
  const std::string rp = vd + "/receipt.json";
  auto rt = ReadTrusted(rp);
  if (!rt) return errors::Fail(rt.error());
  Installed in;
  if (auto s = json::Unmarshal(*rt, in.receipt); !s) return errors::Fail(At(rp, "registry", s.error()));
  const std::string mp = vd + "/extension.json";
  auto mt = ReadTrusted(mp);
  if (!mt) return errors::Fail(mt.error());
  auto m = Parse(*mt);
  if (!m) return errors::Fail(At(mp, "manifest", m.error().ToError()));
  if (m->name != name || m->version != version) return errors::Fail(Untrusted(mp, "names another package"));
  if (in.receipt.name != name || in.receipt.version != version || in.receipt.scope != ScopeText(*this)) {
    return errors::Fail(Untrusted(rp, "names another package or scope"));
  }
  in.name = std::string(name);
  in.version = std::string(version);
  in.dir = vd;
  in.manifest = std::move(*m);
  // The copy holds its own Registry, so its later checks still work after the caller's Registry is
  // gone.
  in.reg_ = std::make_shared<const Registry>(*this);
  return in;
}

errors::Result<Installed> Registry::Get(std::string_view name) const {
  // The name is checked before any path is built, so text such as ".." or "a/b" never reaches
  // NameDir.
  if (!IsName(name)) return errors::Fail(Wrapped(ErrNotInstalled, gofmt::Quote(name) + " is not an extension name"));
  auto cur = Current(name);
  if (!cur) return errors::Fail(cur.error());
  return Load(name, *cur);
}

errors::Result<Installed> Registry::LoadReceipt(std::string_view name, std::string_view version) const {
  // Works like Load but never reads extension.json, so in.manifest stays default-built for
  // CheckTakingManifest to fill.
  const std::string vd = NameDir(name) + "/" + std::string(version);
  if (auto s = CheckPath(vd, true); !s) return errors::Fail(s.error());
  const std::string rp = vd + "/receipt.json";
  auto rt = ReadTrusted(rp);
  if (!rt) return errors::Fail(rt.error());
  Installed in;
  if (auto s = json::Unmarshal(*rt, in.receipt); !s) return errors::Fail(At(rp, "registry", s.error()));
  if (in.receipt.name != name || in.receipt.version != version || in.receipt.scope != ScopeText(*this)) {
    return errors::Fail(Untrusted(rp, "names another package or scope"));
  }
  in.name = std::string(name);
  in.version = std::string(version);
  in.dir = vd;
  in.reg_ = std::make_shared<const Registry>(*this);
  return in;
}

errors::Result<Installed> Registry::GetForCheck(std::string_view name) const {
  if (!IsName(name)) return errors::Fail(Wrapped(ErrNotInstalled, gofmt::Quote(name) + " is not an extension name"));
  auto cur = Current(name);
  if (!cur) return errors::Fail(cur.error());
  return LoadReceipt(name, *cur);
}

errors::Result<std::vector<Installed>> Registry::List() const {
  std::vector<std::string> names;
  {
    // Entries are read first and then sorted by bytes; ".", "..", ".lock" and "overrides.json"
    // fail IsName and are skipped.
    DIR* d = ::opendir(root.c_str());
    // A missing root counts as an empty registry.
    if (!d && errno == ENOENT) return std::vector<Installed>{};
    if (!d) return errors::Fail(Joined(ErrRegistry, errors::PathError("open", root, errno)));
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  if (auto s = CheckPath(root, true); !s) return errors::Fail(s.error());
  std::sort(names.begin(), names.end());
  std::vector<Installed> out;
  for (const auto& n : names) {
    if (!IsName(n)) continue;
    auto in = Get(n);
    // A name folder with no current link, or one removed between readdir and Get, is skipped; any
    // other failure ends the listing.
    if (!in && errors::Is(in.error(), ErrNotInstalled)) continue;
    if (!in) return errors::Fail(in.error());
    out.push_back(std::move(*in));
  }
  return out;
}

errors::Result<extension::Overrides> Registry::Overrides() const {
  const std::string p = root + "/overrides.json";
  struct stat st{};
  // Only ENOENT means there is no file; any other lstat failure falls through to ReadTrusted,
  // which reports it.
  if (::lstat(p.c_str(), &st) != 0 && errno == ENOENT) return extension::Overrides{};
  auto text = ReadTrusted(p);
  if (!text) return errors::Fail(text.error());
  auto o = DecodeOverrides(*text);
  if (!o) return errors::Fail(At(p, "registry", o.error()));
  return o;
}

// ---- The receipt ----

Receipt Verified::Receipt(std::string_view scope, std::string_view install_root, const gotime::Time& at,
                          const std::map<std::string, json::Value>& options) const {
  // Copies the manifest's facts and the signed evidence into the record kept with the version; the
  // key id is stored as hex and the time in UTC.
  extension::Receipt r;
  r.name = manifest.name;
  r.version = manifest.version;
  r.stamp = evidence.stamp;
  r.component = evidence.component;
  r.api = manifest.api;
  r.min_vormel = manifest.min_vormel;
  r.min_vormeld = manifest.min_vormeld;
  r.zip = evidence.zip_name;
  r.sha256 = evidence.zip_sha256;
  r.key_id = minisign::KeyIDHex(evidence.key_id);
  r.dev = evidence.dev;
  r.scope = std::string(scope);
  r.install_root = std::string(install_root);
  r.installed_at = at.UTC();
  r.options = options;
  return r;
}

}  // namespace vormel::extension
