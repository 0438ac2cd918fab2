// An in-memory tenant backend for tests of the broker, the protocol server
// and the other users of the backend interfaces. Sessions and harnesses
// live in maps; "holders" are socket pairs whose far end the test takes
// with TakeHolderPeer. FakeHolderBackend implements only the session
// interface (to test features whose optional capability is missing);
// FakeBackend adds harnesses, turns, permissions, process lookups and blob
// uploads. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/internal/spawn/spawn.h"

namespace vormel::testsupport {

class FakeHolderBackend : public spawn::HolderBackend {
 public:
  // The one account this backend serves; others are refused.
  explicit FakeHolderBackend(std::string account);

  // The default TERM for sessions whose request gives none.
  static constexpr std::string_view kDefaultTerm = "xterm-256color";

  // ---- Test controls ----
  // Whether an Aqua host is there; without one an Aqua spawn is downgraded.
  void SetAquaHost(bool present);
  // Makes a session's holder answer or not (a gone holder refuses dials).
  void SetHolderAlive(std::string_view sid, bool alive);
  void SetScrollback(std::string_view sid, std::string data);
  void SetHistory(std::string_view sid, std::vector<std::string> lines);
  // The far end of the last holder connection made for a session, or -1.
  // The caller owns it.
  int TakeHolderPeer(std::string_view sid);
  std::optional<session_metadata::Meta> MetaOf(std::string_view sid);
  // How many holders were started (spawns and re-establishes).
  int HolderStarts();
  // Changes a session's meta.json record in place (status, stopped_at,
  // holder_version, ...).
  void UpdateMeta(std::string_view sid, const std::function<void(session_metadata::Meta&)>& change);
  // A probe that neither reaches the holder nor finds it gone (a time-out).
  void SetProbeUnknown(std::string_view sid, bool unknown);
  // The holder_version given to holders started from now on ("fake" at first).
  void SetNewHolderVersion(std::string version);
  // The next calls of an operation ("ListSessions", "ConnectHolder",
  // "Reestablish", "PurgeSession", "MarkInterrupted", "PersistSpawn") fail
  // with err; the empty error clears it.
  void SetFailure(std::string_view op, errors::Error err);
  // How many times an operation was called.
  int Calls(std::string_view op);
  // Each new holder connection's far end goes to fn (which owns it) instead
  // of being kept for TakeHolderPeer. Called without the backend's lock.
  void SetOnConnect(std::function<void(std::string_view sid, int peer)> fn);

  // ---- HolderBackend ----
  errors::Result<spawn::Conn> ConnectHolder(const spawn::RequestContext& ctx, std::string_view account,
                                            std::string_view sid) override;
  errors::Status EndShell(const spawn::RequestContext& ctx, std::string_view account, std::string_view sid,
                          std::uint8_t mode) override;
  errors::Result<std::vector<session_metadata::SessionInfo>> ListSessions(const spawn::RequestContext& ctx,
                                                                          std::string_view account) override;
  errors::Status MarkInterrupted(const spawn::RequestContext& ctx, std::string_view account,
                                 std::string_view sid) override;
  errors::Result<int> PersistSpawn(const spawn::RequestContext& ctx, std::string_view account, std::string_view sid,
                                   tenant_types::WinSize size, const tenant_types::TermEnv& env,
                                   const tenant_types::TermColors& colors, bool aqua, std::string_view shell,
                                   std::string_view opened_kind) override;
  errors::Status PurgeSession(const spawn::RequestContext& ctx, std::string_view account,
                              std::string_view sid) override;
  errors::Result<tenant_types::HistoryPage> ReadHistory(const spawn::RequestContext& ctx, std::string_view account,
                                                        std::string_view sid, std::int64_t first_line,
                                                        std::optional<std::int64_t> line_limit) override;
  errors::Result<spawn::Bytes> ReadScrollback(const spawn::RequestContext& ctx, std::string_view account,
                                              std::string_view sid) override;
  errors::Result<int> Reestablish(const spawn::RequestContext& ctx, std::string_view account, std::string_view sid,
                                  tenant_types::WinSize size, const tenant_types::TermEnv& env, bool aqua) override;
  errors::Status RenameSession(const spawn::RequestContext& ctx, std::string_view account, std::string_view sid,
                               std::string_view name) override;
  errors::Result<tenant_types::SessionMeta> SessionMeta(const spawn::RequestContext& ctx, std::string_view account,
                                                        std::string_view sid) override;
  errors::Result<tenant_types::OutputSnapshot> SnapshotOutput(const spawn::RequestContext& ctx,
                                                              std::string_view account, std::string_view sid,
                                                              std::int64_t offset) override;

 protected:
  struct Session {
    session_metadata::Meta meta;
    bool alive = false;
    bool probe_unknown = false;
    std::string scrollback;
    std::vector<std::string> history;
    int peer = -1;
  };

  errors::Status CheckAccount(std::string_view account) const;
  // Counts the call; the injected failure of op, if any. Under mu_.
  errors::Status Enter(std::string_view op);
  // Session lookup under mu_.
  errors::Result<Session*> Find(std::string_view sid);
  int StartHolder(Session& s, tenant_types::WinSize size, const tenant_types::TermEnv& env, bool aqua);

