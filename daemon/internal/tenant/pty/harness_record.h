// Harness records on disk: the harness id, the project key, the account's
// harness root with its project folders and record folders, and
// harness.json, the record every process of a harness reads and writes.
// The harness host creates folders and records; the account's child
// resolves, lists and rewrites them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/protocol/endpoint_ref.h"

namespace vormel::tenant::pty {

extern const errors::Error ErrSocketPathTooLong;       // "tenant/pty: unix socket path too long"
extern const errors::Error ErrHarnessProjectMismatch;  // "tenant/pty: harness project folder names another project"
extern const errors::Error ErrHarnessRecordOtherID;    // "tenant/pty: harness record holds another id"
extern const errors::Error ErrHarnessRecordDirExists;  // "tenant/pty: harness record folder already exists"

// The longest unix socket path bound or dialled here: sun_path's 104 bytes
// less the terminating zero, the smallest limit of the systems served.
inline constexpr std::size_t kMaxSocketPath = 103;

inline constexpr std::string_view kHarnessStarting = "starting";
inline constexpr std::string_view kHarnessRunning = "running";
inline constexpr std::string_view kHarnessExited = "exited";
inline constexpr std::string_view kHarnessInterrupted = "interrupted";

inline constexpr std::string_view kRestartPending = "pending";
inline constexpr std::string_view kRestartStarted = "started";
inline constexpr std::string_view kRestartNot = "not";

// The restart sweep's mark on an interrupted run.
struct HarnessRestart {
  std::int64_t at = 0;  // Unix seconds
  std::int64_t of = 0;  // started_at of the run the mark is about
  std::string state;    // pending, started, not
  std::string not_reason;

  bool operator==(const HarnessRestart&) const = default;

  VORMEL_JSON(HarnessRestart, "pty.HarnessRestart", json::F(&S::at, "at"), json::F(&S::of, "of", json::OmitEmpty),
              json::F(&S::state, "state", json::OmitEmpty), json::F(&S::not_reason, "not", json::OmitEmpty));
};

// harness.json. Keys in this order; decoding ignores unknown keys.
struct HarnessRecord {
  std::string id;
  std::string name;
  std::string project;
  std::vector<std::string> argv;
  std::string cwd;
  std::string state;
  std::optional<json::Int> exit_code;
  std::string exit_code_unknown_reason;
  std::int64_t started_at = 0;  // Unix seconds
  std::int64_t ended_at = 0;
  json::Int host_pid = 0;
  json::Int program_pid = 0;
  bool aqua = false;
  std::string interrupt_reason;
  std::optional<protocol::EndpointRef> started_by;
  std::string transport;  // "acp", or empty for a terminal harness
  std::string agent;
  std::string end_reason;
  std::int64_t restored_at = 0;
  std::optional<HarnessRestart> restart;
  std::int64_t context_tokens = 0;

  bool operator==(const HarnessRecord&) const = default;

  VORMEL_JSON(HarnessRecord, "pty.HarnessRecord", json::F(&S::id, "id"), json::F(&S::name, "name"),
              json::F(&S::project, "project"), json::F(&S::argv, "argv"), json::F(&S::cwd, "cwd"),
              json::F(&S::state, "state"), json::F(&S::exit_code, "exit_code", json::OmitEmpty),
              json::F(&S::exit_code_unknown_reason, "exit_code_unknown_reason", json::OmitEmpty),
              json::F(&S::started_at, "started_at"), json::F(&S::ended_at, "ended_at", json::OmitEmpty),
              json::F(&S::host_pid, "host_pid"), json::F(&S::program_pid, "program_pid"), json::F(&S::aqua, "aqua"),
              json::F(&S::interrupt_reason, "interrupt_reason", json::OmitEmpty),
              json::F(&S::started_by, "started_by", json::OmitEmpty),
              json::F(&S::transport, "transport", json::OmitEmpty), json::F(&S::agent, "agent", json::OmitEmpty),
              json::F(&S::end_reason, "end_reason", json::OmitEmpty),
              json::F(&S::restored_at, "restored_at", json::OmitEmpty),
              json::F(&S::restart, "restart", json::OmitEmpty),
              json::F(&S::context_tokens, "context_tokens", json::OmitEmpty));
};

// 32 lower-case hex digits.
errors::Status validateHarnessID(std::string_view id);
errors::Result<std::string> newHarnessID();
// The first 12 hex digits of the SHA-256 of the project id.
std::string harnessProjectKey(std::string_view project);

struct harnessPaths {
  std::string root;         // the account's harness root
  std::string project_dir;  // root / project key
  std::string host_sock;    // project_dir / host.sock
  std::string record_dir;   // project_dir / first 16 digits of the id (empty without an id)
  std::string record_sock;  // record_dir / sock
};
errors::Result<harnessPaths> harnessPathsFor(std::string_view account, std::string_view home, std::string_view project,
                                             std::string_view id);

// The first path over kMaxSocketPath bytes fails, naming the running system.
errors::Status refuseLongSocketPaths(const std::vector<std::string>& paths);

// Creates the harness root and the project folder as needed and claims the
// folder for the project; the project folder.
errors::Result<std::string> PrepareHarnessProject(std::string_view account, std::string_view home,
                                                  std::string_view project);
// The folder of a project that was prepared before; creates nothing.
errors::Result<std::string> harnessProjectDir(std::string_view account, std::string_view home,
                                              std::string_view project);
// What the folder's project file holds (at most 256 bytes).
errors::Result<std::string> ReadHarnessProject(std::string_view project_dir);
// The same for an open project folder; shown names the folder in errors.
errors::Result<std::string> ReadHarnessProjectAt(int project_fd, std::string_view shown);
errors::Status checkHarnessProject(std::string_view project_dir, std::string_view project);
// The record folder of a harness id, checked against its record.
errors::Result<std::string> harnessRecordDir(std::string_view account, std::string_view home, std::string_view project,
                                             std::string_view id);

// The creating steps, with the umask at 0: root, project folder and claim;
// makeHarnessFolders also creates the record folder, which must be new.
errors::Status makeHarnessProject(std::string_view project, const harnessPaths& p);
errors::Status makeHarnessFolders(std::string_view project, const harnessPaths& p);

errors::Status saveHarnessRecordFile(const std::string& record_dir, const HarnessRecord& rec);
// Every writer of harness.json goes through this value.
extern std::function<errors::Status(const std::string& record_dir, const HarnessRecord& rec)> saveHarnessRecord;
// Reads harness.json without following a link or blocking on a FIFO.
errors::Result<HarnessRecord> loadHarnessRecord(const std::string& record_dir);

}  // namespace vormel::tenant::pty
