/*
 * Holds the root-side path rule and the "policy allow-uid" command. ValidateConfigRootPath needs a
 * clean absolute path strictly under configRoot() with no symlink among its existing components.
 * AppendAllowUID checks the spawn-allow list with the policy reader, rereads it through a trusted
 * folder fd and writes the whole text back atomically as 0644, chowned to root when root.
 * RunPolicy dispatches to RunPolicyAllowUID, which parses flags and the uid, validates the path
 * and reports whether the uid was added.
 */
#include "daemon/internal/root_policy/root_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "core/safe_file/safe_file.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/tenant/policy/policy.h"

namespace vormel::root_policy {

// Tests and the fuzzer replace this to point every path check at a scratch folder.
std::function<std::string()> configRoot = [] { return paths::SystemEtc(); };

namespace {

// Largest list size, in bytes, that AppendAllowUID will reread (1 MiB).
constexpr std::size_t kListCap = std::size_t(1) << 20;
constexpr const char* kEtcVar = "VORMEL_SYSTEM_ETC";

// The path below root, as the elements between them; none when it is not
// strictly below.
std::optional<std::vector<std::string>> Below(const std::string& root, const std::string& path) {
  // The trailing slash keeps root "/a" from matching "/a/bc", and a path equal to the prefix is
  // not strictly below. Root "/a" with path "/a/b/c" gives ["b", "c"].
  std::string prefix = root == "/" ? "/" : root + "/";
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return std::nullopt;
  std::vector<std::string> parts;
  std::string_view rest = std::string_view(path).substr(prefix.size());
  while (!rest.empty()) {
    auto slash = rest.find('/');
    parts.emplace_back(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return parts;
}

std::string Joined(const std::vector<std::string>& words, std::size_t from) {
  std::string s;
  for (std::size_t i = from; i < words.size(); i++) s += (i > from ? " " : "") + words[i];
  return s;
}

std::optional<std::int64_t> ParseUID(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // One leading '+' is dropped, so "+501" gives 501. Ten digits reach at most 9999999999, which
  // cannot overflow int64, and the ceiling check below narrows it.
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // The list's reader refuses a uid past this: one more would void the list.
  if (n > tenant::policy::kUIDCeiling) return std::nullopt;
  return n;
}

}  // namespace

errors::Status ValidateConfigRootPath(std::string_view name, std::string_view path) {
  const std::string root = paths::Clean(configRoot());
  const std::string p(path);
  // Refuses relative paths and any path that Clean would change, such as one containing "..".
  if (p.empty() || p.front() != '/' || paths::Clean(p) != p)
    return errors::Fail(
        errors::New(std::string(name) + " " + gofmt::Quote(p) + " must be a clean absolute path under " + root));
  auto parts = Below(root, p);
  if (!parts) return errors::Fail(errors::New(std::string(name) + " " + gofmt::Quote(p) + " is not under " + root));
  std::string at = root;
  for (const std::string& part : *parts) {
    at = paths::Join({at, part});
    struct stat st{};
    if (::lstat(at.c_str(), &st) != 0) {
      // Nothing exists below a missing component, so there is no further link to meet.
      if (errno == ENOENT) return errors::Ok();  // what follows will be created
      errors::Error cause = errors::PathError("lstat", at, errno);
      return errors::Fail(errors::WrapAll(std::string(name) + " " + gofmt::Quote(p) + ": " + cause.Text(), {cause}));
    }
    // Every existing component below the root, the last included, is checked with lstat, so a link
    // anywhere on the way is refused.
    if (S_ISLNK(st.st_mode))
      return errors::Fail(errors::New(std::string(name) + " " + gofmt::Quote(p) + ": " + at +
                                      " is a symlink, and a root write does not follow one"));
  }
  return errors::Ok();
}

errors::Result<bool> AppendAllowUID(const std::string& path, std::int64_t uid) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return errors::Fail(errors::New(path + " is a symlink; refusing to follow it"));
  // An absent list is created holding just this uid.
  bool exists = true;
  auto uids = tenant::policy::LoadAllowlist(path);
  if (!uids) {
    if (!errors::Is(uids.error(), errors::ErrNotExist)) return errors::Fail(uids.error());
    exists = false;
  } else {
    for (std::int64_t u : *uids) {
      // An already listed uid returns false without writing.
      if (u == uid) return false;
    }
  }
  auto [dir, file] = safe_file::SplitPath(path);
  auto dir_fd = safe_file::OpenTrustedDir(dir);
  if (!dir_fd) return errors::Fail(dir_fd.error());
  std::string text;
  if (exists) {
    // Read again through the folder, never through a link swapped in since.
    auto old = safe_file::ReadFileAt(dir_fd->get(), file, {.owners = safe_file::Owners::Of({0}), .max_size = kListCap});
    if (!old) return errors::Fail(old.error());
    text = std::move(*old);
    // A missing final newline is added, so "5" becomes "5\n7\n" when 7 is appended.
    if (!text.empty() && text.back() != '\n') text += '\n';
  }
  text += std::to_string(uid) + "\n";
  const bool root = osys::Geteuid() == 0;
  // Ownership 0:0 is set only when the effective uid is 0; the mode is set to 0644 either way.
  auto st_write = atomic_file::WriteAt(dir_fd->get(), dir, file, text, 0644, [root, &path](int fd) -> errors::Status {
    if (root && ::fchown(fd, 0, 0) != 0) return errors::Fail(errors::PathError("chown", path, errno));
    if (::fchmod(fd, 0644) != 0) return errors::Fail(errors::PathError("chmod", path, errno));
    return errors::Ok();
  });
  if (!st_write) return errors::Fail(st_write.error());
  return true;
}

void RegisterPolicyAllowUIDFlags(cli_help::FlagSet& fs) {
  fs.String("allowlist", paths::Join({configRoot(), "spawn-allow"}), "spawn-allow uid list `path`");
}

namespace {

errors::Status RunPolicyAllowUID(const offline_verbs::Env& env, const std::vector<std::string>& args) {
  constexpr std::string_view kPath = "policy allow-uid";
  cli_help::FlagSet fs("vormeld policy allow-uid");
  RegisterPolicyAllowUIDFlags(fs);
  auto help = env.parse_flags(kPath, fs, args);
  if (!help) return errors::Fail(help.error());
  if (*help) return errors::Ok();
  // Same moved-root refusal as ReadAllowForWrite.
  const char* moved = std::getenv(kEtcVar);
  if (osys::Geteuid() == 0 && moved != nullptr && *moved != '\0')
    return errors::Fail(errors::New(std::string("policy allow-uid: ") + kEtcVar +
                                    " is set in a root environment; refusing to write a moved config root"));
  const auto& rest = fs.Args();
  // Exactly one positional uid is taken, and any extra arguments are named in the usage error.
  if (rest.size() > 1)
    return errors::Fail(env.usage(kPath, &fs, "policy allow-uid: unexpected argument(s): " + Joined(rest, 1)));
  if (rest.empty()) return errors::Fail(env.usage(kPath, &fs, "policy allow-uid: expected <uid>, got 0 argument(s)"));
  auto uid = ParseUID(rest[0]);
  // "-1" or "abc" is not a uid, and nor is any value above the reader's ceiling.
  if (!uid) return errors::Fail(env.usage(kPath, &fs, "policy allow-uid: " + gofmt::Quote(rest[0]) + " is not a uid"));
  const std::string list = fs.GetString("allowlist");
  if (auto st = ValidateConfigRootPath("--allowlist", list); !st)
    return errors::Fail(env.usage(kPath, &fs, "policy allow-uid: " + st.error().Text()));
  auto added = AppendAllowUID(list, *uid);
  if (!added) return errors::Fail(errors::Wrap("policy allow-uid", added.error()));
  std::string line = *added ? "uid " + std::to_string(*uid) + " added to " + list + "\n"
                            : "uid " + std::to_string(*uid) + " is already permitted by " + list + "\n";
  return offline_verbs::Write(env.out, line);
}

}  // namespace

errors::Status RunPolicy(const offline_verbs::Env& env, const std::vector<std::string>& args) {
  if (args.empty() || offline_verbs::IsHelpWord(args[0])) {
    env.print_help("policy");
    return errors::Ok();
  }
  // Only the arguments after "allow-uid" are passed to it.
  if (args[0] == "allow-uid") return RunPolicyAllowUID(env, std::vector<std::string>(args.begin() + 1, args.end()));
  return errors::Fail(env.usage("policy", nullptr, "policy: unknown subcommand " + gofmt::Quote(args[0])));
}

}  // namespace vormel::root_policy
