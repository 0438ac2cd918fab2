// The holder's reading of program status reports in a session's output:
// the status table and the attention derived from it, the facts of the
// current program run (harness, run counter, captured window title), the
// answer to status queries, and the notifications that status changes and
// explicit requests raise into notify_sent.jsonl. It watches the output
// and never changes it. The engine reaches it through a Host of callbacks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/errors/errors.h"
#include "core/program_status/program_status.h"
#include "core/program_status/table.h"
#include "daemon/internal/box_identity/box_identity.h"
#include "daemon/internal/foreground/foreground.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/notify_store/notify_store.h"

namespace vormel::program_watch {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// ESC "]7501;?" ESC "\": what a program that asks learns the terminal reads.
inline constexpr std::string_view kStatusQueryAnswer = "\x1b]7501;?\x1b\\";
inline constexpr auto kSaveDelay = 200ms;
inline constexpr int kTitleLimit = 64;

struct Host {
  std::string dir;  // the session folder
  std::string meta_path;
  // Whether a program other than the login shell leads the terminal.
  std::function<foreground::ProgramAnswer()> foreground_program;
  // Writes into the terminal under the engine's input lock.
  std::function<void(std::string_view)> write_pty;
  // holder.json read-modify-write under the engine's lock.
  std::function<bool(std::string_view label, const std::function<bool(holder_state::State&)>& edit)> update_state;
  // Program resume's grace after a foreground program ended; may be empty.
  std::function<void()> start_resume_grace;
  // A prompt mark (OSC 133;A) in the output, told on the pump before the
  // chunk goes further; may be empty.
  std::function<void()> prompt_mark;
  std::chrono::nanoseconds save_delay = kSaveDelay;
};

// The host name (a slot so tests can stand in for it).
extern std::function<std::string()> HostName;

// Sets, for the rest of the process, the data directory in which the
// account's own box name is looked up: an absolute, clean path, else none.
void UseDataDir(std::string_view dir);
std::string DataDir();

// account@box/first 8 characters of the session id; empty when meta.json
// cannot be read or the id is short (validation then drops the
// notification as ErrFrom).
std::string NotifyFrom(std::string_view meta_path);
// This box's identity, renamed by the account's own box name when that
// names the same box.
box_identity::Identity OwnBoxIdentity(std::string_view account);
// The host name up to its first ".", when it has the box-name shape, else
// "host".
std::string ShortHostName();
// The name of the notification rule an error broke ("ErrCode", ...).
std::string DropName(const errors::Error& err);
// The automatic notification code for a main record: "done", "error",
// "blocked.<kind>" for auth, question and permission, else empty.
std::string TransitionCode(const std::optional<program_status::Record>& after);
// The app of the nearest record on the id's path that names one.
std::string EffectiveApp(const program_status::Table& table, std::string_view id);
// Which harness a report speaks for.
std::string ReportHarness(const program_status::Table& table, std::string_view current, std::string_view fg_name,
                          const program_status::Report& report);

class Watcher {
 public:
  explicit Watcher(Host host);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Every output chunk, on the pump's task, outside the engine's lock.
  void ObserveChunk(std::string_view chunk);
  void ObserveChunk(std::string_view chunk, Time now);

  void ApplyReport(const program_status::Report& report, Time now);
  // After every foreground sample.
  void NoteForegroundRunning(bool running, Time now);
  // Whether a program reports itself working or blocked.
  bool Live() const;
  void NoteTitle(std::string_view title, Time now);
  std::string CurrentTitle() const;

  // Lifecycle: at start (ends the run a previous holder left open), when
  // the shell has exited, when the engine ends, and before a hand-off.
  void Restore(Time now);
  void Finish(Time now);
  void Stop();
  void SaveNow(bool force);

 private:
  using TableChange = std::function<void(program_status::Table&)>;
  using RunChange = std::function<void()>;

  void Mutate(Time now, const TableChange& table, const RunChange& run);
  bool NoteSummaryLocked(bool was_live, Time now);
  RunChange ReportRun(const foreground::ProgramAnswer& fg, const program_status::Report& report);
  void EndRunLocked();
  void EndForegroundRunLocked();
  void ClaimHarness(const program_status::Report& report, Time now);
  void RaiseOnTransition(const std::optional<program_status::Record>& before,
                         const std::optional<program_status::Record>& after, Time now);
  void RaiseExplicit(const program_status::Report& report, Time now);
  void RaiseNotify(const std::string& code, const std::string& ref, std::string_view source, Time now);
  void AppendSent(Time now, const notify_store::SentLine& line);
  void TimerLoop();
  foreground::ProgramAnswer Foreground() const;

  const Host host_;
  program_status::Scanner scanner_{program_status::ModeObserve};  // the pump's task only

  std::mutex persist_mu_;  // taken before mu_
  mutable std::mutex mu_;
  std::condition_variable cv_;
  program_status::Table table_;
  std::optional<program_status::Attention> summary_;
  std::uint64_t generation_ = 0;
  std::int64_t live_ended_at_ = 0;
  bool was_running_ = false;
  bool pending_ = false;
  bool stopped_ = false;
  bool quit_ = false;
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::string harness_;
  std::uint64_t run_ = 0;
  std::string title_;
  std::int64_t title_at_ = 0;
  std::uint64_t title_run_ = 0;

  std::mutex append_mu_;
  std::thread timer_;
};

}  // namespace vormel::program_watch
