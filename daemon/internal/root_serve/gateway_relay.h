// The root parent's gateway streams, served from two threads however many
// there are: one waits for every stream's hello, hands it over to the
// account's child and copies every stream's bytes to its child; the other
// copies the children's bytes back. A stream that has not said hello holds
// only the bytes it sent; a relayed one holds its end of the socket pair to
// its child, watched with epoll.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "daemon/internal/fdpass/fdpass.h"
#include "daemon/internal/register_client/register_client.h"

namespace vormel::root_serve {

class GatewayRelay {
 public:
  // Hands the stream (its hello already read: replay) to the account's
  // child and returns at once: the root's end of the socket pair whose
  // other end goes to the child, or why not. A failure matching
  // childproc::ErrNotSpawnable is answered with the refusal frame, one
  // matching childproc::ErrLaneBusy with the busy frame; any other closes.
  using HandOff = std::function<errors::Result<fdpass::File>(const context::Context& ctx, const std::string& account,
                                                             const std::string& client_ip, const std::string& replay)>;
  struct Options {
    std::chrono::nanoseconds hello_timeout = std::chrono::seconds(30);
  };
  struct Counts {
    std::size_t waiting = 0;   // for their hello, or their refusal
    std::size_t relaying = 0;  // to a child
  };

  static errors::Result<std::unique_ptr<GatewayRelay>> Start(const context::Context& ctx, HandOff hand_off,
                                                             Options opts);
  static errors::Result<std::unique_ptr<GatewayRelay>> Start(const context::Context& ctx, HandOff hand_off) {
    return Start(ctx, std::move(hand_off), Options{});
  }
  // Stops the threads; every stream still served is closed.
  ~GatewayRelay();
  GatewayRelay(const GatewayRelay&) = delete;
  GatewayRelay& operator=(const GatewayRelay&) = delete;

  // Takes a stream whose header was read; never blocks.
  void Adopt(std::unique_ptr<register_client::Stream> stream);
  Counts Current() const;

  struct State;

 private:
  explicit GatewayRelay(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace vormel::root_serve
