// libFuzzer entry for the keys file reader: the input is the whole keys file
// of a store in a scratch folder. Oracles: no crash; a refusal carries a
// text; Get agrees with All; the key-shaped entries of an accepted file,
// written one by one through Set into an empty store, read back equal.
// Built and run by `make fuzz`.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "core/channel/channel.h"
#include "core/extension/state/state.h"
#include "core/testsupport/fuzz_input.h"

namespace state = vormel::extension::state;
namespace channel = vormel::channel;
namespace testsupport = vormel::testsupport;

namespace {

state::Store OpenIn(const std::string& home) {
  auto s = state::Store::Open(home, "fuzz", channel::For(*channel::Parse(channel::kProduction)));
  if (!s) std::abort();
  return *s;
}

bool IsKey(const std::string& s) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static testsupport::FuzzFolder folder;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const state::Store store = OpenIn(folder.Fresh("read"));
  testsupport::PutFile(store.KeysPath(), in);

  auto all = store.All();
  auto one = store.Get("key");
  if (bool(all) != bool(one)) std::abort();
  if (!all) {
    if (all.error().Text().empty()) std::abort();
    return 0;
  }
  auto it = all->find("key");
  if (one->found != (it != all->end()) || (one->found && one->value != it->second)) std::abort();

  const state::Store copy = OpenIn(folder.Fresh("write"));
  std::map<std::string, std::string> want;
  for (const auto& [k, v] : *all) {
    if (!IsKey(k)) continue;
    if (!copy.Set(k, v)) std::abort();
    want[k] = v;
  }
  auto back = copy.All();
  if (!back || *back != want) {
    std::fprintf(stderr, "keys written through Set read back differently\n");
    std::abort();
  }
  return 0;
}
