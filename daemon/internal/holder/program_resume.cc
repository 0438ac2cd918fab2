/*
 * Pulls signed resume reports out of the session output and keeps, on disk, the command that
 * resumes the foreground program. Take runs on the pump: it removes report bodies from each chunk
 * and puts the ones that pass a first check on a bounded queue. The judge thread takes them in
 * arrival order, decides which process owns each, and applies or drops the record under mu_. Every
 * change calls ScheduleLocked, which wakes the timer thread; that thread writes the state outside
 * mu_ and also ends grace periods. Start must come before Take, and Finish stops both threads
 * after everything queued has been judged.
 */
#include "daemon/internal/holder/program_resume.h"

#include <algorithm>
#include <vector>

#include "core/log/log.h"
#include "daemon/internal/foreground/proc.h"

namespace vormel::holder::internal {

using namespace std::chrono_literals;

// This is a variable, not a constant, so tests can shorten or lengthen it. StartGrace reads it at
// the moment it is called.
std::chrono::nanoseconds ResumeGrace = 2s;

namespace {

// Whole seconds, the same unit as the time field of a report.
std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

ProgramResume::ProgramResume(std::string dir, std::string meta_path, int fd)
    : dir_(std::move(dir)), meta_path_(std::move(meta_path)), fd_(fd) {}

ProgramResume::~ProgramResume() {
  // A joinable timer means Start ran. Finish(false) then stops the threads and saves without
  // dropping the record.
  if (timer_.joinable() && !finished_) Finish(false);
}

void ProgramResume::Start(const std::string& token, int first_pid, bool keep_at_exit) {
  token_ = token;
  first_pid_ = first_pid;
  keep_at_exit_ = keep_at_exit;
  // The state on disk is loaded before the timer thread starts, so the first save can never
  // overwrite it with empty state.
  Load();
  // The timer starts even without a valid token, so grace periods and saves still work for a
  // record loaded from disk.
  timer_ = std::thread([this] { TimerLoop(); });
  // Without a usable token nothing is scanned: the output passes untouched.
  if (!program_resume::ValidToken(token_)) return;
  scanner_.emplace();
  judge_ = std::thread([this] { JudgeQueued(); });
}

void ProgramResume::Load() {
  auto rec = resume_record::Load(dir_);
  if (rec) {
    rec_ = std::move(*rec);
  } else {
    log::Warn("holder: program resume record unreadable; starting without it",
              {{"meta", meta_path_}, {"err", rec.error()}});
  }
  auto last = resume_record::LoadLast(dir_);
  if (!last) {
    log::Warn("holder: program resume replay guard unreadable; starting without it",
              {{"meta", meta_path_}, {"err", last.error()}});
    return;
  }
  // Each entry of the replay guard maps an owner, pid plus start, to the newest report time
  // accepted from it.
  for (const auto& o : *last) last_[resumeOwner{int(o.PID), o.Start}] = o.Time;
}

std::string_view ProgramResume::Take(std::string_view chunk) {
  // Without a scanner the chunk goes out as it came.
  if (!scanner_) return chunk;
  auto r = scanner_->Feed(chunk);
  std::int64_t now = UnixNow();
  for (auto& body : r.bodies) {
    // Only bodies that check out here cost the judge anything.
    if (program_resume::Check(body, token_, now, 0).Outcome != program_resume::Ignored) Enqueue(std::move(body));
  }
  out_ = std::move(r.out);
  // The view points into out_, so it stays valid only until the next Take.
  return out_;
}

void ProgramResume::Enqueue(std::string body) {
  {
    std::lock_guard lk(q_mu_);
    // At most kResumeQueue (256) bodies wait. queued_ counts every body ever queued by this
    // instance.
    if (queue_.size() < kResumeQueue) {
      queue_.push_back(std::move(body));
      ++queued_;
      q_cv_.notify_one();
      return;
    }
  }
  // dropped_at_ records how many bodies were queued before the first loss. Example: 300 bodies
  // arrive while the judge takes none; 256 are queued, the 257th sets dropped_at_ to 256 and logs
  // the warning, and later losses see 256 and stay quiet.
  if (dropped_at_.exchange(queued_) == 0) {
    log::Warn("holder: program resume queue full; dropping reports and the resume record", {{"meta", meta_path_}});
  }
}

void ProgramResume::JudgeQueued() {
  std::int64_t count = 0;
  for (;;) {
    std::string body;
    {
      std::unique_lock lk(q_mu_);
      // The loop ends only when the queue is empty and closed, so Finish waits for every queued
      // body.
      q_cv_.wait(lk, [&] { return !queue_.empty() || q_closed_; });
      if (queue_.empty()) return;
      body = std::move(queue_.front());
      queue_.pop_front();
    }
    ++count;
    Judge(body, UnixNow());
    // A report after the record was lost: the record can no longer be
    // trusted once everything queued before the loss is judged.
    std::int64_t d = dropped_at_.load();
    // Once as many bodies have been judged as were queued before the loss, the record is dropped.
    // The exchange resets to 0 only if the value is unchanged, so a later overflow warns and drops
    // again.
    if (d != 0 && count >= d && dropped_at_.compare_exchange_strong(d, 0)) DropAfterOverflow();
  }
}

void ProgramResume::Judge(const std::string& body, std::int64_t now) {
  // The first check only yields the claimed pid. The second check compares the report against that
  // owner's newest accepted time, so a report from the same second still applies while an older
  // one does not.
  auto v = program_resume::Check(body, token_, now, 0);
  if (v.Outcome == program_resume::Ignored) return;
  auto owner = ownerOf(v.PID);
  if (!owner) return;
  v = program_resume::Check(body, token_, now, lastOf(*owner));
  switch (v.Outcome) {
    case program_resume::Accepted: Apply(*owner, v.Program); break;
    case program_resume::Rejected: DropOf(*owner); break;
    default: return;  // older than one already accepted
  }
  log::Info("holder: program resume report",
            {{"meta", meta_path_},
             {"outcome", v.Outcome == program_resume::Accepted ? "accepted" : "rejected"},
             {"pid", v.PID}});
}

bool ProgramResume::boundToTerminal(int pid) const {
  if (pid <= 0) return false;
  // The first process, the login shell, is accepted even from the background. Any other pid must
  // lead the terminal's foreground group, and with fd_ at -1 no other pid qualifies.
  if (pid == first_pid_) return true;
  return fd_ >= 0 && foreground::ForegroundGroup(fd_) == pid;
}

std::optional<resumeOwner> ProgramResume::ownerOf(std::int64_t pid) const {
  // The range is checked before narrowing to int. A pid whose process cannot be read (PID 0 comes
  // back) has no owner.
  if (pid <= 0 || pid > INT32_MAX || !boundToTerminal(int(pid))) return std::nullopt;
  auto p = foreground::ReadProcess(int(pid));
  if (p.PID <= 0) return std::nullopt;
  return resumeOwner{p.PID, p.Start};
}

std::int64_t ProgramResume::lastOf(const resumeOwner& o) {
  std::lock_guard lk(mu_);
  auto it = last_.find(o);
  // An owner never accepted gets 0, so any report time passes its replay check.
  return it == last_.end() ? 0 : it->second;
}

void ProgramResume::Apply(const resumeOwner& o, const program_resume::Program& p) {
  std::lock_guard lk(mu_);
  // An accepted report ends any grace that is running, so a program that reports again during the
  // grace keeps its record.
  StopGraceLocked();
  last_[o] = p.Time;
  // Eviction removes the entry with the smallest time; on ties, strict < keeps the first in map
  // order. Example: 65 owners with times t to t+64 lose the one at t.
  while (last_.size() > kResumeOwners) {
    auto oldest = last_.begin();
    for (auto it = last_.begin(); it != last_.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    last_.erase(oldest);
  }
  if (p.Clear) {
    // Any process with the record's pid may clear it, whatever its start.
    if (rec_ && rec_->PID == o.pid) rec_.reset();
  } else {
    // A report with no cwd takes the owning process's current folder.
    std::string cwd = p.Cwd.empty() ? foreground::ReadProcess(o.pid).Dir : p.Cwd;
    rec_ = resume_record::Record{.Argv = p.Argv, .Cwd = cwd, .PID = o.pid, .Start = o.start, .Time = p.Time};
  }
  ScheduleLocked();
}

void ProgramResume::DropOf(const resumeOwner& o) {
  std::lock_guard lk(mu_);
  // A rejection drops the record only when both pid and start match. The replay guard is left as
  // it is.
  if (!rec_ || rec_->PID != o.pid || rec_->Start != o.start) return;
  StopGraceLocked();
  rec_.reset();
  ScheduleLocked();
}

void ProgramResume::DropAfterOverflow() {
  std::lock_guard lk(mu_);
  if (!rec_) return;
  StopGraceLocked();
  rec_.reset();
  ScheduleLocked();
}

void ProgramResume::StartGrace() {
  std::lock_guard lk(mu_);
  // Does nothing without a record, while a grace is already running, or after Finish. grace_ keeps
  // a copy of the record as it is now.
  if (!rec_ || grace_ || stopped_) return;
  grace_ = rec_;
  grace_at_ = std::chrono::steady_clock::now() + ResumeGrace;
  cv_.notify_all();
}

void ProgramResume::EndGrace(const resume_record::Record& rec) {
  // mu_ held by the timer task.
  if (!rec_ || !(*rec_ == rec) || stopped_) return;
  rec_.reset();
  last_.erase(resumeOwner{int(rec.PID), rec.Start});
  ScheduleLocked();
}

void ProgramResume::StopGraceLocked() { grace_.reset(); }

void ProgramResume::ScheduleLocked() {
  // Saves are coalesced: SaveNow snapshots the state when it runs, so one pending flag covers
  // every change made before then.
  if (pending_) return;  // the coming save writes the newest state
  pending_ = true;
  cv_.notify_all();
}

// One task for the grace timer and the scheduled saves.
void ProgramResume::TimerLoop() {
  // A pending save comes before the grace check. mu_ is released during SaveNow so the judge and
  // StartGrace are not blocked by disk writes. The waits have no predicate, so every wake-up,
  // spurious or not, goes back through the checks.
  std::unique_lock lk(mu_);
  for (;;) {
    if (timer_stop_) return;
    if (pending_) {
      lk.unlock();
      SaveNow();
      lk.lock();
      continue;
    }
    if (grace_) {
      if (std::chrono::steady_clock::now() >= grace_at_) {
        auto rec = std::move(*grace_);
        grace_.reset();
        EndGrace(rec);
        continue;
      }
      cv_.wait_until(lk, grace_at_);
    } else {
      cv_.wait(lk);
    }
  }
}

void ProgramResume::SaveNow() {
  // persist_mu_ serializes saves from the timer thread and from a hand-off caller. The state is
  // copied under mu_ and written outside it, and the call returns at once when nothing is pending.
  std::lock_guard pl(persist_mu_);
  std::optional<resume_record::Record> rec;
  std::vector<resume_record::Owner> owners;
  {
    std::lock_guard lk(mu_);
    if (!pending_) return;
    rec = rec_;
    for (const auto& [o, t] : last_) owners.push_back({.PID = o.pid, .Start = o.start, .Time = t});
    pending_ = false;
  }
  // The map is already ordered by pid, then start, so a stable sort on pid leaves the guard file
  // in that same order.
  std::ranges::stable_sort(owners, {}, &resume_record::Owner::PID);
  errors::Error failed;
  if (auto st = resume_record::SaveLast(dir_, owners); !st) failed = st.error();
  // Both files are attempted even if the first write fails, and both errors are combined into one
  // warning.
  errors::Status st = rec ? resume_record::Save(dir_, rec->Argv, rec->Cwd, rec->PID, rec->Start, rec->Time)
                          : resume_record::Remove(dir_);
  if (!st)
    failed = failed ? errors::WrapAll(failed.Text() + "\n" + st.error().Text(), {failed, st.error()}) : st.error();
  if (failed) log::Warn("holder: program resume record not written", {{"meta", meta_path_}, {"err", failed}});
}

// Runs only once. The judge is joined first, so every queued report is applied, and stopped_ then
// blocks any new grace. When the program ended by itself and keep_at_exit is false, the record is
// removed. The final save runs before the timer thread is stopped.
void ProgramResume::Finish(bool ended) {
  if (finished_) return;
  finished_ = true;
  if (judge_.joinable()) {
    {
      std::lock_guard lk(q_mu_);
      q_closed_ = true;
      q_cv_.notify_all();
    }
    judge_.join();  // every queued report is judged first
  }
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    StopGraceLocked();
    if (ended && !keep_at_exit_ && rec_) {
      rec_.reset();
      pending_ = true;
    }
  }
  SaveNow();
  {
    std::lock_guard lk(mu_);
    timer_stop_ = true;
    cv_.notify_all();
  }
  if (timer_.joinable()) timer_.join();
}

}  // namespace vormel::holder::internal
