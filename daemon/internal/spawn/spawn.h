// The contract between the parts of a per-account child that serve clients
// (broker, protocol server, connection manager, messaging, agent state) and
// the tenant backend that owns sessions, harnesses and uploads on disk.
//
// One backend object implements every interface. Users get it as a
// HolderBackend and discover the optional capabilities with As<I>(); a
// feature whose capability is missing answers with an error reply, and the
// process lookups (LookupTerminal, LookupACPHarness) answer not found.
//
// Every operation names the account first; the backend refuses any account
// but its own. Session ids follow the session-folder rule, harness
// references are "<project>/<name>"; the backend checks both with its own
// texts. Results and errors are returned, never logged here. Every method
// is safe to call concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/endpoint_ref.h"
#include "core/protocol/harness.h"
#include "core/protocol/harness_turn.h"
#include "core/protocol/quota.h"
#include "core/protocol/session_records.h"
#include "core/protocol/stream.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/tenant_types/tenant_types.h"

namespace vormel::spawn {

// ---- Sentinels (compared through the wrap chain) ----

// ConnectHolder found no listener (socket missing or refused); the broker
// then re-establishes the session when it may.
extern const errors::Error ErrNoHolder;  // "spawn: no holder is listening on the session socket"
// The account has no reachable host in its graphical login session, or this
// daemon cannot start one there.
extern const errors::Error ErrNoAquaHost;
extern const errors::Error ErrAquaUnsupported;  // "aqua sessions are not supported by this daemon"
// The harness operations' refusals, wrapped with the harness reference.
extern const errors::Error ErrHarnessNotFound;  // "harness not found"
extern const errors::Error ErrHarnessNotLive;   // "harness not live"
extern const errors::Error ErrHarnessNotACP;    // "harness not acp"
// A user stop is final: such a session is never re-established or restarted.
extern const errors::Error ErrSessionStopped;
// A prompt or permission query reached no host that runs the harness, or
// the host reported the turn busy.
extern const errors::Error ErrNoTurn;              // "spawn: the harness takes no turn now"
extern const errors::Error ErrNoSuchPermission;    // "spawn: no such permission request"
extern const errors::Error ErrOptionNotOffered;    // "spawn: option not offered"
extern const errors::Error ErrPermissionAnswered;  // "spawn: permission request already answered"
extern const errors::Error ErrPermissionClosed;    // "spawn: permission request closed"
// A history search whose context ended before it finished; the history
// searcher's ErrCancelled itself.
extern const errors::Error& ErrSearchCancelled;  // "search cancelled"

// ---- The requested working directory ----

// A context together with the working directory a session.new asked for.
// A plain context converts to one without a directory.
class RequestContext {
 public:
  RequestContext(const context::Context& ctx) : ctx_(ctx) {}  // NOLINT: implicit by design
  RequestContext() = default;
  const context::Context& ctx() const { return ctx_; }
  operator const context::Context&() const { return ctx_; }  // NOLINT

 private:
  context::Context ctx_;
  std::optional<std::string> cwd_;
  friend RequestContext ContextWithCwd(const RequestContext& parent, std::string dir);
  friend std::optional<std::string> CwdFromContext(const RequestContext& ctx);
};

// The parent with the directory attached (checked by the caller with
// ValidateCwdShape).
RequestContext ContextWithCwd(const RequestContext& parent, std::string dir);
// The attached directory, or nothing.
std::optional<std::string> CwdFromContext(const RequestContext& ctx);

// The shape of a working-directory text, without touching the file system:
// empty (none asked for), or absolute and clean.
errors::Status ValidateCwdShape(std::string_view cwd);

// The failure of an operation whose context is already done: "spawn: <op>:
// context canceled" (op is "persist spawn", "re-establish" or "connect
// holder"); nothing while the context runs.
errors::Status CheckContext(const context::Context& ctx, std::string_view op);

// ---- Records that cross the interfaces ----

// An owned stream connection (a connected socket); closed on destruction.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { Close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership.
  int Release() { return std::exchange(fd_, -1); }
  void Close();

 private:
  int fd_ = -1;
};

// A writer the caller owns and must close.
class WriteCloser : public protocol::Writer {
 public:
  virtual errors::Status Close() = 0;
};

// A reader the caller owns and must close.
class ReadCloser : public protocol::Reader {
 public:
  virtual errors::Status Close() = 0;
};

struct HarnessRecord {
  protocol::HarnessInfo Info;
  std::string ID;
  std::string Dir;  // its record folder
};

