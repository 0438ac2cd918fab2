// `doctor`: the installation checked row by row, repaired under --fix.
// The checks and the report live in doctor_checks.
#include "daemon/cmd/vormeld/cli.h"
#include "daemon/cmd/vormeld/program_env.h"
#include "daemon/internal/doctor_checks/report.h"

namespace vormeld {
namespace {

vormel::errors::Status RunDoctor(const Args& args) { return vormel::doctor_checks::RunDoctor(ProgramEnv(), args); }

const Verb kDoctor{"doctor", RunDoctor};
const VerbFlags kDoctorFlags{"doctor", vormel::doctor_checks::RegisterDoctorFlags};

}  // namespace
}  // namespace vormeld
