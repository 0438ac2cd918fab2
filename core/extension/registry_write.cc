// Registry writes. Each change becomes visible by one rename, and is made
// durable before it does: every file is flushed before its folder is renamed
// into place and the folder that receives the rename is flushed after, so a
// crash never leaves an empty receipt or payload behind a committed rename
// (a copy that would fail every check and could then never be removed).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>

#include "core/extension/name.h"
#include "core/extension/registry.h"
#include "core/extension/registry_internal.h"
#include "core/extension/zip.h"
#include "core/gofmt/gofmt.h"
#include "core/json/time.h"

namespace vormel::extension {

using namespace registry_detail;

namespace {

// Picks the scope text from IsMachine: the machine scope for a machine registry and the account
// scope otherwise. PlaceFrom compares a receipt's scope against this text.
std::string ScopeText(const Registry& r) { return std::string(r.IsMachine() ? kScopeMachine : kScopeAccount); }

// Move-only owner of one descriptor, where -1 means it holds none. A move leaves the source at -1,
// so only one owner closes the descriptor. Copying is deleted for the same reason.
class DirFd {
 public:
  explicit DirFd(int fd = -1) : fd_(fd) {}
  DirFd(DirFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirFd(const DirFd&) = delete;
  ~DirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes new files below one fresh folder, walking it by descriptor: no
// link is followed, and each folder reached must pass the trust rule.
// Every folder it touched is flushed by Sync.
class TreeWriter {
 public:
  // Keeps its own duplicate of base_fd, so the caller's descriptor may close first. The base is
  // the first entry of dirs_, and Dir starts every walk from it.
  TreeWriter(const Registry& reg, std::string base, int base_fd) : reg_(reg), base_(std::move(base)) {
    dirs_.emplace_back(base_, DirFd(::dup(base_fd)));
  }

  // Makes the folders along rel and drops the descriptor. An empty rel resolves to the base
  // itself.
  errors::Status EnsureDir(const std::string& rel) {
    if (auto d = Dir(rel); !d) return errors::Fail(d.error());
    return {};
  }

  // Hands the whole body to the sink in one piece.
  errors::Status WriteNew(mode_t mode, const std::string& rel, std::string_view data) {
    return WriteNewFrom(mode, rel, [&](const Sink& sink) { return sink(data); });
  }

  using Sink = std::function<errors::Status(std::string_view)>;
  // A new file whose bytes fill hands to the sink it is given, piece by
  // piece; a fill that fails fails the write with its error.
  errors::Status WriteNewFrom(mode_t mode, const std::string& rel,
                              const std::function<errors::Status(const Sink&)>& fill) {
    // Splits at the last slash. For example, "files/a/b.txt" gives folder "files/a" and name
    // "b.txt", while "receipt.json" gives folder "" (the base) and name "receipt.json".
    const auto slash = rel.rfind('/');
    auto dir = Dir(slash == std::string::npos ? "" : rel.substr(0, slash));
    if (!dir) return errors::Fail(dir.error());
    const std::string path = base_ + "/" + rel;
    const std::string last = slash == std::string::npos ? rel : rel.substr(slash + 1);
    // O_EXCL fails if the name already exists, and O_NOFOLLOW refuses a link in the last part. The
    // final mode is set later, after the body is written.
    int fd = ::openat(*dir, last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errors::Fail(Sys("open", path));
    // Collects write faults from the sink and the chmod, sync and close faults that follow. All of
    // them are reported together.
    std::vector<errors::Error> faults;
    // Retries on EINTR and keeps going after short writes until every byte is written. The first
    // failed write is recorded in faults and returned, so the fill can stop.
    const Sink write = [&](std::string_view data) -> errors::Status {
      for (std::size_t off = 0; off < data.size();) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          faults.push_back(errors::PathError("write", path, errno));
          return errors::Fail(faults.back());
        }
        off += std::size_t(n);
      }
      return {};
    };
    // If the fill failed by its own error, with no write fault, the file is closed and that error
    // is returned as it is. If a write fault caused the failure, control falls through so chmod
    // and close still run and their faults are joined.
    if (auto st = fill(write); !st && faults.empty()) {
      ::close(fd);
      return st;
    }
    // fchmod sets the exact mode, which the umask does not mask, unlike the creation mode.
    if (::fchmod(fd, mode) != 0) faults.push_back(errors::PathError("chmod", path, errno));
    // The file is flushed only when nothing has failed so far.
    if (faults.empty() && ::fsync(fd) != 0) faults.push_back(errors::PathError("sync", path, errno));
    if (::close(fd) != 0) faults.push_back(errors::PathError("close", path, errno));
    if (faults.empty()) return {};
    // Each fault's text goes on its own line. WrapAll keeps every fault, so each can still be
    // matched.
    std::string text;
    for (const auto& f : faults) text += (text.empty() ? "" : "\n") + f.Text();
    return errors::Fail(At(path, "registry", errors::WrapAll(text, faults)));
  }

  // Flushes every folder opened so far, base first, so that the new names inside them are durable.
  // It stops at the first failure.
  errors::Status Sync() {
    for (auto& [path, fd] : dirs_) {
      if (::fsync(fd.get()) != 0) return errors::Fail(Sys("sync", path));
    }
    return {};
  }

 private:
  // The folder rel below the base, made (with the scope's mode) where it is
  // missing; its descriptor.
  errors::Result<int> Dir(const std::string& rel) {
    // Walks rel one part at a time, extending path to the folder's full name. For example, rel
    // "files/a" opens base/files and then base/files/a. An empty rel returns the base descriptor.
    std::string path = base_;
    int at = dirs_.front().second.get();
    std::size_t start = 0;
    while (start < rel.size()) {
      std::size_t end = rel.find('/', start);
      if (end == std::string::npos) end = rel.size();
      const std::string part = rel.substr(start, end - start);
      path += "/" + part;
      start = end + 1;
      // A folder already opened and checked is reused by its full path, without being made or
      // checked again.
      if (auto it = std::find_if(dirs_.begin(), dirs_.end(), [&](const auto& d) { return d.first == path; });
          it != dirs_.end()) {
        at = it->second.get();
        continue;
      }
      // An existing folder is accepted here and is opened and checked like a new one.
      bool made = ::mkdirat(at, part.c_str(), reg_.DirMode()) == 0;
      if (!made && errno != EEXIST) return errors::Fail(Sys("mkdir", path));
      int fd = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        // A link or non-folder makes the open fail with ELOOP or ENOTDIR. CheckStat then gets the
        // first chance to report it with its own error; otherwise the open error is returned.
        if (errno == ELOOP || errno == ENOTDIR) {
          struct stat st{};
          if (::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (auto s = CheckStat(reg_, path, st, true); !s) return errors::Fail(s.error());
          }
        }
        return errors::Fail(Sys("open", path));
      }
      DirFd owned(fd);
      // Only folders made here get chmod, so their mode is exactly DirMode despite the umask.
      if (made && ::fchmod(fd, reg_.DirMode()) != 0) return errors::Fail(Sys("chmod", path));
      struct stat st{};
      if (::fstat(fd, &st) != 0) return errors::Fail(Sys("stat", path));
      // Each folder must pass CheckStat before it is cached and walked into.
      if (auto s = CheckStat(reg_, path, st, true); !s) return errors::Fail(s.error());
      // The descriptor stays open inside dirs_, so at stays valid for the next part.
      dirs_.emplace_back(path, std::move(owned));
      at = fd;
    }
    return at;
  }

