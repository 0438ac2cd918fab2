/*
 * Follows program status reports in a session's output and turns them into saved state and
 * notification lines. Watcher feeds each chunk to a scanner and dispatches its events; every
 * change to the status table or the run facts goes through Mutate under mu_, which compares the
 * attention summary and the run facts before and after and, on a change, arms a deadline
 * save_delay away. The timer thread sleeps on cv_ until that deadline and calls SaveNow, which
 * snapshots the state under mu_ and writes it through the host's update_state while holding
 * persist_mu_. Automatic and explicit notifications are validated and appended to the session
 * folder under append_mu_. The free functions build the sender text and pick notification codes
 * and harness names.
 */
#include "daemon/internal/program_watch/program_watch.h"

#include <unistd.h>

#include "core/log/log.h"
#include "core/notify/notify.h"
#include "core/osys/osys.h"
#include "core/protocol/ids.h"
#include "daemon/internal/attention_compare/attention_compare.h"
#include "daemon/internal/box_names/box_names.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/tenant_store/tenant_store.h"

namespace vormel::program_watch {

namespace ps = program_status;

std::function<std::string()> HostName = [] {
  char buf[256] = {};
  // The buffer is zeroed and one byte shorter than its size is passed, so the result stays
  // NUL-terminated even if the name is cut; failure gives an empty string.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return std::string(buf);
};

namespace {

std::mutex dataDirMu;
std::optional<std::string> dataDir;  // none: not resolved yet

std::int64_t unixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::optional<ps::Record> mainRecord(const ps::Table& t) {
  // The main record is the one keyed by the empty id.
  auto it = t.Records.find("");
  if (it == t.Records.end()) return std::nullopt;
  return it->second;
}

}  // namespace

void UseDataDir(std::string_view dir) {
  std::lock_guard lk(dataDirMu);
  // A relative or unclean path stores an empty string rather than none, so DataDir then returns
  // empty instead of resolving.
  dataDir = paths::IsAbs(dir) && paths::Clean(dir) == dir ? std::string(dir) : std::string();
}

std::string DataDir() {
  std::lock_guard lk(dataDirMu);
  // Resolved once on first use; a failed resolution caches an empty string and is never retried.
  if (!dataDir) {
    auto roots = paths::Resolve("", "");
    dataDir = roots ? roots->DataDir : std::string();
  }
  return *dataDir;
}

box_identity::Identity OwnBoxIdentity(std::string_view account) {
  box_identity::Identity box = box_names::Read(paths::SystemEtc()).Identity();
  if (account.empty()) return box;
  auto own = tenant_store::ReadBoxName(DataDir(), account);
  return box.NamedBy(box_identity::Identity{own.fp, own.name});
}

std::string ShortHostName() {
  std::string h = HostName();
  // Keeps text before the first '.', or all of it when there is none: "build.example.org" gives
  // "build".
  h = h.substr(0, h.find('.'));
  return box_identity::ValidName(h) ? h : "host";
}

std::string NotifyFrom(std::string_view meta_path) {
  auto meta = session_metadata::Load(meta_path);
  if (!meta || meta->Sid.size() < 8) return {};
  std::string account;
  if (auto u = osys::LookupUserId(osys::Geteuid())) account = u->name;
  std::string box = OwnBoxIdentity(account).BoxName;
  if (box.empty()) box = ShortHostName();
  // For account "dev", box "lab" and Sid "0123456789ab..." this gives "dev@lab/01234567"; an
  // unknown uid leaves the account part empty.
  return account + "@" + box + "/" + meta->Sid.substr(0, 8);
}

std::string DropName(const errors::Error& err) {
  // The first matching rule wins; errors matching none are named "ErrInvalid".
  if (errors::Is(err, notify::ErrInvalidCode)) return "ErrCode";
  if (errors::Is(err, notify::ErrInvalidRef)) return "ErrRef";
  if (errors::Is(err, notify::ErrInvalidFrom)) return "ErrFrom";
  if (errors::Is(err, notify::ErrInvalidID)) return "ErrID";
  if (errors::Is(err, notify::ErrInvalidAt)) return "ErrAt";
  return "ErrInvalid";
}

std::string TransitionCode(const std::optional<ps::Record>& after) {
  if (!after) return {};
  if (after->State == "done") return std::string(notify::kCodeDone);
  if (after->State == "error") return std::string(notify::kCodeError);
  if (after->State == "blocked" &&
      (after->Kind == "auth" || after->Kind == "question" || after->Kind == "permission")) {
    return "blocked." + after->Kind;
  }
  return {};
}

std::string EffectiveApp(const ps::Table& table, std::string_view id) {
  std::string cur(id);
  for (;;) {
    // Walks the id and its ancestors: for "a/b/c" it looks up "a/b/c", "a/b", "a" and then "" (the
    // main record), skipping records whose App is empty, and returns empty after "".
    if (auto it = table.Records.find(cur); it != table.Records.end() && !it->second.App.empty()) return it->second.App;
    if (cur.empty()) return {};
    auto slash = cur.rfind('/');
    cur = slash == std::string::npos ? std::string() : cur.substr(0, slash);
  }
}

std::string ReportHarness(const ps::Table& table, std::string_view current, std::string_view fg_name,
                          const ps::Report& report) {
  // Precedence: the report's own app, then an app inherited along its id path, then the harness
  // already recorded for this run, then the foreground program's name, else "program".
  if (auto [name, ok] = protocol::HarnessName(report.App); ok) return name;
  if (auto [name, ok] = protocol::HarnessName(EffectiveApp(table, report.ID)); ok) return name;
  if (!current.empty()) return std::string(current);
  if (auto [name, ok] = protocol::HarnessName(fg_name); ok) return name;
  return "program";
}

// ---------------------------------------------------------------------------

Watcher::Watcher(Host host) : host_(std::move(host)) {
  // The timer thread runs until Stop sets quit_ and joins it.
  timer_ = std::thread([this] { TimerLoop(); });
}

Watcher::~Watcher() { Stop(); }

foreground::ProgramAnswer Watcher::Foreground() const {
  return host_.foreground_program ? host_.foreground_program() : foreground::ProgramAnswer{};
}

void Watcher::TimerLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (quit_) return;
    if (!due_) {
      cv_.wait(lk);
      continue;
    }
    // After waking, the deadline is checked again because Stop or SaveNow may have cleared it
    // meanwhile; spurious wakeups just loop.
    if (cv_.wait_until(lk, *due_) == std::cv_status::timeout && due_ && std::chrono::steady_clock::now() >= *due_) {
      due_.reset();
      // mu_ is released for SaveNow, which takes persist_mu_ and then mu_ itself; holding mu_ here
      // would deadlock.
      lk.unlock();
      SaveNow(false);
      lk.lock();
    }
  }
}

