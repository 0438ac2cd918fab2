// The notification tail against real holders (in-process engines over
// PTYs running /bin/sh): a program raises a notification through its
// output, the holder records it, and the next tail pass delivers it.
#include <thread>

#include "core/protocol/pty_frame.h"
#include "daemon/internal/broker/broker_testing.h"
#include "daemon/internal/messages/desk_testing.h"
#include "daemon/internal/testsupport/real_holders/real_holders.h"

namespace vormel::broker {
namespace {

using RealHolders = testsupport::real_holders::Backend;
const std::string kBox = "0123456789abcdef";

// The attached stream's lead and size, once.
void Open(Stream& s) {
  std::string lead(8, '\0');
  ASSERT_TRUE(s.Write(lead));
  ASSERT_TRUE(protocol::WritePTYFrame(s, protocol::PTYResize, std::string{0, 80, 0, 24}));
}

// Types a command through an attached stream and reads until its output.
void Type(Stream& s, std::string_view cmd, std::string_view want) {
  ASSERT_TRUE(protocol::WritePTYFrame(s, protocol::PTYInput, cmd));
  std::string out;
  while (out.find(want) == std::string::npos) {
    auto f = protocol::ReadPTYFrame(s);
    ASSERT_TRUE(f) << f.error().Text();
    if (f->type == protocol::PTYLive || f->type == protocol::PTYReplay) out += f->payload;
  }
}

// The holder's sent lines once there are n of them (the test's time-out
// ends a wait that never ends).
std::vector<notify_store::SentLine> AwaitSent(const std::string& dir, std::size_t n) {
  for (;;) {
    auto lines = notify_store::ReadSent(dir);
    if (lines && lines->size() >= n) return *lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(NotifyRealHolders, ARaisedNotificationReachesClientsTheRecordAndTheBoard) {
  testsupport::TempDir dir;
  RealHolders hb(dir.path());
  messages::Config cfg;
  cfg.History = std::make_shared<messages::testing_support::FakeHistory>();
  auto b = Broker::New(&hb, kUser, {WithHostFP(kBox), WithMessageStore(cfg)});
  auto [notices, initial] = b->Notices().Subscribe({.Topics = {"session.state"}}, nullptr, "");
  auto sid = b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "tui");
  ASSERT_TRUE(sid) << sid.error().Text();
  const std::string sdir = hb.SessionDirOf(*sid);

  auto s = b->Attach(context::Background(), *sid, {80, 24});
  ASSERT_TRUE(s) << s.error().Text();
  Open(**s);
  // One raised before the tail's first pass: only marked seen.
  Type(**s, "printf '\\033]7501;notify=error\\033\\\\'; echo fir''st\n", "first\r\n");
  AwaitSent(sdir, 1);
  b->TailNotifications();

  auto events = b->Events().Subscribe();
  auto viewer = b->RegisterViewer(*sid, Who("SHA256:laptop", "tui", "laptop"), "pty");
  Type(**s, "printf '\\033]7501;notify=done\\033\\\\'; echo seco''nd\n", "second\r\n");
  auto sent = AwaitSent(sdir, 2);
  ASSERT_EQ(sent[1].Code, "done");
  ASSERT_FALSE(sent[1].ID.empty());
  b->TailNotifications();
  b->UnregisterViewer(*sid, viewer);

  std::vector<protocol::SessionEvent> pushed;
  for (const auto& ev : Drain(events)) {
    if (ev.event == "notify") pushed.push_back(ev);
  }
  ASSERT_EQ(pushed.size(), 1u);
  ASSERT_TRUE(pushed[0].notification);
  EXPECT_EQ(pushed[0].sid, *sid);
  EXPECT_EQ(pushed[0].notification->id, sent[1].ID);
  EXPECT_EQ(pushed[0].notification->code, "done");
  EXPECT_EQ(pushed[0].notification->from, sent[1].From);

  auto d = notify_store::ReadDeliveries(sdir);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 1u);
  EXPECT_EQ((*d)[0].ID, sent[1].ID);
  ASSERT_TRUE((*d)[0].Recipients);
  ASSERT_EQ((*d)[0].Recipients->size(), 1u);
  EXPECT_EQ((*d)[0].Recipients->at(0).Origin, "laptop");
  EXPECT_FALSE((*d)[0].Recipients->at(0).Watch);

  protocol::NoticeFrame f;
  std::vector<protocol::Notice> state;
  while (notices.Frames().TryNext(f) == notice_board::FrameQueue::Pop::kFrame) {
    if (f.notice) state.push_back(*f.notice);
  }
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0].subject, kUser + "@" + kBox + "/s:" + *sid);
  EXPECT_EQ(state[0].fields.at("attention").text(), "done");
  events.cancel();
}

}  // namespace
}  // namespace vormel::broker
