/*
 * Keeps one account's link book: an in-memory map of entries keyed by kind, endpoints and grant,
 * persisted through a Store and fanned out to subscribers as link events. Every mutation runs
 * under mu_ and ends in ChangedLocked or RemoveLocked. These keep the eviction index, the
 * attached-party index and the save queue in step, and then PublishLocked pushes the event without
 * ever blocking on a subscriber. Saves hold saveMu_ before mu_ and rebuild the cached file text
 * incrementally: unchanged entries keep their encoded bytes and only queued entries are
 * re-encoded. Load runs once, merges the file's entries into whatever was recorded before it and
 * then compacts.
 */
#include "daemon/internal/link_book/link_book.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/log/log.h"

namespace vormel::link_book {

using protocol::Link;
using protocol::LinkEvent;

namespace {

// Separator between key parts, so that different parts cannot run together into the same key.
constexpr char kZero = '\0';

// What FileObject's encoding puts around its list of entries.
constexpr std::string_view kFileHead = R"({"links":[)";
constexpr std::string_view kFileTail = "]}";

// The key is kind, from, to and grant joined by zero bytes, e.g. ("granted","a","b","g1") gives
// "granted\0a\0b\0g1"; the +3 reserves room for the three separators.
std::string LinkKey(std::string_view kind, std::string_view from, std::string_view to, std::string_view grant) {
  std::string k;
  k.reserve(kind.size() + from.size() + to.size() + grant.size() + 3);
  k.append(kind).push_back(kZero);
  k.append(from).push_back(kZero);
  k.append(to).push_back(kZero);
  k.append(grant);
  return k;
}

// A summary key is a link key with the day in the grant slot, prefixed by "summary" and a zero
// byte.
std::string SummaryKey(std::string_view kind, std::string_view from, std::string_view to, std::string_view day) {
  std::string k = "summary";
  k.push_back(kZero);
  k.append(LinkKey(kind, from, to, day));
  return k;
}

// Rebuilds an entry's key from its stored fields, as MergeLocked needs for loaded entries; a
// summary uses the first ten characters of at, its date, matching what FoldLocked puts there.
std::string KeyOf(const Saved& s) {
  const auto& l = s.link;
  if (s.summary) return SummaryKey(l.kind, l.from.address, l.to.address, std::string_view(l.at).substr(0, 10));
  return LinkKey(l.kind, l.from.address, l.to.address, l.grant);
}

std::string Stamp(Clock::time_point tp) { return gotime::UTCStamp(tp); }

// An empty or unparsable stamp yields nullopt, so callers simply skip it.
std::optional<Clock::time_point> Parse(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto t = gotime::ParseRFC3339(s);
  if (!t) return std::nullopt;
  return t->ToSystem();
}

// Counts from a links.json are whatever the file says: a sum of two stays
// at the largest count instead of wrapping.
json::Int AddCounts(json::Int a, json::Int b) {
  json::Int sum = 0;
  // On overflow the sign of b picks the bound, e.g. a = max and b = 1 stays at max.
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<json::Int>::max() : std::numeric_limits<json::Int>::min();
  return sum;
}

// The seven kinds Decode accepts from a file; Open itself does not check kinds.
bool IsKind(std::string_view k) {
  static constexpr std::string_view kinds[] = {"granted",  "started",  "created", "follows",
                                               "attached", "messaged", "drives"};
  return std::find(std::begin(kinds), std::end(kinds), k) != std::end(kinds);
}

}  // namespace

const errors::Error ErrUnavailable = errors::New("link_book: link file unavailable");

// Starts at the epoch and keeps the latest parsable stamp, e.g. at 10:00, last_at 12:00 and an
// empty ended_at give 12:00.
Clock::time_point Activity(const Link& l) {
  Clock::time_point best{};
  for (const auto* s : {&l.at, &l.last_at, &l.ended_at}) {
    if (auto t = Parse(*s); t && *t > best) best = *t;
  }
  return best;
}

// ---- subscriptions

bool Sub::PushLocked(const LinkEvent& ev) {
  // A closed queue swallows the event and reports success, so the publisher never mistakes a
  // closed subscriber for one that overflowed.
  std::lock_guard lk(qmu_);
  if (qclosed_) return true;
  if (queue_.size() >= QueueSize) return false;
  queue_.push_back(ev);
  cv_.notify_one();
  return true;
}

void Sub::CloseQueueLocked() {
  std::lock_guard lk(qmu_);
  qclosed_ = true;
  cv_.notify_all();
}

// Caller holds qmu_; queued events are handed out before kClosed is reported, and kTimeout means
// the queue is empty but still open.
Sub::Pop Sub::Take(LinkEvent& out) {
  if (!queue_.empty()) {
    out = std::move(queue_.front());
    queue_.pop_front();
    return Pop::kEvent;
  }
  return qclosed_ ? Pop::kClosed : Pop::kTimeout;
}

Sub::Pop Sub::Next(LinkEvent& out) {
  std::unique_lock lk(qmu_);
  cv_.wait(lk, [&] { return !queue_.empty() || qclosed_; });
  return Take(out);
}

Sub::Pop Sub::NextFor(LinkEvent& out, std::chrono::nanoseconds timeout) {
  std::unique_lock lk(qmu_);
  // When the timeout expires with nothing queued, Take returns kTimeout.
  cv_.wait_for(lk, timeout, [&] { return !queue_.empty() || qclosed_; });
  return Take(out);
}

Sub::Pop Sub::TryNext(LinkEvent& out) {
  std::lock_guard lk(qmu_);
  return Take(out);
}

// The book's destructor clears book_, so closing after the book is gone does nothing; a repeated
// close stops in Unsubscribe on closed_.
void Sub::Close() {
  Book* b = book_;
  if (b == nullptr) return;
  b->Unsubscribe(this);
}

// closed_ is read and written only under mu_, so a Close racing with an overflow drop closes the
// queue once.
void Book::Unsubscribe(Sub* s) {
  std::lock_guard lk(mu_);
  if (s->closed_) return;
  s->closed_ = true;
  std::erase_if(subs_, [&](const std::shared_ptr<Sub>& p) { return p.get() == s; });
  s->CloseQueueLocked();
}

std::shared_ptr<Sub> Book::Watch() {
  std::shared_ptr<Sub> s(new Sub(this));
  std::lock_guard lk(mu_);
  subs_.push_back(s);
  return s;
}

// Each subscriber gets its own copy of the event; a full queue marks it overflowed and closes it
// rather than waiting. Dropped ones leave subs_ after the loop, not during it.
void Book::PublishLocked(std::string_view op, const Saved& s) {
  if (subs_.empty()) return;
  LinkEvent ev{std::string(op), s.link};
  std::vector<std::shared_ptr<Sub>> dropped;
  for (auto& sub : subs_) {
    if (!sub->PushLocked(ev)) {
      sub->overflowed_.store(true);
      if (!sub->closed_) {
        sub->closed_ = true;
        sub->CloseQueueLocked();
        dropped.push_back(sub);
      }
    }
  }
  if (!dropped.empty()) {
    std::erase_if(subs_, [&](const std::shared_ptr<Sub>& p) {
      return std::find(dropped.begin(), dropped.end(), p) != dropped.end();
    });
  }
}

// ---- the book

Book::Book(Config cfg) : cfg_(std::move(cfg)) {
  // A zero or negative Max falls back to DefaultMax.
  if (cfg_.Max <= 0) cfg_.Max = DefaultMax;
}

// Detaches every subscriber so a later Close does not reach into this book, and wakes any thread
// blocked in Next.
Book::~Book() {
  std::lock_guard lk(mu_);
  for (auto& s : subs_) {
    s->closed_ = true;
    s->book_ = nullptr;
    s->CloseQueueLocked();
  }
  subs_.clear();
}

Clock::time_point Book::Now() const { return cfg_.Now ? cfg_.Now() : Clock::now(); }

std::size_t Book::Size() const {
  std::lock_guard lk(mu_);
  return links_.size();
}

// An existing link is reopened: ended_at is cleared, last_at becomes now and at is kept, and an
// empty role leaves the old role in place. A new link starts with at = last_at = now.
void Book::OpenLocked(std::string_view kind, std::string_view from, std::string_view to, std::string_view role,
                      std::string_view grant, const std::string& now) {
  auto key = LinkKey(kind, from, to, grant);
  if (auto it = links_.find(key); it != links_.end()) {
    auto& l = it->second.link;
    if (!role.empty()) l.role = std::string(role);
    l.last_at = now;
    l.ended_at.clear();
    ChangedLocked(key, it->second);
    PublishLocked("changed", it->second);
    return;
  }
  Saved s;
  s.link.kind = std::string(kind);
  s.link.from.address = std::string(from);
  s.link.to.address = std::string(to);
  s.link.role = std::string(role);
  s.link.grant = std::string(grant);
  s.link.at = now;
  s.link.last_at = now;
  InsertLocked(key, std::move(s));
  // InsertLocked passes this key as the one eviction must spare, so at() finds it.
  PublishLocked("added", links_.at(key));
}

void Book::Open(std::string_view kind, std::string_view from, std::string_view to, std::string_view role) {
  if (from.empty() || to.empty()) return;
  std::lock_guard lk(mu_);
  OpenLocked(kind, from, to, role, "", Stamp(Now()));
}

// One "messaged" link per from/to pair, whatever the message kind: each call adds one to count and
// records the latest kind.
void Book::Message(std::string_view from, std::string_view to, std::string_view message_kind) {
  if (from.empty() || to.empty()) return;
  std::lock_guard lk(mu_);
  const auto now = Stamp(Now());
  auto key = LinkKey("messaged", from, to, "");
  if (auto it = links_.find(key); it != links_.end()) {
    auto& l = it->second.link;
    l.count = AddCounts(l.count, 1);
    l.last_kind = std::string(message_kind);
    l.last_at = now;
    l.ended_at.clear();
    ChangedLocked(key, it->second);
    PublishLocked("changed", it->second);
    return;
  }
  Saved s;
  s.link.kind = "messaged";
  s.link.from.address = std::string(from);
  s.link.to.address = std::string(to);
  s.link.count = 1;
  s.link.last_kind = std::string(message_kind);
  s.link.at = now;
  s.link.last_at = now;
  InsertLocked(key, std::move(s));
  PublishLocked("added", links_.at(key));
}

// Grants are keyed by their id, so two grants between the same pair are separate links. A
// revocation only ends an open link and never creates one.
void Book::Grant(const protocol::Grant& g) {
  if (g.id.empty() || g.agent.empty() || g.target.empty()) return;
  std::lock_guard lk(mu_);
  const auto now = Stamp(Now());
  auto key = LinkKey("granted", g.agent, g.target, g.id);
  if (!g.revoked_at.empty()) {
    auto it = links_.find(key);
    if (it != links_.end() && it->second.link.ended_at.empty()) EndLocked(key, it->second, now);
    return;
  }
  OpenLocked("granted", g.agent, g.target, "", g.id, now);
  // The open above may have evicted nothing but other entries; ours stays.
  if (auto it = links_.find(key); it != links_.end() && g.until != "project-end" && it->second.until != g.until) {
    it->second.until = g.until;
    ChangedLocked(key, it->second);
  }
}

// Every end goes through here, so the stamp, the dirty mark and the "changed" event happen
// together.
void Book::EndLocked(const Key& key, Entry& e, const std::string& stamp) {
  e.link.ended_at = stamp;
  ChangedLocked(key, e);
  PublishLocked("changed", e);
}

void Book::End(std::string_view kind, std::string_view from, std::string_view to) {
  std::lock_guard lk(mu_);
  // The key has an empty grant, so this reaches only links opened without one; granted links end
  // through Grant.
  auto key = LinkKey(kind, from, to, "");
  auto it = links_.find(key);
  if (it == links_.end() || !it->second.link.ended_at.empty()) return;
  EndLocked(key, it->second, Stamp(Now()));
}

// For example, open parties {a, b} and parties {b, c} end a's link, leave b's untouched if its
// role is unchanged, and open c's.
void Book::SetAttached(std::string_view target, const std::map<std::string, std::string>& parties) {
  std::lock_guard lk(mu_);
  const auto now = Stamp(Now());
  if (auto set = attachedTo_.find(std::string(target)); set != attachedTo_.end()) {
    for (const auto& key : set->second) {
      auto it = links_.find(key);
      if (it == links_.end() || !it->second.link.ended_at.empty()) continue;
      if (parties.contains(it->second.link.from.address)) continue;
      EndLocked(key, it->second, now);
    }
  }
  for (const auto& [party, role] : parties) {
    if (party.empty() || target.empty()) continue;
    auto it = links_.find(LinkKey("attached", party, target, ""));
    if (it != links_.end() && it->second.link.ended_at.empty() && it->second.link.role == role) continue;
    OpenLocked("attached", party, target, role, "", now);
  }
}

// Summaries and already-ended links are skipped, so each matching link is ended once with one
// shared stamp.
void Book::EndEndpoints(const std::function<bool(std::string_view)>& pred) {
  if (!pred) return;
  std::lock_guard lk(mu_);
  const auto stamp = Stamp(Now());
  for (auto& [key, e] : links_) {
    if (e.summary || !e.link.ended_at.empty()) continue;
    if (pred(e.link.from.address) || pred(e.link.to.address)) EndLocked(key, e, stamp);
  }
}

// to is copied before s is moved. The old entry's save slot and byte stretch are forgotten first,
// because the assignment below resets its seg and queuedAt to kNone.
void Book::InsertLocked(const Key& key, Saved s) {
  const bool attached = !s.summary && s.link.kind == "attached";
  const std::string to = s.link.to.address;
  if (auto old = links_.find(key); old != links_.end()) ForgetLocked(old->second);
  auto [it, fresh] = links_.insert_or_assign(key, Entry(std::move(s)));
  ChangedLocked(key, it->second);
  if (attached) attachedTo_[to].insert(key);
  // At most one entry is added per call, so a single eviction brings the size back to Max.
  if (links_.size() > std::size_t(cfg_.Max)) EvictLocked(key);
}

// An entry is queued only once between saves, and only when there is a Store, since the queue
// feeds nothing else. Packing starts past 2n+64 slots, e.g. 264 for 100 links.
void Book::ChangedLocked(const Key& key, Entry& e) {
  dirty_ = true;
  DropBytesLocked(e);
  if (cfg_.Store && e.queuedAt == kNone) {
    // Entries dropped and added again between two saves leave empty slots.
    if (stale_.size() > 2 * links_.size() + 64) PackStaleLocked();
    e.queuedAt = stale_.size();
    stale_.push_back(&e);
  }
  ReindexLocked(key, e);
}

// The stretch stays in file_ without an owner; the next MakeFileLocked packs over it.
void Book::DropBytesLocked(Entry& e) {
  if (e.seg == kNone) return;
  segs_[e.seg].owner = nullptr;
  e.seg = kNone;
}

void Book::ForgetLocked(Entry& e) {
  DropBytesLocked(e);
  if (e.queuedAt == kNone) return;
  stale_[e.queuedAt] = nullptr;
  e.queuedAt = kNone;
}

// Compacts stale_ in order and renumbers each entry's queuedAt to its new slot.
void Book::PackStaleLocked() {
  std::size_t n = 0;
  for (Entry* e : stale_) {
    if (e == nullptr) continue;
    e->queuedAt = n;
    stale_[n++] = e;
  }
  stale_.resize(n);
}

// false sorts before true, so ended entries and summaries come first, then by activity in
// nanoseconds (zero when no stamp parses), then by key.
void Book::ReindexLocked(const Key& key, const Saved& s) {
  UnindexLocked(key);
  const bool open = !s.summary && s.link.ended_at.empty();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Activity(s.link).time_since_epoch()).count();
  EvictKey ek{open, std::int64_t(ns), key};
  evictOrder_.insert(ek);
  evictOf_.emplace(key, std::move(ek));
}

