// The hosted-harness view's own records: the "harness:" session keys under
// which the broker's attachment and role tables serve harnesses, the
// in-process harness events and their bounded subscriber queues, and the
// change broadcast that wakes harness waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "daemon/internal/broker/events.h"

namespace vormel::spawn {
class HarnessBackend;
}

namespace vormel::broker {

// "harnesses unavailable: this vormeld was started without a harness host"
extern const errors::Error ErrHarnessesUnavailable;

inline constexpr std::string_view kHarnessKeyPrefix = "harness:";
inline constexpr std::size_t kHostedEventQueue = 64;

// At least 8 bytes and the "harness:" prefix.
bool IsHarnessKey(std::string_view key);
std::string HarnessKey(std::string_view ref);
// The reference of a harness key; any other text as it is.
std::string_view HarnessRefOfKey(std::string_view key);
// "starting" and "running".
bool IsLiveHarnessState(std::string_view state);
// "h:" and the reference.
std::string HostedHarnessAddress(std::string_view ref);

// One change of a hosted harness's attachments or roles; never encoded.
struct HostedHarnessEvent {
  std::string Harness;  // the reference, without the key prefix
  std::string Event;    // "attached", "detached" or "role"
  std::string Role;     // "writer", "viewer", or empty for "detached"
  std::string ByDevice;
  std::string ByKind;
  std::string ByFP;
  bool operator==(const HostedHarnessEvent&) const = default;
};

// One subscriber's queue of 64 events: the view pushes without waiting,
// one reader pops.
using HostedEventQueue = SubscriberQueue<HostedHarnessEvent, kHostedEventQueue>;

struct HostedHarnessSubscription {
  std::shared_ptr<HostedEventQueue> queue;
  // Removes and closes the queue if it is still registered; harmless when
  // called twice or after a full queue was dropped.
  std::function<void()> cancel;
};

// The change broadcast of the waits, the shared watcher that lists the
// records while any wait is open, and the event subscribers.
class HostedHarnessHub {
 public:
  HostedHarnessHub() = default;
  ~HostedHarnessHub();
  HostedHarnessHub(const HostedHarnessHub&) = delete;
  HostedHarnessHub& operator=(const HostedHarnessHub&) = delete;

  // A broadcast: the current one closes (and a fresh one takes its place)
  // on every wake.
  struct Change {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
  };
  std::shared_ptr<Change> Changes();
  void Wake();
  // Registers a waiter; the first starts the watcher over signature. The
  // release stops it with the last waiter.
  std::function<void()> Watch(std::function<std::string()> signature);

  // touch (when set) first, then a non-blocking offer to every subscriber;
  // a full one is dropped and its queue closed.
  void Emit(std::string_view harness, std::string_view event, std::string_view role, std::string_view by_device,
            std::string_view by_kind, std::string_view by_fp);
  HostedHarnessSubscription Subscribe();
  // Ends the watcher and starts none after (the broker is going).
  void Stop();

  spawn::HarnessBackend* backend = nullptr;  // bound once at broker creation
  std::function<void(std::string_view key)> touch;
  std::mutex admit_mu;  // serialises stream admission

 private:
  std::mutex mu_;
  std::shared_ptr<Change> changed_;
  int waiters_ = 0;
  std::optional<context::Thread> watcher_;
  bool stopped_ = false;

  std::mutex subs_mu_;
  std::set<std::shared_ptr<HostedEventQueue>> subs_;
};

// Replaceable: the watcher's tick (250 ms).
extern std::chrono::nanoseconds HostedHarnessWatchEvery;

}  // namespace vormel::broker
