// Records of the session and activity verbs: requests, replies, stream
// chunks, session listings and events, with the request checks and the
// session search cursor.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/protocol/activity_records.h"
#include "core/protocol/notice.h"
#include "core/shell/shell.h"

namespace vormel::protocol {

using Bytes = std::vector<std::uint8_t>;

// Wrapped by every session.search refusal, and by a malformed cursor.
extern const errors::Error ErrSessionSearch;   // "proto: session.search"
// ValidateTakeHow wraps it, quoting the refused value after a colon.
extern const errors::Error ErrInvalidTakeHow;  // "protocol: invalid take how"

// Counted in bytes, not characters: 100 characters of three UTF-8 bytes each make 300 bytes and
// fail, even though 100 is well under the limit.
inline constexpr std::size_t MaxSearchQueryBytes = 256;
// SessionSearchRequest::Validate allows max_matches from 0 up to this value; a negative or larger
// count is refused with ErrSessionSearch, and 0 picks DefaultSearchMatches through Limit.
inline constexpr json::Int MaxSearchMatches = 200;
// What Limit returns when max_matches is 0.
inline constexpr json::Int DefaultSearchMatches = 50;
// Both the request check and DecodeSearchCursor refuse a longer cursor before any base64 decoding;
// 32 characters decode to at most 24 bytes.
inline constexpr std::size_t MaxSearchCursorLen = 32;
// SessionSignalRequest::Validate compares text.size() to it, so a 1025-byte text fails and an
// empty one passes.
inline constexpr std::size_t MaxSignalTextBytes = 1024;
// SessionChatSendRequest::Validate allows 1 to 8192 bytes of text.
inline constexpr std::size_t MaxChatTextBytes = 8192;
// CleanNotificationType returns an empty string for a longer type rather than trimming it; exactly
// 64 bytes of allowed characters come back unchanged.
inline constexpr std::size_t MaxNotificationTypeBytes = 64;

// ---------------------------------------------------------------------------
// Small requests and replies.

struct SidRequest {
  // The only field; no check is defined for this record, so an empty sid is carried as is.
  std::string sid;
  VORMEL_JSON(SidRequest, "protocol.SidRequest", json::F(&S::sid, "sid"));
};

struct SessionNewResponse {
  std::string sid;
  VORMEL_JSON(SessionNewResponse, "protocol.SessionNewResponse", json::F(&S::sid, "sid"));
};

struct SessionRenameRequest {
  std::string sid;
  // Both fields are always written, the name even when empty.
  std::string name;
  VORMEL_JSON(SessionRenameRequest, "protocol.SessionRenameRequest", json::F(&S::sid, "sid"),
              json::F(&S::name, "name"));
};

struct SessionInputRequest {
  std::string sid;
  // Bytes is a vector of uint8_t, so the input may hold any byte value, zero and control bytes
  // included.
  Bytes bytes;  // input to type into the session
  VORMEL_JSON(SessionInputRequest, "protocol.SessionInputRequest", json::F(&S::sid, "sid"),
              json::F(&S::bytes, "bytes"));
};

struct SessionStatsRequest {
  // Optional rather than a plain string, so an absent sid can be told apart from an empty one.
  std::optional<std::string> sid;
  VORMEL_JSON(SessionStatsRequest, "protocol.SessionStatsRequest", json::F(&S::sid, "sid", json::OmitEmpty));
};

struct SessionSignalRequest {
  std::string sid;
  // Validate refuses any value that IsAttentionKind rejects; sid is not checked.
  std::string kind;  // the attention kind to signal
  std::string text;
  // Not checked by Validate; CleanNotificationType gives it back either unchanged or empty, never
  // trimmed.
  std::string notification_type;

  // Needs an attention kind that IsAttentionKind accepts and text of at most MaxSignalTextBytes;
  // the refusal message reports the actual byte count.
  errors::Status Validate() const;
  // notification_type when it is at most 64 bytes of A-Z a-z 0-9 . _ -,
  // else empty.
  std::string CleanNotificationType() const;

  VORMEL_JSON(SessionSignalRequest, "protocol.SessionSignalRequest", json::F(&S::sid, "sid"), json::F(&S::kind, "kind"),
              json::F(&S::text, "text", json::OmitEmpty),
              json::F(&S::notification_type, "notification_type", json::OmitEmpty));
};

struct SessionScreenRequest {
  std::string sid;
  std::string format;  // "ansi", "text" or empty
  bool follow = false;

