// The per-account session broker: the one in-memory hub through which every
// client stream of an account reaches its sessions. It creates and lists
// sessions (reconciling what the records say with whether a holder
// answers), attaches clients to holders (re-establishing a session whose
// holder is gone), replays closed sessions, publishes session events, stamps
// callers, and keeps the writer and viewer roles with their takes, joins,
// take log, relay clients, panes and saved roles, and the register of
// connections by key. It touches holders and session folders only through
// the tenant backend's interfaces.
//
// Lock order (outermost first); never take them the other way round:
//   alive_mu_  ->  roles_mu_  ->  attach_mu_, turn_.mu, the link book's lock
//   bus mutex: innermost; nothing is called under it
//   foreign_.mu: the connection register alone; no other lock is taken and
//   no callback runs under it
//   watch_mu_: the session.watch table alone; nothing is called under it
//   links_mu_: alone; the link book is never called under it
//   notice_view_mu_, notice_tick_mu_: each alone; nothing
//   is called under them (the board's viewers take notice_view_mu_ under
//   the board's mutex)
// The per-session mutex (SidLock) is never taken while roles_mu_ is held.
//   The message desk (its load mutex, then its state mutex) is taken by no
//   broker lock's holder: every desk call is made with no broker lock held,
//   and the desk's hooks (liveness, the session listing) take none either.
//   notify_fan_mu_: held across one notification tail pass and a watch's
//   opening; under it the tail's own mutexes, watch_mu_, roles_mu_ and the
//   board's mutex are taken one at a time (desk calls included, through the
//   board's history); no other holder of a broker lock takes it.
//   genesis_mu_: held across one holder start (the live-session count and
//   the start after it), inside SidLock at most; no other broker lock is
//   taken under it.
// Relay Gate and Demote callbacks run with roles_mu_ held (they must not call
// back into role operations); Cancel callbacks, events and take-log appends
// always run after it is released. roles.json is written under roles_mu_.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/conn_log/conn_log.h"
#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/gotime/gotime.h"
#include "core/protocol/address.h"
#include "core/protocol/pty_frame.h"
#include "core/protocol/quota.h"
#include "core/protocol/session_records.h"
#include "core/protocol/stream.h"
#include "daemon/internal/access_policy/access_policy.h"
#include "daemon/internal/access_policy/store.h"
#include "daemon/internal/acp_permissions/acp_permissions.h"
#include "daemon/internal/acp_turns/acp_turns.h"
#include "daemon/internal/audit/audit.h"
#include "daemon/internal/broker/events.h"
#include "daemon/internal/broker/hosted.h"
#include "daemon/internal/broker/identity.h"
#include "daemon/internal/broker/latch.h"
#include "daemon/internal/broker/notice_sources.h"
#include "daemon/internal/broker/side_state.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/link_book/link_book.h"
#include "daemon/internal/messages/desk.h"
#include "daemon/internal/notice_board/notice_board.h"
#include "daemon/internal/notify_store/notify_store.h"
#include "daemon/internal/spawn/spawn.h"

namespace vormel::broker {

// ---- Texts that reach clients ----
extern const errors::Error ErrSessionNotFound;     // "broker: session not found"
extern const errors::Error ErrStatusUnrecognised;  // "broker: session status unrecognised"
extern const errors::Error ErrAwayNoReestablish;   // "broker: session has no live holder and an away attach ..."
extern const errors::Error ErrSessionStopped;      // "session stopped: a user stop is final; ..."
extern const errors::Error ErrTooOldForSync;       // "holder too old for session.sync"
extern const errors::Error ErrReadOnlyDevice;      // "read-only device"
extern const errors::Error ErrReadOnly;            // "read-only" (input while another identity writes)
extern const errors::Error ErrNotWriter;           // "not the writer"
extern const errors::Error ErrNoPendingTake;       // "no pending take request"
extern const errors::Error ErrNoPendingJoin;       // "no pending join request"
extern const errors::Error ErrJoinPending;         // "join pending"
extern const errors::Error ErrJoinRefused;         // "join refused"
extern const errors::Error ErrSessionGone;         // "session gone"
extern const errors::Error ErrTimeout;             // "timeout"
extern const errors::Error ErrTakePending;         // "take already pending"
extern const errors::Error ErrTakeCancelled;       // "take cancelled"
extern const errors::Error ErrTakeRefused;         // "take refused"
extern const errors::Error ErrJoinsUnavailable;    // "broker: joins unavailable: no session dir"
extern const errors::Error ErrNoLiveScreen;        // "no live screen"
extern const errors::Error ErrTooOldForScreen;     // "holder too old for session.screen"
extern const errors::Error ErrTooOldForInput;      // "holder too old for session.input"
extern const errors::Error ErrNoRunningHolder;     // "broker: session has no running holder"
extern const errors::Error ErrInputUnclosed;       // "broker: input written, closing frame failed"
extern const errors::Error ErrNoGuardedInput;      // "broker: holder predates guarded input"
extern const errors::Error ErrChatUnavailable;     // "broker: chat unavailable: no session dir"
extern const errors::Error ErrNoHistorySearch;     // "broker: this backend cannot search history"
extern const errors::Error ErrHarnessTarget;       // "harnesses take messages"
extern const errors::Error ErrActivityRefused;     // "broker: activity report refused"

// ---- Reach decisions and input targets ----
// The quota refusal when the target is a q: address; nothing for anything
// else, text that is no address included.
errors::Status RefuseQuotaTarget(std::string_view target);
// "harnesses take messages: vormel message send h:<ref>", matching
// ErrHarnessTarget: input aimed at a harness, which takes messages instead.
errors::Error HarnessTargetError(std::string_view ref);

// The access decision of a caller reaching one session.
struct SessionReach {
  access_policy::Party From;
  access_policy::Party To;
  access_policy::Decision Decision;
};

// What one caller may read, for one request or stream: its party, the
// resolution of addresses relative to it, and a memo of read decisions. It
// lists the sessions at most once and decides each distinct address once;
// it belongs to one task.
struct ReadScope {
  access_policy::Party Caller;
  std::function<errors::Result<access_policy::Party>(std::string_view)> Resolve;
  std::function<bool(std::string_view)> CanRead;
};

// One session.watch stream: its queue of events and what it is sent first.
struct WatchSubscription {
  std::shared_ptr<EventQueue> events;
  std::function<void()> cancel;  // closes the queue; harmless twice
  std::uint64_t id = 0;
  std::vector<protocol::SessionEvent> backlog;
};

// A byte stream to a session's holder (or a replay standing in for one).
// Reads and writes may run on two threads at once; Close ends both
// directions and wakes a blocked read.
class Stream : public protocol::Reader, public protocol::Writer {
 public:
  virtual void Close() = 0;
  // A descriptor that polls readable once a Read would not block (Close
  // included), or -1 when there is none. Only ever polled.
  virtual int ReadableFd() const { return -1; }
};

// Stream over a connected socket the stream owns.
std::unique_ptr<Stream> NewConnStream(spawn::Conn conn);

// The callbacks the PTY relay of one attachment hands to the broker; a
// missing callback is skipped.
struct Relay {
  bool PaneRole = false;
  std::function<void()> Demote;             // lost the role, no gate: the relay ends "superseded"
  std::function<void(bool writable)> Gate;  // opens or closes the relay's input gate
  std::function<void()> Cancel;             // ends the attachment
};

// Where the neighbouring subsystems that share the broker plug in: the link
// book's resync, the "session.conn" notice, the hosted-harness view and the
// account's session.watch streams. Every member may be empty.
struct Neighbours {
  // Marks the session's attached links for a resync; takes only the link
  // book's own lock and returns at once.
  std::function<void(std::string_view sid)> attach_changed;
  // Sees each appended take-log entry (in ticket order), after the
  // broker's own "session.conn" notice of it.
  std::function<void(std::string_view sid, const protocol::SessionTakeLogEntry& entry)> publish_conn;
  // Receives every event of a "harness:" pseudo-session.
  std::function<void(const protocol::SessionEvent& event)> hosted_harness;
  // The account's session.watch streams as connections.
  std::function<std::vector<protocol::SessionConnection>()> watch_connections;
};

class Broker;

// Where the account's quota rows come from (the account's quota updater).
class HarnessQuotaSource {
 public:
  virtual ~HarnessQuotaSource() = default;
  // When the next reading is due; the zero time when unknown.
  virtual gotime::Time NextAt() const = 0;
  // The stored rows, sorted by kind.
  virtual std::vector<protocol::HarnessQuota> Rows() const = 0;
  // Reads the kinds now (all when empty).
  virtual errors::Status Update(const context::Context& ctx, const std::vector<std::string>& kinds) = 0;
  // The last save of the record; the zero time when never.
  virtual gotime::Time UpdatedAt() const = 0;
};

// A live ACP harness's quota reading.
struct LiveQuota {
  protocol::HarnessQuota row;
  bool found = false;
};
using Option = std::function<void(Broker&)>;

// ---- Connections tracked by key ----
// Lapse reasons that the daemon's key check answers.
inline constexpr std::string_view kLapseViewer = "role viewer";
inline constexpr std::string_view kLapseNotApproved = "not approved";
inline constexpr std::string_view kLapseRevoked = "revoked";

// How the sweep learns whether a key still admits its connections.
struct ForeignCheck {
  // Why the key no longer admits a human from another account ("role
  // viewer", "not approved"); empty while it does.
  std::function<std::string(std::string_view fp)> Lapse;
  // Changes whenever the account's key records may have changed.
  std::function<std::string()> Stamp;
  // Called after every sweep tick.
  std::function<void()> Swept;
  // The key is no longer enrolled at all. A revoked or viewer key reaches
  // every tracked connection, not only those from other accounts.
  std::function<bool(std::string_view fp)> Revoked;
};

// Ends a tracked connection; a non-empty reason is the daemon's to audit.
using CloseConn = std::function<void(std::string_view reason)>;

// The tracker's handle of one tracked connection. Empty handles (default
// made) do nothing.
class ForeignConn {
 public:
  ForeignConn() = default;
  // A human from another account: its key's lapse closes it.
  void MarkHuman() const;
  // The connection has ended.
  void Untrack() const;

