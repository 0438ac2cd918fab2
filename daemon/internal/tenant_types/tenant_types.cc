/*
 * Implements the validity check of GuardedInput and the name and sid checks. ValidateName runs two
 * passes over the text with a Go-rule UTF-8 decoder. The first pass rejects any invalid sequence,
 * and the second reports the byte offset of the first control character.
 */
#include "daemon/internal/tenant_types/tenant_types.h"

#include "core/gofmt/gofmt.h"

namespace vormel::tenant_types {

namespace {

// Decodes one UTF-8 sequence at s[i] with Go's rules (no overlong forms, no
// surrogates, nothing above U+10FFFF). Returns false for an invalid one.
bool DecodeRune(std::string_view s, std::size_t i, char32_t& r, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    r = c;
    len = 1;
    return true;
  }
  std::size_t n;
  char32_t min;
  // Lead bytes C0 and C1 are excluded because they could only begin overlong two-byte forms. Lead
  // bytes F5 and above are excluded because they would exceed U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return false;
  }
  // A sequence cut off by the end of the text is invalid, and this bound is checked before any
  // continuation byte is read.
  if (i + n > s.size()) return false;
  for (std::size_t k = 1; k < n; k++) {
    if ((b(k) & 0xC0) != 0x80) return false;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // E0 80 AF builds 0x2F, below min 0x800, so it fails as overlong. ED A0 80 builds 0xD800 and
  // fails as a surrogate.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
  len = n;
  return true;
}

}  // namespace

bool GuardedInput::Valid() const {
  return PID > 0 && Start > 0 && HoldMillis >= 0 && !Data.empty() && Data.size() <= kMaxGuardedInput;
}

errors::Status ValidateName(std::string_view name) {
  if (name.size() > kMaxNameLen) {
    return errors::Fail(gofmt::Errorf("tenant_types: name length must be <=%d, got %d", kMaxNameLen, name.size()));
  }
  // Validity of the whole text is checked before any control character.
  for (std::size_t i = 0; i < name.size();) {
    char32_t r;
    std::size_t len;
    if (!DecodeRune(name, i, r, len)) return errors::Fail(errors::New("tenant_types: name is not valid UTF-8"));
    i += len;
  }
  for (std::size_t i = 0; i < name.size();) {
    char32_t r;
    std::size_t len;
    // The result is not checked here because the first pass already proved every sequence valid.
    DecodeRune(name, i, r, len);
    // C0 controls, DEL and the C1 range U+0080..U+009F are rejected, while U+00A0 passes. The
    // offset counts bytes, so a C1 after a two-byte é reports offset 2.
    if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F)) {
      return errors::Fail(gofmt::Errorf("tenant_types: name has a control character at byte offset %d", i));
    }
    i += len;
  }
  return errors::Ok();
}

errors::Status ValidateSid(std::string_view sid) {
  bool ok = sid.size() == kSidLen;
  for (char c : sid) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!ok) return errors::Fail(gofmt::Errorf("tenant_types: invalid sid %q: must match [a-f0-9]{%d}", sid, kSidLen));
  return errors::Ok();
}

}  // namespace vormel::tenant_types
