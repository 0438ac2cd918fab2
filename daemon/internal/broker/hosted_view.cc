// The broker's view of the account's hosted harnesses: the backend bound at
// creation, listing, status, start, read and end, each record enriched with
// what only the broker knows (viewers, writer, ACP turn, attention), the
// harness behind a session id, the harness event stream and the waits.
#include <fmt/core.h>

#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/protocol/address.h"
#include "core/protocol/harness.h"
#include "daemon/internal/broker/broker.h"

namespace vormel::broker {

// Returned by every hosted call made while no backend is bound.
const errors::Error ErrHarnessesUnavailable =
    errors::New("harnesses unavailable: this vormeld was started without a harness host");

// Poll interval of the shared watcher; each tick lists the records once.
std::chrono::nanoseconds HostedHarnessWatchEvery = std::chrono::milliseconds(250);

namespace {

// Upper bound of a harness.wait timeout.
constexpr auto kMaxWait = std::chrono::hours(1);

// Timeout must lie in 0..1h. The unsigned cast rejects negatives too: -1ns becomes 2^64-1, far
// above 3.6e12ns. Each state must be one of the four known ones. An empty list means waiting for
// either end state; otherwise the list is returned as given, duplicates included.
errors::Result<std::vector<std::string>> WaitStates(const std::vector<std::string>& states,
                                                    std::chrono::nanoseconds timeout) {
  // Unsigned, so a negative timeout is outside too.
  if (static_cast<std::uint64_t>(timeout.count()) >
      static_cast<std::uint64_t>(std::chrono::nanoseconds(kMaxWait).count())) {
    return errors::Fail(errors::WrapAll(
        fmt::format("{}: harness.wait timeout {} is outside 0..{}", protocol::ErrInvalidHarnessRequest.Text(),
                    gotime::DurationString(timeout), gotime::DurationString(kMaxWait)),
        {protocol::ErrInvalidHarnessRequest}));
  }
  for (const auto& s : states) {
    if (s != "starting" && s != "running" && s != "exited" && s != "interrupted") {
      return errors::Fail(
          errors::WrapAll(gofmt::Sprintf("%s: harness.wait state %q", protocol::ErrInvalidHarnessRequest.Text(), s),
                          {protocol::ErrInvalidHarnessRequest}));
    }
  }
  if (states.empty()) return std::vector<std::string>{"exited", "interrupted"};
  return states;
}

}  // namespace

// ---- Keys and addresses ----

bool IsHarnessKey(std::string_view key) { return key.size() >= 8 && key.starts_with(kHarnessKeyPrefix); }

// The ref is not checked; an empty ref gives the bare prefix.
std::string HarnessKey(std::string_view ref) { return std::string(kHarnessKeyPrefix) + std::string(ref); }

// "harness:abc" gives "abc", the bare "harness:" gives "", and "other" comes back unchanged. The
// result views into key and must not outlive it.
std::string_view HarnessRefOfKey(std::string_view key) {
  if (IsHarnessKey(key)) key.remove_prefix(kHarnessKeyPrefix.size());
  return key;
}

bool IsLiveHarnessState(std::string_view state) { return state == "starting" || state == "running"; }

std::string HostedHarnessAddress(std::string_view ref) {
  return protocol::Address{.Tag = "h", .Name = std::string(ref)}.String();
}

// ---- The hub ----

HostedHarnessHub::~HostedHarnessHub() { Stop(); }

// A waiter must take this before checking state: a Wake between its check and its wait still
// closes the broadcast it holds, so the wake is not lost.
std::shared_ptr<HostedHarnessHub::Change> HostedHarnessHub::Changes() {
  std::lock_guard lock(mu_);
  if (!changed_) changed_ = std::make_shared<Change>();
  return changed_;
}

// A fresh broadcast is installed under mu_; the old one is closed under its own mutex so that a
// waiter cannot miss the notify between testing closed and waiting. When none was ever handed out,
// there is nothing to close.
void HostedHarnessHub::Wake() {
  std::shared_ptr<Change> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(changed_, std::make_shared<Change>());
  }
  if (!old) return;
  std::lock_guard lock(old->mu);
  old->closed = true;
  old->cv.notify_all();
}

