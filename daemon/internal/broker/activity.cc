// Agents' activity reports: an agent in one session (the origin) reports
// what the sessions it started (its children) are doing. The book keeps
// each child's rows for 90 s after its last report and pushes the origin's
// table (its own row first, then the children's) to watchers as "activity"
// events, at most once a second per session.
#include <algorithm>
#include <condition_variable>

#include "core/activity/activity.h"
#include "core/log/log.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/broker/identity.h"

namespace vormel::broker {

// A child's rows stay this long after its last report. ExpireActivity re-arms until that much time
// has passed since the report.
std::chrono::nanoseconds ActivityExpiry = std::chrono::seconds(90);
// The least time between two pushes of one session's table; ScheduleActivity delays a push to keep
// to it.
std::chrono::nanoseconds ActivityPushSpacing = std::chrono::seconds(1);

namespace {

using Clock = std::chrono::steady_clock;
// Per origin. A report for a new child once 32 are held is refused, while the children already
// held may still update.
constexpr std::size_t kMaxChildren = 32;

// One-shot timers on one thread the book owns; a callback runs with no
// timer lock held, so it may arm or stop timers.
class Timers {
 public:
  // Sets stopping_ under the lock, wakes the thread and joins it. Timers still queued never run.
  ~Timers() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_) thread_->Join();
  }
  // The thread is started on the first timer armed. It returns 0 when stopping or when the thread
  // cannot start. Real ids start at 1, so 0 never names a timer, and Stop(0) returns false.
  std::uint64_t After(std::chrono::nanoseconds d, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (stopping_) return 0;
    if (!thread_) {
      auto t = context::Thread::Start(context::Background(), [this](const context::Context&) { Run(); });
      if (!t) {
        log::Error("broker: activity timers not started", {{"err", t.error()}});
        return 0;
      }
      thread_.emplace(std::move(*t));
    }
    const std::uint64_t id = ++next_;
    const auto at = Clock::now() + d;
    // The queue is a multimap, so timers due at the same instant can coexist. fns_ keeps each id's
    // time so Stop can find its queue entry.
    queue_.emplace(at, id);
    fns_.emplace(id, Entry{at, std::move(fn)});
    // Wakes Run so it waits on the new earliest time if this timer is due sooner.
    cv_.notify_all();
    return id;
  }
  // True when it stopped the timer before it fired.
  bool Stop(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = fns_.find(id);
    if (it == fns_.end()) return false;
    // Several timers can share one time, so the id is matched within all queue entries at that
    // time.
    auto range = queue_.equal_range(it->second.at);
    for (auto q = range.first; q != range.second; ++q) {
      if (q->second == id) {
        queue_.erase(q);
        break;
      }
    }
    fns_.erase(it);
    return true;
  }

 private:
  struct Entry {
    Clock::time_point at;
    std::function<void()> fn;
  };
  // Sleeps until the earliest timer is due, then runs due timers one at a time. Every wake goes
  // back to the loop top, so spurious wakeups and newly armed earlier timers are both handled.
  void Run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (first->first > Clock::now()) {
        // A copy: a Stop while this waits frees the entry holding the time.
        const Clock::time_point at = first->first;
        cv_.wait_until(lock, at);
        continue;
      }
      const std::uint64_t id = first->second;
      queue_.erase(first);
      auto it = fns_.find(id);
      if (it == fns_.end()) continue;
      // The callback is moved out and its entry erased before the lock is dropped, so it runs once
      // and may call After or Stop without deadlock.
      auto fn = std::move(it->second.fn);
      fns_.erase(it);
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::uint64_t next_ = 0;
  std::multimap<Clock::time_point, std::uint64_t> queue_;
  std::map<std::uint64_t, Entry> fns_;
  std::optional<context::Thread> thread_;
};

// The short key a child (or an origin) is filed under: the first 12
// characters of a hexadecimal id, else "!".
std::string ChildKey(std::string_view sid) {
  if (sid.empty()) return "!";
  const std::string_view head = sid.substr(0, 12);
  for (char c : head) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "!";
  }
  return std::string(head);
}

bool Alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool LowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// [A-Za-z0-9][A-Za-z0-9.-]{0,62}, matched by hand: every row of a report
// goes through it.
bool GatewayName(std::string_view s) {
  // For example "a.b-c" passes, "-a" fails on its first character, and a 64-character name fails
  // on length.
  if (s.empty() || s.size() > 63 || !Alnum(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return Alnum(c) || c == '.' || c == '-'; });
}

