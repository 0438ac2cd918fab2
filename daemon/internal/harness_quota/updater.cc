/*
 * Keeps the account's quota rows current. List builds the set of kinds from the account
 * environment and the ACP agents. Tick and Update choose kinds, and ReadAll fans them out to
 * ReadKind, which lets only one reading per kind run at a time. Measure gets a row through a
 * reader bounded by a time-out, and Store merges it into rows_, rewrites the record and marks
 * changed kinds for PublishPending. All maps are guarded by mu_, and reader calls always run with
 * it released.
 */
#include "daemon/internal/harness_quota/updater.h"

#include <algorithm>
#include <cmath>

#include "core/log/log.h"
#include "daemon/internal/harness_quota/kinds.h"
#include "daemon/internal/harness_quota/record.h"

namespace vormel::harness_quota {

namespace {

// The default clock when Config leaves Now unset.
gotime::Time SystemNow() { return gotime::Time::FromSystem(std::chrono::system_clock::now()); }

bool Before(const gotime::Time& a, const gotime::Time& b) { return a < b; }

// Seconds and nanoseconds are subtracted separately; a negative nanosecond part is simply added,
// so the total stays exact.
std::chrono::nanoseconds Since(const gotime::Time& later, const gotime::Time& earlier) {
  return std::chrono::seconds(later.sec - earlier.sec) + std::chrono::nanoseconds(later.nsec - earlier.nsec);
}

// Keeps the identity fields of the row it is given but drops auth, state and windows; Store later
// puts back a known auth.
protocol::HarnessQuota TimeoutRow(protocol::HarnessQuota row) {
  row.auth = "unknown";
  row.state = "timeout";
  row.reason = "the reader did not answer in time";
  row.windows.clear();
  return row;
}

}  // namespace

// The Kimi reader is copied into the lambda, and each call reads through that copy.
std::map<std::string, Reader> DefaultReaders() {
  Kimi kimi;
  return {{"claude-code", ReadClaudeCode},
          {"grok", ReadGrok},
          {"kimi", [kimi](const context::Context& c, const Account& a, const protocol::HarnessQuota& r) {
             return kimi.Read(c, a, r);
           }}};
}

// Only auth, state, the number of windows and each window's percent (by position) count. A
// different reason, measured_at or window name alone does not trigger a notice.
bool NoticeWorthy(const protocol::HarnessQuota& a, const protocol::HarnessQuota& b) {
  if (a.auth != b.auth || a.state != b.state || a.windows.size() != b.windows.size()) return true;
  for (std::size_t i = 0; i < a.windows.size(); ++i) {
    // NaN differs from everything, itself included.
    if (!(a.windows[i].percent == b.windows[i].percent)) return true;
  }
  return false;
}

// Zero or negative durations get defaults: a 30 s reader time-out, a 60 s tick and a 10 s live
// time-out. LoadRecord runs last so the defaults are already in place.
Updater::Updater(Config cfg) : cfg_(std::move(cfg)), saved_at_(ZeroTime()), late_(context::Background()) {
  if (!cfg_.Now) cfg_.Now = SystemNow;
  if (cfg_.Readers.empty()) cfg_.Readers = DefaultReaders();
  if (cfg_.Timeout <= std::chrono::nanoseconds::zero()) cfg_.Timeout = std::chrono::seconds(30);
  if (cfg_.TickEvery <= std::chrono::nanoseconds::zero()) cfg_.TickEvery = std::chrono::seconds(60);
  if (cfg_.LiveTimeout <= std::chrono::nanoseconds::zero()) cfg_.LiveTimeout = std::chrono::seconds(10);
  LoadRecord();
}

// Stops and joins the reader tasks that outlived their time-out, since tasks built by ACPReader
// capture this.
Updater::~Updater() {
  late_.Stop();
  late_.Wait();
}

gotime::Time Updater::Now() const { return cfg_.Now(); }

// A missing record is expected and not logged, while any other read error is. Rows that fail
// Validate are dropped. listed_ is not filled here, so no kind is due until List runs.
void Updater::LoadRecord() {
  if (!cfg_.Path) return;
  auto path = cfg_.Path();
  if (!path) return;
  auto rec = ReadRecord(*path);
  if (!rec) {
    if (!errors::Is(rec.error(), errors::ErrNotExist)) {
      log::Warn("harness_quota: record not read", {{"path", *path}, {"err", rec.error()}});
    }
    return;
  }
  if (auto t = ParseTime(rec->updated_at)) saved_at_ = *t;
  for (auto& row : rec->harnesses) {
    if (row.Validate()) rows_[row.kind] = row;
  }
}

// The caller holds mu_. saved_at_ moves only when the write succeeds, so UpdatedAt always names a
// record that is really on disk.
void Updater::SaveRecordLocked() {
  if (!cfg_.Path) return;
  auto path = cfg_.Path();
  if (!path) return;
  const gotime::Time now = Now();
  Record rec;
  rec.updated_at = Stamp(now);
  // next_at is the earliest due time of any listed kind, never later than now + 30 min.
  rec.next_at = Stamp(EarliestLocked(now));
  for (const auto& [kind, row] : rows_) rec.harnesses.push_back(row);
  if (auto st = WriteRecord(*path, rec); !st) {
    log::Warn("harness_quota: record not written", {{"path", *path}, {"err", st.error()}});
    return;
  }
  saved_at_ = now;
}

// A failing Env aborts the listing with its error. A failing Agents call is only logged and
// treated as no agents.
errors::Status Updater::List(const context::Context& ctx) {
  auto acct = cfg_.Env(ctx);
  if (!acct) {
    log::Warn("harness_quota: account environment", {{"err", acct.error()}});
    return errors::Fail(acct.error());
  }
  std::vector<protocol::ACPAgent> agents;
  if (cfg_.Agents) {
    auto got = cfg_.Agents(ctx);
    if (!got) {
      log::Warn("harness_quota: acp agents", {{"err", got.error()}});
    } else {
      agents = std::move(*got);
    }
  }
  std::map<std::string, std::vector<protocol::ACPAgent>> quota;
  for (const auto& a : agents) {
    // Only agents that report quota and have a command line can be asked.
    if (!a.quota || a.argv.empty()) continue;
    // Renamed so the key matches KindOfProgram's "claude-code".
    auto& list = quota[a.kind == "claude" ? "claude-code" : a.kind];
    if (a.usable) {
      // Usable agents go to the front, so ACPReader's agents.front() is a usable one whenever one
      // exists.
      list.insert(list.begin(), a);
    } else {
      list.push_back(a);
    }
  }
  {
    // quota_ is published and the lock released before Kinds runs, because its callback calls
    // ReaderFor, which takes mu_ itself (the mutex is not recursive).
    std::lock_guard lock(mu_);
    quota_ = quota;
  }
  auto rows = Kinds(
      acct->Name, acct->UID, acct->Home, acct->Path,
      [this](std::string_view k) { return ReaderFor(std::string(k)).has_value(); }, agents);
  std::map<std::string, protocol::HarnessQuota> listed;
  for (auto& r : rows) {
    // Only rows Kinds left without a state are marked as read over ACP; preset states such as a
    // missing install stay as they are.
    if (quota.contains(r.kind) && r.state.empty()) {
      r.source = "acp";
      r.transport = "acp";
    }
    listed[r.kind] = r;
  }
  // acct_, listed_ and listed_at_ are replaced together under one lock.
  std::lock_guard lock(mu_);
  acct_ = *acct;
  listed_ = std::move(listed);
  listed_at_ = Now();
  return errors::Ok();
}

// Precedence: the ACP agents of the kind, then cfg_.Source, then the Readers map, where an empty
// function entry counts as no reader.
std::optional<Reader> Updater::ReaderFor(const std::string& kind) const {
  std::vector<protocol::ACPAgent> agents;
  {
    std::lock_guard lock(mu_);
    if (auto it = quota_.find(kind); it != quota_.end()) agents = it->second;
  }
  // ACPReader is a non-const member whose reader captures this, hence the const_cast.
  if (!agents.empty()) return const_cast<Updater*>(this)->ACPReader(std::move(agents));
  if (cfg_.Source) {
    if (auto r = cfg_.Source(kind)) return r;
  }
  if (auto it = cfg_.Readers.find(kind); it != cfg_.Readers.end() && it->second) return it->second;
  return std::nullopt;
}

// Runs is called outside the lock. Program names without a kind are skipped, and each kind keeps
// its latest run time, so an older report never moves it back.
void Updater::NoteRuns() {
  if (!cfg_.Runs) return;
  auto runs = cfg_.Runs();
  std::lock_guard lock(mu_);
  for (const auto& [name, at] : runs) {
    auto kind = KindOfProgram(name);
    if (!kind) continue;
    auto it = last_run_.find(*kind);
    if (it == last_run_.end()) {
      last_run_[*kind] = at;
    } else if (Before(it->second, at)) {
      it->second = at;
    }
  }
}

// The zero time (due now) when there is no stored row or its measured_at is unreadable. Example:
// measured 12:00, ran 11:58, now 12:01 gives 12:00 + 5 min = 12:05.
gotime::Time Updater::NextAtLocked(const std::string& kind, const gotime::Time& now) const {
  auto it = rows_.find(kind);
  if (it == rows_.end()) return ZeroTime();
  auto measured = ParseTime(it->second.measured_at);
  if (!measured) return ZeroTime();
  auto run = last_run_.find(kind);
  const gotime::Time last = run == last_run_.end() ? ZeroTime() : run->second;
  return Add(*measured, Interval(*measured, last, now, it->second));
}

std::vector<std::string> Updater::DueKinds(const gotime::Time& now) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [kind, row] : listed_) {
    // Due when now is at or past the next time; a zero time is always due.
    if (!(now < NextAtLocked(kind, now))) out.push_back(kind);
  }
  return out;  // the map keeps them sorted
}

