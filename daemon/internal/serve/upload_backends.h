// The writing backends an upload stream gets: a plain upload into a part
// with a fresh name, a resumable one whose part is named by the client's
// upload id and survives a broken stream, and a folder upload unpacked
// while it arrives into a hidden staging folder that is renamed into place
// at the end. All file work is the tenant backend's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/transfer.h"
#include "daemon/internal/spawn/spawn.h"
#include "daemon/internal/upload_serve/upload_serve.h"

namespace vormel::serve {

// Wrapped when a resumable upload's part or record cannot be read; the
// upload is then served from byte 0 under a fresh part.
extern const errors::Error ErrResumeUnreadable;  // "serve: the upload's part or record cannot be read for a resume"
extern const errors::Error ErrUploadTerminal;    // "serve: upload already terminal"
extern const errors::Error ErrArchiveTerminal;   // "serve: archive upload already terminal"

// The most bytes a folder upload may unpack to; a setting (tests lower it).
extern std::int64_t folderCeilingBytes;  // 2 GiB

// A resumable backend when resume is asked and the storage offers the
// resume operations, else a plain one.
errors::Result<std::unique_ptr<upload_serve::AppendBackend>> NewUploadStreamBackend(const context::Context& ctx,
                                                                                    spawn::AppendBackend* ap,
                                                                                    std::string_view user,
                                                                                    const protocol::UploadInit& init);
errors::Result<std::unique_ptr<upload_serve::AppendBackend>> NewPlainUploadBackend(const context::Context& ctx,
                                                                                   spawn::AppendBackend* ap,
                                                                                   std::string_view user,
                                                                                   const protocol::UploadInit& init);
errors::Result<std::unique_ptr<upload_serve::AppendBackend>> NewResumeBackend(const context::Context& ctx,
                                                                              spawn::AppendBackend* ap,
                                                                              spawn::ResumeBackend* resume,
                                                                              std::string_view user,
                                                                              const protocol::UploadInit& init);
errors::Result<std::unique_ptr<upload_serve::AppendBackend>> NewArchiveBackend(const context::Context& ctx,
                                                                               spawn::ArchiveBackend* ab,
                                                                               std::string_view user,
                                                                               const protocol::UploadInit& init);

// The folder a folder upload lands in, relative to the tree's uploads
// folder: the destination without "uploads/" and its trailing "/".
std::string ArchiveDestName(std::string_view dest);

}  // namespace vormel::serve
