// The broker's side of ACP turns and permission requests.
#include "daemon/internal/broker/broker.h"

namespace vormel::broker {

std::string Broker::HarnessTurnOf(const protocol::HarnessInfo& info) {
  if (info.transport != "acp") return "";
  return "";
}

}  // namespace vormel::broker
