/*
 * Implements contexts as handles to one shared State, plus Poll, Thread and Group on top of them.
 * A Context, its CancelFunc and its derived children each hold a shared_ptr to a State, and a
 * parent keeps only weak_ptrs to its children, so Cancel can walk downward without keeping
 * children alive. Deadlines are never ticked: Done, Err, Wait and WaitFor call CheckLocked, which
 * turns a passed deadline into DeadlineExceeded when asked. The timerfd is created only when Fd is
 * first called and is armed at the absolute deadline on CLOCK_MONOTONIC, so pollers wake even when
 * nobody checks the context. Thread and Group give their bodies a derived context that is
 * cancelled before the threads are joined.
 */
#include "core/context/context.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace vormel::context {

const errors::Error Canceled = errors::New("context canceled");
const errors::Error DeadlineExceeded = errors::New("context deadline exceeded");

namespace detail {

// A child State holds no reference to its parent; links go only from parent to child.
struct State {
  // False for a context nothing can cancel and that has no deadline.
  bool cancellable = true;
  // Set in Derive::Make before the State is shared and never changed, so it is read without mu.
  std::optional<Clock::time_point> deadline;

  std::mutex mu;
  std::condition_variable cv;
  errors::Error err;                           // guarded by mu
  // Set to true only together with err, under mu or before the State is shared, so a true load
  // means err is final.
  std::atomic<bool> done{false};               // mirrors err for lock-free checks
  // Weak, so dropping every handle to a child frees its State and its descriptor even while the
  // parent lives.
  std::vector<std::weak_ptr<State>> children;  // guarded by mu
  // Size at which Adopt sweeps out children that are gone or done; for example, 8 entries with 3
  // live ones give prune_at = max(8, 6) = 8, and 10 live ones give 20.
  size_t prune_at = 8;                         // guarded by mu
  int fd = -1;                                 // guarded by mu

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  // Arms the timerfd to fire at once (done) or at the deadline. mu held.
  void ArmLocked() {
    if (fd < 0) return;
    itimerspec its{};
    if (err) {
      its.it_value.tv_nsec = 1;  // an absolute time long past: fires now
    } else if (deadline) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
      // An all-zero it_value disarms a timerfd instead of firing it, so a deadline at or before
      // the clock's epoch is raised to 1 ns.
      if (ns <= 0) ns = 1;
      // Example: ns = 2'500'000'000 gives tv_sec 2 and tv_nsec 500'000'000.
      its.it_value.tv_sec = ns / 1'000'000'000;
      its.it_value.tv_nsec = ns % 1'000'000'000;
    } else {
      // Not done and no deadline: the timer stays disarmed until Cancel arms it.
      return;
    }
    ::timerfd_settime(fd, TFD_TIMER_ABSTIME, &its, nullptr);
  }

  // Records a passed deadline. mu held; true when done.
  bool CheckLocked() {
    // A first error, such as Canceled, is kept even after the deadline later passes.
    if (err) return true;
    // Children are not notified here: a child's deadline is never later than its parent's, so each
    // child reaches its own.
    if (deadline && Clock::now() >= *deadline) {
      err = DeadlineExceeded;
      done.store(true, std::memory_order_release);
      cv.notify_all();
      return true;
    }
    return false;
  }

  void Cancel(const errors::Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard l(mu);
      // An already-done context keeps its first error, and its children are not visited again.
      if (CheckLocked()) return;
      err = why;
      done.store(true, std::memory_order_release);
      // Rearms the timer so the descriptor turns readable now, even when the deadline is far off.
      ArmLocked();
      // Swapping empties the list, so any later Cancel or Adopt finds it empty.
      kids.swap(children);
    }
    cv.notify_all();
    // Children are cancelled with no parent lock held: a child never locks
    // its parent, so the only lock order is parent before child.
    for (auto& w : kids) {
      // Children already destroyed are skipped; a done child returns at its own CheckLocked.
      if (auto c = w.lock()) c->Cancel(why);
    }
  }

  // Registers a child; false when this context is already done (the child
  // then takes its error). The child is not shared yet.
  bool Adopt(const std::shared_ptr<State>& child) {
    std::lock_guard l(mu);
    if (CheckLocked()) {
      // No other thread can see the child yet, so its fields are written without its lock; its fd
      // is still -1, and Fd arms it for the error when it is first called.
      child->err = err;
      child->done.store(true, std::memory_order_release);
      return false;
    }
    if (children.size() >= prune_at) {
      std::erase_if(children, [](const std::weak_ptr<State>& w) {
        auto c = w.lock();
        return c == nullptr || c->done.load(std::memory_order_acquire);
      });
      prune_at = std::max<size_t>(8, children.size() * 2);
    }
    children.push_back(child);
    return true;
  }
};

}  // namespace detail

