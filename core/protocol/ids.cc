/*
 * Generates and checks the 26-character ids used for messages and requests, and parses and checks
 * harness references, project ids, harness names, message refs and lifetimes. An id packs a 48-bit
 * millisecond time and 80 random bits into Crockford base-32, most significant digit first. A
 * harness reference is checked in a fixed order (bytes, slashes, empty parts, dot-dot, project,
 * then name), so each input gets the first sentinel that matches, and several errors append the
 * quoted input to the sentinel text.
 */
#include "core/protocol/ids.h"

#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "core/crypto/crypto.h"
#include "core/gofmt/gofmt.h"

namespace vormel::protocol {

namespace {

// The index is the 5-bit digit value; I, L, O and U are absent, and lower case is not listed.
constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLowerAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z'); }

// Rejects an empty part and any byte outside printable ASCII 0x20..0x7E, naming the first bad byte
// in hex with its index, e.g. a tab at index 3 gives "0x09 at index 3".
errors::Status RefBytes(std::string_view s) {
  if (s.empty()) return errors::Fail(ErrHarnessRefEmptyPart);
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b > 0x7E) {
      return errors::Fail(errors::WrapSuffix(ErrHarnessRefControlByte, fmt::format("0x{:02x} at index {}", b, i)));
    }
  }
  return errors::Ok();
}

// ^[0-9]{4}-[0-9]{2}-[0-9]{2}-[a-z0-9][a-z0-9-]{0,79}$
bool ProjectPattern(std::string_view s) {
  // Length runs from 12 to 91: the 11 bytes of the NNNN-NN-NN- prefix plus a slug of 1 to 80.
  if (s.size() < 12 || s.size() > 11 + 80) return false;
  // Positions 4, 7 and 10 must be dashes; every other position in the prefix must be a digit.
  for (std::size_t i = 0; i < 11; ++i) {
    bool dash = i == 4 || i == 7 || i == 10;
    if (dash ? s[i] != '-' : !IsDigit(s[i])) return false;
  }
  if (!IsLowerAlnum(s[11])) return false;
  for (std::size_t i = 12; i < s.size(); ++i) {
    if (!IsLowerAlnum(s[i]) && s[i] != '-') return false;
  }
  return true;
}