// The baseline signature is taken before locking. Only the waiter that moves the count from 0 to 1
// tries to start the watcher, and none starts once stopped. The count rises anyway, so releases
// stay balanced. The watcher wakes waiters only when the signature changes. If its start fails,
// waits still end on explicit Wake calls.
std::function<void()> HostedHarnessHub::Watch(std::function<std::string()> signature) {
  std::string first = signature();
  {
    std::lock_guard lock(mu_);
    if (waiters_++ == 0 && !stopped_) {
      auto t = context::Thread::Start(context::Background(),
                                      [this, signature, last = std::move(first)](const context::Context& ctx) mutable {
                                        while (!ctx.WaitFor(HostedHarnessWatchEvery)) {
                                          std::string now = signature();
                                          if (now != last) {
                                            last = std::move(now);
                                            Wake();
                                          }
                                        }
                                      });
      if (t) watcher_.emplace(std::move(*t));
    }
  }
  auto released = std::make_shared<std::once_flag>();
  // once_flag makes a second release a no-op. The last release takes the watcher out under mu_ and
  // stops and joins it outside.
  return [this, released] {
    std::call_once(*released, [this] {
      std::optional<context::Thread> done;
      {
        std::lock_guard lock(mu_);
        if (--waiters_ == 0) done = std::exchange(watcher_, std::nullopt);
      }
      // Joined outside mu_: the watcher's wake takes it.
      if (done) {
        done->Stop();
        done->Join();
      }
    });
  };
}

// touch gets the full key. A subscriber whose TryPush is refused is closed and removed, so one
// that stops reading is dropped once its 64 slots fill, and emitters never wait on it.
void HostedHarnessHub::Emit(std::string_view harness, std::string_view event, std::string_view role,
                            std::string_view by_device, std::string_view by_kind, std::string_view by_fp) {
  if (touch) touch(HarnessKey(harness));
  HostedHarnessEvent ev{std::string(harness),   std::string(event),   std::string(role),
                        std::string(by_device), std::string(by_kind), std::string(by_fp)};
  std::lock_guard lock(subs_mu_);
  for (auto it = subs_.begin(); it != subs_.end();) {
    if ((*it)->TryPush(ev)) {
      ++it;
      continue;
    }
    (*it)->Close();
    it = subs_.erase(it);
  }
}

// cancel holds only a weak_ptr, so it keeps no queue alive. Closing only when erase found the
// queue makes a second cancel, or a cancel after Emit dropped the queue, harmless. cancel captures
// the hub by pointer.
HostedHarnessSubscription HostedHarnessHub::Subscribe() {
  auto q = std::make_shared<HostedEventQueue>();
  {
    std::lock_guard lock(subs_mu_);
    subs_.insert(q);
  }
  std::weak_ptr<HostedEventQueue> weak = q;
  return HostedHarnessSubscription{q, [this, weak] {
                                     auto q = weak.lock();
                                     if (!q) return;
                                     std::lock_guard lock(subs_mu_);
                                     if (subs_.erase(q) > 0) q->Close();
                                   }};
}

// stopped_ stops later Watch calls from starting a watcher. The join happens outside mu_ because
// the watcher's Wake takes it. The waiter count is left alone, so outstanding releases still
// balance.
void HostedHarnessHub::Stop() {
  std::optional<context::Thread> done;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    done = std::exchange(watcher_, std::nullopt);
  }
  if (done) {
    done->Stop();
    done->Join();
  }
}

// ---- The broker's view ----