void Watcher::ObserveChunk(std::string_view chunk) { ObserveChunk(chunk, std::chrono::system_clock::now()); }

void Watcher::ObserveChunk(std::string_view chunk, Time now) {
  // The scanner is used only from the pump's task, so it is fed without a lock.
  auto fed = scanner_.Feed(chunk);
  bool answered = false;
  for (const auto& ev : fed.events) {
    switch (ev.Kind) {
      case ps::EventReport: ApplyReport(ev.Report, now); break;
      case ps::EventQuery:
        // Only the first query in a chunk is answered, and only when a foreground program leads
        // and write_pty is set.
        if (answered) break;
        answered = true;
        if (Foreground().ok && host_.write_pty) host_.write_pty(kStatusQueryAnswer);
        break;
      // A reset clears the run facts but, unlike a program exit, leaves run_ unchanged.
      case ps::EventReset: Mutate(now, [](ps::Table& t) { t.Reset(); }, [this] { EndRunLocked(); }); break;
      case ps::EventPromptStart:
        if (host_.prompt_mark) host_.prompt_mark();
        Mutate(now, [](ps::Table& t) { t.PromptStarted(); }, [this] { EndRunLocked(); });
        break;
      case ps::EventNotify:
        ClaimHarness(ev.Report, now);
        RaiseExplicit(ev.Report, now);
        break;
      case ps::EventTitle: NoteTitle(ev.Title, now); break;
    }
  }
}

void Watcher::ApplyReport(const ps::Report& report, Time now) {
  // Sampled before Mutate, so the host callback never runs under mu_.
  const auto fg = Foreground();
  std::optional<ps::Record> before, after;
  Mutate(
      now,
      [&](ps::Table& t) {
        // Before and after are read under the same lock as the change, so the transition compares
        // one consistent pair.
        before = mainRecord(t);
        t.Apply(report, gotime::Time::FromSystem(now));
        after = mainRecord(t);
      },
      ReportRun(fg, report));
  // Only reports for the main record (empty id) can raise automatic notifications.
  if (report.ID.empty()) RaiseOnTransition(before, after, now);
  if (report.HasNotify) RaiseExplicit(report, now);
}

