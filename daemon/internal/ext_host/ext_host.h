// The extension host of a per-account child: it serves `ext` streams (an
// action run with its output relayed as call frames, or a byte stream
// spliced to the extension's service socket) and lists the account's
// extensions for the handshake. Every stream is admitted afresh: not root,
// the account, the caller key's standing, the copy in use for the account,
// and the copy proven again from its kept signed evidence. A refused stream
// gets one refusal reply and an audit record; nothing runs and nothing is
// dialled. Extension code never runs as root.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/extension/registry.h"
#include "core/extension/trust.h"
#include "core/protocol/handshake.h"
#include "daemon/internal/aqua_host/aqua_host.h"
#include "daemon/internal/daemon/manager.h"
#include "daemon/internal/ext_registry/ext_registry.h"
#include "daemon/internal/serve/serve.h"
#include "daemon/internal/tenant/account/account.h"

namespace vormel::ext_host {

namespace internal {
class AdmissionSlots;
}

// A caller key's standing in the account's enrolled keys.
struct Standing {
  std::string role;  // empty: owner
  bool found = false;
};

using KeyStandingFn = std::function<errors::Result<Standing>(std::string_view account, std::string_view fp)>;
using CodeSignFn =
    std::function<errors::Status(const context::Context&, const std::string& path, const std::string& team)>;

struct Config {
  ext_registry::Roots roots;
  // The trust set of a copy's evidence; absent: the release key alone.
  std::function<errors::Result<extension::Trust>(std::string_view scope, const ext_registry::Account&)> trust;
  // Default: the account of this process's effective uid only.
  std::function<errors::Result<tenant::account::ResolvedUser>(std::string_view name)> account;
  KeyStandingFn key_standing;  // absent: every key is refused
  CodeSignFn code_sign;        // absent: Mach-O files and service programs are refused
  // Starts a launch agent and waits for its socket. Default: the starter's own.
  std::function<errors::Status(const context::Context&, const aqua_host::Starter&)> ensure;
  bool launchd = false;  // whether this host has launchd
  std::string machine_agents_dir = "/Library/LaunchAgents";
  std::string vormeld_bin;
  std::function<std::optional<std::string>()> vormel_bin;  // default: none
  // The team id Mach-O action files must be signed by.
  std::string team;
  // The owner of a file from its stat record (none: -1).
  std::function<std::int64_t(const std::string& path, const struct stat* st)> owner_of;
  std::function<uid_t()> euid;
  std::function<std::chrono::system_clock::time_point()> now;
  // The peer uid of a connected unix socket, when the kernel reports it.
  std::function<std::optional<uid_t>(int fd)> peer_uid;

  // Admission proves a whole copy again (it reads and hashes every file),
  // so at most this many run at once, and one caller key holds at most
  // key_share of them; a stream waits for its turn at most admit_wait.
  std::size_t admit_slots = 8;
  std::size_t key_share = 2;
  std::chrono::nanoseconds admit_wait = std::chrono::seconds(10);
};

// KeyStanding over the account's enrolled keys in the data directory.
KeyStandingFn KeyStandingIn(std::string data_dir);

// At most 1024 bytes of valid UTF-8: runs of bytes that are not UTF-8
// become "?", and a longer text is cut where a character begins.
std::string Clip(std::string_view text);

// The refusal reasons sent to clients.
inline constexpr std::string_view kNoService = "no service";
inline constexpr std::string_view kNotInstalled = "not installed";
inline constexpr std::string_view kUntrustedKey = "untrusted key";
inline constexpr std::string_view kNotEnabled = "installed, not enabled";
inline constexpr std::string_view kEvidenceFailed = "evidence check failed";
inline constexpr std::string_view kNoSuchAction = "no such action";
inline constexpr std::string_view kViewerKey = "viewer key";
inline constexpr std::string_view kRoleTooLow = "role too low";
inline constexpr std::string_view kOtherAccountSocket = "another account's socket";

class Host final : public daemon::ExtHost {
 public:
  explicit Host(Config cfg);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  errors::Status Serve(const context::Context& ctx, const Request& req, serve::Stream& stream) override;
  std::vector<protocol::ExtensionInfo> Advertise(std::string_view account) override;

  const Config& config() const { return cfg_; }

  struct Refusal {
    std::string reason;
    std::string detail;
    std::string file;
  };
  struct Admission;

 private:
  struct Flight;

  std::optional<Refusal> Admit(const context::Context& ctx, const Request& req, Admission& out) const;
  errors::Status Refuse(serve::Stream& w, const Refusal& r, const Request& req) const;

  // release ends the admission slot once the run is prepared.
  errors::Status Call(const context::Context& ctx, serve::Stream& stream, const Request& req, const Admission& a,
                      const std::function<void()>& release);
  errors::Status StreamService(const context::Context& ctx, serve::Stream& stream, const Request& req,
                               const Admission& a);

  // The stream path's steps.
  std::optional<Refusal> OpenService(const context::Context& ctx, const Admission& a, int* fd);
  std::optional<Refusal> CheckSocketDir(const std::string& home, const std::string& path, std::int64_t uid) const;
  Refusal SymlinkRefusal(const std::string& path, std::int64_t uid) const;
  std::optional<Refusal> SocketFile(const std::string& path, std::int64_t uid, bool* present) const;
  std::optional<Refusal> DialPresent(const std::string& path, std::int64_t uid, int* fd) const;
  std::optional<Refusal> Kickstart(const context::Context& ctx, const std::string& path, const Admission& a);
  std::optional<Refusal> StartService(const context::Context& ctx, const std::string& path, const Admission& a);
  std::optional<Refusal> CheckAgent(const context::Context& ctx, const Admission& a, std::string* label) const;
  std::optional<Refusal> RequireSecure(const std::string& path) const;

  Config cfg_;
  std::shared_ptr<internal::AdmissionSlots> slots_;

  std::mutex flights_mu_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

struct Host::Admission {
  tenant::account::ResolvedUser user;
  ext_registry::Account account;
  ext_registry::Use use;
  extension::Verified verified;
  extension::Trust trust;
  std::string role;
};

}  // namespace vormel::ext_host
