/*
 * Keeps one program's resume record in program_resume.json and a list of Owner entries in
 * program_resume_last.json inside a given directory, both as JSON. Load and LoadLast treat a
 * missing file as empty rather than as an error. Save and SaveLast replace the whole file through
 * atomic_file with mode 0600, and Remove deletes the record, accepting one already gone. InForce
 * ties a loaded record to the holder's current foreground program.
 */
#include "daemon/internal/resume_record/resume_record.h"

#include <unistd.h>

#include <cerrno>

#include "core/gofmt/gofmt.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/tenant_types/file_io.h"

namespace vormel::resume_record {

namespace {

std::string recordPath(std::string_view dir) { return std::string(dir) + "/program_resume.json"; }
std::string lastPath(std::string_view dir) { return std::string(dir) + "/program_resume_last.json"; }

}  // namespace

// A record applies only to the program it was saved for: PID and start must both match, since a
// PID alone can be reused by a later program. An empty Argv, or a foreground PID of 0 or below,
// never matches.
bool Record::InForce(const holder_state::State& state) const {
  if (Argv.empty() || !state.ForegroundProgram || state.ForegroundProgram->PID <= 0) return false;
  return state.ForegroundProgram->PID == PID && state.ForegroundProgram->Start == Start;
}

errors::Result<std::optional<Record>> Load(std::string_view dir) {
  auto data = tenant_types::ReadFile(recordPath(dir));
  if (!data) {
    // A missing file is the ordinary case of no record: an empty optional, not an error.
    if (errors::Is(data.error(), errors::ErrNotExist)) return std::optional<Record>{};
    return errors::Fail(gofmt::Errorf("resume_record: read: %w", data.error()));
  }
  Record r;
  // A file that exists but does not parse is reported as an error, not taken as no record.
  if (auto st = json::Unmarshal(*data, r); !st)
    return errors::Fail(gofmt::Errorf("resume_record: parse: %w", st.error()));
  return std::optional<Record>(std::move(r));
}

errors::Status Save(std::string_view dir, const std::vector<std::string>& argv, std::string_view cwd, json::Int pid,
                    std::int64_t start, std::int64_t time) {
  Record r{.Argv = argv, .Cwd = std::string(cwd), .PID = pid, .Start = start, .Time = time};
  auto text = json::Marshal(r);
  if (!text) return errors::Fail(gofmt::Errorf("resume_record: marshal: %w", text.error()));
  if (auto st = atomic_file::Write(recordPath(dir), *text, 0600); !st) {
    return errors::Fail(gofmt::Errorf("resume_record: save: %w", st.error()));
  }
  return errors::Ok();
}

errors::Status Remove(std::string_view dir) {
  const std::string path = recordPath(dir);
  // ENOENT counts as success, so removing a record that was never saved, or removing twice,
  // returns Ok.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return errors::Fail(gofmt::Errorf("resume_record: remove: %w", errors::PathError("remove", path, errno)));
  }
  return errors::Ok();
}

errors::Result<std::vector<Owner>> LoadLast(std::string_view dir) {
  auto data = tenant_types::ReadFile(lastPath(dir));
  if (!data) {
    // A missing file gives an empty list of owners.
    if (errors::Is(data.error(), errors::ErrNotExist)) return std::vector<Owner>{};
    return errors::Fail(gofmt::Errorf("resume_record: read last: %w", data.error()));
  }
  std::vector<Owner> owners;
  if (auto st = json::Unmarshal(*data, owners); !st) {
    return errors::Fail(gofmt::Errorf("resume_record: parse last: %w", st.error()));
  }
  return owners;
}

errors::Status SaveLast(std::string_view dir, const std::vector<Owner>& owners) {
  // An empty list is written as the literal "[]" without going through the encoder.
  std::string text = "[]";
  if (!owners.empty()) {
    auto enc = json::Marshal(owners);
    if (!enc) return errors::Fail(gofmt::Errorf("resume_record: marshal last: %w", enc.error()));
    text = std::move(*enc);
  }
  if (auto st = atomic_file::Write(lastPath(dir), text, 0600); !st) {
    return errors::Fail(gofmt::Errorf("resume_record: save last: %w", st.error()));
  }
  return errors::Ok();
}

}  // namespace vormel::resume_record
