// Prints a recorded stream of the daemon's protocol in readable form: one
// block per frame, JSON payloads indented, anything else Go-quoted.
#pragma once

#include <cstdint>
#include <string>

#include "core/errors/errors.h"
#include "core/protocol/stream.h"

namespace vormel::framedump {

struct Options {
  // Bytes to skip before the first frame (e.g. the 8-byte lead of a session socket).
  std::uint64_t skip = 0;
  // Frames carry a type byte before the 4-byte length (PTY frames).
  bool typed = false;
};

// Reads frames from r until end of stream and appends their text to out. A
// stream that ends inside a frame, or a frame over the protocol's limit, is an
// error after everything before it has been printed.
errors::Status Dump(protocol::Reader& r, const Options& opt, std::string& out);

}  // namespace vormel::framedump