void Book::UnindexLocked(const Key& key) {
  auto it = evictOf_.find(key);
  if (it == evictOf_.end()) return;
  evictOrder_.erase(it->second);
  evictOf_.erase(it);
}

void Book::EvictLocked(const Key& keep) {
  // Ended entries and summaries go before open links; within a class the
  // least recently active goes first (equal activity: the smaller key).
  auto it = evictOrder_.begin();
  // Only the first candidate can be the kept key, since at most one entry is skipped.
  if (it != evictOrder_.end() && std::get<2>(*it) == keep) ++it;
  if (it == evictOrder_.end()) return;
  const Key victim = std::get<2>(*it);
  log::Warn("vormeld: link book full; the oldest link is dropped",
            {{"max", std::to_string(cfg_.Max)}, {"kind", links_.at(victim).link.kind}});
  RemoveLocked(victim);
}

// The entry is moved out before the erase so the "removed" event can carry it; erasing from the
// attached set does nothing when the key was never in it.
void Book::RemoveLocked(const Key& key) {
  auto it = links_.find(key);
  if (it == links_.end()) return;
  ForgetLocked(it->second);
  Saved gone = std::move(it->second);
  links_.erase(it);
  UnindexLocked(key);
  if (auto set = attachedTo_.find(gone.link.to.address); set != attachedTo_.end()) {
    set->second.erase(key);
    if (set->second.empty()) attachedTo_.erase(set);
  }
  dirty_ = true;
  PublishLocked("removed", gone);
}