 private:
  friend class Broker;
  ForeignConn(Broker* b, std::string fp, std::uint64_t id) : b_(b), fp_(std::move(fp)), id_(id) {}
  Broker* b_ = nullptr;
  std::string fp_;
  std::uint64_t id_ = 0;
};

// One sweep tick source: Next blocks until the next tick (its time) or
// until ctx ends (none).
class SweepTicks {
 public:
  virtual ~SweepTicks() = default;
  virtual std::optional<std::chrono::steady_clock::time_point> Next(const context::Context& ctx) = 0;
};
// Replaceable (osys::Override): the tick source of a starting sweep; by
// default a tick every 500 ms.
extern std::function<std::unique_ptr<SweepTicks>()> NewSweepTicks;
// Replaceable: waits out a restore window's timer; true when it ran out,
// false when ctx ended first.
extern std::function<bool(const context::Context& ctx, std::chrono::seconds d)> RestoreTimer;

Option WithConnLog(std::shared_ptr<conn_log::Writer> writer);
Option WithDaemonVersion(std::string stamp);
Option WithNeighbours(Neighbours neighbours);
// The broker's clock in Unix seconds (the system clock otherwise).
Option WithClock(std::function<std::int64_t()> now);
// The account's grant store, which decides who may reach whom (a store
// with no grants otherwise: only the class rules allow).
Option WithReach(std::shared_ptr<access_policy::Store> store);
// The message desk's configuration: its history store and limits hook; the
// broker completes the rest when it makes the desk.
Option WithMessageStore(messages::Config cfg);
// The box fingerprint of the daemon's instance id; without it the broker
// publishes no notices of its own.
Option WithHostFP(std::string host_fp);
// The box's health readings ("mem_free_mb", "disk_free_gb") for box.health.
Option WithBoxHealth(std::function<std::map<std::string, std::int64_t>()> health);
// The attention kind of a live session ("question", "done", ...; empty for
// none) from its id, folder and last output time. Agent state answers it;
// without one, session.state carries no attention.
using AttentionOf = std::function<std::string(std::string_view sid, std::string_view dir, std::int64_t last_output)>;
Option WithAttention(AttentionOf attention);
// Where the account's link book lives between runs (none otherwise).
Option WithLinkStore(std::shared_ptr<link_book::Store> store);
// Which links one caller may see; empty: every link.
using LinkPredicate = std::function<bool(const protocol::Link&)>;
// ---- Agent state options ----
// Where the agents' prompt style files are; none (or false) keeps queued
// messages off the terminals: they wait for the pull paths.
Option WithPTYPromptDir(std::function<std::optional<std::string>()> dir);
// The delivery task's pause between passes, its wait for the agent's turn
// and its lifetime; zero keeps the default (2 s, 5 s, 24 h).
Option WithPTYTimings(std::chrono::nanoseconds poll, std::chrono::nanoseconds confirm,
                      std::chrono::nanoseconds max_wait);
// Replaceable: how long a child's activity rows last after its last report
// (90 s) and the least time between two pushes of one table (1 s).
extern std::chrono::nanoseconds ActivityExpiry;
extern std::chrono::nanoseconds ActivityPushSpacing;
// Replaceable: the monotonic clock a terminal delivery task's lifetime is
// measured by.
extern std::function<std::chrono::steady_clock::time_point()> PTYTaskClock;
// Replaceable: how long holder.json or a small agent record must have been
// left alone before what was read of it is kept (one second).
extern std::chrono::nanoseconds HolderMemoSettle;
// Replaceable: the time between two notify loop ticks (one second).
extern std::chrono::nanoseconds NoticeTickEvery;
// The size and modification time of a session's notify_sent.jsonl.
struct SentLogStamp {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const SentLogStamp&) const = default;
};
// Replaceable: the stamp of the file at path itself (a link is not
// followed); none when it cannot be read.
extern std::function<std::optional<SentLogStamp>(const std::string& path)> StatSentLog;

// Who publishes a notice: the caller's party and its key fingerprint (may
// be empty).
struct NoticeSender {
  access_policy::Party Party;
  std::string FP;
};

// ---- Hosted harnesses ----
// The account's harness backend (the tenant backend's harness faces); the
// broker's harness streams count against the account's session limit.
// Without one every hosted-harness operation answers ErrHarnessesUnavailable.
Option WithHarnessBackend(spawn::HarnessBackend* backend);
// Where the permission relay's audit lines go (none otherwise).
Option WithPermissionAudit(std::shared_ptr<audit::Recorder> recorder);

// ---- Attach options ----
struct AttachOptions {
  std::int64_t from_offset = 0;
  std::string watchdog;  // "armed", "off", or empty when not given
  bool unlogged = false;
  std::function<void(bool bounded)> reattach;
  bool no_reestablish = false;
};
using AttachOption = std::function<void(AttachOptions&)>;
AttachOption WithFromOffset(std::int64_t offset);
AttachOption WithWatchdog(bool armed);
AttachOption WithoutConnLog();
AttachOption WithReattachGate(std::function<void(bool bounded)> gate);
AttachOption WithoutReestablish();

// Holder version gate: "dev" passes; otherwise the first three numbers of
// a stamp such as "v0.4.22.2026.12.10.32c5a9c6" are compared.
bool HolderAtLeast(std::string_view have, std::string_view want);
struct Semver {
  int major = 0, minor = 0, patch = 0;
};
std::optional<Semver> StampedSemver(std::string_view text);

// One screen snapshot frame of a holder's screen stream.
errors::Result<tenant_types::ScreenSnapshot> ReadScreenSnapshot(protocol::Reader& r);
// "" and "ansi" are 0, "text" is 1.
errors::Result<std::uint8_t> ScreenFormatByte(std::string_view format);

// The text when keep accepts it, else the empty text.
std::string KeepIf(bool (*keep)(std::string_view), std::string_view text);
// Exactly 32 lower-case hexadecimal digits.
bool IsSid(std::string_view text);

// The detach cause as the connection log keeps it.
std::string NormaliseDetachCause(std::string_view cause);

// Writes the closed-session replay: replay frames (the first led by the
// offset) cut to the frame limit, then a closed frame "closed".
errors::Status WriteClosedReplay(protocol::Writer& w, std::int64_t offset, std::string_view bytes);

class Broker {
 public:
  // Options apply in order after every field has its initial value.
  static std::unique_ptr<Broker> New(spawn::HolderBackend* hb, std::string user, std::vector<Option> options = {});
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  EventBus& Events() { return events_; }
  const std::string& User() const { return user_; }

  // ---- Sessions ----
  errors::Result<std::string> Create(const spawn::RequestContext& ctx, tenant_types::WinSize size,
                                     const tenant_types::TermEnv& env, const tenant_types::TermColors& colors,
                                     bool aqua, std::string_view shell, std::string_view opened_kind);
  struct Created {
    std::string sid;
    int holder_pid = 0;
  };
  // What session.new calls: also the holder's process id.
  errors::Result<Created> CreateWithPID(const spawn::RequestContext& ctx, tenant_types::WinSize size,
                                        const tenant_types::TermEnv& env, const tenant_types::TermColors& colors,
                                        bool aqua, std::string_view shell, std::string_view opened_kind);
  errors::Status Rename(const spawn::RequestContext& ctx, std::string_view sid, std::string_view name);
  errors::Status EndShell(const spawn::RequestContext& ctx, std::string_view sid, std::uint8_t mode);
  errors::Status Purge(const spawn::RequestContext& ctx, std::string_view sid);
  errors::Result<tenant_types::HistoryPage> ReadHistory(const spawn::RequestContext& ctx, std::string_view sid,
                                                        std::int64_t from, std::optional<std::int64_t> max);
  errors::Result<tenant_types::OutputSnapshot> SnapshotOutput(const spawn::RequestContext& ctx, std::string_view sid,
                                                              std::int64_t since);
  errors::Result<tenant_types::SessionMeta> SessionMeta(const spawn::RequestContext& ctx, std::string_view sid);
  errors::Result<std::vector<protocol::SessionInfo>> List(const spawn::RequestContext& ctx);
  errors::Result<protocol::SessionInfo> Get(const spawn::RequestContext& ctx, std::string_view sid);
  errors::Result<std::optional<session_statistics::Stats>> Stats(const spawn::RequestContext& ctx,
                                                                 std::string_view sid);
  // The per-session mutex: attach and re-establish, last-attach writes,
  // joins.json, chat appends and attention writes of one session.
  std::shared_ptr<std::mutex> SidLock(std::string_view sid);

  // ---- Caller stamps ----
  Stamp StampCaller(const Caller& caller);

