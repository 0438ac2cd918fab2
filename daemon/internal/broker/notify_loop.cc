// The notify loop: once a second it tails every session's notify_sent.jsonl
// (the holder appends a line for each notification its program raises),
// pushes each new line to the session's clients and the account's
// notification watches, records who got it in notify_delivered.jsonl and
// publishes it as the session's state notice; then it runs the notice tick.
// What the tail knows lives in memory only: after a restart the first pass
// marks every line already written as seen, and the watch replay offers
// those to the next watch.
#include <sys/stat.h>

#include <cerrno>

#include "core/log/log.h"
#include "core/notify/notify.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/broker/holder_tick.h"
#include "daemon/internal/paths/paths.h"

namespace vormel::broker {

std::function<std::optional<SentLogStamp>(const std::string& path)> StatSentLog =
    [](const std::string& path) -> std::optional<SentLogStamp> {
  struct stat st{};
  // The name itself: a link planted there is not followed (the read that
  // follows refuses it).
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return SentLogStamp{std::int64_t(st.st_size), std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
};

namespace {

// A whole number of periods past `next`, so that a tick that ran long
// skips the ticks it overran instead of firing them in a burst, and the
// loop keeps its phase.
context::Clock::time_point NextTick(context::Clock::time_point next, context::Clock::time_point now,
                                    std::chrono::nanoseconds every) {
  next += every;
  if (next <= now) next += ((now - next) / every + 1) * every;
  return next;
}

std::chrono::system_clock::time_point FromUnix(std::int64_t s) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(s));
}

protocol::NotifyPush PushOf(const notify_store::SentLine& line) {
  return protocol::NotifyPush{.id = line.ID, .code = line.Code, .from = line.From, .ref = line.Ref, .at = line.At};
}

}  // namespace

void Broker::StartNotify() {
  std::lock_guard lock(notify_run_mu_);
  if (notify_started_) return;
  notify_started_ = true;
  const auto every = NoticeTickEvery;
  auto t = context::Thread::Start(tasks_.ctx(), [this, every](const context::Context& ctx) { NotifyLoop(ctx, every); });
  if (!t) {
    log::Error("vormeld: notify loop not started", {{"user", user_}, {"err", t.error()}});
    return;
  }
  notify_loop_ = std::move(*t);
}

void Broker::StopNotify() {
  context::Thread loop;
  {
    std::lock_guard lock(notify_run_mu_);
    notify_started_ = true;  // a later start starts nothing
    if (!notify_loop_) return;
    loop = std::move(*notify_loop_);
    notify_loop_.reset();
  }
  loop.Stop();
  loop.Join();
}

void Broker::NotifyLoop(const context::Context& ctx, std::chrono::nanoseconds every) {
  auto next = context::Clock::now() + every;
  while (!ctx.WaitFor(next - context::Clock::now())) {
    {
      HolderTickScope once;
      TailNotifications();
      AgentPasses();
      NoticeTick();
    }
    next = NextTick(next, context::Clock::now(), every);
  }
  NotifyLoopEnded();
}

void Broker::TailNotifications() {
  std::lock_guard fan(notify_fan_mu_);
  auto dirs = TailDirs();
  if (dirs) {
    for (const auto& [sid, dir] : *dirs) {
      for (const auto& line : NewSentLines(sid, dir)) Deliver(sid, dir, line);
    }
  }
  std::lock_guard lock(notify_tail_mu_);
  notify_first_pass_done_ = notify_listed_once_;
}

std::shared_ptr<const Broker::SessionDirMap> Broker::TailDirs() {
  bool relist = false;
  {
    std::lock_guard lock(notify_tail_mu_);
    relist = notify_ticks_ % 5 == 0 || !notify_listed_once_;
    notify_ticks_++;
  }
  if (relist) {
    if (auto list = NotifyListing()) {
      auto dirs = std::make_shared<const SessionDirMap>(DirsOf(*list));
      // Only running sessions raise notifications: the copies of the
      // others' delivery files are dropped.
      std::vector<std::string> running;
      for (const auto& s : *list) {
        if (auto it = dirs->find(s.Meta.Sid); s.Alive && it != dirs->end()) running.push_back(it->second);
      }
      notify_delivered_.Retain(running);
      ForgetGoneSessions(*dirs);
      auto infos = std::make_shared<const std::vector<session_metadata::SessionInfo>>(std::move(*list));
      std::lock_guard lock(notify_tail_mu_);
      notify_infos_ = infos;
      notify_dirs_ = std::move(dirs);
      notify_listed_once_ = true;
      // The harness and automatic naming passes run on it after the tail.
      agent_rows_ = std::move(infos);
      agent_rows_fresh_ = true;
    }
  }
  std::lock_guard lock(notify_tail_mu_);
  return notify_dirs_;
}

std::optional<std::vector<session_metadata::SessionInfo>> Broker::NotifyListing() {
  auto recs = hb_->ListSessions(context::Background(), user_);
  if (recs) {
    notify_list_warned_.store(false);
    return std::move(*recs);
  }
  // A missing user-root volume stays missing for a while: said once until
  // a listing succeeds again.
  if (errors::Is(recs.error(), paths::ErrVolumeNotMounted) && notify_list_warned_.exchange(true)) return std::nullopt;
  log::Warn("broker: notify: list sessions", {{"user", user_}, {"err", recs.error()}});
  return std::nullopt;
}

Broker::SessionDirMap Broker::DirsOf(const std::vector<session_metadata::SessionInfo>& list) {
  SessionDirMap out;
  auto* resolver = DirResolver();
  for (const auto& s : list) {
    std::string dir = s.Dir;
    if (dir.empty() && resolver != nullptr) {
      if (auto d = resolver->SessionDir(user_, s.Meta.Sid)) dir = *d;
    }
    if (!dir.empty()) out[s.Meta.Sid] = std::move(dir);
  }
  return out;
}

