// The data directory row and its creation, and the retired setuid helper.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/osys/osys.h"
#include "core/safe_file/safe_file.h"
#include "daemon/internal/doctor_checks/config.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/tenant_types/file_io.h"

namespace vormel::doctor_checks {
namespace {

// Keeps the permission bits and moves the setuid, setgid and sticky flags onto their octal places.
// A setuid 0755 file prints as 4755 under the {:04o} format.
int ModeBits(mode_t m) {
  int bits = int(m & 0777);
  if (m & S_ISUID) bits |= 04000;
  if (m & S_ISGID) bits |= 02000;
  if (m & S_ISVTX) bits |= 01000;
  return bits;
}

// Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen). For example, a'b becomes 'a'\''b'.
std::string ShellSingleQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

// An unresolved dir is reported as unmeasured with the reason. A stat error other than ENOENT
// fails. A missing dir fails, or under --fix is created and then must be owned by the service uid.
// An existing path must be a directory this process can write. Each creation failure is also
// recorded as the run's first fix error, if none came before.
Coded Config::CheckDataDir() {
  if (data_dir.empty()) {
    return {doctor::kOutcomeUnmeasured,
            "none resolved — " +
                (data_dir_unresolved.empty() ? std::string("no data root resolved") : data_dir_unresolved) +
                "; run `vormeld doctor --data-dir <dir>` to inspect one deployment"};
  }
  struct stat st{};
  if (::stat(data_dir.c_str(), &st) != 0) {
    int e = errno;
    if (e != ENOENT) return {doctor::kOutcomeFail, errors::PathError("stat", data_dir, e).Text()};
    if (!fix) return {doctor::kOutcomeFail, "missing " + data_dir + " (fix: create 0700)"};
    if (auto created = CreateDataDir(); !created) {
      SetFixErr(errors::Wrap("data dir", created.error()));
      return {doctor::kOutcomeFail, "missing; create failed: " + created.error().Text()};
    }
    // An unwired owner seam counts as an owner that could not be read back.
    auto owner =
        owner_uid ? owner_uid(data_dir) : errors::Result<int>(errors::Fail(errors::New("no owner seam wired")));
    std::string detail;
    if (!owner) {
      detail = fmt::format("created {}, but its owner could not be read back ({})", data_dir, owner.error().Text());
    } else if (*owner != service_uid) {
      detail = fmt::format(
          "created {}, but it is owned by uid {}, not the service user (uid {}) — the service user would get EACCES "
          "on their own tree",
          data_dir, *owner, service_uid);
    } else {
      return {doctor::kOutcomeOK, "created 0700 " + data_dir};
    }
    SetFixErr(errors::New("data dir: " + detail));
    return {doctor::kOutcomeFail, detail};
  }
  if (!S_ISDIR(st.st_mode)) return {doctor::kOutcomeFail, data_dir + " is not a directory"};
  // access() checks the real uid and gid, so this asks whether the account running doctor can
  // write here.
  if (::access(data_dir.c_str(), W_OK) != 0) {
    // The mode is printed as the 0777 permission bits only, for example "not writable (mode
    // 0755)".
    return {doctor::kOutcomeFail, fmt::format("{} not writable (mode {:04o}): {}", data_dir, st.st_mode & 0777,
                                              errors::PathError("access", data_dir, errno).Text())};
  }
  if (!elevated_how.empty()) return {doctor::kOutcomeOK, data_dir + " (" + elevated_how + ")"};
  return {doctor::kOutcomeOK, data_dir};
}

errors::Status Config::CreateDataDir() {
  // When not root, or when the service account is root, the creator already is the right owner and
  // a plain recursive mkdir is enough.
  if (uid != 0 || service_uid == 0) return tenant_types::MkdirAll(data_dir, 0700);
  if (!chown) return errors::Fail(errors::New("no chown seam wired: cannot hand the created tree to the service user"));
  // Root creates the tree for another account one element at a time from
  // "/", never following a link at any step (an account that can write a
  // parent could plant one anywhere on the path), and hands over only the
  // folders this call created.
  std::string clean = paths::Clean(data_dir);
  if (clean.empty() || clean[0] != '/') return errors::Fail(errors::New("data dir " + data_dir + " is not absolute"));
  auto user = osys::LookupUserId(std::uint32_t(service_uid));
  safe_file::CreateOptions opts;
  opts.mode = 0700;
  // The group is the service user's primary gid, or the uid number when the lookup fails.
  opts.hand_to = safe_file::HandTo{uid_t(service_uid), gid_t(user ? user->gid : service_uid)};
  auto dir = safe_file::OpenTrustedDir("/");
  if (!dir) return errors::Fail(dir.error());
  safe_file::Fd cur = std::move(*dir);
  std::string walked;
  std::string_view rest = std::string_view(clean).substr(1);
  // Example: /srv/v/data is walked as "srv", "v", "data", each created or opened relative to the
  // previous descriptor; walked ("/srv", "/srv/v", ...) serves only the error text.
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    walked += "/" + name;
    auto next = safe_file::EnsureDirAt(cur.get(), name, opts);
    if (!next) {
      struct stat st{};
      // A link is checked without following it, so a planted symlink gets its own message instead
      // of the generic error.
      if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return errors::Fail(
            errors::New(fmt::format("{} is a symlink; refusing to create {} through it as root", walked, data_dir)));
      }
      return errors::Fail(next.error());
    }
    cur = std::move(next->fd);
  }
  return errors::Ok();
}

// The operator's copy-paste block. The path is single-quoted so spaces or quotes in it reach rm as
// one argument.
std::string RemoveRetiredHelperBlock(std::string_view path) {
  return fmt::format(
      "  privileged repair — vormeld can request it, or run this yourself as an administrator:\n\n    # {}; nothing "
      "forks it any more.\n    sudo rm -f {}\n\n",
      "the setuid helper is retired", ShellSingleQuote(path));
}

Verdict Config::CheckSpawnHelper() {
  struct stat st{};
  // lstat reports a symlink at this path as present itself rather than judging its target.
  if (::lstat(spawn_helper.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) return {true, "absent (the setuid helper is retired)"};
    return {false, "cannot stat " + spawn_helper + ": " + errors::PathError("lstat", spawn_helper, e).Text()};
  }
  std::string detail = fmt::format("still present at {}, mode {:04o}", spawn_helper, ModeBits(st.st_mode));
  detail += (st.st_mode & S_ISUID) ? " — a setuid entry point nothing runs any more"
                                   : " — a retired binary nothing runs any more";
  if (!fix) return {false, detail};
  if (!AskConsent("remove the retired setuid helper " + spawn_helper)) return {false, detail + "; consent declined"};
  // A successful unlink passes the row; a permission error points to a root re-run or the printed
  // block, and any other error is reported with its text.
  if (::unlink(spawn_helper.c_str()) == 0) return {true, "removed by --fix (the setuid helper is retired)"};
  auto err = errors::PathError("remove", spawn_helper, errno);
  SetFixErr(errors::Wrap("remove retired spawn helper", err));
  if (errors::Is(err, errors::ErrPermission)) {
    return {false, detail + " — removing it needs root; re-run doctor --fix as root or use the block below"};
  }
  return {false, detail + "; remove failed: " + err.Text()};
}

}  // namespace vormel::doctor_checks
