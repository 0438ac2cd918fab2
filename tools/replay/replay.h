// replay: feeds recorded program output into a screen model at a given size,
// with resizes at given byte offsets, and reports the repaint, the plain
// text of the screen and the transcript lines that scrolled off.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vormel::replay {

struct Resize {
  std::size_t offset = 0;  // bytes fed before the resize
  int cols = 0;
  int rows = 0;
};

struct Options {
  int cols = 80;
  int rows = 24;
  std::vector<Resize> resizes;  // in any order; applied by offset
  int scrollback = 0;           // scrollback rows in the repaint
  bool raw = false;             // repaint bytes as they are, not escaped
};

// "COLSxROWS" → (cols, rows); none when malformed or not positive.
std::optional<std::pair<int, int>> ParseSize(std::string_view s);
// "OFFSET:COLSxROWS"
std::optional<Resize> ParseResize(std::string_view s);

// The report: repaint, plain text and transcript sections.
std::string Run(const Options& opt, std::string_view output);

}  // namespace vormel::replay
