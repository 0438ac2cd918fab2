/*
 * Makes and opens the folders of an account's tenant tree, the shared tenants folder and the
 * account's lock file. Each public entry asks RootForAnother which road to take. As root acting
 * for another account, RootWalk starts from the account's home or configured user root and
 * descends one element at a time with openat and O_NOFOLLOW through WalkDown and MkdirOpenAt, so a
 * link along the way fails the call. Otherwise plain mkdir and OpenTrustedDir are used. A folder
 * is handed to the account only when this code created it, and accounts, owners and user roots are
 * looked up again on every call.
 */
#include "daemon/internal/tenant_store/folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/tenant_auth/tenant_auth.h"

namespace vormel::tenant_store {

// A replaceable hook that maps an account name and home to a root path and a source. Source
// "default" means the tree lives under the home; any other source means a configured root, which
// gets its own parent and owner checks.
std::function<errors::Result<paths::RootResult>(std::string_view name, std::string_view home)> userRoot =
    paths::UserRoot;

namespace {

// O_NOFOLLOW makes openat fail with ELOOP on a symlink in the last element, and O_DIRECTORY makes
// it fail with ENOTDIR on anything but a folder. The error branches below key on exactly these two
// codes.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Keeps "/" from doubling: JoinPath("/", "x") is "/x" and JoinPath("/a", "x") is "/a/x".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a == "/") return "/" + std::string(b);
  return std::string(a) + "/" + std::string(b);
}

std::string Base(std::string_view path) { return safe_file::SplitPath(path).second; }

// The elements of path below base (path equal to or under base, both clean).
std::vector<std::string> Below(std::string_view base, std::string_view path) {
  // Example: Below("/home/al", "/home/al/.v/tenants") gives {".v", "tenants"}, and an equal path
  // gives none. A base of "/" skips only the leading slash; any other base skips its length plus
  // the slash, which is why path must be under base.
  std::vector<std::string> out;
  if (path.size() <= base.size()) return out;
  std::string_view rest = path.substr(base == "/" ? 1 : base.size() + 1);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    out.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// Unlike underDir, also true for the base itself; used where the target may be the configured user
// root.
bool AtOrUnder(std::string_view base, std::string_view path) { return path == base || underDir(base, path); }

// Picks the error texts and the hand-over rule. kConfigured gives one message for ELOOP and
// ENOTDIR and fails on any chown error. kDefault tells a link from a non-folder and hands over
// best effort.
enum class Texts { kDefault, kConfigured };

// created is true only when mkdirat in this call made the folder, and only then may the caller
// hand it over.
struct Made {
  safe_file::Fd fd;
  bool created = false;
};

// Makes `name` in the open folder (unless it exists) and opens it without
// following a link.
errors::Result<Made> MkdirOpenAt(int dir, std::string_view dir_path, const std::string& name, mode_t mode, Texts texts,
                                 std::string_view target) {
  const std::string joined = JoinPath(dir_path, name);
  bool created = false;
  // mode & 0777 drops the setuid, setgid and sticky bits. EEXIST is not an error: the existing
  // entry is opened and judged below.
  if (::mkdirat(dir, name.c_str(), mode & 0777) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    return errors::Fail(gofmt::Errorf("tenant_store: mkdir %s: %w", joined, errors::LastErrno()));
  }
  // The folder is opened by name again after mkdirat, so an entry swapped for a link in between is
  // refused by O_NOFOLLOW.
  int fd = ::openat(dir, name.c_str(), kDirFlags);
  if (fd < 0) {
    int code = errno;
    if (code == ELOOP || code == ENOTDIR) {
      if (texts == Texts::kConfigured) {
        return errors::Fail(gofmt::Errorf(
            "tenant_store: %s is a symlink or not a directory; refusing to create through it as root", joined));
      }
      // Only with default texts: fstatat without following tells a link, which is named together
      // with the target being made, from a plain file, which is reported as a wrapped ENOTDIR.
      struct stat st{};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return errors::Fail(
            gofmt::Errorf("tenant_store: %s is a symlink; refusing to create %s through it as root", joined, target));
      }
      return errors::Fail(gofmt::Errorf("tenant_store: mkdir %s: %w", joined, errors::FromErrno(ENOTDIR)));
    }
    return errors::Fail(gofmt::Errorf("tenant_store: open %s: %w", joined, errors::FromErrno(code)));
  }
  return Made{safe_file::Fd(fd), created};
}

// Walks the elements below an open folder: with a mode, missing folders are
// made and (as root) handed to the account; without one nothing is made.
errors::Result<safe_file::Fd> WalkDown(safe_file::Fd cur, std::string cur_path, const std::vector<std::string>& elems,
                                       std::string_view name, std::optional<mode_t> create, Texts texts,
                                       std::string_view target) {
  // Each element is opened relative to the previous descriptor, so no path string is resolved
  // again; cur and cur_path advance together and give the messages their path.
  for (const auto& elem : elems) {
    const std::string next_path = JoinPath(cur_path, elem);
    // Without a mode nothing is made, and a missing element fails with its errno, such as ENOENT.
    if (!create) {
      int fd = ::openat(cur.get(), elem.c_str(), kDirFlags);
      if (fd < 0) return errors::Fail(gofmt::Errorf("tenant_store: open %s: %w", next_path, errors::LastErrno()));
      cur = safe_file::Fd(fd);
      cur_path = next_path;
      continue;
    }
    auto made = MkdirOpenAt(cur.get(), cur_path, elem, *create, texts, target);
    if (!made) return errors::Fail(made.error());
    // Only folders made here are handed to the account, following the Texts rule: configured fails
    // on lookup or fchown errors, default ignores them.
    if (made->created) {
      if (texts == Texts::kConfigured) {
        auto owner = tenantOwner(name);
        if (!owner) return errors::Fail(owner.error());
        if (::fchown(made->fd.get(), owner->first, owner->second) != 0) {
          return errors::Fail(gofmt::Errorf("tenant_store: hand %s to %q: %w", next_path, name, errors::LastErrno()));
        }
      } else {
        chownFileToTenant(made->fd.get(), name);
      }
    }
    // Reassigning cur closes the previous folder's descriptor.
    cur = std::move(made->fd);
    cur_path = next_path;
  }
  return cur;
}

// A folder outside the account's tree: its folder above is trusted, its
// last two elements ("tenants" and the account's folder) are not followed.
errors::Result<safe_file::Fd> OpenLastTwo(std::string_view path) {
  // Example: for /srv/tenants/alice, /srv is opened by OpenTrustedDir and tenants/alice is opened
  // relative to it by OpenDirAt.
  const std::string dir = paths::Dir(path);
  auto up = safe_file::OpenTrustedDir(paths::Dir(dir));
  if (!up) return errors::Fail(gofmt::Errorf("tenant_store: open %s: %w", path, up.error()));
  auto got = safe_file::OpenDirAt(up->get(), Base(dir) + "/" + Base(path));
  if (!got) return errors::Fail(gofmt::Errorf("tenant_store: open %s: %w", path, got.error()));
  return got;
}

// openDirNoFollow: every element from "/" down, none of them a link.
errors::Result<safe_file::Fd> OpenDirNoFollow(const std::string& path) {
  // Starts at "/" and opens every element with kDirFlags. Empty elements from doubled slashes are
  // skipped, and prefix names the element being tried, for the messages.
  int fd = ::open("/", kDirFlags);
  if (fd < 0) return errors::Fail(gofmt::Errorf("tenant_store: open /: %w", errors::LastErrno()));
  safe_file::Fd cur(fd);
  std::string prefix;
  for (const auto& elem : Below("/", path)) {
    if (elem.empty()) continue;
    prefix += "/" + elem;
    int next = ::openat(cur.get(), elem.c_str(), kDirFlags);
    if (next < 0) {
      int code = errno;
      // A missing element is read as an unmounted volume. The error wraps both ErrVolumeNotMounted
      // and the errno, so errors::Is finds either, and the text names the first missing prefix.
      if (code == ENOENT) {
        return errors::Fail(
            errors::WrapAll(fmt::format("tenant_store: the user root's parent {} must exist: {}: {} is missing", path,
                                        paths::ErrVolumeNotMounted.Text(), prefix),
                            {paths::ErrVolumeNotMounted, errors::FromErrno(code)}));
      }
      if (code == ELOOP || code == ENOTDIR) {
        return errors::Fail(gofmt::Errorf(
            "tenant_store: %s is a symlink or not a directory; refusing to create the user root under %s as root",
            prefix, path));
      }
      return errors::Fail(gofmt::Errorf("tenant_store: open %s: %w", prefix, errors::FromErrno(code)));
    }
    cur = safe_file::Fd(next);
  }
  return cur;
}

// Accepts the folder holding the configured user root only if it is owned by root or uid and not
// writable by group or others. For example, mode 0775 is refused and reported as 0775.
errors::Result<safe_file::Fd> OpenParentOfUserRoot(const std::string& parent, uid_t uid) {
  auto fd = OpenDirNoFollow(parent);
  if (!fd) return fd;
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) {
    return errors::Fail(gofmt::Errorf("tenant_store: stat %s: %w", parent, errors::LastErrno()));
  }
  if (st.st_uid != 0 && st.st_uid != uid) {
    return errors::Fail(gofmt::Errorf("tenant_store: the user root's parent %s is owned by uid %d, want root or uid %d",
                                      parent, st.st_uid, uid));
  }
  if ((st.st_mode & 022) != 0) {
    return errors::Fail(gofmt::Errorf("tenant_store: the user root's parent %s is mode %s, writable by group or others",
                                      parent, fmt::format("{:04o}", st.st_mode & 07777)));
  }
  return fd;
}

