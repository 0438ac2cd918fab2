// libFuzzer entry for the PTY relay between a client and a session's holder,
// both over socket pairs: the input is a choice of options, what the client
// sends and what up to three holder connections send, each connection's
// bytes followed by its end. Oracles: the relay ends once the client's
// stream has; the client gets whole PTY frames, then nothing; every file it
// drops has a valid name and stays within the blob limit.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/protocol/pty_frame.h"
#include "core/protocol/stream.h"
#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/pty_serve/blob.h"
#include "daemon/internal/pty_serve/relay.h"

namespace testsupport = vormel::testsupport;
using namespace vormel;

namespace {

class FdConn final : public pty_serve::Conn {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  ~FdConn() override { ::close(fd_); }
  errors::Result<std::size_t> Read(std::span<char> buf) override { return protocol::FdReader(fd_).Read(buf); }
  errors::Status Write(std::string_view d) override { return protocol::FdWriter(fd_).Write(d); }
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }
  int ReadableFd() const override { return fd_; }

 private:
  int fd_;
};

// A socket pair whose far end has already sent `bytes` and its end; the
// near end is the relay's, the far end stays to read what the relay wrote.
struct Pair {
  int near = -1, far = -1;
  explicit Pair(std::string_view bytes) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    near = sv[0];
    far = sv[1];
    // Room for all the relay may write before anyone reads it.
    const int big = 1 << 20;
    ::setsockopt(far, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(near, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (::write(far, bytes.data(), bytes.size()) != ssize_t(bytes.size())) std::abort();
    ::shutdown(far, SHUT_WR);
  }
  std::string Written() const {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(far, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return out;
      out.append(buf, std::size_t(n));
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testsupport::FuzzInput in(data, size);
  const std::uint8_t opts = in.Byte();
  const auto since = std::int64_t(in.Number(2));
  Pair client(in.Part());
  std::vector<std::string> holder_bytes;
  for (int i = 0; i < 3; i++) holder_bytes.emplace_back(in.Part());

  std::mutex mu;
  std::vector<std::unique_ptr<Pair>> holders;
  pty_serve::AttachFunc attach = [&](std::string_view, std::uint16_t, std::uint16_t,
                                     std::int64_t) -> errors::Result<std::shared_ptr<pty_serve::Conn>> {
    std::lock_guard l(mu);
    if (holders.size() == holder_bytes.size()) return errors::Fail(errors::New("no holder"));
    holders.push_back(std::make_unique<Pair>(holder_bytes[holders.size()]));
    return std::shared_ptr<pty_serve::Conn>(std::make_shared<FdConn>(holders.back()->near));
  };
  pty_serve::BlobWriter blob = [](const context::Context&, std::string_view name,
                                  std::string_view bytes) -> errors::Status {
    if (!pty_serve::ValidateBlobFilename(name) || bytes.size() > pty_serve::kMaxBlob) std::abort();
    return errors::Ok();
  };
  std::vector<pty_serve::Option> options;
  if (opts & 1) options.push_back(pty_serve::WithHistorySize(true));
  if (opts & 2) options.push_back(pty_serve::WithShell(true));
  if (opts & 4) options.push_back(pty_serve::WithRoleFrames([] { return true; }));
  if (opts & 8) options.push_back(pty_serve::WithBoundedReattach([] { return true; }, true));
  if (opts & 16) options.push_back(pty_serve::WithInputGate(std::make_shared<pty_serve::Gate>(opts & 32)));
  {
    FdConn relay_end(client.near);
    (void)pty_serve::Serve(context::Background(), attach, "s", 80, 24, since, blob, relay_end, options);
  }
  protocol::StringReader out(client.Written());
  while (!out.Rest().empty()) {
    if (!protocol::ReadPTYFrame(out)) std::abort();
  }
  for (auto& h : holders) ::close(h->far);
  ::close(client.far);
  return 0;
}
