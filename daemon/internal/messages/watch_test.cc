// Message watches and waits on the desk.
#include <thread>

#include <gtest/gtest.h>

#include "core/testsupport/status.h"
#include "daemon/internal/messages/desk.h"
#include "daemon/internal/messages/desk_testing.h"

namespace vormel::messages {
namespace {

using namespace testing_support;
using testsupport::ErrText;

// Unlike the states fixture, this one uses a default Config with only the fake clock set, so
// default limits apply, including the 64 watch slots the tests below expect.
struct Fixture {
  FakeClock clock;
  std::unique_ptr<Desk> desk;
  Fixture() {
    Config cfg;
    cfg.Now = clock.Fn();
    desk = std::make_unique<Desk>(std::move(cfg));
  }
  // Returns the id, or an empty one after recording a non-fatal failure. The body is what Drain
  // reports for message events.
  std::string Send(const std::string& from, const std::string& to, const std::string& body = "hi") {
    auto r = desk->Send(From(P(from)), P(to), {.to = to, .body = body});
    EXPECT_TRUE(r) << ErrText(r);
    return r ? r->id : "";
  }
};

// Everything queued now: (kind, message id or receipt state).
std::vector<std::string> Drain(Watcher& w) {
  std::vector<std::string> out;
  // A zero timeout makes Next come back empty once nothing is queued, so the loop ends instead of
  // blocking. Messages are reported by body, receipts by state.
  while (auto ev = w.Next(std::chrono::seconds(0))) {
    out.push_back(ev->kind == "message" ? "message " + ev->message->body : "receipt " + ev->receipt->state);
  }
  return out;
}

TEST(Watch, AnEndpointSeesItsMessagesAndTheReceiptsOfWhatItSent) {
  Fixture f;
  f.Send(kSess, kHarness, "one");
  f.Send(kSess, kLoop, "to the loop");
  ASSERT_TRUE(f.desk->Claim(P(kHarness), P(kLoop)));
  const std::string sent = f.Send(kHarness, kSess, "mine");
  // The watch is opened after three sends. It replays the messages addressed to kHarness and to
  // its claimed loop, but not the one kHarness sent itself.
  auto w = f.desk->Watch(P(kHarness), P(kHarness));
  ASSERT_TRUE(w) << ErrText(w);
  EXPECT_EQ(Drain(*w->events), (std::vector<std::string>{"message one", "message to the loop"}));
  f.Send(kSess, kHarness, "two");
  // kSess acknowledging the message kHarness sent reaches kHarness's watch as a receipt, after the
  // live message two.
  ASSERT_OK(f.desk->Ack(P(kSess), sent));
  EXPECT_EQ(Drain(*w->events), (std::vector<std::string>{"message two", "receipt acked"}));
  // After the first cancel the watch yields nothing more, and the send after it must still go
  // through with the watch gone.
  w->cancel();
  w->cancel();  // harmless
  EXPECT_FALSE(w->events->Next(std::chrono::seconds(0)));
  f.Send(kSess, kHarness, "after");
}

TEST(Watch, OnlyAPersonWatchesAnotherEndpoint) {
  Fixture f;
  // Watching another endpoint fails as not found for an agent and for a Foreign person. Only the
  // kDevice human succeeds, and its watch replays what was already sent to the session.
  EXPECT_EQ(ErrText(f.desk->Watch(P(kHarness), P(kSess))), "no such endpoint");
  Party foreign = P("bob@box/d:x~SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s", "human");
  foreign.Foreign = true;
  EXPECT_EQ(ErrText(f.desk->Watch(foreign, P(kSess))), "no such endpoint");
  f.Send(kHarness, kSess, "for the session");
  auto w = f.desk->Watch(P(kDevice, "human"), P(kSess));
  ASSERT_TRUE(w) << ErrText(w);
  EXPECT_EQ(Drain(*w->events), std::vector<std::string>{"message for the session"});
}

TEST(Watch, AWatchThatCannotTakeItsReplayIsClosedAfterItsSlots) {
  Fixture f;
  // 70 messages are queued before any watch exists, three fake seconds apart.
  for (int i = 0; i < 70; ++i) {
    f.Send(kLoop, kHarness, std::to_string(i));
    f.clock.Advance(std::chrono::seconds(3));  // within the send rate
  }
  // The replay of 70 fills the 64 slots, so the watch yields those 64 and is then closed, and the
  // later message never arrives.
  auto w = f.desk->Watch(P(kHarness), P(kHarness));
  ASSERT_TRUE(w);
  int got = 0;
  while (w->events->Next(std::chrono::seconds(0))) ++got;
  EXPECT_EQ(got, 64);
  f.Send(kSess, kHarness, "later");  // the dropped watcher is not offered it
  EXPECT_FALSE(w->events->Next(std::chrono::seconds(0)));
}

TEST(Wait, AnswersAtOnceOnceTheStateIsReached) {
  Fixture f;
  const std::string id = f.Send(kSess, kHarness);
  ASSERT_OK(f.desk->Ack(P(kHarness), id));
  // The message is already acked, so waiting until read answers at once with acked.
  auto a = f.desk->Wait(context::Background(), P(kSess), {.id = id, .until = "read"});
  EXPECT_FALSE(a.err);
  EXPECT_EQ(a.status.state, "acked");
  // An unknown until value is a protocol error; only delivered, read and acked are accepted.
  a = f.desk->Wait(context::Background(), P(kSess), {.id = id, .until = "soon"});
  EXPECT_EQ(a.err.Text(), "protocol: invalid message: message.wait: until \"soon\" (want delivered, read or acked)");
  a = f.desk->Wait(context::Background(), P(kSess), {.id = "01KCJ3Q7Z8M4N5P6Q7R8S9T0VZ", .until = "read"});
  EXPECT_EQ(a.err.Text(), "message not found");
}

TEST(Wait, ATimeOutAnswersTheLastStateWithoutAnError) {
  Fixture f;
  const std::string id = f.Send(kSess, kHarness);
  // Nobody reads the message, so after the 200 ms timeout the answer is the current state, queued,
  // with no error.
  auto a = f.desk->Wait(context::Background(), P(kSess), {.id = id, .until = "read", .timeout_ms = 200});
  EXPECT_FALSE(a.err);
  EXPECT_EQ(a.status.state, "queued");

  // A draft keeps the wait waiting.
  auto d = f.desk->Send(From(P(kSess, "human")), P(kHarness), {.to = kHarness, .body = "draft"});
  ASSERT_TRUE(d);
  a = f.desk->Wait(context::Background(), P(kSess, "human"), {.id = d->id, .until = "delivered", .timeout_ms = 200});
  EXPECT_FALSE(a.err);
  EXPECT_EQ(a.status.state, "draft");
}

TEST(Wait, WakesOnTheMoveAndEndsWithItsContext) {
  Fixture f;
  const std::string id = f.Send(kSess, kHarness);
  // The acker acknowledges about 20 ms into a wait that has no timeout, so Wait returns only
  // because the state moved to acked.
  std::thread acker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_OK(f.desk->Ack(P(kHarness), id));
  });
  auto a = f.desk->Wait(context::Background(), P(kSess), {.id = id, .until = "acked"});
  acker.join();
  EXPECT_FALSE(a.err);
  EXPECT_EQ(a.status.state, "acked");

  const std::string other = f.Send(kSess, kHarness);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // cancel is copied into the thread by an init-capture. Cancelling the context ends the wait with
  // an error and the last state, queued.
  std::thread stopper([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  a = f.desk->Wait(ctx, P(kSess), {.id = other, .until = "acked"});
  // Both threads are joined before the assertions, so the fixture outlives them.
  stopper.join();
  EXPECT_TRUE(a.err);
  EXPECT_EQ(a.status.state, "queued");
}

}  // namespace
}  // namespace vormel::messages
