// The one way agent discovery and quota reading run a short program as the
// account: exactly HOME, USER, LOGNAME and PATH, standard output read line
// by line, standard error discarded, and the program's whole process group
// killed when the caller is done. None of it ever runs as root.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"

namespace vormel::acp_discovery {

// The account facts handed to every agent run.
struct Account {
  std::string Name;
  std::int64_t UID = 0;
  std::string Home;  // absolute
  std::string Path;  // the PATH its login shell prints
};

// Recomputes the account facts on every call.
using Env = std::function<errors::Result<Account>(const context::Context& ctx)>;

extern const errors::Error ErrNeverAsRoot;         // "acp_discovery: never started as root"
extern const errors::Error ErrAccountEnvironment;  // "acp_discovery: account environment"
extern const errors::Error ErrAgentClosedOutput;   // "the agent closed its output"

inline constexpr std::size_t kMaxLine = 1048576;
inline constexpr std::size_t kLineQueue = 16;
inline constexpr std::size_t kMaxLoginOutput = 65536;
inline constexpr std::chrono::seconds kLoginShellLimit{5};
inline constexpr std::string_view kLoginShellPath = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

namespace internal {

struct line {
  std::string text;
  errors::Error err;  // set: text is empty and nothing follows
};

// A started program: its pipes, the line queue its reader fills, and the
// done signal that releases the reader even when nobody drains the queue.
class childProcess {
 public:
  ~childProcess();
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;

  // Writes all of data to the program's standard input.
  errors::Status Write(std::string_view data);
  // Closes the program's standard input (it sees its end).
  void CloseStdin();
  // The next line, or the failure that ended the output; ctx's error when
  // ctx ends first. When `until` passes first, *timed_out is set (and the
  // error is empty of meaning).
  errors::Result<std::string> Next(const context::Context& ctx, std::optional<context::Clock::time_point> until = {},
                                   bool* timed_out = nullptr);
  // Kills the process group, releases the reader, reaps the program. Once.
  void Stop();

  pid_t pid() const { return pid_; }

 private:
  childProcess() = default;
  friend errors::Result<std::unique_ptr<childProcess>> startChild(const Account& account, const std::string& dir,
                                                                  const std::vector<std::string>& argv);
  void ReadLines();
  errors::Status WriteAll(std::string_view data);
  bool Put(line l);  // false once done

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int wake_ = -1;     // eventfd: readable while lines are queued or the output ended
  int done_fd_ = -1;  // eventfd: readable once stopped
  std::mutex mu_;
  std::condition_variable room_;
  std::deque<line> lines_;
  bool done_ = false;
  bool stopped_ = false;
  std::thread reader_;
};

errors::Status checkIdentity(const Account& account);
errors::Result<std::unique_ptr<childProcess>> startChild(const Account& account, const std::string& dir,
                                                         const std::vector<std::string>& argv);
errors::Result<std::string> loginPath(const context::Context& ctx, const Account& account, const std::string& shell);

}  // namespace internal

// The exported handle on one started program.
class AccountChild {
 public:
  AccountChild() = default;
  explicit AccountChild(std::unique_ptr<internal::childProcess> c) : c_(std::move(c)) {}
  // The next output line, or the failure that ended the output; the
  // context's error when it ends first.
  errors::Result<std::string> ReadLine(const context::Context& ctx);
  // Writes to the program's standard input, then closes it (it sees its end).
  errors::Status Write(std::string_view data);
  void CloseStdin();
  // Kills the program's process group and reaps it; the handle is unusable
  // afterwards.
  void Stop();

 private:
  std::unique_ptr<internal::childProcess> c_;
};

errors::Result<AccountChild> StartAccountChild(const Account& account, const std::string& dir,
                                               const std::vector<std::string>& argv);

// The standard account facts of the named account, which must be this
// process's own user; the login PATH comes from "<shell> -lc env".
Env LoginAccount(std::string name);

// The account's login shell as the account database holds it (by uid);
// replaceable for tests.
extern std::function<std::string(std::int64_t uid)> accountShell;

}  // namespace vormel::acp_discovery
