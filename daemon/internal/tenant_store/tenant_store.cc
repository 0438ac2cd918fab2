/*
 * Builds paths under data_dir/tenants/<account> and reads and writes the account's box_name record
 * there. TenantPath checks the data dir, the account name and each part before joining them, and
 * both box-name functions go through it. ReadBoxName opens the tenant folder, reads the file with
 * an owner check and a size cap, and turns any failure into an empty BoxName. WriteBoxName checks
 * the values first. Only then does it make the folder, take the tenant lock and replace the file
 * atomically with mode 0600 and the account as owner.
 */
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

// The read cap for box_name. The tests show that a valid record padded past 4096 bytes reads as
// empty.
constexpr std::size_t kMaxBoxNameFile = 4096;

// An element of a tenant path part: a name inside its folder.
errors::Status CheckPart(std::string_view part) {
  // An empty part or an absolute one is refused here. SplitRelative turns down the rest, such as
  // "." and "..", alone or inside a part like "xfer/../../bob".
  if (part.empty() || part.front() == '/') return errors::Fail(safe_file::ErrBadName);
  auto elems = safe_file::SplitRelative(part);
  if (!elems) return errors::Fail(elems.error());
  return errors::Ok();
}

}  // namespace

errors::Result<std::string> TenantPath(std::string_view data_dir, std::string_view name,
                                       std::initializer_list<std::string_view> parts) {
  if (!paths::IsAbs(data_dir)) {
    return errors::Fail(gofmt::Errorf("tenant_store: data dir %q is not absolute", data_dir));
  }
  if (auto st = ValidateUsername(name); !st) return errors::Fail(st.error());
  // Clean drops a trailing slash on data_dir, so "/var/db/vm/" and "/var/db/vm" give the same
  // base.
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
  // A second check on the cleaned result. With parts {"xfer", "a.json"}, the result
  // "/var/db/vm/tenants/alice/xfer/a.json" starts with own + "/" and passes. The added slash keeps
  // a folder such as "alicex" from matching "alice".
  if (result != own && result.rfind(own + "/", 0) != 0) {
    return errors::Fail(gofmt::Errorf("tenant_store: tenant path %q escaped %q", result, own));
  }
  return result;
}

BoxName ReadBoxName(std::string_view data_dir, std::string_view name) {
  auto path = TenantPath(data_dir, name, {"box_name"});
  // Every failure below returns an empty BoxName, so a caller cannot tell a missing file from a
  // bad one.
  if (!path) return {};
  auto dir = openTenantDir(paths::Dir(*path), name);
  if (!dir) return {};
  safe_file::ReadOptions opts{{trustedOwners(name)}, kMaxBoxNameFile};
  auto data = safe_file::ReadFileAt(dir->get(), "box_name", opts);
  if (!data) return {};
  box_identity::Identity id;
  if (!json::Unmarshal(*data, id)) return {};
  auto s = box_identity::Shaped(id.BoxFP, id.BoxName);
  // The stored pair must still pass Shaped, so a record written by other means with a bad name
  // reads as empty.
  if (!s.ok) return {};
  return BoxName{s.fp, s.name};
}

errors::Status WriteBoxName(std::string_view data_dir, std::string_view name, std::string_view fp,
                            std::string_view box_name) {
  auto shaped = box_identity::Shaped(fp, box_name);
  // The values must already be in exactly the shape Shaped returns. A value Shaped would alter is
  // refused as well, and this happens before anything on disk is made.
  if (!shaped.ok || shaped.fp != fp || shaped.name != box_name) return errors::Fail(ErrBadBoxName);
  auto path = TenantPath(data_dir, name, {"box_name"});
  if (!path) return errors::Fail(path.error());
  std::string dir = paths::Dir(*path);
  auto folder = ensureTenantDirFd(dir, name);
  if (!folder) return errors::Fail(folder.error());
  // Taken before the type check and the write, so both happen under the tenant lock.
  auto lock = lockTenantAt(folder->get(), dir, name);
  if (!lock) return errors::Fail(lock.error());
  struct stat st{};
  // With AT_SYMLINK_NOFOLLOW, a link at box_name is seen as a link rather than as its target, and
  // it is refused. A missing file passes, since fstatat then fails.
  if (::fstatat(folder->get(), "box_name", &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    return errors::Fail(gofmt::Errorf("tenant_store: %s is not a regular file", *path));
  }
  auto text = json::Marshal(box_identity::Identity{shaped.fp, shaped.name});
  if (!text) return errors::Fail(gofmt::Errorf("tenant_store: encode box name: %w", text.error()));
  std::string account(name);
  auto written = atomic_file::WriteAt(folder->get(), dir, "box_name", *text, 0600, [account](int fd) {
    chownFileToTenant(fd, account);
    return errors::Ok();
  });
  if (!written) return errors::Fail(gofmt::Errorf("tenant_store: write box name: %w", written.error()));
  return errors::Ok();
}

}  // namespace vormel::tenant_store
