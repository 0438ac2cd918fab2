/*
 * Implements text helpers with Go's rules. White space is recognized byte by byte from the UTF-8
 * sequences of the Unicode White_Space set, and trimming and field splitting build on SpaceAt.
 * Integers are parsed with explicit overflow checks. LineScanner keeps unread bytes in buf_
 * starting at start_, drops consumed bytes before each read, and stops for good after its first
 * error.
 */
#include "daemon/internal/paths/text.h"

#include <unistd.h>

#include <cerrno>

namespace vormel::paths {

const errors::Error ErrLineTooLong = errors::New("bufio.Scanner: token too long");

namespace {

// A line counts toward the limit only while it has no newline; 65535 bytes followed by "\n" still
// fits.
constexpr size_t kMaxLine = 64 * 1024;

// The white-space character starting at s[i] and its length in bytes, or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  unsigned char c = s[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Any other ASCII byte is not white space. Non-ASCII bytes are matched as whole UTF-8 sequences;
  // at() yields 0 past the end, so a sequence cut off by the end of the string never matches.
  if (c < 0x80) return 0;
  auto at = [&](size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
  if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && at(1) == 0x80) {
    unsigned d = at(2);
    if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of a white-space character ending at s[end-1], or 0.
size_t SpaceBefore(std::string_view s, size_t end) {
  // Tries lengths 1 to 3 back from end. For "x\xe3\x80\x80" with end 4, lengths 1 and 2 start on
  // continuation bytes and give 0, and length 3 matches U+3000.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (SpaceAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = SpaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  // Stopping at b keeps a string that is all white space from being trimmed twice; it becomes
  // empty.
  while (e > b) {
    size_t n = SpaceBefore(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // start is npos while no field is open.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t n = SpaceAt(s, i);
    if (n > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string OneLine(std::string_view s) {
  std::string out;
  for (auto f : Fields(s)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate negatively so that the most negative value fits.
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Rejects d when v*10-d would pass INT64_MIN. For d=8 the bound is exactly
    // -922337203685477580, so INT64_MIN itself is accepted; for d=9 the bound truncates toward
    // zero and that same v is refused.
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // INT64_MIN has no positive counterpart, so "9223372036854775808" without a minus sign gives
    // nothing.
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  return v;
}

std::optional<int64_t> ParseWhole(std::string_view s, int64_t max, bool* above) {
  if (above) *above = false;
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  bool over = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // After passing max, accumulation stops but digits are still checked, so a 23-digit run sets
    // above. A later non-digit returns nothing with above left false.
    if (!over) {
      v = v * 10 + (c - '0');
      if (v > max) over = true;
    }
  }
  if (over) {
    if (above) *above = true;
    return std::nullopt;
  }
  return v;
}

bool LineScanner::Next(std::string& line) {
  // The first error is sticky: later calls return false without reading.
  if (err_) return false;
  for (;;) {
    size_t nl = buf_.find('\n', start_);
    if (nl != std::string::npos) {
      line.assign(buf_, start_, nl - start_);
      start_ = nl + 1;
      // Only one trailing "\r" is dropped; "b\rc" keeps its inner "\r".
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    size_t pending = buf_.size() - start_;
    if (eof_) {
      if (pending == 0) return false;
      line.assign(buf_, start_, pending);
      start_ = buf_.size();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    // An unfinished line of kMaxLine bytes can only grow, so the scan fails instead of reading
    // more.
    if (pending >= kMaxLine) {
      err_ = ErrLineTooLong;
      return false;
    }
    // Dropping consumed bytes makes the limit apply to the current line alone.
    buf_.erase(0, start_);
    start_ = 0;
    char chunk[8192];
    // want never lets buf_ grow past kMaxLine. With 65535 bytes buffered it reads one byte, which
    // can be the closing newline.
    size_t want = std::min(sizeof chunk, kMaxLine - buf_.size());
    ssize_t n = ::read(fd_, chunk, want);
    if (n < 0) {
      // A read cut short by a signal is retried.
      if (errno == EINTR) continue;
      err_ = errors::PathError("read", path_, errno);
      return false;
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    // A read that fills want exactly might not be the end, so only a short read ends a regular
    // file.
    if (regular_ && static_cast<size_t>(n) < want) eof_ = true;
  }
}

}  // namespace vormel::paths
