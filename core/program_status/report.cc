/*
 * Parses the payload of a status report into a Report, and cleans window titles. ParseReportInto
 * first splits the payload in one pass into ";"-separated key=value parts, keeping only the last
 * acceptable value of each known key as a view into the payload. It then checks state, id, app,
 * the base64 text fields, kind and progress in that order, and finally fills the notification
 * part. Refusals come as ErrReportIgnored (nothing usable) or ErrReportRejected (a limit or
 * encoding rule broken), and a payload with a notify key but no state becomes a notification-only
 * report. CleanTitle stands apart: it drops bad bytes and controls, skips leading glyphs, trims,
 * and cuts on a character boundary.
 */
#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "core/base64/base64.h"
#include "core/notify/notify.h"
#include "core/program_status/program_status.h"
#include "core/program_status/text.h"
#include "core/unicode/unicode.h"

namespace vormel::program_status {

const errors::Error ErrReportIgnored = errors::New("program_status: report ignored");
const errors::Error ErrReportRejected = errors::New("program_status: report rejected");

namespace {

// 4088 is Scanner::kMaxSequence (4096) less the seven bytes of ESC "]7501;" and a one-byte BEL
// terminator.
constexpr std::size_t kMaxPayload = 4088;
constexpr std::size_t kMaxKey = 16;
constexpr std::size_t kMaxApp = 32;
// The msg and title limits apply to the decoded bytes, not to the base64 text.
constexpr std::size_t kMaxMsg = 2048;
constexpr std::size_t kMaxTitle = 192;
// These two are cut lengths for stored unknown values, not reasons to refuse.
constexpr std::size_t kMaxRawCode = 64;
constexpr std::size_t kMaxRawRef = 160;
constexpr std::size_t kMaxID = 128;
constexpr std::size_t kMaxIDSegments = 8;
constexpr std::size_t kMaxIDSegment = 32;

constexpr std::array<std::string_view, 6> kStates = {"working", "blocked", "done", "idle", "error", "clear"};
constexpr std::array<std::string_view, 3> kBlockedKinds = {"permission", "question", "auth"};

// Exact byte comparison, so matching is case-sensitive: "Working" is no state.
template <std::size_t N>
bool OneOf(std::string_view v, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// ASCII white space only; it is trimmed from both ends of keys and values.
bool IsPairSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view TrimPairSpace(std::string_view s) {
  while (!s.empty() && IsPairSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsPairSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Plain values may hold letters, digits and "+,-./=_". That covers the base64 alphabet with its
// "=" padding, and the "/" of ids.
bool IsValueByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == ',' ||
         c == '-' || c == '.' || c == '/' || c == '=' || c == '_';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The pairs of a payload that the parser reads, later pairs replacing
// earlier ones. Other keys are accepted and never read, so they are not kept.
// The views point into the payload.
enum Key : int { kState, kID, kApp, kMsg, kTitle, kKind, kProgress, kNotify, kRef, kKeyCount };

// nullopt means the key never came with an acceptable value. An empty view means it did come, but
// empty.
struct Pairs {
  std::array<std::optional<std::string_view>, kKeyCount> value;

  const std::optional<std::string_view>& operator[](Key k) const { return value[k]; }
  // An absent key and an empty value read alike here.
  std::string_view Get(Key k) const { return value[k].value_or(std::string_view()); }
};

// Linear search; the order of kNames must match the Key enum. The comparison is exact, so "App"
// counts as unknown.
int KeyIndex(std::string_view key) {
  static constexpr std::array<std::string_view, kKeyCount> kNames = {"state", "id",       "app",    "msg", "title",
                                                                     "kind",  "progress", "notify", "ref"};
  for (int i = 0; i < kKeyCount; ++i)
    if (kNames[i] == key) return i;
  return -1;
}

// Takes one ";"-separated part whose first "=" is at eq (npos: none).
errors::Status TakePair(std::string_view part, std::size_t eq, Pairs& pairs) {
  // A part without "=" (such as "noeq") and a part with an empty key (such as "=z") add nothing.
  if (eq == std::string_view::npos) return {};
  const std::string_view key = TrimPairSpace(part.substr(0, eq));
  if (key.empty()) return {};
  // The length is checked before the key is looked up. So a 17-byte key rejects the report even
  // when unknown and wherever it stands; 16 bytes is allowed.
  if (key.size() > kMaxKey) return errors::Fail(ErrReportRejected);
  // Keys of other bytes than lower-case letters are skipped, and so are
  // unknown keys: nothing reads them.
  const int k = KeyIndex(key);
  if (k < 0) return {};
  // The value is everything after the first "=", so "a=b=c" gives key "a" and value "b=c".
  const std::string_view value = TrimPairSpace(part.substr(eq + 1));
  // Notify and ref values are taken unchecked for NotifyPart to sort out. Any other value with a
  // byte outside IsValueByte drops its pair.
  if (k != kNotify && k != kRef &&
      !std::all_of(value.begin(), value.end(), [](char c) { return IsValueByte(static_cast<unsigned char>(c)); })) {
    // A bad state must make the report ignored, not turn it into a
    // notification-only report.
    if (k == kState && !pairs[kState]) pairs.value[kState] = std::string_view();
    return {};
  }
  // Later pairs overwrite earlier ones.
  pairs.value[k] = value;
  return {};
}

errors::Status SplitPairs(std::string_view payload, Pairs& pairs) {
  // One pass: parts end at ";", each split at its first "=".
  std::size_t start = 0, eq = std::string_view::npos;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    const char c = payload[i];
    if (c == ';') {
      // The first rejected pair ends the split.
      if (errors::Status st = TakePair(payload.substr(start, i - start), eq, pairs); !st) return st;
      start = i + 1;
      eq = std::string_view::npos;
    } else if (c == '=' && eq == std::string_view::npos) {
      // Offset within the current part, as TakePair expects.
      eq = i - start;
    }
  }
  // The last part has no ";" after it. An empty payload arrives here as one empty part without
  // "=".
  return TakePair(payload.substr(start), eq, pairs);
}

// Decodes a text value into out.
bool DecodeText(std::string_view value, std::size_t limit, std::string& out) {
  // An empty value leaves out untouched and succeeds.
  if (value.empty()) return true;
  // Padded when the length allows it, else unpadded (so "=" is refused).
  const base64::Encoding enc = (value.size() % 4 == 0 ? base64::StdEncoding : base64::RawStdEncoding).Strict();
  // The limit is checked on the decoded size. On failure, out may already hold decoded bytes.
  if (!enc.AppendDecode(out, value) || out.size() > limit) return false;
  std::string_view s = out;
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s.front());
    // Printable ASCII takes the quick path; any other byte must start a valid UTF-8 rune that is
    // not a control (tab, DEL and C1 such as U+0085 are refused).
    if (c >= 0x20 && c < 0x7f) {
      s.remove_prefix(1);
      continue;
    }
    const unicode::Decoded d = unicode::DecodeRune(s);
    if (IsInvalid(d) || IsControlRune(d.rune)) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

// Runs only with a notify key. A valid code goes to Code, anything else to RawCode as its first 64
// bytes. A ref is read only here, so without notify it is ignored; an empty ref sets neither
// field, and a ref that fails IsNotifyRef goes to RawRef as its first 160 bytes.
void NotifyPart(const Pairs& pairs, Report& r) {
  const std::optional<std::string_view>& code = pairs[kNotify];
  if (!code) return;
  r.HasNotify = true;
  if (notify::IsValidCode(*code))
    r.Code = std::string(*code);
  else
    r.RawCode = std::string(code->substr(0, kMaxRawCode));
  const std::optional<std::string_view>& ref = pairs[kRef];
  if (!ref || ref->empty()) return;
  if (IsNotifyRef(*ref))
    r.Ref = std::string(*ref);
  else
    r.RawRef = std::string(ref->substr(0, kMaxRawRef));
}

}  // namespace

bool IsNotifyRef(std::string_view s) { return notify::IsValidRef(s); }

errors::Error ParseID(std::string_view id) {
  if (id.empty()) return {};
  if (id.size() > kMaxID) return ErrReportRejected;
  // Segments are the "/" count plus one, so "a/b/c/d/e/f/g/h/i" (9 segments) is rejected before
  // any segment is looked at.
  if (std::count(id.begin(), id.end(), '/') + 1 > std::ptrdiff_t(kMaxIDSegments)) return ErrReportRejected;
  std::size_t start = 0;
  while (true) {
    std::size_t end = id.find('/', start);
    if (end == std::string_view::npos) end = id.size();
    const std::string_view seg = id.substr(start, end - start);
    // Segments are checked left to right and the first failing one decides. Too long rejects,
    // while empty (as in "a/" or "a//b") or holding a non-name byte ignores.
    if (seg.size() > kMaxIDSegment) return ErrReportRejected;
    if (seg.empty() ||
        !std::all_of(seg.begin(), seg.end(), [](char c) { return IsNameByte(static_cast<unsigned char>(c)); }))
      return ErrReportIgnored;
    if (end == id.size()) return {};
    start = end + 1;
  }
}

errors::Error Report::NotifyErr() const {
  if (!HasNotify) return {};
  // The code is checked first, so an unknown code with a bad ref reports ErrInvalidCode.
  if (Code.empty()) return notify::ErrInvalidCode;
  if (!RawRef.empty()) return notify::ErrInvalidRef;
  return {};
}

errors::Error ParseReportInto(std::string_view payload, Report& r) {
  // Only the exact payload "?" is a query. "?;state=done" parses as an ordinary report, its "?"
  // part lacking "=".
  if (payload == "?") {
    r.IsQuery = true;
    return {};
  }
  if (payload.size() > kMaxPayload) return ErrReportRejected;
  Pairs pairs;
  // Only rejections come out of the split; ignoring is decided below.
  if (errors::Status st = SplitPairs(payload, pairs); !st) return st.error();

  const std::optional<std::string_view>& state = pairs[kState];
  // A state that was present but had bad bytes is an empty view, not nullopt. So it skips this
  // branch and is ignored at OneOf.
  if (!state) {
    if (!pairs[kNotify]) return ErrReportIgnored;
    NotifyPart(pairs, r);
    return {};
  }
  if (!OneOf(*state, kStates)) return ErrReportIgnored;
  r.State = *state;

  // An absent id stays empty and names the main program.
  const std::string_view id = pairs.Get(kID);
  if (errors::Error err = ParseID(id)) return err;
  r.ID = id;

  const std::string_view app = pairs.Get(kApp);
  // An app that is too long rejects the report. An app with non-name bytes (such as "a/b") is
  // dropped silently, and the report stands.
  if (app.size() > kMaxApp) return ErrReportRejected;
  if (std::all_of(app.begin(), app.end(), [](char c) { return IsNameByte(static_cast<unsigned char>(c)); }))
    r.App = app;

  if (!DecodeText(pairs.Get(kMsg), kMaxMsg, r.Msg) || !DecodeText(pairs.Get(kTitle), kMaxTitle, r.Title))
    return ErrReportRejected;

  const std::string_view kind = pairs.Get(kKind);
  // A kind is kept only with "blocked" and only if known; otherwise it is dropped without error.
  if (r.State == "blocked" && OneOf(kind, kBlockedKinds)) r.Kind = kind;

  if (r.State == "working" || r.State == "blocked") {
    const std::string_view progress = pairs.Get(kProgress);
    // At most three digits keeps the value at or below 999, so the sum cannot overflow. "007"
    // gives 7, while "0100" (four bytes) and "-1" are dropped.
    if (!progress.empty() && progress.size() <= 3 && std::all_of(progress.begin(), progress.end(), IsDigit)) {
      int value = 0;
      for (char c : progress) value = value * 10 + (c - '0');
      if (value <= 100) r.Progress = value;
    }
  }

  // Full reports carry the notification part too.
  NotifyPart(pairs, r);
  return {};
}

errors::Result<Report> ParseReport(std::string_view payload) {
  // A fresh Report, so nothing partial escapes on error.
  Report r;
  if (errors::Error err = ParseReportInto(payload, r)) return errors::Fail(err);
  return r;
}

std::string CleanTitle(std::string_view title, int max) {
  // A max below 1 yields the empty string.
  if (max < 1) return {};
  const std::string valid = DropInvalidUTF8(title);
  std::string out;
  out.reserve(valid.size());
  std::string_view s = valid;
  bool kept = false;
  while (!s.empty()) {
    const unicode::Decoded d = unicode::DecodeRune(s);
    const std::string_view bytes = s.substr(0, d.size);
    s.remove_prefix(d.size);
    if (IsControlRune(d.rune)) continue;
    // Leading glyphs are skipped only until the first kept character; after that, symbols and
    // white space stay. Controls are dropped everywhere.
    if (!kept) {
      const unicode::Category cat = unicode::GeneralCategory(d.rune);
      if (unicode::IsSymbol(d.rune) || unicode::IsWhiteSpace(d.rune) || cat == unicode::Category::Mn ||
          cat == unicode::Category::Me || cat == unicode::Category::Cf)
        continue;
      kept = true;
    }
    out.append(bytes);
  }
  // Trims Unicode white space such as U+3000, not just ASCII.
  auto trim = [](std::string_view v) {
    while (!v.empty()) {
      const unicode::Decoded d = unicode::DecodeRune(v);
      if (!unicode::IsWhiteSpace(d.rune)) break;
      v.remove_prefix(d.size);
    }
    while (!v.empty()) {
      const unicode::Decoded d = unicode::DecodeLastRune(v);
      if (!unicode::IsWhiteSpace(d.rune)) break;
      v.remove_suffix(d.size);
    }
    return v;
  };
  std::string_view result = trim(out);
  // Cuts only when too long, on a character boundary, then trims again for white space the cut
  // exposed. "ab  cd" with max 4 cuts to "ab  " and ends as "ab".
  if (result.size() > static_cast<std::size_t>(max)) result = trim(CutUTF8(result, static_cast<std::size_t>(max)));
  return std::string(result);
}

}  // namespace vormel::program_status