// Opens the user root under an already checked parent, or makes it when create is set. A root made
// here is set to exactly 0700, since mkdirat's mode is narrowed by the umask, and given to
// uid:gid. An existing root must belong to uid itself; root ownership, accepted for the parent, is
// refused here.
errors::Result<safe_file::Fd> OpenUserRoot(int parent, const std::string& root, uid_t uid, gid_t gid, bool create) {
  const std::string leaf = Base(root);
  safe_file::Fd fd;
  bool created = false;
  if (create) {
    auto made = MkdirOpenAt(parent, paths::Dir(root), leaf, 0700, Texts::kConfigured, root);
    if (!made) return errors::Fail(made.error());
    fd = std::move(made->fd);
    created = made->created;
  } else {
    // Without create, a missing user root or a link at its name fails as an open error.
    int raw = ::openat(parent, leaf.c_str(), kDirFlags);
    if (raw < 0) return errors::Fail(gofmt::Errorf("tenant_store: open %s: %w", root, errors::LastErrno()));
    fd = safe_file::Fd(raw);
  }
  if (created) {
    if (::fchmod(fd.get(), 0700) != 0) {
      return errors::Fail(gofmt::Errorf("tenant_store: chmod user root %s: %w", root, errors::LastErrno()));
    }
    if (::fchown(fd.get(), uid, gid) != 0) {
      return errors::Fail(
          gofmt::Errorf("tenant_store: hand user root %s to uid %d: %w", root, uid, errors::LastErrno()));
    }
    return fd;
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    return errors::Fail(gofmt::Errorf("tenant_store: stat user root %s: %w", root, errors::LastErrno()));
  }
  if (st.st_uid != uid) {
    return errors::Fail(gofmt::Errorf(
        "tenant_store: the existing user root %s is owned by uid %d, not the tenant's uid %d", root, st.st_uid, uid));
  }
  return fd;
}

