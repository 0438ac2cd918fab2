// `local` and `shared-uploads`: the two markers of the configuration
// directory an operator switches by hand.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "daemon/internal/host_verbs/host_verbs.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/root_serve/records.h"
#include "daemon/internal/service_unit/boot_unit.h"

namespace vormel::host_verbs {

std::function<std::string()> configRoot = [] { return paths::SystemEtc(); };
// Replaceable function objects, so the config root, the platform's shared directory and the
// boot-unit check can be swapped at run time; the fuzz entry points the first two at scratch
// folders and makes the third return an empty string.
std::function<std::string()> sharedDir = [] {
  // On darwin the shared directory is fixed; elsewhere it is "var" under the current system root,
  // and ValidateSharedRootFlag requires `--root` to sit strictly below whichever is returned.
  if (paths::OSWord() == "darwin") return std::string("/Users/Shared");
  return paths::Join({paths::CurrentNames().SystemRoot, "var"});
};
// LocalSet treats a non-empty result as the installed boot unit still passing the flag, and prints
// it in its warning.
std::function<std::string()> unitWithNoLocal = [] { return service_unit::BootUnitWithFlag("no-local"); };

namespace {

using offline_verbs::Env;
using offline_verbs::Write;

constexpr const char* kEtcVar = "VORMEL_SYSTEM_ETC";

// True only when the variable is set and non-empty, so an empty value counts as the default config
// root.
bool EtcMoved() {
  const char* v = std::getenv(kEtcVar);
  return v != nullptr && *v != '\0';
}

// "<text>: <cause>" with the cause reachable.
errors::Error Wrapf(std::string text, const errors::Error& cause) {
  // The cause's text is folded into the message and the cause is also passed as a wrapped error,
  // so callers can both print and inspect it.
  return errors::WrapAll(text + ": " + cause.Text(), {cause});
}

// Joins args from index `from` with single spaces, e.g. {"on","a","b"} from 1 gives "a b"; a
// `from` at or past the end gives "".
std::string Joined(const Args& args, std::size_t from) {
  std::string s;
  for (std::size_t i = from; i < args.size(); i++) s += (i > from ? " " : "") + args[i];
  return s;
}

// ---- local ----

errors::Status LocalStatus(const Env& env, const std::string& path) {
  // The reader yields whether the marker exists, or an error when that cannot be told; the error
  // is reported rather than guessed as on or off.
  auto present = root_serve::ReadNoLocalMarker(path);
  if (!present) {
    return errors::Fail(errors::WrapAll("local status: cannot read the setting at " + path + ": " +
                                            present.error().Text() +
                                            " (re-run as root, or check the config root's permissions)",
                                        {present.error()}));
  }
  // The marker's presence alone means the link is off; its contents are never looked at.
  if (*present) return Write(env.out, "local link: off — " + path + " exists\n");
  return Write(env.out, "local link: on — no " + path + "\n");
}

// `off` creates the no-local marker and `on` removes it; needs_root is checked before anything on
// disk is touched.
errors::Status SetLocalLink(const std::string& path, bool off, bool needs_root) {
  const char* word = off ? "off" : "on";
  if (needs_root) {
    return errors::Fail(errors::New(std::string("local ") + word + ": writing " + path +
                                    " needs root (it is a system config file); re-run as `sudo vormeld local " + word +
                                    "`"));
  }
  if (!off) {
    // A marker that is already gone counts as success, so `local on` can be repeated.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return errors::Ok();
    // An empty directory at the name is also cleared; if rmdir fails, its errno is the one
    // reported below.
    if (errno == EISDIR && ::rmdir(path.c_str()) == 0) return errors::Ok();
    return errors::Fail(Wrapf("local on: remove " + path, errors::PathError("remove", path, errno)));
  }
  // Never through a link: root would otherwise create or re-mode whatever
  // the link names. Non-blocking so a FIFO planted there cannot stall us.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  // With O_NOFOLLOW a symlink at the name makes open fail instead of being followed.
  if (fd < 0) return errors::Fail(Wrapf("local off: create " + path, errors::PathError("open", path, errno)));
  // The mode is set on the open file, so it is this file's, whatever is
  // renamed over the name meanwhile.
  if (::fchmod(fd, 0644) != 0) {
    // errno is saved first, because close could overwrite it.
    int e = errno;
    ::close(fd);
    return errors::Fail(Wrapf("local off: chmod " + path, errors::PathError("chmod", path, e)));
  }
  if (::close(fd) != 0) {
    return errors::Fail(Wrapf("local off: create " + path, errors::PathError("close", path, errno)));
  }
  return errors::Ok();
}

errors::Status LocalSet(const Env& env, const std::string& path, bool off) {
  // Four cases: root with a moved config root is refused here; root otherwise may write; a
  // non-root user may write only into a moved config root; a non-root user with the default root
  // gets the needs-root error.
  const bool root = osys::Geteuid() == 0;
  if (root && EtcMoved()) {
    return errors::Fail(errors::New(std::string("local: ") + kEtcVar +
                                    " is set in a root environment; refusing to write a moved config root"));
  }
  if (auto st = SetLocalLink(path, off, !EtcMoved() && !root); !st) return st;
  if (off) {
    return Write(env.out, "local link: off (" + path +
                              ")\nthe running daemon will no longer serve the local link after its next restart: "
                              "vormeld restart\n");
  }
  if (auto st = Write(env.out, "local link: on (" + path + ")\n"); !st) return st;
  // The setting alone cannot turn the link back on while the boot unit passes the flag, so the
  // warning replaces the restart hint.
  if (std::string unit = unitWithNoLocal(); !unit.empty()) {
    return Write(env.out,
                 "WARNING: the local link stays OFF. The installed boot unit still passes\n"
                 "         `serve --no-local`, and that flag and this setting combine as OR.\n"
                 "         unit: " +
                     unit +
                     "\n"
                     "         Re-render and reload it to clear the flag: re-running the installer\n"
                     "         does it, and so does `vormeld update`, which re-renders through\n"
                     "         `vormeld service print` and does not pass --no-local.\n");
  }
  return Write(env.out, "the running daemon will serve the local link after its next restart: vormeld restart\n");
}

// ---- shared-uploads ----

// root below dir as a relative path; none when it is not strictly below.
std::optional<std::string> Below(const std::string& dir, const std::string& root) {
  // Returns root's part below dir, e.g. dir "/Users/Shared" and root "/Users/Shared/v/up" give
  // "v/up"; "/Users/SharedX" or dir itself give none; "/" is special-cased so the prefix is not
  // "//".
  std::string prefix = dir == "/" ? "/" : dir + "/";
  if (!root.starts_with(prefix) || root.size() == prefix.size()) return std::nullopt;
  return root.substr(prefix.size());
}

errors::Status SetSharedUploads(const Env& env, const std::string& marker, const std::string& root, bool on,
                                bool needs_root) {
  if (needs_root) {
    if (on) {
      return errors::Fail(errors::New("shared-uploads on: writing " + marker +
                                      " (a system config file) and creating the root-owned shared root " + root +
                                      " both need root; re-run as `sudo vormeld shared-uploads on`"));
    }
    return errors::Fail(errors::New("shared-uploads off: removing " + marker +
                                    " (a system config file) needs root; re-run as `sudo vormeld shared-uploads off`"));
  }
  // Read before any change so the messages can name the root the marker held; a marker that cannot
  // be read is treated as holding none.
  auto previous = paths::ReadSharedUploadsMarker(marker);
  std::optional<std::string> prev = previous ? *previous : std::nullopt;
  if (on) {
    // The shared root is made or adopted before the marker is written, so a failed creation never
    // leaves a marker naming it.
    if (auto st = EnsureSharedRoot(root); !st) return errors::Fail(Wrapf("shared-uploads on", st.error()));
    // Truncating, never through a link, and the mode set on the open file:
    // a link planted at the marker must not let root rewrite or re-mode its
    // target.
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
      return errors::Fail(Wrapf("shared-uploads on: create " + marker, errors::PathError("open", marker, errno)));
    }
    const std::string line = root + "\n";
    std::size_t done = 0;
    // Loops over partial writes and retries on EINTR; a zero-byte write is reported as EIO so the
    // loop cannot spin.
    while (done < line.size()) {
      ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int e = n < 0 ? errno : EIO;
        ::close(fd);
        return errors::Fail(Wrapf("shared-uploads on: write " + marker, errors::PathError("write", marker, e)));
      }
      done += std::size_t(n);
    }
    if (::fchmod(fd, 0644) != 0) {
      int e = errno;
      ::close(fd);
      return errors::Fail(Wrapf("shared-uploads on: chmod " + marker, errors::PathError("chmod", marker, e)));
    }
    if (::close(fd) != 0) {
      return errors::Fail(Wrapf("shared-uploads on: write " + marker, errors::PathError("close", marker, errno)));
    }
    std::string text = "shared uploads: on — " + root + " (" + marker + ")\n";
    // Only a different previously recorded root is mentioned; rewriting the same root adds no
    // line.
    if (prev && *prev != root) {
      text += "the previous shared root " + *prev + " is no longer used; its files are left in place\n";
    }
    text +=
        "each tenant's sub-tree is created and handed over as their per-user child (re)starts: vormeld restart "
        "applies it to all now\n";
    return Write(env.out, text);
  }
  // An absent marker is not an error, so `off` can be repeated.
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    return errors::Fail(Wrapf("shared-uploads off: remove " + marker, errors::PathError("remove", marker, errno)));
  }
  std::string text;
  // prev comes from the read made before removal, so the message names the root the marker held.
  if (prev) {
    text = "shared uploads: off (" + marker + " removed)\nthe files under " + *prev +
           " are left in place; new uploads go under each tenant's own home\n";
  } else {
    text = "shared uploads: off (no " + marker + ")\n";
  }
  text +=
      "the change applies to each tenant as their per-user child (re)starts: vormeld restart applies it to all now\n";
  return Write(env.out, text);
}

