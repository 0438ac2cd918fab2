/*
 * Answers per-uid policy questions from root-owned files under a configurable directory: whether a
 * system uid or a caller may run, the session and harness limits, the message limits, and which
 * extensions a uid may use. Every file is opened without following a final link and fstat'd. It is
 * refused unless it is owned by uid 0 and has no group or world write bit, and only then are its
 * lines scanned. The parsers reject the whole file on the first bad line and report a 1-based line
 * number. Limit answers keep the built-in value and attach the error, so callers always get a
 * usable number. SetChannelRoot replaces the paths that the ...For functions read through
 * CurrentFiles.
 */
#include "daemon/internal/tenant/policy/policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/core.h>

#include "core/extension/name.h"
#include "core/gofmt/gofmt.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/text.h"

namespace vormel::tenant::policy {

const errors::Error ErrCallerNotAuthorized = errors::New("tenant/policy: caller not authorized");
const errors::Error ErrAllowlistPerms = errors::New("tenant/policy: allowlist file is not root-owned + non-writable");
const errors::Error ErrExtensionsAllowRefused = errors::New("tenant/policy: extensions-allow refused");
const errors::Error ErrPolicyUndecided =
    errors::New("tenant/policy: the policy file could not be read, so no decision was made about this uid");

namespace {

using errors::Error;
using gofmt::Quote;

Files FilesUnder(std::string_view dir) {
  // These are positional initializers, so their order must match the member order of Files.
  return Files{
      paths::Join({dir, "spawn-allow"}),   paths::Join({dir, "spawn-allow-system-uids"}),
      paths::Join({dir, "session-limit"}), paths::Join({dir, "harness-limit"}),
      paths::Join({dir, "message-limit"}), paths::Join({dir, "extensions-allow"}),
  };
}

Files& CurrentFilesMutable() {
  // A function-local static, built on first use from the default root. SetChannelRoot overwrites
  // it in place.
  static Files files = FilesUnder("/usr/local/vormel/etc");
  return files;
}

// An error whose text is given and which wraps the causes.
Error Wrapped(std::string text, std::vector<Error> causes) {
  return errors::WrapAll(std::move(text), std::move(causes));
}

Error Undecided(const std::string& path, const Error& cause) {
  // Both the sentinel and the cause are wrapped, so errors::Is matches either. The text carries
  // the path.
  return Wrapped(fmt::format("{}: {}: {}", ErrPolicyUndecided.Text(), path, cause.Text()), {ErrPolicyUndecided, cause});
}

// Why a file or directory with this owner and mode cannot be trusted.
std::optional<std::string> TrustProblem(int64_t owner, mode_t mode) {
  // 022 is the group-write and other-write bits. Mode 0664 gives 020 and is refused, while 0644
  // passes; masking with 0777 keeps the file-type bits out of the message.
  if (owner != 0) return fmt::format("owner uid {}, want {}", owner, 0);
  if (mode & 022) return fmt::format("mode {:o} is group/world-writable", mode & 0777);
  return std::nullopt;
}

Error PermsError(const std::string& problem) { return errors::WrapSuffix(ErrAllowlistPerms, problem); }

// A policy file opened without following a final link. Non-blocking so that
// a FIFO planted at the name reads as empty instead of stalling a decision.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

int OpenPolicy(const std::string& path, OpenFile& f) {
  f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  // Returns the errno of the failed open, or 0 on success, which lets callers write if (int e =
  // ...).
  return f.fd < 0 ? errno : 0;
}

// The text before the first "#".
std::string_view StripComment(std::string_view line) {
  // Everything from the first '#' on is dropped, with no escape for a literal '#'.
  size_t hash = line.find('#');
  return hash == std::string_view::npos ? line : line.substr(0, hash);
}

// ---- limit files ----

// The lines of a limit file; nothing when it is absent.
errors::Result<std::optional<std::vector<std::string>>> ReadLimitFile(const std::string& path) {
  using Lines = std::optional<std::vector<std::string>>;
  OpenFile f;
  if (int e = OpenPolicy(path, f)) {
    // Only ENOENT counts as no file. Any other open error fails, including the one O_NOFOLLOW
    // raises for a final symlink.
    if (e == ENOENT) return Lines();
    return errors::Fail(errors::PathError("open", path, e));
  }
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return errors::Fail(errors::PathError("stat", path, errno));
  // This is checked on the opened descriptor, so the file tested is the file read.
  if (!S_ISREG(st.st_mode)) {
    return errors::Fail(errors::New(fmt::format("not a regular file (mode {})", paths::ModeString(st.st_mode))));
  }
  if (auto problem = TrustProblem(st.st_uid, st.st_mode)) {
    return errors::Fail(errors::New("not a root-owned file only root may write: " + *problem));
  }
  std::vector<std::string> lines;
  paths::LineScanner scan(f.fd, path, paths::LineScanner::RegularFile{});
  std::string line;
  while (scan.Next(line)) lines.push_back(line);
  // A read error part way through fails the whole file rather than returning the lines read so
  // far.
  if (scan.Err()) return errors::Fail(Wrapped("read: " + scan.Err().Text(), {scan.Err()}));
  return Lines(std::move(lines));
}

// A whole number of ASCII digits not above max, or the reason it is not.
errors::Result<int64_t> Whole(std::string_view text, int64_t max) {
  bool above = false;
  // ParseWhole sets above only when the digits parse but exceed max. That is how "above N" is told
  // apart from "not a whole number".
  auto v = paths::ParseWhole(text, max, &above);
  if (v) return *v;
  if (above) return errors::Fail(errors::New(fmt::format("above {}", max)));
  return errors::Fail(errors::New("not a whole number"));
}

struct LimitTable {
  // The uid lines in file order, plus an optional single default.
  std::vector<std::pair<int64_t, int64_t>> by_uid;
  int64_t default_limit = 0;
  bool has_default = false;
};

errors::Result<LimitTable> ParseLimitTable(const std::vector<std::string>& lines) {
  LimitTable table;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto fail = [&](const Error& cause) {
      return errors::Fail(Wrapped(fmt::format("line {}: {}", i + 1, cause.Text()), {cause}));
    };
    // "1001 5 # note" yields the fields 1001 and 5. A line that is blank or holds only a comment
    // is skipped.
    auto fields = paths::Fields(StripComment(lines[i]));
    if (fields.empty()) continue;
    if (fields.size() != 2) {
      return fail(errors::New(fmt::format("want '<uid> <n>' or 'default <n>', got {} fields", fields.size())));
    }
    // The limit is checked before the first field, so "default abc" reports a limit error.
    auto value = Whole(fields[1], kLimitCeiling);
    if (!value)
      return fail(Wrapped(fmt::format("limit {}: {}", Quote(fields[1]), value.error().Text()), {value.error()}));
    if (fields[0] == "default") {
      if (table.has_default) return fail(errors::New("a second default line"));
      table.has_default = true;
      table.default_limit = *value;
      continue;
    }
    auto uid = Whole(fields[0], kUIDCeiling);
    if (!uid) return fail(Wrapped(fmt::format("uid {}: {}", Quote(fields[0]), uid.error().Text()), {uid.error()}));
    // A linear scan of earlier entries. A repeated uid or a second default refuses the file.
    for (const auto& [seen, _] : table.by_uid) {
      if (seen == *uid) return fail(errors::New(fmt::format("a second line for uid {}", *uid)));
    }
    table.by_uid.emplace_back(*uid, *value);
  }
  return table;
}

LimitAnswer LimitFileAt(const std::string& path, int64_t uid, int64_t built_in) {
  // The fallback answer: the built-in value with its source, and no error. An absent file returns
  // it unchanged, and a read or parse error returns it with err set.
  LimitAnswer answer{built_in, "built-in default", path, {}};
  auto lines = ReadLimitFile(path);
  if (!lines) {
    answer.err = lines.error();
    return answer;
  }
  if (!*lines) return answer;
  auto table = ParseLimitTable(**lines);
  if (!table) {
    answer.err = table.error();
    return answer;
  }
  // A uid line beats the default line wherever each appears. With "default 3" and "1001 7", uid
  // 1001 gets 7 from its uid line and uid 1002 gets 3 from the default line.
  for (const auto& [listed, limit] : table->by_uid) {
    if (listed == uid) return LimitAnswer{limit, fmt::format("uid {} line", uid), path, {}};
  }
  if (table->has_default) return LimitAnswer{table->default_limit, "default line", path, {}};
  return answer;
}

// ---- message limits ----

struct MessageLimitBound {
  // builtIn applies when nothing overrides the setting. max is the largest value a file may set.
  int64_t builtIn;
  int64_t max;
};

struct MessageSetting {
  std::string_view name;
  MessageLimitBound bound;
  // A pointer to the MessageLimits member this setting fills, used through .* below.
  int64_t MessageLimits::* field;
};

// The bounds for each setting. history_days has a built-in equal to its maximum, so a file can
// only lower it.
constexpr MessageSetting kMessageSettings[] = {
    {"inbox_messages", {1000, 100000}, &MessageLimits::InboxMessages},
    {"inbox_bytes", {4194304, 1073741824}, &MessageLimits::InboxBytes},
    {"per_minute", {30, 100000}, &MessageLimits::PerMinute},
    {"per_hour", {600, 1000000}, &MessageLimits::PerHour},
    {"history_days", {365, 365}, &MessageLimits::HistoryDays},
};

// ---- extensions-allow ----

errors::Result<std::vector<AllowEntry>> ParseExtensionsAllow(const std::string& path,
                                                             const std::vector<std::string>& lines) {
  std::vector<AllowEntry> entries;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto fields = paths::Fields(StripComment(lines[i]));
    if (fields.empty()) continue;
    std::optional<std::string> cause;
    int64_t uid = 0;
    if (fields.size() != 2) {
      cause = fmt::format("want '<extension> <uid>', got {} fields", fields.size());
    } else if (!extension::IsName(fields[0])) {
      cause = fmt::format("{} is not an extension name", Quote(fields[0]));
    } else if (auto v = paths::ParseWhole(fields[1], kUIDCeiling, nullptr); !v) {
      cause = fmt::format("{} is not a uid", Quote(fields[1]));
    } else if (*v == 0) {
      cause = "uid 0 is never enabled for an extension";
    } else {
      uid = *v;
    }
    if (cause) {
      // The first bad line refuses the whole file. The error wraps ErrExtensionsAllowRefused, and
      // the cause appears only in the text.
      return errors::Fail(
          Wrapped(fmt::format("{}: {} line {}: {}", ErrExtensionsAllowRefused.Text(), path, i + 1, *cause),
                  {ErrExtensionsAllowRefused}));
    }
    entries.push_back(AllowEntry{std::string(fields[0]), uid});
  }
  return entries;
}

}  // namespace

