// User roots: the default ".vormel" in the account's home, or where the
// root-owned user-dirs file moves it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "core/gofmt/gofmt.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/paths/text.h"

namespace vormel::paths {

// An exported sentinel that RequireParentMounted wraps, so callers can detect it with errors::Is
// under the added context.
const errors::Error ErrVolumeNotMounted = errors::New("volume not mounted");

namespace {

// Fixed causes returned by CheckSubtreeName. Callers wrap them with context, and the causes stay
// matchable.
const errors::Error kEmptyName = errors::New("empty name");
const errors::Error kTraversal = errors::New("traversal");
const errors::Error kSeparator = errors::New("a separator or NUL byte");
const errors::Error kLeadingDot = errors::New("a leading dot");

// Grammar hint appended to field-count errors in ParseUserDirs.
constexpr std::string_view kWantLine = "want `<user|*> <absolute path>`";

// The new text replaces the message, and cause is kept as the only wrapped error.
errors::Error Wrapf(std::string text, const errors::Error& cause) { return errors::WrapAll(std::move(text), {cause}); }

// Replaces {user} and {home} in one left-to-right pass.
std::string Expand(std::string_view pattern, std::string_view user, std::string_view home) {
  std::string out;
  size_t i = 0;
  // Substituted text is never rescanned, so a user value containing "{home}" stays literal. For
  // example, "{home}/{user}" with user "alice" and home "/h" gives "/h/alice".
  while (i < pattern.size()) {
    if (pattern.substr(i).starts_with("{user}")) {
      out += user;
      i += 6;
    } else if (pattern.substr(i).starts_with("{home}")) {
      out += home;
      i += 6;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

// Checks a pattern before ParseUserDirs stores it. The absolute and ".." rules run on a trial
// expansion with user "u" and home "/h", so "{home}/x" passes as absolute, while "{user}" alone
// expands to "u" and fails.
errors::Status CheckPattern(std::string_view pattern) {
  // Every group from a "{" to the next "}" must be a known placeholder.
  size_t i = 0;
  while ((i = pattern.find('{', i)) != std::string_view::npos) {
    size_t close = pattern.find('}', i + 1);
    // An unmatched "{" ends the scan and stays as literal text.
    if (close == std::string_view::npos) break;
    // A group runs from this "{" to the first "}" after it, so "{{user}" is one group and is
    // refused as unknown.
    std::string_view group = pattern.substr(i, close - i + 1);
    if (group != "{user}" && group != "{home}") {
      return errors::Fail(errors::New(fmt::format("unknown placeholder {} (only {{user}} and {{home}})", group)));
    }
    i = close + 1;
  }
  std::string expanded = Expand(pattern, "u", "/h");
  if (!expanded.starts_with('/')) {
    return errors::Fail(errors::New(fmt::format("path {} is not absolute", gofmt::Quote(pattern))));
  }
  size_t s = 0;
  // Walks every '/'-separated segment. Using `<=` also visits the empty final segment. For
  // example, "/a/.." yields "", "a", ".." and is refused.
  while (s <= expanded.size()) {
    size_t e = expanded.find('/', s);
    if (e == std::string::npos) e = expanded.size();
    if (std::string_view(expanded).substr(s, e - s) == "..") {
      return errors::Fail(errors::New(fmt::format("path {} has a .. segment", gofmt::Quote(pattern))));
    }
    s = e + 1;
  }
  // Clean folds forms such as "//./" down to "/", which would make every account's root the
  // filesystem root.
  if (Clean(expanded) == "/") {
    return errors::Fail(errors::New(fmt::format("path {} is the filesystem root", gofmt::Quote(pattern))));
  }
  return errors::Ok();
}

}  // namespace

// Accepts only one non-empty, non-hidden path component. The order of checks decides the message:
// ".." reports traversal, not a leading dot.
errors::Status CheckSubtreeName(std::string_view name) {
  if (name.empty()) return errors::Fail(kEmptyName);
  if (name == "." || name == "..") return errors::Fail(kTraversal);
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return errors::Fail(kSeparator);
  }
  if (name[0] == '.') return errors::Fail(kLeadingDot);
  return errors::Ok();
}

// A root process takes CurrentNames().SystemEtc(); others take SystemEtc(). The tests show root
// ignoring the VORMEL_SYSTEM_ETC override.
std::string UserDirsPath() {
  std::string dir = EffectiveUID() == 0 ? CurrentNames().SystemEtc() : SystemEtc();
  return Join({dir, "user-dirs"});
}

errors::Result<UserDirs> ParseUserDirs(const std::string& path, std::string_view text) {
  UserDirs dirs;
  dirs.path = path;
  int lineno = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A last line with no newline runs to the end of the text.
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view raw = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++lineno;
    // Prefixes "paths: <path>:<line>:" and keeps e as the cause.
    auto fail = [&](const errors::Error& e) {
      return errors::Fail(Wrapf(fmt::format("paths: {}:{}: {}", path, lineno, e.Text()), e));
    };
    std::string_view line = TrimSpace(raw);
    // Only a '#' at the start of the trimmed line marks a comment.
    if (line.empty() || line[0] == '#') continue;
    auto fields = Fields(line);
    // A user with no path gets its own message, separate from the general field-count one.
    if (fields.size() == 1) {
      return fail(errors::New(fmt::format("empty path for {}; {}", gofmt::Quote(fields[0]), kWantLine)));
    }
    if (fields.size() != 2) return fail(errors::New(fmt::format("{} fields; {}", fields.size(), kWantLine)));
    std::string_view who = fields[0], pattern = fields[1];
    if (auto ok = CheckPattern(pattern); !ok) return fail(ok.error());
    // The raw pattern is stored; it is expanded per account later in Root.
    UserDirsEntry entry{std::string(pattern), lineno};
    if (who == "*") {
      // At most one "*" line is allowed, and the error cites where the first one was.
      if (dirs.star) {
        return fail(errors::New(fmt::format("a second `*` line (the first is line {})", dirs.star->line)));
      }
      dirs.star = entry;
      continue;
    }
    // User names follow the same rule as account names that fill {user}.
    if (auto ok = CheckSubtreeName(who); !ok) {
      return fail(Wrapf(fmt::format("user {}: {}", gofmt::Quote(who), ok.error().Text()), ok.error()));
    }
    // A repeated user is refused, citing its first line, rather than letting a later line override
    // it.
    if (auto it = dirs.users.find(who); it != dirs.users.end()) {
      return fail(errors::New(fmt::format("user {} again (first on line {})", gofmt::Quote(who), it->second.line)));
    }
    dirs.users.emplace(std::string(who), entry);
  }
  return dirs;
}

// Returns an empty optional only when the file does not exist, which means defaults. Otherwise,
// the file must be a regular file, owned by root (or, for a non-root process, by that process's
// own uid), and not writable by group or others before it is parsed. Checking the opened
// descriptor with fstat ties these checks to the bytes actually read.
errors::Result<std::optional<UserDirs>> LoadUserDirs(const std::string& path) {
  auto wrap = [&](const errors::Error& e) {
    return errors::Fail(Wrapf(fmt::format("paths: {}: {}", path, e.Text()), e));
  };
  // Non-blocking so a FIFO planted at the name cannot stall the reader; it
  // is refused as not a regular file right after.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Any other open failure is an error, such as ELOOP when the name is a symlink (O_NOFOLLOW).
    if (errno == ENOENT) return std::optional<UserDirs>();
    return wrap(errors::PathError("open", path, errno));
  }
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return wrap(errors::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return wrap(errors::New(fmt::format("not a regular file (mode {})", ModeString(st.st_mode))));
  }
  int64_t euid = EffectiveUID();
  // A file owned by uid 0 always passes. For a root process that is the only way to pass; a
  // non-root process also accepts a file it owns itself.
  bool owner_ok = st.st_uid == 0 || (euid != 0 && static_cast<int64_t>(st.st_uid) == euid);
  if (!owner_ok) {
    return wrap(errors::New(fmt::format("owner uid {}, want 0 (a root-owned file only root may write)", st.st_uid)));
  }
  // Mask 022 tests the group and other write bits. For example, 0664 fails and is reported as
  // "0664" through `& 0777`.
  if (st.st_mode & 022) {
    return wrap(errors::New(
        fmt::format("mode {:04o} is writable by group or others (want 0644, root-owned)", st.st_mode & 0777)));
  }
  std::string text, line;
  // Lines are rejoined, each ending in '\n', so the parser sees newline-separated lines. A line
  // too long for the scanner shows up as Err below.
  LineScanner scan(fd, path, LineScanner::RegularFile{});
  while (scan.Next(line)) {
    text += line;
    text += '\n';
  }
  if (scan.Err()) return wrap(Wrapf("read: " + scan.Err().Text(), scan.Err()));
  auto parsed = ParseUserDirs(path, text);
  // Parse errors already carry the path and line, so they are passed on without another wrap.
  if (!parsed) return errors::Fail(parsed.error());
  return std::optional<UserDirs>(std::move(*parsed));
}

// Picks the entry for the exact name, or else "*", or else the default <home>/<UserDir> with
// source "default". A chosen entry reports "<path>:<line>" as its source.
errors::Result<RootResult> UserDirs::Root(std::string_view name, std::string_view home) const {
  bool star_needs_name = star && star->pattern.find("{user}") != std::string::npos;
  // A nameless account is refused when the file names any user or when "*" uses {user}; a plain
  // "*" with no named users still serves it.
  if (name.empty() && (!users.empty() || star_needs_name)) {
    return errors::Fail(errors::New(
        fmt::format("paths: {} names accounts, but the account for home {} has no name", path, gofmt::Quote(home))));
  }
  const UserDirsEntry* entry = nullptr;
  if (auto it = users.find(name); it != users.end()) {
    entry = &it->second;
  } else if (star) {
    entry = &*star;
  }
  if (entry == nullptr) return RootResult{Join({home, CurrentNames().UserDir}), "default"};
  // The name is validated only when it will actually be substituted.
  if (entry->pattern.find("{user}") != std::string::npos) {
    if (auto ok = CheckSubtreeName(name); !ok) {
      return errors::Fail(Wrapf(fmt::format("paths: {}:{}: account name {} cannot fill {{user}}: {}", path, entry->line,
                                            gofmt::Quote(name), ok.error().Text()),
                                ok.error()));
    }
  }
  // An absolute home is required only when {home} is used.
  if (entry->pattern.find("{home}") != std::string::npos && !home.starts_with('/')) {
    return errors::Fail(errors::New(fmt::format("paths: {}:{}: home {} is not absolute, so it cannot fill {{home}}",
                                                path, entry->line, gofmt::Quote(home))));
  }
  // Clean tidies the result. For example, home "/Users/bob/" with "{home}/elsewhere" becomes
  // "/Users/bob/elsewhere".
  return RootResult{Clean(Expand(entry->pattern, name, home)), fmt::format("{}:{}", path, entry->line)};
}

// Any load failure, such as an insecure file, fails the lookup for every account; only a missing
// file yields the default.
errors::Result<RootResult> UserRoot(std::string_view name, std::string_view home) {
  auto dirs = LoadUserDirs(UserDirsPath());
  if (!dirs) return errors::Fail(dirs.error());
  if (*dirs) return (*dirs)->Root(name, home);
  return RootResult{Join({home, CurrentNames().UserDir}), "default"};
}

// Only a parent reported as ENOENT counts as an unmounted volume; the root itself need not exist.
// For example, root /Volumes/Data/alice with no /Volumes/Data fails with ErrVolumeNotMounted.
errors::Status RequireParentMounted(std::string_view root) {
  std::string parent = Dir(root);
  struct stat st{};
  if (::stat(parent.c_str(), &st) != 0 && errno == ENOENT) {
    return errors::Fail(
        errors::WrapAll(fmt::format("paths: user root {}: {}: {} is missing", root, ErrVolumeNotMounted.Text(), parent),
                        {ErrVolumeNotMounted}));
  }
  return errors::Ok();
}

errors::Result<RootResult> ReadyUserRoot(std::string_view name, std::string_view home) {
  auto root = UserRoot(name, home);
  if (!root) return root;
  // The default root under home skips the check; only roots taken from the file must sit on a
  // present parent.
  if (root->source != "default") {
    if (auto ok = RequireParentMounted(root->root); !ok) return errors::Fail(ok.error());
  }
  return root;
}

errors::Result<std::string> UserPathFor(std::string_view name, std::string_view home,
                                        std::initializer_list<std::string_view> parts) {
  // Uses the mount-checked root, so a path under an unmounted volume is an error rather than a
  // path that cannot be reached.
  auto root = ReadyUserRoot(name, home);
  if (!root) return errors::Fail(root.error());
  return UserPathUnder(root->root, parts);
}

errors::Result<std::string> UserPathForUID(int64_t uid, std::string_view home,
                                           std::initializer_list<std::string_view> parts) {
  // An unknown uid leaves the name empty, which Root refuses only when the file names accounts or
  // "*" uses {user}.
  std::string name;
  if (auto acct = LookupUID(uid)) name = acct->Name;
  return UserPathFor(name, home, parts);
}

errors::Result<std::string> UserDataDirFor(std::string_view name, std::string_view home) {
  // Uses UserRoot rather than ReadyUserRoot, so the data path is produced even when the volume is
  // missing.
  auto root = UserRoot(name, home);
  if (!root) return errors::Fail(root.error());
  return Join({root->root, CurrentNames().UserDataDir});
}

errors::Result<std::string> AquaSocket(std::string_view name, std::string_view home) {
  return UserPathFor(name, home, {"aqua.sock"});
}

// Non-empty arguments are used as given. An empty config falls back to SystemEtc(), and an empty
// data dir is derived from an account. Both results then go through Abs, so relative inputs
// resolve against the working directory.
errors::Result<Roots> Resolve(std::string_view config_dir, std::string_view data_dir) {
  std::string config(config_dir);
  if (config.empty()) config = SystemEtc();
  std::string data(data_dir);
  if (data.empty()) {
    std::optional<Invoker> invoker;
    // ElevatedBy is consulted only for a root process, so under sudo the data dir follows the
    // invoking account rather than root's own.
    if (EffectiveUID() == 0) invoker = ElevatedBy();
    if (invoker) {
      auto d = UserDataDirFor(invoker->Name, invoker->Home);
      if (!d) return errors::Fail(d.error());
      data = *d;
    } else {
      int64_t euid = EffectiveUID();
      std::optional<Invoker> self = LookupUID(euid);
      const char* env_home = std::getenv("HOME");
      // $HOME takes priority over the account record's home; the record fills in only when HOME is
      // unset or empty, and having neither is an error.
      std::string home = env_home ? env_home : "";
      if (home.empty()) {
        if (!self) {
          errors::Error cause = errors::New("$HOME is not defined");
          return errors::Fail(Wrapf("paths: cannot resolve this account's home directory: " + cause.Text(), cause));
        }
        home = self->Home;
      }
      // With no account record, the name is empty, and UserRoot's rules decide whether that is
      // allowed.
      auto d = UserDataDirFor(self ? self->Name : "", home);
      if (!d) return errors::Fail(d.error());
      data = *d;
    }
  }
  auto abs_config = Abs(config);
  if (!abs_config) return errors::Fail(Wrapf("paths: config dir: " + abs_config.error().Text(), abs_config.error()));
  auto abs_data = Abs(data);
  if (!abs_data) return errors::Fail(Wrapf("paths: data dir: " + abs_data.error().Text(), abs_data.error()));
  return Roots{*abs_config, *abs_data};
}

}  // namespace vormel::paths