// As root: the folder `target` reached (and, with a mode, made) from the
// account's home or its configured user root.
errors::Result<safe_file::Fd> RootWalk(const std::string& target, std::string_view name, std::optional<mode_t> create) {
  // A failed lookup or an empty home fails before anything is opened.
  auto home = tenantHome(name);
  if (!home) return errors::Fail(home.error());
  auto ur = userRoot(name, *home);
  if (!ur) return errors::Fail(gofmt::Errorf("tenant_store: user root for %q: %w", name, ur.error()));
  auto outside = [&](const std::string& msg) -> errors::Result<safe_file::Fd> {
    // A folder outside the account's tree is not the account's to move:
    // an existing one is opened, none is made.
    struct stat st{};
    // An existing folder, or a request that makes nothing, goes to OpenLastTwo; only making a
    // missing folder outside the tree returns msg. lstat does not follow, so a link at the target
    // counts as not a folder.
    if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OpenLastTwo(target);
    if (!create) return OpenLastTwo(target);
    return errors::Fail(errors::New(msg));
  };
  // Default root: the target must be strictly below the home. The home is opened as trusted, and
  // the rest is walked with default texts and best-effort hand-over.
  if (ur->source == "default") {
    if (!underDir(*home, target)) {
      return outside(gofmt::Sprintf("tenant_store: refusing to create %s as root: it is not under %s", target, *home));
    }
    auto base = safe_file::OpenTrustedDir(*home);
    if (!base) return errors::Fail(gofmt::Errorf("tenant_store: open %s: %w", *home, base.error()));
    return WalkDown(std::move(*base), *home, Below(*home, target), name, create, Texts::kDefault, target);
  }
  // Configured root: the target may be the root itself. The parent is checked, the root is opened
  // or, only when a mode is given, made, and then the rest is walked with configured texts.
  const std::string root = paths::Clean(ur->root);
  if (!AtOrUnder(root, target)) {
    return outside(
        gofmt::Sprintf("tenant_store: refusing to create %s as root: it is not under the user root %s", target, root));
  }
  auto owner = tenantOwner(name);
  if (!owner) return errors::Fail(owner.error());
  auto parent = OpenParentOfUserRoot(paths::Dir(root), owner->first);
  if (!parent) return errors::Fail(parent.error());
  auto rootfd = OpenUserRoot(parent->get(), root, owner->first, owner->second, create.has_value());
  if (!rootfd) return errors::Fail(rootfd.error());
  return WalkDown(std::move(*rootfd), root, Below(root, target), name, create, Texts::kConfigured, target);
}

