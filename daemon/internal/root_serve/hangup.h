// SIGHUP in a root parent that has a hang-up handler (the guard's payload
// swap): caught from the first step of the run, dropped with a warning until
// the watch starts, then handed to the handler one at a time; a SIGHUP while
// the handler runs is refused, not queued. A run without a handler does not
// catch SIGHUP at all, so the signal ends that process.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/context/context.h"

namespace vormel::childproc {
class Registry;
}

namespace vormel::root_serve {

using Hangup =
    std::function<void(const context::Context& ctx, const std::string& identity_dir, childproc::Registry* reg)>;

// The SIGHUP subscription of one run: one slot, so a SIGHUP that arrives
// while another is still untaken is lost.
class HangupCatch {
 public:
  // None without a handler.
  static std::unique_ptr<HangupCatch> Catch(const Hangup& handler);
  // Unsubscribes (after handing over, if that has not happened).
  ~HangupCatch();
  HangupCatch(const HangupCatch&) = delete;
  HangupCatch& operator=(const HangupCatch&) = delete;

  // Ends the dropping; afterwards Wait gives the signals.
  void HandOver();
  // True for a SIGHUP, false once ctx ended.
  bool Wait(const context::Context& ctx);

 private:
  HangupCatch() = default;
  void Drop(const context::Context& ctx);
  int fd_ = -1;  // readable while a SIGHUP is untaken
  context::Thread dropping_;
  std::atomic<bool> handed_{false};
};

// Runs the handler for each SIGHUP until the returned stop is called, only
// for a root parent with a handler, a catch and a registry; otherwise the
// stop does nothing.
std::function<void()> StartHangupWatch(const context::Context& ctx, const Hangup& handler, HangupCatch* c,
                                       const std::string& identity_dir, childproc::Registry* reg);

}  // namespace vormel::root_serve
