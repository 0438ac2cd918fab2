/*
 * Slot-by-slot hook merge, expanded from the hook list so that every slot is covered; a null
 * source changes nothing.
 */
#include "headless-term/middleware.h"

namespace vormel::headlessterm {

void Middleware::Merge(const Middleware* src) {
  if (src == nullptr) return;
#define VORMEL_HEADLESSTERM_MERGE(name, ...) \
  if (src->name) name = src->name;
  VORMEL_HEADLESSTERM_HOOKS(VORMEL_HEADLESSTERM_MERGE)
#undef VORMEL_HEADLESSTERM_MERGE
}

}  // namespace vormel::headlessterm
