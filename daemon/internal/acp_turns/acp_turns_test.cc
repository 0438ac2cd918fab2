/*
 * Tests the turn manager against two fakes: a desk that keeps each message's receipt state and
 * records every move, and a prompter whose scripted steps answer prompts one after another.
 * Fixture builds a Manager over these fakes with short timings and collects each published harness
 * turn. Drain waits for every lane to finish. Each test delivers messages and then compares the
 * prompt texts, the desk's moves and the published states, in order. Some steps block on condition
 * variables, so a test can hold a turn running while it delivers, expires or stops.
 */
#include "daemon/internal/acp_turns/acp_turns.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/gotime/gotime.h"
#include "core/testsupport/status.h"

namespace vormel::acp_turns {
namespace {

// kHAddr is the harness name with the "h:" tag. Deliver and IsTurnEndpoint accept this form, and
// every move the lane makes records it as `by`.
const std::string kH = "2026-12-16-demo/alpha";
const std::string kHAddr = "h:" + kH;

// n is zero-padded to 23 digits after the prefix, so every ID is 26 characters and IDs sort in the
// order of n. ID(1) is the prefix, twenty-two zeros and a 1.
std::string ID(int n) { return fmt::format("01J{:023d}", n); }

// One recorded receipt change. The defaulted equality lets a test compare a whole list of moves at
// once.
struct Move {
  std::string id, state, by, reason;
  bool operator==(const Move&) const = default;
};

// The desk is kept in memory and keyed by message id. One mutex guards both containers, because
// lanes call in from their own threads while the test reads them.
class FakeDesk final : public Desk {
 public:
  void Add(const protocol::Message& m) {
    std::lock_guard lock(mu_);
    // Re-adding an id resets its state to "queued". The expiry tests use this to store a message
    // again with a back-dated time.
    msgs_[m.id] = PendingMessage{m, "queued"};
  }
  void Expire(const std::string& id) {
    std::lock_guard lock(mu_);
    msgs_[id].state = "expired";
  }
  // Returns a copy, so a caller does not see later moves.
  std::optional<PendingMessage> Pending(std::string_view id) override {
    std::lock_guard lock(mu_);
    auto it = msgs_.find(std::string(id));
    if (it == msgs_.end()) return std::nullopt;
    return it->second;
  }
  bool TurnMove(std::string_view id, std::string_view state, std::string_view by, std::string_view reason) override {
    std::lock_guard lock(mu_);
    auto it = msgs_.find(std::string(id));
    if (it == msgs_.end()) return false;
    auto& cur = it->second.state;
    // acked, expired and refused are final here: a move out of them fails and is not recorded.
    // This is how a test sees the desk's own expiry win over a lane's later move.
    if (cur == "acked" || cur == "expired" || cur == "refused") return false;
    cur = std::string(state);
    moves_.push_back({std::string(id), std::string(state), std::string(by), std::string(reason)});
    return true;
  }
  std::vector<Move> Moves() {
    std::lock_guard lock(mu_);
    return moves_;
  }
  // Dereferences without a check, so it is called only for ids already added.
  std::string State(const std::string& id) { return Pending(id)->state; }

 private:
  std::mutex mu_;
  std::map<std::string, PendingMessage> msgs_;
  std::vector<Move> moves_;
};

// One behaviour per call of Prompt; the last one repeats.
class FakePrompter final : public Prompter {
 public:
  using Step = std::function<errors::Result<spawn::TurnResult>(std::string_view text)>;
  // A prompt is answered by steps[n], where n counts earlier prompts and is clamped to the last
  // step. An empty list or a null step answers done with end_turn.
  std::vector<Step> steps;
  std::set<std::string> acp = {kH};
  // When set, Ended reports the harness as finished with this result. It is written and read under
  // mu.
  std::optional<spawn::TurnResult> ended;
  // These are atomics because tests poll them while lane threads are running.
  std::atomic<int> prompts{0}, cancels{0};
  std::mutex mu;
  std::vector<std::string> texts;