  // ---- Attach ----
  errors::Result<std::unique_ptr<Stream>> Attach(const spawn::RequestContext& ctx, std::string_view sid,
                                                 tenant_types::WinSize size, std::vector<AttachOption> options = {});
  std::uint64_t RegisterAttach(std::string_view sid, const AttachIdentity& who, std::function<void()> cancel);
  void UnregisterAttach(std::string_view sid, std::uint64_t id);
  bool Detach(std::string_view sid, const AttachIdentity& who);
  bool IsAttached(std::string_view sid);
  void ConnAttachFeed(std::string_view sid, bool watchdog_armed);
  void ConnDetach(std::string_view sid, std::string_view cause, std::chrono::milliseconds duration);
  errors::Result<std::unique_ptr<Stream>> OpenFiveScreens(const spawn::RequestContext& ctx, std::string_view sid,
                                                          std::int64_t offset, std::uint16_t cols, std::uint16_t rows);

  // ---- Roles ----
  std::optional<protocol::SessionWriter> Writer(std::string_view sid);
  struct OtherWriterAnswer {
    bool other = false;
    bool attached = false;
  };
  OtherWriterAnswer OtherWriter(std::string_view sid, const AttachIdentity& who);
  int ViewerCount(std::string_view sid);
  std::uint64_t RegisterViewer(std::string_view sid, const AttachIdentity& who, std::string_view stream);
  void UnregisterViewer(std::string_view sid, std::uint64_t id);
  void AddReadOnly(std::string_view sid, const AttachIdentity& who, std::uint64_t attach_id, Relay relay);
  errors::Status ClaimWriterRelay(const context::Context& ctx, std::string_view sid, std::uint64_t attach_id,
                                  Relay relay, const AttachIdentity& who);
  errors::Status ClaimWriter(const context::Context& ctx, std::string_view sid, std::uint64_t attach_id,
                             std::function<void()> demote, std::function<void()> cancel, const AttachIdentity& who);
  errors::Status Release(std::string_view sid, const AttachIdentity& who);
  void UnclaimWriter(std::string_view sid, std::uint64_t attach_id);
  void ForgetRoles(std::string_view sid);
  errors::Status CheckInput(std::string_view sid, const AttachIdentity& who);
  void NoteRelayInput(std::string_view sid, std::uint64_t attach_id);
  // Fires at the session's next role change or new writer-input second.
  std::shared_ptr<Latch> ModeChanges(std::string_view sid);
  std::vector<protocol::SessionConnection> Connections(std::string_view sid);

  // ---- Saved roles ----
  // From now on no roles.json is written or removed (the shutdown keeps
  // the last record for the next process).
  void FreezeRoles();

  // ---- Relay clients ----
  void AttachClient(std::string_view sid, const AttachIdentity& who, std::uint64_t attach_id, Relay relay,
                    bool eligible);
  errors::Status TakeClient(const context::Context& ctx, std::string_view sid, const AttachIdentity& who,
                            std::uint64_t attach_id);
  protocol::ModeFrame ModeFrame(std::string_view sid, std::uint64_t attach_id);

  // ---- Panes ----
  bool PaneWriterOf(std::string_view sid, const AttachIdentity& who);
  void JoinPaneReadOnly(std::string_view sid, const AttachIdentity& who, std::uint64_t attach_id, Relay relay);
  bool TakePane(std::string_view sid, const AttachIdentity& who, std::uint64_t attach_id);

  // ---- Connections by key ----
  void SetForeignCheck(ForeignCheck check);
  // A connection from another local account. `viewer`: the key was a
  // viewer's when the connection was admitted (making it one changes
  // nothing for this connection then).
  ForeignConn TrackForeignConn(std::string_view fp, CloseConn close, bool viewer = false);
  // Any other authenticated connection (own account, gateway).
  ForeignConn TrackConn(std::string_view fp, CloseConn close, bool viewer = false);
  // Closes every tracked connection of the key, with an empty reason;
  // returns how many there were.
  int CloseForeignConns(std::string_view fp);

  // ---- Takes ----
  errors::Status Take(const context::Context& ctx, std::string_view sid, const AttachIdentity& who);
  errors::Result<std::uint64_t> TakeAttached(const context::Context& ctx, std::string_view sid,
                                             std::function<void()> cancel, const AttachIdentity& who);
  errors::Status CancelTake(std::string_view sid, const AttachIdentity& who);
  errors::Status AnswerTake(std::string_view sid, std::string_view taker_fp, std::uint64_t req_id, bool accept,
                            const AttachIdentity& who);
  std::optional<protocol::SessionTake> PendingTake(std::string_view sid);

  // ---- Take log ----
  errors::Result<std::vector<protocol::SessionTakeLogEntry>> TakeLog(const spawn::RequestContext& ctx,
                                                                     std::string_view sid, int max);
  std::string OriginName(const spawn::RequestContext& ctx, std::string_view sid);

  // ---- Joins ----
  errors::Status EnsureJoined(const context::Context& ctx, std::string_view sid, const AttachIdentity& who);
  errors::Status RequestJoin(std::string_view sid, const AttachIdentity& who);
  errors::Status ApproveJoin(std::string_view sid, std::string_view fp, std::uint64_t req_id,
                             const AttachIdentity& who);
  errors::Status RefuseJoin(std::string_view sid, std::string_view fp, std::uint64_t req_id, const AttachIdentity& who);
  int PendingJoins(std::string_view sid);

  // ---- Side feeds: shared screens, sync streams, input without attaching ----
  // A queue that always holds the newest snapshot of the session's screen in
  // format ("ansi" when empty); watchers of one format share one holder
  // stream.
  errors::Result<ScreenWatch> Screen(const spawn::RequestContext& ctx, std::string_view sid, std::string_view format);
  errors::Result<std::unique_ptr<Stream>> OpenScreen(const spawn::RequestContext& ctx, std::string_view sid,
                                                     std::string_view format);
  // The caller reads the sync chunks and closes the stream.
  errors::Result<std::unique_ptr<Stream>> OpenSync(const spawn::RequestContext& ctx, std::string_view sid);
  errors::Status WriteInput(const spawn::RequestContext& ctx, std::string_view sid, std::string_view bytes);

  // ---- Guarded input ----
  // A refusal by the holder is a reply with written false, not an error.
  errors::Result<tenant_types::GuardedInputReply> GuardedWrite(const spawn::RequestContext& ctx, std::string_view sid,
                                                               std::string_view holder_version,
                                                               const tenant_types::GuardedInput& req);

  // ---- Creator and project records (failures are logged, never returned) ----
  void RecordCreator(std::string_view sid, std::string_view user, const AttachIdentity& who);
  void RecordProject(const spawn::RequestContext& ctx, std::string_view sid, const AttachIdentity& who);
  std::optional<protocol::SessionCreator> CreatorOf(std::string_view sid, std::string_view dir);
  std::string ProjectOf(std::string_view sid, std::string_view dir);
  access_policy::Party CallerParty(const spawn::RequestContext& ctx, const AttachIdentity& who);

  // ---- Chat ----
  errors::Result<protocol::ChatMessage> ChatSend(std::string_view sid, std::string_view text, bool paste,
                                                 const AttachIdentity& who);
  errors::Result<std::vector<protocol::ChatMessage>> ChatHistory(std::string_view sid, std::int64_t from_seq, int max);

  // ---- History search (a newer search of a session cancels the older) ----
  errors::Result<protocol::SessionSearchResponse> Search(const spawn::RequestContext& ctx, std::string_view sid,
                                                         const protocol::SessionSearchRequest& req);

  // ---- Reach, input targets and stamped creators ----
  // Nothing when the session does not exist (no decision applies).
  errors::Result<std::optional<SessionReach>> ReachSession(const spawn::RequestContext& ctx, const AttachIdentity& who,
                                                           std::string_view sid);
  // Whether the target may take input as a session: nothing when it may;
  // the harness reference when it names a harness, which takes messages
  // instead (HarnessTargetError words the refusal); else the lookup's
  // error.
  errors::Result<std::optional<std::string>> SessionInputTarget(const spawn::RequestContext& ctx,
                                                                std::string_view target);
  // Writes the creating caller's address into the new session's folder
  // (not for callers from other accounts); failures are logged.
  void RecordStampedCreator(const spawn::RequestContext& ctx, std::string_view sid, const AttachIdentity& who);

  // ---- Parties, read scopes and grant ends ----
  // The target named by a request, relative to the caller.
  errors::Result<access_policy::Party> PartyOf(const spawn::RequestContext& ctx, const AttachIdentity& who,
                                               std::string_view target);
  ReadScope ReadScopeOf(const spawn::RequestContext& ctx, const AttachIdentity& who);
  // Ends every issued grant of the project's agents; rec may be null (no
  // audit events).
  errors::Result<std::vector<protocol::Grant>> EndProjectGrants(audit::Recorder* rec, std::string_view who,
                                                                std::string_view project);
  errors::Status RevokeGrant(audit::Recorder& rec, const access_policy::Party& caller, std::string_view id);
  access_policy::Store& Reach() { return *reach_; }

  // ---- The message desk ----
  // The account's desk, made on first use; every call retries a failed
  // history load.
  messages::Desk& Messages();

