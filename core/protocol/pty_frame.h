// PTY frames: what a terminal session carries between a client, the relay
// and a session's holder. A frame is 1 type byte, a 4-byte big-endian
// length and the payload; this file has the frame codec and the encoders,
// decoders and checks of every payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/protocol/session_records.h"
#include "core/protocol/stream.h"

namespace vormel::protocol {

// Types 1 to 10 travel toward the session; 16 to 32 toward the client,
// except 21 (a ping toward the session) and 29 (both ways).
enum PTYFrameType : std::uint8_t {
  PTYInput = 1,
  PTYResize = 2,
  PTYBlob = 3,
  PTYRecordCommand = 4,
  PTYClearScrollback = 5,
  PTYRepaintRequest = 6,
  PTYBye = 7,
  PTYTake = 8,
  PTYAway = 9,
  PTYActivity = 10,
  PTYReplay = 16,
  PTYLive = 17,
  PTYClosed = 18,
  PTYBlobAck = 19,
  PTYCmdHistory = 20,
  PTYPing = 21,
  PTYPingEcho = 22,
  PTYHistorySize = 23,
  PTYHostStats = 24,
  PTYRepaint = 25,
  PTYByeAck = 26,
  PTYShell = 27,
  PTYRole = 28,
  PTYReattach = 29,
  PTYAwayNotice = 30,
  PTYLastActive = 31,
  PTYMode = 32,
};

bool IsPTYFrameType(std::uint8_t type);

// What precedes a PTY frame's payload: its type byte and a big-endian
// 4-byte payload length. Neither is checked here.
inline constexpr std::size_t PTYHeadBytes = 5;
struct PTYHead {
  std::uint8_t type = 0;
  std::uint32_t length = 0;
};
inline PTYHead DecodePTYHead(const char* head) {
  PTYHead h{std::uint8_t(head[0]), 0};
  for (int i = 1; i < int(PTYHeadBytes); ++i) h.length = (h.length << 8) | std::uint8_t(head[i]);
  return h;
}

// Senders keep every replay frame at most this long (255 times 64 KiB); the
// first replay frame of an attach begins with an 8-byte offset.
inline constexpr std::size_t MaxReplayFrame = 255u * 65536u;
inline constexpr std::size_t ReplayOffsetBytes = 8;

extern const errors::Error ErrUnknownPTYFrameType;  // "protocol: unknown PTY frame type"
extern const errors::Error ErrInvalidPing;          // "protocol: invalid ping payload"
extern const errors::Error ErrInvalidTake;          // "protocol: invalid take payload"
extern const errors::Error ErrInvalidBlob;          // "protocol: invalid blob payload"
extern const errors::Error ErrInvalidAwayFrame;     // "protocol: invalid away frame"
extern const errors::Error ErrInvalidActivity;      // "protocol: invalid activity frame"
extern const errors::Error ErrInvalidModeFrame;     // "protocol: invalid mode frame"
extern const errors::Error ErrInvalidAwayNotice;    // "protocol: invalid away notice"
extern const errors::Error ErrInvalidReattachInfo;  // "protocol: invalid reattach info"

// One buffer (head and payload) in a single Write call; an illegal type or
// an oversized payload is refused before anything is written.
errors::Status WritePTYFrame(Writer& w, std::uint8_t type, std::string_view payload);
// The same frame appended to out, for writers that send several at once.
errors::Status AppendPTYFrame(std::string& out, std::uint8_t type, std::string_view payload);

struct PTYFrame {
  std::uint8_t type = 0;
  std::string payload;
};

// End of stream before the frame's first byte is errors::ErrEOF, inside it
// errors::ErrUnexpectedEOF. An illegal type or a length above MaxFrame is
// refused right after the head.
errors::Result<PTYFrame> ReadPTYFrame(Reader& r);

// ---------------------------------------------------------------------------
// Binary payloads.

struct Resize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const Resize&) const = default;
};

errors::Status WriteResize(Writer& w, std::uint16_t cols, std::uint16_t rows);
errors::Result<Resize> DecodeResize(std::string_view payload);
// The output ring's total byte count; a negative count is sent as 0.
errors::Status WriteHistorySize(Writer& w, std::int64_t total);
errors::Result<std::uint64_t> DecodePing(std::string_view payload);
errors::Result<std::uint8_t> DecodeBye(std::string_view payload);
errors::Status DecodeTake(std::string_view payload);

