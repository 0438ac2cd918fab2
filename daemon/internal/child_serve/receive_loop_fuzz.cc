// libFuzzer entry for the child's receive loop: the root parent's end of the
// control socket sends up to four hand-offs made from the input (replay
// bytes, client address, peer facts, and what the client sends after), and
// may end with raw bytes of its own, then closes. Oracles: every hand-off
// reaches a handler that reads the replay and then the client's bytes,
// exactly, with the facts of its record; the loop fails only when the raw
// bytes were sent, and ends either way.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/child_serve/child_serve.h"
#include "daemon/internal/childproc/handoff.h"

namespace testsupport = vormel::testsupport;
using namespace vormel;

namespace {

std::pair<int, int> Pair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  return {sv[0], sv[1]};
}

struct Seen {
  std::string read;
  std::string ip;
  std::optional<std::uint32_t> uid;
  bool operator<(const Seen& o) const { return std::tie(read, ip, uid) < std::tie(o.read, o.ip, o.uid); }
  bool operator==(const Seen&) const = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testsupport::FuzzInput in(data, size);
  auto [ctl, parent] = Pair();
  std::vector<Seen> want;
  bool raw = false;
  for (int i = 0; i < 4 && !in.empty() && !raw; i++) {
    const std::uint8_t kind = in.Byte();
    if (kind % 4 == 3) {
      const std::string_view bytes = in.Part();
      if (::write(parent, bytes.data(), bytes.size()) != ssize_t(bytes.size())) std::abort();
      raw = !bytes.empty();
      continue;
    }
    childproc::Handoff h;
    h.Replay = std::string(in.Part());
    h.ClientIP = std::string(in.Part());
    h.HasPeerUID = kind & 4;
    h.PeerUID = std::uint32_t(in.Number(2));
    h.HasPeerPID = kind & 8;
    h.PeerPID = std::uint32_t(in.Number(2));
    const std::string later(in.Part());
    auto [a, b] = Pair();
    if (!childproc::SendConn(parent, a, h)) {
      ::close(a);
      ::close(b);
      continue;  // a record the parent never sends
    }
    ::close(a);
    if (::write(b, later.data(), later.size()) != ssize_t(later.size())) std::abort();
    ::close(b);
    const auto sent = childproc::DecodeHandoff(childproc::Encode(h));
    if (!sent) std::abort();
    want.push_back({sent->Replay + later, sent->ClientIP,
                    sent->HasPeerUID ? std::optional<std::uint32_t>(sent->PeerUID) : std::nullopt});
  }
  ::shutdown(parent, SHUT_WR);

  std::mutex mu;
  std::vector<Seen> got;
  errors::Status result;
  {
    child_serve::SessionTally tally(ctl, std::chrono::hours(1));
    result = child_serve::ServeChildSessionsWith(context::Background(), ctl, tally,
                                                 [&](const context::Context&, serve::Stream& s) -> errors::Status {
                                                   Seen seen;
                                                   char buf[4096];
                                                   for (;;) {
                                                     auto n = s.Read(buf);
                                                     if (!n || *n == 0) break;
                                                     seen.read.append(buf, *n);
                                                   }
                                                   if (auto* r = dynamic_cast<child_serve::ReplayConn*>(&s)) {
                                                     seen.ip = r->ClientIP();
                                                     seen.uid = r->PeerUID();
                                                   }
                                                   s.Close();
                                                   std::lock_guard l(mu);
                                                   got.push_back(std::move(seen));
                                                   return errors::Ok();
                                                 });
    tally.Stop();
  }
  ::close(ctl);
  ::close(parent);
  if (!raw) {
    if (!result) std::abort();
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    if (got != want) std::abort();
  } else if (got.size() > want.size()) {
    std::abort();
  }
  return 0;
}
