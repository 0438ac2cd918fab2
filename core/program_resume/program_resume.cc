/*
 * Judges program resume reports and strips their escape sequences from output. Check passes a body
 * through verifyMAC, splitPairs, the sole time and pid lookups and an argv size limit. Any failure
 * up to that point gives an empty Ignored verdict; after it, parseRules and ruleState choose
 * between Accepted and Rejected. Values are decoded by decodeText (strict base64, then UTF-8 and
 * control checks) and by decodeArgv. Scanner is a byte state machine whose state_, prefix_ and
 * body_ carry a partly seen introducer or body from one Feed call to the next.
 */
#include "core/program_resume/program_resume.h"

#include <cstring>
#include <optional>
#include <set>

#include "core/base64/base64.h"
#include "core/crypto/crypto.h"
#include "core/unicode/utf8.h"

namespace vormel::program_resume {

namespace {

constexpr char kESC = '\x1b';
constexpr char kBEL = '\x07';
constexpr std::string_view kIntro = "\x1b]7577;";
constexpr std::string_view kMacSep = ":mac=";
constexpr std::size_t kMacHex = 64;
// A body needs at least one message byte before this tail, so the shortest body verifyMAC can take
// is 70 bytes.
constexpr std::size_t kMacTail = kMacSep.size() + kMacHex;  // 69

bool IsURLChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A key of upper-case letters, or an empty key, makes the pair malformed.
bool IsKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

// A value may be empty. ':' is not allowed, so it can only act as the pair separator.
bool isValue(std::string_view v) {
  for (char c : v) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::strchr("-_.,+/=", c) != nullptr;
    if (!ok || c == '\0') return false;
  }
  return true;
}

// key and value point into the body passed to Check, so a Pair is valid only while that body
// lives.
struct Pair {
  std::string_view key, value;
  bool malformed = false;
};

// Splits at the first '=', so later '=' signs stay in the value: "argv=YQ==" gives the value
// "YQ==".
Pair parsePair(std::string_view p) {
  auto eq = p.find('=');
  // A field without '=' is kept as malformed rather than dropped, so parseRules can reject the
  // report.
  if (eq == std::string_view::npos) return Pair{.malformed = true};
  Pair r{p.substr(0, eq), p.substr(eq + 1)};
  r.malformed = !IsKey(r.key) || !isValue(r.value);
  return r;
}

// An empty field, from "::" or a trailing ':', also becomes a Pair and is marked malformed.
std::vector<Pair> splitPairs(std::string_view msg) {
  std::vector<Pair> out;
  for (;;) {
    auto colon = msg.find(':');
    out.push_back(parsePair(msg.substr(0, colon)));
    if (colon == std::string_view::npos) return out;
    msg.remove_prefix(colon + 1);
  }
}

std::optional<std::int64_t> Number(std::string_view v) {
  // A leading '0' fails, so "0" and "042" are refused, as is an empty value.
  if (v.empty() || v[0] < '1' || v[0] > '9') return std::nullopt;
  std::int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Checks the bound before multiplying. For 9223372036854775808, n is 922337203685477580 at the
    // last digit 8, while (INT64_MAX - 8) / 10 is 922337203685477579, so it fails. A last digit of
    // 7 reaches exactly INT64_MAX.
    if (n > (INT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// The one well-formed pair with the key, when its value is a number.
std::optional<std::int64_t> soleNumber(const std::vector<Pair>& pairs, std::string_view key) {
  const Pair* found = nullptr;
  for (const auto& p : pairs) {
    // Malformed pairs do not count, so a second, well-formed pair with the key is what returns
    // nullopt.
    if (p.malformed || p.key != key) continue;
    if (found) return std::nullopt;
    found = &p;
  }
  if (!found) return std::nullopt;
  return Number(found->value);
}

bool macMatches(std::string_view message, std::string_view token, std::string_view got) {
  std::string want = MAC(message, token);
  unsigned char diff = 0;
  // Every one of the 64 positions is XORed into diff, so the loop does not stop at the first
  // differing byte.
  for (std::size_t i = 0; i < kMacHex; ++i) diff |= static_cast<unsigned char>(want[i] ^ got[i]);
  return diff == 0;
}

// The message of a body whose code checks out.
std::optional<std::string_view> verifyMAC(std::string_view body, std::string_view token) {
  // An oversized body, the lone "?" or an invalid token is refused before any hashing.
  if (body.size() > kMaxBody || body == "?" || !ValidToken(token)) return std::nullopt;
  if (body.size() < kMacTail + 1) return std::nullopt;
  std::string_view tail = body.substr(body.size() - kMacTail);
  if (tail.substr(0, kMacSep.size()) != kMacSep) return std::nullopt;
  std::string_view hex = tail.substr(kMacSep.size());
  // Only lower-case digits pass, so an upper-case final 'A' is refused here.
  for (char c : hex) {
    if (!IsLowerHex(c)) return std::nullopt;
  }
  // The MAC covers only the part before ":mac=".
  std::string_view message = body.substr(0, body.size() - kMacTail);
  if (!macMatches(message, token, hex)) return std::nullopt;
  return message;
}

// A text item: strict standard base64 (padded when it holds "="), valid
// UTF-8 without control characters.
std::optional<std::string> decodeText(std::string_view item) {
  // An empty item becomes an empty string; decodeArgv and the cwd rule then decide whether that is
  // allowed.
  if (item.empty()) return std::string();
  static const base64::Encoding padded = base64::StdEncoding.Strict();
  static const base64::Encoding raw = base64::RawStdEncoding.Strict();
  for (char c : item) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  // An item containing '=' goes to the padded decoder and any other item to the unpadded one.
  auto text = (item.find('=') != std::string_view::npos ? padded : raw).DecodeToString(item);
  if (!text) return std::nullopt;
  std::string_view s = *text;
  while (!s.empty()) {
    auto d = unicode::DecodeRune(s);
    // A kRuneError of size 0 or 1 counts as invalid UTF-8; a longer one is taken as a real
    // character.
    if (d.rune == unicode::kRuneError && d.size <= 1) return std::nullopt;
    // C0 controls, DEL and U+0080 to U+009F are refused, so a tab or U+0085 fails.
    if (d.rune < 0x20 || (d.rune >= 0x7f && d.rune <= 0x9f)) return std::nullopt;
    s.remove_prefix(std::size_t(d.size));
  }
  return std::move(*text);
}

bool isProgram(std::string_view first) {
  if (!first.empty() && first[0] == '/') return true;
  // "/bin/vim" and "vim" pass; "bin/vim", "-rf" and "" fail.
  return !first.empty() && first.find('/') == std::string_view::npos && first[0] != '-';
}

std::optional<std::vector<std::string>> decodeArgv(std::string_view v) {
  // Each comma separates an item, so "X," yields a second, empty word.
  if (v.empty()) return std::nullopt;
  std::vector<std::string> argv;
  for (;;) {
    auto comma = v.find(',');
    auto item = decodeText(v.substr(0, comma));
    if (!item) return std::nullopt;
    argv.push_back(std::move(*item));
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  // argv[0] always exists, because the loop pushes at least one item.
  if (!isProgram(argv[0])) return std::nullopt;
  return argv;
}

bool needsOnlyImplemented(std::string_view v) {
  static const std::set<std::string_view> known = {"pid", "time", "mac", "argv", "cwd", "clear", "need"};
  for (;;) {
    auto comma = v.find(',');
    // An empty list or an empty name fails, because "" is not in known.
    if (!known.contains(v.substr(0, comma))) return false;
    if (comma == std::string_view::npos) return true;
    v.remove_prefix(comma + 1);
  }
}

// Counts commas instead of decoding: 65 words have 64 commas, which exceeds kMaxArgv - 1. Because
// Check runs this before parseRules, an oversized argv gives Ignored, not Rejected.
bool tooManyArgs(const std::vector<Pair>& pairs) {
  for (const auto& p : pairs) {
    if (p.malformed || p.key != "argv") continue;
    std::size_t commas = 0;
    for (char c : p.value) commas += c == ',';
    if (commas > kMaxArgv - 1) return true;
  }
  return false;
}

struct ruleState {
  std::int64_t pid = 0, time = 0;
  std::vector<std::string> argv;
  std::string cwd;
  bool clear = false;
  bool argv_seen = false, cwd_seen = false;

  // Keys other than argv, cwd, clear and need, including pid and time, pass unchecked here.
  bool apply(const Pair& p) {
    if (p.key == "argv") {
      auto a = decodeArgv(p.value);
      if (!a) return false;
      argv = std::move(*a);
      argv_seen = true;
    } else if (p.key == "cwd") {
      auto d = decodeText(p.value);
      if (!d || d->empty() || (*d)[0] != '/') return false;
      cwd = std::move(*d);
      cwd_seen = true;
    } else if (p.key == "clear") {
      // clear is set before the value test, but a value other than "1" fails the whole report
      // anyway.
      clear = true;
      if (p.value != "1") return false;
    } else if (p.key == "need") {
      if (!needsOnlyImplemented(p.value)) return false;
    }
    return true;
  }
};

bool parseRules(const std::vector<Pair>& pairs, ruleState& st) {
  // Because seen starts with "mac", a "mac" pair inside the message is a duplicate. Any key, known
  // or unknown, may appear only once.
  std::set<std::string_view> seen = {"mac"};
  for (const auto& p : pairs) {
    if (p.malformed || !seen.insert(p.key).second) return false;
    if (!st.apply(p)) return false;
  }
  // Exactly one of clear and argv must appear. A clear request may not name a cwd.
  if (st.clear == st.argv_seen) return false;
  if (st.clear && st.cwd_seen) return false;
  return true;
}

}  // namespace

bool ValidToken(std::string_view token) {
  if (token.size() < 22 || token.size() > 64) return false;
  for (char c : token) {
    if (!IsURLChar(c)) return false;
  }
  return true;
}

errors::Result<std::string> NewToken() {
  // 32 bytes encode to 43 unpadded characters, inside ValidToken's range.
  auto b = crypto::RandomBytes(32);
  if (!b) return errors::Fail(b.error());
  return base64::RawURLEncoding.Encode(std::span<const std::uint8_t>(*b));
}

std::string MAC(std::string_view message, std::string_view token) {
  crypto::Hasher h;
  h.Write(message);
  h.Write(":");
  h.Write(token);
  return crypto::Hex(h.Sum());
}

// Failures before parseRules return a default Verdict (Ignored, PID 0). Later failures return
// Rejected carrying the pid.
Verdict Check(std::string_view body, std::string_view token, std::int64_t now, std::int64_t last) {
  auto message = verifyMAC(body, token);
  if (!message) return {};
  auto pairs = splitPairs(*message);
  auto time = soleNumber(pairs, "time");
  if (!time) return {};
  // The window is inclusive: with now at 1700000000, a time of 1700000060 passes and 1700000061 is
  // ignored.
  if (now - *time > kTimeWindow || *time - now > kTimeWindow) return {};
  // last 0 turns the replay guard off. A report from the same second as last is still accepted.
  if (last > 0 && *time < last) return {};
  auto pid = soleNumber(pairs, "pid");
  if (!pid) return {};
  if (tooManyArgs(pairs)) return {};
  ruleState st{.pid = *pid, .time = *time};
  if (!parseRules(pairs, st)) return Verdict{.Outcome = Rejected, .PID = *pid};
  return Verdict{
      .Outcome = Accepted,
      .Program =
          Program{.PID = *pid, .Time = *time, .Argv = std::move(st.argv), .Cwd = std::move(st.cwd), .Clear = st.clear},
      .PID = *pid};
}

// ---------------------------------------------------------------------------
// Scanner

Scanner::Result Scanner::Feed(std::string_view chunk) {
  // Leaves room for introducer bytes held back from the previous call, which may be flushed into
  // out.
  Result r;
  r.out.reserve(chunk.size() + prefix_);
  std::size_t i = 0;
  while (i < chunk.size()) {
    if (state_ == inGround) {
      // Most output holds no escape at all: copy up to the next one.
      const void* esc = std::memchr(chunk.data() + i, kESC, chunk.size() - i);
      std::size_t end = esc ? std::size_t(static_cast<const char*>(esc) - chunk.data()) : chunk.size();
      r.out.append(chunk.substr(i, end - i));
      i = end;
      // An ESC was found: step handles it below and moves to inPrefix.
      if (i == chunk.size()) break;
    }
    step(chunk[i], r);
    ++i;
  }
  return r;
}

void Scanner::flushPrefix(Result& r) {
  // The first prefix_ bytes of kIntro are exactly the bytes that were held back, so they go out
  // unchanged.
  r.out.append(kIntro.substr(0, prefix_));
  prefix_ = 0;
}

void Scanner::complete(Result& r) {
  // A body of just "?" is swallowed without being reported. Any other complete body, even an empty
  // one, is returned.
  if (body_ != "?") r.bodies.push_back(body_);
  body_.clear();
  state_ = inGround;
}

void Scanner::step(char c, Result& r) {
  switch (state_) {
    case inGround:
      if (c == kESC) {
        state_ = inPrefix;
        prefix_ = 1;
      } else {
        r.out.push_back(c);
      }
      return;
    case inPrefix:
      if (c == kIntro[prefix_]) {
        if (++prefix_ == kIntro.size()) {
          prefix_ = 0;
          body_.clear();
          state_ = inBody;
        }
        return;
      }
      // On a mismatch the held bytes go out first. For "\x1b]75x", out gets "\x1b]75" and then
      // 'x'.
      flushPrefix(r);
      if (c == kESC) {
        prefix_ = 1;
      } else {
        r.out.push_back(c);
        state_ = inGround;
      }
      return;
    case inBody:
      if (c == kBEL) {
        complete(r);
      } else if (c == kESC) {
        state_ = afterBodyEscape;
      } else if (body_.size() < kMaxBody) {
        body_.push_back(c);
      } else {
        body_.clear();
        state_ = inDiscard;
      }
      return;
    case afterBodyEscape:
    case afterDiscardEscape: {
      bool in_body = state_ == afterBodyEscape;
      if (c == '\\') {
        // Introducer (7) plus body plus ESC and backslash (2) must fit kMaxSequence, so only
        // bodies up to 2039 bytes complete with ST. A 2040-byte body completes only with BEL.
        if (in_body && body_.size() + kIntro.size() + 2 <= kMaxSequence) {
          complete(r);
        } else {
          body_.clear();
          state_ = inGround;
        }
        return;
      }
      // Any other byte aborts the sequence and its body is never output. ']' means ESC ] is
      // already matched, so matching resumes at prefix_ 2.
      body_.clear();
      if (c == ']') {
        prefix_ = 2;
        state_ = inPrefix;
      } else if (c == kESC) {
        r.out.push_back(kESC);
        prefix_ = 1;
        state_ = inPrefix;
      } else {
        r.out.push_back(kESC);
        r.out.push_back(c);
        state_ = inGround;
      }
      return;
    }
    case inDiscard:
      // Discarded bytes never reach out. BEL, or ESC followed by a backslash, ends the discard.
      if (c == kBEL) {
        state_ = inGround;
      } else if (c == kESC) {
        state_ = afterDiscardEscape;
      }
      return;
  }
}

}  // namespace vormel::program_resume
