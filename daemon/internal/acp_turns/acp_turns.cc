#include "daemon/internal/acp_turns/acp_turns.h"

#include <fmt/core.h>

#include <limits>

#include "core/gotime/gotime.h"
#include "core/log/log.h"
#include "core/protocol/address.h"
#include "core/protocol/ids.h"

namespace vormel::acp_turns {

namespace {

constexpr auto kRetryEvery = std::chrono::milliseconds(200);
constexpr auto kCancelGrace = std::chrono::seconds(10);
constexpr auto kSettle = std::chrono::seconds(10);
constexpr std::int64_t kDefaultTTL = 86400;

bool Final(std::string_view state) { return state == "acked" || state == "expired" || state == "refused"; }

spawn::TurnResult Result(std::string state, std::string reason) {
  return spawn::TurnResult{.State = std::move(state), .Reason = std::move(reason)};
}

// When the message's lifetime runs out; none when its time does not parse
// (then the first check comes at once). Summed on the stamp's seconds: a
// stored time past what the clock holds stays at the clock's end instead of
// wrapping.
std::optional<TimePoint> ExpiryOf(const protocol::Message& m) {
  auto at = gotime::ParseRFC3339(m.at);
  if (!at) return std::nullopt;
  const std::int64_t ttl = m.ttl_s == 0 ? kDefaultTTL : m.ttl_s;
  std::int64_t sec = 0;
  if (__builtin_add_overflow(at->sec, ttl, &sec))
    sec = ttl > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return gotime::Time{sec, at->nsec, 0}.ToSystem();
}

// The time from now until t, none when it has passed; saturated for a t at
// the clock's end.
std::chrono::nanoseconds Left(TimePoint t, TimePoint now) {
  if (t <= now) return std::chrono::nanoseconds::zero();
  std::int64_t d = 0;
  if (__builtin_sub_overflow(t.time_since_epoch().count(), now.time_since_epoch().count(), &d)) {
    return std::chrono::hours(24 * 365);  // the loop looks again then
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(TimePoint::duration(d));
}

}  // namespace

// The prompt task's hand-over: its result, once.
struct Manager::Outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<spawn::TurnResult> result;

  void Set(spawn::TurnResult r) {
    std::lock_guard lock(mu);
    result = std::move(r);
    cv.notify_all();
  }
  // The result when it comes within d (none: no limit).
  std::optional<spawn::TurnResult> Await(std::optional<std::chrono::nanoseconds> d) {
    std::unique_lock lock(mu);
    auto ready = [this] { return result.has_value(); };
    if (d) {
      if (!cv.wait_for(lock, std::max<std::chrono::nanoseconds>(*d, {}), ready)) return std::nullopt;
    } else {
      cv.wait(lock, ready);
    }
    return result;
  }
};

// A turn's start, shared by the lane and its prompt task: the task marks
// the turn delivered and running just before the first prompt goes out,
// unless the lane gave the turn up first; the lane then finishes the turn
// itself, and nothing of the task's may follow that end.
struct Manager::Start {
  std::mutex mu;
  bool given_up = false;
  bool started = false;
  std::string started_at;

  void GiveUp() {
    std::lock_guard lock(mu);
    given_up = true;
  }
  bool Started() {
    std::lock_guard lock(mu);
    return started;
  }
};

std::optional<std::string> HarnessOf(std::string_view address) {
  auto a = protocol::ParseAddress(address);
  if (!a || a->Tag != "h" || !protocol::ParseHarnessRef(a->Name)) return std::nullopt;
  return a->Name;
}

std::string PromptText(const protocol::Message& m) {
  return fmt::format("vormel message {} from {} ({}, {})\n\n{}", m.id, m.from.address, m.class_, m.kind, m.body);
}

Manager::Manager(Config cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.Publish) cfg_.Publish = [](std::string_view, const protocol::HarnessTurn&) {};
  if (!cfg_.Now) cfg_.Now = [] { return std::chrono::system_clock::now(); };
  if (cfg_.RetryEvery <= std::chrono::nanoseconds::zero()) cfg_.RetryEvery = kRetryEvery;
  if (cfg_.CancelGrace <= std::chrono::nanoseconds::zero()) cfg_.CancelGrace = kCancelGrace;
  if (cfg_.Settle <= std::chrono::nanoseconds::zero()) cfg_.Settle = kSettle;
  rebuilt_ = !cfg_.AwaitRebuild;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  stop_ = ctx;
  stop_cancel_ = cancel;
}

Manager::~Manager() {
  Stop();
  tasks_.Wait();
}

bool Manager::Deliver(const protocol::Message& m) {
  auto harness = HarnessOf(m.to.address);
  if (!harness || !cfg_.Prompter->IsACP(*harness)) return false;
  DeliverToACP(*harness, m);
  return true;
}

void Manager::DeliverToACP(const std::string& harness, const protocol::Message& m) {
  {
    std::lock_guard lock(mu_);
    if (!rebuilt_) {
      pending_.push_back(m);
      return;
    }
  }
  Enqueue(harness, m.id);
}