  // Refuses any format other than ansi, text or empty, naming both accepted values in the message;
  // sid and follow are not checked.
  errors::Status Validate() const;

  VORMEL_JSON(SessionScreenRequest, "protocol.SessionScreenRequest", json::F(&S::sid, "sid"),
              json::F(&S::format, "format", json::OmitEmpty), json::F(&S::follow, "follow", json::OmitEmpty));
};

struct SessionSyncRequest {
  std::string sid;
  // Signed on the wire, so a negative start can arrive; Validate refuses it, while 0 passes.
  std::int64_t transcript_from_line = 0;
  // Validate refuses negatives only; 0 passes and, like the other zero fields here, is left out of
  // the JSON.
  std::int64_t transcript_max_lines = 0;
  bool no_transcript = false;

  // Needs a non-empty sid and non-negative line fields; no_transcript is not checked against them.
  errors::Status Validate() const;

  VORMEL_JSON(SessionSyncRequest, "protocol.SessionSyncRequest", json::F(&S::sid, "sid", json::OmitEmpty),
              json::F(&S::transcript_from_line, "transcript_from_line", json::OmitEmpty),
              json::F(&S::transcript_max_lines, "transcript_max_lines", json::OmitEmpty),
              json::F(&S::no_transcript, "no_transcript", json::OmitEmpty));
};

struct SessionTakesRequest {
  std::string sid;
  // Validate refuses a negative value and passes 0.
  json::Int max = 0;  // only the newest this many entries; 0 for all

  // Needs a non-empty sid and a max of 0 or more.
  errors::Status Validate() const;

  VORMEL_JSON(SessionTakesRequest, "protocol.SessionTakesRequest", json::F(&S::sid, "sid"),
              json::F(&S::max, "max", json::OmitEmpty));
};

struct SessionChatSendRequest {
  std::string sid;
  std::string text;
  bool paste = false;  // the text was pasted; kept with the chat line

  // Refuses empty text and text over MaxChatTextBytes; sid is not checked.
  errors::Status Validate() const;

  VORMEL_JSON(SessionChatSendRequest, "protocol.SessionChatSendRequest", json::F(&S::sid, "sid"),
              json::F(&S::text, "text"), json::F(&S::paste, "paste", json::OmitEmpty));
};

struct SessionChatHistoryRequest {
  std::string sid;
  std::int64_t from_seq = 0;
  // This record has no Validate, so neither from_seq nor max is range-checked here; a negative
  // value is carried as sent.
  json::Int max = 0;

  VORMEL_JSON(SessionChatHistoryRequest, "protocol.SessionChatHistoryRequest", json::F(&S::sid, "sid"),
              json::F(&S::from_seq, "from_seq", json::OmitEmpty), json::F(&S::max, "max", json::OmitEmpty));
};

struct SessionAnswerRequest {
  std::string sid;
  std::string fp;            // the device fingerprint answered
  // Written only when non-zero, so a reader that gets no req_id sees 0.
  std::uint64_t req_id = 0;  // the request being answered

  VORMEL_JSON(SessionAnswerRequest, "protocol.SessionAnswerRequest", json::F(&S::sid, "sid"), json::F(&S::fp, "fp"),
              json::F(&S::req_id, "req_id", json::OmitEmpty));
};

struct SessionSearchRequest {
  std::string sid;
  std::string query;
  // Example: 0 gives Limit() 50 and 120 gives 120; Validate keeps the value within 0 to 200.
  json::Int max_matches = 0;  // 0 means 50
  std::string cursor;         // continues an earlier search

  // Needs sid and query, with the query at most 256 bytes and passing IsCleanText, max_matches in
  // range, and a cursor that is either empty or cursor-shaped. The order of the checks decides
  // which error a request with several faults gets.
  errors::Status Validate() const;
  // Matches per page.
  json::Int Limit() const { return max_matches == 0 ? DefaultSearchMatches : max_matches; }

