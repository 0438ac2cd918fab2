// libFuzzer entry for what crosses from the root parent to an account's
// child, as the child reads it: a hand-off record, a whole hand-off message
// (record and descriptors) on the control socket, and the host feed's
// frames on its pipe. The first byte picks. Oracles: a record that decodes
// encodes to one that decodes the same (of its address only the printable
// bytes travel); a hand-off is taken only with one descriptor and a record
// that decodes, and a refused one leaves no descriptor open; a sample the
// feed takes encodes to a frame the feed takes again as the same sample.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/json/json.h"
#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/childproc/handoff.h"
#include "daemon/internal/childproc/host_feed.h"
#include "daemon/internal/fdpass/fdpass.h"

namespace testsupport = vormel::testsupport;
using namespace vormel;

namespace {

int OpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) std::abort();
  while (::readdir(d) != nullptr) n++;
  ::closedir(d);
  return n;
}

void Record(std::string_view in) {
  auto h = childproc::DecodeHandoff(in);
  if (!h) return;
  // The root is trusted to send what Encode makes; of an address with other
  // bytes only the printable ones travel again.
  childproc::Handoff want = *h;
  want.ClientIP.clear();
  for (char c : h->ClientIP) {
    if (c >= 0x20 && c <= 0x7e) want.ClientIP.push_back(c);
  }
  if (want.ClientIP.size() > childproc::MaxClientIP) want.ClientIP.clear();
  auto back = childproc::DecodeHandoff(childproc::Encode(*h));
  if (!back || !(*back == want)) std::abort();
}

void Message(testsupport::FuzzInput& in) {
  const int count = in.Byte() % 3;
  const std::string payload(in.Rest());
  const int before = OpenFds();
  {
    auto pair = fdpass::SocketpairCloexec();
    if (!pair) std::abort();
    fdpass::File root(pair->first, "root"), child(pair->second, "child");
    std::vector<int> files;
    for (int i = 0; i < count; i++) files.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const bool sent = bool(fdpass::SendFiles(root.fd(), files, payload));
    for (int f : files) ::close(f);
    root.Close();
    auto got = childproc::RecvConn(child.fd());
    if (got) {
      auto want = childproc::DecodeHandoff(payload);
      if (!sent || count != 1 || !got->conn.valid() || !want || !(*want == got->handoff)) std::abort();
    }
  }
  if (OpenFds() != before) std::abort();
}

// Runs the feed over a pipe holding bytes; the last sample it took.
std::optional<os_metrics::FeedSample> Feed(std::string_view bytes) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
  if (::fcntl(p[1], F_SETPIPE_SZ, 1 << 20) < 0 && bytes.size() > 65536) std::abort();
  if (::write(p[1], bytes.data(), bytes.size()) != ssize_t(bytes.size())) std::abort();
  ::close(p[1]);
  std::optional<os_metrics::FeedSample> last;
  childproc::HostSampleHolder holder([&](const os_metrics::FeedSample& s) {
    last = s;
    return s.host;
  });
  childproc::ReadHostFeed(context::Background(), p[0], holder);
  ::close(p[0]);
  (void)holder.Sample();  // only its survival is checked
  return last;
}

void HostFeed(std::string_view bytes) {
  const auto last = Feed(bytes);
  if (!last) return;
  auto frame = childproc::EncodeHostSample(*last);
  if (!frame) return;  // a sample that only fits once compacted by the reader
  if (frame->size() > 4 + childproc::kMaxFeedFrame) std::abort();
  const auto again = Feed(*frame);
  if (!again || json::Marshal(*again).value_or("") != json::Marshal(*last).value_or("-")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testsupport::FuzzInput in(data, size);
  switch (in.Byte() % 3) {
    case 0: Record(in.Rest()); break;
    case 1: Message(in); break;
    case 2: HostFeed(in.Rest()); break;
  }
  return 0;
}
