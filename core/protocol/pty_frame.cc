/*
 * Encodes and decodes PTY stream frames, each built as one type byte, a four-byte big-endian
 * payload length and the payload. The type must be in 1..10 or 16..32 and the payload at most
 * MaxFrame bytes. Binary payloads (resize, history size, ping, bye, take, blob) are decoded by
 * fixed byte layouts with exact length checks. Record payloads use JSON: writers validate a record
 * and then marshal it into a frame, while readers require a JSON object, unmarshal it and run the
 * same Validate. Refusals wrap a per-kind sentinel that callers can test with errors::Is.
 */
#include "core/protocol/pty_frame.h"

#include <cmath>

#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/protocol/frame.h"
#include "core/unicode/utf8.h"

namespace vormel::protocol {

// Each refusal wraps one of these sentinels with %w, so errors::Is matches the kind while the text
// adds the detail.
const errors::Error ErrUnknownPTYFrameType = errors::New("protocol: unknown PTY frame type");
const errors::Error ErrInvalidPing = errors::New("protocol: invalid ping payload");
const errors::Error ErrInvalidTake = errors::New("protocol: invalid take payload");
const errors::Error ErrInvalidBlob = errors::New("protocol: invalid blob payload");
const errors::Error ErrInvalidAwayFrame = errors::New("protocol: invalid away frame");
const errors::Error ErrInvalidActivity = errors::New("protocol: invalid activity frame");
const errors::Error ErrInvalidModeFrame = errors::New("protocol: invalid mode frame");
const errors::Error ErrInvalidAwayNotice = errors::New("protocol: invalid away notice");
const errors::Error ErrInvalidReattachInfo = errors::New("protocol: invalid reattach info");

namespace {

constexpr std::size_t kHead = PTYHeadBytes;

// Appends the low bytes of v, most significant first: v = 0x0102 with bytes 2 appends 0x01 0x02.
// Higher bits are dropped.
void putBE(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) out.push_back(char(std::uint8_t(v >> (8 * i))));
}

// Reads the leading bytes of in as a big-endian number. The caller must already have checked that
// in holds that many bytes.
std::uint64_t getBE(std::string_view in, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; i++) v = v << 8 | std::uint8_t(in[std::size_t(i)]);
  return v;
}

// Names the refused type in hex; type 11, for example, ends the message with "0x0b".
errors::Error unknownType(std::uint8_t type) { return gofmt::Errorf("%w: 0x%02x", ErrUnknownPTYFrameType, type); }

template <class T>
errors::Status writeJSON(Writer& w, std::uint8_t type, const T& record) {
  auto body = json::Marshal(record);
  if (!body) return errors::Fail(body.error());
  return WritePTYFrame(w, type, *body);
}

// Decodes a payload that must be one JSON object; refusals wrap sentinel.
template <class T>
errors::Status decodeObject(std::string_view payload, const errors::Error& sentinel, T& out) {
  // The first non-whitespace byte must be "{", so null, arrays, numbers and empty payloads are
  // refused before Unmarshal sees them.
  std::size_t i = payload.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || payload[i] != '{') {
    return errors::Fail(gofmt::Errorf("%w: not a JSON object", sentinel));
  }
  if (auto st = json::Unmarshal(payload, out); !st) {
    // Both the sentinel and the JSON error are wrapped, so either one can be matched.
    return errors::Fail(gofmt::Errorf("%w: %w", sentinel, st.error()));
  }
  return errors::Ok();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits of the fraction of an RFC 3339 text: -1 when there is none. Go's
// parser takes a one-digit hour and a comma before the fraction, so the
// fraction is the first "." or "," after the "T", wherever that falls.
int fractionDigits(std::string_view s) {
  // Without a "T" there is no time part to search. The count stops at the first non-digit:
  // "T08:30:00.123Z" gives 3 and "T08:30:00Z" gives -1.
  auto t = s.find('T');
  if (t == std::string_view::npos) return -1;
  auto sep = s.find_first_of(".,", t);
  if (sep == std::string_view::npos) return -1;
  int n = 0;
  for (std::size_t i = sep + 1; i < s.size() && isDigit(s[i]); i++) n++;
  return n;
}

