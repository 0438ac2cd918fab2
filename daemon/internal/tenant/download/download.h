// What a download stream reads: the facts of a path (Stat) and its bytes
// (ReadBlob), a file from an offset or a folder packed on the fly as one
// gzip-compressed tar stream. Runs in the account's own child, as the
// account, so exactly what the account may read can be downloaded; the last
// element of the path is never followed when it is a link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "daemon/internal/spawn/spawn.h"
#include "daemon/internal/tenant_types/tenant_types.h"

namespace vormel::tenant::download {

// Most regular files one folder walk of Stat counts.
inline constexpr int kStatWalkBound = 100000;
inline constexpr std::size_t kReadPathMax = 4096;

// How a folder reader closed early ends its packing task.
extern const errors::Error ErrReaderClosed;  // "tenant/download: read blob: reader closed"

// Problems with the path itself are answered in Err of the result; the
// error is kept for the account check, an empty path and a done context.
errors::Result<tenant_types::StatResult> Stat(const context::Context& ctx, std::string_view user,
                                              std::string_view path);

// Mode "file" reads the file from Offset; mode "dir" packs the folder
// (Offset unused). The reader's Close waits for the packing task, so none
// outlives it.
errors::Result<std::unique_ptr<spawn::ReadCloser>> ReadBlob(const context::Context& ctx, std::string_view user,
                                                            const tenant_types::ReadRequest& req);

}  // namespace vormel::tenant::download
