// Answers to terminal queries while no real terminal is there to answer:
// primary and secondary device attributes, and the foreground, background
// and cursor colour queries (OSC 10, 11, 12) from the session's configured
// colours. Queries split across two chunks are not answered.
#pragma once

#include <string>
#include <string_view>

namespace vormel::term_reply {

inline constexpr std::string_view kDA1 = "\x1b[?62;22;52c";
inline constexpr std::string_view kDA2 = "\x1b[>0;10;1c";

struct Colors {
  std::string FG;
  std::string BG;
  std::string Cursor;
  // FG for 10, BG for 11, Cursor for 12, else empty.
  std::string_view spec(int code) const;
};

// The DA answers for the DA queries in the chunk, in order.
std::string Synthesize(std::string_view chunk);
// The colour answers for the colour queries in the chunk, in order.
std::string SynthesizeColors(std::string_view chunk, const Colors& colors);
// 1 to 64 bytes of letters, digits and "#/:,.-": safe to echo to a program.
bool IsSafeColorSpec(std::string_view spec);

struct OSC {
  int code = 0;
  std::string_view body;
  std::size_t consumed = 0;
  bool ok = false;
};
// An OSC at the start of b (which begins with ESC "]").
OSC parseOSC(std::string_view b);
std::string colorReply(int code, std::string_view spec);

}  // namespace vormel::term_reply
