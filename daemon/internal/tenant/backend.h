// The one object through which a per-account child reaches the account's
// sessions, holders, harnesses, uploads and downloads. It forwards to the
// packages that do the work and adds the choice between starting a holder
// in the account's graphical login session (through its host there) and
// starting it directly, with the fall-back from the first to the second.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/internal/aqua_host/aqua_host.h"
#include "daemon/internal/spawn/spawn.h"
#include "daemon/internal/spawn/turn_start.h"
#include "daemon/internal/tenant/account/account.h"
#include "daemon/internal/tenant/harness/hosts.h"

namespace vormel::tenant {

// Default terminal type: term_ starts from it, and the tests expect a start whose TermEnv has an
// empty Term to reach the holder or the host request as xterm-256color, while an explicit value
// such as vt100 is passed on unchanged.
inline constexpr std::string_view kDefaultTerm = "xterm-256color";
// Ten seconds, the same length that settleWait's own comment gives for a zero or negative value.
inline constexpr std::chrono::seconds kSettleWait{10};

// How a holder or harness host is started in the graphical login session.
struct aquaRoute {
  // Path of the program the route runs; the tests use /bin/true, which exits successfully and does
  // nothing.
  std::string launchctl;
  // Called each time the label is needed, so the label can be computed at use.
  std::function<std::string()> label;
  // Maps an account name and home folder to the path of that account's host socket, or to an
  // error; the tests return a socket in a scratch folder.
  std::function<errors::Result<std::string>(std::string_view name, std::string_view home)> socket;
  // A duration in nanoseconds, so any std::chrono duration converts into it.
  std::chrono::nanoseconds startWait{0};  // zero: the starter's 5 s
  // Reports the uid serving the other end of a connected socket; the tests expect a uid other than
  // the account's (12345 against 4321) to fail the start with both ErrNoAquaHost and
  // aqua_host::ErrHostOtherUID, with nothing sent to the host and no System start.
  std::function<std::optional<uid_t>(int fd)> peerUID;
  // The tests set 300 ms, so each lost-reply case waits about 0.3 s for a holder to appear instead
  // of the full default.
  std::chrono::nanoseconds settleWait{0};  // zero or less: 10 s
  // Brings the host up; unset: the starter's Ensure.
  std::function<errors::Status(const context::Context&, const aqua_host::Starter&, aqua_host::Failure*)> ensure;

  // The start hook for harness hosts of the Aqua domain: the host's pid.
  errors::Result<int> startHarnessHost(const account::ResolvedUser& user, std::string_view home,
                                       std::string_view project, std::string_view mode) const;

