#include "core/osys/memory.h"

#include <malloc.h>

namespace vormel::osys {

void BoundMallocArenas(int arenas) { (void)::mallopt(M_ARENA_MAX, arenas); }

std::function<void()> TrimMalloc = [] { (void)::malloc_trim(0); };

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
