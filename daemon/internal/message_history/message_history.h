// An account's message history on disk: one append-only file per UTC
// calendar month ("<history>/<YYYY>/<MM>.jsonl"), one JSON line per message,
// receipt, notice, grant or refusal the account's message desk records.
// Only the account's own child touches these files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/errors/errors.h"
#include "core/protocol/message.h"
#include "core/safe_file/safe_file.h"

namespace vormel::message_history {

using TimePoint = std::chrono::system_clock::time_point;

// The history folder, asked afresh by every operation.
using DirFunc = std::function<errors::Result<std::string>()>;

struct Month {
  int Year = 0;
  int Month = 0;  // 1..12
  std::string Path;

  // The first instant of the following month, midnight UTC.
  TimePoint End() const;
  bool operator==(const message_history::Month&) const = default;
};

// Runs before a month's file is removed; an error keeps the file.
using Archive = std::function<errors::Status(const Month&)>;
// Does nothing and never fails.
errors::Status NoArchive(const Month&);

// now in UTC moved back by `days` calendar days; a count outside 1..365
// counts as 365.
TimePoint Cutoff(TimePoint now, int days);

// The longest line a month file may hold (a longer one fails the read).
inline constexpr std::size_t kMaxLine = std::size_t(1) << 20;

struct SweepResult {
  std::vector<Month> removed;
  errors::Error err;  // every month not archived or not removed, one per line
};

class Store {
 public:
  explicit Store(DirFunc dir) : dir_(std::move(dir)) {}

  // One line to the month file of the entry's own time (its UTC month).
  errors::Status Append(const protocol::HistoryEntry& entry);
  // Every entry of every month that ends after `since`, oldest month first,
  // each month in file order. Whole months: the first one's older entries
  // are included. A missing history folder gives no entries.
  errors::Result<std::vector<protocol::HistoryEntry>> Entries(TimePoint since);
  // Removes the month files that ended at or before Cutoff(now, days), each
  // after `archive` accepted it (an empty hook is NoArchive).
  SweepResult Sweep(TimePoint now, int days, const Archive& archive);

 private:
  errors::Result<std::string> Dir() const;

  std::mutex mu_;  // serialises every operation
  DirFunc dir_;
  // The month file the last append went to, kept open for the next one as
  // long as its path still names the same single-link regular file; a sweep
  // forgets it before it removes anything.
  std::string month_path_;
  safe_file::Fd month_fd_;
  dev_t month_dev_ = 0;
  ino_t month_ino_ = 0;
};

// The history folder of an account: "message/history" under its user root
// (with the channel's segment), refused unless the account is the process's
// own user (its effective uid) with an absolute home. Asked on every store
// operation, so it reads no policy file; creates nothing.
DirFunc AccountDir(std::string name);

// Go's RFC 3339 stamp of t in UTC with whole seconds ("2026-12-14T06:02:59Z").
std::string Stamp(TimePoint t);

}  // namespace vormel::message_history
