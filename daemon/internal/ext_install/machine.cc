// The machine-wide install, split between two processes: the account
// stages the package it verified, and root reads that stage under strict
// checks, verifies the bytes again and places them. Neither trusts the
// other: root repeats the verification, the account re-checks root's copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "core/crypto/crypto.h"
#include "core/gofmt/gofmt.h"
#include "core/safe_file/safe_file.h"
#include "daemon/internal/ext_install/installer.h"

namespace vormel::ext_install {

const errors::Error ErrStagedRefused = errors::New("the staged package is refused");
const errors::Error ErrMachineNotSecure = errors::New("the machine copy is not root-secure");

std::function<void(const std::string& resolved)> staged_dir_opened;
std::function<void(const char* name)> staged_file_counted;

namespace {

constexpr const char* kStagePrefix = "vormeld-stage-";
// The stage's files, in the order root reads them.
constexpr const char* kStagedNames[] = {"entry.json", "package.zip", "SHA256SUMS.txt", "SHA256SUMS.txt.minisig"};

errors::Error StagedRefusal(const std::string& text) { return gofmt::Errorf("%w: %s", ErrStagedRefused, text); }

// Whether the path is absolute and already in its lexically cleaned form:
// no empty, "." or ".." element and no trailing slash.
bool IsCleanAbsolute(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p == "/") return true;
  std::size_t at = 1;
  while (true) {
    const std::size_t end = p.find('/', at);
    const std::string_view el = p.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (el.empty() || el == "." || el == "..") return false;
    if (end == std::string_view::npos) return true;
    at = end + 1;
  }
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

struct Staged {
  safe_file::Fd dir;
  std::string resolved;
};

errors::Result<Staged> OpenStagedDir(const std::string& path, std::int64_t uid) {
  if (uid <= 0) return errors::Fail(StagedRefusal(gofmt::Sprintf("the invoker uid %d is not an account", uid)));
  if (!IsCleanAbsolute(path))
    return errors::Fail(StagedRefusal(gofmt::Sprintf("%q is not a clean absolute path", path)));
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    return errors::Fail(StagedRefusal(gofmt::Sprintf("%s: %v", path, errors::PathError("lstat", path, errno))));
  }
  const std::string resolved = buf;
  struct stat st{};
  if (::lstat(resolved.c_str(), &st) != 0) {
    return errors::Fail(StagedRefusal(gofmt::Sprintf("%s: %v", resolved, errors::PathError("lstat", resolved, errno))));
  }
  const auto refused = [&] {
    return errors::Fail(StagedRefusal(gofmt::Sprintf("%s must be a 0700 folder owned by uid %d", resolved, uid)));
  };
  // A file of another kind is never opened (a FIFO could stall the reader).
  if (!S_ISDIR(st.st_mode)) return refused();
  const auto slash = resolved.rfind('/');
  const std::string parent = slash == 0 ? "/" : resolved.substr(0, slash);
  auto up = safe_file::OpenTrustedDir(parent);
  if (!up) return errors::Fail(up.error());
  Staged s;
  if (resolved == "/") {
    s.dir = std::move(*up);
  } else {
    auto d = safe_file::OpenDirAt(up->get(), resolved.substr(slash + 1));
    if (!d) return errors::Fail(d.error());
    s.dir = std::move(*d);
  }
  // The checks hold for the folder that is read, whatever the path names
  // by now.
  if (::fstat(s.dir.get(), &st) != 0) {
    return errors::Fail(StagedRefusal(gofmt::Sprintf("%s: %v", resolved, errors::PathError("fstat", resolved, errno))));
  }
  if (!S_ISDIR(st.st_mode) || static_cast<std::int64_t>(st.st_uid) != uid || (st.st_mode & 07777) != 0700) {
    return refused();
  }
  s.resolved = resolved;
  return s;
}

// The whole file in a buffer sized by the bytes a first pass delivered
// (never by the size the file states): a package is filled in once instead
// of regrown and copied on the way to its size. Only the second pass's bytes
// are returned; a file that changes length between the passes is read the
// plain way.
errors::Result<std::string> ReadCounted(int fd, const char* name, std::size_t cap) {
  const auto read_at = [&](char* into, std::size_t n, std::size_t at) -> errors::Result<std::size_t> {
    while (true) {
      const ssize_t got = ::pread(fd, into, n, static_cast<off_t>(at));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return errors::Fail(errors::PathError("read", name, errno));
    }
  };
  std::size_t count = 0;
  char buf[64 * 1024];
  while (count <= cap) {
    auto n = read_at(buf, sizeof buf, count);
    if (!n) return errors::Fail(n.error());
    if (*n == 0) break;
    count += *n;
  }
  if (staged_file_counted) staged_file_counted(name);
  if (count <= cap) {
    std::string out;
    errors::Status failed;
    out.resize_and_overwrite(count, [&](char* p, std::size_t size) {
      std::size_t have = 0;
      while (have < size) {
        auto n = read_at(p + have, size - have, have);
        if (!n) {
          failed = errors::Fail(n.error());
          break;
        }
        if (*n == 0) break;
        have += *n;
      }
      return have;
    });
    if (!failed) return errors::Fail(failed.error());
    auto more = read_at(buf, 1, count);
    if (!more) return errors::Fail(more.error());
    if (out.size() == count && *more == 0) return out;
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return errors::Fail(errors::PathError("seek", name, errno));
  return safe_file::ReadAll(fd, name, cap);
}

errors::Result<std::string> ReadStagedFile(int dir, const char* name, std::int64_t uid) {
  safe_file::ReadOptions opts;
  opts.owners = safe_file::Owners::Of({static_cast<uid_t>(uid)});
  opts.max_size = kStagedMax;
  auto fd = safe_file::OpenFileAt(dir, name, opts);
  if (!fd) {
    const errors::Error& e = fd.error();
    // A file of the wrong shape; a hard link counts, since it may alias a
    // file the account could not otherwise name.
    if (errors::Is(e, safe_file::ErrNotRegular) || errors::Is(e, safe_file::ErrOwner) ||
        errors::Is(e, safe_file::ErrTooLarge) || errors::Is(e, safe_file::ErrLinked)) {
      return errors::Fail(StagedRefusal(
          gofmt::Sprintf("%s must be a regular file owned by uid %d, at most %d bytes", name, uid, kStagedMax)));
    }
    return errors::Fail(StagedRefusal(gofmt::Sprintf("%s: %v", name, e)));
  }
  return ReadCounted(fd->get(), name, kStagedMax);
}

}  // namespace

errors::Result<std::string> Stage(const extension::Input& in) {
  const std::string tmp = TempDir();
  std::string dir;
  for (int attempt = 0; attempt < 10000 && dir.empty(); attempt++) {
    std::uint8_t raw[4];
    if (auto s = crypto::RandomFill(raw); !s) return errors::Fail(s.error());
    const std::uint32_t n =
        std::uint32_t(raw[0]) << 24 | std::uint32_t(raw[1]) << 16 | std::uint32_t(raw[2]) << 8 | raw[3];
    const std::string path = tmp + "/" + kStagePrefix + std::to_string(n);
    if (::mkdir(path.c_str(), 0700) == 0) {
      dir = path;
    } else if (errno != EEXIST) {
      return errors::Fail(errors::PathError("mkdir", path, errno));
    }
  }
  if (dir.empty()) return errors::Fail(errors::PathError("mkdir", tmp + "/" + kStagePrefix + "*", EEXIST));
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      if (dir.empty()) return;
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};

