// The doctor's configuration: every value its checks read and every
// operating-system operation they call, as replaceable function values, so
// one installation is checked from the paths and seams set here. The checks
// of the daemon's own footing (boot unit, data directory, the retired
// helper, the register link, the local link, the Aqua rows) are methods.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel/channel.h"
#include "core/doctor/doctor.h"
#include "core/errors/errors.h"
#include "daemon/internal/elevate/command.h"
#include "daemon/internal/ext_registry/ext_registry.h"
#include "daemon/internal/gateway_probe/gateway_probe.h"
#include "daemon/internal/root_serve/register.h"
#include "daemon/internal/session_metadata/session_metadata.h"

namespace vormel::doctor_checks {

using Args = std::vector<std::string>;

// Given by flags (a root re-read) or adopted from sudo or doas.
struct ServiceIdentity {
  std::int64_t uid = 0;
  std::string user;
  std::string home;
};

struct Verdict {
  bool ok = false;
  std::string detail;
};
struct Coded {
  int code = 0;  // a doctor::Outcome
  std::string detail;
};
// A row with the repair block printed under it when it fails.
struct AccountVerdict {
  int code = 0;  // a doctor::Outcome
  std::string detail;
  std::string block;
};

// The service account's sessions against their holders, and the other
// tenants' folders, which only those tenants may read.
struct SessionTally {
  int total = 0, live = 0, alive = 0, interrupted = 0;
  std::vector<std::string> others;
  std::string err;  // the listing's error
  bool found = false, listed = false;
};

// What the register record says, and whether it is this installation's.
struct RegisterView {
  std::optional<root_serve::RegisterRecord> record;
  bool live = false;
  std::string refused_path;  // set alone when only root may read the record
};

extern const errors::Error ErrRegisterSocketUnknown;

struct Config {
  std::string data_dir;
  bool data_dir_fabricated = false;
  std::string data_dir_unresolved;
  std::string identity_dir;  // <etc>: the running records
  std::string socket_path;
  std::string register_socket;
  bool no_local_unit = false;
  bool no_local_marker = false;
  std::string local_socket;
  std::string probed_register_socket;
  std::string register_socket_block;
  std::string spawn_helper = "/usr/local/bin/vormel-spawn";
  std::string allowlist;
  std::string system_uid_allowlist;
  bool fix = false;
  bool yes = false;
  bool not_installed = false;
  errors::Error fix_err;
  std::chrono::nanoseconds restart_probe_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds restart_probe_interval = std::chrono::milliseconds(500);
  std::string goos;
  std::string home;
  std::int64_t uid = 0;
  std::int64_t service_uid = 0;
  std::string service_user;
  std::string service_group;
  std::string service_home;
  std::optional<ServiceIdentity> service_identity;
  std::string elevated_how;
  std::vector<std::string> refused;
  // The sessions row this run measured, and the one a root re-run was
  // handed by the invoking doctor.
  std::optional<Coded> measured_sessions;
  std::optional<Coded> relayed_sessions;
  std::string unit_exec_note;

  // Where this installation lives: the channel's names, the system unit's
  // folder, the canonical programs and the Aqua agent (tests point these at
  // a test root).
  channel::Names names;
  std::string system_unit_dir;
  std::string canonical_bin;
  std::string canonical_guard_bin;
  std::string system_local_socket;
  std::string aqua_agent_plist;