// An RFC 3339 time with at most nine fraction digits.
bool rfc3339UpToNano(std::string_view s) {
  // More than nine digits is refused before the parser runs.
  if (fractionDigits(s) > 9) return false;
  return gotime::ParseRFC3339(s).has_value();
}

// An RFC 3339 time with exactly three fraction digits that prints back
// to the same text.
bool rfc3339Millis(std::string_view s) {
  if (fractionDigits(s) != 3) return false;
  auto t = gotime::ParseRFC3339(s);
  if (!t) return false;
  // Formats the seconds with the fraction zeroed, then splices ".mmm" from the nanoseconds in
  // after the first 19 characters; for .123, nsec is 123000000 and prints as 123. Only text that
  // prints back byte for byte passes, so a comma before the fraction is refused even though
  // fractionDigits counts it and the parser takes it.
  std::string whole = gotime::FormatRFC3339(gotime::Time{t->sec, 0, t->offset});
  std::string back = whole.substr(0, 19) + fmt::format(".{:03}", t->nsec / 1'000'000) + whole.substr(19);
  return back == s;
}

}  // namespace

// Valid types fall in two ranges, 1 through 10 and 16 through 32; 0 and 11 through 15 are unknown.
bool IsPTYFrameType(std::uint8_t type) { return (type >= 1 && type <= 10) || (type >= 16 && type <= 32); }

errors::Status AppendPTYFrame(std::string& out, std::uint8_t type, std::string_view payload) {
  // The type is checked before the size, so an unknown type is reported even when the payload is
  // also too large.
  if (!IsPTYFrameType(type)) return errors::Fail(unknownType(type));
  if (payload.size() > MaxFrame) {
    return errors::Fail(gofmt::Errorf("%w: %d bytes", ErrFrameTooLarge, payload.size()));
  }
  // out may already hold earlier frames, which are kept; the new frame is appended after them.
  out.reserve(out.size() + kHead + payload.size());
  out.push_back(char(type));
  // The length follows the type byte as four big-endian bytes: a 300-byte payload writes 00 00 01
  // 2C.
  putBE(out, payload.size(), 4);
  out.append(payload);
  return errors::Ok();
}

errors::Status WritePTYFrame(Writer& w, std::uint8_t type, std::string_view payload) {
  // The frame is built whole before one Write, so a refused frame writes nothing.
  std::string buf;
  if (auto st = AppendPTYFrame(buf, type, payload); !st) return st;
  return w.Write(buf);
}

errors::Result<PTYFrame> ReadPTYFrame(Reader& r) {
  char head[kHead];
  if (auto st = ReadFull(r, head); !st) return errors::Fail(st.error());
  const PTYHead h = DecodePTYHead(head);
  PTYFrame f;
  f.type = h.type;
  // The type is checked before the length, and the length before any payload is read, so a bad
  // head never makes the reader take more than MaxFrame bytes.
  if (!IsPTYFrameType(f.type)) return errors::Fail(unknownType(f.type));
  const std::uint64_t n = h.length;
  if (n > MaxFrame) return errors::Fail(gofmt::Errorf("%w: %d bytes", ErrFrameTooLarge, n));
  // A zero-length frame returns with an empty payload and no further read.
  if (n == 0) return f;
  if (auto st = ReadGrowing(r, f.payload, n); !st) return errors::Fail(st.error());
  return f;
}

errors::Status WriteResize(Writer& w, std::uint16_t cols, std::uint16_t rows) {
  std::string p;
  // Columns come first, then rows, two bytes each: 80x24 gives 00 50 00 18.
  putBE(p, cols, 2);
  putBE(p, rows, 2);
  return WritePTYFrame(w, PTYResize, p);
}

errors::Result<Resize> DecodeResize(std::string_view payload) {
  // Exactly four bytes are required; a longer payload is refused, not cut short.
  if (payload.size() != 4) {
    return errors::Fail(gofmt::Errorf("protocol: resize payload must be 4 bytes, got %d", payload.size()));
  }
  return Resize{std::uint16_t(getBE(payload, 2)), std::uint16_t(getBE(payload.substr(2), 2))};
}

