/*
 * Edits the root-owned extensions-allow file. ReadAllowForWrite gates every edit: under root it
 * refuses a moved config root, a path outside the root or through a link, and an untrusted folder,
 * then parses with the policy reader. The write and drop functions filter those parsed entries and
 * call ReplaceAllowFile only on a change, so comments and spacing are lost on a rewrite.
 */
#include "daemon/internal/root_policy/extensions_allow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include <fmt/core.h>

#include "core/crypto/crypto.h"
#include "core/extension/name.h"
#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "core/safe_file/safe_file.h"
#include "daemon/internal/root_policy/root_policy.h"

namespace vormel::root_policy {

using tenant::policy::AllowEntry;

errors::Result<std::vector<AllowEntry>> ReadAllowForWrite(const std::string& path) {
  // An unset or empty variable counts as not moved, and the refusal applies only when the
  // effective uid is 0.
  const char* moved = std::getenv("VORMEL_SYSTEM_ETC");
  if (osys::Geteuid() == 0 && moved != nullptr && *moved != '\0')
    return errors::Fail(
        errors::New("VORMEL_SYSTEM_ETC is set in a root environment; refusing to write a moved config root"));
  if (auto st = ValidateConfigRootPath("extensions-allow", path); !st) return errors::Fail(st.error());
  if (auto st = tenant::policy::ValidateAllowlistDir(path); !st) return errors::Fail(st.error());
  struct stat st{};
  // A failing lstat, as for an absent file, falls through to the reader, which reports absence
  // itself.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return errors::Fail(errors::New(path + " is a symlink; refusing to follow it"));
  auto entries = tenant::policy::LoadExtensionsAllow(path);
  if (!entries) {
    // Only absence becomes the empty list; any other reader error, such as a malformed line or
    // loose permissions, stops the edit before anything is written.
    if (errors::Is(entries.error(), errors::ErrNotExist)) return std::vector<AllowEntry>{};
    return errors::Fail(entries.error());
  }
  return std::move(*entries);
}

errors::Result<bool> WriteExtensionAllow(const std::string& path, std::string_view name, std::int64_t uid,
                                         bool enable) {
  if (uid <= 0) return errors::Fail(errors::New(fmt::format("uid {} is never enabled for an extension", uid)));
  // A line the reader refuses would void every account's entries, and a
  // name with a line break in it would add lines of its own.
  if (uid > tenant::policy::kUIDCeiling)
    return errors::Fail(errors::New(
        fmt::format("uid {} is above {}, which extensions-allow does not hold", uid, tenant::policy::kUIDCeiling)));
  if (!extension::IsName(name))
    return errors::Fail(errors::New(fmt::format("{} is not an extension name", gofmt::Quote(name))));
  auto entries = ReadAllowForWrite(path);
  if (!entries) return errors::Fail(entries.error());
  bool found = false;
  std::vector<AllowEntry> kept;
  for (AllowEntry& e : *entries) {
    if (e.Name == name && e.UID == uid) {
      found = true;
      // Every matching line is dropped, so a pair listed twice loses both lines.
      if (!enable) continue;
    }
    kept.push_back(std::move(e));
  }
  // enable == found means the file already says so: the pair is present when enabling, or absent
  // when disabling. Nothing is written.
  if (enable == found) return false;
  // A new pair goes after all kept lines, which stay in their original order.
  if (enable) kept.push_back(AllowEntry{std::string(name), uid});
  if (auto st = ReplaceAllowFile(path, kept); !st) return errors::Fail(st.error());
  return true;
}

errors::Status DropExtensionAllow(const std::string& path, std::string_view name) {
  auto entries = ReadAllowForWrite(path);
  if (!entries) return errors::Fail(entries.error());
  std::vector<AllowEntry> kept;
  for (AllowEntry& e : *entries) {
    if (e.Name != name) kept.push_back(std::move(e));
  }
  // Equal sizes mean no line had this name, so the file is left as it is.
  if (kept.size() == entries->size()) return errors::Ok();
  return ReplaceAllowFile(path, kept);
}

errors::Status ReplaceAllowFile(const std::string& path, const std::vector<AllowEntry>& entries) {
  std::string text;
  for (const AllowEntry& e : entries) text += fmt::format("{} {}\n", e.Name, e.UID);
  // Eight random bytes give a sixteen-hex-digit suffix for the temporary name beside the target.
  std::array<std::uint8_t, 8> raw{};
  if (auto st = crypto::RandomFill(raw); !st) return errors::Fail(st.error());
  std::string tmp_name = ".extensions-allow-";
  for (std::uint8_t b : raw) tmp_name += fmt::format("{:02x}", b);
  auto [dir, file] = safe_file::SplitPath(path);
  auto dir_fd = safe_file::OpenTrustedDir(dir);
  if (!dir_fd) return errors::Fail(dir_fd.error());
  const std::string tmp_path = dir + "/" + tmp_name;
  auto fd = safe_file::CreateFileAt(dir_fd->get(), tmp_name, O_WRONLY, {.mode = 0600});
  if (!fd) return errors::Fail(fd.error());
  std::vector<errors::Error> failed;
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd->get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failed.push_back(errors::PathError("write", tmp_path, errno));
      break;
    }
    rest.remove_prefix(std::size_t(n));
  }
  // The file is created 0600 and opened up to 0644 only after its contents are written.
  if (::fchmod(fd->get(), 0644) != 0) failed.push_back(errors::PathError("chmod", tmp_path, errno));
  if (::fsync(fd->get()) != 0) failed.push_back(errors::PathError("sync", tmp_path, errno));
  if (::close(fd->Release()) != 0) failed.push_back(errors::PathError("close", tmp_path, errno));
  // Every failing step is collected rather than stopping at the first; then the temporary file is
  // removed and the errors are joined one per line.
  if (!failed.empty()) {
    ::unlinkat(dir_fd->get(), tmp_name.c_str(), 0);
    std::string joined;
    for (const errors::Error& e : failed) joined += (joined.empty() ? "" : "\n") + e.Text();
    return errors::Fail(errors::WrapAll(joined, failed));
  }
  // Renaming within the one directory fd replaces the target in one step, so a reader sees the old
  // file or the new one.
  if (::renameat(dir_fd->get(), tmp_name.c_str(), dir_fd->get(), file.c_str()) != 0) {
    errors::Error code = errors::FromErrno(errno);
    errors::Error cause = errors::WrapAll("rename " + tmp_path + " " + path + ": " + code.Text(), {code});
    ::unlinkat(dir_fd->get(), tmp_name.c_str(), 0);
    return errors::Fail(cause);
  }
  return errors::Ok();
}

}  // namespace vormel::root_policy
