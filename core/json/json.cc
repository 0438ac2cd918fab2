/*
 * Syntax checking with Go encoding/json's scanner messages, compaction and indentation, the Number
 * and Value helpers, a pull Decoder and an Encoder that writes Go's output forms. Check walks raw
 * bytes through a goto state machine. The Decoder methods then step p_ over input they expect
 * Check to have accepted, and several of them read without end checks. Decoding problems go
 * through Save, which keeps only the first error. UnknownField and DuplicateKey also set stopped_,
 * which ends the NextKey and NextItem loops. Encoder methods append to out; on a failure they call
 * Fail and still write "null" or "0", so the text stays well-formed.
 */
#include "core/json/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

#include "core/base64/base64.h"
#include "core/gofmt/gofmt.h"
#include "core/unicode/utf8.h"

namespace vormel::json {

// Sentinel categories: every syntax, type or strict error built below wraps one of them, so
// callers can test the kind without matching message text.
const errors::Error ErrSyntax = errors::New("json: syntax error");
const errors::Error ErrType = errors::New("json: cannot unmarshal");
const errors::Error ErrStrict = errors::New("json: refused by strict decoding");

namespace {

// Go refuses input nested deeper than this.
constexpr size_t kMaxDepth = 10000;

// Only the four whitespace bytes that JSON allows; form feed and vertical tab are syntax errors.
inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool IsHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Precondition: IsHex(c). OR-ing 0x20 folds upper case onto lower case, so 'C' (0x43) becomes 'c'
// (0x63), giving 12.
inline int HexVal(unsigned char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Bytes that end the fast run inside a string while scanning input: the
// quote, the backslash, control bytes and every non-ASCII byte.
constexpr auto kStringStop = [] {
  std::array<bool, 256> t{};
  // A true entry ends the fast skip loop. Non-ASCII bytes stop it so the decoder can check UTF-8.
  for (int c = 0; c < 256; c++) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}();

// Bytes the writer must escape or inspect (non-ASCII: for UTF-8 checks and
// U+2028/U+2029).
constexpr auto kEncodeStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; c++) {
    t[c] = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
  }
  return t;
}();

// Whether any of the eight bytes at p is one kEncodeStop marks; each test
// is exact about whether some byte matches, so a clear word is all plain.
inline bool HasEncodeStop8(const unsigned char* p) {
  // The caller must guarantee 8 readable bytes. memcpy makes the unaligned load well defined.
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  uint64_t w;
  std::memcpy(&w, p, 8);
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  auto has_byte = [&](unsigned char b) { return has_zero(w ^ (kOnes * b)); };
  // w & kHigh flags bytes >= 0x80. The subtract term is nonzero exactly when some byte is below
  // 0x20. has_byte XORs the target into every lane, so a matching byte becomes zero and has_zero
  // reports it.
  uint64_t hit = (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh);
  hit |= has_byte('"') | has_byte('\\') | has_byte('<') | has_byte('>') | has_byte('&');
  return hit != 0;
}

// Length of the valid UTF-8 sequence at p, or 0 when the byte there does not
// begin one (Go's utf8.DecodeRune rules: no overlong forms, no surrogates,
// nothing above U+10FFFF).
inline size_t Utf8Len(const unsigned char* p, const unsigned char* end) {
  unsigned char c = *p;
  size_t avail = size_t(end - p);
  if (c < 0x80) return 1;
  // 0x80..0xBF are continuation bytes, and 0xC0 or 0xC1 could only begin an overlong two-byte
  // form.
  if (c < 0xC2) return 0;
  if (c < 0xE0) return avail >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // Narrowing the second byte's range refuses overlong E0 forms, and ED above 9F (the
    // surrogates). For example, ED A0 80 returns 0.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // F0 needs at least 90 to avoid overlong forms, F4 is capped at 8F to stay at or below
    // U+10FFFF, and lead bytes from F5 up fall through to 0.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}

// Appended once for each byte that Utf8Len refuses while decoding a string.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

errors::Error ErrEnd() { return errors::WrapAll("unexpected end of JSON input", {ErrSyntax}); }

// Message: "invalid character ", the byte quoted by gofmt::QuoteRune, a space, then the context,
// wrapped as ErrSyntax.
errors::Error BadChar(unsigned char c, std::string_view context) {
  std::string msg = "invalid character ";
  msg += gofmt::QuoteRune(char32_t(c));
  msg += ' ';
  msg.append(context);
  return errors::WrapAll(std::move(msg), {ErrSyntax});
}

// Input that ends inside a token: Go's scanner is fed one blank at the end,
// so the token's own complaint about that blank is the error.
errors::Error AtEnd(std::string_view context) { return BadChar(' ', context); }

// The syntax check, with the scanner's messages. With first set, only the
// first value is checked and *first says where it ends (a number ends at the
// first byte that cannot continue it); *truncated tells an error that the
// end of the input caused.
errors::Error Check(std::string_view data, size_t* first = nullptr, bool* truncated = nullptr) {
  // The open-container stack keeps its first 64 brackets in small and spills deeper ones into big,
  // so ordinary input needs no allocation. depth counts open containers. Control moves through
  // three labels: value, key and after.
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const auto* begin = p;
  const auto* end = p + data.size();
  char small[64];
  std::vector<char> big;
  size_t depth = 0;
  auto push = [&](char c) {
    if (depth < sizeof(small)) {
      small[depth] = c;
    } else {
      // big grows only when a new depth is first reached, and the slot index is depth - 64.
      if (big.size() < depth - sizeof(small) + 1) big.resize(depth - sizeof(small) + 1);
      big[depth - sizeof(small)] = c;
    }
    depth++;
  };
  // Needs depth >= 1. At depth 64 and below, the top bracket sits in small.
  auto top = [&]() { return depth <= sizeof(small) ? small[depth - 1] : big[depth - 1 - sizeof(small)]; };
  auto end_err = [&]() {
    if (truncated) *truncated = true;
    return ErrEnd();
  };
  auto at_end = [&](std::string_view context) {
    if (truncated) *truncated = true;
    return AtEnd(context);
  };
  auto ws = [&]() {
    while (p < end && IsSpace(*p)) p++;
  };
  auto str = [&]() -> errors::Error {  // p after the opening quote
    for (;;) {
      while (p < end && !kStringStop[*p]) p++;
      while (p < end && *p >= 0x80) p++;
      if (p == end) return end_err();
      unsigned char c = *p;
      if (c >= 0x80 || (!kStringStop[c])) continue;
      p++;
      if (c == '"') return {};
      if (c == '\\') {
        if (p == end) return at_end("in string escape code");
        c = *p++;
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"': break;
          case 'u':
            // Exactly four hex digits are required. Whether surrogates pair up is left to the
            // decoder.
            for (int i = 0; i < 4; i++) {
              if (p == end) return at_end("in \\u hexadecimal character escape");
              if (!IsHex(*p)) return BadChar(*p, "in \\u hexadecimal character escape");
              p++;
            }
            break;
          default: return BadChar(c, "in string escape code");
        }
        continue;
      }
      return BadChar(c, "in string literal");
    }
  };
  // The switch already matched word[0], so p steps past it and the comparison starts at index 1.
  // "nul" at the end fails with the context "in literal null (expecting" plus the quoted 'l'.
  auto literal = [&](std::string_view word) -> errors::Error {
    p++;
    for (size_t i = 1; i < word.size(); i++) {
      if (p == end || *p != static_cast<unsigned char>(word[i])) {
        std::string ctx = "in literal ";
        ctx.append(word);
        ctx += " (expecting ";
        ctx += gofmt::QuoteRune(char32_t(word[i]));
        ctx += ')';
        return p == end ? at_end(ctx) : BadChar(*p, ctx);
      }
      p++;
    }
    return {};
  };
  auto number = [&]() -> errors::Error {
    if (*p == '-') {
      p++;
      if (p == end) return at_end("in numeric literal");
    }
    // A leading 0 takes no more digits: "01" reads 0 here, and the '1' is then refused at after
    // with "after top-level value".
    if (*p == '0') {
      p++;
    } else if (*p >= '1' && *p <= '9') {
      while (p < end && IsDigit(*p)) p++;
    } else {
      return BadChar(*p, "in numeric literal");
    }
    if (p < end && *p == '.') {
      p++;
      if (p == end) return at_end("after decimal point in numeric literal");
      if (!IsDigit(*p)) return BadChar(*p, "after decimal point in numeric literal");
      while (p < end && IsDigit(*p)) p++;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      p++;
      if (p == end) return at_end("in exponent of numeric literal");
      if (*p == '+' || *p == '-') {
        p++;
        if (p == end) return at_end("in exponent of numeric literal");
      }
      if (!IsDigit(*p)) return BadChar(*p, "in exponent of numeric literal");
      while (p < end && IsDigit(*p)) p++;
    }
    return {};
  };

  errors::Error err;
// value expects any value, key expects a quoted key and its colon, and after handles what follows
// a complete value: a comma, a closer or the end.
value:
  ws();
  if (p == end) return end_err();
  switch (*p) {
    case '{':
      // The limit is checked before pushing, so kMaxDepth opens are accepted and the next one is
      // refused.
      if (depth + 1 > kMaxDepth) return BadChar(*p, "exceeded max depth");
      push('{');
      p++;
      ws();
      if (p == end) return end_err();
      if (*p == '}') {
        p++;
        // An empty container is pushed and popped at once, so depth stays balanced.
        depth--;
        goto after;
      }
      goto key;
    case '[':
      if (depth + 1 > kMaxDepth) return BadChar(*p, "exceeded max depth");
      push('[');
      p++;
      ws();
      if (p == end) return end_err();
      if (*p == ']') {
        p++;
        depth--;
        goto after;
      }
      goto value;
    case '"':
      p++;
      if ((err = str())) return err;
      goto after;
    case 't':
      if ((err = literal("true"))) return err;
      goto after;
    case 'f':
      if ((err = literal("false"))) return err;
      goto after;
    case 'n':
      if ((err = literal("null"))) return err;
      goto after;
    default:
      if (*p == '-' || IsDigit(*p)) {
        if ((err = number())) return err;
        goto after;
      }
      return BadChar(*p, "looking for beginning of value");
  }
key:
  if (*p != '"') return BadChar(*p, "looking for beginning of object key string");
  p++;
  if ((err = str())) return err;
  ws();
  if (p == end) return end_err();
  if (*p != ':') return BadChar(*p, "after object key");
  p++;
  goto value;
after:
  // In first mode the check returns as soon as the top-level value ends, before trailing space.
  // For "12x", *first is 2 and no error is returned.
  if (depth == 0 && first) {
    *first = size_t(p - begin);
    return {};
  }
  ws();
  if (depth == 0) {
    if (p < end) return BadChar(*p, "after top-level value");
    return {};
  }
  if (p == end) return end_err();
  // Inside an object a comma leads to a key, inside an array to a value, and the matching closer
  // pops one level.
  if (top() == '{') {
    if (*p == ',') {
      p++;
      ws();
      if (p == end) return end_err();
      goto key;
    }
    if (*p == '}') {
      p++;
      depth--;
      goto after;
    }
    return BadChar(*p, "after object key:value pair");
  }
  if (*p == ',') {
    p++;
    goto value;
  }
  if (*p == ']') {
    p++;
    depth--;
    goto after;
  }
  return BadChar(*p, "after array element");
}

// The same grammar as Check's number, but the whole string must match. "1." fails because '.' is
// taken only when a digit follows, and "1e" fails because e needs a byte after it.
bool IsValidNumber(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  if (s[i] == '-') {
    if (++i == s.size()) return false;
  }
  if (s[i] == '0') {
    i++;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && IsDigit(s[i])) i++;
  } else {
    return false;
  }
  if (i + 1 < s.size() && s[i] == '.' && IsDigit(s[i + 1])) {
    i += 2;
    while (i < s.size() && IsDigit(s[i])) i++;
  }
  if (i + 1 < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (s[i] == '+' || s[i] == '-') {
      if (++i == s.size()) return false;
    }
    if (!IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) i++;
  }
  return i == s.size();
}

