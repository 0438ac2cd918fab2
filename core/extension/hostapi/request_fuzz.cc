// libFuzzer entry for the request line of the host socket: the input is the
// line as a peer sends it, handled by a server over a store in a scratch
// folder, with every base method permitted. Oracles: the reply is one JSON
// object on one line, its "ok" is a boolean, and a refusal carries an error
// with a code. Built and run by `make fuzz`.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/channel/channel.h"
#include "core/extension/hostapi/hostapi.h"
#include "core/extension/state/state.h"
#include "core/json/json.h"
#include "core/testsupport/fuzz_input.h"

namespace hostapi = vormel::extension::hostapi;
namespace state = vormel::extension::state;
namespace json = vormel::json;
namespace testsupport = vormel::testsupport;

namespace {

struct Host {
  testsupport::FuzzFolder folder;
  std::string home = folder.Fresh("home");
  state::Store store;
  std::unique_ptr<hostapi::Server> server;

  Host() {
    if (!Open()) std::abort();
    auto methods = hostapi::BaseMethods(
        store, [](std::string_view, std::string_view) {}, [] { return vormel::gotime::Time::Unix(1797196563); });
    auto srv = hostapi::Server::Listen(folder.Fresh("tmp"), ::geteuid(), std::move(methods),
                                       {"state.get", "state.set", "files.retire", "log"});
    if (!srv) std::abort();
    server = std::move(*srv);
  }
  ~Host() { (void)server->Close(); }

  // Each input starts from an empty store, so a run does not depend on the
  // inputs before it.
  void Reset() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home, ec)) std::filesystem::remove_all(e, ec);
    if (!Open()) std::abort();
  }
  bool Open() {
    auto s =
        state::Store::Open(home, "fuzz", vormel::channel::For(*vormel::channel::Parse(vormel::channel::kProduction)));
    if (!s) return false;
    store = *s;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Host host;
  host.Reset();
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::string reply = host.server->Handle(true, true, line);
  if (reply.empty() || reply.back() != '\n' || reply.find('\n') != reply.size() - 1) {
    std::fprintf(stderr, "reply is not one line: %s\n", reply.c_str());
    std::abort();
  }
  json::Value v;
  if (!json::Unmarshal(reply, v) || v.kind() != json::Value::Kind::Object) {
    std::fprintf(stderr, "reply is not a JSON object: %s\n", reply.c_str());
    std::abort();
  }
  const json::Value* ok = v.Find("ok");
  if (ok == nullptr || ok->kind() != json::Value::Kind::Bool) {
    std::fprintf(stderr, "reply has no boolean ok: %s\n", reply.c_str());
    std::abort();
  }
  if (!ok->boolean()) {
    const json::Value* err = v.Find("error");
    const json::Value* code = err == nullptr ? nullptr : err->Find("code");
    if (code == nullptr || code->kind() != json::Value::Kind::String || code->text().empty()) {
      std::fprintf(stderr, "refusal without a code: %s\n", reply.c_str());
      std::abort();
    }
  }
  return 0;
}