  // ---- Notices ----
  // The account's notice board, made on first use and seeded from the
  // desk's history once that has loaded.
  notice_board::Board& Notices();
  // One own notice about user@<box>/<tag>:<name>, skipped while the board
  // is unseeded or without a box fingerprint, and when skip_unchanged and
  // the current one has the same fields and is not due for a refresh.
  void PublishOwn(std::string_view topic, std::string_view tag, std::string_view name,
                  const protocol::NoticeFields& fields, std::int64_t ttl, bool skip_unchanged);
  // The "session.conn" notice of one take-log entry.
  void PublishConn(std::string_view sid, const protocol::SessionTakeLogEntry& entry);
  // One notice tick: flush, then the passes due on this tick.
  void NoticeTick();

  // ---- The notify loop ----
  // Starts the loop once: every NoticeTickEvery a notification tail pass,
  // then the notice tick. A tick that runs long skips the ticks it overran;
  // the loop keeps its phase. After StopNotify nothing starts it again.
  void StartNotify();
  // Stops the loop and returns once its last tick has ended; the broker's
  // destruction stops it too.
  void StopNotify();
  // One tail pass (the loop's; tests step it): every session's new
  // notify_sent.jsonl lines go to its clients and the account's watches as
  // "notify" events, are recorded in notify_delivered.jsonl and published
  // as the session's state notice. Lines already there when the first pass
  // ran are only marked seen.
  void TailNotifications();

  // ---- Publishing, reading and subscribing to notices ----
  NoticeSender NoticeSenderOf(const spawn::RequestContext& ctx, const AttachIdentity& who);
  // notify.publish: the request's checks, the daemon's own topics refused,
  // then PublishAs. rec may be null (no closed-project grant ends, no
  // self-wake).
  errors::Result<protocol::NotifyPublishResponse> PublishNotice(const spawn::RequestContext& ctx, audit::Recorder* rec,
                                                                const NoticeSender& sender,
                                                                const protocol::NotifyPublishRequest& req);
  // The publish itself: canonical subject, who may publish what, stamp,
  // check, board, and the grant ends of a closed project.
  errors::Result<protocol::NotifyPublishResponse> PublishAs(const spawn::RequestContext& ctx, audit::Recorder* rec,
                                                            const NoticeSender& sender,
                                                            const protocol::NotifyPublishRequest& req);
  protocol::Notice StampNotice(std::string_view topic, std::string_view subject, const protocol::NoticeFields& fields,
                               std::int64_t ttl, const NoticeSender& sender);
  using NoticeStream = std::pair<notice_board::Subscription, std::vector<protocol::NoticeFrame>>;
  errors::Result<NoticeStream> SubscribeNotices(const spawn::RequestContext& ctx, const AttachIdentity& who,
                                                const protocol::NotifySubscribeRequest& req);
  errors::Result<protocol::NotifyLatestResponse> LatestNotices(const spawn::RequestContext& ctx,
                                                               const AttachIdentity& who,
                                                               const protocol::NotifyLatestRequest& req);
  // Lists the sessions once, makes that listing the current view when it
  // succeeded, and answers lookups in it.
  access_policy::SessionLookup ListNoticeView(const spawn::RequestContext& ctx);
  // A lookup in the current view; never lists.
  std::optional<access_policy::SessionFacts> ViewedSession(std::string_view name);

  // ---- Older per-session notifications ----
  // notify.enqueue: true when the notification's id was already published.
  errors::Result<bool> NotifyEnqueue(const spawn::RequestContext& ctx, audit::Recorder* rec, const NoticeSender& sender,
                                     const protocol::NotifyEnqueueRequest& req);
  // One new line of a session's notify_sent.jsonl, published as the session
  // itself; failures are logged.
  void PublishSentLine(std::string_view sid, const notify_store::SentLine& line);
  messages::Sender MessageSender(const spawn::RequestContext& ctx, const AttachIdentity& who);
  errors::Result<access_policy::Party> MessageTarget(const spawn::RequestContext& ctx, const AttachIdentity& who,
                                                     std::string_view target) {
    return PartyOf(ctx, who, target);
  }
  // Whether a message target exists and is live (the desk's liveness).
  errors::Status EndpointLive(const access_policy::Party& target);
  errors::Status HarnessLive(std::string_view ref);

  // ---- session.watch streams ----
  // A watcher that carries the id of the session it runs in becomes a
  // notification watch: a recipient of every session's notifications,
  // replayed (the backlog, ordered by stamp) the notifications no watch has
  // received yet. Any other watcher gets id 0 and is not registered.
  WatchSubscription SubscribeWatch(const AttachIdentity& who);
  // An unknown id (0 included) changes nothing.
  void CloseWatch(std::uint64_t id);
  // The watchers as connections, by watch id.
  std::vector<protocol::SessionConnection> WatchConnections();

  // ---- Delivery switch and harness reports ----
  // Switches whether queued messages are typed into the session's terminal;
  // the wake is "pty" when they will be.
  errors::Result<protocol::SessionDeliverResponse> SetDeliver(const spawn::RequestContext& ctx, std::string_view sid,
                                                              bool on);
  // Stores (or with clear, removes) the agent's report of its own session.
  errors::Status ReportHarness(const spawn::RequestContext& ctx, std::string_view sid, std::string_view harness,
                               std::string_view session_id, std::string_view start_dir, std::string_view transcript,
                               bool clear);

  // ---- Attention signals and activity reports ----
  // A hook's signal: stored as the session's attention.json ("none"
  // dismisses it and mutes the program's current attention), then
  // published unless a live program status outranks it.
  errors::Status SignalTyped(const spawn::RequestContext& ctx, std::string_view sid, std::string_view kind,
                             std::string_view text, std::string_view notification_type);
  // A program in one of the account's sessions reports the activity of a
  // child session it started; refused (ErrActivityRefused) unless the
  // report comes from that live session about another one. A child's rows
  // last 90 s after its report; no rows withdraw it.
  errors::Status ActivityReport(const spawn::RequestContext& ctx, const AttachIdentity& who,
                                const protocol::ActivityReportRequest& req);

  // ---- Agent state: attention, hook harnesses, automatic names, activity, PTY delivery ----
  // The signal itself, for a session or a hosted harness's record folder.
  errors::Status SignalAt(std::string_view sid, std::string_view dir, std::string_view kind, std::string_view text,
                          std::string_view notification_type, bool publish);
  // Input of the session's writer clears a hook attention; no file is
  // touched while the session carries none.
  void ClearAttentionOnInput(std::string_view sid);
  // The session's attention from its program status, hook signal and quiet
  // verdict; nothing means none. Only reads, but removes a stale hook file.
  std::optional<protocol::Attention> DerivedAttention(std::string_view sid, std::string_view dir,
                                                      std::int64_t last_output);
  // The activity table of a session's listing row; empty unless live.
  std::vector<protocol::ActivityRecord> ActivityOf(std::string_view sid, std::string_view dir, std::string_view name,
                                                   bool live);
  // The desk's terminal-kick hook: starts the delivery task of an s:
  // address. Always false, so that later hooks still run.
  bool KickPTYForMessage(const protocol::Message& m);
  // Ends every delivery task and starts none after.
  void StopPTY();

  // ---- The link book (link_wiring.cc) ----
  // The account's book, made on first use (not loaded yet).
  link_book::Book& Links();
  // Loads links.json once; a failure is logged and tried again next time.
  void LoadLinks();
  // Recorders: an address that cannot be formed records nothing.
  void NoteCreated(std::string_view creator, std::string_view sid);
  void NoteStarted(const std::optional<protocol::EndpointRef>& starter, std::string_view ref);
  void ObserveHistory(const protocol::HistoryEntry& entry);
  void NoteClaim(std::string_view claimer, std::string_view previous, std::string_view loop);
  // One follows link per (caller, target) while any of its holds stands;
  // the release gives this call's holds back once, however often it runs.
  std::function<void()> Follow(const spawn::RequestContext& ctx, const AttachIdentity& who,
                               const std::vector<std::string>& refs);
  // Empty for a person of this account; every other caller sees a link
  // when one end is its own or readable to it.
  LinkPredicate LinkVisibility(const ReadScope& scope);
  // The same decision with the session view and rules of this moment.
  LinkPredicate LiveLinkVisibility(const AttachIdentity& who);
  // The book's links matching the query, filtered by pred outside the
  // book's lock (pred may be empty).
  std::vector<protocol::Link> ListLinks(link_book::Query q, const LinkPredicate& pred);
  // One link tick of the notify loop: load and compact hourly, save every
  // fifth tick.
  void LinkTick();
  void SaveLinks();
  void EndSessionLinks(const std::vector<session_metadata::SessionInfo>& sessions);
  void EndHarnessLinks(const std::vector<protocol::HarnessInfo>& harnesses);

  // ---- Last-active watches ----
  std::function<void()> WatchLastActive(std::string_view view, std::string_view sid, LastActiveTable::Send send);
  void NoteLastActive(std::string_view view, std::string_view sid);

  // ---- Harness quota (quota.cc) ----
  void SetHarnessQuotaSource(std::shared_ptr<HarnessQuotaSource> source);
  std::shared_ptr<HarnessQuotaSource> QuotaSource();
  // One quota row's notice about user@<box>/q:<kind>; false when it should
  // be offered again later (no box fingerprint, unseeded board, refused).
  bool PublishHarnessQuota(std::string_view kind, const protocol::NoticeFields& fields);
  // Harness kinds and program names to when each was last seen running.
  std::map<std::string, gotime::Time> HarnessRuns();
  // The host of a live ACP harness of one of the agents; not found when the
  // backend asks no host.
  errors::Result<LiveQuota> LiveHarnessQuota(const std::vector<std::string>& agents);
  const std::string& OwnBox() const { return host_fp_; }

