/*
 * Stores the per-account quota record as indented JSON and works out when it is next due.
 * ReadRecord opens without following a final link or blocking, and refuses anything but a regular
 * file of at most kMaxRecord bytes. ReadOwnedRecord leaves those checks to
 * access_policy::ReadOwned for a given uid. Both decode with json::Unmarshal. DueAt, Interval and
 * the Add and ZeroTime helpers compute schedule times, and a record that cannot be read counts as
 * due now.
 */
#include "daemon/internal/harness_quota/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "daemon/internal/access_policy/owned_file.h"
#include "daemon/internal/acp_discovery/catalog.h"
#include "daemon/internal/atomic_file/atomic_file.h"

namespace vormel::harness_quota {

const errors::Error ErrRecordNotRegular = errors::New("harness_quota: record is not a regular file");
const errors::Error ErrRecordTooLarge = errors::New("harness_quota: record over 1 MiB");

namespace {

// Unix seconds of the year-one instant used as the zero time; IsZero needs the seconds to match
// and the nanoseconds to be zero.
constexpr std::int64_t kYearOneUnix = -62135596800;

errors::Result<Record> Decode(std::string_view data) {
  Record r;
  if (auto st = json::Unmarshal(data, r); !st) return errors::Fail(st.error());
  return r;
}

}  // namespace

gotime::Time ZeroTime() { return gotime::Time::Unix(kYearOneUnix); }
bool IsZero(const gotime::Time& t) { return t.sec == kYearOneUnix && t.nsec == 0; }
std::string Stamp(const gotime::Time& t) { return gotime::UTCStamp(t); }

gotime::Time Add(const gotime::Time& t, gotime::Duration d) {
  // The duration splits into whole seconds and a nanosecond remainder. Added to t.nsec, the
  // remainder can go past one second or below zero, and it is handed to Time::Unix as it is. The
  // result keeps t's offset.
  const std::int64_t ns = std::int64_t(t.nsec) + d.count() % 1'000'000'000;
  return gotime::Time::Unix(t.sec + d.count() / 1'000'000'000, ns).In(t.offset);
}

std::optional<gotime::Time> ParseTime(std::string_view s) {
  auto t = gotime::ParseRFC3339(s);
  if (!t) return std::nullopt;
  return *t;
}

errors::Result<Record> ReadRecord(const std::string& path) {
  // O_NOFOLLOW refuses a link as the last path part, and O_NONBLOCK keeps the open from waiting on
  // a FIFO, which fstat then rejects as not regular.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::PathError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return errors::Fail(ErrRecordNotRegular);
  std::string data;
  // One byte past the limit is enough to tell an oversized file without reading all of it: a read
  // that fills kMaxRecord + 1 bytes means too large.
  data.resize(kMaxRecord + 1);
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::PathError("read", path, errno));
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  if (got > kMaxRecord) return errors::Fail(ErrRecordTooLarge);
  data.resize(got);
  return Decode(data);
}

errors::Result<Record> ReadOwnedRecord(const std::string& path, std::int64_t uid) {
  auto got = access_policy::ReadOwned(path, uid, kMaxRecord);
  if (!got) return errors::Fail(got.error());
  return Decode(got->data);
}

errors::Status WriteRecord(const std::string& path, const Record& record) {
  auto text = json::MarshalIndent(record);
  if (!text) return errors::Fail(text.error());
  text->push_back('\n');
  return atomic_file::Write(path, *text, 0600);
}

gotime::Time DueAt(const Record& record) {
  // An updated_at that does not parse gives the zero time, so the record is due. next_at counts
  // only when it is earlier than updated_at plus kRecordCap; a missing or later next_at gives that
  // cap.
  auto updated = ParseTime(record.updated_at);
  if (!updated) return ZeroTime();
  const gotime::Time cap = Add(*updated, kRecordCap);
  auto next = ParseTime(record.next_at);
  if (!next || !(*next < cap)) return cap;
  return *next;
}

gotime::Time RecordDueAt(const std::string& path, const gotime::Time& now) {
  auto r = ReadRecord(path);
  // A record that cannot be read or decoded is due at now.
  return r ? DueAt(*r) : now;
}

gotime::Time OwnedRecordDueAt(const std::string& path, std::int64_t uid, const gotime::Time& now) {
  auto r = ReadOwnedRecord(path, uid);
  return r ? DueAt(*r) : now;
}

gotime::Duration Interval(const gotime::Time& measured, const gotime::Time& last_run, const gotime::Time& now,
                          const protocol::HarnessQuota& row) {
  // In seconds first: the zero time is too far back for nanoseconds.
  const std::int64_t secs = now.sec - last_run.sec;
  const bool over_hour = secs > 3600 || (secs == 3600 && now.nsec > last_run.nsec);
  if (IsZero(last_run) || over_hour) {
    return kRecordCap;
  }
  // For rows that are not signed in, not installed or have no reader, the short interval holds
  // only while the last run is after the last good measurement; otherwise the full cap is used.
  if (row.auth == "auth_required" || row.auth == "not_installed" || row.state == "no_reader") {
    return last_run > measured ? kShortInterval : kRecordCap;
  }
  return kShortInterval;
}

std::optional<std::string> KindOfProgram(std::string_view program) {
  // Only the part after the last slash is matched, lowercased: /usr/local/bin/Kimi gives kimi, and
  // a claude kind from KindOf is renamed claude-code.
  if (auto slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
  std::string name(program);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (name == "kimi") return name;
  auto kind = acp_discovery::KindOf(name);
  if (!kind) return std::nullopt;
  if (*kind == "claude") return std::string("claude-code");
  return kind;
}

}  // namespace vormel::harness_quota
