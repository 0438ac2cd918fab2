// libFuzzer entry for the root parent's first look at a client: the input is
// what a client sends before it goes quiet, read once by the peek and once by
// the gate from a socket pair. Oracles: the peek consumes exactly the bytes
// it hands on, which are where the input starts, and names a valid account;
// the gate routes the same account and bytes, or drops the connection, and
// each admitted connection comes to exactly one of the two ends.
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/protocol/stream.h"
#include "daemon/internal/hello/hello.h"
#include "daemon/internal/tenant_store/username.h"

using namespace vormel;

namespace {

struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  std::optional<hello::Peeked> routed;
};

Outcome& Seen() {
  static Outcome o;
  return o;
}

hello::Gate& TheGate() {
  static std::unique_ptr<hello::Gate> gate = [] {
    hello::GateOptions opts;
    opts.workers = 1;
    auto g = hello::Gate::Start(
        context::Background(), opts,
        [](const context::Context&, int fd, hello::Peeked p) {
          ::close(fd);
          std::lock_guard l(Seen().mu);
          Seen().routed = std::move(p);
          Seen().done++;
          Seen().cv.notify_all();
        },
        [](const errors::Error&, std::optional<std::uint32_t>) {
          std::lock_guard l(Seen().mu);
          Seen().done++;
          Seen().cv.notify_all();
        });
    if (!g) std::abort();
    return std::move(*g);
  }();
  return *gate;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  protocol::StringReader r(in);
  auto peeked = hello::Peek(r);
  if (peeked) {
    if (in.compare(0, peeked->bytes.size(), peeked->bytes) != 0) std::abort();
    if (r.Rest() != std::string_view(in).substr(peeked->bytes.size())) std::abort();
    if (!tenant_store::ValidateUsername(peeked->account)) std::abort();
  }

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  if (::write(sv[1], in.data(), in.size()) != ssize_t(in.size())) std::abort();
  ::shutdown(sv[1], SHUT_WR);
  {
    std::lock_guard l(Seen().mu);
    Seen().done = 0;
    Seen().routed.reset();
  }
  if (!TheGate().Admit(sv[0])) std::abort();
  std::unique_lock l(Seen().mu);
  Seen().cv.wait(l, [] { return Seen().done == 1; });
  if (bool(Seen().routed) != bool(peeked)) std::abort();
  if (peeked && (Seen().routed->account != peeked->account || Seen().routed->bytes != peeked->bytes)) std::abort();
  l.unlock();
  ::close(sv[1]);
  return 0;
}
