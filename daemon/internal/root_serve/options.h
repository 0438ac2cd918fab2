// Small decisions every serving process takes the same way: what the
// handshake advertises (aqua_first, upload_root) and where the connection
// log goes, packed as connection-manager options; the shared-uploads
// sub-tree an account's child needs; and which build a daemon program is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/conn_log/conn_log.h"
#include "core/errors/errors.h"
#include "daemon/internal/daemon/manager.h"

namespace vormel::root_serve {

struct AquaFirstSetting {
  bool Value = false;       // sessions start in the graphical session by default
  std::string Raw;          // the value as written, trimmed
  bool Set = false;         // the key is present
  bool Recognised = false;  // present and "on" or "off"
  bool Applies = false;     // the platform has a graphical login session to start in
  std::string Path;         // config_dir + "/config"
};

// The `aqua_first` key of the configuration directory's "config" file.
AquaFirstSetting ReadAquaFirst(const std::string& config_dir, std::string_view goos);

// Answers aqua_first for every handshake, reading the setting anew each
// time; warns once per unrecognised value.
class AquaFirstAdvertiser {
 public:
  AquaFirstAdvertiser(std::string goos, std::function<std::string()> config_dir)
      : goos_(std::move(goos)), config_dir_(std::move(config_dir)) {}
  bool For(std::string_view account);

 private:
  std::string goos_;
  std::function<std::string()> config_dir_;
  std::mutex mu_;
  std::set<std::string, std::less<>> warned_;
};

// The connection log, the upload root and aqua_first, in that order.
std::vector<daemon::ManagerOption> AdvertisingOptions(std::string_view goos);

// The connection log of this process; a switched-off writer when no folder
// can be used.
std::shared_ptr<conn_log::Writer> OpenConnLog();
// Where the connection log goes: VORMELD_CONN_LOG_DIR, else (with HOME set)
// the "logs/daemon" folder of the process's own user root; none otherwise.
std::optional<std::string> ResolveConnLogDir();

// The account's upload tree, or empty (with a warning) when it cannot be named.
std::string AdvertisedUploadRootFor(std::string_view account);

// The account's folder under the shared-uploads root, when shared uploads
// are on (run as root before the account's child starts).
errors::Status PrepareTenantSharedSubTree(const std::string& user, std::uint32_t uid, std::uint32_t gid);

// The version of an installed daemon program ("<daemon> <version>
// (installed ...)" on the first line of its `version` output).
std::optional<std::string> ProbeBuildVersion(const std::string& program);
std::optional<std::string> ParseInstalledBuildVersion(std::string_view output);
// Replaceable: how long a probe may run.
extern std::chrono::nanoseconds probeLimit;

}  // namespace vormel::root_serve
