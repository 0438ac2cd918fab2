// vormeld: `serve` runs the daemon; the hidden modes `holder`, `child` and
// `harness-sweep` are what it starts; otherwise it prints its build stamp.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/buildinfo/buildinfo.h"
#include "core/channel/channel.h"
#include "daemon/cmd/vormeld/serve_verb.h"
#include "daemon/internal/child_serve/child_serve.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/tenant/policy/policy.h"
#include "daemon/internal/tenant/pty/args.h"
#include "daemon/internal/tenant/pty/holder_child.h"

namespace {

constexpr int kUsage = 64;

// The holder has its standard streams on the null device when its starter
// made it; a failure text still helps anyone who runs it by hand.
int Holder(const std::vector<std::string>& args) {
  if (auto cfg = vormel::tenant::pty::parseHolderArgs(args); !cfg) {
    std::fprintf(stderr, "vormeld: holder: %s\n", cfg.error().Text().c_str());
    return kUsage;
  }
  if (auto st = vormel::tenant::pty::RunHolderChild(args); !st) {
    std::fprintf(stderr, "vormeld: holder: %s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}

// A hidden mode's error on standard error: usage errors exit 64 with the
// mode's help text.
int ModeResult(const vormel::errors::Status& st, std::string_view help = {}) {
  if (st) return 0;
  std::string text = st.error().Text();
  if (!text.starts_with("vormeld:")) text = "vormeld: " + text;
  std::fprintf(stderr, "%s\n", text.c_str());
  if (vormel::errors::Is(st.error(), vormel::child_serve::ErrUsage)) {
    std::fprintf(stderr, "%.*s", int(help.size()), help.data());
    return kUsage;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto ch = vormel::channel::Parse(vormel::buildinfo::ChannelWord());
  if (!ch) {
    std::fprintf(stderr, "vormeld: %s\n", ch.error().Text().c_str());
    return 1;
  }
  vormel::paths::SetChannel(*ch);
  vormel::tenant::policy::SetChannelRoot(vormel::paths::CurrentNames().SystemEtc());
  std::string_view verb = argc > 1 ? argv[1] : "version";
  if (verb == "holder") return Holder(std::vector<std::string>(argv + 2, argv + argc));
  if (verb == "serve") return vormeld::RunServe(std::vector<std::string>(argv + 2, argv + argc));
  if (verb == "child")
    return ModeResult(vormel::child_serve::RunChild(std::vector<std::string>(argv + 2, argv + argc)));
  if (verb == "harness-sweep") {
    return ModeResult(vormel::child_serve::RunHarnessSweep(std::vector<std::string>(argv + 2, argv + argc)),
                      vormel::child_serve::kHarnessSweepHelp);
  }
  std::printf("vormeld %s (%s)\n", vormel::buildinfo::Version().c_str(), ch->c_str());
  if (verb != "version") std::printf("vormeld: %.*s: serving comes later\n", int(verb.size()), verb.data());
  return 0;
}
