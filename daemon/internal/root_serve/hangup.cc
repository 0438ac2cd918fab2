/*
 * Turns SIGHUP into a readable eventfd so that threads, not the signal handler, act on it. Catch
 * installs the handler and starts a thread that takes and logs each signal as dropped until
 * HandOver stops that thread; from then on Wait gives each signal to the loop that
 * StartHangupWatch runs. That loop starts the handler in a context group and refuses a signal
 * while the busy flag is set. hup_pending folds a burst of signals into one eventfd write until
 * Take reads it.
 */
#include "daemon/internal/root_serve/hangup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/log/log.h"

namespace vormel::root_serve {

namespace {

// The one subscription of the process; the signal handler only touches
// these two (an eventfd write is async-signal-safe).
std::atomic<int> hup_fd{-1};
std::atomic<bool> hup_pending{false};

// errno is saved and restored so the interrupted code never sees it changed. exchange lets only
// the first signal of a burst write, so the eventfd counter stays at 1.
void OnHup(int) {
  int saved = errno;
  int fd = hup_fd.load();
  if (fd >= 0 && !hup_pending.exchange(true)) {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  errno = saved;
}

// Takes the pending SIGHUP, if any.
bool Take(int fd) {
  std::uint64_t v = 0;
  // The eventfd is nonblocking: with nothing pending, read fails with EAGAIN and this returns
  // false. Clearing pending after the read lets the next signal write again.
  if (::read(fd, &v, sizeof v) != sizeof v) return false;
  hup_pending = false;
  return true;
}

}  // namespace

std::unique_ptr<HangupCatch> HangupCatch::Catch(const Hangup& handler) {
  if (!handler) return nullptr;
  std::unique_ptr<HangupCatch> c(new HangupCatch());
  c->fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->fd_ < 0) {
    log::Warn("serve: cannot catch SIGHUP", {{"err", errors::LastErrno()}});
    return c;
  }
  // Reset before publishing the fd, so a flag left by an earlier catch cannot swallow the first
  // signal.
  hup_pending = false;
  hup_fd = c->fd_;
  struct sigaction sa{};
  sa.sa_handler = OnHup;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGHUP, &sa, nullptr);
  HangupCatch* raw = c.get();
  // The thread gets a raw pointer; the destructor calls HandOver, which joins the thread before
  // fd_ is closed.
  auto t = context::Thread::Start(context::Background(), [raw](const context::Context& ctx) { raw->Drop(ctx); });
  if (t) c->dropping_ = std::move(*t);
  return c;
}

void HangupCatch::Drop(const context::Context& ctx) {
  while (!handed_) {
    auto r = context::Poll(ctx, fd_, POLLIN);
    if (!r || *r != context::PollResult::kReady) return;
    // Checked after waking, so a signal that came in during the hand-over stays unread for Wait.
    if (handed_) return;  // the watch takes this one
    if (Take(fd_)) log::Warn("serve: SIGHUP before the payload-swap watch started; dropped");
  }
}

void HangupCatch::HandOver() {
  // exchange makes HandOver run once; the destructor's second call returns here.
  if (handed_.exchange(true)) return;
  if (dropping_.Joinable()) {
    dropping_.Stop();
    dropping_.Join();
  }
}

bool HangupCatch::Wait(const context::Context& ctx) {
  // With no eventfd (fd_ < 0), Wait just blocks until ctx ends and returns false, so no handler
  // ever runs.
  while (fd_ >= 0) {
    auto r = context::Poll(ctx, fd_, POLLIN);
    if (!r || *r != context::PollResult::kReady) return false;
    // If another reader took the count first, Take fails and the loop polls again.
    if (Take(fd_)) return true;
  }
  ctx.Wait();
  return false;
}

HangupCatch::~HangupCatch() {
  HandOver();
  if (fd_ >= 0) {
    // Back to the default action: a later SIGHUP ends the process again.
    struct sigaction sa{};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGHUP, &sa, nullptr);
    hup_fd = -1;
    ::close(fd_);
  }
}

std::function<void()> StartHangupWatch(const context::Context& ctx, const Hangup& handler, HangupCatch* c,
                                       const std::string& identity_dir, childproc::Registry* reg) {
  if (!handler || !c || !reg) return [] {};
  c->HandOver();
  struct Watch {
    std::atomic<bool> busy{false};
    context::Group handlers;
    context::Thread loop;
    explicit Watch(const context::Context& ctx) : handlers(ctx) {}
  };
  auto w = std::make_shared<Watch>(ctx);
  auto t = context::Thread::Start(ctx, [w, c, handler, identity_dir, reg](const context::Context& wctx) {
    while (c->Wait(wctx)) {
      bool expected = false;
      // Succeeds only when busy is false; the handler's run sets it back to false.
      if (!w->busy.compare_exchange_strong(expected, true)) {
        log::Warn("serve: SIGHUP while a payload swap is running; ignored");
        continue;
      }
      auto st = w->handlers.Go([w, handler, identity_dir, reg, wctx](const context::Context&) {
        handler(wctx, identity_dir, reg);
        w->busy = false;
      });
      // When Go fails the handler never runs, so busy is cleared here; otherwise every later
      // SIGHUP would be refused.
      if (!st) w->busy = false;
    }
  });
  if (t) w->loop = std::move(*t);
  // Stops the loop first so no new handler can start, then stops the handler group and waits for
  // it.
  return [w] {
    w->loop.Stop();
    w->loop.Join();
    w->handlers.Stop();
    w->handlers.Wait();
  };
}

}  // namespace vormel::root_serve
