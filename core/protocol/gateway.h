// Records of the gateway register link: the register frame the daemon sends
// first, and the header the gateway puts in front of every stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/protocol/stream.h"

namespace vormel::protocol {

extern const errors::Error ErrEmptyStreamHeader;  // "protocol: stream header: empty name"

// Daemon to gateway, first frame of the register link.
struct Register {
  std::string name;
  bool e2e_required = false;
  bool want_identity = false;

  VORMEL_JSON(Register, "protocol.Register", json::F(&S::name, "name"), json::F(&S::e2e_required, "e2e_required"),
              json::F(&S::want_identity, "want_identity", json::OmitEmpty));
};

// Gateway to daemon, first frame of every multiplexed stream.
struct StreamHeader {
  std::string name;            // registered name; empty on control streams
  std::int64_t opened_at = 0;  // the gateway's stamp, not interpreted here
  std::string client_ip;       // as the gateway reports it
  std::string control;         // names a control stream ("identity", "reregister")
  std::string gateway_fp;
  std::string gateway_name;

  bool operator==(const StreamHeader&) const = default;

  VORMEL_JSON(StreamHeader, "protocol.StreamHeader", json::F(&S::name, "name"), json::F(&S::opened_at, "opened_at"),
              json::F(&S::client_ip, "client_ip", json::OmitEmpty), json::F(&S::control, "control", json::OmitEmpty),
              json::F(&S::gateway_fp, "gateway_fp", json::OmitEmpty),
              json::F(&S::gateway_name, "gateway_name", json::OmitEmpty));
};

errors::Status WriteRegister(Writer& w, std::string_view name, bool e2e_required, bool want_identity);

// A stream header is a small record: anything longer is refused after its
// length, before any of it is held.
inline constexpr std::uint32_t MaxStreamHeader = 8192;

// Reads one header (at most MaxStreamHeader); it must name a stream or a
// control stream. On failure *out is left all zero.
errors::Status ReadStreamHeader(Reader& r, StreamHeader* out);
// The same for a header's payload already read.
errors::Status DecodeStreamHeader(std::string_view payload, StreamHeader* out);

}  // namespace vormel::protocol
