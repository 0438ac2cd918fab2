/*
 * Keeps one JSON Record in last_attach.json inside a folder. Write marshals the record and
 * replaces the file atomically with mode 0600. Read decodes the file and maps a missing file to
 * ErrNoRecord, while other failures are wrapped with %w so their causes stay testable.
 */
#include "daemon/internal/last_attach/last_attach.h"

#include <cerrno>

#include "core/gofmt/gofmt.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/tenant_types/file_io.h"

namespace vormel::last_attach {

// Wraps an ENOENT leaf rather than errors::ErrNotExist itself: globals of
// other libraries may not be initialised yet, and the leaf matches it.
const errors::Error ErrNoRecord =
    errors::WrapAll("last_attach: no record: file does not exist", {errors::FromErrno(ENOENT)});

namespace {

std::string PathIn(std::string_view folder) {
  std::string p(folder);
  // Adds a slash only when missing, so "a" and "a/" both give "a/last_attach.json".
  if (p.empty() || p.back() != '/') p += '/';
  return p + "last_attach.json";
}

}  // namespace

errors::Status Write(std::string_view folder, std::string_view fp, std::string_view by, std::string_view via,
                     std::string_view kind, std::int64_t at) {
  Record r{std::string(fp), std::string(by), std::string(via), std::string(kind), at};
  auto text = json::Marshal(r);
  if (!text) return errors::Fail(gofmt::Errorf("last_attach: marshal: %w", text.error()));
  if (auto st = atomic_file::Write(PathIn(folder), *text, 0600); !st) {
    return errors::Fail(gofmt::Errorf("last_attach: write: %w", st.error()));
  }
  return errors::Ok();
}

errors::Result<Record> Read(std::string_view folder) {
  auto data = tenant_types::ReadFile(PathIn(folder));
  if (!data) {
    // Any failure matching ErrNotExist becomes the sentinel, so callers can test for "no record"
    // without looking at paths.
    if (errors::Is(data.error(), errors::ErrNotExist)) return errors::Fail(ErrNoRecord);
    return errors::Fail(gofmt::Errorf("last_attach: read: %w", data.error()));
  }
  Record r;
  if (auto st = json::Unmarshal(*data, r); !st)
    return errors::Fail(gofmt::Errorf("last_attach: decode: %w", st.error()));
  return r;
}

}  // namespace vormel::last_attach
