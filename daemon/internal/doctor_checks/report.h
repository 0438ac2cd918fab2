// The `doctor` verb: its flags, the configuration of one run from the flags
// and the installed boot unit, and the report of the footing checks in
// their fixed order.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/doctor/doctor.h"
#include "core/errors/errors.h"
#include "core/protocol/pty_frame.h"
#include "daemon/internal/cli_help/flags.h"
#include "daemon/internal/doctor_checks/config.h"
#include "daemon/internal/offline_verbs/env.h"

namespace vormel::doctor_checks {

void RegisterDoctorFlags(cli_help::FlagSet& fs);

struct DiagnosticConfig {
  Config config;
  errors::Error err;  // ErrRegisterSocketUnknown beside a usable config
};
// From the flag values and the installed boot unit; a failure to find this
// account's home ends the construction.
errors::Result<DiagnosticConfig> NewDiagnosticConfig(const std::string& data_dir, const std::string& socket,
                                                     const std::string& register_socket, bool fix, bool yes);

// The identity a root re-read passes: all three or none.
errors::Result<std::optional<ServiceIdentity>> ParseServiceIdentity(std::int64_t uid, const std::string& user,
                                                                    const std::string& home);

// The "metrics" value: "thermal <word>", then cpu, memory and disk when
// read, and the reported mounts.
std::string HostStatsLine(const protocol::HostStats& sample);
std::string MountsPart(const protocol::HostStats& sample);
// The disk's name, else its mount, cleaned for a terminal.
std::string DiskLabel(std::string_view mount, std::string_view name);
// Replaceable for tests: one fresh host sample.
extern std::function<protocol::HostStats()> collectHostStats;

// The report into rows; the result is the first repair that failed.
errors::Status RenderDiagnostic(Config& c, doctor::Rows& rows);

// One run: the report, then the root re-run offers or the elevation note.
errors::Status ExecuteDoctor(Config& c, std::FILE* out);

// The verb: args are the words after "doctor".
errors::Status RunDoctor(const offline_verbs::Env& env, const std::vector<std::string>& args);

}  // namespace vormel::doctor_checks