// Makes every prefix from "/" in turn, ignoring EEXIST; for example, "/a/b" tries "/a" and then
// "/a/b". The final stat follows links to check that the end is a folder.
errors::Status MkdirAllPlain(const std::string& path, mode_t mode) {
  std::string prefix;
  for (const auto& elem : Below("/", path)) {
    prefix += "/" + elem;
    if (::mkdir(prefix.c_str(), mode) == 0 || errno == EEXIST) continue;
    return errors::Fail(gofmt::Errorf("tenant_store: mkdir %s: %w", path, errors::LastErrno()));
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return errors::Fail(gofmt::Errorf("tenant_store: mkdir %s: %w", path, errors::FromErrno(ENOTDIR)));
  }
  return errors::Ok();
}

// Root working in another account's tree. Root serving its own account
// acts as that account: nothing in the tree belongs to anyone else.
bool RootForAnother(std::string_view name) {
  // Not root gives false. As root it gives true when the name is unknown or its uid is not 0, so a
  // failed lookup takes the RootWalk road, where tenantHome then fails.
  if (osys::Geteuid() != 0) return false;
  auto user = osys::LookupUser(name);
  return !user || user->uid != 0;
}

// Root acting for another account walks by descriptor through RootWalk. Otherwise the configured
// root's volume is checked, the path is made plainly and then opened as trusted.
errors::Result<safe_file::Fd> MkdirAllFd(const std::string& path, std::string_view name, mode_t mode) {
  if (RootForAnother(name)) return RootWalk(path, name, mode);
  if (auto st = requireMountedRootAsUser(path, name); !st) return errors::Fail(st.error());
  if (auto st = MkdirAllPlain(path, mode); !st) return errors::Fail(st.error());
  auto fd = safe_file::OpenTrustedDir(path);
  if (!fd) return errors::Fail(gofmt::Errorf("tenant_store: open %s: %w", path, fd.error()));
  return fd;
}

