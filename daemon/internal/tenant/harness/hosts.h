// The daemon's side of one account's harnesses. A harness always runs in a
// harness host process (one per account, project and domain); Hosts finds,
// starts or upgrades the project's host, settles records whose host died,
// reads records from disk and sends ACP operations to the host that holds
// the harness. It keeps no state: everything it knows is on disk or in a
// host's answer, so a value is cheap to build for each operation.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/harness.h"
#include "core/protocol/quota.h"
#include "daemon/internal/harness_host/host.h"
#include "daemon/internal/harness_host/wire.h"
#include "daemon/internal/os_metrics/os_metrics.h"
#include "daemon/internal/spawn/spawn.h"
#include "daemon/internal/tenant/account/account.h"
#include "daemon/internal/tenant/pty/harness_record.h"
#include "daemon/internal/tenant_types/tenant_types.h"

namespace vormel::tenant::harness {

// "tenant/harness: the harness is live; read it through its host"
extern const errors::Error ErrLiveHarness;
// "tenant/harness: the host answered no quota"
extern const errors::Error ErrNoQuota;

inline constexpr std::chrono::milliseconds kProbeDial{500};
inline constexpr std::chrono::seconds kProbeCall{2};
inline constexpr std::chrono::seconds kStartWait{10};
inline constexpr std::chrono::milliseconds kProbeGap{20};

// "harness exists": a start of a name that is live, wrapped with the
// reference.
extern const errors::Error ErrHarnessExists;
// "tenant/harness: the host answered start with no record"
extern const errors::Error ErrNoStartRecord;
// "harness limit": every admission refusal wraps it.
extern const errors::Error ErrHarnessLimit;

// Admission thresholds: free process slots and bytes that must remain.
inline constexpr std::uint64_t kProcessHeadroom = 64;
inline constexpr std::uint64_t kMemoryFloor = std::uint64_t(1) << 30;
inline constexpr std::uint64_t kDiskFloor = std::uint64_t(2) << 30;

// Bounded exchanges of a start and an end, and the wait for a closing host.
inline constexpr std::chrono::seconds kStartCall{30};
inline constexpr std::chrono::seconds kEndCall{20};
inline constexpr std::chrono::seconds kClosingWait{2};

// A host start in the graphical login session: the host's pid.
using AquaStart = std::function<errors::Result<pid_t>(const account::ResolvedUser& user, std::string_view home,
                                                      std::string_view project, std::string_view mode)>;

// What a probe of a host socket says. Gone only when nothing is there (no
// socket file, or the connection refused); a time-out is an error instead.
struct Probe {
  bool gone = false;
  errors::Error err;
  std::string version;
  std::int64_t protocol = 0;
  bool answered() const { return !gone && !err; }
};

// The names one domain uses in a project folder.
struct Domain {
  bool aqua = false;
  std::string hostSock() const { return aqua ? "host-aqua.sock" : "host.sock"; }
  std::string nextSock() const { return aqua ? "host-aqua.next.sock" : "host.next.sock"; }
  std::string hostRecordFile() const { return aqua ? "host-aqua.json" : "host.json"; }
  std::string nextRecordFile() const { return aqua ? "host-aqua.next.json" : "host.next.json"; }
  std::string lockFile() const { return aqua ? "host-aqua.lock" : "host.lock"; }
  std::string failedUpgradeFile() const { return aqua ? "upgrade-aqua.failed" : "upgrade.failed"; }
  std::string label() const { return aqua ? "aqua" : "system"; }
};
inline constexpr Domain kSystem{false};
inline constexpr Domain kAqua{true};
inline constexpr Domain kDomains[] = {kSystem, kAqua};

// One record folder and its record.
struct Found {
  std::string dir;
  pty::HarnessRecord rec;
};

// Releases a lock file by closing it.
class Unlock {
 public:
  Unlock() = default;
  explicit Unlock(int fd) : fd_(fd) {}
  Unlock(Unlock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Unlock& operator=(Unlock&& o) noexcept;
  Unlock(const Unlock&) = delete;
  Unlock& operator=(const Unlock&) = delete;
  ~Unlock() { Release(); }
  void Release();

 private:
  int fd_ = -1;
};

// Restart sweep pieces.
struct cutoff {
  harness_host::HostRecord host;
  harness_host::HostRecord next;
  bool hasHost = false;
  bool hasNext = false;
};
struct sweepCandidate {
  Found f;
  Domain d;
  std::string reason;  // empty: restart it
};

class Hosts {
 public:
  // Requires that the process runs as the account.
  static errors::Result<Hosts> New(std::string_view account);
  // An account already resolved and its home (the sweep, tests).
  static Hosts Of(account::ResolvedUser user, std::string home);

