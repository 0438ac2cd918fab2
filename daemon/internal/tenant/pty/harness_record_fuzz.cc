// libFuzzer entry for the files of a harness folder as they are read back:
// harness.json through loadHarnessRecord and the project folder's claim
// through ReadHarnessProject, each input the content of the real file in a
// scratch folder. Layout: a choice byte, then the file's content. Oracles:
// a refused record has a text; an accepted record saved again the writer's
// way loads back equal; the claim read is the file's first 256 bytes.
// Built and run by `make fuzz`; seed corpus: daemon/internal/tenant/pty/testdata/fuzz/harness_record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/tenant/pty/harness_record.h"

namespace pty = vormel::tenant::pty;
namespace testsupport = vormel::testsupport;

namespace {

testsupport::FuzzFolder& Scratch() {
  static testsupport::FuzzFolder f;
  return f;
}

void Record(const std::string& dir, std::string_view content) {
  testsupport::PutFile(dir + "/harness.json", content);
  auto rec = pty::loadHarnessRecord(dir);
  if (!rec) {
    if (rec.error().Text().empty()) std::abort();
    return;
  }
  if (auto st = pty::saveHarnessRecordFile(dir, *rec); !st) std::abort();
  auto back = pty::loadHarnessRecord(dir);
  if (!back || *back != *rec) std::abort();
}

void Project(const std::string& dir, std::string_view content) {
  testsupport::PutFile(dir + "/project", content);
  auto text = pty::ReadHarnessProject(dir);
  if (!text || *text != content.substr(0, 256)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testsupport::FuzzInput in(data, size);
  const std::uint8_t choice = in.Byte();
  const std::string dir = Scratch().Fresh();
  if (choice % 2 == 0) {
    Record(dir, in.Rest());
  } else {
    Project(dir, in.Rest());
  }
  return 0;
}