// [0-9a-f]{8,64}.
bool GatewayFP(std::string_view s) {
  // Lowercase only: "deadbeef" passes, "DEADBEEF" and the 7-character "deadbee" fail.
  return s.size() >= 8 && s.size() <= 64 && std::all_of(s.begin(), s.end(), LowerHex);
}

// Fields that fail their checks are left empty instead of dropping the row. Box and user go
// through SafeText, and the name is copied as given.
protocol::ActivitySession SanitizedSession(const protocol::ActivitySession& in) {
  protocol::ActivitySession s;
  if (GatewayName(in.gateway)) s.gateway = in.gateway;
  if (GatewayFP(in.gateway_fp)) s.gateway_fp = in.gateway_fp;
  if (IsSid(in.sid)) s.sid = in.sid;
  s.box = SafeText(in.box);
  s.user = SafeText(in.user);
  s.name = in.name;
  return s;
}

// A row with any state outside done, idle, error, blocked and working is dropped. Kind survives
// only on blocked rows with an empty, auth, question or permission kind. activity::Clean makes the
// final accept or drop.
std::vector<protocol::ActivityRecord> Sanitized(std::vector<protocol::ActivityRecord> in) {
  std::vector<protocol::ActivityRecord> out;
  for (auto& r : in) {  // taken by value: each row is moved on
    const std::string& st = r.state;
    if (st != "done" && st != "idle" && st != "error" && st != "blocked" && st != "working") continue;
    if (!(st == "blocked" && (r.kind.empty() || r.kind == "auth" || r.kind == "question" || r.kind == "permission"))) {
      r.kind.clear();
    }
    // Progress is kept only in 0 to 100 on working or blocked rows. For example, 150 on a working
    // row or 40 on a done row is removed.
    if (r.progress && !(*r.progress >= 0 && *r.progress <= 100 && (st == "working" || st == "blocked"))) {
      r.progress.reset();
    }
    r.session = SanitizedSession(r.session);
    auto [clean, ok] = activity::Clean(std::move(r));
    if (ok) out.push_back(std::move(clean));
  }
  return out;
}

// Folds first, then sanitizes, then caps, so the cap counts only rows that survived sanitizing.
std::vector<protocol::ActivityRecord> Settled(const std::vector<protocol::ActivityRecord>& in) {
  return activity::Cap(Sanitized(activity::Fold(in)));
}

// Splits on every '/', keeping empty segments: "a/b" gives {"a","b"}, "" gives {""}, and "a/"
// gives {"a",""}.
std::vector<std::string_view> Segments(std::string_view p) {
  std::vector<std::string_view> out;
  for (;;) {
    auto i = p.find('/');
    out.push_back(p.substr(0, i));
    if (i == std::string_view::npos) return out;
    p.remove_prefix(i + 1);
  }
}

// An empty path, the origin's own row, sorts first. Otherwise segments are compared in turn, and a
// path that is a prefix comes first. So "a/b" sorts before "a-c" because "a" < "a-c", though a
// byte compare would put "a-c" first since '-' < '/'.
bool PathBefore(const std::string& a, const std::string& b) {
  if (a.empty()) return !b.empty();
  if (b.empty()) return false;
  auto sa = Segments(a), sb = Segments(b);
  for (std::size_t i = 0; i < sa.size() && i < sb.size(); ++i) {
    if (sa[i] != sb[i]) return sa[i] < sb[i];
  }
  return sa.size() < sb.size();
}

}  // namespace

