// Short notices the backend writes straight into a session's output ring,
// where every client sees them on replay: the re-establish marker (what was
// resumed or restarted, and how long the session was down) and the
// downgrade marker (a desktop session running as a plain login shell). Wider
// than 20 columns a notice is a full-width coloured band at the top of a
// clean screen; narrower it is one dim line. Lengths count code points.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/internal/resume_plan/resume_plan.h"

namespace vormel::tenant::pty {

struct noticeBand {
  std::string body_style;
  std::string label_style;
  std::string label;
  std::vector<std::string> items;
  std::string right;

  // The band for a terminal of `width` columns; exactly that wide when
  // everything fits.
  std::string render(int width) const;
};

// (left, right) for a body of `room` characters.
std::pair<std::string, std::string> fitNotice(const std::vector<std::string>& items, const std::string& right,
                                              int room);

// The marker after a replay of `ring` (the whole ring plus the terminal
// reset) on a terminal of that size.
std::string reestablishMarkerAfter(std::string_view ring, std::string_view shell_name, int cols, int rows,
                                   std::chrono::seconds down, const resume_plan::Decision& d);
std::string reestablishMarkerIn(resume_plan::Kind kind, const std::vector<std::string>& argv, std::string_view text,
                                std::string_view shell_name, int cols, int rows, int used, std::chrono::seconds down);
// The middle text of the marker; empty for KindNone.
std::string reestablishText(resume_plan::Kind kind, const std::vector<std::string>& argv, std::string_view text,
                            std::string_view shell_name);
// The command as the user would type it, capped.
std::string markerCommand(std::string_view shell_name, const std::vector<std::string>& argv);
bool isPlainWord(std::string_view word);
// Control characters and bytes that are not UTF-8 as \xNN; longer than 120
// characters cut to 119 and "…".
std::string capMarkerText(std::string_view text);

std::string downgradeMarker(const std::string& user, std::uint16_t cols);

// Rows of the screen that a replay of `bytes` fills, or -1.
int usedRows(std::string_view bytes, int cols, int rows);
// Scrolls the used rows away and clears the screen for a band.
std::string bandLift(int rows, int used);
// "after 1h 30m"; empty below one second.
std::string downText(std::chrono::seconds d);
// How long the session has been without a holder: now minus the last
// write of its ring file; 0 when it cannot be examined.
std::chrono::seconds downSince(const std::string& dir, std::int64_t now);

}  // namespace vormel::tenant::pty
