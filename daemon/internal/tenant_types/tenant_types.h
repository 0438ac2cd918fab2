// Value records that cross the tenant backend's interfaces, and the checks
// of session names and ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"

namespace vormel::tenant_types {

inline constexpr std::size_t kMaxNameLen = 64;
inline constexpr std::size_t kSidLen = 32;
inline constexpr std::size_t kMaxGuardedInput = 65536;

struct WinSize {
  std::uint16_t Cols = 0;
  std::uint16_t Rows = 0;
  bool operator==(const WinSize&) const = default;
};

// The terminal environment variables given to a new shell.
struct TermEnv {
  std::string Term;
  std::string ColorTerm;
  std::string Lang;
  bool operator==(const TermEnv&) const = default;
};

// Colours reported by the client's terminal.
struct TermColors {
  std::string FG;
  std::string BG;
  std::string Cursor;
  bool operator==(const TermColors&) const = default;
};

// The session ("s") or harness ("h") a process belongs to.
struct Terminal {
  std::string Tag;
  std::string Name;  // session id or harness reference
  bool Agent = false;
  bool operator==(const Terminal&) const = default;
};

// A file read for a download.
struct ReadRequest {
  std::string Username;
  std::string Path;
  std::string Mode;
  std::int64_t Offset = 0;
};

// A page of transcript lines.
struct HistoryPage {
  std::vector<std::uint8_t> Raw;
  std::vector<std::vector<std::uint8_t>> Lines;
  std::int64_t TotalLines = 0;
  std::int64_t FirstLine = 0;  // index of Lines[0]
  bool operator==(const HistoryPage&) const = default;
};

struct SessionMeta {
  std::string HolderVersion;
  bool Live = false;
  std::uint16_t Cols = 0;
  std::uint16_t Rows = 0;
  bool operator==(const SessionMeta&) const = default;
};

// Input typed only while the program (PID, Start) is in the foreground and
// nobody has typed for HoldMillis.
struct GuardedInput {
  json::Int PID = 0;
  std::int64_t Start = 0;
  std::int64_t HoldMillis = 0;
  std::vector<std::uint8_t> Data;

  // pid and start stamp above 0, hold not negative, 1 to 65536 bytes.
  bool Valid() const;

  VORMEL_JSON(GuardedInput, "tenant_types.GuardedInput", json::F(&S::PID, "pid"), json::F(&S::Start, "start"),
              json::F(&S::HoldMillis, "hold_ms"), json::F(&S::Data, "data"));
};

struct GuardedInputReply {
  bool Written = false;
  std::string Refused;

  VORMEL_JSON(GuardedInputReply, "tenant_types.GuardedInputReply", json::F(&S::Written, "written"),
              json::F(&S::Refused, "refused", json::OmitEmpty));
};

// Recent output: the bytes from output offset Baseline on.
struct OutputSnapshot {
  std::vector<std::uint8_t> Data;
  std::int64_t Baseline = 0;
  std::int64_t Total = 0;
  std::uint16_t Cols = 0;
  std::uint16_t Rows = 0;
  bool operator==(const OutputSnapshot&) const = default;
};

// Facts about a path for a download.
struct StatResult {
  std::string Kind;
  std::int64_t Size = 0;
  std::int64_t Mtime = 0;
  json::Int Entries = 0;
  std::string Err;
  bool Truncated = false;
};

// A rendered screen at an output offset.
struct ScreenSnapshot {
  std::uint16_t Cols = 0;
  std::uint16_t Rows = 0;
  json::Int CursorX = 0;
  json::Int CursorY = 0;
  bool Alt = false;
  std::int64_t Offset = 0;
  std::vector<std::uint8_t> Payload;

  bool operator==(const ScreenSnapshot&) const = default;

  VORMEL_JSON(ScreenSnapshot, "tenant_types.ScreenSnapshot", json::F(&S::Cols, "cols"), json::F(&S::Rows, "rows"),
              json::F(&S::CursorX, "cursor_x"), json::F(&S::CursorY, "cursor_y"),
              json::F(&S::Alt, "alt", json::OmitEmpty), json::F(&S::Offset, "offset"),
              json::F(&S::Payload, "payload", json::OmitEmpty));
};

// At most 64 bytes of UTF-8 without C0, DEL or C1 control characters; the
// empty name passes.
errors::Status ValidateName(std::string_view name);

// Exactly 32 lower-case hex digits.
errors::Status ValidateSid(std::string_view sid);

}  // namespace vormel::tenant_types