errors::Status WriteHistorySize(Writer& w, std::int64_t total) {
  std::string p;
  // A negative total is written as 0 because the eight wire bytes are unsigned.
  putBE(p, std::uint64_t(total < 0 ? 0 : total), 8);
  return WritePTYFrame(w, PTYHistorySize, p);
}

errors::Result<std::uint64_t> DecodePing(std::string_view payload) {
  // The ping value is a raw 8-byte big-endian number and is returned unchanged.
  if (payload.size() != 8) {
    return errors::Fail(gofmt::Errorf("%w: payload must be 8 bytes, got %d", ErrInvalidPing, payload.size()));
  }
  return getBE(payload, 8);
}

errors::Result<std::uint8_t> DecodeBye(std::string_view payload) {
  // Exactly one byte is required, and that byte is the value returned.
  if (payload.size() != 1) {
    return errors::Fail(gofmt::Errorf("protocol: bye payload must be 1 byte, got %d", payload.size()));
  }
  return std::uint8_t(payload[0]);
}

errors::Status DecodeTake(std::string_view payload) {
  // A take frame carries nothing; any payload byte is refused.
  if (!payload.empty()) return errors::Fail(gofmt::Errorf("%w: %d bytes", ErrInvalidTake, payload.size()));
  return errors::Ok();
}

errors::Result<Blob> DecodeBlob(std::string_view payload) {
  // The first byte picks the sub-type. A header is sub-type (1), name length (2), name (n) and
  // declared size (4), so it must be exactly n + 7 bytes: a five-byte name makes a 12-byte
  // payload. Data is everything after the sub-type byte and may be empty.
  if (payload.empty()) return errors::Fail(gofmt::Errorf("%w: empty payload", ErrInvalidBlob));
  Blob b;
  b.sub_type = std::uint8_t(payload[0]);
  switch (b.sub_type) {
    case BlobHeader: {
      if (payload.size() < 3) return errors::Fail(gofmt::Errorf("%w: header missing filename length", ErrInvalidBlob));
      std::size_t n = getBE(payload.substr(1), 2);
      // The name length is checked against MaxBlobName before it is used in the size checks that
      // follow.
      if (n > MaxBlobName) return errors::Fail(gofmt::Errorf("%w: filename too long (%d bytes)", ErrInvalidBlob, n));
      if (payload.size() < n + 7) return errors::Fail(gofmt::Errorf("%w: header truncated", ErrInvalidBlob));
      if (payload.size() > n + 7) return errors::Fail(gofmt::Errorf("%w: header has trailing bytes", ErrInvalidBlob));
      b.name = std::string(payload.substr(3, n));
      b.declared_size = std::uint32_t(getBE(payload.substr(3 + n), 4));
      return b;
    }
    case BlobData: b.data = std::string(payload.substr(1)); return b;
    // BlobEnd returns without looking past the sub-type byte.
    case BlobEnd: return b;
    default: return errors::Fail(gofmt::Errorf("%w: unknown sub-type 0x%02x", ErrInvalidBlob, b.sub_type));
  }
}

errors::Status WriteClosed(Writer& w, std::string_view reason) {
  return writeJSON(w, PTYClosed, ClosedFrame{std::string(reason)});
}

errors::Result<std::string> DecodeClosed(std::string_view payload) {
  ClosedFrame f;
  // Unlike the other JSON readers, this one calls Unmarshal directly, so its errors wrap no
  // sentinel and the object check of decodeObject does not apply.
  if (auto st = json::Unmarshal(payload, f); !st) return errors::Fail(st.error());
  return f.reason;
}

errors::Status WriteBlobAck(Writer& w, bool ok, std::string_view error) {
  return writeJSON(w, PTYBlobAck, BlobAck{ok, std::string(error)});
}

errors::Status WriteCmdHistory(Writer& w, const std::vector<std::string>& history) {
  // An empty history is written as [] directly, so the peer always receives an array.
  std::string body = "[]";
  if (!history.empty()) {
    auto enc = json::Marshal(history);
    if (!enc) return errors::Fail(enc.error());
    body = std::move(*enc);
  }
  return WritePTYFrame(w, PTYCmdHistory, body);
}

