// The root parent's table of per-account children. It returns an account's
// current child or starts one, parks callers that arrive during a start,
// bounds how many starts run at once and how often one account is tried,
// refuses names that can never have a child, forgets a child when it is
// lost, and hands connections and gateway streams over to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "daemon/internal/childproc/child.h"
#include "daemon/internal/childproc/handoff.h"
#include "daemon/internal/os_metrics/os_metrics.h"

namespace vormel::childproc {

inline constexpr std::chrono::seconds kBackoffWindow{2};
inline constexpr int kMaxWaiters = 32;
inline constexpr int kMaxInflight = 8;
// Hand-offs go through one lane per account: its connections wait there,
// and only there, while its child starts or takes its time to answer.
inline constexpr std::size_t kMaxLaneQueue = 32;  // waiting connections of one account
// Of those, any one source (a peer uid, or the client address of a relayed
// stream) may hold kLaneShare, and kLaneReserve are kept for the account's
// own uid (and root), so that no other peer can crowd the account out of
// its lane.
inline constexpr std::size_t kLaneShare = 8;
inline constexpr std::size_t kLaneReserve = 8;
inline constexpr std::size_t kMaxLanes = 256;         // accounts with hand-offs under way
inline constexpr std::chrono::seconds kLaneWait{30};  // how long a connection may wait in its lane
// Matched by a hand-off refused for want of room in its account's lane (or
// one that waited there too long): its client is answered busy and may retry.
extern const errors::Error ErrLaneBusy;  // "childproc: that user's hand-offs are busy"
// Accounts remembered inside the back-off window.
extern std::size_t maxBackoffEntries;  // 4096

// Matched by a replace refused because one for the same account runs.
extern const errors::Error ErrReplaceInFlight;  // "childproc: a replace is already in flight for this user"

class Registry;
using Option = std::function<void(Registry&)>;
Option WithInstanceID(std::string id);
Option WithPrepare(Prepare p);
Option WithPayload(std::string path);

class Registry {
 public:
  explicit Registry(std::initializer_list<Option> opts = {});
  // Stops the watch tasks and ends the control sockets; the children see
  // them close and wind down by themselves.
  ~Registry();
  // What children and harness sweeps are started with.
  const std::string& Payload() const { return payload_; }
  const std::string& InstanceID() const { return instanceID_; }
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Told how one hand-off ended (on the account's lane, or on the caller's
  // thread when it was refused at once).
  using Done = std::function<void(errors::Status)>;

  // Queues a local connection (fd, now the registry's) on the account's
  // lane and returns at once: the caller never waits on a child's start,
  // lock or receipt. done is called exactly once. The root's copy is closed
  // on every path. A name that can never have a child is answered with the
  // refusal frame first; a connection the lane has no room for, or that
  // waited there too long, with the busy frame.
  void Route(const context::Context& ctx, std::string_view account, int fd, std::string_view replay,
             Done done = nullptr);
  // Hands a gateway stream over: the returned end of a socket pair carries
  // it, and the other end is queued on the account's lane (a refusal or
  // busy frame travels back through it). done is called once the end was
  // returned. A full lane fails matching ErrLaneBusy.
  errors::Result<fdpass::File> RouteStreamEnd(std::string_view account, std::string_view client_ip,
                                              std::string_view replay, Done done = nullptr);
  // RouteStreamEnd, then relays the stream until it ends.
  errors::Status RouteStream(const context::Context& ctx, std::string_view account, Stream& stream,
                             std::string_view client_ip, std::string_view replay);
  // Connections waiting in the account's lane (diagnostics, tests).
  std::size_t Queued(std::string_view account);
  // The account has a child when this returns no error.
  errors::Status Ensure(const context::Context& ctx, std::string_view account);

  // The account's current child, if any.
  std::shared_ptr<Child> Current(std::string_view account);
  std::uint64_t SpawnID(std::string_view account);
  // Callers parked on the account's start in flight (diagnostics, tests).
  int Waiters(std::string_view account);

  using SpawnFn = std::function<errors::Result<std::shared_ptr<Child>>(const context::Context&, std::string_view)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Replaceable before first use (tests).
  SpawnFn spawn;
  Clock now;

  // Removes the child when it is still the current one.
  bool Evict(std::string_view account, const std::shared_ptr<Child>& child);

  // Writes one reading to every child with an open feed; the first error.
  errors::Status BroadcastHostSample(const os_metrics::FeedSample& s);
  bool HasFedChild();
  // Every interval while some child has an open feed: take a reading and
  // broadcast it when it reads something. Returns when the context ends.
  void FeedHostSamples(const context::Context& ctx,
                       const std::function<std::pair<os_metrics::FeedSample, bool>()>& sample,
                       std::chrono::nanoseconds interval);

  // For iterating the current children (the host feed): fn runs under the
  // registry lock, so it must not call back into the registry.
  void ForEachChild(const std::function<void(const std::string&, const std::shared_ptr<Child>&)>& fn);

  // The guard's payload swap (replace.cc, linked only where it is used):
  // each account that has a child, in byte order of names, gets a new one
  // from spawn; routing flips to it and the old one is sent SIGTERM, so its
  // holders and sessions keep running. Skips accounts that are unspawnable
  // or already being replaced; stops at the first other failure, naming the
  // accounts already moved. The lock is never held across a start.
  errors::Status ReplaceLive(const context::Context& ctx);

 private:
  std::vector<std::string> LiveUsers();
  // The new child, or none when there was nothing to replace or the old
  // one went away meanwhile.
  errors::Result<std::shared_ptr<Child>> Replace(const context::Context& ctx, const std::string& account);
  errors::Result<std::shared_ptr<Child>> BeginReplace(const std::string& account);
  void EndReplace(const std::string& account);
  bool Flip(const std::string& account, const std::shared_ptr<Child>& old, const std::shared_ptr<Child>& fresh);

  friend Option WithInstanceID(std::string);
  friend Option WithPrepare(Prepare);
  friend Option WithPayload(std::string);

  struct Attempt {
    bool done = false;
    std::shared_ptr<Child> child;
    errors::Error err;
    int waiters = 0;
    std::condition_variable cv;
  };
  struct BackoffEntry {
    std::chrono::system_clock::time_point when;
    bool unspawnable = false;
  };
  struct Begin {
    std::shared_ptr<Child> current;
    std::shared_ptr<Attempt> wait;
    std::shared_ptr<Attempt> own;
    errors::Error refusal;
  };

  struct Waiting {
    fdpass::File conn;
    Handoff handoff;
    Done done;
    std::chrono::steady_clock::time_point since;
    std::string source;  // whose share it counts against
    bool owner = false;  // the account's own uid
  };
  struct Lane {
    std::deque<Waiting> queue;
    std::unordered_map<std::string, std::size_t> by_source;  // waiting entries of other sources
    std::size_t others = 0;
  };
  // Whether the peer uid is the account's own (or root's).
  bool IsOwner(const std::string& account, std::uint32_t uid);
  // Queues one hand-off (moved from w only then), starting the lane's task
  // when it has none.
  errors::Status Enqueue(const std::string& account, Waiting& w);
  void RunLane(const context::Context& ctx, const std::string& account);
  errors::Status Deliver(const context::Context& ctx, const std::string& account, Waiting& q);

  errors::Result<std::shared_ptr<Child>> ChildFor(const context::Context& ctx, std::string_view account);
  Begin BeginSpawn(const std::string& account);
  errors::Result<std::shared_ptr<Child>> FinishSpawn(const std::string& account,
                                                     errors::Result<std::shared_ptr<Child>> outcome);
  void ReapWhenLost(const context::Context& ctx, std::string account, std::shared_ptr<Child> child);
  void EvictOnBrokenChannel(std::string_view account, const std::shared_ptr<Child>& child, const errors::Error& err);

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Child>> children_;
  std::unordered_map<std::string, BackoffEntry> lastSpawn_;
  std::unordered_map<std::string, std::shared_ptr<Attempt>> inflight_;
  int spawning_ = 0;
  std::unordered_map<std::string, std::uint64_t> spawnIDs_;
  std::set<std::string> replacing_;
  std::mutex lanesMu_;
  std::unordered_map<std::string, Lane> lanes_;  // an entry while its task runs
  std::string instanceID_;
  Prepare prepare_;
  std::string payload_;
  context::Group tasks_;
};

// "childproc: no child for %q: one was attempted %s ago and there is none;
// not retrying for another %s", marked unspawnable when the entry is.
errors::Error BackoffRefusal(std::string_view account, std::chrono::nanoseconds elapsed, bool unspawnable);

}  // namespace vormel::childproc