  doctor::ConsentFn consent;
  std::function<errors::Result<int>(const std::string& path)> owner_uid;
  std::function<errors::Status(const std::string& path, std::int64_t uid)> chown;
  std::function<errors::Result<std::string>(std::int64_t uid)> user_name;
  std::function<errors::Result<std::string>(std::int64_t uid)> user_group;
  std::function<errors::Result<std::string>(std::int64_t uid)> user_home;
  std::function<errors::Result<int>()> console_uid;
  std::function<errors::Status(const Args& argv)> run_cmd;  // output discarded
  std::function<errors::Result<std::string>(pid_t pid)> process_cmd;
  std::function<errors::Status(pid_t pid, int sig)> signal;
  std::function<errors::Status(std::string_view label, std::string_view plist, const doctor::ConsentFn&)>
      ensure_launchd;
  std::function<errors::Status(std::string_view unit, const doctor::ConsentFn&)> ensure_systemd;
  std::function<errors::Result<gateway_probe::Resolved>()> resolve_register_socket;
  std::function<errors::Result<std::optional<root_serve::RegisterRecord>>(const std::string& dir)> read_register_state;
  std::function<errors::Result<std::string>()> resolved_exec;
  std::function<errors::Result<std::string>()> executable;
  std::function<errors::Status(std::string_view what, std::string_view path)> require_root_secure_exec;
  std::function<bool(const std::string& path)> guard_present;
  std::function<errors::Result<std::int64_t>(const std::string& name)> lookup_tenant_uid;
  // An account's sessions; only that account may list them.
  std::function<errors::Result<std::vector<session_metadata::SessionInfo>>(const std::string& name)> list_sessions;
  // Whether a root re-run may be offered: not root, and a terminal to ask on.
  std::function<bool()> may_elevate;
  // Runs argv as root through the elevation chain, its output to the writer.
  std::function<errors::Status(const elevate::Writer& out, const Args& argv)> elevate_run;
  // The extension copies an account may use, and those it may not.
  std::function<std::pair<std::vector<ext_registry::Use>, std::vector<ext_registry::Refusal>>(
      const ext_registry::Account&)>
      box_parts;
  // The extension roots the enable repair writes to; empty: production's.
  std::function<ext_registry::Roots()> ext_roots;
  // The restart of the installed service; empty: the service restart of
  // `restart` built from the fields above.
  std::function<errors::Status()> restart_service;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;

  // ---- frame ----
  void ResolveServiceUser();
  bool ConsentTo(std::string_view question) const;
  bool AskConsent(std::string_view action) const { return ConsentTo("fix: " + std::string(action)); }
  void NoteRefused(const std::string& path);
  // Keeps the first repair failure.
  void SetFixErr(errors::Error err);
  errors::Status RestartService() const;

  // ---- accounts ----
  Coded CheckUserRoot() const;
  Coded CheckSharedUploads() const;
  Coded CheckTenants() const;
  // Shut-out tenant names and owner mismatches of the tenant folders.
  std::pair<std::vector<std::string>, std::vector<std::string>> TenantOwnershipProblems() const;
  Coded CheckSessions() const;
  // Entries are (name, is a folder) of the tenants folder.
  SessionTally TallySessions(const std::vector<std::pair<std::string, bool>>& entries) const;
  Coded SessionsVerdict(const SessionTally& t) const;
  std::pair<std::int64_t, std::string> CallerUID() const;
  std::pair<std::int64_t, std::string> TenantSubject() const;
  // The "tenant account" row: may the root daemon start a child for it.
  AccountVerdict CheckTenantAccount();
  AccountVerdict TenantFloorVerdict(std::int64_t subject, const std::string& name);
  AccountVerdict FixSystemUIDOptIn(std::int64_t subject, const std::string& name, const std::string& detail,
                                   const std::string& block);
  errors::Status WriteSystemUIDOptIn(std::int64_t subject) const;
  AccountVerdict SpawnAllowVerdict(std::int64_t subject);
  AccountVerdict AllowlistPermsVerdict(const std::string& path, bool have_status, mode_t mode) const;
  std::pair<bool, std::string> AppendSpawnAllowAsRoot(std::int64_t subject);
  std::pair<bool, std::string> ElevateSpawnAllow(std::int64_t subject);

  // ---- extensions ----
  ext_registry::Account ExtensionSubject() const;
  void RenderExtensionRows(doctor::Rows& rows);
  void RenderExtensionRefusal(doctor::Rows& rows, const ext_registry::Account& a, const ext_registry::Refusal& r);
  std::pair<bool, std::string> FixExtensionEnable(const std::string& name, const ext_registry::Account& a);
  std::pair<bool, std::string> ExtensionEnabledAfter(const std::string& path, const std::string& name,
                                                     const ext_registry::Account& a) const;

  // ---- root re-runs ----
  // The root re-run's words: this deployment's paths and service identity,
  // the measured sessions verdict, and --fix/--yes as given.
  errors::Result<Args> ElevatedArgv() const;
  // The argv when some path was refused and an elevation can be asked for.
  std::optional<Args> ElevationReady() const;
  // True when a root run's report stands in for this one.
  bool OfferRootReRead(const elevate::Writer& out) const;
  bool OfferRootFixReRun(const elevate::Writer& out) const;
  bool RunElevated(const elevate::Writer& out, const Args& argv, std::string_view label) const;
  // The refused paths and the sudo command that re-reads them.
  void WriteElevationNote(const elevate::Writer& out) const;