// Blob sub-frames (payload of type 3).
enum BlobSubType : std::uint8_t {
  BlobHeader = 1,
  BlobData = 2,
  BlobEnd = 3,
};
inline constexpr std::size_t MaxBlobName = 4096;

struct Blob {
  std::uint8_t sub_type = 0;
  std::string name;  // raw bytes; checking it is the relay's business
  std::uint32_t declared_size = 0;
  std::string data;  // file data of a data sub-frame
  bool operator==(const Blob&) const = default;
};

errors::Result<Blob> DecodeBlob(std::string_view payload);

// ---------------------------------------------------------------------------
// JSON payloads.

struct ClosedFrame {
  std::string reason;
  VORMEL_JSON(ClosedFrame, "protocol.ClosedFrame", json::F(&S::reason, "reason"));
};

struct BlobAck {
  bool ok = false;
  std::string error;
  VORMEL_JSON(BlobAck, "protocol.BlobAck", json::F(&S::ok, "ok"), json::F(&S::error, "error", json::OmitEmpty));
};

errors::Status WriteClosed(Writer& w, std::string_view reason);
errors::Result<std::string> DecodeClosed(std::string_view payload);
errors::Status WriteBlobAck(Writer& w, bool ok, std::string_view error);
// An absent list is written as [].
errors::Status WriteCmdHistory(Writer& w, const std::vector<std::string>& history);

struct AwayFrame {
  bool away = false;  // true parks the connection, false wakes it
  std::int64_t from_offset = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;

  errors::Status Validate() const;
  bool operator==(const AwayFrame&) const = default;

  VORMEL_JSON(AwayFrame, "protocol.AwayFrame", json::F(&S::away, "away"),
              json::F(&S::from_offset, "from_offset", json::OmitEmpty), json::F(&S::cols, "cols", json::OmitEmpty),
              json::F(&S::rows, "rows", json::OmitEmpty));
};

errors::Result<AwayFrame> DecodeAway(std::string_view payload);

// Kinds of user activity on a client.
inline constexpr std::string_view ActivityKey = "key";
inline constexpr std::string_view ActivityScroll = "scroll";
inline constexpr std::string_view ActivityTouch = "touch";

struct Activity {
  std::string kind;

  errors::Status Validate() const;

  VORMEL_JSON(Activity, "protocol.Activity", json::F(&S::kind, "kind"));
};

// The activity kind.
errors::Result<std::string> DecodeActivity(std::string_view payload);

struct LastActive {
  bool last = false;
  VORMEL_JSON(LastActive, "protocol.LastActive", json::F(&S::last, "last"));
};

errors::Status WriteLastActive(Writer& w, bool last);

struct ModeFrame {
  std::string mode;  // "write", "auto write" or "view"
  bool bound = false;
  std::optional<SessionWriter> writer;  // null when there is none
  std::string writer_input_at;          // RFC 3339, up to nine fraction digits, or empty

  VORMEL_JSON(ModeFrame, "protocol.ModeFrame", json::F(&S::mode, "mode"), json::F(&S::bound, "bound"),
              json::F(&S::writer, "writer"), json::F(&S::writer_input_at, "writer_input_at"));
};

errors::Status WriteMode(Writer& w, std::string_view mode, bool bound, const std::optional<SessionWriter>& writer,
                         std::string_view writer_input_at);

// Attention signals seen while a client was parked.
inline constexpr std::string_view AwayNoticeBel = "bel";
inline constexpr std::string_view AwayNoticeOSC9 = "osc9";
inline constexpr std::string_view AwayNoticeOSC99 = "osc99";
inline constexpr std::string_view AwayNoticeOSC777 = "osc777";
inline constexpr std::string_view AwayNoticeOSC7501 = "osc7501";
inline constexpr std::size_t MaxAwayNoticeRaw = 4096;

struct AwayNotice {
  std::string kind;
  Bytes raw;       // the signal's bytes, 1 to 4096
  std::string at;  // RFC 3339 with exactly three fraction digits

  errors::Status Validate() const;

  VORMEL_JSON(AwayNotice, "protocol.AwayNotice", json::F(&S::kind, "kind"), json::F(&S::raw, "raw"),
              json::F(&S::at, "at"));
};