// Starts from the 30-minute cap. A kind without a row contributes the zero time, which pulls the
// result down to zero.
gotime::Time Updater::EarliestLocked(const gotime::Time& now) const {
  gotime::Time best = Add(now, kRecordCap);
  for (const auto& [kind, row] : listed_) {
    const gotime::Time t = NextAtLocked(kind, now);
    if (t < best) best = t;
  }
  return best;
}

gotime::Time Updater::NextAt() const {
  std::lock_guard lock(mu_);
  // Before the first List nothing is listed, so the zero time is returned.
  if (listed_.empty()) return ZeroTime();
  const gotime::Time now = Now();
  std::optional<gotime::Time> best;
  for (const auto& [kind, row] : listed_) {
    const gotime::Time t = NextAtLocked(kind, now);
    // Zero times are skipped here, unlike in EarliestLocked.
    if (IsZero(t)) continue;
    if (!best || t < *best) best = t;
  }
  return best.value_or(ZeroTime());
}

std::vector<protocol::HarnessQuota> Updater::Rows() const {
  std::lock_guard lock(mu_);
  std::vector<protocol::HarnessQuota> out;
  for (const auto& [kind, row] : rows_) out.push_back(row);
  return out;
}

gotime::Time Updater::UpdatedAt() const {
  std::lock_guard lock(mu_);
  return saved_at_;
}