  Hosts WithBuild(std::string version) const;
  Hosts WithAqua(AquaStart start) const;

  const account::ResolvedUser& user() const { return user_; }
  const std::string& home() const { return home_; }
  const std::string& build() const { return build_; }

  // The socket of the project's system-domain host, started, upgraded or
  // beside a next host as needed.
  errors::Result<std::string> Ensure(std::string_view project) const;
  // The same in either domain: the socket the caller must talk to.
  errors::Result<std::string> EnsureIn(std::string_view project, Domain d) const;
  // Starts a host as the account: "" plain, "adopt" or "next".
  errors::Result<pid_t> StartHost(Domain d, std::string_view project, std::string_view mode) const;

  // Record reads. An empty project means every project.
  errors::Result<std::vector<protocol::HarnessInfo>> List(std::string_view project) const;
  errors::Result<std::vector<spawn::HarnessRecord>> Records(std::string_view project) const;
  errors::Result<spawn::HarnessRecord> Record(std::string_view ref) const;
  std::optional<spawn::HarnessRecord> RecordOfID(std::string_view id) const;
  std::optional<std::string> RefOfID(std::string_view id) const;
  errors::Result<tenant_types::OutputSnapshot> Read(std::string_view ref) const;
  errors::Result<tenant_types::OutputSnapshot> Output(std::string_view ref, std::int64_t offset) const;
  errors::Result<tenant_types::HistoryPage> History(std::string_view ref, std::int64_t first_line,
                                                    std::optional<std::int64_t> count) const;
  errors::Result<tenant_types::HistoryPage> Transcript(std::string_view ref, std::int64_t first_line,
                                                       std::int64_t count) const;
  errors::Result<std::string> TranscriptDir(std::string_view ref) const;
  std::optional<std::string> LeaderOf(int pid) const;

  // ACP operations through the host that holds the harness.
  errors::Result<spawn::TurnResult> Prompt(std::string_view ref, std::string_view message_id,
                                           std::string_view text) const;
  // A turn's first prompt: the harness read and settled once; start runs
  // only when it is live (false: nothing is sent, spawn::ErrNoTurn).
  errors::Result<spawn::TurnResult> BeginTurn(std::string_view ref, std::string_view message_id, std::string_view text,
                                              const std::function<bool()>& start) const;
  errors::Status Cancel(std::string_view ref) const;
  std::pair<spawn::TurnResult, bool> TurnEnded(std::string_view ref) const;
  errors::Result<spawn::PermissionSnapshot> Permissions(std::string_view ref, std::uint64_t after,
                                                        std::chrono::nanoseconds wait) const;
  errors::Status Answer(std::string_view ref, const spawn::PermissionAnswer& answer) const;
  errors::Result<std::optional<protocol::HarnessQuota>> Quota(const std::vector<std::string>& agents) const;
  std::optional<std::string> ACPAncestorOf(pid_t pid) const;

  // Starts a harness on its project's host after admission; ends one
  // harness, or every harness of a project, on the hosts that may hold it.
  errors::Result<spawn::HarnessRecord> Start(const spawn::HarnessStart& start) const;
  errors::Status End(std::string_view ref, const std::optional<protocol::EndpointRef>& ended_by) const;
  errors::Status EndProject(std::string_view project) const;
  // Restarts in place the recent interrupted runs of the account, marking
  // each run it decides on; everything is logged, nothing is returned.
  void Sweep(const context::Context& ctx, std::int64_t since) const;

  // Admission: on success the account's start lock is held by the result
  // until the caller's start attempt is over.
  errors::Result<Unlock> CheckHarnessStart() const;
  // The steps stand on the account's user root and harness root,
  // resolved once per admission.
  errors::Result<Unlock> lockAccountStart(const std::string& harness_root) const;
  errors::Status admit(const std::string& user_root, const std::string& harness_root) const;
  errors::Status checkCeiling(const std::string& harness_root) const;
  errors::Result<std::int64_t> runningHarnesses(const std::string& harness_root) const;
  // The live harnesses of the project folder named key under the open
  // harness root; a folder that holds no valid project of that key counts
  // none.
  errors::Result<std::int64_t> projectRunningAt(int root_fd, const std::string& harness_root,
                                                const std::string& key) const;

