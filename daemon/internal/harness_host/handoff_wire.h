// The hand-off connection between an old host and the newer host taking
// its harnesses over: JSON messages with descriptors, step bytes that order
// the commit, and the new host's pid, each bounded by its own deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "daemon/internal/fdpass/fdpass.h"
#include "daemon/internal/harness_host/acp.h"
#include "daemon/internal/tenant/pty/harness_record.h"

namespace vormel::harness_host {

// Every step of the conversation gets this long.
inline constexpr std::chrono::seconds kHandoffStep{20};
// The most harnesses of each kind one hand-off carries.
inline constexpr json::Int kMaxHandoffHarnesses = 1024;
// The first protocol that may carry ACP harnesses.
inline constexpr json::Int kHandoffACPProtocol = 3;

inline constexpr char kStepArrived = 'A';
inline constexpr char kStepCommit = 'C';
inline constexpr char kStepDone = 'D';

struct handoffHello {
  json::Int protocol = 0;
  std::string project;
  std::string version;
  json::Int count = 0;
  json::Int acp_count = 0;

  // The receiving host's acceptance rules; the first failure wraps
  // ErrHandoffRefused.
  errors::Status check(const std::string& project) const;

  VORMEL_JSON(handoffHello, "harness_host.handoffHello", json::F(&S::protocol, "protocol"),
              json::F(&S::project, "project"), json::F(&S::version, "version"), json::F(&S::count, "count"),
              json::F(&S::acp_count, "acp_count", json::OmitEmpty));
};

struct handoffState {
  tenant::pty::HarnessRecord record;
  std::optional<acpSidecar> acp;
  std::string token;

  VORMEL_JSON(handoffState, "harness_host.handoffState", json::F(&S::record, "record"),
              json::F(&S::acp, "acp", json::OmitEmpty), json::F(&S::token, "token", json::OmitEmpty));
};

// The protocols this build speaks.
std::span<const json::Int> handoffProtocols();

template <class T>
errors::Status sendJSON(int conn, std::span<const int> files, const T& v) {
  auto text = json::Marshal(v);
  if (!text) return errors::Fail(text.error());
  return fdpass::SendFiles(conn, files, *text, fdpass::After(kHandoffStep));
}

errors::Result<std::vector<fdpass::File>> recvJSONInto(int conn, int want,
                                                       const std::function<errors::Status(std::string_view)>& decode);
template <class T>
errors::Result<std::vector<fdpass::File>> recvJSON(int conn, int want, T& dst) {
  return recvJSONInto(conn, want, [&dst](std::string_view p) { return json::Unmarshal(p, dst); });
}

errors::Status writeStep(int conn, char step);
errors::Status expectStep(int conn, char step, std::chrono::nanoseconds limit);
errors::Status writePID(int conn, pid_t pid);
errors::Result<pid_t> readPID(int conn);

}  // namespace vormel::harness_host