errors::Status SharedUploadsStatus(const Env& env, const std::string& marker) {
  // Three outcomes: unreadable, absent, or naming a directory.
  auto root = paths::ReadSharedUploadsMarker(marker);
  if (!root) {
    return errors::Fail(errors::WrapAll(
        "shared-uploads status: cannot read the setting at " + marker + ": " + root.error().Text() +
            " (the daemon refuses uploads over a marker it cannot read; `sudo vormeld shared-uploads on` rewrites it)",
        {root.error()}));
  }
  if (!*root) {
    return Write(env.out,
                 "shared uploads: off — no " + marker + " (every tenant's uploads stay under their own home)\n");
  }
  const std::string& dir = **root;
  std::string text = "shared uploads: on — " + marker + " names " + dir + "\n";
  struct stat st{};
  // lstat, so a symlink at the shared root is reported as not a directory, with its mode string,
  // instead of being followed.
  if (::lstat(dir.c_str(), &st) != 0) {
    text += "shared root: " + dir + ": " + errors::PathError("lstat", dir, errno).Text() +
            " (re-run `sudo vormeld shared-uploads on` to create it)\n";
  } else if (S_ISDIR(st.st_mode)) {
    text += "shared root: " + dir + " owner uid " + std::to_string(st.st_uid) + " mode " +
            gofmt::Sprintf("%04o", unsigned(st.st_mode & 0777)) + "\n";
  } else {
    text += "shared root: " + dir + " is not a directory (" + gofmt::FileModeString(st.st_mode) + ")\n";
  }
  return Write(env.out, text);
}

}  // namespace

