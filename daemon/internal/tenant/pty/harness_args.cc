/*
 * Reads the harness-host verb's arguments as flag and value pairs into a harnessHostArgs, then
 * checks the project and the mode once the whole list is read.
 */
#include "daemon/internal/tenant/pty/harness_args.h"

#include "core/gofmt/gofmt.h"
#include "core/protocol/ids.h"

namespace vormel::tenant::pty {

errors::Result<harnessHostArgs> ParseHarnessHostArgs(const std::vector<std::string>& args) {
  harnessHostArgs out;
  // Steps by two so each flag takes the next entry as its value; a repeated flag overwrites the
  // earlier one, so the last one wins.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    if (i + 1 >= args.size()) {
      return errors::Fail(gofmt::Errorf("tenant/pty: harness-host: %s needs a value", flag));
    }
    const std::string& value = args[i + 1];
    if (flag == "--mode") {
      out.mode = value;
    } else if (flag == "--domain") {
      // Checked while reading, so a bad domain is reported even when an unknown flag follows it.
      if (value != "aqua") return errors::Fail(gofmt::Errorf("tenant/pty: harness-host: unknown domain %q", value));
      out.aqua = true;
    } else if (flag == "--project") {
      out.project = value;
    } else if (flag == "--data-dir") {
      out.data_dir = value;
    } else {
      return errors::Fail(gofmt::Errorf("tenant/pty: harness-host: unknown argument %q", flag));
    }
  }
  // Runs after the loop, so an empty list fails here, on the missing project.
  if (auto st = protocol::ValidateHarnessProject(out.project); !st) {
    return errors::Fail(gofmt::Errorf("tenant/pty: harness-host: %w", st.error()));
  }
  if (!out.mode.empty() && out.mode != "adopt" && out.mode != "next") {
    return errors::Fail(gofmt::Errorf("tenant/pty: harness-host: unknown mode %q", out.mode));
  }
  return out;
}

}  // namespace vormel::tenant::pty