  const Registry& reg_;
  std::string base_;
  // Full path to open descriptor, base first. These are held until the writer is destroyed and
  // serve both the lookup in Dir and Sync.
  std::vector<std::pair<std::string, DirFd>> dirs_;
};

// A fresh dot-named folder in dir: "<dir>/.<prefix>-<16 hex>".
errors::Result<std::string> TempDir(const Registry& reg, const std::string& dir, std::string_view prefix) {
  // The random suffix keeps concurrent temp folders apart. mkdir fails rather than reusing an
  // existing name.
  auto hex = RandomHex();
  if (!hex) return errors::Fail(hex.error());
  const std::string p = dir + "/." + std::string(prefix) + "-" + *hex;
  if (::mkdir(p.c_str(), reg.DirMode()) != 0) return errors::Fail(Sys("mkdir", p));
  // chmod makes the mode exact despite the umask. On failure the new folder is removed before the
  // error is returned.
  if (::chmod(p.c_str(), reg.DirMode()) != 0) {
    auto e = Sys("chmod", p);
    (void)RemoveAll(p);
    return errors::Fail(e);
  }
  return p;
}

errors::Result<DirFd> OpenDir(const std::string& p) {
  // O_NOFOLLOW refuses a link in the last part of the path.
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errors::Fail(Sys("open", p));
  return DirFd(fd);
}

// Builds the text "op from to: reason" and wraps the errno error, so callers can match on the
// code.
errors::Error LinkError(std::string_view op, const std::string& from, const std::string& to, int code) {
  return errors::WrapAll(std::string(op) + " " + from + " " + to + ": " + errors::FromErrno(code).Text(),
                         {errors::FromErrno(code)});
}

// Compares the fields the verified package decides. Scope is compared separately by PlaceFrom, and
// PlaceFrom rebuilds install_root, installed_at and options from the receipt itself.
bool SameSigned(const Receipt& a, const Receipt& b) {
  return a.name == b.name && a.version == b.version && a.stamp == b.stamp && a.component == b.component &&
         a.api == b.api && a.min_vormel == b.min_vormel && a.min_vormeld == b.min_vormeld && a.zip == b.zip &&
         a.sha256 == b.sha256 && a.key_id == b.key_id && a.dev == b.dev;
}

}  // namespace

// A folder made here gets the exact DirMode. An existing one keeps its mode. Either way it must
// pass CheckPath.
errors::Status Registry::EnsureDir(const std::string& path) const {
  if (::mkdir(path.c_str(), DirMode()) != 0) {
    if (errno != EEXIST) return errors::Fail(Sys("mkdir", path));
    return CheckPath(path, true);
  }
  if (::chmod(path.c_str(), DirMode()) != 0) return errors::Fail(Sys("chmod", path));
  return CheckPath(path, true);
}

errors::Status Registry::CheckNameDir(std::string_view name) const {
  // The root is checked before the name folder inside it.
  if (auto s = CheckPath(root, true); !s) return s;
  return CheckPath(NameDir(name), true);
}

errors::Result<Registry::Unlock> Registry::Lock() const {
  // Root is made first so the lock file has a folder to live in.
  if (auto s = EnsureDir(root); !s) return errors::Fail(s.error());
  const std::string p = root + "/.lock";
  // An open file description of its own: a second open in this process
  // conflicts too, which fcntl locks would not do.
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errors::Fail(Wrapped(ErrRegistry, p + ": " + errors::PathError("open", p, errno).Text()));
  // Does not wait. A lock held elsewhere fails at once with ErrRegistryLocked, while EINTR
  // retries.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return errors::Fail(Wrapped(ErrRegistryLocked, p));
    return errors::Fail(Wrapped(ErrRegistry, p + ": " + errors::SyscallError("flock", code).Text()));
  }
  // Copies of the returned Unlock share this descriptor and its -1 mark. After the first call,
  // later calls do nothing.
  auto held = std::make_shared<int>(fd);
  return Unlock([held] {
    if (*held < 0) return;
    ::flock(*held, LOCK_UN);
    ::close(*held);
    *held = -1;
  });
}

