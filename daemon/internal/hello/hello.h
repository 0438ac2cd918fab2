// The root parent's only look at a client's stream before it hands it on:
// the account named by the first handshake frame, read without losing a
// byte, and the one answer it ever gives, the refusal.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/stream.h"

namespace vormel::hello {

// Matched by a peek that failed on the account name (and only by that).
extern const errors::Error ErrInvalidHelloUser;  // "hello: invalid hello user"

struct Peeked {
  std::string account;
  // Exactly what was consumed: the 4-byte length and the frame's JSON.
  std::string bytes;
};

// Reads one auth.hello frame and checks its account name.
errors::Result<Peeked> Peek(protocol::Reader& r);

// The refusal auth.result frame, length prefix included.
const std::string& RefusalFrame();

// Writes the refusal; a failure is ignored (the caller closes anyway).
void WriteRefusal(protocol::Writer& w);
// The same on a descriptor, giving up after 5 s.
void WriteRefusal(int fd);

// Holds connections that have not named their account yet. One thread
// watches all of them (no thread per waiting connection); a complete hello
// goes to a small fixed set of workers that route it. Connections beyond
// the cap, counted from admission until routing returns, are closed at once.
struct GateOptions {
  std::size_t max_unrouted = 512;
  std::size_t workers = 8;
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
};

class Gate {
 public:
  // Called on a worker with the connection (now the callee's) and its hello.
  using Route = std::function<void(const context::Context& ctx, int fd, Peeked peeked)>;
  // Called for every connection dropped before routing, with the reason.
  using Dropped = std::function<void(const errors::Error& why)>;

  static errors::Result<std::unique_ptr<Gate>> Start(const context::Context& parent, GateOptions opts, Route route,
                                                     Dropped dropped = nullptr);
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Takes the connection. False when the gate is full or stopped: the
  // connection was closed without a word.
  bool Admit(int fd);
  // Connections admitted and not yet routed.
  std::size_t Unrouted() const;

  struct State;

 private:
  explicit Gate(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

extern const errors::Error ErrGateFull;  // "hello: too many connections waiting to name their account"

}  // namespace vormel::hello
