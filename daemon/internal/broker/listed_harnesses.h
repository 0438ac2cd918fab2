// The account's harnesses as the notices and the quota runs read them.
#pragma once

#include <optional>
#include <vector>

#include "core/protocol/harness.h"
#include "daemon/internal/spawn/spawn.h"

namespace vormel::broker {

class Broker;

// The hosted-harness view when a harness backend is bound, else the holder
// backend's optional listing; none when neither answers.
std::optional<std::vector<protocol::HarnessInfo>> ListedHarnesses(Broker& b, spawn::HolderBackend* hb);

}  // namespace vormel::broker
