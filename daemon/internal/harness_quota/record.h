// The account's quota record, harness-quota.json: the last reading of every
// harness kind, when it was saved and when the next reading falls due; and
// the schedule that says when one kind is due again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/gotime/gotime.h"
#include "core/json/json.h"
#include "core/protocol/quota.h"

namespace vormel::harness_quota {

extern const errors::Error ErrRecordNotRegular;  // "harness_quota: record is not a regular file"
extern const errors::Error ErrRecordTooLarge;    // "harness_quota: record over 1 MiB"

inline constexpr std::size_t kMaxRecord = 1048576;
inline constexpr gotime::Duration kRecordCap = std::chrono::minutes(30);
inline constexpr gotime::Duration kShortInterval = std::chrono::minutes(5);

struct Record {
  std::string updated_at;
  std::string next_at;
  std::vector<protocol::HarnessQuota> harnesses;

  VORMEL_JSON(Record, "harness_quota.Record", json::F(&S::updated_at, "updated_at"),
              json::F(&S::next_at, "next_at", json::OmitEmpty), json::F(&S::harnesses, "harnesses"));
};

// The zero instant (year 1), which the record writes as
// "0001-01-01T00:00:00Z" and every reader takes as "due at once".
gotime::Time ZeroTime();
bool IsZero(const gotime::Time& t);
// RFC 3339 in UTC, whole seconds, "Z".
std::string Stamp(const gotime::Time& t);
gotime::Time Add(const gotime::Time& t, gotime::Duration d);
// An RFC 3339 text, or nothing.
std::optional<gotime::Time> ParseTime(std::string_view s);

// No final link is followed and the open never blocks (a FIFO is refused
// right after); an open failure comes back unchanged, so a missing file can
// be told apart.
errors::Result<Record> ReadRecord(const std::string& path);
// The root parent's read: the record must be a regular file of uid with one
// link and no group or other bits, reached through a folder of the account.
errors::Result<Record> ReadOwnedRecord(const std::string& path, std::int64_t uid);
// Two-space indentation, one newline, written whole at mode 0600.
errors::Status WriteRecord(const std::string& path, const Record& record);

// next_at, capped at updated_at + 30 min; the zero time when updated_at is
// unreadable.
gotime::Time DueAt(const Record& record);
// now when the record cannot be read for any reason.
gotime::Time RecordDueAt(const std::string& path, const gotime::Time& now);
// The same through ReadOwnedRecord.
gotime::Time OwnedRecordDueAt(const std::string& path, std::int64_t uid, const gotime::Time& now);

// How long one kind waits after a reading: 30 min unless a harness of the
// kind ran within the hour; then 5 min, except that a kind needing a login,
// not installed or without a reader waits 30 min unless it ran since.
gotime::Duration Interval(const gotime::Time& measured, const gotime::Time& last_run, const gotime::Time& now,
                          const protocol::HarnessQuota& row);

// The quota kind of a program or harness name ("claude" is "claude-code").
std::optional<std::string> KindOfProgram(std::string_view program);

}  // namespace vormel::harness_quota