  // Start pieces the sweep shares.
  bool hasLiveNamed(std::string_view project, std::string_view name) const;
  errors::Result<pty::HarnessRecord> startOnHost(std::string_view project, Domain d,
                                                 const harness_host::Request& req) const;
  // One exchange; sock names the socket it went to, also on failure.
  errors::Result<pty::HarnessRecord> startOnce(std::string_view project, Domain d, const harness_host::Request& req,
                                               std::string* sock) const;

  // Pieces the start, end, admission and sweep build on.
  errors::Result<std::map<std::string, std::string>> projectDirs() const;
  errors::Result<Found> newestNamed(std::string_view ref) const;
  errors::Result<Found> acpRecord(std::string_view ref) const;
  // The prompt to the hosts that may hold the live harness f.
  errors::Result<spawn::TurnResult> promptLive(std::string_view ref, const Found& f, std::string_view message_id,
                                               std::string_view text) const;
  errors::Result<std::string> notLive(std::string_view ref) const;
  // Settles the live records of a domain whose host (and next host) is gone.
  void reconcileIfHostGone(const std::string& project_dir, std::string_view project) const;
  void reconcileDomainIfHostGone(const std::string& project_dir, std::string_view project, Domain d) const;
  // The project's records with those of gone hosts settled first (one walk
  // when nothing is live).
  std::vector<Found> readSettled(const std::string& project_dir, std::string_view project) const;
  // The same from records just read: read again when any was settled.
  std::vector<Found> settled(const std::string& project_dir, std::string_view project, std::vector<Found> recs) const;
  // Settles the domain's live records when both of its hosts are gone.
  bool settleIfGone(const std::string& project_dir, std::string_view project, Domain d) const;
  bool differs(std::string_view version) const { return !build_.empty() && version != build_; }

 private:
  Hosts() = default;
  void sweepProject(const context::Context& ctx, std::int64_t since, std::string_view project,
                    const std::string& project_dir) const;
  void sweepOne(std::string_view project, const sweepCandidate& c) const;
  void restartInPlace(std::string_view project, const sweepCandidate& c, harness_host::Request req) const;
  void hostUnavailable(std::string_view project, const sweepCandidate& c, const errors::Error& err) const;
  errors::Result<std::string> upgradeLocked(const std::string& project_dir, std::string_view project, Domain d,
                                            const Probe& p) const;
  errors::Result<std::string> nextHost(const std::string& project_dir, std::string_view project, Domain d,
                                       std::int64_t host_protocol) const;
  errors::Result<std::string> startHostAt(Domain d, std::string_view project, std::string_view mode,
                                          const std::string& sock) const;