// Swaps all six paths at once. Later ...For calls read the new root.
void SetChannelRoot(std::string_view dir) { CurrentFilesMutable() = FilesUnder(dir); }
const Files& CurrentFiles() { return CurrentFilesMutable(); }

// ---- tenants and children ----

bool IsSystemUID(int64_t uid) { return uid < kSystemUIDFloor; }

errors::Status AuthorizeTenantUID(int64_t uid, std::string_view name) {
  // Uids at or above kSystemUIDFloor always pass. Only system uids consult the allowlist.
  if (!IsSystemUID(uid)) return errors::Ok();
  const std::string& path = CurrentFiles().spawn_allow_system_uids;
  Verdict v = SystemUIDVerdictAt(path, uid);
  if (v.allowed) return errors::Ok();
  // A read or permission problem and a uid that is merely unlisted give different messages. Only
  // the unlisted case says how to allow the uid.
  if (v.err) {
    return errors::Fail(Wrapped(fmt::format("tenant/policy: refusing to run as system account {} (uid {} < {}): {}",
                                            Quote(name), uid, kSystemUIDFloor, v.err.Text()),
                                {v.err}));
  }
  return errors::Fail(errors::New(
      fmt::format("tenant/policy: refusing to run as system account {} (uid {} < {}); to allow it, list {} in the "
                  "root-owned {}",
                  Quote(name), uid, kSystemUIDFloor, uid, path)));
}

