#include "daemon/internal/tenant_store/tenant_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/gofmt/gofmt.h"
#include "core/json/json.h"
#include "core/osys/osys.h"
#include "core/safe_file/safe_file.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/box_identity/box_identity.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/paths.h"

namespace vormel::tenant_store {

const errors::Error ErrBadBoxName = errors::New("tenant_store: box name record needs a valid fp and name");

namespace {

constexpr std::size_t kMaxBoxNameFile = 4096;

// Owner and permission bits a tenant folder must have: owned by one of the
// trusted uids, not writable by group or others.
errors::Status CheckTrustedPerms(const struct stat& st, uid_t a, uid_t b) {
  if (st.st_uid != a && st.st_uid != b) {
    return errors::Fail(gofmt::Errorf("owned by uid %d, want uid %d or %d", st.st_uid, a, b));
  }
  if ((st.st_mode & 022) != 0) {
    return errors::Fail(gofmt::Errorf("mode %s is writable by group or others", paths::ModeString(st.st_mode)));
  }
  return errors::Ok();
}

std::string Base(const std::string& path) { return safe_file::SplitPath(path).second; }

// An element of a tenant path part: a name inside its folder.
errors::Status CheckPart(std::string_view part) {
  if (part.empty() || part.front() == '/') return errors::Fail(safe_file::ErrBadName);
  auto elems = safe_file::SplitRelative(part);
  if (!elems) return errors::Fail(elems.error());
  return errors::Ok();
}

// Who may own a file in the account's folder: the account, root, and the
// process itself (the account running without root).
safe_file::Owners TenantOwners(std::string_view name) {
  safe_file::Owners owners = safe_file::Owners::Of({0, osys::Geteuid()});
  if (auto user = osys::LookupUser(name)) owners.uids.push_back(uid_t(user->uid));
  return owners;
}

// What root creates in the account's folder goes to the account.
safe_file::CreateOptions TenantCreateOptions(std::string_view name, mode_t mode) {
  safe_file::CreateOptions opts{.mode = mode, .hand_to = std::nullopt, .owners = TenantOwners(name)};
  if (auto user = osys::LookupUser(name)) opts.hand_to = safe_file::HandTo{uid_t(user->uid), gid_t(user->gid)};
  return opts;
}

// The tenant folder, reached from the data directory (trusted) through
// "tenants" and the account's folder without following a link.
errors::Result<safe_file::Fd> OpenTenantDir(const std::string& tenant_dir) {
  std::string root = paths::Dir(tenant_dir);
  auto data = safe_file::OpenTrustedDir(paths::Dir(root));
  if (!data) return errors::Fail(data.error());
  return safe_file::OpenDirAt(data->get(), Base(root) + "/" + Base(tenant_dir));
}

}  // namespace

TenantLock& TenantLock::operator=(TenantLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void TenantLock::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

errors::Result<std::string> TenantPath(std::string_view data_dir, std::string_view name,
                                       std::initializer_list<std::string_view> parts) {
  if (!paths::IsAbs(data_dir)) {
    return errors::Fail(gofmt::Errorf("tenant_store: data dir %q is not absolute", data_dir));
  }
  if (auto st = ValidateUsername(name); !st) return errors::Fail(st.error());
  std::string base = paths::Clean(std::string(data_dir) + "/tenants");
  std::string own = base + "/" + std::string(name);
  std::string joined = own;
  for (auto p : parts) {
    // Every part stays inside the account's own folder: ".." or an
    // absolute part would reach another account's files.
    if (auto st = CheckPart(p); !st) {
      return errors::Fail(gofmt::Errorf("tenant_store: path part %q leaves the tenant folder of %q", p, name));
    }
    joined += "/" + std::string(p);
  }
  std::string result = paths::Clean(joined);
  if (result != own && result.rfind(own + "/", 0) != 0) {
    return errors::Fail(gofmt::Errorf("tenant_store: tenant path %q escaped %q", result, own));
  }
  return result;
}

void chownFileToTenant(int fd, std::string_view name) {
  if (osys::Geteuid() != 0) return;
  auto user = osys::LookupUser(name);
  if (!user) return;
  (void)::fchown(fd, user->uid, user->gid);
}

errors::Result<TenantLock> lockTenant(std::string_view tenant_dir, std::string_view name) {
  std::string dir = paths::Clean(tenant_dir);
  std::string path = dir + "/.lock";
  auto open_failed = [&](const errors::Error& e) {
    return errors::Fail(gofmt::Errorf("tenant_store: open %s: %w", path, e));
  };
  auto folder = OpenTenantDir(dir);
  if (!folder) return open_failed(folder.error());
  // Root hands over only a lock it creates here; an existing one must be a
  // plain file of the account or root, so a hard link planted at the name
  // cannot make root give another file away.
  auto opts = TenantCreateOptions(name, 0600);
  auto file = safe_file::OpenOrCreateFileAt(folder->get(), ".lock", O_RDWR, opts);
  if (!file) return open_failed(file.error());
  int fd = file->fd.get();
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return errors::Fail(gofmt::Errorf("tenant_store: lock %s: %w", path, errors::FromErrno(errno)));
  }
  return TenantLock(file->fd.Release());
}

errors::Status ensureTenantDir(std::string_view tenant_dir, std::string_view name) {
  std::string dir = paths::Clean(tenant_dir);
  std::string root = paths::Dir(dir);
  std::string leaf = dir.substr(root.size() == 1 ? 1 : root.size() + 1);
  if (auto st = safe_file::CheckName(leaf); !st) {
    return errors::Fail(gofmt::Errorf("tenant_store: tenant dir %s: %w", dir, st.error()));
  }
  const uid_t euid = osys::Geteuid();
  auto stat_root_failed = [](const errors::Error& e) {
    return errors::Fail(gofmt::Errorf("tenant_store: stat tenants root: %w", e));
  };
  // The data directory is configured and trusted; "tenants" and the tenant
  // folder below it are walked with no-follow opens, so a link planted on
  // the way cannot redirect a chmod or chown.
  auto data = safe_file::OpenTrustedDir(paths::Dir(root));
  if (!data) return stat_root_failed(data.error());
  auto tenants = safe_file::EnsureDirAt(data->get(), Base(root),
                                        {.mode = 0711, .hand_to = std::nullopt, .owners = safe_file::Owners::Of({euid})});
  if (!tenants) return stat_root_failed(tenants.error());
  struct stat st {};
  if (::fstat(tenants->fd.get(), &st) != 0) return stat_root_failed(errors::PathError("stat", root, errno));
  // Accounts must be able to pass through to their own folder.
  if ((st.st_mode & 0711) != 0711) (void)::fchmod(tenants->fd.get(), (st.st_mode & 07777) | 0711);

  auto user = osys::LookupUser(name);
  auto existing = safe_file::OpenDirAt(tenants->fd.get(), leaf);
  if (existing) {
    if (::fstat(existing->get(), &st) != 0) {
      return errors::Fail(gofmt::Errorf("tenant_store: stat tenant dir: %w", errors::PathError("stat", dir, errno)));
    }
    uid_t account_uid = user ? uid_t(user->uid) : euid;
    if (auto t = CheckTrustedPerms(st, euid, account_uid); !t) {
      return errors::Fail(gofmt::Errorf("tenant_store: tenant dir %s: %w", dir, t.error()));
    }
    // An existing folder keeps its owner: only a folder made by this call
    // is handed over.
    return errors::Ok();
  }
  if (errors::Is(existing.error(), safe_file::ErrNotDirectory) || errors::Is(existing.error(), safe_file::ErrSymlink)) {
    return errors::Fail(gofmt::Errorf("tenant_store: tenant dir %s is not a directory", dir));
  }
  if (!errors::Is(existing.error(), errors::ErrNotExist)) {
    return errors::Fail(gofmt::Errorf("tenant_store: stat tenant dir: %w", existing.error()));
  }
  if (euid != 0) {
    // As the account: a moved user root on an unmounted volume must not
    // get a stand-in folder on the boot volume.
    std::string home = user ? user->home : std::string();
    auto ur = paths::UserRoot(name, home);
    if (!ur) return errors::Fail(gofmt::Errorf("tenant_store: user root for %q: %w", name, ur.error()));
    if (auto m = paths::RequireParentMounted(ur->root); !m) {
      return errors::Fail(gofmt::Errorf("tenant_store: user root for %q: %w", name, m.error()));
    }
  }
  auto made = safe_file::EnsureDirAt(tenants->fd.get(), leaf, TenantCreateOptions(name, 0700));
  if (!made) return errors::Fail(gofmt::Errorf("tenant_store: mkdir %s: %w", dir, made.error()));
  return errors::Ok();
}

BoxName ReadBoxName(std::string_view data_dir, std::string_view name) {
  auto path = TenantPath(data_dir, name, {"box_name"});
  if (!path) return {};
  auto dir = OpenTenantDir(paths::Dir(*path));
  if (!dir) return {};
  safe_file::ReadOptions opts{TenantOwners(name), kMaxBoxNameFile};
  auto data = safe_file::ReadFileAt(dir->get(), "box_name", opts);
  if (!data) return {};
  box_identity::Identity id;
  if (!json::Unmarshal(*data, id)) return {};
  auto s = box_identity::Shaped(id.BoxFP, id.BoxName);
  if (!s.ok) return {};
  return BoxName{s.fp, s.name};
}

errors::Status WriteBoxName(std::string_view data_dir, std::string_view name, std::string_view fp,
                            std::string_view box_name) {
  auto shaped = box_identity::Shaped(fp, box_name);
  if (!shaped.ok || shaped.fp != fp || shaped.name != box_name) return errors::Fail(ErrBadBoxName);
  auto path = TenantPath(data_dir, name, {"box_name"});
  if (!path) return errors::Fail(path.error());
  std::string dir = paths::Dir(*path);
  if (auto st = ensureTenantDir(dir, name); !st) return st;
  auto lock = lockTenant(dir, name);
  if (!lock) return errors::Fail(lock.error());
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return errors::Fail(gofmt::Errorf("tenant_store: %s is not a regular file", *path));
  }
  auto text = json::Marshal(box_identity::Identity{shaped.fp, shaped.name});
  if (!text) return errors::Fail(gofmt::Errorf("tenant_store: encode box name: %w", text.error()));
  std::string account(name);
  auto written = atomic_file::WriteWith(*path, *text, 0600, [account](int fd) {
    chownFileToTenant(fd, account);
    return errors::Ok();
  });
  if (!written) return errors::Fail(gofmt::Errorf("tenant_store: write box name: %w", written.error()));
  return errors::Ok();
}

}  // namespace vormel::tenant_store
