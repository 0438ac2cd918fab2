/*
 * Builds this installation's extension registry roots and decides which installed copies an
 * account may use. Production fills a Roots from the running channel's names, the machine root and
 * the policy's allow path. Machine and AccountRegistry make the two registries. Enabled and OptIn
 * combine them: an account's own copy shadows a machine copy of the same name, and a machine copy
 * also needs a yes from the extensions-allow file for the uid. BoxOverrides and BoxTable turn the
 * usable copies into a box command table, and VormeldBin and VormelBinIn locate the daemon and
 * client programs.
 */
#include "daemon/internal/ext_registry/ext_registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "daemon/internal/paths/paths.h"
#include "daemon/internal/root_secure/root_secure.h"
#include "daemon/internal/tenant/policy/policy.h"

namespace vormel::ext_registry {

const errors::Error ErrNotEnabled = errors::New("ext_registry: installed, not enabled");

// The message names only the account, as in "installed, not enabled for ann". Wrapping
// ErrNotEnabled lets callers match the refusal with errors::Is without its own text entering the
// message.
errors::Error NotEnabledError(std::string_view extension, std::string_view account) {
  (void)extension;  // the refusal carries the name beside it
  return errors::WrapAll("installed, not enabled for " + std::string(account), {ErrNotEnabled});
}

errors::Status RequireRootSecureFile(const std::string& path) {
  return root_secure::RequireRootSecureExec("extension file", path);
}

// When set, Production uses its result as the machine root. When empty, the channel's
// SystemExtensions folder is used.
std::function<std::string()> machineRoot;

Roots Production() {
  Roots r;
  r.names = paths::CurrentNames();
  r.machine_root = machineRoot ? machineRoot() : r.names.SystemExtensions();
  r.secure = RequireRootSecureFile;
  r.allow_path = tenant::policy::CurrentFiles().extensions_allow;
  r.machine_owner = 0;
  return r;
}

// The machine registry carries the root-secure file check and owner uid 0. The account registry
// gets neither.
extension::Registry Roots::Machine() const {
  extension::Registry reg;
  reg.root = machine_root;
  reg.scope = std::string(extension::kScopeMachine);
  reg.uid = machine_owner;
  reg.secure = secure;
  return reg;
}

// For example, home "/home/ann" on the production channel gives "/home/ann/.vormel/extensions".
// The secure check is left empty here.
extension::Registry Roots::AccountRegistry(std::string_view home, std::int64_t uid) const {
  // Home and the channel's two folder names alone: the account registry
  // never follows a moved user-data folder.
  extension::Registry reg;
  reg.root = std::string(home) + "/" + names.UserDir + "/" + names.UserExtensions;
  reg.scope = std::string(extension::kScopeAccount);
  reg.uid = static_cast<uid_t>(uid);
  return reg;
}

// Any scope other than "machine", including an unknown one, maps to the account's own registry.
extension::Registry Roots::RegistryFor(std::string_view scope, const Account& a) const {
  if (scope == extension::kScopeMachine) return Machine();
  return AccountRegistry(a.home, a.uid);
}

// A policy error, such as an allow file others may write, comes back as a failure. This keeps it
// apart from a plain false verdict.
errors::Result<bool> Roots::Allowed(std::string_view name, std::int64_t uid) const {
  tenant::policy::Verdict v = tenant::policy::ExtensionsAllowAt(allow_path, name, uid);
  if (v.err) return errors::Fail(v.err);
  return v.allowed;
}

// Parent of allow_path: "/etc/extensions-allow" gives "/etc", "/extensions-allow" gives "/", and a
// bare "extensions-allow" gives ".".
std::string Roots::ConfigDir() const {
  const auto at = allow_path.rfind('/');
  if (at == std::string::npos) return ".";
  if (at == 0) return "/";
  return allow_path.substr(0, at);
}

// Both arguments are ignored, so every scope and account gets the same release trust.
errors::Result<extension::Trust> Roots::Trust(std::string_view, const Account&) const {
  return extension::ReleaseTrust();
}

// A policy error is wrapped with the copy's name in front, as in "mail: tenant/policy: ...". A
// false verdict becomes NotEnabledError, so only a real "no" matches ErrNotEnabled.
errors::Result<Use> Roots::AllowedUse(const Account& a, const extension::Registry& machine,
                                      const extension::Installed& copy) const {
  auto ok = Allowed(copy.name, a.uid);
  if (!ok) return errors::Fail(errors::Wrap(copy.name, ok.error()));
  if (!*ok) return errors::Fail(NotEnabledError(copy.name, a.name));
  return Use{std::string(extension::kScopeMachine), machine, copy};
}

std::pair<std::vector<Use>, std::vector<Refusal>> Roots::Enabled(const Account& a) const {
  std::vector<Use> uses;
  std::vector<Refusal> refusals;
  // uid 0 reads no registry and gets a single account-scope refusal with an empty name.
  if (a.uid == 0) {
    refusals.push_back({"", std::string(extension::kScopeAccount), extension::ErrNeverAsRoot});
    return {uses, refusals};
  }
  const extension::Registry own = AccountRegistry(a.home, a.uid);
  std::vector<std::string> mine;
  // If the own registry cannot be listed, the whole account scope is refused under an empty name.
  // mine then stays empty, so no machine copy is shadowed.
  if (auto list = own.List(); !list) {
    refusals.push_back({"", std::string(extension::kScopeAccount), list.error()});
  } else {
    for (auto& c : *list) {
      mine.push_back(c.name);
      uses.push_back({std::string(extension::kScopeAccount), own, std::move(c)});
    }
  }
  // If the machine registry cannot be listed, the result keeps only the account's uses plus a
  // machine-scope refusal.
  const extension::Registry machine = Machine();
  auto list = machine.List();
  if (!list) {
    refusals.push_back({"", std::string(extension::kScopeMachine), list.error()});
    return {uses, refusals};
  }
  for (const auto& c : *list) {
    bool shadowed = false;
    // This is a linear scan of the own names for each machine copy; a name match skips the allow
    // check entirely.
    for (const auto& n : mine) shadowed = shadowed || n == c.name;
    if (shadowed) continue;  // the account's own copy wins, without a refusal
    auto u = AllowedUse(a, machine, c);
    if (u) {
      uses.push_back(std::move(*u));
    } else {
      refusals.push_back({c.name, std::string(extension::kScopeMachine), u.error()});
    }
  }
  return {uses, refusals};
}

// get is Registry::Get or Registry::GetForCheck. Only ErrNotInstalled from the own registry falls
// through to the machine. Any other own error, for example an untrusted file, is returned even
// when a machine copy is enabled.
errors::Result<Use> Roots::OptInWith(const Account& a, std::string_view name,
                                     errors::Result<extension::Installed> (extension::Registry::*get)(std::string_view)
                                         const) const {
  if (a.uid == 0) return errors::Fail(extension::ErrNeverAsRoot);
  const extension::Registry own = AccountRegistry(a.home, a.uid);
  auto got = (own.*get)(name);
  if (got) return Use{std::string(extension::kScopeAccount), own, std::move(*got)};
  if (!errors::Is(got.error(), extension::ErrNotInstalled)) return errors::Fail(got.error());
  const extension::Registry machine = Machine();
  auto m = (machine.*get)(name);
  if (!m) return errors::Fail(m.error());
  return AllowedUse(a, machine, *m);
}

errors::Result<Use> Roots::OptIn(const Account& a, std::string_view name) const {
  return OptInWith(a, name, &extension::Registry::Get);
}

errors::Result<Use> Roots::OptInForCheck(const Account& a, std::string_view name) const {
  return OptInWith(a, name, &extension::Registry::GetForCheck);
}

// The machine record is loaded first and the account's box decisions are appended after it. A load
// failure of either fails the whole merge. Client decisions are left unset.
errors::Result<extension::Overrides> Roots::BoxOverrides(const Account& a) const {
  auto m = Machine().Overrides();
  if (!m) return errors::Fail(m.error());
  auto own = AccountRegistry(a.home, a.uid).Overrides();
  if (!own) return errors::Fail(own.error());
  extension::Overrides out;
  out.v = 1;
  out.box = m->box;
  out.box.insert(out.box.end(), own->box.begin(), own->box.end());
  return out;
}

// Copies are declared in the order of uses, so own copies come before machine ones. A copy is
// skipped when it has no box part or its command list is empty.
std::pair<extension::Table, errors::Error> BoxTable(const std::vector<std::string>& reserved,
                                                    const std::vector<Use>& uses, const extension::Overrides& o) {
  std::vector<extension::Declared> declared;
  for (const auto& u : uses) {
    const auto& box = u.installed.manifest.box;
    if (!box || box->commands.empty()) continue;
    declared.emplace_back(u.installed.manifest.name, u.installed.receipt.installed_at, box->commands);
  }
  return extension::BuildTable(reserved, declared, o.box);
}

// The result is SystemBin joined with the Daemon name; nothing on disk is checked.
std::string VormeldBin(const channel::Names& names) { return names.SystemBin() + "/" + names.Daemon; }
std::string VormeldBin() { return VormeldBin(paths::CurrentNames()); }

// An empty client name returns "" without searching.
std::string VormelBinIn(const channel::Names& names, std::string_view path_env) {
  if (names.Client.empty()) return "";
  // Go's exec.LookPath: each PATH element in order, an empty one meaning the
  // current folder; the first regular executable file wins.
  std::string found;
  std::size_t start = 0;
  // Using "<=" lets the element after a trailing colon be tried, so "a::b" searches "a", ".", "b".
  // An empty PATH searches "." once.
  while (start <= path_env.size()) {
    std::size_t end = path_env.find(':', start);
    if (end == std::string_view::npos) end = path_env.size();
    std::string dir(path_env.substr(start, end - start));
    if (dir.empty()) dir = ".";
    const std::string cand = dir + "/" + names.Client;
    struct stat st{};
    // stat follows links, so a dangling link fails here and is skipped. Any execute bit counts,
    // whoever owns the file.
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      found = cand;
      break;
    }
    // When end equals size, start passes size and the loop stops.
    start = end + 1;
  }
  if (found.empty()) return "";
  char buf[PATH_MAX];
  // realpath makes the found path absolute and resolves every link. Any failure yields "".
  if (::realpath(found.c_str(), buf) == nullptr) return "";
  return buf;
}

std::string VormelBin() {
  // An unset PATH is treated as empty, which still searches the current folder.
  const char* p = std::getenv("PATH");
  return VormelBinIn(paths::CurrentNames(), p ? p : "");
}

}  // namespace vormel::ext_registry