Verdict SystemUIDVerdictAt(const std::string& path, int64_t uid) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file means not allowed, with no error. Any other stat failure, or an allowlist
    // that will not load, makes the verdict undecided.
    if (errno == ENOENT) return {};
    return {false, Undecided(path, errors::PathError("stat", path, errno))};
  }
  // stat here follows links, but LoadAllowlist opens with O_NOFOLLOW, so a final symlink still
  // ends up undecided.
  auto uids = LoadAllowlist(path);
  if (!uids) return {false, Undecided(path, uids.error())};
  return {std::find(uids->begin(), uids->end(), uid) != uids->end(), {}};
}

bool SystemUIDPermittedAt(const std::string& path, int64_t uid) { return SystemUIDVerdictAt(path, uid).allowed; }

Verdict SpawnAllowVerdict(const std::string& path, int64_t uid) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    // An absent spawn-allow file permits every uid, but only when ValidateAllowlistDir accepts the
    // nearest existing ancestor directory.
    if (errno != ENOENT) return {false, Undecided(path, errors::PathError("lstat", path, errno))};
    if (auto ok = ValidateAllowlistDir(path); !ok) return {false, Undecided(path, ok.error())};
    return {true, {}};
  }
  // An existing symlink is refused outright rather than followed.
  if (S_ISLNK(st.st_mode)) return {false, Undecided(path, errors::New("is a symlink"))};
  auto uids = LoadAllowlist(path);
  if (!uids) return {false, Undecided(path, uids.error())};
  return {std::find(uids->begin(), uids->end(), uid) != uids->end(), {}};
}

