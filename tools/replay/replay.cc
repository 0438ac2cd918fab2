/*
 * Replays recorded terminal output into a screen model. Rows the model hands to its transcript
 * callback are collected in a local vector. Run orders the resizes by offset, feeds the bytes
 * between offsets, and applies each resize. It then builds a report of the repaint, the plain text
 * and the encoded transcript lines. ParseSize and ParseResize validate the command-line forms.
 */
#include "tools/replay/replay.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/screen/model.h"

namespace vormel::replay {

namespace {

std::optional<long long> parseNumber(std::string_view s) {
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string must be consumed, so "24x" or "" is rejected. A leading '-' is accepted, so
  // callers check the sign.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Control bytes shown as escapes so the report is readable in a terminal.
void appendEscaped(std::string& out, std::string_view s) {
  // Newline becomes the escape "\n" plus a real line break, keeping the report's line structure.
  for (unsigned char c : s) {
    if (c == 0x1b)
      out += "\\e";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n\n";
    else if (c == '\\')
      out += "\\\\";
    else if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out.push_back(char(c));
  }
}

}  // namespace

std::optional<std::pair<int, int>> ParseSize(std::string_view s) {
  auto x = s.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto c = parseNumber(s.substr(0, x));
  auto r = parseNumber(s.substr(x + 1));
  // Both sides must be 1..10000, so "0x24" is rejected and "80x24x" fails on "24x".
  if (!c || !r || *c < 1 || *r < 1 || *c > 10000 || *r > 10000) return std::nullopt;
  return std::pair<int, int>{int(*c), int(*r)};
}

std::optional<Resize> ParseResize(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto off = parseNumber(s.substr(0, colon));
  auto size = ParseSize(s.substr(colon + 1));
  if (!off || *off < 0 || !size) return std::nullopt;
  return Resize{std::size_t(*off), size->first, size->second};
}

std::string Run(const Options& opt, std::string_view output) {
  std::vector<screen::Row> lines;
  auto m = screen::NewVTWithTranscript(opt.cols, opt.rows, [&](screen::Row r) { lines.push_back(std::move(r)); });
  std::vector<Resize> resizes = opt.resizes;
  // A stable sort keeps resizes with equal offsets in the order given.
  std::stable_sort(resizes.begin(), resizes.end(),
                   [](const Resize& a, const Resize& b) { return a.offset < b.offset; });
  std::size_t at = 0;
  for (const Resize& r : resizes) {
    // Offsets past the end clamp to the output size. Taking the max with at means equal offsets
    // feed nothing twice. For example, {6,5,2} feeds "one\r\nt" at 10x2, then resizes to 5x2.
    std::size_t to = std::min(r.offset, output.size());
    if (to > at) m->Feed(output.substr(at, to - at));
    at = std::max(at, to);
    m->Resize(r.cols, r.rows);
  }
  // Bytes after the last resize offset are fed at the final size.
  if (at < output.size()) m->Feed(output.substr(at));

  std::string out;
  auto [cols, rows] = m->Size();
  out += fmt::format("== repaint ({}x{}) ==\n", cols, rows);
  std::string repaint = screen::Serialize(*m, opt.scrollback);
  if (opt.raw)
    out += repaint;
  else
    appendEscaped(out, repaint);
  out += "\n== plain text ==\n";
  out += screen::PlainText(*m);
  // The transcript as the holder would store it: everything held is flushed.
  if (auto* f = dynamic_cast<screen::TranscriptFlusher*>(m.get())) f->FlushTranscript();
  out += fmt::format("\n== transcript ({} lines) ==\n", lines.size());
  for (const screen::Row& l : lines) {
    std::string enc = screen::EncodeLine(l);
    if (opt.raw)
      out += enc;
    else
      appendEscaped(out, enc);
    out.push_back('\n');
  }
  return out;
}

}  // namespace vormel::replay
