// Per-session transfer counters (bytes in and out, uploads, downloads),
// kept by the audit recorder in the account's "xfer" folder; the caller
// builds the path.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "core/json/json.h"

namespace vormel::session_transfer {

struct Xfer {
  std::string SID;
  std::int64_t UpdatedAt = 0;  // Unix seconds
  std::int64_t BytesIn = 0;
  std::int64_t BytesOut = 0;
  json::Int UploadCount = 0;
  std::int64_t UploadBytes = 0;
  json::Int DownloadCount = 0;
  std::int64_t DownloadBytes = 0;

  bool operator==(const Xfer&) const = default;

  VORMEL_JSON(Xfer, "session_transfer.Xfer", json::F(&S::SID, "sid"), json::F(&S::UpdatedAt, "updated_at"),
              json::F(&S::BytesIn, "bytes_in"), json::F(&S::BytesOut, "bytes_out"),
              json::F(&S::UploadCount, "upload_count"), json::F(&S::UploadBytes, "upload_bytes"),
              json::F(&S::DownloadCount, "download_count"), json::F(&S::DownloadBytes, "download_bytes"));
};

errors::Result<Xfer> Load(std::string_view path);
// Indented JSON, mode 0600; the parent folder is made (0700) when missing.
errors::Status Save(std::string_view path, const Xfer& xfer);
// Load (a missing file starts a record with only the sid), change, stamp
// and save, serialised per path within the process. Any other load failure
// is returned and nothing is written.
errors::Status Update(std::string_view path, std::string_view sid, std::chrono::system_clock::time_point now,
                      const std::function<void(Xfer&)>& change);

}  // namespace vormel::session_transfer