bool SpawnAllowPermits(const std::string& path, int64_t uid) { return SpawnAllowVerdict(path, uid).allowed; }

errors::Result<std::vector<int64_t>> LoadAllowlist(const std::string& path) {
  std::string q = Quote(path);
  OpenFile f;
  if (int e = OpenPolicy(path, f)) {
    Error cause = errors::PathError("open", path, e);
    return errors::Fail(Wrapped(fmt::format("tenant/policy: open allowlist {}: {}", q, cause.Text()), {cause}));
  }
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) {
    Error cause = errors::PathError("stat", path, errno);
    return errors::Fail(Wrapped(fmt::format("tenant/policy: stat allowlist {}: {}", q, cause.Text()), {cause}));
  }
  if (auto problem = TrustProblem(st.st_uid, st.st_mode)) {
    Error cause = PermsError(*problem);
    return errors::Fail(Wrapped(fmt::format("tenant/policy: allowlist {}: {}", q, cause.Text()), {cause}));
  }
  // Each non-blank line must hold one integer after trimming. Negative values are refused, and
  // duplicates are kept.
  std::vector<int64_t> uids;
  paths::LineScanner scan(f.fd, path);
  std::string line;
  int lineno = 0;
  while (scan.Next(line)) {
    ++lineno;
    std::string_view text = paths::TrimSpace(StripComment(line));
    if (text.empty()) continue;
    auto uid = paths::ParseInt(text);
    if (!uid) {
      return errors::Fail(
          errors::New(fmt::format("tenant/policy: allowlist {} line {}: {} is not a uid", q, lineno, Quote(text))));
    }
    if (*uid < 0) {
      return errors::Fail(
          errors::New(fmt::format("tenant/policy: allowlist {} line {}: negative uid {}", q, lineno, *uid)));
    }
    uids.push_back(*uid);
  }
  if (scan.Err()) {
    return errors::Fail(
        Wrapped(fmt::format("tenant/policy: read allowlist {}: {}", q, scan.Err().Text()), {scan.Err()}));
  }
  // An empty file, or one with only comments, is an error rather than an empty list, so no uid
  // gets through.
  if (uids.empty()) {
    return errors::Fail(
        errors::New(fmt::format("tenant/policy: allowlist {} is empty: refusing all callers (fail closed)", q)));
  }
  return uids;
}

errors::Status CheckAllowlist(const std::vector<int64_t>& uids, int64_t uid) {
  // The error wraps ErrCallerNotAuthorized, so callers can test for it with errors::Is.
  if (std::find(uids.begin(), uids.end(), uid) != uids.end()) return errors::Ok();
  return errors::Fail(errors::WrapSuffix(ErrCallerNotAuthorized, fmt::format("real uid {}", uid)));
}

