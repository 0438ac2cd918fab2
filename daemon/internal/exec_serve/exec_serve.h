// One program run to completion for a client: its standard output and
// standard error stream back as "exec" control replies, and one "end" frame
// carries its exit code or why it did not run. The program runs in a
// process group of its own with a fixed environment; when it ends, its
// whole group is killed before it is reaped, so nothing it started in the
// group outlives the run. The same runner serves extension commands.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/osys/osys.h"
#include "core/protocol/stream.h"
#include "daemon/internal/tenant/account/account.h"

namespace vormel::exec_serve {

struct Request {
  std::string user;               // the account to run as: the connection's own
  std::vector<std::string> argv;  // argv[0] names the program
  std::string cwd;                // absolute; empty: the account's home
  std::int64_t timeout_ms = 0;    // 0: no time limit

  VORMEL_JSON(Request, "exec_serve.Request", json::F(&S::user, "user"), json::F(&S::argv, "argv"),
              json::F(&S::cwd, "cwd", json::OmitEmpty), json::F(&S::timeout_ms, "timeout_ms", json::OmitEmpty));
};

inline constexpr std::string_view kStdout = "stdout";
inline constexpr std::string_view kStderr = "stderr";
inline constexpr std::string_view kEnd = "end";

struct Frame {
  std::string kind;
  std::vector<std::uint8_t> data;
  std::optional<json::Int> exit_code;
  std::string code;
  std::string error;

  VORMEL_JSON(Frame, "exec_serve.Frame", json::F(&S::kind, "kind"), json::F(&S::data, "data", json::OmitEmpty),
              json::F(&S::exit_code, "exit_code", json::OmitEmpty), json::F(&S::code, "code", json::OmitEmpty),
              json::F(&S::error, "error", json::OmitEmpty));
};

// Where a run's output and outcome go. Data may be called from two tasks
// at once (one per output pipe).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual errors::Status Data(std::string_view kind, std::string_view data) = 0;
  virtual errors::Status Exit(int code) = 0;
  virtual errors::Status Refuse(std::string_view code, std::string_view text) = 0;
};

// The directories searched for a program named without a "/", in order; a
// setting (tests point it elsewhere). The program's PATH is fixed.
extern std::vector<std::string> searchDirs;
inline constexpr std::string_view kPath = "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin";

using UserResolver = std::function<errors::Result<tenant::account::ResolvedUser>(std::string_view name)>;

struct Outcome {
  std::optional<Frame> end;  // the "end" frame written (or tried); none when the client went away
  errors::Error err;         // writing to the stream failed
};

// Serves one exec request on w (control frames "exec" under id). ctx ends
// when the client goes away: the program is stopped and no end frame is
// written.
Outcome Serve(const context::Context& ctx, protocol::Writer& w, std::uint64_t id, std::string_view account,
              const UserResolver& resolve, const Request& req);

// Runs path with exactly argv, env and dir, as cred (none: as this
// process), until it ends or ctx does; the error is the sink's.
errors::Status RunProgram(const context::Context& ctx, Sink& sink, const std::string& path,
                          const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& dir, const std::optional<osys::Credential>& cred);

// The fixed environment of a program run for the account: HOME, USER,
// LOGNAME, SHELL, the fixed PATH, LANG and TMPDIR, in that order; nothing
// of this process's own environment.
std::vector<std::string> LoginEnvironment(const tenant::account::ResolvedUser& user);

// What a program found under the search directories runs as; empty when
// nothing qualifies (a regular file with an execute bit, links followed).
std::string FindProgram(std::string_view name);

}  // namespace vormel::exec_serve