// strconv.ParseInt(s, 10, 64) / ParseUint without the error detail.
bool ParseSigned(std::string_view s, int64_t& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    neg = s[i] == '-';
    i++;
  }
  if (i == s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); i++) {
    if (!IsDigit(s[i])) return false;
    uint64_t d = uint64_t(s[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  if (neg) {
    if (v > uint64_t(INT64_MAX) + 1) return false;
    out = v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(v);
  } else {
    if (v > uint64_t(INT64_MAX)) return false;
    out = int64_t(v);
  }
  return true;
}

// A leading '+' is allowed and '-' is not, so "-1" fails here.
bool ParseUnsigned(std::string_view s, uint64_t& out) {
  size_t i = 0;
  if (i < s.size() && s[i] == '+') i++;
  if (i == s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); i++) {
    if (!IsDigit(s[i])) return false;
    uint64_t d = uint64_t(s[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// strconv.ParseFloat(s, 64): 0 = ok, 1 = syntax, 2 = out of range.
int ParseFloat(std::string_view s, double& out) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') b++;
  auto [ptr, ec] = std::from_chars(b, e, out, std::chars_format::general);
  // from_chars gives result_out_of_range for both overflow and underflow and leaves out unset.
  // strtod, on a NUL-terminated copy, tells the two apart by returning infinity only on overflow.
  if (ec == std::errc::result_out_of_range && ptr == e) {
    // Overflow is an error; underflow rounds to zero or a subnormal.
    std::string copy(s);
    double v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return 2;
    out = v;
    return 0;
  }
  if (ec != std::errc() || ptr != e) return 1;
  return 0;
}

const char kHex[] = "0123456789abcdef";

// Appends a valid JSON text without insignificant space, escaping as Go's
// compact does when escape is set.
void AppendCompact(std::string& out, std::string_view src, bool escape) {
  const auto* p = reinterpret_cast<const unsigned char*>(src.data());
  const auto* end = p + src.size();
  while (p < end) {
    unsigned char c = *p;
    if (IsSpace(c)) {
      p++;
      continue;
    }
    if (c != '"') {
      out.push_back(char(c));
      p++;
      continue;
    }
    // A string: copy through the closing quote.
    out.push_back('"');
    p++;
    const auto* run = p;
    for (;;) {
      unsigned char d = *p;
      if (d == '"') break;
      if (d == '\\') {
        // Skipping two bytes steps over the escaped character, so \" does not end the string.
        p += 2;
        continue;
      }
      if (escape && (d == '<' || d == '>' || d == '&')) {
        out.append(reinterpret_cast<const char*>(run), size_t(p - run));
        out.append("\\u00");
        out.push_back(kHex[d >> 4]);
        out.push_back(kHex[d & 0xF]);
        p++;
        run = p;
        continue;
      }
      // Masking with 0xFE matches both A8 and A9, and p[2] & 0xF yields the last hex digit, 8 or
      // 9.
      if (escape && d == 0xE2 && end - p > 2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8) {
        out.append(reinterpret_cast<const char*>(run), size_t(p - run));
        out.append("\\u202");
        out.push_back(kHex[p[2] & 0xF]);
        p += 3;
        run = p;
        continue;
      }
      p++;
    }
    out.append(reinterpret_cast<const char*>(run), size_t(p - run));
    out.push_back('"');
    p++;
  }
}

void Newline(std::string& out, int depth) {
  out.push_back('\n');
  // Two spaces per nesting level.
  out.append(size_t(depth) * 2, ' ');
}

}  // namespace

bool Valid(std::string_view data) { return !Check(data); }

errors::Error CheckValid(std::string_view data) { return Check(data); }

// Leading space is skipped, and the offset returned counts it. All-space input gives ErrEOF. An
// error caused by the input ending gives ErrUnexpectedEOF instead of the syntax text.
errors::Result<size_t> CheckFirst(std::string_view data) {
  size_t start = 0;
  while (start < data.size() && IsSpace(static_cast<unsigned char>(data[start]))) start++;
  if (start == data.size()) return errors::Fail(errors::ErrEOF);
  size_t end = 0;
  bool truncated = false;
  if (errors::Error err = Check(data.substr(start), &end, &truncated)) {
    if (truncated) return errors::Fail(errors::ErrUnexpectedEOF);
    return errors::Fail(err);
  }
  return start + end;
}

errors::Result<std::string> Compact(std::string_view data) {
  if (errors::Error err = Check(data)) return errors::Fail(err);
  std::string out;
  AppendCompact(out, data, false);
  return out;
}

// Compacting first removes all whitespace outside strings, which IndentCompact requires.
errors::Result<std::string> Indent(std::string_view data) {
  auto compact = Compact(data);
  if (!compact) return compact;
  return detail::IndentCompact(*compact);
}

// ---------------------------------------------------------------------------
// Number and Value.

errors::Result<int64_t> Number::Int64() const {
  int64_t v;
  if (ParseSigned(text, v)) return v;
  // Fallback when ParseSigned fails: the text is rescanned to choose Go's reason. An empty text, a
  // bare sign or a non-digit gives "invalid syntax", so "1.5" fails that way. Digits only, such as
  // 9223372036854775808, give "value out of range".
  bool syntax = text.empty();
  size_t i = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size()) syntax = true;
  for (; i < text.size(); i++) syntax = syntax || !IsDigit(text[i]);
  return errors::Fail(errors::New("strconv.ParseInt: parsing " + gofmt::Quote(text) +
                                  (syntax ? ": invalid syntax" : ": value out of range")));
}

errors::Result<double> Number::Float64() const {
  double v;
  int r = ParseFloat(text, v);
  // ParseFloat codes: 1 maps to invalid syntax, 2 to out of range.
  if (r == 0) return v;
  return errors::Fail(errors::New("strconv.ParseFloat: parsing " + gofmt::Quote(text) +
                                  (r == 1 ? ": invalid syntax" : ": value out of range")));
}

// Each factory sets the kind and fills only that kind's payload field.
Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

Value Value::NumberText(std::string text) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(text);
  return v;
}

Value Value::Str(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

// A linear scan returning the first member with the key. A non-object gives nullptr.
const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  for (const auto& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

Value& Value::Set(std::string key, Value v) {
  // A non-object is replaced by an empty object and its content is lost. An existing key keeps its
  // position and takes the new value. The returned reference points into members_, so a later
  // append can move it.
  if (kind_ != Kind::Object) *this = Object();
  for (auto& m : members_) {
    if (m.first == key) {
      m.second = std::move(v);
      return m.second;
    }
  }
  members_.emplace_back(std::move(key), std::move(v));
  return members_.back().second;
}

namespace detail {

// ---------------------------------------------------------------------------
// Decoder.

Decoder::Decoder(std::string_view data, Options opts) : p_(data.data()), end_(data.data() + data.size()), opts_(opts) {}

void Decoder::SkipSpace() {
  while (p_ < end_ && IsSpace(static_cast<unsigned char>(*p_))) p_++;
}

// Skips space first so p_ rests on the token. Any byte not listed is reported as Number.
Tok Decoder::Peek() {
  SkipSpace();
  switch (*p_) {
    case '{': return Tok::Object;
    case '[': return Tok::Array;
    case '"': return Tok::String;
    case 't': return Tok::True;
    case 'f': return Tok::False;
    case 'n': return Tok::Null;
    default: return Tok::Number;
  }
}

void Decoder::SkipValue() {
  SkipSpace();
  // Brackets are only counted, so a matching pair of either kind closes. Strings are skipped
  // whole, so brackets inside them are not counted. Literals advance by their fixed lengths, 4 or
  // 5.
  const char* p = p_;
  auto skip_string = [&] {  // p after the opening quote
    for (;;) {
      char c = *p;
      if (c == '"') {
        p++;
        return;
      }
      p += c == '\\' ? 2 : 1;
    }
  };
  switch (*p) {
    case '"':
      p++;
      skip_string();
      break;
    case '{':
    case '[': {
      size_t depth = 0;
      // The first pass sees the opening bracket itself, so depth goes from 0 to 1 before the loop
      // test.
      do {
        char c = *p;
        if (c == '"') {
          p++;
          skip_string();
          continue;
        }
        if (c == '{' || c == '[') depth++;
        if (c == '}' || c == ']') depth--;
        p++;
      } while (depth > 0);
      break;
    }
    case 't':
    case 'n': p += 4; break;
    case 'f': p += 5; break;
    default:
      while (p < end_ && (IsDigit(static_cast<unsigned char>(*p)) || *p == '-' || *p == '+' || *p == '.' || *p == 'e' ||
                          *p == 'E')) {
        p++;
      }
  }
  p_ = p;
}

// Returns the value's exact bytes from the input, with no decoding.
std::string_view Decoder::TakeValue() {
  SkipSpace();
  const char* start = p_;
  SkipValue();
  return std::string_view(start, size_t(p_ - start));
}

std::string_view Decoder::ScanString(std::string& scratch, bool& copied) {
  // p_ at the opening quote.
  const auto* p = reinterpret_cast<const unsigned char*>(p_) + 1;
  const auto* end = reinterpret_cast<const unsigned char*>(end_);
  const auto* start = p;
  for (;;) {
    while (!kStringStop[*p]) p++;
    unsigned char c = *p;
    if (c == '"') {
      p_ = reinterpret_cast<const char*>(p + 1);
      copied = false;
      return std::string_view(reinterpret_cast<const char*>(start), size_t(p - start));
    }
    if (c >= 0x80) {
      size_t n = Utf8Len(p, end);
      if (n != 0) {
        p += n;
        continue;
      }
    }
    break;  // an escape or invalid UTF-8: copy from here on
  }
  scratch.assign(reinterpret_cast<const char*>(start), size_t(p - start));
  for (;;) {
    const auto* run = p;
    while (!kStringStop[*p]) p++;
    scratch.append(reinterpret_cast<const char*>(run), size_t(p - run));
    unsigned char c = *p;
    if (c == '"') {
      p++;
      break;
    }
    if (c >= 0x80) {
      size_t n = Utf8Len(p, end);
      if (n == 0) {
        // Each refused byte gets its own replacement, so two bad bytes yield two replacements.
        scratch.append(kReplacement);
        p++;
      } else {
        scratch.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
      continue;
    }
    // c == '\\' (the check refused raw control bytes)
    c = p[1];
    p += 2;
    switch (c) {
      case 'b': scratch.push_back('\b'); break;
      case 'f': scratch.push_back('\f'); break;
      case 'n': scratch.push_back('\n'); break;
      case 'r': scratch.push_back('\r'); break;
      case 't': scratch.push_back('\t'); break;
      case 'u': {
        uint32_t r = uint32_t(HexVal(p[0]) << 12 | HexVal(p[1]) << 8 | HexVal(p[2]) << 4 | HexVal(p[3]));
        p += 4;
        if (r >= 0xD800 && r < 0xE000) {
          uint32_t r2 = 0;
          bool pair = false;
          if (r < 0xDC00 && p[0] == '\\' && p[1] == 'u' && IsHex(p[2]) && IsHex(p[3]) && IsHex(p[4]) && IsHex(p[5])) {
            r2 = uint32_t(HexVal(p[2]) << 12 | HexVal(p[3]) << 8 | HexVal(p[4]) << 4 | HexVal(p[5]));
            pair = r2 >= 0xDC00 && r2 < 0xE000;
          }
          if (pair) {
            p += 6;
            r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
          } else {
            r = 0xFFFD;
          }
        }
        unicode::EncodeRune(scratch, char32_t(r));
        break;
      }
      default: scratch.push_back(char(c)); break;  // \" \\ \/
    }
  }
  p_ = reinterpret_cast<const char*>(p);
  copied = true;
  return scratch;
}

// Shares scratch_, so the view returned is overwritten by the next string read through it.
std::string_view Decoder::StrView() {
  SkipSpace();
  bool copied;
  return ScanString(scratch_, copied);
}

// Copies out of scratch_, so out stays valid after later reads.
void Decoder::Str(std::string& out) {
  SkipSpace();
  bool copied;
  std::string_view v = ScanString(scratch_, copied);
  out.assign(v.data(), v.size());
}

std::string_view Decoder::NumberText() {
  SkipSpace();
  const char* start = p_;
  // Takes the run of number characters; Check has already enforced the grammar.
  while (p_ < end_ && (IsDigit(static_cast<unsigned char>(*p_)) || *p_ == '-' || *p_ == '+' || *p_ == '.' ||
                       *p_ == 'e' || *p_ == 'E')) {
    p_++;
  }
  return std::string_view(start, size_t(p_ - start));
}

bool Decoder::TakeBool() {
  SkipSpace();
  bool v = *p_ == 't';
  // 't' can only start "true" (4 bytes), otherwise the token is "false" (5).
  p_ += v ? 4 : 5;
  return v;
}

void Decoder::TakeNull() {
  SkipSpace();
  p_ += 4;
}

void Decoder::BeginObject() {
  SkipSpace();
  p_++;
  // One key buffer per open object depth, so a key view still held by an outer object survives
  // reading nested keys. Buffers are created on first reaching a depth and reused after that.
  if (key_scratch_.size() == open_objects_) key_scratch_.emplace_back();
  open_objects_++;
}

bool Decoder::NextKey(std::string_view& key) {
  // After a strict stop nothing is consumed, so every pending object and array loop ends at once.
  if (stopped_) return false;
  SkipSpace();
  if (*p_ == '}') {
    p_++;
    open_objects_--;
    return false;
  }
  // The first key has no comma before it, so the comma is optional here.
  if (*p_ == ',') {
    p_++;
    SkipSpace();
  }
  bool copied;
  key = ScanString(key_scratch_[open_objects_ - 1], copied);
  SkipSpace();
  p_++;  // ':'
  return true;
}

void Decoder::BeginArray() {
  SkipSpace();
  p_++;
}

bool Decoder::NextItem() {
  if (stopped_) return false;
  SkipSpace();
  if (*p_ == ']') {
    p_++;
    return false;
  }
  // Same rules as NextKey for the comma and the stop flag.
  if (*p_ == ',') p_++;
  return true;
}

void Decoder::Save(errors::Error err) {
  // Only the first error is kept, and later ones are dropped.
  if (!saved_) saved_ = std::move(err);
}

errors::Error Decoder::TypeError(std::string_view what, TypeNameFn type) const {
  std::string msg = "json: cannot unmarshal ";
  msg.append(what);
  // With a struct or path set, the message reads "into Go struct field S.a.b of type T". The type
  // name is a callback, so it is built only when an error occurs.
  if (!struct_.empty() || !path_.empty()) {
    msg += " into Go struct field ";
    msg.append(struct_);
    msg += '.';
    for (size_t i = 0; i < path_.size(); i++) {
      if (i) msg += '.';
      msg.append(path_[i]);
    }
    msg += " of type ";
  } else {
    msg += " into Go value of type ";
  }
  msg += type();
  return errors::WrapAll(std::move(msg), {ErrType});
}

void Decoder::Mismatch(Tok got, TypeNameFn type) {
  const char* what = "number";
  switch (got) {
    case Tok::Object: what = "object"; break;
    case Tok::Array: what = "array"; break;
    case Tok::String: what = "string"; break;
    case Tok::True:
    case Tok::False: what = "bool"; break;
    case Tok::Null: what = "null"; break;
    case Tok::Number: break;
  }
  // Skipping the value lets decoding continue past a mismatch, as Go does.
  if (!saved_) Save(TypeError(what, type));
  SkipValue();
}

void Decoder::UnknownField(std::string_view key) {
  Save(errors::WrapAll("json: unknown field " + gofmt::Quote(key), {ErrStrict}));
  // Unlike type errors, strict errors end the decode through stopped_.
  stopped_ = true;
}

void Decoder::DuplicateKey(std::string_view key) {
  Save(errors::WrapAll("json: duplicate key " + gofmt::Quote(key), {ErrStrict}));
  stopped_ = true;
}

namespace {

enum class Quoted { Literal, Null, Done };

}  // namespace

// The ",string" form: the value must be a JSON string holding the literal.
// Returns the literal in lit, or tells that nothing is to be stored.
static Quoted TakeQuoted(Decoder& d, std::string_view& lit, std::string& buf, TypeNameFn type) {
  // A bare null, or a string holding exactly "null", means store nothing. Any other unquoted value
  // is a misuse of ,string.
  Tok t = d.Peek();
  if (t == Tok::Null) {
    d.TakeNull();
    return Quoted::Null;
  }
  if (t != Tok::String) {
    d.Save(errors::New("json: invalid use of ,string struct tag, trying to unmarshal unquoted value into " + type()));
    d.SkipValue();
    return Quoted::Done;
  }
  d.Str(buf);
  lit = buf;
  if (lit == "null") return Quoted::Null;
  return Quoted::Literal;
}

static errors::Error InvalidStringUse(std::string_view lit, TypeNameFn type) {
  return errors::New("json: invalid use of ,string struct tag, trying to unmarshal " + gofmt::Quote(lit) + " into " +
                     type());
}

// The literal of a number value, bare or in the ",string" form (then held in
// buf). False when nothing is to be stored: null, or a mismatch already saved.
static bool TakeNumberLiteral(Decoder& d, std::string_view& lit, std::string& buf, TypeNameFn type, unsigned flags) {
  // In the ,string form only the first character is checked here, for '-' or a digit. The caller's
  // parser refuses the rest, such as "1x".
  if (flags & String) {
    Quoted q = TakeQuoted(d, lit, buf, type);
    if (q != Quoted::Literal) return false;
    if (lit.empty() || !(lit[0] == '-' || IsDigit(static_cast<unsigned char>(lit[0])))) {
      d.Save(InvalidStringUse(lit, type));
      return false;
    }
    return true;
  }
  Tok t = d.Peek();
  if (t == Tok::Null) {
    d.TakeNull();
    return false;
  }
  if (t != Tok::Number) {
    d.Mismatch(t, type);
    return false;
  }
  lit = d.NumberText();
  return true;
}

bool Decoder::Signed(int64_t& v, int64_t lo, int64_t hi, TypeNameFn type, unsigned flags) {
  std::string_view lit;
  std::string buf;
  // buf lives here because in the ,string form lit views into it. lo and hi let narrower integer
  // types share this path: 300 with hi = 127 parses, then fails the range test and saves "number
  // 300".
  if (!TakeNumberLiteral(*this, lit, buf, type, flags)) return false;
  int64_t x;
  if (!ParseSigned(lit, x) || x < lo || x > hi) {
    if (!saved_) Save(TypeError("number " + std::string(lit), type));
    return false;
  }
  v = x;
  return true;
}

bool Decoder::Unsigned(uint64_t& v, uint64_t hi, TypeNameFn type, unsigned flags) {
  std::string_view lit;
  std::string buf;
  if (!TakeNumberLiteral(*this, lit, buf, type, flags)) return false;
  uint64_t x;
  // "-1" fails ParseUnsigned, so a negative value reports a type error instead of wrapping.
  if (!ParseUnsigned(lit, x) || x > hi) {
    if (!saved_) Save(TypeError("number " + std::string(lit), type));
    return false;
  }
  v = x;
  return true;
}

bool Decoder::Float(double& v, TypeNameFn type, unsigned flags, bool f32) {
  std::string_view lit;
  std::string buf;
  if (!TakeNumberLiteral(*this, lit, buf, type, flags)) return false;
  double x;
  // With f32 set, a value such as 1e39 that would overflow float is refused, as Go does for
  // float32.
  if (ParseFloat(lit, x) != 0 || (f32 && std::fabs(x) > double(std::numeric_limits<float>::max()))) {
    if (!saved_) Save(TypeError("number " + std::string(lit), type));
    return false;
  }
  v = x;
  return true;
}

bool Decoder::Boolean(bool& v, TypeNameFn type, unsigned flags) {
  if (flags & String) {
    std::string_view lit;
    std::string buf;
    Quoted q = TakeQuoted(*this, lit, buf, type);
    if (q != Quoted::Literal) return false;
    if (lit == "true" || lit == "false") {
      v = lit == "true";
      return true;
    }
    // A quoted valid number is reported as a type error naming just "number". Any other text is a
    // ,string misuse.
    if (!lit.empty() && (lit[0] == '-' || IsDigit(static_cast<unsigned char>(lit[0]))) && IsValidNumber(lit)) {
      Save(TypeError("number", type));
    } else {
      Save(InvalidStringUse(lit, type));
    }
    return false;
  }
  Tok t = Peek();
  if (t == Tok::True || t == Tok::False) {
    v = TakeBool();
    return true;
  }
  if (t == Tok::Null) {
    TakeNull();
    return false;
  }
  Mismatch(t, type);
  return false;
}

void Decoder::StringInto(std::string& v, TypeNameFn type, unsigned) {
  Tok t = Peek();
  if (t == Tok::String) return Str(v);
  // On null, v is left unchanged.
  if (t == Tok::Null) return TakeNull();
  Mismatch(t, type);
}

static std::string Uint8Name() { return "uint8"; }

void Decoder::BytesInto(std::vector<uint8_t>& v, TypeNameFn type) {
  Tok t = Peek();
  if (t == Tok::Null) {
    TakeNull();
    v.clear();
    return;
  }
  if (t == Tok::String) {
    std::string_view s = StrView();
    // Decoding into a temporary leaves v unchanged when the base64 is invalid.
    std::vector<uint8_t> out;
    if (auto st = base64::StdEncoding.AppendDecode(out, s); !st) {
      Save(st.error());
      return;
    }
    v = std::move(out);
    return;
  }
  if (t == Tok::Array) {
    BeginArray();
    v.clear();
    while (NextItem()) {
      uint64_t x = 0;
      // An element that fails saves its error and still appends 0, since x starts at 0.
      Unsigned(x, 255, &Uint8Name, 0);
      v.push_back(uint8_t(x));
    }
    return;
  }
  Mismatch(t, type);
}

void Decoder::NumberInto(Number& v, TypeNameFn type, unsigned) {
  Tok t = Peek();
  if (t == Tok::Number) {
    std::string_view n = NumberText();
    v.text.assign(n.data(), n.size());
    return;
  }
  if (t == Tok::Null) return TakeNull();
  // A string holding a valid number is accepted as the number. The error quotes the raw item from
  // start to p_, quotes included.
  if (t == Tok::String) {
    SkipSpace();
    const char* start = p_;
    std::string_view s = StrView();
    if (!IsValidNumber(s)) {
      std::string_view item(start, size_t(p_ - start));
      Save(errors::New("json: invalid number literal, trying to unmarshal " + gofmt::Quote(item) + " into Number"));
      return;
    }
    v.text.assign(s.data(), s.size());
    return;
  }
  Mismatch(t, type);
}

void Decoder::RawInto(Raw& v) {
  std::string_view s = TakeValue();
  v.text.assign(s.data(), s.size());
}

// Iterative, so that input nested 10000 deep (Go's limit) needs no deep
// recursion. The stack holds the open arrays and objects; each is the last
// element of its parent, which does not change while it is open, so the
// pointers stay valid.
static std::string Float64Name() { return "float64"; }

void Decoder::ValueInto(Value& root, bool float64_numbers) {
  // Open is one container being filled. index is created only once an object passes 16 members.
  struct Open {
    Value* v;
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;  // large objects only
  };
  std::vector<Open> stack;
  Value* cur = &root;
  std::string_view key;
  for (;;) {
    switch (Peek()) {
      case Tok::Null:
        TakeNull();
        *cur = Value();
        break;
      case Tok::True:
      case Tok::False: *cur = Value::Bool(TakeBool()); break;
      case Tok::Number: {
        std::string_view lit = NumberText();
        // With float64_numbers set, each number is parsed and rewritten in Go's float form: "1e2"
        // becomes "100", and "1.0" becomes "1".
        if (!float64_numbers) {
          *cur = Value::NumberText(std::string(lit));
          break;
        }
        double x;
        // A number out of double range saves a float64 type error and stores null.
        if (ParseFloat(lit, x) != 0) {
          if (!saved_) Save(TypeError("number " + std::string(lit), &Float64Name));
          *cur = Value();
          break;
        }
        Encoder e;
        e.Float(x);
        *cur = Value::NumberText(std::move(e.out));
        break;
      }
      case Tok::String: {
        std::string s;
        Str(s);
        *cur = Value::Str(std::move(s));
        break;
      }
      case Tok::Array:
        *cur = Value::Array();
        BeginArray();
        stack.push_back({cur, nullptr});
        break;
      case Tok::Object:
        *cur = Value::Object();
        BeginObject();
        stack.push_back({cur, nullptr});
        break;
    }
    // Find the next value to fill, closing finished containers.
    for (;;) {
      if (stack.empty()) return;
      Open& top = stack.back();
      if (top.v->kind() == Value::Kind::Array) {
        if (NextItem()) {
          cur = &top.v->items().emplace_back();
          break;
        }
        stack.pop_back();
        continue;
      }
      if (!NextKey(key)) {
        // Go reads an object into an interface{} as a map, which it writes
        // with sorted keys.
        if (float64_numbers) {
          auto& ms = top.v->members();
          std::sort(ms.begin(), ms.end(),
                    [](const Value::Member& a, const Value::Member& b) { return a.first < b.first; });
        }
        stack.pop_back();
        continue;
      }
      auto& members = top.v->members();
      size_t found = members.size();
      // Up to 16 members the lookup is linear. On the 17th, a hash index is built from all members
      // and kept up to date from then on.
      if (top.index) {
        auto it = top.index->find(std::string(key));
        if (it != top.index->end()) found = it->second;
      } else {
        for (size_t i = 0; i < members.size(); i++) {
          if (members[i].first == key) {
            found = i;
            break;
          }
        }
      }
      // A non-strict duplicate overwrites the earlier value in its original position:
      // {"a":1,"a":2} leaves one member a with value 2.
      if (found < members.size()) {
        if (strict()) {
          DuplicateKey(key);
          return;
        }
        cur = &members[found].second;
        break;
      }
      members.emplace_back(std::string(key), Value());
      if (top.index) {
        top.index->emplace(members.back().first, members.size() - 1);
      } else if (members.size() > 16) {
        top.index = std::make_unique<std::unordered_map<std::string, size_t>>();
        for (size_t i = 0; i < members.size(); i++) top.index->emplace(members[i].first, i);
      }
      cur = &members.back().second;
      break;
    }
  }
}

bool Decoder::FoldEqual(std::string_view key, std::string_view name) {
  // ASCII letters compare without case. name is indexed one byte per match, so it is expected to
  // be ASCII, and each of the two special runes matches one letter of it.
  auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : char(c); };
  size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (upper(c) != upper(static_cast<unsigned char>(name[j]))) return false;
      i++;
      j++;
      continue;
    }
    // The two non-ASCII runes that fold onto ASCII letters: KELVIN SIGN and
    // LATIN SMALL LETTER LONG S.
    if (c == 0xE2 && key.size() - i >= 3 && key[i + 1] == '\x84' && key[i + 2] == '\xAA' &&
        upper(static_cast<unsigned char>(name[j])) == 'K') {
      i += 3;
      j++;
      continue;
    }
    if (c == 0xC5 && key.size() - i >= 2 && key[i + 1] == '\xBF' && upper(static_cast<unsigned char>(name[j])) == 'S') {
      i += 2;
      j++;
      continue;
    }
    return false;
  }
  return i == key.size() && j == name.size();
}

// ---------------------------------------------------------------------------
// Encoder.

void Encoder::Str(std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), size_t(p - run)); };
  while (p < end) {
    // Eight plain bytes at a time: most text has nothing to escape.
    if (end - p >= 8 && !HasEncodeStop8(p)) {
      p += 8;
      continue;
    }
    unsigned char c = *p;
    if (!kEncodeStop[c]) {
      p++;
      continue;
    }
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      p++;
      run = p;
      continue;
    }
    size_t n = Utf8Len(p, end);
    if (n == 0) {
      flush();
      out.append("\\ufffd");
      p++;
      run = p;
      continue;
    }
    if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8) {
      flush();
      out.append("\\u202");
      out.push_back(kHex[p[2] & 0xF]);
      p += 3;
      run = p;
      continue;
    }
    p += n;
  }
  flush();
  out.push_back('"');
}

