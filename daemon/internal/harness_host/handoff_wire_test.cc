/*
 * Exercises the hand-off wire over a unix socketpair. It covers the table of hello checks with
 * their exact refusal texts, and a state message that travels with two pipe descriptors. It also
 * covers messages refused for a wrong descriptor count or undecodable JSON, and the step and pid
 * exchanges, including a deadline and a closed peer.
 */
#include "daemon/internal/harness_host/handoff_wire.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "daemon/internal/harness_host/wire.h"

namespace vormel::harness_host {
namespace {

// Two connected socket ends, each owned by a File. If socketpair fails the test is marked failed
// and both ends stay empty.
struct Pair {
  fdpass::File a, b;
  Pair() {
    auto p = fdpass::SocketpairCloexec();
    EXPECT_TRUE(p);
    if (p) {
      a = fdpass::File(p->first, "a");
      b = fdpass::File(p->second, "b");
    }
  }
};

TEST(HandoffWire, HelloCheck) {
  // Each case is a hello and the exact refusal text expected from check; the cases sit at the
  // edges, such as 1024 accepted and 1025 refused, and negative counts.
  struct {
    const char* name;
    handoffHello h;
    std::string want;  // empty: accepted
  } cases[] = {
      {"protocol 2 without acp", {.protocol = 2, .project = "p", .count = 3}, ""},
      {"protocol 3 with acp", {.protocol = 3, .project = "p", .count = 1024, .acp_count = 1024}, ""},
      {"protocol 2 with acp",
       {.protocol = 2, .project = "p", .acp_count = 1},
       "harness_host: handoff refused: protocol 2 carries no acp harness"},
      {"protocol 4",
       {.protocol = 4, .project = "p"},
       "harness_host: handoff refused: protocol 4, this build speaks map[2:true 3:true]"},
      {"acp count 1025",
       {.protocol = 3, .project = "p", .acp_count = 1025},
       "harness_host: handoff refused: 1025 acp harnesses, at most 1024"},
      {"acp count negative",
       {.protocol = 3, .project = "p", .acp_count = -1},
       "harness_host: handoff refused: -1 acp harnesses, at most 1024"},
      {"other project",
       {.protocol = 3, .project = "q"},
       R"(harness_host: handoff refused: the old host serves "q", this host "p")"},
      {"count 1025",
       {.protocol = 2, .project = "p", .count = 1025},
       "harness_host: handoff refused: 1025 harnesses, at most 1024"},
      {"count negative",
       {.protocol = 2, .project = "p", .count = -5},
       "harness_host: handoff refused: -5 harnesses, at most 1024"},
  };
  // SCOPED_TRACE names the failing case in gtest output, since every case shares the same
  // assertions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This host's project is "p", so the case with project "q" is refused on the project rule.
    auto st = c.h.check("p");
    if (c.want.empty()) {
      EXPECT_TRUE(st);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
    // Every refusal must wrap ErrHandoffRefused, besides matching the text.
    EXPECT_TRUE(errors::Is(st.error(), ErrHandoffRefused));
  }
}

TEST(HandoffWire, StateTravelsWithItsDescriptors) {
  Pair p;
  int pipe_fds[2];
  // The pipe is opened with O_CLOEXEC, and both of its ends are sent while the sender keeps its
  // own copies open.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  fdpass::File r(pipe_fds[0], "r"), w(pipe_fds[1], "w");
  handoffState s;
  s.record.id = "h1";
  s.record.name = "a";
  s.acp = acpSidecar{.session_id = "sess", .load_session = true, .turns = 4};
  s.token = "tok";
  const int fds[] = {r.fd(), w.fd()};
  ASSERT_TRUE(sendJSON(p.a.fd(), fds, s));
  handoffState got;
  // Asks for 2 descriptors, which matches what was sent, so the count check passes.
  auto files = recvJSON(p.b.fd(), 2, got);
  ASSERT_TRUE(files) << files.error().Text();
  ASSERT_EQ(files->size(), 2u);
  // Only the first received descriptor is checked for close-on-exec.
  EXPECT_EQ(::fcntl((*files)[0].fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(got.record.id, "h1");
  ASSERT_TRUE(got.acp);
  EXPECT_EQ(got.acp->session_id, "sess");
  EXPECT_EQ(got.acp->turns, 4);
  EXPECT_EQ(got.token, "tok");
  // The passed write end reaches the original pipe.
  ASSERT_EQ(::write((*files)[1].fd(), "x", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(r.fd(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST(HandoffWire, RefusedMessages) {
  {
    Pair p;
    // Sends one descriptor, the sending socket's own end, where the receiver wants exactly 2.
    const int one[] = {p.a.fd()};
    ASSERT_TRUE(fdpass::SendFiles(p.a.fd(), one, R"({"record":{}})"));
    handoffState got;
    auto r = recvJSON(p.b.fd(), 2, got);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), fdpass::ErrWrongDescriptorCount)) << r.error().Text();
    // The peer sent what the step does not take: a refusal.
    EXPECT_TRUE(errors::Is(r.error(), ErrHandoffRefused));
    EXPECT_EQ(r.error().Text(),
              "harness_host: handoff refused: fdpass: wrong descriptor count: the message carried 1, want exactly 2");
  }
  {
    Pair p;
    // "two" is a string where protocol is an integer, so decoding fails after the descriptor
    // count, here zero, has matched.
    ASSERT_TRUE(fdpass::SendFiles(p.a.fd(), {}, R"({"protocol":"two"})"));
    handoffHello got;
    auto r = recvJSON(p.b.fd(), 0, got);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrHandoffRefused));
    // Only the prefix is fixed; the decoder's own message follows it.
    EXPECT_TRUE(r.error().Text().starts_with("harness_host: handoff refused: undecodable message: "))
        << r.error().Text();
  }
  {
    // Unknown keys are ignored.
    Pair p;
    // Carries a key that handoffHello does not have, next to valid fields.
    ASSERT_TRUE(fdpass::SendFiles(p.a.fd(), {}, R"({"protocol":3,"project":"p","count":0,"later":true})"));
    handoffHello got;
    ASSERT_TRUE(recvJSON(p.b.fd(), 0, got));
    EXPECT_EQ(got.protocol, 3);
  }
}

TEST(HandoffWire, StepsAndPid) {
  Pair p;
  // One byte written on one end is read and matched on the other.
  ASSERT_TRUE(writeStep(p.a.fd(), kStepArrived));
  EXPECT_TRUE(expectStep(p.b.fd(), kStepArrived, kHandoffStep));
  // expectStep consumes exactly one byte, so the mismatched 'B' leaves the stream aligned for the
  // pid exchange that follows.
  ASSERT_TRUE(writeStep(p.a.fd(), 'B'));
  auto st = expectStep(p.b.fd(), kStepCommit, kHandoffStep);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "harness_host: handoff refused: got step 'B', want 'C'");
  // A normal pid: the four-byte round trip returns 4242.
  ASSERT_TRUE(writePID(p.a.fd(), 4242));
  auto pid = readPID(p.b.fd());
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, 4242);
  // writePID sends any value; only readPID refuses. -7 survives the unsigned encoding and comes
  // back as -7, so the message names it.
  for (pid_t bad : {0, 1, -7}) {
    ASSERT_TRUE(writePID(p.a.fd(), bad));
    auto r = readPID(p.b.fd());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "harness_host: handoff refused: the new host named pid " + std::to_string(bad));
  }
  // A step that never comes ends with the wait's error; a closed peer with its end.
  auto late = expectStep(p.b.fd(), kStepDone, std::chrono::milliseconds(20));
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), fdpass::ErrDeadline)) << late.error().Text();
  EXPECT_TRUE(late.error().Text().starts_with("harness_host: handoff: waiting for 'D': ")) << late.error().Text();
  // Closing the writing end makes the read on the other end fail, and readPID reports it with its
  // own prefix.
  p.a.Close();
  auto gone = readPID(p.b.fd());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Text().starts_with("harness_host: handoff: read the new host's pid: "));
}

}  // namespace
}  // namespace vormel::harness_host
