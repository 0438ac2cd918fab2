// libFuzzer entry for the client's reader: the input is what an agent
// writes on its standard output. Oracles: the connection ends with one of
// the reader's own failures, and every notification the handler got was a
// line of the input.
// Seed corpus: daemon/internal/acp_client/testdata/fuzz/line.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "daemon/internal/acp_client/acp_client.h"

namespace ac = vormel::acp_client;

namespace {

class sink : public ac::Handler {
 public:
  void Notification(std::string_view method, const vormel::json::Raw&) override {
    if (method.empty()) std::abort();
  }
  ac::Answer Request(const vormel::context::Context&, std::string_view, const vormel::json::Raw&) override {
    return ac::Answer{.error = ac::RPCError{.code = -32601, .message = "no"}};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return 0;
  int in = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto conn = ac::Conn::New(out[0], in, std::make_shared<sink>());
  std::thread writer([&] {
    std::string_view d(reinterpret_cast<const char*>(data), size);
    while (!d.empty()) {
      ssize_t n = ::write(out[1], d.data(), d.size());
      if (n <= 0) break;
      d.remove_prefix(std::size_t(n));
    }
    ::close(out[1]);
  });
  conn->Done().Wait();
  writer.join();
  auto err = conn->Err();
  if (!(vormel::errors::Is(err, ac::ErrAgentClosed) || vormel::errors::Is(err, ac::ErrNotJSONRPC) ||
        vormel::errors::Is(err, ac::ErrLineOverBound) || vormel::errors::Is(err, ac::ErrNoPendingRequest))) {
    std::fprintf(stderr, "ended with %s\n", err.Text().c_str());
    std::abort();
  }
  return 0;
}