  VORMEL_JSON(SessionSearchRequest, "protocol.SessionSearchRequest", json::F(&S::sid, "sid"),
              json::F(&S::query, "query"), json::F(&S::max_matches, "max_matches", json::OmitEmpty),
              json::F(&S::cursor, "cursor", json::OmitEmpty));
};

struct ActivityReportResponse {
  // Always written, even as false.
  bool ok = false;
  VORMEL_JSON(ActivityReportResponse, "protocol.ActivityReportResponse", json::F(&S::ok, "ok"));
};

struct SessionNewRequest {
  std::optional<std::string> shell;  // instead of the account's login shell
  std::optional<std::string> cwd;
  // Unsigned and 16 bits wide, so a size above 65535 cannot be held; both cols and rows are always
  // written, even as 0.
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string term;
  std::string color_term;
  std::string lang;
  std::string fg;
  std::string bg;
  // A plain string with no check shown, unrelated to the search cursor.
  std::string cursor;
  std::string preset;  // "phone" or "default" when cols and rows are both 0
  bool aqua = false;

  VORMEL_JSON(SessionNewRequest, "protocol.SessionNewRequest", json::F(&S::shell, "shell", json::OmitEmpty),
              json::F(&S::cwd, "cwd", json::OmitEmpty), json::F(&S::cols, "cols"), json::F(&S::rows, "rows"),
              json::F(&S::term, "term", json::OmitEmpty), json::F(&S::color_term, "color_term", json::OmitEmpty),
              json::F(&S::lang, "lang", json::OmitEmpty), json::F(&S::fg, "fg", json::OmitEmpty),
              json::F(&S::bg, "bg", json::OmitEmpty), json::F(&S::cursor, "cursor", json::OmitEmpty),
              json::F(&S::preset, "preset", json::OmitEmpty), json::F(&S::aqua, "aqua", json::OmitEmpty));
};

// ---------------------------------------------------------------------------
// Replies and stream chunks.

struct SessionHistoryResponse {
  // raw and lines are each left out of the JSON when empty; total_lines and first_line are always
  // written.
  Bytes raw;
  std::vector<Bytes> lines;
  std::int64_t total_lines = 0;
  std::int64_t first_line = 0;

  VORMEL_JSON(SessionHistoryResponse, "protocol.SessionHistoryResponse", json::F(&S::raw, "raw", json::OmitEmpty),
              json::F(&S::lines, "lines", json::OmitEmpty), json::F(&S::total_lines, "total_lines"),
              json::F(&S::first_line, "first_line"));
};

struct Heatmap {
  // Keyed by day string; std::map keeps the keys sorted, so they are walked in string order.
  std::map<std::string, json::Int> year;  // day key -> count
  std::vector<json::Int> last_30_days;

  VORMEL_JSON(Heatmap, "protocol.Heatmap", json::F(&S::year, "year"), json::F(&S::last_30_days, "last_30_days"));
};

struct SessionStatsResponse {
  Heatmap heatmap;
  // The counters and times below are written every time, even when has_stats is false.
  bool has_stats = false;
  json::Int reestablish_count = 0;
  json::Int shell_exits = 0;
  json::Int last_exit_code = 0;
  std::int64_t bytes_total = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  VORMEL_JSON(SessionStatsResponse, "protocol.SessionStatsResponse", json::F(&S::heatmap, "heatmap"),
              json::F(&S::has_stats, "has_stats"), json::F(&S::reestablish_count, "reestablish_count"),
              json::F(&S::shell_exits, "shell_exits"), json::F(&S::last_exit_code, "last_exit_code"),
              json::F(&S::bytes_total, "bytes_total"), json::F(&S::created_at, "created_at"),
              json::F(&S::updated_at, "updated_at"));
};

struct SessionScreenChunk {
  // Left out of the JSON when 0, unlike cursor_x, cursor_y and offset, which are always written.
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  json::Int cursor_x = 0;
  json::Int cursor_y = 0;
  bool alt = false;
  std::int64_t offset = 0;
  Bytes payload;
  bool end = false;
  std::string error;