using detail::State;

namespace {

// now + d, held at the clock's end instead of overflowing.
Clock::time_point After(std::chrono::nanoseconds d) {
  auto now = Clock::now();
  auto span = std::chrono::duration_cast<Clock::duration>(d);
  // Example: nanoseconds::min() yields now, a deadline that is already reached.
  if (span <= Clock::duration::zero()) return now;
  // Example: nanoseconds::max() added to now would overflow, so the result is time_point::max().
  if (span > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + span;
}

}  // namespace

struct Derive {
  static WithCancelResult Make(const Context& parent, std::optional<Clock::time_point> deadline) {
    auto s = std::make_shared<State>();
    const auto& p = parent.s_;
    s->deadline = p->deadline;
    // Example: a parent due in 40 ms and a request for 10 s give the child the parent's 40 ms
    // deadline.
    if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
    // Background is never registered as a parent, since nothing can cancel it. When Adopt returns
    // false, the child already carries the parent's error.
    if (p->cancellable) p->Adopt(s);
    return WithCancelResult{Context(s), CancelFunc(s)};
  }
};

Context::Context() : s_(std::make_shared<State>()) { s_->cancellable = false; }

Context Background() { return Context(); }

bool Context::Done() const {
  // Lock-free fast path; only a context with a deadline has to lock mu and read the clock.
  if (s_->done.load(std::memory_order_acquire)) return true;
  if (!s_->deadline) return false;
  std::lock_guard l(s_->mu);
  return s_->CheckLocked();
}

errors::Error Context::Err() const {
  std::lock_guard l(s_->mu);
  s_->CheckLocked();
  return s_->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

bool Context::CanEnd() const { return s_->cancellable || s_->deadline.has_value(); }

void Context::Wait() const {
  std::unique_lock l(s_->mu);
  // The loop absorbs spurious wakeups; waking at the deadline lets CheckLocked record
  // DeadlineExceeded.
  while (!s_->CheckLocked()) {
    if (s_->deadline) {
      s_->cv.wait_until(l, *s_->deadline);
    } else {
      s_->cv.wait(l);
    }
  }
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  const auto until = After(d);
  std::unique_lock l(s_->mu);
  while (!s_->CheckLocked()) {
    auto limit = until;
    // Sleeps until the earlier of the caller's limit and the context's deadline, so the deadline
    // is recorded during the wait.
    if (s_->deadline && *s_->deadline < limit) limit = *s_->deadline;
    // A timeout at the context's own deadline loops back to CheckLocked, which then returns true;
    // only the caller's limit ends the wait as not done.
    if (s_->cv.wait_until(l, limit) == std::cv_status::timeout && Clock::now() >= until) {
      return s_->CheckLocked();
    }
  }
  return true;
}

int Context::Fd() const {
  std::lock_guard l(s_->mu);
  if (s_->fd < 0) {
    // If creation fails, fd stays -1, ArmLocked returns at once, and the next call tries again.
    s_->fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    s_->CheckLocked();
    s_->ArmLocked();
  }
  return s_->fd;
}

void CancelFunc::operator()() const {
  // A default-constructed CancelFunc has no State, so calling it does nothing.
  if (s_) s_->Cancel(Canceled);
}

WithCancelResult WithCancel(const Context& parent) { return Derive::Make(parent, std::nullopt); }

WithCancelResult WithDeadline(const Context& parent, Clock::time_point tp) { return Derive::Make(parent, tp); }

WithCancelResult WithDeadline(const Context& parent, std::chrono::system_clock::time_point tp) {
  auto now = std::chrono::system_clock::now();
  // Turns the remaining wall time into a timeout; a time at or before now gives zero, which makes
  // a context that is already done. Comparing first keeps time_point::min() out of the
  // subtraction.
  return Derive::Make(parent, After(tp <= now ? std::chrono::nanoseconds(0) : tp - now));
}

WithCancelResult WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return Derive::Make(parent, After(d));
}

errors::Result<PollResult> Poll(const Context& ctx, int fd, short events,
                                std::optional<std::chrono::nanoseconds> timeout) {
  // Returning here skips creating a descriptor.
  if (ctx.Done()) return PollResult::kCancelled;
  // A context that can never end needs no descriptor.
  const bool watch_ctx = ctx.CanEnd();
  // poll ignores a negative fd, so the slot stays unused for Background, and a caller's -1 waits
  // on the context alone.
  pollfd fds[2] = {{fd, events, 0}, {-1, POLLIN, 0}};
  if (watch_ctx) {
    fds[1].fd = ctx.Fd();
    if (fds[1].fd < 0) return errors::Fail(errors::SyscallError("timerfd_create", EMFILE));
  }
  std::optional<Clock::time_point> until;
  // The end time is fixed once, so retries after EINTR wait only for what is left.
  if (timeout) until = After(*timeout);
  for (;;) {
    timespec ts{};
    timespec* tsp = nullptr;
    if (until) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*until - Clock::now()).count();
      if (left < 0) left = 0;
      ts.tv_sec = left / 1'000'000'000;
      ts.tv_nsec = left % 1'000'000'000;
      tsp = &ts;
    }
    int n = ::ppoll(fds, 2, tsp, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::SyscallError("poll", errno));
    }
    // The timerfd is never read, so once done it stays readable; this check comes before fd
    // readiness so cancellation wins.
    if (fds[1].revents != 0 || ctx.Done()) return PollResult::kCancelled;
    if (fds[0].revents & POLLNVAL) return errors::Fail(errors::SyscallError("poll", EBADF));
    // Hang-up and error bits also count as ready.
    if (fds[0].revents != 0) return PollResult::kReady;
    if (n == 0) return PollResult::kTimedOut;
  }
}