// The lock file is 0600 and may be owned by any of trustedOwners. It is handed to the account only
// when the account can be looked up; otherwise hand_to stays empty.
safe_file::CreateOptions LockOptions(std::string_view name) {
  safe_file::CreateOptions opts{.mode = 0600, .hand_to = std::nullopt, .owners = {trustedOwners(name)}};
  if (auto owner = tenantOwner(name)) opts.hand_to = safe_file::HandTo{owner->first, owner->second};
  return opts;
}

}  // namespace

// Looks the account up on every call; a failure wraps the lookup error together with the quoted
// name.
errors::Result<std::pair<uid_t, gid_t>> tenantOwner(std::string_view name) {
  auto user = osys::LookupUser(name);
  if (!user) return errors::Fail(gofmt::Errorf("tenant_store: lookup user %q: %w", name, user.error()));
  return std::pair<uid_t, gid_t>{uid_t(user->uid), gid_t(user->gid)};
}

// An empty home is refused, since RootWalk would have no base to start from; the path returned is
// cleaned.
errors::Result<std::string> tenantHome(std::string_view name) {
  auto user = osys::LookupUser(name);
  if (!user) return errors::Fail(gofmt::Errorf("tenant_store: lookup user %q: %w", name, user.error()));
  if (user->home.empty()) {
    return errors::Fail(
        gofmt::Errorf("tenant_store: user %q has no home directory; refusing to create a tree for it as root", name));
  }
  return paths::Clean(user->home);
}

// Strictly under: both cleaned paths must be absolute and must differ, and any path but "/" is
// under "/". The prefix must end at a slash, so "/home/al" is not a base of "/home/alice".
bool underDir(std::string_view base, std::string_view path) {
  const std::string b = paths::Clean(base);
  const std::string p = paths::Clean(path);
  if (p == b || !paths::IsAbs(b) || !paths::IsAbs(p)) return false;
  if (b == "/") return true;
  return p.size() > b.size() && p.compare(0, b.size(), b) == 0 && p[b.size()] == '/' &&
         !std::string_view(p).substr(b.size() + 1).starts_with("..");
}

// Returns root, this process's effective uid and, when the lookup succeeds, the account's uid.
// Entries may repeat, such as 0 twice when running as root.
std::vector<uid_t> trustedOwners(std::string_view name) {
  std::vector<uid_t> owners = {0, osys::Geteuid()};
  if (auto user = osys::LookupUser(name)) owners.push_back(uid_t(user->uid));
  return owners;
}

// Does nothing unless running as root; lookup and fchown failures are both ignored.
void chownFileToTenant(int fd, std::string_view name) {
  if (osys::Geteuid() != 0) return;
  auto owner = tenantOwner(name);
  if (!owner) return;
  (void)::fchown(fd, owner->first, owner->second);  // the Part's hand-over never fails an operation
}

// Opens an existing tenant folder and never makes one: as root for another account through
// RootWalk from the account's tree, otherwise through OpenLastTwo.
errors::Result<safe_file::Fd> openTenantDir(std::string_view tenant_dir, std::string_view name) {
  const std::string dir = paths::Clean(tenant_dir);
  if (RootForAnother(name)) return RootWalk(dir, name, std::nullopt);
  return OpenLastTwo(dir);
}

// Makes the path and its missing parents, then closes the descriptor it got.
errors::Status mkdirAllHandOver(std::string_view path, std::string_view name, mode_t mode) {
  auto fd = MkdirAllFd(paths::Clean(path), name, mode);
  if (!fd) return errors::Fail(fd.error());
  return errors::Ok();
}