struct HarnessStart {
  std::string Ref;
  std::string Cwd;
  std::vector<std::string> Argv;  // agent command line for the terminal transport
  tenant_types::WinSize Size;
  tenant_types::TermEnv Env;
  std::optional<protocol::EndpointRef> StartedBy;
  bool Aqua = false;
  std::string Transport;  // terminal or Agent Client Protocol
  std::string Agent;
  std::vector<std::string> AgentArgv;
  std::string MCPCommand;
  std::int64_t ContextTokens = 0;  // 0: none
};

struct PermissionEntry {
  std::string ID;
  std::string State;
  std::optional<protocol::PermissionRequest> Request;
  std::string Outcome;
  std::string Option;
  std::string By;
  std::string Reason;
};

struct PermissionSnapshot {
  std::uint64_t Version = 0;  // grows with every change
  bool Ended = false;         // no further requests will come
  std::vector<PermissionEntry> Entries;
};

struct PermissionAnswer {
  std::string ID;
  std::string Option;
  bool Refused = false;
  std::string By;
  std::string Reason;
};

struct TurnResult {
  std::string State;
  std::string StopReason;
  std::string Reason;
  std::string Ended;  // the harness's end status, "host-lost" when none was recorded
  bool operator==(const TurnResult&) const = default;
};

using Bytes = std::vector<std::uint8_t>;

// ---- Interfaces ----

class HolderBackend {
 public:
  virtual ~HolderBackend() = default;

  // Dialled with a 10 s limit; a missing listener wraps ErrNoHolder. The
  // caller writes the holder lead and owns the connection.
  virtual errors::Result<Conn> ConnectHolder(const RequestContext& ctx, std::string_view account,
                                             std::string_view sid) = 0;
  // Mode 1 records the session "closed", 2 "exited"; other modes fail
  // ("tenant/session: end: bad mode %d") without touching it.
  virtual errors::Status EndShell(const RequestContext& ctx, std::string_view account, std::string_view sid,
                                  std::uint8_t mode) = 0;
  // Every folder with a valid id and a readable meta.json; no sessions
  // folder is an empty list.
  virtual errors::Result<std::vector<session_metadata::SessionInfo>> ListSessions(const RequestContext& ctx,
                                                                                  std::string_view account) = 0;
  // "live" to "interrupted" only when the probe says the holder is gone.
  virtual errors::Status MarkInterrupted(const RequestContext& ctx, std::string_view account, std::string_view sid) = 0;
  // Creates the records and starts the holder; the working directory comes
  // from CwdFromContext. Returns the holder's process id.
  virtual errors::Result<int> PersistSpawn(const RequestContext& ctx, std::string_view account, std::string_view sid,
                                           tenant_types::WinSize size, const tenant_types::TermEnv& env,
                                           const tenant_types::TermColors& colors, bool aqua, std::string_view shell,
                                           std::string_view opened_kind) = 0;
  // Refused for a missing session, an answering holder or a "live" status.
  virtual errors::Status PurgeSession(const RequestContext& ctx, std::string_view account, std::string_view sid) = 0;
  virtual errors::Result<tenant_types::HistoryPage> ReadHistory(const RequestContext& ctx, std::string_view account,
                                                                std::string_view sid, std::int64_t first_line,
                                                                std::optional<std::int64_t> line_limit) = 0;
  virtual errors::Result<Bytes> ReadScrollback(const RequestContext& ctx, std::string_view account,
                                               std::string_view sid) = 0;
  virtual errors::Result<int> Reestablish(const RequestContext& ctx, std::string_view account, std::string_view sid,
                                          tenant_types::WinSize size, const tenant_types::TermEnv& env, bool aqua) = 0;
  // ValidateName, then under the record lock name and name_source "user"
  // (an empty name clears both).
  virtual errors::Status RenameSession(const RequestContext& ctx, std::string_view account, std::string_view sid,
                                       std::string_view name) = 0;
  virtual errors::Result<tenant_types::SessionMeta> SessionMeta(const RequestContext& ctx, std::string_view account,
                                                                std::string_view sid) = 0;
  virtual errors::Result<tenant_types::OutputSnapshot> SnapshotOutput(const RequestContext& ctx,
                                                                      std::string_view account, std::string_view sid,
                                                                      std::int64_t offset) = 0;
};

class HarnessBackend {
 public:
  virtual ~HarnessBackend() = default;

