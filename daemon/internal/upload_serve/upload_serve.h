// The server side of an upload stream: one file, or one folder packed as a
// tar.gz, into the account's upload tree. The service checks the init frame,
// asks its caller for a writing backend, tells the client where to start,
// takes the data frames and ends with one acknowledgement. What a refusal
// was about stays on this side: the client only hears a short reason.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/stream.h"
#include "core/protocol/transfer.h"

namespace vormel::upload_serve {

// The most bytes one upload may carry; a setting (tests lower it).
extern std::int64_t maxUploadBytes;  // 2 GiB

// An opener fails with this (wrapped or not) when another stream already
// writes the same resumable upload; the client hears "upload busy".
extern const errors::Error ErrUploadBusy;  // "upload_serve: another stream is writing this upload"

// Where the bytes go. Exactly one of Abort or Finalize (or Keep) ends it.
class AppendBackend {
 public:
  virtual ~AppendBackend() = default;
  // Discards what was written.
  virtual errors::Status Abort() = 0;
  // Makes the upload final.
  virtual errors::Status Finalize() = 0;
  virtual errors::Status WriteChunk(std::string_view data) = 0;
};

// A backend that can keep a broken upload for a later stream.
class ResumableBackend {
 public:
  virtual ~ResumableBackend() = default;
  // Stops, keeping what was written.
  virtual errors::Status Keep() = 0;
  // Bytes already held, from which the client continues.
  virtual std::int64_t Offset() const = 0;
};

// Gives the backend for an init (a null one: uploads are unavailable).
using Opener = std::function<errors::Result<std::unique_ptr<AppendBackend>>(const protocol::UploadInit& init)>;

struct Result {
  std::string sid;
  std::string dest;
  std::int64_t bytes = 0;  // the final size, counted from the resume offset
  bool completed = false;  // only after a successful Finalize
  errors::Error err;       // writing the last frame failed
};

// Serves one upload to its acknowledgement. A context that has ended is
// noticed between frames; a blocked read is ended by closing the stream.
Result Serve(const context::Context& ctx, protocol::Reader& in, protocol::Writer& out, const Opener& open);

// The destination rules: those of every dropped file for plain uploads, and
// uploads/<name>/ or uploads/<date>/<name>/ for a folder.
errors::Status ValidateBlobFilename(std::string_view dest, bool archive);
errors::Status ValidateArchiveDest(std::string_view dest);

// Upload ids of resumable uploads: 32 lower-case hexadecimal digits.
bool IsUploadID(std::string_view id);

}  // namespace vormel::upload_serve
