// libFuzzer entry for the serve code's command-line inputs: the installed
// program's `version` line and the serve flags. Layout: a choice byte, then
// either the version output or the argument list, its arguments split at
// NUL bytes. Oracles: a version read is a single word no longer than the
// output, and the line it came from, written again, reads back the same; a
// flag list is either refused with a usage error that has a text, or
// accepted, and the flags written again in the "--flag=value" form parse to
// the same values.
// Built and run by `make fuzz`; seed corpus: daemon/internal/root_serve/testdata/fuzz/serve_inputs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/root_serve/options.h"
#include "daemon/internal/root_serve/run.h"

namespace rs = vormel::root_serve;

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

bool Same(const rs::RunFlags& a, const rs::RunFlags& b) {
  return a.data_dir == b.data_dir && a.socket == b.socket && a.register_socket == b.register_socket &&
         a.instance_id == b.instance_id && a.no_local == b.no_local && a.help == b.help;
}

void Version(std::string_view out) {
  auto v = rs::ParseInstalledBuildVersion(out);
  if (!v) return;
  if (v->empty() || v->size() > out.size()) std::abort();
  for (char c : *v) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') std::abort();
  }
  const std::string again = vormel::paths::CurrentNames().Daemon + " " + *v + " (installed)\n";
  auto back = rs::ParseInstalledBuildVersion(again);
  if (!back || *back != *v) std::abort();
}

void Flags(std::string_view rest) {
  auto f = rs::ParseServeFlags(SplitNul(rest));
  if (!f) {
    if (!vormel::errors::Is(f.error(), rs::ErrUsage) || f.error().Text().empty()) std::abort();
    return;
  }
  std::vector<std::string> again = {
      "--data-dir=" + f->data_dir,
      "--socket=" + f->socket,
      "--register-socket=" + f->register_socket,
      "--instance-id=" + f->instance_id,
      f->no_local ? "--no-local=true" : "--no-local=false",
  };
  if (f->help) again.push_back("--help");
  auto back = rs::ParseServeFlags(again);
  if (!back || !Same(*back, *f)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vormel::testsupport::FuzzInput in(data, size);
  if (in.Byte() % 2 == 0) {
    Version(in.Rest());
  } else {
    Flags(in.Rest());
  }
  return 0;
}
