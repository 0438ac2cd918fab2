// vormeld: the hidden `holder` mode runs one terminal session; otherwise it
// prints its build stamp for now, the serving code lands later.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/buildinfo/buildinfo.h"
#include "core/channel/channel.h"
#include "daemon/cmd/vormeld/serve_verb.h"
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
  std::printf("vormeld %s (%s)\n", vormel::buildinfo::Version().c_str(), ch->c_str());
  if (verb != "version") std::printf("vormeld: %.*s: serving comes later\n", int(verb.size()), verb.data());
  return 0;
}
