/*
 * Resolves an account name into ids, groups, home and shell, and checks a shell a client asks for.
 * Resolve runs fixed steps and returns at the first failure: name check, lookup, uid parse, an
 * optional match with the effective uid, the tenant uid policy, gid parse, then group listing and
 * parsing, and finally the shell choice. Each operating-system step goes through a replaceable
 * std::function defined near the end, so tests can swap the account database. The parse helpers
 * reproduce Go's strconv error texts.
 */
#include "daemon/internal/tenant/account/account.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/core.h>

#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "core/shell/shell.h"
#include "daemon/internal/login_shell/login_shell.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/tenant/policy/policy.h"
#include "daemon/internal/tenant_store/username.h"
#include "daemon/internal/tenant_types/file_io.h"

namespace vormel::tenant::account {

// Sentinels that ValidateRequestedShell wraps with the quoted path as a suffix; callers match them
// with errors::Is.
const errors::Error ErrShellNotAbsolute = errors::New("tenant/account: requested shell must be an absolute path");
const errors::Error ErrShellNotExecutable = errors::New("tenant/account: requested shell is not an executable file");
const errors::Error ErrShellNotListed = errors::New("tenant/account: requested shell is not listed in /etc/shells");

namespace {

constexpr const char* kShellsFile = "/etc/shells";

// Ids stay text: the checks after a lookup refuse non-numeric ones.
errors::Result<AccountRecord> DefaultLookup(const std::string& name) {
  // The numeric ids are turned back into text so that real and replaced lookups go through the
  // same parsing checks in Resolve.
  errors::Result<osys::User> u = osys::native::LookupUser(name);
  if (!u) return errors::Fail(u.error());
  return AccountRecord{u->name, std::to_string(u->uid), std::to_string(u->gid), u->home};
}

errors::Result<std::vector<std::string>> DefaultGroupIDs(const AccountRecord& rec) {
  gid_t primary = 0;
  // The whole Gid must parse as a gid_t; "" or "12x" fail here before getgrouplist is called.
  auto [p, ec] = std::from_chars(rec.Gid.data(), rec.Gid.data() + rec.Gid.size(), primary);
  if (ec != std::errc() || p != rec.Gid.data() + rec.Gid.size()) {
    return errors::Fail(errors::New("user: invalid gid " + rec.Gid));
  }
  std::vector<gid_t> groups(32);
  for (;;) {
    int n = int(groups.size());
    // On success n holds the count used. When the buffer is too small, a reported n larger than
    // the buffer is used as the new size; otherwise the size doubles, and the lookup gives up at
    // 65536 slots.
    if (getgrouplist(rec.Username.c_str(), primary, groups.data(), &n) >= 0) {
      groups.resize(size_t(n));
      break;
    }
    if (n <= int(groups.size())) {
      if (groups.size() >= 65536) return errors::Fail(errors::New("user: unable to list groups for " + rec.Username));
      n = int(groups.size()) * 2;
    }
    groups.resize(size_t(n));
  }
  std::vector<std::string> out;
  for (gid_t g : groups) out.push_back(std::to_string(g));
  return out;
}

bool DefaultExistsNotDir(const std::string& path) {
  // stat follows links, so a link to a regular file counts and a dangling link does not.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

errors::Result<std::string> DefaultReadShells() { return tenant_types::ReadFile(kShellsFile); }

// Decimal parse with the failure texts of Go's strconv.
errors::Result<int64_t> Atoi(const std::string& s) {
  int64_t v = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  // A leading '+' is skipped, since from_chars rejects it. The '-' check then refuses "+-5" as
  // invalid syntax. "" and "12x" are invalid syntax, while twenty nines read to the end and are
  // out of range.
  if (b != e && *b == '+') b++;
  auto [p, ec] = std::from_chars(b, e, v);
  if (b == e || (b != s.data() && *b == '-') || p != e || ec == std::errc::invalid_argument) {
    return errors::Fail(errors::New(fmt::format("strconv.Atoi: parsing {}: invalid syntax", gofmt::Quote(s))));
  }
  if (ec == std::errc::result_out_of_range) {
    return errors::Fail(errors::New(fmt::format("strconv.Atoi: parsing {}: value out of range", gofmt::Quote(s))));
  }
  return v;
}

errors::Result<uint32_t> ParseUint32(const std::string& s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Unsigned from_chars accepts no sign, so "-1" and "+1" are invalid syntax. "4294967296" fits
  // uint64_t but exceeds UINT32_MAX, so it is out of range.
  if (s.empty() || p != s.data() + s.size() || ec == std::errc::invalid_argument) {
    return errors::Fail(errors::New(fmt::format("strconv.ParseUint: parsing {}: invalid syntax", gofmt::Quote(s))));
  }
  if (ec == std::errc::result_out_of_range || v > UINT32_MAX) {
    return errors::Fail(errors::New(fmt::format("strconv.ParseUint: parsing {}: value out of range", gofmt::Quote(s))));
  }
  return uint32_t(v);
}

// The login shell is used only when absolute and existsNotDir. Otherwise the first of /bin/zsh and
// /bin/sh that exists is chosen, and "/bin/sh" is returned even when neither exists, so Shell is
// never empty.
std::string ChooseShell(const AccountRecord& rec) {
  std::string login = loginShellOf(rec);
  if (login.starts_with("/") && existsNotDir(login)) return login;
  for (const char* fallback : {"/bin/zsh", "/bin/sh"}) {
    if (existsNotDir(fallback)) return fallback;
  }
  return "/bin/sh";
}

errors::Result<ResolvedUser> Resolve(std::string_view name_view, bool own) {
  std::string name(name_view);
  if (auto st = tenant_store::ValidateUsername(name); !st) {
    return errors::Fail(errors::Wrap("tenant/account", st.error()));
  }
  auto rec = lookupAccount(name);
  if (!rec) {
    return errors::Fail(errors::Wrap(fmt::format("tenant/account: lookup user {}", gofmt::Quote(name)), rec.error()));
  }
  // Atoi accepts negative values; whether the uid is allowed is left to the policy step.
  auto uid = Atoi(rec->Uid);
  if (!uid) {
    return errors::Fail(errors::Wrap(
        fmt::format("tenant/account: user {} has non-numeric uid {}", gofmt::Quote(name), gofmt::Quote(rec->Uid)),
        uid.error()));
  }
  // This comparison comes before the policy and the gid parse, so a mismatched uid is reported
  // even when the gid is also bad.
  if (own) {
    int64_t euid = effectiveUID();
    if (*uid != euid) {
      return errors::Fail(errors::New(fmt::format("tenant/account: {} is uid {}, not this child's user (euid {})",
                                                  gofmt::Quote(name), *uid, euid)));
    }
  }
  // The policy error is returned as it is, without a tenant/account prefix.
  if (auto st = policy::AuthorizeTenantUID(*uid, name); !st) return errors::Fail(st.error());
  auto gid = Atoi(rec->Gid);
  if (!gid) {
    return errors::Fail(errors::Wrap(
        fmt::format("tenant/account: user {} has non-numeric gid {}", gofmt::Quote(name), gofmt::Quote(rec->Gid)),
        gid.error()));
  }
  auto texts = groupIDs(*rec);
  if (!texts) {
    return errors::Fail(
        errors::Wrap(fmt::format("tenant/account: group ids for {}", gofmt::Quote(name)), texts.error()));
  }
  std::vector<uint32_t> groups;
  groups.reserve(texts->size());
  // Every group text is parsed before capping, so a bad entry beyond the first kMaxGroups still
  // fails the whole resolve.
  for (const auto& t : *texts) {
    auto g = ParseUint32(t);
    if (!g) {
      return errors::Fail(errors::Wrap(
          fmt::format("tenant/account: user {} has non-numeric gid {}", gofmt::Quote(name), gofmt::Quote(t)),
          g.error()));
    }
    groups.push_back(*g);
  }
  ResolvedUser user;
  user.Username = rec->Username;
  user.UID = *uid;
  user.GID = *gid;
  user.Groups = CapGroups(std::move(groups));
  user.Home = rec->HomeDir;
  user.Shell = ChooseShell(*rec);
  return user;
}

}  // namespace

// The default steps. Tests assign replacements and restore the saved values afterwards.
std::function<errors::Result<AccountRecord>(const std::string&)> lookupAccount = DefaultLookup;
std::function<errors::Result<std::vector<std::string>>(const AccountRecord&)> groupIDs = DefaultGroupIDs;
std::function<std::string(const AccountRecord&)> loginShellOf = [](const AccountRecord& rec) {
  return login_shell::Of(rec.Username);
};
std::function<int64_t()> effectiveUID = [] { return int64_t(::geteuid()); };
std::function<bool(const std::string&)> existsNotDir = DefaultExistsNotDir;
std::function<errors::Result<std::string>()> readShells = DefaultReadShells;

errors::Result<ResolvedUser> ResolveUser(std::string_view name) { return Resolve(name, false); }

errors::Result<ResolvedUser> RequireOwnUID(std::string_view name) { return Resolve(name, true); }

errors::Result<std::string> TenantHome(const ResolvedUser& user) {
  // Only the first character is checked; the home is not cleaned or checked for existence.
  if (user.Home.empty() || user.Home[0] != '/') {
    return errors::Fail(errors::New(fmt::format("tenant/account: uid {} has no absolute home", user.UID)));
  }
  return user.Home;
}

std::vector<uint32_t> CapGroups(std::vector<uint32_t> groups) {
  if (groups.size() > kMaxGroups) groups.resize(kMaxGroups);
  return groups;
}

errors::Status ValidateRequestedShell(std::string_view path) {
  std::string p(path);
  // Comparing with paths::Clean refuses "//", a trailing "/" and "." segments; "/bin//bash" cleans
  // to "/bin/bash" and so fails.
  if (p.empty() || p[0] != '/' || paths::Clean(p) != p) {
    return errors::Fail(errors::WrapSuffix(ErrShellNotAbsolute, gofmt::Quote(p)));
  }
  struct stat st{};
  // stat follows links, and any one execute bit suffices.
  if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
    return errors::Fail(errors::WrapSuffix(ErrShellNotExecutable, gofmt::Quote(p)));
  }
  // The list is read only after the file checks pass. An unreadable list is reported as not
  // listed, with the read error in the text.
  auto text = readShells();
  if (!text) {
    return errors::Fail(errors::WrapSuffix(ErrShellNotListed, fmt::format("{} ({} is unreadable: {})", gofmt::Quote(p),
                                                                          kShellsFile, text.error().Text())));
  }
  if (!shell::ParseShellList(*text).Lists(p)) {
    return errors::Fail(errors::WrapSuffix(ErrShellNotListed, gofmt::Quote(p)));
  }
  return errors::Ok();
}

}  // namespace vormel::tenant::account
