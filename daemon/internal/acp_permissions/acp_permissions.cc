/*
 * Keeps one watcher task per ACP harness that long-polls the host's permission book from version 0
 * and reconciles it with the desk's open messages: a newly open request is sent to the harness's
 * starter, an answered one is acked and a closed one expired. Watch starts a watcher if none runs
 * and waits briefly for its first poll. Run loops until the harness is gone or not live, or until
 * Stop cancels the stop context that every watcher shares. Claim takes the starter's replies,
 * checks them and hands them to the host as answers. mu_ guards the watch map, the running count
 * and the set of announced request IDs, and the destructor stops and then joins every task.
 */
#include "daemon/internal/acp_permissions/acp_permissions.h"

#include "core/gotime/gotime.h"
#include "core/json/json.h"
#include "core/protocol/address.h"
#include "core/protocol/ids.h"

namespace vormel::acp_permissions {

namespace {

// Defaults for Config fields left at zero or below: how long a new request stays open, the pause
// after a failed poll or an ended book, and how long Watch waits for the first poll.
constexpr auto kDeadline = std::chrono::seconds(600);
constexpr auto kRetryEvery = std::chrono::milliseconds(500);
constexpr auto kReadyWait = std::chrono::seconds(2);

// Errors after which the harness counts as gone: its watcher ends, and an answer sent to it is
// reported as a closed request.
bool HarnessGone(const errors::Error& err) {
  return errors::Is(err, spawn::ErrHarnessNotLive) || errors::Is(err, spawn::ErrHarnessNotFound) ||
         errors::Is(err, spawn::ErrHarnessNotACP);
}

// Only an address tagged "h" whose name parses as a harness reference names a harness; for any
// other address Claim returns false.
std::optional<std::string> HarnessOf(std::string_view address) {
  auto a = protocol::ParseAddress(address);
  if (!a || a->Tag != "h" || !protocol::ParseHarnessRef(a->Name)) return std::nullopt;
  return a->Name;
}

}  // namespace

// Maps the host's answer errors to fixed refusal texts, matching wrapped errors too (the tests
// wrap ErrOptionNotOffered). An error not listed keeps its own text after a prefix.
std::string AnswerRefusal(const errors::Status& answered) {
  if (answered) return "";
  const errors::Error& err = answered.error();
  if (errors::Is(err, spawn::ErrNoSuchPermission)) return "no such permission request";
  if (errors::Is(err, spawn::ErrOptionNotOffered)) return "option not offered";
  if (errors::Is(err, spawn::ErrPermissionAnswered)) return "permission request already answered";
  if (errors::Is(err, spawn::ErrPermissionClosed) || HarnessGone(err)) return "permission request closed";
  return "permission answer not delivered: " + err.Text();
}

// closed is set under the lock so a Watch looping on it sees the change, and notify_all wakes
// every Watch that is waiting on the same harness.
void Manager::Ready::Close() {
  std::lock_guard lock(mu);
  closed = true;
  cv.notify_all();
}

// Zero or negative durations and empty callbacks get defaults, so Run and Send never work with a
// zero deadline, an unset Now or an unset Audit.
Manager::Manager(Config cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.Audit) cfg_.Audit = [](const AuditLine&) {};
  if (cfg_.Deadline <= std::chrono::nanoseconds::zero()) cfg_.Deadline = kDeadline;
  if (cfg_.RetryEvery <= std::chrono::nanoseconds::zero()) cfg_.RetryEvery = kRetryEvery;
  if (cfg_.ReadyWait <= std::chrono::nanoseconds::zero()) cfg_.ReadyWait = kReadyWait;
  if (!cfg_.Now) cfg_.Now = [] { return std::chrono::system_clock::now(); };
  // Every watcher checks this one stop context, and Stop cancels it.
  auto [ctx, cancel] = context::WithCancel(context::Background());
  stop_ = ctx;
  stop_cancel_ = cancel;
}

// Stop comes first so each watcher loop sees the stop context done; only then can the wait for the
// tasks return.
Manager::~Manager() {
  Stop();
  tasks_.Wait();
}

void Manager::Stop() { stop_cancel_(); }

// Returns false if some watcher still runs after d; with d at zero it only reports whether none
// runs now.
bool Manager::Wait(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, d, [this] { return running_ == 0; });
}