  VORMEL_JSON(SessionScreenChunk, "protocol.SessionScreenChunk", json::F(&S::cols, "cols", json::OmitEmpty),
              json::F(&S::rows, "rows", json::OmitEmpty), json::F(&S::cursor_x, "cursor_x"),
              json::F(&S::cursor_y, "cursor_y"), json::F(&S::alt, "alt", json::OmitEmpty),
              json::F(&S::offset, "offset"), json::F(&S::payload, "payload", json::OmitEmpty),
              json::F(&S::end, "end", json::OmitEmpty), json::F(&S::error, "error", json::OmitEmpty));
};

struct SessionFollowChunk {
  // Always written, even as 0; the other fields are left out when empty.
  std::int64_t offset = 0;
  std::string text;
  bool end = false;
  bool gap = false;  // output was lost before this chunk
  std::string error;

  VORMEL_JSON(SessionFollowChunk, "protocol.SessionFollowChunk", json::F(&S::offset, "offset"),
              json::F(&S::text, "text", json::OmitEmpty), json::F(&S::end, "end", json::OmitEmpty),
              json::F(&S::gap, "gap", json::OmitEmpty), json::F(&S::error, "error", json::OmitEmpty));
};

// Kinds of SessionSyncChunk.
inline constexpr std::string_view SyncSeed = "seed";
inline constexpr std::string_view SyncLive = "live";
inline constexpr std::string_view SyncResize = "resize";
inline constexpr std::string_view SyncTranscript = "transcript";
inline constexpr std::string_view SyncError = "error";
inline constexpr std::string_view SyncEnd = "end";

struct SessionSyncChunk {
  // One of the Sync constants above and always written. Every other field is left out when zero or
  // empty, so a chunk carries only the fields it filled and a reader finds zeros for the rest.
  std::string kind;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  json::Int cursor_x = 0;
  json::Int cursor_y = 0;
  bool alt = false;
  std::int64_t offset = 0;
  // Bytes, so raw terminal output with any byte value can be carried.
  Bytes payload;
  std::int64_t first_line = 0;
  // Each line is its own byte vector, so a line need not be valid text.
  std::vector<Bytes> lines;
  std::int64_t total_lines = 0;
  bool transcript_gap = false;
  std::string reason;
  std::string error;
  bool ring_gap = false;

  VORMEL_JSON(SessionSyncChunk, "protocol.SessionSyncChunk", json::F(&S::kind, "kind"),
              json::F(&S::cols, "cols", json::OmitEmpty), json::F(&S::rows, "rows", json::OmitEmpty),
              json::F(&S::cursor_x, "cursor_x", json::OmitEmpty), json::F(&S::cursor_y, "cursor_y", json::OmitEmpty),
              json::F(&S::alt, "alt", json::OmitEmpty), json::F(&S::offset, "offset", json::OmitEmpty),
              json::F(&S::payload, "payload", json::OmitEmpty), json::F(&S::first_line, "first_line", json::OmitEmpty),
              json::F(&S::lines, "lines", json::OmitEmpty), json::F(&S::total_lines, "total_lines", json::OmitEmpty),
              json::F(&S::transcript_gap, "transcript_gap", json::OmitEmpty),
              json::F(&S::reason, "reason", json::OmitEmpty), json::F(&S::error, "error", json::OmitEmpty),
              json::F(&S::ring_gap, "ring_gap", json::OmitEmpty));
};

struct SessionSearchMatch {
  // line and text are always written; the context lists, spans and at are left out when empty.
  std::int64_t line = 0;
  json::Int rows = 0;
  std::vector<Bytes> before;
  std::vector<Bytes> after;
  Bytes text;                                 // the matching line
  std::vector<std::vector<json::Int>> spans;  // [start, end] pairs
  std::int64_t at = 0;

  VORMEL_JSON(SessionSearchMatch, "protocol.SessionSearchMatch", json::F(&S::line, "line"),
              json::F(&S::rows, "rows", json::OmitEmpty), json::F(&S::before, "before", json::OmitEmpty),
              json::F(&S::after, "after", json::OmitEmpty), json::F(&S::text, "text"),
              json::F(&S::spans, "spans", json::OmitEmpty), json::F(&S::at, "at", json::OmitEmpty));
};

struct SessionSearchResponse {
  // Left out of the JSON when empty, so a page with no matches has no matches key at all.
  std::vector<SessionSearchMatch> matches;
  std::string cursor;  // pass it back to continue
  bool done = false;   // nothing left to scan
  // Both line counts are always written, even when no match was found.
  std::int64_t scanned_lines = 0;
  std::int64_t total_lines = 0;
  bool case_sensitive = false;