void Encoder::Signed(int64_t v) {
  // 24 bytes hold the 20 digits of the widest value plus a sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, size_t(r.ptr - buf));
}

void Encoder::Unsigned(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, size_t(r.ptr - buf));
}

namespace {

// Go's float text for encoding/json: the shortest digits that read back the
// same value, in exponent form below 1e-6 and from 1e21 on ("e-07" written
// "e-7"), else plainly, padded with zeros where the shortest digits end
// before the decimal point (2^60 is 1152921504606847000).
template <class F>
void AppendGoFloat(std::string& out, F v, F low, F high) {
  char buf[64];
  F a = std::fabs(v);
  bool exp = a != 0 && (a < low || a >= high);
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, size_t(r.ptr - buf));
  if (exp) {
    size_t n = sci.size();
    // Only a negative exponent loses its zero, and a positive one keeps "e+", as in "1e+21".
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      n--;
    }
    out.append(buf, n);
    return;
  }
  // sci is [-]d[.ddd]e(+|-)xx: place the digits around the decimal point.
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // Zero is handled here because the digit placement below assumes a nonzero lead digit. -0.0
  // writes "-" first and so gives "-0".
  if (digits == "0") {
    out.push_back('0');
    return;
  }
  int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.");
    out.append(size_t(-point), '0');
    out.append(digits);
  } else if (size_t(point) >= digits.size()) {
    out.append(digits);
    out.append(size_t(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, size_t(point));
    out.push_back('.');
    out.append(digits, size_t(point));
  }
}

}  // namespace

