/*
 * Lists this machine's accounts, from /etc/passwd or, on darwin, from the directories under
 * /Users, and filters them two ways: accounts whose user root holds a real "harness" folder are
 * sweep tenants, and accounts whose user root exists get a harness-quota.json path for the quota
 * wake loop. Both filters read accounts through the replaceable candidateAccounts, and
 * SweepTenants starts each tenant's sweep through the replaceable spawnSweep. All sweeps run at
 * once, and SweepTenants returns only after every started one has ended.
 */
#include "daemon/internal/root_serve/sweep.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "core/log/log.h"
#include "core/osys/osys.h"
#include "daemon/internal/childproc/sweep.h"
#include "daemon/internal/paths/paths.h"

namespace vormel::root_serve {

std::chrono::nanoseconds sweepBound = std::chrono::seconds(60);

errors::Result<std::vector<os_metrics::Account>> PasswdAccountsIn(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // When the failed open leaves errno at zero, ENOENT is reported, so callers still get a
  // not-exist error.
  if (!in) return errors::Fail(errors::PathError("open", path, errno ? errno : ENOENT));
  // At most kPasswdReadCap bytes are read, so a longer file is cut at the cap, possibly in
  // mid-line.
  std::string text(kPasswdReadCap, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  // A short file stops the read with eof and fail set but not bad, so only bad() counts as a read
  // error.
  if (in.bad()) return errors::Fail(errors::Wrap("read " + path, errors::FromErrno(EIO)));
  // The buffer shrinks to the bytes actually read, so the zero padding never reaches the parser.
  text.resize(std::size_t(in.gcount()));
  return os_metrics::ParsePasswd(text);
}

std::vector<os_metrics::Account> DarwinAccounts(const std::string& folder) {
  std::vector<os_metrics::Account> out;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return out;
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    // Dot entries, hidden names and the "Shared" folder are never taken as accounts.
    if (n.empty() || n[0] == '.' || n == "Shared") continue;
    struct stat st{};
    // lstat, not stat, so a symlink to a directory is not counted as an account folder.
    if (::lstat((folder + "/" + n).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    names.push_back(std::move(n));
  }
  ::closedir(d);
  // Sorting by name gives a stable order whatever order readdir returns.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto u = osys::LookupUser(n);
    if (!u) continue;
    // The UID stays 0 here; the filters below ignore the uid argument.
    out.push_back(os_metrics::Account{0, u->name, u->home});
  }
  return out;
}

std::function<std::vector<os_metrics::Account>()> candidateAccounts = [] {
  if (paths::OSWord() == "darwin") return DarwinAccounts("/Users");
  auto got = PasswdAccountsIn("/etc/passwd");
  // An unreadable passwd file is logged and treated as an empty account list, so the sweep and
  // wake loop see no accounts rather than failing.
  if (!got) {
    log::Warn("serve: harness restart sweep: read the account list", {{"path", "/etc/passwd"}, {"err", got.error()}});
    return std::vector<os_metrics::Account>{};
  }
  return *got;
};

namespace {

bool IsRealDir(const std::string& path) {
  struct stat st{};
  // lstat makes a symlink to a directory count as not a real directory.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool HasHarnessFolder(std::int64_t, std::string_view name, std::string_view home) {
  // An empty name or a home that is not absolute never has a harness folder.
  if (name.empty() || !home.starts_with("/")) return false;
  auto path = paths::UserPathFor(name, home, {"harness"});
  return path && IsRealDir(*path);
}

std::vector<std::string> ListHarnessTenants() {
  std::vector<std::string> out;
  for (const auto& a : candidateAccounts()) {
    if (HasHarnessFolder(a.UID, a.Name, a.Home)) out.push_back(a.Name);
  }
  return out;
}

std::optional<std::string> QuotaRecordOf(std::int64_t, std::string_view name, std::string_view home) {
  if (name.empty() || home.empty()) return std::nullopt;
  auto path = paths::UserPathFor(name, home, {"harness-quota.json"});
  if (!path) return std::nullopt;
  const auto slash = path->rfind('/');
  // Only the record's parent, the user root, has to be a real directory; the record file itself
  // need not exist yet.
  if (slash == std::string::npos || !IsRealDir(path->substr(0, slash))) return std::nullopt;
  return *path;
}

std::vector<WakeAccount> QuotaAccounts() {
  std::vector<WakeAccount> out;
  for (const auto& a : candidateAccounts()) {
    if (auto p = QuotaRecordOf(a.UID, a.Name, a.Home)) out.push_back(WakeAccount{a.Name, *p});
  }
  return out;
}

std::function<errors::Status(const context::Context&, std::string_view, std::string_view, std::string_view,
                             const std::vector<std::string>&)>
    spawnSweep = childproc::SpawnSweep;

void SweepTenants(const context::Context& ctx, std::string_view payload, std::string_view instance_id,
                  std::int64_t start_unix) {
  context::Group sweeps(ctx);
  const std::vector<std::string> args = {"--since", std::to_string(start_unix)};
  for (const auto& name : ListHarnessTenants()) {
    auto st = sweeps.Go(
        [name, args, payload = std::string(payload), instance = std::string(instance_id)](const context::Context& c) {
          // Each account gets its own sweepBound deadline, so one slow sweep cannot hold the
          // others past it.
          auto [bounded, cancel] = context::WithTimeout(c, sweepBound);
          auto r = spawnSweep(bounded, name, instance, payload, args);
          cancel();
          if (!r) log::Warn("serve: harness restart sweep", {{"user", name}, {"err", r.error()}});
        });
    // A task that could not be started is logged, and the loop goes on with the remaining tenants.
    if (!st) log::Warn("serve: harness restart sweep", {{"user", name}, {"err", st.error()}});
  }
  // Blocks until every started sweep has returned or timed out.
  sweeps.Wait();
}

}  // namespace vormel::root_serve