  // ---- Hosted harnesses (hosted_view.cc, hosted_attach.cc) ----
  // A hosted harness is served as the session "harness:<ref>": the
  // attachment, role and viewer tables hold its streams beside sessions'.
  spawn::HarnessBackend* HarnessBackend() const { return hosted_.backend; }
  // Every project's harnesses when project is empty; each row carries the
  // broker's viewers, writer, ACP turn and attention.
  errors::Result<std::vector<protocol::HarnessInfo>> HostedHarnesses(std::string_view project);
  errors::Result<protocol::HarnessInfo> HostedHarnessStatus(std::string_view ref);
  errors::Result<protocol::HarnessInfo> StartHostedHarness(const spawn::HarnessStart& start);
  errors::Result<tenant_types::OutputSnapshot> ReadHostedHarness(std::string_view ref);
  // The waits are woken afterwards, whether or not the end failed.
  errors::Status EndHostedHarness(std::string_view ref, const std::optional<protocol::EndpointRef>& ended_by);
  errors::Status EndHostedHarnessProject(std::string_view project);
  // The record of the live harness whose id sid is, when sid names no
  // session of the account.
  std::optional<spawn::HarnessRecord> LiveHostedHarnessOfSid(const spawn::RequestContext& ctx, std::string_view sid);
  HostedHarnessSubscription SubscribeHostedHarnessEvents();
  // Until the harness is in one of states (none: "exited" or
  // "interrupted"); timeout within 0..1h.
  errors::Result<protocol::HarnessInfo> WaitHostedHarness(const context::Context& ctx, std::string_view ref,
                                                          const std::vector<std::string>& states,
                                                          std::chrono::nanoseconds timeout);

  // Stream admission against the account's session limit, then an
  // attachment under the harness key.
  errors::Result<std::uint64_t> AdmitHostedHarnessStream(std::string_view ref, const AttachIdentity& who,
                                                         std::function<void()> cancel);
  // Open attachments of every harness key.
  int OpenHostedHarnessStreams();
  // Writer when it wants to write, may, and nobody writes; else a viewer.
  bool JoinHostedHarness(std::string_view ref, const AttachIdentity& who, std::uint64_t attach_id, Relay relay,
                         bool wants_write);
  // Announces a viewer stream (registered by the caller itself).
  void NoteHostedHarnessStream(std::string_view ref, const AttachIdentity& who);
  // Whether the caller is the writer afterwards.
  bool TakeHostedHarness(std::string_view ref, const AttachIdentity& who, std::uint64_t attach_id);
  // The harness's terminal engine while it lives, else a closed replay
  // from the options' offset.
  errors::Result<std::unique_ptr<Stream>> AttachHostedHarness(std::string_view ref,
                                                              std::vector<AttachOption> options = {});
  // A live engine's sync feed; ErrNoLiveScreen otherwise.
  errors::Result<std::unique_ptr<Stream>> OpenHostedHarnessSync(std::string_view ref);
  errors::Result<tenant_types::HistoryPage> ReadHostedHarnessHistory(std::string_view ref, std::int64_t from,
                                                                     std::optional<std::int64_t> max);
  // The access decision on a target address (mode "text" or "read"); the
  // caller audits it.
  SessionReach ReachHostedHarness(const spawn::RequestContext& ctx, const AttachIdentity& who, std::string_view address,
                                  std::string_view mode);
  SessionReach ReachHostedHarnessAs(const spawn::RequestContext& ctx, const access_policy::Party& caller,
                                    std::string_view address, std::string_view mode);
  // An attention signal recorded in the harness's record folder.
  errors::Status SignalHostedHarness(const spawn::HarnessRecord& rec, std::string_view kind, std::string_view text);
  // An agent's report of its own session inside a hosted harness, kept in
  // the harness's record folder.
  errors::Status ReportHostedHarness(const spawn::HarnessRecord& rec, const protocol::SessionHarnessRequest& req);
  // Stops the turn queue and the permission relay; true when their tasks
  // ended within d.
  bool StopACPWork(std::chrono::nanoseconds d);

 private:
  Broker(spawn::HolderBackend* hb, std::string user);

  // One session listing as the notices saw it; never changed once made.
  struct SessionView {
    std::vector<session_metadata::SessionInfo> infos;
    bool ok = false;
  };

  // ---- Role records ----
  struct WriterState {
    AttachIdentity who;
    std::uint64_t attach_id = 0;
    Relay relay;
    std::int64_t since = 0;
    std::int64_t last_input = 0;
    std::string mode;
    bool DemotesInPlace() const { return attach_id != 0 && relay.Gate != nullptr; }
    bool Unattended() const { return attach_id == 0 || who.Kind == "agent" || who.Kind == "stream"; }
  };
  struct ReadOnlyRelay {
    AttachIdentity who;
    std::uint64_t attach_id = 0;
    Relay relay;
    std::int64_t since = 0;
  };
  struct ViewerConn {
    AttachIdentity who;
    std::string stream;
    std::int64_t since = 0;
  };
  struct RelayAttach {
    std::function<void()> cancel;
    std::uint64_t id = 0;
    std::uint64_t pane = 0;
    bool IsPane() const { return pane != 0; }
  };
  struct PendingTakeReq {
    std::uint64_t id = 0;
    AttachIdentity from;
    std::int64_t since = 0;
    std::shared_ptr<RelayAttach> relay;
    std::shared_ptr<Latch> done;  // carries the outcome; empty error means granted
  };
  struct PendingJoin {
    std::uint64_t id = 0;
    AttachIdentity who;
    std::chrono::system_clock::time_point since;
    std::vector<std::shared_ptr<Latch>> waiters;
  };
  struct ClientConn {
    std::string client_id;
    bool eligible = false;
    bool suspended = false;
  };
  // What roles.json keeps.
  struct RoleRecord {
    std::string bound;
    std::string writer;
    std::string mode;
    bool Empty() const { return bound.empty() && writer.empty() && mode.empty(); }
    bool operator==(const RoleRecord&) const = default;
  };
  // A restore window after a restart: the saved writer and bound client
  // get their places back when they return before `until`.
  struct RoleRestore {
    std::string writer_cid;
    std::string mode;
    std::string bound_cid;
    std::int64_t until = 0;
  };
  struct SidRoles {
    std::shared_ptr<WriterState> writer;
    std::map<std::uint64_t, ViewerConn> viewers;
    std::map<std::uint64_t, std::shared_ptr<ReadOnlyRelay>> read_only;
    std::shared_ptr<PendingTakeReq> take;
    std::map<std::string, std::shared_ptr<PendingJoin>> joins;
    std::map<std::uint64_t, std::shared_ptr<ClientConn>> clients;
    std::uint64_t binding = 0;
    std::shared_ptr<RoleRestore> restore;
    RoleRecord persisted;
    bool WriterReserved() const { return restore && !restore->writer_cid.empty(); }
    bool BindingReserved() const { return restore && !restore->bound_cid.empty(); }
  };

  // ---- Take log ordering ----
  struct TakeTicket {
    std::uint64_t seq = 0;
    protocol::SessionTakeLogEntry entry;
  };
  struct TakeTurn {
    std::mutex mu;
    std::condition_variable cond;
    std::uint64_t issued = 0;
    std::uint64_t next = 0;
  };
  // A drawn ticket that is appended exactly once: by Append, or at the
  // latest when the guard goes (after roles_mu_ is released: declare it
  // before the lock). A ticket never appended would stop every later append
  // of the account.
  class TicketGuard {
   public:
    TicketGuard(Broker* b, std::string sid, TakeTicket t) : b_(b), sid_(std::move(sid)), t_(std::move(t)) {}
    TicketGuard(TicketGuard&& o) noexcept : b_(o.b_), sid_(std::move(o.sid_)), t_(std::move(o.t_)) { o.t_.reset(); }
    TicketGuard& operator=(TicketGuard&&) = delete;
    TicketGuard(const TicketGuard&) = delete;
    ~TicketGuard() { Append(); }
    void Append() {
      if (t_) b_->AppendTakeLog(sid_, *t_);
      t_.reset();
    }

   private:
    Broker* b_;
    std::string sid_;
    std::optional<TakeTicket> t_;
  };
  // Tickets and events gathered under roles_mu_, delivered after it
  // (tickets first, then events).
  struct RoleNote {
    std::vector<TicketGuard> tickets;
    std::vector<protocol::SessionEvent> events;
  };

  struct GrantResult {
    std::shared_ptr<WriterState> displaced;
    AttachIdentity taker;
    bool new_attachment = false;
    std::shared_ptr<RelayAttach> relay;
    std::shared_ptr<PendingTakeReq> finished;
    std::optional<TicketGuard> ticket;
    std::string from_fp;
    std::string event_mode;
  };

  // ---- Attach registry ----
  struct Attachment {
    std::uint64_t id = 0;
    AttachIdentity who;
    std::function<void()> cancel;
  };

