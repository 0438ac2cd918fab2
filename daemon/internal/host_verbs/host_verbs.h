// The verbs that read or switch host settings and report on the host:
// `local` (the no-local marker), `shared-uploads` (the shared-uploads marker
// and its root-owned tree), `osmetrics` (one fresh host sample), the
// channel report, `version`'s text, and `socket`, `status` and `setup` on the
// doctor's configuration. Writers change only the configuration directory and only
// as root (or for a directory moved with VORMEL_SYSTEM_ETC by an ordinary
// account); readers need no root.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/errors.h"
#include "core/protocol/pty_frame.h"
#include "daemon/internal/cli_help/flags.h"
#include "daemon/internal/offline_verbs/account.h"
#include "daemon/internal/offline_verbs/env.h"

namespace vormel::host_verbs {

using Args = std::vector<std::string>;

// Replaceable for tests (osys::Override): the configuration directory the
// markers live in, the platform's shared directory a shared root must sit
// under, and the installed boot unit that passes `--no-local` (empty: none).
extern std::function<std::string()> configRoot;
extern std::function<std::string()> sharedDir;
extern std::function<std::string()> unitWithNoLocal;

// ---- local ----

errors::Status RunLocal(const offline_verbs::Env& env, const Args& args);

// ---- shared-uploads ----

// The `--root` flag.
void RegisterSharedUploadsFlags(cli_help::FlagSet& fs);
errors::Status RunSharedUploads(const offline_verbs::Env& env, const Args& args);
// Nothing when root may be named by `--root`: a valid shared root below the
// shared directory with no symbolic link on the way.
errors::Status ValidateSharedRootFlag(const std::string& root);
// Creates the root (0755) or accepts an existing one this uid could have
// made: a real directory it owns that group and others cannot write.
errors::Status EnsureSharedRoot(const std::string& root);
errors::Status AdoptableSharedRoot(const std::string& root, const struct stat& st, std::int64_t uid);

// ---- osmetrics ----

void RegisterOSMetricsFlags(cli_help::FlagSet& fs);
// Replaceable for tests: one fresh host sample.
extern std::function<protocol::HostStats()> collect;
errors::Status RunOSMetrics(const offline_verbs::Env& env, const Args& args);
// The sample as two-space indented JSON with a line end, or as text lines.
errors::Status WriteOSMetrics(std::FILE* out, bool json, const protocol::HostStats& sample);
// The operating system and processor words this program was built for
// ("linux", "amd64").
std::string PlatformWords();

// ---- socket, status and setup ----

// `socket`: the local-link path the doctor checks.
errors::Status RunSocket(const offline_verbs::Env& env, const Args& args);
// `status`: the doctor's report without repairs.
void RegisterStatusFlags(cli_help::FlagSet& fs);
errors::Status RunStatus(const offline_verbs::Env& env, const Args& args);
// `setup`: `doctor --fix`, then how the invoking account gets its first key
// enrolled; it fails only on bad arguments.
errors::Status RunSetup(const offline_verbs::Env& env, const Args& args);
errors::Status SetupTenantBootstrap(std::FILE* out);
// Replaceable for tests: the doctor run, the invoking account, its data
// directory and the number of keys it has enrolled there.
extern std::function<errors::Status(const offline_verbs::Env&, const Args&)> runDoctor;
extern std::function<errors::Result<std::string>()> invokingUser;
extern std::function<errors::Result<offline_verbs::DataDir>()> resolveDataDir;
extern std::function<errors::Result<std::size_t>(const std::string& data_dir, const std::string& user)> countKeys;

// ---- version ----

// What `version` prints: the installed line ("<daemon> <stamp> (installed)",
// "; beta" inside the brackets on that channel), then "daemon not running"
// when nothing is recorded or the unit is not loaded, the same line with
// "; running" when the recorded build is this one, or the running build's
// line and the restart advice.
std::string VersionText(std::string_view daemon, std::string_view stamp, bool beta,
                        const std::optional<std::string>& running, bool loaded);

// ---- channel report ----

// The names and paths of this build's channel for one account, in the
// report's order.
errors::Result<std::vector<std::pair<std::string, std::string>>> ChannelReportRows(std::string_view name,
                                                                                   std::string_view home);
// The rows for the fixed example account, as key=value lines on out.
errors::Status RunChannelReport(std::FILE* out);

}  // namespace vormel::host_verbs