Option WithHarnessBackend(spawn::HarnessBackend* backend) {
  // A null backend leaves the broker without harnesses, so each hosted call fails with
  // ErrHarnessesUnavailable. Otherwise the backend gets a callback that counts this broker's open
  // harness streams.
  return [backend](Broker& b) {
    if (backend == nullptr) return;
    b.hosted_.backend = backend;
    Broker* self = &b;
    backend->HarnessStreamsCountedBy([self] { return self->OpenHostedHarnessStreams(); });
  };
}

int Broker::HostedHarnessViewers(std::string_view key) {
  std::lock_guard lock(roles_mu_);
  const SidRoles* r = FindRoles(key);
  if (r == nullptr) return 0;
  // Both viewer entries and read-only relays count as viewers.
  return static_cast<int>(r->viewers.size() + r->read_only.size());
}

protocol::HarnessInfo Broker::HostedHarnessInfo(const spawn::HarnessRecord& rec) {
  protocol::HarnessInfo info = rec.Info;
  const std::string key = HarnessKey(info.harness);
  info.viewers = HostedHarnessViewers(key);
  info.writer = Writer(key);
  info.turn = HarnessTurnOf(info);
  // Attention is derived only for a live harness that has a record folder.
  if (IsLiveHarnessState(info.state) && !rec.Dir.empty()) {
    info.attention = DerivedAttention(rec.ID, rec.Dir, info.last_output_at);
  }
  return info;
}

errors::Result<std::vector<protocol::HarnessInfo>> Broker::HostedHarnesses(std::string_view project) {
  if (hosted_.backend == nullptr) return errors::Fail(ErrHarnessesUnavailable);
  auto recs = hosted_.backend->HarnessRecords(user_, project);
  if (!recs) return errors::Fail(recs.error());
  std::vector<protocol::HarnessInfo> out;
  out.reserve(recs->size());
  for (const auto& rec : *recs) out.push_back(HostedHarnessInfo(rec));
  return out;
}

errors::Result<protocol::HarnessInfo> Broker::HostedHarnessStatus(std::string_view ref) {
  if (hosted_.backend == nullptr) return errors::Fail(ErrHarnessesUnavailable);
  auto rec = hosted_.backend->HarnessRecord(user_, ref);
  if (!rec) return errors::Fail(rec.error());
  return HostedHarnessInfo(*rec);
}

errors::Result<protocol::HarnessInfo> Broker::StartHostedHarness(const spawn::HarnessStart& start) {
  if (hosted_.backend == nullptr) return errors::Fail(ErrHarnessesUnavailable);
  auto rec = hosted_.backend->HarnessStart(user_, start);
  if (!rec) return errors::Fail(rec.error());
  // Wakes waiters at once instead of at the watcher's next tick.
  hosted_.Wake();
  NoteStarted(start.StartedBy, rec->Info.harness);
  return HostedHarnessInfo(*rec);
}

errors::Result<tenant_types::OutputSnapshot> Broker::ReadHostedHarness(std::string_view ref) {
  if (hosted_.backend == nullptr) return errors::Fail(ErrHarnessesUnavailable);
  return hosted_.backend->HarnessRead(user_, ref);
}

errors::Status Broker::EndHostedHarness(std::string_view ref, const std::optional<protocol::EndpointRef>& ended_by) {
  if (hosted_.backend == nullptr) return errors::Fail(ErrHarnessesUnavailable);
  auto st = hosted_.backend->HarnessEnd(user_, ref, ended_by);
  // Wakes even when the end failed; waiters then just re-read the status.
  hosted_.Wake();
  return st;
}

errors::Status Broker::EndHostedHarnessProject(std::string_view project) {
  if (hosted_.backend == nullptr) return errors::Fail(ErrHarnessesUnavailable);
  auto st = hosted_.backend->HarnessEndProject(user_, project);
  hosted_.Wake();
  return st;
}