void Manager::EnqueueOpen(const protocol::Message& m) {
  auto harness = HarnessOf(m.to.address);
  if (!harness || !cfg_.Prompter->IsACP(*harness)) return;
  Enqueue(*harness, m.id);
}

std::vector<protocol::Message> Manager::TakeHeld() {
  std::lock_guard lock(mu_);
  if (pending_.empty()) rebuilt_ = true;
  return std::exchange(pending_, {});
}

void Manager::Rebuild(const std::vector<protocol::Message>& open) {
  for (const auto& m : open) {
    if (cfg_.Claim && cfg_.Claim(m)) continue;
    EnqueueOpen(m);
  }
  // The switch to direct queuing happens under the same lock as the last
  // empty take, so no delivery is lost or queued twice in between.
  for (;;) {
    auto held = TakeHeld();
    if (held.empty()) return;
    for (const auto& m : held) EnqueueOpen(m);
  }
}

bool Manager::IsTurnEndpoint(std::string_view address) {
  auto harness = HarnessOf(address);
  return harness && cfg_.Prompter->IsACP(*harness);
}

std::string Manager::Turn(std::string_view harness) {
  std::lock_guard lock(mu_);
  auto it = lanes_.find(harness);
  if (it == lanes_.end()) return "";
  const Lane& l = it->second;
  if (!l.current.empty()) return "running";
  if (!l.ids.empty()) return "queued";
  return l.last;
}

void Manager::Stop() { stop_cancel_(); }

bool Manager::Wait(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, d, [this] { return runners_ == 0; });
}

void Manager::Enqueue(const std::string& harness, const std::string& id) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    Lane& l = lanes_[harness];
    if (!l.seen.insert(id).second) return;
    l.ids.push_back(id);
    if (!l.running) {
      l.running = true;
      ++runners_;
      start = true;
    }
  }
  if (!start) return;
  if (auto st = tasks_.Go([this, harness](const context::Context&) { Run(harness); }); !st) {
    // No thread to run the lane: leave it idle so that the next delivery
    // tries again; the ids stay queued.
    log::Warn("vormeld: acp turn lane not started", {{"harness", harness}, {"err", st.error()}});
    std::lock_guard lock(mu_);
    lanes_[harness].running = false;
    --runners_;
    idle_.notify_all();
  }
}

void Manager::Run(const std::string& harness) {
  for (;;) {
    std::string id;
    {
      std::lock_guard lock(mu_);
      Lane& l = lanes_[harness];
      if (l.ids.empty()) {
        l.running = false;
        --runners_;
        idle_.notify_all();
        return;
      }
      id = std::move(l.ids.front());
      l.ids.pop_front();
    }
    bool refuse = TurnOf(harness, id);
    {
      std::lock_guard lock(mu_);
      lanes_[harness].seen.erase(id);
    }
    if (refuse) RefuseQueued(harness);
  }
}

std::string Manager::Stamp() const { return gotime::UTCStamp(cfg_.Now()); }

bool Manager::TurnOf(const std::string& harness, const std::string& id) {
  auto p = cfg_.Desk->Pending(id);
  if (!p || Final(p->state)) return false;
  const protocol::Message& m = p->message;
  protocol::HarnessTurn turn{.harness = harness, .message = id, .state = "queued", .queued_at = m.at};
  auto start = std::make_shared<Start>();
  std::optional<context::Thread> left;
  spawn::TurnResult r = PromptTurn(harness, m, start, left);
  bool started = false;
  {
    std::lock_guard lock(start->mu);
    start->given_up = true;
    started = start->started;
    turn.started_at = start->started_at;
  }
  Finish(harness, m, turn, r);
  // The host still has the prompt: the next one waits for it.
  if (left) left->Join();
  // A harness found ended before the turn began refuses its queue.
  if (!started) return !r.Ended.empty();
  return !r.Ended.empty() && r.Ended != "upgrade";
}

bool Manager::BeginTurn(const std::string& harness, const protocol::Message& m, Start& start) {
  // Held while the start is told, so that the lane's end of the turn can
  // only come after it.
  std::lock_guard lock(start.mu);
  if (start.given_up) return false;
  start.started = true;
  start.started_at = Stamp();
  {
    std::lock_guard lanes(mu_);
    lanes_[harness].current = m.id;
  }
  protocol::HarnessTurn turn{
      .harness = harness, .message = m.id, .state = "running", .queued_at = m.at, .started_at = start.started_at};
  Receipt(m, turn);
  Publish(harness, turn);
  return true;
}

