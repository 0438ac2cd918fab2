#include "daemon/internal/tenant/pty/harness_args.h"

#include "core/gofmt/gofmt.h"
#include "core/protocol/ids.h"

namespace vormel::tenant::pty {

errors::Result<harnessHostArgs> ParseHarnessHostArgs(const std::vector<std::string>& args) {
  harnessHostArgs out;
  std::string domain;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    std::string* slot = flag == "--project"    ? &out.project
                        : flag == "--data-dir" ? &out.data_dir
                        : flag == "--mode"     ? &out.mode
                        : flag == "--domain"   ? &domain
                                               : nullptr;
    if (slot == nullptr) return errors::Fail(gofmt::Errorf("tenant/pty: harness-host: unknown argument %q", flag));
    if (i + 1 >= args.size()) {
      return errors::Fail(gofmt::Errorf("tenant/pty: harness-host: %s needs a value", flag));
    }
    *slot = args[i + 1];
  }
  if (auto st = protocol::ValidateHarnessProject(out.project); !st) {
    return errors::Fail(gofmt::Errorf("tenant/pty: harness-host: %w", st.error()));
  }
  if (!out.mode.empty() && out.mode != "adopt" && out.mode != "next") {
    return errors::Fail(gofmt::Errorf("tenant/pty: harness-host: unknown mode %q", out.mode));
  }
  out.aqua = domain == "aqua";
  return out;
}

}  // namespace vormel::tenant::pty