  // ---- boot unit ----
  std::string SystemUnitPath() const;
  std::string LegacyUnitPath() const;
  std::string BootUnitPath() const;
  std::string LegacyDomain() const;
  std::pair<bool, std::string> BootUnitLoaded() const;
  std::pair<bool, std::string> AskLoaded() const;
  // The "service" row: where the unit is loaded, or where it was looked for.
  std::string ServiceDetail(bool loaded, const std::string& domain) const;
  bool DataDirExists() const;
  std::string UnownedTreeReason() const;
  Verdict CheckBootUnit();
  Verdict CheckDaemonScheme() const;
  std::string BootUnitFailureDetail(bool exists, bool loaded, const std::string& path) const;
  // True when the install step stopped, with its detail.
  std::pair<bool, std::string> InstallMissingBootUnit(const std::string& path);
  Verdict LoadBootUnit(const std::string& path, bool existed_before);
  errors::Status LoadSystemUnit(const std::string& path, bool existed_before);
  errors::Status RenderBootUnitFile(const std::string& path);
  errors::Result<std::string> UnitExecPath();
  // The unreadable ExecStart lines of every installed systemd unit, as row
  // details.
  std::vector<std::string> BootUnitExecStartProblems() const;

  // ---- data directory and the retired helper ----
  Coded CheckDataDir();
  errors::Status CreateDataDir();
  Verdict CheckSpawnHelper();

  // ---- register link and local link ----
  Coded CheckRegisterSocket();
  Coded CheckTransport();
  Coded CheckLocalLink();
  std::string LocalLinkPath() const;
  std::string LocalLinkOffBy() const;
  Verdict CheckRegistered(bool boot_unit_ok, bool register_reachable, const RegisterView& view);
  Verdict InferRegistered(bool loaded, bool reachable, bool* from_record);
  Verdict AwaitRestartedRegistration(bool* from_record);
  Verdict FixStaleRunningVersion(const std::string& detail, std::string_view installed_version);

  // ---- register record and Aqua rows ----
  RegisterView RegisteredView() const;
  Verdict RegisteredFromRecord(const root_serve::RegisterRecord& rec) const;
  Verdict FixRegisteredFromRecord(const std::string& detail);
  Coded CheckAquaAgent() const;
  void RenderAquaRow(doctor::Rows& rows) const;
  Coded CheckAquaFirst() const;

  // The service manager's answer, kept until something this run does can
  // change it (a load or a restart).
  mutable std::optional<std::pair<bool, std::string>> loaded_memo;

  std::chrono::steady_clock::time_point Now() const;
  void Sleep(std::chrono::nanoseconds d) const;
};

// A configuration with this host's values and system seams (no paths of a
// deployment yet): goos from the host, the channel's names and locations,
// the account lookups, commands through the system's program folders.
Config SystemConfig();

// Puts this installation's locations into c (system unit folder, canonical
// programs, the retired helper, the local socket, the Aqua agent) from the
// channel's names. Alone in its file: test builds of the program link their
// own, which places a whole install in a test root.
void PlaceInstall(Config& c);

// The shared pieces of the row texts.
std::string RemoveRetiredHelperBlock(std::string_view path);
bool DirHasEntries(const std::string& path);
// A sessions verdict as one argument ("ok:<detail>" or "warn:<detail>");
// nothing for other outcomes or an empty detail.
std::optional<std::string> EncodeSessionsVerdict(const std::optional<Coded>& v);
errors::Result<std::optional<Coded>> DecodeSessionsVerdict(std::string_view text);
// Control characters dropped, each run of them between kept text one space.
std::string SanitizeVerdictDetail(std::string_view text);
void WriteRefusedPaths(const elevate::Writer& w, std::string_view explanation, const std::vector<std::string>& paths);
// The privileged commands that list uid in the allow list at path.
std::string AppendUIDBlock(const std::string& path, std::int64_t uid, const std::vector<std::string>& comments);
std::string TenantOwnershipBlock(const std::string& data_dir, const std::vector<std::string>& shut_out,
                                 const std::vector<std::string>& mismatches);
std::string GatewayNotFoundBlock(const std::vector<std::string>& lines);
std::string ExecStartRowDetail(std::string_view path, int line, std::string_view reason);
errors::Status DialRegisterSocket(const std::string& path, std::chrono::nanoseconds timeout);
bool VersionOlder(std::string_view a, std::string_view b);
std::optional<std::array<long, 3>> SemverParts(std::string_view v);
bool BootUnitIsRootScheme(bool from_system_path, std::string_view text);

// The host's operating-system word ("linux", "darwin", ...).
std::string HostOS();

}  // namespace vormel::doctor_checks