  // Refused when the account's session limit is reached.
  virtual errors::Status HarnessAdmitStream(std::string_view account) = 0;
  virtual errors::Result<Conn> HarnessConnect(std::string_view account, const spawn::HarnessRecord& record) = 0;
  virtual errors::Status HarnessEnd(std::string_view account, std::string_view ref,
                                    const std::optional<protocol::EndpointRef>& ended_by) = 0;
  virtual errors::Status HarnessEndProject(std::string_view account, std::string_view project) = 0;
  virtual errors::Result<tenant_types::HistoryPage> HarnessHistory(std::string_view account, std::string_view ref,
                                                                   std::int64_t first_line,
                                                                   std::optional<std::int64_t> line_limit) = 0;
  virtual errors::Result<tenant_types::OutputSnapshot> HarnessRead(std::string_view account, std::string_view ref) = 0;
  virtual errors::Result<spawn::HarnessRecord> HarnessRecord(std::string_view account, std::string_view ref) = 0;
  // Nothing when no harness has the id.
  virtual std::optional<spawn::HarnessRecord> HarnessRecordOfID(std::string_view account, std::string_view id) = 0;
  virtual errors::Result<std::vector<spawn::HarnessRecord>> HarnessRecords(std::string_view account,
                                                                           std::string_view project) = 0;
  virtual errors::Result<spawn::HarnessRecord> HarnessStart(std::string_view account,
                                                            const spawn::HarnessStart& start) = 0;
  // The count of open harness streams that HarnessAdmitStream consults.
  virtual void HarnessStreamsCountedBy(std::function<int()> count) = 0;
};

class HarnessTurns {
 public:
  virtual ~HarnessTurns() = default;
  virtual errors::Status HarnessCancel(std::string_view account, std::string_view ref) = 0;
  // ErrNoTurn when no host takes the prompt.
  virtual errors::Result<TurnResult> HarnessPrompt(std::string_view account, std::string_view ref,
                                                   std::string_view message_id, std::string_view prompt) = 0;
  // Not ended (and an empty result) while the harness starts or runs or
  // cannot be found.
  virtual std::pair<TurnResult, bool> HarnessTurnEnded(std::string_view account, std::string_view ref) = 0;
};

// (The interface is named apart from its HarnessPermissions method.)
class HarnessPermissionsBackend {
 public:
  virtual ~HarnessPermissionsBackend() = default;
  // One of the four permission sentinels, or another failure.
  virtual errors::Status HarnessAnswer(std::string_view account, std::string_view ref,
                                       const PermissionAnswer& answer) = 0;
  // Waits at most `wait` (whole seconds to the host) for a version above
  // `version`; a harness that is not starting or running fails with
  // "harness not live".
  virtual errors::Result<PermissionSnapshot> HarnessPermissions(std::string_view account, std::string_view ref,
                                                                std::uint64_t version,
                                                                std::chrono::nanoseconds wait) = 0;
};

class HarnessTranscripts {
 public:
  virtual ~HarnessTranscripts() = default;
  virtual bool HarnessRecordLive(std::string_view record_dir) = 0;
  virtual errors::Result<tenant_types::HistoryPage> HarnessTranscript(std::string_view account, std::string_view ref,
                                                                      std::int64_t first_line,
                                                                      std::int64_t line_count) = 0;
  virtual errors::Result<std::string> HarnessTranscriptDir(std::string_view account, std::string_view ref) = 0;
  virtual errors::Result<tenant_types::HistoryPage> HarnessTranscriptPage(std::string_view transcript_dir,
                                                                          std::int64_t first_line,
                                                                          std::int64_t line_count) = 0;
};

class HarnessQuotaAsker {
 public:
  virtual ~HarnessQuotaAsker() = default;
  // A reading from the host of a live ACP harness of one of the agents (15 s
  // per host); nothing when none answers.
  virtual errors::Result<std::optional<protocol::HarnessQuota>> HarnessQuota(
      std::string_view account, const std::vector<std::string>& agents) = 0;
};

// Where a session's folder is, for the broker's side records of a session
// (last attach, take log, joins, roles). The folder need not exist yet.
class SessionDirResolver {
 public:
  virtual ~SessionDirResolver() = default;
  // Refuses another account and a malformed id; a missing session may wrap
  // errors::ErrNotExist.
  virtual errors::Result<std::string> SessionDir(std::string_view account, std::string_view sid) = 0;
};

// Newest-first search of a session's transcript, for session.search.
class HistorySearcher {
 public:
  virtual ~HistorySearcher() = default;
  // One page of matches of the session's transcript; ErrSearchCancelled
  // when ctx ends first.
  virtual errors::Result<protocol::SessionSearchResponse> SearchHistory(const RequestContext& ctx,
                                                                        std::string_view account, std::string_view sid,
                                                                        const protocol::SessionSearchRequest& req) = 0;
};