spawn::TurnResult Manager::PromptTurn(const std::string& harness, const protocol::Message& m,
                                      const std::shared_ptr<Start>& start, std::optional<context::Thread>& left) {
  auto out = std::make_shared<Outcome>();
  auto task = context::Thread::Start(stop_, [this, harness, m, out, start](const context::Context& ctx) {
    out->Set(PromptRetrying(ctx, harness, m, start));
  });
  if (!task) return Result("failed", task.error().Text());
  const auto expiry = ExpiryOf(m);
  std::chrono::nanoseconds wait = expiry ? Left(*expiry, cfg_.Now()) : std::chrono::nanoseconds::zero();
  for (;;) {
    if (auto r = out->Await(wait)) {
      task->Join();
      return *r;
    }
    auto p = cfg_.Desk->Pending(m.id);
    if (p && p->state == "expired") break;
    if (p && (p->state == "acked" || p->state == "refused")) {
      auto r = out->Await(std::nullopt);
      task->Join();
      return *r;
    }
    wait = cfg_.RetryEvery;
  }
  // Expired mid-turn: a turn not begun yet never begins; end the retries,
  // ask the host to cancel, and give the prompt its grace to come back.
  start->GiveUp();
  task->Stop();
  (void)cfg_.Prompter->Cancel(harness);  // the grace below decides either way
  if (auto r = out->Await(cfg_.CancelGrace)) {
    task->Join();
    if (r->State == "done" || !r->Ended.empty()) return *r;
    return spawn::TurnResult{.State = "cancelled", .StopReason = r->StopReason, .Reason = "expired"};
  }
  left.emplace(std::move(*task));
  return Result("cancelled", "expired");
}

spawn::TurnResult Manager::PromptRetrying(const context::Context& ctx, const std::string& harness,
                                          const protocol::Message& m, const std::shared_ptr<Start>& start) {
  const std::string text = PromptText(m);
  const std::function<bool()> begin = [this, &harness, &m, &start] { return BeginTurn(harness, m, *start); };
  for (;;) {
    // The harness is looked up for the turn's start once; a retry after
    // the start only prompts again.
    auto r = start->Started() ? cfg_.Prompter->Prompt(harness, m.id, text)
                              : cfg_.Prompter->Begin(harness, m.id, text, begin);
    if (r) return *r;
    if (!errors::Is(r.error(), spawn::ErrNoTurn)) return Result("failed", r.error().Text());
    (void)ctx.WaitFor(cfg_.RetryEvery);
    // The task's context derives from the stop context: stopping ends it too.
    if (stop_.Done()) return Result("failed", "vormeld-stopping");
    if (ctx.Done()) return Result("cancelled", "expired");
  }
}

void Manager::Finish(const std::string& harness, const protocol::Message& m, protocol::HarnessTurn& turn,
                     const spawn::TurnResult& result) {
  turn.state = result.State;
  turn.reason = result.State == "done" ? "" : result.Reason;
  turn.stop_reason = result.StopReason;
  turn.ended_at = Stamp();
  const bool ended = turn.state == "done" || turn.state == "failed" || turn.state == "cancelled";
  if (!ended || !turn.Validate()) {
    turn.state = "failed";
    turn.reason = "invalid turn result";
    turn.stop_reason.clear();
  }
  {
    // The lane shows the turn's end before anyone hears of it: a reader
    // woken by the receipt or the notice must not find the turn running.
    std::lock_guard lock(mu_);
    Lane& l = lanes_[harness];
    if (l.current == turn.message) l.current.clear();
    l.last = turn.state;
  }
  Receipt(m, turn);
  Publish(harness, turn);
}

void Manager::Receipt(const protocol::Message& m, const protocol::HarnessTurn& turn) {
  std::string_view state, reason;
  if (turn.state == "running") {
    state = "delivered";
  } else if (turn.state == "done") {
    state = "acked";
  } else if (turn.state == "failed" || turn.state == "cancelled") {
    state = "refused";
    reason = turn.reason;
  } else {
    return;
  }
  (void)cfg_.Desk->TurnMove(m.id, state, m.to.address, reason);  // a final message does not move
}

void Manager::Publish(std::string_view harness, const protocol::HarnessTurn& turn) {
  if (auto st = turn.Validate(); !st) {
    log::Warn("vormeld: harness turn not published",
              {{"harness", harness}, {"message", turn.message}, {"err", st.error()}});
    return;
  }
  cfg_.Publish(harness, turn);
}

std::optional<spawn::TurnResult> Manager::AwaitEnded(const std::string& harness) {
  const auto until = std::chrono::system_clock::now() + cfg_.Settle;
  for (;;) {
    if (auto [r, yes] = cfg_.Prompter->Ended(harness); yes) return r;
    if (std::chrono::system_clock::now() >= until) return std::nullopt;
    if (stop_.WaitFor(cfg_.RetryEvery)) return std::nullopt;
  }
}

void Manager::RefuseQueued(const std::string& harness) {
  auto ended = AwaitEnded(harness);
  if (!ended) return;  // the next turn looks again
  std::deque<std::string> ids;
  {
    std::lock_guard lock(mu_);
    ids = std::exchange(lanes_[harness].ids, {});
  }
  for (const auto& id : ids) {
    if (auto p = cfg_.Desk->Pending(id); p && !Final(p->state)) {
      protocol::HarnessTurn turn{.harness = harness, .message = id, .state = "queued", .queued_at = p->message.at};
      Finish(harness, p->message, turn, *ended);
    }
    std::lock_guard lock(mu_);
    lanes_[harness].seen.erase(id);
  }
}

}  // namespace vormel::acp_turns