// Walks from a given base instead of the home. The target must be strictly under base, and missing
// folders are made with mode and handed over best effort.
errors::Status mkdirAllHandOverBelow(std::string_view target, std::string_view name, std::string_view base,
                                     mode_t mode) {
  const std::string t = paths::Clean(target);
  const std::string b = paths::Clean(base);
  if (!underDir(b, t)) {
    return errors::Fail(gofmt::Errorf("tenant_store: refusing to create %s as root: it is not under %s", t, b));
  }
  auto fd = safe_file::OpenTrustedDir(b);
  if (!fd) return errors::Fail(gofmt::Errorf("tenant_store: open %s: %w", b, fd.error()));
  auto got = WalkDown(std::move(*fd), b, Below(b, t), name, mode, Texts::kDefault, t);
  if (!got) return errors::Fail(got.error());
  return errors::Ok();
}

// Works like RootWalk's configured branch but always makes the user root when it is missing; the
// target may be the root itself.
errors::Status mkdirUnderConfiguredRoot(std::string_view target, std::string_view name, std::string_view user_root,
                                        mode_t mode) {
  const std::string t = paths::Clean(target);
  const std::string root = paths::Clean(user_root);
  if (!AtOrUnder(root, t)) {
    return errors::Fail(
        gofmt::Errorf("tenant_store: refusing to create %s as root: it is not under the user root %s", t, root));
  }
  auto owner = tenantOwner(name);
  if (!owner) return errors::Fail(owner.error());
  auto parent = OpenParentOfUserRoot(paths::Dir(root), owner->first);
  if (!parent) return errors::Fail(parent.error());
  auto rootfd = OpenUserRoot(parent->get(), root, owner->first, owner->second, true);
  if (!rootfd) return errors::Fail(rootfd.error());
  auto got = WalkDown(std::move(*rootfd), root, Below(root, t), name, mode, Texts::kConfigured, t);
  if (!got) return errors::Fail(got.error());
  return errors::Ok();
}

// A failed lookup leaves home empty, and userRoot is still asked. Only a path at or under a
// configured root needs that root's parent to be mounted; default roots and paths elsewhere pass.
errors::Status requireMountedRootAsUser(std::string_view path, std::string_view name) {
  std::string home;
  if (auto user = osys::LookupUser(name)) home = user->home;
  auto ur = userRoot(name, home);
  if (!ur) return errors::Fail(gofmt::Errorf("tenant_store: user root for %q: %w", name, ur.error()));
  if (ur->source == "default" || !AtOrUnder(paths::Clean(ur->root), paths::Clean(path))) return errors::Ok();
  return paths::RequireParentMounted(ur->root);
}

