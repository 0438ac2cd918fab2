/*
 * Assembles one uploaded file at a time from decoded blob frames. A header opens an upload once
 * its name and declared size pass their checks. Data frames then append to an in-memory buffer
 * capped at kMaxBlob, and an end frame hands the whole buffer to the caller's writer only when its
 * length equals the declared size. Every refusal sends one failure acknowledgement and returns to
 * idle, so the next header starts fresh. Data and end frames that arrive while idle are ignored
 * without an answer.
 */
#include "daemon/internal/pty_serve/blob.h"

#include "core/protocol/pty_frame.h"
#include "daemon/internal/paste_dest/paste_dest.h"

namespace vormel::pty_serve {

errors::Status ValidateBlobFilename(std::string_view name) { return paste_dest::ValidateUploadDest("pty_serve", name); }

void BlobAssembler::Idle() {
  active_ = false;
  name_.clear();
  declared_ = 0;
  data_.clear();
  // Releases the buffer reserved for the last upload, which can be up to kMaxBlob, so an idle
  // assembler holds no data memory.
  data_.shrink_to_fit();
}

void BlobAssembler::Fail(protocol::Writer& client, std::string_view message) {
  (void)protocol::WriteBlobAck(client, false, message);  // the client may be gone; the relay notices elsewhere
  Idle();
}

void BlobAssembler::Feed(const context::Context& ctx, protocol::Writer& client, const BlobWriter& writer,
                         std::string_view payload) {
  auto blob = protocol::DecodeBlob(payload);
  if (!blob) {
    if (active_) Fail(client, "malformed blob frame");
    return;
  }
  switch (blob->sub_type) {
    case protocol::BlobHeader:
      if (active_) return Fail(client, "unexpected header mid-upload");
      // The detailed text of the check reaches no client.
      if (!ValidateBlobFilename(blob->name)) return Fail(client, "rejected filename");
      if (blob->declared_size > kMaxBlob) return Fail(client, "declared size exceeds limit");
      active_ = true;
      name_ = blob->name;
      declared_ = blob->declared_size;
      // Reserving only after the limit check keeps this allocation at most kMaxBlob bytes.
      data_.reserve(declared_);
      return;
    case protocol::BlobData:
      if (!active_) return;
      if (data_.size() + blob->data.size() > kMaxBlob) return Fail(client, "upload exceeds limit");
      data_ += blob->data;
      return;
    case protocol::BlobEnd:
      if (!active_) return;
      if (data_.size() != declared_) return Fail(client, "size mismatch");
      if (!writer) return Fail(client, "uploads unavailable");
      if (!writer(ctx, name_, data_)) return Fail(client, "write failed");
      (void)protocol::WriteBlobAck(client, true, "");  // as for failures
      Idle();
      return;
    default: return;
  }
}

}  // namespace vormel::pty_serve
