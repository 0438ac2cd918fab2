#include "daemon/internal/tenant_store/tenant_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/gofmt/gofmt.h"
#include "core/json/json.h"
#include "core/osys/osys.h"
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
  std::string joined = base + "/" + std::string(name);
  for (auto p : parts) {
    if (!p.empty()) joined += "/" + std::string(p);
  }
  std::string result = paths::Clean(joined);
  if (result != base && result.rfind(base + "/", 0) != 0) {
    return errors::Fail(gofmt::Errorf("tenant_store: tenant path %q escaped %q", result, base));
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
  std::string path = std::string(tenant_dir) + "/.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return errors::Fail(gofmt::Errorf("tenant_store: open %s: %w", path, errors::PathError("open", path, errno)));
  }
  chownFileToTenant(fd, name);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int code = errno;
    ::close(fd);
    return errors::Fail(gofmt::Errorf("tenant_store: lock %s: %w", path, errors::FromErrno(code)));
  }
  return TenantLock(fd);
}

errors::Status ensureTenantDir(std::string_view tenant_dir, std::string_view name) {
  std::string dir(tenant_dir);
  std::string root = paths::Dir(dir);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    int code = errno;
    if (code != ENOENT) {
      return errors::Fail(gofmt::Errorf("tenant_store: stat tenants root: %w", errors::PathError("stat", root, code)));
    }
    if (::mkdir(root.c_str(), 0711) != 0 && errno != EEXIST) {
      return errors::Fail(gofmt::Errorf("tenant_store: mkdir %s: %w", root, errors::PathError("mkdir", root, errno)));
    }
    if (::stat(root.c_str(), &st) != 0) {
      return errors::Fail(gofmt::Errorf("tenant_store: stat tenants root: %w", errors::PathError("stat", root, errno)));
    }
  }
  // Accounts must be able to pass through to their own folder.
  if ((st.st_mode & 0711) != 0711) (void)::chmod(root.c_str(), (st.st_mode & 07777) | 0711);

  const uid_t euid = osys::Geteuid();
  auto user = osys::LookupUser(name);
  if (::lstat(dir.c_str(), &st) != 0) {
    int code = errno;
    if (code != ENOENT) {
      return errors::Fail(gofmt::Errorf("tenant_store: stat tenant dir: %w", errors::PathError("lstat", dir, code)));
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
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return errors::Fail(gofmt::Errorf("tenant_store: mkdir %s: %w", dir, errors::PathError("mkdir", dir, errno)));
    }
    (void)::chmod(dir.c_str(), 0700);
  } else {
    if (!S_ISDIR(st.st_mode)) return errors::Fail(gofmt::Errorf("tenant_store: tenant dir %s is not a directory", dir));
    uid_t account_uid = user ? uid_t(user->uid) : euid;
    if (auto t = CheckTrustedPerms(st, euid, account_uid); !t) {
      return errors::Fail(gofmt::Errorf("tenant_store: tenant dir %s: %w", dir, t.error()));
    }
  }
  if (euid == 0 && user) (void)::lchown(dir.c_str(), user->uid, user->gid);
  return errors::Ok();
}

BoxName ReadBoxName(std::string_view data_dir, std::string_view name) {
  auto path = TenantPath(data_dir, name, {"box_name"});
  if (!path) return {};
  int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  // One byte past the limit tells a longer file from one that fits.
  std::string data(kMaxBoxNameFile + 1, '\0');
  std::size_t got = 0;
  bool failed = false;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += std::size_t(n);
  }
  ::close(fd);
  if (failed || got > kMaxBoxNameFile) return {};
  data.resize(got);
  box_identity::Identity id;
  if (!json::Unmarshal(data, id)) return {};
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
