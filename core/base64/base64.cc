/*
 * Encodes and decodes base64 with the standard and URL alphabets, padded or raw. AppendEncode
 * sizes the output once with EncodedLen and fills it in place, using 12-bit pair tables for the
 * two built-in alphabets. Every decoding entry point runs the one DecodeInto template, which takes
 * four valid characters at a time on a fast path and hands anything else to a quantum decoder.
 * That decoder skips line breaks, checks padding and, in strict mode, rejects nonzero leftover
 * bits. Errors carry the offending byte offset and wrap ErrCorruptInput.
 */
#include "core/base64/base64.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace vormel::base64 {

const errors::Error ErrCorruptInput = errors::New("illegal base64 data");

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeMap = std::array<uint8_t, 256>;

constexpr DecodeMap MakeMap(const char* alphabet) {
  DecodeMap m{};
  // 0xff marks every byte outside the alphabet; the decoder tests for this sentinel.
  for (auto& v : m) v = 0xff;
  for (int i = 0; i < 64; i++) m[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}

// Two output characters for every 12 bits of input: whole quanta take two
// look-ups instead of four.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable MakePairs(const char* alphabet) {
  PairTable t{};
  // Index i holds 12 bits: the high six pick the first character and the low six the second. For
  // example, i = 65 gives "BB".
  for (int i = 0; i < 4096; i++) t[static_cast<std::size_t>(i)] = {alphabet[i >> 6], alphabet[i & 0x3f]};
  return t;
}

constexpr PairTable kStdPairs = MakePairs(kStd);
constexpr PairTable kURLPairs = MakePairs(kURL);

constexpr DecodeMap kStdMap = MakeMap(kStd);
constexpr DecodeMap kURLMap = MakeMap(kURL);

// The formatted text carries the offset, and wrapping ErrCorruptInput lets callers still match the
// error by identity.
errors::Error Corrupt(size_t offset) {
  return errors::WrapAll(fmt::format("illegal base64 data at input byte {}", offset), {ErrCorruptInput});
}

}  // namespace

const Encoding StdEncoding(kStd, true);
const Encoding RawStdEncoding(kStd, false);
const Encoding URLEncoding(kURL, true);
const Encoding RawURLEncoding(kURL, false);

void Encoding::AppendEncode(std::string& out, const uint8_t* src, size_t n) const {
  size_t base = out.size();
  out.resize(base + EncodedLen(n));
  char* d = out.data() + base;
  const char* a = alphabet_;
  size_t i = 0;
  // This compares pointers, so a table is used only when alphabet_ is the kStd or kURL array
  // itself, as in the four encodings above. Any other alphabet skips this loop, leaving i at 0,
  // and the plain loop below encodes everything.
  const PairTable* pairs = a == kStd ? &kStdPairs : a == kURL ? &kURLPairs : nullptr;
  if (pairs != nullptr) {
    for (; i + 3 <= n; i += 3) {
      // For example, "Man" gives v = 0x4D616E, then pairs 0x4D6 and 0x16E, which give "TW" and
      // "Fu".
      uint32_t v = uint32_t(src[i]) << 16 | uint32_t(src[i + 1]) << 8 | src[i + 2];
      std::memcpy(d, (*pairs)[v >> 12].data(), 2);
      std::memcpy(d + 2, (*pairs)[v & 0xfff].data(), 2);
      d += 4;
    }
  }
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(src[i]) << 16 | uint32_t(src[i + 1]) << 8 | src[i + 2];
    *d++ = a[v >> 18 & 0x3f];
    *d++ = a[v >> 12 & 0x3f];
    *d++ = a[v >> 6 & 0x3f];
    *d++ = a[v & 0x3f];
  }
  // One leftover byte yields two characters plus "==" when padded. Two leftover bytes yield three
  // characters plus "=". Bits past the input are zero.
  size_t rem = n - i;
  if (rem == 0) return;
  uint32_t v = uint32_t(src[i]) << 16;
  if (rem == 2) v |= uint32_t(src[i + 1]) << 8;
  *d++ = a[v >> 18 & 0x3f];
  *d++ = a[v >> 12 & 0x3f];
  if (rem == 2) {
    *d++ = a[v >> 6 & 0x3f];
    if (padded_) *d++ = '=';
  } else if (padded_) {
    *d++ = '=';
    *d++ = '=';
  }
}

std::string Encoding::Encode(std::span<const uint8_t> src) const {
  std::string out;
  AppendEncode(out, src.data(), src.size());
  return out;
}

std::string Encoding::Encode(std::string_view src) const {
  std::string out;
  AppendEncode(out, reinterpret_cast<const uint8_t*>(src.data()), src.size());
  return out;
}

