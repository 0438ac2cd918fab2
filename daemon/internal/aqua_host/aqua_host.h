// The exchange with an account's host in its graphical login session: one
// spawn request and one reply per connection on the host's socket, and the
// kick-start through launchctl that brings a per-account launch agent up
// when its socket does not answer. Both sides share the records; this is
// also the daemon's client side.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/json/json.h"

namespace vormel::aqua_host {

extern const errors::Error ErrNoHostAnswering;    // "aqua_host: no aqua host answering"
extern const errors::Error ErrNoValidReply;       // "aqua_host: no valid reply from the aqua host"
extern const errors::Error ErrHostOtherUID;       // "aqua_host: the host socket is served by another uid"
extern const errors::Error ErrNoHostAvailable;    // "aqua_host: no aqua host available"
extern const errors::Error ErrHarnessHostFields;  // "aqua_host: a harness host request carries only ..."
// Matched by every host refusal (a reply with an error text).
extern const errors::Error ErrHostRefused;

inline constexpr std::string_view kKindHarnessHost = "harness_host";
inline constexpr std::size_t kMaxReply = 4096;

struct SpawnRequest {
  std::string Sid;
  bool Reestablish = false;
  std::uint16_t Cols = 0;
  std::uint16_t Rows = 0;
  std::string Term;
  std::string ColorTerm;
  std::string Lang;
  std::string HolderVersion;
  std::string FG;
  std::string BG;
  std::string Cursor;
  std::string Shell;
  std::string OpenedKind;
  std::string Cwd;
  std::string DataDir;
  std::string Kind;  // "" (a holder) or "harness_host"
  std::string Project;
  std::string Mode;

  errors::Status Validate() const;
  // What the host runs: the daemon's holder or harness-host mode.
  std::vector<std::string> HolderArgv() const;
  std::vector<std::string> HarnessHostArgv() const;

  bool operator==(const SpawnRequest&) const = default;

  VORMEL_JSON(SpawnRequest, "aqua_host.SpawnRequest", json::F(&S::Sid, "sid"),
              json::F(&S::Reestablish, "reestablish", json::OmitEmpty), json::F(&S::Cols, "cols"),
              json::F(&S::Rows, "rows"), json::F(&S::Term, "term", json::OmitEmpty),
              json::F(&S::ColorTerm, "color_term", json::OmitEmpty), json::F(&S::Lang, "lang", json::OmitEmpty),
              json::F(&S::HolderVersion, "holder_version", json::OmitEmpty), json::F(&S::FG, "fg", json::OmitEmpty),
              json::F(&S::BG, "bg", json::OmitEmpty), json::F(&S::Cursor, "cursor", json::OmitEmpty),
              json::F(&S::Shell, "shell", json::OmitEmpty), json::F(&S::OpenedKind, "opened_kind", json::OmitEmpty),
              json::F(&S::Cwd, "cwd", json::OmitEmpty), json::F(&S::DataDir, "data_dir", json::OmitEmpty),
              json::F(&S::Kind, "kind", json::OmitEmpty), json::F(&S::Project, "project", json::OmitEmpty),
              json::F(&S::Mode, "mode", json::OmitEmpty));
};

// The bare JSON object, no trailing newline.
errors::Result<std::string> EncodeSpawnRequest(const SpawnRequest& req);

struct SpawnReply {
  bool OK = false;
  json::Int Pid = 0;
  std::string Error;
  std::string Build;

  VORMEL_JSON(SpawnReply, "aqua_host.SpawnReply", json::F(&S::OK, "ok", json::OmitEmpty),
              json::F(&S::Pid, "pid", json::OmitEmpty), json::F(&S::Error, "error", json::OmitEmpty),
              json::F(&S::Build, "build", json::OmitEmpty));
};

// The host's refusal: "aqua_host: host refused the spawn: <Text>".
struct HostError {
  std::string Text;
  std::string Build;
  errors::Error AsError() const;
};

// No host could be brought up; counts as ErrNoHostAvailable.
struct NotAvailableError {
  int ExitCode = 0;
  std::string Output;
  std::string Reason;
  errors::Error AsError() const;
};

// What a failure was, beyond its error: filled when the failure is a host
// refusal or a host that could not be brought up.
struct Failure {
  std::optional<HostError> host;
  std::optional<NotAvailableError> not_available;
};

struct Client {
  std::string SocketPath;
  std::int64_t UID = 0;
  std::chrono::nanoseconds Timeout{0};  // zero or less: the default exchange limit
  // The peer's uid and whether it was reported; unset: the kernel's answer.
  std::function<std::optional<uid_t>(int fd)> peerUID;

  errors::Result<int> Spawn(const context::Context& ctx, const SpawnRequest& req, Failure* why = nullptr) const;
};

struct Starter {
  std::string Launchctl;
  std::int64_t UID = 0;
  std::string Label;
  std::string SocketPath;
  std::chrono::nanoseconds Wait{0};  // zero or less: 5 s

  errors::Status Ensure(const context::Context& ctx, Failure* why = nullptr) const;
};

// A unix stream connection to path succeeds within 500 ms (closed at once).
bool answering(const std::string& path);

}  // namespace vormel::aqua_host
