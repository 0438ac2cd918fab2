/*
 * Rebuilds and keeps one desk's message records. The desk adapters pass History and Policy calls
 * through to the stores, CleanBody strips message bodies, Signal gives a one-shot change notice,
 * and Watcher gives a bounded event queue. Load replays the stored history under load_mu_ and then
 * mu_, in that order: messages are inserted (the first id wins), receipts advance their states,
 * drafts still open are noted, and the newest notice per topic and subject is kept. Start runs a
 * background loop that sweeps the history at once and then every SweepEvery, and ticks every
 * TickEvery to expire drafts and messages. Stop joins that loop.
 */
#include "daemon/internal/messages/desk.h"

#include <algorithm>

#include "core/gotime/gotime.h"
#include "core/log/log.h"
#include "daemon/internal/access_policy/store.h"

namespace vormel::messages {

const errors::Error ErrNotFound = errors::New("message not found");
const errors::Error ErrRateLimit = errors::New("message rate limit");
const errors::Error ErrInboxFull = errors::New("inbox full");
const errors::Error ErrNoSuchEndpoint = errors::New("no such endpoint");
const errors::Error ErrNotLive = errors::New("not live");
const errors::Error ErrForeignTarget = errors::New("messages across accounts and boxes are not supported yet");
const errors::Error ErrNotifySender =
    errors::New("only an automation or approved-device sender may send this message kind");
const errors::Error ErrPermissionClosed = errors::New("permission request closed");

std::chrono::nanoseconds TickEvery = std::chrono::seconds(10);
std::chrono::nanoseconds SweepEvery = std::chrono::hours(24);

namespace {

// Passes each History call unchanged to the shared message_history::Store it holds.
class StoreHistoryImpl final : public History {
 public:
  explicit StoreHistoryImpl(std::shared_ptr<message_history::Store> s) : s_(std::move(s)) {}
  errors::Status Append(const protocol::HistoryEntry& e) override { return s_->Append(e); }
  errors::Result<std::vector<protocol::HistoryEntry>> Entries(TimePoint since) override { return s_->Entries(since); }
  message_history::SweepResult Sweep(TimePoint now, int days, const message_history::Archive& a) override {
    return s_->Sweep(now, days, a);
  }

 private:
  std::shared_ptr<message_history::Store> s_;
};

class StorePolicyImpl final : public Policy {
 public:
  explicit StorePolicyImpl(std::shared_ptr<access_policy::Store> s) : s_(std::move(s)) {}
  protocol::PolicyCheckResponse Use(const Party& from, const Party& to, std::string_view kind) override {
    // The store takes the kind first, so the arguments are reordered here.
    return s_->Use(kind, from, to);
  }