Watcher::RunChange Watcher::ReportRun(const foreground::ProgramAnswer& fg, const ps::Report& report) {
  // fg and report are copied because the returned function outlives this call; it runs inside
  // Mutate under mu_, and a report with no foreground program does not touch the run.
  return [this, fg, report] {
    if (!fg.ok) return;
    was_running_ = true;
    // harness_ is passed as current, so once set it outranks the foreground name.
    harness_ = ReportHarness(table_, harness_, fg.name, report);
  };
}

void Watcher::ClaimHarness(const ps::Report& report, Time now) {
  Mutate(now, nullptr, ReportRun(Foreground(), report));
}

void Watcher::EndRunLocked() {
  harness_.clear();
  title_.clear();
  title_at_ = 0;
}

void Watcher::EndForegroundRunLocked() {
  EndRunLocked();
  // Bumping run_ marks a new foreground run; a title captured earlier keeps its older title_run_.
  ++run_;
}

void Watcher::Mutate(Time now, const TableChange& table, const RunChange& run) {
  std::lock_guard lk(mu_);
  const bool was_live = table_.IsLive();
  const std::string harness = harness_, title = title_;
  const std::uint64_t r = run_;
  if (table) table(table_);
  const bool summary_changed = NoteSummaryLocked(was_live, now);
  if (run) run();
  const bool run_changed = harness != harness_ || r != run_ || title != title_;
  // A save is armed only when none is pending, so a burst of changes within save_delay yields one
  // save: with 200ms, changes at 0, 50 and 150ms all land in the save near 200ms.
  if ((summary_changed || run_changed) && !pending_ && !stopped_) {
    pending_ = true;
    due_ = std::chrono::steady_clock::now() + host_.save_delay;
    cv_.notify_all();
  }
}

bool Watcher::NoteSummaryLocked(bool was_live, Time now) {
  std::optional<ps::Attention> next;
  if (auto sum = table_.Summary()) next = ps::Attention::From(ps::AttentionOf(*sum));
  // When the attention compares the same, generation_ is not bumped and no save is triggered by
  // the summary.
  if (attention_compare::SameIgnoringSince(next, summary_)) return false;
  summary_ = std::move(next);
  ++generation_;
  // Set only on the live-to-not-live edge, to the change's time in Unix seconds.
  if (was_live && !table_.IsLive()) live_ended_at_ = unixSeconds(now);
  return true;
}

bool Watcher::Live() const {
  std::lock_guard lk(mu_);
  return table_.IsLive();
}

void Watcher::NoteForegroundRunning(bool running, Time now) {
  bool ended;
  {
    std::lock_guard lk(mu_);
    // Only a running-to-stopped edge ends the run; ReportRun also sets was_running_ when a report
    // arrives while a program leads.
    ended = was_running_ && !running;
    was_running_ = running;
  }
  if (!ended) return;
  if (host_.start_resume_grace) host_.start_resume_grace();
  Mutate(now, [](ps::Table& t) { t.ProgramExited(); }, [this] { EndForegroundRunLocked(); });
}

void Watcher::NoteTitle(std::string_view raw, Time now) {
  std::string title = ps::CleanTitle(raw, kTitleLimit);
  // Empty titles, repeats of the current one and titles while no foreground program leads are
  // ignored.
  if (title.empty() || title == CurrentTitle() || !Foreground().ok) return;
  // The lambda runs synchronously inside Mutate, so the captured references are still live.
  Mutate(now, nullptr, [&] {
    title_ = title;
    title_at_ = unixSeconds(now);
    title_run_ = run_;
  });
}

std::string Watcher::CurrentTitle() const {
  std::lock_guard lk(mu_);
  return title_;
}

void Watcher::SaveNow(bool force) {
  // persist_mu_ is held through the write, so saves run one at a time and each writes in the order
  // its snapshot was taken.
  std::lock_guard plk(persist_mu_);
  std::optional<ps::Table> table;
  std::optional<ps::Attention> summary;
  std::uint64_t generation, run, title_run;
  std::int64_t live_ended_at, title_at;
  std::string harness, title;
  {
    std::lock_guard lk(mu_);
    // Without force, nothing is written unless a change is pending.
    if (!force && !pending_) return;
    // An empty table is stored as none.
    if (!table_.Records.empty()) table = table_;
    summary = summary_;
    generation = generation_;
    live_ended_at = live_ended_at_;
    harness = harness_;
    run = run_;
    title = title_;
    title_at = title_at_;
    title_run = title_run_;
    // Cleared before the write, so changes made during it arm a new save.
    pending_ = false;
    due_.reset();
  }
  if (!host_.update_state) return;
  (void)host_.update_state("program status", [&](holder_state::State& s) {
    s.ProgramStatus = std::move(table);
    s.ProgramAttention = std::move(summary);
    s.ProgramGeneration = generation;
    s.ProgramLiveEndedAt = live_ended_at;
    s.Harness = harness;
    s.ProgramRun = run;
    s.Title = title;
    s.TitleAt = title_at;
    s.TitleRun = title_run;
    return true;
  });
}

