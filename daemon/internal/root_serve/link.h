// The links a serving process answers on: the local unix socket with its
// accept loop, and the streams the gateway relays. The root parent reads
// only the first handshake frame of each, to learn the account, and hands
// the connection with those bytes to the account's child; a process that
// authenticates itself hands each one to its front door.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "daemon/internal/hello/hello.h"
#include "daemon/internal/register_client/register_client.h"
#include "daemon/internal/serve/stream.h"

namespace vormel::childproc {
class Registry;
}

namespace vormel::root_serve {

// Serves whole connections in this process: the handshake and then the
// stream (the connection manager's front door).
class FrontDoor {
 public:
  virtual ~FrontDoor() = default;
  // Serves the stream until it ends; the caller closes it afterwards.
  virtual errors::Status Handle(const context::Context& ctx, serve::Stream& stream) = 0;
  // Winds the shared state down; called by the accept loop when it stops
  // and again on the way out, so a second call must do nothing.
  virtual void Shutdown() = 0;
};

inline constexpr std::size_t kMaxSocketPath = 104;  // sun_path with its terminator
inline constexpr std::chrono::seconds kHelloTimeout{30};

// A bound, listening local socket; closing it removes the socket file.
class Listener {
 public:
  Listener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~Listener() { Close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void Close();

 private:
  int fd_;
  std::string path_;
  std::once_flag closed_;
};

// Binds path with the mode it gets from the umask at bind (never changed
// by path afterwards); a socket file nobody answers on is taken for a
// crashed daemon's and replaced, one that answers is left alone.
errors::Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path, mode_t mode = 0600);

// ListenUnix with the local link's rules for the socket's and its
// directory's modes (0666 in a 0755 directory for the system socket, 0600
// elsewhere; an operator-named path's directory must exist).
errors::Result<std::unique_ptr<Listener>> ListenLocal(const std::string& path, bool operator_named);

bool IsTransientAcceptError(const errors::Error& err);

// Where accepted connections go: exactly one of the two is set.
struct Routes {
  FrontDoor* door = nullptr;
  childproc::Registry* registry = nullptr;
  hello::GateOptions gate;  // the root parent's pre-authentication bounds
};

// Replaceable for tests: accept4 on the listener.
extern std::function<errors::Result<int>(int listener)> accept_conn;
// How long an accept error backs off before the next try.
extern std::function<void(std::chrono::nanoseconds)> note_backoff;

// Accepts until ctx ends (nil) or a non-transient error (returned); waits
// for every connection it started, then shuts the front door down.
errors::Status ServeLoop(const context::Context& ctx, Listener& l, const Routes& routes);

// The gateway's stream handler of the register client.
errors::Status ServeGatewayStream(const context::Context& ctx, register_client::Stream& s, const Routes& routes);

}  // namespace vormel::root_serve
