// libFuzzer entry for the markers the host verbs read in the configuration
// directory: the shared-uploads marker (one path) and the no-local marker
// (its presence). The first byte picks the verb, the rest is the marker's
// contents. Oracles: a marker read as a path is a clean absolute path
// below "/" with no NUL and no line end, and written back the way `on`
// writes it reads back the same; `status` names exactly what the reader
// read; `off` removes the marker and names the root it held.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/osys/osys.h"
#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/host_verbs/host_verbs.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/paths.h"

namespace testsupport = vormel::testsupport;
using namespace vormel;

namespace {

testsupport::FuzzFolder& Scratch() {
  static testsupport::FuzzFolder f;
  return f;
}

void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, int(detail.size()), detail.data());
  std::abort();
}

struct Ran {
  bool ok = false;
  std::string out;
};

// One verb with its output kept; flags parse as the program parses them.
Ran Run(errors::Status (*verb)(const offline_verbs::Env&, const host_verbs::Args&), const host_verbs::Args& args) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = ::open_memstream(&buf, &len);
  offline_verbs::Env env;
  env.out = out;
  env.parse_flags = [](std::string_view, cli_help::FlagSet& fs, const host_verbs::Args& a) -> errors::Result<bool> {
    if (auto st = fs.Parse(a); !st) return errors::Fail(st.error());
    return false;
  };
  env.usage = [](std::string_view, const cli_help::FlagSet*, std::string m) { return errors::New(m); };
  env.print_help = [](std::string_view) {};
  auto st = verb(env, args);
  std::fclose(out);
  Ran r{bool(st), std::string(buf, len)};
  std::free(buf);
  return r;
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = [] {
    ::unsetenv("VORMEL_SYSTEM_ETC");
    return true;
  }();
  (void)once;
  static const std::string etc = Scratch().Fresh("etc");
  static const std::string shared = Scratch().Fresh("shared");
  host_verbs::configRoot = [] { return etc; };
  host_verbs::sharedDir = [] { return shared; };
  host_verbs::unitWithNoLocal = [] { return std::string(); };

  testsupport::FuzzInput in(data, size);
  const std::uint8_t pick = in.Byte();
  const std::string_view content = in.Rest();
  const std::string marker = etc + "/shared-uploads";
  const std::string no_local = etc + "/no-local";

  if (pick % 2 == 1) {
    // The no-local marker counts by its presence, whatever it holds.
    testsupport::PutFile(no_local, content);
    auto st = Run(host_verbs::RunLocal, {"status"});
    if (!st.ok || !Contains(st.out, "local link: off")) Fail("a present no-local marker reads as absent", st.out);
    auto on = Run(host_verbs::RunLocal, {"on"});
    struct stat sb{};
    if (!on.ok || ::lstat(no_local.c_str(), &sb) == 0) Fail("local on left the marker", on.out);
    auto again = Run(host_verbs::RunLocal, {"status"});
    if (!again.ok || !Contains(again.out, "local link: on"))
      Fail("an absent no-local marker reads as present", again.out);
    return 0;
  }

  testsupport::PutFile(marker, content);
  auto root = paths::ReadSharedUploadsMarker(marker);
  auto status = Run(host_verbs::RunSharedUploads, {"status"});
  if (status.ok != bool(root)) Fail("status and the reader disagree on the marker", status.out);
  if (root) {
    if (!*root) Fail("a present marker reads as absent", content);
    const std::string& dir = **root;
    if (dir.empty() || dir[0] != '/' || dir == "/" || paths::Clean(dir) != dir) Fail("a marker path not clean", dir);
    if (dir.find('\0') != std::string::npos || dir.back() == '\n' || dir.back() == '\r')
      Fail("a marker path with a NUL or a line end", dir);
    if (!Contains(status.out, marker + " names " + dir + "\n")) Fail("status names another root", status.out);
    // Written back as `on` writes it, the marker reads the same path.
    const std::string copy = etc + "/shared-uploads.copy";
    testsupport::PutFile(copy, dir + "\n");
    auto back = paths::ReadSharedUploadsMarker(copy);
    if (!back || !*back || **back != dir) Fail("a marker written back reads differently", dir);
  }
  auto off = Run(host_verbs::RunSharedUploads, {"off"});
  struct stat sb{};
  if (!off.ok || ::lstat(marker.c_str(), &sb) == 0) Fail("off left the marker", off.out);
  if (root && !Contains(off.out, "the files under " + **root + " are left in place"))
    Fail("off names another root", off.out);
  if (!root && !Contains(off.out, "shared uploads: off (no ")) Fail("off read an unreadable marker", off.out);
  return 0;
}