  auto entry = json::Marshal(in.entry);
  if (!entry) return errors::Fail(entry.error());
  auto d = safe_file::OpenTrustedDir(dir);
  if (!d) return errors::Fail(d.error());
  const std::string_view parts[] = {*entry, in.zip, in.sums, in.sig};
  for (std::size_t i = 0; i < 4; i++) {
    safe_file::CreateOptions opts;
    opts.mode = 0600;
    auto f = safe_file::CreateFileAt(d->get(), kStagedNames[i], O_WRONLY, opts);
    if (!f) return errors::Fail(f.error());
    std::string_view rest = parts[i];
    while (!rest.empty()) {
      const ssize_t n = ::write(f->get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return errors::Fail(errors::PathError("write", dir + "/" + kStagedNames[i], n < 0 ? errno : EIO));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(f->Release()) != 0) {
      return errors::Fail(errors::PathError("close", dir + "/" + kStagedNames[i], errno));
    }
  }
  if (::fchmod(d->get(), 0700) != 0) return errors::Fail(errors::PathError("chmod", dir, errno));
  cleanup.dir.clear();
  return dir;
}

errors::Result<extension::Input> ReadStaged(const std::string& dir, std::int64_t uid) {
  auto staged = OpenStagedDir(dir, uid);
  if (!staged) return errors::Fail(staged.error());
  if (staged_dir_opened) staged_dir_opened(staged->resolved);
  std::string parts[4];
  for (std::size_t i = 0; i < 4; i++) {
    auto body = ReadStagedFile(staged->dir.get(), kStagedNames[i], uid);
    if (!body) return errors::Fail(body.error());
    parts[i] = std::move(*body);
  }
  extension::Input in;
  if (auto s = json::Unmarshal(parts[0], in.entry); !s) {
    return errors::Fail(StagedRefusal(gofmt::Sprintf("%s is not a catalog entry", kStagedNames[0])));
  }
  in.zip = std::move(parts[1]);
  in.sums = std::move(parts[2]);
  in.sig = std::move(parts[3]);
  return in;
}

errors::Result<extension::Installed> Installer::PlaceMachine(const extension::Registry& r, const InstallRequest& q,
                                                             Prepared& p, const extension::Installed* current) const {
  // A machine copy carries no option answers.
  const extension::Receipt receipt = p.verified.Receipt(extension::kScopeMachine, "", Now(), {});
  // The bodies are not hashed on the way: the check below hashes each
  // placed file and the kept zip from the disk before the copy is made
  // current, and removes a copy that fails.
  auto placed = r.PlaceForCheck(p.verified, receipt);
  if (!placed) return errors::Fail(placed.error());
  auto trust = TrustFor(extension::kScopeMachine, q.account);
  if (!trust) return errors::Fail(trust.error());
  // The verified zip stays: the agents are rendered from it afterwards.
  // The kept zip must hash to the digest the bytes were verified under
  // moments ago, so it is not unpacked and verified a second time.
  auto checked = placed->CheckPlaced(*trust, p.verified);
  if (checked) return std::move(*placed);
  if (current == nullptr || current->version != placed->version) {
    (void)r.RemoveVersion(placed->name, placed->version);  // the check's failure is the one to tell
  }
  return errors::Fail(gofmt::Errorf("%w: %w; nothing was installed — install it for this account with --user-only",
                                    ErrMachineNotSecure, checked.error()));
}

errors::Status Installer::EnableInvoker(const InstallRequest& q) const {
  if (!q.enable) return errors::Ok();
  if (!allow_write) return errors::Fail(errors::New("no extensions-allow writer is wired"));
  return allow_write(q.name, q.account.uid);
}

std::vector<std::int64_t> Installer::Desktops() const {
  if (platform != "darwin" || !desktops) return {};
  auto uids = desktops();
  if (!uids) {
    if (err != nullptr) {
      *err << gofmt::Sprintf("! the desktop logins could not be listed (%v); each loads the agent at its next login\n",
                             uids.error());
    }
    return {};
  }
  return std::move(*uids);
}

void Installer::LoadOtherDesktops(const InstallRequest& q, const extension::Verified& v) const {
  auto agents = RenderAgents(q, v);
  if (!agents || agents->empty()) return;
  for (std::int64_t uid : Desktops()) {
    if (uid == q.account.uid) continue;
    for (const auto& a : *agents) {
      if (auto s = launchctl.Reload(uid, a); !s && err != nullptr) {
        *err << gofmt::Sprintf("! %s for uid %d: %v (it loads at that login's next start)\n", a.label, uid, s.error());
      }
    }
  }
}

errors::Result<extension::Installed> Installer::InstallMachine(const context::Context& ctx, InstallRequest q,
                                                               const std::string& stage_dir) const {
  q.scope = std::string(extension::kScopeMachine);
  auto in = ReadStaged(stage_dir, q.account.uid);
  if (!in) return errors::Fail(in.error());
  const extension::Registry r = roots.Machine();
  auto unlock = r.Lock();
  if (!unlock) return errors::Fail(unlock.error());
  struct Release {
    extension::Registry::Unlock fn;
    ~Release() { fn(); }
  } release{std::move(*unlock)};

  // Root's own verification of the bytes it read; the account's counts for
  // nothing here.
  // The staged bytes move into the verified package's evidence: root holds
  // the zip once.
  auto p = PrepareConsuming(ctx, q, std::move(*in));
  if (!p) return errors::Fail(p.error());
  std::optional<extension::Installed> cur;
  if (auto got = r.Get(q.name)) cur = std::move(*got);
  const extension::Installed* current = cur ? &*cur : nullptr;
  if (auto s = PreflightAgents(q, p->verified, current); !s) return errors::Fail(s.error());
  auto placed = PlaceMachine(r, q, *p, current);
  if (!placed) return errors::Fail(placed.error());
  if (auto s = Finish(r, q, *placed, current, *p); !s) return errors::Fail(s.error());
  // The copy stays installed and current when enabling it fails.
  if (auto s = EnableInvoker(q); !s) return errors::Fail(s.error());
  LoadOtherDesktops(q, p->verified);
  return std::move(*placed);
}

errors::Status Installer::ConfirmMachine(InstallRequest q, std::string_view expected) const {
  q.scope = std::string(extension::kScopeMachine);
  const extension::Registry r = roots.Machine();
  auto got = r.Get(q.name);
  if (!got) {
    return errors::Fail(gofmt::Errorf("the elevated install reported success, but %s is not installed machine-wide: %w",
                                      q.name, got.error()));
  }
  if (!expected.empty() && got->version != expected) {
    return errors::Fail(gofmt::Errorf("the elevated install reported success, but %s %s is current, not %s", q.name,
                                      got->version, expected));
  }
  auto trust = TrustFor(extension::kScopeMachine, q.account);
  if (!trust) return errors::Fail(trust.error());
  if (auto v = got->Check(*trust); !v) return errors::Fail(v.error());
  return errors::Ok();
}

errors::Status Installer::LoadOwnDesktop(InstallRequest q) const {
  if (platform != "darwin") return errors::Ok();
  q.scope = std::string(extension::kScopeMachine);
  const extension::Registry r = roots.Machine();
  auto got = r.Get(q.name);
  if (!got) return errors::Fail(got.error());
  auto trust = TrustFor(extension::kScopeMachine, q.account);
  if (!trust) return errors::Fail(trust.error());
  auto v = got->Check(*trust);
  if (!v) return errors::Fail(v.error());
  auto agents = RenderAgents(q, *v);
  if (!agents) return errors::Fail(agents.error());
  for (const auto& a : *agents) {
    if (auto s = launchctl.Reload(q.account.uid, a); !s) return s;
  }
  return errors::Ok();
}

}  // namespace vormel::ext_install
