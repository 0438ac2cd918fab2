/*
 * Checks the SIGHUP life cycle by signalling its own process. A signal sent before the watch
 * starts is dropped with a warning. The watch passes the directory to the handler and refuses a
 * second signal while the first handler is still blocked. With no handler or no registry, nothing
 * is caught or run.
 */
#include "daemon/internal/root_serve/hangup.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/log/log.h"

namespace vormel::root_serve {
namespace {

using namespace std::chrono_literals;

// Waits until the log shows text n times (the ctest time-out catches a hang).
void WaitForLog(const log::Capture& logs, std::string_view text, int n = 1) {
  for (;;) {
    std::string t = logs.Text();
    int count = 0;
    // Searching again from p + 1 counts every occurrence, including overlapping ones.
    for (std::size_t p = t.find(text); p != std::string::npos; p = t.find(text, p + 1)) ++count;
    if (count >= n) return;
    std::this_thread::sleep_for(5ms);
  }
}

TEST(Hangup, DroppedBeforeTheWatchThenOneHandlerAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool release = false;
  std::string dir_seen;
  Hangup handler = [&](const context::Context&, const std::string& dir, childproc::Registry*) {
    std::unique_lock lk(mu);
    ++calls;
    dir_seen = dir;
    cv.notify_all();
    // The handler blocks until release, so the next SIGHUP arrives while the swap is still busy.
    cv.wait(lk, [&] { return release; });
  };
  log::Capture logs;
  auto c = HangupCatch::Catch(handler);
  ASSERT_TRUE(c);
  ::kill(::getpid(), SIGHUP);
  WaitForLog(logs, "SIGHUP before the payload-swap watch started; dropped");

  auto* reg = reinterpret_cast<childproc::Registry*>(0x1);  // only handed through
  auto stop = StartHangupWatch(context::Background(), handler, c.get(), "/etc/vormel", reg);
  ::kill(::getpid(), SIGHUP);
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return calls == 1; });
  }
  // While the swap runs, a further SIGHUP is refused.
  ::kill(::getpid(), SIGHUP);
  WaitForLog(logs, "SIGHUP while a payload swap is running; ignored");
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  stop();
  // Still 1: the refused signal was not queued for a later run.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dir_seen, "/etc/vormel");
  c.reset();
}

TEST(Hangup, WithoutAHandlerSighupEndsTheProcess) {
  EXPECT_EQ(HangupCatch::Catch({}), nullptr);
  // Runs in a fork because the default SIGHUP action kills the process. In the child, Catch({})
  // returns null, so raise ends it with SIGHUP, and _exit is reached only if the signal was
  // caught.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto c = HangupCatch::Catch({});
    ::raise(SIGHUP);
    ::_exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGHUP);
}

TEST(Hangup, NoWatchWithoutARegistry) {
  int calls = 0;
  Hangup handler = [&](const context::Context&, const std::string&, childproc::Registry*) { ++calls; };
  auto c = HangupCatch::Catch(handler);
  // With a null registry StartHangupWatch returns a stop that does nothing and never hands the
  // catch over.
  auto stop = StartHangupWatch(context::Background(), handler, c.get(), "/etc", nullptr);
  stop();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace vormel::root_serve