  // The spawn exchange with one retry when the host vanished between the
  // probe and the connect.
  errors::Result<int> spawnThroughHost(const context::Context& ctx, std::int64_t uid, const std::string& path,
                                       const aqua_host::SpawnRequest& req, aqua_host::Failure* why) const;
  // A lost reply: the holder the host may have started, within the wait.
  std::optional<int> settleNoReply(const context::Context& ctx, std::string_view name, std::string_view home,
                                   const errors::Error& failure, const aqua_host::SpawnRequest& req) const;
  // Builds the error for a request that the host refused; in the tests a refusal such as "no such
  // shell" surfaces as "aqua_host: host refused the spawn: ..." under the aqua genesis prefix, is
  // logged, and is never followed by a System start.
  errors::Error refuse(const context::Context& ctx, std::string_view key, std::string_view value, std::string_view what,
                       std::int64_t uid, const errors::Error& failure, const aqua_host::Failure& why) const;
};

// Whether a failed Aqua start may fall back to a System start.
bool noAquaHost(const context::Context& ctx, const errors::Error& err);

// One object implements every spawn interface the child serves, so the same instance is handed to
// each consumer as whichever interface it needs; its only state is the terminal default, the
// version and the optional Aqua route, plus the public test hooks.
class Backend final : public spawn::HolderBackend,
                      public spawn::HarnessBackend,
                      public spawn::HarnessTurns,
                      public spawn::HarnessTurnStart,
                      public spawn::HarnessPermissionsBackend,
                      public spawn::HarnessTranscripts,
                      public spawn::HarnessQuotaAsker,
                      public spawn::TerminalBackend,
                      public spawn::ACPAncestryBackend,
                      public spawn::BlobBackend,
                      public spawn::AppendBackend,
                      public spawn::ArchiveBackend,
                      public spawn::ResumeBackend,
                      public spawn::DownloadBackend,
                      public spawn::SessionDirResolver,
                      public spawn::HistorySearcher,
                      public spawn::HarnessIDResolver,
                      public spawn::HarnessLister,
                      public spawn::AutoRenamer {
 public:
  // With std::nullopt there is no Aqua route: the tests expect an Aqua start to fail with
  // spawn::ErrAquaUnsupported and not fall back to a System start.
  explicit Backend(std::optional<aquaRoute> aqua);

  // Set before the object is shared.
  void SetVersion(std::string version) { version_ = std::move(version); }
  // The version string set by SetVersion, empty until then; the tests see it sent as
  // holder_version in the host request and passed to the System starts.
  const std::string& version() const { return version_; }
  // The serving data directory that holder starts pass on (process-wide).
  void SetDataDir(std::string dir);
  // Declared by no interface; for its own account and a since of 1, the tests expect success.
  errors::Status HarnessSweep(const context::Context& ctx, std::string_view account, std::int64_t since);

  // HolderBackend
  errors::Result<spawn::Conn> ConnectHolder(const spawn::RequestContext& ctx, std::string_view account,
                                            std::string_view sid) override;
  // mode picks the kind of end; in the tests session::kEndClose stops the session so that a later
  // Reestablish fails with ErrSessionStopped, and a following kEndExit fails with an error that
  // wraps that same text.
  errors::Status EndShell(const spawn::RequestContext& ctx, std::string_view account, std::string_view sid,
                          std::uint8_t mode) override;
  errors::Result<std::vector<session_metadata::SessionInfo>> ListSessions(const spawn::RequestContext& ctx,
                                                                          std::string_view account) override;
  errors::Status MarkInterrupted(const spawn::RequestContext& ctx, std::string_view account,
                                 std::string_view sid) override;
  // Returns the holder's pid. The working folder is not a parameter: it comes from the request
  // context (spawn::ContextWithCwd) and is empty when the context sets none. In the tests an ended
  // or expired context fails with "spawn: persist spawn: ..." before any start or host check runs,
  // and aqua picks the host route together with its fall-back to System.
  errors::Result<int> PersistSpawn(const spawn::RequestContext& ctx, std::string_view account, std::string_view sid,
                                   tenant_types::WinSize size, const tenant_types::TermEnv& env,
                                   const tenant_types::TermColors& colors, bool aqua, std::string_view shell,
                                   std::string_view opened_kind) override;
  // The tests purge a session successfully after it has been ended with kEndExit.
  errors::Status PurgeSession(const spawn::RequestContext& ctx, std::string_view account,
                              std::string_view sid) override;
  errors::Result<tenant_types::HistoryPage> ReadHistory(const spawn::RequestContext& ctx, std::string_view account,
                                                        std::string_view sid, std::int64_t first_line,
                                                        std::optional<std::int64_t> line_limit) override;
  errors::Result<spawn::Bytes> ReadScrollback(const spawn::RequestContext& ctx, std::string_view account,
                                              std::string_view sid) override;
  // Takes no colours, shell or opened kind, unlike PersistSpawn. The tests expect it to fall back
  // to System when no host is reachable, and, when a lost reply leaves nothing answering, to keep
  // the session's meta.json and statistics file.
  errors::Result<int> Reestablish(const spawn::RequestContext& ctx, std::string_view account, std::string_view sid,
                                  tenant_types::WinSize size, const tenant_types::TermEnv& env, bool aqua) override;
  errors::Status RenameSession(const spawn::RequestContext& ctx, std::string_view account, std::string_view sid,
                               std::string_view name) override;
  errors::Result<tenant_types::SessionMeta> SessionMeta(const spawn::RequestContext& ctx, std::string_view account,
                                                        std::string_view sid) override;
  errors::Result<tenant_types::OutputSnapshot> SnapshotOutput(const spawn::RequestContext& ctx,
                                                              std::string_view account, std::string_view sid,
                                                              std::int64_t offset) override;

  // HarnessBackend
  errors::Status HarnessAdmitStream(std::string_view account) override;
  // Connects to a harness given its record rather than its ref.
  errors::Result<spawn::Conn> HarnessConnect(std::string_view account, const spawn::HarnessRecord& record) override;
  // ended_by may be empty. The tests expect a second end of a harness that has already exited to
  // fail with "harness not live: <ref> is exited".
  errors::Status HarnessEnd(std::string_view account, std::string_view ref,
                            const std::optional<protocol::EndpointRef>& ended_by) override;
  // The tests expect success for a project that was never started, with no project folder created
  // for it.
  errors::Status HarnessEndProject(std::string_view account, std::string_view project) override;
  errors::Result<tenant_types::HistoryPage> HarnessHistory(std::string_view account, std::string_view ref,
                                                           std::int64_t first_line,
                                                           std::optional<std::int64_t> line_limit) override;
  // Reads a harness's output by ref.
  errors::Result<tenant_types::OutputSnapshot> HarnessRead(std::string_view account, std::string_view ref) override;
  errors::Result<spawn::HarnessRecord> HarnessRecord(std::string_view account, std::string_view ref) override;
  // Empty when no harness of the account has this id.
  std::optional<spawn::HarnessRecord> HarnessRecordOfID(std::string_view account, std::string_view id) override;
  errors::Result<std::vector<spawn::HarnessRecord>> HarnessRecords(std::string_view account,
                                                                   std::string_view project) override;
  // The tests expect an empty start to fail with protocol::ErrInvalidHarnessRequest, any account
  // other than the child's own user (for example root) to be refused, and a second start of a
  // running ref to fail with "harness exists: <ref>".
  errors::Result<spawn::HarnessRecord> HarnessStart(std::string_view account,
                                                    const spawn::HarnessStart& start) override;
  void HarnessStreamsCountedBy(std::function<int()> count) override;

  // HarnessTurns, HarnessTurnStart, HarnessPermissions
  errors::Status HarnessCancel(std::string_view account, std::string_view ref) override;
  // The tests expect a prompt to a harness that is not an ACP harness to fail with "harness not
  // acp: <ref>".
  errors::Result<spawn::TurnResult> HarnessPrompt(std::string_view account, std::string_view ref,
                                                  std::string_view message_id, std::string_view prompt) override;
  std::pair<spawn::TurnResult, bool> HarnessTurnEnded(std::string_view account, std::string_view ref) override;
  errors::Result<spawn::TurnResult> HarnessBeginTurn(std::string_view account, std::string_view ref,
                                                     std::string_view message_id, std::string_view prompt,
                                                     const std::function<bool()>& start) override;
  errors::Status HarnessAnswer(std::string_view account, std::string_view ref,
                               const spawn::PermissionAnswer& answer) override;
  errors::Result<spawn::PermissionSnapshot> HarnessPermissions(std::string_view account, std::string_view ref,
                                                               std::uint64_t version,
                                                               std::chrono::nanoseconds wait) override;

  // HarnessTranscripts, HarnessQuotaAsker
  bool HarnessRecordLive(std::string_view record_dir) override;
  errors::Result<tenant_types::HistoryPage> HarnessTranscript(std::string_view account, std::string_view ref,
                                                              std::int64_t first_line,
                                                              std::int64_t line_count) override;
  errors::Result<std::string> HarnessTranscriptDir(std::string_view account, std::string_view ref) override;
  errors::Result<tenant_types::HistoryPage> HarnessTranscriptPage(std::string_view transcript_dir,
                                                                  std::int64_t first_line,
                                                                  std::int64_t line_count) override;
  errors::Result<std::optional<protocol::HarnessQuota>> HarnessQuota(std::string_view account,
                                                                     const std::vector<std::string>& agents) override;
  // Declared by no interface.
  errors::Result<std::string> HarnessHost(std::string_view account, std::string_view project);
  // Declared by no interface; reads a harness's output starting from since.
  errors::Result<tenant_types::OutputSnapshot> HarnessOutput(std::string_view account, std::string_view ref,
                                                             std::int64_t since);

  // TerminalBackend, ACPAncestryBackend
  std::optional<tenant_types::Terminal> TerminalOf(std::string_view account, int pid) override;
  // In the tests the calling process's own pid is not found as an ACP harness.
  std::optional<tenant_types::Terminal> ACPHarnessOf(std::string_view account, int pid) override;

  // Uploads and downloads
  errors::Status WriteBlob(const spawn::RequestContext& ctx, std::string_view account, std::string_view name,
                           const spawn::Bytes& data) override;
  // The caller owns the returned writer; part names the partial upload and offset is where writing
  // resumes.
  errors::Result<std::unique_ptr<spawn::WriteCloser>> Append(const spawn::RequestContext& ctx, std::string_view account,
                                                             std::string_view name, std::string_view part,
                                                             std::int64_t offset) override;
  errors::Status Finalize(const spawn::RequestContext& ctx, std::string_view account, std::string_view name,
                          std::string_view part) override;
  // Removes a partial upload by part name alone, with no final name.
  errors::Status RemovePart(const spawn::RequestContext& ctx, std::string_view account, std::string_view part) override;
  // directory selects a folder member, for which the returned writer may carry no content.
  errors::Result<std::unique_ptr<spawn::WriteCloser>> ExtractMember(const spawn::RequestContext& ctx,
                                                                    std::string_view account,
                                                                    std::string_view archive_base,
                                                                    std::string_view member, bool directory) override;
  errors::Status RemoveDir(const spawn::RequestContext& ctx, std::string_view account,
                           std::string_view archive_base) override;
  errors::Status RenameDir(const spawn::RequestContext& ctx, std::string_view account, std::string_view archive_base,
                           std::string_view final_name) override;
  errors::Result<std::int64_t> PartSize(const spawn::RequestContext& ctx, std::string_view account,
                                        std::string_view part) override;
  errors::Result<spawn::Bytes> ReadPartRecord(const spawn::RequestContext& ctx, std::string_view account,
                                              std::string_view part) override;
  errors::Status WritePartRecord(const spawn::RequestContext& ctx, std::string_view account, std::string_view part,
                                 const spawn::Bytes& data) override;
  errors::Status RemovePartRecord(const spawn::RequestContext& ctx, std::string_view account,
                                  std::string_view part) override;
  errors::Result<std::unique_ptr<spawn::ReadCloser>> ReadBlob(const spawn::RequestContext& ctx,
                                                              std::string_view account,
                                                              const tenant_types::ReadRequest& req) override;
  // Reports failure inside the answer instead of as a Result: the tests expect a missing path to
  // give both result.Err ("stat: lstat <path>: ...") and err ("spawn: stat rejected: ..."), and an
  // existing folder to give Kind "dir" with an empty err text.
  spawn::StatAnswer Stat(const spawn::RequestContext& ctx, std::string_view account, std::string_view path) override;

  // The broker's extras
  errors::Result<std::string> SessionDir(std::string_view account, std::string_view sid) override;
  errors::Result<protocol::SessionSearchResponse> SearchHistory(const spawn::RequestContext& ctx,
                                                                std::string_view account, std::string_view sid,
                                                                const protocol::SessionSearchRequest& req) override;
  // Returns the "project/name" ref of the harness with this id, or empty when none has it.
  std::optional<std::string> HarnessRefOf(std::string_view account, std::string_view id) override;
  // In the tests a project holding one running harness lists one entry, with its ref and state
  // "running".
  errors::Result<std::vector<protocol::HarnessInfo>> HarnessList(std::string_view account,
                                                                 std::string_view project) override;
  spawn::AutoRename AutoRenameSession(const spawn::RequestContext& ctx, std::string_view account, std::string_view sid,
                                      std::string_view name) override;

  // Replacements for tests: the genesis check and the direct start.
  std::function<errors::Result<account::ResolvedUser>(std::string_view account, std::string_view sid)> genesis;
  // When set, it replaces the direct start; the tests use it to record the resolved Term, the
  // version and the working folder, and to return a made-up pid.
  std::function<errors::Result<int>(std::string_view account, std::string_view sid, tenant_types::WinSize size,
                                    std::string_view version, const tenant_types::TermEnv& env,
                                    const tenant_types::TermColors& colors, std::string_view shell,
                                    std::string_view opened_kind, std::string_view cwd)>
      localSpawn;
  // The same for the System starts of the fall-back.
  std::function<errors::Result<int>(std::string_view account, std::string_view sid, tenant_types::WinSize size,
                                    std::string_view version, const tenant_types::TermEnv& env,
                                    const tenant_types::TermColors& colors, std::string_view shell,
                                    std::string_view opened_kind, std::string_view cwd)>
      downgradedSpawn;
  // Takes no colours, shell, opened kind or working folder, matching Reestablish's narrower
  // parameter list.
  std::function<errors::Result<int>(std::string_view account, std::string_view sid, tenant_types::WinSize size,
                                    std::string_view version, const tenant_types::TermEnv& env)>
      downgradedReestablish;

 private:
  // with_build defaults to false.
  errors::Result<harness::Hosts> HostsFor(std::string_view account, bool with_build = false) const;
  // The public genesis hook stands in for this check in the tests, which return a fixed user
  // without consulting any account.
  errors::Result<account::ResolvedUser> CheckGenesis(std::string_view account, std::string_view sid) const;
  // reestablish selects between a new start and a re-establish; in the tests its errors carry the
  // prefix "tenant: aqua genesis for session <sid>: ".
  errors::Result<int> AquaGenesis(const context::Context& ctx, std::string_view account, std::string_view sid,
                                  tenant_types::WinSize size, const tenant_types::TermEnv& env,
                                  const tenant_types::TermColors& colors, bool reestablish, std::string_view shell,
                                  std::string_view opened_kind, std::string_view cwd) const;
  // aqua_failure is the error from the Aqua attempt that led to this System start; in the tests a
  // session started this way records both Aqua and AquaDowngraded as true in its metadata.
  errors::Result<int> SpawnDowngraded(std::string_view account, std::string_view sid, tenant_types::WinSize size,
                                      std::string_view shell, const tenant_types::TermEnv& env,
                                      const tenant_types::TermColors& colors, std::string_view opened_kind,
                                      std::string_view cwd, const errors::Error& aqua_failure) const;
  // The re-establish form of the System fall-back, again given the Aqua error that led to it.
  errors::Result<int> ReestablishDowngraded(std::string_view account, std::string_view sid, tenant_types::WinSize size,
                                            const errors::Error& aqua_failure, const tenant_types::TermEnv& env) const;
  errors::Result<int> SystemHolderOrLateAqua(std::string_view account, std::string_view sid,
                                             errors::Result<int> started) const;

  // Initialised from kDefaultTerm.
  std::string term_ = std::string(kDefaultTerm);
  // Empty until SetVersion is called.
  std::string version_;
  // Empty means Aqua starts are refused.
  std::optional<aquaRoute> aqua_;
};

// The backend a per-account child serves with: the Aqua route through
// launchctl, the channel's host label and the account's host socket.
std::unique_ptr<Backend> NewBackend(std::string version);

}  // namespace vormel::tenant
