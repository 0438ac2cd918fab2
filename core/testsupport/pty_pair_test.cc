#include "core/testsupport/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "core/testsupport/status.h"

namespace vormel::testsupport {
namespace {

// Reads from the master until `want` bytes came or the terminal went quiet
// for a generous while (a bound against hangs, not a timing check).
std::string ReadMaster(int master, std::size_t want) {
  std::string out;
  char buf[256];
  while (out.size() < want) {
    pollfd p{.fd = master, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  return out;
}

TEST(PtyPair, CarriesBytesAsTheModeSays) {
  struct Case {
    const char* name;
    PtyOptions opts;
    std::string want;
  } cases[] = {
      // A fresh terminal turns a newline into CR LF on the way out ...
      {"cooked", {}, "line\r\n"},
      // ... a raw one hands the bytes over as written.
      {"raw", {.raw = true}, "line\n"},
      {"raw with size", {.raw = true, .cols = 200, .rows = 50}, "line\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = PtyPair::Open(c.opts);
    ASSERT_OK(p);
    ASSERT_EQ(::write(p->slave(), "line\n", 5), 5);
    EXPECT_EQ(ReadMaster(p->master(), c.want.size()), c.want);
  }
}

TEST(PtyPair, SetsTheWindowSize) {
  struct Case {
    const char* name;
    PtyOptions opts;
    int cols, rows;
  } cases[] = {
      {"80x24", {.cols = 80, .rows = 24}, 80, 24},
      {"200x50", {.raw = true, .cols = 200, .rows = 50}, 200, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = PtyPair::Open(c.opts);
    ASSERT_OK(p);
    winsize ws{};
    ASSERT_EQ(::ioctl(p->master(), TIOCGWINSZ, &ws), 0);
    EXPECT_EQ(ws.ws_col, c.cols);
    EXPECT_EQ(ws.ws_row, c.rows);
  }
}

TEST(PtyPair, ClosingTheSlaveEndsTheMastersInput) {
  auto p = PtyPair::Open({.raw = true});
  ASSERT_OK(p);
  p->CloseSlave();
  EXPECT_EQ(p->slave(), -1);
  char c;
  // Linux reports the hung-up terminal as EIO; either way no byte and no hang.
  EXPECT_LE(::read(p->master(), &c, 1), 0);
}

TEST(PtyPair, TakenEndsOutliveThePairAndTheRestIsClosed) {
  int master = -1, slave = -1;
  {
    auto p = PtyPair::Open();
    ASSERT_OK(p);
    master = p->TakeMaster();
    slave = p->slave();
    EXPECT_EQ(p->master(), -1);
    // Moving hands both ends over; the moved-from pair owns nothing.
    PtyPair q = std::move(*p);
    EXPECT_EQ(p->slave(), -1);
    EXPECT_EQ(q.slave(), slave);
  }
  EXPECT_EQ(::fcntl(master, F_GETFD), FD_CLOEXEC);
  errno = 0;
  EXPECT_EQ(::fcntl(slave, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  ::close(master);
}

}  // namespace
}  // namespace vormel::testsupport