  // broker.cc
  std::int64_t Now() const { return now_(); }
  errors::Error WrapUnlessAquaRefusal(const errors::Error& err, std::string_view context) const;
  std::string ReconciledStatus(const spawn::RequestContext& ctx, const session_metadata::SessionInfo& rec);
  protocol::SessionInfo Row(const session_metadata::SessionInfo& rec, std::string state);
  spawn::SessionDirResolver* DirResolver() const { return spawn::As<spawn::SessionDirResolver>(hb_); }
  void AttachChanged(std::string_view sid);
  void DropActivity(std::string_view sid);
  void DropSidLock(std::string_view sid);

  // attach.cc
  errors::Result<std::unique_ptr<Stream>> Reestablish(const spawn::RequestContext& ctx, std::string_view sid,
                                                      const session_metadata::Meta& meta, tenant_types::WinSize size,
                                                      const AttachOptions& opts,
                                                      std::chrono::steady_clock::time_point start);
  void ReportReattach(const AttachOptions& opts, std::string_view version);
  std::unique_ptr<Stream> Wrap(std::unique_ptr<Stream> s, std::string_view sid, const AttachOptions& opts,
                               std::chrono::steady_clock::time_point start);
  std::unique_ptr<Stream> NewReplayConnAt(std::int64_t offset, std::string bytes);
  std::uint64_t AddAttach(std::string_view sid, const AttachIdentity& who, std::function<void()> cancel);
  void AnnounceAttach(std::string_view sid, const AttachIdentity& who);
  void RecordLastAttach(std::string_view sid, const AttachIdentity& who);
  struct AttachedInfo {
    AttachIdentity who;
    bool any = false;
  };
  AttachedInfo AttachedInfoOf(std::string_view sid);
  void WriteConnLine(conn_log::Entry entry);
  std::string Comp() const;

  // roles.cc (each *Locked runs with roles_mu_ held)
  SidRoles& RolesFor(std::string_view sid);
  SidRoles* FindRoles(std::string_view sid);
  void DropIfEmptyLocked(std::string_view sid);
  void DemoteLocked(SidRoles& r, const std::shared_ptr<WriterState>& w);
  // Entered with `lock` held; returns with it released.
  void ClaimLocked(std::unique_lock<std::mutex>& lock, std::string_view sid, SidRoles& r, std::uint64_t attach_id,
                   Relay relay, const AttachIdentity& who);
  void NoteInputLocked(std::string_view sid, WriterState& w);
  void RolesChangedLocked(std::string_view sid);
  bool ClaimBoundLocked(std::string_view sid, SidRoles& r, RoleNote& note);
  // Takes ro out of the read-only relays: a writer state for it, since now.
  std::shared_ptr<WriterState> LeaveReadOnlyLocked(SidRoles& r, std::shared_ptr<ReadOnlyRelay> ro);
  void GiveLocked(std::string_view sid, SidRoles& r, const std::shared_ptr<ReadOnlyRelay>& ro, std::string_view mode,
                  std::string_view how, RoleNote& note);
  bool PromotePaneLocked(SidRoles& r, const AttachIdentity& who);
  void CloseModeLocked(std::string_view sid);
  void FlushNote(std::string_view sid, RoleNote& note);
  std::uint64_t WriterAttachID(std::string_view sid);
  protocol::SessionEvent RoleEvent(std::string_view sid, std::string_view role, const AttachIdentity& by) const;
  static std::uint64_t EarliestEligible(const SidRoles& r);

  // restore.cc
  RoleRecord RecordOf(const SidRoles& r) const;
  std::optional<std::string> RoleRecordPath(std::string_view sid);
  void WriteRoleRecord(std::string_view sid, const RoleRecord& rec);
  void RemoveRoleRecord(std::string_view sid);
  std::optional<RoleRecord> ReadRoleRecord(std::string_view sid);
  void LoadRestoreLocked(std::string_view sid, SidRoles& r);
  bool RestoreClientLocked(std::string_view sid, SidRoles& r, std::uint64_t attach_id, RoleNote& note);
  bool EndGraceLocked(std::string_view sid, SidRoles& r, RoleNote& note);
  // Ends a window whose time has come; true when it did.
  bool SettleExpiredLocked(std::string_view sid, SidRoles& r, RoleNote& note);
  void SettleRestore(std::string_view sid);

  // panes.cc
  std::function<void()> HandPaneLocked(SidRoles& r, const std::shared_ptr<ReadOnlyRelay>& ro,
                                       const std::shared_ptr<WriterState>& current);

  // foreign.cc
  struct TrackedConn {
    CloseConn close;
    bool foreign = false;
    bool human = false;
    bool viewer = false;
  };
  ForeignConn Track(std::string_view fp, CloseConn close, bool foreign, bool viewer);
  void MarkHuman(const std::string& fp, std::uint64_t id);
  void Untrack(const std::string& fp, std::uint64_t id);
  void StopSweepIfIdleLocked();
  void RunForeignSweep(const context::Context& stop, const ForeignCheck& check, SweepTicks& ticks);
  void SweepForeign(const ForeignCheck& check);

  // notify_loop.cc
  using SessionDirMap = std::map<std::string, std::string, std::less<>>;
  void NotifyLoop(const context::Context& ctx, std::chrono::nanoseconds every);
  void NotifyLoopEnded();
  std::shared_ptr<const SessionDirMap> TailDirs();
  std::optional<std::vector<session_metadata::SessionInfo>> NotifyListing();
  SessionDirMap DirsOf(const std::vector<session_metadata::SessionInfo>& list);
  // A fresh listing's directories; none when the listing fails.
  std::optional<SessionDirMap> SessionDirs();
  std::vector<notify_store::SentLine> NewSentLines(const std::string& sid, const std::string& dir);
  // Whether the tail pushes this line by itself at a later pass.
  bool TailWillPush(std::string_view sid, std::string_view id);
  // Forgets the sessions that are neither listed nor in a folder any more.
  void ForgetGoneSessions(const SessionDirMap& listed);
  void Deliver(const std::string& sid, const std::string& dir, const notify_store::SentLine& line);
  std::vector<notify_store::Recipient> Recipients(std::string_view sid, const std::string& at);
  void RecordDelivery(const std::string& dir, const std::string& id, std::vector<notify_store::Recipient> recipients);

  // notify_watch.cc (OpenWatchLocked runs with notify_fan_mu_ held)
  std::pair<std::uint64_t, std::vector<protocol::SessionEvent>> OpenWatchLocked(const AttachIdentity& who,
                                                                                std::function<void()> cancel);
  std::vector<protocol::SessionEvent> ReplayFor(const AttachIdentity& who);
  // user[@gateway]/<first 8 of the origin sid>: the shape of a notification's from.
  std::string WatchOrigin(const AttachIdentity& who) const;

  // notices.cc, notify.cc
  void SessionStatePass(std::int64_t tick);
  void BoxHealthPass();
  void StoreNoticeView(std::shared_ptr<const SessionView> view);
  // A project ref stays; anything else resolves relative to self.
  errors::Result<std::string> CanonicalSubject(std::string_view subject, const access_policy::Self& self,
                                               const access_policy::SessionLookup& lookup);
  errors::Result<access_policy::Party> SubjectParty(std::string_view subject, const access_policy::Self& self,
                                                    const access_policy::SessionLookup& lookup);
  errors::Status MayPublish(audit::Recorder* rec, std::string_view topic, std::string_view subject,
                            const access_policy::SessionLookup& lookup, const NoticeSender& sender);
  notice_board::Viewer NoticeViewer(const access_policy::Party& caller);
  errors::Result<notice_board::Selection> NoticeSelection(const spawn::RequestContext& ctx,
                                                          const access_policy::Party& caller,
                                                          const std::vector<std::string>& topics,
                                                          const std::vector<std::string>& subjects);
  // Takes out the connections of fp that `pick` selects.
  std::vector<CloseConn> TakeConns(const std::string& fp, const std::function<bool(const TrackedConn&)>& pick);

  // take.cc
  errors::Status TakeWith(const context::Context& ctx, std::string_view sid, std::shared_ptr<RelayAttach> relay,
                          const AttachIdentity& who);
  errors::Status AwaitTake(const context::Context& ctx, std::string_view sid,
                           const std::shared_ptr<PendingTakeReq>& req, bool owner);
  void GrantIfIdle(std::string_view sid, const std::shared_ptr<PendingTakeReq>& req);
  GrantResult CompleteTakeLocked(std::string_view sid, SidRoles& r, std::string_view how,
                                 const std::shared_ptr<WriterState>& from);
  GrantResult GrantLocked(std::string_view sid, SidRoles& r, std::shared_ptr<RelayAttach> relay, std::string_view how,
                          const std::shared_ptr<WriterState>& from, const AttachIdentity& who);
  void AnnounceGrant(std::string_view sid, GrantResult& g);
  void EmitTakeEvent(std::string_view sid, std::string_view event, const PendingTakeReq& req,
                     std::string_view writer_fp);
  bool CancelTakeReq(std::string_view sid, const std::shared_ptr<PendingTakeReq>& req, const errors::Error& why);
  bool IdleFor(const WriterState& w, const AttachIdentity& taker) const;

  // take_log.cc
  TakeTicket ChangeEntry(std::string_view how, const AttachIdentity* from, const AttachIdentity& by);
  TicketGuard Draw(std::string_view sid, std::string_view how, const AttachIdentity* from, const AttachIdentity& by) {
    return TicketGuard(this, std::string(sid), ChangeEntry(how, from, by));
  }
  void AppendTakeLog(std::string_view sid, const TakeTicket& ticket);
  void WriteTakeLog(std::string_view sid, const protocol::SessionTakeLogEntry& entry);