// The release function from Hold, if any, is called after each tick. The loop goes on while
// WaitFor returns false after each TickEvery wait.
void Updater::Run(const context::Context& ctx) {
  auto held = [&] {
    auto release = cfg_.Hold ? cfg_.Hold() : std::function<void()>();
    Tick(ctx);
    if (release) release();
  };
  held();
  while (!ctx.WaitFor(cfg_.TickEvery)) held();
}

void Updater::Tick(const context::Context& ctx) {
  bool relist = false;
  {
    std::lock_guard lock(mu_);
    // The listing is refreshed when there has never been one or when the last is at least 300 s
    // old.
    relist = !listed_at_ || Since(Now(), *listed_at_) >= std::chrono::seconds(300);
  }
  if (relist) (void)List(ctx);  // logged there; the previous listing stays
  // Runs are noted before DueKinds, because a recent run shortens a kind's interval.
  NoteRuns();
  ReadAll(ctx, DueKinds(Now()));
  PublishPending();
}

// Unlike Tick, Update always relists and returns a List failure. Kinds that are not listed are
// skipped later in ReadKind.
errors::Status Updater::Update(const context::Context& ctx, const std::vector<std::string>& kinds) {
  if (auto st = List(ctx); !st) return st;
  NoteRuns();
  std::vector<std::string> todo = kinds;
  if (todo.empty()) {
    std::lock_guard lock(mu_);
    for (const auto& [kind, row] : listed_) todo.push_back(kind);
  }
  ReadAll(ctx, todo);
  PublishPending();
  return errors::Ok();
}

