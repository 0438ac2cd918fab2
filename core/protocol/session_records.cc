/*
 * Request checks for the session verbs, the take-log how check and the session search cursor
 * codec. A cursor is two unsigned varints (seven bits per byte, lowest group first, high bit set
 * while more follow), joined and written as unpadded URL-safe base64. Decoding first checks that
 * the text is 1 to 32 characters of that alphabet, then decodes strictly. It needs exactly two
 * shortest-form varints below 2^63 with nothing after them, so each cursor has one text form and
 * every fault gives the same malformed-cursor error. Each Validate returns the first check that
 * fails.
 */
#include "core/protocol/session_records.h"

#include "core/base64/base64.h"
#include "core/gofmt/gofmt.h"
#include "core/protocol/text.h"

namespace vormel::protocol {

const errors::Error ErrSessionSearch = errors::New("proto: session.search");
const errors::Error ErrInvalidTakeHow = errors::New("protocol: invalid take how");

namespace {

// The URL-safe base64 alphabet; CleanNotificationType also uses it, adding the dot.
bool isCursorChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// 32 characters decode to at most 24 bytes, enough for two varints of up to 10 bytes each.
bool cursorShape(std::string_view s) {
  if (s.empty() || s.size() > MaxSearchCursorLen) return false;
  for (char c : s) {
    if (!isCursorChar(c)) return false;
  }
  return true;
}

errors::Error malformedCursor() { return gofmt::Errorf("%w: malformed cursor", ErrSessionSearch); }

// Example: 300 becomes 0xAC 0x02, that is the low seven bits 0x2C with the continue bit set, then
// 2.
void putUvarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(char(std::uint8_t(v) | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}

// One varint of at most 10 bytes in its shortest form, below 2^63.
bool takeUvarint(std::string_view& in, std::uint64_t& v) {
  v = 0;
  for (std::size_t i = 0; i < in.size() && i < 10; i++) {
    auto b = std::uint8_t(in[i]);
    // The tenth byte holds only bit 63, so any value above 1 there would overflow 64 bits.
    if (i == 9 && b > 1) return false;  // beyond 64 bits
    v |= std::uint64_t(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      // A zero final byte after others adds nothing, as in 0x80 0x00 for 0; refusing it keeps one
      // encoding per value.
      if (b == 0 && i > 0) return false;  // a longer form than needed
      if (v >> 63) return false;
      in.remove_prefix(i + 1);
      return true;
    }
  }
  // The input ran out, or ten bytes all had the continue bit set.
  return false;
}

}  // namespace

errors::Status SessionSearchRequest::Validate() const {
  if (sid.empty()) return errors::Fail(gofmt::Errorf("%w: sid required", ErrSessionSearch));
  if (query.empty()) return errors::Fail(gofmt::Errorf("%w: empty query", ErrSessionSearch));
  if (query.size() > MaxSearchQueryBytes) {
    return errors::Fail(gofmt::Errorf("%w: query over %d bytes", ErrSessionSearch, MaxSearchQueryBytes));
  }
  if (!IsCleanText(query)) {
    return errors::Fail(gofmt::Errorf("%w: query is not control-free UTF-8", ErrSessionSearch));
  }
  // 0 is allowed and stands for the default page size through Limit.
  if (max_matches < 0 || max_matches > MaxSearchMatches) {
    return errors::Fail(gofmt::Errorf("%w: max_matches outside 1-%d", ErrSessionSearch, MaxSearchMatches));
  }
  // Only the shape is checked here; a cursor that passes can still fail DecodeSearchCursor.
  if (!cursor.empty() && !cursorShape(cursor)) return errors::Fail(malformedCursor());
  return errors::Ok();
}

errors::Status SessionSyncRequest::Validate() const {
  if (sid.empty()) return errors::Fail(errors::New("proto: session.sync: sid is required"));
  if (transcript_from_line < 0) {
    return errors::Fail(
        gofmt::Errorf("proto: session.sync: transcript_from_line must be >= 0, got %d", transcript_from_line));
  }
  if (transcript_max_lines < 0) {
    return errors::Fail(
        gofmt::Errorf("proto: session.sync: transcript_max_lines must be >= 0, got %d", transcript_max_lines));
  }
  return errors::Ok();
}

errors::Status SessionTakesRequest::Validate() const {
  if (sid.empty()) return errors::Fail(errors::New("proto: session.takes: sid is empty"));
  if (max < 0) return errors::Fail(gofmt::Errorf("proto: session.takes: max must not be negative, got %d", max));
  return errors::Ok();
}

errors::Status SessionSignalRequest::Validate() const {
  if (!IsAttentionKind(kind)) return errors::Fail(gofmt::Errorf("proto: session.signal: unknown kind %q", kind));
  if (text.size() > MaxSignalTextBytes) {
    return errors::Fail(
        gofmt::Errorf("proto: session.signal: text exceeds %d bytes (%d)", MaxSignalTextBytes, text.size()));
  }
  return errors::Ok();
}

std::string SessionSignalRequest::CleanNotificationType() const {
  // A type that is too long is dropped whole rather than cut short, and so is one with any other
  // character.
  if (notification_type.size() > MaxNotificationTypeBytes) return "";
  for (char c : notification_type) {
    if (!isCursorChar(c) && c != '.') return "";
  }
  return notification_type;
}

errors::Status SessionScreenRequest::Validate() const {
  if (!format.empty() && format != "ansi" && format != "text") {
    return errors::Fail(
        gofmt::Errorf("proto: session.screen: format must be %q or %q, got %q", "ansi", "text", format));
  }
  return errors::Ok();
}

errors::Status SessionChatSendRequest::Validate() const {
  if (text.empty()) return errors::Fail(errors::New("proto: session.chat.send: text is empty"));
  if (text.size() > MaxChatTextBytes) {
    return errors::Fail(
        gofmt::Errorf("proto: session.chat.send: text exceeds %d bytes (%d)", MaxChatTextBytes, text.size()));
  }
  return errors::Ok();
}

errors::Status ValidateTakeHow(std::string_view how) {
  for (auto h : {TakeAccept, TakeRelease, TakeRestore, TakeTimeout, TakeAuto, TakeFree, TakeTake}) {
    if (h == how) return errors::Ok();
  }
  return errors::Fail(gofmt::Errorf("%w: %q", ErrInvalidTakeHow, how));
}

std::string EncodeSearchCursor(std::uint64_t next, std::uint64_t first) {
  std::string raw;
  putUvarint(raw, next);
  putUvarint(raw, first);
  // Example: next 300 and first 0 give the bytes AC 02 00, which encode as rAIA.
  return base64::RawURLEncoding.Encode(raw);
}

errors::Result<SearchCursor> DecodeSearchCursor(std::string_view cursor) {
  if (!cursorShape(cursor)) return errors::Fail(malformedCursor());
  auto raw = base64::RawURLEncoding.Strict().DecodeToString(cursor);
  if (!raw) return errors::Fail(malformedCursor());
  std::string_view in = *raw;
  SearchCursor c;
  // Both values must be read and no bytes may remain, so trailing data makes the cursor malformed.
  if (!takeUvarint(in, c.next) || !takeUvarint(in, c.first) || !in.empty()) return errors::Fail(malformedCursor());
  return c;
}

}  // namespace vormel::protocol