// Guarded by mu throughout. Timer callbacks re-enter the broker, which takes mu itself, so no
// timer is armed or stopped with the Timers lock held across a book change.
struct Broker::ActivityBook {
  struct Child {
    std::vector<protocol::ActivityRecord> records;
    Clock::time_point refreshed;
    std::uint64_t timer = 0;
    // Set anew on every report, so a timer armed for a replaced report finds a different id and
    // does nothing.
    std::uint64_t id = 0;
  };
  std::mutex mu;  // the book's one lock
  // Origin sid, then child key, then the child's rows. std::less<> allows lookups by string_view
  // without building a string.
  std::map<std::string, std::map<std::string, Child, std::less<>>, std::less<>> children;
  // At most one scheduled flush per session: its timer id.
  std::map<std::string, std::uint64_t, std::less<>> pending;
  // The last table emitted per session, used to skip pushing an identical one.
  std::map<std::string, std::vector<protocol::ActivityRecord>, std::less<>> sent;
  // When each session's table was last flushed, used to space pushes ActivityPushSpacing apart.
  std::map<std::string, Clock::time_point, std::less<>> flushed;
  // The epoch at which a session was dropped while reports or flushes were in flight. Cleared once
  // none are in flight.
  std::map<std::string, std::uint64_t, std::less<>> dropped;
  std::uint64_t epoch = 0;
  // The number of ActivityReport and FlushActivity calls between Begin and End.
  int inflight = 0;
  std::uint64_t next_child = 0;
  // Last: destroyed (its thread joined) before the maps its callbacks use.
  Timers timers;

  // Returns the epoch at the start. A drop recorded later has a larger epoch, which tells the
  // caller its session went away mid-call.
  std::uint64_t Begin() {
    std::lock_guard lock(mu);
    inflight++;
    return epoch;
  }
  void End() {
    std::lock_guard lock(mu);
    // Once nothing is in flight, no caller holds an older start epoch, so the drop marks can go.
    if (--inflight == 0) dropped.clear();
  }
  bool DroppedSinceLocked(std::string_view sid, std::uint64_t start) {
    auto it = dropped.find(sid);
    return it != dropped.end() && it->second > start;
  }
  // Stops the child's expiry timer and removes the origin's map once it holds no children.
  void RemoveChildLocked(std::string_view origin, std::string_view key) {
    auto o = children.find(origin);
    if (o == children.end()) return;
    if (auto c = o->second.find(key); c != o->second.end()) {
      timers.Stop(c->second.timer);
      o->second.erase(c);
    }
    if (o->second.empty()) children.erase(o);
  }
  // Clears the session only in its role as origin. Rows it has as a child under another origin
  // stay until that origin withdraws or they expire.
  void ForgetSessionLocked(std::string_view sid) {
    if (auto p = pending.find(sid); p != pending.end()) {
      timers.Stop(p->second);
      pending.erase(p);
    }
    if (auto o = children.find(sid); o != children.end()) {
      for (auto& [key, c] : o->second) timers.Stop(c.timer);
      children.erase(o);
    }
    if (auto s = sent.find(sid); s != sent.end()) sent.erase(s);
    if (auto f = flushed.find(sid); f != flushed.end()) flushed.erase(f);
  }
};

// Creates the book, and an attention hook that gives the derived attention's kind, or an empty
// string when there is none.
void Broker::StartAgentState() {
  activity_book_ = std::make_shared<ActivityBook>();
  // The session state notices carry the derived attention (an option may
  // replace it).
  attention_ = [this](std::string_view sid, std::string_view dir, std::int64_t last_output) {
    auto a = DerivedAttention(sid, dir, last_output);
    return a ? a->kind : std::string();
  };
}

// Checks the report, settles its rows outside the lock, then stores or withdraws the child and
// schedules a push of the origin's table.
errors::Status Broker::ActivityReport(const spawn::RequestContext& ctx, const AttachIdentity& who,
                                      const protocol::ActivityReportRequest& req) {
  auto& book = *activity_book_;
  const std::uint64_t start = book.Begin();
  // Pairs Begin with End on every return path, refusals included.
  struct Ender {
    ActivityBook& b;
    ~Ender() { b.End(); }
  } ender{book};
  const std::string& origin = req.origin_sid;
  const std::string key = ChildKey(req.child.sid);
  // The origin must be a valid sid that created the child and is the reporter's own origin, and
  // the child key must be valid and differ from the origin's. No row may claim the origin's sid,
  // and the origin must be live. Every failure gives the same error.
  bool ok = IsSid(origin) && key != "!" && req.child_created_by == origin && who.OriginSID == origin &&
            key != ChildKey(origin);
  for (const auto& r : req.records) ok = ok && r.session.sid != origin;
  if (ok) {
    auto own = OwnActivityOf(origin);
    ok = own && own->live;
  }
  if (!ok) return errors::Fail(ErrActivityRefused);
  (void)ctx;  // the listing is the background's: a report outlives nothing

  // Settling takes no lock, so it runs before the book's lock is taken.
  auto settled = Settled(req.records);
  {
    std::lock_guard lock(book.mu);
    // The origin was dropped after this report began, so storing would bring back rows for a
    // forgotten session.
    if (book.DroppedSinceLocked(origin, start)) return errors::Fail(ErrActivityRefused);
    if (settled.empty()) {
      // No rows withdraws the child.
      book.RemoveChildLocked(origin, key);
    } else {
      auto& kids = book.children[origin];
      auto it = kids.find(key);
      if (it == kids.end() && kids.size() >= kMaxChildren) {
        if (kids.empty()) book.children.erase(origin);
        return errors::Fail(ErrActivityRefused);
      }
      // Replacing a child stops its old timer. The new rows get a fresh id, refresh time and
      // expiry timer.
      if (it != kids.end()) book.timers.Stop(it->second.timer);
      ActivityBook::Child c;
      c.records = std::move(settled);
      c.refreshed = Clock::now();
      c.id = ++book.next_child;
      c.timer = book.timers.After(ActivityExpiry, [this, origin, key, id = c.id] { ExpireActivity(origin, key, id); });
      kids[key] = std::move(c);
    }
  }
  // Called after the lock is released, because ScheduleActivity takes the same non-recursive
  // mutex.
  ScheduleActivity(origin);
  return errors::Ok();
}