errors::Status ValidateAllowlistDir(const std::string& path) {
  // Walks up from the file's directory to the nearest entry that exists. Only that entry is
  // judged. For /a/b/c/spawn-allow with /a/b/c missing, /a/b is checked.
  std::string dir = paths::Dir(path);
  for (;;) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) {
      int e = errno;
      if (e == ENOENT) {
        std::string parent = paths::Dir(dir);
        // When Dir no longer changes the path, the walk has reached the top without finding
        // anything.
        if (parent == dir) {
          return errors::Fail(errors::New(fmt::format("tenant/policy: no existing ancestor of {}", path)));
        }
        dir = parent;
        continue;
      }
      Error cause = errors::PathError("lstat", dir, e);
      return errors::Fail(Wrapped(fmt::format("tenant/policy: stat {}: {}", dir, cause.Text()), {cause}));
    }
    if (S_ISLNK(st.st_mode)) return errors::Fail(PermsError(dir + " is a symlink"));
    if (!S_ISDIR(st.st_mode)) return errors::Fail(PermsError(dir + " is not a directory"));
    if (auto problem = TrustProblem(st.st_uid, st.st_mode)) {
      Error cause = PermsError(*problem);
      return errors::Fail(Wrapped(fmt::format("directory {}: {}", dir, cause.Text()), {cause}));
    }
    return errors::Ok();
  }
}

errors::Status ValidateAllowlistPerms(int64_t owner, mode_t mode) {
  // The same owner and mode rule as the files, for callers that already hold the stat values.
  if (auto problem = TrustProblem(owner, mode)) return errors::Fail(PermsError(*problem));
  return errors::Ok();
}

// ---- limits ----

LimitAnswer SessionLimitFor(int64_t uid) { return SessionLimitAt(CurrentFiles().session_limit, uid); }
LimitAnswer HarnessLimitFor(int64_t uid) { return HarnessLimitAt(CurrentFiles().harness_limit, uid); }
// The session and harness limits share one built-in value and differ only in which file they read.
LimitAnswer SessionLimitAt(const std::string& path, int64_t uid) { return LimitFileAt(path, uid, kBuiltInLimit); }
LimitAnswer HarnessLimitAt(const std::string& path, int64_t uid) { return LimitFileAt(path, uid, kBuiltInLimit); }

MessageLimits BuiltInMessageLimits() {
  MessageLimits m;
  // Every setting starts at its built-in value, so an absent file or a failed read still yields
  // complete limits.
  for (const MessageSetting& s : kMessageSettings) m.*s.field = s.bound.builtIn;
  m.Source = "built-in default";
  return m;
}

MessageLimits MessageLimitsFor(int64_t uid) { return MessageLimitsAt(CurrentFiles().message_limit, uid); }

