// The terminal master's reads: what is there now, waiting for more, and the
// ways a read ends.
#include "daemon/internal/holder/pty.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/testsupport/pty_pair.h"

namespace vormel::holder {
namespace {

// The master is handed to the PTY, which owns and closes it; the test writes its output through
// the slave, which the pair keeps.
struct Fixture {
  testsupport::PtyPair pair = testsupport::PtyPair::Open({.raw = true}).value();
  int slave = pair.slave();
  std::unique_ptr<PTY> pty = NewFdPTY(pair.TakeMaster());
  char buf[64];
  errors::Result<std::size_t> ReadNow() { return pty->ReadNow(std::span<char>(buf, sizeof buf)); }
};

TEST(FdPTY, ReadNowTakesWhatIsThereAndOtherwiseReturnsNothing) {
  Fixture f;
  // Before anything is written, the non-blocking read finds nothing and returns 0 rather than
  // waiting.
  auto n = f.ReadNow();
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 0u);
  ASSERT_EQ(::write(f.slave, "out", 3), 3);
  // The slave's bytes may not have reached the master yet, so the test waits before the second
  // ReadNow.
  ASSERT_TRUE(f.pty->AwaitOutput());
  n = f.ReadNow();
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string_view(f.buf, *n), "out");
}

TEST(FdPTY, AwaitOutputReturnsWhenAnotherThreadWrites) {
  Fixture f;
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)::write(f.slave, "x", 1);
  });
  std::string got;
  // It loops because AwaitOutput can return before the writer has written.
  while (got.empty()) {
    ASSERT_TRUE(f.pty->AwaitOutput());
    auto n = f.ReadNow();
    ASSERT_TRUE(n);
    got.append(f.buf, *n);
  }
  writer.join();
  EXPECT_EQ(got, "x");
}

// Every way the reads end, for both the reader that waits and the one that
// does not.
TEST(FdPTY, ReadsEnd) {
  struct Case {
    const char* name;
    void (*end)(Fixture&);
    errors::Error want;
  };
  // The deadline case uses a point one second after the steady clock's epoch, which has already
  // passed.
  const Case cases[] = {
      {"slave closed", [](Fixture& f) { f.pair.CloseSlave(); }, errors::ErrEOF},
      {"closed", [](Fixture& f) { (void)f.pty->Close(); }, errors::ErrClosed},
      {"deadline passed", [](Fixture& f) { f.pty->SetReadDeadline(Clock::time_point(std::chrono::seconds(1))); },
       ErrInterrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh fixture, because every one of these endings is final.
    Fixture f;
    c.end(f);
    auto n = f.ReadNow();
    ASSERT_FALSE(n);
    EXPECT_TRUE(errors::Is(n.error(), c.want)) << n.error().Text();
    // Read must fail the same way without waiting, since ReadNow's checks come before any poll.
    auto r = f.pty->Read(std::span<char>(f.buf, sizeof f.buf));
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), c.want)) << r.error().Text();
  }
}

TEST(FdPTY, AwaitOutputFailsOnceClosed) {
  Fixture f;
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)f.pty->Close();
  });
  errors::Status st = errors::Ok();
  while (st) st = f.pty->AwaitOutput();
  closer.join();
  EXPECT_TRUE(errors::Is(st.error(), errors::ErrClosed));
}

}  // namespace
}  // namespace vormel::holder