// Does nothing if the child is gone or was replaced, since its id no longer matches. If it fires
// early, it re-arms for the rest: refreshed 30 s ago with a 90 s expiry, it re-arms for 60 s.
void Broker::ExpireActivity(const std::string& origin, const std::string& key, std::uint64_t child_id) {
  auto& book = *activity_book_;
  {
    std::lock_guard lock(book.mu);
    auto o = book.children.find(origin);
    if (o == book.children.end()) return;
    auto c = o->second.find(key);
    if (c == o->second.end() || c->second.id != child_id) return;
    const auto age = std::max(Clock::duration(0), Clock::now() - c->second.refreshed);
    if (age < ActivityExpiry) {
      c->second.timer = book.timers.After(ActivityExpiry - age,
                                          [this, origin, key, child_id] { ExpireActivity(origin, key, child_id); });
      return;
    }
    book.RemoveChildLocked(origin, key);
  }
  // The child is gone, so the origin's shrunken table needs a push.
  ScheduleActivity(origin);
}

// A no-op while a flush is pending. The delay is zero for a session never flushed, or what remains
// of the spacing: flushed 300 ms ago with a 1 s spacing gives a 700 ms delay.
void Broker::ScheduleActivity(std::string_view sid) {
  if (!activity_book_) return;
  auto& book = *activity_book_;
  std::lock_guard lock(book.mu);
  if (book.pending.contains(sid)) return;  // the scheduled push picks the change up
  std::chrono::nanoseconds delay{0};
  if (auto f = book.flushed.find(sid); f != book.flushed.end()) {
    const auto elapsed = std::max(Clock::duration(0), Clock::now() - f->second);
    if (elapsed < ActivityPushSpacing) delay = ActivityPushSpacing - elapsed;
  }
  std::string origin(sid);
  book.pending[origin] = book.timers.After(delay, [this, origin] { FlushActivity(origin); });
}

// Fails only when the session listing fails. A sid that is not listed, or not live after
// reconciling, gives live false. The creator check uses the record's directory, or SessionDirOf
// when the record has none.
errors::Result<Broker::OwnActivity> Broker::OwnActivityOf(std::string_view sid) {
  auto recs = hb_->ListSessions(context::Background(), user_);
  if (!recs) return errors::Fail(recs.error());
  OwnActivity own;
  for (const auto& rec : *recs) {
    if (rec.Meta.Sid != sid) continue;
    if (ReconciledStatus(context::Background(), rec) != session_metadata::kStatusLive) break;
    own.live = true;
    own.name = rec.Meta.Name;
    std::string dir = rec.Dir;
    if (dir.empty()) dir = SessionDirOf(sid).value_or("");
    own.has_creator = !dir.empty() && CreatorOf(sid, dir).has_value();
    break;
  }
  return own;
}