// A second Watch for a harness already watched reuses its Ready and only waits. After Stop no new
// watcher starts, but an entry that still exists still gives a wait.
void Manager::Watch(std::string_view harness) {
  std::shared_ptr<Ready> ready;
  {
    std::lock_guard lock(mu_);
    if (auto it = watches_.find(harness); it != watches_.end()) {
      ready = it->second;
    } else if (!stop_.Done()) {
      ready = std::make_shared<Ready>();
      watches_.emplace(std::string(harness), ready);
      // running_ is raised under the same lock as the map insert, so Wait cannot see zero in
      // between; if the group refuses the task, both are undone and any waiters are woken.
      ++running_;
      std::string h(harness);
      if (auto st = tasks_.Go([this, h, ready](const context::Context& ctx) { Run(ctx, h, ready); }); !st) {
        watches_.erase(h);
        --running_;
        idle_.notify_all();
        return;
      }
    }
  }
  // ready is empty only when Stop came before any watcher for this harness.
  if (!ready) return;
  std::unique_lock lock(ready->mu);
  // The wait ends at the first of three events: the first poll returns, Stop is called, or
  // ReadyWait (2 s by default) passes.
  const auto until = std::chrono::steady_clock::now() + cfg_.ReadyWait;
  // The stop context is looked at between short waits on the ready signal.
  while (!ready->closed && !stop_.Done() && std::chrono::steady_clock::now() < until) {
    ready->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
}

// The watcher body. However it leaves, Exit closes ready so Watch stops waiting, removes the map
// entry so a later Watch starts a fresh watcher, and lowers running_ to wake Wait.
void Manager::Run(const context::Context& ctx, const std::string& harness, const std::shared_ptr<Ready>& ready) {
  struct Exit {
    Manager* m;
    const std::string& harness;
    const std::shared_ptr<Ready>& ready;
    ~Exit() {
      ready->Close();
      std::lock_guard lock(m->mu_);
      m->watches_.erase(harness);
      --m->running_;
      m->idle_.notify_all();
    }
  } on_exit{this, harness, ready};
  // When a book ends, a new poll starts from version 0 after a pause, for as long as the harness
  // stays live.
  for (;;) {  // one book, from version 0
    std::uint64_t after = 0;
    for (;;) {
      // Returns once the book's version differs from after. Closing ready after the first return,
      // success or failure, ends Watch's wait.
      auto snap = cfg_.Host->Permissions(harness, after, cfg_.Deadline);
      ready->Close();
      // Checked after the poll, because the poll itself can block for the host's poll period.
      if (stop_.Done() || ctx.Done()) return;
      if (!snap) {
        if (HarnessGone(snap.error())) return;
        // A failed poll is retried after RetryEvery while the harness is live; WaitFor returning
        // true means the stop context ended during the pause, so the watcher ends.
        if (!cfg_.Host->Live(harness) || stop_.WaitFor(cfg_.RetryEvery)) return;
        continue;
      }
      Apply(harness, *snap);
      // The next poll waits for a version past this one; an ended book leaves the inner loop and
      // starts over from 0.
      after = snap->Version;
      if (snap->Ended) break;
    }
    if (!cfg_.Host->Live(harness) || stop_.WaitFor(cfg_.RetryEvery)) return;
  }
}

// Gathers the open desk messages that come from this harness's address, carry a thread and parse
// as a permission_request, keyed by thread, which is the request ID. type is cleared first so only
// a type set by the body itself counts.
std::map<std::string, protocol::Message> Manager::RequestMessages(const std::string& harness) {
  std::map<std::string, protocol::Message> out;
  auto self = cfg_.Parties->Harness(harness);
  if (!self) return out;
  for (auto& m : cfg_.Desk->OpenMessages()) {
    if (m.from.address != self->Party.Address || m.thread.empty()) continue;
    protocol::PermissionRequest req;
    req.type.clear();
    if (!json::Unmarshal(m.body, req) || req.type != "permission_request") continue;
    out.emplace(m.thread, std::move(m));
  }
  return out;
}

// Reconciles each entry with those messages. An open entry with a request and no message is
// announced; an answered one with a message is acked, naming whoever answered; a closed one with a
// message is expired, and an audit line is written only when the move happened and the reason is
// deadline. Any other case is left alone, so a request whose message is still open is not sent
// again.
void Manager::Apply(const std::string& harness, const spawn::PermissionSnapshot& snap) {
  auto indexed = RequestMessages(harness);
  for (const auto& e : snap.Entries) {
    auto it = indexed.find(e.ID);
    const bool has = it != indexed.end();
    if (e.State == "open" && e.Request && !has) {
      Announce(harness, e);
    } else if (e.State == "answered" && has) {
      (void)cfg_.Desk->TurnMove(it->second.id, "acked", e.By, "");  // already final: nothing to do
      std::lock_guard lock(mu_);
      // Dropping the ID keeps announced_ limited to requests that are still pending.
      announced_.erase(e.ID);
    } else if (e.State == "closed" && has) {
      bool moved = cfg_.Desk->TurnMove(it->second.id, "expired", "", e.Reason);
      {
        std::lock_guard lock(mu_);
        announced_.erase(e.ID);
      }
      if (moved && e.Reason == "deadline") {
        Audit({"harness.permission.expired", harness, e.ID, it->second.to.address, "deadline"});
      }
    }
  }
}

// Sends the request body from the harness identity to its starter. The thread is set to the
// request ID, so replies and later moves can find the message.
errors::Status Manager::Send(const std::string& harness, const spawn::PermissionEntry& entry) {
  const std::string starter = cfg_.Host->StartedBy(harness);
  auto self = cfg_.Parties->Harness(harness);
  if (starter.empty() || !self) return errors::Fail(errors::New("the harness has no starter to ask"));
  auto to = cfg_.Parties->Starter(starter);
  if (!to) return errors::Fail(to.error());
  auto body = entry.Request->Body();
  if (!body) return errors::Fail(body.error());
  // By default the ttl is the configured deadline in whole seconds; it is replaced when
  // deadline_at parses.
  std::int64_t ttl = std::chrono::duration_cast<std::chrono::seconds>(cfg_.Deadline).count();
  if (auto at = gotime::ParseRFC3339(entry.Request->deadline_at)) {
    // Whole seconds left, rounded up, counted on the stamps: a deadline
    // the clock cannot hold (years before 1678 or after 2262) stays in range.
    const gotime::Time now = gotime::Time::FromSystem(cfg_.Now());
    // Example: deadline at 100 s + 0.5 s, now at 40 s + 0.2 s, gives secs = 60, then 61 for the
    // nanoseconds, then ttl = 62. A deadline long past gives a negative secs, which falls to the
    // floor of 1.
    std::int64_t secs = at->sec - now.sec;
    if (at->nsec > now.nsec) secs++;
    ttl = std::max<std::int64_t>(secs + 1, 1);
  }
  protocol::MessageSendRequest req{.to = starter, .body = *body, .thread = entry.ID, .ttl_s = ttl};
  auto sent = cfg_.Desk->Send(*self, *to, std::move(req));
  if (!sent) return errors::Fail(sent.error());
  return errors::Ok();
}

// The insert into announced_ stops a second send for the same request. If the send fails, the
// request is refused at the host with the send error as its reason, the ID is dropped, and the
// refusal is audited with the starter, which may be empty, as its recipient.
void Manager::Announce(const std::string& harness, const spawn::PermissionEntry& entry) {
  {
    std::lock_guard lock(mu_);
    if (!announced_.insert(entry.ID).second) return;
  }
  auto st = Send(harness, entry);
  if (st) return;
  std::string reason = "send-refused: " + st.error().Text();
  spawn::PermissionAnswer refuse{.ID = entry.ID, .Refused = true, .Reason = reason};
  if (auto told = cfg_.Host->Answer(harness, refuse); !told) {
    reason += "; the host was not told: " + told.error().Text();
  }
  {
    std::lock_guard lock(mu_);
    announced_.erase(entry.ID);
  }
  Audit({"harness.permission.refused", harness, entry.ID, cfg_.Host->StartedBy(harness), reason});
}

// Checks run in order: the body parses, the thread (when set) matches the reply's id, and the
// sender is the starter. Only then is the host asked. An empty result means the reply was
// accepted.
std::string Manager::Refusal(const protocol::Message& m, std::string_view harness) {
  auto reply = protocol::ParsePermissionReply(m.body);
  if (!reply) return "invalid permission reply: " + reply.error().Text();
  if (!m.thread.empty() && m.thread != reply->id) return "thread does not match the request";
  const std::string starter = cfg_.Host->StartedBy(harness);
  if (starter.empty() || starter != m.from.address) return "only the harness's starter may answer";
  spawn::PermissionAnswer a{.ID = reply->id, .Option = reply->option, .Refused = reply->refused, .By = m.from.address};
  return AnswerRefusal(cfg_.Host->Answer(harness, a));
}

// Returns true for every reply addressed to an ACP harness, including refused ones, so such a
// message is never taken as a turn. It is moved to acked or refused, with the harness address as
// the mover.
bool Manager::Claim(const protocol::Message& m) {
  auto harness = HarnessOf(m.to.address);
  if (!harness || !messages::IsPermissionReplyBody(m.body) || !cfg_.Host->IsACP(*harness)) return false;
  const std::string why = Refusal(m, *harness);
  if (why.empty()) {
    (void)cfg_.Desk->TurnMove(m.id, "acked", m.to.address, "");  // a final reply stays as it is
  } else {
    (void)cfg_.Desk->TurnMove(m.id, "refused", m.to.address, why);
  }
  return true;
}

void Manager::Audit(AuditLine line) { cfg_.Audit(line); }

}  // namespace vormel::acp_permissions
