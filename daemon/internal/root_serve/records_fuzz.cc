// libFuzzer entry for the records a root service reads back from its
// configuration directory: the register state and the pid, version and
// guard digest records, each input the content of the real file in a
// scratch folder. Layout: a choice byte, then the file's content. Oracles:
// an accepted register record has a state and a pid, and written again the
// writer's way reads back equal; a pid is positive, a version is trimmed and
// not empty, a digest is 64 lower-case hex digits, and each written again
// with the record writer reads back the same.
// Built and run by `make fuzz`; seed corpus: daemon/internal/root_serve/testdata/fuzz/records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/root_serve/records.h"
#include "daemon/internal/root_serve/register.h"

namespace rs = vormel::root_serve;
namespace testsupport = vormel::testsupport;

namespace {

testsupport::FuzzFolder& Scratch() {
  static testsupport::FuzzFolder f;
  return f;
}

bool Trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  return !s.empty() && !space(s.front()) && !space(s.back());
}

void Register(const std::string& dir, std::string_view content) {
  testsupport::PutFile(dir + "/register", content);
  auto r = rs::ReadRegisterState(dir);
  if (!r) std::abort();  // the file is there and readable
  if (!*r) return;
  if ((*r)->state.empty() || (*r)->pid <= 0) std::abort();
  auto text = vormel::json::MarshalIndent(**r);
  if (!text) std::abort();
  if (auto st = rs::WriteRunningRecord(dir, "register", *text); !st) std::abort();
  auto back = rs::ReadRegisterState(dir);
  if (!back || !*back || **back != **r) std::abort();
}

void Pid(const std::string& dir, std::string_view content) {
  testsupport::PutFile(dir + "/pid", content);
  auto p = rs::ReadRunningPid(dir);
  if (!p) return;
  if (*p <= 0) std::abort();
  if (auto st = rs::WriteRunningPid(dir, *p); !st) std::abort();
  auto back = rs::ReadRunningPid(dir);
  if (!back || *back != *p) std::abort();
}

void Version(const std::string& dir, std::string_view content) {
  testsupport::PutFile(dir + "/version", content);
  auto v = rs::ReadRunningVersion(dir);
  if (!v) return;
  if (!Trimmed(*v) || v->size() > content.size()) std::abort();
  if (auto st = rs::WriteRunningRecord(dir, "version", *v); !st) std::abort();
  auto back = rs::ReadRunningVersion(dir);
  if (!back || *back != *v) std::abort();
}

void Digest(const std::string& dir, std::string_view content) {
  testsupport::PutFile(dir + "/guard-version", content);
  auto d = rs::ReadRunningGuardDigest(dir);
  if (!d) return;
  if (d->size() != 64) std::abort();
  for (char c : *d) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
  }
  if (auto st = rs::WriteRunningRecord(dir, "guard-version", *d); !st) std::abort();
  auto back = rs::ReadRunningGuardDigest(dir);
  if (!back || *back != *d) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testsupport::FuzzInput in(data, size);
  const std::uint8_t choice = in.Byte();
  const std::string dir = Scratch().Fresh();
  const std::string_view content = in.Rest();
  switch (choice % 4) {
    case 0: Register(dir, content); break;
    case 1: Pid(dir, content); break;
    case 2: Version(dir, content); break;
    default: Digest(dir, content); break;
  }
  return 0;
}
