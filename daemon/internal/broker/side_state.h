// State of the broker's side services that lives beside the sessions: the
// shared screen feeds (one holder stream per session and format, fanned out
// to every watcher), the running history searches (one per session) and
// the last-active table of multi-session views. Each keeps its own lock,
// which is never held across a holder call, an event or a watcher's
// callback.
#pragma once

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
#include <utility>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "daemon/internal/tenant_types/tenant_types.h"

namespace vormel::broker {

class Stream;

using SnapshotPtr = std::shared_ptr<const tenant_types::ScreenSnapshot>;

// One watcher's queue of one snapshot: the hub replaces an unread snapshot
// with the newer one, so a slow watcher only ever holds the newest.
class SnapshotQueue {
 public:
  enum class Pop { kSnapshot, kClosed, kTimeout };
  // Waits for a snapshot (no timeout: for ever). A snapshot put before the
  // queue closed is still handed out; then kClosed.
  Pop Next(SnapshotPtr& out, std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

 private:
  friend class ScreenHubs;
  void Put(SnapshotPtr snap);
  void Close();

  std::mutex mu_;
  std::condition_variable cv_;
  SnapshotPtr slot_;
  bool closed_ = false;
};

struct ScreenWatch {
  std::shared_ptr<SnapshotQueue> queue;
  // Leaves the feed (the queue is not closed); runs once.
  std::function<void()> cancel;
};

// The shared screen feeds of one broker. A hub exists while a watcher holds
// it or its open runs; the first watcher of a (session, format) opens the
// holder stream, later ones join it and get its newest snapshot at once.
class ScreenHubs {
 public:
  using Opener = std::function<errors::Result<std::unique_ptr<Stream>>()>;
  using Clock = std::chrono::steady_clock;

  // dirty is called (outside the lock) for the first snapshot of a session
  // and then for the first one a second or more after the previous call.
  explicit ScreenHubs(std::function<void(std::string_view sid)> dirty,
                      std::function<Clock::time_point()> now = Clock::now);
  // Ends every feed (watchers see their queues close) and joins the hub
  // tasks.
  ~ScreenHubs();
  ScreenHubs(const ScreenHubs&) = delete;
  ScreenHubs& operator=(const ScreenHubs&) = delete;

  // open runs without the lock when no hub of the key is open. A failed
  // open closes the queue of every watcher that joined meanwhile.
  errors::Result<ScreenWatch> Watch(std::string_view sid, std::string_view format, const Opener& open);
  // Open hubs (for tests and the fan-out benchmark).
  std::size_t Hubs();

 private:
  struct Hub;
  void Run(const std::shared_ptr<Hub>& hub, const std::shared_ptr<Stream>& stream);
  void Cancel(const std::shared_ptr<Hub>& hub, const std::shared_ptr<SnapshotQueue>& q);
  void RemoveLocked(const std::shared_ptr<Hub>& hub);

  std::function<void(std::string_view)> dirty_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Hub>, std::less<>> hubs_;
  bool ending_ = false;
  context::Group tasks_;
};

// At most one history search per session: a new one cancels the one still
// running there.
class SearchRegistry {
 public:
  struct Run {
    context::Context ctx;  // what the search runs with
    context::CancelFunc cancel;
    std::string cause;  // why it was cancelled early, when it was
  };
  // A run with a context derived from parent; registering it cancels the
  // session's previous run.
  std::shared_ptr<Run> Start(std::string_view sid, const context::Context& parent);
  // Forgets the run if it is still the session's, and ends its context.
  void Finish(std::string_view sid, const std::shared_ptr<Run>& run);
  bool Running(std::string_view sid);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Run>, std::less<>> runs_;
};

// Per view key, the session the user was active in last, and whom to tell
// when that changes.
class LastActiveTable {
 public:
  using Send = std::function<void(bool last)>;
  // send is called at once with the current answer, later at every change
  // that concerns sid. The returned cancel may be called many times.
  std::function<void()> Watch(std::string_view view, std::string_view sid, Send send);
  void Note(std::string_view view, std::string_view sid);
  void Forget(std::string_view sid);

 private:
  struct Watcher {
    std::string sid;
    Send send;
  };
  std::mutex mu_;
  bool started_ = false;  // nothing is remembered before the first watch
  std::map<std::string, std::string, std::less<>> last_;
  std::map<std::string, std::map<std::uint64_t, Watcher>, std::less<>> watches_;
  std::uint64_t seq_ = 0;
};

}  // namespace vormel::broker
