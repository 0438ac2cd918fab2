// libFuzzer entry for the control loop and its verb table: the input is a
// series of requests (a verb picked from the table by a byte or named, and a
// JSON payload) sent on one control stream to the account's broker over a
// fake backend, after the init line. Verbs that hand the stream to a loop
// served elsewhere are answered as not served here. Oracles: the loop ends
// when the stream does; what it writes is whole control frames, within a
// bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/protocol/control.h"
#include "core/protocol/frame.h"
#include "core/protocol/stream.h"
#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/audit/audit.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/serve/broker_hub.h"
#include "daemon/internal/serve/devices.h"
#include "daemon/internal/serve/serve.h"
#include "daemon/internal/serve/stream.h"
#include "daemon/internal/testsupport/fake_backend.h"

namespace testsupport = vormel::testsupport;
using namespace vormel;

namespace {

constexpr std::size_t kReplyBound = 8 << 20;

class BytesStream final : public serve::Stream {
 public:
  explicit BytesStream(std::string in) : in_(std::move(in)) {}
  errors::Result<std::size_t> Read(std::span<char> buf) override { return in_.Read(buf); }
  errors::Status Write(std::string_view data) override {
    if (out_.Data().size() + data.size() > kReplyBound) std::abort();
    return out_.Write(data);
  }
  void Close() override {}
  void SetDeadline(std::optional<context::Clock::time_point>) override {}
  const std::string& Out() { return out_.Data(); }

 private:
  protocol::StringReader in_;
  protocol::StringWriter out_;
};

testsupport::FuzzFolder& Scratch() {
  static testsupport::FuzzFolder f;
  return f;
}

const std::vector<std::string>& Verbs() {
  static const auto verbs = [] {
    std::vector<std::string> v;
    for (const auto& [name, handler] : serve::VerbTable()) v.push_back(name);
    return v;
  }();
  return verbs;
}

// Verbs whose loops wait for events that a finished stream never ends.
bool Waits(std::string_view verb) {
  static const std::set<std::string, std::less<>> kWaiting = {};
  return kWaiting.contains(verb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testsupport::FuzzInput in(data, size);
  protocol::StringWriter client;
  if (!protocol::WriteFrame(client, R"({"kind":"control"})")) std::abort();
  for (std::uint64_t id = 1; id <= 16 && !in.empty(); id++) {
    // 255 names the verb in the input (seeds do), any other byte picks one.
    const std::uint8_t pick = in.Byte();
    const std::string verb = pick == 255 ? std::string(in.Part()) : Verbs()[pick % Verbs().size()];
    std::string payload(in.Part());
    if (Waits(verb)) continue;
    if (payload.empty()) payload = "{}";
    (void)protocol::WriteControlEncoded(client, verb, id, json::Raw{payload});  // a refused one is left out
  }

  const std::string dir = Scratch().Fresh();
  testsupport::FakeBackend backend("alice");
  backend.SetSessionRoot(dir);
  auto broker = broker::Broker::New(&backend, "alice");
  serve::BrokerHub hub(*broker);
  serve::Devices devices(dir);
  broker::AttachIdentity who;
  who.FP = "SHA256:" + std::string(43, 'A');
  who.Kind = "cli";
  who.Device = "laptop";
  audit::Recorder rec(dir, "alice", who.FP, "");
  serve::ServeOptions opts;
  opts.identity = who;
  opts.recorder = &rec;
  BytesStream stream(client.Data());
  (void)serve::Serve(context::Background(), &hub, &devices, "alice", stream, opts);
  broker.reset();

  protocol::StringReader replies(stream.Out());
  while (!replies.Rest().empty()) {
    if (!protocol::ReadControl(replies)) std::abort();
  }
  return 0;
}
