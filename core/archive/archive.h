// Folders as gzip-compressed tar streams and back. Pack serves folder
// downloads; Unpack reads folder uploads and is the guard against hostile
// archives: names that leave the target, too many members, oversized files
// and streams that expand without end are refused, and anything that is not
// a plain file or a folder is ignored. Members are read exactly as the Go
// peers' archive/tar reads them (see tar.h), decided by their stored type
// flag: "0" is a file whatever its name, "5" a folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "core/protocol/stream.h"

namespace vormel::archive {

// Most file and folder members one Unpack hands on.
inline constexpr int MaxEntries = 10000;
// Largest file member.
inline constexpr std::int64_t MaxFileBytes = 104857600;
// Most bytes the tar stream may expand to, headers and skipped members
// included, so a small gzip stream cannot fill the disk or keep the reader
// busy: the 2 GiB a folder upload may hold plus room for every member's
// headers.
inline constexpr std::int64_t MaxExpandedBytes = 2147483648LL + 64LL * 1024 * 1024;

struct Limits {
  int entries = MaxEntries;
  std::int64_t file_bytes = MaxFileBytes;
  std::int64_t expanded_bytes = MaxExpandedBytes;
};

// Wrapped by the failure of a stream that expands past Limits::expanded_bytes.
extern const errors::Error ErrExpandLimit;  // "archive: archive expands past its byte limit"

// Called once per accepted member with the cleaned name, the permission bits
// (mode & 0777), whether it is a folder, and the content (nullptr for a
// folder). The content reader ends with errors::ErrEOF. An error returned
// ends Unpack with that error, unchanged.
using MemberFunc =
    std::function<errors::Status(std::string_view name, std::uint32_t perm, bool is_dir, protocol::Reader* content)>;

// Writes the folder, its base name first, as a tar.gz stream to sink. Only
// folders and regular files are written; links are not followed. A failure
// leaves a partial stream in the sink.
errors::Status Pack(protocol::Writer& sink, std::string_view folder);

// Reads a tar.gz stream and hands each folder and regular file to member, in
// archive order. What member already wrote stays when Unpack fails; the
// caller removes it.
errors::Status Unpack(protocol::Reader& source, const MemberFunc& member, const Limits& limits = {});

// path.Clean: the shortest lexically equal "/"-separated path ("" gives ".").
std::string CleanPath(std::string_view path);

}  // namespace vormel::archive
