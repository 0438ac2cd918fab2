/*
 * Scans raw terminal output for CSI sequences that push, set or pop kitty keyboard flags (ESC [
 * then >, = or <, ending in u) and that set or reset private modes (ESC [ ? ending in h or l), and
 * records the result in the tracker's fields. Feed prepends any carried tail to the chunk and
 * calls scan, which dispatches to scanKitty or scanMouse; any of these may call holdTail to carry
 * an unfinished sequence into the next Feed. The two preamble methods turn the recorded state into
 * output.
 */
#include "daemon/internal/mode_track/mode_track.h"

#include <algorithm>
#include <cstdint>

namespace vormel::mode_track {

namespace {

constexpr char ESC = '\x1b';
constexpr std::size_t npos = std::string_view::npos;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal value of digits, counting anything past cap as cap.
std::int64_t capped(std::string_view digits, std::int64_t cap) {
  std::int64_t v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    // Returns as soon as the value passes cap, so a long run of digits cannot overflow.
    if (v > cap) return cap;
  }
  return v;
}

}  // namespace

void Tracker::Feed(std::string_view chunk) {
  if (!pending_.empty()) {
    // pending_ is cleared after the move, so a holdTail inside scan starts from an empty buffer.
    std::string joined = std::move(pending_);
    pending_.clear();
    joined.append(chunk);
    scan(joined);
    return;
  }
  scan(chunk);
}

void Tracker::holdTail(std::string_view b, std::size_t esc) {
  // A tail longer than kMaxPending is dropped. For example, ESC [ ? followed by 100 digits is 103
  // bytes, so the next chunk's 000h is read as plain text.
  if (b.size() - esc <= kMaxPending)
    pending_.assign(b.substr(esc));
  else
    pending_.clear();
}

void Tracker::scan(std::string_view b) {
  std::size_t i = 0;
  while (i < b.size()) {
    std::size_t esc = b.find(ESC, i);
    if (esc == npos) return;
    // Fewer than three bytes cannot yet tell which sequence this is, so the tail is held.
    if (b.size() - esc < 3) {
      holdTail(b, esc);
      return;
    }
    if (b[esc + 1] != '[') {
      i = esc + 1;
      continue;
    }
    char c = b[esc + 2];
    // Kitty and ? sequences go to their scanners. Any other CSI resumes right after ESC [, so its
    // bytes are scanned as text.
    std::size_t next;
    if (c == '<' || c == '=' || c == '>')
      next = scanKitty(b, esc);
    else if (c == '?')
      next = scanMouse(b, esc);
    else
      next = esc + 2;
    if (next == npos) return;
    i = next;
  }
}

std::size_t Tracker::scanKitty(std::string_view b, std::size_t esc) {
  char kind = b[esc + 2];
  std::size_t j = esc + 3;
  while (j < b.size() && isDigit(b[j])) ++j;
  if (j == b.size()) {
    holdTail(b, esc);
    return npos;
  }
  // Any other terminator, such as the ; in ESC [ = 7 ; 2 u, means this is no kitty sequence, and
  // scanning resumes at that byte.
  if (b[j] != 'u') return j;
  std::string_view p = b.substr(esc + 3, j - esc - 3);
  switch (kind) {
    case '<': {
      // An empty count pops one. A pop of at least the depth clears everything. Otherwise the
      // recorded params shrink by n only when they hold at least n entries, since at most
      // kMaxKittyParams pushes are recorded.
      std::int64_t n = p.empty() ? 1 : capped(p, std::int64_t{1} << 30);
      if (n >= kittyDepth_) {
        kittyDepth_ = 0;
        kittyParams_.clear();
      } else {
        kittyDepth_ -= int(n);
        if (kittyParams_.size() >= std::size_t(n)) kittyParams_.resize(kittyParams_.size() - std::size_t(n));
      }
      break;
    }
    case '=':
      // Set replaces only the top entry's params and is ignored when nothing has been pushed.
      if (!kittyParams_.empty()) kittyParams_.back() = std::string(p);
      break;
    default:
      ++kittyDepth_;
      // The depth counts every push, but params are recorded only below kMaxKittyParams.
      if (kittyParams_.size() < kMaxKittyParams) kittyParams_.emplace_back(p);
  }
  return j + 1;
}

std::size_t Tracker::scanMouse(std::string_view b, std::size_t esc) {
  std::size_t j = esc + 3;
  while (j < b.size() && (isDigit(b[j]) || b[j] == ';')) ++j;
  if (j == b.size()) {
    holdTail(b, esc);
    return npos;
  }
  // Only h or l applies. Untracked modes such as 1049 pass through applyMouseParams and change
  // nothing.
  if (b[j] != 'h' && b[j] != 'l') return j;
  applyMouseParams(b.substr(esc + 3, j - esc - 3), b[j] == 'h');
  return j + 1;
}

void Tracker::applyMouseParams(std::string_view params, bool on) {
  while (true) {
    std::size_t semi = params.find(';');
    std::string_view p = params.substr(0, semi);
    if (!p.empty()) {
      // Empty parts between semicolons are skipped. The value is capped, so an overlong number
      // matches no mode.
      switch (capped(p, 1 << 20)) {
        case 1: appCursor_ = on; break;
        case 1000: mouse1000_ = on; break;
        case 1002: mouse1002_ = on; break;
        case 1003: mouse1003_ = on; break;
        case 1006: mouse1006_ = on; break;
        case 2004: paste2004_ = on; break;
        default: break;
      }
    }
    if (semi == npos) return;
    params.remove_prefix(semi + 1);
  }
}

std::string Tracker::HealPreamble(bool alt_screen) const {
  std::string out;
  if (alt_screen) return out;
  // Emits one pop with a large count instead of one pop per level. Paste and cursor-key modes are
  // not healed here.
  if (KittyPushed()) out += "\x1b[<9999u";
  if (MouseOn()) out += "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l";
  return out;
}

std::string Tracker::RestorePreamble() const {
  std::string out;
  // Re-pushes the recorded params bottom first, then re-enables each mode that is set.
  for (const auto& p : kittyParams_) out += "\x1b[>" + p + "u";
  if (mouse1000_) out += "\x1b[?1000h";
  if (mouse1002_) out += "\x1b[?1002h";
  if (mouse1003_) out += "\x1b[?1003h";
  if (mouse1006_) out += "\x1b[?1006h";
  if (paste2004_) out += "\x1b[?2004h";
  if (appCursor_) out += "\x1b[?1h";
  return out;
}

}  // namespace vormel::mode_track