errors::Status WriteAwayNotice(Writer& w, std::string_view kind, std::string_view raw, std::string_view at);

// How the holder rebuilt a client's view on reattach.
inline constexpr std::string_view ReattachJoin = "join";
inline constexpr std::string_view ReattachResize = "resize";
inline constexpr std::string_view ReattachSkip = "skip";

struct ReattachInfo {
  std::string mode;
  std::int64_t offset = 0;  // output-ring offset that the replay reaches
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::int64_t skipped_lines = 0;
  bool skipped_known = false;       // skipped_lines is exact
  std::int64_t gap_started_at = 0;  // Unix seconds

  errors::Status Validate() const;
  bool operator==(const ReattachInfo&) const = default;

  VORMEL_JSON(ReattachInfo, "protocol.ReattachInfo", json::F(&S::mode, "mode"), json::F(&S::offset, "offset"),
              json::F(&S::cols, "cols", json::OmitEmpty), json::F(&S::rows, "rows", json::OmitEmpty),
              json::F(&S::skipped_lines, "skipped_lines", json::OmitEmpty),
              json::F(&S::skipped_known, "skipped_known", json::OmitEmpty),
              json::F(&S::gap_started_at, "gap_started_at", json::OmitEmpty));
};

errors::Result<std::string> EncodeReattachInfo(const ReattachInfo& info);
errors::Status WriteReattachInfo(Writer& w, const ReattachInfo& info);
// An all-empty record comes with any error.
errors::Result<ReattachInfo> DecodeReattachInfo(std::string_view payload);

// ---------------------------------------------------------------------------
// Host statistics (type 24, also the host-metrics sample). A negative
// number means there is no reading.

// The text of a thermal level: 1 nominal, 2 moderate, 3 heavy, 4 trapping,
// 5 sleeping; "unknown" for anything else (0 is no reading).
std::string_view ThermalLevelString(json::Int level);

inline constexpr std::size_t MaxReportedDisks = 8;
inline constexpr std::size_t MaxDiskMountBytes = 256;
inline constexpr std::size_t MaxDiskNameBytes = 128;

struct DiskUsage {
  std::string mount;
  std::int64_t used = 0;
  std::int64_t total = 0;
  std::string name;  // the volume's display name

  // A mount of 1 to 256 bytes, a positive total and a used count.
  bool Reported() const;
  bool operator==(const DiskUsage&) const = default;

  VORMEL_JSON(DiskUsage, "protocol.DiskUsage", json::F(&S::mount, "mount"), json::F(&S::used, "used"),
              json::F(&S::total, "total"), json::F(&S::name, "name", json::OmitEmpty));
};

struct HostStats {
  json::Int thermal = 0;
  double cpu_percent = 0;
  std::int64_t mem_used = 0;
  std::int64_t mem_total = 0;
  std::int64_t disk_used = 0;
  std::int64_t disk_total = 0;
  std::vector<DiskUsage> disks;
  json::Int disks_omitted = 0;

  bool HasDisk() const;
  bool HasDisks() const;
  // The first eight reported disks; a name over 128 bytes or not valid
  // UTF-8 is cleared.
  std::vector<DiskUsage> ReportedDisks() const;
  bool ReadsSomething() const;

  VORMEL_JSON(HostStats, "protocol.HostStats", json::F(&S::thermal, "thermal"), json::F(&S::cpu_percent, "cpu_percent"),
              json::F(&S::mem_used, "mem_used"), json::F(&S::mem_total, "mem_total"),
              json::F(&S::disk_used, "disk_used"), json::F(&S::disk_total, "disk_total"),
              json::F(&S::disks, "disks", json::OmitEmpty),
              json::F(&S::disks_omitted, "disks_omitted", json::OmitEmpty));
};

// HostStats as the relay sends it, with the server's clock added.
struct HostStatsFrame {
  HostStats stats;
  std::int64_t server_unix_nano = 0;
  std::string server_zone;
  json::Int server_offset = 0;  // seconds east of UTC

  VORMEL_JSON(HostStatsFrame, "protocol.HostStatsFrame", json::Embed(&S::stats),
              json::F(&S::server_unix_nano, "server_unix_nano", json::OmitEmpty),
              json::F(&S::server_zone, "server_zone", json::OmitEmpty),
              json::F(&S::server_offset, "server_offset", json::OmitEmpty));
};

}  // namespace vormel::protocol
