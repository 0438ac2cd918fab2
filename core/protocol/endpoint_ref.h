// EndpointRef: the address a message, notice, grant, link or harness record
// points at, as it travels in JSON.
#pragma once

#include <string>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/protocol/address.h"

namespace vormel::protocol {

struct EndpointRef {
  std::string address;  // canonical address text
  std::string box_fp;   // the box the address lives on; not checked here

  // The address must be canonical and not a quota kind.
  errors::Status Validate() const;

  bool operator==(const EndpointRef&) const = default;

  VORMEL_JSON(EndpointRef, "protocol.EndpointRef", json::F(&S::address, "address"),
              json::F(&S::box_fp, "box_fp", json::OmitEmpty));
};

}  // namespace vormel::protocol
