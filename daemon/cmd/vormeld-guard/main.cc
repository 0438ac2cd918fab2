// vormeld-guard: for now it prints its build stamp; the serving code lands later.
#include <cstdio>
#include <string_view>

#include "core/buildinfo/buildinfo.h"
#include "core/channel/channel.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/tenant/policy/policy.h"

int main(int argc, char** argv) {
  auto ch = vormel::channel::Parse(vormel::buildinfo::ChannelWord());
  if (!ch) {
    std::fprintf(stderr, "vormeld-guard: %s\n", ch.error().Text().c_str());
    return 1;
  }
  vormel::paths::SetChannel(*ch);
  vormel::tenant::policy::SetChannelRoot(vormel::paths::CurrentNames().SystemEtc());
  std::string_view verb = argc > 1 ? argv[1] : "version";
  std::printf("vormeld-guard %s (%s)\n", vormel::buildinfo::Version().c_str(), ch->c_str());
  if (verb != "version") std::printf("vormeld-guard: %.*s: serving comes later\n", int(verb.size()), verb.data());
  return 0;
}