namespace {

void AbortSelfJoin() {
  std::fputs("context: a thread tried to join itself\n", stderr);
  std::abort();
}

errors::Error ThreadError(const std::system_error& e) {
  return errors::SyscallError("pthread_create", e.code().value());
}

}  // namespace

errors::Result<Thread> Thread::Start(const Context& parent, std::function<void(const Context&)> body) {
  Thread t;
  auto [ctx, cancel] = WithCancel(parent);
  t.ctx_ = ctx;
  t.cancel_ = cancel;
  try {
    // If thread creation throws, t is destroyed: Stop cancels the new context and Join finds
    // nothing to join.
    t.thread_ = std::thread([ctx, body = std::move(body)] { body(ctx); });
  } catch (const std::system_error& e) {
    return errors::Fail(ThreadError(e));
  }
  return t;
}

void Thread::Join() {
  if (!thread_.joinable()) return;
  // Joining a thread from itself cannot finish, so the process aborts with a message instead.
  if (thread_.get_id() == std::this_thread::get_id()) AbortSelfJoin();
  thread_.join();
}

Thread::~Thread() {
  // Cancels before joining, so a body that waits on its context returns.
  Stop();
  Join();
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Stop();
    Join();
    ctx_ = std::move(other.ctx_);
    cancel_ = std::move(other.cancel_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

// Heap-allocated, so the raw pointer captured by the thread stays valid while members_
// reallocates; finished is set after the body returns.
struct Group::Member {
  std::thread thread;
  std::atomic<bool> finished{false};
};

Group::Group(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

Group::~Group() {
  Stop();
  Wait();
}

errors::Status Group::Go(std::function<void(const Context&)> body) {
  // Finished members are collected under mu_ but joined after it is released.
  std::vector<std::unique_ptr<Member>> finished;
  auto m = std::make_unique<Member>();
  Member* raw = m.get();
  {
    std::lock_guard l(mu_);
    for (auto it = members_.begin(); it != members_.end();) {
      if ((*it)->finished.load(std::memory_order_acquire)) {
        finished.push_back(std::move(*it));
        it = members_.erase(it);
      } else {
        ++it;
      }
    }
    try {
      m->thread = std::thread([raw, ctx = ctx_, body = std::move(body)] {
        body(ctx);
        raw->finished.store(true, std::memory_order_release);
      });
    } catch (const std::system_error& e) {
      // On failure the collected members, which are not joined yet, go back into members_, and m
      // is dropped with no thread.
      members_.insert(members_.end(), std::make_move_iterator(finished.begin()),
                      std::make_move_iterator(finished.end()));
      return errors::Fail(ThreadError(e));
    }
    members_.push_back(std::move(m));
  }
  for (auto& f : finished) f->thread.join();
  return errors::Ok();
}

void Group::Wait() {
  // Loops because a running body may call Go during Wait; it returns only when a swap finds no
  // members.
  for (;;) {
    std::vector<std::unique_ptr<Member>> batch;
    {
      std::lock_guard l(mu_);
      batch.swap(members_);
    }
    if (batch.empty()) return;
    for (auto& m : batch) {
      if (m->thread.get_id() == std::this_thread::get_id()) AbortSelfJoin();
      m->thread.join();
    }
  }
}

}  // namespace vormel::context
