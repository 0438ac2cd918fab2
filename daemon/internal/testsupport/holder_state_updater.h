// The holder engine's holder.json read-modify-write, for tests of the
// holder's observers that run without an engine.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "daemon/internal/holder_state/holder_state.h"

namespace vormel::testsupport {

using HolderStateEdit = std::function<bool(holder_state::State&)>;
using HolderStateUpdate = std::function<bool(std::string_view label, const HolderStateEdit& edit)>;

// Loads the record at path, applies the edit and saves it when the edit
// says it changed; one update at a time. on_label, when given, sees each
// update's label first.
HolderStateUpdate HolderStateUpdater(std::string path, std::function<void(std::string_view)> on_label = nullptr);

}  // namespace vormel::testsupport