  errors::Status Cancel(std::string_view) override {
    ++cancels;
    return errors::Ok();
  }
  std::pair<spawn::TurnResult, bool> Ended(std::string_view) override {
    std::lock_guard lock(mu);
    if (ended) return {*ended, true};
    return {{}, false};
  }
  bool IsACP(std::string_view h) override { return acp.contains(std::string(h)); }
  errors::Result<spawn::TurnResult> Prompt(std::string_view, std::string_view, std::string_view text) override {
    Step step;
    {
      std::lock_guard lock(mu);
      texts.emplace_back(text);
      // The post-increment gives the first prompt steps[0]. With two steps, the third and every
      // later prompt reuse steps[1].
      int n = prompts++;
      step = steps.empty() ? Step() : steps[std::min<std::size_t>(n, steps.size() - 1)];
    }
    // A null step stands for the default answer, so a list such as {busy, nullptr} means one busy
    // reply and then success.
    if (!step) return spawn::TurnResult{.State = "done", .StopReason = "end_turn"};
    return step(text);
  }
  // A prompter that looks the harness up once for the turn's start and its
  // first prompt; none: the two steps one after the other.
  std::function<errors::Result<spawn::TurnResult>(const std::function<bool()>& start)> begin;
  // Counts every Begin call, scripted or not, so a test can check that a turn started exactly
  // once.
  std::atomic<int> begins{0};
  errors::Result<spawn::TurnResult> Begin(std::string_view h, std::string_view id, std::string_view text,
                                          const std::function<bool()>& start) override {
    ++begins;
    if (!begin) return Prompter::Begin(h, id, text, start);
    return begin(start);
  }
};

// Each test gets its own desk, prompter and manager. Make must be called before m is used.
struct Fixture {
  std::shared_ptr<FakeDesk> desk = std::make_shared<FakeDesk>();
  std::shared_ptr<FakePrompter> prompter = std::make_shared<FakePrompter>();
  std::mutex mu;
  std::vector<protocol::HarnessTurn> published;
  std::unique_ptr<Manager> m;

