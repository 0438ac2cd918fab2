// The register link kept in play for the life of the root parent: the
// supervisor resolves the gateway's socket when needed, runs the register
// client, retries with its own back-off when the client gives up, stops for
// good when the socket refuses the daemon, and records every change in the
// configuration directory's "register" file, which also carries the box
// identity the gateway reports.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/json/json.h"
#include "daemon/internal/register_client/register_client.h"
#include "daemon/internal/root_serve/plan.h"

namespace vormel::root_serve {

struct RegisterRecord {
  std::string state;  // "retrying", "registered", "local-only" or "not-in-play"
  std::string since;  // UTC, RFC 3339 to the second
  std::string socket;
  std::string source;
  json::Int attempts = 0;
  std::string last_error;
  json::Int pid = 0;
  std::string instance_id;
  std::string box_fp;
  std::string box_name;

  bool operator==(const RegisterRecord&) const = default;

  VORMEL_JSON(RegisterRecord, "root_serve.registerRecord", json::F(&S::state, "state"), json::F(&S::since, "since"),
              json::F(&S::socket, "socket"), json::F(&S::source, "source"), json::F(&S::attempts, "attempts"),
              json::F(&S::last_error, "last_error"), json::F(&S::pid, "pid"),
              json::F(&S::instance_id, "instance_id", json::OmitEmpty), json::F(&S::box_fp, "box_fp", json::OmitEmpty),
              json::F(&S::box_name, "box_name", json::OmitEmpty));
};

// The record; none when the file is missing, undecodable, has no state or
// no pid. Only a failed read of an existing file is an error.
errors::Result<std::optional<RegisterRecord>> ReadRegisterState(const std::string& config_dir);

// The record's only writer in the process.
class RegisterStateWriter {
 public:
  // Keeps the identity and instance id already recorded; writes nothing yet.
  explicit RegisterStateWriter(std::string config_dir);

  void SetInstanceID(std::string id);
  void Set(const std::string& state, const std::string& socket, const std::string& source, long attempts,
           const std::string& err_text);
  // The gateway's identity; ill-shaped values are logged and ignored.
  void SetIdentity(const std::string& fp, const std::string& name);
  RegisterRecord Current() const;

  // Replaceable steps: the clock, the record write, and the move of the
  // box's short name to a new fingerprint.
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<errors::Status(const std::string& dir, std::string_view name, std::string_view value)> write;
  std::function<errors::Status(const std::string& config_dir, const std::string& from_fp, const std::string& to_fp)>
      follow_short_name;

 private:
  void WriteLocked();
  void FollowShortNameLocked(const std::string& new_fp);

  const std::string dir_;
  const pid_t pid_;
  std::string instance_id_;
  std::string recorded_instance_id_;
  mutable std::mutex mu_;
  RegisterRecord rec_;
  bool warned_ = false;
};

// Resolves the register socket through the gateway's command line with the
// configured transport; the error names what to do.
errors::Result<std::pair<std::string, std::string>> ResolveRegisterSocket(const context::Context& ctx,
                                                                          const std::string& config_dir);

class RegisterSupervisor {
 public:
  using RunFunc = std::function<errors::Status(const context::Context& ctx, const std::string& socket,
                                               const register_client::RunOptions& opts)>;
  using WaitFunc = std::function<bool(const context::Context& ctx, std::chrono::nanoseconds d)>;

  // resolve is empty when the socket came from --register-socket.
  RegisterSupervisor(RegisterResolver resolve, RunFunc run, RegisterStateWriter& writer, const RegisterStart& start,
                     bool local_served, WaitFunc wait = {});

  // The first state, written before the local socket is bound.
  void Announce();
  // Until the context ends, or the socket refused the daemon while the
  // local link is off (then that error).
  errors::Status Loop(const context::Context& ctx);

 private:
  void Failed(const context::Context& ctx, const errors::Error& err);
  errors::Status StopForbidden(const errors::Error& err);
  void OnRegistered();
  void OnSessionEnded(std::chrono::nanoseconds uptime, const errors::Error& err);

  RegisterResolver resolve_;
  RunFunc run_;
  RegisterStateWriter& writer_;
  WaitFunc wait_;
  std::string socket_;
  std::string source_;
  errors::Error start_err_;
  bool local_served_;
  bool must_resolve_ = false;
  long attempts_ = 0;
  std::chrono::nanoseconds backoff_ = std::chrono::seconds(1);
};

}  // namespace vormel::root_serve