errors::Status RunLocal(const Env& env, const Args& args) {
  constexpr std::string_view kPath = "local";
  cli_help::FlagSet fs("vormeld local");
  // A help request has already been answered by parse_flags, so it returns Ok with nothing more
  // done.
  auto help = env.parse_flags(kPath, fs, args);
  if (!help) return errors::Fail(help.error());
  if (*help) return errors::Ok();
  const Args& pos = fs.Args();
  // No subcommand prints the verb's help and succeeds.
  if (pos.empty()) {
    env.print_help(kPath);
    return errors::Ok();
  }
  // Extra words are named from the second one on, e.g. `local on now` reports "now".
  if (pos.size() > 1) {
    return errors::Fail(env.usage(kPath, nullptr, "local: unexpected argument(s): " + Joined(pos, 1)));
  }
  const std::string path = paths::Join({configRoot(), "no-local"});
  if (pos[0] == "on") return LocalSet(env, path, false);
  if (pos[0] == "off") return LocalSet(env, path, true);
  if (pos[0] == "status") return LocalStatus(env, path);
  return errors::Fail(
      env.usage(kPath, nullptr, "local: unknown argument " + gofmt::Quote(pos[0]) + " (want on, off or status)"));
}

void RegisterSharedUploadsFlags(cli_help::FlagSet& fs) {
  // The default root depends on the OS word, so it differs by platform.
  fs.String("root", paths::DefaultSharedUploadsRoot(paths::OSWord()), "the shared root `dir` (with on)");
}

