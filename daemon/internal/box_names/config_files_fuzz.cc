// libFuzzer entry for the files of the configuration folder the daemon reads
// on every lookup: "register" (the box's fingerprint and name), box_names
// (the short names), box_admins, the "key = value" config and user-dirs.
// The first byte picks the file, the rest is its content. Oracles: what is
// read back has the shapes the readers promise (a valid fingerprint and
// name, or none); a config lookup finds what a plain reading of the lines
// finds; a user root from user-dirs is an absolute, clean path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/box_identity/box_identity.h"
#include "daemon/internal/box_names/box_names.h"
#include "daemon/internal/kv_config/kv_config.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/paths/text.h"

namespace testsupport = vormel::testsupport;
using namespace vormel;

namespace {

testsupport::FuzzFolder& Scratch() {
  static testsupport::FuzzFolder f;
  return f;
}

void Identity(const box_identity::Identity& id) {
  if (!id.BoxFP.empty() && !box_identity::ValidFP(id.BoxFP)) std::abort();
  if (!id.BoxName.empty() && !box_identity::ValidName(id.BoxName)) std::abort();
}

// The first "key = value" line for key, read plainly.
std::optional<std::string> PlainLookup(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = paths::TrimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (paths::TrimSpace(line.substr(0, eq)) == key) return std::string(paths::TrimSpace(line.substr(eq + 1)));
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testsupport::FuzzInput in(data, size);
  const std::uint8_t pick = in.Byte() % 5;
  const std::string key(in.Part());
  const std::string text(in.Rest());
  const std::string dir = Scratch().Fresh();
  static constexpr const char* kFiles[] = {"register", "box_names", "box_admins", "config", "user-dirs"};
  const std::string path = dir + "/" + kFiles[pick];
  testsupport::PutFile(path, text);
  switch (pick) {
    case 0: Identity(box_identity::Read(dir + "/")); break;
    case 1: {
      auto names = box_names::ReadShortNames(dir);
      if (names) {
        for (const auto& [fp, name] : *names) {
          if (!box_identity::ValidFP(fp) || name.empty()) std::abort();
        }
      }
      const box_names::Names all = box_names::Read(dir);
      Identity(all.Identity());
      break;
    }
    case 2:
      (void)box_names::IsAdmin(dir, key);  // only its survival is checked
      break;
    case 3:
      // Inputs stay far below the scanner's line limit, so the plain
      // reading needs none.
      if (kv_config::Lookup(path, key) != PlainLookup(text, key)) std::abort();
      break;
    case 4: {
      auto dirs = paths::ParseUserDirs(path, text);
      if (!dirs) break;
      for (std::string_view name : {std::string_view("alice"), std::string_view(key)}) {
        auto root = dirs->Root(name, "/home/alice");
        if (!root) continue;
        if (root->root.empty() || root->root[0] != '/' || paths::Clean(root->root) != root->root) std::abort();
      }
      break;
    }
  }
  return 0;
}