// Makes the tenants folder (0711) and the account's folder (0700) inside it. It returns the
// account's folder open, after its owner and mode pass ValidateTrustPerms. The leaf must pass
// CheckName before anything is made.
errors::Result<safe_file::Fd> ensureTenantDirFd(std::string_view tenant_dir, std::string_view name) {
  const std::string dir = paths::Clean(tenant_dir);
  const std::string tenants = paths::Dir(dir);
  const std::string leaf = Base(dir);
  if (auto st = safe_file::CheckName(leaf); !st) {
    return errors::Fail(gofmt::Errorf("tenant_store: tenant dir %s: %w", dir, st.error()));
  }
  auto tfd = MkdirAllFd(tenants, name, 0711);
  if (!tfd) return errors::Fail(tfd.error());
  struct stat st{};
  if (::fstat(tfd->get(), &st) != 0) {
    return errors::Fail(gofmt::Errorf("tenant_store: stat tenants root: %w", errors::LastErrno()));
  }
  // Accounts must be able to pass through to their own folder; the folder
  // was reached without following a link, so this changes nothing else.
  if ((st.st_mode & 0711) != 0711) (void)::fchmod(tfd->get(), (st.st_mode & 0777) | 0711);  // repair is best effort

  // The leaf is opened relative to the tenants descriptor without following a link; only ENOENT
  // leads to making it.
  int fd = ::openat(tfd->get(), leaf.c_str(), kDirFlags);
  if (fd < 0 && errno == ENOENT) {
    auto made = MkdirOpenAt(tfd->get(), tenants, leaf, 0700, Texts::kDefault, dir);
    if (!made) return errors::Fail(made.error());
    // Only a folder this call made is handed over: an existing one keeps
    // its owner, which the check below judges.
    if (made->created) chownFileToTenant(made->fd.get(), name);
    // Release hands the raw descriptor to fd, and own takes it over below.
    fd = made->fd.Release();
  } else if (fd < 0) {
    // errno still holds openat's code here, so a link or a plain file at the leaf is refused by
    // name.
    if (errno == ELOOP || errno == ENOTDIR) {
      return errors::Fail(gofmt::Errorf("tenant_store: tenant dir %s is not a directory", dir));
    }
    return errors::Fail(gofmt::Errorf("tenant_store: stat tenant dir: %w", errors::LastErrno()));
  }
  safe_file::Fd own(fd);
  if (::fstat(own.get(), &st) != 0) {
    return errors::Fail(gofmt::Errorf("tenant_store: stat tenant dir: %w", errors::LastErrno()));
  }
  // An existing folder and a new one are judged alike, against root, the effective uid and the
  // account's uid, and the error is wrapped with the tenant dir path.
  if (auto v = tenant_auth::ValidateTrustPerms(st, dir, trustedOwners(name)); !v) {
    return errors::Fail(gofmt::Errorf("tenant_store: tenant dir %s: %w", dir, v.error()));
  }
  return own;
}

errors::Status ensureTenantDir(std::string_view tenant_dir, std::string_view name) {
  auto fd = ensureTenantDirFd(tenant_dir, name);
  if (!fd) return errors::Fail(fd.error());
  return errors::Ok();
}

// Makes the tenants folder and adds the 0711 bits while keeping the others: 0700 becomes 0711 and
// 0750 becomes 0751.
errors::Status ensureTenantsRoot(std::string_view tenants_dir, std::string_view name) {
  auto fd = MkdirAllFd(paths::Clean(tenants_dir), name, 0711);
  if (!fd) return errors::Fail(fd.error());
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) {
    return errors::Fail(gofmt::Errorf("tenant_store: stat tenants root: %w", errors::LastErrno()));
  }
  if ((st.st_mode & 0711) != 0711) (void)::fchmod(fd->get(), (st.st_mode & 0777) | 0711);  // best effort
  return errors::Ok();
}