// The links are copied under mu_ and sorted and filtered after it is released, so the Visible
// predicate runs without the book's lock.
std::vector<Link> Book::List(const Query& q) const {
  std::vector<Link> all;
  {
    std::lock_guard lk(mu_);
    all.reserve(links_.size());
    for (const auto& [key, e] : links_) all.push_back(e.link);
  }
  // By at, then by the link key; comparing the key's parts in turn is the
  // same order, as the zero byte between them sorts before any other.
  std::sort(all.begin(), all.end(), [](const Link& a, const Link& b) {
    return std::tie(a.at, a.kind, a.from.address, a.to.address, a.grant) <
           std::tie(b.at, b.kind, b.from.address, b.to.address, b.grant);
  });
  std::vector<Link> out;
  out.reserve(all.size());
  for (auto& l : all) {
    if (!q.Endpoint.empty() && l.from.address != q.Endpoint && l.to.address != q.Endpoint) continue;
    if (q.Since != Clock::time_point{} && Activity(l) < q.Since) continue;
    if (q.Visible && !q.Visible(l)) continue;
    out.push_back(std::move(l));
  }
  return out;
}

// Folds one ended link into the summary for its end day. A count of zero counts as one, so two
// links ended the same day with counts 0 and 5 make a summary count of 6. The last_at values are
// compared as strings, in UTCStamp form.
void Book::FoldLocked(const Saved& removed, std::chrono::sys_seconds ended) {
  const auto day = std::chrono::floor<std::chrono::days>(ended);
  const auto midnight = Stamp(Clock::time_point(day));
  const auto& l = removed.link;
  const auto key = SummaryKey(l.kind, l.from.address, l.to.address, midnight.substr(0, 10));
  const json::Int count = l.count > 0 ? l.count : 1;
  const std::string last = l.last_at.empty() ? l.at : l.last_at;
  if (auto it = links_.find(key); it != links_.end()) {
    auto& sl = it->second.link;
    sl.count = AddCounts(sl.count, count);
    if (last > sl.last_at) sl.last_at = last;
    ChangedLocked(key, it->second);
    PublishLocked("changed", it->second);
    return;
  }
  Saved s;
  s.summary = true;
  s.link.kind = l.kind;
  s.link.from = l.from;
  s.link.to = l.to;
  s.link.count = count;
  s.link.at = midnight;
  s.link.ended_at = midnight;
  s.link.last_at = last;
  InsertLocked(key, std::move(s));
  if (auto it = links_.find(key); it != links_.end()) PublishLocked("added", it->second);
}

