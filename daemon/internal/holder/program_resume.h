// The holder's side of program resume: takes resume reports out of the
// session's output on the pump, judges them in arrival order on a task of
// its own, decides which process owns each, and keeps at most one resume
// record (the command that resumes the foreground program) and the replay
// guard (newest accepted report time per process) in the session folder.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/program_resume/program_resume.h"
#include "daemon/internal/resume_record/resume_record.h"

namespace vormel::holder::internal {

// How long a record outlives its program when no report follows its end.
extern std::chrono::nanoseconds ResumeGrace;
inline constexpr std::size_t kResumeQueue = 256;
inline constexpr std::size_t kResumeOwners = 64;

// A process: a pid reused by a later process is another owner.
struct resumeOwner {
  int pid = 0;
  std::int64_t start = 0;  // microseconds since the Unix epoch
  auto operator<=>(const resumeOwner&) const = default;
};

class ProgramResume {
 public:
  // dir holds meta.json; fd is the terminal master (-1: none).
  ProgramResume(std::string dir, std::string meta_path, int fd);
  ~ProgramResume();  // finishes (without ending the program) when Finish was not called
  ProgramResume(const ProgramResume&) = delete;
  ProgramResume& operator=(const ProgramResume&) = delete;

  // Once, before the pump runs.
  void Start(const std::string& token, int first_pid, bool keep_at_exit);
  // On the pump, for every chunk: what the rest of the holder may see.
  // Valid until the next call.
  std::string_view Take(std::string_view chunk);
  // Once, after the pump ended; ended: the program ended by itself.
  void Finish(bool ended);
  // The foreground program that was running no longer is.
  void StartGrace();
  // Writes any pending state now (a hand-off calls it before it goes).
  void SaveNow();

 private:
  void Load();
  bool boundToTerminal(int pid) const;
  void Enqueue(std::string body);
  void JudgeQueued();
  void Judge(const std::string& body, std::int64_t now);
  std::optional<resumeOwner> ownerOf(std::int64_t pid) const;
  std::int64_t lastOf(const resumeOwner& o);
  void Apply(const resumeOwner& o, const program_resume::Program& p);
  void DropOf(const resumeOwner& o);
  void DropAfterOverflow();
  void EndGrace(const resume_record::Record& rec);
  void ScheduleLocked();
  void StopGraceLocked();
  void TimerLoop();

  const std::string dir_;
  const std::string meta_path_;
  const int fd_;

  std::string token_;
  int first_pid_ = 0;
  bool keep_at_exit_ = false;
  std::optional<program_resume::Scanner> scanner_;
  std::string out_;  // the pump's last output

  // The queue from the pump to the judge (leaf lock).
  std::mutex q_mu_;
  std::condition_variable q_cv_;
  std::deque<std::string> queue_;
  bool q_closed_ = false;
  std::int64_t queued_ = 0;  // the pump's alone
  std::atomic<std::int64_t> dropped_at_{0};
  std::thread judge_;

  std::mutex mu_;
  std::condition_variable cv_;  // the timer task's wake-ups
  std::optional<resume_record::Record> rec_;
  std::map<resumeOwner, std::int64_t> last_;
  bool pending_ = false;
  // The grace timer: the record it was started for, and when it fires.
  std::optional<resume_record::Record> grace_;
  std::chrono::steady_clock::time_point grace_at_{};
  bool stopped_ = false;
  bool timer_stop_ = false;
  bool finished_ = false;
  std::thread timer_;

  std::mutex persist_mu_;
};

}  // namespace vormel::holder::internal
