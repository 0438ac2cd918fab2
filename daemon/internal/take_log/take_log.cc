/*
 * Reads and rewrites a session folder's take log, a JSON array of entries. Read opens it without
 * following a link, stops reading once it holds more than kMaxBytes, parses it, drops entries
 * whose how fails ValidateTakeHow, and keeps the newest kMaxEntries. Append validates the new
 * entry, refuses a symlinked path, and takes the current list from Read, where ErrUnreadableLog
 * counts as empty. It then adds the entry, trims again, and replaces the whole file atomically
 * with mode 0600.
 */
#include "daemon/internal/take_log/take_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/gofmt/gofmt.h"
#include "core/json/json.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/tenant/session/session.h"

namespace vormel::take_log {

const errors::Error ErrUnreadableLog = errors::New("take_log: unreadable log");

namespace {

std::string logPath(std::string_view dir) { return std::string(dir) + "/take_log.json"; }

// Trims from the front so the last kMaxEntries stay; 201 entries lose only the first.
void bound(std::vector<protocol::SessionTakeLogEntry>& entries) {
  if (entries.size() > kMaxEntries) entries.erase(entries.begin(), entries.end() - std::ptrdiff_t(kMaxEntries));
}

}  // namespace

errors::Result<std::vector<protocol::SessionTakeLogEntry>> Read(std::string_view dir) {
  const std::string path = logPath(dir);
  // O_NOFOLLOW makes a symlinked log fail to open instead of reading its target. O_NONBLOCK keeps
  // a FIFO at this path from blocking the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<protocol::SessionTakeLogEntry>{};
    return errors::Fail(gofmt::Errorf("take_log: open: %w", errors::PathError("open", path, errno)));
  }
  std::string data;
  char buf[65536];
  // At most one read goes past the limit. Any larger file ends with more than kMaxBytes in hand
  // and is refused below, without reading the rest.
  while (data.size() <= kMaxBytes) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return errors::Fail(gofmt::Errorf("take_log: read: %w", errors::PathError("read", path, code)));
    }
    if (n == 0) break;
    data.append(buf, std::size_t(n));
  }
  ::close(fd);
  if (data.size() > kMaxBytes) {
    return errors::Fail(gofmt::Errorf("%w: larger than %d bytes", ErrUnreadableLog, kMaxBytes));
  }
  std::vector<protocol::SessionTakeLogEntry> entries;
  if (auto st = json::Unmarshal(data, entries); !st) {
    return errors::Fail(gofmt::Errorf("%w: %v", ErrUnreadableLog, st.error()));
  }
  // Entries with an unknown how are dropped without failing the read, before trimming, so up to
  // 200 valid ones remain.
  std::erase_if(entries, [](const auto& e) { return !protocol::ValidateTakeHow(e.how); });
  bound(entries);
  return entries;
}

errors::Status Append(std::string_view dir, const protocol::SessionTakeLogEntry& entry) {
  if (auto st = protocol::ValidateTakeHow(entry.how); !st) return st;
  const std::string path = logPath(dir);
  if (auto st = tenant::session::RefuseSymlink(path); !st) return st;
  std::vector<protocol::SessionTakeLogEntry> entries;
  // Only ErrUnreadableLog is started afresh. An open or read failure stops Append, so such a file
  // is never overwritten.
  if (auto got = Read(dir)) {
    entries = std::move(*got);
  } else if (!errors::Is(got.error(), ErrUnreadableLog)) {
    return errors::Fail(got.error());
  }
  entries.push_back(entry);
  bound(entries);
  auto text = json::Marshal(entries);
  if (!text) return errors::Fail(gofmt::Errorf("take_log: marshal: %w", text.error()));
  if (auto st = atomic_file::Write(path, *text, 0600); !st) {
    return errors::Fail(gofmt::Errorf("take_log: write: %w", st.error()));
  }
  return errors::Ok();
}

}  // namespace vormel::take_log