std::optional<Broker::SessionDirMap> Broker::SessionDirs() {
  auto list = NotifyListing();
  if (!list) return std::nullopt;
  return DirsOf(*list);
}

std::vector<notify_store::SentLine> Broker::NewSentLines(const std::string& sid, const std::string& dir) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += notify_store::kSentFile;
  const auto stamp = StatSentLog(path).value_or(SentLogStamp{});
  std::lock_guard lock(notify_tail_mu_);
  auto seen = notify_seen_.find(sid);
  const bool known = seen != notify_seen_.end();
  if (known) {
    if (auto it = notify_stamps_.find(sid); it != notify_stamps_.end() && it->second == stamp) return {};
  }
  // The read keeps the tail's lock: a watch opening in between must see
  // the seen set and the file agree. It is one bounded, non-blocking read.
  auto lines = notify_store::ReadSent(dir);
  if (!lines) {
    // Left unchanged, so that the next tick reads again.
    log::Warn("broker: notify: read sent log", {{"sid", sid}, {"err", lines.error()}});
    return {};
  }
  notify_stamps_[sid] = stamp;
  const bool catching_up = !known && notify_first_pass_done_;
  std::set<std::string, std::less<>> ids;
  std::vector<notify_store::SentLine> out;
  for (auto& l : *lines) {
    if (l.ID.empty() || !l.Dropped.empty()) continue;
    const bool fresh = known ? !seen->second.ids.contains(l.ID) : catching_up;
    // Two lines with one id are pushed once.
    const bool first = ids.insert(l.ID).second;
    if (fresh && first) out.push_back(std::move(l));
  }
  auto& entry = notify_seen_[sid];
  entry.dir = dir;
  // A log that reads as missing or empty (its folder moved away, or the
  // volume under it gone for a while) keeps what was seen: when its lines
  // come back they are not new.
  if (!known || !ids.empty()) entry.ids = std::move(ids);
  return out;
}

namespace {

// Whether the folder is known to be gone: it is missing while the folder
// above it is there (a volume that went away takes both).
bool FolderGone(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const auto slash = dir.rfind('/');
  if (slash == std::string::npos) return false;
  struct stat st{};
  if (::lstat(dir.c_str(), &st) == 0 || errno != ENOENT) return false;
  const std::string parent = slash == 0 ? std::string("/") : dir.substr(0, slash);
  return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void Broker::ForgetGoneSessions(const SessionDirMap& listed) {
  // Only a session whose folder is gone: one that is merely missing from a
  // listing and comes back must not have its lines pushed again.
  std::vector<std::pair<std::string, std::string>> unlisted;
  {
    std::lock_guard lock(notify_tail_mu_);
    for (const auto& [sid, seen] : notify_seen_) {
      if (!listed.contains(sid)) unlisted.emplace_back(sid, seen.dir);
    }
  }
  std::vector<std::string> gone;
  for (const auto& [sid, dir] : unlisted) {
    if (FolderGone(dir)) gone.push_back(sid);
  }
  if (gone.empty()) return;
  std::lock_guard lock(notify_tail_mu_);
  for (const auto& sid : gone) {
    if (auto it = notify_seen_.find(sid); it != notify_seen_.end()) notify_seen_.erase(it);
    if (auto it = notify_stamps_.find(sid); it != notify_stamps_.end()) notify_stamps_.erase(it);
  }
}

bool Broker::TailWillPush(std::string_view sid, std::string_view id) {
  std::lock_guard lock(notify_tail_mu_);
  if (auto it = notify_seen_.find(sid); it != notify_seen_.end()) return !it->second.ids.contains(id);
  return notify_first_pass_done_;
}

void Broker::Deliver(const std::string& sid, const std::string& dir, const notify_store::SentLine& line) {
  const auto at = notify::FormatAt(FromUnix(Now()));
  auto recipients = Recipients(sid, at);
  // Pushed before it is recorded: the record's fsync on a busy disk must
  // not hold this client's event, nor those of the sessions after it in
  // the pass. The record names the same recipients.
  events_.Emit(protocol::SessionEvent{.sid = sid, .event = "notify", .notification = PushOf(line)});
  RecordDelivery(dir, line.ID, std::move(recipients));
  PublishSentLine(sid, line);
}

std::vector<notify_store::Recipient> Broker::Recipients(std::string_view sid, const std::string& at) {
  std::vector<notify_store::Recipient> out;
  for (const auto& c : Connections(sid)) {
    notify_store::Recipient r;
    r.Origin = c.origin.empty() ? c.device : c.origin;
    r.Route = c.via;
    r.DeliveredAt = at;
    r.Watch = c.kind == "watch" && !c.origin.empty();
    out.push_back(std::move(r));
  }
  return out;
}

void Broker::RecordDelivery(const std::string& dir, const std::string& id,
                            std::vector<notify_store::Recipient> recipients) {
  const auto now = FromUnix(Now());
  notify_store::DeliveryLine line{.ID = id, .At = notify::FormatAt(now), .Recipients = std::move(recipients)};
  errors::Status st = errors::Ok();
  {
    std::lock_guard lock(notify_deliver_mu_);
    st = notify_store::AppendDelivery(dir, now, line, &notify_delivered_);
  }
  if (!st) log::Warn("broker: notify: delivery not recorded", {{"id", id}, {"err", st.error()}});
}

void Broker::NotifyLoopEnded() {
  // What changed since the last fifth tick.
  SaveLinks();
}

}  // namespace vormel::broker