errors::Result<Installed> Registry::PlacedAlready(std::string_view name, std::string_view version,
                                                  const Receipt& r) const {
  // Returns the copy already there when its stamp and sha256 match the receipt, so placing the
  // same package twice succeeds. Any other copy fails with ErrOtherPackagePlaced, naming that
  // copy's stamp.
  auto in = Load(name, version);
  if (!in) return errors::Fail(in.error());
  if (in->receipt.stamp == r.stamp && in->receipt.sha256 == r.sha256) return in;
  return errors::Fail(Wrapped(ErrOtherPackagePlaced,
                              std::string(name) + " " + std::string(version) + " is placed from " + in->receipt.stamp));
}

namespace {

// One payload file's body as the verified zip holds it at the file's entry:
// the entry must be there under its name, and its CRC-32 and size hold.
errors::Status ReadEntry(const Verified& v, const File& f,
                         const std::function<errors::Status(std::string_view)>& sink) {
  const std::string& zip = v.evidence.zip;
  const auto refuse = [&](errors::Error e) { return errors::Fail(At(f.path, "zip", std::move(e))); };
  // Reads the held zip bytes again for every file. The entry offset must lead to a header with
  // exactly f.path.
  auto r = ZipReader::Open(std::span(reinterpret_cast<const std::uint8_t*>(zip.data()), zip.size()));
  if (!r) return refuse(r.error());
  ZipHeader h;
  if (!r->Seek(f.entry)) return refuse(errors::New("differs from the verified package"));
  auto more = r->Next(h);
  if (!more || !*more || h.name != f.path) return refuse(errors::New("differs from the verified package"));
  errors::Status sunk;
  // The sink's status is captured and returned. It is checked before the stream's own error, so a
  // failed write wins.
  auto size = r->Stream(kMaxEntryBytes, [&](std::string_view part) {
    sunk = sink(part);
    return sunk;
  });
  if (!sunk) return sunk;
  if (!size) return refuse(size.error());
  if (*size != f.size) return refuse(errors::New("differs from the verified package"));
  return {};
}

}  // namespace