// Checks in order: the paths-level validation, being strictly below the cleaned shared directory,
// then each existing element below it.
errors::Status ValidateSharedRootFlag(const std::string& root) {
  if (auto st = paths::ValidateSharedUploadsRoot(root); !st) return errors::Fail(Wrapf("--root", st.error()));
  const std::string dir = paths::Clean(sharedDir());
  auto rel = Below(dir, root);
  if (!rel) {
    return errors::Fail(errors::New("--root " + gofmt::Quote(root) + " is not under " + dir +
                                    " (the shared root sits under the platform's shared directory)"));
  }
  // Walks below dir one element at a time, e.g. rel "a/b" lstats dir/a then dir/a/b; dir itself is
  // not checked.
  std::string at = dir;
  std::string_view rest = *rel;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    at = paths::Join({at, rest.substr(0, slash)});
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    struct stat st{};
    if (::lstat(at.c_str(), &st) != 0) {
      // The first missing element ends the walk successfully: everything from there down will be
      // made by EnsureSharedRoot, which refuses links itself.
      if (errno == ENOENT) return errors::Ok();
      return errors::Fail(Wrapf("--root " + gofmt::Quote(root), errors::PathError("lstat", at, errno)));
    }
    // lstat does not follow the element, so a link anywhere on the existing part of the path is
    // refused.
    if (S_ISLNK(st.st_mode)) {
      return errors::Fail(errors::New("--root " + gofmt::Quote(root) + ": " + at +
                                      " is a symlink, and a root write does not follow one"));
    }
  }
  return errors::Ok();
}

// Checks in order: not a link, a directory, owned by uid, and no group or other write bit.
errors::Status AdoptableSharedRoot(const std::string& root, const struct stat& st, std::int64_t uid) {
  if (S_ISLNK(st.st_mode)) {
    return errors::Fail(errors::New(root + " is a symlink; refusing to adopt it as the shared root"));
  }
  if (!S_ISDIR(st.st_mode)) {
    return errors::Fail(errors::New(root + " exists and is not a directory; refusing to adopt it as the shared root"));
  }
  if (std::int64_t(st.st_uid) != uid) {
    return errors::Fail(errors::New(root + " is owned by uid " + std::to_string(st.st_uid) + ", not uid " +
                                    std::to_string(uid) + "; refusing to adopt a directory another account created"));
  }
  // 022 masks the group- and other-write bits, e.g. 0775 is refused and 0750 or 0755 pass.
  if ((st.st_mode & 022) != 0) {
    return errors::Fail(errors::New(root + " is mode " + gofmt::Sprintf("%04o", unsigned(st.st_mode & 0777)) +
                                    ", writable by group or others; refusing to adopt it (want 0755)"));
  }
  return errors::Ok();
}