errors::Status AwayFrame::Validate() const {
  // Going away carries no geometry or offset, so all three must be zero. A wake needs non-zero
  // cols and rows and a non-negative offset.
  if (away) {
    if (from_offset != 0 || cols != 0 || rows != 0) {
      return errors::Fail(gofmt::Errorf("%w: away carries no from_offset, cols or rows", ErrInvalidAwayFrame));
    }
    return errors::Ok();
  }
  if (cols == 0 || rows == 0) return errors::Fail(gofmt::Errorf("%w: a wake needs cols and rows", ErrInvalidAwayFrame));
  if (from_offset < 0) return errors::Fail(gofmt::Errorf("%w: negative from_offset", ErrInvalidAwayFrame));
  return errors::Ok();
}

errors::Result<AwayFrame> DecodeAway(std::string_view payload) {
  AwayFrame f;
  if (auto st = decodeObject(payload, ErrInvalidAwayFrame, f); !st) return errors::Fail(st.error());
  // Validation runs after decoding, so a well-formed object with wrong values is still refused
  // under the same sentinel.
  if (auto st = f.Validate(); !st) return errors::Fail(st.error());
  return f;
}

errors::Status Activity::Validate() const {
  // Only the three known kinds pass, and the refused kind is quoted in the error.
  if (kind != ActivityKey && kind != ActivityScroll && kind != ActivityTouch) {
    return errors::Fail(gofmt::Errorf("%w: unknown kind %q", ErrInvalidActivity, kind));
  }
  return errors::Ok();
}

errors::Result<std::string> DecodeActivity(std::string_view payload) {
  Activity a;
  if (auto st = decodeObject(payload, ErrInvalidActivity, a); !st) return errors::Fail(st.error());
  if (auto st = a.Validate(); !st) return errors::Fail(st.error());
  // The caller gets back only the kind.
  return a.kind;
}

errors::Status WriteLastActive(Writer& w, bool last) { return writeJSON(w, PTYLastActive, LastActive{last}); }

namespace {

// The mode must be one of three. A writer, if present, may leave its mode empty or name write or
// auto-write, but not view. writer_input_at is optional; when set, it must be RFC 3339 with at
// most nine fraction digits.
errors::Status validateMode(const ModeFrame& f) {
  if (f.mode != ModeWrite && f.mode != ModeAutoWrite && f.mode != ModeView) {
    return errors::Fail(gofmt::Errorf("%w: mode %q", ErrInvalidModeFrame, f.mode));
  }
  if (f.writer && !f.writer->mode.empty() && f.writer->mode != ModeWrite && f.writer->mode != ModeAutoWrite) {
    return errors::Fail(gofmt::Errorf("%w: writer mode %q", ErrInvalidModeFrame, f.writer->mode));
  }
  if (!f.writer_input_at.empty() && !rfc3339UpToNano(f.writer_input_at)) {
    return errors::Fail(gofmt::Errorf("%w: writer_input_at %q", ErrInvalidModeFrame, f.writer_input_at));
  }
  return errors::Ok();
}

}  // namespace

errors::Status WriteMode(Writer& w, std::string_view mode, bool bound, const std::optional<SessionWriter>& writer,
                         std::string_view writer_input_at) {
  // The frame is validated before writing, so an invalid mode frame never reaches the writer.
  ModeFrame f{std::string(mode), bound, writer, std::string(writer_input_at)};
  if (auto st = validateMode(f); !st) return st;
  return writeJSON(w, PTYMode, f);
}

errors::Status AwayNotice::Validate() const {
  // Five kinds are accepted. raw must hold 1 to MaxAwayNoticeRaw bytes, and at must be RFC 3339
  // with exactly three fraction digits that prints back unchanged.
  if (kind != AwayNoticeBel && kind != AwayNoticeOSC9 && kind != AwayNoticeOSC99 && kind != AwayNoticeOSC777 &&
      kind != AwayNoticeOSC7501) {
    return errors::Fail(gofmt::Errorf("%w: unknown kind %q", ErrInvalidAwayNotice, kind));
  }
  if (raw.empty() || raw.size() > MaxAwayNoticeRaw) {
    return errors::Fail(
        gofmt::Errorf("%w: raw is %d bytes, want 1..%d", ErrInvalidAwayNotice, raw.size(), MaxAwayNoticeRaw));
  }
  if (!rfc3339Millis(at)) {
    return errors::Fail(gofmt::Errorf("%w: at %q is not RFC3339 with milliseconds", ErrInvalidAwayNotice, at));
  }
  return errors::Ok();
}

