// The init line: the client's first frame after a successful auth.result,
// choosing what the stream is for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/protocol/stream.h"

namespace vormel::protocol {

extern const errors::Error ErrInvalidInitLine;  // "protocol: invalid init-line"

inline constexpr std::size_t MaxExtArgs = 32;
inline constexpr std::size_t MaxExtArgLen = 4096;
inline constexpr std::size_t MaxHopView = 64;

struct InitLine {
  std::string kind;  // control, pty, harness, ext, upload or download
  std::string sid;   // pty: session to attach
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::int64_t from_offset = 0;  // output the client already holds
  bool demote_in_place = false;
  bool pane_role = false;
  std::string ext;  // ext: extension name
  std::string op;   // ext: "stream" or "call"
  std::string action;
  // Present even when read as an empty list: an ext stream must carry none.
  // Writers leave it unset unless there are arguments.
  std::optional<std::vector<std::string>> args;
  std::string harness;  // harness: project id "/" harness name
  bool view = false;
  std::uint8_t reattach_screens = 0;  // 0, 2 or 5
  std::string client_id;              // 8 to 64 of [0-9a-z-]
  bool auto_write = false;
  bool away = false;
  std::string hop_view;  // 1 to 64 of [0-9a-z-]

  bool operator==(const InitLine&) const = default;

  VORMEL_JSON(InitLine, "protocol.InitLine", json::F(&S::kind, "kind"), json::F(&S::sid, "sid", json::OmitEmpty),
              json::F(&S::cols, "cols", json::OmitEmpty), json::F(&S::rows, "rows", json::OmitEmpty),
              json::F(&S::from_offset, "from_offset", json::OmitEmpty),
              json::F(&S::demote_in_place, "demote_in_place", json::OmitEmpty),
              json::F(&S::pane_role, "pane_role", json::OmitEmpty), json::F(&S::ext, "ext", json::OmitEmpty),
              json::F(&S::op, "op", json::OmitEmpty), json::F(&S::action, "action", json::OmitEmpty),
              json::F(&S::args, "args", json::OmitEmpty), json::F(&S::harness, "harness", json::OmitEmpty),
              json::F(&S::view, "view", json::OmitEmpty),
              json::F(&S::reattach_screens, "reattach_screens", json::OmitEmpty),
              json::F(&S::client_id, "client_id", json::OmitEmpty),
              json::F(&S::auto_write, "auto_write", json::OmitEmpty), json::F(&S::away, "away", json::OmitEmpty),
              json::F(&S::hop_view, "hop_view", json::OmitEmpty));
};

// Reads one frame (at most MaxFrame), decodes it and checks it against the
// rules of its kind. On any failure *out is left all zero.
errors::Status DecodeInitLine(Reader& r, InitLine* out);

}  // namespace vormel::protocol
