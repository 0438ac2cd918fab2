// Transcript checks shared by the fuzz entries and their regression tests:
// the input is read as lines of text and resizes; once everything has
// scrolled off, the transcript (or the scroll log, whose lines the model may
// take back) must hold every line exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/screen/model.h"
#include "headless-term/cell.h"

namespace vormel::screen::check {

// The characters of a line without blanks.
inline std::string inkText(const Row& r) {
  std::string s;
  for (const Cell& c : r)
    if (!c.WideSpacer && c.Rune != 0 && c.Rune != ' ') headlessterm::AppendUTF8(s, c.Rune);
  return s;
}

// Where two texts part, with some context; empty when they are equal.
inline std::string difference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  std::size_t d = 0;
  while (d < got.size() && d < want.size() && got[d] == want[d]) d++;
  std::size_t from = d < 30 ? 0 : d - 30;
  return "differs at " + std::to_string(d) + "\n got: " + got.substr(from, 60) + "\nwant: " + want.substr(from, 60);
}

// Input bytes, from a 20x5 model: 0xF0-0xFF resize (two more bytes: columns,
// rows), '\n' ends a line, 0-7 print a wide character, anything else prints
// one character of the current line. Empty when the transcript is right.
// With scrollLog the model is the follower's kind: a withdrawal must take
// back a line that was given.
inline std::string transcriptProgram(std::span<const std::uint8_t> data, bool scrollLog = false) {
  static const char* kWide[] = {"\xe4\xb8\xad", "\xf0\x9f\x98\x80"};
  std::vector<std::string> lines;
  bool withdrewNothing = false;
  auto log = [&](Row r) { lines.push_back(inkText(r)); };
  auto m = scrollLog ? NewVTWithScrollLog(20, 5, log,
                                          [&] {
                                            if (lines.empty())
                                              withdrewNothing = true;
                                            else
                                              lines.pop_back();
                                          })
                     : NewVTWithTranscript(20, 5, log);
  std::string want;
  int rows = 5;
  for (std::size_t i = 0; i < data.size(); i++) {
    std::uint8_t b = data[i];
    if (b >= 0xF0 && i + 2 < data.size()) {
      int cols = 4 + data[i + 1] % 60;
      rows = 2 + data[i + 2] % 20;
      i += 2;
      m->Resize(cols, rows);
    } else if (b == '\n') {
      m->Feed(".\r\n");
      want += ".";
    } else if (b < 8) {
      m->Feed(kWide[b % 2]);
      want += kWide[b % 2];
    } else {
      char c = "abcdefghijklmnopqrstuvwxyz0123456789"[b % 36];
      m->Feed(std::string(1, c));
      want.push_back(c);
    }
  }
  m->Feed(".\r\n");
  want += ".";
  for (int i = 0; i < rows; i++) m->Feed("\r\n");
  dynamic_cast<TranscriptFlusher*>(m.get())->FlushTranscript();
  if (withdrewNothing) return "withdrew a line that was never given";
  std::string recorded;
  for (const std::string& l : lines) recorded += l;
  return difference(recorded, want);
}

}  // namespace vormel::screen::check
