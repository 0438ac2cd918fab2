// The verbs with which an account manages its own device keys without the
// daemon (`tenant`, `auth`, `devices`), and `service`, which prints the
// service definitions for the installer. Each takes the words after its
// verb and ends with an error; usage errors come from the Env's help tree.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/errors.h"
#include "core/protocol/device_records.h"
#include "daemon/internal/cli_help/flags.h"
#include "daemon/internal/offline_verbs/env.h"
#include "daemon/internal/service_unit/render.h"
#include "daemon/internal/tenant_store/keys.h"

namespace vormel::offline_verbs {

using Args = std::vector<std::string>;

errors::Status RunTenant(const Env& env, const Args& args);
errors::Status RunTenantAddKey(const Env& env, const Args& args);
errors::Status RunAuth(const Env& env, const Args& args);

errors::Status RunDevices(const Env& env, const Args& args);
errors::Status RunDevicesList(const Env& env, const Args& args);
errors::Status RunDevicesApprove(const Env& env, const Args& args);
errors::Status RunDevicesRole(const Env& env, const Args& args);
errors::Status RunDevicesRevoke(const Env& env, const Args& args);

errors::Status RunService(const Env& env, const Args& args);
errors::Status PrintBootUnit(const Env& env, const Args& args);
errors::Status PrintAquaAgent(const Env& env, const Args& args);

// The flag registrations, shared with help and docs.
void RegisterAuthFlags(cli_help::FlagSet& fs);
void RegisterAddKeyFlags(cli_help::FlagSet& fs);
void AddTenantFlags(cli_help::FlagSet& fs);
void RegisterApproveFlags(cli_help::FlagSet& fs);
void RegisterBootUnitFlags(cli_help::FlagSet& fs);
void RegisterAquaAgentFlags(cli_help::FlagSet& fs);

// The boot-unit settings a parsed `service print` flag set holds.
service_unit::BootUnitConfig BootUnitConfigFrom(const cli_help::FlagSet& fs);

// The `devices list` text (pending knocks numbered from 1, then enrolled
// keys with their admission); `no_devices` is what an empty account shows.
std::string FormatDevices(const std::vector<protocol::EnrolledKey>& enrolled,
                          const std::vector<protocol::PendingKey>& pending,
                          const std::map<std::string, tenant_store::Approval>& admissions,
                          std::string_view auth_synopsis);
std::string FormatNoDevices(std::string_view auth_synopsis);
std::string AdmissionColumn(const tenant_store::Approval* approval);
// The fingerprint `devices approve` means by arg: empty, the oldest knock;
// a number N, knock #N.
errors::Result<std::string> ResolveApproveArg(const std::vector<protocol::PendingKey>& pending, std::string_view arg);

}  // namespace vormel::offline_verbs
