#include "core/osys/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace vormel::osys {

void BoundMallocArenas(int arenas) { (void)::mallopt(M_ARENA_MAX, arenas); }

std::function<void()> TrimMalloc = [] { (void)::malloc_trim(0); };

std::function<void(void*, std::size_t)> PreferHugePages = [](void* at, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(at);
  if (bytes < kHuge || begin > UINTPTR_MAX - bytes) return;
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (begin + bytes) & ~(kHuge - 1);
  // A hint only: an older kernel or one without huge pages refuses it.
  if (first < end) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
};

TrimAfterWork::Scope::Scope(TrimAfterWork& t) : t_(t) {
  std::lock_guard l(t_.mu_);
  ++t_.in_flight_;
}

TrimAfterWork::Scope::~Scope() { t_.Ended(); }

void TrimAfterWork::Ended() {
  {
    std::lock_guard l(mu_);
    --in_flight_;
    const auto now = std::chrono::steady_clock::now();
    if (in_flight_ != 0 && now - last_trim_ < every_) return;
    last_trim_ = now;
  }
  // Outside the lock: work that starts or ends meanwhile never waits for it.
  TrimMalloc();
}

}  // namespace vormel::osys