  const std::string account_;
  std::mutex mu_;
  std::map<std::string, Session, std::less<>> sessions_;
  bool aqua_host_ = true;
  int next_pid_ = 1000;
  int holder_starts_ = 0;
  std::string new_holder_version_ = "fake";
  std::map<std::string, errors::Error, std::less<>> failures_;
  std::map<std::string, int, std::less<>> calls_;
  std::function<void(std::string_view, int)> on_connect_;
  std::string session_root_;  // set through FakeBackend::SetSessionRoot
  // Writes <root>/<sid>/meta.json when a root is set. Under mu_.
  void SaveMeta(const Session& s);
};

class FakeBackend : public FakeHolderBackend,
                    public spawn::HarnessBackend,
                    public spawn::HarnessTurns,
                    public spawn::HarnessPermissionsBackend,
                    public spawn::TerminalBackend,
                    public spawn::BlobBackend,
                    public spawn::SessionDirResolver {
 public:
  explicit FakeBackend(std::string account);

  // ---- Test controls ----
  void SetSessionLimit(int limit);  // streams admitted while count() < limit
  // Marks a harness ended with an end status ("" records none).
  void EndHarnessWith(std::string_view ref, std::string_view end_status);
  void SetHarnessAgentPID(std::string_view ref, int pid);
  // What HarnessRead answers for the harness: data from offset baseline.
  void SetHarnessOutput(std::string_view ref, std::string_view data, std::int64_t baseline);
  void AddPermissionRequest(std::string_view ref, const protocol::PermissionRequest& request);
  void ClosePermissionRequest(std::string_view ref, std::string_view id);
  std::optional<spawn::Bytes> Blob(std::string_view name);
  // Session folders are <root>/<sid> (created on spawn, with a meta.json
  // kept in step with the record); without a root SessionDir fails.
  void SetSessionRoot(std::string root);

  // ---- HarnessBackend ----
  errors::Status HarnessAdmitStream(std::string_view account) override;
  errors::Result<spawn::Conn> HarnessConnect(std::string_view account, const spawn::HarnessRecord& record) override;
  errors::Status HarnessEnd(std::string_view account, std::string_view ref,
                            const std::optional<protocol::EndpointRef>& ended_by) override;
  errors::Status HarnessEndProject(std::string_view account, std::string_view project) override;
  errors::Result<tenant_types::HistoryPage> HarnessHistory(std::string_view account, std::string_view ref,
                                                           std::int64_t first_line,
                                                           std::optional<std::int64_t> line_limit) override;
  errors::Result<tenant_types::OutputSnapshot> HarnessRead(std::string_view account, std::string_view ref) override;
  errors::Result<spawn::HarnessRecord> HarnessRecord(std::string_view account, std::string_view ref) override;
  std::optional<spawn::HarnessRecord> HarnessRecordOfID(std::string_view account, std::string_view id) override;
  errors::Result<std::vector<spawn::HarnessRecord>> HarnessRecords(std::string_view account,
                                                                   std::string_view project) override;
  errors::Result<spawn::HarnessRecord> HarnessStart(std::string_view account,
                                                    const spawn::HarnessStart& start) override;
  void HarnessStreamsCountedBy(std::function<int()> count) override;

  // ---- HarnessTurns ----
  errors::Status HarnessCancel(std::string_view account, std::string_view ref) override;
  errors::Result<spawn::TurnResult> HarnessPrompt(std::string_view account, std::string_view ref,
                                                  std::string_view message_id, std::string_view prompt) override;
  std::pair<spawn::TurnResult, bool> HarnessTurnEnded(std::string_view account, std::string_view ref) override;

  // ---- HarnessPermissionsBackend ----
  errors::Status HarnessAnswer(std::string_view account, std::string_view ref,
                               const spawn::PermissionAnswer& answer) override;
  errors::Result<spawn::PermissionSnapshot> HarnessPermissions(std::string_view account, std::string_view ref,
                                                               std::uint64_t version,
                                                               std::chrono::nanoseconds wait) override;

  // ---- TerminalBackend ----
  std::optional<tenant_types::Terminal> TerminalOf(std::string_view account, int pid) override;

  // ---- SessionDirResolver ----
  errors::Result<std::string> SessionDir(std::string_view account, std::string_view sid) override;

  // ---- BlobBackend ----
  errors::Status WriteBlob(const spawn::RequestContext& ctx, std::string_view account, std::string_view name,
                           const spawn::Bytes& data) override;

 private:
  struct Harness {
    spawn::HarnessRecord record;
    std::string end_status;
    int agent_pid = 0;
    std::vector<std::string> prompts;
    spawn::PermissionSnapshot permissions;
    tenant_types::OutputSnapshot output;
  };
  static bool Live(const Harness& h);
  errors::Result<Harness*> FindHarness(std::string_view ref);

  std::condition_variable changed_;
  std::map<std::string, Harness, std::less<>> harnesses_;
  std::map<std::string, spawn::Bytes, std::less<>> blobs_;
  std::function<int()> stream_count_;
  int session_limit_ = 1 << 30;
  int next_harness_id_ = 1;
};

}  // namespace vormel::testsupport
