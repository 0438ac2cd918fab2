/*
 * Reads and writes one transfer record as a JSON file, and changes it with a read, change and
 * write cycle. Update takes a mutex for the path from a table shared by the whole process. It then
 * loads the record, or starts one from the sid when the file is missing, applies the caller's
 * change, stamps UpdatedAt and saves. The file is written through atomic_file. The mutex orders
 * callers only within this process.
 */
#include "daemon/internal/session_transfer/session_transfer.h"

#include <map>
#include <memory>
#include <mutex>

#include "core/gofmt/gofmt.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/tenant_types/file_io.h"

namespace vormel::session_transfer {

namespace {

// One lock per distinct path, kept for the life of the process.
std::mutex& PathLock(std::string_view path) {
  // The table is allocated and never freed, so the references PathLock returns stay valid to the
  // end of the process. std::less<> lets find take the string_view without building a string.
  static std::mutex table_mu;
  static auto* table = new std::map<std::string, std::unique_ptr<std::mutex>, std::less<>>();
  std::lock_guard lock(table_mu);
  auto it = table->find(path);
  // The first use of a path adds its mutex; every later use returns that same mutex.
  if (it == table->end()) it = table->emplace(std::string(path), std::make_unique<std::mutex>()).first;
  return *it->second;
}

}  // namespace

errors::Result<Xfer> Load(std::string_view path) {
  auto data = tenant_types::ReadFile(path);
  if (!data) return errors::Fail(gofmt::Errorf("session_transfer: read %s: %w", path, data.error()));
  Xfer x;
  if (auto st = json::Unmarshal(*data, x); !st) {
    return errors::Fail(gofmt::Errorf("session_transfer: parse %s: %w", path, st.error()));
  }
  return x;
}

errors::Status Save(std::string_view path, const Xfer& xfer) {
  auto text = json::MarshalIndent(xfer);
  if (!text) return errors::Fail(gofmt::Errorf("session_transfer: marshal: %w", text.error()));
  // The parent folder is made before the write, so the first save into a new xfer folder succeeds.
  if (auto st = tenant_types::MkdirAll(tenant_types::ParentDir(path), 0700); !st) {
    return errors::Fail(gofmt::Errorf("session_transfer: mkdir: %w", st.error()));
  }
  if (auto st = atomic_file::Write(path, *text, 0600); !st) {
    return errors::Fail(gofmt::Errorf("session_transfer: save: %w", st.error()));
  }
  return errors::Ok();
}

errors::Status Update(std::string_view path, std::string_view sid, std::chrono::system_clock::time_point now,
                      const std::function<void(Xfer&)>& change) {
  std::lock_guard lock(PathLock(path));
  Xfer x;
  // Only a missing file starts a fresh record. A damaged or unreadable file returns its error, so
  // the file is never overwritten.
  if (auto loaded = Load(path)) {
    x = *loaded;
  } else if (errors::Is(loaded.error(), errors::ErrNotExist)) {
    x.SID = std::string(sid);
  } else {
    return errors::Fail(loaded.error());
  }
  // A null change still stamps and saves the record.
  if (change) change(x);
  // The stamp comes after the change, so the change cannot set UpdatedAt. A time 100 s after the
  // epoch stores 100.
  x.UpdatedAt = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return Save(path, x);
}

}  // namespace vormel::session_transfer
