/*
 * Keeps per-session counters in a JSON file. LoadOrNew returns the saved record or a fresh one,
 * the Bump methods change it in memory, and Save writes it back atomically after creating the
 * parent folder. Nothing is persisted until Save is called.
 */
#include "daemon/internal/session_statistics/session_statistics.h"

#include "core/gofmt/gofmt.h"
#include "core/log/log.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/tenant_types/file_io.h"

namespace vormel::session_statistics {

namespace {

// Whole seconds since the epoch; fractions of a second are truncated.
std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

void Stats::BumpReestablish(std::chrono::system_clock::time_point now) {
  ReestablishCount++;
  UpdatedAt = UnixSeconds(now);
}

// BytesTotal is replaced by the given total, not added to.
void Stats::BumpShellExit(std::chrono::system_clock::time_point now, json::Int exit_code, std::int64_t output_bytes) {
  ShellExits++;
  LastExitCode = exit_code;
  BytesTotal = output_bytes;
  UpdatedAt = UnixSeconds(now);
}

errors::Result<Stats> Load(std::string_view path) {
  auto data = tenant_types::ReadFile(path);
  if (!data) return errors::Fail(gofmt::Errorf("session_statistics: read %s: %w", path, data.error()));
  Stats s;
  if (auto st = json::Unmarshal(*data, s); !st) {
    return errors::Fail(gofmt::Errorf("session_statistics: parse %s: %w", path, st.error()));
  }
  return s;
}

// A missing file quietly gives a fresh record. Any other load failure is logged, and the old
// counts are dropped in favour of a new record.
Stats LoadOrNew(std::string_view path, std::string_view sid, std::chrono::system_clock::time_point now) {
  auto loaded = Load(path);
  if (loaded) return *loaded;
  if (!errors::Is(loaded.error(), errors::ErrNotExist)) {
    log::Warn("session_statistics: stats file unreadable; starting fresh",
              {{"sid", sid}, {"path", path}, {"err", loaded.error()}});
  }
  Stats s;
  s.SID = std::string(sid);
  s.CreatedAt = s.UpdatedAt = UnixSeconds(now);
  // -1 rather than 0, which is itself a real exit code.
  s.LastExitCode = -1;
  return s;
}

errors::Status Save(std::string_view path, const Stats& stats) {
  auto text = json::MarshalIndent(stats);
  if (!text) return errors::Fail(gofmt::Errorf("session_statistics: marshal: %w", text.error()));
  // The parent folder is created with mode 0700 first, since the atomic write needs it to exist.
  if (auto st = tenant_types::MkdirAll(tenant_types::ParentDir(path), 0700); !st) {
    return errors::Fail(gofmt::Errorf("session_statistics: mkdir stats: %w", st.error()));
  }
  if (auto st = atomic_file::Write(path, *text, 0600); !st) {
    return errors::Fail(gofmt::Errorf("session_statistics: save: %w", st.error()));
  }
  return errors::Ok();
}

}  // namespace vormel::session_statistics
