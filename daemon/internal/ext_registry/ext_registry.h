// Where this installation keeps its extension registries, which installed
// copies an account may use, and the box commands those copies add to the
// daemon's command line. An account uses every copy in its own registry and
// a machine copy only where the root-owned extensions-allow file enables it
// for the account's uid; nothing is usable for uid 0. Every call reads the
// registries and the allow file afresh, so an enable takes effect at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/channel/channel.h"
#include "core/errors/errors.h"
#include "core/extension/registry.h"
#include "core/extension/routing.h"
#include "core/extension/trust.h"

namespace vormel::ext_registry {

// Matched by the refusal of a machine copy that extensions-allow does not
// enable for the asking account; the error's own text is
// "installed, not enabled for <account>".
extern const errors::Error ErrNotEnabled;  // "ext_registry: installed, not enabled"
errors::Error NotEnabledError(std::string_view extension, std::string_view account);

// The account that asks.
struct Account {
  std::int64_t uid = 0;
  std::string name;
  std::string home;
};

// A copy the account may use.
struct Use {
  std::string scope;  // "account" or "machine"
  extension::Registry registry;
  extension::Installed installed;
};

// A copy, or a whole scope (empty name), the account may not use.
struct Refusal {
  std::string name;
  std::string scope;
  errors::Error err;
};

struct Roots {
  channel::Names names;
  std::string machine_root;
  // The extra check of the machine registry's regular files.
  std::function<errors::Status(const std::string& path)> secure;
  std::string allow_path;  // the extensions-allow file
  uid_t machine_owner = 0;

  extension::Registry Machine() const;
  extension::Registry AccountRegistry(std::string_view home, std::int64_t uid) const;
  // The machine registry for "machine", else the account's own.
  extension::Registry RegistryFor(std::string_view scope, const Account& a) const;

  // Whether extensions-allow enables the extension for the uid.
  [[nodiscard]] errors::Result<bool> Allowed(std::string_view name, std::int64_t uid) const;
  // The folder that holds the extensions-allow file.
  std::string ConfigDir() const;
  // The release key alone, whatever the scope and account; never fails.
  [[nodiscard]] errors::Result<extension::Trust> Trust(std::string_view scope, const Account& a) const;

  // The copies the account may use (its own first, then the enabled machine
  // copies, each in name order) and the refusals in the order met.
  std::pair<std::vector<Use>, std::vector<Refusal>> Enabled(const Account& a) const;
  // One extension for the account: its own copy, else an enabled machine
  // copy.
  [[nodiscard]] errors::Result<Use> OptIn(const Account& a, std::string_view name) const;
  // The same for a caller that proves the copy at once: the copy is from
  // Registry::GetForCheck, its manifest read by
  // Installed::CheckTakingManifest.
  [[nodiscard]] errors::Result<Use> OptInForCheck(const Account& a, std::string_view name) const;
  // The box decisions of the machine registry followed by the account's, as
  // one version-1 record without client decisions.
  [[nodiscard]] errors::Result<extension::Overrides> BoxOverrides(const Account& a) const;

 private:
  errors::Result<Use> OptInWith(const Account& a, std::string_view name,
                                errors::Result<extension::Installed> (extension::Registry::*get)(std::string_view)
                                    const) const;
  errors::Result<Use> AllowedUse(const Account& a, const extension::Registry& machine,
                                 const extension::Installed& copy) const;
};

// This installation's roots: the running channel's names, the machine
// registry under its system root (owned by uid 0, each file root-secure),
// and the extensions-allow path the policy package holds now.
Roots Production();

// The machine registry folder Production names; empty for the channel's
// system root. Only a test build sets it.
extern std::function<std::string()> machineRoot;

// The root-secure check of one machine registry file.
errors::Status RequireRootSecureFile(const std::string& path);

// The box command table of the usable copies: copies without box commands
// add nothing; the registries' box decisions settle overlaps. The error
// joins the reserved-word faults; the table is whole even then.
std::pair<extension::Table, errors::Error> BoxTable(const std::vector<std::string>& reserved,
                                                    const std::vector<Use>& uses, const extension::Overrides& o);

// The daemon program under the channel's system root (not checked).
std::string VormeldBin(const channel::Names& names);
std::string VormeldBin();
// The channel's client program on PATH, absolute with every link resolved;
// empty when any step fails.
std::string VormelBinIn(const channel::Names& names, std::string_view path_env);
std::string VormelBin();

}  // namespace vormel::ext_registry