// Keys are snapshotted because removing and folding change links_ during the pass. Summaries older
// than 365 days are dropped, grants past their until are ended at until, and links ended more than
// 30 days ago are folded.
void Book::Compact() {
  std::lock_guard lk(mu_);
  const auto now = Now();
  const auto fold_bound = now - std::chrono::days(30);
  const auto drop_bound = now - std::chrono::days(365);
  std::vector<Key> keys;
  keys.reserve(links_.size());
  for (const auto& [key, e] : links_) keys.push_back(key);
  for (const auto& key : keys) {
    auto it = links_.find(key);
    if (it == links_.end()) continue;
    auto& e = it->second;
    if (e.summary) {
      if (auto at = Parse(e.link.at); at && *at < drop_bound) RemoveLocked(key);
      continue;
    }
    if (e.link.kind == "granted" && e.link.ended_at.empty() && !e.until.empty()) {
      if (auto until = Parse(e.until); until && *until <= now) EndLocked(key, e, Stamp(*until));
    }
    if (e.link.ended_at.empty()) continue;
    auto ended = Parse(e.link.ended_at);
    if (!ended || *ended >= fold_bound) continue;
    // A copy is taken because RemoveLocked moves the entry out.
    Saved copy = e;
    RemoveLocked(key);
    FoldLocked(copy, std::chrono::floor<std::chrono::seconds>(*ended));
  }
}