// An automatic name never replaces one the user chose. Renamed is reported
// even when saving the name failed.
struct AutoRename {
  bool renamed = false;
  errors::Error err;
};
class AutoRenamer {
 public:
  virtual ~AutoRenamer() = default;
  virtual AutoRename AutoRenameSession(const RequestContext& ctx, std::string_view account, std::string_view sid,
                                       std::string_view name) = 0;
};

class HarnessIDResolver {
 public:
  virtual ~HarnessIDResolver() = default;
  // The reference of the harness with this id; nothing when none has it.
  virtual std::optional<std::string> HarnessRefOf(std::string_view account, std::string_view id) = 0;
};

class HarnessLister {
 public:
  virtual ~HarnessLister() = default;
  // Newest first; an empty project lists every project.
  virtual errors::Result<std::vector<protocol::HarnessInfo>> HarnessList(std::string_view account,
                                                                         std::string_view project) = 0;
};

// What a download stream reads. A stat of a path the backend refuses comes
// with the filled result (Err says why) and an error.
struct StatAnswer {
  tenant_types::StatResult result;
  errors::Error err;
};
class DownloadBackend {
 public:
  virtual ~DownloadBackend() = default;
  virtual errors::Result<std::unique_ptr<ReadCloser>> ReadBlob(const RequestContext& ctx, std::string_view account,
                                                               const tenant_types::ReadRequest& req) = 0;
  virtual StatAnswer Stat(const RequestContext& ctx, std::string_view account, std::string_view path) = 0;
};

class TerminalBackend {
 public:
  virtual ~TerminalBackend() = default;
  // The session whose shell is pid ("s"), else the harness whose agent is
  // pid ("h", agent).
  virtual std::optional<tenant_types::Terminal> TerminalOf(std::string_view account, int pid) = 0;
};

class ACPAncestryBackend {
 public:
  virtual ~ACPAncestryBackend() = default;
  // The ACP harness whose agent is an ancestor of pid.
  virtual std::optional<tenant_types::Terminal> ACPHarnessOf(std::string_view account, int pid) = 0;
};

// Upload storage: names are checked and placed inside the account's upload
// tree by the backend.
class BlobBackend {
 public:
  virtual ~BlobBackend() = default;
  virtual errors::Status WriteBlob(const RequestContext& ctx, std::string_view account, std::string_view name,
                                   const Bytes& data) = 0;
};

class AppendBackend {
 public:
  virtual ~AppendBackend() = default;
  // Appends to a part file that must be exactly `offset` bytes long.
  virtual errors::Result<std::unique_ptr<WriteCloser>> Append(const RequestContext& ctx, std::string_view account,
                                                              std::string_view name, std::string_view part,
                                                              std::int64_t offset) = 0;
  virtual errors::Status Finalize(const RequestContext& ctx, std::string_view account, std::string_view name,
                                  std::string_view part) = 0;
  virtual errors::Status RemovePart(const RequestContext& ctx, std::string_view account, std::string_view part) = 0;
};

class ArchiveBackend {
 public:
  virtual ~ArchiveBackend() = default;
  virtual errors::Result<std::unique_ptr<WriteCloser>> ExtractMember(const RequestContext& ctx,
                                                                     std::string_view account,
                                                                     std::string_view archive_base,
                                                                     std::string_view member, bool directory) = 0;
  virtual errors::Status RemoveDir(const RequestContext& ctx, std::string_view account,
                                   std::string_view archive_base) = 0;
  virtual errors::Status RenameDir(const RequestContext& ctx, std::string_view account, std::string_view archive_base,
                                   std::string_view final_name) = 0;
};

class ResumeBackend {
 public:
  virtual ~ResumeBackend() = default;
  virtual errors::Result<std::int64_t> PartSize(const RequestContext& ctx, std::string_view account,
                                                std::string_view part) = 0;
  virtual errors::Result<Bytes> ReadPartRecord(const RequestContext& ctx, std::string_view account,
                                               std::string_view part) = 0;
  virtual errors::Status WritePartRecord(const RequestContext& ctx, std::string_view account, std::string_view part,
                                         const Bytes& data) = 0;
  virtual errors::Status RemovePartRecord(const RequestContext& ctx, std::string_view account,
                                          std::string_view part) = 0;
};

// ---- Capability discovery ----

// The same backend object as interface I, or null when it lacks it.
template <class I>
I* As(HolderBackend* backend) {
  return dynamic_cast<I*>(backend);
}

// Process lookups: a backend without the capability finds nothing.
std::optional<tenant_types::Terminal> LookupTerminal(HolderBackend* backend, std::string_view account, int pid);
std::optional<tenant_types::Terminal> LookupACPHarness(HolderBackend* backend, std::string_view account, int pid);

}  // namespace vormel::spawn
