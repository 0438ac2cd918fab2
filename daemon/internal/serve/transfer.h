// The upload, download and exec streams of a serving process: the wiring of
// the three stream services to the account's storage, the account resolver
// and the connection's audit log.
#pragma once

#include <functional>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/control.h"
#include "daemon/internal/audit/audit.h"
#include "daemon/internal/broker/identity.h"
#include "daemon/internal/exec_serve/exec_serve.h"
#include "daemon/internal/serve/serve.h"
#include "daemon/internal/serve/stream.h"
#include "daemon/internal/spawn/spawn.h"

namespace vormel::serve {

// How exec finds the account it runs a program as (replaceable).
extern exec_serve::UserResolver execUserResolver;

// One upload into the account's upload tree; a completed one is audited.
// Without storage (ap null) the client hears that uploads are unavailable.
errors::Status ServeUpload(const context::Context& ctx, std::string_view account, Stream& stream,
                           spawn::AppendBackend* ap, audit::Recorder& rec);

// One download; a completed one is audited.
errors::Status ServeDownload(const context::Context& ctx, std::string_view account, Stream& stream,
                             spawn::DownloadBackend* backend, audit::Recorder& rec);

// A viewer device's upload or download stream: it may not write, and a
// download reads any file the account can read, which is more than a
// viewer's sessions. The init frame is read and answered with one
// "read-only device" acknowledgement; no storage is touched.
errors::Status RefuseViewerTransfer(std::string_view kind, Stream& stream);

// Serves the exec request f to its end frame (or the client's hang-up),
// with exactly one audit event.
errors::Status ExecLoop(const context::Context& ctx, std::string_view account, Stream& stream, audit::Recorder& rec,
                        const broker::AttachIdentity& who, const protocol::ControlFrame& f);

// Fills the upload, download and exec slots of opts with the streams
// above over the account's storage (either may be null: unavailable).
void UseTransfers(ServeOptions& opts, spawn::AppendBackend* ap, spawn::DownloadBackend* dl);

}  // namespace vormel::serve
