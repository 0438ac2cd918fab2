// libFuzzer entry for descriptor passing. First byte even: the input is a
// control buffer whose rights are read (a peer's kernel fills it, but the
// reader must hold to the buffer it is given); odd: a peer sends the input's
// bytes with some descriptors over a socket pair and the receiver asks for
// a number of them. Oracles: the rights read lie within the buffer; a
// message is accepted only with exactly the descriptors asked for and the
// payload its length names; no descriptor is left open by a refusal.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/testsupport/fuzz_input.h"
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

void Rights(std::string_view in) {
  std::vector<char> control(in.begin(), in.end());  // aligned as new[] aligns
  const std::vector<int> fds = fdpass::ReceivedRights(control);
  if (fds.size() * sizeof(int) > control.size()) std::abort();
}

void Exchange(testsupport::FuzzInput& in) {
  const int send_count = in.Byte() % (fdpass::MaxFiles + 2);
  const int want = in.Byte() % (fdpass::MaxFiles + 1);
  const std::string data(in.Rest());
  const int before = OpenFds();
  {
    auto pair = fdpass::SocketpairCloexec();
    if (!pair) std::abort();
    fdpass::File a(pair->first, "a"), b(pair->second, "b");
    std::vector<int> files;
    for (int i = 0; i < send_count; i++) files.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // The peer's message as it writes it: any bytes, any number of rights.
    struct iovec iov{const_cast<char*>(data.data()), data.size()};
    struct msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    std::vector<char> control(files.empty() ? 0 : CMSG_SPACE(sizeof(int) * files.size()));
    if (!files.empty()) {
      mh.msg_control = control.data();
      mh.msg_controllen = control.size();
      struct cmsghdr* c = CMSG_FIRSTHDR(&mh);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * files.size());
      std::memcpy(CMSG_DATA(c), files.data(), sizeof(int) * files.size());
    }
    if (!data.empty() || !files.empty()) {
      if (::sendmsg(a.fd(), &mh, MSG_NOSIGNAL) < 0 && data.empty()) return;  // no empty message with no rights
    }
    for (int f : files) ::close(f);
    a.Close();
    auto got = fdpass::RecvFiles(b.fd(), want);
    if (got) {
      if (int(got->files.size()) != want || send_count != want || data.size() < 4) std::abort();
      const std::size_t len = std::size_t(std::uint8_t(data[0])) << 24 | std::size_t(std::uint8_t(data[1])) << 16 |
                              std::size_t(std::uint8_t(data[2])) << 8 | std::uint8_t(data[3]);
      if (got->payload.size() != len || data.compare(4, len, got->payload) != 0) std::abort();
    }
  }
  if (OpenFds() != before) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testsupport::FuzzInput in(data, size);
  if (in.Byte() % 2 == 0) {
    Rights(in.Rest());
  } else {
    Exchange(in);
  }
  return 0;
}
