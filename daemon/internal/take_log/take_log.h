// take_log.json of a session folder: the last 200 changes of the writer
// role (who took it, how, from whom), oldest first, rewritten whole on
// every change. The broker is its only writer.
#pragma once

#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/protocol/session_records.h"

namespace vormel::take_log {

inline constexpr std::size_t kMaxEntries = 200;
inline constexpr std::size_t kMaxBytes = 8 << 20;

// "take_log: unreadable log": a log that exists but cannot be used (too
// large, not JSON); callers treat it as empty.
extern const errors::Error ErrUnreadableLog;

// The entries with a valid `how`, the newest 200. A missing file is none.
errors::Result<std::vector<protocol::SessionTakeLogEntry>> Read(std::string_view dir);
// Adds one entry; an unreadable log is started afresh.
errors::Status Append(std::string_view dir, const protocol::SessionTakeLogEntry& entry);

}  // namespace vormel::take_log