  // With await_rebuild set, the manager holds deliveries until Rebuild is called, as the rebuild
  // test relies on.
  void Make(bool await_rebuild = false) {
    Config cfg;
    cfg.Desk = desk;
    cfg.Prompter = prompter;
    // Published turns are appended under mu. Tests read them through States, or directly once
    // Drain has returned.
    cfg.Publish = [this](std::string_view, const protocol::HarnessTurn& t) {
      std::lock_guard lock(mu);
      published.push_back(t);
    };
    // Millisecond retries and a 200ms cancel grace keep busy-retry and expiry cases fast.
    cfg.RetryEvery = std::chrono::milliseconds(5);
    cfg.CancelGrace = std::chrono::milliseconds(200);
    cfg.Settle = std::chrono::seconds(2);
    cfg.AwaitRebuild = await_rebuild;
    m = std::make_unique<Manager>(std::move(cfg));
  }
  // Builds message n, stores it on the desk as queued and returns it. The defaults are no lifetime
  // and the fixture's harness address.
  protocol::Message Msg(int n, std::int64_t ttl = 0, std::string to = kHAddr) {
    protocol::Message msg;
    msg.v = 1;
    msg.id = ID(n);
    msg.kind = "text";
    msg.class_ = "human";
    msg.from.address = "alice@box/d:SHA256:abc";
    msg.to.address = std::move(to);
    msg.body = fmt::format("body {}", n);
    msg.at = gotime::UTCStamp(std::chrono::system_clock::now());
    msg.ttl_s = ttl;
    desk->Add(msg);
    return msg;
  }
  // Fails the test if the lanes have not finished within 30 seconds.
  void Drain() { ASSERT_TRUE(m->Wait(std::chrono::seconds(30))); }
  std::vector<std::pair<std::string, std::string>> States() {
    std::lock_guard lock(mu);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& t : published) out.emplace_back(t.message, t.state);
    return out;
  }
};

// The prompt is a header line naming the id, the sender, the class and the kind, then a blank line
// and the body unchanged. Receipts move delivered and then acked; the published states are running
// and then done.
TEST(Turns, AMessageBecomesOnePromptAndItsReceiptsMove) {
  Fixture f;
  f.Make();
  auto msg = f.Msg(1);
  ASSERT_TRUE(f.m->Deliver(msg));
  f.Drain();
  ASSERT_EQ(f.prompter->texts.size(), 1u);
  EXPECT_EQ(f.prompter->texts[0],
            fmt::format("vormel message {} from alice@box/d:SHA256:abc (human, text)\n\nbody 1", msg.id));
  EXPECT_EQ(f.desk->Moves(), (std::vector<Move>{{msg.id, "delivered", kHAddr, ""}, {msg.id, "acked", kHAddr, ""}}));
  ASSERT_EQ(f.published.size(), 2u);
  EXPECT_EQ(f.published[0].state, "running");
  EXPECT_EQ(f.published[1].state, "done");
  EXPECT_EQ(f.published[1].stop_reason, "end_turn");
  EXPECT_EQ(f.m->Turn(kH), "done");
}

// Each case scripts Begin and checks that it runs once, together with the prompts, published
// states and desk moves that follow.
TEST(Turns, ATurnStartsOnceWhereverItsHarnessIsLookedUp) {
  using Begin = std::function<errors::Result<spawn::TurnResult>(FakePrompter&, const std::function<bool()>&)>;
  struct Case {
    std::string name;
    Begin begin;
    std::vector<FakePrompter::Step> steps;  // the prompts after the start
    bool expire;                            // the message runs out while its harness is looked up
    std::vector<std::string> states;        // published
    std::vector<std::string> moves;         // the desk's
    int prompts;
  };
  const auto busy = [](std::string_view) -> errors::Result<spawn::TurnResult> {
    return errors::Fail(spawn::ErrNoTurn);
  };
  const std::vector<Case> cases = {
      {"busy at its first prompt: retried by prompts alone",
       [](FakePrompter&, const std::function<bool()>& start) -> errors::Result<spawn::TurnResult> {
         // The start succeeds but the first prompt is busy. Prompt then consumes {busy, nullptr}:
         // one more busy reply, then done, for 2 prompts.
         if (!start()) return errors::Fail(spawn::ErrNoTurn);
         return errors::Fail(spawn::ErrNoTurn);
       },
       {busy, nullptr},
       false,
       {"running", "done"},
       {"delivered", "acked"},
       2},
      {"found ended: never started",
       [](FakePrompter&, const std::function<bool()>&) -> errors::Result<spawn::TurnResult> {
         // Begin reports the harness already ended without calling start. Nothing is prompted:
         // only "failed" is published and the message is refused with host-lost.
         return spawn::TurnResult{.State = "failed", .Reason = "host-lost", .Ended = "host-lost"};
       },
       {},
       false,
       {"failed"},
       {"refused:host-lost"},
       0},
      {"given up before it started: nothing follows the end",
       [](FakePrompter& p, const std::function<bool()>& start) -> errors::Result<spawn::TurnResult> {
         // The lookup outlasts the message: the lane gives up and asks for
         // a cancel before the start comes.
         while (p.cancels.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
         // The lane has already given up, so start returns false. Nothing is prompted and only
         // "cancelled" is published.
         if (!start()) return errors::Fail(spawn::ErrNoTurn);
         return spawn::TurnResult{.State = "done"};
       },
       {},
       true,
       {"cancelled"},
       {},  // the desk's own expiry is final
       0},
  };
  // A fresh Fixture per case keeps counters and moves separate.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Before the case's Begin runs, the hook can expire the message on the desk, as the desk's own
    // sweep would during the lookup.
    f.prompter->begin = [&c, &f](const std::function<bool()>& start) {
      if (c.expire) f.desk->Expire(ID(1));
      return c.begin(*f.prompter, start);
    };
    f.prompter->steps = c.steps;
    f.Make();
    // The expiring case uses a 1 second lifetime.
    auto msg = f.Msg(1, c.expire ? 1 : 0);
    if (c.expire) {
      // Its lifetime ran out already; the desk's sweep marks it during
      // the lookup.
      msg.at = gotime::UTCStamp(std::chrono::system_clock::now() - std::chrono::seconds(5));
      // Re-adding stores the back-dated time, 5 seconds before now against a 1 second lifetime,
      // and resets the state to queued.
      f.desk->Add(msg);
    }
    // Hands the message straight to the named harness rather than through an address.
    f.m->DeliverToACP(kH, msg);
    f.Drain();
    EXPECT_EQ(f.prompter->begins.load(), 1);
    EXPECT_EQ(f.prompter->prompts.load(), c.prompts);
    std::vector<std::string> states, moves;
    for (const auto& [id, state] : f.States()) states.push_back(state);
    // Each move becomes "state" or "state:reason", the form the case lists use.
    for (const auto& m : f.desk->Moves()) moves.push_back(m.state + (m.reason.empty() ? "" : ":" + m.reason));
    EXPECT_EQ(states, c.states);
    EXPECT_EQ(moves, c.moves);
    // No case may leave the lane showing a running turn.
    EXPECT_NE(f.m->Turn(kH), "running");
  }
}

// Deliver returns false for a harness the prompter does not report as ACP, and for an address
// without the harness tag.
TEST(Turns, WhatIsNotTaken) {
  Fixture f;
  f.Make();
  f.prompter->acp = {};
  EXPECT_FALSE(f.m->Deliver(f.Msg(1))) << "not an ACP harness";
  f.prompter->acp = {kH};
  EXPECT_FALSE(f.m->Deliver(f.Msg(2, 0, "alice@box/s:0123"))) << "not a harness address";
  EXPECT_FALSE(f.m->IsTurnEndpoint("h:nope"));
  EXPECT_TRUE(f.m->IsTurnEndpoint(kHAddr));
  // A harness that never had a turn reports an empty state.
  EXPECT_EQ(f.m->Turn(kH), "");
}

TEST(Turns, TheSameIdIsQueuedOnceAndOrderIsKept) {
  Fixture f;
  f.Make();
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  // The first step blocks on the gate, so a's turn stays running while the duplicate deliveries
  // arrive. The null second step lets b finish at once.
  f.prompter->steps = {[&](std::string_view) -> errors::Result<spawn::TurnResult> {
                         std::unique_lock lock(gate_mu);
                         gate_cv.wait(lock, [&] { return open; });
                         return spawn::TurnResult{.State = "done"};
                       },
                       nullptr};
  auto a = f.Msg(1), b = f.Msg(2);
  ASSERT_TRUE(f.m->Deliver(a));
  ASSERT_TRUE(f.m->Deliver(b));
  // Deliver still returns true for a duplicate id, although it is queued only once.
  ASSERT_TRUE(f.m->Deliver(b));
  ASSERT_TRUE(f.m->Deliver(a));  // running: seen
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  f.Drain();
  // Four deliveries of two ids give exactly two prompts, with a's turn published before b's.
  EXPECT_EQ(f.prompter->prompts.load(), 2);
  EXPECT_EQ(f.States(), (std::vector<std::pair<std::string, std::string>>{
                            {a.id, "running"}, {a.id, "done"}, {b.id, "running"}, {b.id, "done"}}));
}

// Each case scripts the prompt's answer and checks the published end state, its reason and the
// final receipt.
TEST(Turns, Results) {
  struct Case {
    std::string name;
    std::vector<FakePrompter::Step> steps;
    std::string state, reason, receipt, receipt_reason;
  };
  // Always answers busy. Followed by a null step, the turn retries and then succeeds.
  auto busy_then_done = [](std::string_view) -> errors::Result<spawn::TurnResult> {
    return errors::Fail(spawn::ErrNoTurn);
  };
  const std::vector<Case> cases = {
      {"busy is retried", {busy_then_done, busy_then_done, nullptr}, "done", "", "acked", ""},
      {"other errors fail the turn",
       {[](std::string_view) -> errors::Result<spawn::TurnResult> { return errors::Fail(errors::New("host gone")); }},
       "failed",
       "host gone",
       "refused",
       "host gone"},
      {"a done result drops its reason",
       {[](std::string_view) -> errors::Result<spawn::TurnResult> {
         // A done result's reason is dropped from both the published turn and the ack.
         return spawn::TurnResult{.State = "done", .Reason = "why"};
       }},
       "done",
       "",
       "acked",
       ""},
      {"an unknown state is an invalid result",
       {[](std::string_view) -> errors::Result<spawn::TurnResult> { return spawn::TurnResult{.State = "odd"}; }},
       "failed",
       "invalid turn result",
       "refused",
       "invalid turn result"},
      {"a failure without a reason is invalid",
       {[](std::string_view) -> errors::Result<spawn::TurnResult> { return spawn::TurnResult{.State = "failed"}; }},
       "failed",
       "invalid turn result",
       "refused",
       "invalid turn result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.prompter->steps = c.steps;
    f.Make();
    auto msg = f.Msg(1);
    ASSERT_TRUE(f.m->Deliver(msg));
    f.Drain();
    // Every case publishes exactly two turns: running, then its end.
    ASSERT_EQ(f.published.size(), 2u);
    EXPECT_EQ(f.published[1].state, c.state);
    EXPECT_EQ(f.published[1].reason, c.reason);
    // The last move must carry the case's receipt and reason, made by the harness address.
    EXPECT_EQ(f.desk->Moves().back(), (Move{msg.id, c.receipt, kHAddr, c.receipt_reason}));
    EXPECT_EQ(f.m->Turn(kH), c.state);
  }
}

// A stored time the clock cannot hold (before 1678 or after 2262 in
// nanoseconds) bounds the expiry watch like any other: the prompt goes out
// once and the turn ends as the stamps allow.
TEST(Turns, MessageTimesPastTheClocksEnds) {
  struct Case {
    std::string at;
    std::int64_t ttl;
    std::string receipt, reason;
  };
  // Each stamp is far outside the usual range. The ttl is 0 or 604800 seconds.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", 0, "acked", ""},
      {"1677-01-01T00:00:00Z", 604800, "acked", ""},
      // Queued after it started: no valid turn.
      {"9999-12-31T23:59:59Z", 604800, "refused", "invalid turn result"},
      {"2263-01-01T00:00:00Z", 0, "refused", "invalid turn result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    Fixture f;
    f.Make();
    auto msg = f.Msg(1, c.ttl);
    // The stamp is overwritten and the message re-added, so the desk hands the lane the odd time.
    msg.at = c.at;
    f.desk->Add(msg);
    ASSERT_TRUE(f.m->Deliver(msg));
    f.Drain();
    // The prompt goes out once, whatever the stamp.
    EXPECT_EQ(f.prompter->prompts.load(), 1);
    EXPECT_EQ(f.desk->Moves().back(), (Move{msg.id, c.receipt, kHAddr, c.reason}));
  }
}

TEST(Turns, AnExpiredMessageIsCancelledWithinTheGrace) {
  struct Case {
    std::string name;
    bool comes_back;  // the prompt returns once the host is told to cancel
    std::string back_state;
    std::string state, reason;
  };
  // A prompt that returns cancelled publishes cancelled with reason "expired". One that returns
  // done stays done and loses its reason. One that never returns within the grace is published as
  // cancelled and expired.
  const std::vector<Case> cases = {
      {"comes back cancelled", true, "cancelled", "cancelled", "expired"},
      {"comes back done", true, "done", "done", ""},
      {"never comes back within the grace", false, "", "cancelled", "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    f.prompter->steps = {[&](std::string_view) -> errors::Result<spawn::TurnResult> {
      std::unique_lock lock(mu);
      // Blocks until released, or, for returning cases, until the host has been asked to cancel.
      cv.wait(lock, [&] { return release || (c.comes_back && f.prompter->cancels.load() > 0); });
      // Reason "x" never surfaces: a done turn drops it, and an expired turn reports "expired"
      // instead.
      return spawn::TurnResult{.State = c.comes_back ? c.back_state : "done", .Reason = "x"};
    }};
    f.Make();
    auto msg = f.Msg(1, 1);
    // A message whose lifetime has already run out while the turn runs.
    msg.at = gotime::UTCStamp(std::chrono::system_clock::now() - std::chrono::seconds(5));
    f.desk->Add(msg);
    ASSERT_TRUE(f.m->Deliver(msg));
    // The desk expires it (its own sweep) once the turn has started.
    while (f.desk->State(msg.id) != "delivered") std::this_thread::sleep_for(std::chrono::milliseconds(1));
    f.desk->Expire(msg.id);
    // Wake the blocked prompt once the host was asked to cancel.
    std::thread waker([&] {
      while (f.prompter->cancels.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::unique_lock lock(mu);
      // In the case that never returns, this wakes nothing; the prompt stays blocked until
      // release.
      if (c.comes_back) cv.notify_all();
    });
    // The lane waits for a prompt left behind before it ends: release it
    // after the turn is published.
    while (f.States().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    waker.join();
    f.Drain();
    // The expiry must have led to at least one cancel request.
    EXPECT_GE(f.prompter->cancels.load(), 1);
    ASSERT_EQ(f.published.size(), 2u);
    EXPECT_EQ(f.published[1].state, c.state);
    EXPECT_EQ(f.published[1].reason, c.reason);
    EXPECT_EQ(f.desk->State(msg.id), "expired") << "the desk refuses the later move";
  }
}

// A harness that ended fails its running turn and refuses the rest of its queue. An upgrade fails
// only the running turn.
TEST(Turns, AnEndedHarnessRefusesItsQueueAnUpgradeDoesNot) {
  for (std::string end : {"ended", "upgrade"}) {
    SCOPED_TRACE(end);
    Fixture f;
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    f.prompter->steps = {[&](std::string_view) -> errors::Result<spawn::TurnResult> {
                           std::unique_lock lock(mu);
                           cv.wait(lock, [&] { return go; });
                           // prompter->mu is taken because Ended reads `ended` under that lock.
                           std::lock_guard l2(f.prompter->mu);
                           // For an upgrade `ended` stays unset, so Ended keeps reporting the
                           // harness as live.
                           if (end != "upgrade")
                             f.prompter->ended =
                                 spawn::TurnResult{.State = "failed", .Reason = "harness ended", .Ended = end};
                           return spawn::TurnResult{.State = "failed", .Reason = "harness ended", .Ended = end};
                         },
                         nullptr};
    f.Make();
    auto a = f.Msg(1), b = f.Msg(2), c = f.Msg(3);
    ASSERT_TRUE(f.m->Deliver(a));
    ASSERT_TRUE(f.m->Deliver(b));
    ASSERT_TRUE(f.m->Deliver(c));
    {
      std::lock_guard lock(mu);
      go = true;
    }
    cv.notify_all();
    f.Drain();
    // After an upgrade, b and c are prompted through the null step, so both are acked and there
    // are 3 prompts.
    if (end == "upgrade") {
      EXPECT_EQ(f.desk->State(b.id), "acked");
      EXPECT_EQ(f.desk->State(c.id), "acked");
      EXPECT_EQ(f.prompter->prompts.load(), 3);
    } else {
      EXPECT_EQ(f.desk->State(b.id), "refused");
      EXPECT_EQ(f.desk->State(c.id), "refused");
      EXPECT_EQ(f.prompter->prompts.load(), 1);
      EXPECT_EQ(f.desk->Moves().back().reason, "harness ended");
    }
    // A harness that has ended takes no new turn: its message is refused
    // without a prompt.
    if (end != "upgrade") {
      auto d = f.Msg(4);
      ASSERT_TRUE(f.m->Deliver(d));
      f.Drain();
      EXPECT_EQ(f.desk->State(d.id), "refused");
      EXPECT_EQ(f.prompter->prompts.load(), 1);
    }
  }
}

TEST(Turns, DeliveriesBeforeTheRebuildAreHeldThenQueuedAfterTheOpenOnes) {
  Fixture f;
  f.Make(true);
  auto held = f.Msg(1), open = f.Msg(2);
  ASSERT_TRUE(f.m->Deliver(held));
  // A zero wait succeeds, because a held delivery leaves no lane work.
  EXPECT_TRUE(f.m->Wait(std::chrono::milliseconds(0)));
  EXPECT_EQ(f.prompter->prompts.load(), 0) << "held";
  EXPECT_EQ(f.m->Turn(kH), "");
  // The held message is open on the desk too: the rebuild queues it once.
  f.m->Rebuild({open, held});
  f.Drain();
  auto s = f.States();
  // Four entries: running and an end for the open message, then for the held one.
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].first, open.id);
  EXPECT_EQ(s[2].first, held.id);
  EXPECT_EQ(f.prompter->prompts.load(), 2);
}

// A message Claim accepts is left untouched on the desk, while the others are run and acked. This
// manager has no Publish and default timings.
TEST(Turns, RebuildSkipsClaimedMessages) {
  Fixture f;
  Config cfg;
  cfg.Desk = f.desk;
  cfg.Prompter = f.prompter;
  cfg.AwaitRebuild = true;
  // Claims only message 1, picked out by its body.
  cfg.Claim = [](const protocol::Message& m) { return m.body == "body 1"; };
  Manager m(std::move(cfg));
  auto claimed = f.Msg(1), open = f.Msg(2);
  m.Rebuild({claimed, open});
  ASSERT_TRUE(m.Wait(std::chrono::seconds(30)));
  EXPECT_EQ(f.desk->State(claimed.id), "queued");
  EXPECT_EQ(f.desk->State(open.id), "acked");
}

// The single step always answers busy, so the lane keeps retrying until Stop ends the turn as
// failed, with reason "vormeld-stopping".
TEST(Turns, StoppingEndsABusyRetry) {
  Fixture f;
  f.prompter->steps = {
      [](std::string_view) -> errors::Result<spawn::TurnResult> { return errors::Fail(spawn::ErrNoTurn); }};
  f.Make();
  auto msg = f.Msg(1);
  ASSERT_TRUE(f.m->Deliver(msg));
  while (f.prompter->prompts.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  f.m->Stop();
  f.Drain();
  EXPECT_EQ(f.published.back().state, "failed");
  EXPECT_EQ(f.published.back().reason, "vormeld-stopping");
}

}  // namespace
}  // namespace vormel::acp_turns
