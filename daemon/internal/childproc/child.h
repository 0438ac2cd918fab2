// Starting one account's child process for the root parent and looking
// after it: who may have one, the exact start (program, environment,
// credentials, descriptors 3 and 4), the ready byte, the relayed standard
// error, and turning the bytes the child writes on its control socket into
// hand-off receipts.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/log/log.h"
#include "core/osys/osys.h"
#include "daemon/internal/fdpass/fdpass.h"

namespace vormel::childproc {

// Matched (through the wrap chain) by a failure no retry can help: an
// invalid name, no such account, a policy refusal.
extern const errors::Error ErrNotSpawnable;  // "childproc: not a spawnable account"

// Wraps err so that it also matches ErrNotSpawnable, keeping its text.
errors::Error Unspawnable(const errors::Error& err);

inline constexpr std::size_t kMaxSupplementaryGroups = 16;
inline constexpr std::size_t kLogLineCap = 8192;

// Run before each start with (user name, uid, gid); a failure is logged and
// the start goes on.
using Prepare = std::function<errors::Status(const std::string& user, std::uint32_t uid, std::uint32_t gid)>;

// Who an account is, as the start needs it.
struct Authorized {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;  // at most 16, in the platform's order
  std::string user;
  std::string home;
};

// The rules deciding who may have a child (also used by the harness sweep).
errors::Result<Authorized> Authorize(std::string_view account);

// The root's environment without the identity and per-login variables,
// then the child's own: VORMEL_CHILD_INSTANCE_ID, HOME, USER, LOGNAME.
std::vector<std::string> ChildEnv(const std::vector<std::string>& base, std::string_view instance_id,
                                  std::string_view user, std::string_view home);
// This process's environment as entries.
std::vector<std::string> CurrentEnv();

// The account's ids; supplementary groups only when this process is root.
osys::Credential SpawnCredential(const Authorized& a);

// The program children run: the payload when set, else this executable.
errors::Result<std::string> ChildExecutable(std::string_view payload);
// As root the program must be root-secure: an account that could write it
// would run code as every other account.
errors::Status RefuseUntrustedProgram(std::string_view program, std::string_view account);

// The channel's daemon program in the folder that holds path.
std::string PayloadBeside(std::string_view path);

// Where relayed child lines go: one call per line (the root's standard
// error by default).
extern std::function<void(std::string_view)> logOut;

// How much of a child's standard error the root relays: per kind of line
// (its level and message, the attributes left out) 10 lines a minute, at
// most 16 kinds apart; the rest are counted in one line per kind.
log::RateLimiter::Options ChildLogLimits();

// The kind of a relayed line for its rate limit: the text after the date
// and time up to the first key=value word, at most 160 bytes.
std::string LineKind(std::string_view line);

// Turns a child's standard error into whole prefixed lines of the root's,
// rate-limited by kind so that a flood of one kind of line neither fills
// the root's log nor hides the child's later, other lines.
class ChildLogWriter {
 public:
  explicit ChildLogWriter(std::string prefix, log::RateLimiter::Options limits = ChildLogLimits());
  std::size_t Write(std::string_view bytes);
  // Writes the pending line and the counts of what was held back.
  void Close();

 private:
  void EmitLocked();
  std::mutex mu_;
  std::string prefix_;
  std::string buf_;
  log::RateLimiter limits_;
};

// One started child. Shared between the registry, its routing callers and
// the tasks that watch it.
class Child {
 public:
  ~Child();

  pid_t Pid() const { return pid_; }  // -1 when there is no process
  int Conn() const { return ctl_.fd(); }
  bool HasConn() const { return ctl_.valid(); }
  const std::string& Username() const { return username_; }
  std::uint32_t UID() const { return uid_; }
  std::uint32_t GID() const { return gid_; }

  // Serialises hand-offs to this child: one send and its receipt at a time.
  std::mutex sendMu;

  // The host feed's write end: closed on eviction or a failed write.
  void CloseFeed();
  bool HasFeed();
  // One frame, bounded by feedWriteTimeout; a failure closes the feed.
  errors::Status SendHostSample(std::string_view frame);
  // Runs fn with the feed descriptor under the feed lock.
  template <class Fn>
  auto WithFeed(Fn fn) {
    std::lock_guard<std::mutex> l(feedMu_);
    return fn(feed_.fd());
  }

  // Reads the control socket after the ready byte until it ends, offering
  // one receipt per byte (at most one stays pending). Stoppable through the
  // context.
  void DrainControlChannel(const context::Context& ctx);
  // Drops pending receipts; call under sendMu before a send.
  void ClearStaleReceipts();
  // A receipt, the end of the control channel, or receiptTimeout.
  void AwaitHandoffReceipt();
  bool Drained();

  // The single wait for the process (blocking); its result for every caller.
  errors::Status Wait();
  // Waits for exit or the context, then Wait; true when the process ended.
  bool WaitExit(const context::Context& ctx);
  void KillAndReap();
  // Ends the root's use of the control socket: pending reads return, the
  // descriptor is released once nothing uses it.
  void ShutdownConn();

  // The parts a start fills in; public for the start and for tests that
  // build children by hand.
  struct Parts {
    pid_t pid = -1;
    fdpass::File ctl;
    fdpass::File feed;
    fdpass::File stderr_read;  // the root's end of the child's standard error
    std::string username;
    std::uint32_t uid = 0, gid = 0;
  };
  static std::shared_ptr<Child> Make(Parts p);

 private:
  Child() = default;
  void CopyStderr();

  pid_t pid_ = -1;
  fdpass::File ctl_;
  std::string username_;
  std::uint32_t uid_ = 0, gid_ = 0;

  std::mutex feedMu_;
  fdpass::File feed_;

  std::unique_ptr<ChildLogWriter> log_;
  fdpass::File stderr_;
  int stderr_stop_ = -1;
  std::thread stderr_copy_;
  std::mutex stderr_mu_;
  std::condition_variable stderr_cv_;
  bool stderr_done_ = true;

  std::once_flag wait_once_;
  errors::Status wait_result_;
  int pidfd_ = -1;
  std::atomic<bool> exited_{false};

  std::mutex rmu_;
  std::condition_variable rcv_;
  bool receipt_ = false;
  bool drained_ = false;
};

// Spawn's settings beside the account.
struct SpawnRequest {
  std::string account;
  std::string instance_id;
  Prepare prepare;
  std::string payload;  // empty: this executable
};

// Decides, starts and waits for the ready byte. On any failure every
// descriptor opened for the start is closed and a started process is
// killed and reaped.
errors::Result<std::shared_ptr<Child>> Spawn(const context::Context& ctx, const SpawnRequest& req);

// One line at registry creation telling the spawn-allow posture.
void LogSpawnAllowPosture(const std::string& path);

}  // namespace vormel::childproc