void Updater::ReadAll(const context::Context& ctx, const std::vector<std::string>& kinds) {
  // A single kind is read on the calling thread.
  if (kinds.size() == 1) return ReadKind(ctx, kinds[0]);
  context::Group g(ctx);
  for (const auto& k : kinds) {
    // If the group refuses a task, that kind is read inline so it is not lost.
    if (auto st = g.Go([this, k](const context::Context& c) { ReadKind(c, k); }); !st) ReadKind(ctx, k);
  }
  g.Wait();
}

// The first caller of a kind registers a Flight; later callers wait for it and return without
// reading. The waits are polled every 50 ms, so an ended context stops waiting.
void Updater::ReadKind(const context::Context& ctx, const std::string& kind) {
  std::shared_ptr<Flight> flight;
  std::optional<protocol::HarnessQuota> listed;
  Account acct;
  {
    std::unique_lock lock(mu_);
    if (auto it = flights_.find(kind); it != flights_.end()) {
      auto other = it->second;
      // The first read's store is what this caller wanted; a poll keeps
      // an ended context from waiting on.
      while (!other->done && !ctx.Done()) flight_cv_.wait_for(lock, std::chrono::milliseconds(50));
      return;
    }
    if (auto it = listed_.find(kind); it != listed_.end()) {
      listed = it->second;
      auto stored = rows_.find(kind);
      // The reader is handed the last successful measured_at; after a failed reading, or with no
      // stored row, it gets an empty one.
      listed->measured_at = stored != rows_.end() && stored->second.state == "ok" ? stored->second.measured_at : "";
    }
    acct = acct_;
    flight = std::make_shared<Flight>();
    flights_[kind] = flight;
  }
  // An unlisted kind registers a flight but measures nothing. Measure and Store run without mu_;
  // Store takes it itself.
  if (listed) Store(Measure(ctx, acct, *listed));
  {
    std::lock_guard lock(mu_);
    flights_.erase(kind);
    // done is set under mu_ before notify_all, so waiters testing it under the same lock cannot
    // miss the end.
    flight->done = true;
  }
  flight_cv_.notify_all();
}

