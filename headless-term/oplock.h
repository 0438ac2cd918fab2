// A reader/writer lock for per-operation locking. Uncontended, taking and
// releasing it is one compare-and-swap and one plain store, far cheaper than a
// pthread rwlock; the emulator takes it for every handler operation.
// Waiters spin briefly and then yield: every holder keeps it for a single
// operation. A waiting writer stops new readers from entering.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace vormel::headlessterm {

class OpLock {
 public:
  void lock() {
    std::uint32_t expected = 0;
    if (state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return;
    lockSlow();
  }
  bool try_lock() {
    std::uint32_t expected = 0;
    return state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire, std::memory_order_relaxed);
  }
  // A plain store: while a writer holds the lock no reader can enter, so the
  // only other bit is a waiting writer's mark, which it sets again while it
  // spins. Releasing costs no locked instruction.
  void unlock() { state_.store(0, std::memory_order_release); }

  void lock_shared() {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & (kWriter | kWaiting)) == 0 &&
        state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
      return;
    lockSharedSlow();
  }
  bool try_lock_shared() {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    return (s & (kWriter | kWaiting)) == 0 &&
           state_.compare_exchange_strong(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }

 private:
  static constexpr std::uint32_t kWriter = 1u << 31;
  static constexpr std::uint32_t kWaiting = 1u << 30;

  static void pause(int& spins) {
    if (++spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }

  void lockSlow() {
    int spins = 0;
    for (;;) {
      std::uint32_t s = state_.load(std::memory_order_relaxed);
      if ((s & ~kWaiting) == 0) {
        // No writer and no readers: take it, clearing our waiting mark.
        if (state_.compare_exchange_weak(s, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return;
        continue;
      }
      if ((s & kWaiting) == 0) state_.fetch_or(kWaiting, std::memory_order_relaxed);
      pause(spins);
    }
  }

  void lockSharedSlow() {
    int spins = 0;
    for (;;) {
      std::uint32_t s = state_.load(std::memory_order_relaxed);
      if ((s & (kWriter | kWaiting)) == 0 &&
          state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
        return;
      pause(spins);
    }
  }

  std::atomic<std::uint32_t> state_{0};
};

}  // namespace vormel::headlessterm
