// The host-setting and host-report verbs: `local`, `shared-uploads`,
// `osmetrics`, `socket`, `status`, `setup` and the hidden
// `--channel-report`. Their handlers live in host_verbs.
#include <cstdio>

#include "daemon/cmd/vormeld/cli.h"
#include "daemon/cmd/vormeld/program_env.h"
#include "daemon/internal/host_verbs/host_verbs.h"

namespace vormeld {
namespace {

using vormel::errors::Status;
namespace hv = vormel::host_verbs;

Status RunLocal(const Args& args) { return hv::RunLocal(ProgramEnv(), args); }
Status RunSharedUploads(const Args& args) { return hv::RunSharedUploads(ProgramEnv(), args); }
Status RunOSMetrics(const Args& args) { return hv::RunOSMetrics(ProgramEnv(), args); }
Status RunSocket(const Args& args) { return hv::RunSocket(ProgramEnv(), args); }
Status RunStatus(const Args& args) { return hv::RunStatus(ProgramEnv(), args); }
Status RunSetup(const Args& args) { return hv::RunSetup(ProgramEnv(), args); }
// Installers and support read it; any words after it are ignored.
Status RunChannelReport(const Args&) { return hv::RunChannelReport(stdout); }

const Verb kLocal{"local", RunLocal};
const Verb kSharedUploads{"shared-uploads", RunSharedUploads};
const Verb kOSMetrics{"osmetrics", RunOSMetrics};
const Verb kSocket{"socket", RunSocket};
const Verb kStatus{"status", RunStatus};
const Verb kSetup{"setup", RunSetup};
const VerbFlags kStatusFlags{"status", hv::RegisterStatusFlags};
const VerbFlags kSharedUploadsFlags{"shared-uploads", hv::RegisterSharedUploadsFlags};
const VerbFlags kOSMetricsFlags{"osmetrics", hv::RegisterOSMetricsFlags};
const HiddenMode kChannelReport{"--channel-report", RunChannelReport};

}  // namespace
}  // namespace vormeld
