/*
 * Tests contexts, Poll, Thread and Group through their public API, using pipes, poll on Fd() and
 * counts of /proc/self/fd. Timing checks assert only lower bounds and allow very long upper waits.
 */
#include "core/context/context.h"

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

namespace vormel::context {
namespace {

using namespace std::chrono_literals;

bool Readable(int fd, int timeout_ms = 0) {
  pollfd p{fd, POLLIN, 0};
  // A zero timeout checks readiness without blocking.
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

int OpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(5ms));
  // Background's descriptor is created but never armed.
  EXPECT_FALSE(Readable(bg.Fd()));
}

TEST(Context, SentinelTexts) {
  EXPECT_EQ(Canceled.Text(), "context canceled");
  EXPECT_EQ(DeadlineExceeded.Text(), "context deadline exceeded");
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // errors::Is still finds Canceled through a Wrap.
  EXPECT_TRUE(errors::Is(errors::Wrap("accept", ctx.Err()), Canceled));
  EXPECT_FALSE(errors::Is(ctx.Err(), DeadlineExceeded));
}

TEST(Context, CancelWakesWaiterAndDescriptor) {
  auto [ctx, cancel] = WithCancel(Background());
  int fd = ctx.Fd();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(Readable(fd));
  std::atomic<bool> woke{false};
  std::thread waiter([&, ctx = ctx] {
    ctx.Wait();
    woke = true;
  });
  // Gives the waiter time to block; it shows only that the waiter did not wake early.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  cancel();
  waiter.join();
  EXPECT_TRUE(woke);
  // Stays readable because nothing reads the timerfd.
  EXPECT_TRUE(Readable(fd));
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(errors::Is(ctx.Err(), Canceled));
  cancel();  // a second call changes nothing
  EXPECT_TRUE(errors::Is(ctx.Err(), Canceled));
}

// Waits here are long on purpose: they end as soon as the deadline fires, and
// a loaded machine may be slow to run the timer.
constexpr int kPatientMs = 60000;

TEST(Context, DeadlineFiresWithoutTick) {
  auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  int fd = ctx.Fd();
  // Nothing touches the context while the deadline passes: the descriptor
  // alone must turn readable, and never before the deadline (a busy machine
  // may already be past it here).
  if (Readable(fd)) {
    EXPECT_GE(Clock::now() - start, 50ms);
  }
  EXPECT_TRUE(Readable(fd, kPatientMs));
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_TRUE(errors::Is(ctx.Err(), DeadlineExceeded));
  cancel();  // cancelling after the deadline keeps the deadline's error
  EXPECT_TRUE(errors::Is(ctx.Err(), DeadlineExceeded));
}

TEST(Context, WaitReturnsAtDeadline) {
  auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  ctx.Wait();
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_TRUE(errors::Is(ctx.Err(), DeadlineExceeded));

  auto [longer, cancel2] = WithTimeout(Background(), 10s);
  EXPECT_FALSE(longer.WaitFor(10ms));
  EXPECT_FALSE(longer.Err());
}

TEST(Context, ParentCancelReachesDescendantsOnly) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 10s);
  auto [sibling, cancel_sibling] = WithCancel(parent);
  int gfd = grandchild.Fd();

  // Cancelling a sibling never reaches the parent, since children hold no link upward.
  cancel_sibling();
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(child.Done());

  cancel_parent();
  EXPECT_TRUE(child.Done());
  // Done long before its own 10 s deadline, because Canceled reached it through child.
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(errors::Is(grandchild.Err(), Canceled));
  EXPECT_TRUE(Readable(gfd));

  // A context derived from a done one is done from the start.
  auto [late, cancel_late] = WithCancel(child);
  // Adopt copies the parent's error into a child derived after cancellation.
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(Readable(late.Fd()));
}

TEST(Context, ChildDeadlineIsTheEarlier) {
  auto [parent, cancel_parent] = WithTimeout(Background(), 40ms);
  auto [child, cancel_child] = WithTimeout(parent, 10s);
  ASSERT_TRUE(child.Deadline());
  // Equal because the parent's 40 ms deadline is the earlier one.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  auto [sooner, cancel_sooner] = WithTimeout(parent, 1ms);
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());
  // The child's descriptor fires at the parent's 40 ms deadline.
  EXPECT_TRUE(Readable(child.Fd(), kPatientMs));
  EXPECT_TRUE(errors::Is(child.Err(), DeadlineExceeded));
}

