// libFuzzer entry for the argument lists of the harness-host and holder
// modes. Layout: a choice byte, then the list, its arguments split at NUL
// bytes. Oracles: a refusal has a text; an accepted harness-host list has a
// valid project and a known mode, and written again as pairs parses to the
// same values; an accepted holder list has a valid session id, a known mode
// and a cwd of a valid shape, its encoding parses back with those values,
// and encoding that parses back to itself.
// Built and run by `make fuzz`; seed corpus: daemon/internal/tenant/pty/testdata/fuzz/harness_args.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/ids.h"
#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/spawn/spawn.h"
#include "daemon/internal/tenant/pty/args.h"
#include "daemon/internal/tenant/pty/harness_args.h"
#include "daemon/internal/tenant/session/session.h"

namespace pty = vormel::tenant::pty;

namespace {

std::vector<std::string> SplitNul(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  for (;;) {
    const std::size_t at = s.find('\0');
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

void HostArgs(const std::vector<std::string>& args) {
  auto a = pty::ParseHarnessHostArgs(args);
  if (!a) {
    if (a.error().Text().empty()) std::abort();
    return;
  }
  if (!vormel::protocol::ValidateHarnessProject(a->project)) std::abort();
  if (!a->mode.empty() && a->mode != "adopt" && a->mode != "next") std::abort();
  std::vector<std::string> again = {"--project", a->project, "--data-dir", a->data_dir, "--mode", a->mode};
  if (a->aqua) again.insert(again.end(), {"--domain", "aqua"});
  auto back = pty::ParseHarnessHostArgs(again);
  if (!back || back->project != a->project || back->data_dir != a->data_dir || back->mode != a->mode ||
      back->aqua != a->aqua) {
    std::abort();
  }
}

void HolderArgs(const std::vector<std::string>& args) {
  auto c = pty::parseHolderArgs(args);
  if (!c) {
    if (c.error().Text().empty()) std::abort();
    return;
  }
  if (!vormel::tenant::session::ValidateSid(c->sid)) std::abort();
  if (c->mode != pty::kModeSpawn && c->mode != pty::kModeReestablish) std::abort();
  if (!c->cwd.empty() && !vormel::spawn::ValidateCwdShape(c->cwd)) std::abort();
  auto once = pty::parseHolderArgs(pty::encodeHolderArgs(*c));
  if (!once || once->sid != c->sid || once->cols != c->cols || once->rows != c->rows || once->mode != c->mode ||
      once->cwd != c->cwd || once->aqua != c->aqua || once->aqua_downgrade != c->aqua_downgrade ||
      once->data_dir != c->data_dir || once->shell != c->shell || once->holder_version != c->holder_version) {
    std::abort();
  }
  auto twice = pty::parseHolderArgs(pty::encodeHolderArgs(*once));
  if (!twice || *twice != *once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vormel::testsupport::FuzzInput in(data, size);
  const std::uint8_t choice = in.Byte();
  const std::vector<std::string> args = SplitNul(in.Rest());
  if (choice % 2 == 0) {
    HostArgs(args);
  } else {
    HolderArgs(args);
  }
  return 0;
}