  // serving.cc
  std::optional<std::string> SessionDirOf(std::string_view sid);
  access_policy::Decision DecideOnSession(std::string_view sid, const access_policy::Party& from,
                                          const access_policy::Party& to);

  // desk.cc
  void LoadMessages();
  void RecordGrantEnds(const std::vector<protocol::Grant>& grants);
  void RemovalAudit(audit::Recorder* rec, std::string_view ev, std::string_view who,
                    const access_policy::Removal& removal);

  // feeds.cc, creator.cc, chat.cc
  struct SideMode;
  errors::Result<std::unique_ptr<Stream>> OpenSide(const spawn::RequestContext& ctx, std::string_view sid,
                                                   const SideMode& mode, std::string_view lead);
  std::optional<access_policy::SessionFacts> FactsOf(const spawn::RequestContext& ctx, std::string_view name);
  // The same lookup in one listing already made.
  std::optional<access_policy::SessionFacts> FactsIn(const std::vector<session_metadata::SessionInfo>& recs,
                                                     std::string_view name);
  errors::Result<std::string> ChatDir(std::string_view sid);

  // joins.cc
  struct FiledJoin {
    std::uint64_t id = 0;
    bool existed = false;    // already pending: not announced again
    bool automatic = false;  // an unattended writer lets the key in
  };
  // Files (or finds) the key's request, adds the waiter if any, and
  // announces a new request.
  FiledJoin FileJoin(std::string_view sid, const AttachIdentity& who, std::shared_ptr<Latch> waiter);
  errors::Result<std::string> JoinsDir(std::string_view sid);
  errors::Result<bool> IsApproved(const std::string& dir, std::string_view sid, std::string_view fp);
  errors::Status Remember(const std::string& dir, std::string_view sid, std::string_view fp);
  bool ResolveJoin(std::string_view sid, std::string_view fp, std::uint64_t req_id, bool answer);
  void DropJoinWaiter(std::string_view sid, std::string_view fp, const std::shared_ptr<Latch>& waiter);

  spawn::HolderBackend* hb_;
  std::string user_;
  EventBus events_;
  std::shared_ptr<conn_log::Writer> conn_log_;
  std::string daemon_version_;
  Neighbours neighbours_;
  std::function<std::int64_t()> now_;
  std::shared_ptr<access_policy::Store> reach_;

  struct Watcher {
    AttachIdentity who;
    std::int64_t since = 0;
    std::function<void()> cancel;
  };
  std::mutex watch_mu_;
  std::map<std::uint64_t, Watcher> watchers_;
  std::uint64_t watch_seq_ = 0;

  std::mutex alive_mu_;
  std::map<std::string, bool, std::less<>> last_alive_;

  std::mutex attach_mu_;
  std::map<std::string, std::map<std::uint64_t, Attachment>, std::less<>> attached_;
  std::uint64_t attach_seq_ = 0;

  std::mutex roles_mu_;
  std::map<std::string, SidRoles, std::less<>> roles_;
  std::uint64_t viewer_seq_ = 0;
  std::uint64_t req_seq_ = 0;
  std::map<std::string, std::shared_ptr<Latch>, std::less<>> mode_ch_;
  TakeTurn turn_;
  std::set<std::string, std::less<>> roles_read_;
  std::atomic<bool> frozen_{false};

  struct ForeignConns {
    std::mutex mu;
    std::uint64_t next = 0;
    std::map<std::string, std::map<std::uint64_t, TrackedConn>, std::less<>> by_fp;
    ForeignCheck check;
    std::optional<context::CancelFunc> stop;
  };
  ForeignConns foreign_;

  // Every holder start of the account, so that the live-session limit
  // checked before a start counts every start before it.
  std::mutex genesis_mu_;

  std::once_flag no_dir_once_;
  std::mutex sid_locks_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> sid_locks_;

  // Owns the closed-session replay tasks; stopped and joined on destruction.
  context::Group tasks_;

  SearchRegistry searches_;
  LastActiveTable last_active_;
  // Last: its hub tasks emit events, so it goes first.
  ScreenHubs screens_{[this](std::string_view sid) {
    events_.Emit(protocol::SessionEvent{.sid = std::string(sid), .event = "screen_dirty"});
  }};

  // The message desk, destroyed (its loop stopped) before anything above:
  // its hooks reach into the broker.
  messages::Config msg_cfg_;
  std::once_flag msg_once_;
  std::atomic<bool> msg_load_failed_{false};
  std::unique_ptr<messages::Desk> desk_;

  // The notice board and what the own notices need.
  std::string host_fp_;
  std::function<std::map<std::string, std::int64_t>()> health_;
  std::once_flag notice_once_;
  std::unique_ptr<notice_board::Board> board_;
  std::atomic<bool> notice_seeded_{false};
  std::atomic<std::int64_t> notice_ticks_{0};
  AttentionOf attention_;
  ShimGuard shim_;
  std::mutex notice_view_mu_;
  std::shared_ptr<const SessionView> notice_view_;

  // The notify loop (notify_loop.cc). notify_fan_mu_ is held for a whole
  // tail pass and while a watch opens; under it notify_tail_mu_,
  // notify_deliver_mu_, watch_mu_, roles_mu_ and the board's mutex are
  // taken one at a time, never together.
  std::mutex notify_fan_mu_;
  std::mutex notify_deliver_mu_;  // appends to the delivery files
  // The delivery files of running sessions as last written, so that an
  // append does not decode the whole file again.
  notify_store::DeliveryCache notify_delivered_;
  std::mutex notify_tail_mu_;  // the tail's fields below
  // Per session the ids of its sent log as last read, and its folder.
  struct TailSeen {
    std::string dir;
    std::set<std::string, std::less<>> ids;
  };
  std::map<std::string, TailSeen, std::less<>> notify_seen_;
  std::map<std::string, SentLogStamp, std::less<>> notify_stamps_;
  // Replaced, never changed in place: readers use it after the lock.
  std::shared_ptr<const SessionDirMap> notify_dirs_;
  std::int64_t notify_ticks_ = 0;
  bool notify_listed_once_ = false;
  bool notify_first_pass_done_ = false;
  std::atomic<bool> notify_list_warned_{false};
  std::mutex notify_run_mu_;
  bool notify_started_ = false;

  // Guards only installing and reading the source.
  std::mutex quota_mu_;
  std::shared_ptr<HarnessQuotaSource> quota_src_;
  std::optional<context::Thread> notify_loop_;

  // The link book's wiring (link_wiring.cc). links_mu_ guards the fields
  // after it and is never held while the book is called.
  std::optional<std::string> LinkAddress(std::string_view tag, std::string_view name, std::string_view hint);
  void LearnBox(std::string_view address);
  void HoldFollow(int delta, const std::string& from, const std::string& to);
  void LinkAttachChanged(std::string_view key);
  void SyncAttached(const context::Context& ctx);
  void SyncAttachedKey(const std::string& key);
  std::optional<std::string> OwnEndpoint(std::string_view address, std::string_view tag) const;
  std::shared_ptr<link_book::Store> link_store_;
  std::once_flag links_once_;
  std::unique_ptr<link_book::Book> links_;
  std::mutex links_mu_;
  std::set<std::string, std::less<>> links_pending_;
  bool links_running_ = false;
  std::string links_box_;
  std::map<std::string, int, std::less<>> links_held_;
  std::int64_t link_ticks_ = 0;  // the notify loop's task only
  // The tail's last successful session list, beside its directories.
  std::shared_ptr<const std::vector<session_metadata::SessionInfo>> notify_infos_;

  friend Option WithLinkStore(std::shared_ptr<link_book::Store>);
  // ---- Agent state (attention.cc, hook_harness.cc, autoname.cc, activity.cc, pty_deliver.cc) ----
  // Locks: each mutex below is taken alone, except that the activity
  // book's takes the attention one (the own row); SidLock is never held
  // while one of them is.
  struct AttentionState {
    std::mutex mu;
    std::map<std::string, protocol::Attention, std::less<>> last;
    std::map<std::string, bool, std::less<>> explicit_;
  };
  struct HarnessState {
    std::mutex mu;  // also serialises harness_hook.json
    std::map<std::string, std::string, std::less<>> last;
    std::map<std::string, bool, std::less<>> live;
  };
  struct AutoNameBook {
    std::mutex mu;
    std::map<std::string, std::int64_t, std::less<>> last;
    std::map<std::string, std::string, std::less<>> last_name;
  };
  struct ActivityBook;
  struct PTYWriteMark {
    std::int64_t at = 0;
    std::uint64_t seq = 0;
  };
  struct PTYState {
    std::mutex mu;
    std::condition_variable ended;
    std::map<std::string, bool, std::less<>> busy;
    std::function<std::optional<std::string>()> prompt_dir;
    std::chrono::nanoseconds poll{0}, confirm{0}, max_wait{0};
    std::map<std::string, PTYWriteMark, std::less<>> last_write;
    std::map<std::string, std::uint64_t, std::less<>> signals;
    std::map<std::string, protocol::Attention, std::less<>> idle_typed;
    bool stopped = false;
    int loops = 0;
  };
  struct PTYTarget {
    session_metadata::SessionInfo row;
    std::string dir;
    json::Int pid = 0;
    std::int64_t start = 0;
    std::string submit;
    bool notify_only = false;
    std::vector<std::string> attempted;
  };