  VORMEL_JSON(SessionSearchResponse, "protocol.SessionSearchResponse", json::F(&S::matches, "matches", json::OmitEmpty),
              json::F(&S::cursor, "cursor", json::OmitEmpty), json::F(&S::done, "done", json::OmitEmpty),
              json::F(&S::scanned_lines, "scanned_lines"), json::F(&S::total_lines, "total_lines"),
              json::F(&S::case_sensitive, "case_sensitive", json::OmitEmpty));
};

// ---------------------------------------------------------------------------
// Who writes, who takes over, who connected.

struct SessionRelay {
  std::string id;
  std::string face;

  // Defaulted, so it compares id and face; SessionWriter's own defaulted == depends on it.
  bool operator==(const SessionRelay&) const = default;

  VORMEL_JSON(SessionRelay, "protocol.SessionRelay", json::F(&S::id, "id", json::OmitEmpty),
              json::F(&S::face, "face", json::OmitEmpty));
};

struct SessionOrigin {
  std::string sid;
  std::string gateway;
  std::string gateway_fp;
  std::string name;

  // Compares all four fields; SessionWriter's == needs it as well.
  bool operator==(const SessionOrigin&) const = default;

  VORMEL_JSON(SessionOrigin, "protocol.SessionOrigin", json::F(&S::sid, "sid", json::OmitEmpty),
              json::F(&S::gateway, "gateway", json::OmitEmpty), json::F(&S::gateway_fp, "gateway_fp", json::OmitEmpty),
              json::F(&S::name, "name", json::OmitEmpty));
};

// Writer modes.
inline constexpr std::string_view ModeWrite = "write";
// Holds a space, so it matches only as the whole string.
inline constexpr std::string_view ModeAutoWrite = "auto write";
inline constexpr std::string_view ModeView = "view";

struct SessionWriter {
  std::string device;
  std::string fp;
  std::string kind;
  std::string via;
  std::string label;
  std::string version;
  std::string client_ip;
  std::optional<SessionRelay> relay;
  std::optional<SessionOrigin> origin;
  std::string mode;  // "write" or "auto write"

  // Compares every field, relay and origin included through their own ==, so two writers that
  // differ only in client_ip are unequal.
  bool operator==(const SessionWriter&) const = default;

  VORMEL_JSON(SessionWriter, "protocol.SessionWriter", json::F(&S::device, "device", json::OmitEmpty),
              json::F(&S::fp, "fp", json::OmitEmpty), json::F(&S::kind, "kind", json::OmitEmpty),
              json::F(&S::via, "via", json::OmitEmpty), json::F(&S::label, "label", json::OmitEmpty),
              json::F(&S::version, "version", json::OmitEmpty), json::F(&S::client_ip, "client_ip", json::OmitEmpty),
              json::F(&S::relay, "relay", json::OmitEmpty), json::F(&S::origin, "origin", json::OmitEmpty),
              json::F(&S::mode, "mode", json::OmitEmpty));
};

// Carries much the same fields as SessionWriter, plus since and idle_at, but has no mode and no
// ==.
struct SessionTake {
  std::string device;
  std::string fp;
  std::string kind;
  std::string via;
  // since and idle_at are left out of the JSON when 0.
  std::int64_t since = 0;
  std::int64_t idle_at = 0;
  std::string label;
  std::string version;
  std::string client_ip;
  std::optional<SessionRelay> relay;
  std::optional<SessionOrigin> origin;

  VORMEL_JSON(SessionTake, "protocol.SessionTake", json::F(&S::device, "device", json::OmitEmpty),
              json::F(&S::fp, "fp", json::OmitEmpty), json::F(&S::kind, "kind", json::OmitEmpty),
              json::F(&S::via, "via", json::OmitEmpty), json::F(&S::since, "since", json::OmitEmpty),
              json::F(&S::idle_at, "idle_at", json::OmitEmpty), json::F(&S::label, "label", json::OmitEmpty),
              json::F(&S::version, "version", json::OmitEmpty), json::F(&S::client_ip, "client_ip", json::OmitEmpty),
              json::F(&S::relay, "relay", json::OmitEmpty), json::F(&S::origin, "origin", json::OmitEmpty));
};

struct SessionCreator {
  // Every field is left out when empty, so a creator with nothing set encodes with no keys.
  std::string gateway;
  std::string gateway_fp;
  std::string user;
  std::string sid;
  std::string kind;

