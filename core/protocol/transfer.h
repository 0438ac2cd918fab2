// Transfer frames of the upload and download streams: a length frame whose
// payload is one type byte followed by the body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/protocol/stream.h"

namespace vormel::protocol {

// Every malformed transfer frame from a peer wraps this, so services can tell
// it from an I/O failure.
extern const errors::Error ErrInvalidTransferFrame;  // "protocol: invalid transfer frame"

// Frame types of the upload stream.
inline constexpr std::uint8_t TransferUploadInit = 1;    // client: JSON UploadInit
inline constexpr std::uint8_t TransferUploadOffset = 2;  // daemon: 8-byte signed big-endian resume offset
inline constexpr std::uint8_t TransferData = 3;          // the next bytes (both stream kinds)
inline constexpr std::uint8_t TransferEnd = 4;           // empty (both stream kinds)
inline constexpr std::uint8_t TransferUploadAck = 5;     // daemon: JSON UploadAck, last frame

// Frame types of the download stream.
inline constexpr std::uint8_t TransferDownloadInit = 16;     // client: JSON DownloadInit
inline constexpr std::uint8_t TransferDownloadMeta = 17;     // daemon: JSON DownloadMeta
inline constexpr std::uint8_t TransferDownloadProceed = 18;  // client: 8-byte offset
inline constexpr std::uint8_t TransferDownloadCancel = 19;   // client: body ignored
inline constexpr std::uint8_t TransferDownloadAck = 20;      // daemon: JSON DownloadAck

// Largest data body of one download frame.
inline constexpr std::size_t MaxDownloadChunk = 1048576;

struct UploadInit {
  std::string upload_id;  // the client's id; a resumable upload is found again by it
  std::string dest;       // destination name in the account's upload area
  std::int64_t total_size = 0;
  bool archive = false;  // the data is a folder archive to unpack
  std::string sid;       // the session the upload belongs to
  bool resume = false;   // continue an earlier upload with the same id

  VORMEL_JSON(UploadInit, "protocol.UploadInit", json::F(&S::upload_id, "upload_id"), json::F(&S::dest, "dest"),
              json::F(&S::total_size, "total_size"), json::F(&S::archive, "archive", json::OmitEmpty),
              json::F(&S::sid, "sid", json::OmitEmpty), json::F(&S::resume, "resume", json::OmitEmpty));
};

struct DownloadInit {
  std::string path;  // what to download
  std::string sid;   // session whose folder the path is relative to

  VORMEL_JSON(DownloadInit, "protocol.DownloadInit", json::F(&S::path, "path"),
              json::F(&S::sid, "sid", json::OmitEmpty));
};

struct DownloadMeta {
  std::string kind;        // "file" or "dir"
  std::string name;        // base name of what is sent
  std::int64_t size = 0;   // bytes of a file; 0 for a folder
  std::int64_t mtime = 0;  // Unix seconds
  json::Int entries = 0;   // entries of a folder
  std::string error;       // why the download cannot go on

  VORMEL_JSON(DownloadMeta, "protocol.DownloadMeta", json::F(&S::kind, "kind"), json::F(&S::name, "name"),
              json::F(&S::size, "size"), json::F(&S::mtime, "mtime"), json::F(&S::entries, "entries", json::OmitEmpty),
              json::F(&S::error, "error", json::OmitEmpty));
};

struct UploadAck {
  bool ok = false;
  std::string error;

  VORMEL_JSON(UploadAck, "protocol.UploadAck", json::F(&S::ok, "ok"), json::F(&S::error, "error", json::OmitEmpty));
};

struct DownloadAck {
  bool ok = false;
  std::string error;
  json::Int skipped = 0;

  VORMEL_JSON(DownloadAck, "protocol.DownloadAck", json::F(&S::ok, "ok"), json::F(&S::error, "error", json::OmitEmpty),
              json::F(&S::skipped, "skipped", json::OmitEmpty));
};

struct TransferFrame {
  std::uint8_t type = 0;
  std::string body;
};

// Sends the type byte and the body as one length frame; a body too large for
// a frame is refused before anything is written.
errors::Status WriteTransfer(Writer& w, std::uint8_t type, std::string_view body);

// Reads one transfer frame (at most MaxFrame). Read errors come back as they
// are; an empty payload is refused.
errors::Result<TransferFrame> ReadTransferFrame(Reader& r);

// Decode the JSON bodies of the init frames. Only the JSON is checked: names,
// sizes and ids are the services' business.
errors::Result<UploadInit> DecodeUploadInit(std::string_view body);
errors::Result<DownloadInit> DecodeDownloadInit(std::string_view body);

// The 8-byte offset of a proceed frame; negative offsets are refused.
errors::Result<std::int64_t> DecodeDownloadProceed(std::string_view body);

errors::Status WriteUploadAck(Writer& w, bool ok, std::string_view error_text);
errors::Status WriteDownloadMeta(Writer& w, std::string_view kind, std::string_view name, std::int64_t size,
                                 std::int64_t mtime, json::Int entries, std::string_view error_text);
errors::Status WriteDownloadAck(Writer& w, bool ok, std::string_view error_text, json::Int skipped);

}  // namespace vormel::protocol