// Only listed rows without a state run a reader; a row with a preset state is stored with a fresh
// stamp. Empty fields are filled from the listing. A row failing Validate becomes "failed" with
// the check's text as its reason; for example, 17 windows exceed 16.
protocol::HarnessQuota Updater::Measure(const context::Context& ctx, const Account& acct,
                                        const protocol::HarnessQuota& listed) {
  protocol::HarnessQuota row = listed;
  if (listed.state.empty()) {
    if (auto r = ReaderFor(listed.kind)) row = RunReader(ctx, *r, acct, listed);
  }
  // An "unchanged" answer reuses the stored row, windows included; measured_at is restamped just
  // below.
  if (row.source == "unchanged") row = Previous(listed);
  row.kind = listed.kind;
  if (row.transport.empty()) row.transport = listed.transport;
  if (row.agent.empty()) row.agent = listed.agent;
  if (row.program.empty()) row.program = listed.program;
  if (row.version.empty()) row.version = listed.version;
  if (row.auth.empty()) row.auth = "unknown";
  row.measured_at = Stamp(Now());
  if (auto st = row.Validate(); !st) {
    row.auth = "unknown";
    row.state = "failed";
    row.reason = st.error().Text();
    row.windows.clear();
  }
  return row;
}

protocol::HarnessQuota Updater::RunReader(const context::Context& ctx, const Reader& r, const Account& acct,
                                          const protocol::HarnessQuota& row) {
  // Runs the reader as a task of late_, bounded by Timeout, and waits in 20 ms polls until a row
  // arrives or the context ends.
  auto [rctx, cancel] = context::WithTimeout(ctx, cfg_.Timeout);
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<protocol::HarnessQuota> row;
  };
  auto slot = std::make_shared<Slot>();
  // The reader's task belongs to the updater: a reader past its time-out
  // finishes there and its row is dropped.
  auto st = late_.Go([slot, r, acct, row, rctx = rctx](const context::Context&) {
    auto got = r(rctx, acct, row);
    std::lock_guard lock(slot->mu);
    slot->row = std::move(got);
    slot->cv.notify_all();
  });
  // If the task cannot start, the result is reported as a time-out.
  if (!st) {
    cancel();
    return TimeoutRow(row);
  }
  std::optional<protocol::HarnessQuota> got;
  {
    std::unique_lock lock(slot->mu);
    while (!slot->row && !rctx.Done()) slot->cv.wait_for(lock, std::chrono::milliseconds(20));
    got = slot->row;
  }
  // Late means the deadline passed, not that ctx was cancelled from outside.
  const bool late = rctx.Done() && errors::Is(rctx.Err(), context::DeadlineExceeded);
  cancel();
  // Outcomes: no row or an empty state is a time-out; "unchanged" and "ok" are kept even when
  // late. Any other state is kept only if it came in time. For example, a "failed" given just
  // after the deadline becomes a time-out.
  if (!got) return TimeoutRow(row);
  if (got->source == "unchanged") return *got;
  if (got->state.empty()) return TimeoutRow(row);
  if (got->state == "ok") return *got;
  return late ? TimeoutRow(row) : *got;
}

// Returns the stored row if there is one; otherwise a "failed" row built from the listing.
protocol::HarnessQuota Updater::Previous(const protocol::HarnessQuota& listed) const {
  std::lock_guard lock(mu_);
  if (auto it = rows_.find(listed.kind); it != rows_.end()) return it->second;
  protocol::HarnessQuota row = listed;
  row.auth = "unknown";
  row.state = "failed";
  row.reason = "the usage report could not be read";
  return row;
}

void Updater::Store(protocol::HarnessQuota row) {
  {
    std::lock_guard lock(mu_);
    auto it = rows_.find(row.kind);
    const bool had = it != rows_.end();
    // A time-out keeps the last known login instead of "unknown", for example "signed_in timeout".
    if (had && row.state == "timeout" && row.auth == "unknown") row.auth = it->second.auth;
    // A first row, or one that differs in what a notice tells, is queued for publishing.
    if (!had || NoticeWorthy(it->second, row)) unpublished_.insert(row.kind);
    rows_[row.kind] = row;
    // The record is rewritten on every store, while still holding the lock.
    SaveRecordLocked();
  }
  PublishPending();
}