// ---- load and save

void Book::MergeLocked(std::vector<Saved> loaded) {
  // Loaded duplicates are merged into the entry already held: counts add up, the earliest at and
  // latest last_at win, and a held until is kept.
  const auto now = Stamp(Now());
  for (auto& s : loaded) {
    if (!s.summary && s.link.ended_at.empty() &&
        (s.link.kind == "drives" || s.link.kind == "attached" || s.link.kind == "follows")) {
      // Those relations are live only while the process that saw them runs.
      s.link.ended_at = now;
    }
    const auto key = KeyOf(s);
    if (auto it = links_.find(key); it != links_.end()) {
      auto& held = it->second;
      held.link.count = AddCounts(held.link.count, s.link.count);
      if (s.link.at < held.link.at) held.link.at = s.link.at;
      if (s.link.last_at > held.link.last_at) held.link.last_at = s.link.last_at;
      if (held.until.empty()) held.until = s.until;
      ChangedLocked(key, held);
      continue;
    }
    InsertLocked(key, std::move(s));
  }
}

// saveMu_, held by the caller, keeps two loads from overlapping while the Store is read without
// mu_. ErrUnavailable leaves loaded_ false so the next call retries; any other failure logs and
// merges nothing. Compact takes mu_ itself, so it runs after the lock is released.
errors::Status Book::LoadOnceLocked() {
  {
    std::lock_guard lk(mu_);
    if (loaded_) return errors::Ok();
  }
  std::vector<Saved> entries;
  if (cfg_.Store) {
    auto got = cfg_.Store->Load();
    if (!got) {
      if (errors::Is(got.error(), ErrUnavailable)) return errors::Fail(got.error());
      log::Warn("vormeld: link file refused; links start empty and the file is replaced at the next save",
                {{"err", got.error()}});
    } else {
      entries = std::move(*got);
    }
  }
  {
    std::lock_guard lk(mu_);
    MergeLocked(std::move(entries));
    loaded_ = true;
  }
  Compact();
  return errors::Ok();
}