  // Makes the activity book; the constructor's last step.
  void StartAgentState();

  // attention.cc
  errors::Result<std::string> AttentionDir(std::string_view sid);
  struct ProgramView {
    std::optional<protocol::Attention> attention;
    bool live = false;
    holder_state::State state;
  };
  ProgramView LoadProgram(std::string_view dir);
  std::optional<protocol::Attention> HookAttention(std::string_view sid, std::string_view dir, std::int64_t last_output,
                                                   std::int64_t live_ended_at);
  errors::Status ClearHookAttention(std::string_view dir);
  std::pair<std::optional<protocol::Attention>, bool> AttentionFor(std::string_view sid, std::string_view dir,
                                                                   std::int64_t last_output);
  bool PublishDerived(std::string_view sid, const protocol::Attention& a);
  void PublishAttention(std::string_view sid, const protocol::Attention& a);
  void EmitAttention(std::string_view sid, const protocol::Attention& a);
  void SetExplicit(std::string_view sid, bool on);
  std::optional<protocol::Attention> LastAttention(std::string_view sid);
  // The listing row's agent fields: attention, harness, activity, wake and
  // deliver.
  void FillAgentState(protocol::SessionInfo& row, const session_metadata::SessionInfo& rec, bool live);
  // The notify loop's passes after its tail pass, with its newest listing.
  void AgentPasses();

  // hook_harness.cc
  std::pair<std::optional<protocol::Attention>, std::string> LiveSignals(bool live,
                                                                         const session_metadata::SessionInfo& row);
  void HarnessPass(const std::vector<session_metadata::SessionInfo>& rows, const SessionDirMap& dirs, bool fresh);
  void NoteLiveness(std::string_view sid, bool live);
  bool PassLive(bool fresh, const session_metadata::SessionInfo& row);
  bool HarnessChanged(std::string_view sid, std::string_view harness);
  std::string HarnessOf(std::string_view dir, bool live);
  std::string DropHookHarness(std::string_view dir, std::string_view foreground, std::uint64_t run);
  void NoteHookSignal(std::string_view sid, std::string_view dir);

  // autoname.cc
  void AutoNamePass(const std::vector<session_metadata::SessionInfo>& rows, const SessionDirMap& dirs);
  std::optional<std::string> AutoNameDue(std::string_view dir, const session_metadata::SessionInfo& row);
  void ApplyAutoName(spawn::AutoRenamer& renamer, std::string_view sid, std::string_view name);
  void ForgetAutoName(std::string_view sid);

  // activity.cc
  void ScheduleActivity(std::string_view sid);
  void FlushActivity(const std::string& sid);
  void ExpireActivity(const std::string& sid, const std::string& key, std::uint64_t child_id);
  // Forgets the session's activity and automatic-name bookkeeping.
  void DropAgentActivity(std::string_view sid);
  struct OwnActivity {
    bool live = false;
    std::string name;
    bool has_creator = false;
  };
  errors::Result<OwnActivity> OwnActivityOf(std::string_view sid);
  std::vector<protocol::ActivityRecord> TableLocked(std::string_view sid, std::string_view name, bool has_creator);
  protocol::ActivityRecord OwnRecord(std::string_view sid, std::string_view name);

  // pty_deliver.cc
  void KickPTY(std::string_view sid);
  void KickPTYIfReady(std::string_view sid, const protocol::Attention& a);
  void NotePTYSignal(std::string_view sid, std::string_view notification_type, const protocol::Attention& a);
  std::optional<PTYTarget> PTYTargetOf(const session_metadata::SessionInfo& row, std::string_view dir);
  void PTYTask(const context::Context& ctx, const std::string& sid);
  int DeliverPTYOnce(const context::Context& ctx, const std::string& sid);
  std::optional<session_metadata::SessionInfo> ListedSession(std::string_view sid);
  int WriteBatch(const context::Context& ctx, const PTYTarget& t, const std::string& text,
                 const std::vector<std::string>& ids, const std::vector<std::string>& pointer_ids);
  std::pair<protocol::Attention, bool> FreshAttentionTyped(std::string_view sid);
  bool TypedIdle(std::string_view sid, const protocol::Attention& a);
  bool ReadyForInput(std::string_view sid, const protocol::Attention& a);
  bool ReadyAfterWrite(std::string_view sid);
  bool WriterTyping(std::string_view sid);
  bool AwaitTurn(const context::Context& ctx, std::string_view sid, const std::vector<std::string>& ids,
                 std::int64_t t);
  bool RetrySubmit(const context::Context& ctx, const std::vector<std::string>& ids, std::int64_t t,
                   const PTYTarget& target);
  void ClearAttentionAfterWrite(std::string_view sid, std::string_view dir);
  std::chrono::nanoseconds PTYPoll();
  std::chrono::nanoseconds PTYConfirm();
  std::chrono::nanoseconds PTYMaxWait();

  AttentionState attn_;
  HarnessState harness_;
  AutoNameBook autoname_;
  PTYState pty_;
  // The notify loop's newest listing and whether the last tick read it
  // anew; under notify_tail_mu_.
  std::shared_ptr<const std::vector<session_metadata::SessionInfo>> agent_rows_;
  bool agent_rows_fresh_ = false;
  // Its timers run pushes and expiries: destroyed (joined) first.
  std::shared_ptr<ActivityBook> activity_book_;

  // holder_memo.cc: a session's holder.json as last read, kept while the
  // file's identity and times are unchanged (a tick reads it for every
  // session, several times).
  errors::Result<holder_state::State> LoadHolder(std::string_view dir);
  struct HolderMemo {
    // Device, inode, size, modification and change time (ns).
    using Key = std::array<std::int64_t, 5>;
    std::mutex mu;
    std::map<std::string, std::pair<Key, holder_state::State>, std::less<>> entries;
  };
  HolderMemo holder_memo_;

  // ---- Hosted harnesses (hosted_view.cc, hosted_attach.cc) ----
  protocol::HarnessInfo HostedHarnessInfo(const spawn::HarnessRecord& rec);
  int HostedHarnessViewers(std::string_view key);
  HostedHarnessEvent HostedHarnessEventOf(std::string_view key, std::string_view event, std::string_view role,
                                          const AttachIdentity& who) const;
  void EmitHostedHarness(std::string_view key, std::string_view event, std::string_view role,
                         const AttachIdentity& who);
  void DivertSessionEvent(const protocol::SessionEvent& ev);
  std::string HostedHarnessSignature();
  // The ACP turn state of the harness; empty unless it runs over ACP.
  std::string HarnessTurnOf(const protocol::HarnessInfo& info);
  errors::Result<std::unique_ptr<Stream>> HostedHarnessReplay(std::string_view ref, std::int64_t offset);
  SessionReach ReachHostedHarnessFrom(const access_policy::Party& caller, std::string_view address,
                                      std::string_view mode, const access_policy::SessionLookup& lookup);
  HostedHarnessHub hosted_;
  friend Option WithHarnessBackend(spawn::HarnessBackend*);

  // acp_adapters.cc
  acp_turns::Manager& TurnManager();
  acp_permissions::Manager& PermissionManager();
  void WatchPermissionsFor(const protocol::Message& m);
  bool DeliverTurn(const protocol::Message& m);
  bool ClaimPermission(const protocol::Message& m);
  bool IsTurnEndpoint(std::string_view address);
  void RebuildTurns();
  void ReleaseTurnsUnloaded(const errors::Error& err);
  void RebuildWithPermissions(std::vector<protocol::Message> open);
  void PublishTurn(std::string_view harness, const protocol::HarnessTurn& turn);
  void AuditPermission(const acp_permissions::AuditLine& line);
  // Stops and joins both before the desk and the backend go.
  void EndACPWork();
  // A notification whose origin is a live hosted harness's id.
  errors::Result<bool> EnqueueForHostedHarness(const spawn::RequestContext& ctx, audit::Recorder* rec,
                                               const NoticeSender& sender, const protocol::NotifyEnqueueRequest& req,
                                               const spawn::HarnessRecord& harness);
  struct ACPWork {
    std::once_flag turns_once, perms_once;
    std::unique_ptr<acp_turns::Manager> turns;
    std::unique_ptr<acp_permissions::Manager> perms;
    std::atomic<bool> rebuilt{false}, released{false};
    std::shared_ptr<audit::Recorder> audit;
  };
  ACPWork acp_;
  friend Option WithPermissionAudit(std::shared_ptr<audit::Recorder>);

  friend struct AgentStateTestPeer;
  friend struct AgentTimingTestPeer;
  friend struct NotifyTestPeer;
  friend Option WithPTYPromptDir(std::function<std::optional<std::string>()>);
  friend Option WithPTYTimings(std::chrono::nanoseconds, std::chrono::nanoseconds, std::chrono::nanoseconds);
  friend Option WithConnLog(std::shared_ptr<conn_log::Writer>);
  friend Option WithDaemonVersion(std::string);
  friend Option WithNeighbours(Neighbours);
  friend Option WithClock(std::function<std::int64_t()>);
  friend Option WithReach(std::shared_ptr<access_policy::Store>);
  friend Option WithMessageStore(messages::Config);
  friend Option WithHostFP(std::string);
  friend Option WithBoxHealth(std::function<std::map<std::string, std::int64_t>()>);
  friend Option WithAttention(AttentionOf);
  friend class ForeignConn;
};

}  // namespace vormel::broker