// Queries the backend before taking the lock. It erases its pending entry first, so a change from
// here on schedules a new flush. A listing failure retries through ScheduleActivity, and a session
// no longer live is forgotten.
void Broker::FlushActivity(const std::string& sid) {
  auto& book = *activity_book_;
  const std::uint64_t start = book.Begin();
  auto own = OwnActivityOf(sid);
  bool retry = false;
  {
    std::lock_guard lock(book.mu);
    if (auto p = book.pending.find(sid); p != book.pending.end()) book.pending.erase(p);
    if (!book.DroppedSinceLocked(sid, start)) {
      book.flushed[sid] = Clock::now();
      if (!own) {
        retry = true;
      } else if (own->live) {
        auto table = TableLocked(sid, own->name, own->has_creator);
        auto s = book.sent.find(sid);
        // With no table sent before, an empty table counts as unchanged, so nothing is emitted for
        // a session that never had rows.
        const bool same = s == book.sent.end() ? table.empty() : s->second == table;
        if (!same) {
          if (table.empty()) {
            // Reached only when a previous table exists, since an empty table with none sent
            // counts as unchanged. So s is a valid iterator here.
            book.sent.erase(s);
          } else {
            book.sent[sid] = table;
          }
          // The bus never blocks, so emitting under the book's lock is safe.
          events_.Emit(protocol::SessionEvent{.sid = sid, .event = "activity", .activity = std::move(table)});
        }
      } else {
        book.ForgetSessionLocked(sid);
      }
    }
  }
  book.End();
  // Retried after End and outside the lock. The spacing applies, since flushed was just set.
  if (retry) ScheduleActivity(sid);
}

// Maps the last attention to a row: done, error and working are kept. Waiting and question become
// blocked/question, permission becomes blocked/permission, and anything else, including no
// attention, is idle.
protocol::ActivityRecord Broker::OwnRecord(std::string_view sid, std::string_view name) {
  protocol::ActivityRecord r;
  auto a = LastAttention(sid).value_or(protocol::Attention{});
  const std::string& k = a.kind;
  if (k == "done" || k == "error" || k == "working") {
    r.state = k;
  } else if (k == "waiting" || k == "question") {
    r.state = "blocked";
    r.kind = "question";
  } else if (k == "permission") {
    r.state = "blocked";
    r.kind = "permission";
  } else {
    r.state = "idle";
  }
  r.app = a.app;
  r.title = a.text;
  r.progress = a.progress;
  r.since = a.since;
  r.session = protocol::ActivitySession{.user = user_, .sid = std::string(sid), .name = std::string(name)};
  return r;
}

// Empty when the session has no children and no creator. Otherwise the own row comes first with an
// empty path. Child rows get paths prefixed by their key, so row path "x" under key "0123456789ab"
// becomes "0123456789ab/x". The whole table is settled again after a stable sort.
std::vector<protocol::ActivityRecord> Broker::TableLocked(std::string_view sid, std::string_view name,
                                                          bool has_creator) {
  auto& book = *activity_book_;
  auto o = book.children.find(sid);
  if (o == book.children.end() && !has_creator) return {};
  std::vector<protocol::ActivityRecord> rows{OwnRecord(sid, name)};
  if (o != book.children.end()) {
    // The map keeps its keys in byte order.
    for (const auto& [key, child] : o->second) {
      for (auto r : child.records) {
        r.path = r.path.empty() ? key : key + "/" + r.path;
        rows.push_back(std::move(r));
      }
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const protocol::ActivityRecord& a, const protocol::ActivityRecord& b) {
    return PathBefore(a.path, b.path);
  });
  return Settled(rows);
}

std::vector<protocol::ActivityRecord> Broker::ActivityOf(std::string_view sid, std::string_view dir,
                                                         std::string_view name, bool live) {
  // A session that is not live, or a book not yet built, shows no table. The creator lookup is
  // done before the lock is taken.
  if (!live || !activity_book_) return {};
  const bool has_creator = !dir.empty() && CreatorOf(sid, dir).has_value();
  std::lock_guard lock(activity_book_->mu);
  return TableLocked(sid, name, has_creator);
}

// Forgets the session as an origin. While any report or flush is in flight, it marks the drop with
// a new epoch so those calls discard their results instead of storing or emitting them.
void Broker::DropAgentActivity(std::string_view sid) {
  ForgetAutoName(sid);
  if (!activity_book_) return;
  auto& book = *activity_book_;
  std::lock_guard lock(book.mu);
  book.ForgetSessionLocked(sid);
  if (book.inflight > 0) book.dropped[std::string(sid)] = ++book.epoch;
}

}  // namespace vormel::broker