TEST(Context, DeadlineFromWallClock) {
  auto [ctx, cancel] = WithDeadline(Background(), std::chrono::system_clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(errors::Is(ctx.Err(), DeadlineExceeded));
  auto [soon, cancel_soon] = WithDeadline(Background(), std::chrono::system_clock::now() + 30ms);
  EXPECT_TRUE(soon.WaitFor(std::chrono::milliseconds(kPatientMs)));
  EXPECT_TRUE(errors::Is(soon.Err(), DeadlineExceeded));
}

TEST(Context, ExtremeDurationsDoNotOverflow) {
  // The deadline is held at time_point::max(), so the timer is armed far in the future.
  auto [forever, c1] = WithTimeout(Background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(forever.Done());
  EXPECT_FALSE(forever.WaitFor(1ms));
  EXPECT_FALSE(Readable(forever.Fd()));
  auto [past, c2] = WithTimeout(Background(), std::chrono::nanoseconds::min());
  EXPECT_TRUE(past.Done());
  auto [wall, c3] = WithDeadline(Background(), std::chrono::system_clock::time_point::min());
  EXPECT_TRUE(wall.Done());
  c1();
  // Cancellation ends even a wait with an unbounded limit.
  EXPECT_TRUE(forever.WaitFor(std::chrono::nanoseconds::max()));
}

TEST(Poll, ReadyCancelledTimedOut) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto [ctx, cancel] = WithCancel(Background());

  // No data in the pipe, so only the 20 ms limit can end the wait.
  auto r = Poll(ctx, p[0], POLLIN, 20ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, PollResult::kTimedOut);

  ASSERT_EQ(::write(p[1], "x", 1), 1);
  r = Poll(ctx, p[0], POLLIN);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, PollResult::kReady);
  char c;
  ASSERT_EQ(::read(p[0], &c, 1), 1);

  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  r = Poll(ctx, p[0], POLLIN);
  canceller.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, PollResult::kCancelled);

  // Once done, cancellation wins over a ready descriptor.
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  r = Poll(ctx, p[0], POLLIN);
  // The data is ready, but Poll returns at its first Done check.
  EXPECT_EQ(*r, PollResult::kCancelled);

  // A hang-up counts as ready: the caller's read reports it.
  ::close(p[1]);
  // Background uses no timerfd; with the write end closed and the pipe empty, the hang-up counts
  // as ready.
  r = Poll(Background(), p[0], POLLIN, 1s);
  EXPECT_EQ(*r, PollResult::kReady);
  ::close(p[0]);

  // The descriptor is closed, so poll reports POLLNVAL and Poll fails with EBADF.
  r = Poll(Background(), p[0], POLLIN, 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "poll: bad file descriptor");
}

TEST(Poll, DeadlineEndsWait) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  // With fd -1 and no events, only the context's timerfd can end the wait.
  auto r = Poll(ctx, -1, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, PollResult::kCancelled);
  EXPECT_TRUE(errors::Is(ctx.Err(), DeadlineExceeded));
}

TEST(Thread, DestructionCancelsAndJoins) {
  std::atomic<bool> saw_cancel{false};
  {
    // The body blocks until the destructor's Stop cancels its context.
    auto t = Thread::Start(Background(), [&](const Context& ctx) {
      ctx.Wait();
      saw_cancel = errors::Is(ctx.Err(), Canceled);
    });
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->Joinable());
  }
  EXPECT_TRUE(saw_cancel);

  // The parent's cancellation reaches the thread too.
  auto [parent, cancel] = WithCancel(Background());
  auto t = Thread::Start(parent, [](const Context& ctx) { ctx.Wait(); });
  ASSERT_TRUE(t.has_value());
  cancel();
  t->Join();
  EXPECT_FALSE(t->Joinable());
}

TEST(Group, StopsAndJoinsAll) {
  std::atomic<int> ended{0};
  {
    Group g;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(g.Go([&](const Context& ctx) {
        ctx.Wait();
        ++ended;
      }));
    }
    // Short tasks that end by themselves are reaped as new ones start.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(g.Go([&](const Context&) { ++ended; }));
  }
  // 24 means the destructor's Stop and Wait ended and joined every thread.
  EXPECT_EQ(ended, 24);

  Group g;
  std::atomic<int> n{0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(g.Go([&](const Context&) { ++n; }));
  g.Wait();
  EXPECT_EQ(n, 3);
  // Wait only joins; it does not cancel the context.
  EXPECT_FALSE(g.ctx().Done());
}

TEST(Context, NoDescriptorsLeak) {
  int before = OpenFds();
  {
    auto [parent, cancel] = WithCancel(Background());
    std::vector<Context> keep;
    for (int i = 0; i < 50; ++i) {
      auto [c, cc] = WithTimeout(parent, 5s);
      (void)c.Fd();
      keep.push_back(c);
    }
    // Poll creates a descriptor for this thread's own derived context.
    auto t = Thread::Start(parent, [](const Context& ctx) { (void)Poll(ctx, -1, 0); });  // waits for the end only
    ASSERT_TRUE(t.has_value());
    EXPECT_GE(OpenFds(), before + 50);
    cancel();
  }
  // Leaving the scope destroys t first, joining it after cancel; the last handles then drop, every
  // State is freed, and each timerfd is closed.
  EXPECT_EQ(OpenFds(), before);
}

}  // namespace
}  // namespace vormel::context
