// The root parent's only look at a client's stream before it hands it on:
// the account named by the first handshake frame, read without losing a
// byte, and the one answer it ever gives, the refusal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// The answer to a hello that found no room to wait for its account's
// child: an auth.result whose error is the handshake's own busy text, so a
// client retries on it as on a full handshake queue, instead of seeing a
// bare end.
inline constexpr std::string_view kBusy = "server busy: too many connections authenticating; retry";
const std::string& BusyFrame();
void WriteBusy(protocol::Writer& w);
// The same on a descriptor, without waiting: a fresh connection has room
// for a frame this small, and the caller must not wait on a peer.
void WriteBusy(int fd);

// Holds connections that have not named their account yet. One thread
// watches all of them (no thread per waiting connection); a complete hello
// goes to a small fixed set of workers that route it. Each peer uid (read
// from the socket at admission) may hold only its share of the slots,
// counted from admission until routing returns, so that one uid opening
// connections it never uses cannot lock the others out; a connection past
// its uid's share or past the cap is closed at once. Each one's first frame
// must be complete within the timeout, counted from admission.
struct GateOptions {
  std::size_t max_unrouted = 1024;
  std::size_t max_unrouted_per_uid = 64;
  std::size_t workers = 8;
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
};

class Gate {
 public:
  // Called on a worker with the connection (now the callee's) and its hello.
  // It should return soon: every account's connections wait for a worker.
  using Route = std::function<void(const context::Context& ctx, int fd, Peeked peeked)>;
  // Called for every connection dropped before routing, with the reason and
  // the peer's uid (none when the socket did not tell).
  using Dropped = std::function<void(const errors::Error& why, std::optional<std::uint32_t> uid)>;

  static errors::Result<std::unique_ptr<Gate>> Start(const context::Context& parent, GateOptions opts, Route route,
                                                     Dropped dropped = nullptr);
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Takes the connection. False when the gate is full, the peer's uid holds
  // its share, or the gate is stopped: the connection was closed without a
  // word.
  bool Admit(int fd);
  // Connections admitted and not yet routed, in all and of one uid (none:
  // the peers whose uid is unknown).
  std::size_t Unrouted() const;
  std::size_t UnroutedOf(std::optional<std::uint32_t> uid) const;

  struct State;

 private:
  explicit Gate(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

extern const errors::Error ErrGateFull;  // "hello: too many connections waiting to name their account"
// "hello: this peer uid already holds its share of connections waiting to name their account"
extern const errors::Error ErrUIDShareFull;

}  // namespace vormel::hello
