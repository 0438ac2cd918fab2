// The C library's allocator as a long-running server needs it: a bound on
// its arenas, freed memory given back after a burst of work, and large
// answers built in huge pages.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>

namespace vormel::osys {

// How many arenas a serving process's threads share. glibc gives a thread
// that finds the arenas busy one of its own, up to eight per core, and an
// arena keeps what its threads freed: a burst of connections otherwise
// leaves a process several arenas larger for good.
inline constexpr int kServeMallocArenas = 4;

// Bounds the allocator's arenas; call it before the process starts threads.
void BoundMallocArenas(int arenas);

// Gives the free memory of every arena back to the system.
extern std::function<void()> TrimMalloc;

// Asks the system to back the whole 2 MiB spans of [at, at + bytes) with
// huge pages when they are first written: an answer of tens of megabytes
// is built in fresh memory, and where a page fault is dear (under a
// hypervisor it costs tens of microseconds) one fault per 2 MiB instead of
// one per 4 KiB is most of the work saved. Only a hint: the contents stay,
// and where the system has no such pages nothing changes.
extern std::function<void(void* at, std::size_t bytes)> PreferHugePages;

// Calls TrimMalloc when the last piece of work in flight ends, so what a
// burst used is returned once it is over; while work keeps overlapping,
// also when one ends at least `every` after the last trim (or the start).
class TrimAfterWork {
 public:
  explicit TrimAfterWork(std::chrono::steady_clock::duration every = std::chrono::seconds(10))
      : every_(every), last_trim_(std::chrono::steady_clock::now()) {}

  // One piece of work, from its construction to its end.
  class Scope {
   public:
    explicit Scope(TrimAfterWork& t);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    TrimAfterWork& t_;
  };

 private:
  void Ended();

  const std::chrono::steady_clock::duration every_;
  std::mutex mu_;
  int in_flight_ = 0;
  std::chrono::steady_clock::time_point last_trim_;  // or the start
};

}  // namespace vormel::osys
