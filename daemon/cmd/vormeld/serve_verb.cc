#include "daemon/cmd/vormeld/serve_verb.h"

#include <unistd.h>

#include <cstdio>

#include "core/buildinfo/buildinfo.h"
#include "daemon/internal/root_serve/run.h"

namespace vormeld {

using namespace vormel;

int RunServe(const std::vector<std::string>& args) {
  auto flags = root_serve::ParseServeFlags(args);
  if (!flags) {
    std::fprintf(stderr, "vormeld serve: %s\n%s", flags.error().Text().c_str(), root_serve::ServeHelp().c_str());
    return 64;
  }
  if (flags->help) {
    std::fputs(root_serve::ServeHelp().c_str(), stdout);
    return 0;
  }
  root_serve::ServeHost host;
  host.version = buildinfo::Version();
  host.geteuid = [] { return unsigned(::geteuid()); };
  host.signal_context = root_serve::SignalContext;
  host.persist_identity = [v = host.version](const std::string& dir) { root_serve::PersistRunningIdentity(dir, v); };
  if (auto st = root_serve::Run(*flags, host); !st) {
    std::fprintf(stderr, "vormeld: %s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace vormeld
