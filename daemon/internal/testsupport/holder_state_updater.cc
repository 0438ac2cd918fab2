/*
 * Builds a closure that loads the state at path, applies the edit and saves only if the edit
 * reports a change. It returns false when the load or the save fails.
 */
#include "daemon/internal/testsupport/holder_state_updater.h"

#include <memory>
#include <mutex>

namespace vormel::testsupport {

HolderStateUpdate HolderStateUpdater(std::string path, std::function<void(std::string_view)> on_label) {
  // The mutex is shared by every copy of the closure, so copies serialize too.
  auto mu = std::make_shared<std::mutex>();
  return [mu, path = std::move(path), on_label = std::move(on_label)](std::string_view label,
                                                                      const HolderStateEdit& edit) {
    std::lock_guard lk(*mu);
    if (on_label) on_label(label);
    auto s = holder_state::Load(path);
    if (!s) return false;
    if (edit(*s) && !holder_state::Save(path, *s)) return false;
    return true;
  };
}

}  // namespace vormel::testsupport