 private:
  std::shared_ptr<access_policy::Store> s_;
};

// Yields nullopt for text that is not RFC 3339; InsertLocked then leaves the record with neither
// at nor expires.
std::optional<TimePoint> ParseAt(std::string_view at) {
  auto t = gotime::ParseRFC3339(at);
  if (!t) return std::nullopt;
  return t->ToSystem();
}

// Decodes one UTF-8 sequence at s[i] as Go's decoder does; 0 for an invalid
// byte.
std::size_t SeqLen(std::string_view s, std::size_t i, char32_t& cp) {
  // b(k) reads k bytes past i; every read beyond b(0) comes after a cont or n check.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  // n counts the bytes left from i, so a sequence cut short by the end of the string fails cont
  // and yields 0.
  const std::size_t n = s.size() - i;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  auto cont = [&](std::size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 leads are excluded because they could only encode overlong forms; e.g. C3 A9 gives
  // (0x03<<6)|0x29 = U+00E9.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    cp = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    cp = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    // An F0 lead with a second byte below 0x90 would be overlong, and an F4 lead above 0x8F would
    // pass U+10FFFF.
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    cp = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    return 4;
  }
  // Lone continuation bytes 80..BF and the leads F5..FF land here.
  return 0;
}

bool Dropped(char32_t cp) {
  if (cp == '\t' || cp == '\n') return false;
  // Besides the C0 controls and DEL, this also drops the C1 range 0x80..0x9F.
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;  // a lone CR too, so CR LF becomes LF
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::shared_ptr<History> StoreHistory(std::shared_ptr<message_history::Store> store) {
  return std::make_shared<StoreHistoryImpl>(std::move(store));
}

std::shared_ptr<Policy> StorePolicy(std::shared_ptr<access_policy::Store> store) {
  return std::make_shared<StorePolicyImpl>(std::move(store));
}

// Walks the body one sequence at a time. E.g. "a\r\nb" becomes "a\nb". With an invalid byte, only
// that one byte is skipped, so a truncated sequence loses its lead and then each stray
// continuation byte in turn.
std::string CleanBody(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    char32_t cp = 0;
    const std::size_t n = SeqLen(body, i, cp);
    if (n == 0) {
      ++i;  // an invalid byte goes without a replacement
      continue;
    }
    // Copies the input bytes themselves rather than re-encoding cp.
    if (!Dropped(cp)) out.append(body.substr(i, n));
    i += n;
  }
  return out;
}

// ---- Signal and Watcher ----

void Signal::Close() {
  {
    // The flag only ever goes from false to true, so a second Close just notifies again.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Signal::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Signal::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  // The predicate is checked first, so an already closed signal returns true without waiting.
  return cv_.wait_for(lock, d, [&] { return closed_; });
}

bool Watcher::Offer(protocol::MessageWatchEvent ev) {
  {
    std::lock_guard lock(mu_);
    // A full queue drops the event instead of blocking the desk; slots_ bounds memory per watch.
    if (closed_ || queue_.size() >= slots_) return false;
    queue_.push_back(std::move(ev));
  }
  cv_.notify_one();
  return true;
}

void Watcher::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<protocol::MessageWatchEvent> Watcher::Next(std::chrono::nanoseconds wait) {
  std::unique_lock lock(mu_);
  // Events queued before Close still drain after it; nullopt comes only when the queue is empty.
  cv_.wait_for(lock, wait, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  auto ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

bool Watcher::Done() {
  std::lock_guard lock(mu_);
  return closed_ && queue_.empty();
}

// ---- Desk: records, load and loop ----

Desk::Desk(Config cfg) : cfg_(std::move(cfg)), changed_(std::make_shared<Signal>()) {}

// The loop thread calls back into this desk, so it must be joined before the members go.
Desk::~Desk() { Stop(); }

TimePoint Desk::NowUTC() const { return cfg_.Now ? cfg_.Now() : std::chrono::system_clock::now(); }

TimePoint Desk::Now() const { return NowUTC(); }

// Asked on each use, so a changed setting takes effect on the next call.
Limits Desk::CurrentLimits() const { return cfg_.Limits ? cfg_.Limits() : messages::Limits{}; }

// A waiter keeps the signal it got; after that signal fires, it must fetch this again to get the
// fresh one.
std::shared_ptr<Signal> Desk::Changed() {
  std::lock_guard lock(mu_);
  return changed_;
}

// Caller holds mu_. Swapping in a new unfired Signal makes each change wake only those waiting on
// the old one.
void Desk::FireChangedLocked() {
  changed_->Close();
  changed_ = std::make_shared<Signal>();
}

errors::Status Desk::RecordEntry(const protocol::HistoryEntry& e) {
  if (cfg_.History) {
    // When the append fails, Observe is not called and the error goes back.
    if (auto st = cfg_.History->Append(e); !st) return st;
  }
  if (cfg_.Observe) cfg_.Observe(e);
  return errors::Ok();
}

// Used for grants and refusals, where a lost history write is only logged.
void Desk::RecordQuietly(const protocol::HistoryEntry& e) {
  if (auto st = RecordEntry(e); !st) {
    log::Warn("vormeld: message history entry not recorded", {{"type", e.type}, {"err", st.error()}});
  }
}

void Desk::RecordGrant(const protocol::Grant& grant) {
  RecordQuietly({.type = "grant", .at = message_history::Stamp(NowUTC()), .grant = grant});
}

void Desk::RecordRefusal(std::string_view from, std::string_view to, std::string_view kind, std::string_view reason) {
  protocol::Refusal r{{std::string(from), ""}, std::string(to), std::string(kind), std::string(reason)};
  RecordQuietly({.type = "refusal", .at = message_history::Stamp(NowUTC()), .refusal = std::move(r)});
}

errors::Status Desk::RecordNotice(const protocol::Notice& notice) {
  // Unlike grants and refusals, a notice's write error reaches the caller.
  return RecordEntry({.type = "notice", .at = message_history::Stamp(NowUTC()), .notice = notice});
}

errors::Status Desk::Load() {
  std::lock_guard load(load_mu_);
  // Without a history the desk is memory-only and loaded_ stays false, which LatestNotices
  // accepts.
  if (loaded_ || !cfg_.History) return errors::Ok();
  const TimePoint cutoff = message_history::Cutoff(NowUTC(), static_cast<int>(CurrentLimits().HistoryDays));
  auto entries = cfg_.History->Entries(cutoff);
  // loaded_ stays false on a read error, so a later Load tries again.
  if (!entries) return errors::Fail(entries.error());
  {
    std::lock_guard lock(mu_);
    std::size_t messages = 0;
    // Counting the messages first lets msgs_ and order_ reserve once instead of growing during
    // replay.
    for (const auto& e : *entries) messages += e.type == "message";
    msgs_.reserve(msgs_.size() + messages);
    order_.reserve(order_.size() + messages);
    for (auto& e : *entries) ReplayLocked(e);
    // Drafts live in memory only: those the last run left open lapsed.
    DropOpenDraftsLocked();
  }
  loaded_ = true;
  return errors::Ok();
}

Desk::Record& Desk::InsertLocked(protocol::Message m) {
  Record r;
  r.state = std::string(kQueued);
  r.state_at = m.at;
  r.at = ParseAt(m.at);
  // E.g. ttl_s 0 and at 12:00 give expires 12:00 the next day, after kDefaultTTL of 86400 s.
  if (r.at) r.expires = *r.at + std::chrono::seconds(m.ttl_s == 0 ? kDefaultTTL : m.ttl_s);
  std::string id = m.id;
  r.msg = std::move(m);
  auto [it, inserted] = msgs_.try_emplace(std::move(id), std::move(r));
  // The held record is not queued again in order_ or open_to_.
  if (!inserted) return it->second;  // an id already held keeps its place
  // Node pointers into the unordered_map survive rehashing, so order_ stays valid.
  order_.push_back(&it->second);
  open_to_[it->second.msg.to.address].push_back(it->first);
  return it->second;
}

void Desk::ReplayLocked(protocol::HistoryEntry& e) {
  if (e.type == "message" && e.message) {
    if (msgs_.contains(e.message->id)) return;  // the first entry wins
    InsertLocked(std::move(*e.message));
    return;
  }
  if (e.type == "receipt" && e.receipt) {
    auto it = msgs_.find(e.receipt->id);
    // A receipt with no message is taken as a draft's: "draft" marks the id open with its by, and
    // any other state closes it. DropOpenDraftsLocked then handles what is left open.
    if (it == msgs_.end()) {
      if (e.receipt->state == "draft") {
        open_at_load_[e.receipt->id] = e.receipt->by.value_or(protocol::EndpointRef{});
      } else {
        open_at_load_.erase(e.receipt->id);
      }
      return;
    }
    Record& r = it->second;
    auto& rc = *e.receipt;
    // Receipts repeating the current state are kept only as the first receipt or when they name a
    // via; all others must pass Advances.
    const bool same = rc.state == r.state && (r.receipts.empty() || !rc.via.empty());
    if (!Advances(r.state, rc.state) && !same) return;
    r.state = rc.state;
    r.state_at = rc.at;
    r.receipts.push_back(std::move(rc));
    return;
  }
  if (e.type == "notice" && e.notice) {
    std::string key = e.notice->topic;
    // The NUL separator keeps ("a","bc") and ("ab","c") apart.
    key.push_back('\0');
    key += e.notice->subject;
    auto it = notices_.find(key);
    // A stored notice with a later at than the entry is kept; an equal or earlier one is replaced.
    if (it != notices_.end() && it->second.at > e.notice->at) return;
    notices_[key] = std::move(*e.notice);
  }
}

std::pair<std::vector<protocol::Notice>, bool> Desk::LatestNotices() {
  {
    std::lock_guard load(load_mu_);
    // load_mu_ is released before mu_ is taken.
    if (!loaded_ && cfg_.History) return {{}, false};
  }
  std::lock_guard lock(mu_);
  std::vector<protocol::Notice> out;
  out.reserve(notices_.size());
  for (const auto& [k, n] : notices_) out.push_back(n);
  return {std::move(out), true};
}

void Desk::Tick() {
  std::lock_guard lock(mu_);
  const TimePoint now = NowUTC();
  ExpireDraftsLocked(now);
  for (Record* r : order_) ExpireLocked(*r, now);
  // Fires on every tick even with nothing changed, so waiters on Changed wake at least every
  // TickEvery.
  FireChangedLocked();
}

void Desk::SweepHistory() {
  if (!cfg_.History) return;
  const TimePoint now = NowUTC();
  const auto days = CurrentLimits().HistoryDays;
  const auto res =
      cfg_.History->Sweep(now, static_cast<int>(std::clamp<std::int64_t>(days, -1, 1 << 20)),
                          cfg_.Archive ? cfg_.Archive : message_history::Archive(message_history::NoArchive));
  for (const auto& m : res.removed) {
    log::Info("vormeld: message history month dropped after its archive hook", {{"year", m.Year}, {"month", m.Month}});
  }
  if (res.err) log::Warn("vormeld: message history sweep", {{"err", res.err}});
  // Also drops the in-memory records older than the window.
  ForgetBefore(now);
}

void Desk::ForgetBefore(TimePoint now) {
  std::lock_guard lock(mu_);
  // Records whose at did not parse are never forgotten here.
  const TimePoint cutoff = now - std::chrono::days(CurrentLimits().HistoryDays);
  std::vector<Record*> kept;
  kept.reserve(order_.size());
  for (Record* r : order_) {
    if (r->at && *r->at < cutoff) {
      const std::string id = r->msg.id;  // not a reference into the node erased
      msgs_.erase(id);
      continue;
    }
    kept.push_back(r);
  }
  order_ = std::move(kept);
}

void Desk::Start() {
  std::lock_guard lock(loop_mu_);
  // A failed thread start leaves loop_started_ true, so Start does not retry.
  if (loop_started_) return;
  loop_started_ = true;
  auto t = context::Thread::Start(context::Background(), [this](const context::Context& ctx) { Run(ctx); });
  if (!t) {
    log::Error("vormeld: message desk loop not started", {{"err", t.error()}});
    return;
  }
  loop_ = std::move(*t);
}

void Desk::Stop() {
  std::lock_guard lock(loop_mu_);
  loop_started_ = true;  // a later Start starts nothing
  if (stopped_) return;
  stopped_ = true;
  // Not joinable when Start never ran or its thread failed to start.
  if (loop_.Joinable()) {
    loop_.Stop();
    loop_.Join();
  }
}

void Desk::Run(const context::Context& ctx) {
  using Steady = std::chrono::steady_clock;
  SweepHistory();
  // Deadlines use the steady clock, so wall-clock jumps do not move them.
  auto next_tick = Steady::now() + TickEvery;
  auto next_sweep = Steady::now() + SweepEvery;
  for (;;) {
    const auto wake = std::min(next_tick, next_sweep);
    const auto wait = wake - Steady::now();
    // An overdue deadline waits zero; a true from ctx.WaitFor ends the loop.
    if (ctx.WaitFor(std::max(wait, Steady::duration::zero()))) return;
    const auto now = Steady::now();
    // When both are due, the sweep runs before the tick. The next deadlines count from now, so a
    // slow sweep causes no burst of catch-up ticks.
    if (now >= next_sweep) {
      SweepHistory();
      next_sweep = now + SweepEvery;
    }
    if (now >= next_tick) {
      Tick();
      next_tick = now + TickEvery;
    }
  }
}

}  // namespace vormel::messages
