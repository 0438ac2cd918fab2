// Foreground program and shell tracking: which process leads the
// session's terminal, whether it is the login shell, another shell or a
// program, what holder.json records about it (program, argument list,
// folder, pid, start, bound harness report) and whether a quiet program
// waits at a prompt for the user. The Sampler is the holder's task that
// looks every 5 s and at once when a client attaches; the engine reaches
// it through a Host of callbacks, so the sampler holds no engine state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/shell/shell.h"
#include "daemon/internal/foreground/proc.h"
#include "daemon/internal/harness_report/harness_report.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/session_metadata/session_metadata.h"

namespace vormel::foreground {

using namespace std::chrono_literals;

inline constexpr auto kSamplePeriod = 5s;
// While a program leads the terminal, how often the sampler looks (one
// ioctl) whether it still does, so that its end is recorded at once.
inline constexpr auto kEndWatch = 100ms;
inline constexpr int kKickAttempts = 25;
inline constexpr auto kKickSpacing = 10ms;
inline constexpr auto kDAWindow = 15s;
inline constexpr auto kDefaultQuiet = 20s;
inline constexpr int kPromptLines = 4;
// PTY frame type of the shell identity.
inline constexpr std::uint8_t kShellFrame = 27;

// The shell identifier (runs a shell once for its version) and an override
// of the quiet period (none by default) are operation slots as well.
extern std::function<shell::Identity(std::string_view path, bool listed)> ProbeShell;
extern std::function<std::optional<std::chrono::nanoseconds>()> QuietOverride;
// Where the list of login shells lives.
extern std::string ShellsFile;

struct Match {
  bool same = false;
  bool comparable = false;
};
// Whether an executable is the login shell: equal paths, else the same
// file on disk; not comparable when a path is empty or cannot be looked up.
Match ExecutableMatch(std::string_view exe, std::string_view shell_path);

// A shell (probed for its version) when /etc/shells lists it or its name is
// a known shell's, else a program named by its base name.
shell::Identity ResolveIdentity(std::string_view exe);

struct IdentityResult {
  shell::Identity id;
  bool program = false;  // something other than the login shell leads
  bool known = false;    // false: the command could not be compared
};
IdentityResult ForegroundIdentity(std::string_view command, const session_metadata::Meta& meta);

struct ProgramAnswer {
  std::string name;  // base name of its executable
  bool ok = false;   // a process other than the login shell leads the terminal
};
// Asks the terminal (fd) and meta.json; only a live session has a program.
ProgramAnswer ForegroundProgram(int fd, std::string_view meta_path);

// What one tick hands to holder.json.
struct Sample {
  std::string command;  // the identity's name while a program leads, else empty
  bool program = false;
  Process process;  // only while a program leads
};

// Applies a sample to holder.json's foreground fields and binds the harness
// report to the program; true when anything changed.
bool ApplyForegroundSample(holder_state::State& s, int shell_samples,
                           const std::optional<harness_report::Report>& report, const Sample& sample);

// Whether the screen's last non-blank lines look like a prompt waiting for
// the user.
bool LooksLikePrompt(std::string_view screen_text);

// `attention_quiet_seconds` of the configuration directory's config (whole
// seconds, 0 disables), else 20 s; the override slot wins.
std::chrono::nanoseconds QuietPeriod();

// The quiet verdict: a program, quiet for the period, nobody typed since its
// last output, and a prompt on the screen.
bool QuietVerdict(std::chrono::nanoseconds quiet, bool has_program, std::chrono::nanoseconds since_output,
                  std::chrono::nanoseconds since_input, std::string_view screen_text);

// What the sampler needs of its holder engine.
struct Host {
  int fd = -1;  // the terminal master; -1 runs no sampler
  std::string meta_path;
  std::string dir;  // the session folder
  // holder.json read-modify-write under the engine's lock; the edit says
  // whether it changed the record.
  std::function<bool(std::string_view label, const std::function<bool(holder_state::State&)>& edit)> update_state;
  // Program status: told after every sample; asked whether it is live.
  std::function<void(bool running, std::chrono::system_clock::time_point now)> note_running;
  std::function<bool()> status_live;
  // The screen's plain text, taken under the engine's lock.
  std::function<std::string()> screen_text;
  // Queues a frame to the attached client, if any.
  std::function<void(std::uint8_t type, std::string payload)> send_frame;
  // Unix nanoseconds, owned by the engine; 0 in last_input_at: nobody typed.
  const std::atomic<std::int64_t>* last_output_at = nullptr;
  const std::atomic<std::int64_t>* last_input_at = nullptr;
  // Until when the pump answers device-attribute queries; raised here.
  std::atomic<std::int64_t>* da_deadline = nullptr;
  std::chrono::nanoseconds quiet_period = kDefaultQuiet;
};

// Raises the deadline to now + 15 s; never lowers it.
void OpenDAWindow(std::atomic<std::int64_t>& deadline, std::chrono::system_clock::time_point now);

class Sampler {
 public:
  explicit Sampler(Host host);
  ~Sampler();
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // Starts the task: one sample at once, then every 5 s and on kicks, and
  // at once when the program it recorded leaves the foreground. Does
  // nothing without a terminal descriptor.
  void Start();
  // Stops the task and waits for it; safe to call more than once.
  void Stop();
  // A non-blocking request for an immediate sample.
  void Kick();
  // A prompt mark in the output, told on the pump before any client sees
  // it: when the program the last sample recorded no longer leads the
  // terminal, its command has ended, so holder.json stops naming it before
  // this returns (a session re-established after the holder is lost then
  // runs nothing again), and a full sample follows. A mark printed by the
  // program itself (a nested shell's prompt) changes nothing.
  void PromptMark();

  // One sample; false when nothing could be sampled and a retry is worth it.
  bool Tick(std::chrono::system_clock::time_point now);
  // Tick until it is done, at most 25 times 10 ms apart.
  void KickedSample();

  // Frame 27 for the identity last sent, for a newly attached client.
  std::optional<std::string> CurrentShellFrame() const;
  ProgramAnswer Program() const { return ForegroundProgram(host_.fd, host_.meta_path); }

 private:
  void Run();
  void QuietSample(const std::string& program, std::chrono::system_clock::time_point now);
  void SetShell(const shell::Identity& id, std::chrono::system_clock::time_point now);
  bool WaitStop(std::chrono::nanoseconds d);

  const Host host_;
  int shell_samples_ = 0;              // only the sampler task touches it
  std::atomic<int> watched_group_{0};  // the group of the program the last sample recorded
  // Prompt marks seen, and whether a sample is under way: a sample taken
  // before a mark never records a program after it.
  std::atomic<std::uint64_t> marks_{0};
  std::atomic<bool> sampling_{false};

  mutable std::mutex shell_mu_;
  shell::Identity shell_;  // last sent as frame 27

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool kick_ = false;
  std::mutex join_mu_;
  std::thread thread_;
};

}  // namespace vormel::foreground