errors::Status EnsureSharedRoot(const std::string& root) {
  struct stat st{};
  // An existing root is only adopted, never re-moded, and it must belong to the effective uid.
  if (::lstat(root.c_str(), &st) == 0) return AdoptableSharedRoot(root, st, std::int64_t(osys::Geteuid()));
  if (errno != ENOENT) return errors::Fail(Wrapf("stat " + root, errors::PathError("lstat", root, errno)));
  // Each missing element in turn; an element that appears as a link on the
  // way is refused rather than followed.
  std::string at;
  // Drops the leading slash; the loop rebuilds the path from "/", e.g. "/a/b" makes "/a" then
  // "/a/b".
  std::string_view rest = std::string_view(root).substr(1);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    at += "/" + std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // mkdir's 0755 is narrowed by the umask; only the last element gets its mode fixed below, so
    // intermediate directories keep what the umask left.
    if (::mkdir(at.c_str(), 0755) == 0) continue;
    if (errno != EEXIST) return errors::Fail(Wrapf("create " + root, errors::PathError("mkdir", at, errno)));
    struct stat el{};
    // An element that already exists must be a real directory; lstat makes a link fail this test.
    if (::lstat(at.c_str(), &el) != 0 || !S_ISDIR(el.st_mode)) {
      // A link or a non-directory on the way is reported as ENOTDIR.
      return errors::Fail(Wrapf("create " + root, errors::PathError("mkdir", at, ENOTDIR)));
    }
  }
  // The umask must not narrow it: set on the directory just made, opened
  // without following a link.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errors::Fail(Wrapf("chmod " + root, errors::PathError("open", root, errno)));
  // errno is taken right after fchmod, before close can change it.
  int rc = ::fchmod(fd, 0755), e = errno;
  ::close(fd);
  if (rc != 0) return errors::Fail(Wrapf("chmod " + root, errors::PathError("chmod", root, e)));
  return errors::Ok();
}

errors::Status RunSharedUploads(const Env& env, const Args& args) {
  constexpr std::string_view kPath = "shared-uploads";
  cli_help::FlagSet fs("vormeld shared-uploads");
  RegisterSharedUploadsFlags(fs);
  auto help = env.parse_flags(kPath, fs, args);
  if (!help) return errors::Fail(help.error());
  if (*help) return errors::Ok();
  Args pos = fs.Args();
  if (pos.empty()) {
    // The verb's help with its flag rows, as a help request prints it.
    auto shown = env.parse_flags(kPath, fs, {"--help"});
    if (!shown) return errors::Fail(shown.error());
    return errors::Ok();
  }
  const std::string sub = pos[0];
  if (pos.size() > 1) {
    // Flags after the subcommand, as in `on --root DIR`, are parsed by a second pass into the same
    // FlagSet; anything still positional after it is a usage error.
    auto again = env.parse_flags(kPath, fs, Args(pos.begin() + 1, pos.end()));
    if (!again) return errors::Fail(again.error());
    if (*again) return errors::Ok();
    if (!fs.Args().empty()) {
      return errors::Fail(env.usage(kPath, &fs, "shared-uploads: unexpected argument(s): " + Joined(fs.Args(), 0)));
    }
  }
  const auto* root_flag = fs.Lookup("root");
  // `set` tells an explicit `--root` from the default, so the default never trips the check below.
  const bool root_given = root_flag != nullptr && root_flag->set;
  if (root_given && sub != "on") {
    return errors::Fail(env.usage(kPath, &fs, "shared-uploads " + sub + ": --root applies to `on` only"));
  }
  const std::string marker = paths::Join({configRoot(), "shared-uploads"});
  if (sub == "status") return SharedUploadsStatus(env, marker);
  if (sub == "on" || sub == "off") {
    const bool root = osys::Geteuid() == 0;
    // The same refusal as LocalSet: root never writes into a moved config root.
    if (root && EtcMoved()) {
      return errors::Fail(errors::New(std::string("shared-uploads: ") + kEtcVar +
                                      " is set in a root environment; refusing to write a moved config root"));
    }
    const std::string shared_root = fs.GetString("root");
    if (sub == "on") {
      // Only `on` validates the root; `off` and `status` never use the flag's value.
      if (auto st = ValidateSharedRootFlag(shared_root); !st) {
        return errors::Fail(env.usage(kPath, &fs, "shared-uploads on: " + st.error().Text()));
      }
    }
    // needs_root follows the same four cases as in LocalSet.
    return SetSharedUploads(env, marker, shared_root, sub == "on", !EtcMoved() && !root);
  }
  return errors::Fail(
      env.usage(kPath, &fs, "shared-uploads: unknown argument " + gofmt::Quote(sub) + " (want on, off or status)"));
}

}  // namespace vormel::host_verbs