// Place rereads each body through v.Read (hashed), while PlaceForCheck uses ReadEntry, which
// checks entry, name and size.
errors::Result<Installed> Registry::Place(const Verified& v, const Receipt& r) const { return PlaceFrom(v, r, true); }

errors::Result<Installed> Registry::PlaceForCheck(const Verified& v, const Receipt& r) const {
  return PlaceFrom(v, r, false);
}

errors::Result<Installed> Registry::PlaceFrom(const Verified& v, const Receipt& r, bool hashed) const {
  // Rebuilds the receipt from the verified package with the caller's own install fields and this
  // registry's scope. A mismatch can therefore only come from a signed field or the scope.
  const Receipt want = v.Receipt(ScopeText(*this), r.install_root, r.installed_at, r.options);
  if (!SameSigned(want, r) || r.scope != ScopeText(*this)) {
    return errors::Fail(At("receipt.json", "registry",
                           Wrapped(ErrRegistry, "the receipt does not describe the verified package in this scope")));
  }
  const std::string& name = v.manifest.name;
  const std::string& version = v.manifest.version;
  // Name and version become folder names, so both are checked before any path is built.
  if (!IsName(name) || !IsVersionText(version)) {
    return errors::Fail(Wrapped(ErrNotInstalled, gofmt::Quote(name) + " " + gofmt::Quote(version)));
  }
  // The kept zip is written from the bytes held; a record proved from a
  // placed copy holds none, and would leave an empty one.
  if (v.evidence.zip.empty()) {
    return errors::Fail(At("evidence/" + v.evidence.zip_name, "registry",
                           Wrapped(ErrRegistry, "the verified package's zip is not held")));
  }
  if (auto s = EnsureDir(root); !s) return errors::Fail(s.error());
  const std::string nd = NameDir(name);
  if (auto s = EnsureDir(nd); !s) return errors::Fail(s.error());
  const std::string target = nd + "/" + version;
  struct stat st{};
  // lstat counts any entry, even a dangling link, as already placed.
  if (::lstat(target.c_str(), &st) == 0) return PlacedAlready(name, version, r);

  // The temp folder sits in the same name folder as the target, so the final rename stays within
  // one folder. Its name is ".place-<version>-<hex>".
  auto tmp = TempDir(*this, nd, "place-" + version);
  if (!tmp) return errors::Fail(tmp.error());
  // Every failure before the rename removes the temp folder.
  auto fail = [&](errors::Error e) -> errors::Result<Installed> {
    (void)RemoveAll(*tmp);
    return errors::Fail(std::move(e));
  };
  auto tfd = OpenDir(*tmp);
  if (!tfd) return fail(tfd.error());
  auto text = json::MarshalIndent(r);
  if (!text) return fail(Joined(ErrRegistry, text.error()));
  TreeWriter w(*this, *tmp, tfd->get());
  const auto& ev = v.evidence;
  // Each write runs only if all earlier ones succeeded, and the first error stops the rest.
  errors::Status s = w.WriteNew(0644, "receipt.json", *text + "\n");
  if (s) s = w.WriteNew(0644, "extension.json", v.manifest_json);
  if (s) s = w.WriteNew(0644, "evidence/SHA256SUMS.txt", ev.sums);
  if (s) s = w.WriteNew(0644, "evidence/SHA256SUMS.txt.minisig", ev.sig);
  if (s) s = w.WriteNew(0644, "evidence/" + ev.zip_name, ev.zip);
  // Straight from the verified zip, one entry at a time, each hashed again
  // as it is written: a body that is not the verified one places nothing.
  for (const auto& f : v.files) {
    if (!s) break;
    s = w.WriteNewFrom(f.mode, "files/" + f.path,
                       [&](const TreeWriter::Sink& sink) { return hashed ? v.Read(f, sink) : ReadEntry(v, f, sink); });
  }
  // "files" exists in every placed copy, even for a package with no payload files.
  if (s) s = w.EnsureDir("files");
  // Every file was already flushed on close. Flushing the folders here makes their names durable
  // before the rename publishes them.
  if (s) s = w.Sync();
  if (!s) return fail(s.error());
  // If a non-empty folder has appeared at target since the lstat, the rename fails and the temp
  // folder is removed.
  if (::rename(tmp->c_str(), target.c_str()) != 0) {
    const int code = errno;
    return fail(At(target, "registry", LinkError("rename", *tmp, target, code)));
  }
  // The copy is already visible at this point. A failed flush is returned without removing it.
  if (auto fs = FsyncDir(nd); !fs) return errors::Fail(fs.error());
  return Load(name, version);
}

