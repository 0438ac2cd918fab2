// Small machines of the PTY relay: one-shot signals, the input gate that
// decides whether a client may type (switched by the broker), the holder
// link that holds the current holder connection across detaches and
// reattaches, and the idle tracker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/stream.h"

namespace vormel::pty_serve {

// A one-shot signal: set once, waited on by any number of threads, and
// pollable through its context's descriptor.
class Signal {
 public:
  Signal();
  void Set() const { set_(); }
  bool IsSet() const { return ctx_.Done(); }
  // Waits until set or ctx is done; true when set.
  bool Wait(const context::Context& ctx) const;
  // Done once set.
  const context::Context& Ctx() const { return ctx_; }

 private:
  context::Context ctx_;
  context::CancelFunc set_;
};
using SignalPtr = std::shared_ptr<Signal>;

// Whether the client may type. Opened is set while the gate is open;
// Changes is set at the next change.
class Gate {
 public:
  explicit Gate(bool open);
  void Set(bool open);
  bool IsOpen();
  SignalPtr Opened();
  SignalPtr Changes();

 private:
  std::mutex mu_;
  bool open_;
  SignalPtr opened_;
  SignalPtr changed_;
};

// A stream of the relay: to a holder (or the broker's stand-in for one), or
// to the client.
class Conn : public protocol::Reader, public protocol::Writer {
 public:
  // Ends both directions and wakes a blocked read; may be called often.
  virtual void Close() = 0;
  // A descriptor that polls readable once a Read would not block (data, the
  // end, an error, or after Close), or -1 when there is none. Only ever
  // polled.
  virtual int ReadableFd() const { return -1; }
  // For a connection whose bytes are made in memory: waits as Read would,
  // then hands over everything a Read would give at once by exchanging it
  // with buf (what buf held is dropped, its room kept for the connection's
  // next bytes). False when it cannot; Read then gives the bytes.
  virtual bool Swap(std::string& buf) {
    (void)buf;
    return false;
  }
};

// The current holder connection of a relay.
class HolderLink {
 public:
  // detached: starts without a connection (parked or on a feed).
  explicit HolderLink(bool detached = false);

  std::shared_ptr<Conn> Current();
  // False (and conn closed) once the link is closed. A connection attached
  // closed to writes is read from at once, but frames for it wait until
  // OpenWrites: the holder answers a new attach only once it has taken in
  // every key of the connection the new one replaces, so keys sent on the
  // new one cannot overtake those.
  bool Attach(std::shared_ptr<Conn> conn, bool writable = true);
  // Lets frames go to conn, if it is still the current connection.
  void OpenWrites(const std::shared_ptr<Conn>& conn);
  // Closes the current connection; frames wait for (or skip) the next one.
  void Detach();
  // Detaches so that the holder takes in everything sent before: a bye
  // after the last frame, then a wait (at most `limit`, or until the link
  // closes) for the holder to close its end, which it does only once it has
  // handled the frames before the bye. Keys sent meanwhile wait for the next
  // connection, so they cannot overtake the older ones.
  void DetachDrained(std::chrono::nanoseconds limit);
  void Close();
  bool IsClosed();
  // Set when the link closes.
  SignalPtr Done() const { return done_; }
  // Writes one PTY frame to the current connection. With no connection:
  // wait for one (or the link's end, dropping the frame) when wait, else
  // drop it. A write that fails because the link moved meanwhile is tried
  // on the new connection.
  errors::Status Write(std::uint8_t type, std::string_view payload, bool wait);
  // A keepalive ping (21, eight zero bytes) when a connection is attached.
  errors::Status Ping();

 private:
  std::mutex mu_;
  std::mutex write_mu_;  // taken without mu_ held across a write: a slow holder never blocks the others
  bool Moved(const std::shared_ptr<Conn>& from);

  std::shared_ptr<Conn> conn_;
  bool closed_ = false;
  bool detached_ = false;
  bool writable_ = true;
  SignalPtr done_ = std::make_shared<Signal>();
  SignalPtr ready_ = std::make_shared<Signal>();
};

// When the client last sent a frame.
class IdleTracker {
 public:
  void Touch();
  std::chrono::nanoseconds IdleFor() const;

 private:
  std::atomic<std::int64_t> last_{0};  // steady clock, nanoseconds
};

}  // namespace vormel::pty_serve