errors::Status Book::Load() {
  std::lock_guard slk(saveMu_);
  return LoadOnceLocked();
}

errors::Status Book::MakeFileLocked() {
  // file_ starts as the head without its "[", and each entry follows it as ",<entry>".
  if (file_.empty()) file_ = kFileHead.substr(0, kFileHead.size() - 1);
  // Pack: only what follows the first stale stretch moves.
  std::size_t w = kFileHead.size() - 1, n = 0;
  for (const auto& s : segs_) {
    if (s.owner == nullptr) continue;
    if (s.off != w) std::memmove(file_.data() + w, file_.data() + s.off, s.len);
    s.owner->seg = n;
    segs_[n++] = {w, s.len, s.owner};
    w += s.len;
  }
  segs_.resize(n);
  file_.resize(w);
  // Shrinks once the capacity exceeds twice the used size plus 1 MiB.
  if (file_.capacity() / 2 > w + (1 << 20)) file_.shrink_to_fit();  // the book shrank
  for (std::size_t i = 0; i < stale_.size(); i++) {
    Entry* e = stale_[i];
    if (e == nullptr) continue;
    const std::size_t at = file_.size();
    file_.push_back(',');
    // If an entry fails to encode, the partial bytes are cut and the already-encoded entries leave
    // the queue; packing renumbers the rest.
    if (auto st = json::AppendMarshal(file_, static_cast<const Saved&>(*e)); !st) {
      file_.resize(at);
      // The entries not yet encoded stay queued for the next save.
      stale_.erase(stale_.begin(), stale_.begin() + std::ptrdiff_t(i));
      PackStaleLocked();
      return st;
    }
    e->queuedAt = kNone;
    e->seg = segs_.size();
    segs_.push_back({at, file_.size() - at, e});
  }
  stale_.clear();
  return errors::Ok();
}