  VORMEL_JSON(SessionCreator, "protocol.SessionCreator", json::F(&S::gateway, "gateway", json::OmitEmpty),
              json::F(&S::gateway_fp, "gateway_fp", json::OmitEmpty), json::F(&S::user, "user", json::OmitEmpty),
              json::F(&S::sid, "sid", json::OmitEmpty), json::F(&S::kind, "kind", json::OmitEmpty));
};

struct SessionConnection {
  std::string device;
  std::string fp;
  std::string kind;
  std::string via;
  // The one field of a connection that is always written; the rest are left out when empty.
  std::string role;
  std::string stream;
  std::int64_t since = 0;
  std::string origin;
  bool bound = false;

  VORMEL_JSON(SessionConnection, "protocol.SessionConnection", json::F(&S::device, "device", json::OmitEmpty),
              json::F(&S::fp, "fp", json::OmitEmpty), json::F(&S::kind, "kind", json::OmitEmpty),
              json::F(&S::via, "via", json::OmitEmpty), json::F(&S::role, "role"),
              json::F(&S::stream, "stream", json::OmitEmpty), json::F(&S::since, "since", json::OmitEmpty),
              json::F(&S::origin, "origin", json::OmitEmpty), json::F(&S::bound, "bound", json::OmitEmpty));
};

struct SessionNotifications {
  // Always written, even as 0; last is left out when unset.
  json::Int queued = 0;
  std::optional<NotifyPush> last;  // the newest

  VORMEL_JSON(SessionNotifications, "protocol.SessionNotifications", json::F(&S::queued, "queued"),
              json::F(&S::last, "last", json::OmitEmpty));
};

// Take log "how" values.
inline constexpr std::string_view TakeAccept = "accept";
inline constexpr std::string_view TakeRelease = "release";
inline constexpr std::string_view TakeRestore = "restore";
inline constexpr std::string_view TakeTimeout = "timeout";
inline constexpr std::string_view TakeAuto = "auto";
inline constexpr std::string_view TakeFree = "free";
inline constexpr std::string_view TakeTake = "take";

// Accepts exactly the seven Take values above by a linear compare. Anything else, including the
// empty string or a different letter case such as "Take", fails with ErrInvalidTakeHow and the
// value quoted.
errors::Status ValidateTakeHow(std::string_view how);

struct SessionTakeLogEntry {
  std::int64_t at = 0;
  // Not checked by this record; ValidateTakeHow holds the allowed values.
  std::string how;
  SessionWriter by;                   // holds the writer role after the event
  // Left out when unset; by, at and how are always written.
  std::optional<SessionWriter> from;  // held it before

  VORMEL_JSON(SessionTakeLogEntry, "protocol.SessionTakeLogEntry", json::F(&S::at, "at"), json::F(&S::how, "how"),
              json::F(&S::by, "by"), json::F(&S::from, "from", json::OmitEmpty));
};

struct ChatMessage {
  std::int64_t seq = 0;  // per session, counting up from 1
  std::int64_t at = 0;
  // seq, at, device and text are always written; only paste is left out when false.
  std::string device;
  std::string text;
  bool paste = false;

  VORMEL_JSON(ChatMessage, "protocol.ChatMessage", json::F(&S::seq, "seq"), json::F(&S::at, "at"),
              json::F(&S::device, "device"), json::F(&S::text, "text"), json::F(&S::paste, "paste", json::OmitEmpty));
};

// Both replies write an absent list as [].
struct SessionTakesResponse {
  std::vector<SessionTakeLogEntry> entries;
  VORMEL_JSON(SessionTakesResponse, "protocol.SessionTakesResponse",
              json::F(&S::entries, "entries", json::EmptyNotNull));
};

struct SessionChatHistoryResponse {
  std::vector<ChatMessage> messages;
  VORMEL_JSON(SessionChatHistoryResponse, "protocol.SessionChatHistoryResponse",
              json::F(&S::messages, "messages", json::EmptyNotNull));
};

// ---------------------------------------------------------------------------
// Activity reports.

struct ActivityReportRequest {
  std::string origin_sid;  // the reporting session
  // Always written, unlike child_created_by and records, which are left out when empty.
  ActivitySession child;   // the session reported on
  std::string child_created_by;
  std::vector<ActivityRecord> records;

