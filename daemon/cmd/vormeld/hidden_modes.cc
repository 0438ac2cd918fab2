// The hidden modes the daemon starts itself in: `holder`, `child`,
// `harness-sweep` and `harness-host`. Each reports its own failure on
// standard error.
#include <cstdio>
#include <string>
#include <string_view>

#include "core/buildinfo/buildinfo.h"
#include "core/osys/memory.h"
#include "daemon/cmd/vormeld/cli.h"
#include "daemon/internal/child_serve/child_serve.h"
#include "daemon/internal/harness_host/host.h"
#include "daemon/internal/tenant/pty/args.h"
#include "daemon/internal/tenant/pty/harness_args.h"
#include "daemon/internal/tenant/pty/holder_child.h"

namespace vormeld {
namespace {

using namespace vormel;

constexpr int kUsage = 64;

// The holder has its standard streams on the null device when its starter
// made it; a failure text still helps anyone who runs it by hand.
errors::Status Holder(const Args& args) {
  if (auto cfg = tenant::pty::parseHolderArgs(args); !cfg) {
    std::fprintf(stderr, "vormeld: holder: %s\n", cfg.error().Text().c_str());
    return errors::Fail(Reported(kUsage));
  }
  if (auto st = tenant::pty::RunHolderChild(args); !st) {
    std::fprintf(stderr, "vormeld: holder: %s\n", st.error().Text().c_str());
    return errors::Fail(Reported(1));
  }
  return errors::Ok();
}

// A mode's error on standard error: usage errors exit 64 with the mode's
// help text.
errors::Status ModeResult(const errors::Status& st, std::string_view help = {}) {
  if (st) return errors::Ok();
  std::string text = st.error().Text();
  if (!text.starts_with("vormeld:")) text = "vormeld: " + text;
  std::fprintf(stderr, "%s\n", text.c_str());
  if (errors::Is(st.error(), child_serve::ErrUsage)) {
    std::fprintf(stderr, "%.*s", int(help.size()), help.data());
    return errors::Fail(Reported(kUsage));
  }
  return errors::Fail(Reported(1));
}

errors::Status Child(const Args& args) {
  // A thread per connection: the arenas are bounded before the first one.
  osys::BoundMallocArenas(osys::kServeMallocArenas);
  return ModeResult(child_serve::RunChild(args));
}

errors::Status HarnessSweep(const Args& args) {
  return ModeResult(child_serve::RunHarnessSweep(args), child_serve::kHarnessSweepHelp);
}

// Bad words fail before the host touches anything.
errors::Status HarnessHost(const Args& args) {
  if (auto parsed = tenant::pty::ParseHarnessHostArgs(args); !parsed) return ModeResult(errors::Fail(parsed.error()));
  return ModeResult(harness_host::RunHost(args, buildinfo::Version()));
}

const HiddenMode kHolder{"holder", Holder};
const HiddenMode kChild{"child", Child};
const HiddenMode kHarnessSweep{"harness-sweep", HarnessSweep};
const HiddenMode kHarnessHost{"harness-host", HarnessHost};

}  // namespace
}  // namespace vormeld
