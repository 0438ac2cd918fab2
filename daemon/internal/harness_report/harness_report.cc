/*
 * Saves, loads and removes an agent's report of its session as JSON in a fixed file inside a
 * session folder. Save replaces the whole file atomically with mode 0600. Load and Remove both
 * treat a missing file as no report rather than as an error.
 */
#include "daemon/internal/harness_report/harness_report.h"

#include <unistd.h>

#include <cerrno>

#include "core/gofmt/gofmt.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/tenant_types/file_io.h"

namespace vormel::harness_report {

std::string Path(std::string_view folder) {
  std::string p(folder);
  // A trailing slash is not doubled. An empty folder gives "/harness_session.json".
  if (p.empty() || p.back() != '/') p += '/';
  return p + "harness_session.json";
}

errors::Status Save(std::string_view folder, std::string_view harness, std::string_view start_dir,
                    std::string_view session_id, std::string_view transcript,
                    std::chrono::system_clock::time_point received_at) {
  // The receive time is stored as nanoseconds since the epoch of the system clock.
  Report r{std::string(harness), std::string(start_dir), std::string(session_id), std::string(transcript),
           std::chrono::duration_cast<std::chrono::nanoseconds>(received_at.time_since_epoch()).count()};
  auto text = json::Marshal(r);
  if (!text) return errors::Fail(gofmt::Errorf("harness_report: marshal: %w", text.error()));
  if (auto st = atomic_file::Write(Path(folder), *text, 0600); !st) {
    return errors::Fail(gofmt::Errorf("harness_report: save: %w", st.error()));
  }
  return errors::Ok();
}

errors::Result<std::optional<Report>> Load(std::string_view folder) {
  auto data = tenant_types::ReadFile(Path(folder));
  if (!data) {
    // A missing file means no report: an empty optional with no error.
    if (errors::Is(data.error(), errors::ErrNotExist)) return std::optional<Report>();
    return errors::Fail(gofmt::Errorf("harness_report: read: %w", data.error()));
  }
  Report r;
  if (auto st = json::Unmarshal(*data, r); !st)
    return errors::Fail(gofmt::Errorf("harness_report: parse: %w", st.error()));
  return std::optional<Report>(std::move(r));
}

errors::Status Remove(std::string_view folder) {
  std::string p = Path(folder);
  // ENOENT counts as success, so removing twice in a row is fine.
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
    return errors::Fail(gofmt::Errorf("harness_report: remove: %w", errors::PathError("remove", p, errno)));
  }
  return errors::Ok();
}

}  // namespace vormel::harness_report