  account::ResolvedUser user_;
  std::string home_;
  std::string build_;
  AquaStart startAqua_;
};

// Admission pieces.
errors::Status checkProcesses(int uid);
errors::Status checkFloor(std::string_view name, std::uint64_t floor,
                          const std::function<errors::Result<std::uint64_t>()>& measure);
errors::Error reached(std::string_view name, std::string_view measured, std::string_view threshold);
errors::Error unmeasured(std::string_view name, std::string_view threshold, const errors::Error& cause);
std::string mib(std::uint64_t bytes);
struct NextCount {
  std::int64_t count = 0;
  bool answered = false;
};
// The live harnesses a next host whose socket file is there lists; none,
// unanswered, when nothing listens on it.
errors::Result<NextCount> nextHostRunning(const std::string& sock);
errors::Result<std::int64_t> liveOnHost(const std::string& sock);

// The measures admission reads; replaceable for tests.
extern std::function<errors::Result<os_metrics::ProcLimit>()> processLimit;
extern std::function<errors::Result<std::uint64_t>(int uid)> accountTasks;
extern std::function<errors::Result<std::uint64_t>()> availableMemory;
extern std::function<errors::Result<std::uint64_t>(const std::string& path)> availableDisk;

// Start and end pieces.
errors::Result<std::pair<std::string, harness_host::Request>> startRequest(const spawn::HarnessStart& start);
errors::Result<std::string> resolveCwd(std::string_view dir);
harness_host::Request endRequest(const pty::HarnessRecord& rec, const std::optional<protocol::EndpointRef>& ended_by);
errors::Result<bool> endOn(const std::string& sock, const harness_host::Request& req);

// Restart sweep pieces.
cutoff readCutoff(const std::string& project_dir, Domain d);
cutoff reconcileForSweep(const std::string& project_dir, std::string_view project, Domain d);
// cuts is indexed by the aqua flag.
std::vector<sweepCandidate> sweepCandidates(std::vector<Found> records, const cutoff (&cuts)[2], std::int64_t since);
bool isRestartEligible(const pty::HarnessRecord& rec);
bool isPendingRestart(const pty::HarnessRecord& rec);
bool isStale(const pty::HarnessRecord& rec, const cutoff& cut, std::int64_t since);
// What a restart runs: argv, folder, or the reason it runs nothing.
struct Program {
  std::vector<std::string> argv;
  std::string cwd;
  std::string reason;
};
Program chooseProgram(const Found& f);
// The restart's start request, or the reason there is none.
std::pair<std::string, harness_host::Request> restartRequest(const Found& f);
bool markRestart(const std::string& record_dir, std::string_view project,
                 const std::function<bool(const pty::HarnessRecord&)>& guard, std::string_view state,
                 std::string_view reason);
void markNotRestarted(const std::string& record_dir, std::string_view project, std::string_view reason);

// Package helpers, exposed for the other harness operations and tests.
Probe probeHost(const std::string& sock);
// The probe's dial alone: whether nothing is there (no socket, refused).
bool hostGone(const std::string& sock);
errors::Status awaitHost(const std::string& sock, std::chrono::nanoseconds limit);
void awaitGone(const std::string& sock, std::chrono::nanoseconds limit);
errors::Result<Unlock> lockFile(const std::string& path);
errors::Result<Unlock> lockHostStart(const std::string& project_dir, Domain d);
bool upgradeFailedFor(const std::string& project_dir, Domain d);
errors::Status writeFailedUpgrade(const std::string& project_dir, Domain d);
// The sockets of a domain in the order they are tried: host, next host.
std::vector<std::string> sockets(const std::string& project_dir, Domain d);

// Record folders (16 lower-case hex characters) of a project, sorted.
std::vector<std::string> recordDirs(const std::string& project_dir);
bool hasLiveRecord(const std::string& project_dir, Domain d);
// Settles every live record of the domain; the caller holds the domain's
// host-start lock and knows both of its hosts are gone.
void reconcile(const std::string& project_dir, std::string_view project, Domain d);
void interruptRecord(const std::string& record_dir, std::string_view project);
void endGoneRecord(const std::string& record_dir, pty::HarnessRecord& rec);
std::vector<Found> readRecords(const std::string& project_dir, std::string_view project);
// A folder's entries but "." and "..", with their types (DT_UNKNOWN where
// the file system gives none); false when the folder could not be read to
// its end.
struct FolderEntry {
  std::string name;
  unsigned char type = 0;
};
bool folderEntries(int dir_fd, std::vector<FolderEntry>& out);
// The record folders among an open project folder's entries, sorted, and
// their records.
std::vector<std::string> recordNames(int project_fd, const std::vector<FolderEntry>& entries);
// Without dirs, the records' dir stays empty.
std::vector<Found> readRecordsAt(int project_fd, const std::string& project_dir, const std::vector<std::string>& names,
                                 std::string_view project, bool with_dirs = true);
void sortNewestFirst(std::vector<Found>& v);
protocol::HarnessInfo infoOf(const pty::HarnessRecord& rec);
protocol::HarnessInfo infoOf(pty::HarnessRecord&& rec);
spawn::HarnessRecord recordOf(const Found& f);
bool isLive(const pty::HarnessRecord& rec);
// A host of the record's domain lists it, with its program, as live.
bool hostListsLeader(const std::string& project_dir, const pty::HarnessRecord& rec);
errors::Result<tenant_types::HistoryPage> TranscriptPage(std::string_view record_dir, std::int64_t first_line,
                                                         std::int64_t count);
bool RecordLive(std::string_view record_dir);

// Replaceable steps: the system-domain host start, a host's list, a
// process's parent.
extern std::function<errors::Result<pid_t>(const account::ResolvedUser& user, std::string_view project,
                                           std::string_view mode)>
    startSystemHost;
extern std::function<errors::Result<std::vector<harness_host::Entry>>(const std::string& sock)> listHostEntries;
extern std::function<errors::Result<pid_t>(pid_t pid)> parentOf;
// The host-wire exchanges (the client's bounded and held calls).
extern std::function<errors::Result<harness_host::Reply>(std::string_view sock, std::chrono::nanoseconds limit,
                                                         const harness_host::Request& req)>
    callHost;
extern std::function<errors::Result<harness_host::Reply>(std::string_view sock, std::chrono::nanoseconds limit,
                                                         const harness_host::Request& req)>
    callHostHeld;

}  // namespace vormel::tenant::harness
