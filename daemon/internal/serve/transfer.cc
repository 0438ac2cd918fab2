/*
 * Wires the upload, download and exec stream services into ServeOptions and audits what they do.
 * An upload picks its backend from the init frame, a download is left to download_serve, and exec
 * is decoded, checked for the viewer role and then run by exec_serve. A transfer is audited only
 * when it completes, while each ExecLoop call writes exactly one exec record, refused or not.
 * Viewer transfers are refused only after the client's init frame has been read.
 */
#include "daemon/internal/serve/transfer.h"

#include "core/protocol/transfer.h"
#include "daemon/internal/download_serve/download_serve.h"
#include "daemon/internal/serve/replay.h"
#include "daemon/internal/serve/upload_backends.h"
#include "daemon/internal/tenant/account/account.h"
#include "daemon/internal/upload_serve/upload_serve.h"

namespace vormel::serve {

exec_serve::UserResolver execUserResolver = [](std::string_view name) { return tenant::account::ResolveUser(name); };

errors::Status ServeUpload(const context::Context& ctx, std::string_view account, Stream& stream,
                           spawn::AppendBackend* ap, audit::Recorder& rec) {
  // A null backend makes the upload service answer that uploads are unavailable. An archive upload
  // also needs storage that is an ArchiveBackend, and gets the same answer otherwise.
  upload_serve::Opener open =
      [&](const protocol::UploadInit& init) -> errors::Result<std::unique_ptr<upload_serve::AppendBackend>> {
    if (ap == nullptr) return nullptr;
    if (!init.archive) return NewUploadStreamBackend(ctx, ap, account, init);
    auto* ab = dynamic_cast<spawn::ArchiveBackend*>(ap);
    if (ab == nullptr) return nullptr;
    return NewArchiveBackend(ctx, ab, account, init);
  };
  // The stream serves as both reader and writer. The audit record is written only for a completed
  // upload, and before any error is returned, so a late failure still leaves the record.
  upload_serve::Result r = upload_serve::Serve(ctx, stream, stream, open);
  if (r.completed) rec.Upload(r.sid, r.dest, r.bytes);
  if (r.err) return errors::Fail(r.err);
  return errors::Ok();
}

errors::Status ServeDownload(const context::Context& ctx, std::string_view account, Stream& stream,
                             spawn::DownloadBackend* backend, audit::Recorder& rec) {
  download_serve::Result r = download_serve::Serve(ctx, stream, stream, account, backend);
  if (r.completed) rec.Download(r.sid, r.name, r.bytes);
  if (r.err) return errors::Fail(r.err);
  return errors::Ok();
}

errors::Status RefuseViewerTransfer(std::string_view kind, Stream& stream) {
  constexpr std::string_view kReadOnly = "read-only device";
  // Read first, so that the client, which sends its init before it reads,
  // finds the refusal rather than a stream closed under its write.
  (void)protocol::ReadTransferFrame(stream);  // whatever it held, the answer is the same
  if (kind == "upload") return protocol::WriteUploadAck(stream, false, kReadOnly);
  return protocol::WriteDownloadAck(stream, false, kReadOnly, 0);
}

namespace {

errors::Status RefuseExec(Stream& stream, audit::Recorder& rec, const broker::AttachIdentity& who,
                          const protocol::ControlFrame& f, std::string_view code, std::string_view text) {
  // A refusal is audited with an empty path and no exit code, and its code serves as the reason.
  rec.Exec(who.By, "", std::nullopt, code);
  exec_serve::Frame end;
  end.kind = std::string(exec_serve::kEnd);
  end.code = std::string(code);
  end.error = std::string(text);
  return protocol::WriteControl(stream, "exec", f.id, end);
}

}  // namespace

errors::Status ExecLoop(const context::Context& ctx, std::string_view account, Stream& stream, audit::Recorder& rec,
                        const broker::AttachIdentity& who, const protocol::ControlFrame& f) {
  exec_serve::Request req;
  // Decoding is checked before the role, so a viewer's malformed request is audited as bad_request
  // rather than read_only_device.
  if (auto st = f.Decode(req); !st) {
    return RefuseExec(stream, rec, who, f, "bad_request", "bad exec payload: " + st.error().Text());
  }
  if (who.Role == broker::kRoleViewer) return RefuseExec(stream, rec, who, f, "read_only_device", "read-only device");
  DrainedContext drained(ctx, stream);
  exec_serve::Outcome out = exec_serve::Serve(drained.ctx, stream, f.id, account, execUserResolver, req);
  const std::string path = req.argv.empty() ? "" : req.argv[0];
  // Only an end frame carries an outcome. Anything else, such as a hang-up before the end, is
  // audited as client_closed with no exit code.
  if (out.end && out.end->kind == exec_serve::kEnd) {
    std::optional<int> code;
    if (out.end->exit_code) code = static_cast<int>(*out.end->exit_code);
    rec.Exec(who.By, path, code, out.end->code);
  } else {
    rec.Exec(who.By, path, std::nullopt, "client_closed");
  }
  drained.cancel();
  if (out.err) return errors::Fail(out.err);
  return errors::Ok();
}

// The lambdas capture the backend pointers as given, so a null pointer makes that transfer kind
// unavailable for every call.
void UseTransfers(ServeOptions& opts, spawn::AppendBackend* ap, spawn::DownloadBackend* dl) {
  opts.upload = [ap](const KindCall& c) { return ServeUpload(c.ctx, c.account, c.stream, ap, c.rec); };
  opts.download = [dl](const KindCall& c) { return ServeDownload(c.ctx, c.account, c.stream, dl, c.rec); };
  opts.exec = [](const VerbCall& c) { return ExecLoop(c.ctx, c.account, c.stream, c.rec, c.who, c.frame); };
}

}  // namespace vormel::serve