errors::Result<TenantLock> lockTenantAt(int tenant_fd, std::string_view tenant_dir, std::string_view name) {
  const std::string path = JoinPath(paths::Clean(tenant_dir), ".lock");
  // Root hands over only a lock it creates here; an existing one must be a
  // plain file of the account or root, so a hard link planted at the name
  // cannot make root give another file away.
  auto file = safe_file::OpenOrCreateFileAt(tenant_fd, ".lock", O_RDWR, LockOptions(name));
  if (!file) return errors::Fail(gofmt::Errorf("tenant_store: open %s: %w", path, file.error()));
  int rc;
  // flock blocks until the exclusive lock is granted; a wait interrupted by a signal is retried
  // instead of reported.
  do {
    rc = ::flock(file->fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errors::Fail(gofmt::Errorf("tenant_store: lock %s: %w", path, errors::LastErrno()));
  // TenantLock keeps the descriptor that carries the lock.
  return TenantLock(std::move(file->fd));
}

errors::Result<TenantLock> lockTenant(std::string_view tenant_dir, std::string_view name) {
  const std::string dir = paths::Clean(tenant_dir);
  auto fd = openTenantDir(dir, name);
  if (!fd) return errors::Fail(gofmt::Errorf("tenant_store: open %s/.lock: %w", dir, fd.error()));
  return lockTenantAt(fd->get(), dir, name);
}

// Makes the account's folder, named after the account, inside a shared root. When not root, the
// whole path is made plainly and then chmod 0755 undoes any narrowing by the umask. As root, the
// shared root must already exist and is never made here.
errors::Status EnsureSharedSubTree(std::string_view shared_root, std::string_view name) {
  const std::string shared = paths::Clean(shared_root);
  const std::string sub = JoinPath(shared, name);
  if (auto ok = safe_file::CheckName(name); !ok) {
    return errors::Fail(gofmt::Errorf("tenant_store: mkdir %s: %w", sub, ok.error()));
  }
  if (osys::Geteuid() != 0) {
    if (auto st = MkdirAllPlain(sub, 0755); !st) return st;
    if (::chmod(sub.c_str(), 0755) != 0) {
      return errors::Fail(gofmt::Errorf("tenant_store: chmod %s: %w", sub, errors::LastErrno()));
    }
    return errors::Ok();
  }
  auto owner = tenantOwner(name);
  if (!owner) return errors::Fail(owner.error());
  struct stat st{};
  // lstat does not follow, so a symlink at the shared root is reported as one below instead of
  // being followed.
  if (::lstat(shared.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return errors::Fail(gofmt::Errorf(
          "tenant_store: shared root %s does not exist; `vormeld shared-uploads on` creates it, this does not",
          shared));
    }
    return errors::Fail(gofmt::Errorf("tenant_store: stat shared root %s: %w", shared, errors::LastErrno()));
  }
  if (S_ISLNK(st.st_mode)) {
    return errors::Fail(gofmt::Errorf(
        "tenant_store: shared root %s is a symlink; refusing to create a sub-tree through it as root", shared));
  }
  if (!S_ISDIR(st.st_mode))
    return errors::Fail(gofmt::Errorf("tenant_store: shared root %s is not a directory", shared));
  // The shared root is reopened from its trusted parent with O_NOFOLLOW, and the owner check runs
  // with fstat on that same descriptor.
  auto up = safe_file::OpenTrustedDir(paths::Dir(shared));
  if (!up) return errors::Fail(gofmt::Errorf("tenant_store: stat shared root %s: %w", shared, up.error()));
  int rfd = ::openat(up->get(), Base(shared).c_str(), kDirFlags);
  if (rfd < 0) return errors::Fail(gofmt::Errorf("tenant_store: stat shared root %s: %w", shared, errors::LastErrno()));
  safe_file::Fd root(rfd);
  if (::fstat(root.get(), &st) != 0) {
    return errors::Fail(gofmt::Errorf("tenant_store: stat shared root %s: %w", shared, errors::LastErrno()));
  }
  // The shared root must belong to root or to this process's effective uid.
  if (auto v = tenant_auth::ValidateTrustPerms(st, shared, {0, osys::Geteuid()}); !v) {
    return errors::Fail(gofmt::Errorf(
        "tenant_store: shared root %s: %w; refusing to create a sub-tree under a directory this process did not make",
        shared, v.error()));
  }
  const std::string leaf(name);
  // An existing entry must be a real folder, not a link or a file.
  if (::fstatat(root.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return errors::Fail(
          gofmt::Errorf("tenant_store: %s is a symlink; refusing to use it as %s's shared sub-tree", sub, name));
    }
    if (!S_ISDIR(st.st_mode)) return errors::Fail(gofmt::Errorf("tenant_store: %s exists and is not a directory", sub));
    return errors::Ok();  // an existing sub-tree keeps its owner and mode
  }
  // The folder is made 0755 and handed to the account only if this call created it. A chown
  // failure is ignored, but a chmod failure fails the call.
  auto made = MkdirOpenAt(root.get(), shared, leaf, 0755, Texts::kDefault, sub);
  if (!made) return errors::Fail(made.error());
  if (!made->created) return errors::Ok();  // made meanwhile by another process: left as it is
  chownFileToTenant(made->fd.get(), name);
  if (::fchmod(made->fd.get(), 0755) != 0) {
    return errors::Fail(gofmt::Errorf("tenant_store: chmod %s: %w", sub, errors::LastErrno()));
  }
  return errors::Ok();
}

}  // namespace vormel::tenant_store