// The order is saveMu_, the load, then mu_. For the write, the first comma becomes "[" and the
// tail is appended; both are undone afterwards, so file_ keeps its comma-list form. A failed write
// marks the book dirty again.
errors::Status Book::SaveIfDirty() {
  if (!cfg_.Store) return errors::Ok();
  std::lock_guard slk(saveMu_);
  if (auto st = LoadOnceLocked(); !st) return st;
  std::string_view bytes;
  const std::size_t first_comma = kFileHead.size() - 1;
  {
    std::lock_guard lk(mu_);
    if (!dirty_) return errors::Ok();
    if (auto st = MakeFileLocked(); !st) return errors::Fail(errors::Wrap("link_book: marshal", st.error()));
    dirty_ = false;
    if (segs_.empty()) {
      // With no stretches, file_ is only the head and cannot be closed into a list, so the literal
      // empty file is written.
      static constexpr std::string_view kEmpty = R"({"links":[]})";
      bytes = kEmpty;
    } else {
      file_[first_comma] = '[';
      file_.append(kFileTail);
      bytes = file_;
    }
  }
  // Changes meanwhile only mark stretches stale; the bytes stay until the
  // next save, which waits for saveMu_.
  auto st = cfg_.Store->SaveEncoded(bytes);
  // Only true when the tail was appended, i.e. there was at least one stretch.
  if (file_.size() > first_comma) {
    file_.resize(file_.size() - kFileTail.size());
    file_[first_comma] = ',';
  }
  if (!st) {
    std::lock_guard lk(mu_);
    dirty_ = true;
    return st;
  }
  return errors::Ok();
}

// The default for stores that keep entries: the bytes are decoded back and handed to Save.
errors::Status Store::SaveEncoded(std::string_view bytes) {
  auto entries = Decode("links.json", bytes);
  if (!entries) return errors::Fail(entries.error());
  return Save(*entries);
}

// ---- the file's bytes

namespace {

// Used only for decoding; Encode writes the same shape by hand.
struct FileObject {
  std::vector<Saved> links;
  VORMEL_JSON(FileObject, "link_book.file", json::F(&S::links, "links", json::EmptyNotNull));
};

}  // namespace

// Entries are joined by commas between head and tail, e.g. none gives {"links":[]}.
errors::Result<std::string> Encode(const std::vector<Saved>& entries) {
  // The file object by hand: wrapping the entries in one would copy every
  // link once more. The bytes are the object's own, "[]" when empty.
  std::string out(kFileHead);
  for (std::size_t i = 0; i < entries.size(); i++) {
    if (i) out.push_back(',');
    if (auto st = json::AppendMarshal(out, entries[i]); !st) return errors::Fail(st.error());
  }
  out.append(kFileTail);
  return out;
}

// DecodeFirst is used for the parse, then each link is checked for a known kind, two non-empty
// endpoints and a parsable at. The first bad link fails the whole file, numbered from one, so
// index 2 is reported as link 3.
errors::Result<std::vector<Saved>> Decode(std::string_view path, std::string_view data) {
  FileObject f;
  if (auto n = json::DecodeFirst(data, f); !n) {
    return errors::Fail(gofmt::Errorf("link_book: %s: malformed: %w", path, n.error()));
  }
  for (std::size_t i = 0; i < f.links.size(); i++) {
    const auto& l = f.links[i].link;
    errors::Error bad;
    if (!IsKind(l.kind)) {
      bad = gofmt::Errorf("kind %q", l.kind);
    } else if (l.from.address.empty() || l.to.address.empty()) {
      bad = errors::New("an endpoint is empty");
    } else if (!gotime::ParseRFC3339(l.at)) {
      bad = gofmt::Errorf("at %q", l.at);
    }
    if (bad) return errors::Fail(gofmt::Errorf("link_book: %s: link %d: %w", path, i + 1, bad));
  }
  return std::move(f.links);
}

}  // namespace vormel::link_book
