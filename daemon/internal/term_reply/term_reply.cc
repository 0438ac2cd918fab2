/*
 * Scans an output chunk for terminal queries and builds the replies a terminal would send.
 * Synthesize finds CSI sequences ending in 'c' and answers DA1 or DA2. SynthesizeColors uses
 * parseOSC to find OSC queries, asks Colors::spec for the code's colour and replies only when
 * IsSafeColorSpec accepts it. Replies are concatenated in query order.
 */
#include "daemon/internal/term_reply/term_reply.h"

namespace vormel::term_reply {

std::string_view Colors::spec(int code) const {
  switch (code) {
    case 10: return FG;
    case 11: return BG;
    case 12: return Cursor;
    default: return {};
  }
}

std::string Synthesize(std::string_view b) {
  std::string out;
  std::size_t i = 0;
  while ((i = b.find("\x1b[", i)) != std::string_view::npos) {
    std::size_t j = i + 2;
    while (j < b.size() && !(b[j] >= 0x40 && b[j] <= 0x7e)) ++j;
    if (j == b.size()) break;
    if (b[j] == 'c') {
      std::string_view p = b.substr(i + 2, j - i - 2);
      // An empty or "0" parameter is DA1, and ">" or ">0" is DA2. Others such as "1", ">1" or "="
      // get no answer.
      if (p.empty() || p == "0")
        out += kDA1;
      else if (p == ">" || p == ">0")
        out += kDA2;
    }
    i = j + 1;
  }
  return out;
}

bool IsSafeColorSpec(std::string_view spec) {
  if (spec.empty() || spec.size() > 64) return false;
  for (char c : spec) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == '/' ||
              c == ':' || c == ',' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

OSC parseOSC(std::string_view b) {
  OSC r;
  std::size_t j = 2;
  int code = 0, digits = 0;
  while (j < b.size() && b[j] >= '0' && b[j] <= '9') {
    // More than three digits is refused, so "0011" is not read as 11.
    if (++digits > 3) return r;
    code = code * 10 + (b[j] - '0');
    ++j;
  }
  if (digits == 0 || j >= b.size() || b[j] != ';') return r;
  std::size_t body = ++j;
  for (; j < b.size(); ++j) {
    if (b[j] == '\x07') {
      r = {code, b.substr(body, j - body), j + 1, true};
      return r;
    }
    if (b[j] == '\x1b') {
      // Only ESC followed by a backslash terminates the OSC. Any other ESC, or an ESC at the end
      // of the text, leaves the result not ok.
      if (j + 1 < b.size() && b[j + 1] == '\\') r = {code, b.substr(body, j - body), j + 2, true};
      return r;
    }
  }
  return r;
}

std::string colorReply(int code, std::string_view spec) {
  // The reply always ends with BEL, even when the query ended with ESC backslash.
  return "\x1b]" + std::to_string(code) + ";" + std::string(spec) + "\x07";
}

std::string SynthesizeColors(std::string_view b, const Colors& colors) {
  std::string out;
  // With no colour configured no query can be answered, so the chunk is not scanned.
  if (colors.FG.empty() && colors.BG.empty() && colors.Cursor.empty()) return out;
  std::size_t i = 0;
  while ((i = b.find("\x1b]", i)) != std::string_view::npos) {
    OSC o = parseOSC(b.substr(i));
    if (!o.ok) {
      // On a malformed OSC only one byte is skipped, so an OSC starting later in the text is still
      // found.
      ++i;
      continue;
    }
    if (o.body == "?") {
      std::string_view spec = colors.spec(o.code);
      if (IsSafeColorSpec(spec)) out += colorReply(o.code, spec);
    }
    i += o.consumed;
  }
  return out;
}

}  // namespace vormel::term_reply
