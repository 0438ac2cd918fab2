/*
 * Talks to an SSH agent over a Unix socket, one connection per request. Call dials through the
 * replaceable dialAgent, sends the request behind a 4-byte big-endian length and reads one
 * length-prefixed answer. List and Sign build their requests with the same string framing and
 * parse answers with GetString. A wrong type byte or a string that does not fit becomes
 * ErrAgentRefused.
 */
#include "core/ssh_agent/ssh_agent.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/core.h>

namespace vormel::ssh_agent {

const errors::Error ErrAgentRefused = errors::New("ssh_agent: agent refused the request");
const errors::Error ErrNoAgent = errors::New("ssh_agent: SSH_AUTH_SOCK is not set");

namespace {

// Request and answer type bytes; each answer's first byte is checked against the one its request
// expects.
constexpr char kRequestIdentities = 11;
constexpr char kIdentitiesAnswer = 12;
constexpr char kSignRequest = 13;
constexpr char kSignResponse = 14;
// An agent answer is small; a bigger one is not an agent.
constexpr std::uint32_t kMaxAnswer = 256 * 1024;

// Reads four big-endian bytes at `at`; callers ensure those bytes exist.
std::uint32_t Be32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | std::uint8_t(s[at + i]);
  return v;
}

void Put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((v >> shift) & 0xff));
}

void PutString(std::string& out, std::string_view s) {
  Put32(out, std::uint32_t(s.size()));
  out.append(s);
}

// On failure `at` is left unchanged. The length is compared after a subtraction, so a huge n never
// forms a sum that could wrap; the first check keeps that subtraction from going below zero.
bool GetString(std::string_view in, std::size_t& at, std::string& out) {
  if (in.size() < at + 4) return false;
  std::uint32_t n = Be32(in, at);
  if (in.size() - at - 4 < n) return false;
  out.assign(in.substr(at + 4, n));
  at += 4 + n;
  return true;
}

// Owns a descriptor and closes it on destruction. Release hands the descriptor over and leaves -1,
// so nothing is closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. Partial sends loop and
// EINTR retries.
errors::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::LastErrno());
    data.remove_prefix(std::size_t(n));
  }
  return errors::Ok();
}

// The stream ending before n bytes gives ErrUnexpectedEOF, so a truncated answer is never taken as
// whole.
errors::Status ReadFull(int fd, std::string& out, std::size_t n) {
  out.resize(n);
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::read(fd, out.data() + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errors::Fail(errors::LastErrno());
    if (got == 0) return errors::Fail(errors::ErrUnexpectedEOF);
    done += std::size_t(got);
  }
  return errors::Ok();
}

}  // namespace

errors::Result<Client> Client::FromEnvironment() {
  const char* sock = std::getenv("SSH_AUTH_SOCK");
  if (sock == nullptr || *sock == 0) return errors::Fail(ErrNoAgent);
  return Client(sock);
}

// Paths as long as sun_path are refused, so the zeroed address always keeps a terminating NUL. On
// any failure the Fd closes the socket; only success releases it.
std::function<errors::Result<int>(const std::string& socket)> dialAgent =
    [](const std::string& socket) -> errors::Result<int> {
  sockaddr_un addr{};
  if (socket.size() >= sizeof(addr.sun_path)) {
    return errors::Fail(errors::New(fmt::format("ssh_agent: socket path {} is too long", socket)));
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return errors::Fail(errors::LastErrno());
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return errors::Fail(errors::Wrap(fmt::format("ssh_agent: connect {}", socket), errors::LastErrno()));
  }
  return fd.Release();
};

errors::Result<std::string> Client::Call(const std::string& request) const {
  auto dialed = dialAgent(socket_);
  if (!dialed) return errors::Fail(dialed.error());
  Fd fd(*dialed);
  std::string framed;
  PutString(framed, request);
  if (auto st = WriteAll(fd.get(), framed); !st) return errors::Fail(st.error());
  std::string head, body;
  if (auto st = ReadFull(fd.get(), head, 4); !st) return errors::Fail(st.error());
  std::uint32_t n = Be32(head, 0);
  // A zero or oversized length counts as a refusal before any body is read, so List and Sign
  // always see at least one byte.
  if (n == 0 || n > kMaxAnswer) return errors::Fail(ErrAgentRefused);
  if (auto st = ReadFull(fd.get(), body, n); !st) return errors::Fail(st.error());
  return body;
}

errors::Result<std::vector<Identity>> Client::List() const {
  auto reply = Call(std::string(1, kRequestIdentities));
  if (!reply) return errors::Fail(reply.error());
  // Five bytes cover the type and the identity count.
  if ((*reply)[0] != kIdentitiesAnswer || reply->size() < 5) return errors::Fail(ErrAgentRefused);
  std::uint32_t n = Be32(*reply, 1);
  std::size_t at = 5;
  std::vector<Identity> keys;
  // The count comes from the agent. A count beyond the data fails at the first string that does
  // not fit, and bytes after the last identity are ignored.
  for (std::uint32_t i = 0; i < n; ++i) {
    Identity id;
    if (!GetString(*reply, at, id.blob) || !GetString(*reply, at, id.comment)) return errors::Fail(ErrAgentRefused);
    keys.push_back(std::move(id));
  }
  return keys;
}

errors::Result<std::string> Client::Sign(const std::string& key_blob, const std::string& data,
                                         std::uint32_t flags) const {
  // Layout: the type byte, the key blob string, the data string, then the 32-bit flags.
  std::string req(1, kSignRequest);
  PutString(req, key_blob);
  PutString(req, data);
  Put32(req, flags);
  auto reply = Call(req);
  if (!reply) return errors::Fail(reply.error());
  std::size_t at = 1;
  std::string sig;
  if ((*reply)[0] != kSignResponse || !GetString(*reply, at, sig)) return errors::Fail(ErrAgentRefused);
  return sig;
}

// RSA keys and RSA certificates ask for kRsaSha512; other key types send 0.
std::uint32_t FlagsFor(const std::string& key_type) {
  return key_type == "ssh-rsa" || key_type == "ssh-rsa-cert-v01@openssh.com" ? kRsaSha512 : 0;
}

}  // namespace vormel::ssh_agent
