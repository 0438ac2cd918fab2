// The message desk: one account's post office in its child. It holds every
// message between the account's endpoints (sessions s:, harnesses h:,
// devices d:, loops l:) inside the history window, with its state and
// receipts, admits sends against the access policy and the rate and inbox
// limits, and keeps the books of terminal and ACP delivery. Every event is
// written to the account's message history, from which a fresh desk is
// rebuilt by Load.
//
// Locks: load_mu_ before mu_, never the other way. The hooks Liveness,
// Policy, Decided, OwnTurnEndpoint and Delivered run without mu_; Limits and
// Observe may run with it held and must not call back into the desk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/grant.h"
#include "core/protocol/message.h"
#include "core/protocol/notice.h"
#include "daemon/internal/access_policy/access_policy.h"
#include "daemon/internal/message_history/message_history.h"

namespace vormel::access_policy {
class Store;
}

namespace vormel::messages {

using TimePoint = std::chrono::system_clock::time_point;
using access_policy::Party;

// Message states; "queued" < "delivered" < "read" < "acked", and "acked",
// "expired" and "refused" are final.
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kDelivered = "delivered";
inline constexpr std::string_view kRead = "read";
inline constexpr std::string_view kAcked = "acked";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kRefused = "refused";

// Lifetime of a message sent with ttl_s 0.
inline constexpr std::int64_t kDefaultTTL = 86400;

// Receipt reasons of terminal delivery.
inline constexpr std::string_view kPointerReason = "pty pointer; the body stays on the pull paths";
inline constexpr std::string_view kUnconfirmedReason = "pty submit not confirmed; left for the pull paths";

// Error texts callers compare.
extern const errors::Error ErrNotFound;        // "message not found"
extern const errors::Error ErrRateLimit;       // "message rate limit"
extern const errors::Error ErrInboxFull;       // "inbox full"
extern const errors::Error ErrNoSuchEndpoint;  // "no such endpoint"
extern const errors::Error ErrNotLive;         // "not live"
extern const errors::Error ErrForeignTarget;   // "messages across accounts and boxes are not supported yet"
extern const errors::Error
    ErrNotifySender;  // "only an automation or approved-device sender may send this message kind"
extern const errors::Error ErrPermissionClosed;  // "permission request closed"
extern const errors::Error
    ErrPersonOnly;  // "only a person at their own device may confirm, discard or hand over a draft"
extern const errors::Error ErrTooManyDrafts;   // "too many unconfirmed drafts"
extern const errors::Error ErrDraftNotFound;   // "draft not found"
extern const errors::Error ErrDraftExpired;    // "draft expired"
extern const errors::Error ErrDroppedByUser;   // "not sent: dropped by the user"
extern const errors::Error ErrHandoverTarget;  // "message.handover: only a message to a session can be handed ..."
extern const errors::Error ErrClaimTarget;     // "message.claim: only a loop endpoint l:<project> can be claimed"

// How long a draft waits for its confirmation, a hand-over permit for its
// reply, and a resolved draft's outcome is remembered.
inline constexpr std::chrono::minutes kDraftLife{10};
inline constexpr std::chrono::minutes kPermitLife{10};
inline constexpr std::chrono::hours kOutcomeMemory{1};
// Open drafts per sender address.
inline constexpr std::size_t kMaxOpenDrafts = 3;

// The history store as the desk sees it.
class History {
 public:
  virtual ~History() = default;
  virtual errors::Status Append(const protocol::HistoryEntry& entry) = 0;
  virtual errors::Result<std::vector<protocol::HistoryEntry>> Entries(TimePoint since) = 0;
  virtual message_history::SweepResult Sweep(TimePoint now, int days, const message_history::Archive& archive) = 0;
};
std::shared_ptr<History> StoreHistory(std::shared_ptr<message_history::Store> store);

// The access decision of a send or a claim; it also marks a grant used.
class Policy {
 public:
  virtual ~Policy() = default;
  virtual protocol::PolicyCheckResponse Use(const Party& from, const Party& to, std::string_view kind) = 0;
};
std::shared_ptr<Policy> StorePolicy(std::shared_ptr<access_policy::Store> store);

struct Limits {
  std::int64_t InboxMessages = 1000;
  std::int64_t InboxBytes = 4194304;
  std::int64_t PerMinute = 30;
  std::int64_t PerHour = 600;
  std::int64_t HistoryDays = 365;
};

// Every member may be empty except Now.
struct Config {
  std::shared_ptr<messages::History> History;  // none: memory only
  std::shared_ptr<messages::Policy> Policy;    // none: every send allowed
  std::function<messages::Limits()> Limits;    // asked at every use; none: the built-ins
  // Whether a target exists and is live; none: every local target is.
  std::function<errors::Status(const Party&)> Liveness;
  std::function<TimePoint()> Now;
  message_history::Archive Archive;  // none: NoArchive
  std::function<void(const protocol::HistoryEntry&)> Observe;
  // Run in order after a message is stored, until one takes it.
  std::vector<std::function<bool(const protocol::Message&)>> Delivered;
  // An ACP harness that takes its messages as turns.
  std::function<bool(std::string_view address)> OwnTurnEndpoint;
};

// Who sends.
struct Sender {
  access_policy::Party Party;
  std::string BoxFP;
  std::string FP;
  std::string Client;  // "ui", "mcp" or "cli"
  std::optional<protocol::EndpointRef> Claimed;
  bool Approved = false;
  // Told of every policy decision about the send.
  std::function<void(std::string_view from, std::string_view to, std::string_view kind,
                     const protocol::PolicyCheckResponse&)>
      Decided;
};

// A signal fired once by closing it; the desk puts a fresh one in its place.
class Signal {
 public:
  void Close();
  bool Closed() const;
  // True when closed within d.
  bool WaitFor(std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// One open message watch: its queue of events, offered without waiting.
class Watcher {
 public:
  Watcher(std::string endpoint, bool receiver, bool turn_endpoint, std::size_t slots = 64)
      : endpoint_(std::move(endpoint)), receiver_(receiver), turn_endpoint_(turn_endpoint), slots_(slots) {}

  const std::string& endpoint() const { return endpoint_; }
  bool receiver() const { return receiver_; }
  bool turn_endpoint() const { return turn_endpoint_; }

  // False when the queue is full or closed.
  bool Offer(protocol::MessageWatchEvent ev);
  void Close();
  // The next event; nothing once the queue is closed and drained, or when
  // wait passes first.
  std::optional<protocol::MessageWatchEvent> Next(std::chrono::nanoseconds wait);
  // Closed, with every event taken.
  bool Done();

 private:
  const std::string endpoint_;
  const bool receiver_;
  const bool turn_endpoint_;
  const std::size_t slots_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<protocol::MessageWatchEvent> queue_;
  bool closed_ = false;
};

// Loop periods; a package setting so tests can shorten them.
extern std::chrono::nanoseconds TickEvery;   // 10 s
extern std::chrono::nanoseconds SweepEvery;  // 24 h

// Removes invalid UTF-8, turns CR LF into LF, and drops control characters
// other than tab and line feed and the bidirectional formatting characters.
std::string CleanBody(std::string_view body);

// A person at a session: tag s, class "human", neither foreign nor a topic.
bool IsDraftSender(const Party& party);
// A person at one of the account's devices: tag d, class "human", neither
// foreign nor a topic. Only such a party lists, confirms or discards drafts
// and hands messages over.
bool IsPersonAtDevice(const Party& party);
// The refusal of a send to an unreachable target: a late answer to a
// permission request of a harness that is gone reads as the request closed.
errors::Error UnreachableReason(std::string_view body, const errors::Error& err, const Party& target);
// A body that is a JSON object whose "type" is "permission_reply".
bool IsPermissionReplyBody(std::string_view body);
// An approved device or a loop may send the kind "notify".
bool MaySendNotify(const Sender& sender);
// "queued" < "delivered" < "read" < "acked"; final states never move.
bool Advances(std::string_view from, std::string_view to);

// What a loop claim did.
struct ClaimResult {
  std::string Loop;
  std::string Previous;  // the claimant replaced; empty when the loop was free
};

// An open message watch: its events and how to end it (harmless twice).
struct MessageWatch {
  std::shared_ptr<Watcher> events;
  std::function<void()> cancel;
};

// A message.history query: which entries, and what the reader may read.
struct HistoryQuery {
  std::string Endpoint;                                   // only entries from or to it; empty: every one
  std::string Project;                                    // only entries of this project; empty: every one
  TimePoint Since{};                                      // the epoch: as far back as the history limit allows
  std::int64_t Limit = 0;                                 // above 0: at most this many, the newest
  std::function<bool(std::string_view address)> CanRead;  // none: no other's address
};

// The since of a history query: empty is the epoch, a duration counts back
// from now, else an RFC 3339 time.
errors::Result<TimePoint> ParseSince(std::string_view since, TimePoint now);

// What a wait ends with: the last status read, and the error that ended it
// (a time-out is none).
struct WaitAnswer {
  protocol::MessageStatusResponse status;
  errors::Error err;
};

class Desk {
 public:
  explicit Desk(Config cfg);
  ~Desk();
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  // ---- Records, load and loop ----
  errors::Status Load();
  // The notices found at load; false while not loaded.
  std::pair<std::vector<protocol::Notice>, bool> LatestNotices();
  errors::Status RecordNotice(const protocol::Notice& notice);
  void RecordGrant(const protocol::Grant& grant);
  void RecordRefusal(std::string_view from, std::string_view to, std::string_view kind, std::string_view reason);
  TimePoint Now() const;
  void Tick();
  void SweepHistory();
  void Start();
  void Stop();

  // ---- Sending ----
  errors::Result<protocol::MessageSendResponse> Send(const Sender& sender, const Party& target,
                                                     protocol::MessageSendRequest req);

  // ---- Drafts ----
  // Every open draft of the account, oldest first.
  errors::Result<protocol::MessageDraftsResponse> Drafts(const Party& caller);
  errors::Result<protocol::MessageSendResponse> Confirm(const Sender& confirming,
                                                        const protocol::MessageConfirmRequest& req);
  errors::Status Discard(const Party& caller, std::string_view id);

  // ---- Hand-over permits and loop claims ----
  errors::Status Handover(const Party& by, std::string_view id);
  // loop is the resolved party of the requested loop address.
  errors::Result<ClaimResult> Claim(const Party& claimant, const Party& loop);
  // The loop's claimant; empty when it is not claimed.
  std::string Claimant(std::string_view loop);

  // ---- States, inbox, acknowledgement and status ----
  protocol::MessageInboxResponse Inbox(const Party& caller, const protocol::MessageInboxRequest& req);
  errors::Status Ack(const Party& caller, std::string_view id);
  errors::Result<protocol::MessageStatusResponse> Status(const Party& caller, std::string_view id);

  // ---- Terminal and ACP delivery ----
  void HoldPTY(const std::vector<std::string>& ids, const std::vector<std::string>& pointer_ids);
  void UnholdPTY(const std::vector<std::string>& ids);
  void ConfirmPTY(const std::vector<std::string>& ids);
  void ReleasePTY(const std::vector<std::string>& ids);
  bool PTYInFlight(const std::vector<std::string>& ids);
  std::vector<protocol::Message> PTYQueue(const std::function<bool(std::string_view)>& is_receiver,
                                          const std::function<bool(std::string_view)>& kind_ok,
                                          const std::function<bool(std::string_view)>& skip);
  bool StillAwaiting(std::string_view id);
  bool TurnMove(std::string_view id, std::string_view state, std::string_view by, std::string_view reason);
  struct PendingMessage {
    protocol::Message message;
    std::string state;
  };
  std::optional<PendingMessage> Pending(std::string_view id);
  std::vector<protocol::Message> OpenMessages();

  // ---- Watches and waits ----
  // The messages for target and the receipts of those it sent; only a
  // local person watches another endpoint than its own.
  errors::Result<MessageWatch> Watch(const Party& caller, const Party& target);
  // Until the message reaches req.until (or a final state), the time-out
  // runs out or ctx ends.
  WaitAnswer Wait(const context::Context& ctx, const Party& caller, const protocol::MessageWaitRequest& req);

  // ---- History ----
  // The entries the reader may see that pass the query's filters, oldest
  // first, read back from the history store.
  errors::Result<protocol::MessageHistoryResponse> QueryHistory(const Party& reader, const HistoryQuery& q);

  // The current change signal (fired after every change of a message).
  std::shared_ptr<Signal> Changed();

 private:
  friend class DeskPeer;  // tests

  struct Record {
    protocol::Message msg;
    std::string state;
    std::string state_at;
    std::vector<protocol::MessageReceipt> receipts;
    std::vector<std::string> pushed_to;
    std::optional<TimePoint> expires;  // at + lifetime; none when at does not parse
    std::optional<TimePoint> at;
  };
  struct Draft {
    protocol::MessageDraft view;
    Sender sender;  // as it was when the draft was opened, its Decided hook included
    Party to;
    protocol::MessageSendRequest req;  // body already cleaned
    TimePoint expires;
  };
  struct DraftOutcome {
    std::string sent;  // the message the draft became
    bool expired = false;
    TimePoint at;
  };
  struct Permit {
    std::string msg_id;
    std::string session;
    std::string reply_to;
    std::string thread;
    std::string by;
    TimePoint expires;
  };
  struct Delivery {
    std::string klass;
    Party target;
    protocol::MessageSendRequest req;
    std::string confirmed_by;
    bool confirmed = false;
  };

  TimePoint NowUTC() const;
  messages::Limits CurrentLimits() const;
  errors::Status RecordEntry(const protocol::HistoryEntry& e);
  void RecordQuietly(const protocol::HistoryEntry& e);
  void ReplayLocked(protocol::HistoryEntry& e);  // takes the entry's members
  void ForgetBefore(TimePoint now);
  void Run(const context::Context& ctx);
  void FireChangedLocked();

  // Sending.
  errors::Status Reachable(const Party& target);
  errors::Result<protocol::MessageSendResponse> Deliver(const Sender& sender, const Delivery& d);
  errors::Result<protocol::Message> AdmitAndStoreLocked(const Sender& sender, std::string_view from,
                                                        std::string_view grant, const Delivery& d);
  protocol::Message Envelope(const Sender& sender, std::string_view from, std::string_view grant, TimePoint now,
                             const Delivery& d) const;
  errors::Status AdmitLocked(std::string_view from, std::string_view to, std::size_t body_len, TimePoint now,
                             bool confirmed);
  errors::Status RateLocked(std::string_view from, TimePoint now, const messages::Limits& lim);
  std::pair<std::int64_t, std::int64_t> InboxLoadLocked(std::string_view to, TimePoint now);
  errors::Status StoreLocked(const protocol::Message& m);
  Record& InsertLocked(protocol::Message m);
  errors::Status RefuseNotifySender(const Sender& sender, const Party& target);

  // Drafts and permits.
  errors::Result<protocol::MessageSendResponse> OpenDraft(const Sender& sender, const Party& target,
                                                          protocol::MessageSendRequest req);
  errors::Result<Draft> TakeDraft(std::string_view id, const Party& party);
  void ReturnDraft(Draft d);
  void ResolveLocked(const std::string& id, const protocol::EndpointRef& by, std::string_view state,
                     std::string_view reason, DraftOutcome outcome);
  void ExpireDraftsLocked(TimePoint now);
  std::optional<errors::Result<protocol::MessageStatusResponse>> DraftStatusLocked(const Party& caller,
                                                                                   std::string_view id);
  void DropOpenDraftsLocked();
  std::optional<std::string> TakePermit(std::string_view thread, const Party& from, const Party& to);

  // States.
  bool MoveViaLocked(Record& r, std::string_view state, std::string_view by, std::string_view reason,
                     std::string_view via);
  bool MarkViaLocked(Record& r, std::string_view state, std::string_view via, std::string_view reason);
  void ApplyReceiptLocked(Record& r, protocol::MessageReceipt receipt);
  void ExpireLocked(Record& r, TimePoint now);
  std::vector<std::string> EndpointsLocked(const Party& caller) const;
  bool MayAckLocked(const Record& r, const Party& caller) const;
  bool MayLookLocked(const Record& r, const Party& caller) const;
  void ConfirmFlightLocked(Record& r);
  std::string ConfirmedPush(const Record& r, std::string_view address) const;

  errors::Result<protocol::MessageStatusResponse> StatusLocked(const Party& caller, std::string_view id);

  // Watchers.
  bool ForWatcherLocked(const Watcher& w, const Record& r) const;
  void NotifyMessageLocked(Record& r);
  void PushLocked(const std::shared_ptr<Watcher>& w, Record& r);
  void OfferReceiptLocked(const Record& r, const protocol::MessageReceipt& receipt);
  void DropWatcherLocked(const std::shared_ptr<Watcher>& w);

  const Config cfg_;

  std::mutex load_mu_;
  bool loaded_ = false;  // guarded by load_mu_

  mutable std::mutex mu_;
  std::unordered_map<std::string, Record> msgs_;
  std::vector<Record*> order_;  // arrival order; nodes of msgs_ stay put
  // Ids of messages stored "queued" per target address, in arrival order;
  // those that left "queued" and "delivered" are pruned as they are met.
  std::unordered_map<std::string, std::vector<std::string>> open_to_;
  std::map<std::string, std::string> claims_;  // loop address -> claimant address
  std::map<std::string, Draft> drafts_;        // open drafts by id
  std::map<std::string, DraftOutcome> resolved_;
  std::unordered_map<std::string, Permit> permits_;  // by message id
  // While loading: draft ids whose last receipt opened them, with its by.
  std::map<std::string, protocol::EndpointRef> open_at_load_;
  std::unordered_map<std::string, std::deque<TimePoint>> sends_;
  std::shared_ptr<Signal> changed_;
  std::vector<std::shared_ptr<Watcher>> watchers_;
  std::map<std::string, protocol::Notice> notices_;  // topic NUL subject
  std::unordered_map<std::string, bool> flight_;     // id -> pointer only

  std::mutex loop_mu_;
  bool loop_started_ = false;  // guarded by loop_mu_
  bool stopped_ = false;       // guarded by loop_mu_
  context::Thread loop_;       // guarded by loop_mu_
};

}  // namespace vormel::messages
