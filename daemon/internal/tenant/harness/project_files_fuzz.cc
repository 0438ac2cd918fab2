// libFuzzer entry for the files of a project folder the daemon reads as the
// account: the host record, the failed-upgrade note and one harness record.
// Pieces: the host record, the note, the record folder's name, the record.
// Oracles: a record is read only from a folder its id names and only for
// its own project; what is read turns into listing rows without fault; a
// note is taken only for the host lifetime it names.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/tenant/harness/hosts.h"

using namespace vormel;
namespace th = vormel::tenant::harness;

namespace {

testsupport::FuzzFolder& Scratch() {
  static testsupport::FuzzFolder f;
  return f;
}

void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

constexpr std::string_view kProject = "2026-12-16-demo";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testsupport::FuzzInput in(data, size);
  const std::string project_dir = Scratch().Fresh();
  const std::string_view host = in.Part(), note = in.Part();
  // The folder's name as a file name can be: letters and digits, so that
  // it is neither a path nor one of the host's own files.
  std::string folder;
  for (char c : in.Part().substr(0, 32)) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) folder += c;
  }
  if (folder.empty()) folder = "0123456789abcdef";
  testsupport::PutFile(project_dir + "/" + th::kSystem.hostRecordFile(), host);
  testsupport::PutFile(project_dir + "/" + th::kSystem.failedUpgradeFile(), note);
  const std::string record_dir = project_dir + "/" + folder;
  if (::mkdir(record_dir.c_str(), 0700) != 0) return 0;
  testsupport::PutFile(record_dir + "/harness.json", in.Rest());

  const bool failed = th::upgradeFailedFor(project_dir, th::kSystem);
  if (failed && note.empty()) Fail("an empty note reads as a failed upgrade");
  (void)th::hasLiveRecord(project_dir, th::kSystem);
  auto found = th::readRecords(project_dir, kProject);
  th::sortNewestFirst(found);
  for (const auto& f : found) {
    if (f.rec.project != kProject) Fail("a record of another project was read");
    if (f.rec.id.substr(0, 16) != folder) Fail("a record was read from a folder its id does not name");
    (void)th::infoOf(f.rec);
    (void)th::recordOf(f);
    (void)th::isLive(f.rec);
  }
  return 0;
}
