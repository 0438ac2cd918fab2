// libFuzzer entry for an agent's answers: the input is what the agent at
// the other end of a socket pair sends back to a key listing (first byte
// even) or a signing request (odd). Oracles: the identities listed, framed
// again as an answer, are the answer's own bytes; a signature comes back
// only from a signing answer and is the string it holds.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/osys/osys.h"
#include "core/ssh_agent/ssh_agent.h"

using namespace vormel;

namespace {

void Put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((v >> shift) & 0xff));
}

void PutString(std::string& out, std::string_view s) {
  Put32(out, std::uint32_t(s.size()));
  out.append(s);
}

std::uint32_t Be32(std::string_view s) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | std::uint8_t(s[i]);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool sign = data[0] & 1;
  const std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  // The agent's whole answer waits in the socket before the request is sent.
  if (::write(sv[1], answer.data(), answer.size()) != ssize_t(answer.size())) std::abort();
  ::shutdown(sv[1], SHUT_WR);
  osys::Override<decltype(ssh_agent::dialAgent)> dial(ssh_agent::dialAgent,
                                                      [&](const std::string&) -> errors::Result<int> { return sv[0]; });
  ssh_agent::Client agent("fuzz");
  // Which answer the client reads: four bytes of length, then the body.
  const std::string_view body = answer.size() >= 4 ? answer.substr(4, Be32(answer)) : std::string_view();
  if (!sign) {
    auto keys = agent.List();
    if (keys) {
      std::string again(1, '\x0c');
      Put32(again, std::uint32_t(keys->size()));
      for (const auto& k : *keys) {
        PutString(again, k.blob);
        PutString(again, k.comment);
      }
      if (body.substr(0, again.size()) != again) std::abort();
    }
  } else {
    auto sig = agent.Sign("key", "data", ssh_agent::FlagsFor("ssh-rsa"));
    if (sig) {
      std::string again(1, '\x0e');
      PutString(again, *sig);
      if (body.substr(0, again.size()) != again) std::abort();
    }
  }
  ::close(sv[1]);
  return 0;
}
