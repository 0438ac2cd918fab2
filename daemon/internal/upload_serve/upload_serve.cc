/*
 * Serves one upload stream. A Session reads the init frame, checks destination, size and resume
 * id, and asks the Opener for a backend. It then writes the starting offset, appends data frames
 * until an end frame, and ends with at most one acknowledgement. Once a backend is open, every end
 * is chosen by the cause. A broken stream or ended context calls Keep on a resumable backend or
 * Abort on a plain one. Anything wrong the client sent calls Abort. The Result records sid, dest,
 * bytes and whether Finalize succeeded.
 */
#include "daemon/internal/upload_serve/upload_serve.h"

#include <string>

#include "core/gofmt/gofmt.h"
#include "daemon/internal/paste_dest/paste_dest.h"

namespace vormel::upload_serve {

// Checked against the declared total and the running byte count; the default is 2 GiB.
std::int64_t maxUploadBytes = 2147483648LL;

const errors::Error ErrUploadBusy = errors::New("upload_serve: another stream is writing this upload");

namespace {

constexpr std::string_view kPrefix = "upload_serve";
constexpr std::size_t kNameMax = 255;

// The only refusal texts the client hears, sent as the ack's error field.
constexpr std::string_view kProtocolError = "protocol error";
constexpr std::string_view kRejectedDest = "rejected dest";
constexpr std::string_view kTooLarge = "too large";
constexpr std::string_view kBusy = "upload busy";
constexpr std::string_view kUnavailable = "uploads unavailable";
constexpr std::string_view kWriteFailed = "write failed";
constexpr std::string_view kSizeMismatch = "size mismatch";

// Encodes the offset as 8 big-endian bytes; offset 3 becomes seven zero bytes then 0x03, which the
// tests show as "offset:3/8".
std::string OffsetBody(std::int64_t offset) {
  std::string b(8, '\0');
  auto v = static_cast<std::uint64_t>(offset);
  for (int i = 7; i >= 0; --i) {
    b[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return b;
}

class Session {
 public:
  Session(const context::Context& ctx, protocol::Reader& in, protocol::Writer& out) : ctx_(ctx), in_(in), out_(out) {}

  Result Run(const Opener& open) {
    auto first = protocol::ReadTransferFrame(in_);
    if (!first || first->type != protocol::TransferUploadInit) return Refuse(kProtocolError);
    auto init = protocol::DecodeUploadInit(first->body);
    if (!init) return Refuse(kProtocolError);
    // Recorded before any check, so a refused result still names the session and destination.
    res_.sid = init->sid;
    res_.dest = init->dest;
    if (!ValidateBlobFilename(init->dest, init->archive)) return Refuse(kRejectedDest);
    // The bound is inclusive: 2147483648 passes, and 2147483649 or a negative size is refused.
    if (init->total_size < 0 || init->total_size > maxUploadBytes) return Refuse(kTooLarge);
    // The id is checked only for resumes; a plain upload's id such as "x" is never examined.
    if (init->resume && !IsUploadID(init->upload_id)) return Refuse(kProtocolError);

    // A missing opener is treated like one that returned no backend.
    auto opened = open ? open(*init) : errors::Result<std::unique_ptr<AppendBackend>>(nullptr);
    // errors::Is matches ErrUploadBusy through wrapping; any other opener error reads as "uploads
    // unavailable".
    if (!opened) return Refuse(errors::Is(opened.error(), ErrUploadBusy) ? kBusy : kUnavailable);
    if (*opened == nullptr) return Refuse(kUnavailable);
    backend_ = std::move(*opened);
    // Non-null only when the same object also implements ResumableBackend; this decides Keep
    // versus Abort later. It does not own the object, which backend_ does.
    resumable_ = dynamic_cast<ResumableBackend*>(backend_.get());

    const std::int64_t offset = resumable_ ? resumable_->Offset() : 0;
    // If the offset frame cannot be written, the stream is treated as broken: the backend is kept
    // or aborted, no ack is attempted, and the write error goes to err.
    if (auto st = protocol::WriteTransfer(out_, protocol::TransferUploadOffset, OffsetBody(offset)); !st) {
      KeepOrAbort();
      res_.err = st.error();
      return res_;
    }
    return Receive(offset, init->total_size);
  }

 private:
  // count starts at the resume offset so that it reaches total as the whole size: offset 3 plus
  // "lo" gives 5.
  Result Receive(std::int64_t count, std::int64_t total) {
    for (;;) {
      // Checked before each read, so a context that ended before the first data frame still keeps
      // a resumable backend.
      if (ctx_.Done()) {
        KeepOrAbort();
        return Refuse(kProtocolError);
      }
      auto f = protocol::ReadTransferFrame(in_);
      // End of input or a torn frame counts as a broken stream, not a client mistake.
      if (!f) {
        KeepOrAbort();
        return Refuse(kProtocolError);
      }
      if (f->type == protocol::TransferData) {
        count += static_cast<std::int64_t>(f->body.size());
        // The limit is checked before writing, so the frame that crosses it is never written: with
        // limit 10, 6+5=11 is refused and only the first 6 bytes are stored.
        if (count > maxUploadBytes) return AbortWith(kTooLarge);
        if (!backend_->WriteChunk(f->body)) return AbortWith(kWriteFailed);
        continue;
      }
      if (f->type == protocol::TransferEnd) {
        // A wrong size aborts even a resumable backend, since the client declared a total the
        // bytes do not match.
        if (count != total) return AbortWith(kSizeMismatch);
        if (!backend_->Finalize()) return AbortWith(kWriteFailed);
        res_.bytes = count;
        res_.completed = true;
        // completed stays true even if the ack cannot be written; err then carries the write
        // error.
        if (auto st = protocol::WriteUploadAck(out_, true, ""); !st) res_.err = st.error();
        return res_;
      }
      // Any frame type other than data or end aborts.
      return AbortWith(kProtocolError);
    }
  }

  // Only for a broken stream: every refusal of what the client sent aborts.
  void KeepOrAbort() {
    if (resumable_ != nullptr) {
      (void)resumable_->Keep();  // the backend logs what it could not keep
    } else {
      (void)backend_->Abort();  // the backend logs what it left behind
    }
  }

  Result AbortWith(std::string_view why) {
    (void)backend_->Abort();  // the backend logs what it left behind
    return Refuse(why);
  }

  // Writes the one negative ack; if that write fails, the error goes into err.
  Result Refuse(std::string_view why) {
    if (auto st = protocol::WriteUploadAck(out_, false, why); !st) res_.err = st.error();
    return res_;
  }

  const context::Context& ctx_;
  protocol::Reader& in_;
  protocol::Writer& out_;
  std::unique_ptr<AppendBackend> backend_;
  ResumableBackend* resumable_ = nullptr;
  Result res_;
};

// Lower-case digits only, so upper-case ids fail IsUploadID.
bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool IsUploadID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!Hex(c)) return false;
  }
  return true;
}

// A trailing slash shows up as an empty last segment, which is how the name and dated forms are
// told apart from other shapes.
errors::Status ValidateArchiveDest(std::string_view dest) {
  constexpr std::string_view kUploads = "uploads/";
  if (dest.find('\0') != std::string_view::npos) {
    return errors::Fail(gofmt::Errorf("%s: archive dest %q has a NUL byte", kPrefix, dest));
  }
  if (!dest.starts_with(kUploads)) {
    return errors::Fail(gofmt::Errorf("%s: archive dest %q must begin %q", kPrefix, dest, kUploads));
  }
  auto seg = paste_dest::Segments(dest);
  std::string_view name;
  if (seg.size() == 3 && seg[2].empty()) {
    name = seg[1];
  } else if (seg.size() == 4 && seg[3].empty()) {
    if (!paste_dest::IsDate(seg[1])) {
      return errors::Fail(gofmt::Errorf("%s: archive dest %q has a bad date segment %q", kPrefix, dest, seg[1]));
    }
    name = seg[2];
  } else {
    return errors::Fail(
        gofmt::Errorf("%s: archive dest %q must be uploads/<name>/ or uploads/<date>/<name>/", kPrefix, dest));
  }
  if (name.empty()) return errors::Fail(gofmt::Errorf("%s: archive dest %q has an empty name segment", kPrefix, dest));
  // A leading dot rejects both dotfiles and "..".
  if (name.front() == '.') {
    return errors::Fail(gofmt::Errorf("%s: archive dest name %q is a dotfile / traversal", kPrefix, name));
  }
  if (!paste_dest::AllNameChars(name)) {
    return errors::Fail(gofmt::Errorf("%s: archive dest name %q has a disallowed character", kPrefix, name));
  }
  return errors::Ok();
}

// Plain uploads follow the shared drop-destination rule; folders are first held to 1..255 bytes,
// then to the archive shape.
errors::Status ValidateBlobFilename(std::string_view dest, bool archive) {
  if (!archive) return paste_dest::ValidateUploadDest(kPrefix, dest);
  if (dest.empty() || dest.size() > kNameMax) {
    return errors::Fail(
        gofmt::Errorf("%s: blob filename length must be 1..%d, got %d", kPrefix, kNameMax, dest.size()));
  }
  return ValidateArchiveDest(dest);
}

Result Serve(const context::Context& ctx, protocol::Reader& in, protocol::Writer& out, const Opener& open) {
  return Session(ctx, in, out).Run(open);
}

}  // namespace vormel::upload_serve