// Pending rows are copied under the lock and published without it. A kind leaves unpublished_ only
// when Publish succeeds and the stored row still matches what was sent; a refused notice, or a
// newer reading that arrived meanwhile, keeps it pending.
void Updater::PublishPending() {
  if (!cfg_.Publish) return;
  std::vector<protocol::HarnessQuota> pending;
  {
    std::lock_guard lock(mu_);
    for (const auto& k : unpublished_) {
      if (auto it = rows_.find(k); it != rows_.end()) pending.push_back(it->second);
    }
  }
  for (const auto& row : pending) {
    protocol::NoticeFields f;
    f["kind"] = json::Value::Str(row.kind);
    f["auth"] = json::Value::Str(row.auth);
    f["state"] = json::Value::Str(row.state);
    f["measured_at"] = json::Value::Str(row.measured_at);
    if (!row.windows.empty()) {
      double worst = 0;
      // worst starts at 0. A NaN percent never wins, because std::max compares with < and that
      // comparison is false.
      for (const auto& w : row.windows) worst = std::max(worst, w.percent);
      auto text = json::Marshal(worst);
      if (text) f["worst_percent"] = json::Value::NumberText(*text);
    }
    if (!cfg_.Publish(row.kind, f)) continue;
    std::lock_guard lock(mu_);
    if (auto it = rows_.find(row.kind); it != rows_.end() && !NoticeWorthy(it->second, row)) {
      unpublished_.erase(row.kind);
    }
  }
}

// ---- The ACP quota reader ----

Reader Updater::ACPReader(std::vector<protocol::ACPAgent> agents) {
  // The reader captures this and a copy of the agents. A live host found by Live, within
  // LiveTimeout, answers first; otherwise Ask starts the front agent. With neither set, the
  // default error below is what comes back.
  return [this, agents](const context::Context& ctx, const Account& acct, const protocol::HarnessQuota& listed) {
    auto fail = [&](const std::string& why) {
      protocol::HarnessQuota row = listed;
      row.source = "acp";
      row.transport = "acp";
      row.state = "failed";
      row.reason = why;
      row.windows.clear();
      return row;
    };
    std::vector<std::string> names;
    for (const auto& a : agents) names.push_back(a.name);
    errors::Result<protocol::HarnessQuota> got = errors::Fail(errors::New("harness_quota: no way to start the agent"));
    bool live_found = false;
    if (cfg_.Live) {
      auto [lctx, cancel] = context::WithTimeout(ctx, cfg_.LiveTimeout);
      struct Slot {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<LiveAnswer> answer;
      };
      auto slot = std::make_shared<Slot>();
      auto live = cfg_.Live;
      if (late_.Go([slot, live, names, lctx = lctx](const context::Context&) {
            auto a = live(lctx, names);
            std::lock_guard lock(slot->mu);
            slot->answer = std::move(a);
            slot->cv.notify_all();
          })) {
        std::unique_lock lock(slot->mu);
        while (!slot->answer && !lctx.Done()) slot->cv.wait_for(lock, std::chrono::milliseconds(20));
        // A Live answer counts only when found; a timed-out or not-found host leaves live_found
        // false, and the code falls back to Ask.
        if (slot->answer && slot->answer->found) {
          live_found = true;
          if (slot->answer->err) {
            got = errors::Fail(slot->answer->err);
          } else {
            got = slot->answer->row;
          }
        }
      }
      cancel();
    }
    // Ask gets ctx, not the shorter live context, so the earlier live wait does not shrink its
    // time.
    if (!live_found && cfg_.Ask) got = cfg_.Ask(ctx, acct, agents.front().argv);
    if (!got) return fail(got.error().Text());
    protocol::HarnessQuota row = *got;
    row.kind = listed.kind;
    row.source = "acp";
    row.transport = "acp";
    row.agent = listed.agent;
    // An answer without a state counts as "ok"; a missing auth comes from the listing.
    if (row.state.empty()) row.state = "ok";
    if (row.auth.empty()) row.auth = listed.auth;
    return row;
  };
}

}  // namespace vormel::harness_quota
