// The root parent's table of per-account children. It returns an account's
// current child or starts one, parks callers that arrive during a start,
// bounds how many starts run at once and how often one account is tried,
// refuses names that can never have a child, forgets a child when it is
// lost, and hands connections and gateway streams over to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "daemon/internal/childproc/child.h"
#include "daemon/internal/childproc/handoff.h"
#include "daemon/internal/os_metrics/os_metrics.h"

namespace vormel::childproc {

inline constexpr std::chrono::seconds kBackoffWindow{2};
inline constexpr int kMaxWaiters = 32;
inline constexpr int kMaxInflight = 8;
// Accounts remembered inside the back-off window.
extern std::size_t maxBackoffEntries;  // 4096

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

  // Hands a local connection (fd, now the registry's) to the account's
  // child; the root's copy is closed on every path. A name that can never
  // have a child is answered with the refusal frame first.
  errors::Status Route(const context::Context& ctx, std::string_view account, int fd, std::string_view replay);
  // Hands a gateway stream over through a socket pair and relays it until
  // it ends.
  errors::Status RouteStream(const context::Context& ctx, std::string_view account, Stream& stream,
                             std::string_view client_ip, std::string_view replay);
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

 private:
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
  std::string instanceID_;
  Prepare prepare_;
  std::string payload_;
  context::Group tasks_;
};

// "childproc: no child for %q: one was attempted %s ago and there is none;
// not retrying for another %s", marked unspawnable when the entry is.
errors::Error BackoffRefusal(std::string_view account, std::chrono::nanoseconds elapsed, bool unspawnable);

}  // namespace vormel::childproc