  VORMEL_JSON(ActivityReportRequest, "protocol.ActivityReportRequest", json::F(&S::origin_sid, "origin_sid"),
              json::F(&S::child, "child"), json::F(&S::child_created_by, "child_created_by", json::OmitEmpty),
              json::F(&S::records, "records", json::OmitEmpty));
};

// ---------------------------------------------------------------------------
// Listings and events.

struct SessionInfo {
  // sid, name, shell, cols, rows, created_at, last_interact_at, state, restart_count and alive are
  // written every time; every other field of the listing is left out when empty or 0.
  std::string sid;
  std::string name;
  std::string name_source;
  std::string shell;
  std::optional<shell::Identity> shell_info;  // left out when empty
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::int64_t created_at = 0;
  std::int64_t last_interact_at = 0;
  // A free string; no set of states is checked here.
  std::string state;
  json::Int restart_count = 0;
  std::int64_t disk_bytes = 0;
  std::int64_t output_bytes = 0;
  std::int64_t last_output_at = 0;
  bool alive = false;
  json::Int holder_pid = 0;
  bool connected = false;
  std::string attached_by;
  std::string attached_kind;
  std::string attached_fp;
  std::string holder_version;
  std::string attached_client_version;
  std::string last_attached_by;
  std::string last_attached_fp;
  std::string last_attached_via;
  std::string last_attached_kind;
  // The last_attached fields are kept apart from the attached ones and are each left out when
  // empty or 0.
  std::int64_t last_attached_at = 0;
  std::optional<SessionWriter> writer;
  json::Int viewers = 0;
  std::optional<Attention> attention;
  std::string harness;
  json::Int pending_joins = 0;
  bool aqua = false;
  std::string attached_via;
  std::string opened_kind;
  std::string cwd;
  // connections and activity are vectors left out when empty, so a missing key reads back as an
  // empty list.
  std::vector<SessionConnection> connections;
  // take, created_by and notifications are optional records, each left out when unset.
  std::optional<SessionTake> take;
  std::optional<SessionCreator> created_by;
  std::optional<SessionNotifications> notifications;
  std::vector<ActivityRecord> activity;
  std::string wake;     // "pty" or "pull"
  std::string deliver;  // "off" or "on"