errors::Status WriteAwayNotice(Writer& w, std::string_view kind, std::string_view raw, std::string_view at) {
  // raw is copied into Bytes before validation and marshalling.
  AwayNotice n{std::string(kind), Bytes(raw.begin(), raw.end()), std::string(at)};
  if (auto st = n.Validate(); !st) return st;
  return writeJSON(w, PTYAwayNotice, n);
}

errors::Status ReattachInfo::Validate() const {
  // The mode must be one of the three reattach modes and all three counters non-negative; zero is
  // allowed for each.
  if (mode != ReattachResize && mode != ReattachJoin && mode != ReattachSkip) {
    return errors::Fail(gofmt::Errorf("%w: unknown mode %q", ErrInvalidReattachInfo, mode));
  }
  if (offset < 0) return errors::Fail(gofmt::Errorf("%w: negative offset", ErrInvalidReattachInfo));
  if (skipped_lines < 0) return errors::Fail(gofmt::Errorf("%w: negative skipped_lines", ErrInvalidReattachInfo));
  if (gap_started_at < 0) return errors::Fail(gofmt::Errorf("%w: negative gap_started_at", ErrInvalidReattachInfo));
  return errors::Ok();
}

errors::Result<std::string> EncodeReattachInfo(const ReattachInfo& info) {
  // Validates before marshalling, so the encoded text has passed the same check that
  // DecodeReattachInfo runs after decoding.
  if (auto st = info.Validate(); !st) return errors::Fail(st.error());
  return json::Marshal(info);
}

errors::Status WriteReattachInfo(Writer& w, const ReattachInfo& info) {
  auto body = EncodeReattachInfo(info);
  if (!body) return errors::Fail(body.error());
  return WritePTYFrame(w, PTYReattach, *body);
}

errors::Result<ReattachInfo> DecodeReattachInfo(std::string_view payload) {
  ReattachInfo info;
  if (auto st = decodeObject(payload, ErrInvalidReattachInfo, info); !st) return errors::Fail(st.error());
  if (auto st = info.Validate(); !st) return errors::Fail(st.error());
  return info;
}

std::string_view ThermalLevelString(json::Int level) {
  // Levels 1 through 5 have names; 0 and every other value read as unknown.
  switch (level) {
    case 1: return "nominal";
    case 2: return "moderate";
    case 3: return "heavy";
    case 4: return "trapping";
    case 5: return "sleeping";
    default: return "unknown";
  }
}

bool DiskUsage::Reported() const {
  // A disk counts only with a mount of 1 to MaxDiskMountBytes bytes, a positive total and a
  // non-negative used value.
  return !mount.empty() && mount.size() <= MaxDiskMountBytes && total > 0 && used >= 0;
}

// The single-disk figures count only with a positive total and a non-negative used value.
bool HostStats::HasDisk() const { return disk_total > 0 && disk_used >= 0; }

bool HostStats::HasDisks() const {
  for (const auto& d : disks) {
    if (d.Reported()) return true;
  }
  return false;
}

std::vector<DiskUsage> HostStats::ReportedDisks() const {
  std::vector<DiskUsage> out;
  for (const auto& d : disks) {
    // The cap counts only disks already kept, so skipped unreported entries don't use up slots.
    if (out.size() == MaxReportedDisks) break;
    if (!d.Reported()) continue;
    out.push_back(d);
    // A name that is too long or not valid UTF-8 is cleared, but the disk itself is still
    // reported.
    if (out.back().name.size() > MaxDiskNameBytes || !unicode::ValidString(out.back().name)) out.back().name.clear();
  }
  return out;
}

bool HostStats::ReadsSomething() const {
  // A negative cpu_percent counts as not read, and memory counts only with a non-negative used
  // value and a positive total. Any one reading present is enough.
  return thermal != 0 || cpu_percent >= 0 || (mem_used >= 0 && mem_total > 0) || HasDisk() || HasDisks();
}

}  // namespace vormel::protocol
