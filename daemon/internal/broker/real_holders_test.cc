// The main paths against real holders (in-process engines over PTYs
// running /bin/sh).
#include "daemon/internal/testsupport/real_holders/real_holders.h"
#include "core/protocol/pty_frame.h"
#include "daemon/internal/broker/broker_testing.h"

namespace vormel::broker {
namespace {

using RealHolders = testsupport::real_holders::Backend;

// Types a command through an attached stream and reads until its output.
std::string RoundTrip(Stream& s, std::string_view cmd, std::string_view want) {
  // Eight zero bytes go out before any frame, as each attach in these tests starts; the resize
  // payload is two big-endian 16-bit values, so {0, 80, 0, 24} is 80 columns by 24 rows.
  std::string lead(8, '\0');
  EXPECT_TRUE(s.Write(lead));
  EXPECT_TRUE(protocol::WritePTYFrame(s, protocol::PTYResize, std::string{0, 80, 0, 24}));
  EXPECT_TRUE(protocol::WritePTYFrame(s, protocol::PTYInput, cmd));
  std::string out;
  // A failed frame read ends the loop early, so the returned text may lack want; the caller's find
  // then fails the expectation instead of hanging.
  while (out.find(want) == std::string::npos) {
    auto f = protocol::ReadPTYFrame(s);
    if (!f) break;
    // Only live and replay payloads count as screen output; other frame types are skipped.
    if (f->type == protocol::PTYLive || f->type == protocol::PTYReplay) out += f->payload;
  }
  return out;
}

TEST(RealHolders, CreateListAttachCrashAndReestablish) {
  testsupport::TempDir dir;
  RealHolders hb(dir.path());
  auto sink = std::make_shared<LinesSink>();
  auto b = Broker::New(&hb, kUser, {WithConnLog(conn_log::New(sink))});
  auto sid = b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "tui");
  ASSERT_TRUE(sid) << sid.error().Text();

  auto rows = b->List(context::Background());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].alive);
  EXPECT_EQ((*rows)[0].state, "live");

  {
    auto s = b->Attach(context::Background(), *sid, {80, 24});
    ASSERT_TRUE(s) << s.error().Text();
    auto id = b->RegisterAttach(*sid, Who("SHA256:k", "tui", "laptop"), [] {});
    // The shell echoes the typed "fir''st" with its quotes, so "first\r\n" can only match the
    // command's own output, not the echo.
    EXPECT_NE(RoundTrip(**s, "echo fir''st\n", "first\r\n").find("first\r\n"), std::string::npos);
    b->UnregisterAttach(*sid, id);
  }
  auto lines = sink->Entries();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0].Event, "attach");
  EXPECT_EQ(lines[0].Plan, "A");

  // Subscribing before the crash is what lets the "dead" event be drained below.
  auto sub = b->Events().Subscribe();
  hb.Crash(*sid);
  rows = b->List(context::Background());
  ASSERT_TRUE(rows);
  EXPECT_FALSE((*rows)[0].alive);
  EXPECT_EQ((*rows)[0].state, "interrupted");
  EXPECT_EQ(session_metadata::Load(dir.Join(*sid) + "/meta.json")->Status, "interrupted");
  EXPECT_EQ(Kinds(Drain(sub)), std::vector<std::string>{"dead"});

  auto s = b->Attach(context::Background(), *sid, {80, 24});
  ASSERT_TRUE(s) << s.error().Text();
  // Attaching to an interrupted session brings its holder back exactly once, and the shell answers
  // again.
  EXPECT_EQ(hb.reestablished(), 1);
  EXPECT_NE(RoundTrip(**s, "echo seco''nd\n", "second\r\n").find("second\r\n"), std::string::npos);
  sub.cancel();
}

}  // namespace
}  // namespace vormel::broker