errors::Status Registry::SetCurrent(std::string_view name, std::string_view version) const {
  if (!IsName(name) || !IsVersionText(version)) {
    return errors::Fail(Wrapped(ErrNotInstalled, gofmt::Quote(name) + " " + gofmt::Quote(version)));
  }
  if (auto s = CheckNameDir(name); !s) return s;
  // The version must load, so current only ever points at a loadable copy.
  if (auto in = Load(name, version); !in) return errors::Fail(in.error());
  auto hex = RandomHex();
  if (!hex) return errors::Fail(hex.error());
  const std::string nd = NameDir(name);
  const std::string tmp = nd + "/.current-" + *hex;
  // The link text is the bare version, for example "1.2.0", so it resolves inside the name folder.
  const std::string target(version);
  int rc;
  do {
    rc = ::symlink(target.c_str(), tmp.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errors::Fail(At(tmp, "registry", LinkError("symlink", target, tmp, errno)));
  const std::string link = nd + "/current";
  // Renaming a fresh link over current replaces it in one step, so readers see either the old link
  // or the new one. On failure the temp link is unlinked.
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    const int code = errno;
    ::unlink(tmp.c_str());
    return errors::Fail(At(tmp, "registry", LinkError("rename", tmp, link, code)));
  }
  return FsyncDir(nd);
}

errors::Status Registry::RemoveVersion(std::string_view name, std::string_view version) const {
  if (!IsName(name) || !IsVersionText(version)) {
    return errors::Fail(Wrapped(ErrNotInstalled, gofmt::Quote(name) + " " + gofmt::Quote(version)));
  }
  if (auto s = CheckNameDir(name); !s) return s;
  auto cur = Current(name);
  // Having no current version is fine here. Any other failure to read current stops the removal.
  if (!cur && !errors::Is(cur.error(), ErrNotInstalled)) return errors::Fail(cur.error());
  if (cur && *cur == version) {
    return errors::Fail(Wrapped(ErrVersionCurrent, std::string(name) + " " + std::string(version)));
  }
  const std::string nd = NameDir(name);
  const std::string vd = nd + "/" + std::string(version);
  if (auto s = CheckPath(vd, true); !s) return s;
  // Out of sight first, in one rename, so that a removal cut short leaves
  // a hidden folder rather than a visible half copy.
  auto hex = RandomHex();
  if (!hex) return errors::Fail(hex.error());
  const std::string gone = nd + "/.remove-" + std::string(version) + "-" + *hex;
  if (::rename(vd.c_str(), gone.c_str()) != 0) {
    return errors::Fail(At(vd, "registry", LinkError("rename", vd, gone, errno)));
  }
  // The hidden name is made durable before any deletion. If RemoveAll then fails, only the hidden
  // folder is left, and the error is reported at the visible path.
  if (auto s = FsyncDir(nd); !s) return s;
  if (auto s = RemoveAll(gone); !s) return errors::Fail(At(vd, "registry", s.error()));
  return {};
}

errors::Status Registry::Remove(std::string_view name) const {
  if (!IsName(name)) return errors::Fail(Wrapped(ErrNotInstalled, gofmt::Quote(name)));
  const std::string nd = NameDir(name);
  if (auto s = CheckPath(nd, true); !s) return s;
  auto hex = RandomHex();
  if (!hex) return errors::Fail(hex.error());
  // The whole name folder moves into root as ".remove-<name>-<hex>". Unlike RemoveVersion, there
  // is no check for a current version.
  const std::string gone = root + "/.remove-" + std::string(name) + "-" + *hex;
  if (::rename(nd.c_str(), gone.c_str()) != 0) {
    return errors::Fail(At(nd, "registry", LinkError("rename", nd, gone, errno)));
  }
  if (auto s = FsyncDir(root); !s) return s;
  if (auto s = RemoveAll(gone); !s) return errors::Fail(At(nd, "registry", s.error()));
  return {};
}

errors::Status Registry::WriteOverrides(const extension::Overrides& o) const {
  if (auto s = EnsureDir(root); !s) return s;
  const std::string text = EncodeOverrides(o);  // v written as 1
  // The file is written and flushed inside a fresh ".overrides-<hex>" folder, then renamed onto
  // root/overrides.json, replacing any existing file in one step.
  auto tmp = TempDir(*this, root, "overrides");
  if (!tmp) return errors::Fail(tmp.error());
  errors::Status s;
  {
    auto tfd = OpenDir(*tmp);
    if (!tfd) {
      s = errors::Fail(tfd.error());
    } else {
      // The writer and its descriptors close at the end of this block, before the rename and the
      // removal.
      TreeWriter w(*this, *tmp, tfd->get());
      s = w.WriteNew(0644, "overrides.json", text);
    }
  }
  const std::string dest = root + "/overrides.json";
  if (s && ::rename((*tmp + "/overrides.json").c_str(), dest.c_str()) != 0) {
    s = errors::Fail(At(dest, "registry", LinkError("rename", *tmp + "/overrides.json", dest, errno)));
  }
  // The root is flushed so that the rename is durable. The temp folder is removed whether or not
  // the write succeeded.
  if (s) s = FsyncDir(root);
  (void)RemoveAll(*tmp);
  return s;
}

}  // namespace vormel::extension