// ^[a-z0-9][a-z0-9._-]{0,63}$
bool HarnessNamePattern(std::string_view s) {
  // 1 to 64 bytes; only the first byte is limited to a lower-case letter or digit.
  if (s.empty() || s.size() > 64 || !IsLowerAlnum(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!IsLowerAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// ^[0-9]{2}(-[a-z0-9][a-z0-9-]{0,63})?$
bool FeaturePattern(std::string_view s) {
  // Either exactly two digits, or two digits, a dash and a slug of 1 to 64, for total lengths of 2
  // or 4..67; "12-" fails.
  if (s.size() < 2 || !IsDigit(s[0]) || !IsDigit(s[1])) return false;
  if (s.size() == 2) return true;
  if (s[2] != '-' || s.size() < 4 || s.size() > 3 + 64 || !IsLowerAlnum(s[3])) return false;
  for (char c : s.substr(4)) {
    if (!IsLowerAlnum(c) && c != '-') return false;
  }
  return true;
}

// Appends the quoted input after the sentinel text, as in the "x/../y" error the tests expect.
errors::Error Quoted(const errors::Error& sentinel, std::string_view s) {
  return errors::WrapSuffix(sentinel, gofmt::Quote(s));
}

}  // namespace

const errors::Error ErrHarnessRefEmptyPart = errors::New("protocol: harness reference has an empty part");
const errors::Error ErrHarnessRefControlByte =
    errors::New("protocol: harness reference has a control or non-ASCII byte");
const errors::Error ErrHarnessRefSlashes = errors::New("protocol: harness reference needs exactly one /");
const errors::Error ErrHarnessRefDotDot = errors::New("protocol: harness reference holds ..");
const errors::Error ErrHarnessProjectUpper = errors::New("protocol: harness project id holds upper case");
const errors::Error ErrInvalidHarnessProject = errors::New("protocol: invalid harness project id");
const errors::Error ErrHarnessNameTooLong = errors::New("protocol: harness name is too long");
const errors::Error ErrInvalidHarnessName = errors::New("protocol: invalid harness name");

std::string ULIDFromParts(std::uint64_t unix_ms, const unsigned char (&random)[10]) {
  unsigned char v[16];
  // The low 48 bits of unix_ms go big-endian into the first 6 bytes; any higher bits are dropped.
  for (int i = 0; i < 6; ++i) v[i] = static_cast<unsigned char>(unix_ms >> (8 * (5 - i)));
  for (int i = 0; i < 10; ++i) v[6 + i] = random[i];
  // 128 bits read as a 130-bit number with two zero bits in front: 26 digits
  // of 5 bits, most significant first.
  std::string out(26, '0');
  for (int d = 0; d < 26; ++d) {
    // For d = 0 the bits run from -2 to 2, so the first digit takes only the top 3 bits of v and
    // is at most 7; d = 1 covers bits 3..7, and d = 25 ends on bit 127.
    int bit = d * 5 - 2;  // position of the digit's top bit in v
    unsigned val = 0;
    for (int k = 0; k < 5; ++k, ++bit) {
      val <<= 1;
      if (bit >= 0) val |= (v[bit / 8] >> (7 - bit % 8)) & 1u;
    }
    out[d] = kCrockford[val];
  }
  return out;
}

std::string NewID(std::chrono::system_clock::time_point t) {
  // Floors the time to whole milliseconds before packing.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  unsigned char r[10];
  // The kernel's random source does not fail once the system is up.
  if (!crypto::RandomFill(std::span<std::uint8_t>(r, sizeof r))) std::abort();
  return ULIDFromParts(static_cast<std::uint64_t>(ms), r);
}

bool IsValidID(std::string_view id) {
  // The first digit holds only 3 bits, so anything from '8' up, letters included, cannot come out
  // of ULIDFromParts.
  if (id.size() != 26 || id[0] >= '8') return false;
  for (char c : id) {
    // Lower-case letters are not in the alphabet, so they are rejected.
    if (kCrockford.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Upper case gets its own sentinel before the pattern runs, so "2025-01-02-Web" reports upper case
// rather than a general mismatch.
errors::Status ValidateHarnessProject(std::string_view project) {
  if (auto st = RefBytes(project); !st) return st;
  for (char c : project) {
    if (c >= 'A' && c <= 'Z') return errors::Fail(Quoted(ErrHarnessProjectUpper, project));
  }
  if (!ProjectPattern(project)) return errors::Fail(Quoted(ErrInvalidHarnessProject, project));
  return errors::Ok();
}

errors::Result<HarnessRef> ParseHarnessRef(std::string_view ref) {
  if (auto st = RefBytes(ref); !st) return errors::Fail(st.error());
  auto slash = ref.find('/');
  // Needs exactly one slash; none or a second one fails here, so "x/../y" reports the slashes
  // before the dot-dot check.
  if (slash == std::string_view::npos || ref.find('/', slash + 1) != std::string_view::npos) {
    return errors::Fail(Quoted(ErrHarnessRefSlashes, ref));
  }
  std::string_view project = ref.substr(0, slash), name = ref.substr(slash + 1);
  if (project.empty() || name.empty()) return errors::Fail(Quoted(ErrHarnessRefEmptyPart, ref));
  // Dot-dot anywhere fails, even in a name the pattern would allow, such as "a..b".
  if (ref.find("..") != std::string_view::npos) return errors::Fail(Quoted(ErrHarnessRefDotDot, ref));
  if (auto st = ValidateHarnessProject(project); !st) return errors::Fail(st.error());
  // Checked before the pattern so an overlong name gets a length error, e.g. a name of 65 bytes
  // gives "65 bytes exceeds 64".
  if (name.size() > 64) {
    return errors::Fail(errors::WrapSuffix(ErrHarnessNameTooLong, fmt::format("{} bytes exceeds {}", name.size(), 64)));
  }
  if (!HarnessNamePattern(name)) return errors::Fail(Quoted(ErrInvalidHarnessName, name));
  return HarnessRef{std::string(project), std::string(name)};
}

// Lowercases ASCII letters and accepts 1 to 32 bytes: a letter or digit first, and after that also
// dashes, dots and underscores; "Claude.Code" gives "claude.code", while "-x" gives an empty name
// and false.
std::pair<std::string, bool> HarnessName(std::string_view text) {
  if (text.empty() || text.size() > 32) return {"", false};
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    bool ok = IsLowerAlnum(c) || (i > 0 && (c == '-' || c == '.' || c == '_'));
    if (!ok) return {"", false};
  }
  return {std::move(out), true};
}

errors::Status ValidateMessageRef(std::string_view ref) {
  auto slash = ref.find('/');
  // Without a slash, substr takes the whole ref as the project, and the feature part is optional.
  std::string_view project = ref.substr(0, slash);
  if (auto st = ValidateHarnessProject(project); !st) {
    // Puts the quoted ref in front of the project error's text and passes that error along as the
    // one wrapped.
    return errors::Fail(errors::WrapAll(fmt::format("ref {}: {}", gofmt::Quote(ref), st.error().Text()), {st.error()}));
  }
  if (slash != std::string_view::npos) {
    std::string_view feature = ref.substr(slash + 1);
    if (!FeaturePattern(feature)) {
      return errors::Fail(errors::New(
          fmt::format("ref {}: feature {} is not <NN>[-<slug>]", gofmt::Quote(ref), gofmt::Quote(feature))));
    }
  }
  return errors::Ok();
}

errors::Status CheckLifetime(std::int64_t ttl, std::int64_t max, const errors::Error& sentinel) {
  // Both bounds are inclusive: 0 and max pass, while -1 gives "ttl_s -1 outside 0.." plus max
  // under the caller's sentinel.
  if (ttl < 0 || ttl > max) {
    return errors::Fail(errors::WrapSuffix(sentinel, fmt::format("ttl_s {} outside 0..{}", ttl, max)));
  }
  return errors::Ok();
}

}  // namespace vormel::protocol