std::optional<spawn::HarnessRecord> Broker::LiveHostedHarnessOfSid(const spawn::RequestContext& ctx,
                                                                   std::string_view sid) {
  if (hosted_.backend == nullptr) return std::nullopt;
  auto meta = SessionMeta(ctx, sid);
  // Only a sid that is no known session is looked up as a harness. A found session, or any error
  // other than not-found, gives nothing.
  if (meta || !errors::Is(meta.error(), ErrSessionNotFound)) return std::nullopt;
  auto rec = hosted_.backend->HarnessRecordOfID(user_, sid);
  if (!rec || !IsLiveHarnessState(rec->Info.state)) return std::nullopt;
  return rec;
}

HostedHarnessSubscription Broker::SubscribeHostedHarnessEvents() { return hosted_.Subscribe(); }

HostedHarnessEvent Broker::HostedHarnessEventOf(std::string_view key, std::string_view event, std::string_view role,
                                                const AttachIdentity& who) const {
  // The event carries the ref without the "harness:" prefix.
  return HostedHarnessEvent{
      std::string(HarnessRefOfKey(key)), std::string(event), std::string(role), who.LastAttachBy(), who.Kind, who.FP};
}

void Broker::EmitHostedHarness(std::string_view key, std::string_view event, std::string_view role,
                               const AttachIdentity& who) {
  auto ev = HostedHarnessEventOf(key, event, role, who);
  hosted_.Emit(ev.Harness, ev.Event, ev.Role, ev.ByDevice, ev.ByKind, ev.ByFP);
}

// Every event reaches the neighbour hook when one is set. Only role changes are re-emitted as
// hosted events, with the prefix stripped from the sid.
void Broker::DivertSessionEvent(const protocol::SessionEvent& ev) {
  if (neighbours_.hosted_harness) neighbours_.hosted_harness(ev);
  if (ev.event != "role") return;
  hosted_.Emit(HarnessRefOfKey(ev.sid), "role", ev.role, ev.by_device, ev.by_kind, ev.by_fp);
}

// One "id=state;" per record, e.g. "a=running;b=exited;". A listing failure gives "unlisted: "
// plus the error, so a change of error counts as a change too.
std::string Broker::HostedHarnessSignature() {
  auto recs = hosted_.backend->HarnessRecords(user_, "");
  if (!recs) return "unlisted: " + recs.error().Text();
  std::string sig;
  for (const auto& r : *recs) sig += fmt::format("{}={};", r.ID, r.Info.state);
  return sig;
}

errors::Result<protocol::HarnessInfo> Broker::WaitHostedHarness(const context::Context& ctx, std::string_view ref,
                                                                const std::vector<std::string>& states,
                                                                std::chrono::nanoseconds timeout) {
  // Arguments are validated before the backend check, so a bad request reports as invalid even
  // without a backend.
  auto want = WaitStates(states, timeout);
  if (!want) return errors::Fail(want.error());
  if (hosted_.backend == nullptr) return errors::Fail(ErrHarnessesUnavailable);
  auto release = hosted_.Watch([this] { return HostedHarnessSignature(); });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Runs the watch release on every return path, errors included.
  struct Release {
    std::function<void()>& f;
    ~Release() { f(); }
  } on_exit{release};
  for (;;) {
    // Taken before the status read, so a change landing between the read and the wait closes this
    // broadcast.
    auto change = hosted_.Changes();
    auto info = HostedHarnessStatus(ref);
    if (!info) return errors::Fail(info.error());
    for (const auto& s : *want) {
      if (info->state == s) return info;
    }
    // The change broadcast, the caller's end and the time limit, whichever
    // comes first; the context is looked at every few milliseconds.
    std::unique_lock lock(change->mu);
    for (;;) {
      if (change->closed) break;
      if (ctx.Done()) return errors::Fail(ctx.Err());
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return errors::Fail(ErrTimeout);
      // Waits at most 50ms at a time so ctx is rechecked. A 120ms timeout waits 50, 50 and then
      // 20ms before ErrTimeout; a zero timeout returns the status if it already matches, else
      // times out at once.
      auto step = std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(50));
      change->cv.wait_for(lock, step);
    }
  }
}

}  // namespace vormel::broker
