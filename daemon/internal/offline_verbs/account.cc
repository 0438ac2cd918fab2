/*
 * Finds the OS user a verb runs for, picks the data directory, and enrols a public key for that
 * account without the daemon. InvokingUser reads the replaceable uid hooks: as root it takes the
 * uid recorded by paths::ElevatedBy, then turns the uid into a login name. ResolveDataDir takes
 * the flag, then the boot unit's --data-dir, then the paths::Resolve default, and records which
 * one it used. EnrollKey gets the key text, either inline or from an "@" file, names it from the
 * key line's comment through KeyArgName and KeyLineName, and stores it with tenant_store::AddKey.
 */
#include "daemon/internal/offline_verbs/account.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "core/protocol/device_records.h"
#include "core/safe_file/safe_file.h"
#include "core/ssh_key/ssh_key.h"
#include "daemon/internal/offline_verbs/env.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/paths/text.h"
#include "daemon/internal/serve/devices.h"
#include "daemon/internal/service_unit/boot_unit.h"
#include "daemon/internal/tenant_store/keys.h"

namespace vormel::offline_verbs {

std::function<std::int64_t()> RealUID = [] { return std::int64_t(::getuid()); };
std::function<std::int64_t()> EffectiveUID = [] { return std::int64_t(osys::Geteuid()); };
std::function<errors::Result<std::string>(std::int64_t uid)> LoginOfUID =
    [](std::int64_t uid) -> errors::Result<std::string> {
  // The range check comes before narrowing to uint32_t: without it -1 would become 4294967295 and
  // look up a real-looking id.
  if (uid < 0 || uid > std::int64_t(UINT32_MAX)) {
    return errors::Fail(errors::WrapAll("user: unknown userid " + std::to_string(uid), {osys::ErrUnknownUserId}));
  }
  auto u = osys::LookupUserId(std::uint32_t(uid));
  if (!u) return errors::Fail(u.error());
  return u->name;
};

namespace {

// A key line is a few kilobytes at most; the cap keeps "@/dev/zero" finite.
constexpr std::size_t kKeyFileCap = 1 << 20;

// O_CLOEXEC keeps the descriptor out of any child process; reading is bounded by kKeyFileCap.
errors::Result<std::string> ReadKeyFile(const std::string& path) {
  safe_file::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errors::Fail(errors::PathError("open", path, errno));
  return safe_file::ReadAll(fd.get(), path, kKeyFileCap);
}

}  // namespace

errors::Result<std::string> InvokingUser() {
  std::int64_t uid = RealUID();
  // The elevating user is used only when the effective uid is 0; if ElevatedBy has nothing, the
  // real uid stays.
  if (EffectiveUID() == 0) {
    if (auto by = paths::ElevatedBy()) uid = by->UID;
  }
  auto name = LoginOfUID(uid);
  if (!name) return errors::Fail(gofmt::Errorf("cannot resolve the invoking OS user (uid %d): %w", uid, name.error()));
  // A lookup can succeed with an empty name, and an empty account name is refused here as well.
  if (name->empty()) {
    return errors::Fail(
        errors::New(gofmt::Sprintf("cannot resolve the invoking OS user (uid %d): empty username", uid)));
  }
  return *name;
}

errors::Result<DataDir> ResolveDataDir(std::string_view flag) {
  // The flag is taken exactly as given and is not checked here; EnrollKey later refuses it if it
  // is not absolute.
  if (!flag.empty()) return DataDir{std::string(flag), std::string(kFromFlag)};
  // An empty answer means the installed boot unit passes no --data-dir.
  if (std::string unit = service_unit::BootUnitFlag("data-dir"); !unit.empty()) {
    return DataDir{std::move(unit), std::string(kFromBootUnit)};
  }
  auto roots = paths::Resolve("", "");
  if (!roots) return errors::Fail(gofmt::Errorf("cannot resolve the data dir: %w (pass --data-dir)", roots.error()));
  return DataDir{roots->DataDir, std::string(kFromDefault)};
}

// Only the first whitespace-separated word counts, and the label test comes first, so a word valid
// as both a label and a device becomes a label. A comment with no words leaves all three fields
// empty.
LineName KeyLineName(std::string_view comment) {
  auto words = paths::Fields(comment);
  if (words.empty()) return {};
  std::string_view first = words.front();
  if (serve::ValidLabel(first)) return {std::string(first), "", ""};
  if (protocol::ValidateDevice(first)) return {"", std::string(first), ""};
  return {"", "", std::string(first)};
}

errors::Result<KeyName> KeyArgName(std::string_view key_text, std::FILE* err) {
  auto parsed = ssh_key::ParseAuthorizedKey(key_text);
  if (!parsed) return errors::Fail(gofmt::Errorf("tenant_store: parse public key: %w", parsed.error()));
  LineName n = KeyLineName(parsed->comment);
  if (!n.rejected.empty()) {
    // A warning only: the enrolment goes on, so a failed write is not its failure.
    (void)Write(
        err, gofmt::Sprintf("name %q on the key line is neither a label nor a device name; enrolling the key without a "
                            "name\n",
                            n.rejected));
  }
  return KeyName{std::move(n.label), std::move(n.device)};
}

errors::Status EnrollKey(std::string_view data_dir, std::string_view account, std::string_view key_arg,
                         gotime::Time now, std::FILE* out, std::FILE* err) {
  // A relative dir such as "data" would depend on the current directory, so it is refused before
  // any key is read.
  if (!data_dir.starts_with("/")) {
    return errors::Fail(errors::New(gofmt::Sprintf(
        "refusing to enroll under a non-absolute data dir %q: pass --data-dir <absolute path>", data_dir)));
  }
  std::string key_text(key_arg);
  // "@keys/id.pub" reads the file keys/id.pub; any other argument is itself the key text.
  if (key_arg.starts_with("@")) {
    auto text = ReadKeyFile(std::string(key_arg.substr(1)));
    if (!text) return errors::Fail(errors::Wrap("read key file", text.error()));
    key_text = std::move(*text);
  }
  auto name = KeyArgName(key_text, err);
  if (!name) return errors::Fail(name.error());
  std::string comment = tenant_store::FormatCommentAdmitted(name->label, name->device, "", now.UTC(), {});
  // The key is stored before anything is written to out, so the "enrolled" line appears only after
  // AddKey succeeded.
  if (auto st = tenant_store::AddKey(data_dir, account, key_text, comment); !st) return st;
  return Write(out, gofmt::Sprintf("enrolled key for %q under %s\n", account, data_dir));
}

}  // namespace vormel::offline_verbs
