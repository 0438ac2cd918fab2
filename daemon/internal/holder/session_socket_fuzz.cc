// libFuzzer entry for what a client sends a holder on its session socket:
// the 8-byte lead that picks an attach (at an offset) or a side mode
// (input only, screen, sync, five screens, guarded input), then the frames
// of that mode. One holder engine runs for the whole run over a terminal
// whose other end writes a line of output per input, so replays have
// something to send. Each input is one connection: its bytes, then its end.
// Oracles: the holder ends every connection once its client has ended (no
// client is held forever), writes it a bounded answer, and goes on serving
// the next one; an attach's answer is whole PTY frames.
//
// The engine only serves through its listener, so the entry keeps one unix
// socket in its scratch folder; every connection is made to it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/context/context.h"
#include "core/protocol/pty_frame.h"
#include "core/protocol/stream.h"
#include "core/testsupport/fuzz_input.h"
#include "core/testsupport/pty_pair.h"
#include "daemon/internal/holder/holder.h"
#include "daemon/internal/holder/pty.h"
#include "daemon/internal/on_disk_ring/ring.h"
#include "daemon/internal/session_metadata/session_metadata.h"

namespace testsupport = vormel::testsupport;
using namespace vormel;

namespace {

constexpr std::size_t kAnswerBound = 64 << 20;

struct Engine {
  testsupport::FuzzFolder dir;
  testsupport::PtyPair pair;
  std::unique_ptr<on_disk_ring::Ring> ring;
  std::unique_ptr<holder::Listener> ln;
  std::unique_ptr<holder::PTY> pty;
  std::thread engine;
  std::string sock;

  Engine() {
    session_metadata::Meta m{
        .Sid = "0123456789abcdef0123456789abcdef", .Cols = 80, .Rows = 24, .Shell = "/bin/sh", .Status = "live"};
    if (!session_metadata::Save(dir.path() + "/meta.json", m)) std::abort();
    auto r = on_disk_ring::Ring::Open(dir.path() + "/scrollback", 1 << 16);
    sock = dir.path() + "/sock";
    auto l = holder::Listen(sock);
    auto p = testsupport::PtyPair::Open({.raw = true, .cols = 80, .rows = 24});
    if (!r || !l || !p) std::abort();
    ring = std::move(*r);
    ln = std::move(*l);
    pair = std::move(*p);
    pty = holder::NewFdPTY(pair.TakeMaster());
    engine = std::thread(
        [this] { (void)holder::RunWith(context::Background(), *pty, *ring, dir.path() + "/meta.json", *ln, {}); });
  }
};

// Never stopped: the run ends by exit, and an engine stopped then would
// still be using what the exit destroys.
Engine& TheEngine() {
  static Engine* e = new Engine;
  return *e;
}

int Dial(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Engine& e = TheEngine();
  testsupport::FuzzInput in(data, size);
  const std::string output(in.Part());
  const std::string client(in.Rest());
  std::string line = output + "\r\n";
  if (::write(e.pair.slave(), line.data(), line.size()) < 0) std::abort();

  const int fd = Dial(e.sock);
  // The client writes beside the reading, as a client does: the holder may
  // answer before it has read everything.
  std::thread writer([&] {
    (void)protocol::FdWriter(fd).Write(client);
    ::shutdown(fd, SHUT_WR);
  });
  std::string answer;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, std::size_t(n));
    if (answer.size() > kAnswerBound) std::abort();
  }
  writer.join();
  ::close(fd);

  std::int64_t lead = 0;
  for (std::size_t i = 0; i < 8 && i < client.size(); i++) lead = lead << 8 | std::uint8_t(client[i]);
  if (client.size() >= 8 && lead >= 0) {
    protocol::StringReader r(answer);
    while (!r.Rest().empty()) {
      if (!protocol::ReadPTYFrame(r)) std::abort();
    }
  }
  return 0;
}