MessageLimits MessageLimitsAt(const std::string& path, int64_t uid) {
  MessageLimits start = BuiltInMessageLimits();
  start.Path = path;
  // A failed read keeps the built-in values and the path, with Err set.
  auto failed = [&](const Error& e) {
    MessageLimits m = start;
    m.Err = e;
    return m;
  };
  auto lines = ReadLimitFile(path);
  if (!lines) return failed(lines.error());
  if (!*lines) return start;

  const std::string uid_text = std::to_string(uid);
  struct Kept {
    bool is_default;
    const MessageSetting* setting;
    int64_t value;
  };
  std::vector<Kept> kept;
  // Every line is validated, including lines for other uids. Only lines for this uid or for
  // default are kept.
  for (size_t i = 0; i < (*lines)->size(); ++i) {
    auto fail = [&](const Error& cause) {
      return failed(Wrapped(fmt::format("line {}: {}", i + 1, cause.Text()), {cause}));
    };
    auto fields = paths::Fields(StripComment((**lines)[i]));
    if (fields.empty()) continue;
    if (fields.size() != 3) {
      return fail(errors::New(fmt::format("want '<uid|default> <setting> <n>', got {} fields", fields.size())));
    }
    std::string_view who = fields[0], name = fields[1], value_text = fields[2];
    if (who != "default") {
      if (auto uid_ok = Whole(who, kUIDCeiling); !uid_ok) {
        return fail(Wrapped(fmt::format("uid {}: {}", Quote(who), uid_ok.error().Text()), {uid_ok.error()}));
      }
    }
    const MessageSetting* setting = nullptr;
    for (const MessageSetting& s : kMessageSettings) {
      if (s.name == name) setting = &s;
    }
    if (setting == nullptr) return fail(errors::New(fmt::format("unknown setting {}", Quote(name))));
    auto value = Whole(value_text, setting->bound.max);
    if (!value) {
      return fail(Wrapped(fmt::format("{} {}: {}", name, Quote(value_text), value.error().Text()), {value.error()}));
    }
    // Values must lie between 1 and the setting's max. Zero is refused even though Whole accepts
    // it.
    if (*value < 1) return fail(errors::New(fmt::format("{} {}: below 1", name, Quote(value_text))));
    bool is_default = who == "default";
    // A duplicate is only detected among kept lines, so repeats for other uids pass.
    if (!is_default && who != uid_text) continue;
    for (const Kept& k : kept) {
      if (k.is_default == is_default && k.setting == setting) {
        return failed(errors::New(fmt::format("line {}: a second {} {} line", i + 1, who, name)));
      }
    }
    kept.push_back(Kept{is_default, setting, *value});
  }
  if (kept.empty()) return start;
  MessageLimits m = start;
  bool own = false;
  // Defaults are applied first and uid lines second, so a uid line wins regardless of file order.
  // With "default per_minute 60" and "1001 per_minute 10", uid 1001 gets 10 and "uid 1001 line",
  // uid 1002 gets 60 and "default line", and the unnamed settings stay built-in.
  for (const Kept& k : kept) {
    if (k.is_default)
      m.*k.setting->field = k.value;
    else
      own = true;
  }
  for (const Kept& k : kept) {
    if (!k.is_default) m.*k.setting->field = k.value;
  }
  m.Source = own ? fmt::format("uid {} line", uid) : "default line";
  return m;
}

// ---- extensions ----

errors::Result<std::vector<AllowEntry>> LoadExtensionsAllow(const std::string& path) {
  OpenFile f;
  // Open errors keep the PathError as their cause, which lets ExtensionsAllowAt tell a missing
  // file from other failures.
  if (int e = OpenPolicy(path, f)) {
    Error cause = errors::PathError("open", path, e);
    return errors::Fail(Wrapped(fmt::format("tenant/policy: open {}: {}", path, cause.Text()), {cause}));
  }
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) {
    Error cause = errors::PathError("stat", path, errno);
    return errors::Fail(Wrapped(fmt::format("tenant/policy: stat {}: {}", path, cause.Text()), {cause}));
  }
  if (!S_ISREG(st.st_mode)) {
    return errors::Fail(Wrapped(fmt::format("{}: {} is not a regular file", ErrExtensionsAllowRefused.Text(), path),
                                {ErrExtensionsAllowRefused}));
  }
  if (auto problem = TrustProblem(st.st_uid, st.st_mode)) {
    Error perms = PermsError(*problem);
    return errors::Fail(Wrapped(fmt::format("{}: {}: {}", ErrExtensionsAllowRefused.Text(), path, perms.Text()),
                                {ErrExtensionsAllowRefused, perms}));
  }
  std::vector<std::string> lines;
  paths::LineScanner scan(f.fd, path, paths::LineScanner::RegularFile{});
  std::string line;
  while (scan.Next(line)) lines.push_back(line);
  if (scan.Err()) {
    return errors::Fail(Wrapped(fmt::format("tenant/policy: read {}: {}", path, scan.Err().Text()), {scan.Err()}));
  }
  return ParseExtensionsAllow(path, lines);
}

Verdict ExtensionsAllowAt(const std::string& path, std::string_view name, int64_t uid) {
  // A uid of 0 or below is never allowed, and the file is not read.
  if (uid <= 0) return {};
  auto entries = LoadExtensionsAllow(path);
  if (!entries) {
    // A missing file means not allowed, with no error. Any other load failure is returned with the
    // verdict.
    if (errors::Is(entries.error(), errors::ErrNotExist)) return {};
    return {false, entries.error()};
  }
  for (const AllowEntry& e : *entries) {
    // An entry must match both the extension name and the uid exactly.
    if (e.Name == name && e.UID == uid) return {true, {}};
  }
  return {};
}

}  // namespace vormel::tenant::policy