  VORMEL_JSON(SessionInfo, "protocol.SessionInfo", json::F(&S::sid, "sid"), json::F(&S::name, "name"),
              json::F(&S::name_source, "name_source", json::OmitEmpty), json::F(&S::shell, "shell"),
              json::F(&S::shell_info, "shell_info", json::OmitEmpty), json::F(&S::cols, "cols"),
              json::F(&S::rows, "rows"), json::F(&S::created_at, "created_at"),
              json::F(&S::last_interact_at, "last_interact_at"), json::F(&S::state, "state"),
              json::F(&S::restart_count, "restart_count"), json::F(&S::disk_bytes, "disk_bytes", json::OmitEmpty),
              json::F(&S::output_bytes, "output_bytes", json::OmitEmpty),
              json::F(&S::last_output_at, "last_output_at", json::OmitEmpty), json::F(&S::alive, "alive"),
              json::F(&S::holder_pid, "holder_pid", json::OmitEmpty),
              json::F(&S::connected, "connected", json::OmitEmpty),
              json::F(&S::attached_by, "attached_by", json::OmitEmpty),
              json::F(&S::attached_kind, "attached_kind", json::OmitEmpty),
              json::F(&S::attached_fp, "attached_fp", json::OmitEmpty),
              json::F(&S::holder_version, "holder_version", json::OmitEmpty),
              json::F(&S::attached_client_version, "attached_client_version", json::OmitEmpty),
              json::F(&S::last_attached_by, "last_attached_by", json::OmitEmpty),
              json::F(&S::last_attached_fp, "last_attached_fp", json::OmitEmpty),
              json::F(&S::last_attached_via, "last_attached_via", json::OmitEmpty),
              json::F(&S::last_attached_kind, "last_attached_kind", json::OmitEmpty),
              json::F(&S::last_attached_at, "last_attached_at", json::OmitEmpty),
              json::F(&S::writer, "writer", json::OmitEmpty), json::F(&S::viewers, "viewers", json::OmitEmpty),
              json::F(&S::attention, "attention", json::OmitEmpty), json::F(&S::harness, "harness", json::OmitEmpty),
              json::F(&S::pending_joins, "pending_joins", json::OmitEmpty), json::F(&S::aqua, "aqua", json::OmitEmpty),
              json::F(&S::attached_via, "attached_via", json::OmitEmpty),
              json::F(&S::opened_kind, "opened_kind", json::OmitEmpty), json::F(&S::cwd, "cwd", json::OmitEmpty),
              json::F(&S::connections, "connections", json::OmitEmpty), json::F(&S::take, "take", json::OmitEmpty),
              json::F(&S::created_by, "created_by", json::OmitEmpty),
              json::F(&S::notifications, "notifications", json::OmitEmpty),
              json::F(&S::activity, "activity", json::OmitEmpty), json::F(&S::wake, "wake", json::OmitEmpty),
              json::F(&S::deliver, "deliver", json::OmitEmpty));
};

struct SessionEvent {
  std::string sid;
  std::string event;  // renamed, closed, detached, attention, notify, activity, ...
  std::string role;
  // by_device, by_kind and by_fp are three separate strings, each left out when empty.
  std::string by_device;
  std::string by_kind;
  std::string by_fp;
  std::string from_device;
  std::string from_fp;
  std::string fp;
  // req_id and deadline are written only when non-zero.
  std::uint64_t req_id = 0;
  std::int64_t deadline = 0;
  std::string kind;
  std::string text;
  // Three optional payloads follow, each left out when unset.
  std::optional<Attention> attention;
  std::optional<ChatMessage> chat;
  std::optional<NotifyPush> notification;
  std::vector<ActivityRecord> activity;
  std::string mode;

  // Only sid and event are always written; every other field is left out when empty, so an event
  // carries only what was set on it.
  VORMEL_JSON(SessionEvent, "protocol.SessionEvent", json::F(&S::sid, "sid"), json::F(&S::event, "event"),
              json::F(&S::role, "role", json::OmitEmpty), json::F(&S::by_device, "by_device", json::OmitEmpty),
              json::F(&S::by_kind, "by_kind", json::OmitEmpty), json::F(&S::by_fp, "by_fp", json::OmitEmpty),
              json::F(&S::from_device, "from_device", json::OmitEmpty),
              json::F(&S::from_fp, "from_fp", json::OmitEmpty), json::F(&S::fp, "fp", json::OmitEmpty),
              json::F(&S::req_id, "req_id", json::OmitEmpty), json::F(&S::deadline, "deadline", json::OmitEmpty),
              json::F(&S::kind, "kind", json::OmitEmpty), json::F(&S::text, "text", json::OmitEmpty),
              json::F(&S::attention, "attention", json::OmitEmpty), json::F(&S::chat, "chat", json::OmitEmpty),
              json::F(&S::notification, "notification", json::OmitEmpty),
              json::F(&S::activity, "activity", json::OmitEmpty), json::F(&S::mode, "mode", json::OmitEmpty));
};

// ---------------------------------------------------------------------------
// Search cursor: two unsigned varints (the line the next page starts at,
// then the transcript's first line when the cursor was made), as URL-safe
// base64 without padding.

std::string EncodeSearchCursor(std::uint64_t next, std::uint64_t first);

// What DecodeSearchCursor yields; both values are below 2^63, so each fits a signed 64-bit integer
// without changing sign.
struct SearchCursor {
  // The line the next page starts at; EncodeSearchCursor takes it as its first argument, so
  // swapping the two arguments would swap the fields on decode.
  std::uint64_t next = 0;
  std::uint64_t first = 0;
  // Lets a decoded cursor be compared whole, as the fuzzer's round-trip check does.
  bool operator==(const SearchCursor&) const = default;
};

// Any fault gives "proto: session.search: malformed cursor".
errors::Result<SearchCursor> DecodeSearchCursor(std::string_view cursor);

}  // namespace vormel::protocol