void Watcher::Restore(Time now) {
  auto st = holder_state::Load(host_.dir + "/holder.json");
  // With no readable holder.json, the defaults stay and no exit is marked.
  if (!st) return;
  {
    std::lock_guard lk(mu_);
    table_ = st->ProgramStatus.value_or(ps::Table{});
    summary_ = st->ProgramAttention;
    generation_ = st->ProgramGeneration;
    live_ended_at_ = st->ProgramLiveEndedAt;
    harness_ = st->Harness;
    run_ = st->ProgramRun;
    title_ = st->Title;
    title_at_ = st->TitleAt;
    title_run_ = st->TitleRun;
  }
  // Marks the previous holder's program as exited and starts a new run, which arms a save if
  // anything changed.
  Mutate(now, [](ps::Table& t) { t.ProgramExited(); }, [this] { EndForegroundRunLocked(); });
}

void Watcher::Finish(Time now) {
  Mutate(now, [](ps::Table& t) { t.ProgramExited(); }, [this] { EndForegroundRunLocked(); });
  // Saves at once if anything is pending rather than waiting for the timer.
  SaveNow(false);
}

void Watcher::Stop() {
  {
    std::lock_guard lk(mu_);
    // stopped_ stops Mutate from arming saves, quit_ ends TimerLoop, and the notify wakes it; the
    // final SaveNow then writes anything still pending.
    stopped_ = true;
    quit_ = true;
    due_.reset();
    cv_.notify_all();
  }
  if (timer_.joinable()) timer_.join();
  SaveNow(false);
}

// ---------------------------------------------------------------------------
// Notifications

void Watcher::RaiseOnTransition(const std::optional<ps::Record>& before, const std::optional<ps::Record>& after,
                                Time now) {
  ps::Record none;
  // A missing record compares as a default Record, so a main record appearing or disappearing
  // counts when its state or kind differ from the default.
  const ps::Record& b = before ? *before : none;
  const ps::Record& a = after ? *after : none;
  if (b.State == a.State && b.Kind == a.Kind) return;
  if (std::string code = TransitionCode(after); !code.empty()) RaiseNotify(code, "", "auto", now);
}

void Watcher::RaiseExplicit(const ps::Report& report, Time now) {
  // An invalid explicit request is recorded only as a dropped line with its raw code and ref.
  if (auto err = report.NotifyErr()) {
    AppendSent(now, notify_store::SentLine{.At = notify::FormatAt(now),
                                           .Source = "explicit",
                                           .Dropped = DropName(err),
                                           .RawCode = report.RawCode,
                                           .RawRef = report.RawRef});
    return;
  }
  RaiseNotify(report.Code, report.Ref, "explicit", now);
}

void Watcher::RaiseNotify(const std::string& code, const std::string& ref, std::string_view source, Time now) {
  notify::Notification n{protocol::NewID(now), code, NotifyFrom(host_.meta_path), ref, notify::FormatAt(now)};
  notify_store::SentLine line{.At = n.At, .Source = std::string(source)};
  // A dropped line keeps only its time, source and rule name; a valid one also carries id, code,
  // sender and ref.
  if (auto st = n.Validate(); !st) {
    line.Dropped = DropName(st.error());
  } else {
    line.ID = n.ID;
    line.Code = n.Code;
    line.From = n.From;
    line.Ref = n.Ref;
  }
  AppendSent(now, line);
}

void Watcher::AppendSent(Time now, const notify_store::SentLine& line) {
  // Appends are serialized so lines do not interleave; a failed append is only logged.
  std::lock_guard lk(append_mu_);
  if (auto st = notify_store::AppendSent(host_.dir, now, line); !st) {
    log::Warn("holder: notification not recorded",
              {{"meta", host_.meta_path}, {"code", line.Code}, {"err", st.error()}});
  }
}

}  // namespace vormel::program_watch