void Encoder::Float(double v) {
  if (std::isnan(v) || std::isinf(v)) {
    // The failure is recorded, and "null" is still written so the output remains well-formed JSON.
    Fail(errors::New(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf")));
    out.append("null");
    return;
  }
  AppendGoFloat(out, v, 1e-6, 1e21);
}

// Go formats float32 values with 32-bit shortest digits and the same bounds.
void Encoder::Float32(float v) {
  if (std::isnan(v) || std::isinf(v)) return Float(double(v));
  // to_chars on a float gives the shortest float digits, so 0.1f prints "0.1" rather than the
  // longer digits of its double value.
  AppendGoFloat(out, v, 1e-6f, 1e21f);
}

void Encoder::Bytes(const std::vector<uint8_t>& v) {
  out.push_back('"');
  base64::StdEncoding.AppendEncode(out, v.data(), v.size());
  out.push_back('"');
}

void Encoder::NumberText(std::string_view s) {
  // An empty Number writes 0 with no error. An invalid one writes 0 after recording the failure.
  if (s.empty()) {
    out.push_back('0');
    return;
  }
  if (!IsValidNumber(s)) {
    Fail(errors::New("json: invalid number literal " + gofmt::Quote(s)));
    out.push_back('0');
    return;
  }
  out.append(s);
}

void Encoder::RawText(std::string_view s) {
  // An empty raw value writes null. A valid one is compacted with HTML escaping.
  if (s.empty()) {
    out.append("null");
    return;
  }
  if (errors::Error e = Check(s)) {
    Fail(errors::New("json: error calling MarshalJSON for type json.RawMessage: " + e.Text()));
    out.append("null");
    return;
  }
  AppendCompact(out, s, true);
}

void Encoder::ValueOut(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out.append("null"); return;
    case Value::Kind::Bool: out.append(v.boolean() ? "true" : "false"); return;
    case Value::Kind::Number:
      // Number texts for non-finite values are refused here, because NumberText would refuse them
      // with a different message.
      if (v.text() == "NaN" || v.text() == "+Inf" || v.text() == "-Inf") {
        Fail(errors::New("json: unsupported value: " + v.text()));
        out.append("null");
        return;
      }
      NumberText(v.text());
      return;
    case Value::Kind::String: Str(v.text()); return;
    case Value::Kind::Array:
      out.push_back('[');
      for (size_t i = 0; i < v.items().size(); i++) {
        if (i) out.push_back(',');
        ValueOut(v.items()[i]);
      }
      out.push_back(']');
      return;
    case Value::Kind::Object:
      out.push_back('{');
      for (size_t i = 0; i < v.members().size(); i++) {
        if (i) out.push_back(',');
        Str(v.members()[i].first);
        out.push_back(':');
        ValueOut(v.members()[i].second);
      }
      out.push_back('}');
      return;
  }
}

// Expects compact input with no whitespace outside strings. need_indent delays the newline after
// an opener until the next byte, so an empty container stays on one line: {"a":[]} becomes "{",
// then a newline, two spaces, "\"a\": []", a newline and "}".
std::string IndentCompact(std::string_view src) {
  std::string out;
  out.reserve(src.size() + src.size() / 2);
  bool need_indent = false;
  int depth = 0;
  size_t i = 0;
  while (i < src.size()) {
    char c = src[i];
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      depth++;
      Newline(out, depth);
    }
    switch (c) {
      case '"': {
        size_t j = i + 1;
        while (src[j] != '"') j += src[j] == '\\' ? 2 : 1;
        out.append(src.substr(i, j + 1 - i));
        i = j + 1;
        continue;
      }
      case '{':
      case '[':
        need_indent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        Newline(out, depth);
        break;
      case ':': out.append(": "); break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          depth--;
          Newline(out, depth);
        }
        out.push_back(c);
        break;
      default: out.push_back(c);
    }
    i++;
  }
  return out;
}

}  // namespace detail
}  // namespace vormel::json
