// A one-shot signal that carries an outcome: fired once, waited on by any
// number of threads, each of which can also give up when its context ends
// or a tick passes. The broker's pending takes, join waiters and mode
// watchers wait on these.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "core/context/context.h"
#include "core/errors/errors.h"

namespace vormel::broker {

class Latch {
 public:
  Latch();
  ~Latch();
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Sets the outcome (the empty error is success) and wakes every waiter.
  // Only the first call counts; it reports whether it was that one.
  bool Fire(errors::Error outcome = {});
  bool Fired() const;
  // The outcome once fired.
  errors::Error Outcome() const;

  enum class Wake { kFired, kDone, kTick };
  // Waits until fired (kFired), ctx is done (kDone) or the tick has passed
  // (kTick; no tick waits without one).
  Wake Wait(const context::Context& ctx, std::optional<std::chrono::nanoseconds> tick = std::nullopt) const;

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  errors::Error outcome_;
  int fd_ = -1;  // eventfd, readable once fired
};

}  // namespace vormel::broker