// A port of Go's decode loop: whole quanta take the fast path, anything
// irregular (line breaks, padding, the tail, bad bytes) goes through the
// quantum decoder whose checks and offsets are Go's.
template <class Out>
errors::Status Encoding::DecodeInto(Out& out, std::string_view text) const {
  const DecodeMap& map = alphabet_ == kStd ? kStdMap : kURLMap;
  const auto* src = reinterpret_cast<const uint8_t*>(text.data());
  const size_t len = text.size();
  // The extra 3 covers a quantum pushed in full before strict checks pop bytes back off.
  out.reserve(out.size() + DecodedLen(len) + 3);
  size_t si = 0;
  while (si < len) {
    // A '=', a line break or a bad byte fails the four-way test, and the quantum decoder then
    // rereads from the same si.
    if (len - si >= 4) {
      uint8_t a = map[src[si]], b = map[src[si + 1]], c = map[src[si + 2]], d = map[src[si + 3]];
      if (a != 0xff && b != 0xff && c != 0xff && d != 0xff) {
        uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | d;
        out.push_back(static_cast<char>(v >> 16));
        out.push_back(static_cast<char>(v >> 8 & 0xff));
        out.push_back(static_cast<char>(v & 0xff));
        si += 4;
        continue;
      }
    }
    // Quantum decoder.
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    errors::Error trailing;
    for (size_t j = 0; j < 4; j++) {
      // If input ends mid-quantum, a lone character cannot make a byte and padded encodings need a
      // whole quantum. Raw encodings accept two or three characters. The offset si - j points at
      // the quantum's start.
      if (si == len) {
        if (j == 0) return errors::Ok();
        if (j == 1 || padded_) return errors::Fail(Corrupt(si - j));
        dlen = j;
        break;
      }
      uint8_t in = src[si++];
      uint8_t v = map[in];
      if (v != 0xff) {
        dbuf[j] = v;
        continue;
      }
      // j-- keeps the slot free, so "TW\nFu" decodes like "TWFu". When j is 0, the unsigned wrap
      // is undone by the loop's increment.
      if (in == '\n' || in == '\r') {
        j--;
        continue;
      }
      if (!padded_ || in != '=') return errors::Fail(Corrupt(si - 1));
      // Padding reached.
      if (j < 2) return errors::Fail(Corrupt(si - 1));
      if (j == 2) {
        while (si < len && (src[si] == '\n' || src[si] == '\r')) si++;
        if (si == len) return errors::Fail(Corrupt(len));
        if (src[si] != '=') return errors::Fail(Corrupt(si - 1));
        si++;
      }
      while (si < len && (src[si] == '\n' || src[si] == '\r')) si++;
      // Text after the padding is an error, but it is held back so that this quantum's bytes are
      // still appended first.
      if (si < len) trailing = Corrupt(si);
      dlen = j;
      break;
    }
    uint32_t val = uint32_t(dbuf[0]) << 18 | uint32_t(dbuf[1]) << 12 | uint32_t(dbuf[2]) << 6 | dbuf[3];
    uint8_t b0 = val >> 16, b1 = val >> 8 & 0xff, b2 = val & 0xff;
    switch (dlen) {
      case 4:
        out.push_back(static_cast<char>(b0));
        out.push_back(static_cast<char>(b1));
        out.push_back(static_cast<char>(b2));
        break;
      case 3:
        out.push_back(static_cast<char>(b0));
        out.push_back(static_cast<char>(b1));
        // The unused low bits must be zero. "TWE=" gives "Ma", but "TWF=" leaves b2 = 0x40 and
        // fails.
        if (strict_ && b2 != 0) {
          out.pop_back();
          out.pop_back();
          return errors::Fail(Corrupt(si - 1));
        }
        break;
      case 2:
        out.push_back(static_cast<char>(b0));
        if (strict_ && (b1 != 0 || b2 != 0)) {
          out.pop_back();
          return errors::Fail(Corrupt(si - 2));
        }
        break;
    }
    if (trailing) return errors::Fail(trailing);
  }
  return errors::Ok();
}

// On failure, the bytes decoded before the bad quantum stay appended to out.
errors::Status Encoding::AppendDecode(std::vector<uint8_t>& out, std::string_view src) const {
  return DecodeInto(out, src);
}

errors::Status Encoding::AppendDecode(std::string& out, std::string_view src) const { return DecodeInto(out, src); }

errors::Result<std::vector<uint8_t>> Encoding::Decode(std::string_view src) const {
  std::vector<uint8_t> out;
  // Unlike AppendDecode, any partial output is dropped on error.
  if (auto st = DecodeInto(out, src); !st) return errors::Fail(st.error());
  return out;
}

errors::Result<std::string> Encoding::DecodeToString(std::string_view src) const {
  std::string out;
  if (auto st = DecodeInto(out, src); !st) return errors::Fail(st.error());
  return out;
}

}  // namespace vormel::base64
